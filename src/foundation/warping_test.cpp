/*
 * Exercises the warping header and the two headers it exports on tiny pictures whose expected
 * values can be traced by hand. Flows are mostly constant pictures or column ramps, so each
 * sample's target is easy to follow. Outputs are often prefilled with stale values such as 5, 7 or
 * 9 to show they are overwritten, and extra handles on them show whether a call wrote in place or
 * re-pointed the handle. The last test feeds NaN, infinities and huge values to every operation,
 * the filters included.
 */
#include "foundation/warping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/flow_filters.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One-row, one-channel picture with one column per value, so a case can give each pixel of a row
// its own flow.
ImageF RowImage(const std::vector<float>& values) {
  ImageF image(static_cast<int>(values.size()), 1, 1);
  for (size_t i = 0; i < values.size(); ++i) image.Mat().at<float>(0, i) = values[i];
  return image;
}

// u(x, y) = x (or y): a flow field whose samples name their own column (row).
ImageF ColumnRamp(int w, int h) {
  ImageF image(w, h, 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) image.Mat().at<float>(y, x) = static_cast<float>(x);
  }
  return image;
}

// Seeded, so every run warps the same frame; the upper bound 256 is exclusive, so any byte value
// from 0 to 255 can appear.
ImageB RandomFrame(int w, int h, int channels, uint64_t seed) {
  ImageB frame(w, h, channels);
  cv::RNG rng(seed);
  rng.fill(frame.Mat(), cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// Largest absolute difference over all samples and channels; 0.0 means the pictures agree sample
// by sample.
double MaxAbsDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(WarpImageBackwardTest, IdentitiesShiftsAndBorders) {
  const int w = 7, h = 5;
  const ImageB src = RandomFrame(w, h, 3, 11);
  struct Case {
    const char* what;
    float u, v;
  };
  // Each target lands on a whole pixel, clamped where needed, so the bilinear weight falls wholly
  // on one source pixel and the copy is exact: at x = 6, u = 2 targets 8, clamped to w - 1 = 6; at
  // y = 0, v = -1 targets -1, clamped to 0.
  const Case cases[] = {
      {"zero flow copies the frame", 0, 0},
      {"integer shift, clamped at the right and top borders", 2, -1},
      {"far left target takes each row's first pixel", -1000, 0},
      {"huge finite targets clamp to the far corner", 1e30f, 1e30f},
      {"infinite targets clamp like any other", -kInf, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageB dst(w, h, 3);
    WarpImageBackward(FilledImage(w, h, c.u), FilledImage(w, h, c.v), src, dst);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The reference clamps as the warp does; the cast to int then names the one source pixel
        // that holds the whole weight.
        const float tx = std::min(std::max(x + c.u, 0.0f), w - 1.0f);
        const float ty = std::min(std::max(y + c.v, 0.0f), h - 1.0f);
        EXPECT_EQ(dst.Mat().at<cv::Vec3b>(y, x),
                  src.Mat().at<cv::Vec3b>(static_cast<int>(ty), static_cast<int>(tx)))
            << x << "," << y;
      }
    }
  }
}

TEST(WarpImageBackwardTest, HalfPixelShiftRoundsTheMeanUpAndRepeatsTheLastColumn) {
  ImageB src(3, 1, 1);
  src.Mat().at<uint8_t>(0, 0) = 150;
  src.Mat().at<uint8_t>(0, 1) = 151;
  src.Mat().at<uint8_t>(0, 2) = 40;
  ImageB dst(3, 1, 1);
  WarpImageBackward(FilledImage(3, 1, 0.5f), FilledImage(3, 1, 0.0f), src, dst);
  EXPECT_EQ(dst.Mat().at<uint8_t>(0, 0), 151);  // (150 + 151) / 2 = 150.5 -> 151
  EXPECT_EQ(dst.Mat().at<uint8_t>(0, 1), 96);   // 95.5 -> 96
  // x = 2 targets 2.5, clamped to the last column 2, where the second tap is the same pixel with
  // weight 0, so 40 is kept.
  EXPECT_EQ(dst.Mat().at<uint8_t>(0, 2), 40);
}

TEST(SplatForwardCountTest, HitCounts) {
  const int w = 5, h = 3;
  struct Case {
    const char* what;
    bool clamped;
    ImageF u, v;
    std::vector<float> row;  // expected count along every row
  };
  // With u = 0.25 each pixel gives 0.75 to its own column and 0.25 to the next; pixel 4 targets
  // 4.25, whose right neighbour is outside, so it is skipped whole and column 4 holds only pixel
  // 3's 0.25. Clamped, pixel 4's target 5 is pulled back onto column 4.
  const std::vector<Case> cases = {
      {"zero flow", false, FilledImage(w, h, 0), FilledImage(w, h, 0), {1, 1, 1, 1, 1}},
      {"zero flow, clamped", true, FilledImage(w, h, 0), FilledImage(w, h, 0), {1, 1, 1, 1, 1}},
      {"u = 1: the last column maps outside and is skipped; x = w - 1 is included",
       false,
       FilledImage(w, h, 1),
       FilledImage(w, h, 0),
       {0, 1, 1, 1, 1}},
      {"u = 1, clamped: the last column takes two pixels",
       true,
       FilledImage(w, h, 1),
       FilledImage(w, h, 0),
       {0, 1, 1, 1, 2}},
      {"u = 0.25 splits each pixel 3 : 1",
       false,
       FilledImage(w, h, 0.25f),
       FilledImage(w, h, 0),
       {0.75f, 1, 1, 1, 0.25f}},
      {"v = -1: rows move up and out", false, FilledImage(w, h, 0), FilledImage(w, h, -1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageF count = FilledImage(w, h, 9.0f);  // stale values must be cleared
    (c.clamped ? SplatForwardCountClamped : SplatForwardCount)(c.u, c.v, count);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // An empty row stands for the v = -1 case: row y is hit from row y + 1 and row 0's targets
        // at y = -1 are skipped, so only the last row stays 0.
        const float expected = c.row.empty() ? (y == h - 1 ? 0.0f : 1.0f) : c.row[x];
        EXPECT_FLOAT_EQ(count.Mat().at<float>(y, x), expected) << x << "," << y;
      }
    }
  }
}

TEST(MarkOutOfImageSupportTest, MarksTargetsWithoutFourNeighbours) {
  const int w = 4, h = 3;
  ImageF u(w, h, 1), v(w, h, 1);
  u.Mat().at<float>(0, 0) = -0.01f;  // marked
  u.Mat().at<float>(1, 3) = 0.01f;   // marked: ceil leaves the last column
  v.Mat().at<float>(2, 1) = 0.5f;    // marked: below the last row
  v.Mat().at<float>(0, 2) = -1e30f;  // marked
  u.Mat().at<float>(2, 2) = 1.0f;    // lands on the last column exactly: not marked
  // Prefilled with 5 so the check shows every pixel is rewritten to 0 or 1, unmarked ones
  // included.
  ImageF mask = FilledImage(w, h, 5.0f);
  MarkOutOfImageSupport(u, v, mask);
  // Rows are y: the marked pixels are (0, 0), (2, 0), (3, 1) and (1, 2), while (2, 2), whose
  // target x = 3 is exactly the last column, stays 0.
  const float expected[3][4] = {{1, 0, 1, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) EXPECT_EQ(mask.Mat().at<float>(y, x), expected[y][x]);
  }
}

TEST(MarkOccludedFromSplatTest, MeasureAndBinarisedMask) {
  // Frames and second flows are empty: every expected value here follows from u and v alone.
  const ImageB frame;
  const ImageF unused;
  struct Case {
    const char* what;
    std::vector<float> u;
    std::vector<float> measure;
  };
  // Pixel 3 with u = 0.6 targets 3.6, outside a row of four, and the case expects measure 1 there;
  // u = -0.9 at pixel 0 truncates onto column 0, its own, so no column is hit twice and everything
  // stays 0.
  const Case cases[] = {
      {"zero flow", {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"two pixels onto one: both 1", {0, 1, 0, 0}, {0, 1, 1, 0}},
      {"half a pixel extra: 0.5, which binarises to 0", {0, 0.5f, 0, 0}, {0, 0.5f, 0.5f, 0}},
      {"target outside counts as two hits", {0, 0, 0, 0.6f}, {0, 0, 0, 1}},
      {"rounding truncates toward zero: -0.9 rounds onto column 0", {-0.9f, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ImageF u = RowImage(c.u);
    const ImageF v = FilledImage(4, 1, 0);
    ImageF out = FilledImage(4, 1, 7.0f);
    // A second handle on the old picture: with binarise 0 the call must re-point out to a new
    // picture and leave the sharer's 7 untouched.
    ImageF sharer = out;
    MarkOccludedFromSplat(frame, frame, u, v, unused, unused, out, 0, 0.5f, 0.35f, 6.0f, 0);
    EXPECT_FALSE(out.SharesWith(sharer)) << "binarise 0 re-points the handle";
    EXPECT_EQ(sharer.Mat().at<float>(0, 0), 7.0f);
    for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(out.Mat().at<float>(0, x), c.measure[x]) << x;

    ImageF mask = FilledImage(4, 1, 7.0f);
    ImageF mask_sharer = mask;
    // Same call with binarise 1: the mask is written into the caller's picture, each value being
    // the measure above thresholded at 0.5, so a measure of exactly 0.5 gives 0.
    MarkOccludedFromSplat(frame, frame, u, v, unused, unused, mask, 1, 0.5f, 0.35f, 6.0f, 0);
    EXPECT_TRUE(mask.SharesWith(mask_sharer)) << "binarised output is written in place";
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(mask.Mat().at<float>(0, x), c.measure[x] > 0.5f ? 1.0f : 0.0f) << x;
    }
  }
}

TEST(ComposeFlowsTest, ZeroSecondFlowGivesCopiesAndTargetsClampToSecondToLast) {
  const int w = 6, h = 4;
  ImageF u = FilledImage(w, h, 0.25f), v = FilledImage(w, h, -0.5f);
  ImageF out_u, out_v;
  ComposeFlows(u, v, FilledImage(w, h, 0), FilledImage(w, h, 0), out_u, out_v);
  // With a zero second flow the composition is u + 0 and v + 0 at every target, so the outputs are
  // exact copies held in new pictures.
  EXPECT_FALSE(out_u.SharesWith(u));
  EXPECT_EQ(MaxAbsDiff(out_u.Mat(), u.Mat()), 0.0);
  EXPECT_EQ(MaxAbsDiff(out_v.Mat(), v.Mat()), 0.0);

  // su(x, y) = x. Pixel (3, 1) with u = 1.5 targets X = w - 1.5 = 4.5, pulled onto column 4.
  ImageF su = ColumnRamp(w, h), sv = FilledImage(w, h, 2.0f);
  ImageF uu = FilledImage(w, h, 0), vv = FilledImage(w, h, 0);
  uu.Mat().at<float>(1, 3) = 1.5f;
  uu.Mat().at<float>(1, 1) = 0.25f;  // X = 1.25: between columns 1 and 2
  ComposeFlows(uu, vv, su, sv, out_u, out_v);
  EXPECT_FLOAT_EQ(out_u.Mat().at<float>(1, 3), 1.5f + 4.0f);
  EXPECT_FLOAT_EQ(out_u.Mat().at<float>(1, 1), 0.25f + 1.25f);
  EXPECT_FLOAT_EQ(out_u.Mat().at<float>(0, w - 1), 0.0f + (w - 2));  // X = w - 1 pulled too
  // sv is 2 everywhere, so out_v = vv + 2 = 2 whatever the target.
  EXPECT_FLOAT_EQ(out_v.Mat().at<float>(2, 2), 2.0f);

  // Outputs may be the second flow's own handles: every sample is read before they move.
  ImageF su2 = su.Clone(), sv2 = sv.Clone();
  ComposeFlows(uu, vv, su2, sv2, su2, sv2);
  EXPECT_EQ(MaxAbsDiff(su2.Mat(), out_u.Mat()), 0.0);
  EXPECT_EQ(MaxAbsDiff(sv2.Mat(), out_v.Mat()), 0.0);
}

TEST(ComposeFlowsTest, BicubicAddsTheSampledSecondFlow) {
  const int w = 8, h = 6;
  ImageF u = FilledImage(w, h, 0.5f), v = FilledImage(w, h, 1.0f);
  // Outputs already of the right size: the bicubic variant writes into them in place, which the
  // sharer handle shows.
  ImageF out_u = FilledImage(w, h, 0), out_v = FilledImage(w, h, 0);
  ImageF out_u_sharer = out_u;
  ComposeFlowsBicubic(u, v, ColumnRamp(w, h), FilledImage(w, h, -3.0f), out_u, out_v);
  EXPECT_TRUE(out_u.SharesWith(out_u_sharer)) << "caller-allocated output";
  // Catmull-Rom reproduces a ramp away from the clamped borders.
  for (int x = 1; x <= w - 4; ++x) EXPECT_FLOAT_EQ(out_u.Mat().at<float>(2, x), 0.5f + x + 0.5f);
  EXPECT_FLOAT_EQ(out_u.Mat().at<float>(2, w - 1), 0.5f + (w - 1));  // sampler clamps to w - 1
  // sv is -3 everywhere, so out_v = v - 3 = -2 whatever the target.
  EXPECT_FLOAT_EQ(out_v.Mat().at<float>(3, 3), 1.0f - 3.0f);
}

TEST(ComposeFlowsTest, ColorWeightedMatchesPlainOnUniformFramesAndCountsLowWeights) {
  const int w = 6, h = 5;
  ImageF u = FilledImage(w, h, 0.3f), v = FilledImage(w, h, 0.6f);
  ImageF su = ColumnRamp(w, h), sv = FilledImage(w, h, 1.0f);
  ImageF plain_u, plain_v;
  ComposeFlows(u, v, su, sv, plain_u, plain_v);

  ImageB grey(w, h, 3);
  grey.Mat().setTo(cv::Scalar::all(80));
  ImageF out_u, out_v;
  testing::internal::CaptureStdout();
  ComposeFlowsColorWeighted(grey, grey, u, v, su, sv, out_u, out_v);
  // Uniform frames make every colour weight equal, so the weighted taps reduce to the plain
  // bilinear ones and no pixel is counted.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "count: 0\n");
  EXPECT_LT(MaxAbsDiff(out_u.Mat(), plain_u.Mat()), 1e-5);
  EXPECT_LT(MaxAbsDiff(out_v.Mat(), plain_v.Mat()), 1e-5);

  // Second frame far from the first everywhere: every pixel's colour weights vanish, all are
  // counted, and the plain bilinear taps take over.
  ImageB white(w, h, 3);
  white.Mat().setTo(cv::Scalar::all(255));
  ImageB black(w, h, 3);
  testing::internal::CaptureStdout();
  ComposeFlowsColorWeighted(black, white, u, v, su, sv, out_u, out_v);
  // 30 = w * h = 6 * 5: every pixel is counted.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "count: 30\n");
  EXPECT_LT(MaxAbsDiff(out_u.Mat(), plain_u.Mat()), 1e-5);
}

TEST(ComposeFlowsTest, ColorWeightedFavoursLookAlikesAndNeverWritesNaN) {
  const int w = 5, h = 4;
  ImageB frame1(w, h, 3);
  ImageB frame2(w, h, 3);
  ImageF su = ColumnRamp(w, h), sv = FilledImage(w, h, 0.0f);
  ImageF u = FilledImage(w, h, 0.0f), v = FilledImage(w, h, 0.0f);
  // Pixel (1, 1) targets (1.5, 1): half way between columns 1 and 2; column 2 of frame2 differs
  // from frame1 by 20 in one channel, so the result leans to column 1.
  u.Mat().at<float>(1, 1) = 0.5f;
  frame2.Mat().col(2).setTo(cv::Scalar(20, 0, 0));
  // Pixel (3, 2) targets (3, 2) exactly, a pixel whose colour weight exp(-765 / 6) vanishes in
  // float, while the other taps match. The colour-weighted normaliser is 1 / 0 there; the plain
  // bilinear weights give su(3).
  frame2.Mat().at<cv::Vec3b>(2, 3) = cv::Vec3b(255, 255, 255);
  ImageF out_u, out_v;
  testing::internal::CaptureStdout();
  ComposeFlowsColorWeighted(frame1, frame2, u, v, su, sv, out_u, out_v);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "count: 0\n");
  const double c = std::exp(-20.0 / 6.0);
  // The two bilinear shares are 0.5 each and cancel in the normalised sum, leaving colour weights
  // 1 and c = exp(-20 / 6), about 0.036, on ramp values 1 and 2: about 0.5 + 1.034 = 1.534.
  EXPECT_NEAR(out_u.Mat().at<float>(1, 1), 0.5 + (1 * 1.0 + 2 * c) / (1.0 + c), 1e-5);
  // The whole bilinear share sits on the white pixel, whose colour weight is 0, and the expected
  // result is the plain su(3) = 3, not NaN.
  EXPECT_EQ(out_u.Mat().at<float>(2, 3), 3.0f);
  // NaN is the only value unequal to itself, so this counts the NaN samples of out_u.
  EXPECT_EQ(cv::countNonZero(out_u.Mat() != out_u.Mat()), 0) << "no NaN anywhere";
}

TEST(ComposeFlowsTest, BilateralAveragesNearTheTargetAndFallsBack) {
  const int w = 6, h = 5;
  ImageB grey(w, h, 3);
  grey.Mat().setTo(cv::Scalar::all(80));
  ImageF u = FilledImage(w, h, 0.5f), v = FilledImage(w, h, 0.0f);
  ImageF out_u, out_v;
  testing::internal::CaptureStdout();
  ComposeFlowsBilateral(grey, grey, u, v, FilledImage(w, h, 2.0f), FilledImage(w, h, -1.0f), out_u,
                        out_v);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "count: 0\n");
  // Constant second flows make any weighted average equal their constant: out_u = 0.5 + 2 = 2.5
  // and out_v = 0 - 1 = -1.
  EXPECT_LT(MaxAbsDiff(out_u.Mat(), FilledImage(w, h, 2.5f).Mat()), 1e-6);
  EXPECT_LT(MaxAbsDiff(out_v.Mat(), FilledImage(w, h, -1.0f).Mat()), 1e-6);

  // A symmetric window around X = 2.5 on a ramp averages to the ramp's value there.
  ImageF ramp_out_u, ramp_out_v;
  testing::internal::CaptureStdout();
  ComposeFlowsBilateral(grey, grey, FilledImage(w, h, 0.5f), v, ColumnRamp(w, h), v, ramp_out_u,
                        ramp_out_v);
  testing::internal::GetCapturedStdout();
  EXPECT_NEAR(ramp_out_u.Mat().at<float>(2, 2), 0.5 + 2.5, 1e-5);

  // Frames far apart: every window weighs below 0.1 and the bilinear taps (clamped to w - 2)
  // take over.
  ImageB black(w, h, 3);
  ImageB white(w, h, 3);
  white.Mat().setTo(cv::Scalar::all(255));
  ImageF plain_u, plain_v;
  ComposeFlows(FilledImage(w, h, 0.5f), v, ColumnRamp(w, h), v, plain_u, plain_v);
  testing::internal::CaptureStdout();
  ComposeFlowsBilateral(black, white, FilledImage(w, h, 0.5f), v, ColumnRamp(w, h), v, out_u,
                        out_v);
  // 30 = w * h: every window falls below 0.1, and the result must equal ComposeFlows exactly, as
  // the 0.0 difference demands.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "count: 30\n");
  EXPECT_EQ(MaxAbsDiff(out_u.Mat(), plain_u.Mat()), 0.0);
}

TEST(ForwardWarpImageTest, ZeroFlowReproducesAndUnreachedPixelsAreZero) {
  const int w = 5, h = 3;
  const ImageB src = RandomFrame(w, h, 3, 5);
  ImageB dst(w, h, 3);
  ForwardWarpImage(FilledImage(w, h, 0), FilledImage(w, h, 0), src, dst);
  EXPECT_EQ(MaxAbsDiff(dst.Mat(), src.Mat()), 0.0);

  // u = 1: column 0 receives nothing; the last column receives columns w - 2 and w - 1 (clamped)
  // and holds their truncated mean.
  ForwardWarpImage(FilledImage(w, h, 1), FilledImage(w, h, 0), src, dst);
  for (int y = 0; y < h; ++y) {
    // dst still holds the first warp's frame, so a 0 here shows that unreached pixels are cleared,
    // not left stale.
    EXPECT_EQ(dst.Mat().at<cv::Vec3b>(y, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(dst.Mat().at<cv::Vec3b>(y, 2), src.Mat().at<cv::Vec3b>(y, 1));
    for (int c = 0; c < 3; ++c) {
      // The integer division truncates the mean: 200 and 101 give 150, not 151.
      const int mean =
          (src.Mat().at<cv::Vec3b>(y, w - 2)[c] + src.Mat().at<cv::Vec3b>(y, w - 1)[c]) / 2;
      EXPECT_EQ(dst.Mat().at<cv::Vec3b>(y, w - 1)[c], mean);
    }
  }
}

TEST(ForwardWarpImageTest, FloatVariantSkipsOutsideTargetsAndReturnsWeights) {
  const int w = 5, h = 2;
  ImageF src = ColumnRamp(w, h);
  // weight starts at 3 so the checks show it is overwritten rather than added to.
  ImageF dst(w, h, 1), weight = FilledImage(w, h, 3.0f);
  ForwardWarpImageFloat(FilledImage(w, h, 0.5f), FilledImage(w, h, 0), src, dst, weight);
  // The last pixel's target 4.5 is outside and skipped, so both end columns gather only half a
  // pixel: at most 0.8 of weight, they stay 0. Column x in 1..3 holds (x - 1 + x) / 2.
  const float expected_weight[] = {0.5f, 1, 1, 1, 0.5f};
  const float expected_value[] = {0, 0.5f, 1.5f, 2.5f, 0};
  for (int x = 0; x < w; ++x) {
    EXPECT_FLOAT_EQ(weight.Mat().at<float>(1, x), expected_weight[x]) << x;
    EXPECT_FLOAT_EQ(dst.Mat().at<float>(1, x), expected_value[x]) << x;
  }
}

TEST(ForwardBackwardTest, ConsistentFlowsGiveZeroAndInconsistentOnesTheirMismatch) {
  const int w = 6, h = 5;
  const ImageF u = FilledImage(w, h, 1.5f), v = FilledImage(w, h, -0.5f);
  struct Case {
    const char* what;
    float bu, bv;
    double error, angle;
  };
  // The exact negative backward flow gives 0 for both maps. With a zero backward flow the error is
  // |(1.5, -0.5)| = sqrt(2.25 + 0.25) = sqrt(2.5), and the expected angle is acos(1 / sqrt(3.5))
  // in degrees, about 57.7, the angle between (1.5, -0.5, 1) and (0, 0, 1), as 1 + 2.25 + 0.25 =
  // 3.5.
  const Case cases[] = {
      {"exact negative", -1.5f, 0.5f, 0.0, 0.0},
      {"zero backward flow", 0, 0, std::sqrt(2.5),
       std::acos(1 / std::sqrt(3.5)) * 180 / std::acos(-1.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ImageF ub = FilledImage(w, h, c.bu), vb = FilledImage(w, h, c.bv);
    ImageF error(w, h, 1), error_bilinear(w, h, 1), angle(w, h, 1);
    ForwardBackwardErrorMap(u, v, ub, vb, error);
    ForwardBackwardErrorMapBilinear(u, v, ub, vb, error_bilinear);
    ForwardBackwardAngleMap(u, v, ub, vb, angle);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        EXPECT_NEAR(error.Mat().at<float>(y, x), c.error, 1e-6);
        EXPECT_NEAR(error_bilinear.Mat().at<float>(y, x), c.error, 1e-5);
        EXPECT_NEAR(angle.Mat().at<float>(y, x), c.angle, 1e-3);
      }
    }
  }
  // The backward flow is read at the target, not at the pixel: with u = 1 only column 2, whose
  // target is column 3, meets the backward -1 stored there.
  ImageF ub = FilledImage(w, h, 0);
  ub.Mat().col(3).setTo(-1.0f);
  // Both error maps must agree here: every target is a whole pixel, where a bilinear read equals
  // the stored sample.
  for (auto map : {&ForwardBackwardErrorMap, &ForwardBackwardErrorMapBilinear}) {
    ImageF error(w, h, 1);
    map(FilledImage(w, h, 1), FilledImage(w, h, 0), ub, FilledImage(w, h, 0), error);
    // Column 1 targets column 2, where ub is 0, leaving a mismatch of 1; column 3 targets column
    // 4, likewise.
    EXPECT_FLOAT_EQ(error.Mat().at<float>(2, 1), 1.0f);
    EXPECT_FLOAT_EQ(error.Mat().at<float>(2, 2), 0.0f);
    EXPECT_FLOAT_EQ(error.Mat().at<float>(2, 3), 1.0f);
  }
}

TEST(ChainedRoundTripResidualTest, FollowsFlowsForwardAndBack) {
  const int w = 6, h = 4;
  // The third flows hold 9 so that reading past the two flows asked for would show in the result.
  std::vector<ImageF> fu = {FilledImage(w, h, 1), FilledImage(w, h, 0.5f), FilledImage(w, h, 9)};
  std::vector<ImageF> fv = {FilledImage(w, h, 0), FilledImage(w, h, 0.25f), FilledImage(w, h, 9)};
  std::vector<ImageF> bu = {FilledImage(w, h, -1), FilledImage(w, h, -0.5f), FilledImage(w, h, 0)};
  std::vector<ImageF> bv = {FilledImage(w, h, 0), FilledImage(w, h, 0), FilledImage(w, h, 0)};
  ImageF out_u = FilledImage(w, h, 7), out_v = FilledImage(w, h, 7);
  ChainedRoundTripResidual(fu, fv, bu, bv, 0, 2, out_u, out_v);
  // Forward 1 + 0.5 and back -0.5 - 1 in x; forward 0.25 and no way back in y.
  EXPECT_EQ(MaxAbsDiff(out_u.Mat(), FilledImage(w, h, 0).Mat()), 0.0);
  EXPECT_EQ(MaxAbsDiff(out_v.Mat(), FilledImage(w, h, 0.25f).Mat()), 0.0);

  // Too short a list, a negative start or an empty list leave the outputs alone.
  const std::vector<ImageF> none;
  ImageF untouched_u = FilledImage(w, h, 7), untouched_v = FilledImage(w, h, 7);
  // Start 2 with two flows asks for flows 2 and 3 of a list that holds only three.
  ChainedRoundTripResidual(fu, fv, bu, bv, 2, 2, untouched_u, untouched_v);
  ChainedRoundTripResidual(fu, fv, bu, bv, -1, 1, untouched_u, untouched_v);
  ChainedRoundTripResidual(none, none, none, none, 0, 0, untouched_u, untouched_v);
  EXPECT_EQ(MaxAbsDiff(untouched_u.Mat(), FilledImage(w, h, 7).Mat()), 0.0);
}

TEST(MovePointsAlongFlowTest, MovesClampsAndRounds) {
  const int w = 6, h = 4;
  ImageF u = FilledImage(w, h, 1.5f), v = FilledImage(w, h, -0.4f);
  u.Mat().at<float>(1, 4) = 100;  // clamped to w - 2
  v.Mat().at<float>(2, 0) = -10;  // clamped to 0
  std::vector<cv::Point> points = {{0, 0}, {4, 1}, {0, 2}, {2, 3}};
  // Holds one stale point: out is replaced by exactly one point per input, as the count 4 and the
  // comparison show.
  std::vector<cv::Point> out = {{9, 9}};
  EXPECT_EQ(MovePointsAlongFlow(points, u, v, out), 4);
  // With u = 1.5, v = -0.4, w - 2 = 4 and h - 2 = 2: (0, 0) moves to (1.5, -0.4), giving (2, 0);
  // (4, 1) to (104, 0.6), giving (4, 1); (0, 2) to (1.5, -8), giving (2, 0); (2, 3) to (3.5, 2.6),
  // giving (4, 2).
  const std::vector<cv::Point> expected = {{2, 0}, {4, 1}, {2, 0}, {4, 2}};
  EXPECT_EQ(out, expected);

  // The input list may be the output list.
  EXPECT_EQ(MovePointsAlongFlow(points, u, v, points), 4);
  EXPECT_EQ(points, expected);

  EXPECT_EQ(MovePointsAlongFlow({}, u, v, out), 0);
  EXPECT_TRUE(out.empty());
}

// Flows holding NaN, infinities or huge finite values at some pixels reach no index out of the
// picture in any warp, splat, composition or filter.
TEST(NonFiniteFlowTest, NoOperationIndexesOutsideThePicture) {
  const int w = 7, h = 6;
  const ImageB frame1 = RandomFrame(w, h, 3, 1);
  const ImageB frame2 = RandomFrame(w, h, 3, 2);
  const float values[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 3e9f};
  for (float bad : values) {
    SCOPED_TRACE(bad);
    ImageF u = FilledImage(w, h, 0.3f), v = FilledImage(w, h, -0.2f);
    // at<float> takes (row, column): these spoil pixel (0, 0), both components of pixel (3, 2) and
    // v of pixel (6, 5).
    u.Mat().at<float>(0, 0) = bad;
    u.Mat().at<float>(2, 3) = bad;
    v.Mat().at<float>(2, 3) = bad;
    v.Mat().at<float>(h - 1, w - 1) = bad;
    const int bad_pixels = 3;

    ImageB warped(w, h, 3);
    WarpImageBackward(u, v, frame2, warped);
    if (std::isnan(bad)) {
      // A NaN component lands on 0: pixel (0, 0) reads (0, 0); pixel (3, 2) reads (0, 0).
      EXPECT_EQ(warped.Mat().at<cv::Vec3b>(2, 3), frame2.Mat().at<cv::Vec3b>(0, 0));
    }

    ImageF count(w, h, 1);
    SplatForwardCount(u, v, count);
    const double kept = cv::sum(count.Mat())[0];
    // The three spoilt pixels' targets are skipped, and shifted good pixels may leave the picture
    // too, so the unclamped total is at most 42 - 3.
    EXPECT_LE(kept, w * h - bad_pixels + 1e-3);
    SplatForwardCountClamped(u, v, count);
    // Clamped hits keep every pixel's unit weight inside the picture, so the total is w * h = 42
    // whatever the flow holds.
    EXPECT_NEAR(cv::sum(count.Mat())[0], w * h, 1e-3);

    ImageF mask(w, h, 1);
    MarkOutOfImageSupport(u, v, mask);
    ImageF occlusion;
    MarkOccludedFromSplat(frame1, frame2, u, v, u, v, occlusion, 0, 0.5f, 0.35f, 6.0f, 0);
    EXPECT_EQ(occlusion.Mat().at<float>(2, 3), 1.0f) << "no usable target counts as outside";
    MarkOccludedFromSplat(frame1, frame2, u, v, u, v, mask, 1, 0.5f, 0.35f, 6.0f, 0);

    ImageF out_u, out_v, fixed_u(w, h, 1), fixed_v(w, h, 1);
    ComposeFlows(u, v, u, v, out_u, out_v);
    ComposeFlowsBicubic(u, v, u, v, fixed_u, fixed_v);
    testing::internal::CaptureStdout();
    ComposeFlowsColorWeighted(frame1, frame2, u, v, v, u, out_u, out_v);
    ComposeFlowsBilateral(frame1, frame2, u, v, v, u, out_u, out_v);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (std::isnan(bad)) {
      // The NaN run is expected to print an error line from the colour-weighted or bilateral
      // composition.
      EXPECT_NE(printed.find("Error!!!!!!!!!!!!!!!!!!!! "), std::string::npos);
    }

    ImageB forward(w, h, 3);
    ForwardWarpImage(u, v, frame1, forward);
    ImageF forward_f(w, h, 1), weight(w, h, 1);
    ForwardWarpImageFloat(u, v, u, forward_f, weight);

    ImageF map(w, h, 1);
    ForwardBackwardErrorMap(u, v, v, u, map);
    ForwardBackwardErrorMapBilinear(u, v, v, u, map);
    ForwardBackwardAngleMap(u, v, v, u, map);
    const std::vector<ImageF> list = {u, v};
    ChainedRoundTripResidual(list, list, list, list, 0, 2, fixed_u, fixed_v);
    std::vector<cv::Point> points = {{0, 0}, {3, 2}, {w - 1, h - 1}};
    MovePointsAlongFlow(points, u, v, points);
    for (const cv::Point& p : points) {
      // Moved points must stay in [0, w - 2] x [0, h - 2], the range the clamping test above
      // shows.
      EXPECT_TRUE(p.x >= 0 && p.x <= w - 2 && p.y >= 0 && p.y <= h - 2) << p;
    }

    ImageF median;
    // No result of the filters is checked: with spoilt samples in u and v they must only keep
    // every index inside the picture.
    MedianFilter(u, median, 3);
    MedianFilterAlt(v, median, 4);
    ImageF filtered_u = u.Clone(), filtered_v = v.Clone();
    const ImageF all = FilledImage(w, h, 1.0f);
    WeightedMedianFilterFlow(filtered_u, filtered_v, frame1, all, all, 5, 7.0, 7.0f);
    BilateralFilterFlow(filtered_u, filtered_v, frame1, all, all, 5, 4.0f, 12.0f);
  }
}

}  // namespace
