#include "foundation/flow_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

// Ascending with NaN after every number. A plain `a - b` sign test is not an ordering once NaN
// (or equal infinities, whose difference is NaN) appears, and std::sort may then run off the end
// of its range; this predicate is a strict weak ordering for every input.
template <typename T>
bool NanLastLess(T left, T right) {
  if (std::isnan(left)) return false;
  if (std::isnan(right)) return true;
  return left < right;
}

template <typename T>
int CompareNanLast(T left, T right) {
  if (NanLastLess(left, right)) return -1;
  if (NanLastLess(right, left)) return 1;
  return 0;
}

bool SampleValueLess(const WeightedSample& left, const WeightedSample& right) {
  return NanLastLess(left.value, right.value);
}

// First and last offset of an a-wide window: -(a / 2) .. a - a / 2 - 1.
int WindowLow(int a) { return -(a / 2); }
int WindowHigh(int a) { return a - a / 2 - 1; }

// Offsets of the window around `centre` clipped to [0, size - 1].
void ClipWindow(int centre, int size, int a, int* low, int* high) {
  *low = std::max(WindowLow(a), -centre);
  *high = std::min(WindowHigh(a), size - 1 - centre);
}

// Plain median shared by MedianFilter (Scratch = float) and MedianFilterAlt (Scratch = double).
// The window is read column offset outermost, row offset innermost; the pick is the element at
// count / 2 of the ascending order, which nth_element finds without a full sort (equal values are
// interchangeable, so the picked value is the same).
template <typename Scratch>
void MedianCore(const ImageF& src, ImageF& dst, int a) {
  CV_Assert(a >= 1);
  const int w = src.Width();
  const int h = src.Height();
  const int ch = src.Channels();
  ImageF result(w, h, ch);
  std::vector<Scratch> window(static_cast<size_t>(a) * a);

  for (int c = 0; c < ch; ++c) {
    for (int y = 0; y < h; ++y) {
      int dy_low, dy_high;
      ClipWindow(y, h, a, &dy_low, &dy_high);
      float* out = result.Row(y);
      for (int x = 0; x < w; ++x) {
        int dx_low, dx_high;
        ClipWindow(x, w, a, &dx_low, &dx_high);
        int count = 0;
        for (int dx = dx_low; dx <= dx_high; ++dx) {
          const int offset = (x + dx) * ch + c;
          for (int dy = dy_low; dy <= dy_high; ++dy) {
            window[count++] = static_cast<Scratch>(src.Row(y + dy)[offset]);
          }
        }
        const auto begin = window.begin();
        std::nth_element(begin, begin + count / 2, begin + count, NanLastLess<Scratch>);
        out[x * ch + c] = static_cast<float>(window[count / 2]);
      }
    }
  }
  dst = result;
}

// Squared colour distance between two guide pixels: integer products summed in float.
float SquaredColorDistance(const uint8_t* p, const uint8_t* q, int ch) {
  float d2 = 0.0f;
  for (int c = 0; c < ch; ++c) {
    const int diff = static_cast<int>(p[c]) - static_cast<int>(q[c]);
    d2 += static_cast<float>(diff * diff);
  }
  return d2;
}

// The lowest value whose cumulative weight exceeds half the total; a record that brings the
// remainder to exactly 0 is passed over. `fallback` when no record does (total weight 0 or NaN).
float PickWeightedMedian(std::vector<WeightedSample>& records, int count, double total,
                         float fallback) {
  std::sort(records.begin(), records.begin() + count, SampleValueLess);
  double remainder = 0.5 * total;
  for (int i = 0; i < count; ++i) {
    remainder -= records[i].weight;
    if (remainder < 0) return records[i].value;
  }
  return fallback;
}

// Writes tu / tv back into u / v at the masked pixels.
void CopyBackMasked(const ImageF& tu, const ImageF& tv, const ImageF& mask, ImageF& u, ImageF& v) {
  for (int y = 0; y < u.Height(); ++y) {
    const float* m = mask.Row(y);
    const float* tu_row = tu.Row(y);
    const float* tv_row = tv.Row(y);
    float* u_row = u.Row(y);
    float* v_row = v.Row(y);
    for (int x = 0; x < u.Width(); ++x) {
      if (m[x] > 0.5f) {
        u_row[x] = tu_row[x];
        v_row[x] = tv_row[x];
      }
    }
  }
}

}  // namespace

int CompareFloatAscending(const void* left, const void* right) {
  return CompareNanLast(*static_cast<const float*>(left), *static_cast<const float*>(right));
}

int CompareDoubleAscending(const void* left, const void* right) {
  return CompareNanLast(*static_cast<const double*>(left), *static_cast<const double*>(right));
}

int CompareSampleValue(const void* left, const void* right) {
  return CompareNanLast(static_cast<const WeightedSample*>(left)->value,
                        static_cast<const WeightedSample*>(right)->value);
}

void MedianFilter(const ImageF& src, ImageF& dst, int a) { MedianCore<float>(src, dst, a); }

void MedianFilterAlt(const ImageF& src, ImageF& dst, int a) { MedianCore<double>(src, dst, a); }

