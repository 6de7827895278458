/*
 * Tests for the per-pixel anisotropic smoothness S and the four operators built on it. Each test
 * builds a Problem from the kernel_test fixtures (record, params, weights, flow, increment, out).
 * It then runs one operator, or all of them through the OperatorCase table, and compares the
 * written field with hand-derived values, with the continuous operator, or with a per-pixel
 * reference, either exactly or within a stated tolerance. Other tests check border handling, how
 * the blend factor picks the data terms, and how malformed inputs are rejected without writing
 * anything.
 */
#include "variational/anisotropic_operator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "variational/isotropic.h"
#include "variational/kernel_test_fixtures.h"

namespace {

using kernel_test::FillField;
using kernel_test::MakeField;
using kernel_test::MakeRandomProblem;
using kernel_test::MakeZeroProblem;
using kernel_test::MaxAbsDifference;
using kernel_test::Problem;
using kernel_test::SameBits;
using kernel_test::SetSteering;

// The four operators behind one signature.
struct OperatorCase {
  const char* name;
  // Takes the whole Problem so that operators with and without a WeightTriple can share one
  // signature.
  std::function<void(Problem&)> apply;
  // True for the two Blended operators, whose signatures take no WeightTriple and use the scalar
  // SolverParams::SmoothWeight instead.
  bool scalar_weights;
};

// The order Main, Alt, Blended, BlendedDirect matters: RejectsInputsOutsideTheContract picks
// operators by index into this list.
std::vector<OperatorCase> AllOperators() {
  return {
      {"ApplyOperatorAnisotropic",
       [](Problem& p) {
         ApplyOperatorAnisotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
       },
       false},
      {"ApplyOperatorAnisotropicAlt",
       [](Problem& p) {
         ApplyOperatorAnisotropicAlt(p.record, p.params, p.weights, p.flow, p.increment, p.out);
       },
       false},
      {"ApplyOperatorAnisotropicBlended",
       [](Problem& p) {
         ApplyOperatorAnisotropicBlended(p.record, p.params, p.flow, p.increment, p.out);
       },
       true},
      {"ApplyOperatorAnisotropicBlendedDirect",
       [](Problem& p) {
         ApplyOperatorAnisotropicBlendedDirect(p.record, p.params, p.flow, p.increment, p.out);
       },
       true},
  };
}

// Directions 0..7 go round the pixel starting below it: from (1, 1), 0 gives (1, 2), 2 gives (2,
// 1), 4 gives (1, 0) and 6 gives (0, 1). A step off the 4 x 3 grid returns false and leaves the
// pixel itself. A direction outside 0..7 returns false with (-1, -1).
TEST(StepToNeighbourTest, DirectionsAndClamping) {
  struct Case {
    int direction, x, y, nx, ny;
    bool inside;
  };
  // 4 x 3 grid.
  const Case cases[] = {
      {0, 1, 1, 1, 2, true},     {1, 1, 1, 2, 2, true},  {2, 1, 1, 2, 1, true},
      {3, 1, 1, 2, 0, true},     {4, 1, 1, 1, 0, true},  {5, 1, 1, 0, 0, true},
      {6, 1, 1, 0, 1, true},     {7, 1, 1, 0, 2, true},  {0, 3, 2, 3, 2, false},
      {1, 3, 2, 3, 2, false},    {3, 3, 0, 3, 0, false}, {5, 0, 0, 0, 0, false},
      {7, 0, 1, 0, 2, false},    {2, 3, 1, 3, 1, false}, {8, 1, 1, -1, -1, false},
      {-1, 1, 1, -1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction << " at " << c.x << "," << c.y);
    // The 99 presets show that the function writes both outputs on every path, including the
    // failing ones.
    int nx = 99, ny = 99;
    EXPECT_EQ(StepToNeighbour(c.direction, 4, 3, c.x, c.y, &nx, &ny), c.inside);
    EXPECT_EQ(nx, c.nx);
    EXPECT_EQ(ny, c.ny);
  }
}

// With Ixx = Iyy = Ixy = 0, D becomes [[50, 0], [0, 50]] / 100, half the identity, so S is half
// the isotropic sum of squared half-differences.
TEST(AnisotropicSmoothnessTest, ZeroStructureTensorGivesHalfTheIsotropicValue) {
  Problem p = MakeRandomProblem(6, 5, 1, 3);
  // The three outputs are Ixx, Iyy and Ixy, set here to 0 at every pixel.
  SetSteering(&p.record, 6, 5, [](int, int, float* a, float* b, float* c) { *a = *b = *c = 0; });
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      const float aniso = ComputeAnisotropicSmoothnessAt(p.record, p.flow.U, p.flow.V,
                                                         p.increment.U, p.increment.V, x, y);
      const float iso =
          ComputeIsotropicSmoothnessAt(p.flow.U, p.flow.V, p.increment.U, p.increment.V, x, y);
      EXPECT_NEAR(aniso, 0.5f * iso, 1e-5f * iso) << x << "," << y;
      // The second entry point must agree to the last bit, not just within tolerance.
      EXPECT_EQ(aniso, ComputeAnisotropicSmoothnessAtCopy(p.record, p.flow.U, p.flow.V,
                                                          p.increment.U, p.increment.V, x, y));
    }
}

