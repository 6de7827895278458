#include "kits/bilateral_grid/bilateral_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace {

BilateralArray2D RandomArray(int w, int h, double lo, double hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(lo, hi);
  BilateralArray2D a(w, h);
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) a(x, y) = value(gen);
  }
  return a;
}

TEST(BilateralArray2DTest, StoresColumnByColumn) {
  BilateralArray2D a(3, 2, 0.5);
  EXPECT_EQ(a(2, 1), 0.5);
  a(2, 1) = 7.0;
  a(1, 0) = 3.0;
  EXPECT_EQ(a.data()[1 + 2 * 2], 7.0);
  EXPECT_EQ(a.data()[0 + 1 * 2], 3.0);
}

struct FilterCase {
  double sigma_space;
  double sigma_range;
  bool early_division;
};

class BilateralGridTest : public ::testing::TestWithParam<FilterCase> {};

// A constant input stays that constant whatever the guide, and every pixel has weight.
TEST_P(BilateralGridTest, KeepsAConstant) {
  const FilterCase c = GetParam();
  const int w = 61, h = 47;
  const BilateralArray2D input(w, h, 2.5);
  const BilateralArray2D base = RandomArray(w, h, 0.0, 1.0, 3);
  BilateralArray2D weight, result;
  FastCrossBilateralFilter(input, base, c.sigma_space, c.sigma_range, c.early_division, weight,
                           result);
  ASSERT_EQ(result.width(), w);
  ASSERT_EQ(result.height(), h);
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      ASSERT_NEAR(result(x, y), 2.5, 1e-12) << x << "," << y;
      ASSERT_GT(weight(x, y), 0.0);
    }
  }
}

// A step in the data aligned with a step in the guide survives: each side keeps its own level
// (up to its noise), even next to the edge, while a flat guide smooths across it.
TEST_P(BilateralGridTest, PreservesAGuideAlignedStep) {
  const FilterCase c = GetParam();
  const int w = 64, h = 40, edge = 29;
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 0.2);
  BilateralArray2D input(w, h), base(w, h);
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      const bool left = x < edge;
      input(x, y) = (left ? 4.0 : -3.0) + noise(gen);
      base(x, y) = left ? 0.2 : 0.7;
    }
  }
  BilateralArray2D result(w, h);
  FastCrossBilateralFilter(input, base, c.sigma_space, c.sigma_range, c.early_division, result,
                           result);
  for (int x = 0; x < w; ++x) {
    const double side = x < edge ? 4.0 : -3.0;
    for (int y = 0; y < h; ++y) ASSERT_NEAR(result(x, y), side, 0.15) << x << "," << y;
  }

  // The same data under a flat guide is blurred across the edge.
  const BilateralArray2D flat(w, h, 0.5);
  FastCrossBilateralFilter(input, flat, c.sigma_space, c.sigma_range, c.early_division, result,
                           result);
  EXPECT_LT(result(edge - 1, h / 2), 3.0);
  EXPECT_GT(result(edge, h / 2), -2.0);
}

// Noise over a flat guide is smoothed towards its mean.
TEST_P(BilateralGridTest, SmoothsNoiseInFlatRegions) {
  const FilterCase c = GetParam();
  const int w = 80, h = 60;
  const BilateralArray2D input = RandomArray(w, h, -1.0, 1.0, 9);  // variance 1/3
  const BilateralArray2D base(w, h, 0.4);
  BilateralArray2D weight, result;
  FastCrossBilateralFilter(input, base, c.sigma_space, c.sigma_range, c.early_division, weight,
                           result);
  double sum = 0.0, sum_sq = 0.0;
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      sum += result(x, y);
      sum_sq += result(x, y) * result(x, y);
    }
  }
  const double mean = sum / (w * h);
  const double variance = sum_sq / (w * h) - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.05);
  // A normalised average over ~2 pi sigma^2 pixels cuts the variance by about that factor.
  EXPECT_LT(variance, (1.0 / 3.0) / (2.0 * c.sigma_space * c.sigma_space));
}

INSTANTIATE_TEST_SUITE_P(Scales, BilateralGridTest,
                         ::testing::Values(FilterCase{9.0, 0.027450980618596077, true},
                                           FilterCase{4.0, 0.1, true},
                                           FilterCase{9.0, 0.027450980618596077, false},
                                           FilterCase{2.5, 0.05, false}));

