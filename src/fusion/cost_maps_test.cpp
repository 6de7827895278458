#include "fusion/cost_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/sampling.h"
#include "variational/isotropic.h"
#include "variational/level_setup.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }
void Set(ImageF& img, int x, int y, float value) { img.Mat().at<float>(y, x) = value; }

// A smooth random texture of tw x th with `channels` channels (fixed seed).
cv::Mat Texture(int tw, int th, int channels, uint64_t seed) {
  cv::Mat noise(th, tw, CV_32FC(channels));
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 255.0);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
  cv::normalize(noise, noise, 10, 245, cv::NORM_MINMAX);
  cv::Mat bytes;
  noise.convertTo(bytes, CV_8U);
  return bytes;
}

ImageB Crop(const cv::Mat& texture, int x0, int y0, int w, int h) {
  ImageB frame;
  frame.Attach(texture(cv::Rect(x0, y0, w, h)).clone());
  return frame;
}

ImageF Constant(int w, int h, float value) {
  ImageF img(w, h);
  img.Mat().setTo(value);
  return img;
}

// Two frames cut from one texture so that frame2(x + kDx, y + kDy) = frame1(x, y): the flow
// (kDx, kDy) matches exactly wherever its target lies inside the frame.
struct ShiftedPair {
  static constexpr int kDx = 2;
  static constexpr int kDy = 1;
  ShiftedPair(int w, int h, int channels) : w(w), h(h) {
    const cv::Mat texture = Texture(w + 8, h + 8, channels, 7 + channels);
    frame1 = Crop(texture, 4, 4, w, h);
    frame2 = Crop(texture, 4 - kDx, 4 - kDy, w, h);
    SolverParams params;
    DataTermRecord record;
    EXPECT_TRUE(SetUpLevelTerms(frame1, frame2, 0.1, 0.1, 0.01, 0, params, set, record));
  }
  int w, h;
  ImageB frame1, frame2;
  DerivativeSet set;
};

double MapSum(const ImageF& map) { return cv::sum(map.Mat())[0]; }

// --- Helpers of the fusion energies --------------------------------------------------------------

TEST(RobustPenaltyTest, WorkedValues) {
  const double e3 = std::exp(3.0);
  struct Case {
    float x, T;
    double expected;
  };
  const Case cases[] = {
      {2.9f, 3, 2.9f},                                   // linear below the threshold
      {3.0f, 3, 3.0},                                    // both branches meet at T
      {4.0f, 3, std::log(1 + 16 * (e3 - 1) / 9)},        // a little above 3.5
      {10.0f, 3, std::log(1 + 100 * (e3 - 1) / 9)},      // logarithmic growth
      {2.0f, 1, std::log(1 + 4 * (std::exp(1.0) - 1))},  // the traced variant's threshold
      {-5.0f, 3, -5.0f},                                 // negative values stay linear
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << k.x << ", T = " << k.T);
    EXPECT_NEAR(RobustPenalty(k.x, k.T), k.expected, 2e-6 * std::fabs(k.expected) + 1e-7);
  }
  EXPECT_GT(RobustPenalty(4.0f, 3), 3.5f);
  EXPECT_LT(RobustPenalty(4.0f, 3), 3.6f);
  EXPECT_GT(RobustPenalty(2.0f, 1), 2.0f);
  EXPECT_TRUE(std::isnan(RobustPenalty(kNaN, 3)));
}

TEST(SignOfTest, ZeroCountsAsPositiveAndNaNAsNegative) {
  EXPECT_EQ(SignOf(0.0), 1);
  EXPECT_EQ(SignOf(-0.0), 1);
  EXPECT_EQ(SignOf(2.5), 1);
  EXPECT_EQ(SignOf(-1e-300), -1);
  EXPECT_EQ(SignOf(std::nan("")), -1);
}

