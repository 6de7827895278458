// Helpers shared by the warping files of the foundation folder (warping.cpp, flow_compositions.cpp,
// forward_splatting.cpp). Internal to the folder: include it from nowhere else.
#pragma once

#include <algorithm>

namespace foundation_internal {

// Channel 0 of pixel x in a row of a picture with `channels` interleaved channels.
inline float Channel0(const float* row, int channels, int x) { return row[x * channels]; }

// Clamps into [0, high]; NaN lands on 0 (the negated test is deliberate).
inline float ClampNanToZero(float value, float high) {
  if (!(value >= 0)) return 0.0f;
  if (value > high) return high;
  return value;
}

// The four bilinear neighbours of a position already inside [0, x_max] x [0, y_max].
struct Corner {
  int x0, y0, x1, y1;
  float fx, fy;
};

inline Corner BilinearCorner(float X, float Y, int x_max, int y_max) {
  Corner c;
  c.x0 = static_cast<int>(X);
  c.y0 = static_cast<int>(Y);
  c.x1 = std::min(c.x0 + 1, x_max);
  c.y1 = std::min(c.y0 + 1, y_max);
  c.fx = X - static_cast<float>(c.x0);
  c.fy = Y - static_cast<float>(c.y0);
  return c;
}

}  // namespace foundation_internal
