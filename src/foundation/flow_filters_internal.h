// Helpers shared by the flow filters (flow_filters.cpp) and the image filters beside them
// (flow_filters_variants.cpp). Internal to the foundation folder: include it from nowhere else.
#pragma once

#include <algorithm>
#include <vector>

namespace foundation_internal {

// First and last offset of an a-wide window: -(a / 2) .. a - a / 2 - 1.
inline int WindowLow(int a) { return -(a / 2); }
inline int WindowHigh(int a) { return a - a / 2 - 1; }

// Offsets of the window around `centre` clipped to [0, size - 1].
inline void ClipWindow(int centre, int size, int a, int* low, int* high) {
  *low = std::max(WindowLow(a), -centre);
  *high = std::min(WindowHigh(a), size - 1 - centre);
}

// Spatial weights of an a x a window, row i and column j for window offsets (j - a/2, i - a/2):
// G(i, j) = weight_of_r2((i - a/2)^2 + (j - a/2)^2), rounded to float.
template <typename WeightOfR2>
std::vector<float> SpatialTable(int a, WeightOfR2 weight_of_r2) {
  const int half = a / 2;
  std::vector<float> spatial(static_cast<size_t>(a) * a);
  for (int i = 0; i < a; ++i) {
    for (int j = 0; j < a; ++j) {
      const double r2 = static_cast<double>((i - half) * (i - half) + (j - half) * (j - half));
      spatial[i * a + j] = static_cast<float>(weight_of_r2(r2));
    }
  }
  return spatial;
}

}  // namespace foundation_internal
