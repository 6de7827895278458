// Anisotropic smoothness term and the operators that evaluate the linearised equations of one
// grid at a flow increment.
//
// Smoothness at a pixel, for U = u + du, V = v + dv and the structure tensor (Ixx, Iyy, Ixy) of
// the record's slots 30-32 (the Nagel-Enkelmann tensor with lambda^2 = 50):
//   S = (grad U)' D (grad U) + (grad V)' D (grad V),
//   D = [[Iyy + 50, -Ixy], [-Ixy, Ixx + 50]] / (Ixx + Iyy + 100),
// with half-differences 0.5 (U(x+1) - U(x-1)) inside the grid and 0.5 (one-sided) at the border.
// Every kernel turns it into the lagged diffusivity psi = 1 / sqrt(S + eps_s^2) of the current
// increment: the relaxations evaluate it afresh at every use (their increment changes as they
// go), the operators, which only read the increment, once per pixel and call.
//
// The operators write, at every pixel, out = A (du, dv) - B of the pixel's system: the data terms
// plus the stencil of -div(SW psi D grad(u + du)), D11/D22 parts averaged onto the half-grid
// points, D12 parts by four-point cross differences. Stencil factors fx = 1/(2 Hx^2),
// fy = 1/(2 Hy^2), fxy = 1/(2 Hx Hy) from the record's grid spacings.
//
// Variants (everything else as ApplyOperatorAnisotropic):
//   Alt:          neighbours mirrored at the border, weights SW f (Dn psin + Dc psic), mixed
//                 terms only at pixels with all eight neighbours inside the grid.
//   Blended:      as Alt with the scalar SolverParams::SmoothWeight folded into fx, fy, fxy and
//                 the blend rule for the data terms (UsesBlendedDataTerms).
//   BlendedDirect: neighbours at +-2 (mirrored), weights f (Dn psin + Dc psic) / 8, mixed terms
//                 from the four diagonal neighbours weighted by the centre's D12 only.
//
// All images are one-channel float pictures of the grid's size (checked once at entry; a
// violation prints "<operator>: <problem>" on standard error and writes nothing). With both data
// terms off the operators return at once and `out` keeps its values. The operators allocate one
// W x H float picture of psi per call, the relaxations nothing.
#pragma once

#include <vector>

#include "foundation/image.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

// S(x, y) (see the top of this file), at least 0 (NaN passes). W and H are those of u; the caller
// guarantees matching sizes, slots 30-32 and (x, y) inside the grid.
float ComputeAnisotropicSmoothnessAt(const DataTermRecord& record, const ImageF& u, const ImageF& v,
                                     const ImageF& du, const ImageF& dv, int x, int y);

// Main operator: per-pixel weights, clamped neighbours. Grid of at least 1 x 1.
void ApplyOperatorAnisotropic(const DataTermRecord& record, const SolverParams& params,
                              const WeightTriple& weights, const FlowField& flow,
                              const FlowField& increment, FlowField& out);

// ---------------------------------------------------------------------------------------------
// Building block shared with the anisotropic relaxations: the system of one pixel.

enum class AnisotropicStencil { kMain, kAlt, kBlended, kBlendedDirect };

// Binds the inputs of one kernel call. `weights` is read by kMain and kAlt only; `rhs`, when
// given, is added right after the data terms (relaxations). `direct_divisor` is the 2 of the
// direct factors fx = SW / (2 Hx^2), fy = SW / (2 Hy^2); the direct relaxation passes 1.
// `stencil` decides which neighbour rows BindRow binds (clamped for kMain, mirrored otherwise).
// The caller has run CheckKernelEntry.
class AnisotropicSystemBuilder {
 public:
  AnisotropicSystemBuilder(const DataTermRecord& record, const SolverParams& params,
                           const WeightTriple* weights, const FlowField& flow,
                           const FlowField& increment, const FlowField* rhs, double direct_divisor,
                           AnisotropicStencil stencil, int width, int height);

  // Evaluates psi at every pixel once, from the increment as it is now, for BuildAt with
  // kCachedPsi. Only for callers that do not change the increment afterwards (the operators).
  void CacheDiffusivity();
  // Binds the row pointers of row y and of the neighbour rows the stencil reads; call before
  // BuildAt on that row.
  void BindRow(int y);
  // The system of (x, y) of the bound row y, from the current increment. With kCachedPsi, psi is
  // read from CacheDiffusivity's values instead of being evaluated (the same numbers as long as
  // the increment has not changed since).
  template <AnisotropicStencil S, DataTermForm F, bool kCachedPsi>
  PointSystem BuildAt(int x, int y) const;

  // Row pointers of one grid row r: what S(x, r) reads (flow and increment of row r and of its
  // clamped neighbours, the structure tensor of row r), the diffusion tensor of row r and, when
  // cached, psi of row r.
  struct GridRow {
    const float *u, *v, *du, *dv;
    const float *u_lo, *v_lo, *du_lo, *dv_lo;  // row max(r - 1, 0)
    const float *u_hi, *v_hi, *du_hi, *dv_hi;  // row min(r + 1, H - 1)
    const float *ixx, *iyy, *ixy;
    const float *d11, *d22, *d12x2;
    const float* psi;
  };

 private:
  GridRow RowAt(int r) const;
  // Evaluated several times per pixel: always compiled in place.
  [[gnu::always_inline]] float SmoothnessAt(const GridRow& row, int x) const;
  template <bool kCachedPsi>
  [[gnu::always_inline]] float DiffusivityAt(const GridRow& row, int x) const;
  // psi[i] = DiffusivityAt(*rows[i], xs[i]) for i = 0..3, evaluated side by side.
  template <bool kCachedPsi>
  [[gnu::always_inline]] void DiffusivitiesAt(const GridRow* const (&rows)[4], const int (&xs)[4],
                                              float (&psi)[4]) const;
  int MirrorX(int x) const { return x < 0 ? -x : (x > width_ - 1 ? 2 * width_ - 2 - x : x); }
  int MirrorY(int y) const { return y < 0 ? -y : (y > height_ - 1 ? 2 * height_ - 2 - y : y); }

  DataTermRows data_;
  AnisotropicStencil stencil_;
  int width_;
  int height_;
  double eps_smooth2_;
  float fx_ = 0.0f;
  float fy_ = 0.0f;
  float fxy_ = 0.0f;
  PlaneView u_, v_, du_, dv_;
  PlaneView rhs_u_, rhs_v_;
  PlaneView smooth_weight_;
  PlaneView ixx_, iyy_, ixy_;
  PlaneView d11_, d22_, d12x2_;
  std::vector<float> psi_cache_;  // W x H, row-major, filled by CacheDiffusivity

  // Bound by BindRow(y): rows_[2 + k] is the row the stencil reads at vertical offset k
  // (k = -2..2; clamped for kMain, mirrored otherwise; +-2 only for kBlendedDirect).
  GridRow rows_[5] = {};
  const float* rhs_u_row_ = nullptr;
  const float* rhs_v_row_ = nullptr;
  const float* smooth_weight_row_ = nullptr;
};

// The operators and helpers beside the main one, still reached through this header by their
// callers.
#include "variational/anisotropic_operator_variants.h"  // IWYU pragma: export
