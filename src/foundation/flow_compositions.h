// Flows applied to other flows and to points: flow composition, forward-backward consistency maps,
// chained round trips, points moved along a flow. Conventions (flows, sizes, outputs, NaN
// targets) as in foundation/warping.h. The program runs none of these; experiments do.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "foundation/image.h"

// out = (u, v) + (su, sv) sampled bilinearly at the target, the target clamped to
// [0, w - 2] x [0, h - 2] (a target past the second-to-last column or row is pulled onto it).
// out_u and out_v are handles re-pointed to new pictures; they may share pictures with any input.
// Needs w, h >= 2.
void ComposeFlows(const ImageF& u, const ImageF& v, const ImageF& su, const ImageF& sv,
                  ImageF& out_u, ImageF& out_v);
// out_u(x, y) = SampleBicubic(su, target) + u(x, y), likewise v; the sampler clamps to
// [0, w - 1] x [0, h - 1]. Outputs caller-allocated, written pixel by pixel in place.
void ComposeFlowsBicubic(const ImageF& u, const ImageF& v, const ImageF& su, const ImageF& sv,
                         ImageF& out_u, ImageF& out_v);
// ComposeFlows whose four bilinear taps are also weighted by exp(-d / 6), d the L1 colour
// distance between frame1(x, y) and frame2 at the tap. Where the colour weights sum below 0.1 they
// all become 1 (counted), and where the combined weights leave no usable normaliser the plain
// bilinear weights are used. Size from frame1; frames share a channel count; w, h >= 2.
// Prints "%d, %d, %f,%f,%f,%f\n" and "Error!!!!!!!!!!!!!!!!!!!! %f\n" for a NaN result, and
// "count: %d\n" at the end, on the standard output.
void ComposeFlowsColorWeighted(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                               const ImageF& v, const ImageF& su, const ImageF& sv, ImageF& out_u,
                               ImageF& out_v);
// ComposeFlows with a 4 x 4 joint-bilateral window around the unclamped target: weight
//   exp(((i - X)^2 + (j - Y)^2) / -6.25) * exp(-d / channels * 0.5),
// d the L1 colour distance as above. A window whose weights sum below 0.1 (counted) falls back to
// the bilinear taps of ComposeFlows. Size from frame1; w, h >= 2.
// Prints "Error!!!!!!!!!!!!!!!!!!!! %f\n" for a NaN result and "count: %d\n" at the end.
void ComposeFlowsBilateral(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                           const ImageF& v, const ImageF& su, const ImageF& sv, ImageF& out_u,
                           ImageF& out_v);
// Forward-backward consistency of (u, v) against the backward flow (ub, vb) sampled at the
// target. out caller-allocated.
//   ForwardBackwardErrorMap:         |(u, v) + (ub, vb)(target)|, bicubic sampling.
//   ForwardBackwardErrorMapBilinear: distance from (x, y) to target + (ub, vb)(target), bilinear.
//   ForwardBackwardAngleMap:         degrees between (u, v, 1) and (-ub, -vb, 1), bilinear;
//                                    the cosine is not clamped (NaN where rounding passes 1).
void ForwardBackwardErrorMap(const ImageF& u, const ImageF& v, const ImageF& ub, const ImageF& vb,
                             ImageF& out);
void ForwardBackwardErrorMapBilinear(const ImageF& u, const ImageF& v, const ImageF& ub,
                                     const ImageF& vb, ImageF& out);
void ForwardBackwardAngleMap(const ImageF& u, const ImageF& v, const ImageF& ub, const ImageF& vb,
                             ImageF& out);

// Follows `count` forward flows from frame `start` (bilinear samples at the moving point) and the
// same backward flows back; out = final point - (x, y). Returns without writing when forward_u is
// empty, start or count is negative, or forward_u holds fewer than start + count flows; the other
// three lists must hold at least that many. Size from forward_u[0]; outputs caller-allocated.
void ChainedRoundTripResidual(const std::vector<ImageF>& forward_u,
                              const std::vector<ImageF>& forward_v,
                              const std::vector<ImageF>& backward_u,
                              const std::vector<ImageF>& backward_v, int start, int count,
                              ImageF& out_u, ImageF& out_v);

// out = each point moved by the flow, its target clamped to [0, w - 2] x [0, h - 2] and rounded
// as (int)(X + 0.5). Points must lie inside the flow. Returns the number of input points.
// points and out may be the same list.
int MovePointsAlongFlow(const std::vector<cv::Point>& points, const ImageF& u, const ImageF& v,
                        std::vector<cv::Point>& out);