TEST(EdgeWeightsTest, FlatFramesGiveOneAndAStepIsWeakened) {
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    ImageB flat(9, 7, channels);
    flat.Mat().setTo(cv::Scalar::all(137));
    ImageF out = Constant(9, 7, -1.0f);
    ComputeEdgeWeights(flat, out);
    EXPECT_EQ(cv::countNonZero(out.Mat() != 1.0f), 0);
  }
  // A vertical step 0 -> 255 between columns 3 and 4: the five-point derivative left of the step
  // is 7 * 255 / 12 = 148.75, so the factor there is exp(-sqrt(148.75 / 255)).
  ImageB step(8, 5, 1);
  step.Mat().colRange(4, 8).setTo(255);
  ImageF out(8, 5);
  ComputeEdgeWeights(step, out);
  EXPECT_NEAR(At(out, 3, 2), std::exp(-std::sqrt(148.75 / 255.0)), 1e-6);
  EXPECT_EQ(At(out, 0, 2), 1.0f);
  EXPECT_GT(At(out, 3, 2), 1e-6f);
}

TEST(NeighbourDifferencesTest, ForwardAndBackwardWithCopiedBorders) {
  // I(x, y) = 3 x + 10 y^2 on a 4 x 3 picture (channel 0 of a 3-channel frame).
  ImageB src(4, 3, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      *src.PixelPtr(x, y, 0) = static_cast<uint8_t>(3 * x + 10 * y * y);
      *src.PixelPtr(x, y, 1) = 250;  // other channels are not read
    }
  }
  ImageF right(4, 3), down(4, 3), left(4, 3), up(4, 3);
  ComputeNeighbourPairs(src, right, down);
  ComputeBackwardDifferences(src, left, up);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(At(right, x, y), -3.0f);
      EXPECT_EQ(At(left, x, y), 3.0f);
    }
    const int yd = y < 2 ? y : 1;  // last row copied from the row above
    const int yu = y > 0 ? y : 1;  // first row copied from the row below
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(At(down, x, y), -10.0f * (2 * yd + 1)) << y;
      EXPECT_EQ(At(up, x, y), 10.0f * (2 * yu - 1)) << y;
    }
  }
}

TEST(NeighbourDifferencesTest, AxesOfLengthOneGiveZeroWithoutReadingOutside) {
  struct Case {
    int w, h;
  };
  for (const Case& k : {Case{1, 3}, Case{3, 1}, Case{1, 1}}) {
    SCOPED_TRACE(testing::Message() << k.w << " x " << k.h);
    ImageB src(k.w, k.h, 1);
    for (int y = 0; y < k.h; ++y) {
      for (int x = 0; x < k.w; ++x) *src.PixelPtr(x, y) = static_cast<uint8_t>(5 * x + 20 * y);
    }
    ImageF right = Constant(k.w, k.h, 99), down = Constant(k.w, k.h, 99);
    ImageF left = Constant(k.w, k.h, 99), up = Constant(k.w, k.h, 99);
    ComputeNeighbourPairs(src, right, down);
    ComputeBackwardDifferences(src, left, up);
    for (int y = 0; y < k.h; ++y) {
      for (int x = 0; x < k.w; ++x) {
        EXPECT_EQ(At(right, x, y), k.w == 1 ? 0.0f : -5.0f);
        EXPECT_EQ(At(left, x, y), k.w == 1 ? 0.0f : 5.0f);
        EXPECT_EQ(At(down, x, y), k.h == 1 ? 0.0f : -20.0f);
        EXPECT_EQ(At(up, x, y), k.h == 1 ? 0.0f : 20.0f);
      }
    }
  }
}

// --- Main family and the raw-frame family --------------------------------------------------------

