/*
 * Checks the flow energy functions in three ways: on a hand-filled data-term record with a chosen
 * increment, through the frame-based drivers that build their own energies from two frames and a
 * flow, and through the raw-frame cost measures. Small helpers make a seeded, blurred texture with
 * a known (2, 1) shift, a record with zero-filled tensor slots, and solver parameters whose
 * weights all differ, so each term's share of a total can be told apart. Expected values repeat
 * the float rounding the code stores with, which is why each epsilon is passed through
 * static_cast<float>.
 */
#include "fusion/flow_energies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fusion/cost_maps.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// cv::Mat::at takes (row, column), so these helpers swap to (y, x) and the tests can speak in (x,
// y).
float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }
void Set(ImageF& img, int x, int y, float value) { img.Mat().at<float>(y, x) = value; }

ImageF Constant(int w, int h, float value) {
  ImageF img(w, h);
  img.Mat().setTo(value);
  return img;
}

// A smooth random texture (fixed seed) and two crops with frame2(x + 2, y + 1) = frame1(x, y).
struct ShiftedPair {
  // The noise is 8 pixels wider and taller than a crop, so both crops stay inside it. Cropping
  // frame1 at (4, 4) and frame2 at (2, 3) gives frame2(x + 2, y + 1) = bytes(x + 4, y + 4) =
  // frame1(x, y). Normalising to 10 .. 245 keeps values away from the 8-bit limits before the
  // conversion.
  ShiftedPair(int w, int h, int channels) {
    cv::Mat noise(h + 8, w + 8, CV_32FC(channels));
    cv::RNG rng(11 + channels);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 255.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
    cv::normalize(noise, noise, 10, 245, cv::NORM_MINMAX);
    cv::Mat bytes;
    noise.convertTo(bytes, CV_8U);
    // clone() gives each frame its own pixels instead of a view into the shared noise buffer.
    frame1.Attach(bytes(cv::Rect(4, 4, w, h)).clone());
    frame2.Attach(bytes(cv::Rect(2, 3, w, h)).clone());
  }
  ImageB frame1, frame2;
};

// A record of w x h with every motion-tensor slot of `channels` brightness channels and of both
// gradient components sized (zero), spacings 1.
DataTermRecord MakeRecord(int w, int h, int channels) {
  DataTermRecord record;
  record.ChannelCount = channels;
  record.Hx = record.Hy = 1.0;
  for (int k = 0; k < channels; ++k) {
    for (int e = kJ11; e <= kJ33; ++e) {
      record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), k)].EnsureSize(w, h);
    }
  }
  // Only the gradient slots from kSlotGradJ11 up to, but not including, kSlotStructXX are sized;
  // the structure slots stay empty.
  for (int s = kSlotGradJ11; s < kSlotStructXX; ++s) record.Slot[s].EnsureSize(w, h);
  return record;
}

// The weights 2, 3 and 5 are distinct, so a total can be split back into its terms.
SolverParams Params(int brightness, int gradient, double eps_data, double eps_smooth) {
  SolverParams params;
  params.DataWeight = 2.0;
  params.GradientWeight = 3.0;
  params.SmoothWeight = 5.0;
  params.EpsData = eps_data;
  params.EpsGradient = 7.0;  // never read by the energies
  params.EpsSmooth = eps_smooth;
  params.BrightnessOn = brightness;
  params.GradientOn = gradient;
  return params;
}

FlowField ZeroFlow(int w, int h) { return FlowField{ImageF(w, h), ImageF(w, h)}; }

