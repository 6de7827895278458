// The anisotropic relaxations beside the main one (anisotropic_relaxation.h), which the program
// does not run: Sor, Alt, Blended (the older multigrid cycle's) and BlendedDirect. Orders,
// stencils, guards and the input contract are in the table of anisotropic_relaxation.h.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

void RelaxAnisotropicSor(const DataTermRecord& record, const SolverParams& params,
                         const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                         const FlowField& rhs);
void RelaxAnisotropicAlt(const DataTermRecord& record, const SolverParams& params,
                         const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                         const FlowField& rhs);
void RelaxAnisotropicBlended(const DataTermRecord& record, const SolverParams& params,
                             const FlowField& flow, FlowField& increment, const FlowField& rhs,
                             AxisMode axis);
void RelaxAnisotropicBlendedDirect(const DataTermRecord& record, const SolverParams& params,
                                   const FlowField& flow, FlowField& increment,
                                   const FlowField& rhs, AxisMode axis);