TEST(CostMapsTest, IdenticalFramesAndZeroFlowCostNothing) {
  ShiftedPair pair(20, 16, 3);
  const int w = pair.w, h = pair.h;
  const ImageF zero(w, h);
  ImageF c = Constant(w, h, 5), g = Constant(w, h, 5), s = Constant(w, h, 5);
  SolverParams params;
  DataTermRecord record;
  DerivativeSet same;
  ASSERT_TRUE(SetUpLevelTerms(pair.frame1, pair.frame1, 0.1, 0.1, 0.01, 0, params, same, record));
  for (int out_of_frame : {0, 1}) {
    EXPECT_EQ(ComputeBrightnessCostMap(zero, zero, pair.frame1, pair.frame1, same, c, out_of_frame),
              0.0);
    EXPECT_EQ(ComputeGradientCostMap(zero, zero, pair.frame1, pair.frame1, same, g, out_of_frame),
              0.0);
    EXPECT_EQ(cv::countNonZero(c.Mat()) + cv::countNonZero(g.Mat()), 0);
    EXPECT_EQ(
        ComputeBrightnessCostMapFromImages(zero, zero, pair.frame1, pair.frame1, c, out_of_frame),
        0.0);
    EXPECT_EQ(
        ComputeGradientCostMapFromImages(zero, zero, pair.frame1, pair.frame1, g, out_of_frame),
        0.0);
    EXPECT_EQ(cv::countNonZero(c.Mat()) + cv::countNonZero(g.Mat()), 0);
  }
  EXPECT_EQ(ComputeGrayGradientCost(zero, zero, pair.frame1, pair.frame1, g), 0.0);
  EXPECT_EQ(ComputeSmoothnessCostMap(zero, zero, pair.frame1, pair.frame1, s), 0.0);
  EXPECT_EQ(cv::countNonZero(g.Mat()) + cv::countNonZero(s.Mat()), 0);

  // At twice the size: zero maps of the caller's size.
  c = Constant(w, h, 5);
  g = Constant(w, h, 5);
  ComputeCandidateCostMapsFromImages(pair.frame1, pair.frame1, zero, zero, c, g, s, 1, 1);
  ASSERT_EQ(c.Width(), w);
  ASSERT_EQ(g.Height(), h);
  EXPECT_EQ(cv::countNonZero(c.Mat()) + cv::countNonZero(g.Mat()) + cv::countNonZero(s.Mat()), 0);
}

TEST(CostMapsTest, TheTrueShiftMatchesAndOutsideTargetsFollowTheRule) {
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    ShiftedPair pair(24, 18, channels);
    const int w = pair.w, h = pair.h;
    const ImageF u = Constant(w, h, ShiftedPair::kDx), v = Constant(w, h, ShiftedPair::kDy);
    ImageF main_c(w, h), main_g(w, h), raw_c(w, h), raw_g(w, h), grey_g(w, h);
    const double main_c_sum =
        ComputeBrightnessCostMap(u, v, pair.frame1, pair.frame2, pair.set, main_c, 1);
    ComputeGradientCostMap(u, v, pair.frame1, pair.frame2, pair.set, main_g, 1);
    ComputeBrightnessCostMapFromImages(u, v, pair.frame1, pair.frame2, raw_c, 1);
    ComputeGradientCostMapFromImages(u, v, pair.frame1, pair.frame2, raw_g, 1);
    ComputeGrayGradientCost(u, v, pair.frame1, pair.frame2, grey_g);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
        const bool inside = x + ShiftedPair::kDx <= w - 1 && y + ShiftedPair::kDy <= h - 1;
        // The derivatives agree where both five-point windows are free of mirrored samples.
        const bool interior = inside && x >= 2 && x + ShiftedPair::kDx <= w - 3 && y >= 2 &&
                              y + ShiftedPair::kDy <= h - 3;
        EXPECT_EQ(At(main_c, x, y), inside ? 0.0f : 10.0f);
        EXPECT_EQ(At(raw_c, x, y), 0.0f);
        if (!inside) {
          EXPECT_EQ(At(main_g, x, y), 10.0f);
          EXPECT_EQ(At(raw_g, x, y), 0.0f);
          EXPECT_EQ(At(grey_g, x, y), 0.0f);
        } else if (interior) {
          EXPECT_NEAR(At(main_g, x, y), 0.0f, 1e-4);
          EXPECT_NEAR(At(raw_g, x, y), 0.0f, 1e-4);
          EXPECT_NEAR(At(grey_g, x, y), 0.0f, 1e-4);
        }
      }
    }
    EXPECT_EQ(main_c_sum, 0.0);  // the penalty never enters the sum
    // The opposite shift does not match.
    const ImageF wrong_u = Constant(w, h, -ShiftedPair::kDx);
    EXPECT_GT(ComputeBrightnessCostMapFromImages(wrong_u, v, pair.frame1, pair.frame2, raw_c, 1),
              10.0 * w);
  }
}

