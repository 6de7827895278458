/*
 * Checks the per-pixel pieces of the variational solver against float arithmetic worked out by
 * hand: the bare SSE root, the three pivot guards, coupled, single-axis and over-relaxed solves,
 * the operator residual, the three data-term forms and the NaN trap's exact output. The
 * kernel_test fixtures build zero problems and flow fields. SetBrightness and SetGradient write
 * one tensor into the record's slots. The local RobustWeight repeats the kernels' roundings, so
 * most expectations can be exact rather than approximate.
 */
#include "variational/point_solve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "variational/kernel_test_fixtures.h"

namespace {

using kernel_test::MakeField;
using kernel_test::MakeZeroProblem;
using kernel_test::Problem;

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// The trap banner: TrapNanIncrement prints exactly 43 '#' before its end of line.
const std::string kHashes(43, '#');

// Writes one tensor (J11, J12, J22, J13, J23, J33) into the slots of brightness channel k or
// gradient component c at (x, y).
void SetBrightness(Problem* p, int k, const float (&j)[6], int x = 0, int y = 0) {
  // Entry e goes to the slot of TensorEntry e, so j follows the enumerator order; at<float> takes
  // (row, column), hence (y, x).
  for (int e = 0; e < 6; ++e)
    p->record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), k)].Mat().at<float>(y, x) = j[e];
}
void SetGradient(Problem* p, int c, const float (&j)[6], int x = 0, int y = 0) {
  for (int e = 0; e < 6; ++e)
    p->record.Slot[GradientSlot(static_cast<TensorEntry>(e), c)].Mat().at<float>(y, x) = j[e];
}

// psi' with the float steps of the robust weight.
float RobustWeight(double q, double eps, double w) {
  // Epsilon is rounded to float before squaring, as in the kernels; q = 0, eps = 0.1 gives s ≈
  // 0.01, r ≈ 0.1 and psi' ≈ 10 times w. The double root and reciprocal, each rounded to float,
  // equal the kernels' float operations.
  const double e = static_cast<float>(eps);
  const float s = static_cast<float>(q + e * e);
  const float r = static_cast<float>(std::sqrt(static_cast<double>(s)));
  const float p = static_cast<float>(1.0 / r);
  return static_cast<float>(p * w);
}

// The kernels' square root is the bare instruction; for every argument they can pass (zero,
// denormal, normal, infinite, NaN) it gives the library root's bits.
TEST(SqrtAsFloatTest, GivesTheLibraryRootsBits) {
  const float values[] = {0.0f,    -0.0f, std::numeric_limits<float>::denorm_min(),
                          1e-30f,  0.01f, 2.0f,
                          3.0e38f, kInf,  kNan};
  for (float value : values) {
    volatile float x = value;  // keep the library call from being folded at compile time
    const float expected = std::sqrt(static_cast<float>(x));
    const float got = SqrtAsFloat(x);
    // Bitwise comparison, so a NaN result and the sign of -0.0 are checked too; EXPECT_EQ on
    // floats would reject NaN == NaN and accept -0 == 0.
    EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << value;
  }
}

