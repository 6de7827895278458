/*
 * Builds three sweep drivers, each of which wraps a different fusion move in a lambda and hands it
 * to RunFusionSweeps with one FusionMoveWorkspace that lives for the whole call. The move lambdas
 * and energy lambdas capture u and v by reference, so once RunFusionSweeps re-points those handles
 * to a copied start candidate, every later move and energy still acts on the current flow. The
 * traced and seeded drivers also build an energy lambda that rebuilds the current flow's cost maps
 * and sums them through WeightedEnergy. That energy is passed only when trace is nonzero.
 * TraceWeight lets the same sum read either a per-pixel weight picture or one scalar.
 */
#include "fusion/fusion_sweep_variants.h"

#include <limits>

#include "fusion/cost_maps.h"
#include "fusion/fusion_move.h"
#include "fusion/fusion_sweeps.h"

namespace {

// Either a per-pixel weight picture or one value, read as Row(y)[x * Stride()].
struct TraceWeight {
  const ImageF* image = nullptr;
  float value = 0.0f;
  // With no picture, Row returns the address of `value` and Stride is 0, so x * Stride() is index
  // 0 at every x. For example, TraceWeight{nullptr, 2.0f} reads 2 at every pixel of every row.
  const float* Row(int y) const { return image != nullptr ? image->Row(y) : &value; }
  int Stride() const { return image != nullptr ? 1 : 0; }
};

// sum over pixels (double) of wc * Cc + wg * Cg + ws * phi3(S).
double WeightedEnergy(const ImageF& colour, const ImageF& gradient, const ImageF& smooth,
                      const TraceWeight& wc, const TraceWeight& wg, const TraceWeight& ws) {
  // The sum is kept in double so that adding one float term per pixel over a whole picture loses
  // less precision.
  double energy = 0.0;
  for (int y = 0; y < colour.Height(); ++y) {
    const float* cc = colour.Row(y);
    const float* cg = gradient.Row(y);
    const float* s = smooth.Row(y);
    const float* wc_row = wc.Row(y);
    const float* wg_row = wg.Row(y);
    const float* ws_row = ws.Row(y);
    for (int x = 0; x < colour.Width(); ++x) {
      // For one pixel with wc = 1, Cc = 0.5, wg = 1, Cg = 0.25 and ws = 2, this adds 0.75 + 2 *
      // RobustPenalty(S, 3).
      energy += static_cast<double>(wc_row[x * wc.Stride()]) * cc[x] +
                static_cast<double>(wg_row[x * wg.Stride()]) * cg[x] +
                static_cast<double>(ws_row[x * ws.Stride()]) * RobustPenalty(s[x], 3.0f);
    }
  }
  return energy;
}

// True only for a non-empty, one-channel CV_32F picture of exactly the flow's width and height.
// Anything else would make the energy read rows or columns the picture does not have.
bool CoversFlow(const ImageF& picture, const ImageF& u) {
  return !picture.Empty() && picture.Width() == u.Width() && picture.Height() == u.Height() &&
         picture.Channels() == 1 && picture.Depth() == CV_32F;
}

}  // namespace

void FuseCandidateFlowsImageCosts(const ImageB& frame1, const ImageB& frame2, const ImageF& wc,
                                  const ImageF& wg, const ImageF& ws, const std::vector<ImageF>& us,
                                  const std::vector<ImageF>& vs, ImageF& u, ImageF& v,
                                  int edge_aware, uint8_t /*recompute*/, int keep_current,
                                  int max_sweeps, int doubled, int out_of_frame) {
  FusionMoveWorkspace workspace;
  // u and v are captured by reference, not copied, so the move keeps fusing into whatever pictures
  // the handles hold after the driver's start step.
  const FusionMoveFn move = [&](const ImageF& pu, const ImageF& pv) {
    return FuseFlowWithProposalImageCosts(frame1, frame2, u, v, pu, pv, wc, wg, ws, edge_aware,
                                          doubled, out_of_frame, &workspace);
  };
  // Unseeded and no line end, with no energy, so nothing is printed to standard output.
  RunFusionSweeps("FuseCandidateFlowsImageCosts", us, vs, u, v, keep_current, max_sweeps, false,
                  false, move, nullptr, &workspace);
}

