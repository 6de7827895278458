/*
 * Thin entry points for the raw-frame fusion-move variants. Each one first returns 0 quietly on an
 * empty flow, then returns 0 when CheckMoveArguments rejects the arguments. Otherwise it calls the
 * shared RunFusionMove with a settings record, its weights wrapped by WeightPlane, and a
 * CostSource built by ImageCosts. The image-cost and masked-cost moves take weight pictures and
 * run with kMainMove. The three scalar-weight moves share RunScalarWeightMove, which fixes the
 * costs at frame size with the out-of-frame rule off.
 */
#include "fusion/fusion_move_variants.h"

#include <iostream>

#include "fusion/cost_maps.h"
#include "fusion/fusion_move.h"
#include "fusion/fusion_move_internal.h"

using fusion_internal::CheckMoveArguments;
using fusion_internal::CostSource;
using fusion_internal::DataOf;
using fusion_internal::IsEmptyFlow;
using fusion_internal::kMainMove;
using fusion_internal::MoveSettings;
using fusion_internal::PairCost;
using fusion_internal::PairWeighting;
using fusion_internal::RunFusionMove;
using fusion_internal::WeightPlane;

namespace {

// Four-neighbour settings with half weighting and a robust pair cost at 3.0, which is the pair
// model the brute-force test checks for this move.
constexpr MoveSettings kInlinePenaltyMove{
    4, PairWeighting::kHalf, PairCost::kRobust, 3.0f, true, false, false};
// Four-neighbour settings with half weighting and a capped-length pair cost, so the 0.0f parameter
// is not a robust penalty scale here.
constexpr MoveSettings kL2Move{
    4, PairWeighting::kHalf, PairCost::kCappedLength, 0.0f, false, true, false};
// Like the inline-penalty settings, but with directional weighting, a robust cost at 1.0, and all
// three trailing flags set.
constexpr MoveSettings kTracedMove{
    4, PairWeighting::kDirectional, PairCost::kRobust, 1.0f, false, true, true};

// Colour and gradient maps of the raw-frame family, masked when mask is not null. On the doubled
// grid a pixel's costs depend on its neighbours' vectors (the flow is resized), so they are
// never taken over from one move to the next.
CostSource ImageCosts(const ImageB& frame1, const ImageB& frame2, const ImageF* mask, int doubled,
                      int out_of_frame) {
  // The lambda captures the frames by reference and the mask by pointer, so the returned source is
  // valid only while the caller's arguments live; every entry here uses it within the same call.
  CostSource source;
  source.matching = [&frame1, &frame2, mask, doubled, out_of_frame](
                        const ImageF& fu, const ImageF& fv, ImageF& colour, ImageF& gradient) {
    if (mask != nullptr) {
      ComputeCostMapsWithMask(frame1, frame2, fu, fv, *mask, colour, gradient, doubled,
                              out_of_frame);
    } else {
      ComputeCostMapsFromImages(frame1, frame2, fu, fv, colour, gradient, doubled, out_of_frame);
    }
  };
  source.per_pixel = doubled == 0;
  // Record the pictures and switches that the maps depend on. switches[0] is 3 with a mask and 2
  // without, so a masked source and an unmasked source over the same frames never compare equal.
  source.inputs.pictures[0] = DataOf(frame1);
  source.inputs.pictures[1] = DataOf(frame2);
  source.inputs.pictures[2] = mask != nullptr ? DataOf(*mask) : nullptr;
  source.inputs.switches[0] = mask != nullptr ? 3 : 2;
  source.inputs.switches[1] = doubled;
  source.inputs.switches[2] = out_of_frame;
  return source;
}

// Entry of the three scalar-weight moves: raw-frame costs at frame size, out-of-frame rule off.
int RunScalarWeightMove(const char* caller, const MoveSettings& settings, const ImageB& frame1,
                        const ImageB& frame2, ImageF& u, ImageF& v, const ImageF& pu,
                        const ImageF& pv, float wc, float wg, float ws, int edge_aware,
                        FusionMoveWorkspace* workspace) {
  // The emptiness test runs before the argument check, so a flow without pixels returns 0 without
  // writing any error message.
  if (IsEmptyFlow(u)) return 0;
  // Scalar weights have no pictures to check, so nullptr and a count of 0 are passed; the caller
  // name prefixes any rejection message.
  if (!CheckMoveArguments(caller, frame1, frame2, u, v, pu, pv, nullptr, 0)) return 0;
  return RunFusionMove(settings, frame1, frame2, u, v, pu, pv, WeightPlane(wc), WeightPlane(wg),
                       WeightPlane(ws), edge_aware, ImageCosts(frame1, frame2, nullptr, 0, 0),
                       workspace);
}

}  // namespace