// The two families read the same channels and gradients, so they agree wherever the out-of-frame
// rule does not act; with the rule on the main family holds 10 where the raw family holds 0.
TEST(CostMapsTest, MainAndRawFamiliesAgreeAndReturnTheirMapSums) {
  ShiftedPair pair(22, 17, 3);
  const int w = pair.w, h = pair.h;
  ImageF u(w, h), v(w, h);
  cv::RNG rng(3);
  rng.fill(u.Mat(), cv::RNG::UNIFORM, -3.0, 5.0);
  rng.fill(v.Mat(), cv::RNG::UNIFORM, -2.5, 3.5);
  for (int out_of_frame : {0, 1}) {
    SCOPED_TRACE(out_of_frame);
    ImageF main_c(w, h), main_g(w, h), raw_c(w, h), raw_g(w, h);
    const double sum_main_c =
        ComputeBrightnessCostMap(u, v, pair.frame1, pair.frame2, pair.set, main_c, out_of_frame);
    const double sum_main_g =
        ComputeGradientCostMap(u, v, pair.frame1, pair.frame2, pair.set, main_g, out_of_frame);
    const double sum_raw_c =
        ComputeBrightnessCostMapFromImages(u, v, pair.frame1, pair.frame2, raw_c, out_of_frame);
    const double sum_raw_g =
        ComputeGradientCostMapFromImages(u, v, pair.frame1, pair.frame2, raw_g, out_of_frame);
    int outside = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float tx = x + At(u, x, y), ty = y + At(v, x, y);
        const bool out = out_of_frame > 0 && (tx < 0 || tx > w - 1 || ty < 0 || ty > h - 1);
        outside += out;
        EXPECT_EQ(At(main_c, x, y), out ? 10.0f : At(raw_c, x, y));
        EXPECT_EQ(At(main_g, x, y), out ? 10.0f : At(raw_g, x, y));
      }
    }
    EXPECT_EQ(outside > 0, out_of_frame > 0);
    EXPECT_NEAR(sum_main_c, MapSum(main_c) - 10.0 * outside, 1e-5 * sum_main_c + 1e-3);
    EXPECT_NEAR(sum_main_g, MapSum(main_g) - 10.0 * outside, 1e-5 * sum_main_g + 1e-3);
    EXPECT_NEAR(sum_raw_c, sum_main_c, 1e-6 * sum_raw_c);
    EXPECT_NEAR(sum_raw_g, sum_main_g, 1e-6 * sum_raw_g);
  }
}

TEST(CostMapsTest, BicubicCostsEqualTheSamplerBitForBit) {
  // The matching costs sample all planes of a pixel through one shared clamp and set of taps;
  // every map value and sum must be what SampleBicubic gives plane by plane: targets inside,
  // far outside on every side, on pixel centres, on the last column and row, and at -inf.
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    ShiftedPair pair(23, 19, channels);
    const int w = pair.w, h = pair.h;
    ImageF u(w, h), v(w, h);
    cv::RNG rng(8);
    rng.fill(u.Mat(), cv::RNG::UNIFORM, -30.0, 30.0);
    rng.fill(v.Mat(), cv::RNG::UNIFORM, -30.0, 30.0);
    for (int x = 0; x < w; ++x) {
      Set(u, x, 0, static_cast<float>(x % 5 - 2));  // integer targets
      Set(v, x, 0, static_cast<float>(x % 3));
      Set(u, x, 1, static_cast<float>(w - 1 - x));  // the last column
      Set(v, x, 2, static_cast<float>(h - 1 - 2));  // the last row
      Set(u, x, 3, 0.37f);
    }
    Set(u, 4, 5, -std::numeric_limits<float>::infinity());
    Set(v, 6, 5, -1e30f);
    Set(u, 7, 5, 999.5f);

    ImageF colour(w, h), gradient(w, h);
    const double colour_sum =
        ComputeBrightnessCostMap(u, v, pair.frame1, pair.frame2, pair.set, colour, 0);
    const double gradient_sum =
        ComputeGradientCostMap(u, v, pair.frame1, pair.frame2, pair.set, gradient, 0);
    double colour_ref_sum = 0.0;
    double gradient_ref_sum = 0.0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float tx = static_cast<float>(x) + At(u, x, y);
        const float ty = static_cast<float>(y) + At(v, x, y);
        float colour_ref = 0.0f;
        for (int k = 0; k < pair.set.ChannelCount; ++k) {
          float sample;
          SampleBicubic(pair.set.SecondChannel[k], tx, ty, &sample);
          const float d = std::fabs(sample - At(pair.set.FirstChannel[k], x, y));
          colour_ref += d;
          colour_ref_sum += d;
        }
        float sx, sy;
        SampleBicubic(pair.set.SecondGrayDx, tx, ty, &sx);
        SampleBicubic(pair.set.SecondGrayDy, tx, ty, &sy);
        const float dx = std::fabs(sx - At(pair.set.FirstGrayDx, x, y));
        const float dy = std::fabs(sy - At(pair.set.FirstGrayDy, x, y));
        float gradient_ref = 0.0f;
        gradient_ref += dx;
        gradient_ref += dy;
        gradient_ref_sum += dx + dy;
        ASSERT_EQ(At(colour, x, y), colour_ref) << x << ", " << y;
        ASSERT_EQ(At(gradient, x, y), gradient_ref) << x << ", " << y;
      }
    }
    EXPECT_EQ(colour_sum, colour_ref_sum);
    EXPECT_EQ(gradient_sum, gradient_ref_sum);
  }
}

