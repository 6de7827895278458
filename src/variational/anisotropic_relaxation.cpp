#include "variational/anisotropic_relaxation.h"

#include <type_traits>

#include "variational/anisotropic_operator.h"

namespace {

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

constexpr RelaxationVariant kRelaxAnisotropic = {"RelaxAnisotropic",
                                                 AnisotropicStencil::kMain,
                                                 VisitOrder::kRedBlack,
                                                 DeterminantGuard::SkipZero,
                                                 PointUpdate::kPlain,
                                                 1,
                                                 2.0};
constexpr RelaxationVariant kRelaxAnisotropicSor = {"RelaxAnisotropicSor",
                                                    AnisotropicStencil::kMain,
                                                    VisitOrder::kOneSweep,
                                                    DeterminantGuard::SkipZero,
                                                    PointUpdate::kOverRelaxed,
                                                    1,
                                                    2.0};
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
constexpr RelaxationVariant kRelaxAnisotropicBlendedDirect = {"RelaxAnisotropicBlendedDirect",
                                                              AnisotropicStencil::kBlendedDirect,
                                                              VisitOrder::kTwoSweeps,
                                                              DeterminantGuard::ZeroToNegative,
                                                              PointUpdate::kPlain,
                                                              3,
                                                              1.0};

// Relaxes pixels x = first, first + step, ... of row y (bound in the builder).
template <AnisotropicStencil S, DataTermForm F, DeterminantGuard G, PointUpdate U>
void RelaxRow(const AnisotropicSystemBuilder& builder, AxisMode axis, int width, int y, int first,
              int step, float* du_row, float* dv_row) {
  for (int x = first; x < width; x += step) {
    const PointSystem system = builder.BuildAt<S, F, /*kCachedPsi=*/false>(x, y);
    SolvePointAs<G, U>(system, axis, &du_row[x], &dv_row[x]);
    TrapNanAt(du_row[x], x, y, /*with_coordinates=*/true);
  }
}

template <AnisotropicStencil S, DataTermForm F, DeterminantGuard G, PointUpdate U>
void RelaxGrid(AnisotropicSystemBuilder& builder, VisitOrder order, AxisMode axis, int width,
               int height, FlowField& increment) {
  if (order == VisitOrder::kRedBlack) {
    // Pass p visits x = s, s + 2, ... with s = p in row 0, alternating from row to row: the
    // pixels with (x + y) % 2 == p.
    for (int pass = 0; pass < 2; ++pass) {
      for (int y = 0; y < height; ++y) {
        builder.BindRow(y);
        RelaxRow<S, F, G, U>(builder, axis, width, y, (pass + y) % 2, 2, increment.U.Row(y),
                             increment.V.Row(y));
      }
    }
    return;
  }
  const int sweeps = order == VisitOrder::kOneSweep ? 1 : 2;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    for (int y = 0; y < height; ++y) {
      builder.BindRow(y);
      RelaxRow<S, F, G, U>(builder, axis, width, y, 0, 1, increment.U.Row(y), increment.V.Row(y));
    }
  }
}

// RelaxGrid with the variant's guard and update as compile-time constants.
template <AnisotropicStencil S, DataTermForm F>
void RelaxGridAs(const RelaxationVariant& variant, AnisotropicSystemBuilder& builder, AxisMode axis,
                 int width, int height, FlowField& increment) {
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

void RunRelaxation(const RelaxationVariant& variant, const DataTermRecord& record,
                   const SolverParams& params, const WeightTriple* weights, const FlowField& flow,
                   FlowField& increment, const FlowField& rhs, AxisMode axis) {
  int width = 0, height = 0;
  if (CheckKernelEntry(variant.name, record, params, weights, /*steering=*/true,
                       {&flow, &increment, &rhs}, &increment, {&flow, &rhs}, variant.min_side,
                       &width, &height) != KernelEntry::kRun)
    return;
  AnisotropicSystemBuilder builder(record, params, weights, flow, increment, &rhs,
                                   variant.direct_divisor, variant.stencil, width, height);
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

}  // namespace

void RelaxAnisotropic(const DataTermRecord& record, const SolverParams& params,
                      const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                      const FlowField& rhs) {
  RunRelaxation(kRelaxAnisotropic, record, params, &weights, flow, increment, rhs, kAxisCoupled);
}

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

void RelaxAnisotropicBlended(const DataTermRecord& record, const SolverParams& params,
                             const FlowField& flow, FlowField& increment, const FlowField& rhs,
                             AxisMode axis) {
  RunRelaxation(kRelaxAnisotropicBlended, record, params, nullptr, flow, increment, rhs, axis);
}

void RelaxAnisotropicBlendedDirect(const DataTermRecord& record, const SolverParams& params,
                                   const FlowField& flow, FlowField& increment,
                                   const FlowField& rhs, AxisMode axis) {
  RunRelaxation(kRelaxAnisotropicBlendedDirect, record, params, nullptr, flow, increment, rhs,
                axis);
}
