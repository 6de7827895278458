// Experiment functions on frames and flows in memory: wrappers around the plain estimators, and
// drivers that chain a list of pair flows into flows from the first frame. They write no files.
//
// Baseline calls: the caller's ratio, six reals (wt_color, wt_grad, wt_smooth, eps_data,
// eps_grad, eps_smooth), float and three integers (ani, the ignored integer, pass) are passed on
// unchanged, followed by 0 (the unread integer), -1 (the multigrid type) and 0 (med).
// Resizing uses bicubic interpolation. Functions that refuse their arguments print one line
// "Function: problem" on standard error, leave their outputs alone and return false.
#pragma once

#include <vector>

#include "experiments/estimator_seams.h"
#include "foundation/image.h"

// Estimates on both frames enlarged to W x H, W = (int)(w * scale + 0.5) and H likewise (single
// precision; w, h of frame 1), printing "-----up--- <s>" after enlarging and "-------- <s>" after
// the estimate (whole seconds each), then shrinks the flow into (out_u, out_v) (their own size)
// and scales u by 1 / sx and v by 1 / sy, sx = W / w, sy = H / h.
// Refused: frames empty or of different sizes or channel counts, out_u empty or out_v not of its
// size, a scale giving an empty enlargement, an estimate size under 3 x 3, and an estimate size
// or output size that fails CheckEstimateMemory.
[[nodiscard]] bool EstimateUpscaled(const ImageB& img1, const ImageB& img2, ImageF& out_u,
                                    ImageF& out_v, float scale, float ratio, double wt_color,
                                    double wt_grad, double wt_smooth, double eps_data,
                                    double eps_grad, double eps_smooth, float passed_on, int ani,
                                    int ignored, int pass, const BaselineEstimator& estimate);

// Estimates at the frames' size and resizes the flow into (out_u, out_v), which give the wanted
// size, scaling u by out_w / w and v by out_h / h (1 / sx, 1 / sy with sx = w / out_w). `scale` is
// not read. Refused as EstimateUpscaled (without the scale).
[[nodiscard]] bool EstimateAtSize(const ImageB& img1, const ImageB& img2, ImageF& out_u,
                                  ImageF& out_v, float scale, float ratio, double wt_color,
                                  double wt_grad, double wt_smooth, double eps_data,
                                  double eps_grad, double eps_smooth, float passed_on, int ani,
                                  int ignored, int pass, const BaselineEstimator& estimate);

// Ten times: estimate(img1, img2, u, v, 1.7, ones, zeros, tens, 0.1, 0.1, 0.01, 0.0, 0, 0, 1, 0,
// 0) with frame-sized weight images of 1.0, 0.0 and 10.0; ShowColorCodedFlow(u, v, -1) (which
// waits for a key only with debug windows on); the angular error against (gt_u, gt_v), dropped.
// (u, v) carry the start flow in and the tenth estimate out. `unused1` and `unused2` are not read.
// Refused: frames as above, u, v, gt_u, gt_v not of the frames' size.
[[nodiscard]] bool RepeatRefineAndScore(const ImageB& img1, const ImageB& img2, ImageF& u,
                                        ImageF& v, float unused1, float unused2, const ImageF& gt_u,
                                        const ImageF& gt_v, const FixedPointEstimator& estimate);

// A colour estimate I (reals 1.0, 0.0, 10.0) and a gradient estimate G (0.0, 1.0, 10.0), both
// baseline(1.7, ..., 0.1, 0.1, 0.01, 0.0, 0, 0, 1, 0, -1, 0); their energy maps
// (EvaluateFlowEnergyTerms): L, M of I and O, the gradient map of G. Per pixel the colour share
//   S = 0.5                where |I - G| < 0.1 (the estimates agree),
//   S = (B < A) ? 0 : 1    elsewhere, A = (L - mean L) / (mean L + 0.001),
//                                     B = (O - mean M) / (mean M + 0.001),
// and the final fixed-point estimate into (out_u, out_v) with the weight images S, 1 - S and 10:
//   fixed_point(img1, img2, out_u, out_v, 1.7, S, 1 - S, 10, 0.1, 0.1, 0.01, 0.0, 0, 0, 1, 0, 0).
// Refused: frames as above, and an estimate of another size than the frames.
[[nodiscard]] bool EstimateWithDataTermSelection(const ImageB& img1, const ImageB& img2,
                                                 ImageF& out_u, ImageF& out_v,
                                                 const BaselineEstimator& baseline,
                                                 const FixedPointEstimator& fixed_point);

// The number of entries the list drivers below make from `flows` input flows with these indices:
// `flows` when either index is -1, else `end` when first is 0 and end lies in 1 .. flows, and 0
// for indices they refuse.
int ChainedEntryCount(int flows, int first, int end);

// Chains the pair flows in_u[i], in_v[i] (flow i: frame i to frame i + 1) for i in [first, end)
// into out lists of end - first entries, entry i the flow from frame 0 to frame i + 1: entry 0 a
// copy of flow 0, entry i = ComposeFlows(entry i - 1, flow i). -1 for either index means the
// whole u list. Refused: an empty u list, a first index other than 0, an end past either list or
// not above the first, flows not of the first flow's size or smaller than 2 x 2.
[[nodiscard]] bool ForwardWarpFlowLists(const std::vector<ImageF>& in_u,
                                        const std::vector<ImageF>& in_v, std::vector<ImageF>& out_u,
                                        std::vector<ImageF>& out_v, int first, int end);

// As ForwardWarpFlowLists with entry i = ComposeFlowsColorWeighted(frames[0], frames[i + 1],
// entry i - 1, flow i) (which prints its own lines). Refused as well: with two entries or more,
// fewer than end + 1 frames, or frames not 8-bit of the flows' size with one channel count.
[[nodiscard]] bool ForwardProjectFlowLists(std::vector<ImageB> frames,
                                           const std::vector<ImageF>& in_u,
                                           const std::vector<ImageF>& in_v,
                                           std::vector<ImageF>& out_u, std::vector<ImageF>& out_v,
                                           int first, int end);
