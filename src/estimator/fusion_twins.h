// Two twins of the main fusion estimator: one with its tuning values as arguments and progress
// marks, one seeded from sparse feature matches that reports timings and occlusion statistics.
#pragma once

#include "estimator/fusion_estimator.h"
#include "foundation/image.h"

// The main estimator with the pyramid `ratio`, `pass` iterations before and after the fusion
// (and per candidate refinement), a `med` x `med` median (none below 3) and the translation
// window (umin, umax, vmin, vmax) (all 0: -50..50 both ways) scaled to every level from these
// values. imode: 1, 3, 4, 5 translations and corners (a constant (4, -6) candidate after the
// corners when a candidate sat at (4, -6)); 4, 5 every candidate refined; 2, 3, 5 the initial
// patch flow, copied to every level. omode: HandleOcclusions' mode; 1 also restores the
// pre-fusion flow on every level. Prints "Level G/L" lines each followed by "        d. opt.",
// "        c. opt. " on the next line after the fusion. Contract as EstimateFlowWithFusion.
[[nodiscard]] bool EstimateFlowWithFusionEx(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                            ImageF& outV, float ratio, float wt_color,
                                            float wt_grad, float wt_smooth, float wt_fuse,
                                            int omode, int imode, int ani, int pass, int med,
                                            int umin, int umax, int vmin, int vmax);

// The dense flow grown from sparse feature matches of the full frames: matches (shown in a debug
// window when windows are on), unmatched pixels filled by joint bilateral smoothing guided by
// img1, each stage's milliseconds printed with "  ms", the flows shown with ShowColorCodedFlow.
// `flow` gets pictures of img1's size. False after a message when a stage refuses its input.
[[nodiscard]] bool ComputeMatchSeededFlow(const ImageB& img1, const ImageB& img2, FlowField& flow);

// The main estimator seeded by ComputeMatchSeededFlow (imode above 1) in place of the patch flow;
// imode 5 returns the seeded flow. Per level it prints "        d. opt." and the restore
// statistics; the pattern test checks the first pair only, and two candidates found switch the
// corners off for a refined constant (4, -6) candidate; omode 1 restores on every level.
// Parameters as EstimateFlowWithFusion; `spare` is never read.
[[nodiscard]] bool EstimateFlowMatchSeeded(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                           ImageF& outV, float wt_color, float wt_grad,
                                           float wt_smooth, float wt_fuse, int pass_before,
                                           int pass_after, int imode, int omode, int corners,
                                           int ani, float range, int spare);
