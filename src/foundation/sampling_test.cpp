/*
 * Checks the sampling primitives against values worked by hand: the Catmull-Rom and bilinear
 * weights, the repetition of border taps, the position clamp for NaN, infinite and huge
 * coordinates, and the five-point filter's mirrored borders. Pictures are built through MakeImage
 * from closed-form functions, so each expected value follows from the formula rather than from
 * reading results back. The derivative tests run twice through a bool parameter, once per source
 * type, and expect the same values from both. Refusal cases pre-fill outputs with a marker and
 * check that it survives, since a refusal only prints to stderr.
 */
#include "foundation/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// NaN, the infinities and the largest float feed the clamp, rounding and conversion tables.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMaxFloat = std::numeric_limits<float>::max();

// A w x h picture whose sample (x, y, c) is f(x, y, c).
template <typename T, typename F>
Image<T> MakeImage(int w, int h, int channels, F f) {
  Image<T> image(w, h, channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // f's value is cast straight to T, so callers keep f inside T's range.
      for (int c = 0; c < channels; ++c) *image.PixelPtr(x, y, c) = static_cast<T>(f(x, y, c));
    }
  }
  return image;
}

// An irregular float picture: nothing about it is separable or symmetric.
ImageF Irregular(int w, int h, int channels) {
  return MakeImage<float>(w, h, channels, [](int x, int y, int c) {
    // Values are multiples of one half up to 50 plus the channel, so every sample is exact in
    // float and the exact-equality checks compare true values.
    return static_cast<float>(((x * 37 + y * 91 + c * 53) % 101) * 0.5 + c);
  });
}

TEST(CatmullRomTest, WorkedValues) {
  struct Case {
    float t, p0, p1, p2, p3, expected;
  };
  // First case: a = 3, b = -2, d = 1, e = 0, giving 0.5 * (0.5 + 0.75 - 0.25) = 0.5. Second case:
  // a = -1, b = 1, d = e = 0, giving 0.5 * (-0.25 + 0.125) = -0.0625.
  const Case cases[] = {
      {0.5f, 0, 0, 1, 1, 0.5f},           // midway across a step
      {0.5f, 0, 0, 0, 1, -0.0625f},       // undershoot next to a step, not clamped
      {0.5f, 1, 1, 1, 0, 1.0625f},        // overshoot on the other side
      {0.0f, 9, -3.25f, 7, 100, -3.25f},  // t = 0 gives p1 exactly
      {0.25f, 0, 1, 2, 3, 1.25f},         // linear data is reproduced
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.t);
    // Exact equality holds because every term in these cases is a short binary fraction that float
    // stores without rounding.
    EXPECT_EQ(CatmullRomInterpolate(k.t, k.p0, k.p1, k.p2, k.p3), k.expected);
    EXPECT_EQ(CatmullRomInterpolateAlt(k.t, k.p0, k.p1, k.p2, k.p3), k.expected);
  }
}

TEST(CatmullRomTest, MatchesTheCubicOnIrregularSamples) {
  const float p[4] = {3.7f, -1.2f, 8.9f, 0.4f};
  for (float t : {0.1f, 0.33f, 0.77f, 0.999f}) {
    // The reference cubic is evaluated in double, so the 1e-5 tolerance absorbs the float rounding
    // of a, b, d, e and the result.
    const double a = 2.0 * p[0] - 5.0 * p[1] + 4.0 * p[2] - p[3];
    const double b = 3.0 * p[1] - p[0] - 3.0 * p[2] + p[3];
    const double expected =
        0.5 * ((p[2] - p[0]) * t + 2.0 * p[1] + a * t * t + b * static_cast<double>(t) * t * t);
    EXPECT_NEAR(CatmullRomInterpolate(t, p[0], p[1], p[2], p[3]), expected, 1e-5) << t;
  }
}

