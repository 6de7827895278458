#include "foundation/sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/cubic_sampling.h"
#include "foundation/sampling_internal.h"

namespace {

using foundation_internal::DerivativeArgumentsOk;

using CubicRow = float (*)(float, float, float, float, float);

// Bicubic sampler core; `Cubic` interpolates one row of four taps (and then the column). It is a
// template argument so that the per-channel calls inline in the callers' per-pixel loops.
template <CubicRow Cubic>
void SampleBicubicCore(const ImageF& src, float x, float y, float* out) {
  if (src.Empty()) return;
  const int w = src.Width();
  const int h = src.Height();
  const int channels = src.Channels();
  const BicubicTaps t = BicubicTapsAt(x, y, w, h);
  const float* row_ptr[4];
  for (int k = 0; k < 4; ++k) row_ptr[k] = src.Row(t.rows[k]);
  for (int c = 0; c < channels; ++c) {
    float r[4];
    for (int k = 0; k < 4; ++k) {
      const float* row = row_ptr[k];
      r[k] = Cubic(t.fx, row[t.cols[0] * channels + c], row[t.cols[1] * channels + c],
                   row[t.cols[2] * channels + c], row[t.cols[3] * channels + c]);
    }
    out[c] = Cubic(t.fy, r[0], r[1], r[2], r[3]);
  }
}

// Bilinear sampler core over float or byte pictures; the weights are floats and the four terms
// are summed left to right in float.
template <typename T>
void SampleBilinearCore(const Image<T>& src, float x, float y, float* out) {
  if (src.Empty()) return;
  const int w = src.Width();
  const int h = src.Height();
  const int channels = src.Channels();
  const SamplePosition p = ClampSamplePosition(x, y, w, h);
  const int x0 = p.ix * channels;
  const int x1 = std::min(p.ix + 1, w - 1) * channels;
  const T* row0 = src.Row(p.iy);
  const T* row1 = src.Row(std::min(p.iy + 1, h - 1));
  const float w00 = (1 - p.fx) * (1 - p.fy);
  const float w10 = p.fx * (1 - p.fy);
  const float w01 = (1 - p.fx) * p.fy;
  const float w11 = p.fx * p.fy;
  for (int c = 0; c < channels; ++c) {
    out[c] = w00 * static_cast<float>(row0[x0 + c]) + w10 * static_cast<float>(row0[x1 + c]) +
             w01 * static_cast<float>(row1[x0 + c]) + w11 * static_cast<float>(row1[x1 + c]);
  }
}

// Reflection about the border sample without repeating it: -1 -> 1, -2 -> 2, n -> n-2,
// n+1 -> n-3. Needs n >= 3 for k in [-2, n+1].
int Mirror(int k, int n) {
  if (k < 0) return -k;
  if (k > n - 1) return 2 * n - 2 - k;
  return k;
}

// Five-point derivative core over byte or float sources. The source's channel 0 is copied into a
// float picture padded by two mirrored samples per side, correlated with (1, -8, 0, 8, -1) along
// x and along y by the library filter, and the interior scaled by 1/12 in double and rounded once
// to float (a scale handed to convertTo would be rounded to float first). Only samples
// at least two inside the padded picture are read back, so the filter's own border rule never
// matters.
template <typename T>
void FivePointDerivativeCore(const char* name, const Image<T>& src, ImageF& dx, ImageF& dy) {
  if (src.Empty()) return;
  const int w = src.Width();
  const int h = src.Height();
  if (!DerivativeArgumentsOk(name, w, h, dx, dy, false)) return;
  const int channels = src.Channels();
  const int dx_channels = dx.Channels();
  const int dy_channels = dy.Channels();

  cv::Mat padded(h + 4, w + 4, CV_32FC1);
  for (int yp = 0; yp < h + 4; ++yp) {
    const T* src_row = src.Row(Mirror(yp - 2, h));
    float* dst_row = padded.ptr<float>(yp);
    for (int xp = 0; xp < w + 4; ++xp) {
      dst_row[xp] = static_cast<float>(src_row[Mirror(xp - 2, w) * channels]);
    }
  }

  const float taps[5] = {1.0f, -8.0f, 0.0f, 8.0f, -1.0f};
  const cv::Mat kernel_x(1, 5, CV_32FC1, const_cast<float*>(taps));
  const cv::Mat kernel_y(5, 1, CV_32FC1, const_cast<float*>(taps));
  constexpr double kOneTwelfth = 1.0 / 12.0;
  cv::Mat tx;
  cv::Mat ty;
  cv::filter2D(padded, tx, CV_32F, kernel_x, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  cv::filter2D(padded, ty, CV_32F, kernel_y, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);

  for (int y = 0; y < h; ++y) {
    const float* tx_row = tx.ptr<float>(y + 2) + 2;
    const float* ty_row = ty.ptr<float>(y + 2) + 2;
    float* dx_row = dx.Row(y);
    float* dy_row = dy.Row(y);
    for (int x = 0; x < w; ++x) {
      dx_row[x * dx_channels] = static_cast<float>(tx_row[x] * kOneTwelfth);
      dy_row[x * dy_channels] = static_cast<float>(ty_row[x] * kOneTwelfth);
    }
  }
}

// floor(float(scale * v + 0.5)) clamped to 0..255; NaN gives 0 by the negated lower test.
uint8_t ScaledByte(float v, float scale) {
  const float sum = static_cast<float>(static_cast<double>(scale) * v + 0.5);
  float r = std::floor(sum);
  if (!(r >= 0)) r = 0;
  if (r > 255) r = 255;
  return static_cast<uint8_t>(r);
}

void FloatToByteScaledCore(const ImageF& src, ImageB& dst, float scale) {
  if (src.Empty()) return;
  const int w = src.Width();
  const int h = src.Height();
  const int channels = src.Channels();
  if (dst.Width() < w || dst.Height() < h || dst.Channels() < channels) {
    std::cerr << "FloatToByteScaled: destination smaller than the " << w << " x " << h << " x "
              << channels << " source; nothing written" << std::endl;
    return;
  }
  const int dst_channels = dst.Channels();
  for (int y = 0; y < h; ++y) {
    const float* src_row = src.Row(y);
    uint8_t* dst_row = dst.Row(y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        dst_row[x * dst_channels + c] = ScaledByte(src_row[x * channels + c], scale);
      }
    }
  }
}

int32_t RoundHalfAwayCore(float v) {
  // v +- 0.5 is exact in double, so the truncation sees the true sum. The range is tested in
  // floating point before the conversion: out-of-range values saturate, NaN gives 0.
  const double shifted = v >= 0 ? static_cast<double>(v) + 0.5 : static_cast<double>(v) - 0.5;
  if (!(shifted == shifted)) return 0;
  if (shifted >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (shifted <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(shifted);
}

}  // namespace

float CatmullRomInterpolate(float t, float p0, float p1, float p2, float p3) {
  return CatmullRom(t, p0, p1, p2, p3);
}

float CatmullRomInterpolateAlt(float t, float p0, float p1, float p2, float p3) {
  return CatmullRom(t, p0, p1, p2, p3);
}

void SampleBicubic(const ImageF& src, float x, float y, float* out) {
  SampleBicubicCore<&CatmullRomInterpolate>(src, x, y, out);
}

void SampleBicubicAlt(const ImageF& src, float x, float y, float* out) {
  SampleBicubicCore<&CatmullRomInterpolateAlt>(src, x, y, out);
}

void SampleBilinear(const ImageF& src, float x, float y, float* out) {
  SampleBilinearCore(src, x, y, out);
}

void SampleBilinearByte(const ImageB& src, float x, float y, float* out) {
  SampleBilinearCore(src, x, y, out);
}

void FivePointDerivative(const ImageB& src, ImageF& dx, ImageF& dy) {
  FivePointDerivativeCore("FivePointDerivative", src, dx, dy);
}

void FivePointDerivativeFloat(const ImageF& src, ImageF& dx, ImageF& dy) {
  FivePointDerivativeCore("FivePointDerivativeFloat", src, dx, dy);
}

int32_t RoundHalfAway(float v) { return RoundHalfAwayCore(v); }

int32_t RoundHalfAwayAlt(float v) { return RoundHalfAwayCore(v); }

void FloatToByteScaled(const ImageF& src, ImageB& dst, float scale) {
  FloatToByteScaledCore(src, dst, scale);
}

void FloatToByteScaledAlt(const ImageF& src, ImageB& dst, float scale) {
  FloatToByteScaledCore(src, dst, scale);
}

template <typename T>
void ResizeImageArea(const Image<T>& src, Image<T>& dst) {
  if (src.Empty() || dst.Empty() || src.Channels() != dst.Channels()) {
    std::cerr << "ResizeImageArea: needs a source and a sized destination of one channel count"
              << std::endl;
    return;
  }
  cv::Mat& out = dst.Mat();
  try {
    cv::resize(src.Mat(), out, out.size(), 0, 0, cv::INTER_AREA);
  } catch (const cv::Exception& e) {
    // Out of memory is no refusal of the input: it goes on to the pair loop like every other
    // allocation failure.
    if (e.code == cv::Error::StsNoMem) throw;
    std::cerr << "ResizeImageArea: " << e.what() << std::endl;
  }
}

template void ResizeImageArea<float>(const ImageF&, ImageF&);
template void ResizeImageArea<uint8_t>(const ImageB&, ImageB&);
template void ResizeImageArea<int16_t>(const ImageS&, ImageS&);
template void ResizeImageArea<double>(const ImageD&, ImageD&);
