/*
 * Two filters that the program does not run. JointBilateralFilterImage builds its spatial weights
 * once with SpatialTable. It then sums each pixel's neighbourhood, clipped at the picture's edges
 * by ClipWindow, weighted by colour distance and by spatial distance. IterateHeatKernel builds a
 * fixed 9 x 9 kernel and repeats an update followed by an in-place filtering ten times. Each
 * filter reads src to the end before it assigns dst.
 */
#include "foundation/flow_filters_variants.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/flow_filters_internal.h"

namespace {

using foundation_internal::ClipWindow;
using foundation_internal::SpatialTable;

}  // namespace

void JointBilateralFilterImage(const ImageB& src, ImageB& dst, int a, float sigma_s,
                               float sigma_c) {
  CV_Assert(a >= 1);
  const int w = src.Width();
  const int h = src.Height();
  const int ch = src.Channels();
  ImageB result(w, h, ch);

  // Spatial table on the distance itself (not its square):
  //   G(i, j) = exp(-sqrt((i - a/2)^2 + (j - a/2)^2) / sigma_s)
  const int half = a / 2;
  const std::vector<float> spatial =
      SpatialTable(a, [sigma_s](double r2) { return std::exp(-std::sqrt(r2) / sigma_s); });
  // Dividing by the channel count turns the L1 colour distance into a per-channel one: with 3
  // channels and sigma_c = 10, a summed difference of 30 gives exp(-1).
  const double color_denominator = static_cast<double>(ch) * sigma_c;
  std::vector<float> sums(ch);

  for (int y = 0; y < h; ++y) {
    int dy_low, dy_high;
    ClipWindow(y, h, a, &dy_low, &dy_high);
    uint8_t* out = result.Row(y);
    for (int x = 0; x < w; ++x) {
      int dx_low, dx_high;
      ClipWindow(x, w, a, &dx_low, &dx_high);
      const uint8_t* centre = src.PixelPtr(x, y);
      std::fill(sums.begin(), sums.end(), 0.0f);
      float total = 0.0f;
      for (int dy = dy_low; dy <= dy_high; ++dy) {
        const int yy = y + dy;
        // spatial_row points at the table entry for dx = 0 in row dy, so spatial_row[dx] also
        // takes negative offsets: with a = 5 (half = 2) and dy = -1, the base is index 7 and dx =
        // -2 reads index 5.
        const float* spatial_row = &spatial[(dy + half) * a + half];
        for (int dx = dx_low; dx <= dx_high; ++dx) {
          const uint8_t* p = src.PixelPtr(x + dx, yy);
          int d = 0;
          for (int c = 0; c < ch; ++c) d += std::abs(static_cast<int>(p[c]) - centre[c]);
          // The centre pixel has d = 0, so its colour factor is 1 and only its spatial weight
          // counts toward total.
          const float k = static_cast<float>(std::exp(-d / color_denominator) * spatial_row[dx]);
          total += k;
          for (int c = 0; c < ch; ++c) sums[c] += k * p[c];
        }
      }
      for (int c = 0; c < ch; ++c) {
        // (int)(mean + 0.5) limited to 255; range-tested as a float so that a degenerate sigma
        // (NaN mean) cannot reach an undefined conversion.
        const float rounded = sums[c] / total + 0.5f;
        out[x * ch + c] =
            rounded >= 255.0f ? 255 : (rounded >= 0.0f ? static_cast<uint8_t>(rounded) : 0);
      }
    }
  }
  dst = result;
}

void IterateHeatKernel(const ImageF& src, float t, ImageF& dst) {
  // K(i, j) = exp(-((i - 4)^2 + (j - 4)^2) / (4 t)) / (12.5664 t), not normalised.
  cv::Mat kernel(9, 9, CV_32F);
  for (int i = 0; i < 9; ++i) {
    float* k = kernel.ptr<float>(i);
    for (int j = 0; j < 9; ++j) {
      const double r2 = static_cast<double>((i - 4) * (i - 4) + (j - 4) * (j - 4));
      // The kernel sums to a value other than 1, so each pass also scales the picture.
      k[j] = static_cast<float>(std::exp(-r2 / (4.0 * t)) / (12.5664 * t));
    }
  }
  ImageF x = src.Clone();
  if (x.Empty()) {
    dst = x;
    return;
  }
  const int ch = src.Channels();
  for (int iteration = 0; iteration < 10; ++iteration) {
    for (int y = 0; y < src.Height(); ++y) {
      const float* s = src.Row(y);
      float* row = x.Row(y);
      // Strides of ch touch only channel 0 of each pixel; the other channels are only filtered.
      for (int i = 0; i < src.Width(); ++i) row[i * ch] = 2.0f * s[i * ch] - row[i * ch];
    }
    // filter2D runs in place on x with ddepth -1, so the result stays single-precision float;
    // replicated borders keep the picture's size.
    cv::filter2D(x.Mat(), x.Mat(), -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  }
  dst = x;
}