TEST(GuardPivotTest, FollowsTheThreeRules) {
  struct Case {
    float pivot;
    bool positive_ok;
    float to_positive;
    float to_negative;
    bool skip_ok;
    float skip_value;
  };
  // -0.0f goes to +0.01 under ZeroToPositive because -0 >= 0 holds, and to -0.01 under
  // ZeroToNegative because -0 > 0 fails. 0.0099999f is a float just below 0.01f and is therefore
  // clamped.
  const Case cases[] = {
      {0.0f, true, 0.01f, -0.01f, false, 0.0f},     {-0.0f, true, 0.01f, -0.01f, false, 0.0f},
      {0.005f, true, 0.01f, 0.01f, true, 0.01f},    {-0.005f, true, -0.01f, -0.01f, true, -0.01f},
      {0.01f, true, 0.01f, 0.01f, true, 0.01f},  // exactly 0.01f passes unchanged
      {-0.01f, true, -0.01f, -0.01f, true, -0.01f}, {0.0099999f, true, 0.01f, 0.01f, true, 0.01f},
      {-3.5f, true, -3.5f, -3.5f, true, -3.5f},     {1e-30f, true, 0.01f, 0.01f, true, 0.01f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pivot);
    float p = c.pivot;
    EXPECT_TRUE(GuardPivot(DeterminantGuard::ZeroToPositive, &p));
    EXPECT_EQ(p, c.to_positive);
    p = c.pivot;
    EXPECT_TRUE(GuardPivot(DeterminantGuard::ZeroToNegative, &p));
    EXPECT_EQ(p, c.to_negative);
    p = c.pivot;
    // Under SkipZero a zero pivot returns false; the value of p is then not checked.
    EXPECT_EQ(GuardPivot(DeterminantGuard::SkipZero, &p), c.skip_ok);
    if (c.skip_ok) {
      EXPECT_EQ(p, c.skip_value);
    }
  }
  // NaN passes the first two rules and is skipped by the third.
  float p = kNan;
  EXPECT_TRUE(GuardPivot(DeterminantGuard::ZeroToPositive, &p));
  EXPECT_TRUE(std::isnan(p));
  p = kNan;
  EXPECT_TRUE(GuardPivot(DeterminantGuard::ZeroToNegative, &p));
  EXPECT_TRUE(std::isnan(p));
  p = kNan;
  // fabs(NaN) < 0.01f is false, so the first two rules leave NaN in place; only SkipZero tests
  // isnan.
  EXPECT_FALSE(GuardPivot(DeterminantGuard::SkipZero, &p));
}

TEST(SolvePointSystemTest, AllZeroSystemUnderEachGuard) {
  const PointSystem zero;
  FlowField incr = MakeField(1, 1, 0.7f, -0.3f);
  // Zero system: det = 0 - 0 = 0 and both numerators are +0. ZeroToPositive makes det +0.01, so
  // both components become +0.
  SolvePointSystem(zero, DeterminantGuard::ZeroToPositive, kAxisCoupled, PointUpdate::kPlain, incr,
                   0, 0);
  EXPECT_EQ(incr.U.PixelAt(0, 0), 0.0f);
  EXPECT_FALSE(std::signbit(incr.U.PixelAt(0, 0)));
  EXPECT_FALSE(std::signbit(incr.V.PixelAt(0, 0)));

  incr = MakeField(1, 1, 0.7f, -0.3f);
  SolvePointSystem(zero, DeterminantGuard::ZeroToNegative, kAxisCoupled, PointUpdate::kPlain, incr,
                   0, 0);
  EXPECT_EQ(incr.U.PixelAt(0, 0), 0.0f);
  EXPECT_TRUE(std::signbit(incr.U.PixelAt(0, 0)));  // 0 / -0.01 is negative zero
  EXPECT_TRUE(std::signbit(incr.V.PixelAt(0, 0)));

  incr = MakeField(1, 1, 0.7f, -0.3f);
  // SkipZero leaves the pixel unwritten, so the initial 0.7 and -0.3 survive.
  SolvePointSystem(zero, DeterminantGuard::SkipZero, kAxisCoupled, PointUpdate::kPlain, incr, 0, 0);
  EXPECT_EQ(incr.U.PixelAt(0, 0), 0.7f);
  EXPECT_EQ(incr.V.PixelAt(0, 0), -0.3f);
}

