#include "multigrid_alt/point_kernels.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "multigrid_alt/alt_test_fixtures.h"
#include "testing/fixtures.h"

namespace {

using alt_test::At;
using alt_test::MaxAbsDiff;
using alt_test::RandomRecord;
using alt_test::ReferenceOperator;
using alt_test::UniformField;
using alt_test::ZeroField;

// f(x, y) = 3x + 5y (exact in float) and the value every output sample must take per scheme and
// direction; the border copies make the borders equal to the interior. A sentinel picture shows
// what the type argument leaves alone.
TEST(AltDifferencesTest, SignConventionsBordersAndDirectionSelection) {
  const int w = 6;
  const int h = 5;
  ImageF ramp(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) ramp.Mat().at<float>(y, x) = 3.0f * x + 5.0f * y;
  }
  struct Case {
    DifferenceScheme scheme;
    float dx;
    float dy;
  };
  const Case cases[] = {{DifferenceScheme::kCentral, 3, 5},
                        {DifferenceScheme::kForwardNegated, -3, -5},
                        {DifferenceScheme::kBackwardNegated, -3, -5}};
  for (const Case& c : cases) {
    for (int type : {0, 1, 2, 7}) {
      SCOPED_TRACE("scheme " + std::to_string(static_cast<int>(c.scheme)) + " type " +
                   std::to_string(type));
      ImageF out_x = FilledImage(w, h, 99.0f);
      ImageF out_y = FilledImage(w, h, 99.0f);
      DifferentiateAlt(c.scheme, ramp, out_x, out_y, type);
      const float want_x = type == 2 ? 99.0f : c.dx;
      const float want_y = type == 1 ? 99.0f : c.dy;
      EXPECT_EQ(cv::norm(out_x.Mat() - want_x, cv::NORM_INF), 0.0);
      EXPECT_EQ(cv::norm(out_y.Mat() - want_y, cv::NORM_INF), 0.0);
    }
  }
  // The named routines are the schemes above.
  ImageF fx(w, h), fy(w, h), bx(w, h), by(w, h), cx(w, h), cy(w, h);
  DifferentiateForwardNegated(ramp, fx, fy, 0);
  DifferentiateBackwardNegated(ramp, bx, by, 0);
  DifferentiateCentral(ramp, cx, cy, 0);
  EXPECT_EQ(At(fx, w - 1, 2), -3.0f);
  EXPECT_EQ(At(by, 3, 0), -5.0f);
  EXPECT_EQ(At(cx, 0, 4), 3.0f);
}

// On a random picture: forward-negated f(x) - f(x+1), backward-negated f(x-1) - f(x) per sample,
// with the copied border column/row; away from the borders <G f, g> = <f, N g> with N the
// backward-negated divergence (the pairing the increment solver relies on).
TEST(AltDifferencesTest, RandomPictureAndAdjointPairing) {
  cv::RNG rng(5);
  const int w = 9;
  const int h = 7;
  const ImageF f = alt_test::Uniform(rng, w, h, -4, 4);
  ImageF gx(w, h), gy(w, h), nx(w, h), ny(w, h);
  DifferentiateForwardNegated(f, gx, gy, 0);
  DifferentiateBackwardNegated(f, nx, ny, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int xf = x < w - 1 ? x : w - 2;
      const int yf = y < h - 1 ? y : h - 2;
      EXPECT_EQ(At(gx, x, y), At(f, xf, y) - At(f, xf + 1, y));
      EXPECT_EQ(At(gy, x, y), At(f, x, yf) - At(f, x, yf + 1));
      const int xb = x > 0 ? x : 1;
      const int yb = y > 0 ? y : 1;
      EXPECT_EQ(At(nx, x, y), At(f, xb - 1, y) - At(f, xb, y));
      EXPECT_EQ(At(ny, x, y), At(f, x, yb - 1) - At(f, x, yb));
    }
  }
  // Adjoint pairing in x on functions vanishing near the borders: sum g * Gx(f) = sum f * Nx(g)
  // with Nx(g) = g(x-1) - g(x) ... and Gx(f) = f(x) - f(x+1): the pair is G^T = -N.
  ImageF fi(w, h), gi(w, h);
  for (int y = 2; y < h - 2; ++y) {
    for (int x = 2; x < w - 2; ++x) {
      fi.Mat().at<float>(y, x) = At(f, x, y);
      gi.Mat().at<float>(y, x) = At(f, w - 1 - x, h - 1 - y);
    }
  }
  ImageF gfx(w, h), gfy(w, h), ngx(w, h), ngy(w, h);
  DifferentiateForwardNegated(fi, gfx, gfy, 0);
  DifferentiateBackwardNegated(gi, ngx, ngy, 0);
  EXPECT_NEAR(gi.Mat().dot(gfx.Mat()), -fi.Mat().dot(ngx.Mat()), 1e-3);
  EXPECT_NEAR(gi.Mat().dot(gfy.Mat()), -fi.Mat().dot(ngy.Mat()), 1e-3);
}

