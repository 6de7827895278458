// Increment solvers without Bregman variables (no callers): the options that set them apart.
#include "multigrid_alt/increment_solver.h"

namespace {

// Variants A and B: no normaliser, forty inner iterations of W-cycle solves, no edge weight.
IncrementSolverOptions PlainSplitOptions(bool stop_test) {
  IncrementSolverOptions options;
  options.bregman = false;
  options.edge_weighted = false;
  options.schedule = IncrementSchedule::kHalving;
  options.normaliser = IncrementNormaliser::kNone;
  options.inner_iterations = 40;
  options.stop_test = stop_test;
  options.multigrid_cycles = 2;
  return options;
}

}  // namespace

void SolveIncrementAltVariantA(const SolverParams& params, const AltDataTermRecord& terms,
                               const ImageF& u, const ImageF& v, FlowField& increment) {
  SolveIncrementAltWithOptions(PlainSplitOptions(false), params, terms, u, v, increment);
}

void SolveIncrementAltVariantB(const SolverParams& params, const AltDataTermRecord& terms,
                               const ImageF& u, const ImageF& v, FlowField& increment) {
  SolveIncrementAltWithOptions(PlainSplitOptions(true), params, terms, u, v, increment);
}

void SolveIncrementAltContinuation(const SolverParams& params, const AltDataTermRecord& terms,
                                   const ImageF& u, const ImageF& v, FlowField& increment) {
  IncrementSolverOptions options = PlainSplitOptions(false);
  options.schedule = IncrementSchedule::kContinuation;
  options.normaliser = IncrementNormaliser::kLargerWeight;
  options.report_counts = true;
  SolveIncrementAltWithOptions(options, params, terms, u, v, increment);
}