TEST(SolvePointSystemTest, CoupledAxisAndOverRelaxedUpdates) {
  PointSystem s;
  s.A11 = 4.0f;
  s.A12 = 1.0f;
  s.A22 = 3.0f;
  s.B1 = 2.0f;
  s.B2 = -1.0f;
  // Exact solution of 4 du + dv = 2, du + 3 dv = -1: du = 7/11, dv = -6/11.
  float du = 9.0f, dv = 9.0f;
  // Negated determinant det = 1*1 - 4*3 = -11, num_u = 1*(-1) - 3*2 = -7, num_v = 1*2 - 4*(-1) =
  // 6.
  SolvePointAt(s, DeterminantGuard::SkipZero, kAxisCoupled, PointUpdate::kPlain, &du, &dv);
  EXPECT_FLOAT_EQ(du, 7.0f / 11.0f);
  EXPECT_FLOAT_EQ(dv, -6.0f / 11.0f);

  du = dv = 9.0f;
  // Horizontal mode divides by A11 only: du = 2 / 4 = 0.5, and dv is forced to 0.
  SolvePointAt(s, DeterminantGuard::ZeroToNegative, kAxisHorizontal, PointUpdate::kPlain, &du, &dv);
  EXPECT_EQ(du, 0.5f);
  EXPECT_EQ(dv, 0.0f);
  du = dv = 9.0f;
  // Vertical mode: dv = -1 / 3 in double, rounded to float, and du is forced to 0.
  SolvePointAt(s, DeterminantGuard::ZeroToNegative, kAxisVertical, PointUpdate::kPlain, &du, &dv);
  EXPECT_EQ(du, 0.0f);
  EXPECT_EQ(dv, static_cast<float>(-1.0 / 3.0));
  du = dv = 9.0f;
  // Any axis of 3 or more returns before writing, so both 9s remain.
  SolvePointAt(s, DeterminantGuard::ZeroToNegative, 5, PointUpdate::kPlain, &du, &dv);
  EXPECT_EQ(du, 9.0f);
  EXPECT_EQ(dv, 9.0f);
  // A zero pivot in a single-axis mode is guarded like the determinant.
  PointSystem flat;
  flat.B1 = 1.0f;
  du = dv = 9.0f;
  // A11 = 0 becomes -0.01 under ZeroToNegative; 1 / double(-0.01f) rounded to float gives -100.
  SolvePointAt(flat, DeterminantGuard::ZeroToNegative, kAxisHorizontal, PointUpdate::kPlain, &du,
               &dv);
  EXPECT_EQ(du, -100.0f);

  // Over-relaxed: du = 1.98 * num / det - 0.98 * du_old with the widened float constants.
  du = 0.25f;
  dv = -0.5f;
  SolvePointAt(s, DeterminantGuard::SkipZero, kAxisCoupled, PointUpdate::kOverRelaxed, &du, &dv);
  // det is -11 rounded to float (exact), and omega and omega minus one are the floats 1.98f and
  // 0.98f widened, as in the kernel.
  const double det = static_cast<float>(1.0 - 12.0);
  const double omega = 1.98f, omega1 = 0.98f;
  EXPECT_EQ(du, static_cast<float>(omega * (1.0 * -1.0 - 3.0 * 2.0) / det - omega1 * 0.25));
  EXPECT_EQ(dv, static_cast<float>(omega * (1.0 * 2.0 - 4.0 * -1.0) / det - omega1 * -0.5));
}

TEST(ApplyPointSystemTest, LeftSideMinusRightSide) {
  PointSystem s;
  s.A11 = 4.0f;
  s.A12 = 1.0f;
  s.A22 = 3.0f;
  s.B1 = 2.0f;
  s.B2 = -1.0f;
  const FlowValue out = ApplyPointSystem(s, 0.5f, -2.0f);
  // u = 4*0.5 + 1*(-2) - 2 = -2 and v = 1*0.5 + 3*(-2) - (-1) = -4.5.
  EXPECT_EQ(out.u, 4.0f * 0.5f - 2.0f - 2.0f);
  EXPECT_EQ(out.v, 0.5f - 6.0f + 1.0f);
}

