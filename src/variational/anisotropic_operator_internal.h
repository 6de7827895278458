// The operator body shared by the operator the program runs (anisotropic_operator.cpp) and the
// variants beside it (anisotropic_operator_variants.cpp). Internal to the variational folder:
// include it from nowhere else.
#pragma once

#include "variational/anisotropic_operator.h"
#include "variational/level_records.h"

namespace variational_internal {

// Shared body of the four operators: entry check, binding, data-term form resolved once.
void RunOperator(const char* name, AnisotropicStencil stencil, const DataTermRecord& record,
                 const SolverParams& params, const WeightTriple* weights, const FlowField& flow,
                 const FlowField& increment, FlowField& out);

}  // namespace variational_internal
