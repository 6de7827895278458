#include "foundation/flow_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/flow_filters_internal.h"
#include "foundation/parallel_rows.h"

namespace {

using foundation_internal::ClipWindow;
using foundation_internal::SpatialTable;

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

  // Every output pixel is picked from its own window: bands of rows run side by side. A window
  // is clipped to the frame, so it never holds more than min(a, w) x min(a, h) samples.
  ForEachRowBand(w, h, [&](int y_begin, int y_end) {
    std::vector<Scratch> window(static_cast<size_t>(std::min(a, w)) * std::min(a, h));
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
