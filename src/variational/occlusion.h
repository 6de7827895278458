// Occlusion handling: finds the pixels of the first frame whose flow is unreliable (targets that
// leave the frame, collisions under forward mapping, converging flow with disagreeing colours,
// motion boundaries) and re-filters the flow there with a colour-guided weighted median.
//
// Conventions shared by everything here:
//   - A flow is a pair of one-channel float pictures u, v of size w x h (taken from u), in
//     pixels. The target of (x, y) is xf = x + u(x, y), yf = y + v(x, y), both 32-bit floats.
//   - A target is inside when 0 <= xf <= w - 1 and 0 <= yf <= h - 1 (bounds included); a NaN
//     target is never inside. The target pixel of an inside target is
//     ((int)(xf + 0.5), (int)(yf + 0.5)).
//   - Frames are 8-bit pictures of the flow's size with one or three channels (the same count).
//   - Output maps are one-channel float pictures of the flow's size. They are written in place,
//     so every sharer of the picture sees the result; an empty or wrongly sized handle first gets
//     a fresh zeroed picture of the right size. Masks hold exactly 0 or 1 (tests ask > 0.5).
//   - Gaussian smoothing with a sigma uses a square kernel of side cvRound(8 sigma + 1) | 1 and
//     replicated borders; box means also replicate borders.
//   - Frames and flows must be at least 2 x 2 (the divergence and derivative stencils need it).
//     Frames of another size than the flow, and flows below 2 x 2 where a divergence is taken,
//     are refused with a cv::Exception before any pixel is read.
#pragma once

#include "foundation/image.h"

// mask = 1 where the target of (u, v) is not inside (NaN targets included), else 0.
void MarkOutOfImageTargets(const ImageF& u, const ImageF& v, ImageF& mask);

// Forward-mapping collision test.
//   measure: at an inside target, the spread sqrt(dU^2 + dV^2) of the flows of all pixels whose
//            bilinear corners touch the target pixel (dU = max u - min u over them, likewise dV);

//            at an outside target, the flow's own length sqrt(u^2 + v^2). Capped at `cap`.
//   mask:    1 where measure > threshold (strict), except for the pixels whose colour residual
//            |frame1 - frame2 warped back| (channel mean) is the smallest (within 0.0001) among
//            the pixels landing on their target pixel; then a 3 x 3 median.
// With blur_sigma > 0 the measure is then Gaussian-smoothed and the whole mask recomputed as
// measure > threshold (no best-match exemption, no median).
void ComputeForwardMappingOcclusion(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                    const ImageF& v, ImageF& measure, ImageF& mask,
                                    float blur_sigma, float threshold, float cap);

// Non-occlusion weight = K * D, at least 0.0001, where
//   D = exp(-min(div, 0)^2 / (2 sigma_divergence^2)),  div = du/dx + dv/dy by central
//       differences (one-sided in the first and last column / row),
//   K = exp(-E / (2 sigma_colour^2)),  E = channel mean of the squared byte differences between
//       frame1 and frame2 warped back along the flow.
// With blur_sigma > 0 the weight is then Gaussian-smoothed.
void ComputeDivergenceOcclusion(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                const ImageF& v, ImageF& weight, float sigma_divergence,
                                float sigma_colour, float blur_sigma);

// Motion boundaries: g = sqrt(ux^2 + uy^2 + vx^2 + vy^2) from five-point derivatives, Gaussian-
// smoothed when sigma > 0; mask = 1 where g exceeds its image mean (strictly), then a 3 x 3 median.
void DetectMotionBoundaries(const ImageF& u, const ImageF& v, ImageF& mask, float sigma);

// Re-filters u and v in place (every sharer sees it).
//   Collision stage (modes 1 and 3), three passes, each on the flow the pass before left:
//     ComputeForwardMappingOcclusion(..., measure A, mask B, 0, 5, 9); A = max((9 - A) / 9,
//     0.0001) smoothed with sigma 3; weighted median (window 15, colour sigma 7) where B is set,
//     weighted by A.
//   Boundary stage (modes 1 and 2, after the collision stage): B = DetectMotionBoundaries(0),
//     A = ComputeDivergenceOcclusion(0.3, 20, 0), the same weighted median.
// Any other mode does nothing.
void HandleOcclusions(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v, int mode);
// The same with the caller's work maps (written in place, sized as the outputs above): afterwards
// `weight` holds the last stage's weights and `mask` its mask (the motion boundaries when the
// boundary stage ran).
void HandleOcclusions(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v, int mode,
                      ImageF& weight, ImageF& mask);

// The occlusion tests and handlers beside the main road (occlusion_variants.h), still reached
// through this header by their callers.
#include "variational/occlusion_variants.h"  // IWYU pragma: export
