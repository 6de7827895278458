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

#include "foundation/image.h"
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
FlowValue ApplyPointSystem(const PointSystem& system, float du, float dv);

// Relaxation update of pixel (x, y): solves the system (right side and smoothness already added
// by the kernel) under `guard` and `axis`, and writes du(x, y), then dv(x, y) of `increment` in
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
// callers: they check nothing per pixel.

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
  void Accumulate(int x, float du, float dv, PointSystem* system) const;

 private:
  const SolverParams& params_;
  int channels_ = 0;  // brightness channels in use (0 with the term off)
  bool gradient_on_ = false;
  double eps_data2_ = 0.0;
  double eps_gradient2_ = 0.0;
  PlaneView brightness_[3][6];
  PlaneView gradient_[2][6];
  PlaneView data_weight_;
  PlaneView gradient_weight_;
  const float* brightness_row_[3][6] = {};
  const float* gradient_row_[2][6] = {};
  const float* data_weight_row_ = nullptr;
  const float* gradient_weight_row_ = nullptr;
};

// float(sqrt(double(x))) and float(1.0 / double(x)) of a float x, evaluated in float: square root
// and division are correctly rounded, and rounding the double result of one such operation on
// floats to float gives the float operation's result (double carries more than 2 * 24 + 2 bits).
inline float SqrtAsFloat(float x) { return std::sqrt(x); }
inline float ReciprocalAsFloat(float x) { return 1.0f / x; }

// Smoothness diffusivity psi = 1 / sqrt(S + eps^2) with the float roundings of the sum, the root
// and the quotient (eps2 = eps^2).
inline float SmoothnessDiffusivity(float s, double eps2) {
  const float sum = static_cast<float>(s + eps2);
  const float root = SqrtAsFloat(sum);
  return ReciprocalAsFloat(root);
}

// The operators' row loop over a kernel with BindRow(y) and BuildAt<Variant...>(x, y, &system):
// out(x, y) = ApplyPointSystem(system of (x, y), increment(x, y)) for every pixel of the
// width x height grid, rows in order, each row bound once before its pixels are built.
template <auto... Variant, typename Kernel>
void ApplyPointSystemsByRows(Kernel& kernel, int width, int height, const FlowField& increment,
                             FlowField& out) {
  for (int y = 0; y < height; ++y) {
    kernel.BindRow(y);
    const float* du_row = increment.U.Row(y);
    const float* dv_row = increment.V.Row(y);
    float* out_u = out.U.Row(y);
    float* out_v = out.V.Row(y);
    for (int x = 0; x < width; ++x) {
      PointSystem system;
      kernel.template BuildAt<Variant...>(x, y, &system);
      const FlowValue value = ApplyPointSystem(system, du_row[x], dv_row[x]);
      out_u[x] = value.u;
      out_v[x] = value.v;
    }
  }
}

// Applies the guard to `pivot`; false when the pixel must stay unwritten.
bool GuardPivot(DeterminantGuard guard, float* pivot);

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
