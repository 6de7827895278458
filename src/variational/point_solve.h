// The per-pixel 2 x 2 system shared by every operator and relaxation kernel of the variational
// solver: robust data terms, evaluation, guarded point solve and the numerical trap.
//
// At pixel (x, y) with increment (du, dv) a kernel builds
//   A11 du + A12 dv = B1,   A12 du + A22 dv = B2
// from the linearised data terms (this file) plus its smoothness stencil (the kernel files), then
// either evaluates the left side minus B (operators) or solves for (du, dv) in place
// (relaxations).
//
// Numerics: every named quantity is rounded to a 32-bit float where it is formed; sums and
// products inside one formula are formed in double. Epsilons are rounded to float before they are
// squared. These roundings are part of the result: the multigrid cycles difference operator
// outputs, and a change in the last bit moves the flow.
//
// Robust data term of one motion tensor J (6 distinct entries, slot layout in level_records.h):
//   Q    = max(0, J11 du^2 + J22 dv^2 + J33 + 2 (J13 du + J23 dv + J12 du dv))   (NaN passes)
//   psi' = w / sqrt(Q + eps^2)
//   A11 += psi' J11;  A12 += psi' J12;  A22 += psi' J22;  B1 -= psi' J13;  B2 -= psi' J23
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "foundation/image.h"
#include "foundation/parallel_rows.h"
#include "variational/lanes.h"
#include "variational/level_records.h"

// The per-pixel system; A12 stands for both off-diagonal entries.
struct PointSystem {
  float A11 = 0.0f;
  float A12 = 0.0f;
  float A22 = 0.0f;
  float B1 = 0.0f;
  float B2 = 0.0f;
};

// How a pivot (determinant, or A11 / A22 in the single-axis modes) is kept away from zero. The
// pivot is a float; |pivot| < 0.01f triggers the rule (exactly 0.01f passes unchanged).
//   ZeroToPositive: small pivots become +0.01 when >= 0 (zero included), else -0.01.
//   ZeroToNegative: small pivots become +0.01 when > 0, else -0.01 (zero gives -0.01).
//   SkipZero:       a pivot of exactly 0 or NaN leaves the pixel unwritten; other small pivots
//                   become +-0.01 by their sign.
// Under the first two rules a NaN pivot passes, so the update writes NaN and the trap fires.
enum class DeterminantGuard { ZeroToPositive, ZeroToNegative, SkipZero };

// Solve-one-axis argument of the older kernels: 0 or less coupled, 1 du only (dv = 0), 2 dv only
// (du = 0), 3 or more no update (the system is still built and the trap still tested).
using AxisMode = int32_t;
constexpr AxisMode kAxisCoupled = 0;
constexpr AxisMode kAxisHorizontal = 1;
constexpr AxisMode kAxisVertical = 2;
constexpr AxisMode kAxisNoUpdate = 3;

// Plain update, or over-relaxed with omega = 1.98f:
//   du = omega * num_u / det - (omega - 1) * du_old, likewise dv.
enum class PointUpdate { kPlain, kOverRelaxed };

// One value of a flow field at a pixel.
struct FlowValue {
  float u = 0.0f;
  float v = 0.0f;
};

// Adds both data terms with the per-pixel weights WeightTriple::DataWeight (every brightness
// channel) and WeightTriple::GradientWeight (both gradient components) at (x, y). Each term only
// when its SolverParams flag is on. The caller guarantees the slots in use, the weights and
// (x, y) are inside the grid.
void AccumulateDataTermsAt(const DataTermRecord& record, const SolverParams& params,
                           const WeightTriple& weights, int x, int y, float du, float dv,
                           PointSystem* system);

// The same with the scalar weights SolverParams::DataWeight and SolverParams::GradientWeight.
void AccumulateScalarDataTermsAt(const DataTermRecord& record, const SolverParams& params, int x,
                                 int y, float du, float dv, PointSystem* system);

