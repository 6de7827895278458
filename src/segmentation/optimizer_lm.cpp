#include "segmentation/optimizer_lm.h"

#include <cmath>
#include <cstdio>

namespace {

// Pivots and diagonal entries of at most this magnitude count as zero (the double epsilon).
constexpr double kTinyPivot = 2.220446049250313e-16;

// Step of a failed solve: the gradient scaled by the damped diagonal, or by 1 / lambda where the
// diagonal is below kTinyPivot (a signed test: a negative diagonal takes 1 / lambda too).
void ScaledGradientStep(const OptVector& neg_gradient, const double* diagonal, double lambda,
                        OptVector& step) {
  for (int i = 0; i < step.Count(); ++i) {
    step.At(i) = diagonal[i] < kTinyPivot ? neg_gradient.At(i) / lambda
                                          : neg_gradient.At(i) / ((lambda + 1.0) * diagonal[i]);
  }
}

}  // namespace

ZOptimizerLM GlobalOptimizerLM;

OptVector::OptVector(int n) {
  if (n > 0) data_.assign(n, 0.0);
}

void OptVector::Assign(const OptVector& other) {
  if (other.Count() <= 0) {
    data_.clear();
    data_.shrink_to_fit();
    return;
  }
  data_ = other.data_;
}

void OptVector::AddInPlace(const OptVector& other) {
  for (int i = 0; i < Count(); ++i) data_[i] += other.data_[i];
}

OptVector OptVector::Add(const OptVector& other) const {
  OptVector sum(Count());
  for (int i = 0; i < Count(); ++i) sum.data_[i] = data_[i] + other.data_[i];
  return sum;
}

OptVector OptVector::Negate() const {
  OptVector negated(Count());
  for (int i = 0; i < Count(); ++i) negated.data_[i] = -data_[i];
  return negated;
}

OptMatrix::OptMatrix(int rows, int cols) { Resize(rows, cols); }

void OptMatrix::Resize(int rows, int cols) {
  block_.clear();
  if (rows <= 0 || cols <= 0) {
    rows_ = cols_ = 0;
    block_.shrink_to_fit();
    return;
  }
  rows_ = rows;
  cols_ = cols;
  block_.assign(static_cast<size_t>(rows) * cols, 0.0);
}

void OptMatrix::Assign(const OptMatrix& other) {
  if (other.Size() < 1) {
    Resize(0, 0);
    return;
  }
  rows_ = other.rows_;
  cols_ = other.cols_;
  block_ = other.block_;
}

bool SolveSymmetricLDLT(const OptMatrix& a, const double* b, double* x) {
  const int n = a.Cols();
  if (a.Rows() != n) {
    std::fprintf(stderr, "SolveSymmetricLDLT: the matrix is %d x %d, not square\n", a.Rows(), n);
    return false;
  }
  // After the loop m holds L below its diagonal and D on it.
  OptMatrix m;
  m.Assign(a);
  for (int i = 0; i < n; ++i) x[i] = b[i];
  std::vector<double> w(n);
  for (int k = 0; k < n; ++k) {
    double* row_k = m.Row(k);
    // w[l] = D[l] L[k][l]
    for (int l = 0; l < k; ++l) w[l] = m.At(l, l) * row_k[l];
    // D[k] = A[k][k] - sum_l L[k][l] D[l] L[k][l]
    double sum = 0.0;
    for (int l = 0; l < k; ++l) sum += row_k[l] * w[l];
    const double d = row_k[k] - sum;
    row_k[k] = d;
    if (std::fabs(d) <= kTinyPivot) return false;
    // L[q][k] = (A[q][k] - sum_j L[q][j] D[j] L[k][j]) / D[k]
    const double inverse = 1.0 / d;
    for (int q = k + 1; q < n; ++q) {
      double* row_q = m.Row(q);
      double s = 0.0;
      for (int j = 0; j < k; ++j) s += row_q[j] * w[j];
      row_q[k] = (row_q[k] - s) * inverse;
    }
  }
  // L y = b
  for (int k = 0; k < n; ++k) {
    const double* row_k = m.Row(k);
    double sum = 0.0;
    for (int i = 0; i < k; ++i) sum += x[i] * row_k[i];
    x[k] -= sum;
  }
  // D z = y
  for (int k = 0; k < n; ++k) {
    if (std::fabs(m.At(k, k)) <= kTinyPivot) return false;
    x[k] /= m.At(k, k);
  }
  // L^T x = z
  for (int i = n - 2; i >= 0; --i) {
    double sum = 0.0;
    for (int k = i + 1; k < n; ++k) sum += x[k] * m.At(k, i);
    x[i] -= sum;
  }
  return true;
}

void ZOptimizerTerminator::Bind(OptVector* params, double* previous_cost, double* trial_cost,
                                OptVector* neg_gradient) {
  params_ = params;
  previous_cost_ = previous_cost;
  trial_cost_ = trial_cost;
  neg_gradient_ = neg_gradient;
}

bool ZDefOptimizerTerminator::Check() {
  return std::fabs(*previous_cost_ - *trial_cost_) < epsilon_;
}

bool ZOptimizerLM::Optimize(ZAnyScaleFunction& f, OptVector& params, double& cost) {
  const int n = params.Count();
  OptVector gradient(n), neg_gradient(n), step(n);
  std::vector<double> saved_diagonal(n, 0.0);
  OptMatrix hessian(n, n);
  if (terminator_ == nullptr) terminator_ = &default_terminator_;
  double previous = 0.0, trial = 0.0;
  terminator_->Bind(&params, &previous, &trial, &neg_gradient);

  previous = f.Value(params);
  double lambda = initial_lambda_;
  bool fresh = true;
  for (int iteration = 0; iteration < max_iterations_; ++iteration) {
    if (fresh) {
      f.Gradient(params, gradient);
      f.Hessian(params, hessian);
    }
    neg_gradient.Assign(gradient.Negate());
    for (int i = 0; i < n; ++i) {
      saved_diagonal[i] = hessian.At(i, i);
      hessian.At(i, i) = (lambda + 1.0) * saved_diagonal[i];
    }
    if (!SolveSymmetricLDLT(hessian, neg_gradient.Data(), step.Data())) {
      lambda *= 10.0;
      ScaledGradientStep(neg_gradient, saved_diagonal.data(), lambda, step);
    }
    trial = f.Value(params.Add(step));
    // The stop test comes before the acceptance: a step that ends the iteration is not taken.
    if (terminator_->Check()) break;
    if (trial < previous) {
      lambda *= 0.1;
      previous = trial;
      params.AddInPlace(step);
      fresh = true;
    } else {
      fresh = false;
      lambda *= 10.0;
      trial = previous;
      for (int i = 0; i < n; ++i) hessian.At(i, i) = saved_diagonal[i];
    }
  }

  // Final undamped step, taken when it lowers the cost.
  f.Gradient(params, gradient);
  f.Hessian(params, hessian);
  neg_gradient.Assign(gradient.Negate());
  if (!SolveSymmetricLDLT(hessian, neg_gradient.Data(), step.Data())) {
    lambda *= 10.0;
    for (int i = 0; i < n; ++i) saved_diagonal[i] = hessian.At(i, i);
    ScaledGradientStep(neg_gradient, saved_diagonal.data(), lambda, step);
  }
  trial = f.Value(params.Add(step));
  if (trial < previous) {
    previous = trial;
    params.AddInPlace(step);
  } else {
    trial = previous;
  }
  cost = previous;
  return true;
}
