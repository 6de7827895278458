/*
 * Provides the helpers and wrappers that sit beside the main anisotropic operator. There is a
 * clamped eight-neighbour stepper, a read of the diffusion tensor's diagonal, and a second entry
 * point to the smoothness term. Three operator variants each forward to
 * variational_internal::RunOperator, and they differ only in the stencil they select and in
 * whether per-pixel weights are passed: Alt passes its WeightTriple, and the Blended variants pass
 * nullptr.
 */
#include "variational/anisotropic_operator_variants.h"

#include <algorithm>

#include "variational/anisotropic_operator.h"
#include "variational/anisotropic_operator_internal.h"

using variational_internal::RunOperator;

// The tables are indexed together, so entry d of kStepX and kStepY gives the offset for direction
// d. For example, with width 4, height 3, (x, y) = (3, 1) and direction 2: px = 4 clamps to 3, so
// *nx = 3, *ny = 1, and the call returns false.
bool StepToNeighbour(int direction, int width, int height, int x, int y, int* nx, int* ny) {
  static const int kStepX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  static const int kStepY[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  if (direction < 0 || direction > 7) {
    *nx = -1;
    *ny = -1;
    return false;
  }
  const int px = x + kStepX[direction];
  const int py = y + kStepY[direction];
  *nx = std::min(std::max(px, 0), width - 1);
  *ny = std::min(std::max(py, 0), height - 1);
  // Each output is compared with its unclamped value, so a step off any edge reports false even
  // though the outputs hold a valid in-grid pixel.
  return *nx == px && *ny == py;
}

void GetDiffusionDiagonalAt(const DataTermRecord& record, int x, int y, float* d11, float* d22) {
  *d11 = record.Slot[kSlotDiffusion11].PixelAt(x, y);
  *d22 = record.Slot[kSlotDiffusion22].PixelAt(x, y);
}

float ComputeAnisotropicSmoothnessAtCopy(const DataTermRecord& record, const ImageF& u,
                                         const ImageF& v, const ImageF& du, const ImageF& dv, int x,
                                         int y) {
  return ComputeAnisotropicSmoothnessAt(record, u, v, du, dv, x, y);
}

void ApplyOperatorAnisotropicAlt(const DataTermRecord& record, const SolverParams& params,
                                 const WeightTriple& weights, const FlowField& flow,
                                 const FlowField& increment, FlowField& out) {
  // Only this variant hands RunOperator a weights pointer; both Blended variants pass nullptr.
  RunOperator("ApplyOperatorAnisotropicAlt", AnisotropicStencil::kAlt, record, params, &weights,
              flow, increment, out);
}

void ApplyOperatorAnisotropicBlended(const DataTermRecord& record, const SolverParams& params,
                                     const FlowField& flow, const FlowField& increment,
                                     FlowField& out) {
  RunOperator("ApplyOperatorAnisotropicBlended", AnisotropicStencil::kBlended, record, params,
              nullptr, flow, increment, out);
}

void ApplyOperatorAnisotropicBlendedDirect(const DataTermRecord& record, const SolverParams& params,
                                           const FlowField& flow, const FlowField& increment,
                                           FlowField& out) {
  RunOperator("ApplyOperatorAnisotropicBlendedDirect", AnisotropicStencil::kBlendedDirect, record,
              params, nullptr, flow, increment, out);
}