// Blended form with the scalar weights: brightness and gradient sums are formed apart, with
// Sb = sum of sqrt(Q) over the brightness channels and Sg the same over the gradient components;
//   e = exp((Sb - Sg) * BlendBeta), fb = 2 / (e + 1), fg = 2 / (1 / e + 1)
// and each output receives fb times its brightness sum, then fg times its gradient sum. Adds to
// the outputs, which the caller has filled.
void AccumulateBlendedDataTermsAt(const DataTermRecord& record, const SolverParams& params, int x,
                                  int y, float du, float dv, float* a11, float* a12, float* a22,
                                  float* b1, float* b2);

// The blend rule of the kernels without a WeightTriple: BlendBeta > 0 or NaN selects the blended
// data terms, anything else the scalar ones.
bool UsesBlendedDataTerms(const SolverParams& params);

// Left side minus right side at (du, dv): (A11 du + A12 dv - B1, A12 du + A22 dv - B2).
inline FlowValue ApplyPointSystem(const PointSystem& system, float du, float dv) {
  FlowValue out;
  out.u = static_cast<float>(static_cast<double>(system.A11) * du +
                             static_cast<double>(system.A12) * dv - system.B1);
  out.v = static_cast<float>(static_cast<double>(system.A12) * du +
                             static_cast<double>(system.A22) * dv - system.B2);
  return out;
}

// Relaxation update of pixel (x, y): solves the pixel's 2x2 system, right side and smoothness added
// by the kernel, under `guard` and `axis`, and writes du(x, y), then dv(x, y) of `increment` in
// place (nothing when the guard skips or axis >= 3). Coupled solve with the negated determinant
//   det = A12^2 - A11 A22,  du = (A12 B2 - A22 B1) / det,  dv = (A12 B1 - A11 B2) / det.
void SolvePointSystem(const PointSystem& system, DeterminantGuard guard, AxisMode axis,
                      PointUpdate update, const FlowField& increment, int x, int y);

// Numerical trap run after every relaxed pixel: when du(x, y) is NaN (dv is not tested, infinite
// values pass) prints 43 '#' and an end of line to standard output, with `with_coordinates` then
// "xy<x> <y>" on a second line, and calls OperatorPause(). Returns whether it fired.
bool TrapNanIncrement(const FlowField& increment, int x, int y, bool with_coordinates);

// ---------------------------------------------------------------------------------------------
// Building blocks of the whole-grid kernels (operators and relaxations). Not meant for other
// callers: they check nothing per pixel. The per-pixel pieces are defined inline here so that
// the kernels' pixel loops compile them in place; every rounding is the one stated above.

// Row-step view of a one-channel float picture: element (x, y) at data + y * stride + x.
class PlaneView {
 public:
  PlaneView() = default;
  explicit PlaneView(const ImageF& image);
  float* Row(int y) const { return data_ + static_cast<std::ptrdiff_t>(y) * stride_; }
  float& operator()(int x, int y) const { return Row(y)[x]; }
  bool Bound() const { return data_ != nullptr; }

 private:
  float* data_ = nullptr;
  std::ptrdiff_t stride_ = 0;
};

// Where the data-term weights come from and whether the terms are blended.
enum class DataTermForm { kPerPixel, kScalar, kBlended };

// float(sqrt(double(x))) and float(1.0 / double(x)) of a float x, evaluated in float: square root
// and division are correctly rounded, and rounding the double result of one such operation on
// floats to float gives the float operation's result (double carries more than 2 * 24 + 2 bits).
// The root is the bare SSE instruction: std::sqrt adds a library call for negative arguments
// (only to set errno; the value is the instruction's), and that call site makes the compiler
// keep the kernels' running sums in memory around every root.
inline float SqrtAsFloat(float x) {
#if defined(__SSE__)
  return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
#else
  return std::sqrt(x);
#endif
}
inline float ReciprocalAsFloat(float x) { return 1.0f / x; }

// Row pointers of every data-term input of one grid row. Bind once per row; Accumulate then
// reads slot rows at column x only.
class DataTermRows {
 public:
  // `weights` is read only by the per-pixel form and may be null for the other two.
  DataTermRows(const DataTermRecord& record, const SolverParams& params,
               const WeightTriple* weights);
  void BindRow(int y);
  // Adds the data terms of column x of the bound row to `system` in form F.
  template <DataTermForm F>
  [[gnu::always_inline]] void Accumulate(int x, float du, float dv, PointSystem* system) const;