// At (1, 1), U(2) - U(0) = 4 gives ux = 2, and uy = 0.5 * (-6) = -3. With t = 140, S = (4 * 60 + 9
// * 80 + 144) / 140 = 1104 / 140. At the x = 0 border, 0.5 * (U(1) - U(0)) = 1 keeps the sign of
// the inner difference.
TEST(AnisotropicSmoothnessTest, OneSidedBorderDifferencesKeepTheSign) {
  // U = 2x - 3y split between flow and increment, V = 0; a constant structure tensor with Ixy.
  Problem p = MakeZeroProblem(4, 3);
  FillField(
      p.flow, [](int x, int y) { return 1.0f * x - 3.0f * y; }, [](int, int) { return 0.0f; });
  FillField(
      p.increment, [](int x, int) { return 1.0f * x; }, [](int, int) { return 0.0f; });
  // A nonzero Ixy makes the cross term -2 Ixy ux uy depend on the sign of each difference. A sign
  // flip at the border would therefore change S.
  const float ixx = 30.0f, iyy = 10.0f, ixy = 12.0f;
  SetSteering(&p.record, 4, 3, [&](int, int, float* a, float* b, float* c) {
    *a = ixx;
    *b = iyy;
    *c = ixy;
  });
  auto expected = [&](double ux, double uy) {
    return static_cast<float>(
        (ux * ux * (iyy + 50.0) + uy * uy * (ixx + 50.0) - 2.0 * ixy * ux * uy) /
        (ixx + iyy + 100.0));
  };
  struct Case {
    int x, y;
    double ux, uy;
  };
  // Inside: (2, -3); at a border the half of the one-sided difference, same sign.
  const Case cases[] = {{1, 1, 2.0, -3.0},
                        {0, 1, 1.0, -3.0},
                        {3, 1, 1.0, -3.0},
                        {1, 0, 2.0, -1.5},
                        {3, 2, 1.0, -1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_FLOAT_EQ(ComputeAnisotropicSmoothnessAt(p.record, p.flow.U, p.flow.V, p.increment.U,
                                                   p.increment.V, c.x, c.y),
                    expected(c.ux, c.uy));
  }

  // A grid one pixel wide has no horizontal difference.
  Problem thin = MakeZeroProblem(1, 3);
  // On the 1 x 3 grid, ux is 0 and uy at y = 1 is 0.5 * (4 - 0) = 2. With a zero tensor, S = 4 *
  // 50 / 100 = 2.
  FillField(
      thin.flow, [](int, int y) { return 2.0f * y; }, [](int, int) { return 0.0f; });
  EXPECT_FLOAT_EQ(ComputeAnisotropicSmoothnessAt(thin.record, thin.flow.U, thin.flow.V,
                                                 thin.increment.U, thin.increment.V, 0, 1),
                  static_cast<float>(4.0 * 50.0 / 100.0));
}

// Constant flow and increment make every half-difference 0, so the smoothness stencil vanishes.
// With both the per-pixel and the scalar data weights zeroed, each operator must overwrite the 7s
// with exact zeros.
TEST(ApplyOperatorAnisotropicTest, ConstantFlowWithoutDataWeightsGivesZero) {
  for (const OperatorCase& op : AllOperators()) {
    SCOPED_TRACE(op.name);
    Problem p = MakeRandomProblem(5, 4, 3, 11);
    p.weights.DataWeight.Mat().setTo(0.0f);
    p.weights.GradientWeight.Mat().setTo(0.0f);
    // The scalar weights are zeroed as well, because the two Blended operators read these instead
    // of the WeightTriple.
    p.params.DataWeight = p.params.GradientWeight = 0.0;
    p.flow = MakeField(5, 4, 1.5f, -2.0f);
    p.increment = MakeField(5, 4, 0.25f, 0.5f);
    p.out = MakeField(5, 4, 7.0f, 7.0f);
    op.apply(p);
    EXPECT_EQ(MaxAbs(p.out.U), 0.0);
    EXPECT_EQ(MaxAbs(p.out.V), 0.0);
  }
}

// On a 1 x 1 grid every neighbour is the pixel itself and all differences are 0. The output is
// then only the data terms' A (du, dv) - B.
TEST(ApplyOperatorAnisotropicTest, OnePixelGridKeepsTheDataTermsAlone) {
  Problem p = MakeRandomProblem(1, 1, 3, 5);
  ApplyOperatorAnisotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
  PointSystem s;
  const float du = p.increment.U.PixelAt(0, 0), dv = p.increment.V.PixelAt(0, 0);
  AccumulateDataTermsAt(p.record, p.params, p.weights, 0, 0, du, dv, &s);
  const FlowValue data = ApplyPointSystem(s, du, dv);
  EXPECT_NEAR(p.out.U.PixelAt(0, 0), data.u, 1e-5f * std::fabs(data.u) + 1e-6f);
  EXPECT_NEAR(p.out.V.PixelAt(0, 0), data.v, 1e-5f * std::fabs(data.v) + 1e-6f);
}

// On quadratic flows with a constant diffusion tensor and a nearly constant diffusivity, the
// operators reproduce -SW psi div(D grad U) of the continuous equations (grid spacings included).
TEST(ApplyOperatorAnisotropicTest, ReproducesTheContinuousOperatorOnQuadraticFlows) {
  const int w = 9, h = 8;
  const double hx = 2.0, hy = 0.5;
  const double d11 = 0.7, d22 = 0.4, d12 = -0.15;
  const double au = 0.3, bu = -0.2, cu = 0.1;  // U = au x^2 + bu x y + cu y^2
  const double av = -0.1, bv = 0.25, cv = 0.2;
  const double sw = 1000.0;
  for (const OperatorCase& op : AllOperators()) {
    SCOPED_TRACE(op.name);
    Problem p = MakeZeroProblem(w, h);
    p.record.Hx = hx;
    p.record.Hy = hy;
    // With eps_s^2 = 1e6, psi = 1 / sqrt(S + 1e6) stays near 1e-3 wherever S is small next to 1e6.
    // The large SW = 1000 brings the smoothness terms back to a measurable size.
    p.params.EpsSmooth = 1000.0;  // psi ~ 1e-3, constant to ~1e-5
    p.params.SmoothWeight = sw;
    p.weights.SmoothWeight.Mat().setTo(sw);
    p.record.Slot[kSlotDiffusion11].Mat().setTo(d11);
    p.record.Slot[kSlotDiffusion22].Mat().setTo(d22);
    // The slot holds twice D12, so 2 * -0.15 = -0.3 is stored.
    p.record.Slot[kSlotDiffusion12x2].Mat().setTo(2.0 * d12);
    // Split U between flow and increment: only their sum matters.
    FillField(
        p.flow, [&](int x, int y) { return static_cast<float>(au * x * x + bu * x * y); },
        [&](int x, int y) { return static_cast<float>(av * x * x + bv * x * y + cv * y * y); });
    FillField(
        p.increment, [&](int, int y) { return static_cast<float>(cu * y * y); },
        [](int, int) { return 0.0f; });
    op.apply(p);
    const bool direct = std::string(op.name) == "ApplyOperatorAnisotropicBlendedDirect";
    // Only pixels at least two away from every border are checked, so neither the clamped or
    // mirrored rows nor the +-2 neighbours of the direct stencil reach the border.
    for (int y = 2; y < h - 2; ++y)
      for (int x = 2; x < w - 2; ++x) {
        // psi is recomputed here with eps_s^2 = 1e6 to match the operator's own evaluation at the
        // centre pixel.
        const double psi =
            1.0 / std::sqrt(ComputeAnisotropicSmoothnessAt(p.record, p.flow.U, p.flow.V,
                                                           p.increment.U, p.increment.V, x, y) +
                            1e6);
        auto expected = [&](double a, double b, double c) {
          if (direct)  // half the direct weight; unweighted, unscaled mixed terms
            return -(sw * psi * (a * d11 / (hx * hx) + c * d22 / (hy * hy)) + 2.0 * d12 * psi * b);
          return -sw * psi *
                 (2.0 * a * d11 / (hx * hx) + 2.0 * b * d12 / (hx * hy) +
                  2.0 * c * d22 / (hy * hy));
        };
        // The operator subtracts nothing for the increment: out = -B (no data terms).
        const double eu = expected(au, bu, cu) + 0.0;
        // V lies entirely in the flow, with a zero increment. Only the sum of the two reaches the
        // stencil.
        const double ev = expected(av, bv, cv);
        // The 2e-3 relative tolerance absorbs the variation of psi between neighbours and float
        // rounding.
        EXPECT_NEAR(p.out.U.PixelAt(x, y), eu, 2e-3 * std::fabs(eu) + 1e-5) << x << "," << y;
        EXPECT_NEAR(p.out.V.PixelAt(x, y), ev, 2e-3 * std::fabs(ev) + 1e-5) << x << "," << y;
      }
  }
}

// The operator evaluates psi once per pixel and reads rows bound once per row; its output is the
// per-pixel formula's to the last bit, at the border and inside, on fine and coarse spacings.
TEST(ApplyOperatorAnisotropicTest, MatchesThePerPixelFormulasBitForBit) {
  // The cases cover a single pixel, a single column, a single row, 2 x 2, and coarse and unequal
  // spacings. Each of these exercises a different combination of border rows.
  const struct {
    int w, h, channels;
    double hx, hy;
  } cases[] = {{1, 1, 1, 1, 1}, {1, 6, 3, 1, 1}, {7, 1, 1, 2, 2},  {2, 2, 3, 1, 1},
               {3, 4, 1, 4, 4}, {9, 7, 3, 1, 1}, {16, 11, 1, 2, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", " << c.channels << " channels");
    // The seed is derived from the size, so each case gets its own random data.
    Problem p = MakeRandomProblem(c.w, c.h, c.channels, 31 * c.w + c.h);
    p.record.Hx = c.hx;
    p.record.Hy = c.hy;
    ApplyOperatorAnisotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        // The reference builds the system of one pixel from scratch with no rhs. Exact equality
        // shows that caching psi per pixel and binding rows once per row change no bit of the
        // result.
        const FlowValue expected = ApplyPointSystem(
            kernel_test::ReferenceMainAnisotropicSystem(p, p.increment, nullptr, x, y),
            p.increment.U.PixelAt(x, y), p.increment.V.PixelAt(x, y));
        ASSERT_EQ(p.out.U.PixelAt(x, y), expected.u) << x << "," << y;
        ASSERT_EQ(p.out.V.PixelAt(x, y), expected.v) << x << "," << y;
      }
  }
}

