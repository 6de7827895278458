#include "foundation/flow_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/parallel_rows.h"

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

  // Every output pixel is picked from its own window: bands of rows run side by side.
  ForEachRowBand(w, h, [&](int y_begin, int y_end) {
    std::vector<Scratch> window(static_cast<size_t>(a) * a);
    for (int c = 0; c < ch; ++c) {
      for (int y = y_begin; y < y_end; ++y) {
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
  });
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

// Shared frame of the guided flow filters. Every pixel with mask > 0.5 visits its a x a window
// clipped to the picture, row offset outermost; each tap gets the guide's colour weight
//   c = exp(-d2 / (2 ch sigma^2)),  d2 the squared colour distance to the centre pixel,
// rounded to float. The window object gathers the taps (Start, then Add(dx, dy, c, weight, u, v)
// per tap) and names the pixel's new values (Finish(u, v, &new_u, &new_v) from the pixel's own
// values). New values are written back into u and v only after every window has been read.
// Needs a >= 1 (checked by the callers).
template <typename Window>
void GuidedFlowFilterCore(ImageF& u, ImageF& v, const ImageB& guide, const ImageF& mask,
                          const ImageF& weight, int a, float sigma, Window& window) {
  const int w = u.Width();
  const int h = u.Height();
  const int ch = guide.Channels();
  ImageF tu(w, h, 1);
  ImageF tv(w, h, 1);
  const double color_denominator = 2.0 * ch * static_cast<double>(sigma) * sigma;

  for (int y = 0; y < h; ++y) {
    const float* m = mask.Row(y);
    int dy_low, dy_high;
    ClipWindow(y, h, a, &dy_low, &dy_high);
    for (int x = 0; x < w; ++x) {
      if (!(m[x] > 0.5f)) continue;
      int dx_low, dx_high;
      ClipWindow(x, w, a, &dx_low, &dx_high);
      const uint8_t* centre = guide.PixelPtr(x, y);
      window.Start();
      for (int dy = dy_low; dy <= dy_high; ++dy) {
        const int yy = y + dy;
        const float* u_row = u.Row(yy);
        const float* v_row = v.Row(yy);
        const float* weight_row = weight.Row(yy);
        for (int dx = dx_low; dx <= dx_high; ++dx) {
          const int xx = x + dx;
          const float d2 = SquaredColorDistance(guide.PixelPtr(xx, yy), centre, ch);
          const float color =
              static_cast<float>(std::exp(-static_cast<double>(d2) / color_denominator));
          window.Add(dx, dy, xx, yy, color, weight_row[xx], u_row[xx], v_row[xx]);
        }
      }
      window.Finish(u.Row(y)[x], v.Row(y)[x], &tu.Row(y)[x], &tv.Row(y)[x]);
    }
  }
  CopyBackMasked(tu, tv, mask, u, v);
}

// Weighted median of each window: sample weight s = c * weight.
class WeightedMedianWindow {
 public:
  explicit WeightedMedianWindow(int a)
      : u_records_(static_cast<size_t>(a) * a), v_records_(static_cast<size_t>(a) * a) {}

  void Start() {
    count_ = 0;
    u_total_ = 0.0;
    v_total_ = 0.0;
  }
  void Add(int, int, int xx, int yy, float color, float weight, float u, float v) {
    const float s = color * weight;
    u_records_[count_] = {u, s, xx, yy};
    v_records_[count_] = {v, s, xx, yy};
    u_total_ += s;
    v_total_ += s;
    ++count_;
  }
  void Finish(float u, float v, float* new_u, float* new_v) {
    *new_u = PickWeightedMedian(u_records_, count_, u_total_, u);
    *new_v = PickWeightedMedian(v_records_, count_, v_total_, v);
  }

 private:
  std::vector<WeightedSample> u_records_;
  std::vector<WeightedSample> v_records_;
  int count_ = 0;
  double u_total_ = 0.0;
  double v_total_ = 0.0;
};

// Weighted mean of each window: k = c * G(dx, dy) * weight, the pixel's own values where the
// weights sum to 0 or less (or NaN).
class BilateralWindow {
 public:
  BilateralWindow(int a, float sigma_s)
      : a_(a), half_(a / 2), spatial_(SpatialTable(a, [sigma_s](double r2) {
          //   G = exp(-r^2 / (2 sigma_s^2))
          return std::exp(-r2 / (2.0 * static_cast<double>(sigma_s) * sigma_s));
        })) {}

  void Start() {
    sum_u_ = 0.0;
    sum_v_ = 0.0;
    sum_ = 0.0;
  }
  void Add(int dx, int dy, int, int, float color, float weight, float u, float v) {
    const float k = color * spatial_[(dy + half_) * a_ + half_ + dx] * weight;
    sum_u_ += k * u;
    sum_v_ += k * v;
    sum_ += k;
  }
  void Finish(float u, float v, float* new_u, float* new_v) const {
    if (sum_ > 0) {
      *new_u = static_cast<float>(sum_u_ / sum_);
      *new_v = static_cast<float>(sum_v_ / sum_);
    } else {
      *new_u = u;
      *new_v = v;
    }
  }

 private:
  int a_;
  int half_;
  std::vector<float> spatial_;
  double sum_u_ = 0.0;
  double sum_v_ = 0.0;
  double sum_ = 0.0;
};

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
  WeightedMedianWindow window(a);
  GuidedFlowFilterCore(u, v, guide, mask, weight, a, sigma, window);
}

void BilateralFilterFlow(ImageF& u, ImageF& v, const ImageB& guide, const ImageF& mask,
                         const ImageF& weight, int a, float sigma_s, float sigma_c) {
  CV_Assert(a >= 1);
  BilateralWindow window(a, sigma_s);
  GuidedFlowFilterCore(u, v, guide, mask, weight, a, sigma_c, window);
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
  const std::vector<float> spatial =
      SpatialTable(a, [sigma_s](double r2) { return std::exp(-std::sqrt(r2) / sigma_s); });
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
