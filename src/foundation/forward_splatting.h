// Forward splatting along a dense flow: hit counts, out-of-image and collision masks, forward
// warps of pictures. Conventions (flows, sizes, outputs, NaN targets, masks) as in
// foundation/warping.h. The program runs none of these; occlusion variants and experiments do.
#pragma once

#include "foundation/image.h"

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
// Forward splat of src along the flow, targets clamped into the picture; dst(x, y, c) =
// (int)(accumulated value / accumulated weight) where that weight exceeds 0.8, else 0.
// Size from src; dst caller-allocated with src's size and channels.
void ForwardWarpImage(const ImageF& u, const ImageF& v, const ImageB& src, ImageB& dst);
// Float variant: targets outside the picture are skipped, no truncation, and the accumulated
// weight is left in `weight` (caller-allocated, one channel).
void ForwardWarpImageFloat(const ImageF& u, const ImageF& v, const ImageF& src, ImageF& dst,
                           ImageF& weight);