// Skip rule u >= 1000 or v >= 1000 (one-sided), NaN skipped as well, for every map, with the
// out-of-frame switch on and off.
TEST(CostMapsTest, UnknownFlowIsSkippedOneSided) {
  ShiftedPair pair(20, 14, 3);
  const int w = pair.w, h = pair.h, px = 9, py = 6;
  struct Case {
    float u, v;
    bool skipped;
  };
  const Case cases[] = {
      {1000.0f, 0.0f, true}, {0.0f, 1000.0f, true},   {999.9f, 0.0f, false}, {kNaN, 0.0f, true},
      {0.0f, kNaN, true},    {-1000.0f, 0.0f, false}, {0.0f, -1e30f, false},
  };
  for (const Case& k : cases) {
    for (int out_of_frame : {0, 1}) {
      SCOPED_TRACE(testing::Message()
                   << "u = " << k.u << ", v = " << k.v << ", switch " << out_of_frame);
      ImageF u = Constant(w, h, 0.5f), v = Constant(w, h, 0.25f);
      Set(u, px, py, k.u);
      Set(v, px, py, k.v);
      ImageF c(w, h), g(w, h), raw_c(w, h), raw_g(w, h), grey(w, h), s(w, h);
      const double sums[] = {
          ComputeBrightnessCostMap(u, v, pair.frame1, pair.frame2, pair.set, c, out_of_frame),
          ComputeGradientCostMap(u, v, pair.frame1, pair.frame2, pair.set, g, out_of_frame),
          ComputeBrightnessCostMapFromImages(u, v, pair.frame1, pair.frame2, raw_c, out_of_frame),
          ComputeGradientCostMapFromImages(u, v, pair.frame1, pair.frame2, raw_g, out_of_frame),
          ComputeGrayGradientCost(u, v, pair.frame1, pair.frame2, grey),
          ComputeSmoothnessCostMap(u, v, pair.frame1, pair.frame2, s)};
      for (double sum : sums) EXPECT_TRUE(std::isfinite(sum));
      if (k.skipped) {
        for (const ImageF* map : {&c, &g, &raw_c, &raw_g, &grey, &s}) {
          EXPECT_EQ(At(*map, px, py), 0.0f);
        }
      } else if (k.u == 999.9f || k.u <= -1000.0f || k.v < -1000.0f) {
        // Evaluated: outside the frame, so the switch decides between penalty and clamped cost.
        if (out_of_frame > 0) {
          EXPECT_EQ(At(c, px, py), 10.0f);
          EXPECT_EQ(At(g, px, py), 10.0f);
          EXPECT_EQ(At(raw_c, px, py), 0.0f);
          EXPECT_EQ(At(raw_g, px, py), 0.0f);
        } else {
          EXPECT_GT(At(c, px, py), 0.0f);
          EXPECT_EQ(At(c, px, py), At(raw_c, px, py));
        }
        EXPECT_EQ(At(grey, px, py), 0.0f);  // always skipped outside
      }
    }
  }
}

