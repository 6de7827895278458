/*
 * Tests for the optimizer and its helpers. The optimizer must bring the Rosenbrock cost from
 * (-1.2, 1) to its minimum within 50 damped steps, and a quadratic bowl must show that the final
 * undamped step alone is enough when no damped step runs. Further tests check that the default
 * terminator compares strictly, that OptVector and OptMatrix handle empty sizes and do their
 * arithmetic, and that SolveSymmetricLDLT matches OpenCV's LU solve while refusing tiny pivots and
 * non-square matrices.
 */
#include "segmentation/optimizer_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

namespace {

// f(x, y) = r1^2 + r2^2 with r1 = 1 - x, r2 = 10 (y - x^2) (Rosenbrock), with the Gauss-Newton
// Hessian 2 J^T J. Minimum 0 at (1, 1). Counts its evaluations.
class Rosenbrock : public ZAnyScaleFunction {
 public:
  int values = 0;
  double Value(const OptVector& p) override {
    ++values;
    const double r1 = 1.0 - p.At(0), r2 = 10.0 * (p.At(1) - p.At(0) * p.At(0));
    return r1 * r1 + r2 * r2;
  }
  void Gradient(const OptVector& p, OptVector& out) override {
    const double x = p.At(0), r1 = 1.0 - x, r2 = 10.0 * (p.At(1) - x * x);
    out = OptVector(2);
    // d(r1^2)/dx = -2 r1 and d(r2^2)/dx = 2 r2 (-20 x), which gives 2 (-r1 - 20 x r2).
    out.At(0) = 2.0 * (-r1 - 20.0 * x * r2);
    out.At(1) = 2.0 * 10.0 * r2;
  }
  void Hessian(const OptVector& p, OptMatrix& out) override {
    const double x = p.At(0);
    out.Resize(2, 2);
    // With J = [[-1, 0], [-20x, 10]], J^T J = [[1 + 400 x^2, -200 x], [-200 x, 100]], and each
    // entry is doubled here.
    out.At(0, 0) = 2.0 * (1.0 + 400.0 * x * x);
    out.At(0, 1) = out.At(1, 0) = 2.0 * (-200.0 * x);
    out.At(1, 1) = 2.0 * 100.0;
  }
};

// f(p) = |p - c|^2 over three parameters: a quadratic with an exact Newton step.
class Bowl : public ZAnyScaleFunction {
 public:
  int values = 0;
  // From the zero start the cost is 2.25 + 4 + 0.0625 = 6.3125.
  const double c[3] = {1.5, -2.0, 0.25};
  double Value(const OptVector& p) override {
    ++values;
    double s = 0.0;
    for (int i = 0; i < 3; ++i) s += (p.At(i) - c[i]) * (p.At(i) - c[i]);
    return s;
  }
  void Gradient(const OptVector& p, OptVector& out) override {
    out = OptVector(3);
    for (int i = 0; i < 3; ++i) out.At(i) = 2.0 * (p.At(i) - c[i]);
  }
  void Hessian(const OptVector&, OptMatrix& out) override {
    out.Resize(3, 3);
    for (int i = 0; i < 3; ++i) out.At(i, i) = 2.0;
  }
};

class AlwaysStop : public ZOptimizerTerminator {
 public:
  bool Check() override { return true; }
};

TEST(OptimizerLMTest, ReachesTheRosenbrockMinimum) {
  ZOptimizerLM optimizer;
  optimizer.SetMaxIterations(50);
  Rosenbrock f;
  OptVector p(2);
  p.At(0) = -1.2;
  p.At(1) = 1.0;
  double cost = -1.0;
  ASSERT_TRUE(optimizer.Optimize(f, p, cost));
  EXPECT_NEAR(p.At(0), 1.0, 1e-6);
  EXPECT_NEAR(p.At(1), 1.0, 1e-6);
  EXPECT_NEAR(cost, 0.0, 1e-12);
  // There is one evaluation at the start, one per damped iteration (50) and one for the final
  // step, so at most 52.
  EXPECT_LE(f.values, 50 + 2);
}

// With no damped step (max iterations 0, or a terminator that always stops) only the final
// undamped step runs: two evaluations after the start, and a quadratic lands on its minimum.
TEST(OptimizerLMTest, FinalUndampedStepAlone) {
  for (const bool by_terminator : {false, true}) {
    SCOPED_TRACE(by_terminator);
    ZOptimizerLM optimizer;
    AlwaysStop stop;
    if (by_terminator) {
      optimizer.SetTerminator(&stop);
    } else {
      optimizer.SetMaxIterations(0);
    }
    Bowl f;
    OptVector p(3);
    double cost = -1.0;
    ASSERT_TRUE(optimizer.Optimize(f, p, cost));
    // With the terminator there are three evaluations: the start, iteration 0's trial (Check then
    // breaks) and the final step. With 0 iterations there are two: the start and the final step.
    EXPECT_EQ(f.values, by_terminator ? 3 : 2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.At(i), f.c[i], 1e-12);
    EXPECT_NEAR(cost, 0.0, 1e-20);
  }
}

TEST(OptimizerLMTest, DefaultTerminatorComparesStrictly) {
  ZDefOptimizerTerminator t;
  // 1 + 1e-20 rounds to exactly 1.0 in double, so the difference is 0, which is below 1e-20.
  double best = 1.0, trial = 1.0 + 1e-20;
  t.Bind(nullptr, &best, &trial, nullptr);
  EXPECT_TRUE(t.Check());
  t.SetEpsilon(0.5);
  trial = 1.5;
  EXPECT_FALSE(t.Check());  // |1 - 1.5| is not < 0.5
  trial = 1.25;
  EXPECT_TRUE(t.Check());
}

TEST(OptVectorTest, EmptyAndArithmetic) {
  // Zero and negative sizes both give a count of 0 and a null Data().
  for (const int n : {0, -3}) {
    OptVector empty(n);
    EXPECT_EQ(empty.Count(), 0);
    EXPECT_EQ(empty.Data(), nullptr);
  }
  OptVector a(3), b(3);
  for (int i = 0; i < 3; ++i) {
    a.At(i) = i + 1;
    b.At(i) = 10 * (i + 1);
  }
  const OptVector sum = a.Add(b), negated = a.Negate();
  a.AddInPlace(b);
  for (int i = 0; i < 3; ++i) {
    // a = 1, 2, 3 and b = 10, 20, 30 give sums of 11, 22, 33.
    EXPECT_EQ(sum.At(i), 11.0 * (i + 1));
    EXPECT_EQ(a.At(i), sum.At(i));
    EXPECT_EQ(negated.At(i), -(i + 1.0));
  }
  OptVector c(5);
  // Assign replaces c's five elements with a's three.
  c.Assign(a);
  EXPECT_EQ(c.Count(), 3);
  EXPECT_EQ(c.At(2), 33.0);
  c.Assign(OptVector(0));
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Data(), nullptr);

