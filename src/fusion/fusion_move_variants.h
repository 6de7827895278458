// Fusion moves beside the main one (fusion_move.h), which the program does not run: the main move
// priced from the raw frames (plain or masked) and the scalar-weight moves with four neighbours
// (inline penalty, L2, traced). The conventions and the contract of fusion_move.h hold.
#pragma once

#include "foundation/image.h"

class FusionMoveWorkspace;

// As the main move with the cost maps rebuilt from the raw frames:
// ComputeCandidateCostMapsFromImages(frame1, frame2, flow, ..., doubled, out_of_frame).
int FuseFlowWithProposalImageCosts(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                                   const ImageF& pu, const ImageF& pv, const ImageF& wc,
                                   const ImageF& wg, const ImageF& ws, int edge_aware, int doubled,
                                   int out_of_frame, FusionMoveWorkspace* workspace = nullptr);

// As the main move with ComputeCandidateCostMapsWithMask(frame1, frame2, flow, mask, ...,
// doubled, out_of_frame).
int FuseFlowWithProposalMaskedCosts(const ImageB& frame1, const ImageB& frame2, const ImageF& mask,
                                    ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
                                    const ImageF& wc, const ImageF& wg, const ImageF& ws,
                                    int edge_aware, int doubled, int out_of_frame,
                                    FusionMoveWorkspace* workspace = nullptr);

// Scalar weights; cost maps from the raw frames at frame size with the out-of-frame rule off;
// totals as the main move (full ws); g = ws / 2, times the edge factor with edge_aware == 1; four
// neighbours (left, right, up, down); phi = phi3.
int FuseFlowWithProposalInlinePenalty(const ImageB& frame1, const ImageB& frame2, ImageF& u,
                                      ImageF& v, const ImageF& pu, const ImageF& pv, float wc,
                                      float wg, float ws, int edge_aware,
                                      FusionMoveWorkspace* workspace = nullptr);

// As the inline-penalty move, with totals D + ws * S (no penalty on S) and pair cost
// g * min(delta, 1e9) (a NaN delta kept). Prints "Binary Fuse Proposal 0: " T0 and
// "Binary Fuse Proposal 1: " T1, one line each, once the totals are known.
int FuseFlowWithProposalL2(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                           const ImageF& pu, const ImageF& pv, float wc, float wg, float ws,
                           int edge_aware, FusionMoveWorkspace* workspace = nullptr);

// As the L2 move's totals and printed lines, with direction weights and phi = phi1 (threshold 1).
// With a = ws / 2: edge_aware != 1 gives every direction the weight a; edge_aware == 1 takes the
// grey frame1's forward differences R, D (ComputeNeighbourPairs) and backward differences L, U
// (ComputeBackwardDifferences), wL = 1 / (|L| + 10) (likewise wR, wU, wD; floats), zeroes wL in
// column 0, wR in column w - 1, wU in row 0, wD in row h - 1, and gives the left direction
// a * wL / (wR + wL + wU + wD), and so on. The term towards (x - 1, y) uses p's left weight, etc.
// After the labels it prints "Modified Flag: " and the result on a line of its own.
int FuseFlowWithProposalTraced(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                               const ImageF& pu, const ImageF& pv, float wc, float wg, float ws,
                               int edge_aware, FusionMoveWorkspace* workspace = nullptr);
