// The older generation of the multigrid solver beside the main road (multigrid.h), which the
// program does not run: the scalar-weight solve, its two cycles, and two copies of the area
// resampling of a flow field. Conventions as in multigrid.h.
#pragma once

#include <cstdint>

#include "variational/multigrid.h"

// Older solve with the scalar weights of params (BlendBeta selects blended or plain data terms in
// the isotropic kernels), the true-ratio coarse spacing, counts 1, 1, 2, and `axis` passed to
// every relaxation. Writes "." to standard output just before its cycle. Otherwise as
// SolveIncrementMultigrid.
bool SolveIncrementMultigridSimple(const SolverParams& params, const DataTermRecord& record,
                                   const ImageF& u, const ImageF& v, FlowField& increment,
                                   int32_t ignored, AxisMode axis);

// The same cycles with the scalar-weight kernels of the older generation. Isotropic: before every
// kernel call BlendBeta > 0 (or NaN) selects RelaxIsotropicBlended / ApplyOperatorIsotropicBlended,
// otherwise RelaxIsotropicScalarWeights / ApplyOperatorIsotropicScalarWeights. Anisotropic:
// RelaxAnisotropicBlended / ApplyOperatorAnisotropicBlended. `axis` goes to every relaxation (not
// to the operators). grids.weights is not read.
void RunMultigridCycleIsotropicBlended(int level, const SolverParams& params,
                                       MultigridHierarchy& grids, int32_t pre, int32_t post,
                                       int32_t cycles, AxisMode axis);
void RunMultigridCycleAnisotropicBlended(int level, const SolverParams& params,
                                         MultigridHierarchy& grids, int32_t pre, int32_t post,
                                         int32_t cycles, AxisMode axis);

// As ResizeFlowFieldArea.
void ResizeFlowFieldAreaCopy(const FlowField& source, FlowField& destination);
void ResizeFlowFieldAreaCopy2(const FlowField& source, FlowField& destination);
