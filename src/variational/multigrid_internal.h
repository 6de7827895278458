// Pieces of the multigrid solver shared by the solver the program runs (multigrid.cpp) and the
// older generation beside it (multigrid_variants.cpp). Internal to the variational folder: include
// it from nowhere else. Conventions as in multigrid.h.
#pragma once

#include <cstdint>

#include "foundation/image.h"
#include "variational/multigrid.h"

namespace variational_internal {

// The kernel family a cycle relaxes and evaluates with.
enum class CycleKernels {
  kIsotropic,           // RelaxIsotropic, ApplyOperatorIsotropic (per-pixel weights)
  kAnisotropic,         // RelaxAnisotropic, ApplyOperatorAnisotropic (per-pixel weights)
  kIsotropicBlended,    // blended or scalar-weight isotropic kernels, chosen per call
  kAnisotropicBlended,  // RelaxAnisotropicBlended, ApplyOperatorAnisotropicBlended
};

struct CycleSetup {
  CycleKernels kernels;
  AxisMode axis;  // read by the scalar-weight relaxations only
};

// The FAS cycle shared by the four public cycle entries.
void RunCycle(const CycleSetup& setup, int a, const SolverParams& params, MultigridHierarchy& grids,
              int32_t pre, int32_t post, int32_t cycles);

// Shared body of the two solvers. weights == nullptr selects the older generation.
bool SolveIncrement(const char* name, const SolverParams& params, const WeightTriple* weights,
                    const DataTermRecord& record, const ImageF& u, const ImageF& v,
                    FlowField& increment, AxisMode axis);

}  // namespace variational_internal
