/*
 * Checks the four isotropic relaxations and their operators against hand-computed values and
 * per-pixel reference formulas. The Family table pairs each relaxation with its operator, so one
 * loop covers all four kernels. Residual runs the operator and returns rhs - N(du), which ties the
 * relaxations to their operators. The tests cover S at the border, the guards on all-zero systems,
 * sweep counts, a one-pixel grid, the lexicographic order, bit-exact agreement and the continuous
 * Laplacian. They also cover the scalar and blended data terms, convergence, the entry checks and
 * independence of the thread count.
 */
#include "variational/isotropic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "variational/kernel_test_fixtures.h"

namespace {

using kernel_test::FillField;
using kernel_test::MakeField;
using kernel_test::MakeRandomProblem;
using kernel_test::MakeZeroProblem;
using kernel_test::Problem;
using kernel_test::SameBits;

// Filling the increment with NaN makes every solved pixel trip the NaN trap, so the trap lines can
// be counted.
const float kNan = std::numeric_limits<float>::quiet_NaN();

// scalar_weights marks the kernels that read SolverParams weights and honour an AxisMode; the
// others read the WeightTriple.
struct Family {
  const char* name;
  std::function<void(Problem&, AxisMode)> relax;
  std::function<void(Problem&)> apply;
  bool scalar_weights;
};

std::vector<Family> AllFamilies() {
  return {
      {"RelaxIsotropic",
       [](Problem& p, AxisMode) {
         RelaxIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
       },
       [](Problem& p) {
         ApplyOperatorIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
       },
       false},
      {"RelaxIsotropicSor",
       [](Problem& p, AxisMode) {
         // The over-relaxed kernel has no operator of its own; its partner is
         // ApplyOperatorIsotropic, the same as the main kernel's.
         RelaxIsotropicSor(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
       },
       [](Problem& p) {
         ApplyOperatorIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
       },
       false},
      {"RelaxIsotropicBlended",
       [](Problem& p, AxisMode axis) {
         RelaxIsotropicBlended(p.record, p.params, p.flow, p.increment, p.rhs, axis);
       },
       [](Problem& p) {
         ApplyOperatorIsotropicBlended(p.record, p.params, p.flow, p.increment, p.out);
       },
       true},
      {"RelaxIsotropicScalarWeights",
       [](Problem& p, AxisMode axis) {
         RelaxIsotropicScalarWeights(p.record, p.params, p.flow, p.increment, p.rhs, axis);
       },
       [](Problem& p) {
         ApplyOperatorIsotropicScalarWeights(p.record, p.params, p.flow, p.increment, p.out);
       },
       true},
  };
}

// The list is built once on first use; an unknown name returns the first family, RelaxIsotropic,
// instead of failing.
const Family& FamilyNamed(const std::string& name) {
  static const std::vector<Family> families = AllFamilies();
  for (const Family& f : families)
    if (name == f.name) return f;
  return families.front();
}

// Overwrites p.out with N(du) and returns rhs - N(du) for component 0 (U) or 1 (V); the result is
// zero wherever du solves the pixel equations exactly.
cv::Mat Residual(Problem& p, const Family& family, int component) {
  family.apply(p);
  return component == 0 ? cv::Mat(p.rhs.U.Mat() - p.out.U.Mat())
                        : cv::Mat(p.rhs.V.Mat() - p.out.V.Mat());
}

// Worked example on a 4 x 3 grid: at (3, 0) the right neighbour clamps to x = 3, so ux = (U(3) -
// U(2)) * 0.5 = (6 - 4) / 2 = 1. The lower row clamps to y = 0, so uy = (3 - 0) / 2 = 1.5.
TEST(IsotropicSmoothnessTest, HalfDifferencesInsideAndAtTheBorder) {
  Problem p = MakeZeroProblem(4, 3);
  // U = 2x + 3y^2 split between flow and increment, V = -x.
  FillField(
      p.flow, [](int x, int y) { return 2.0f * x; }, [](int x, int) { return -1.0f * x; });
  FillField(
      p.increment, [](int, int y) { return 3.0f * y * y; }, [](int, int) { return 0.0f; });
  struct Case {
    int x, y;
    float ux, uy, vx;
  };
  const Case cases[] = {
      {1, 1, 2.0f, 6.0f, -1.0f},  // central
      {0, 1, 1.0f, 6.0f, -0.5f},  // half of the one-sided difference
      {3, 0, 1.0f, 1.5f, -0.5f},
      {2, 2, 2.0f, 4.5f, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    // Sums in the order SmoothnessOnRow uses, with vy = 0 because V has no y term, so exact
    // equality can be demanded.
    const float expected = ((c.ux * c.ux + c.vx * c.vx) + c.uy * c.uy) + 0.0f;
    EXPECT_EQ(
        ComputeIsotropicSmoothnessAt(p.flow.U, p.flow.V, p.increment.U, p.increment.V, c.x, c.y),
        expected);
  }
  // One pixel wide: no horizontal difference; 1 x 1: zero.
  Problem column = MakeZeroProblem(1, 3);
  // U = 4y on a one-pixel-wide column: both x neighbours clamp to x = 0, so ux = 0. uy = (8 - 0) /
  // 2 = 4 gives S = 16.
  FillField(
      column.flow, [](int, int y) { return 4.0f * y; }, [](int, int) { return 0.0f; });
  EXPECT_EQ(ComputeIsotropicSmoothnessAt(column.flow.U, column.flow.V, column.increment.U,
                                         column.increment.V, 0, 1),
            16.0f);
  // On 1 x 1 every neighbour clamps to the pixel itself, so each difference is zero whatever
  // values the random problem holds.
  Problem single = MakeRandomProblem(1, 1, 1, 3);
  EXPECT_EQ(ComputeIsotropicSmoothnessAt(single.flow.U, single.flow.V, single.increment.U,
                                         single.increment.V, 0, 0),
            0.0f);
}

TEST(IsotropicRelaxationTest, AllZeroSystemsUnderTheGuards) {
  for (const Family& family : AllFamilies()) {
    SCOPED_TRACE(family.name);
    Problem p = MakeRandomProblem(3, 3, 1, 4);
    p.weights.DataWeight.Mat().setTo(0.0f);
    p.weights.GradientWeight.Mat().setTo(0.0f);
    p.weights.SmoothWeight.Mat().setTo(0.0f);
    // The scalar kernels read the weights from SolverParams and the others from the WeightTriple,
    // so both are zeroed; with rhs zero below, every A and B entry is zero and only the guard
    // decides the result.
    p.params.DataWeight = p.params.GradientWeight = p.params.SmoothWeight = 0.0;
    p.rhs = MakeField(3, 3);
    family.relax(p, kAxisCoupled);
    // ZeroToPositive gives +0 (the over-relaxed kernel keeps -0.98 of the old value per
    // sweep); the scalar kernels' ZeroToNegative gives -0.
    if (family.scalar_weights) {
      EXPECT_TRUE(SameBits(p.increment, MakeField(3, 3, -0.0f, -0.0f)));
    } else if (std::string(family.name) == "RelaxIsotropic") {
      EXPECT_TRUE(SameBits(p.increment, MakeField(3, 3, 0.0f, 0.0f)));
    }
  }
}

TEST(IsotropicRelaxationTest, SweepCountsShowInTheTrapLines) {
  const std::string hashes = std::string(43, '#') + "\n";
  struct Case {
    const char* kernel;
    int lines;
  };
  // The expected count is pixels times sweeps: a 2 x 2 grid has 4 pixels, so one sweep gives 4
  // lines and two sweeps give 8.
  const Case cases[] = {{"RelaxIsotropic", 4},
                        {"RelaxIsotropicSor", 8},
                        {"RelaxIsotropicBlended", 8},
                        {"RelaxIsotropicScalarWeights", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    Problem p = MakeZeroProblem(2, 2);
    p.increment = MakeField(2, 2, kNan, kNan);
    testing::internal::CaptureStdout();
    FamilyNamed(c.kernel).relax(p, kAxisCoupled);
    std::string expected;
    for (int i = 0; i < c.lines; ++i) expected += hashes;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  }
}

// A 1 x 1 grid: S = 0, psi = 1 / eps_s, all four neighbours are the pixel itself and damp the
// update with c du_old. Emulated step by step with the point-solve building blocks.
TEST(IsotropicRelaxationTest, OnePixelGridIsDampedByItsOwnOldValue) {
  // Taken through float and then squared in double, the way IsotropicKernel forms eps_smooth2_, so
  // psi matches the kernel's rounding.
  const double eps = 0.01f;
  const float root = static_cast<float>(std::sqrt(static_cast<float>(0.0 + eps * eps)));
  const float psi = static_cast<float>(1.0 / root);
  {
    Problem p = MakeRandomProblem(1, 1, 3, 12);
    const float sw = p.weights.SmoothWeight.PixelAt(0, 0);
    // Assumes unit spacings, so fx = fy = 1 / 2 = 0.5 and the same c holds for all four
    // neighbours.
    const float c = static_cast<float>(static_cast<double>(sw) * 0.5f * (psi + psi));
    PointSystem s;
    float du = p.increment.U.PixelAt(0, 0), dv = p.increment.V.PixelAt(0, 0);
    AccumulateDataTermsAt(p.record, p.params, p.weights, 0, 0, du, dv, &s);
    s.B1 += p.rhs.U.PixelAt(0, 0);
    s.B2 += p.rhs.V.PixelAt(0, 0);
    // All four neighbours clamp to the pixel itself, so each adds c to A11 and A22 and c ((u + du)
    // - u) = c du to B1, c dv to B2.
    for (int n = 0; n < 4; ++n) {
      s.A11 += c;
      s.A22 += c;
      s.B1 = static_cast<float>(
          s.B1 + c * ((static_cast<double>(p.flow.U.PixelAt(0, 0)) + du) - p.flow.U.PixelAt(0, 0)));
      s.B2 = static_cast<float>(
          s.B2 + c * ((static_cast<double>(p.flow.V.PixelAt(0, 0)) + dv) - p.flow.V.PixelAt(0, 0)));
    }
    // Same guard, axis and update that SettingsOf gives kMain; a single call matches because kMain
    // runs one sweep.
    SolvePointAt(s, DeterminantGuard::ZeroToPositive, kAxisCoupled, PointUpdate::kPlain, &du, &dv);
    RelaxIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
    EXPECT_FLOAT_EQ(p.increment.U.PixelAt(0, 0), du);
    EXPECT_FLOAT_EQ(p.increment.V.PixelAt(0, 0), dv);
  }
  {
    // Scalar weights, horizontal axis only: du = B1 / A11 ignoring A12, dv = 0, twice.
    Problem p = MakeRandomProblem(1, 1, 3, 12);
    // The neighbours lie outside the grid, so each counts with c = f (2 psi) and the params'
    // SmoothWeight folded into f = 0.5 SW.
    const float c = static_cast<float>(0.5 * p.params.SmoothWeight * (2.0 * psi));
    float du = p.increment.U.PixelAt(0, 0), dv = p.increment.V.PixelAt(0, 0);
    // Two iterations because the scalar kernels sweep twice; the second reads the du of the first.
    for (int sweep = 0; sweep < 2; ++sweep) {
      PointSystem s;
      AccumulateScalarDataTermsAt(p.record, p.params, 0, 0, du, dv, &s);
      s.B1 += p.rhs.U.PixelAt(0, 0);
      for (int n = 0; n < 4; ++n) {
        s.A11 += c;
        // An outside neighbour adds c du(x, y) instead of a difference of flows.
        s.B1 = static_cast<float>(s.B1 + static_cast<double>(c) * du);
      }
      du = static_cast<float>(static_cast<double>(s.B1) / s.A11);
      dv = 0.0f;
    }
    RelaxIsotropicScalarWeights(p.record, p.params, p.flow, p.increment, p.rhs, kAxisHorizontal);
    EXPECT_FLOAT_EQ(p.increment.U.PixelAt(0, 0), du);
    EXPECT_EQ(p.increment.V.PixelAt(0, 0), 0.0f);
  }
}

// With huge epsilons every weight is constant and each pixel solve is exact for the values it
// read. After one lexicographic sweep the last pixel (a corner) has seen final values at every
// neighbour; only its own two border terms used its old value, so its residual is exactly
// c_border (d_new - d_old). A Jacobi sweep or another order leaves a much larger residual.
TEST(IsotropicRelaxationTest, LexicographicInPlaceSweep) {
  const Family& family = FamilyNamed("RelaxIsotropic");
  Problem p = MakeRandomProblem(6, 5, 1, 23);
  // Huge epsilons make every psi close to 1 / 1e4 = 1e-4 whatever the flow, so the weights no
  // longer depend on the sweep's updates.
  p.params.EpsData = p.params.EpsGradient = p.params.EpsSmooth = 1e4;
  p.weights.DataWeight.Mat() *= 1e4;
  p.weights.GradientWeight.Mat() *= 1e4;
  p.weights.SmoothWeight.Mat() *= 1e4;
  // (5, 4) is the last pixel visited in a 6 x 5 lexicographic sweep; its old values are kept to
  // form d_new - d_old.
  const float old_u = p.increment.U.PixelAt(5, 4);
  const float old_v = p.increment.V.PixelAt(5, 4);
  family.relax(p, kAxisCoupled);
  const cv::Mat residual_u = Residual(p, family, 0);
  const cv::Mat residual_v = Residual(p, family, 1);
  // Right and lower neighbours are the pixel itself: c = SW (fx + fy) 2 psi, psi = 1e-4.
  const double c_border = p.weights.SmoothWeight.PixelAt(5, 4) * (0.5 + 0.5) * 2.0 * 1e-4;
  const double expected_u = c_border * (p.increment.U.PixelAt(5, 4) - old_u);
  const double expected_v = c_border * (p.increment.V.PixelAt(5, 4) - old_v);
  // cv::Mat indexes (row, column), so at<float>(4, 5) is pixel (5, 4).
  EXPECT_NEAR(residual_u.at<float>(4, 5), expected_u, 1e-3 * std::fabs(expected_u) + 1e-6);
  EXPECT_NEAR(residual_v.at<float>(4, 5), expected_v, 1e-3 * std::fabs(expected_v) + 1e-6);
  // Elsewhere the later updates of right and lower neighbours leave real residuals.
  EXPECT_GT(std::fabs(residual_u.at<float>(0, 0)), 1e-2);
  EXPECT_GT(std::fabs(residual_u.at<float>(3, 4)), 1e-2);
}

// On quadratic flows with nearly constant diffusivity the operators give -SW psi laplace(U),
// grid spacings included.
// The system of (x, y) of RelaxIsotropic / ApplyOperatorIsotropic formed one pixel at a time:
// data terms (per-pixel weights), `rhs` when given, then the clamped neighbours left, right,
// above, below with c = SW f (psi_n + psi_c), psi from ComputeIsotropicSmoothnessAt at every use.
PointSystem ReferenceIsotropicSystem(const Problem& p, const FlowField& increment,
                                     const FlowField* rhs, int x, int y) {
  // Rounded to float and then widened, as in IsotropicKernel, so the reference psi matches the
  // kernel's bits.
  const double eps = static_cast<float>(p.params.EpsSmooth);
  auto psi = [&](int px, int py) {
    const float s =
        ComputeIsotropicSmoothnessAt(p.flow.U, p.flow.V, increment.U, increment.V, px, py);
    return 1.0f / std::sqrt(static_cast<float>(s + eps * eps));
  };
  PointSystem s;
  AccumulateDataTermsAt(p.record, p.params, p.weights, x, y, increment.U.PixelAt(x, y),
                        increment.V.PixelAt(x, y), &s);
  if (rhs != nullptr) {
    s.B1 = static_cast<float>(s.B1 + static_cast<double>(rhs->U.PixelAt(x, y)));
    s.B2 = static_cast<float>(s.B2 + static_cast<double>(rhs->V.PixelAt(x, y)));
  }
  const float psi_c = psi(x, y);
  // Smoothness weight of the centre pixel for all four neighbours, as in the per-pixel-weight
  // branch of BuildAt.
  const double sw = p.weights.SmoothWeight.PixelAt(x, y);
  const float fx = static_cast<float>(1.0 / (2.0 * p.record.Hx * p.record.Hx));
  const float fy = static_cast<float>(1.0 / (2.0 * p.record.Hy * p.record.Hy));
  // Clamped neighbour indices: at the border the neighbour is the pixel itself, and its coupling
  // term reduces to c du(x, y).
  const int nx[4] = {std::max(x - 1, 0), std::min(x + 1, p.width - 1), x, x};
  const int ny[4] = {y, y, std::max(y - 1, 0), std::min(y + 1, p.height - 1)};
  for (int n = 0; n < 4; ++n) {
    const double f = n < 2 ? fx : fy;
    const float c = static_cast<float>(sw * f * (static_cast<double>(psi(nx[n], ny[n])) + psi_c));
    const double un =
        static_cast<double>(p.flow.U.PixelAt(nx[n], ny[n])) + increment.U.PixelAt(nx[n], ny[n]);
    const double vn =
        static_cast<double>(p.flow.V.PixelAt(nx[n], ny[n])) + increment.V.PixelAt(nx[n], ny[n]);
    s.A11 = static_cast<float>(s.A11 + static_cast<double>(c));
    s.A22 = static_cast<float>(s.A22 + static_cast<double>(c));
    // Only the centre's flow is subtracted: the centre's increment stays on the left side through
    // A11 du.
    s.B1 = static_cast<float>(s.B1 + c * (un - p.flow.U.PixelAt(x, y)));
    s.B2 = static_cast<float>(s.B2 + c * (vn - p.flow.V.PixelAt(x, y)));
  }
  return s;
}

// The kernels bind rows once per row and the operator evaluates psi once per pixel; both give
// the per-pixel formulas' bits (the relaxation in its lexicographic in-place order).
TEST(IsotropicKernelsTest, MainKernelsMatchThePerPixelFormulasBitForBit) {
  const struct {
    int w, h, channels;
  } cases[] = {{1, 1, 1}, {1, 5, 3}, {6, 1, 1}, {2, 2, 3}, {9, 8, 1}, {14, 10, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", " << c.channels << " channels");
    Problem p = MakeRandomProblem(c.w, c.h, c.channels, 5 * c.w + c.h);
    // Hx = 2 makes fx differ from fy, so a swap of the horizontal and vertical factors would
    // change the bits.
    p.record.Hx = 2.0;
    // The operator is checked first because it leaves the increment unchanged; the relaxation
    // below then starts from the same values.
    ApplyOperatorIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const FlowValue expected =
            ApplyPointSystem(ReferenceIsotropicSystem(p, p.increment, nullptr, x, y),
                             p.increment.U.PixelAt(x, y), p.increment.V.PixelAt(x, y));
        ASSERT_EQ(p.out.U.PixelAt(x, y), expected.u) << x << "," << y;
        ASSERT_EQ(p.out.V.PixelAt(x, y), expected.v) << x << "," << y;
      }
    FlowField expected = CloneField(p.increment);
    RelaxIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
    // Solving pixel by pixel in place on `expected`, rows outer and columns inner, lets each
    // reference system read neighbours already updated in this sweep, which reproduces the
    // lexicographic Gauss-Seidel order.
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        SolvePointSystem(ReferenceIsotropicSystem(p, expected, &p.rhs, x, y),
                         DeterminantGuard::ZeroToPositive, kAxisCoupled, PointUpdate::kPlain,
                         expected, x, y);
    EXPECT_TRUE(SameBits(p.increment, expected));
  }
}

TEST(IsotropicOperatorTest, ReproducesTheContinuousOperatorOnQuadraticFlows) {
  const int w = 8, h = 7;
  // Different spacings on the two axes check that each direction uses its own factor, 1 / hx^2 or
  // 1 / hy^2.
  const double hx = 0.5, hy = 2.0, sw = 1000.0;
  const double au = 0.3, cu = -0.2, av = 0.1, cv = 0.4;  // U = au x^2 + xy + cu y^2
  for (const Family& family : AllFamilies()) {
    SCOPED_TRACE(family.name);
    Problem p = MakeZeroProblem(w, h);
    p.record.Hx = hx;
    p.record.Hy = hy;
    p.params.EpsSmooth = 1000.0;
    p.params.SmoothWeight = sw;
    // SmoothWeight is set in both places: the scalar kernels read SolverParams and the others the
    // WeightTriple, so all four families use the same SW.
    p.weights.SmoothWeight.Mat().setTo(sw);
    FillField(
        p.flow, [&](int x, int y) { return static_cast<float>(au * x * x + x * y); },
        [&](int x, int) { return static_cast<float>(av * x * x); });
    // The increment carries the y^2 terms and the flow the x^2 and xy terms, so U and V each
    // combine flow and increment.
    FillField(
        p.increment, [&](int, int y) { return static_cast<float>(cu * y * y); },
        [&](int, int y) { return static_cast<float>(cv * y * y); });
    family.apply(p);
    for (int y = 1; y < h - 1; ++y)
      for (int x = 1; x < w - 1; ++x) {
        // Central second differences are exact on quadratics, and the xy term has no second
        // derivative. Summing c (U_t - U_c) over the four neighbours with c close to SW psi / h^2
        // gives SW psi (2 au / hx^2 + 2 cu / hy^2), so the operator equals minus that.
        const double psi =
            1.0 / std::sqrt(ComputeIsotropicSmoothnessAt(p.flow.U, p.flow.V, p.increment.U,
                                                         p.increment.V, x, y) +
                            1e6);
        const double eu = -sw * psi * (2.0 * au / (hx * hx) + 2.0 * cu / (hy * hy));
        const double ev = -sw * psi * (2.0 * av / (hx * hx) + 2.0 * cv / (hy * hy));
        EXPECT_NEAR(p.out.U.PixelAt(x, y), eu, 1e-3 * std::fabs(eu)) << x << "," << y;
        EXPECT_NEAR(p.out.V.PixelAt(x, y), ev, 1e-3 * std::fabs(ev)) << x << "," << y;
      }
  }
}

TEST(IsotropicOperatorTest, ScalarAndBlendedOperatorsUseTheirDataTerms) {
  Problem p = MakeRandomProblem(4, 3, 3, 8);
  // With SmoothWeight 0 the scalar and blended kernels get fx = fy = 0, so their output is the
  // data term alone.
  p.params.SmoothWeight = 0.0;
  p.params.BlendBeta = 0.4;
  for (const bool blended : {false, true}) {
    SCOPED_TRACE(blended);
    if (blended)
      ApplyOperatorIsotropicBlended(p.record, p.params, p.flow, p.increment, p.out);
    else
      ApplyOperatorIsotropicScalarWeights(p.record, p.params, p.flow, p.increment, p.out);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        const float du = p.increment.U.PixelAt(x, y), dv = p.increment.V.PixelAt(x, y);
        PointSystem s;
        if (blended)
          AccumulateBlendedDataTermsAt(p.record, p.params, x, y, du, dv, &s.A11, &s.A12, &s.A22,
                                       &s.B1, &s.B2);
        else
          AccumulateScalarDataTermsAt(p.record, p.params, x, y, du, dv, &s);
        // ApplyPointSystem evaluates the point system at (du, dv), the same evaluation the
        // operators perform, so exact equality is expected.
        const FlowValue expected = ApplyPointSystem(s, du, dv);
        EXPECT_EQ(p.out.U.PixelAt(x, y), expected.u);
        EXPECT_EQ(p.out.V.PixelAt(x, y), expected.v);
      }
  }
}

// The relaxations and their operator partners agree: repeated relaxation of a random
// well-posed system drives rhs - N(du) to zero.
TEST(IsotropicRelaxationTest, RelaxationConvergesToTheOperatorsSolution) {
  struct Case {
    const char* kernel;
    double blend;
    int calls;
  };
  const Case cases[] = {
      {"RelaxIsotropic", 0.0, 80},
      {"RelaxIsotropicSor", 0.0, 200},
      {"RelaxIsotropicBlended", 0.3, 80},
      {"RelaxIsotropicScalarWeights", 0.0, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    Problem p = MakeRandomProblem(9, 7, 3, 41);
    // The blend is nonzero only for the blended kernel, which reads BlendBeta.
    p.params.BlendBeta = c.blend;
    const Family& family = FamilyNamed(c.kernel);
    auto norm = [&] {
      return cv::norm(Residual(p, family, 0), cv::NORM_INF) +
             cv::norm(Residual(p, family, 1), cv::NORM_INF);
    };
    const double start = norm();
    for (int i = 0; i < c.calls; ++i) family.relax(p, kAxisCoupled);
    const double end = norm();
    // The residual must fall by five orders of magnitude.
    EXPECT_LT(end, 1e-5 * start) << "start " << start << " end " << end;
  }
}

TEST(IsotropicKernelsTest, RejectInputsOutsideTheContract) {
  struct Case {
    const char* what;
    std::function<void(Problem&)> run;
    std::string message;
  };
  // Each case breaks one input; the kernel must print exactly the expected line and leave the flow
  // and the increment bit for bit unchanged.
  const Case cases[] = {
      {"small rhs",
       [](Problem& p) {
         p.rhs = MakeField(3, 3);
         RelaxIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
       },
       "RelaxIsotropic: every flow field must be a pair of 4 x 3 one-channel float pictures\n"},
      {"missing data weight",
       [](Problem& p) {
         p.weights.DataWeight.Release();
         RelaxIsotropicSor(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
       },
       "RelaxIsotropicSor: the data weight must be a 4 x 3 one-channel float picture\n"},
      {"three-channel slot",
       [](Problem& p) {
         p.record.Slot[kSlotJ13] = ImageF(4, 3, 3);
         RelaxIsotropicBlended(p.record, p.params, p.flow, p.increment, p.rhs, 0);
       },
       "RelaxIsotropicBlended: slot 9 must be a 4 x 3 one-channel float picture\n"},
      {"out is the flow",
       [](Problem& p) {
         // Passing the flow as `out` makes the written field alias an input, which the entry check
         // rejects.
         ApplyOperatorIsotropicScalarWeights(p.record, p.params, p.flow, p.increment, p.flow);
       },
       "ApplyOperatorIsotropicScalarWeights: the written field shares a picture with an input "
       "field\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Problem p = MakeRandomProblem(4, 3, 1, 2);
    const FlowField increment = CloneField(p.increment);
    const FlowField flow = CloneField(p.flow);
    testing::internal::CaptureStderr();
    c.run(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_TRUE(SameBits(p.increment, increment));
    EXPECT_TRUE(SameBits(p.flow, flow));
  }
  // The isotropic kernels need no steering slots; both terms off is a silent no-op.
  Problem p = MakeRandomProblem(4, 3, 1, 2);
  // Releases every slot from kSlotStructXX on; the isotropic kernels must still run without
  // printing anything.
  for (int s = kSlotStructXX; s < kSlotCount; ++s) p.record.Slot[s].Release();
  testing::internal::CaptureStderr();
  ApplyOperatorIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // With both data terms off the relaxation returns before writing, so the increment keeps its
  // bits.
  p.params.BrightnessOn = p.params.GradientOn = 0;
  const FlowField before = CloneField(p.increment);
  RelaxIsotropic(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
  EXPECT_TRUE(SameBits(p.increment, before));
}

// Grids large enough to be split over threads give the one-thread bits with any thread count.
TEST(IsotropicRelaxationTest, ThreadCountChangesNoBit) {
  // Runs every family at several thread counts and requires identical bits, which the row pipeline
  // must preserve.
  kernel_test::ExpectThreadCountChangesNoBit(AllFamilies());
}

}  // namespace