TEST(SamplerTest, IntegerPositionsReturnThePixelsExactly) {
  const ImageF image = Irregular(7, 5, 3);
  // Taking the value modulo 256 keeps every byte in range for the uint8_t cast.
  const ImageB bytes = MakeImage<uint8_t>(
      7, 5, 3, [](int x, int y, int c) { return (x * 61 + y * 17 + c * 89) % 256; });
  float out[3];
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      // At integer positions fx = fy = 0: the cubic at t = 0 returns p1 exactly and the bilinear
      // weight w00 is 1, so every sampler must return the stored sample bit for bit.
      SampleBicubic(image, x, y, out);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out[c], image.PixelAt(x, y, c));
      SampleBicubicAlt(image, x, y, out);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out[c], image.PixelAt(x, y, c));
      SampleBilinear(image, x, y, out);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out[c], image.PixelAt(x, y, c));
      SampleBilinearByte(bytes, x, y, out);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out[c], bytes.PixelAt(x, y, c));
    }
  }
}

TEST(SamplerTest, BicubicRepeatsBorderTaps) {
  // One row 0, 0, 1, 1: at x = 1.5 the taps are columns 0..3; at x = 0.5 column 0 is repeated
  // for the tap left of the picture, giving samples 0, 0, 0, 1.
  const ImageF row = MakeImage<float>(4, 1, 1, [](int x, int, int) { return x >= 2 ? 1 : 0; });
  float out = 0;
  SampleBicubic(row, 1.5f, 0.0f, &out);
  EXPECT_EQ(out, 0.5f);
  SampleBicubic(row, 0.5f, 0.0f, &out);
  EXPECT_EQ(out, -0.0625f);
  SampleBicubic(row, 2.5f, 0.0f, &out);  // right tap repeats column 3: 0, 1, 1, 1
  EXPECT_EQ(out, 1.0625f);
  // The same picture standing as a column: rows are interpolated through the y pass.
  const ImageF column = MakeImage<float>(1, 4, 1, [](int, int y, int) { return y >= 2 ? 1 : 0; });
  // With w = 1 every x clamps to 0, so the row pass at t = 0 returns each row's sample; the y pass
  // then sees rows 0, 0, 1, 2, which read 0, 0, 0, 1.
  SampleBicubic(column, 0.0f, 0.5f, &out);
  EXPECT_EQ(out, -0.0625f);
}

TEST(SamplerTest, BicubicReproducesAPlaneAwayFromTheBorderAndAgreesWithItsAlternative) {
  const ImageF plane =
      MakeImage<float>(8, 6, 2, [](int x, int y, int c) { return 2 * x + 3 * y + 10 * c; });
  float out[2];
  // All four taps inside the picture: the cubic reproduces linear data.
  for (float y : {1.0f, 1.25f, 2.5f, 3.75f}) {
    for (float x : {1.0f, 1.3f, 2.5f, 4.75f, 5.9f}) {
      SampleBicubic(plane, x, y, out);
      EXPECT_NEAR(out[0], 2 * x + 3 * y, 1e-4) << x << "," << y;
      EXPECT_NEAR(out[1], 2 * x + 3 * y + 10, 1e-4) << x << "," << y;
    }
  }
  // Next to the border a repeated tap bends it: at x = 6.5 the taps read columns 5, 6, 7, 7.
  SampleBicubic(plane, 6.5f, 0.0f, out);
  // Columns 5, 6, 7, 7 hold 10, 12, 14, 14 on row 0, and fy = 0 makes the column pass return row
  // 0's value unchanged.
  EXPECT_EQ(out[0], CatmullRomInterpolate(0.5f, 10, 12, 14, 14));
  const ImageF irregular = Irregular(8, 6, 2);
  float alt[2];
  for (float y : {0.0f, 0.5f, 1.25f, 3.75f, 4.5f}) {
    for (float x : {0.0f, 0.3f, 2.5f, 5.9f, 6.5f}) {
      SampleBicubic(irregular, x, y, out);
      SampleBicubicAlt(irregular, x, y, alt);
      // Both samplers run the same formula and rounding, so their results are compared exactly,
      // border positions included.
      EXPECT_EQ(out[0], alt[0]);
      EXPECT_EQ(out[1], alt[1]);
    }
  }
}