 private:
  // Q of one tensor at (du, dv), rounded to float and clamped at 0 (NaN passes).
  [[gnu::always_inline]] static float QuadraticForm(const float* const rows[6], int x, double du,
                                                    double dv);
  // psi' = w / sqrt(Q + eps^2) with the float roundings s, r, p and psi'.
  [[gnu::always_inline]] static float RobustWeight(float q, double eps2, double w);
  // Adds psi' * J of one tensor to the five sums.
  [[gnu::always_inline]] static void AddTensor(const float* const rows[6], int x, float psi,
                                               PointSystem* sums);
  static float AddScaled(float out, float factor, float sum) {
    return static_cast<float>(out + static_cast<double>(factor) * sum);
  }

  double data_weight_;      // SolverParams::DataWeight (scalar and blended forms)
  double gradient_weight_;  // SolverParams::GradientWeight
  double blend_beta_;       // SolverParams::BlendBeta
  int channels_ = 0;        // brightness channels in use (0 with the term off)
  bool gradient_on_ = false;
  double eps_data2_ = 0.0;
  double eps_gradient2_ = 0.0;
  PlaneView brightness_[3][6];
  PlaneView gradient_[2][6];
  PlaneView data_weight_map_;
  PlaneView gradient_weight_map_;
  const float* brightness_row_[3][6] = {};
  const float* gradient_row_[2][6] = {};
  const float* data_weight_row_ = nullptr;
  const float* gradient_weight_row_ = nullptr;
};

//   Q = J11 du^2 + J22 dv^2 + J33 + 2 (J13 du + J23 dv + J12 du dv)
inline float DataTermRows::QuadraticForm(const float* const rows[6], int x, double du, double dv) {
  const double j11 = rows[kJ11][x];
  const double j12 = rows[kJ12][x];
  const double j22 = rows[kJ22][x];
  const double j13 = rows[kJ13][x];
  const double j23 = rows[kJ23][x];
  const double j33 = rows[kJ33][x];
  float q = static_cast<float>(j11 * du * du + j22 * dv * dv + j33 +
                               2.0 * (j13 * du + j23 * dv + j12 * du * dv));
  if (q < 0.0f) q = 0.0f;
  return q;
}

inline float DataTermRows::RobustWeight(float q, double eps2, double w) {
  const float s = static_cast<float>(q + eps2);
  const float r = SqrtAsFloat(s);
  const float p = ReciprocalAsFloat(r);
  return static_cast<float>(p * w);
}

inline void DataTermRows::AddTensor(const float* const rows[6], int x, float psi,
                                    PointSystem* sums) {
  const double p = psi;
  sums->A11 = static_cast<float>(sums->A11 + p * rows[kJ11][x]);
  sums->A12 = static_cast<float>(sums->A12 + p * rows[kJ12][x]);
  sums->A22 = static_cast<float>(sums->A22 + p * rows[kJ22][x]);
  sums->B1 = static_cast<float>(sums->B1 - p * rows[kJ13][x]);
  sums->B2 = static_cast<float>(sums->B2 - p * rows[kJ23][x]);
}