TEST(AccumulateDataTermsTest, PerPixelWeightsAndFloatSteps) {
  Problem p = MakeZeroProblem(2, 1, 3);
  const float j0[6] = {2.0f, 0.5f, 1.0f, -0.3f, 0.2f, 0.4f};
  const float j2[6] = {1.0f, -0.25f, 3.0f, 0.1f, -0.6f, 1.5f};
  const float g1[6] = {0.5f, 0.1f, 0.7f, 0.2f, 0.3f, 0.9f};
  // All tensors sit at column 1 of row 0, so column 0 stays zero; the weights below are set at the
  // same pixel.
  SetBrightness(&p, 0, j0, 1);
  SetBrightness(&p, 2, j2, 1);
  SetGradient(&p, 1, g1, 1);
  p.weights.DataWeight.Mat().at<float>(0, 1) = 0.75f;
  p.weights.GradientWeight.Mat().at<float>(0, 1) = 1.25f;
  const float du = 0.3f, dv = -0.2f;

  auto psi = [&](const float(&j)[6], double eps, double w) {
    // Repeats QuadraticForm with the slot order of SetBrightness (j[0] J11, j[1] J12, j[2] J22,
    // j[3] J13, j[4] J23, j[5] J33), rounded to float and clamped at 0.
    double q = static_cast<float>(
        j[0] * static_cast<double>(du) * du + j[2] * static_cast<double>(dv) * dv + j[5] +
        2.0 * (j[3] * static_cast<double>(du) + j[4] * dv + j[1] * static_cast<double>(du) * dv));
    if (q < 0) q = 0;
    return RobustWeight(q, eps, w);
  };
  // The channel whose slots are zero adds psi' * 0 = 0; only channels 0 and 2 and gradient
  // component 1 contribute.
  const float p0 = psi(j0, p.params.EpsData, 0.75f);
  const float p2 = psi(j2, p.params.EpsData, 0.75f);
  const float pg = psi(g1, p.params.EpsGradient, 1.25f);
  PointSystem s;
  AccumulateDataTermsAt(p.record, p.params, p.weights, 1, 0, du, dv, &s);
  // The kernel rounds each partial sum to float, so the comparison allows a few ulps.
  EXPECT_FLOAT_EQ(s.A11, p0 * j0[0] + p2 * j2[0] + pg * g1[0]);
  EXPECT_FLOAT_EQ(s.A12, p0 * j0[1] + p2 * j2[1] + pg * g1[1]);
  EXPECT_FLOAT_EQ(s.A22, p0 * j0[2] + p2 * j2[2] + pg * g1[2]);
  EXPECT_FLOAT_EQ(s.B1, -(p0 * j0[3] + p2 * j2[3] + pg * g1[3]));
  EXPECT_FLOAT_EQ(s.B2, -(p0 * j0[4] + p2 * j2[4] + pg * g1[4]));

  // Scalar form reads the parameters' weights instead.
  p.params.DataWeight = 2.0;
  p.params.GradientWeight = 0.5;
  PointSystem scalar;
  AccumulateScalarDataTermsAt(p.record, p.params, 1, 0, du, dv, &scalar);
  // Same tensors, with psi' recomputed from the scalar weights 2.0 and 0.5.
  EXPECT_FLOAT_EQ(scalar.A11, psi(j0, 0.1, 2.0) * j0[0] + psi(j2, 0.1, 2.0) * j2[0] +
                                  psi(g1, 0.1, 0.5) * g1[0]);
}

TEST(AccumulateDataTermsTest, SlightlyNegativeQCountsAsZero) {
  Problem p = MakeZeroProblem(1, 1);
  p.params.GradientOn = 0;
  p.params.DataWeight = 1.0;
  const float j[6] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1e-6f};
  SetBrightness(&p, 0, j);
  PointSystem s;
  // Q = J33 = -1e-6 is clamped to 0, so psi' = 1 / sqrt(0 + eps^2) ≈ 10 and A11 = psi' * J11 =
  // psi'.
  AccumulateScalarDataTermsAt(p.record, p.params, 0, 0, 0.0f, 0.0f, &s);
  EXPECT_EQ(s.A11, RobustWeight(0.0, 0.1, 1.0));
  EXPECT_NEAR(s.A11, 10.0f, 1e-5f);
}