TEST(RecordEnergyTest, QuadraticFormAtAnIncrementAndNegativeFormsCountAsZero) {
  // J = (J11, J12, J22, J13, J23, J33) = (1, 0.5, 2, -1, 0.25, 3) at du = 0.5, dv = -1:
  // Q = 0.25 - 0.5 + 2 - 1 - 0.5 + 3 = 3.25.
  DataTermRecord record = MakeRecord(2, 1, 1);
  // The array follows the entry order in the comment above and is indexed directly by the enum
  // value.
  const float j[6] = {1.0f, 0.5f, 2.0f, -1.0f, 0.25f, 3.0f};
  for (int e = kJ11; e <= kJ33; ++e)
    Set(record.Slot[BrightnessSlot(TensorEntry(e), 0)], 0, 0, j[e]);
  // Pixel 1 holds only J33 = -5, so its form is -5. Clamped to 0, it gives psi = sqrt(0 + 0.1^2) =
  // 0.1.
  Set(record.Slot[BrightnessSlot(kJ33, 0)], 1, 0, -5.0f);  // a negative form at pixel 1
  const SolverParams params = Params(1, 0, 0.1, 0.01);
  FlowField increment = ZeroFlow(2, 1);
  Set(increment.U, 0, 0, 0.5f);
  Set(increment.V, 0, 0, -1.0f);
  // psi = sqrt(Q + eps_data^2): 3.25 plus 0.01.
  const float psi0 = static_cast<float>(std::sqrt(3.25 + 0.01));
  const float psi1 = static_cast<float>(0.1);
  EXPECT_NEAR(ComputeBrightnessEnergy(record, params, ZeroFlow(2, 1), increment),
              double(psi0) + psi1, 1e-6);
  // The map starts at 9, so the checks prove that both pixels are written.
  ImageF map = Constant(2, 1, 9.0f);
  EXPECT_NEAR(ComputeDataEnergyMap(record, params, ZeroFlow(2, 1), increment, map),
              double(psi0) + psi1, 1e-6);
  EXPECT_FLOAT_EQ(At(map, 0, 0), psi0);
  EXPECT_FLOAT_EQ(At(map, 1, 0), psi1);
  // The gradient term is off: its energy is 0, and the total holds DataWeight * psi plus the
  // smoothness of the flow (u + du has differences of 0.5 and 1 between the two pixels).
  EXPECT_EQ(ComputeGradientEnergy(record, params, ZeroFlow(2, 1), increment), 0.0);
  const double smooth = ComputeSmoothnessEnergy(record, params, ZeroFlow(2, 1), increment);
  EXPECT_GT(smooth, 0.0);
  // DataWeight 2 times the brightness plus SmoothWeight 5 times the smoothness; GradientWeight 3
  // does not appear because that term is off.
  EXPECT_NEAR(ComputeFlowEnergy(record, params, ZeroFlow(2, 1), increment),
              2.0 * (double(psi0) + psi1) + 5.0 * smooth, 1e-5);
}

TEST(RecordEnergyTest, SmoothnessAtOrAboveAThousandIsLeftOut) {
  // A step of a in u between columns 2 and 3 gives S = (a / 2)^2 at the two pixels beside it:
  // a = 2000 makes s = sqrt(10^6 + eps^2) >= 1000, which is left out; a = 1999 is kept.
  const int w = 6, h = 3;
  const DataTermRecord record = MakeRecord(w, h, 1);
  const SolverParams params = Params(1, 1, 0.1, 0.01);
  // The epsilon goes through float to match the precision the code keeps it in.
  const double eps_s = static_cast<float>(0.01);
  for (float a : {2000.0f, 1999.0f}) {
    SCOPED_TRACE(a);
    FlowField flow = ZeroFlow(w, h);
    flow.U.Mat().colRange(3, w).setTo(a);
    // Every pixel not beside the step has S = 0 and contributes sqrt(eps^2) = eps; there are (6 -
    // 2) * 3 = 12 of them.
    const double flat = (w - 2) * h * eps_s;
    // When kept, the 2 * h pixels beside the step each add a / 2; the eps^2 inside the root
    // changes the result far less than the 1e-3 tolerance.
    const double step = a < 2000.0f ? 2 * h * static_cast<double>(static_cast<float>(a / 2)) : 0.0;
    EXPECT_NEAR(ComputeSmoothnessEnergy(record, params, flow, ZeroFlow(w, h)), flat + step, 1e-3);
  }
}

// With both terms off, the functions return 0 before reading the record or the flow, so a default
// record and flow are enough.
TEST(RecordEnergyTest, BothTermsOffGiveZeroWithoutVisitingPixels) {
  const DataTermRecord empty_record;
  const SolverParams params = Params(0, 0, 0.1, 0.01);
  const FlowField flow;  // never read
  EXPECT_EQ(ComputeFlowEnergy(empty_record, params, flow, flow), 0.0);
  EXPECT_EQ(ComputeSmoothnessEnergy(empty_record, params, flow, flow), 0.0);
  // A record that does not cover the increment's grid is refused.
  const DataTermRecord record = MakeRecord(4, 4, 1);
  // The 4 x 4 record does not match the 3 x 4 increment, so 0 comes back instead of a sum.
  EXPECT_EQ(
      ComputeBrightnessEnergy(record, Params(1, 0, 0.1, 0.01), ZeroFlow(3, 4), ZeroFlow(3, 4)),
      0.0);
}

// --- Drivers -------------------------------------------------------------------------------------

struct Energies {
  double total, brightness, gradient, smoothness;
};

// Fixes the smoothness weight at 4.0 and the epsilons; the data and gradient weights and the last
// switch vary per test.
Energies Evaluate(const ImageB& f1, const ImageB& f2, const ImageF& u, const ImageF& v,
                  double data_weight, double gradient_weight, int aniso) {
  Energies e{};
  EvaluateFlowEnergies(e.total, e.brightness, e.gradient, e.smoothness, f1, f2, u, v, data_weight,
                       gradient_weight, 4.0, 0.1, 0.1, 0.01, 0.0f, aniso);
  return e;
}

