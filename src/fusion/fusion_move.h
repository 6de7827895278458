// Fusion moves: two-label merges of a proposal flow into the current flow, solved by QPBO.
//
// Every pixel p = (x, y) of the w x h flow (w, h taken from u) becomes node n(p) = y * w + x with
// label 0 = keep (u, v)(p) and label 1 = take (pu, pv)(p). The energy is
//
//   sum_p D_l(p)(p)  +  sum_p sum_(q neighbour of p) g(p) * phi(|f_l(p)(p) - f_l(q)(q)| / d(p,q))
//
// with the data costs D0 = Cc0 * Wc + Cg0 * Wg, D1 = Cc1 * Wc + Cg1 * Wg (floats; Cc, Cg the colour
// and gradient cost maps of the current flow and of the proposal), d = 1 for axial and sqrt(2)
// for diagonal neighbours, and phi the robust penalty of cost_maps.h. Every unordered pair is
// entered from both ends, each end with its own weight g. The energy is not submodular in
// general: QpboSolve gives the strong persistencies, QpboComputeWeakPersistencies labels more,
// and the nodes still unlabelled take the fallback label: 1 when T1 <= T0 (or a total is NaN),
// else 0, with the whole-flow totals (double)
//   T_l = sum_p D_l(p) + Ws(p) * phi3(S_l(p))   (S: smoothness cost map, a squared norm)
// (the L2 and traced variants drop phi3 from the totals).
//
// Where the label is 1 the proposal's vector is copied into (u, v) in place. The result is 1 when
// at least one pixel has label 1 (even where both vectors are equal), else 0. The proposal may
// share its pictures with the current flow.
//
// Flow values are only ever used in arithmetic here (the cost maps guard their own sampling), so a
// NaN or huge vector cannot index memory; the solver takes a NaN energy as 0.
//
// Contract, checked once at the entry: u, v, pu, pv, the weight images and the mask are
// one-channel float pictures of one size; the frames are 8-bit, of that size, with 1 or 3
// channels; the main move's DerivativeSet holds the pictures its cost maps read, at that size.
// Arguments outside it get a message on standard error, result 0, and (u, v) untouched. A flow
// without pixels adds no terms and returns 0.
//
// edge_aware == 1 (exactly) weakens g across edges of frame1 by ComputeEdgeWeights; any other
// value leaves it off. out_of_frame and doubled are handed to the cost maps unchanged.
//
// RobustPenalty, ComputeEdgeWeights, ComputeNeighbourPairs, ComputeBackwardDifferences and SignOf
// live in cost_maps.h, included here.
//
// Every move takes an optional FusionMoveWorkspace (last argument); the results are the same with
// or without one.
#pragma once

#include <memory>

#include "foundation/image.h"
#include "fusion/cost_maps.h"
#include "variational/level_records.h"

// Working memory that a series of fusion moves on one level shares: the QPBO solver (some 270 MB
// for 640 x 480, reset between moves rather than allocated and faulted in again), the cost maps,
// the edge factor of frame1, the per-pixel data costs, and the weighted pair terms of a band of
// rows (at most 32 MB). A move also leaves in it the colour and gradient maps of the flow
// it produced; the next move reuses them when its current flow is bit for bit that flow (the flow
// is compared, so the caller may change it) and its frames, channel set, mask and switches are the
// same pictures and values, and computes them afresh otherwise. (Both maps are per-pixel functions
// of the flow vector at the pixel, except on the doubled grid, where they are never reused.)
//
// Frames, channel set and mask are recognised by their pixel data, so they must not be changed in
// place while a workspace is in use: create one for a sweep over fixed inputs (as the sweep
// drivers do) and drop it afterwards, which releases its memory. One thread at a time.
class FusionMoveWorkspace {
 public:
  FusionMoveWorkspace();
  ~FusionMoveWorkspace();
  FusionMoveWorkspace(const FusionMoveWorkspace&) = delete;
  FusionMoveWorkspace& operator=(const FusionMoveWorkspace&) = delete;

  // Names the proposal that the move after the coming one will most likely fuse (empty pictures:
  // none); the coming move then computes its cost maps on a spare thread while its solver runs,
  // and the next move uses them when its proposal, frames and matching inputs are bit for bit the
  // ones priced. A hint only: the results are the same with or without it. The workspace holds
  // the handles until the coming move, which forgets the hint.
  void AnnounceProposal(const ImageF& pu, const ImageF& pv);

  struct Contents;  // defined with the moves
  Contents& contents() { return *contents_; }

 private:
  std::unique_ptr<Contents> contents_;
};

// The main move. Cost maps: ComputeCandidateCostMaps(frame1, frame2, flow, set, ..., out_of_frame),
// first for (u, v), then for (pu, pv). Weights: per-pixel images wc, wg, ws. Pairwise weight
// g = ws / K with K = float(2 (1 + 1/sqrt 2)), times the edge factor with edge_aware == 1; eight
// neighbours visited per pixel in the order left, right, up, down, up-left, up-right, down-left,
// down-right; phi = phi3 (RobustPenalty with threshold 3).
int FuseFlowWithProposal(const ImageB& frame1, const ImageB& frame2, const DerivativeSet& set,
                         ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv, const ImageF& wc,
                         const ImageF& wg, const ImageF& ws, int edge_aware, int out_of_frame,
                         FusionMoveWorkspace* workspace = nullptr);

// The variant moves beside the main one, still reached through this header by their callers.
#include "fusion/fusion_move_variants.h"  // IWYU pragma: export