  OptMatrix m(2, 3);
  EXPECT_EQ(m.Size(), 6);
  EXPECT_EQ(m.At(1, 2), 0.0);
  m.At(1, 2) = 4.0;
  EXPECT_EQ(m.Row(1)[2], 4.0);
  // A single non-positive side zeroes both sides.
  m.Resize(0, 3);
  EXPECT_EQ(m.Rows(), 0);
  EXPECT_EQ(m.Cols(), 0);
  EXPECT_EQ(m.Size(), 0);
}

// The solve against OpenCV's LU solve on random symmetric positive definite systems, reading
// only the lower triangle.
TEST(SolveSymmetricLDLTTest, AgreesWithDirectSolve) {
  cv::RNG rng(5);
  for (const int n : {1, 2, 6, 9}) {
    SCOPED_TRACE(n);
    cv::Mat j(n + 2, n, CV_64F), rhs(n, 1, CV_64F);
    rng.fill(j, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(rhs, cv::RNG::UNIFORM, -5.0, 5.0);
    const cv::Mat a = j.t() * j + 0.1 * cv::Mat::eye(n, n, CV_64F);
    cv::Mat expected;
    ASSERT_TRUE(cv::solve(a, rhs, expected, cv::DECOMP_LU));
    OptMatrix m(n, n);
    for (int r = 0; r < n; ++r) {
      // OpenCV gets the full matrix, while the solve sees 1e6 above the diagonal, so agreement
      // shows that the upper triangle is never read.
      for (int c = 0; c < n; ++c) m.At(r, c) = c <= r ? a.at<double>(r, c) : 1e6;  // upper junk
    }
    std::vector<double> x(n);
    ASSERT_TRUE(SolveSymmetricLDLT(m, rhs.ptr<double>(), x.data()));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], expected.at<double>(i), 1e-9);
  }
}

TEST(SolveSymmetricLDLTTest, RefusesTinyPivotsAndNonSquare) {
  const double b[2] = {1.0, 1.0};
  double x[2];
  // The test is fabs(pivot) <= epsilon, so a pivot of exactly epsilon is refused, whatever its
  // sign.
  for (const double pivot : {0.0, 2.220446049250313e-16, -2.220446049250313e-16}) {
    OptMatrix m(2, 2);
    m.At(0, 0) = pivot;
    m.At(1, 1) = 1.0;
    EXPECT_FALSE(SolveSymmetricLDLT(m, b, x)) << pivot;
  }
  OptMatrix singular(2, 2);  // second pivot 1 - 1 * 1 = 0
  singular.At(0, 0) = singular.At(1, 0) = singular.At(0, 1) = singular.At(1, 1) = 1.0;
  EXPECT_FALSE(SolveSymmetricLDLT(singular, b, x));
  OptMatrix tall(3, 2);
  // The square check comes before b and x are touched, so a 3 x 2 matrix fails with its message
  // alone.
  EXPECT_FALSE(SolveSymmetricLDLT(tall, b, x));
}

}  // namespace
