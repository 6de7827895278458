/*
 * Each entry point passes its arguments unchanged to the shared Relax or Apply template, picking
 * the isotropic variant by its template tag and passing its own name as a string. The relaxations
 * update increment against rhs. The operator wrappers only read increment and write the result
 * into out. Only the Sor relaxation takes a per-pixel weight triple; the other variants pass
 * nullptr in its place.
 */
#include "variational/isotropic_variants.h"

#include "variational/isotropic_internal.h"

using variational_internal::Apply;
using variational_internal::IsotropicVariant;
using variational_internal::Relax;

void RelaxIsotropicSor(const DataTermRecord& record, const SolverParams& params,
                       const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                       const FlowField& rhs) {
  // The axis mode is fixed to kAxisCoupled here. The Blended and ScalarWeights relaxations instead
  // pass the caller's axis through.
  Relax<IsotropicVariant::kSor>("RelaxIsotropicSor", record, params, &weights, flow, increment, rhs,
                                kAxisCoupled);
}

void RelaxIsotropicBlended(const DataTermRecord& record, const SolverParams& params,
                           const FlowField& flow, FlowField& increment, const FlowField& rhs,
                           AxisMode axis) {
  // With no weight triple parameter, this variant hands nullptr to Relax for the weights.
  Relax<IsotropicVariant::kBlended>("RelaxIsotropicBlended", record, params, nullptr, flow,
                                    increment, rhs, axis);
}

void RelaxIsotropicScalarWeights(const DataTermRecord& record, const SolverParams& params,
                                 const FlowField& flow, FlowField& increment, const FlowField& rhs,
                                 AxisMode axis) {
  Relax<IsotropicVariant::kScalarWeights>("RelaxIsotropicScalarWeights", record, params, nullptr,
                                          flow, increment, rhs, axis);
}

void ApplyOperatorIsotropicBlended(const DataTermRecord& record, const SolverParams& params,
                                   const FlowField& flow, const FlowField& increment,
                                   FlowField& out) {
  Apply<IsotropicVariant::kBlended>("ApplyOperatorIsotropicBlended", record, params, nullptr, flow,
                                    increment, out);
}

void ApplyOperatorIsotropicScalarWeights(const DataTermRecord& record, const SolverParams& params,
                                         const FlowField& flow, const FlowField& increment,
                                         FlowField& out) {
  Apply<IsotropicVariant::kScalarWeights>("ApplyOperatorIsotropicScalarWeights", record, params,
                                          nullptr, flow, increment, out);
}