TEST(SamplerTest, BilinearWeights) {
  // 2 x 2 picture 0 10 / 20 30: at (0.25, 0.5) the value is 0.25 * 10 + 0.5 * 20 = 12.5.
  const ImageF image = MakeImage<float>(2, 2, 1, [](int x, int y, int) { return 10 * x + 20 * y; });
  const ImageB bytes = MakeImage<uint8_t>(2, 2, 1, [](int x, int y, int) { return 255 * x; });
  float out = 0;
  SampleBilinear(image, 0.25f, 0.5f, &out);
  // The weights are 0.375, 0.125, 0.375, 0.125, so the sum is 0 + 1.25 + 7.5 + 3.75 = 12.5.
  EXPECT_FLOAT_EQ(out, 12.5f);
  // Both rows hold 0 and 255, so fy drops out and the value is 0.5 * 255, left unrounded.
  SampleBilinearByte(bytes, 0.5f, 0.75f, &out);
  EXPECT_EQ(out, 127.5f);  // not rounded
}

// Every position, however wild, is clamped onto the picture before it becomes an index.
TEST(SamplerTest, OutOfRangeNanAndHugePositionsSampleTheClampedBorder) {
  const int w = 6;
  const int h = 4;
  const ImageF image = Irregular(w, h, 2);
  const ImageB bytes = MakeImage<uint8_t>(
      w, h, 2, [](int x, int y, int c) { return (x * 41 + y * 13 + c * 7) % 256; });
  struct Case {
    float x, y;
    int expected_x, expected_y;
  };
  // Each case names the pixel the clamp should land on; a clamp applied in float before the int
  // conversion keeps positions like 3e9 or the largest float from overflowing the index.
  const Case cases[] = {
      {-3.7f, 2.0f, 0, 2},
      {w + 10.0f, h + 10.0f, w - 1, h - 1},
      {kNaN, 1.0f, 0, 1},
      {3.0f, kNaN, 3, 0},
      {kNaN, kNaN, 0, 0},
      {kInf, -kInf, w - 1, 0},
      {-kInf, kInf, 0, h - 1},
      {1e30f, -1e30f, w - 1, 0},
      {kMaxFloat, kMaxFloat, w - 1, h - 1},
      {-kMaxFloat, 2.0f, 0, 2},
      {3e9f, 2.0f, w - 1, 2},  // beyond the int range
      {-3e9f, 1.0f, 0, 1},
      {w - 1.0f, h - 1.0f, w - 1, h - 1},  // exactly on the last column and row
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "(" << k.x << ", " << k.y << ")");
    float out[2];
    // Every clamped position here has zero fractions, so even the bicubic sampler reads the target
    // pixel exactly.
    SampleBicubic(image, k.x, k.y, out);
    EXPECT_EQ(out[0], image.PixelAt(k.expected_x, k.expected_y, 0));
    EXPECT_EQ(out[1], image.PixelAt(k.expected_x, k.expected_y, 1));
    SampleBicubicAlt(image, k.x, k.y, out);
    EXPECT_EQ(out[1], image.PixelAt(k.expected_x, k.expected_y, 1));
    SampleBilinear(image, k.x, k.y, out);
    EXPECT_EQ(out[0], image.PixelAt(k.expected_x, k.expected_y, 0));
    EXPECT_EQ(out[1], image.PixelAt(k.expected_x, k.expected_y, 1));
    // The byte sampler's float result equals the stored byte because its only nonzero weight is 1.
    SampleBilinearByte(bytes, k.x, k.y, out);
    EXPECT_EQ(out[0], bytes.PixelAt(k.expected_x, k.expected_y, 0));
    EXPECT_EQ(out[1], bytes.PixelAt(k.expected_x, k.expected_y, 1));
  }
}

