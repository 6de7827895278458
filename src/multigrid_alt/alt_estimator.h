// Coarse-to-fine flow estimator of the second solver family: L1 data terms, total-variation
// smoothness, split with Bregman variables and solved over a linear multigrid
// (increment_solver.h). No candidate fusion, median filtering, increment clamping or occlusion
// handling.
#pragma once

#include "foundation/image.h"

// Estimates the flow from frame1 to frame2 (8-bit, one size, 1 or 3 channels, both sides at least
// 2 pixels) over Gaussian pyramids of both frames (`ratio`, levels of at least 16 x 16 pixels),
// coarsest level first: the level's flow is the coarser level's flow resized bilinearly, u scaled
// by the ratio of the widths and v by the ratio of the heights (zero on the coarsest level), then
// refined by RefineLevelAltMultigrid unless `skip` is non-zero. Prints "Total Levels: N" and one
// "Level k/N " line per level (k = 1 for the coarsest) on standard output. On success out_u and
// out_v share the finest level's flow (one-channel float, frame1's size, pixels; their previous
// pictures are released). Refused input (empty frames, frames of different sizes or channel
// counts, channel counts other than 1 and 3, a side below 2) gets a message on standard error and
// leaves the outputs as they were. `unused` is handed to the level refinement, which does not read
// it.
[[nodiscard]] bool EstimateFlowAltMultigrid(const ImageB& frame1, const ImageB& frame2,
                                            ImageF& out_u, ImageF& out_v, float ratio,
                                            double data_weight, double gradient_weight,
                                            double smooth_weight, double eps_data,
                                            double eps_gradient, double eps_smooth, float sigma,
                                            int edge_flag, int normalise, int iterations, int skip,
                                            int unused);

// Refines the flow (u, v) of one level in place by `iterations` warping iterations: linearise the
// data terms at the current flow (LineariseDataTermsAlt with sigma and normalise), solve for an
// increment (SolveIncrementAlt) and add it. A data term is on when its weight exceeds the
// single-precision 0.01 (so 0.01 itself is on, 0.0099 off); edge_flag non-zero makes the
// smoothness threshold follow the first frame's edge weights. The epsilons are carried in the
// parameter record and not used. The frames as for EstimateFlowAltMultigrid, u and v one-channel
// float pictures of their size; refused input gets a message and leaves u and v unchanged.
[[nodiscard]] bool RefineLevelAltMultigrid(const ImageB& frame1, const ImageB& frame2, ImageF& u,
                                           ImageF& v, double data_weight, double gradient_weight,
                                           double smooth_weight, double eps_data,
                                           double eps_gradient, double eps_smooth, float sigma,
                                           int edge_flag, int normalise, int unused,
                                           int iterations);
