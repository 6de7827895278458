// Image filters beside the flow filters (flow_filters.h), which the program does not run: an
// edge-preserving smoothing of 8-bit pictures and an iterated heat kernel.
#pragma once

#include "foundation/image.h"

// Edge-preserving smoothing of an 8-bit picture (1 to 3 channels) guided by its own colours:
//   k = exp(-L1 colour distance / (channels * sigma_c)) * exp(-spatial distance / sigma_s),
// result rounded as (int)(mean + 0.5) and limited to 255. dst receives a new picture.
void JointBilateralFilterImage(const ImageB& src, ImageB& dst, int a, float sigma_s, float sigma_c);

// Ten iterations of x = K * (2 src - x) starting from x = src, where K is the 9 x 9 heat kernel
//   K(i, j) = exp(-((i - 4)^2 + (j - 4)^2) / (4 t)) / (12.5664 t)   (not normalised),
// applied with replicated borders. Only channel 0 takes the (2 src - x) update; the filter runs
// over every channel. dst receives a new picture.
void IterateHeatKernel(const ImageF& src, float t, ImageF& dst);