TEST(SamplerTest, OnePixelAndEmptyPictures) {
  const ImageF one = MakeImage<float>(1, 1, 1, [](int, int, int) { return 4.5f; });
  float out = -1;
  // With w = h = 1 every coordinate, NaN included, clamps to 0, and every tap repeats the one
  // pixel.
  for (float p : {-2.0f, 0.0f, 0.7f, 9.0f, kNaN}) {
    SampleBicubic(one, p, p, &out);
    EXPECT_EQ(out, 4.5f);
    SampleBilinear(one, p, p, &out);
    EXPECT_EQ(out, 4.5f);
  }
  out = -1;
  // Default-constructed pictures are empty, so the samplers return before touching out.
  SampleBicubic(ImageF(), 1.0f, 1.0f, &out);
  SampleBilinear(ImageF(), 1.0f, 1.0f, &out);
  SampleBilinearByte(ImageB(), 1.0f, 1.0f, &out);
  EXPECT_EQ(out, -1);  // zero channels: nothing written
}

// The five-point filter in both source types, on pictures whose derivatives are known in closed
// form including the mirrored borders.
class FivePointDerivativeTest : public testing::TestWithParam<bool> {
 protected:
  // Runs the byte or the float variant on `f` (values must fit a byte).
  template <typename F>
  void Run(int w, int h, F f, int channels = 1) {
    // The outputs are fresh on each run and sized to the source.
    dx_ = ImageF(w, h);
    dy_ = ImageF(w, h);
    // True selects the float-source variant and false the byte one; the same f feeds both, which
    // is why its values must fit a byte.
    if (GetParam()) {
      FivePointDerivativeFloat(MakeImage<float>(w, h, channels, f), dx_, dy_);
    } else {
      FivePointDerivative(MakeImage<uint8_t>(w, h, channels, f), dx_, dy_);
    }
  }
  // Derivative of the ramp I = slope * k along its axis at position k of n samples: the tap sum,
  // scaled by 1/12 in double and rounded once to float.
  static float RampDerivative(int k, int n, int slope = 1) {
    // For I = k the interior taps give (k-2) - 8(k-1) + 8(k+1) - (k+2) = 12. At k = 0 the mirror
    // reads 2, 1, 1, 2 and the terms cancel; at k = 1 it reads 1, 0, 2, 3, giving 14. The last two
    // positions mirror these two.
    int sum = 12;                                // interior
    if (k == 0 || k == n - 1) sum = 0;           // the mirrored samples cancel
    if (k == 1 || k == n - 2) sum = 1 + 16 - 3;  // (1 - 0 + 16 - 3)
    // slope * sum is an exact integer, so one multiplication by the double 1/12 and one float
    // rounding reproduce the core's arithmetic bit for bit.
    return static_cast<float>(slope * sum * (1.0 / 12));
  }
  ImageF dx_;
  ImageF dy_;
};

TEST_P(FivePointDerivativeTest, ConstantPictureHasZeroDerivatives) {
  // The taps sum to zero and 77 times each tap is exact, so the constant cancels to exactly 0.0.
  Run(6, 5, [](int, int, int) { return 77; });
  EXPECT_EQ(cv::countNonZero(dx_.Mat()), 0);
  EXPECT_EQ(cv::countNonZero(dy_.Mat()), 0);
}

TEST_P(FivePointDerivativeTest, RampsAlongEitherAxis) {
  const int w = 9;
  const int h = 7;
  // An x ramp does not change down the columns, so dy must be exactly zero on every row, the
  // mirrored top and bottom rows included.
  Run(w, h, [](int x, int, int) { return x; });
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(dx_.PixelAt(x, y), RampDerivative(x, w)) << x << "," << y;
      EXPECT_EQ(dy_.PixelAt(x, y), 0.0f) << x << "," << y;
    }
  }
  EXPECT_EQ(dx_.PixelAt(4, 3), 1.0f);
  // 14/12 correctly rounded: 0x3F955555 (a float scale of 1/12 would give 0x3F955556).
  const float at_one = dx_.PixelAt(1, 0);
  uint32_t bits = 0;
  std::memcpy(&bits, &at_one, sizeof(bits));
  EXPECT_EQ(bits, 0x3F955555u);
  // Slope 3 along y gives 3 in the interior, 3 * 14 / 12 = 3.5 on the second rows from each end,
  // and 0 on the border rows; the largest value, 18, fits a byte.
  Run(w, h, [](int, int y, int) { return 3 * y; });
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(dx_.PixelAt(x, y), 0.0f) << x << "," << y;
      EXPECT_EQ(dy_.PixelAt(x, y), RampDerivative(y, h, 3)) << x << "," << y;
    }
  }
}