void WeightedMedianFilterFlow(ImageF& u, ImageF& v, const ImageB& guide, const ImageF& mask,
                              const ImageF& weight, int a, double /*unused_scale*/, float sigma) {
  CV_Assert(a >= 1);
  const int w = u.Width();
  const int h = u.Height();
  const int ch = guide.Channels();
  ImageF tu(w, h, 1);
  ImageF tv(w, h, 1);
  const size_t capacity = static_cast<size_t>(a) * a;
  std::vector<WeightedSample> u_records(capacity);
  std::vector<WeightedSample> v_records(capacity);
  // s = exp(-d2 / (2 ch sigma^2))
  const double denominator = 2.0 * ch * static_cast<double>(sigma) * sigma;

  for (int y = 0; y < h; ++y) {
    const float* m = mask.Row(y);
    int dy_low, dy_high;
    ClipWindow(y, h, a, &dy_low, &dy_high);
    for (int x = 0; x < w; ++x) {
      if (!(m[x] > 0.5f)) continue;
      int dx_low, dx_high;
      ClipWindow(x, w, a, &dx_low, &dx_high);
      const uint8_t* centre = guide.PixelPtr(x, y);
      int count = 0;
      double u_total = 0.0;
      double v_total = 0.0;
      for (int dy = dy_low; dy <= dy_high; ++dy) {
        const int yy = y + dy;
        const float* u_row = u.Row(yy);
        const float* v_row = v.Row(yy);
        const float* weight_row = weight.Row(yy);
        for (int dx = dx_low; dx <= dx_high; ++dx) {
          const int xx = x + dx;
          const float d2 = SquaredColorDistance(guide.PixelPtr(xx, yy), centre, ch);
          float s = static_cast<float>(std::exp(-static_cast<double>(d2) / denominator));
          s = s * weight_row[xx];
          u_records[count] = {u_row[xx], s, xx, yy};
          v_records[count] = {v_row[xx], s, xx, yy};
          u_total += s;
          v_total += s;
          ++count;
        }
      }
      tu.Row(y)[x] = PickWeightedMedian(u_records, count, u_total, u.Row(y)[x]);
      tv.Row(y)[x] = PickWeightedMedian(v_records, count, v_total, v.Row(y)[x]);
    }
  }
  CopyBackMasked(tu, tv, mask, u, v);
}

void BilateralFilterFlow(ImageF& u, ImageF& v, const ImageB& guide, const ImageF& mask,
                         const ImageF& weight, int a, float sigma_s, float sigma_c) {
  CV_Assert(a >= 1);
  const int w = u.Width();
  const int h = u.Height();
  const int ch = guide.Channels();
  ImageF tu(w, h, 1);
  ImageF tv(w, h, 1);

  // Spatial table, row i and column j for window offsets (j - a/2, i - a/2):
  //   G(i, j) = exp(-((i - a/2)^2 + (j - a/2)^2) / (2 sigma_s^2))
  const int half = a / 2;
  std::vector<float> spatial(static_cast<size_t>(a) * a);
  for (int i = 0; i < a; ++i) {
    for (int j = 0; j < a; ++j) {
      const double r2 = static_cast<double>((i - half) * (i - half) + (j - half) * (j - half));
      spatial[i * a + j] =
          static_cast<float>(std::exp(-r2 / (2.0 * static_cast<double>(sigma_s) * sigma_s)));
    }
  }
  const double color_denominator = 2.0 * ch * static_cast<double>(sigma_c) * sigma_c;

  for (int y = 0; y < h; ++y) {
    const float* m = mask.Row(y);
    int dy_low, dy_high;
    ClipWindow(y, h, a, &dy_low, &dy_high);
    for (int x = 0; x < w; ++x) {
      if (!(m[x] > 0.5f)) continue;
      int dx_low, dx_high;
      ClipWindow(x, w, a, &dx_low, &dx_high);
      const uint8_t* centre = guide.PixelPtr(x, y);
      double sum_u = 0.0;
      double sum_v = 0.0;
      double sum = 0.0;
      for (int dy = dy_low; dy <= dy_high; ++dy) {
        const int yy = y + dy;
        const float* u_row = u.Row(yy);
        const float* v_row = v.Row(yy);
        const float* weight_row = weight.Row(yy);
        const float* spatial_row = &spatial[(dy + half) * a + half];
        for (int dx = dx_low; dx <= dx_high; ++dx) {
          const int xx = x + dx;
          const float d2 = SquaredColorDistance(guide.PixelPtr(xx, yy), centre, ch);
          const float color =
              static_cast<float>(std::exp(-static_cast<double>(d2) / color_denominator));
          const float k = color * spatial_row[dx] * weight_row[xx];
          sum_u += k * u_row[xx];
          sum_v += k * v_row[xx];
          sum += k;
        }
      }
      if (sum > 0) {
        tu.Row(y)[x] = static_cast<float>(sum_u / sum);
        tv.Row(y)[x] = static_cast<float>(sum_v / sum);
      } else {
        tu.Row(y)[x] = u.Row(y)[x];
        tv.Row(y)[x] = v.Row(y)[x];
      }
    }
  }
  CopyBackMasked(tu, tv, mask, u, v);
}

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
  std::vector<float> spatial(static_cast<size_t>(a) * a);
  for (int i = 0; i < a; ++i) {
    for (int j = 0; j < a; ++j) {
      const double r =
          std::sqrt(static_cast<double>((i - half) * (i - half) + (j - half) * (j - half)));
      spatial[i * a + j] = static_cast<float>(std::exp(-r / sigma_s));
    }
  }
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
        const float* spatial_row = &spatial[(dy + half) * a + half];
        for (int dx = dx_low; dx <= dx_high; ++dx) {
          const uint8_t* p = src.PixelPtr(x + dx, yy);
          int d = 0;
          for (int c = 0; c < ch; ++c) d += std::abs(static_cast<int>(p[c]) - centre[c]);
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
      for (int i = 0; i < src.Width(); ++i) row[i * ch] = 2.0f * s[i * ch] - row[i * ch];
    }
    cv::filter2D(x.Mat(), x.Mat(), -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  }
  dst = x;
}