TEST(AccumulateDataTermsTest, SwitchedOffTermsAddNothing) {
  Problem p = MakeZeroProblem(1, 1);
  const float j[6] = {1.0f, 0.5f, 2.0f, 0.3f, 0.4f, 1.0f};
  SetBrightness(&p, 0, j);
  SetGradient(&p, 0, j);
  SetGradient(&p, 1, j);
  p.params.DataWeight = p.params.GradientWeight = 1.0;
  p.weights.DataWeight.Mat().setTo(1.0f);
  p.weights.GradientWeight.Mat().setTo(1.0f);

  PointSystem both, bright_only, grad_only;
  AccumulateScalarDataTermsAt(p.record, p.params, 0, 0, 0.1f, 0.2f, &both);
  p.params.GradientOn = 0;
  // The weight images are all 1, equal to the scalar weights, so the per-pixel form is compared
  // against the scalar one.
  AccumulateDataTermsAt(p.record, p.params, p.weights, 0, 0, 0.1f, 0.2f, &bright_only);
  p.params.GradientOn = 1;
  p.params.BrightnessOn = 0;
  AccumulateDataTermsAt(p.record, p.params, p.weights, 0, 0, 0.1f, 0.2f, &grad_only);
  // One brightness channel and two identical gradient components carry the same tensor; the test
  // expects ratios of 2 and 3.
  EXPECT_FLOAT_EQ(grad_only.A11, 2.0f * bright_only.A11);
  EXPECT_FLOAT_EQ(both.A11, 3.0f * bright_only.A11);

  // Blended form with the brightness term off: with a zero blend factor only the gradient sums
  // reach the outputs, which it adds to.
  float a11 = 1.0f, a12 = 2.0f, a22 = 3.0f, b1 = 4.0f, b2 = 5.0f;
  p.params.BlendBeta = 0.0;
  // BlendBeta = 0 gives e = exp(0) = 1 and fb = fg = 1, so the gradient sums are added unscaled.
  AccumulateBlendedDataTermsAt(p.record, p.params, 0, 0, 0.1f, 0.2f, &a11, &a12, &a22, &b1, &b2);
  EXPECT_FLOAT_EQ(a11, 1.0f + grad_only.A11);
  EXPECT_FLOAT_EQ(b2, 5.0f + grad_only.B2);

  // Both off: nothing at all.
  p.params.GradientOn = 0;
  PointSystem none;
  // Both terms off: the loops add nothing, and the default-zero sums stay 0.
  AccumulateScalarDataTermsAt(p.record, p.params, 0, 0, 0.1f, 0.2f, &none);
  EXPECT_EQ(none.A11, 0.0f);
  EXPECT_EQ(none.B1, 0.0f);
}

