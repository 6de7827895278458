// Fusion sweep drivers beside the main-path FuseCandidateFlows: the steps, the rejections and the
// shared move workspace of fusion_sweeps.h, with other fusion moves, seeding and traces. The
// program runs none of them.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/image.h"

// Moves by FuseFlowWithProposalImageCosts(..., edge_aware, doubled, out_of_frame); unseeded, no
// trace. `recompute` has no effect.
void FuseCandidateFlowsImageCosts(const ImageB& frame1, const ImageB& frame2, const ImageF& wc,
                                  const ImageF& wg, const ImageF& ws, const std::vector<ImageF>& us,
                                  const std::vector<ImageF>& vs, ImageF& u, ImageF& v,
                                  int edge_aware, uint8_t recompute, int keep_current,
                                  int max_sweeps, int doubled, int out_of_frame);

// Moves by FuseFlowWithProposalMaskedCosts(frame1, frame2, mask, ..., doubled, out_of_frame);
// seeded from the clock; trace != 0: energy = sum over pixels (double) of
// wc * Cc + wg * Cg + ws * phi3(S) with the maps of ComputeCandidateCostMapsWithMask(frame1,
// frame2, u, v, mask, ..., doubled, out_of_frame); ends with a line end.
void FuseCandidateFlowsTraced(const ImageB& frame1, const ImageB& frame2, const ImageF& wc,
                              const ImageF& wg, const ImageF& ws, const ImageF& mask,
                              const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                              ImageF& u, ImageF& v, int edge_aware, uint8_t trace, int keep_current,
                              int max_sweeps, int doubled, int out_of_frame);

// Moves by FuseFlowWithProposalInlinePenalty(frame1, frame2, u, v, pu, pv, wc, wg, ws,
// edge_aware); seeded from the clock; trace != 0: the energy above with scalar weights and the
// maps of ComputeCandidateCostMapsFromImages (doubled 0, out-of-frame 0); ends with a line end.
void FuseCandidateFlowsSeeded(const ImageB& frame1, const ImageB& frame2, float wc, float wg,
                              float ws, const std::vector<ImageF>& us,
                              const std::vector<ImageF>& vs, ImageF& u, ImageF& v, int edge_aware,
                              uint8_t trace, int keep_current, int max_sweeps);
