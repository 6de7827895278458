/*
 * Binds the older scalar-weight generation to the shared multigrid internals. The solve passes a
 * null weight pointer to SolveIncrement, which selects the older path, and each cycle entry packs
 * its kernel family and axis into a CycleSetup for RunCycle. The two resampling copies only
 * forward to ResizeFlowFieldArea.
 */
#include "variational/multigrid_variants.h"

#include <cstdint>

#include "variational/multigrid.h"
#include "variational/multigrid_internal.h"

using variational_internal::CycleKernels;
using variational_internal::RunCycle;
using variational_internal::SolveIncrement;

bool SolveIncrementMultigridSimple(const SolverParams& params, const DataTermRecord& record,
                                   const ImageF& u, const ImageF& v, FlowField& increment,
                                   int32_t /*ignored*/, AxisMode axis) {
  // The ignored count is dropped here; only the function's own name and the axis reach the shared
  // body.
  return SolveIncrement("SolveIncrementMultigridSimple", params, nullptr, record, u, v, increment,
                        axis);
}

void RunMultigridCycleIsotropicBlended(int level, const SolverParams& params,
                                       MultigridHierarchy& grids, int32_t pre, int32_t post,
                                       int32_t cycles, AxisMode axis) {
  // kIsotropicBlended leaves RunCycle to pick blended or plain scalar-weight kernels on every
  // call.
  RunCycle({CycleKernels::kIsotropicBlended, axis}, level, params, grids, pre, post, cycles);
}

void RunMultigridCycleAnisotropicBlended(int level, const SolverParams& params,
                                         MultigridHierarchy& grids, int32_t pre, int32_t post,
                                         int32_t cycles, AxisMode axis) {
  RunCycle({CycleKernels::kAnisotropicBlended, axis}, level, params, grids, pre, post, cycles);
}

// Writes into the destination's existing pictures, so their size sets the coarse size.
void ResizeFlowFieldAreaCopy(const FlowField& source, FlowField& destination) {
  ResizeFlowFieldArea(source, destination);
}

void ResizeFlowFieldAreaCopy2(const FlowField& source, FlowField& destination) {
  ResizeFlowFieldArea(source, destination);
}
