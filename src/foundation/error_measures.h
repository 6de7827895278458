// Scores of an estimated flow (u, v) against a ground-truth flow (gu, gv).
//
// Two measures, both standard in optical-flow evaluation:
//   angular error:  the angle, in degrees, between the space-time vectors (u, v, 1) and
//                   (gu, gv, 1);
//   endpoint error: |(u, v) - (gu, gv)|, in pixels.
//
// Unknown ground truth: a pixel is unknown when |gu| > 1000 (a single-precision test on the
// horizontal component only; a pixel with |gv| > 1000 alone is scored) or when gu or gv is not
// finite. The averaging measures
// leave unknown pixels out and do not write their error-map entries, which keep their content.
// A pair or a sequence without any known pixel averages 0 / 0 and yields NaN.
//
// All pictures are one-channel and of one size, taken from the first flow argument (from gus[0]
// for the sequence measures). Outputs are caller-allocated and are only written, never sized.
// Nothing checks sizes or list lengths; the caller guarantees them.
//
// The cosine of the angle is clamped to [-1, 1] before the arc cosine: for (nearly) equal
// vectors rounding can push it a hair above 1, and one NaN pixel would otherwise poison a whole
// average. A NaN in the flow itself still gives a NaN error (and a NaN average); the 8-bit error
// pictures store such a pixel as 0.
#pragma once

#include <vector>

#include "foundation/image.h"

// Mean angular error in degrees over the known pixels. errMap(x, y) = the pixel's angle in
// degrees (single precision) at the known pixels.
double AverageAngularError(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv,
                           ImageF& errMap);

// Mean endpoint error in pixels over the known pixels. errMap(x, y) = the pixel's endpoint error
// at the known pixels.
double AverageEndpointError(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv,
                            ImageF& errMap);

// Angular error in degrees pooled over all known pixels of all pairs (pair i is gus[i], gvs[i],
// us[i], vs[i]; gus drives the loop). errImages[i](x, y) = the angle in tenths of a degree,
// rounded and limited to 0..255 (25.45 degrees or more give 255), at the known pixels.
double SequenceAngularError(const std::vector<ImageF>& gus, const std::vector<ImageF>& gvs,
                            const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                            std::vector<ImageB>& errImages);

// Mean over the pairs of each pair's mean endpoint error (not the pixel-pooled mean): the sum of
// the per-pair means divided by us.size(). errImages[i](x, y) = the endpoint error in 1/128
// pixel, rounded and limited to 0..255, at the known pixels.
double SequenceEndpointError(const std::vector<ImageF>& gus, const std::vector<ImageF>& gvs,
                             const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                             std::vector<ImageB>& errImages);

// out(x, y) = endpoint error at every pixel; no unknown test.
void EndpointErrorMap(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv,
                      ImageF& out);

// out(x, y) = angle in degrees at every pixel; no unknown test. The product q * g, its square
// root and the cosine are rounded to single precision before the arc cosine.
void AngularErrorMap(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv,
                     ImageF& out);

// outU = ua - ub, outV = va - vb (caller-allocated, same size and type).
void SubtractFlows(const ImageF& ua, const ImageF& va, const ImageF& ub, const ImageF& vb,
                   ImageF& outU, ImageF& outV);