TEST(CostMapsTest, TargetOnTheLastColumnIsInsideAndJustBeyondIsOutside) {
  ShiftedPair pair(16, 12, 1);
  const int w = pair.w, h = pair.h, px = 5, py = 4;
  ImageF u(w, h), v(w, h), c(w, h), raw(w, h);
  Set(u, px, py, static_cast<float>(w - 1 - px));  // X = w - 1 exactly
  Set(u, px + 1, py, static_cast<float>(w) - 0.999f - (px + 1));
  Set(v, px + 2, py, static_cast<float>(h - 1 - py));  // Y = h - 1 exactly
  ComputeBrightnessCostMap(u, v, pair.frame1, pair.frame2, pair.set, c, 1);
  ComputeBrightnessCostMapFromImages(u, v, pair.frame1, pair.frame2, raw, 0);
  EXPECT_NE(At(c, px, py), 10.0f);
  EXPECT_EQ(At(c, px, py), At(raw, px, py));
  EXPECT_EQ(At(c, px + 1, py), 10.0f);
  EXPECT_EQ(At(c, px + 2, py), At(raw, px + 2, py));
}

TEST(CostMapsTest, SwitchOffPricesAFarTargetAtTheClampedBorderSample) {
  ShiftedPair pair(18, 12, 3);
  const int w = pair.w, h = pair.h, py = 5;
  ImageF u(w, h), v(w, h), c(w, h), g(w, h);
  Set(u, 7, py, -50.0f);  // far left of the frame: sampled at column 0
  Set(u, 9, py, 100.0f);  // far right: sampled at column w - 1
  ComputeBrightnessCostMap(u, v, pair.frame1, pair.frame2, pair.set, c, 0);
  ComputeGradientCostMap(u, v, pair.frame1, pair.frame2, pair.set, g, 0);
  float left_cost = 0, right_cost = 0;
  for (int k = 0; k < 3; ++k) {
    left_cost +=
        std::fabs(At(pair.set.SecondChannel[k], 0, py) - At(pair.set.FirstChannel[k], 7, py));
    right_cost +=
        std::fabs(At(pair.set.SecondChannel[k], w - 1, py) - At(pair.set.FirstChannel[k], 9, py));
  }
  EXPECT_NEAR(At(c, 7, py), left_cost, 1e-4);
  EXPECT_NEAR(At(c, 9, py), right_cost, 1e-4);
  EXPECT_NE(At(c, 7, py), 10.0f);
  EXPECT_GT(At(g, 7, py) + At(g, 9, py), 0.0f);
}

TEST(CostMapsTest, SmoothnessMapHoldsSquaredNormsAndSumsNorms) {
  const int w = 10, h = 6;
  ImageB frame(w, h, 1);
  ImageF map(w, h);
  // A constant flow costs nothing, border pixels included.
  EXPECT_EQ(
      ComputeSmoothnessCostMap(Constant(w, h, 3.5f), Constant(w, h, -2.0f), frame, frame, map),
      0.0);
  EXPECT_EQ(cv::countNonZero(map.Mat()), 0);
  // A step of a in u between columns 4 and 5: both pixels beside it see a/2.
  struct Case {
    float a;
    float kept;
  };
  for (const Case& k : {Case{50.0f, 625.0f}, Case{70.0f, 0.0f}}) {
    SCOPED_TRACE(k.a);
    ImageF u(w, h);
    u.Mat().colRange(5, w).setTo(k.a);
    const double sum = ComputeSmoothnessCostMap(u, ImageF(w, h), frame, frame, map);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        EXPECT_EQ(At(map, x, y), (x == 4 || x == 5) ? k.kept : 0.0f) << x << ", " << y;
      }
    }
    EXPECT_EQ(sum, 2.0 * h * std::sqrt(k.kept));
  }
}