// How the hole filling uses the filter: smoothing a 0/1 mask and a value that is 0 off the mask,
// then dividing, gives the mask-weighted average; pixels out of reach of every masked pixel get
// exactly 0 in both, and an all-zero input stays exactly zero.
TEST(BilateralGridFill, MaskWeightedAverageAndFiniteReach) {
  for (const double sigma : {3.0, 9.0}) {
    SCOPED_TRACE(sigma);
    const int w = 90, h = 70, cx = 20, cy = 30;
    const BilateralArray2D base = RandomArray(w, h, 0.45, 0.55, 2);
    BilateralArray2D mask(w, h), value(w, h);
    for (int x = cx - 2; x <= cx + 2; ++x) {
      for (int y = cy - 2; y <= cy + 2; ++y) {
        mask(x, y) = 1.0;
        value(x, y) = 1.75;
      }
    }
    BilateralArray2D fm(w, h), fu(w, h), scratch(w, h);
    FastCrossBilateralFilter(mask, base, sigma, 0.1, true, fm, fm);
    FastCrossBilateralFilter(value, base, sigma, 0.1, true, scratch, fu);
    for (int x = 0; x < w; ++x) {
      for (int y = 0; y < h; ++y) {
        // The grid's reach is a box: splat (half a cell) + blur (two cells) + read-back (one
        // cell) along each axis, plus the block's own radius of 2 pixels.
        const int d = std::max(std::abs(x - cx), std::abs(y - cy));
        if (d <= sigma) {
          ASSERT_GT(fm(x, y), 0.0) << x << "," << y;
        }
        if (d > 3.5 * sigma + 2.0) {
          ASSERT_EQ(fm(x, y), 0.0) << x << "," << y;
          ASSERT_EQ(fu(x, y), 0.0) << x << "," << y;
        }
        if (fm(x, y) > 0) {
          ASSERT_NEAR(fu(x, y) / fm(x, y), 1.75, 1e-9) << x << "," << y;
        }
      }
    }
  }
  const BilateralArray2D zero(30, 20);
  BilateralArray2D result(30, 20, 5.0);
  FastCrossBilateralFilter(zero, RandomArray(30, 20, 0, 1, 1), 9.0, 0.03, true, result, result);
  for (int i = 0; i < 30 * 20; ++i) ASSERT_EQ(result.data()[i], 0.0);
}

// One array given as weight and result ends up holding the result; separate arrays agree.
TEST(BilateralGridFill, SharedWeightAndResult) {
  const BilateralArray2D input = RandomArray(33, 21, -2.0, 2.0, 4);
  const BilateralArray2D base = RandomArray(33, 21, 0.0, 1.0, 6);
  BilateralArray2D weight, result, shared(33, 21);
  FastCrossBilateralFilter(input, base, 5.0, 0.1, true, weight, result);
  FastCrossBilateralFilter(input, base, 5.0, 0.1, true, shared, shared);
  for (int i = 0; i < 33 * 21; ++i) ASSERT_EQ(shared.data()[i], result.data()[i]);
}

TEST(BilateralGridFill, RefusesBadArgumentsAndTakesEmptyInput) {
  const BilateralArray2D input(10, 8, 1.0);
  BilateralArray2D result(10, 8, -1.0);
  const struct {
    BilateralArray2D base;
    double sigma_space, sigma_range;
  } cases[] = {{BilateralArray2D(10, 7), 3.0, 0.1},
               {BilateralArray2D(10, 8), 0.0, 0.1},
               {BilateralArray2D(10, 8), 3.0, std::nan("")},
               {RandomArray(10, 8, 0, 1, 1), 3.0, 1e-12}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    FastCrossBilateralFilter(input, c.base, c.sigma_space, c.sigma_range, true, result, result);
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(result(3, 3), -1.0);
  }
  BilateralArray2D empty_result(4, 4);
  FastCrossBilateralFilter(BilateralArray2D(), BilateralArray2D(), 9.0, 0.03, true, empty_result,
                           empty_result);
  EXPECT_TRUE(empty_result.empty());
}

}  // namespace