// The determinant rule: det = A12^2 - a11' a22', |det| < 0.01f becomes +-0.01 by its sign and
// 0 becomes -0.01.
TEST(AltInverseDeterminantTest, RegularisationAndNeighbourCounts) {
  AltLevelRecord rec;
  rec.A11 = FloatImageFromRows({{0.0f, 1.0f}, {0.02f, 3.0f}});
  rec.A22 = FloatImageFromRows({{0.0f, -0.005f}, {1.0f, 0.5f}});
  rec.A12 = FloatImageFromRows({{0.0f, 0.0f}, {0.0f, 2.0f}});
  rec.InvDet = ImageF(2, 2);
  rec.Alpha = 0.0;
  ComputeInverseDeterminant(rec);
  EXPECT_EQ(At(rec.InvDet, 0, 0), -100.0f);  // det 0
  EXPECT_EQ(At(rec.InvDet, 1, 0), 100.0f);   // det 0.005
  EXPECT_EQ(At(rec.InvDet, 0, 1), -50.0f);   // det -0.02 kept
  EXPECT_EQ(At(rec.InvDet, 1, 1), 1.0f / 2.5f);

  // Zero coefficients, Alpha 1, Hx 2, Hy 1: a 3 x 3 corner has one horizontal and one vertical
  // neighbour (a' = 0.25 + 1), an edge middle two horizontal and one vertical, the centre four.
  rec.A11 = ImageF(3, 3);
  rec.A12 = ImageF(3, 3);
  rec.A22 = ImageF(3, 3);
  rec.InvDet = ImageF(3, 3);
  rec.Alpha = 1.0;
  rec.Hx = 2.0;
  ComputeInverseDeterminant(rec);
  EXPECT_FLOAT_EQ(At(rec.InvDet, 0, 0), static_cast<float>(-1.0 / (1.25 * 1.25)));
  EXPECT_FLOAT_EQ(At(rec.InvDet, 1, 0), static_cast<float>(-1.0 / (1.5 * 1.5)));
  EXPECT_FLOAT_EQ(At(rec.InvDet, 1, 1), static_cast<float>(-1.0 / (2.5 * 2.5)));
}

// The operator kernels against the operator's formula evaluated in double, for the plain and the
// flow-coupled forms, on grids with unequal spacings.
TEST(AltOperatorTest, KernelsMatchTheOperatorFormula) {
  cv::RNG rng(11);
  const int w = 13;
  const int h = 8;
  AltLevelRecord rec = RandomRecord(rng, w, h, 1.7);
  rec.Hx = 1.5;
  rec.Hy = 0.75;
  const FlowField x = UniformField(rng, w, h, -2, 2);
  const FlowField flow = UniformField(rng, w, h, -3, 3);
  const FlowField r = UniformField(rng, w, h, -1, 1);
  FlowField out = ZeroField(w, h);

  ComputeLinearResidual(rec, x, r, out);
  FlowField want = ReferenceOperator(rec, nullptr, x);
  cv::subtract(r.U.Mat(), want.U.Mat(), want.U.Mat());
  cv::subtract(r.V.Mat(), want.V.Mat(), want.V.Mat());
  EXPECT_LT(MaxAbsDiff(out, want), 1e-4);

  ApplyLinearOperatorWithFlow(rec, flow, x, out);
  want = ReferenceOperator(rec, &flow, x);
  EXPECT_LT(MaxAbsDiff(out, want), 1e-4);

  ComputeLinearResidualWithFlow(rec, flow, x, r, out);
  cv::subtract(r.U.Mat(), want.U.Mat(), want.U.Mat());
  cv::subtract(r.V.Mat(), want.V.Mat(), want.V.Mat());
  EXPECT_LT(MaxAbsDiff(out, want), 1e-4);
}