// Alt and Blended add mixed terms only where all eight neighbours lie inside the grid. On 5 x 4
// these are the six pixels with x in 1..3 and y in 1..2. Main uses clamped neighbours and adds
// them at the border too.
TEST(ApplyOperatorAnisotropicTest, MirroredVariantsAddNoMixedTermsAtTheBorder) {
  for (const OperatorCase& op : AllOperators()) {
    // BlendedDirect is left out, since its mixed terms come from the diagonal neighbours with the
    // centre's D12 rather than from this rule.
    if (std::string(op.name) == "ApplyOperatorAnisotropicBlendedDirect") continue;
    SCOPED_TRACE(op.name);
    Problem p = MakeRandomProblem(5, 4, 1, 21);
    p.record.Slot[kSlotDiffusion12x2].Mat().setTo(0.0f);
    op.apply(p);
    // The output with D12 = 0 is the baseline, and the only input changed before the second call
    // is D12.
    const FlowField without = CloneField(p.out);
    p.record.Slot[kSlotDiffusion12x2].Mat().setTo(0.6f);
    op.apply(p);
    const bool main = std::string(op.name) == "ApplyOperatorAnisotropic";
    double border_change = 0.0, inner_change = 0.0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        const double change = std::fabs(p.out.U.PixelAt(x, y) - without.U.PixelAt(x, y)) +
                              std::fabs(p.out.V.PixelAt(x, y) - without.V.PixelAt(x, y));
        const bool border = x == 0 || y == 0 || x == 4 || y == 3;
        (border ? border_change : inner_change) += change;
      }
    EXPECT_GT(inner_change, 1e-3);
    if (main)
      EXPECT_GT(border_change, 1e-3);
    else
      EXPECT_EQ(border_change, 0.0);
  }
}