void FuseCandidateFlowsTraced(const ImageB& frame1, const ImageB& frame2, const ImageF& wc,
                              const ImageF& wg, const ImageF& ws, const ImageF& mask,
                              const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                              ImageF& u, ImageF& v, int edge_aware, uint8_t trace, int keep_current,
                              int max_sweeps, int doubled, int out_of_frame) {
  FusionMoveWorkspace workspace;
  const FusionMoveFn move = [&](const ImageF& pu, const ImageF& pv) {
    return FuseFlowWithProposalMaskedCosts(frame1, frame2, mask, u, v, pu, pv, wc, wg, ws,
                                           edge_aware, doubled, out_of_frame, &workspace);
  };
  const FlowEnergyFn energy = [&]() {
    // Weights and mask are read per pixel of the flow: pictures of another size give no energy
    // (the moves report the mismatch).
    for (const ImageF* picture : {&wc, &wg, &ws, &mask}) {
      // A NaN energy compares false with any previous value, so its own mark and the next one both
      // print "-".
      if (!CoversFlow(*picture, u)) return std::numeric_limits<double>::quiet_NaN();
    }
    ImageF colour(u.Width(), u.Height());
    ImageF gradient(u.Width(), u.Height());
    ImageF smooth(u.Width(), u.Height());
    // The mask, doubled and out_of_frame are the same as the move's, so the trace prices the flow
    // with the maps that the move fuses on.
    ComputeCandidateCostMapsWithMask(frame1, frame2, u, v, mask, colour, gradient, smooth, doubled,
                                     out_of_frame);
    return WeightedEnergy(colour, gradient, smooth, TraceWeight{&wc}, TraceWeight{&wg},
                          TraceWeight{&ws});
  };
  // Seeded from the clock with a line end in either case. The energy pointer refers to this local
  // lambda, which lives until RunFusionSweeps returns.
  RunFusionSweeps("FuseCandidateFlowsTraced", us, vs, u, v, keep_current, max_sweeps, true, true,
                  move, trace != 0 ? &energy : nullptr, &workspace);
}

void FuseCandidateFlowsSeeded(const ImageB& frame1, const ImageB& frame2, float wc, float wg,
                              float ws, const std::vector<ImageF>& us,
                              const std::vector<ImageF>& vs, ImageF& u, ImageF& v, int edge_aware,
                              uint8_t trace, int keep_current, int max_sweeps) {
  FusionMoveWorkspace workspace;
  const FusionMoveFn move = [&](const ImageF& pu, const ImageF& pv) {
    return FuseFlowWithProposalInlinePenalty(frame1, frame2, u, v, pu, pv, wc, wg, ws, edge_aware,
                                             &workspace);
  };
  const FlowEnergyFn energy = [&]() {
    ImageF colour(u.Width(), u.Height());
    ImageF gradient(u.Width(), u.Height());
    ImageF smooth(u.Width(), u.Height());
    // Doubled 0 and out-of-frame 0 match the inline-penalty move's frame-size maps, so the trace
    // measures the costs that move uses.
    ComputeCandidateCostMapsFromImages(frame1, frame2, u, v, colour, gradient, smooth, 0, 0);
    // A null picture gives stride 0, so each scalar weight applies to every pixel.
    return WeightedEnergy(colour, gradient, smooth, TraceWeight{nullptr, wc},
                          TraceWeight{nullptr, wg}, TraceWeight{nullptr, ws});
  };
  RunFusionSweeps("FuseCandidateFlowsSeeded", us, vs, u, v, keep_current, max_sweeps, true, true,
                  move, trace != 0 ? &energy : nullptr, &workspace);
}
