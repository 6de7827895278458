/*
 * Binds each of four anisotropic relaxation entry points to a constant RelaxationVariant record
 * and forwards its arguments unchanged to the shared RunRelaxation driver. Each record gives a
 * kernel name, a stencil, a visit order, a determinant guard, a point update and two further
 * numbers that RunRelaxation reads. Sor and Alt take a WeightTriple and pass its address with the
 * axis fixed to kAxisCoupled. Blended and BlendedDirect take no WeightTriple, pass nullptr in its
 * place and forward the caller's AxisMode. The wrappers hold no state, so each call is independent
 * of the others.
 */
#include "variational/anisotropic_relaxation_variants.h"

#include "variational/anisotropic_operator.h"
#include "variational/anisotropic_relaxation_internal.h"

using variational_internal::RelaxationVariant;
using variational_internal::RunRelaxation;
using variational_internal::VisitOrder;

namespace {

// The only record with a single-sweep visit order, the SkipZero guard and the over-relaxed update;
// the other three all use two sweeps, ZeroToNegative and the plain update.
constexpr RelaxationVariant kRelaxAnisotropicSor = {"RelaxAnisotropicSor",
                                                    AnisotropicStencil::kMain,
                                                    VisitOrder::kOneSweep,
                                                    DeterminantGuard::SkipZero,
                                                    PointUpdate::kOverRelaxed,
                                                    1,
                                                    2.0};
// Differs from kRelaxAnisotropicBlended only in its name and its stencil (kAlt against kBlended);
// the two trailing numbers are the same.
constexpr RelaxationVariant kRelaxAnisotropicAlt = {"RelaxAnisotropicAlt",
                                                    AnisotropicStencil::kAlt,
                                                    VisitOrder::kTwoSweeps,
                                                    DeterminantGuard::ZeroToNegative,
                                                    PointUpdate::kPlain,
                                                    2,
                                                    2.0};
constexpr RelaxationVariant kRelaxAnisotropicBlended = {"RelaxAnisotropicBlended",
                                                        AnisotropicStencil::kBlended,
                                                        VisitOrder::kTwoSweeps,
                                                        DeterminantGuard::ZeroToNegative,
                                                        PointUpdate::kPlain,
                                                        2,
                                                        2.0};
// Shares the visit order, guard and update with kRelaxAnisotropicBlended but has its own stencil
// and the trailing numbers 3 and 1.0 in place of 2 and 2.0.
constexpr RelaxationVariant kRelaxAnisotropicBlendedDirect = {"RelaxAnisotropicBlendedDirect",
                                                              AnisotropicStencil::kBlendedDirect,
                                                              VisitOrder::kTwoSweeps,
                                                              DeterminantGuard::ZeroToNegative,
                                                              PointUpdate::kPlain,
                                                              3,
                                                              1.0};

}  // namespace

// Uses per-pixel weights from the WeightTriple; the callers cannot choose the axis, which is
// always kAxisCoupled.
void RelaxAnisotropicSor(const DataTermRecord& record, const SolverParams& params,
                         const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                         const FlowField& rhs) {
  RunRelaxation(kRelaxAnisotropicSor, record, params, &weights, flow, increment, rhs, kAxisCoupled);
}

void RelaxAnisotropicAlt(const DataTermRecord& record, const SolverParams& params,
                         const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                         const FlowField& rhs) {
  RunRelaxation(kRelaxAnisotropicAlt, record, params, &weights, flow, increment, rhs, kAxisCoupled);
}

// Passes nullptr for the WeightTriple, so RunRelaxation must take its weights from elsewhere, and
// forwards the AxisMode chosen by the caller.
void RelaxAnisotropicBlended(const DataTermRecord& record, const SolverParams& params,
                             const FlowField& flow, FlowField& increment, const FlowField& rhs,
                             AxisMode axis) {
  RunRelaxation(kRelaxAnisotropicBlended, record, params, nullptr, flow, increment, rhs, axis);
}

// Same calling form as RelaxAnisotropicBlended; only the variant record differs.
void RelaxAnisotropicBlendedDirect(const DataTermRecord& record, const SolverParams& params,
                                   const FlowField& flow, FlowField& increment,
                                   const FlowField& rhs, AxisMode axis) {
  RunRelaxation(kRelaxAnisotropicBlendedDirect, record, params, nullptr, flow, increment, rhs,
                axis);
}
