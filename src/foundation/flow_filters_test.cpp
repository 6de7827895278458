/*
 * Checks the flow and image filters against hand-traced windows on tiny pictures built row by row.
 * Median cases name each window's contents and the index picked, and MedianFilter and
 * MedianFilterAlt run side by side and must agree even with NaN and infinities. Weighted-median
 * and bilateral cases build one-row flows with a guide, mask and weight map, then trace each
 * masked pixel's weights. Handle checks tell filters that re-point dst, whose sharers keep the old
 * values, apart from filters that write into u and v's own pictures.
 */
#include "foundation/flow_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/fixtures.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One-channel float picture from rows of values.
ImageF MakeImage(const std::vector<std::vector<float>>& rows) {
  // Width comes from the first row, so rows must be non-empty and every row at least that long;
  // values are written through Mat() at (y, x).
  ImageF image(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 1);
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x) image.Mat().at<float>(y, x) = rows[y][x];
  }
  return image;
}

// Distinct values, so that every window position leaves a trace in the pick.
const std::vector<std::vector<float>> kGrid = {
    {5, 1, 9, 3}, {7, 2, 8, 4}, {6, 0, 11, 10}, {12, 15, 13, 14}};

TEST(MedianFilterTest, WindowsShrinkAtBordersAndPickIndexCountOverTwo) {
  ImageF src = MakeImage(kGrid);
  struct Case {
    // Case lists x before y, but pixels are read as at(y, x): {3, 1, 0} is column 1 of row 0,
    // whose clipped window covers columns 0..2 of rows 0..1.
    int a, x, y;
    float expected;
    const char* what;
  };
  // The inside window {5,1,9,7,2,8,6,0,11} sorts to 0,1,2,5,6,7,8,9,11, so index 4 is 6; a = 4 at
  // (1, 1) clips to the same nine values and also picks 6.
  const Case cases[] = {
      {3, 0, 0, 5, "corner: {5,1,7,2} -> index 2 of 4"},
      {3, 1, 0, 7, "edge: {5,1,9,7,2,8} -> index 3 of 6"},
      {3, 1, 1, 6, "inside: 9 values -> index 4"},
      {3, 3, 3, 13, "far corner: {11,10,13,14} -> index 2"},
      {2, 3, 3, 13, "a = 2 covers offsets -1 and 0"},
      {2, 0, 0, 5, "a = 2 at the origin sees the pixel alone"},
      {4, 1, 1, 6, "a = 4 covers offsets -2..1, clipped to 0..2"},
      {1, 2, 2, 11, "a = 1 copies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each filter gets a fresh, empty dst, so each must size its own output.
    for (auto filter : {&MedianFilter, &MedianFilterAlt}) {
      ImageF dst;
      filter(src, dst, c.a);
      ASSERT_EQ(dst.Width(), 4);
      ASSERT_EQ(dst.Height(), 4);
      EXPECT_EQ(dst.Mat().at<float>(c.y, c.x), c.expected);
    }
  }
}

TEST(MedianFilterTest, ChannelsAreFilteredIndependently) {
  ImageF grid = MakeImage(kGrid);
  // Channel 1 holds the negated grid, so a pick that mixed channels would show up as a wrong sign.
  cv::Mat negated = -grid.Mat();
  ImageF src(4, 4, 2);
  cv::merge(std::vector<cv::Mat>{grid.Mat(), negated}, src.Mat());
  ImageF dst;
  MedianFilter(src, dst, 3);
  ASSERT_EQ(dst.Channels(), 2);
  // Corner window {-5,-1,-7,-2} sorted -7,-5,-2,-1: index 2 is -2, not the negated 5.
  EXPECT_EQ(dst.Mat().at<cv::Vec2f>(0, 0)[0], 5.0f);
  EXPECT_EQ(dst.Mat().at<cv::Vec2f>(0, 0)[1], -2.0f);
}

TEST(MedianFilterTest, InPlaceCallRepointsHandleAndSharersKeepOldValues) {
  ImageF u = MakeImage(kGrid);
  ImageF sharer = u;
  // At (1, 1) the old value is 2 and the 3 x 3 median is 6; RefCount 1 shows that u now holds a
  // picture that no other handle shares.
  MedianFilter(u, u, 3);
  EXPECT_FALSE(u.SharesWith(sharer));
  EXPECT_EQ(u.RefCount(), 1);
  EXPECT_EQ(u.Mat().at<float>(1, 1), 6.0f);
  EXPECT_EQ(sharer.Mat().at<float>(1, 1), 2.0f);
  EXPECT_EQ(sharer.Mat().at<float>(0, 0), 5.0f);
}

TEST(MedianFilterTest, AltMatchesOnRandomDataWithNaNAndInfinities) {
  cv::RNG rng(7);
  ImageF src(23, 17, 3);
  // The fixed seed keeps the data repeatable; the 40 writes then plant NaN and both infinities at
  // random samples, possibly hitting one spot twice.
  rng.fill(src.Mat(), cv::RNG::UNIFORM, -50.0, 50.0);
  for (int i = 0; i < 40; ++i) {
    const float special[] = {kNaN, kInf, -kInf};
    src.Mat().at<cv::Vec3f>(rng.uniform(0, 17), rng.uniform(0, 23))[rng.uniform(0, 3)] =
        special[i % 3];
  }
  // The window sizes include an even one and a = 1, which copies.
  for (int a : {1, 2, 3, 5}) {
    SCOPED_TRACE(a);
    ImageF plain, alt;
    MedianFilter(src, plain, a);
    MedianFilterAlt(src, alt, a);
    // Float values convert to double exactly, so both scratch types order every window alike;
    // reshape(1) lays the channels out as extra columns, so every sample is compared.
    const cv::Mat p = plain.Mat().reshape(1);
    const cv::Mat q = alt.Mat().reshape(1);
    for (int y = 0; y < p.rows; ++y) {
      for (int x = 0; x < p.cols; ++x) {
        const float l = p.at<float>(y, x), r = q.at<float>(y, x);
        // NaN never equals itself, hence the separate isnan test.
        EXPECT_TRUE(l == r || (std::isnan(l) && std::isnan(r))) << x << "," << y;
      }
    }
  }
}

TEST(MedianFilterTest, NaNSortsAfterEveryNumber) {
  // A lone NaN in a 3 x 3 window is the largest value: the pick is the 5th smallest number.
  ImageF src = MakeImage({{1, 2, 3}, {4, kNaN, 5}, {6, 7, 8}});
  ImageF dst;
  MedianFilter(src, dst, 3);
  EXPECT_EQ(dst.Mat().at<float>(1, 1), 5.0f);
  // Corner (0, 0) sees {1, 2, 4, NaN}: index 2 is 4. Corner (2, 2) sees {NaN, 5, 7, 8}: 8.
  EXPECT_EQ(dst.Mat().at<float>(0, 0), 4.0f);
  EXPECT_EQ(dst.Mat().at<float>(2, 2), 8.0f);
  // A window that is mostly NaN yields NaN.
  ImageF mostly_nan = MakeImage({{kNaN, kNaN}, {kNaN, 1}});
  // a = 2 at (1, 1) spans offsets -1..0, the whole 2 x 2 picture: 1, NaN, NaN, NaN, and index 2 is
  // NaN.
  MedianFilter(mostly_nan, dst, 2);
  EXPECT_TRUE(std::isnan(dst.Mat().at<float>(1, 1)));
}

TEST(ComparatorTest, AscendingWithNaNLastIsAConsistentOrdering) {
  struct Case {
    float left, right;
    int expected;
  };
  // 1e-45f is a denormal above zero and must compare greater than 0, while -0.0 and 0.0 compare
  // equal.
  const Case cases[] = {
      {1, 2, -1},        {2, 1, 1},        {2, 2, 0},       {-0.0f, 0.0f, 0},
      {kNaN, 1, 1},      {1, kNaN, -1},    {kNaN, kNaN, 0}, {kInf, kInf, 0},
      {-kInf, kInf, -1}, {kInf, kNaN, -1}, {1e-45f, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << " vs " << c.right);
    EXPECT_EQ(CompareFloatAscending(&c.left, &c.right), c.expected);
    const double l = c.left, r = c.right;
    EXPECT_EQ(CompareDoubleAscending(&l, &r), c.expected);
    // The two samples differ in weight and position, so only the value may decide.
    const WeightedSample sl{c.left, 1.0f, 0, 0}, sr{c.right, 0.0f, 5, 5};
    EXPECT_EQ(CompareSampleValue(&sl, &sr), c.expected);
  }
}

// Row flow with a constant guide and unit weights unless a case says otherwise.
struct WeightedCase {
  const char* what;
  // Every vector describes a single row; mask entries above 0.5 mark the filtered pixels, and
  // guide holds one byte per pixel.
  std::vector<float> u, v, weight, mask;
  std::vector<uint8_t> guide;
  int a;
  std::vector<float> expected_u, expected_v;
};

TEST(WeightedMedianFilterFlowTest, RowCases) {
  // In the third case pixel 1 sees u = 0, 10, 0 with unit weights: half the total is 1.5, the
  // first 0 leaves 0.5 and the second leaves -0.5, so it takes 0; had pixel 0's new 10 already
  // been written, the window would hold 10, 10, 0 and pick 10. In the second case each 100-step
  // neighbour weighs exp(-10000 / 98), far below each look-alike's 1.
  const WeightedCase cases[] = {
      {"values 1, 2, 3 with weights 0.25, 0.25, 0.5: the remainder hits exactly 0 after 2, "
       "so u takes 3; v = 3, 2, 1 reaches exactly 0 after 1 and takes 2",
       {1, 2, 3},
       {3, 2, 1},
       {0.25f, 0.25f, 0.5f},
       {0, 1, 0},
       {9, 9, 9},
       3,
       {1, 3, 3},
       {3, 2, 1}},
      {"colour weights: the centre's look-alikes win over the plain majority",
       {0, 0, 10, 10, 10},
       {0, 0, 10, 10, 10},
       {1, 1, 1, 1, 1},
       {0, 1, 0, 0, 0},
       {0, 0, 100, 100, 100},
       5,
       {0, 0, 10, 10, 10},
       {0, 0, 10, 10, 10}},
      {"medians come from the unfiltered flow",
       {0, 10, 0, 10, 10},
       {0, 0, 0, 0, 0},
       {1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1},
       {5, 5, 5, 5, 5},
       3,
       {10, 0, 10, 10, 10},
       {0, 0, 0, 0, 0}},
      {"mask of zeros leaves the flow alone",
       {4, 1, 7},
       {2, 8, 3},
       {1, 1, 1},
       {0, 0, 0},
       {0, 50, 90},
       3,
       {4, 1, 7},
       {2, 8, 3}},
      {"a = 1 keeps every pixel with positive weight",
       {4, 1, 7},
       {2, 8, 3},
       {1, 0.5f, 2},
       {1, 1, 1},
       {0, 50, 90},
       1,
       {4, 1, 7},
       {2, 8, 3}},
      {"zero total weight keeps the pixel's own value",
       {4, 1, 7},
       {2, 8, 3},
       {0, 0, 0},
       {1, 1, 1},
       {0, 0, 0},
       3,
       {4, 1, 7},
       {2, 8, 3}},
  };
  for (const WeightedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ImageF u = MakeImage({c.u});
    ImageF v = MakeImage({c.v});
    ImageF u_sharer = u;
    ImageB guide(static_cast<int>(c.guide.size()), 1, 1);
    for (size_t i = 0; i < c.guide.size(); ++i) guide.Mat().at<uint8_t>(0, i) = c.guide[i];
    // The scale argument 7.0 is passed but not read.
    WeightedMedianFilterFlow(u, v, guide, MakeImage({c.mask}), MakeImage({c.weight}), c.a, 7.0,
                             7.0f);
    // The sharer must see the change because this filter writes into u's own picture.
    EXPECT_TRUE(u.SharesWith(u_sharer)) << "filters in place";
    for (size_t i = 0; i < c.u.size(); ++i) {
      EXPECT_EQ(u.Mat().at<float>(0, i), c.expected_u[i]) << "u at " << i;
      EXPECT_EQ(v.Mat().at<float>(0, i), c.expected_v[i]) << "v at " << i;
    }
  }
}

TEST(WeightedMedianFilterFlowTest, ColourWindowIsTwoDimensionalAndUsesEveryChannel) {
  // 3-channel guide: the right half differs in channel 2 only. A masked pixel on the left edge of
  // the boundary keeps the left flow although the right half holds most of the 5 x 5 window.
  const int w = 6, h = 5;
  ImageF u = FilledImage(w, h, 1.0f), v = FilledImage(w, h, -1.0f);
  ImageB guide = FilledBytes(w, h, 3, 40);
  for (int y = 0; y < h; ++y) {
    for (int x = 2; x < w; ++x) {
      u.Mat().at<float>(y, x) = 8.0f;
      v.Mat().at<float>(y, x) = -8.0f;
      guide.Mat().at<cv::Vec3b>(y, x)[2] = 200;
    }
  }
  ImageF mask(w, h, 1);
  mask.Mat().at<float>(2, 1) = 1.0f;
  mask.Mat().at<float>(2, 3) = 1.0f;
  // At column 1, row 2 the clipped window spans columns 0..3 and rows 0..4; the channel-2 step of
  // 160 gives d2 = 25600, so each right-hand sample weighs exp(-25600 / 294) and the ten left
  // samples outweigh them. At column 3 the window covers columns 1..5, and twenty of its samples
  // match the right half.
  WeightedMedianFilterFlow(u, v, guide, mask, FilledImage(w, h, 1.0f), 5, 7.0, 7.0f);
  EXPECT_EQ(u.Mat().at<float>(2, 1), 1.0f);
  EXPECT_EQ(v.Mat().at<float>(2, 1), -1.0f);
  EXPECT_EQ(u.Mat().at<float>(2, 3), 8.0f);
}

TEST(BilateralFilterFlowTest, WeightedMeanAndZeroWeightFallback) {
  ImageF u = MakeImage({{0, 3, 9}});
  ImageF v = MakeImage({{1, 1, 4}});
  ImageB guide = FilledBytes(3, 1, 1, 20);
  ImageF mask = MakeImage({{0, 1, 0}});
  BilateralFilterFlow(u, v, guide, mask, FilledImage(3, 1, 1.0f), 3, 1.0f, 12.0f);
  // Spatial weight exp(-1/2) on both neighbours, colour weight 1.
  const double g = std::exp(-0.5);
  EXPECT_NEAR(u.Mat().at<float>(0, 1), (3 + 9 * g) / (1 + 2 * g), 1e-5);
  EXPECT_NEAR(v.Mat().at<float>(0, 1), (1 + 5 * g) / (1 + 2 * g), 1e-5);
  // The unmasked end pixels must keep their values.
  EXPECT_EQ(u.Mat().at<float>(0, 0), 0.0f);
  EXPECT_EQ(u.Mat().at<float>(0, 2), 9.0f);

  // A window whose weight map is all 0 keeps the pixel.
  ImageF u2 = MakeImage({{0, 3, 9}});
  ImageF v2 = MakeImage({{1, 1, 4}});
  // With every weight 0 the sum is not above 0, so Finish hands back the pixel's own values.
  BilateralFilterFlow(u2, v2, guide, mask, FilledImage(3, 1, 0.0f), 3, 4.0f, 12.0f);
  EXPECT_EQ(u2.Mat().at<float>(0, 1), 3.0f);
  EXPECT_EQ(v2.Mat().at<float>(0, 1), 1.0f);

  // A strong colour difference cuts the neighbour out.
  ImageB edge = FilledBytes(3, 1, 1, 20);
  edge.Mat().at<uint8_t>(0, 2) = 250;
  ImageF u3 = MakeImage({{3, 3, 90}});
  ImageF v3 = MakeImage({{0, 0, 0}});
  // Guide values 20 and 250 give d2 = 52900 over 2 * 144, and exp(-183.7) rounds to 0 in float, so
  // only the centre and the left neighbour remain, both 3.
  BilateralFilterFlow(u3, v3, edge, mask, FilledImage(3, 1, 1.0f), 3, 4.0f, 12.0f);
  EXPECT_NEAR(u3.Mat().at<float>(0, 1), 3.0f, 1e-4);
}

TEST(JointBilateralFilterImageTest, ConstantStaysAndEdgesSurvive) {
  ImageB constant = FilledBytes(7, 5, 3, 123);
  ImageB sharer = constant;
  // For the in-place call the test expects a re-pointed handle whose values equal the constant
  // input.
  JointBilateralFilterImage(constant, constant, 5, 2.0f, 10.0f);
  EXPECT_FALSE(constant.SharesWith(sharer));
  EXPECT_EQ(cv::norm(constant.Mat(), sharer.Mat(), cv::NORM_INF), 0.0);

  // A 0 / 200 step in one channel stays a step: the far side weighs exp(-200 / 10) ~ 2e-9.
  ImageB step = FilledBytes(6, 3, 1, 0);
  step.Mat().colRange(3, 6).setTo(200);
  ImageB out;
  // The 5-wide window straddles the step at column 3, yet the output must match the input exactly.
  JointBilateralFilterImage(step, out, 5, 2.0f, 10.0f);
  EXPECT_EQ(cv::norm(out.Mat(), step.Mat(), cv::NORM_INF), 0.0);
}

TEST(IterateHeatKernelTest, ConstantFollowsTheRecurrenceAndInPlaceWorks) {
  const float t = 1.0f;
  // S sums the 9 x 9 kernel with each weight rounded to float, the value the test expects one
  // filter pass to multiply a constant by.
  double kernel_sum = 0.0;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) {
      kernel_sum +=
          static_cast<float>(std::exp(-((i - 4) * (i - 4) + (j - 4) * (j - 4)) / 4.0) / 12.5664);
    }
  }
  // On a constant c with replicated borders every filter pass multiplies by the kernel sum S:
  //   x_0 = c,  x_{n+1} = S (2c - x_n).
  const double c = 10.0;
  double x = c;
  // Ten steps of the recurrence give the expected constant.
  for (int n = 0; n < 10; ++n) x = kernel_sum * (2 * c - x);

  ImageF src = FilledImage(12, 10, static_cast<float>(c));
  // dst starts at 3 x 3, so the call must replace it with a 12 x 10 picture.
  ImageF dst(3, 3, 1);
  IterateHeatKernel(src, t, dst);
  ASSERT_EQ(dst.Width(), 12);
  double lo, hi;
  // Equal minimum and maximum near x show that the output stayed constant, borders included.
  cv::minMaxLoc(dst.Mat(), &lo, &hi);
  EXPECT_NEAR(lo, x, 1e-4);
  EXPECT_NEAR(hi, x, 1e-4);

  // src and dst the same handle: the source is read intact, and a sharer of the old picture keeps
  // its values.
  ImageF same = src.Clone();
  ImageF sharer = same;
  IterateHeatKernel(same, t, same);
  EXPECT_EQ(cv::norm(same.Mat(), dst.Mat(), cv::NORM_INF), 0.0);
  EXPECT_EQ(sharer.Mat().at<float>(4, 4), static_cast<float>(c));
}

}  // namespace