// A beta above 0 must select the blended data terms. A beta of 0 or below must select the scalar
// ones.
TEST(ApplyOperatorAnisotropicTest, BlendedOperatorChoosesItsDataTermsByTheBlendFactor) {
  for (const double beta : {0.0, -1.0, 0.3}) {
    SCOPED_TRACE(beta);
    Problem p = MakeRandomProblem(4, 3, 3, 8);
    // With SmoothWeight folded into fx, fy and fxy, a value of 0 removes the whole stencil, so the
    // output is only the data terms.
    p.params.SmoothWeight = 0.0;  // data terms alone
    p.params.BlendBeta = beta;
    ApplyOperatorAnisotropicBlended(p.record, p.params, p.flow, p.increment, p.out);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        const float du = p.increment.U.PixelAt(x, y), dv = p.increment.V.PixelAt(x, y);
        PointSystem s;
        if (beta > 0)
          AccumulateBlendedDataTermsAt(p.record, p.params, x, y, du, dv, &s.A11, &s.A12, &s.A22,
                                       &s.B1, &s.B2);
        else
          AccumulateScalarDataTermsAt(p.record, p.params, x, y, du, dv, &s);
        const FlowValue expected = ApplyPointSystem(s, du, dv);
        EXPECT_EQ(p.out.U.PixelAt(x, y), expected.u);
        EXPECT_EQ(p.out.V.PixelAt(x, y), expected.v);
      }
  }
}

