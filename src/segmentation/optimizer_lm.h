// A small Levenberg-Marquardt (damped Gauss-Newton) minimiser of a smooth scalar cost over a
// vector of doubles, with its own dense vector and matrix and a square-root-free Cholesky solve.
#pragma once

#include <cstddef>
#include <vector>

// Dense vector of doubles. Element access does no bounds test.
class OptVector {
 public:
  // n <= 0 gives an empty vector; otherwise n zeros.
  explicit OptVector(int n = 0);

  double& At(int i) { return data_[i]; }
  double At(int i) const { return data_[i]; }
  int Count() const { return static_cast<int>(data_.size()); }
  // The elements; null for an empty vector.
  double* Data() { return data_.empty() ? nullptr : data_.data(); }
  const double* Data() const { return data_.empty() ? nullptr : data_.data(); }

  // Becomes a copy of `other` (empty when `other` is).
  void Assign(const OptVector& other);
  // this[i] += other[i] for i below this vector's count (`other` must be at least as long).
  void AddInPlace(const OptVector& other);
  // this + other, of this vector's count.
  OptVector Add(const OptVector& other) const;
  // -this.
  OptVector Negate() const;

 private:
  std::vector<double> data_;
};

// Dense row-major matrix of doubles. Element access does no bounds test.
class OptMatrix {
 public:
  OptMatrix() = default;
  // Resize(rows, cols).
  OptMatrix(int rows, int cols);

  // rows x cols zeros; empty (0 x 0) when a side is not positive.
  void Resize(int rows, int cols);
  // Becomes a copy of `other` (empty when `other` is).
  void Assign(const OptMatrix& other);

  double& At(int row, int col) { return block_[static_cast<size_t>(row) * cols_ + col]; }
  double At(int row, int col) const { return block_[static_cast<size_t>(row) * cols_ + col]; }
  double* Row(int row) { return block_.data() + static_cast<size_t>(row) * cols_; }
  const double* Row(int row) const { return block_.data() + static_cast<size_t>(row) * cols_; }
  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  int Size() const { return rows_ * cols_; }

 private:
  int rows_ = 0;
  int cols_ = 0;
  std::vector<double> block_;
};

// Solves A x = b by A = L D L^T without pivoting, n = A's column count (A must be n x n; b and x
// hold n doubles and may not overlap). Only the diagonal and the lower triangle of A are read.
// Returns false, with x undefined, when A is not square (with a message) or when a pivot's
// magnitude is at most 2.220446049250313e-16 (silently: the optimizer falls back on it).
[[nodiscard]] bool SolveSymmetricLDLT(const OptMatrix& a, const double* b, double* x);

// A cost the optimizer can minimise: value, gradient and (Gauss-Newton) Hessian at a point.
// Gradient and Hessian resize their output.
class ZAnyScaleFunction {
 public:
  virtual ~ZAnyScaleFunction() = default;
  virtual double Value(const OptVector& params) = 0;
  virtual void Gradient(const OptVector& params, OptVector& out) = 0;
  virtual void Hessian(const OptVector& params, OptMatrix& out) = 0;
};

// Stop test of the optimizer, bound by each Optimize call to that call's state.
class ZOptimizerTerminator {
 public:
  virtual ~ZOptimizerTerminator() = default;
  // True ends the iteration.
  virtual bool Check() = 0;
  void Bind(OptVector* params, double* previous_cost, double* trial_cost, OptVector* neg_gradient);

 protected:
  double* previous_cost_ = nullptr;  // the current best cost
  double* trial_cost_ = nullptr;     // the cost of the step just tried
  OptVector* params_ = nullptr;
  OptVector* neg_gradient_ = nullptr;
};

// Stops when |best - trial| < epsilon (strictly); epsilon 1e-20 by default.
class ZDefOptimizerTerminator : public ZOptimizerTerminator {
 public:
  bool Check() override;
  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }

 private:
  double epsilon_ = 1e-20;
};

// The minimiser. Not copyable: an Optimize call binds the terminator to its own locals, so one
// object runs one Optimize at a time.
class ZOptimizerLM {
 public:
  ZOptimizerLM() = default;
  virtual ~ZOptimizerLM() = default;
  ZOptimizerLM(const ZOptimizerLM&) = delete;
  ZOptimizerLM& operator=(const ZOptimizerLM&) = delete;

  // Minimises f from `params` (start in, optimum out); `cost` receives the cost at the result.
  // Per damped step (max_iterations of them): solve (H + lambda diag H) d = -g; a trial of
  // strictly lower cost is taken (lambda / 10, fresh g and H), any other is rejected (lambda
  // x 10); the terminator is tested before the acceptance. A singular system falls back to the
  // scaled gradient step. One undamped step always follows, taken when it lowers the cost.
  // Always returns true.
  bool Optimize(ZAnyScaleFunction& f, OptVector& params, double& cost);

  void SetMaxIterations(int max_iterations) { max_iterations_ = max_iterations; }
  // Null (the default) selects the embedded ZDefOptimizerTerminator.
  void SetTerminator(ZOptimizerTerminator* terminator) { terminator_ = terminator; }

 private:
  int max_iterations_ = 20;
  double initial_lambda_ = 0.001;
  ZOptimizerTerminator* terminator_ = nullptr;
  ZDefOptimizerTerminator default_terminator_;
};

// The program's one optimizer, a static object built before main and destroyed at exit. Every
// affine fit runs on it, one at a time.
extern ZOptimizerLM GlobalOptimizerLM;
