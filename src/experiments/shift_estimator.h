// A stand-in estimator for the harness tests: the whole-pixel translation that best maps the
// first frame onto the second. Enough to find the synthetic dataset's motion exactly.
#pragma once

#include <limits>

#include "foundation/image.h"
#include "testing/fixtures.h"

// The shift in [-4, 4]^2 with the least squared difference over the interior (4 pixels in from
// every border), as constant frame-sized flow pictures.
inline FlowField EstimateShift(const ImageB& frame1, const ImageB& frame2) {
  const int w = frame1.Width(), h = frame1.Height();
  double best = std::numeric_limits<double>::max();
  int best_dx = 0, best_dy = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      double ssd = 0.0;
      for (int y = 4; y < h - 4; ++y) {
        for (int x = 4; x < w - 4; ++x) {
          for (int c = 0; c < 3; ++c) {
            const double d = frame1.PixelAt(x, y, c) - frame2.PixelAt(x + dx, y + dy, c);
            ssd += d * d;
          }
        }
      }
      if (ssd < best) {
        best = ssd;
        best_dx = dx;
        best_dy = dy;
      }
    }
  }
  return {FilledFloat(w, h, static_cast<float>(best_dx)),
          FilledFloat(w, h, static_cast<float>(best_dy))};
}
