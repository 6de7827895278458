/*
 * Tests the SIFT kit's detector, descriptor distance, picture stacking, drawing and key-file
 * reader on small synthetic inputs. Detection tests run blurred random noise through Detect, which
 * moves the returned C-style array into a unique_ptr freed with std::free, so each array is
 * released even when an assertion ends the test early. Key-file tests share a fixture that makes a
 * fresh temporary folder per test, writes text into one file there, and uses a sentinel pointer to
 * check that import_features overwrites its output pointer.
 */
#include "kits/sift/sift.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>

namespace {

using FeatureArray = std::unique_ptr<SiftFeature, SiftFeatureFree>;

// Random texture, blurred a little so that it has blobs at several scales.
cv::Mat Texture(int w, int h, uint64_t seed) {
  // Each pixel gets an independent value across the full 8-bit range; the blur of sigma 1.5 joins
  // neighbours into blobs, and BORDER_REPLICATE avoids a dark or bright frame along the edges.
  cv::Mat noise(h, w, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat blurred;
  cv::GaussianBlur(noise, blurred, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
  return blurred;
}

// reset runs even when raw is null (n of 0), so a FeatureArray reused across calls frees its
// earlier array and then holds null.
int Detect(const cv::Mat& image, FeatureArray& features) {
  SiftFeature* raw = nullptr;
  const int n = SiftDetectFeatures(image, &raw);
  features.reset(raw);
  return n;
}

TEST(SiftDetect, FindsDescribedFeaturesInReadingOrderAndRepeats) {
  const cv::Mat image = Texture(160, 120, 1);
  FeatureArray a, b;
  const int n = Detect(image, a);
  ASSERT_GT(n, 30);
  ASSERT_EQ(Detect(image, b), n);
  for (int i = 0; i < n; ++i) {
    const SiftFeature& f = a.get()[i];
    EXPECT_EQ(f.descriptor_length, 128);
    EXPECT_EQ(f.forward_match, nullptr);
    // Pixel centres sit at integer coordinates, so for a 160 x 120 picture every position must lie
    // within half a pixel outside the outer pixel centres: x in (-0.5, 159.5), y in (-0.5, 119.5).
    EXPECT_GT(f.x, -0.5);
    EXPECT_LT(f.x, 159.5);
    EXPECT_GT(f.y, -0.5);
    EXPECT_LT(f.y, 119.5);
    EXPECT_GT(f.scale, 0);
    double norm = 0;
    for (int d = 0; d < 128; ++d) norm += f.descriptor[d] * f.descriptor[d];
    EXPECT_GT(norm, 0);
    // Only the row order is checked; ties in row are ordered further by column, scale and
    // orientation, which this loop does not test.
    if (i > 0) {
      EXPECT_LE(a.get()[i - 1].y, f.y);
    }
    // A second run gives the very same array.
    EXPECT_EQ(f.x, b.get()[i].x);
    EXPECT_EQ(f.y, b.get()[i].y);
    EXPECT_EQ(SiftDescriptorDistanceSquared(f, b.get()[i]), 0.0);
  }

  // A colour copy of the picture gives the grey picture's features.
  cv::Mat colour;
  // A grey-to-BGR copy has equal B, G and R, which convert back to the same grey values, so the
  // count is expected to match.
  cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
  FeatureArray c;
  EXPECT_EQ(Detect(colour, c), n);
}

// Moving the picture by whole pixels moves the features with it.
TEST(SiftDetect, FeaturesFollowAShift) {
  const cv::Mat base = Texture(200, 160, 2);
  const cv::Mat first = base(cv::Rect(20, 20, 160, 120)).clone();
  // A base pixel at column X sits at X - 20 in the first crop and at X - 13 in the second, so
  // content moves by +7 in x; rows go from Y - 20 to Y - 24, a move of -4.
  const cv::Mat second = base(cv::Rect(13, 24, 160, 120)).clone();  // content moves by (7, -4)
  FeatureArray f1, f2;
  const int n1 = Detect(first, f1);
  const int n2 = Detect(second, f2);
  ASSERT_GT(n1, 30);
  int inside = 0, followed = 0;
  for (int i = 0; i < n1; ++i) {
    const SiftFeature& f = f1.get()[i];
    // Only features at least 15 pixels from the crop border are counted, so the content around
    // them is present in both crops.
    if (f.x < 15 || f.x > 135 || f.y < 15 || f.y > 105) continue;
    ++inside;
    for (int j = 0; j < n2; ++j) {
      const SiftFeature& g = f2.get()[j];
      // A match needs g.x ~ f.x + 7 and g.y ~ f.y - 4, each within 0.05 pixel.
      if (std::fabs(g.x - f.x - 7) < 0.05 && std::fabs(g.y - f.y + 4) < 0.05) {
        ++followed;
        break;
      }
    }
  }
  ASSERT_GT(inside, 10);
  // With integer division, 20 inside features give a bound of 16, so at least 17 must be followed.
  EXPECT_GT(followed, inside * 8 / 10);
}

TEST(SiftDetect, RefusesUnsupportedPictures) {
  FeatureArray features;
  EXPECT_EQ(Detect(cv::Mat(), features), 0);
  EXPECT_EQ(features, nullptr);
  // A float picture is refused before detection; the flat 8-bit picture below is accepted but
  // yields no features.
  EXPECT_EQ(Detect(cv::Mat(20, 20, CV_32FC1, cv::Scalar(1)), features), 0);
  // A flat picture has no features.
  EXPECT_EQ(Detect(cv::Mat(40, 40, CV_8UC1, cv::Scalar(90)), features), 0);
  EXPECT_EQ(features, nullptr);
}

TEST(SiftDistance, SumsSquaredDifferencesOfEqualLengthDescriptors) {
  SiftFeature a, b;
  a.descriptor_length = b.descriptor_length = 3;
  a.descriptor[0] = 1;
  a.descriptor[2] = -2;
  b.descriptor[0] = 4;
  b.descriptor[1] = 0.5;
  // (1 - 4)^2 + (0 - 0.5)^2 + (-2 - 0)^2 over the three entries of the declared length.
  EXPECT_DOUBLE_EQ(SiftDescriptorDistanceSquared(a, b), 9 + 0.25 + 4);
  b.descriptor_length = 4;
  EXPECT_EQ(SiftDescriptorDistanceSquared(a, b), std::numeric_limits<double>::max());
}

TEST(SiftStack, PutsTheFirstPictureAboveTheSecond) {
  // The bottom picture is grey, 4 x 2, so it is converted to three channels and fills rows 3 to 6
  // but only columns 0 and 1.
  cv::Mat top(3, 5, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat bottom(4, 2, CV_8UC1, cv::Scalar(9));
  const cv::Mat stacked = SiftStackImages(top, bottom);
  ASSERT_EQ(stacked.rows, 7);
  ASSERT_EQ(stacked.cols, 5);
  ASSERT_EQ(stacked.type(), CV_8UC3);
  EXPECT_EQ(stacked.at<cv::Vec3b>(2, 4), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(stacked.at<cv::Vec3b>(3, 1), cv::Vec3b(9, 9, 9));
  EXPECT_EQ(stacked.at<cv::Vec3b>(6, 4), cv::Vec3b(0, 0, 0));  // beyond the narrower picture
  EXPECT_TRUE(SiftStackImages(top, cv::Mat()).empty());
}

TEST(SiftDraw, MarksFeaturesAndSkipsUnusablePositions) {
  cv::Mat image(40, 40, CV_8UC1, cv::Scalar(128));
  SiftFeature features[3];
  features[0].x = 20;
  features[0].y = 20;
  features[0].scale = 2;
  features[1].x = std::nan("");
  features[2].x = 1e300;
  // Feature 0 has radius 3 * 2 = 6 around (20, 20), with the orientation line reaching (26, 20);
  // features 1 and 2 fail the finiteness and draw-limit tests, so pixel (0, 0) stays untouched.
  draw_features(image, features, 3);
  EXPECT_NE(cv::countNonZero(image != 128), 0);
  EXPECT_EQ(image.at<uint8_t>(0, 0), 128);
}

class KeyFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "siftkeyXXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which needs the writable buffer that data() gives; a
    // failed ASSERT here stops the test before it runs.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Every call writes the same test.key, replacing the previous text; the temporary ofstream is
  // flushed and closed at the end of its statement, before the path is returned.
  std::string Write(const std::string& text) {
    const std::string path = folder_ + "/test.key";
    std::ofstream(path) << text;
    return path;
  }

  int Import(const std::string& path, int type, FeatureArray& features) {
    static SiftFeature sentinel;
    // The static sentinel has an address that is neither null nor a calloc result; if it survives,
    // it is cleared so that reset never frees it.
    SiftFeature* raw = &sentinel;  // the reader must overwrite it in every case
    const int n = import_features(path, type, &raw);
    if (raw == &sentinel) {
      ADD_FAILURE() << "array pointer left untouched";
      raw = nullptr;
    }
    features.reset(raw);
    return n;
  }

  std::string folder_;
};

TEST_F(KeyFileTest, ReadsRowColumnScaleOrientationAndDescriptors) {
  FeatureArray features;
  // White space and line breaks may fall anywhere: feature 1 is y 20.5, x 10.25, scale 1.5,
  // orientation 0.3, values 1 2 3 4; feature 2 is y 7, x 8, scale 2, orientation -1, values 5 6 7
  // 8.
  const std::string path = Write("2 4\n20.5 10.25 1.5 0.3\n 1 2 3 4\n7 8 2 -1 5 6\n7\n8\n");
  ASSERT_EQ(Import(path, kSiftKeyFileType, features), 2);
  const SiftFeature* f = features.get();
  EXPECT_EQ(f[0].y, 20.5);
  EXPECT_EQ(f[0].x, 10.25);
  EXPECT_EQ(f[0].scale, 1.5);
  EXPECT_EQ(f[0].orientation, 0.3);
  EXPECT_EQ(f[0].descriptor_length, 4);
  EXPECT_EQ(f[0].descriptor[3], 4);
  EXPECT_EQ(f[1].x, 8);
  EXPECT_EQ(f[1].descriptor[0], 5);
  EXPECT_EQ(f[1].descriptor[3], 8);
  EXPECT_EQ(f[1].descriptor[4], 0);  // beyond the length: zero
  EXPECT_EQ(f[1].forward_match, nullptr);

  ASSERT_EQ(Import(Write("0 128\n"), kSiftKeyFileType, features), 0);
  EXPECT_EQ(features, nullptr);
}

// A damaged file is refused cleanly: -1, no array, whatever the damage.
TEST_F(KeyFileTest, RefusesDamagedFiles) {
  // Each entry breaks a different rule: empty or unreadable header, count or length out of range,
  // too few features or values, a non-numeric or non-finite value.
  const char* damaged[] = {
      "",
      "abc",
      "2",
      "-1 4\n",
      "1 0\n1 2 3 4\n",
      "1 129\n1 2 3 4\n",
      "1 -5\n",
      "99999999999 4\n1 2 3 4 1 2 3 4\n",
      "1000000 4\n1 2 3 4 1 2 3 4\n",  // count in bounds, file far too short
      "2 4\n1 2 3 4 1 2 3 4\n",
      "1 4\n1 2 3 4 1 2 3\n",
      "1 4\n1 2 x 4 1 2 3 4\n",
      "1 4\n1 2 3 4 1 2 nan 4\n",
      "1 4\n1e400 2 3 4 1 2 3 4\n",
      "1 4\n1 2 3 4 1 inf 3 4\n",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    FeatureArray features;
    EXPECT_EQ(Import(Write(text), kSiftKeyFileType, features), -1);
    EXPECT_EQ(features, nullptr);
  }
  FeatureArray features;
  EXPECT_EQ(Import(folder_ + "/missing.key", kSiftKeyFileType, features), -1);
  // Type code 2 is refused before the file is read, although its contents are valid.
  EXPECT_EQ(Import(Write("1 4\n1 2 3 4 1 2 3 4\n"), 2, features), -1);  // unknown type
  EXPECT_EQ(features, nullptr);
}

}  // namespace
