// Joint (cross) bilateral smoothing of one flow component, or of any one-channel map, guided by
// a scalar value taken from an 8-bit frame. The filtering is done by the bilateral-grid kit; this
// layer converts pictures into the kit's column-major arrays and back and defines the guide value.
//
// Guide value of pixel (x, y), in [0, 1], formed in double precision:
//   three or more channels, bytes c0, c1, c2 (the first three; blue, green, red for loaded
//   colour frames):   g = (20 c2 + 40 c1 + c0) / 15555        (15555 = 61 * 255)
//   one channel, byte c0:   g = c0 / 255   (the value of the formula above when c0 = c1 = c2)
// White gives 1.0, black 0.0. Two-channel guides have no defined value and are refused.
//
// The result at each pixel is the normalised cross bilateral filter of the source: a weighted
// average of the source whose weights fall off with the distance in space (scale sigmaSpace, in
// pixels) and with the guide difference (scale sigmaRange, in guide units). Where nothing reaches
// a pixel the result is 0.
//
// Output style: dst is written in place (every sharer of its picture sees the result). A dst
// that is empty, of another depth or smaller than the source is first given a fresh picture of
// the source's size; then every sample of dst is set to zero and channel 0 of the source's
// region receives the result. src and dst may be the same handle.
#pragma once

#include <cstdint>

#include "foundation/image.h"

// Guide value of one pixel whose first byte is at `pixel` (channels 1 or >= 3, see above).
double BilateralGuideValue(const uint8_t* pixel, int channels);

// Smooths channel 0 of src into dst. guide: 8-bit, one or at least three channels, at least the
// source's size. earlyDivision (flag) is handed to the kit: normalise the grid before reading it
// back (non-zero) or per pixel (0). Returns false after a message on standard error, leaving dst
// untouched, when the guide is refused, a scale is not finite and positive, or src is not a
// 32-bit float picture; an empty source
// writes nothing and returns true.
bool SmoothFlowComponentBilateral(const ImageF& src, const ImageB& guide, ImageF& dst,
                                  double sigmaSpace, double sigmaRange, int earlyDivision);

// The same for 64-bit float source and destination (no narrowing of the result).
bool SmoothFlowComponentBilateralDouble(const ImageD& src, const ImageB& guide, ImageD& dst,
                                        double sigmaSpace, double sigmaRange, int earlyDivision);
