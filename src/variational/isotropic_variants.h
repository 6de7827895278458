// The isotropic kernels beside the main ones (isotropic.h), which the program does not run: Sor,
// and the Blended and ScalarWeights relaxations and operators (the older multigrid cycle's).
// Sweeps, weights, borders, guards and the input contract are in the table of isotropic.h.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

void RelaxIsotropicSor(const DataTermRecord& record, const SolverParams& params,
                       const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                       const FlowField& rhs);
void RelaxIsotropicBlended(const DataTermRecord& record, const SolverParams& params,
                           const FlowField& flow, FlowField& increment, const FlowField& rhs,
                           AxisMode axis);
void RelaxIsotropicScalarWeights(const DataTermRecord& record, const SolverParams& params,
                                 const FlowField& flow, FlowField& increment, const FlowField& rhs,
                                 AxisMode axis);
void ApplyOperatorIsotropicBlended(const DataTermRecord& record, const SolverParams& params,
                                   const FlowField& flow, const FlowField& increment,
                                   FlowField& out);
void ApplyOperatorIsotropicScalarWeights(const DataTermRecord& record, const SolverParams& params,
                                         const FlowField& flow, const FlowField& increment,
                                         FlowField& out);
