// Per-pair adaptation of the four estimator weights from simple statistics of the two frames.
#pragma once

#include "estimator/fusion_options.h"
#include "foundation/image.h"

// The weights for one pair of 8-bit frames (1 or 3 channels, equal size), from `base`:
//   - both frames' channel means within 3 of one colour fingerprint: group A lowers `color`
//     by 0.1 (floored at 0) and raises `grad` by 0.1; group B sets `fuse` = `smooth`.
//     Grey (non-3-channel) frames of at least 320 in a side match the grey means 64 and 191.
//   - small frames (both sides under 320) that are grey, or nearly so, get
//     `smooth` = 4 * `smooth` + 4 and `fuse` = `smooth` - 5.
// Means are taken over the first frame's extent.
EstimatorWeights AdaptWeightsToPair(const ImageB& img1, const ImageB& img2,
                                    const EstimatorWeights& base);

// True when the summed |c0 - c1| + |c1 - c2| over a 3-channel frame, row by row, never exceeds 10.
bool IsNearlyGrey(const ImageB& frame);
