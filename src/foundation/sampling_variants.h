// Pixel-level primitives beside the ones the program runs (sampling.h): a central-difference
// gradient, byte-to-float conversions, flow addition and a copy of the area resampling.
// Conventions as in sampling.h (positions, float values, caller-sized outputs written in place).
#pragma once

#include "foundation/image.h"

// Central differences of the grey value g of src:
//   g = 0.587 c1 + 0.114 c0 + 0.2989 c2 (rounded to float) for exactly 3 channels, else c0;
//   dx(x, y) = (g(x+1, y) - g(x-1, y)) * 0.5 for 1 <= x <= w-2, border columns copied from their
//   neighbours; dy likewise down the columns.
// dx, dy: one-channel float pictures of at least src's size (caller-allocated). src must be at
// least 3 x 3; otherwise (or with outputs too small) a message on stderr and nothing is written.
void CentralDifferenceGradient(const ImageF& src, ImageF& dx, ImageF& dy);

// dst(x, y, c) = scale * src(x, y, c) over dst's width, height and channels; src (read with its
// own channel count and row step) must be at least that large, otherwise a message on stderr and
// nothing is written. dst is caller-allocated.
void ByteToFloatScaled(const ImageB& src, ImageF& dst, float scale);
void ByteToFloatScaledAlt(const ImageB& src, ImageF& dst, float scale);

// b.U += a.U and b.V += a.V (cv::add, no mask), in b's pictures (every sharer sees it). The two
// fields must have one size; otherwise a message on stderr and b is left untouched.
void AddFlowField(const FlowField& a, FlowField& b);

// The same as ResizeImageArea (sampling.h), for the same element types.
template <typename T>
void ResizeImageAreaCopy(const Image<T>& src, Image<T>& dst);
