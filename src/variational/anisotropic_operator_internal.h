// The operator body shared by the operator the program runs (anisotropic_operator.cpp) and the
// variants beside it (anisotropic_operator_variants.cpp). Internal to the variational folder:
// include it from nowhere else.
#pragma once

#include "variational/anisotropic_operator.h"
#include "variational/lanes.h"
#include "variational/level_records.h"

namespace variational_internal {

// The per-position formulas of S, written once for a lane type (lanes.h): double for one
// position, Pd4 for four side by side.

// Half-difference 0.5 * ((a + da)(hi) - a(lo) - da(lo)) along one axis, rounded to float, where
// (lo, hi) is (x - 1, x + 1) inside the grid and the pixel itself replaces the missing side at the
// border; 0 on a grid one pixel long.
template <typename D>
inline D HalfDifferenceOf(D a_hi, D da_hi, D a_lo, D da_lo) {
  return RoundToFloat(D(0.5) * ((a_hi + da_hi) - a_lo - da_lo));
}

// S from the half-differences and the structure tensor at the pixel, rounded to float and
// clamped at 0 (NaN passes).
template <typename D>
inline D AnisotropicSmoothnessOf(D ixx, D iyy, D ixy, D ux, D uy, D vx, D vy) {
  const D t = ixx + iyy + D(100.0);
  const D eu = RoundToFloat(
      (ux * ux * (iyy + D(50.0)) + uy * uy * (ixx + D(50.0)) - D(2.0) * ixy * ux * uy) / t);
  const D e = RoundToFloat(
      (vx * vx * (iyy + D(50.0)) + vy * vy * (ixx + D(50.0)) - D(2.0) * ixy * vx * vy) / t + eu);
  return ClampNegativeToZero(e);
}

// Shared body of the four operators: entry check, binding, data-term form resolved once.
void RunOperator(const char* name, AnisotropicStencil stencil, const DataTermRecord& record,
                 const SolverParams& params, const WeightTriple* weights, const FlowField& flow,
                 const FlowField& increment, FlowField& out);

}  // namespace variational_internal
