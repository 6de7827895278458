/*
 * Tests hold ImagePyramid to the rules in its header: where level sizes stop, how kernel sides
 * grow, a bit-exact rebuild of every level from the full-size source, handle sharing, refusal of
 * ratios not above 1, the one-pixel floor, and process exit on a bad index. Two helpers make a
 * seeded random texture and list level sizes finest first.
 */
#include "foundation/pyramid.h"

#include <gtest/gtest.h>

#include <limits>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

namespace {

// A random 8-bit texture (fixed seed).
ImageB Texture(int w, int h, int channels) {
  ImageB image(w, h, channels);
  // The fixed seed makes every call with the same size and channel count yield the same pixels, so
  // the tests are reproducible.
  cv::RNG rng(7);
  // The UNIFORM upper bound is exclusive, so values cover 0 to 255.
  rng.fill(image.Mat(), cv::RNG::UNIFORM, 0, 256);
  return image;
}

std::vector<std::pair<int, int>> Sizes(const ImagePyramid& pyramid) {
  std::vector<std::pair<int, int>> sizes;
  // Sizes are listed finest first, so the comparison checks order as well as count.
  for (const ImageB& level : pyramid.Levels) sizes.emplace_back(level.Width(), level.Height());
  return sizes;
}

TEST(ImagePyramidTest, LevelSizesStopAtTheMinimum) {
  struct Case {
    int w, h;
    std::vector<std::pair<int, int>> expected;
  };
  const Case cases[] = {
      // The float 1/1.7 lies a little below 1/1.7, so 221 gives 129, not 130.
      {640, 480, {{640, 480}, {376, 282}, {221, 165}, {129, 97}, {75, 57}, {44, 33}, {25, 19}}},
      {16, 16, {{16, 16}}},  // (int)(16 * 0.588) = 9 is below 16
      {28, 28, {{28, 28}, {16, 16}}},
      {27, 27, {{27, 27}}},    // (int)(27 * 0.588) = 15
      {200, 20, {{200, 20}}},  // the height stops it
      {20, 200, {{20, 200}}},  // the width stops it
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << " x " << k.h);
    // With minimum 16, 28 x 28 keeps (int)(28 * 0.588) = 16 because 16 is not below 16; the
    // following 9 stops it.
    const ImagePyramid pyramid(ImageB(k.w, k.h), 1.7f, 16, 16, 3);
    EXPECT_EQ(Sizes(pyramid), k.expected);
    EXPECT_EQ(pyramid.LevelCount, static_cast<int>(k.expected.size()));
  }
}

TEST(ImagePyramidTest, KernelSidesGrowWithTheAccumulatedSigma) {
  const int expected[] = {9, 15, 25, 43, 71, 121};
  float sigma = 1.0f;
  for (int side : expected) {
    // Sigma is accumulated in float in the same order as the constructor, so rounding matches: 1.7
    // gives (int)(8.5 + 0.5) = 9, and 2.89 gives 14, made odd to 15.
    sigma *= 1.7f;
    EXPECT_EQ(PyramidKernelSide(sigma), side) << sigma;
  }
  EXPECT_EQ(PyramidKernelSide(0.1f), 3);  // at least 3
  EXPECT_EQ(PyramidKernelSide(0.8f), 5);  // 4 made odd
}

// Every level is the full-size source blurred with its own kernel and resized bilinearly, not a
// blur of the level before.
TEST(ImagePyramidTest, LevelsAreBlurredFromTheFullSizeSource) {
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    const ImageB source = Texture(640, 480, channels);
    const ImagePyramid pyramid(source, 1.7f, 16, 16, 3);
    ASSERT_EQ(pyramid.LevelCount, 7);
    const int sides[] = {9, 15, 25, 43, 71, 121};
    float sigma = 1.0f;
    for (int k = 1; k < pyramid.LevelCount; ++k) {
      sigma *= 1.7f;
      const ImageB level = pyramid.Level(k);
      EXPECT_EQ(level.Channels(), channels);
      EXPECT_EQ(level.Depth(), CV_8U);
      cv::Mat blurred;
      cv::GaussianBlur(source.Mat(), blurred, cv::Size(sides[k - 1], sides[k - 1]), sigma, sigma,
                       cv::BORDER_REPLICATE);
      cv::Mat expected;
      cv::resize(blurred, expected, level.Mat().size(), 0, 0, cv::INTER_LINEAR);
      // An infinity norm of 0 demands identical bytes, which only the same kernel, sigma, border
      // and interpolation applied to the full-size source reproduce.
      EXPECT_EQ(cv::norm(level.Mat(), expected, cv::NORM_INF), 0) << "level " << k;
    }
  }
}

TEST(ImagePyramidTest, LevelZeroSharesTheCallersFrameAndLevelsShare) {
  ImageB source = Texture(40, 30, 1);
  const ImagePyramid pyramid(source, 1.7f, 16, 16, 3);
  // 40 x 30 gives one level of 23 x 17; the next width, 13, is below 16.
  ASSERT_EQ(pyramid.LevelCount, 2);
  ImageB level0 = pyramid.Level(0);
  EXPECT_TRUE(level0.SharesWith(source));
  *level0.PixelPtr(3, 4) = 123;
  EXPECT_EQ(source.PixelAt(3, 4), 123);
  EXPECT_TRUE(pyramid.Level(1).SharesWith(pyramid.Levels[1]));
  EXPECT_TRUE(BuildImagePyramid(source, 1.7f, 16, 16).Level(0).SharesWith(source));
}

TEST(ImagePyramidTest, RatiosThatDoNotShrinkAreRefused) {
  const ImageB source = Texture(64, 48, 1);
  // NaN is listed because the constructor's negated test refuses it along with the rest.
  for (float ratio : {1.0f, 0.5f, 0.0f, -1.7f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(ratio);
    testing::internal::CaptureStderr();
    const ImagePyramid pyramid(source, ratio, 16, 16, 3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("must be above 1"), std::string::npos);
    EXPECT_EQ(pyramid.LevelCount, 1);
    EXPECT_TRUE(pyramid.Level(0).SharesWith(source));
  }
}

TEST(ImagePyramidTest, ZeroMinimumsEndAtOnePixelAndEmptySourceHasOneLevel) {
  const ImagePyramid pyramid(Texture(20, 9, 1), 2.0f, 0, 0, 3);
  // The next height would be (int)(1 * 0.5) = 0: a level needs a pixel per side.
  EXPECT_EQ(Sizes(pyramid), (std::vector<std::pair<int, int>>{{20, 9}, {10, 4}, {5, 2}, {2, 1}}));
  // A 0 x 0 source gives a new width of 0, below the floor of 1, so the loop ends at once.
  const ImagePyramid empty(ImageB(), 1.7f, 0, 0, 3);
  EXPECT_EQ(empty.LevelCount, 1);
  EXPECT_TRUE(empty.Level(0).Empty());
}

TEST(ImagePyramidDeathTest, LevelOutOfRangeEndsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ImagePyramid pyramid(ImageB(28, 28), 1.7f, 16, 16, 3);
  // 28 x 28 gives two levels, so index 2 is one past the end; the pattern matches the stderr
  // message.
  EXPECT_EXIT(pyramid.Level(2), testing::ExitedWithCode(1), "level 2 requested of a pyramid of 2");
  EXPECT_EXIT(pyramid.Level(-1), testing::ExitedWithCode(1), "level -1");
}

}  // namespace