TEST_P(FivePointDerivativeTest, ReadsChannelZeroOnly) {
  // Channels 1 and 2 vary with y (at most 50 * 4 + 7 * 2 = 214, still a byte), so any read of them
  // would make dy nonzero.
  Run(
      5, 5, [](int x, int y, int c) { return c == 0 ? x : 50 * y + 7 * c; }, 3);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(dx_.PixelAt(x, y), RampDerivative(x, 5));
      EXPECT_EQ(dy_.PixelAt(x, y), 0.0f);
    }
  }
}

TEST_P(FivePointDerivativeTest, WritesChannelZeroOfWiderOutputs) {
  const ImageF src = MakeImage<float>(6, 5, 1, [](int x, int, int) { return 2 * x; });
  const ImageB bytes = MakeImage<uint8_t>(6, 5, 1, [](int x, int, int) { return 2 * x; });
  // Each output exceeds the 6 x 5 source in a different direction and carries extra channels; the
  // -9 fill marks what must stay unwritten.
  ImageF dx(7, 5, 2);
  ImageF dy(6, 6, 3);
  dx.Mat().setTo(cv::Scalar::all(-9));
  dy.Mat().setTo(cv::Scalar::all(-9));
  if (GetParam()) {
    FivePointDerivativeFloat(src, dx, dy);
  } else {
    FivePointDerivative(bytes, dx, dy);
  }
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      // Only channel 0 is written because the core strides by each output's own channel count;
      // striding by the source's single channel would write into channel 1 instead.
      EXPECT_EQ(dx.PixelAt(x, y, 0), RampDerivative(x, 6, 2)) << x << "," << y;
      EXPECT_EQ(dx.PixelAt(x, y, 1), -9.0f);
      EXPECT_EQ(dy.PixelAt(x, y, 0), 0.0f);
      EXPECT_EQ(dy.PixelAt(x, y, 2), -9.0f);
    }
  }
  EXPECT_EQ(dx.PixelAt(6, 4, 0), -9.0f);  // beyond the source's width
  EXPECT_EQ(dy.PixelAt(2, 5, 0), -9.0f);  // beyond its height
}

TEST_P(FivePointDerivativeTest, SmallestPictureMirrorsInside) {
  // 3 x 3 with columns 0, 10, 30: column -2 reads 2, -1 reads 1, 3 reads 1, 4 reads 0.
  Run(3, 3, [](int x, int, int) { return x == 0 ? 0 : (x == 1 ? 10 : 30); });
  // Column 1 reads 10, 0, 30 and the mirrored 10, so 10 - 0 + 240 - 10 = 240 and the derivative is
  // 20; the two border columns cancel.
  EXPECT_FLOAT_EQ(dx_.PixelAt(0, 1), (30 - 80 + 80 - 30) / 12.0f);
  EXPECT_FLOAT_EQ(dx_.PixelAt(1, 1), (10 - 0 + 240 - 10) / 12.0f);
  EXPECT_FLOAT_EQ(dx_.PixelAt(2, 1), (0 - 80 + 80 - 0) / 12.0f);
}

TEST_P(FivePointDerivativeTest, TooSmallSourceLeavesOutputsUntouched) {
  // A 2 x 2 source is below the 3 x 3 minimum, so the 5.0 fill in dx_ must survive.
  dx_ = ImageF(2, 2);
  dy_ = ImageF(2, 2);
  dx_.Mat().setTo(5.0f);
  if (GetParam()) {
    FivePointDerivativeFloat(ImageF(2, 2), dx_, dy_);
  } else {
    FivePointDerivative(ImageB(2, 2), dx_, dy_);
  }
  EXPECT_EQ(dx_.PixelAt(1, 1), 5.0f);
  ImageF small_out(3, 4);
  small_out.Mat().setTo(5.0f);
  // The 4 x 4 source is large enough, but small_out is only 3 wide and dy_ is 2 x 2, so the size
  // check refuses before any write.
  FivePointDerivativeFloat(ImageF(4, 4), small_out, dy_);
  EXPECT_EQ(small_out.PixelAt(2, 2), 5.0f);
}