// A rejected call must print exactly one line "<operator>: <problem>" and leave out untouched. The
// 3 written into out.U is checked at (1, 1) afterwards.
TEST(ApplyOperatorAnisotropicTest, RejectsInputsOutsideTheContract) {
  struct Case {
    const char* what;
    std::function<void(Problem&)> spoil;
    // Selects which operator receives the spoiled Problem.
    int op;  // index into AllOperators()
    std::string message;
  };
  const Case cases[] = {
      {"missing diffusion tensor", [](Problem& p) { p.record.Slot[kSlotDiffusion22].Release(); }, 0,
       "ApplyOperatorAnisotropic: slot 34 must be a 5 x 4 one-channel float picture\n"},
      {"small out", [](Problem& p) { p.out.V = ImageF(5, 3); }, 1,
       "ApplyOperatorAnisotropicAlt: every flow field must be a pair of 5 x 4 one-channel float "
       "pictures\n"},
      {"out shares the increment", [](Problem& p) { p.out.U = p.increment.U; }, 2,
       "ApplyOperatorAnisotropicBlended: the written field shares a picture with an input "
       "field\n"},
      {"missing weight", [](Problem& p) { p.weights.SmoothWeight.Release(); }, 0,
       "ApplyOperatorAnisotropic: the smoothness weight must be a 5 x 4 one-channel float "
       "picture\n"},
      {"bad channel count", [](Problem& p) { p.record.ChannelCount = 4; }, 3,
       "ApplyOperatorAnisotropicBlendedDirect: the record's channel count 4 is not 1, 2 or 3\n"},
  };
  const std::vector<OperatorCase> ops = AllOperators();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Problem p = MakeRandomProblem(5, 4, 1, 2);
    c.spoil(p);
    p.out.U.Mat().setTo(3.0f);
    testing::internal::CaptureStderr();
    ops[c.op].apply(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(p.out.U.PixelAt(1, 1), 3.0f);
  }

  // The wide stencil needs 3 x 3.
  Problem small = MakeRandomProblem(2, 5, 1, 2);
  testing::internal::CaptureStderr();
  ApplyOperatorAnisotropicBlendedDirect(small.record, small.params, small.flow, small.increment,
                                        small.out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ApplyOperatorAnisotropicBlendedDirect: the grid is 2 x 5, at least 3 x 3 is "
            "needed\n");

  // Both data terms off: silent return, out untouched even though its slots are missing.
  Problem off = MakeRandomProblem(3, 3, 1, 2);
  // With both data terms off, the operator returns before the entry check. So even the missing
  // slot 0 produces no message, and out keeps its exact bits.
  off.params.BrightnessOn = off.params.GradientOn = 0;
  off.record.Slot[0].Release();
  const FlowField before = CloneField(off.out);
  testing::internal::CaptureStderr();
  ApplyOperatorAnisotropic(off.record, off.params, off.weights, off.flow, off.increment, off.out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(SameBits(off.out, before));
}

}  // namespace
