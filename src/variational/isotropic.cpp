/*
 * Exposes the main isotropic kernels as thin wrappers over the templates in isotropic_internal.h.
 * The first wrapper evaluates S at one pixel. The second runs the kMain relaxation in place. The
 * third writes the matching operator N(du) into a separate field.
 */
#include "variational/isotropic.h"

#include "variational/isotropic_internal.h"

using variational_internal::Apply;
using variational_internal::GridRow;
using variational_internal::IsotropicVariant;
using variational_internal::Relax;
using variational_internal::RowAt;
using variational_internal::SmoothnessOnRow;

// Builds the row pointers of row y and its clamped neighbour rows, then evaluates S at column x;
// nothing is checked, so out-of-range (x, y) or mismatched sizes read outside the pictures.
float ComputeIsotropicSmoothnessAt(const ImageF& u, const ImageF& v, const ImageF& du,
                                   const ImageF& dv, int x, int y) {
  const GridRow row =
      RowAt(PlaneView(u), PlaneView(v), PlaneView(du), PlaneView(dv), u.Height(), y);
  return SmoothnessOnRow(row, u.Width(), x);
}

void RelaxIsotropic(const DataTermRecord& record, const SolverParams& params,
                    const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                    const FlowField& rhs) {
  // The name string is what the entry check prints before a contract violation, as in
  // "RelaxIsotropic: ...".
  Relax<IsotropicVariant::kMain>("RelaxIsotropic", record, params, &weights, flow, increment, rhs,
                                 kAxisCoupled);
}

void ApplyOperatorIsotropic(const DataTermRecord& record, const SolverParams& params,
                            const WeightTriple& weights, const FlowField& flow,
                            const FlowField& increment, FlowField& out) {
  // Apply caches psi once over the whole grid before building any system, which holds only because
  // this path never writes the increment.
  Apply<IsotropicVariant::kMain>("ApplyOperatorIsotropic", record, params, &weights, flow,
                                 increment, out);
}