// Kernel consistency per family: an exact solution is a fixed point of the sweep and has zero
// residual; repeated sweeps from zero drive the matching operator's residual down.
TEST(AltRelaxationTest, SweepsSolveTheMatchingOperator) {
  struct Family {
    const char* name;
    bool with_flow;
  };
  for (const Family& family : {Family{"plain", false}, Family{"with flow", true}}) {
    SCOPED_TRACE(family.name);
    cv::RNG rng(23);
    const int w = 17;
    const int h = 11;
    AltLevelRecord rec = RandomRecord(rng, w, h, 2.0);
    rec.Hx = 1.25;
    ComputeInverseDeterminant(rec);
    const FlowField flow = UniformField(rng, w, h, -2, 2);
    const FlowField* f = family.with_flow ? &flow : nullptr;
    auto sweep = [&](FlowField& x, const FlowField& r) {
      if (family.with_flow) {
        RelaxRedBlackWithFlow(rec, flow, x, r);
      } else {
        RelaxRedBlack(rec, x, r);
      }
    };
    auto residual = [&](const FlowField& x, const FlowField& r) {
      FlowField out = ZeroField(w, h);
      if (family.with_flow) {
        ComputeLinearResidualWithFlow(rec, flow, x, r, out);
      } else {
        ComputeLinearResidual(rec, x, r, out);
      }
      return MaxAbs(out);
    };

    const FlowField exact = UniformField(rng, w, h, -1, 1);
    const FlowField r = ReferenceOperator(rec, f, exact);
    EXPECT_LT(residual(exact, r), 1e-4);
    FlowField x = CloneField(exact);
    sweep(x, r);
    EXPECT_LT(MaxAbsDiff(x, exact), 1e-4);

    FlowField y = ZeroField(w, h);
    const double start = residual(y, r);
    for (int i = 0; i < 300; ++i) sweep(y, r);
    EXPECT_LT(residual(y, r), 1e-4 * start);
    EXPECT_LT(MaxAbsDiff(y, exact), 1e-3);
  }
}

// The divergence form is the flow form with the fields' backward-negated divergence, weighted
// Alpha / H, moved into the right-hand side: R' = R + (Alpha/Hx) Nx(Fx) + (Alpha/Hy) Ny(Fy)
// with Nx(g)(x) = g(x-1) - g(x) where the left (upper) neighbour exists, 0 on the first column.
TEST(AltRelaxationTest, DivergenceFormMovesTheFieldsIntoTheRightHandSide) {
  cv::RNG rng(31);
  const int w = 9;
  const int h = 6;
  AltLevelRecord rec = RandomRecord(rng, w, h, 1.5);
  rec.Hx = 2.0;
  rec.Hy = 0.5;
  ComputeInverseDeterminant(rec);
  rec.FieldUx = alt_test::Uniform(rng, w, h, -1, 1);
  rec.FieldUy = alt_test::Uniform(rng, w, h, -1, 1);
  rec.FieldVx = alt_test::Uniform(rng, w, h, -1, 1);
  rec.FieldVy = alt_test::Uniform(rng, w, h, -1, 1);
  const FlowField flow = UniformField(rng, w, h, -2, 2);
  const FlowField r = UniformField(rng, w, h, -1, 1);
  FlowField shifted = CloneField(r);
  const double kx = rec.Alpha / rec.Hx;
  const double ky = rec.Alpha / rec.Hy;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double du = 0, dv = 0;
      if (x > 0) {
        du += kx * (At(rec.FieldUx, x - 1, y) - At(rec.FieldUx, x, y));
        dv += kx * (At(rec.FieldVx, x - 1, y) - At(rec.FieldVx, x, y));
      }
      if (y > 0) {
        du += ky * (At(rec.FieldUy, x, y - 1) - At(rec.FieldUy, x, y));
        dv += ky * (At(rec.FieldVy, x, y - 1) - At(rec.FieldVy, x, y));
      }
      shifted.U.Mat().at<float>(y, x) += static_cast<float>(du);
      shifted.V.Mat().at<float>(y, x) += static_cast<float>(dv);
    }
  }
  FlowField a = UniformField(rng, w, h, -1, 1);
  FlowField b = CloneField(a);
  for (int i = 0; i < 3; ++i) {
    RelaxRedBlackWithDivergence(rec, flow, a, r);
    RelaxRedBlackWithFlow(rec, flow, b, shifted);
  }
  EXPECT_LT(MaxAbsDiff(a, b), 1e-4);
}