INSTANTIATE_TEST_SUITE_P(ByteAndFloat, FivePointDerivativeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // Names the two instantiations Float and Byte.
                           return info.param ? std::string("Float") : std::string("Byte");
                         });

TEST(CentralDifferenceGradientTest, RampHasUnitSlopeUpToTheBorders) {
  const int w = 6;
  const int h = 5;
  ImageF dx(w, h);
  ImageF dy(w, h);
  CentralDifferenceGradient(MakeImage<float>(w, h, 1, [](int x, int y, int) { return x + 0 * y; }),
                            dx, dy);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The expected 1 also at columns 0 and w - 1 means the border columns carry their
      // neighbour's difference.
      EXPECT_EQ(dx.PixelAt(x, y), 1.0f);
      EXPECT_EQ(dy.PixelAt(x, y), 0.0f);
    }
  }
  // Rows 0 and h - 1 copy their neighbours: g = y^2 gives dy(x, 1) = 2 at row 0.
  CentralDifferenceGradient(MakeImage<float>(w, h, 1, [](int, int y, int) { return y * y; }), dx,
                            dy);
  // Interior rows take ((y+1)^2 - (y-1)^2) / 2 = 2y, giving 2, 4, 6 for rows 1 to 3; the end rows
  // repeat 2 and 6.
  const float expected[] = {2, 2, 4, 6, 6};
  for (int y = 0; y < h; ++y) EXPECT_EQ(dy.PixelAt(3, y), expected[y]) << y;
}

TEST(CentralDifferenceGradientTest, GreyWeightsForThreeChannelsChannelZeroOtherwise) {
  const int w = 5;
  const int h = 4;
  ImageF dx(w, h);
  ImageF dy(w, h);
  // Channels B, G, R ramps of slope 1, 0, 0: grey slope 0.114.
  CentralDifferenceGradient(
      MakeImage<float>(w, h, 3, [](int x, int, int c) { return c == 0 ? x : 0; }), dx, dy);
  // With channel order B, G, R, a ramp in channel 0 alone yields the blue weight; column 2 stays
  // clear of the borders.
  EXPECT_FLOAT_EQ(dx.PixelAt(2, 1), 0.114f);
  CentralDifferenceGradient(
      MakeImage<float>(w, h, 3, [](int x, int, int c) { return c == 2 ? 2 * x : 0; }), dx, dy);
  EXPECT_FLOAT_EQ(dx.PixelAt(2, 1), 0.2989f * 2);
  CentralDifferenceGradient(
      MakeImage<float>(w, h, 3, [](int x, int, int c) { return c == 1 ? x : 0; }), dx, dy);
  EXPECT_FLOAT_EQ(dx.PixelAt(2, 1), 0.587f);
  // Four channels: channel 0 alone, no grey conversion.
  CentralDifferenceGradient(
      MakeImage<float>(w, h, 4, [](int x, int, int c) { return c == 0 ? x : 100 * x; }), dx, dy);
  // With four channels no grey mix applies; the 100x ramps in channels 1 to 3 would otherwise
  // dominate the result.
  EXPECT_EQ(dx.PixelAt(2, 1), 1.0f);
  EXPECT_EQ(dx.PixelAt(0, 1), 1.0f);
}