template <DataTermForm F>
inline void DataTermRows::Accumulate(int x, float du, float dv, PointSystem* system) const {
  if (F == DataTermForm::kBlended) {
    // Brightness and gradient sums apart, with the sums of the unsmoothed residuals sqrt(Q).
    PointSystem bright;
    PointSystem grad;
    float residual_bright = 0.0f;
    float residual_grad = 0.0f;
    for (int k = 0; k < channels_; ++k) {
      const float q = QuadraticForm(brightness_row_[k], x, du, dv);
      residual_bright = static_cast<float>(residual_bright + SqrtAsFloat(q));
      AddTensor(brightness_row_[k], x, RobustWeight(q, eps_data2_, data_weight_), &bright);
    }
    if (gradient_on_) {
      for (int c = 0; c < 2; ++c) {
        const float q = QuadraticForm(gradient_row_[c], x, du, dv);
        residual_grad = static_cast<float>(residual_grad + SqrtAsFloat(q));
        AddTensor(gradient_row_[c], x, RobustWeight(q, eps_gradient2_, gradient_weight_), &grad);
      }
    }
    // fb + fg = 2: the term with the larger total residual hands weight to the other.
    const float e = static_cast<float>(
        std::exp((static_cast<double>(residual_bright) - residual_grad) * blend_beta_));
    const float fb = static_cast<float>(2.0 / (e + 1.0));
    const float fg = static_cast<float>(2.0 / (1.0 / e + 1.0));
    system->A11 = AddScaled(AddScaled(system->A11, fb, bright.A11), fg, grad.A11);
    system->A12 = AddScaled(AddScaled(system->A12, fb, bright.A12), fg, grad.A12);
    system->A22 = AddScaled(AddScaled(system->A22, fb, bright.A22), fg, grad.A22);
    system->B1 = AddScaled(AddScaled(system->B1, fb, bright.B1), fg, grad.B1);
    system->B2 = AddScaled(AddScaled(system->B2, fb, bright.B2), fg, grad.B2);
    return;
  }
  for (int k = 0; k < channels_; ++k) {
    const double w = F == DataTermForm::kPerPixel ? data_weight_row_[x] : data_weight_;
    const float q = QuadraticForm(brightness_row_[k], x, du, dv);
    AddTensor(brightness_row_[k], x, RobustWeight(q, eps_data2_, w), system);
  }
  if (gradient_on_) {
    const double w = F == DataTermForm::kPerPixel ? gradient_weight_row_[x] : gradient_weight_;
    for (int c = 0; c < 2; ++c) {
      const float q = QuadraticForm(gradient_row_[c], x, du, dv);
      AddTensor(gradient_row_[c], x, RobustWeight(q, eps_gradient2_, w), system);
    }
  }
}

// Smoothness diffusivity psi = 1 / sqrt(S + eps^2) with the float roundings of the sum, the root
// and the quotient (eps2 = eps^2), for one position (D = double) or four (D = Pd4, see lanes.h).
template <typename D>
inline auto SmoothnessDiffusivityOf(D s, D eps2) {
  const auto sum = NarrowToFloat(s + eps2);
  const auto root = SqrtAsFloat(sum);
  return ReciprocalAsFloat(root);
}
inline float SmoothnessDiffusivity(float s, double eps2) {
  return SmoothnessDiffusivityOf<double>(s, eps2);
}

// The operators' row loop over a kernel with BindRow(y) and BuildAt<Variant...>(x, y), which
// returns the system of (x, y): out(x, y) = ApplyPointSystem(system of (x, y), increment(x, y))
// for every pixel of the width x height grid, rows in order, each row bound once before its
// pixels are built.
// Bands of rows run side by side, each on its own copy of the kernel.
template <auto... Variant, typename Kernel>
void ApplyPointSystemsByRows(Kernel& kernel, int width, int height, const FlowField& increment,
                             FlowField& out) {
  ForEachRowBand(width, height, [&](int y_begin, int y_end) {
    Kernel band_kernel = kernel;
    for (int y = y_begin; y < y_end; ++y) {
      band_kernel.BindRow(y);
      const float* du_row = increment.U.Row(y);
      const float* dv_row = increment.V.Row(y);
      float* out_u = out.U.Row(y);
      float* out_v = out.V.Row(y);
      for (int x = 0; x < width; ++x) {
        const PointSystem system = band_kernel.template BuildAt<Variant...>(x, y);
        const FlowValue value = ApplyPointSystem(system, du_row[x], dv_row[x]);
        out_u[x] = value.u;
        out_v[x] = value.v;
      }
    }
  });
}

// Smallest pivot magnitude the guards let through (the float constant 0.01f).
constexpr float kMinPivot = 0.01f;
// Over-relaxation factor and factor minus one: the floats 1.98f and 0.98f widened to double, kept
// as two separate constants.
constexpr double kOverRelaxation = static_cast<double>(1.98f);
constexpr double kOverRelaxationMinusOne = static_cast<double>(0.98f);

