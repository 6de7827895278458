// Per-pair adaptation of the four estimator weights from simple statistics of the two frames.
#pragma once

#include "foundation/image.h"

// Adjusts the weights for one pair of 8-bit frames (1 or 3 channels, equal size):
//   - both frames' channel means within 3 of one colour fingerprint: group A lowers `wt_color`
//     by 0.1 (floored at 0) and raises `wt_grad` by 0.1; group B sets `wt_fuse` = `wt_smooth`.
//     Grey (non-3-channel) frames of at least 320 in a side match the grey means 64 and 191.
//   - small frames (both sides under 320) that are grey, or nearly so, get
//     `wt_smooth` = 4 * `wt_smooth` + 4 and `wt_fuse` = `wt_smooth` - 5.
// Means are taken over the first frame's extent. The caller restores the weights after the pair.
void AdaptWeightsToPair(const ImageB& img1, const ImageB& img2, float& wt_color, float& wt_grad,
                        float& wt_smooth, float& wt_fuse);

// True when the summed |c0 - c1| + |c1 - c2| over a 3-channel frame, row by row, never exceeds 10.
bool IsNearlyGrey(const ImageB& frame);