TEST(RoundHalfAwayTest, Table) {
  struct Case {
    float v;
    int32_t expected;
  };
  // 0.49999997 + 0.5 is 0.99999997 in double and truncates to 0, where a float sum would round to
  // 1.0. -1000000.5 is exact in float, so subtracting 0.5 gives -1000001. 2147483520.5 stays below
  // 2^31 and truncates to 2147483520. 1e10 and the infinities reach the saturating branches.
  const Case cases[] = {
      {2.5f, 3},
      {-2.5f, -3},
      {-0.4f, 0},
      {0.49f, 0},
      {0.5f, 1},
      {-0.5f, -1},
      {1.4f, 1},
      {-1.6f, -2},
      {0.0f, 0},
      {-0.0f, 0},
      {0.49999997f, 0},  // largest float below one half
      {50.0f, 50},
      {-1e6f - 0.5f, -1000001},
      {kNaN, 0},
      {1e10f, std::numeric_limits<int32_t>::max()},
      {-1e10f, std::numeric_limits<int32_t>::min()},
      {kInf, std::numeric_limits<int32_t>::max()},
      {-kInf, std::numeric_limits<int32_t>::min()},
      {2147483520.0f, 2147483520},  // largest float below 2^31
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.v);
    EXPECT_EQ(RoundHalfAway(k.v), k.expected);
    EXPECT_EQ(RoundHalfAwayAlt(k.v), k.expected);
  }
}

TEST(ScaledConversionTest, FloatToByteTable) {
  struct Case {
    float v, scale;
    int expected;
  };
  // 2.35f * 10 + 0.5 in double falls exactly halfway between two floats, and rounding to float
  // picks 24 (ties to even), so the floor gives 24 where a floor in double would give 23. 1e30 *
  // 1e30 becomes infinity in float and clamps to 255.
  const Case cases[] = {
      {-3, 1, 0},        {254.6f, 1, 255}, {300, 1, 255},       {0.49f, 1, 0},    {0.5f, 1, 1},
      {254.49f, 1, 254}, {-0.5f, 1, 0},    {2.35f, 10, 24},     {1.0f, 128, 128}, {kNaN, 1, 0},
      {kInf, 1, 255},    {-kInf, 1, 0},    {1e30f, 1e30f, 255},
  };
  const int n = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
  for (bool alt : {false, true}) {
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(testing::Message() << cases[i].v << " * " << cases[i].scale);
      ImageF src(1, 1);
      *src.PixelPtr(0, 0) = cases[i].v;
      ImageB dst(1, 1);
      if (alt) {
        FloatToByteScaledAlt(src, dst, cases[i].scale);
      } else {
        FloatToByteScaled(src, dst, cases[i].scale);
      }
      EXPECT_EQ(dst.PixelAt(0, 0), cases[i].expected);
    }
  }
}

TEST(ScaledConversionTest, FloatToByteAddressesTheDestinationByItsOwnLayout) {
  // A one-channel source into a wider three-channel destination: channel 0 of each of the
  // source's pixels is written; the rest of dst keeps its bytes.
  const ImageF src = MakeImage<float>(3, 2, 1, [](int x, int y, int) { return x + 10 * y; });
  ImageB dst(5, 3, 3);
  dst.Mat().setTo(cv::Scalar::all(200));
  FloatToByteScaled(src, dst, 2.0f);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const bool inside = x < 3 && y < 2;
      // Source values up to 2 * (2 + 10) = 24 scale without clamping, so each written byte is
      // exactly twice the source value.
      EXPECT_EQ(dst.PixelAt(x, y, 0), inside ? 2 * (x + 10 * y) : 200) << x << "," << y;
      EXPECT_EQ(dst.PixelAt(x, y, 1), 200);
    }
  }
  // A destination smaller than the source is refused, untouched.
  ImageB small(2, 2, 1);
  // A destination only 2 wide is narrower than the 3-wide source, so it is refused and no nonzero
  // byte is expected.
  FloatToByteScaled(src, small, 1.0f);
  EXPECT_EQ(cv::countNonZero(small.Mat()), 0);
}

