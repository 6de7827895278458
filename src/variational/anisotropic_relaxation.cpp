/*
 * Implements the main anisotropic relaxation through a table-driven runner that the variants
 * share. A RelaxationVariant fixes the stencil, visiting order, determinant guard, point update,
 * minimum grid side and direct divisor. RunRelaxation checks the inputs and builds one
 * AnisotropicSystemBuilder. It then turns the runtime stencil, data-term form, guard and update
 * into template arguments, so the per-pixel loop in RelaxRow runs with compile-time constants.
 * RelaxGrid runs each colour pass or sweep as a row pipeline. At every visited pixel it builds the
 * system from the increment as updated so far, solves it in place, and checks for NaN.
 */
#include "variational/anisotropic_relaxation.h"

#include <type_traits>

#include "foundation/parallel_rows.h"
#include "variational/anisotropic_operator.h"
#include "variational/anisotropic_relaxation_internal.h"

using variational_internal::RelaxationVariant;
using variational_internal::RunRelaxation;
using variational_internal::VisitOrder;

namespace {

// Red-black order with a plain update and the SkipZero guard. Min side 1 admits grids down to 1 x
// 1, and divisor 2 gives the operator partner's direct weight.
constexpr RelaxationVariant kRelaxAnisotropic = {"RelaxAnisotropic",
                                                 AnisotropicStencil::kMain,
                                                 VisitOrder::kRedBlack,
                                                 DeterminantGuard::SkipZero,
                                                 PointUpdate::kPlain,
                                                 1,
                                                 2.0};

// Relaxes pixels x = first, first + step, ... below `end` of row y (bound in the builder).
template <AnisotropicStencil S, DataTermForm F, DeterminantGuard G, PointUpdate U>
void RelaxRow(const AnisotropicSystemBuilder& builder, AxisMode axis, int end, int y, int first,
              int step, float* du_row, float* dv_row) {
  for (int x = first; x < end; x += step) {
    // The system is built from the increment's current contents, so pixels solved earlier in this
    // pass or sweep already feed into this one.
    const PointSystem system = builder.BuildAt<S, F, /*kCachedPsi=*/false>(x, y);
    SolvePointAs<G, U>(system, axis, &du_row[x], &dv_row[x]);
    // The trap runs after the solve whether or not the guard wrote anything, so a NaN left in
    // place is still reported on every visit.
    TrapNanAt(du_row[x], x, y, /*with_coordinates=*/true);
  }
}

// Columns a pixel's system reads on either side (psi of the neighbour two steps away for the
// wide stencil); rows reach at most two up and down.
constexpr int kStencilReach = 2;

template <AnisotropicStencil S, DataTermForm F, DeterminantGuard G, PointUpdate U>
void RelaxGrid(AnisotropicSystemBuilder& builder, VisitOrder order, AxisMode axis, int width,
               int height, FlowField& increment) {
  // One pass over the rows in order, pixels x = first, first + step, ... of each: the first pixel
  // of row y is (p + y) % 2 for red-black pass p (the pixels with (x + y) % 2 == p), 0 for a
  // lexicographic sweep. Threads run it as a row pipeline, which keeps the visiting order's
  // result.
  auto run_pass = [&](int parity, int step) {
    // The reach tells the pipeline how far a row's systems read into neighbouring rows and
    // columns, so rows can run on threads while giving the same result as a single-threaded pass.
    RunRowPipeline(width, height, kStencilReach, builder,
                   [&](AnisotropicSystemBuilder& worker, int y, int begin, int end) {
                     // The row is bound only by the segment that starts at column 0.
                     if (begin == 0) worker.BindRow(y);
                     // With step 2 the first column is shifted to match the colour. For parity 1,
                     // y 2 and begin 3: (1 + 2 + 3) % 2 = 0, so x = 3, 5, ... and x + y is odd.
                     // With step 1, every pixel from begin onward is visited.
                     const int first = begin + (step == 2 ? (parity + y + begin) % 2 : 0);
                     RelaxRow<S, F, G, U>(worker, axis, end, y, first, step, increment.U.Row(y),
                                          increment.V.Row(y));
                   });
  };
  if (order == VisitOrder::kRedBlack) {
    // Pass 0 covers every pixel with x + y even before pass 1 starts, so the odd pixels read final
    // even neighbours.
    for (int pass = 0; pass < 2; ++pass) run_pass(pass, 2);
    return;
  }
  // Any order other than red-black or a single sweep gets two full lexicographic sweeps.
  const int sweeps = order == VisitOrder::kOneSweep ? 1 : 2;
  for (int sweep = 0; sweep < sweeps; ++sweep) run_pass(0, 1);
}

// RelaxGrid with the variant's guard and update as compile-time constants.
template <AnisotropicStencil S, DataTermForm F>
void RelaxGridAs(const RelaxationVariant& variant, AnisotropicSystemBuilder& builder, AxisMode axis,
                 int width, int height, FlowField& increment) {
  // The guard arrives as a std::integral_constant, so its value can be used as a template
  // argument. The update is then chosen by a runtime branch between the two instantiations.
  auto with_update = [&](auto guard) {
    constexpr DeterminantGuard G = decltype(guard)::value;
    if (variant.update == PointUpdate::kPlain) {
      RelaxGrid<S, F, G, PointUpdate::kPlain>(builder, variant.order, axis, width, height,
                                              increment);
    } else {
      RelaxGrid<S, F, G, PointUpdate::kOverRelaxed>(builder, variant.order, axis, width, height,
                                                    increment);
    }
  };
  switch (variant.guard) {
    case DeterminantGuard::ZeroToPositive:
      with_update(std::integral_constant<DeterminantGuard, DeterminantGuard::ZeroToPositive>());
      break;
    case DeterminantGuard::ZeroToNegative:
      with_update(std::integral_constant<DeterminantGuard, DeterminantGuard::ZeroToNegative>());
      break;
    case DeterminantGuard::SkipZero:
      with_update(std::integral_constant<DeterminantGuard, DeterminantGuard::SkipZero>());
      break;
  }
}

}  // namespace

