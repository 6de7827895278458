// Pixel-level numerics: sub-pixel sampling, the five-point derivative filter, half-away rounding,
// scaled float-to-byte conversions and area resampling. A central-difference gradient, byte-to-
// float conversions, flow addition and a copy of the area resampling sit beside them in
// sampling_variants.h.
//
// Conventions shared by everything here:
//   - Positions are in pixels: x along a row (0 = first column), y down (0 = first row); pixel
//     centres lie at integer positions.
//   - Stored values and interpolation weights are 32-bit floats.
//   - Nothing here allocates its output: output images are sized by the caller (EnsureSize) and
//     written in place, so every sharer of an output picture sees the result. Output handles are
//     taken by reference only to make the mutation visible at the call site.
//   - Stateless and reentrant.
#pragma once

#include <cstdint>

#include "foundation/image.h"

// --- Sampling ------------------------------------------------------------------------------------
//
// Position clamp shared by the three samplers (w, h = width, height of src):
//   X = x; X < 0 (or NaN) -> 0; X >= w - 1 -> w - 1.   Y likewise with h.
//   ix = (int)X, iy = (int)Y, fx = X - ix, fy = Y - iy (floats).
// A position outside the picture samples the nearest border point; NaN samples the first
// row/column, +-inf the last/first. Every finite or infinite position is safe.
// `out` must hold one float per channel of src. An empty src writes nothing.

// Catmull-Rom cubic through p0..p3 at t (0 <= t < 1 in use; the value lies between p1 and p2):
//   a = 2 p0 - 5 p1 + 4 p2 - p3,  d = p2 - p0,  e = 2 p1,  b = 3 p1 - p0 - 3 p2 + p3
//   result = 0.5 * (((d t + e) + a t^2) + b t^3)
// a, b, d, e and the result are each rounded to float. Not clamped to the samples' range
// (overshoots next to steps). At t = 0 the result is p1 exactly.
float CatmullRomInterpolate(float t, float p0, float p1, float p2, float p3);
// Same formula and rounding; serves SampleBicubicAlt.
float CatmullRomInterpolateAlt(float t, float p0, float p1, float p2, float p3);

// Bicubic (Catmull-Rom) value of every channel of src at (x, y) into out[c].
// Taps: columns max(ix-1,0), ix, min(ix+1,w-1), min(ix+2,w-1), rows likewise (border taps
// repeat). The four rows are interpolated along x first, then the column of results along y.
void SampleBicubic(const ImageF& src, float x, float y, float* out);
// Same clamps, taps and order, rows through CatmullRomInterpolateAlt (evaluation harnesses).
void SampleBicubicAlt(const ImageF& src, float x, float y, float* out);

// Bilinear value of every channel at (x, y) into out[c]:
//   (1-fx)(1-fy) s(x0,y0) + fx(1-fy) s(x1,y0) + (1-fx)fy s(x0,y1) + fx fy s(x1,y1)
// with x0 = ix, x1 = min(ix+1, w-1), y0 = iy, y1 = min(iy+1, h-1).
void SampleBilinear(const ImageF& src, float x, float y, float* out);
// The same over an 8-bit picture; out receives the unrounded float on the 0..255 scale.
void SampleBilinearByte(const ImageB& src, float x, float y, float* out);

// --- Derivatives ---------------------------------------------------------------------------------
//
// Five-point derivatives of channel 0 of src:
//   d/dx I(x) = (I(x-2) - 8 I(x-1) + 8 I(x+1) - I(x+2)) / 12, the same down the columns,
// with the picture extended by two mirrored samples at each border (the border sample itself is
// not repeated: column -1 reads column 1, column -2 reads column 2, column w reads w - 2, column
// w + 1 reads w - 3). dx and dy are float pictures of at least src's size (caller-allocated,
// normally one channel); channel 0 of their first w x h pixels is written, addressed with each
// output's own channel count, and other channels are left as they are.
// src must be at least 3 x 3; a smaller src, or outputs too small, gets a message on stderr and
// the outputs are left untouched. An empty src writes nothing.
void FivePointDerivative(const ImageB& src, ImageF& dx, ImageF& dy);
void FivePointDerivativeFloat(const ImageF& src, ImageF& dx, ImageF& dy);

// --- Rounding and conversions --------------------------------------------------------------------

// Nearest integer, halves away from zero: v >= 0 (also -0.0) gives (int)(v + 0.5), otherwise
// (int)(v - 0.5). So 2.5 -> 3, -2.5 -> -3, -0.4 -> 0. NaN gives 0; values beyond the int32 range
// saturate to INT32_MIN / INT32_MAX.
int32_t RoundHalfAway(float v);
int32_t RoundHalfAwayAlt(float v);

// dst(x, y, c) = clamp(floor(float(scale * src(x, y, c) + 0.5)), 0, 255) over src's width, height
// and channels (NaN gives 0). dst is caller-allocated with at least src's width, height and
// channels; it is addressed with its own channel count and row step. Too small a dst gets a
// message on stderr and nothing is written.
void FloatToByteScaled(const ImageF& src, ImageB& dst, float scale);
void FloatToByteScaledAlt(const ImageF& src, ImageB& dst, float scale);

// --- Whole-picture helpers -----------------------------------------------------------------------

// Area resampling (cv::INTER_AREA) of src into dst's present size, in dst's picture (every sharer
// sees it). src and dst have the same element type and channel count (at most 4 channels when
// the factor is not an integer). An empty src or dst, or a layout the resampler cannot take, gets
// a message on stderr and nothing is written; a failed allocation is no refusal and throws
// (std::bad_alloc or OpenCV's out-of-memory error). Instantiated for float, uint8_t, int16_t and
// double pictures (area resampling has no int32 form).
template <typename T>
void ResizeImageArea(const Image<T>& src, Image<T>& dst);

// The primitives beside these, still reached through this header by their callers.
#include "foundation/sampling_variants.h"  // IWYU pragma: export
