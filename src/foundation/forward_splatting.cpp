#include "foundation/forward_splatting.h"

#include <algorithm>
#include <cmath>

#include "foundation/warping_internal.h"

namespace {

using foundation_internal::BilinearCorner;
using foundation_internal::Channel0;
using foundation_internal::ClampNanToZero;
using foundation_internal::Corner;

// True when (X, Y) lies in [0, w - 1] x [0, h - 1], bounds included; false for NaN.
inline bool InsidePicture(float X, float Y, int w, int h) {
  return X >= 0 && X <= static_cast<float>(w - 1) && Y >= 0 && Y <= static_cast<float>(h - 1);
}

// Shared frame of the forward splats: for every pixel of u's w x h grid, visit(x, s_row, corner)
// with the bilinear corner of its target, s_row being row y of `src` (the picture whose values
// travel along). Targets outside the picture are skipped, or with `clamp` pulled onto the nearest
// border point.
template <typename T, typename Visit>
void ForEachSplatTarget(const ImageF& u, const ImageF& v, const Image<T>& src, int w, int h,
                        bool clamp, Visit visit) {
  const int uc = u.Channels();
  const int vc = v.Channels();
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    const T* s_row = src.Row(y);
    for (int x = 0; x < w; ++x) {
      float X = Channel0(u_row, uc, x) + static_cast<float>(x);
      float Y = Channel0(v_row, vc, x) + static_cast<float>(y);
      if (clamp) {
        X = ClampNanToZero(X, static_cast<float>(w - 1));
        Y = ClampNanToZero(Y, static_cast<float>(h - 1));
      } else if (!InsidePicture(X, Y, w, h)) {
        continue;
      }
      visit(x, s_row, BilinearCorner(X, Y, w - 1, h - 1));
    }
  }
}

// Forward hit counts. Targets outside the picture are skipped, or with `clamp` pulled onto the
// nearest border point.
void SplatCore(const ImageF& u, const ImageF& v, ImageF& count, bool clamp) {
  const int cc = count.Channels();
  count.Mat().setTo(0);
  ForEachSplatTarget(u, v, u, u.Width(), u.Height(), clamp,
                     [&](int, const float*, const Corner& c) {
                       float* r0 = count.Row(c.y0);
                       float* r1 = count.Row(c.y1);
                       r0[c.x0 * cc] += (1 - c.fx) * (1 - c.fy);
                       r0[c.x1 * cc] += c.fx * (1 - c.fy);
                       r1[c.x0 * cc] += (1 - c.fx) * c.fy;
                       r1[c.x1 * cc] += c.fx * c.fy;
                     });
}

// Forward splat of src into a float accumulator `acc` (src's size and channels, zeroed here) and
// the one-channel `weight` (zeroed here). With `clamp` targets are pulled into the picture,
// otherwise those outside are skipped.
template <typename T>
void ForwardSplatCore(const ImageF& u, const ImageF& v, const Image<T>& src, bool clamp,
                      cv::Mat& acc, ImageF& weight) {
  const int w = src.Width();
  const int h = src.Height();
  const int ch = src.Channels();
  const int wc = weight.Channels();
  acc = cv::Mat::zeros(h, w, CV_32FC(ch));
  weight.Mat().setTo(0);
  ForEachSplatTarget(u, v, src, w, h, clamp, [&](int x, const T* s, const Corner& c) {
    const float w00 = (1 - c.fx) * (1 - c.fy);
    const float w10 = c.fx * (1 - c.fy);
    const float w01 = (1 - c.fx) * c.fy;
    const float w11 = c.fx * c.fy;
    float* a0 = acc.ptr<float>(c.y0);
    float* a1 = acc.ptr<float>(c.y1);
    for (int k = 0; k < ch; ++k) {
      const float value = static_cast<float>(s[x * ch + k]);
      a0[c.x0 * ch + k] += w00 * value;
      a0[c.x1 * ch + k] += w10 * value;
      a1[c.x0 * ch + k] += w01 * value;
      a1[c.x1 * ch + k] += w11 * value;
    }
    float* g0 = weight.Row(c.y0);
    float* g1 = weight.Row(c.y1);
    g0[c.x0 * wc] += w00;
    g0[c.x1 * wc] += w10;
    g1[c.x0 * wc] += w01;
    g1[c.x1 * wc] += w11;
  });
}

inline uint8_t NormalisedSample(float sum, float weight, uint8_t) {
  // Truncated toward zero, no rounding term. The quotient is a weighted mean of bytes, so it
  // stays within 0..255 up to rounding; the limit only guards that rounding.
  const float mean = sum / weight;
  return mean >= 255.0f ? 255 : static_cast<uint8_t>(mean);
}

inline float NormalisedSample(float sum, float weight, float) { return sum / weight; }

