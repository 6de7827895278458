// Occlusion tests and handlers beside the ones the program runs (occlusion.h): the colour-free and
// debug forward-mapping tests, edge-based motion boundaries, splat collision tests, a combined
// likelihood and the occlusion handler with joint-bilateral means. Conventions as in occlusion.h.
#pragma once

#include "foundation/image.h"

// The spread measure alone: no frames, residuals, best-match exemption or median; a target pixel
// counts as reached when its corner maxima differ from their start value by at least 0.001.
// Threshold 5 and cap 9 are fixed. *fraction receives (pixels whose measure exceeds 9) / (w h),
// counted before capping. Optional blur and re-threshold as in
// ComputeForwardMappingOcclusion.
void ComputeForwardMappingOcclusionAlt(const ImageF& u, const ImageF& v, ImageF& measure,
                                       ImageF& mask, float* fraction, float blur_sigma);

// Debug sibling of ComputeForwardMappingOcclusion measured against the best match instead of the
// corner spread: the best-match pixels of each target pixel (smallest residual within 0.0001)
// measure 0 and store their flow at their target pixel (later pixels in row order overwrite);
// every other inside pixel measures |its flow - the flow stored at its target pixel| (stored
// flows start at 0), an outside pixel its flow length. Cap, threshold and 3 x 3 median as there,
// no best-match exemption. The mask is shown scaled by 200 in a debug window (only when debug
// windows are on; it then waits for a key), then the optional blur and re-threshold follow.
void ComputeForwardMappingOcclusionDebug(const ImageB& frame1, const ImageB& frame2,
                                         const ImageF& u, const ImageF& v, ImageF& measure,
                                         ImageF& mask, float blur_sigma, float threshold,
                                         float cap);

// Motion boundaries by edge detection: u and v are scaled jointly to bytes over their common
// range ((int)(0.5 + 255 (value - min) / (max - min)); both pictures 0 when the range is empty),
// each goes through Canny (thresholds 76 and 178, aperture 3), and mask = 1 where either has an
// edge. With box_size >= 2 the mask is widened: box mean of box_size x box_size, then
// mask = 1 where > 0.00001.
void DetectMotionBoundariesCanny(const ImageF& u, const ImageF& v, ImageF& mask, int box_size);

// mask = 1 at every pixel whose target is inside and whose target pixel receives a forward hit
// count (SplatForwardCount) of at least 3.0, else 0. *count receives the number of such pixels.
void MarkSplatCollisionOcclusion(const ImageF& u, const ImageF& v, ImageF& mask, int* count);

// M = clamp(hit count at the target pixel, 1, 2) - 1, with 2 for a target that is not inside:
// 0 where a target pixel receives at most one unit, 1 where it receives two or more or the target
// leaves the frame. `out` is re-pointed to a new picture holding M.
void ComputeSplatOcclusionMap(const ImageF& u, const ImageF& v, ImageF& out);

// Occlusion likelihood (high = occluded):
//   out = 1 - exp(-M^2 / 0.18) * D * K,  M as in ComputeSplatOcclusionMap, D and K as in
//   ComputeDivergenceOcclusion with sigmas 0.3 and 20 (no floor),
// then Gaussian-smoothed with sigma 3.
void ComputeCombinedOcclusionLikelihood(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                        const ImageF& v, ImageF& out);

// HandleOcclusions with joint-bilateral means (window 15, spatial sigma 4, colour sigma 12) in
// place of the weighted medians and the boundary mask from DetectMotionBoundariesCanny(box 5).
void CombineOcclusionCuesCanny(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                               int mode);
