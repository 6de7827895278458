#include "multigrid_alt/linear_multigrid.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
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

double ResidualNorm(const AltLevelRecord& rec, const FlowField& x, const FlowField& r) {
  FlowField out = ZeroField(x.U.Width(), x.U.Height());
  ComputeLinearResidual(rec, x, r, out);
  return MaxAbs(out);
}

// Smooth random right-hand side (the kind a data term produces).
FlowField SmoothField(cv::RNG& rng, int w, int h, float amplitude) {
  FlowField f = UniformField(rng, w, h, -amplitude, amplitude);
  cv::GaussianBlur(f.U.Mat(), f.U.Mat(), cv::Size(0, 0), 2.0);
  cv::GaussianBlur(f.V.Mat(), f.V.Mat(), cv::Size(0, 0), 2.0);
  return f;
}

// Grid sizes and spacings of the hierarchy: halving with truncation, spacing the true size ratio.
TEST(AltMultigridListsTest, GridSizesAndSpacings) {
  struct Grid {
    int w;
    int h;
    double hx;
    double hy;
  };
  struct Case {
    int w;
    int h;
    std::vector<Grid> grids;  // coarsest first
  };
  const Case cases[] = {
      {16, 12, {{4, 3, 4.0, 4.0}, {8, 6, 2.0, 2.0}, {16, 12, 1.0, 1.0}}},
      {17, 9, {{4, 2, 4.25, 4.5}, {8, 4, 2.125, 2.25}, {17, 9, 1.0, 1.0}}},
      {3, 40, {{3, 40, 1.0, 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    cv::RNG rng(1);
    AltLevelRecord finest = RandomRecord(rng, c.w, c.h, 1.0);
    FlowField x = ZeroField(c.w, c.h);
    const FlowField r = UniformField(rng, c.w, c.h, -1, 1);
    AltMultigridLists lists;
    BuildAltMultigridLists(finest, nullptr, x, r, false, &lists);
    ASSERT_EQ(lists.GridCount(), static_cast<int>(c.grids.size()));
    for (int i = 0; i < lists.GridCount(); ++i) {
      EXPECT_EQ(lists.records[i].A11.Width(), c.grids[i].w);
      EXPECT_EQ(lists.records[i].A11.Height(), c.grids[i].h);
      EXPECT_EQ(lists.records[i].Hx, c.grids[i].hx);
      EXPECT_EQ(lists.records[i].Hy, c.grids[i].hy);
      EXPECT_EQ(lists.x[i].U.Width(), c.grids[i].w);
      EXPECT_EQ(lists.r[i].V.Height(), c.grids[i].h);
    }
    EXPECT_TRUE(lists.x.back().U.SharesWith(x.U));
    EXPECT_TRUE(lists.records.back().InvDet.SharesWith(finest.InvDet));
  }
}

// The multigrid solve agrees with a converged single-grid solve: repeated V-cycles (and
// W-cycles) reach the solution of thousands of plain sweeps, and one cycle reduces the residual
// far more than one sweep does.
TEST(SolveLinearMultigridTest, AgreesWithConvergedSingleGridSolve) {
  cv::RNG rng(42);
  const int w = 48;
  const int h = 36;
  AltLevelRecord rec = RandomRecord(rng, w, h, 20.0, 1.0f, 0.05f);
  const FlowField r = SmoothField(rng, w, h, 5.0f);

  FlowField reference = ZeroField(w, h);
  for (int i = 0; i < 20000; ++i) RelaxRedBlack(rec, reference, r);
  const double start = ResidualNorm(rec, reference, r) + MaxAbs(r);
  ASSERT_LT(ResidualNorm(rec, reference, r), 1e-4 * MaxAbs(r));

  for (int cycles : {1, 2}) {
    SCOPED_TRACE("cycles " + std::to_string(cycles));
    FlowField x = ZeroField(w, h);
    SolveLinearMultigrid(rec, x, r, cycles);
    const double after_one = ResidualNorm(rec, x, r);
    FlowField swept = ZeroField(w, h);
    RelaxRedBlack(rec, swept, r);
    RelaxRedBlack(rec, swept, r);
    EXPECT_LT(after_one, 0.5 * ResidualNorm(rec, swept, r));
    for (int i = 0; i < 40; ++i) SolveLinearMultigrid(rec, x, r, cycles);
    EXPECT_LT(ResidualNorm(rec, x, r), 1e-4 * start);
    EXPECT_LT(MaxAbsDiff(x, reference), 1e-3 * MaxAbs(reference));
  }
}

// Edge cases: a grid too small to coarsen is zeroed and swept twice; R = 0 and X = 0 stay 0; the
// named cycle on caller lists is the cycle the solve runs.
TEST(SolveLinearMultigridTest, SmallGridsZeroProblemsAndCallerLists) {
  cv::RNG rng(3);
  AltLevelRecord thin = RandomRecord(rng, 3, 40, 1.0);
  const FlowField r = UniformField(rng, 3, 40, -1, 1);
  FlowField x = UniformField(rng, 3, 40, -5, 5);
  SolveLinearMultigrid(thin, x, r, 1);
  FlowField want = ZeroField(3, 40);
  RelaxRedBlack(thin, want, r);
  RelaxRedBlack(thin, want, r);
  EXPECT_EQ(MaxAbsDiff(x, want), 0.0);

  AltLevelRecord rec = RandomRecord(rng, 20, 14, 2.0);
  FlowField zero = ZeroField(20, 14);
  SolveLinearMultigrid(rec, zero, ZeroField(20, 14), 2);
  EXPECT_EQ(MaxAbs(zero), 0.0);

  const FlowField rhs = UniformField(rng, 20, 14, -1, 1);
  FlowField a = UniformField(rng, 20, 14, -1, 1);
  FlowField b = CloneField(a);
  SolveLinearMultigrid(rec, a, rhs, 2);
  AltMultigridLists lists;
  BuildAltMultigridLists(rec, nullptr, b, rhs, false, &lists);
  RunLinearMultigridCycle(lists.GridCount() - 1, lists.records, lists.x, lists.r, lists.residuals,
                          1, 1, 2);
  EXPECT_EQ(MaxAbsDiff(a, b), 0.0);
}

// Field images travel down the hierarchy only when they exist.
TEST(RestrictAltLevelRecordTest, CoefficientsAndOptionalFields) {
  AltLevelRecord fine, coarse;
  const ImageF block = FloatImageFromRows({{1, 3, 10, 20}, {5, 7, 30, 40}});
  fine.A11 = block;
  fine.A12 = block;
  fine.A22 = FilledImage(4, 2, 6.0f);
  coarse.A11 = ImageF(2, 1);
  coarse.A12 = ImageF(2, 1);
  coarse.A22 = ImageF(2, 1);
  RestrictAltLevelRecord(fine, coarse);
  EXPECT_FLOAT_EQ(At(coarse.A12, 1, 0), 25.0f);
  EXPECT_FLOAT_EQ(At(coarse.A22, 0, 0), 6.0f);
  EXPECT_TRUE(coarse.FieldUx.Empty());

  fine.FieldUx = fine.FieldUy = fine.FieldVx = block;
  fine.FieldVy = FilledImage(4, 2, -2.0f);
  coarse.FieldUx = ImageF(2, 1);
  coarse.FieldUy = ImageF(2, 1);
  coarse.FieldVx = ImageF(2, 1);
  coarse.FieldVy = ImageF(2, 1);
  RestrictAltLevelRecord(fine, coarse);
  EXPECT_FLOAT_EQ(At(coarse.FieldUx, 0, 0), 4.0f);
  EXPECT_FLOAT_EQ(At(coarse.FieldVy, 1, 0), -2.0f);
}

// The solves from weighted term coefficients recover the increment that zeroes every data term
// on a constant flow (no smoothness force): the single-grid solve in its 50 sweeps, the
// flow-coupled multigrid in repeated calls of its single V-cycle.
TEST(SolveLinearFromTermsTest, SingleGridAndFlowCoupledMultigridFindTheIncrement) {
  cv::RNG rng(8);
  const int w = 24;
  const int h = 18;
  const AltDataTermRecord terms = alt_test::ConsistentTerms(rng, w, h, 0.7f, -0.4f);
  SolverParams params;
  params.DataWeight = 0.3;
  params.GradientWeight = 1.2;
  params.SmoothWeight = 2.0;
  params.BrightnessOn = 1;
  params.GradientOn = 1;
  const ImageF u = FilledImage(w, h, 1.5f);
  const ImageF v = FilledImage(w, h, -2.0f);

  FlowField single = ZeroField(w, h);
  SolveLinearSingleGrid(params, terms, u, v, single);
  FlowField coupled = ZeroField(w, h);
  for (int i = 0; i < 30; ++i) SolveLinearMultigridFromCoefficients(params, terms, u, v, coupled);
  for (const FlowField* x : {&single, &coupled}) {
    EXPECT_NEAR(cv::mean(x->U.Mat())[0], 0.7, 1e-3);
    EXPECT_NEAR(cv::mean(x->V.Mat())[0], -0.4, 1e-3);
    EXPECT_LT(cv::norm(x->U.Mat() - 0.7f, cv::NORM_INF), 1e-2);
  }
}

// The flow-coupled chain on a constant flow is the plain chain (the smoothness sees no flow
// differences); on a single grid the full-approximation cycle is the zeroed flow-coupled solve.
TEST(SolveLinearMultigridTest, FlowCoupledCyclesReduceToThePlainOnes) {
  cv::RNG rng(17);
  const int w = 30;
  const int h = 22;
  AltLevelRecord rec = RandomRecord(rng, w, h, 5.0);
  const FlowField r = SmoothField(rng, w, h, 3.0f);
  const ImageF u = FilledImage(w, h, 2.25f);
  const ImageF v = FilledImage(w, h, -1.5f);
  FlowField plain = ZeroField(w, h);
  FlowField coupled = ZeroField(w, h);
  for (int i = 0; i < 3; ++i) {
    SolveLinearMultigrid(rec, plain, r, 1);
    SolveLinearMultigridWithFlow(rec, u, v, coupled, r, 2);
  }
  EXPECT_LT(MaxAbsDiff(plain, coupled), 1e-4 * MaxAbs(plain));

  const FlowField flow{u, v};
  FlowField by_lists = ZeroField(w, h);
  AltMultigridLists lists;
  BuildAltMultigridLists(rec, &flow, by_lists, r, false, &lists);
  RunLinearMultigridCycleWithFlow(lists.GridCount() - 1, lists.records, lists.flows, lists.x,
                                  lists.r, lists.residuals, 1, 1, 1);
  FlowField by_solve = ZeroField(w, h);
  SolveLinearMultigridWithFlow(rec, u, v, by_solve, r, 0);
  EXPECT_EQ(MaxAbsDiff(by_lists, by_solve), 0.0);

  AltLevelRecord small = RandomRecord(rng, 3, 5, 1.0);
  const FlowField small_flow = UniformField(rng, 3, 5, -1, 1);
  const FlowField small_r = UniformField(rng, 3, 5, -1, 1);
  FlowField fas = UniformField(rng, 3, 5, -1, 1);
  AltMultigridLists small_lists;
  BuildAltMultigridLists(small, &small_flow, fas, small_r, true, &small_lists);
  ASSERT_EQ(small_lists.GridCount(), 1);
  RunLinearMultigridCycleWithFlowAlt(0, small_lists.records, small_lists.flows, small_lists.x,
                                     small_lists.r, small_lists.residuals, small_lists.corrections,
                                     2, 1, 1);
  FlowField want = ZeroField(3, 5);
  for (int i = 0; i < 3; ++i) RelaxRedBlackWithFlow(small, small_flow, want, small_r);
  EXPECT_EQ(MaxAbsDiff(fas, want), 0.0);
}

// On a varying flow the flow-coupled chain still converges to the solution of L_F(X) = R that
// thousands of flow-coupled sweeps reach: its coarse grids solve the linear correction equation
// and do not add the flow's own smoothness force a second time.
TEST(SolveLinearMultigridTest, FlowCoupledSolveConvergesOnAVaryingFlow) {
  cv::RNG rng(42);
  const int w = 48;
  const int h = 36;
  AltLevelRecord rec = RandomRecord(rng, w, h, 20.0, 1.0f, 0.05f);
  const FlowField r = UniformField(rng, w, h, -5, 5);
  FlowField flow = SmoothField(rng, w, h, 3.0f);
  flow.U.Mat() *= 10;
  FlowField reference = ZeroField(w, h);
  for (int i = 0; i < 5000; ++i) RelaxRedBlackWithFlow(rec, flow, reference, r);
  FlowField x = ZeroField(w, h);
  for (int i = 0; i < 40; ++i) SolveLinearMultigridWithFlow(rec, flow.U, flow.V, x, r, 0);
  FlowField residual = ZeroField(w, h);
  ComputeLinearResidualWithFlow(rec, flow, x, r, residual);
  EXPECT_LT(MaxAbs(residual), 1e-3 * MaxAbs(r));
  EXPECT_LT(MaxAbsDiff(x, reference), 1e-3 * MaxAbs(reference));
}

// The full-approximation cycle forms the coarse right-hand side as L_F(restricted X) plus the
// restricted residual: with X exact (zero residual) and pre = post = 0 on two grids the coarse
// R is L_F of the restricted X.
TEST(SolveLinearMultigridTest, FullApproximationCoarseRightHandSide) {
  cv::RNG rng(29);
  const int w = 8;
  const int h = 6;
  AltLevelRecord rec = RandomRecord(rng, w, h, 1.0);
  const FlowField flow = UniformField(rng, w, h, -1, 1);
  const FlowField exact = UniformField(rng, w, h, -1, 1);
  const FlowField r = ReferenceOperator(rec, &flow, exact);
  FlowField x = CloneField(exact);
  AltMultigridLists lists;
  BuildAltMultigridLists(rec, &flow, x, r, true, &lists);
  ASSERT_EQ(lists.GridCount(), 2);
  RunLinearMultigridCycleWithFlowAlt(1, lists.records, lists.flows, lists.x, lists.r,
                                     lists.residuals, lists.corrections, 0, 0, 1);
  FlowField restricted = ZeroField(w / 2, h / 2);
  ResizeFlowFieldAreaAlt(exact, restricted);
  const FlowField want = ReferenceOperator(lists.records[0], &lists.flows[0], restricted);
  EXPECT_LT(MaxAbsDiff(lists.r[0], want), 1e-3);
}

}  // namespace