// dst(x, y, c) = acc / W where W > 0.8, else 0.
template <typename T>
void NormaliseSplat(const cv::Mat& acc, const ImageF& weight, Image<T>& dst) {
  const int ch = acc.channels();
  const int wc = weight.Channels();
  const int dc = dst.Channels();
  for (int y = 0; y < acc.rows; ++y) {
    const float* a = acc.ptr<float>(y);
    const float* g = weight.Row(y);
    T* d = dst.Row(y);
    for (int x = 0; x < acc.cols; ++x) {
      const float total = g[x * wc];
      for (int k = 0; k < ch; ++k) {
        d[x * dc + k] = total > 0.8f ? NormalisedSample(a[x * ch + k], total, T()) : T(0);
      }
    }
  }
}

}  // namespace

void SplatForwardCount(const ImageF& u, const ImageF& v, ImageF& count) {
  SplatCore(u, v, count, /*clamp=*/false);
}

void SplatForwardCountClamped(const ImageF& u, const ImageF& v, ImageF& count) {
  SplatCore(u, v, count, /*clamp=*/true);
}

void MarkOutOfImageSupport(const ImageF& u, const ImageF& v, ImageF& mask) {
  const int w = u.Width();
  const int h = u.Height();
  const int uc = u.Channels();
  const int vc = v.Channels();
  const int mc = mask.Channels();
  const float x_max = static_cast<float>(w - 1);
  const float y_max = static_cast<float>(h - 1);
  mask.Mat().setTo(0);
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    float* m = mask.Row(y);
    for (int x = 0; x < w; ++x) {
      const float X = Channel0(u_row, uc, x) + static_cast<float>(x);
      const float Y = Channel0(v_row, vc, x) + static_cast<float>(y);
      const float x_floor = static_cast<float>(std::floor(static_cast<double>(X)));
      const float x_ceil = static_cast<float>(std::ceil(static_cast<double>(X)));
      const float y_floor = static_cast<float>(std::floor(static_cast<double>(Y)));
      const float y_ceil = static_cast<float>(std::ceil(static_cast<double>(Y)));
      if (x_floor < 0 || x_ceil > x_max || y_floor < 0 || y_ceil > y_max) m[x * mc] = 1.0f;
    }
  }
}

void MarkOccludedFromSplat(const ImageB& /*frame1*/, const ImageB& /*frame2*/, const ImageF& u,
                           const ImageF& v, const ImageF& /*second_u*/, const ImageF& /*second_v*/,
                           ImageF& out, int binarise, float /*unused_a*/, float /*unused_b*/,
                           float /*unused_c*/, int /*unused_d*/) {
  const int w = u.Width();
  const int h = u.Height();
  const int uc = u.Channels();
  const int vc = v.Channels();
  ImageF count(w, h, 1);
  SplatForwardCount(u, v, count);
  ImageF measure(w, h, 1);
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    float* m = measure.Row(y);
    for (int x = 0; x < w; ++x) {
      const float X = Channel0(u_row, uc, x) + static_cast<float>(x);
      const float Y = Channel0(v_row, vc, x) + static_cast<float>(y);
      // Rounded target (int)(X + 0.5), truncated toward zero. It lies inside exactly when
      // -1 < X + 0.5 < w; the test runs in floating point so that NaN and huge values count as
      // outside without ever being converted.
      const double rx = X + 0.5;
      const double ry = Y + 0.5;
      float hits = 2.0f;
      if (rx > -1.0 && rx < w && ry > -1.0 && ry < h) {
        hits = count.Row(static_cast<int>(ry))[static_cast<int>(rx)];
      }
      m[x] = std::min(std::max(hits, 1.0f), 2.0f) - 1.0f;
    }
  }
  if (binarise == 0) {
    out = measure;
    return;
  }
  const int oc = out.Channels();
  for (int y = 0; y < h; ++y) {
    const float* m = measure.Row(y);
    float* o = out.Row(y);
    for (int x = 0; x < w; ++x) o[x * oc] = m[x] > 0.5f ? 1.0f : 0.0f;
  }
}

void ForwardWarpImage(const ImageF& u, const ImageF& v, const ImageB& src, ImageB& dst) {
  cv::Mat acc;
  ImageF weight(src.Width(), src.Height(), 1);
  ForwardSplatCore(u, v, src, /*clamp=*/true, acc, weight);
  NormaliseSplat(acc, weight, dst);
}

void ForwardWarpImageFloat(const ImageF& u, const ImageF& v, const ImageF& src, ImageF& dst,
                           ImageF& weight) {
  cv::Mat acc;
  ForwardSplatCore(u, v, src, /*clamp=*/false, acc, weight);
  NormaliseSplat(acc, weight, dst);
}