TEST(CostMapsTest, SmoothnessEqualsTheIsotropicKernelBitForBit) {
  // The map and its sum are the isotropic kernel's smoothness with a zero increment, to the bit:
  // on a grid smaller than the flow (neighbours clamp to the flow's size), with signed zeros,
  // huge values, infinities and NaN among the vectors.
  const int flow_w = 13, flow_h = 9, w = 11, h = 8;
  ImageF u(flow_w, flow_h), v(flow_w, flow_h);
  cv::RNG rng(21);
  rng.fill(u.Mat(), cv::RNG::UNIFORM, -8.0, 8.0);
  rng.fill(v.Mat(), cv::RNG::UNIFORM, -8.0, 8.0);
  Set(u, 3, 2, -0.0f);
  Set(u, 4, 2, 0.0f);
  Set(v, 5, 5, 3e30f);
  Set(u, 7, 1, -std::numeric_limits<float>::infinity());
  Set(v, 2, 6, kNaN);
  Set(u, 9, 4, 999.0f);
  Set(u, 10, 7, 12.5f);
  ImageF map(w, h);
  map.Mat().setTo(-1.0f);
  const double sum = AccumulateSmoothnessCost(u, v, w, h, &map);
  const ImageF zero(flow_w, flow_h);
  double ref_sum = 0.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool unknown = !(At(u, x, y) < 1000.0f && At(v, x, y) < 1000.0f);
      const float s = ComputeIsotropicSmoothnessAt(u, v, zero, zero, x, y);
      const bool kept = !unknown && s <= 1000.0f;
      if (kept) ref_sum += std::sqrt(s);
      const float expected = kept ? s : -1.0f;  // untouched where not kept
      ASSERT_EQ(std::memcmp(&expected, &map.Mat().at<float>(y, x), sizeof(float)), 0)
          << x << ", " << y;
    }
  }
  EXPECT_EQ(sum, ref_sum);
}

// With the switch on, the masked forms skip an outside target only where the mask exceeds 0.5.
TEST(CostMapsTest, MaskedFormsSkipOutsideTargetsOnlyUnderTheMask) {
  ShiftedPair pair(16, 12, 3);
  const int w = pair.w, h = pair.h, py = 6;
  ImageF u(w, h), v(w, h), mask(w, h);
  Set(u, 3, py, -20.0f);
  Set(u, 4, py, -20.0f);
  Set(mask, 3, py, 0.5f);
  Set(mask, 4, py, 0.6f);
  ImageF c(w, h), g(w, h), clamped_c(w, h), clamped_g(w, h);
  ComputeBrightnessCostMapMasked(u, v, pair.frame1, pair.frame2, mask, c, 1);
  ComputeGradientCostMapMasked(u, v, pair.frame1, pair.frame2, mask, g, 1);
  ComputeBrightnessCostMapFromImages(u, v, pair.frame1, pair.frame2, clamped_c, 0);
  ComputeGradientCostMapFromImages(u, v, pair.frame1, pair.frame2, clamped_g, 0);
  EXPECT_GT(At(c, 3, py), 0.0f);
  EXPECT_EQ(At(c, 3, py), At(clamped_c, 3, py));
  EXPECT_EQ(At(g, 3, py), At(clamped_g, 3, py));
  EXPECT_EQ(At(c, 4, py), 0.0f);
  EXPECT_EQ(At(g, 4, py), 0.0f);
  // The mask does not act with the switch off.
  ComputeBrightnessCostMapMasked(u, v, pair.frame1, pair.frame2, mask, c, 0);
  EXPECT_EQ(At(c, 4, py), At(clamped_c, 4, py));
}

// At twice the size a doubled pixel consults the mask at half its coordinates, so the caller's map
// is 0 exactly where the mask is set when every target leaves the frame.
TEST(CostMapsTest, DoubledMaskedEvaluationReadsTheMaskAtHalfCoordinates) {
  ShiftedPair pair(14, 10, 3);
  const int w = pair.w, h = pair.h;
  const ImageF u = Constant(w, h, -2.0f * w), v(w, h);
  ImageF mask(w, h);
  mask.Mat()(cv::Rect(0, 0, w / 2, h)).setTo(1.0f);
  mask.Mat()(cv::Rect(w - 2, h - 2, 2, 2)).setTo(1.0f);  // the last mask pixels are reached
  ImageF c(w, h), g(w, h), s(w, h);
  ComputeCandidateCostMapsWithMask(pair.frame1, pair.frame2, u, v, mask, c, g, s, 1, 1);
  ASSERT_EQ(c.Width(), w);
  ASSERT_EQ(c.Height(), h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
      if (At(mask, x, y) > 0.5f) {
        EXPECT_EQ(At(c, x, y), 0.0f);
        EXPECT_EQ(At(g, x, y), 0.0f);
      } else {
        EXPECT_GT(At(c, x, y), 0.0f);
      }
    }
  }
  // Without the mask (plain form) every outside target is skipped at twice the size too.
  ComputeCostMapsFromImages(pair.frame1, pair.frame2, u, v, c, g, 1, 1);
  EXPECT_EQ(cv::countNonZero(c.Mat()) + cv::countNonZero(g.Mat()), 0);
}

