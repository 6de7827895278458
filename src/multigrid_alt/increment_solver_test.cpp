#include "multigrid_alt/increment_solver.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>

#include "multigrid_alt/alt_test_fixtures.h"
#include "testing/fixtures.h"

namespace {

using alt_test::ConsistentTerms;
using alt_test::MaxAbsDiff;
using alt_test::ZeroField;

// The harness's weights with both terms on.
SolverParams HarnessParams() {
  SolverParams p;
  p.DataWeight = 0.1;
  p.GradientWeight = 0.5;
  p.SmoothWeight = 2.0;
  p.BrightnessOn = 1;
  p.GradientOn = 1;
  return p;
}

using Solver = void (*)(const SolverParams&, const AltDataTermRecord&, const ImageF&, const ImageF&,
                        FlowField&);

// Every solver of the family finds the increment that zeroes all data terms on a constant flow
// (there the total variation of u + du is zero too, so nothing pulls it away).
TEST(SolveIncrementAltTest, EverySolverFindsTheConsistentIncrement) {
  struct Case {
    const char* name;
    Solver solve;
  };
  const Case cases[] = {{"bregman", &SolveIncrementAlt},
                        {"variant A", &SolveIncrementAltVariantA},
                        {"variant B", &SolveIncrementAltVariantB},
                        {"continuation", &SolveIncrementAltContinuation}};
  const int w = 28;
  const int h = 20;
  cv::RNG rng(4);
  const AltDataTermRecord terms = ConsistentTerms(rng, w, h, 0.7f, -0.4f);
  const ImageF u = FilledImage(w, h, 3.0f);
  const ImageF v = FilledImage(w, h, -1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowField inc = ZeroField(w, h);
    testing::internal::CaptureStdout();
    c.solve(HarnessParams(), terms, u, v, inc);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(cv::mean(inc.U.Mat())[0], 0.7, 0.01);
    EXPECT_NEAR(cv::mean(inc.V.Mat())[0], -0.4, 0.01);
    EXPECT_LT(cv::norm(inc.U.Mat() - 0.7f, cv::NORM_L1) / (w * h), 0.02);
  }
}

// The continuation solver runs nine outer iterations of eleven inner ones and says so.
TEST(SolveIncrementAltTest, ContinuationReportsItsIterationCounts) {
  cv::RNG rng(6);
  const AltDataTermRecord terms = ConsistentTerms(rng, 12, 10, 0.2f, 0.1f);
  const ImageF zero(12, 10);
  FlowField inc = ZeroField(12, 10);
  testing::internal::CaptureStdout();
  SolveIncrementAltContinuation(HarnessParams(), terms, zero, zero, inc);
  const std::string out = testing::internal::GetCapturedStdout();
  std::string want;
  for (int i = 0; i < 9; ++i) want += "Inner 11\n";
  want += "Outter 9\n";
  EXPECT_EQ(out, want);
}

// With both terms off the increment is driven by the smoothness alone: a zero flow stays put,
// and a noisy flow loses total variation.
TEST(SolveIncrementAltTest, WithoutDataTermsOnlyTheSmoothnessActs) {
  const int w = 24;
  const int h = 18;
  SolverParams params = HarnessParams();
  params.BrightnessOn = 0;
  params.GradientOn = 0;
  AltDataTermRecord terms;
  const ImageF zero(w, h);
  FlowField still = ZeroField(w, h);
  SolveIncrementAlt(params, terms, zero, zero, still);
  EXPECT_EQ(MaxAbs(still), 0.0);

  cv::RNG rng(12);
  const ImageF u = alt_test::Uniform(rng, w, h, -1, 1);
  const ImageF v = alt_test::Uniform(rng, w, h, -1, 1);
  FlowField inc = ZeroField(w, h);
  SolveIncrementAlt(params, terms, u, v, inc);
  auto total_variation = [&](const ImageF& a, const ImageF& b) {
    ImageF ax(w, h), ay(w, h), bx(w, h), by(w, h);
    DifferentiateForwardNegated(a, ax, ay, 0);
    DifferentiateForwardNegated(b, bx, by, 0);
    cv::Mat sum = ax.Mat().mul(ax.Mat()) + ay.Mat().mul(ay.Mat()) + bx.Mat().mul(bx.Mat()) +
                  by.Mat().mul(by.Mat());
    cv::sqrt(sum, sum);
    return cv::sum(sum)[0];
  };
  cv::Mat uu = u.Mat() + inc.U.Mat();
  cv::Mat vv = v.Mat() + inc.V.Mat();
  ImageF total_u, total_v;
  total_u.Attach(uu);
  total_v.Attach(vv);
  EXPECT_LT(total_variation(total_u, total_v), 0.5 * total_variation(u, v));
}

// The edge weight scales the smoothness threshold only with Anisotropic set: a weight of 1
// everywhere changes nothing, a weight of 0.25 changes the result; without Anisotropic the
// weight is not read.
TEST(SolveIncrementAltTest, EdgeWeightScalesTheSmoothnessThreshold) {
  const int w = 20;
  const int h = 16;
  cv::RNG rng(21);
  AltDataTermRecord terms = ConsistentTerms(rng, w, h, 0.3f, 0.2f);
  const ImageF u = alt_test::Uniform(rng, w, h, -0.5f, 0.5f);
  const ImageF v = alt_test::Uniform(rng, w, h, -0.5f, 0.5f);
  auto solve = [&](int anisotropic, float edge) {
    SolverParams params = HarnessParams();
    params.Anisotropic = anisotropic;
    terms.EdgeWeight = FilledImage(w, h, edge);
    FlowField inc = ZeroField(w, h);
    SolveIncrementAlt(params, terms, u, v, inc);
    return inc;
  };
  const FlowField plain = solve(0, 0.25f);
  EXPECT_EQ(MaxAbsDiff(plain, solve(1, 1.0f)), 0.0);
  EXPECT_GT(MaxAbsDiff(plain, solve(1, 0.25f)), 1e-3);
}

}  // namespace