TEST(AccumulateDataTermsTest, BlendShiftsWeightFromTheLargerResidual) {
  Problem p = MakeZeroProblem(1, 1);
  p.params.DataWeight = 1.0;
  p.params.GradientWeight = 1.0;
  // Brightness: g = (1, 0, 3), Q = 9 at zero increment. Gradient: g = (0, 1, 0), Q = 0.
  const float jb[6] = {1.0f, 0.0f, 0.0f, 3.0f, 0.0f, 9.0f};
  const float jg[6] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  SetBrightness(&p, 0, jb);
  SetGradient(&p, 0, jg);
  const float psi_b = RobustWeight(9.0, 0.1, 1.0);
  const float psi_g = RobustWeight(0.0, 0.1, 1.0);

  struct Case {
    double beta;
    float fb;
    float fg;
  };
  const float e = static_cast<float>(std::exp(3.0 * 0.5));
  const Case cases[] = {
      {0.0, 1.0f, 1.0f},  // e = 1: the plain sum of both terms
      {0.5, static_cast<float>(2.0 / (e + 1.0)), static_cast<float>(2.0 / (1.0 / e + 1.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beta);
    p.params.BlendBeta = c.beta;
    float a11 = 0.5f, a12 = 0.0f, a22 = 0.0f, b1 = 0.0f, b2 = 0.0f;
    AccumulateBlendedDataTermsAt(p.record, p.params, 0, 0, 0.0f, 0.0f, &a11, &a12, &a22, &b1, &b2);
    EXPECT_FLOAT_EQ(a11, 0.5f + c.fb * psi_b);
    // B1 receives -fb * psi' * J13 with J13 = 3.
    EXPECT_FLOAT_EQ(b1, -c.fb * psi_b * 3.0f);
    EXPECT_FLOAT_EQ(a22, c.fg * psi_g);  // component 1 is zero and adds nothing
    EXPECT_NEAR(c.fb + c.fg, 2.0f, 1e-6f);
  }

  SolverParams params;
  params.BlendBeta = 0.0;
  // Zero and negative beta select the scalar form; any positive value, however small, and NaN
  // select the blended one.
  EXPECT_FALSE(UsesBlendedDataTerms(params));
  params.BlendBeta = -1.0;
  EXPECT_FALSE(UsesBlendedDataTerms(params));
  params.BlendBeta = 1e-9;
  EXPECT_TRUE(UsesBlendedDataTerms(params));
  params.BlendBeta = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(UsesBlendedDataTerms(params));
}

TEST(AccumulateDataTermsTest, NanTensorPoisonsTheSystem) {
  Problem p = MakeZeroProblem(1, 1);
  p.params.GradientOn = 0;
  p.params.DataWeight = 1.0;
  const float j[6] = {1.0f, 0.0f, 1.0f, 0.0f, 0.0f, kNan};
  SetBrightness(&p, 0, j);
  PointSystem s;
  // J33 = NaN makes Q NaN; the clamp q < 0 is false for NaN, so psi' and every sum become NaN.
  AccumulateScalarDataTermsAt(p.record, p.params, 0, 0, 0.0f, 0.0f, &s);
  EXPECT_TRUE(std::isnan(s.A11));
  FlowField incr = MakeField(1, 1, 0.5f, 0.5f);
  // The NaN determinant passes ZeroToPositive, and the division writes NaN into du.
  SolvePointSystem(s, DeterminantGuard::ZeroToPositive, kAxisCoupled, PointUpdate::kPlain, incr, 0,
                   0);
  EXPECT_TRUE(std::isnan(incr.U.PixelAt(0, 0)));
  incr = MakeField(1, 1, 0.5f, 0.5f);
  // SkipZero rejects the NaN determinant, so the pixel keeps 0.5.
  SolvePointSystem(s, DeterminantGuard::SkipZero, kAxisCoupled, PointUpdate::kPlain, incr, 0, 0);
  EXPECT_EQ(incr.U.PixelAt(0, 0), 0.5f);
}

TEST(TrapNanIncrementTest, PrintsTheExactLinesForNanOnly) {
  FlowField incr = MakeField(8, 9);
  // Row 7, column 5 is pixel (5, 7), the one trapped below; the infinite du at (0, 0) must not
  // fire.
  incr.U.Mat().at<float>(7, 5) = kNan;
  incr.U.Mat().at<float>(0, 0) = kInf;
  incr.V.Mat().at<float>(1, 1) = kNan;  // dv is not tested

  testing::internal::CaptureStdout();
  EXPECT_TRUE(TrapNanIncrement(incr, 5, 7, /*with_coordinates=*/true));
  // With coordinates, a second line reads "xy" followed by x and y separated by a space.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kHashes + "\nxy5 7\n");

  testing::internal::CaptureStdout();
  EXPECT_TRUE(TrapNanIncrement(incr, 5, 7, /*with_coordinates=*/false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kHashes + "\n");

  testing::internal::CaptureStdout();
  // Infinite du at (0, 0) and NaN dv with a finite du at (1, 1) both pass silently.
  EXPECT_FALSE(TrapNanIncrement(incr, 0, 0, true));
  EXPECT_FALSE(TrapNanIncrement(incr, 1, 1, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