// GuardPivot with the guard fixed at compile time (the kernels' form).
template <DeterminantGuard G>
inline bool GuardPivotAs(float* pivot) {
  float x = *pivot;
  if (G == DeterminantGuard::ZeroToPositive) {
    if (std::fabs(x) < kMinPivot) x = x >= 0.0f ? kMinPivot : -kMinPivot;
  } else if (G == DeterminantGuard::ZeroToNegative) {
    if (std::fabs(x) < kMinPivot) x = x > 0.0f ? kMinPivot : -kMinPivot;
  } else {
    if (x == 0.0f || std::isnan(x)) return false;
    if (std::fabs(x) < kMinPivot) x = x > 0.0f ? kMinPivot : -kMinPivot;
  }
  *pivot = x;
  return true;
}

// Applies the guard to `pivot`; false when the pixel must stay unwritten.
bool GuardPivot(DeterminantGuard guard, float* pivot);

// SolvePointSystem on the pixel's own storage, guard and update fixed at compile time.
template <DeterminantGuard G, PointUpdate U>
inline void SolvePointAs(const PointSystem& s, AxisMode axis, float* du, float* dv) {
  if (axis >= kAxisNoUpdate) return;
  if (axis == kAxisHorizontal) {
    float pivot = s.A11;
    if (!GuardPivotAs<G>(&pivot)) return;
    *du = static_cast<float>(static_cast<double>(s.B1) / pivot);
    *dv = 0.0f;
    return;
  }
  if (axis == kAxisVertical) {
    float pivot = s.A22;
    if (!GuardPivotAs<G>(&pivot)) return;
    *du = 0.0f;
    *dv = static_cast<float>(static_cast<double>(s.B2) / pivot);
    return;
  }
  // Negated determinant, so that du = (A12 B2 - A22 B1) / det.
  float det =
      static_cast<float>(static_cast<double>(s.A12) * s.A12 - static_cast<double>(s.A11) * s.A22);
  if (!GuardPivotAs<G>(&det)) return;
  const double num_u = static_cast<double>(s.A12) * s.B2 - static_cast<double>(s.A22) * s.B1;
  const double num_v = static_cast<double>(s.A12) * s.B1 - static_cast<double>(s.A11) * s.B2;
  if (U == PointUpdate::kPlain) {
    *du = static_cast<float>(num_u / det);
    *dv = static_cast<float>(num_v / det);
  } else {
    const double du_old = *du;
    const double dv_old = *dv;
    *du = static_cast<float>(kOverRelaxation * num_u / det - kOverRelaxationMinusOne * du_old);
    *dv = static_cast<float>(kOverRelaxation * num_v / det - kOverRelaxationMinusOne * dv_old);
  }
}

// SolvePointSystem on the pixel's own storage.
void SolvePointAt(const PointSystem& system, DeterminantGuard guard, AxisMode axis,
                  PointUpdate update, float* du, float* dv);

// Prints the trap lines and pauses (see TrapNanIncrement).
void ReportNanIncrement(int x, int y, bool with_coordinates);

// The trap test on a just-updated du.
inline void TrapNanAt(float du, int x, int y, bool with_coordinates) {
  if (!(du >= 0.0f) && !(du < 0.0f)) ReportNanIncrement(x, y, with_coordinates);
}

// Outcome of the entry check of a whole-grid kernel.
enum class KernelEntry { kRun, kNothingToDo, kRejected };

// Entry contract of a whole-grid kernel. Both data-term flags off gives kNothingToDo (the kernel
// returns without touching anything). Otherwise the grid is W x H of slot 0 (brightness on) or
// slot 18, and every input must be a W x H one-channel float picture: the slots in use (with the
// brightness term, ChannelCount in 1..3), slots 30-35 when `steering`, the WeightTriple images
// read when `weights` is given, and both components of every field in `fields`. `written` must
// not share a picture with `read_only` (operators must not overwrite their input). Grids smaller
// than `min_side` in either direction are rejected. A rejection prints
// "<kernel>: <problem>" on standard error.
KernelEntry CheckKernelEntry(const char* kernel, const DataTermRecord& record,
                             const SolverParams& params, const WeightTriple* weights, bool steering,
                             std::initializer_list<const FlowField*> fields,
                             const FlowField* written,
                             std::initializer_list<const FlowField*> read_only, int min_side,
                             int* width, int* height);
