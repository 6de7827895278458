// The coarse-to-fine estimator with candidate fusion that the main entry runs for every pair.
#pragma once

#include "foundation/image.h"

// Estimates the flow of img1 into img2 (8-bit, equal size and channel count, 1 or 3 channels)
// coarse to fine over Gaussian pyramids (ratio 1.7, levels of at least 16 x 16). Each level:
// warping iterations of the variational model (`pass_before`), candidate flows fused into the
// current flow by fusion moves, more warping iterations (`pass_after`); occlusion handling
// (`omode` 1..3) on the two finest levels; a 3 x 3 median after every iteration.
//
// `imode`: 1, 3 and 4 add translation candidates on the finest level; 2 and 3 add the initial
// patch nearest-neighbour flow as a candidate on every level; 4 refines every candidate; 5
// returns the initial patch flow alone. `corners` non-zero adds corner candidates; `ani`
// non-zero selects the anisotropic smoothness (1 also weakens the fusion smoothness across
// edges); `range` is the half-width of the translation-candidate window; `spare` is never read.
//
// On return outU and outV share the finest level's u and v (one-channel float, img1's size,
// pixels); their previous pictures are released. Prints "Total Levels: L" and one
// "Level G/L" line per level, coarsest first.
void EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                            float wt_color, float wt_grad, float wt_smooth, float wt_fuse,
                            int pass_before, int pass_after, int imode, int omode, int corners,
                            int ani, float range, int spare);