TEST(ScaledConversionTest, ByteToFloatRunsOverTheDestination) {
  const ImageB src =
      MakeImage<uint8_t>(4, 3, 3, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
  for (bool alt : {false, true}) {
    // The destination is smaller than the 4 x 3 x 3 source in every dimension; the test expects
    // the destination's extent to bound the conversion.
    ImageF dst(2, 2, 2);
    if (alt) {
      ByteToFloatScaledAlt(src, dst, 0.5f);
    } else {
      ByteToFloatScaled(src, dst, 0.5f);
    }
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        for (int c = 0; c < 2; ++c) {
          EXPECT_EQ(dst.PixelAt(x, y, c), 0.5f * src.PixelAt(x, y, c));
        }
      }
    }
  }
  ImageF too_big(5, 3, 1);
  // This destination is wider than the source's four columns, so it is expected to be refused and
  // left with no nonzero sample.
  ByteToFloatScaled(src, too_big, 1.0f);
  EXPECT_EQ(cv::countNonZero(too_big.Mat()), 0);
}

TEST(WholePictureTest, AddFlowFieldAddsIntoTheSharedPictures) {
  FlowField a{MakeImage<float>(3, 2, 1, [](int x, int, int) { return x; }),
              MakeImage<float>(3, 2, 1, [](int, int y, int) { return -y; })};
  FlowField b{MakeImage<float>(3, 2, 1, [](int, int, int) { return 0.5f; }),
              MakeImage<float>(3, 2, 1, [](int, int, int) { return 2.0f; })};
  // This copy of b.U shares its picture, so AddFlowField must add in place for it to see 0.5 + 2 =
  // 2.5.
  const ImageF sharer = b.U;
  AddFlowField(a, b);
  EXPECT_EQ(sharer.PixelAt(2, 1), 2.5f);
  // V adds -y to 2, so row 1 gives 2 - 1 = 1.
  EXPECT_EQ(b.V.PixelAt(2, 1), 1.0f);
  EXPECT_EQ(a.U.PixelAt(2, 1), 2.0f);  // a is read only
  FlowField other{ImageF(4, 2), ImageF(4, 2)};
  AddFlowField(other, b);  // refused: different size
  EXPECT_EQ(b.U.PixelAt(2, 1), 2.5f);
}

TEST(WholePictureTest, ResizeImageAreaAveragesIntoTheDestinationSize) {
  const ImageF src = MakeImage<float>(4, 4, 2, [](int x, int y, int c) { return x + 4 * y + c; });
  ImageF dst(2, 2, 2);
  // This copy shares dst's picture, so the resize must write into dst's existing buffer for it to
  // see the result.
  const ImageF sharer = dst;
  ResizeImageArea(src, dst);
  // Each 2 x 2 source block averages into one pixel: 0, 1, 4, 5 gives 2.5, and the lower-right
  // block of channel 1 gives 12.5 + 1 = 13.5.
  EXPECT_EQ(sharer.PixelAt(0, 0, 0), (0 + 1 + 4 + 5) / 4.0f);
  EXPECT_EQ(sharer.PixelAt(1, 1, 1), (10 + 11 + 14 + 15) / 4.0f + 1);
  ImageB bytes_src = MakeImage<uint8_t>(4, 2, 1, [](int x, int, int) { return 10 * x; });
  ImageB bytes_dst(2, 1);
  ResizeImageAreaCopy(bytes_src, bytes_dst);
  // Columns 0 and 10 average to 5, and columns 20 and 30 to 25, both exact in bytes.
  EXPECT_EQ(bytes_dst.PixelAt(0, 0), 5);
  EXPECT_EQ(bytes_dst.PixelAt(1, 0), 25);
  // Doubles 0, 1, 2, 3 average to 1.5.
  ImageD doubles_dst(1, 1);
  ResizeImageArea(MakeImage<double>(2, 2, 1, [](int x, int y, int) { return x + 2 * y; }),
                  doubles_dst);
  EXPECT_EQ(doubles_dst.PixelAt(0, 0), 1.5);
  // The int16 samples 0 and -4 average to -2.
  ImageS shorts_dst(1, 1);
  ResizeImageArea(MakeImage<int16_t>(2, 1, 1, [](int x, int, int) { return -4 * x; }), shorts_dst);
  EXPECT_EQ(shorts_dst.PixelAt(0, 0), -2);
}

}  // namespace
