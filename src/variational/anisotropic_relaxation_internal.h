// Pieces of the anisotropic relaxation shared by the relaxation the program runs
// (anisotropic_relaxation.cpp) and the variants beside it (anisotropic_relaxation_variants.cpp).
// Internal to the variational folder: include it from nowhere else.
#pragma once

#include "variational/anisotropic_operator.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

namespace variational_internal {

enum class VisitOrder { kRedBlack, kOneSweep, kTwoSweeps };

// What distinguishes one anisotropic relaxation from another.
struct RelaxationVariant {
  const char* name;
  AnisotropicStencil stencil;
  VisitOrder order;
  DeterminantGuard guard;
  PointUpdate update;
  int min_side;
  double direct_divisor;  // 2: fx = SW / (2 Hx^2); the direct relaxation's 1 doubles the weight
};

// Entry check, system builder and the visiting order of `variant`; the data-term form resolved
// once.
void RunRelaxation(const RelaxationVariant& variant, const DataTermRecord& record,
                   const SolverParams& params, const WeightTriple* weights, const FlowField& flow,
                   FlowField& increment, const FlowField& rhs, AxisMode axis);

}  // namespace variational_internal
