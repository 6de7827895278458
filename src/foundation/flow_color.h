// Colour coding of dense flows: a flow made into a picture (the files it goes to are
// flow_outputs.h's), and a map saved as a grey picture.
//
// The wheel coding: hue gives the direction of a vector, saturation its length relative to a
// radius R. Vectors up to R fade from white (zero motion) to the full wheel colour; longer ones
// take the wheel colour darkened to 0.75. The wheel is a fixed table of 55 (r, g, b) entries:
//   positions  0..14 red to yellow    (255, 255*k/15, 0)
//             15..20 yellow to green  (255 - 255*k/6, 255, 0)
//             21..24 green to cyan    (0, 255, 255*k/4)
//             25..35 cyan to blue     (0, 255 - 255*k/11, 255)
//             36..48 blue to magenta  (255*k/13, 0, 255)
//             49..54 magenta to red   (255, 0, 255 - 255*k/6)
// with k counting from 0 within each segment (integer division). The table is built on first
// use and then kept for the life of the process.
//
// A vector is unknown when |u| or |v| exceeds 1e9 or is not a number. Colour pictures are 8-bit,
// three-channel, in OpenCV's byte order: channel 0 blue, 1 green, 2 red.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/image.h"

constexpr int kColorWheelSize = 55;

// (Re)builds the wheel table from the segment rule above.
void MakeColorWheel();
// Overwrites wheel entry `index` (0 to 54) with (r, g, b) (each 0 to 255).
void SetColorWheelEntry(int r, int g, int b, int index);
// Wheel entry `index` (0 to 54) as (r, g, b).
std::array<int, 3> ColorWheelEntry(int index);

// Colour of the vector (fx, fy), already divided by the radius, in 32-bit float arithmetic:
//   rad = |(fx, fy)|, a = atan2(-fy, -fx) / pi, fk = (a + 1) / 2 * 54,
//   k0 = (int)fk, k1 = (k0 + 1) mod 55, f = fk - k0,
//   col = (1 - f) * wheel[k0] / 255 + f * wheel[k1] / 255 per component,
//   col = 1 - rad * (1 - col) when rad <= 1, else col * 0.75; byte = (int)(255 * col).
// pix[0] receives blue, pix[1] green, pix[2] red. A vector that is not a number gets the darkened
// colour of wheel position 0.
void FlowToColor(float fx, float fy, uint8_t* pix);

// Sizes `out` with EnsureSize(width, height, 3) and colours every pixel of (u, v) with the wheel.
// Radius: `max_motion` when it is > 0; otherwise the largest length of a known vector with
// 10 <= x <= width - 10 and 10 <= y <= height - 10 (the margin is coloured but not counted), and
// 1 when that maximum is not positive (a zero flow, or no counted pixel), so a zero flow is white.
// Unknown vectors get the bytes (0, 1, 2).
void ColorCodeFlow(const ImageF& u, const ImageF& v, ImageB& out, float max_motion);

// As ColorCodeFlow, over a second copy of the wheel, and first prints to standard output
//   "max motion: %.4f  motion range: u = %.3f .. %.3f;  v = %.3f .. %.3f\n"
// with the scanned maximum length (-1 when no pixel was counted; printed even when max_motion is
// given) and the smallest and largest u and v of the counted pixels (999 and -999 when none).
void ColorCodeFlowVerbose(const ImageF& u, const ImageF& v, ImageB& out, float max_motion);

// Sizes `out` like ColorCodeFlow and colours every pixel with the HSL rule, in double precision,
// with the same radius: hue from atan2(v, u) - pi/2, lightness two thirds of the relative length.
// Each channel is the low eight bits of the integer part of its value times 255, so lightness
// beyond 1 wraps. Unknown vectors are not treated apart.
void ColorCodeFlowHsl(const ImageF& u, const ImageF& v, ImageB& out, float max_motion);

// ColorCodeFlow of (u, v) into `out` when `wheel` is non-zero, else ColorCodeFlowHsl, each with
// `max_motion`.
void ColorCodeFlowAs(const ImageF& u, const ImageF& v, ImageB& out, float max_motion, int wheel);

// Writes into `out` (8-bit, one channel, already of the flow's size; the loops run over out's
// size) the flow length stretched from [smallest, largest] over all pixels to 0..255:
//   out = (int)clamp(255 / (largest - smallest) * (length - smallest), 0, 255).
// A flow of constant length (or without any finite length) writes 0 everywhere.
void FlowMagnitudeImage(const ImageF& u, const ImageF& v, ImageB& out);

// Saves `first` (map == 0) or `second` (otherwise, same size as `first`) as an 8-bit greyscale
// file name + ".pgm"; each byte is the low eight bits of the integer part of
// (value + offset) * scale + 0.5 (non-finite values give 0). Returns false, with a message on
// standard error, when the file cannot be written.
bool SaveMapAsPgm(const ImageF& first, const ImageF& second, const std::string& name, int map,
                  int scale, int offset);
