/*
 * Runs the warping iterations of one pyramid level. RunWarpingIterations linearises the record at
 * the current flow, then SolveIncrementAndUpdate solves for the increment with per-pixel weights,
 * clamps it when asked and adds it into u and v. After each update, the flow is median-filtered,
 * and the record and derivative set are reused across all iterations.
 */
#include "variational/warping_iterations.h"

#include <opencv2/core.hpp>

#include "variational/linearisation.h"
#include "variational/multigrid.h"
#include "variational/warping_iterations_internal.h"

namespace {

using variational_internal::AddIncrement;
using variational_internal::ClampIncrement;
using variational_internal::kSolverIgnored;
using variational_internal::MedianFilterFlow;
using variational_internal::NewIncrement;

}  // namespace

bool SolveIncrementAndUpdate(const SolverParams& params, const DataTermRecord& record,
                             const DerivativeSet& /*derivs*/, ImageF& u, ImageF& v,
                             const ImageF& data_weight, const ImageF& gradient_weight,
                             const ImageF& smooth_weight, int32_t clamp) {
  WeightTriple weights;
  weights.DataWeight = data_weight;
  weights.GradientWeight = gradient_weight;
  weights.SmoothWeight = smooth_weight;
  FlowField increment = NewIncrement(u.Width(), u.Height());
  // On a solver failure, the increment is dropped and u and v are left untouched.
  if (!SolveIncrementMultigrid(params, weights, record, u, v, increment, kSolverIgnored)) {
    return false;
  }
  if (clamp > 0) ClampIncrement(increment);
  AddIncrement(increment, u, v);
  return true;
}

bool RunWarpingIterations(const SolverParams& params, DataTermRecord& record,
                          const DerivativeSet& derivs, ImageF& u, ImageF& v,
                          const ImageF& data_weight, const ImageF& gradient_weight,
                          const ImageF& smooth_weight, int32_t count, int32_t clamp,
                          int32_t median) {
  // A count of zero or below runs no iteration and returns true with the flow unchanged.
  for (int32_t i = 0; i < count; ++i) {
    if (!LineariseDataTerms(params, derivs, u, v, record)) return false;
    if (!SolveIncrementAndUpdate(params, record, derivs, u, v, data_weight, gradient_weight,
                                 smooth_weight, clamp)) {
      return false;
    }
    // Called every iteration; MedianFilterFlow itself skips windows below 3, so median 0 leaves
    // the flow as solved.
    MedianFilterFlow(u, v, median);
  }
  return true;
}
