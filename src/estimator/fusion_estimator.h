// The coarse-to-fine estimator with candidate fusion that the main entry runs for every pair.
#pragma once

#include "estimator/fusion_options.h"
#include "foundation/image.h"

// Estimates the flow of img1 into img2 (8-bit, equal size and channel count, 1 or 3 channels, at
// least 3 x 3) coarse to fine over Gaussian pyramids (ratio 1.7, levels of at least 16 x 16).
// Each level: `pass_before` warping iterations of the variational model, candidate flows
// (`options.candidates`) fused into the current flow by fusion moves, `pass_after` more
// iterations; occlusion handling on the two finest levels; a 3 x 3 median after every iteration.
// Mode kPatchFlowOnly returns the initial patch flow alone.
//
// On success outU and outV share the finest level's u and v (one-channel float, img1's size,
// pixels); their previous pictures are released. Prints "Total Levels: L" and one "Level G/L"
// line per level, coarsest first. Returns false after a message on standard error, leaving
// outU and outV untouched, when the frames are refused or a step fails.
[[nodiscard]] bool EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2,
                                          const FusionEstimatorOptions& options, ImageF& outU,
                                          ImageF& outV);

// The estimator under its positional parameter list: `imode` and `omode` as
// CandidateModeFromInt and OcclusionModeFromInt read them, `corners` non-zero on, `ani` the
// anisotropy; `spare` is never read.
[[nodiscard]] bool EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                          ImageF& outV, float wt_color, float wt_grad,
                                          float wt_smooth, float wt_fuse, int pass_before,
                                          int pass_after, int imode, int omode, int corners,
                                          int ani, float range, int spare);