TEST(EvaluateFlowEnergiesTest, IdenticalFramesAndZeroFlowGiveTheEpsilons) {
  const int w = 12, h = 9;
  ShiftedPair pair(w, h, 3);
  const ImageF zero(w, h);
  for (int aniso : {0, 1}) {
    SCOPED_TRACE(aniso);
    const Energies e = Evaluate(pair.frame1, pair.frame1, zero, zero, 1.5, 2.5, aniso);
    const double eps_d = static_cast<float>(0.1);
    const double eps_s = static_cast<float>(0.01);
    // With equal frames and zero flow every residual is 0, so each pixel adds eps_d per brightness
    // channel and per gradient component. For 12 x 9 = 108 pixels: 3 * 108 * 0.1 = 32.4 for
    // brightness, 21.6 for gradient, and 1.08 for smoothness.
    EXPECT_NEAR(e.brightness, 3.0 * w * h * eps_d, 1e-4);
    EXPECT_NEAR(e.gradient, 2.0 * w * h * eps_d, 1e-4);
    EXPECT_NEAR(e.smoothness, w * h * eps_s, 1e-5);
    EXPECT_NEAR(e.total, 1.5 * e.brightness + 2.5 * e.gradient + 4.0 * e.smoothness, 1e-3);
  }
  // The map starts at 9, so the value checked at an interior pixel must have been written.
  ImageF map = Constant(w, h, 9.0f);
  EvaluateDataEnergyMap(map, pair.frame1, pair.frame1, zero, zero, 1.5, 2.5, 4.0, 0.1, 0.1, 0.01,
                        0.0f, 0);
  EXPECT_NEAR(At(map, 3, 4), 3.0 * static_cast<float>(0.1), 1e-6);
}

TEST(EvaluateFlowEnergiesTest, WeightThresholdSwitchesTheTerms) {
  const int w = 14, h = 10;
  ShiftedPair pair(w, h, 3);
  ImageF u = Constant(w, h, 1.25f), v = Constant(w, h, -0.5f);
  Set(u, 4, 4, 3.0f);  // some roughness for the smoothness term
  struct Case {
    double data_weight, gradient_weight;
    bool brightness_on, gradient_on;
  };
  // A term is on only when its weight is strictly above 0.01f. The double 0.01 lies just above
  // 0.01f (about 0.0099999998), so it switches the terms on, while 0.01f itself does not.
  const Case cases[] = {
      {1.0, 1.0, true, true},
      {0.005, 1.0, false, true},
      {1.0, 0.005, true, false},
      {0.005, 0.005, false, false},
      {0.01, 0.01, true, true},                        // 0.01 (double) > 0.01f
      {static_cast<double>(0.01f), 1.0, false, true},  // not strictly above
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.data_weight << ", " << k.gradient_weight);
    const Energies e =
        Evaluate(pair.frame1, pair.frame2, u, v, k.data_weight, k.gradient_weight, 0);
    EXPECT_EQ(e.brightness > 0, k.brightness_on);
    EXPECT_EQ(e.gradient > 0, k.gradient_on);
    // With both data terms off, the smoothness term is not evaluated either, and everything is
    // exactly 0.
    if (!k.brightness_on && !k.gradient_on) {
      EXPECT_EQ(e.total, 0.0);
      EXPECT_EQ(e.smoothness, 0.0);
      continue;
    }
    EXPECT_GT(e.smoothness, 0.0);
    const double expected = (k.brightness_on ? k.data_weight * e.brightness : 0.0) +
                            (k.gradient_on ? k.gradient_weight * e.gradient : 0.0) +
                            4.0 * e.smoothness;
    // The tolerance is relative because the totals differ in size by orders of magnitude across
    // the cases.
    EXPECT_NEAR(e.total, expected, 1e-5 * expected);
  }
}

TEST(EvaluateFlowEnergiesTest, TheTrueShiftHasTheLowerDataEnergy) {
  const int w = 20, h = 16;
  ShiftedPair pair(w, h, 1);
  // (2, 1) is the shift the pair was built with; the wrong flow only flips the sign of u.
  const Energies right =
      Evaluate(pair.frame1, pair.frame2, Constant(w, h, 2), Constant(w, h, 1), 1.0, 1.0, 1);
  const Energies wrong =
      Evaluate(pair.frame1, pair.frame2, Constant(w, h, -2), Constant(w, h, 1), 1.0, 1.0, 1);
  EXPECT_LT(right.brightness * 3, wrong.brightness);
  EXPECT_LT(right.gradient * 2, wrong.gradient);
}

// --- Raw-frame measures --------------------------------------------------------------------------