namespace variational_internal {

void RunRelaxation(const RelaxationVariant& variant, const DataTermRecord& record,
                   const SolverParams& params, const WeightTriple* weights, const FlowField& flow,
                   FlowField& increment, const FlowField& rhs, AxisMode axis) {
  int width = 0, height = 0;
  // Any result other than kRun returns before the builder exists, so the increment is not written.
  // The check is also what sets width and height.
  if (CheckKernelEntry(variant.name, record, params, weights, /*steering=*/true,
                       {&flow, &increment, &rhs}, &increment, {&flow, &rhs}, variant.min_side,
                       &width, &height) != KernelEntry::kRun)
    return;
  // The builder holds references to the increment it reads, and that same increment is written in
  // place by the passes.
  AnisotropicSystemBuilder builder(record, params, weights, flow, increment, &rhs,
                                   variant.direct_divisor, variant.stencil, width, height);
  // The data-term form is resolved once per call. Only the Blended and BlendedDirect stencils
  // depend on it; Main and Alt always use the per-pixel form.
  const bool blended = UsesBlendedDataTerms(params);
  switch (variant.stencil) {
    case AnisotropicStencil::kMain:
      RelaxGridAs<AnisotropicStencil::kMain, DataTermForm::kPerPixel>(variant, builder, axis, width,
                                                                      height, increment);
      break;
    case AnisotropicStencil::kAlt:
      RelaxGridAs<AnisotropicStencil::kAlt, DataTermForm::kPerPixel>(variant, builder, axis, width,
                                                                     height, increment);
      break;
    case AnisotropicStencil::kBlended:
      if (blended)
        RelaxGridAs<AnisotropicStencil::kBlended, DataTermForm::kBlended>(variant, builder, axis,
                                                                          width, height, increment);
      else
        RelaxGridAs<AnisotropicStencil::kBlended, DataTermForm::kScalar>(variant, builder, axis,
                                                                         width, height, increment);
      break;
    case AnisotropicStencil::kBlendedDirect:
      if (blended)
        RelaxGridAs<AnisotropicStencil::kBlendedDirect, DataTermForm::kBlended>(
            variant, builder, axis, width, height, increment);
      else
        RelaxGridAs<AnisotropicStencil::kBlendedDirect, DataTermForm::kScalar>(
            variant, builder, axis, width, height, increment);
      break;
  }
}

}  // namespace variational_internal

void RelaxAnisotropic(const DataTermRecord& record, const SolverParams& params,
                      const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                      const FlowField& rhs) {
  // The main relaxation always solves both components coupled; unlike the Blended variants, it
  // takes no axis argument.
  RunRelaxation(kRelaxAnisotropic, record, params, &weights, flow, increment, rhs, kAxisCoupled);
}
