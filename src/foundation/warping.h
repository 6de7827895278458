// Applying a dense flow to pictures, to other flows and to points: backward warping, forward
// splatting and hit counts, out-of-image and collision masks, flow composition, forward-backward
// consistency maps.
//
// Conventions shared by every operation here:
//   - A flow is a pair of one-channel float pictures u, v of one size, in pixels. The target of
//     pixel (x, y) is the real position (x + u(x, y), y + v(x, y)), each sum a 32-bit float.
//     u and v are read at channel 0 with their own row steps.
//   - All pictures passed together have one width w and height h, taken from the first flow
//     except where an operation says otherwise.
//   - "Caller-allocated" outputs must already hold a picture of that size; "handle" outputs are
//     re-pointed to new pictures (other sharers of the old ones keep their values).
//   - A NaN target never reaches an index: where a target is clamped, NaN lands on 0; where
//     targets outside the picture are skipped, NaN is skipped too. Out-of-range targets are
//     tested as floats before any conversion to int, so huge displacements are safe.
//   - Masks hold 0 or 1 (tests on them ask > 0.5).
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "foundation/image.h"

// dst(x, y, c) = (int)(bilinear sample of src at the clamped target + 0.5). The target is clamped
// into [0, w - 1] x [0, h - 1] (outside targets take the nearest border colour; no validity mask).
// Size from src; dst caller-allocated with src's size and channels; u, v at least that size.
void WarpImageBackward(const ImageF& u, const ImageF& v, const ImageB& src, ImageB& dst);

// Forward hit counts: count (caller-allocated, one channel) is zeroed, then every target inside
// [0, w - 1] x [0, h - 1] (bounds included) adds its four bilinear weights around itself. A flow
// that maps one-to-one gives 1.0 everywhere.
void SplatForwardCount(const ImageF& u, const ImageF& v, ImageF& count);
// The same, with targets clamped into the picture instead of skipped: every pixel adds weight 1.
void SplatForwardCountClamped(const ImageF& u, const ImageF& v, ImageF& count);

// mask (caller-allocated) = 1 where floor or ceil of the target leaves [0, w - 1] x [0, h - 1],
// else 0: exactly the targets without four bilinear neighbours in the picture.
void MarkOutOfImageSupport(const ImageF& u, const ImageF& v, ImageF& mask);

// Collision measure from the forward hit counts of (u, v): with m = hit count at the rounded
// target ((int)(X + 0.5), (int)(Y + 0.5)), or 2 when that pixel is outside (or the target is
// NaN), M = clamp(m, 1, 2) - 1 in [0, 1]. binarise == 0: `out` is re-pointed to a new picture
// holding M. Otherwise out (caller-allocated, u's size) receives 1 where M > 0.5, else 0.
// Only u, v, out and binarise are read; the frames, the second flow and the trailing values are
// accepted for the callers' argument lists.
void MarkOccludedFromSplat(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                           const ImageF& v, const ImageF& second_u, const ImageF& second_v,
                           ImageF& out, int binarise, float unused_a, float unused_b,
                           float unused_c, int unused_d);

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

// Forward splat of src along the flow, targets clamped into the picture; dst(x, y, c) =
// (int)(accumulated value / accumulated weight) where that weight exceeds 0.8, else 0.
// Size from src; dst caller-allocated with src's size and channels.
void ForwardWarpImage(const ImageF& u, const ImageF& v, const ImageB& src, ImageB& dst);
// Float variant: targets outside the picture are skipped, no truncation, and the accumulated
// weight is left in `weight` (caller-allocated, one channel).
void ForwardWarpImageFloat(const ImageF& u, const ImageF& v, const ImageF& src, ImageF& dst,
                           ImageF& weight);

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