TEST(RawMeasuresTest, IdenticalFramesAndZeroFlowCostNothing) {
  const int w = 11, h = 8;
  ShiftedPair pair(w, h, 3);
  const ImageF zero(w, h);
  // The maps start at 4, so a zero count proves that every pixel was overwritten.
  ImageF data_map = Constant(w, h, 4), gradient_map = Constant(w, h, 4);
  double data = -1, gradient = -1, tv = -1;
  EvaluateFlowEnergyTerms(data, gradient, tv, pair.frame1, pair.frame1, zero, zero, data_map,
                          gradient_map);
  EXPECT_EQ(data, 0.0);
  EXPECT_EQ(gradient, 0.0);
  EXPECT_EQ(tv, 0.0);
  EXPECT_EQ(cv::countNonZero(data_map.Mat()) + cv::countNonZero(gradient_map.Mat()), 0);
}

TEST(RawMeasuresTest, BilinearColourCostAtTheBorderAndBetweenPixels) {
  // One-channel frames: frame1 = 100 everywhere, frame2(x, y) = 10 x + 3 y (exact in bilinear).
  const int w = 7, h = 5;
  ImageB frame1(w, h, 1), frame2(w, h, 1);
  frame1.Mat().setTo(100);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) *frame2.PixelPtr(x, y) = static_cast<uint8_t>(10 * x + 3 * y);
  }
  ImageF u(w, h), v(w, h), map(w, h);
  // X = 2 + 4 = 6 = w - 1, Y = 1, so the cost is |60 + 3 - 100| = 37.
  Set(u, 2, 1, static_cast<float>(w - 1 - 2));     // X = w - 1 exactly: x1 = x0 = w - 1
  // X = 3 + 3.5 = 6.5 lies past the last column, so the pixel stays at 0.
  Set(u, 3, 1, static_cast<float>(w) - 0.5f - 3);  // X = w - 0.5: outside, skipped
  // X = 1 + 1.25 = 2.25 and Y = 2 + 0.5 = 2.5. Bilinear sampling of a linear ramp is exact: 22.5 +
  // 7.5 = 30, giving a cost of 70.
  Set(u, 1, 2, 1.25f);                             // X = 2.25, Y = 2.5 after v
  Set(v, 1, 2, 0.5f);
  Set(u, 4, 3, kNaN);  // unknown
  // Y = 1003 lies far outside the frame, so the pixel stays at 0.
  Set(v, 5, 3, 1000.0f);
  ComputeBrightnessCostBilinear(u, v, frame1, frame2, map);
  EXPECT_FLOAT_EQ(At(map, 2, 1), std::fabs(10.0f * (w - 1) + 3 - 100));
  EXPECT_EQ(At(map, 3, 1), 0.0f);
  EXPECT_FLOAT_EQ(At(map, 1, 2), std::fabs(10 * 2.25f + 3 * 2.5f - 100));
  EXPECT_EQ(At(map, 4, 3), 0.0f);
  EXPECT_EQ(At(map, 5, 3), 0.0f);
  // Zero flow at (0, 0) compares 100 with frame2(0, 0) = 0.
  EXPECT_FLOAT_EQ(At(map, 0, 0), 100.0f);
}

TEST(RawMeasuresTest, TotalVariationIsTheSmoothnessMapSum) {
  const int w = 13, h = 9;
  ShiftedPair pair(w, h, 3);
  ImageF u(w, h), v(w, h);
  cv::RNG rng(5);
  rng.fill(u.Mat(), cv::RNG::UNIFORM, -6.0, 6.0);
  rng.fill(v.Mat(), cv::RNG::UNIFORM, -6.0, 6.0);
  Set(u, 3, 3, 1000.0f);  // unknown; its neighbours exceed the cap
  Set(v, 7, 5, kNaN);
  Set(u, 10, 2, 80.0f);
  ImageF map(w, h);
  // Large values, NaN and over-cap neighbours must not make the sum non-finite.
  const double tv = ComputeTotalVariation(u, v, pair.frame1, pair.frame2);
  EXPECT_TRUE(std::isfinite(tv));
  EXPECT_GT(tv, 0.0);
  // Exact equality requires both functions to add up the same per-pixel values in the same order.
  EXPECT_EQ(tv, ComputeSmoothnessCostMap(u, v, pair.frame1, pair.frame2, map));
}

TEST(RawMeasuresTest, FramesWithOtherChannelCountsAreRefused) {
  const int w = 6, h = 5;
  ImageB frame(w, h, 4);
  ImageF map = Constant(w, h, 2.0f);
  // Four channels are refused: the result is 0 and the map keeps its earlier 2.
  EXPECT_EQ(ComputeBrightnessCostBilinear(ImageF(w, h), ImageF(w, h), frame, frame, map), 0.0);
  EXPECT_EQ(At(map, 1, 1), 2.0f);
}

}  // namespace