// Red-black order on a 2 x 2 grid: pass 0 updates (0,0) and (1,1) from the old odd values, pass
// 1 updates (1,0) and (0,1) from the new even values. With zero coefficients, Alpha 1 and R 0
// each pixel becomes the mean of its two neighbours (InvDet = -1/4, a' = 2).
TEST(AltRelaxationTest, RedBlackVisitingOrderOnTwoByTwo) {
  AltLevelRecord rec;
  rec.A11 = ImageF(2, 2);
  rec.A12 = ImageF(2, 2);
  rec.A22 = ImageF(2, 2);
  rec.InvDet = ImageF(2, 2);
  rec.Alpha = 1.0;
  ComputeInverseDeterminant(rec);
  FlowField x = ZeroField(2, 2);
  x.U = FloatImageFromRows({{1.0f, 2.0f}, {4.0f, 8.0f}});
  const FlowField r = ZeroField(2, 2);
  RelaxRedBlack(rec, x, r);
  const float u00 = (2.0f + 4.0f) / 2;  // pass 0, old odd values
  const float u11 = (2.0f + 4.0f) / 2;  // pass 0
  const float u10 = (u00 + u11) / 2;    // pass 1, new even values
  const float u01 = (u00 + u11) / 2;
  EXPECT_FLOAT_EQ(At(x.U, 0, 0), u00);
  EXPECT_FLOAT_EQ(At(x.U, 1, 1), u11);
  EXPECT_FLOAT_EQ(At(x.U, 1, 0), u10);
  EXPECT_FLOAT_EQ(At(x.U, 0, 1), u01);
  EXPECT_EQ(MaxAbs(FlowField{x.V, x.V}), 0.0);
}

// Area resampling under all its names: 4 x 2 into 2 x 1 gives the 2 x 2 block means; the
// addition adds both components.
TEST(AltResizeTest, AreaResamplersAndFieldAddition) {
  const ImageF src = FloatImageFromRows({{1, 3, 10, 20}, {5, 7, 30, 40}});
  for (auto resize : {&ResizeImageAreaAlt, &ResizeImageAreaAltCopy}) {
    ImageF dst(2, 1);
    resize(src, dst);
    EXPECT_FLOAT_EQ(At(dst, 0, 0), 4.0f);
    EXPECT_FLOAT_EQ(At(dst, 1, 0), 25.0f);
  }
  for (auto resize :
       {&ResizeFlowFieldAreaAlt, &ResizeFlowFieldAreaAltCopy, &ResizeFlowFieldAreaAltCopy2}) {
    FlowField dst = ZeroField(2, 1);
    resize(FlowField{src, src.Clone()}, dst);
    EXPECT_FLOAT_EQ(At(dst.U, 1, 0), 25.0f);
    EXPECT_FLOAT_EQ(At(dst.V, 0, 0), 4.0f);
  }
  FlowField b{FilledImage(2, 2, 1.0f), FilledImage(2, 2, 2.0f)};
  AddFlowFieldAlt(FlowField{FilledImage(2, 2, 0.5f), FilledImage(2, 2, -3.0f)}, b);
  EXPECT_FLOAT_EQ(At(b.U, 1, 1), 1.5f);
  EXPECT_FLOAT_EQ(At(b.V, 0, 1), -1.0f);
}

}  // namespace