TEST(CostMapsTest, DoubledEvaluationOfTheTrueShiftStaysSmall) {
  ShiftedPair pair(24, 18, 1);
  const int w = pair.w, h = pair.h;
  const ImageF u = Constant(w, h, ShiftedPair::kDx), v = Constant(w, h, ShiftedPair::kDy);
  const ImageF wrong = Constant(w, h, -ShiftedPair::kDx);
  ImageF c(w, h), g(w, h), wc(w, h), wg(w, h);
  ComputeCostMapsFromImages(pair.frame1, pair.frame2, u, v, c, g, 1, 1);
  ComputeCostMapsFromImages(pair.frame1, pair.frame2, wrong, v, wc, wg, 1, 1);
  const cv::Rect interior(3, 3, w - 8, h - 7);
  EXPECT_LT(cv::mean(c.Mat()(interior))[0] * 5, cv::mean(wc.Mat()(interior))[0]);
}

// Raw frames must have 1 or 3 channels: other counts are refused without touching the map.
TEST(CostMapsTest, RawFramesWithOtherChannelCountsAreRefused) {
  const int w = 9, h = 7;
  const ImageF u = Constant(w, h, 0.5f), v(w, h), mask(w, h);
  for (int channels : {2, 4}) {
    SCOPED_TRACE(channels);
    ImageB frame(w, h, channels);
    cv::randu(frame.Mat(), 0, 255);
    ImageF map = Constant(w, h, 7.0f), map2 = Constant(w, h, 7.0f), smooth(w, h);
    EXPECT_EQ(ComputeBrightnessCostMapFromImages(u, v, frame, frame, map, 1), 0.0);
    EXPECT_EQ(ComputeBrightnessCostMapMasked(u, v, frame, frame, mask, map, 1), 0.0);
    EXPECT_EQ(ComputeGradientCostMapFromImages(u, v, frame, frame, map, 0), 0.0);
    EXPECT_EQ(ComputeGrayGradientCost(u, v, frame, frame, map), 0.0);
    ComputeCandidateCostMapsFromImages(frame, frame, u, v, map, map2, smooth, 1, 0);
    EXPECT_EQ(cv::countNonZero(map.Mat() != 7.0f) + cv::countNonZero(map2.Mat() != 7.0f), 0);
  }
  // Frames of different channel counts are refused as well.
  ImageB grey(w, h, 1), colour(w, h, 3);
  ImageF map = Constant(w, h, 7.0f);
  EXPECT_EQ(ComputeBrightnessCostMapFromImages(u, v, grey, colour, map, 0), 0.0);
  EXPECT_EQ(At(map, 0, 0), 7.0f);
}

TEST(CostMapsTest, EmptyFramesGiveZeroSumsAndTooSmallMapsAreRefused) {
  const ImageB empty;
  ImageF map;
  const ImageF flow;
  DerivativeSet set;
  EXPECT_EQ(ComputeBrightnessCostMap(flow, flow, empty, empty, set, map, 1), 0.0);
  EXPECT_EQ(ComputeBrightnessCostMapFromImages(flow, flow, empty, empty, map, 1), 0.0);
  EXPECT_EQ(ComputeSmoothnessCostMap(flow, flow, empty, empty, map), 0.0);

  ShiftedPair pair(12, 10, 3);
  ImageF small = Constant(11, 10, 3.0f);
  const ImageF u(12, 10), v(12, 10);
  EXPECT_EQ(ComputeBrightnessCostMap(u, v, pair.frame1, pair.frame2, pair.set, small, 0), 0.0);
  EXPECT_EQ(ComputeGradientCostMapFromImages(u, v, pair.frame1, pair.frame2, small, 0), 0.0);
  EXPECT_EQ(At(small, 0, 0), 3.0f);
  ImageF map_ok(12, 10);
  const ImageF short_v(12, 9);
  EXPECT_EQ(ComputeSmoothnessCostMap(u, short_v, pair.frame1, pair.frame2, map_ok), 0.0);
}

}  // namespace