int FuseFlowWithProposalImageCosts(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                                   const ImageF& pu, const ImageF& pv, const ImageF& wc,
                                   const ImageF& wg, const ImageF& ws, int edge_aware, int doubled,
                                   int out_of_frame, FusionMoveWorkspace* workspace) {
  if (IsEmptyFlow(u)) return 0;
  // All three weight pictures are checked against the flow's size and channel count before any
  // cost map is built.
  const ImageF* weights[] = {&wc, &wg, &ws};
  if (!CheckMoveArguments("FuseFlowWithProposalImageCosts", frame1, frame2, u, v, pu, pv, weights,
                          3)) {
    return 0;
  }
  return RunFusionMove(kMainMove, frame1, frame2, u, v, pu, pv, WeightPlane(wc), WeightPlane(wg),
                       WeightPlane(ws), edge_aware,
                       ImageCosts(frame1, frame2, nullptr, doubled, out_of_frame), workspace);
}

int FuseFlowWithProposalMaskedCosts(const ImageB& frame1, const ImageB& frame2, const ImageF& mask,
                                    ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
                                    const ImageF& wc, const ImageF& wg, const ImageF& ws,
                                    int edge_aware, int doubled, int out_of_frame,
                                    FusionMoveWorkspace* workspace) {
  if (IsEmptyFlow(u)) return 0;
  // The mask goes through the same check as the weights, so a mask of another size or with two
  // channels is rejected and 0 is returned.
  const ImageF* pictures[] = {&wc, &wg, &ws, &mask};
  if (!CheckMoveArguments("FuseFlowWithProposalMaskedCosts", frame1, frame2, u, v, pu, pv, pictures,
                          4)) {
    return 0;
  }
  return RunFusionMove(kMainMove, frame1, frame2, u, v, pu, pv, WeightPlane(wc), WeightPlane(wg),
                       WeightPlane(ws), edge_aware,
                       ImageCosts(frame1, frame2, &mask, doubled, out_of_frame), workspace);
}

int FuseFlowWithProposalInlinePenalty(const ImageB& frame1, const ImageB& frame2, ImageF& u,
                                      ImageF& v, const ImageF& pu, const ImageF& pv, float wc,
                                      float wg, float ws, int edge_aware,
                                      FusionMoveWorkspace* workspace) {
  // The weights travel as scalars; WeightPlane turns each one into a plane, so the same
  // RunFusionMove path serves both scalar and per-pixel weights.
  return RunScalarWeightMove("FuseFlowWithProposalInlinePenalty", kInlinePenaltyMove, frame1,
                             frame2, u, v, pu, pv, wc, wg, ws, edge_aware, workspace);
}

int FuseFlowWithProposalL2(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                           const ImageF& pu, const ImageF& pv, float wc, float wg, float ws,
                           int edge_aware, FusionMoveWorkspace* workspace) {
  return RunScalarWeightMove("FuseFlowWithProposalL2", kL2Move, frame1, frame2, u, v, pu, pv, wc,
                             wg, ws, edge_aware, workspace);
}

int FuseFlowWithProposalTraced(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                               const ImageF& pu, const ImageF& pv, float wc, float wg, float ws,
                               int edge_aware, FusionMoveWorkspace* workspace) {
  return RunScalarWeightMove("FuseFlowWithProposalTraced", kTracedMove, frame1, frame2, u, v, pu,
                             pv, wc, wg, ws, edge_aware, workspace);
}
