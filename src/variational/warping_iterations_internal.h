// Helpers shared by the warping iterations (warping_iterations.cpp) and the refinement steps
// beside them (refine_steps.cpp). Internal to the variational folder: include it from nowhere else.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "foundation/flow_filters.h"
#include "foundation/image.h"

namespace variational_internal {

// The solvers' ignored argument, as every caller passes it.
constexpr int32_t kSolverIgnored = 2;

inline FlowField NewIncrement(int width, int height) {
  FlowField increment;
  increment.U = ImageF(width, height);
  increment.V = ImageF(width, height);
  return increment;
}

// Limits du and dv to [-1, 1]; a NaN fails both tests and passes unchanged.
inline void ClampIncrement(const FlowField& increment) {
  for (const ImageF* component : {&increment.U, &increment.V}) {
    const int width = component->Width();
    for (int y = 0; y < component->Height(); ++y) {
      float* row = component->Row(y);
      for (int x = 0; x < width; ++x) {
        if (row[x] > 1.0f) {
          row[x] = 1.0f;
        } else if (row[x] < -1.0f) {
          row[x] = -1.0f;
        }
      }
    }
  }
}

// u += du, v += dv in the flow's own pictures.
inline void AddIncrement(const FlowField& increment, const ImageF& u, const ImageF& v) {
  cv::add(u.Mat(), increment.U.Mat(), u.Mat());
  cv::add(v.Mat(), increment.V.Mat(), v.Mat());
}

// Median filter of u, then of v, in place, when the window is at least 3.
inline void MedianFilterFlow(ImageF& u, ImageF& v, int32_t window) {
  if (window < 3) return;
  MedianFilter(u, u, window);
  MedianFilter(v, v, window);
}

}  // namespace variational_internal
