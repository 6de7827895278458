/*
 * Smooths channel 0 of a float or double picture with the bilateral-grid kit, guided by a
 * per-pixel value from an 8-bit frame. Both public functions forward to one template, which checks
 * the source depth, guide size and channel count and both scales before allocating anything, so a
 * refusal leaves dst alone. It copies source and guide values into the kit's column-major arrays,
 * runs the kit's filter, and copies the result back into channel 0 of dst.
 */
#include "fusion/bilateral_smoothing.h"

#include <cmath>
#include <cstdio>

#include "kits/bilateral_grid/bilateral_grid.h"

namespace {

// Shared core of the float and double smoothing: src and dst are of one element type T.
template <typename T>
bool SmoothComponent(const Image<T>& src, const ImageB& guide, Image<T>& dst, double sigma_space,
                     double sigma_range, int early_division, const char* caller) {
  // An empty source succeeds before any check, so a bad guide or scale then goes unreported and
  // dst is not touched.
  if (src.Empty()) return true;
  if (src.Depth() != Image<T>::kDepth) {
    std::fprintf(stderr, "%s: the source has the wrong element type\n", caller);
    return false;
  }
  const int w = src.Width();
  const int h = src.Height();
  if (guide.Empty() || guide.Depth() != CV_8U || guide.Width() < w || guide.Height() < h) {
    std::fprintf(stderr, "%s: the guide must be an 8-bit picture of at least %d x %d\n", caller, w,
                 h);
    return false;
  }
  const int guide_channels = guide.Channels();
  if (guide_channels == 2) {
    std::fprintf(stderr, "%s: a guide needs one or at least three channels, not 2\n", caller);
    return false;
  }
  // Written negated so that a NaN scale fails too: NaN > 0 is false.
  if (!(sigma_space > 0) || !(sigma_range > 0) || !std::isfinite(sigma_space) ||
      !std::isfinite(sigma_range)) {
    std::fprintf(stderr, "%s: the scales must be finite and positive\n", caller);
    return false;
  }

  // Kit arrays are column-major: (x, y) at y + x * h.
  BilateralArray2D input(w, h);
  BilateralArray2D base(w, h);
  const int src_channels = src.Channels();
  for (int y = 0; y < h; ++y) {
    const T* s = src.Row(y);
    const uint8_t* g = guide.Row(y);
    for (int x = 0; x < w; ++x) {
      // Only channel 0 of the source is read; the other channels are skipped by the src_channels
      // stride.
      input(x, y) = static_cast<double>(s[x * src_channels]);
      base(x, y) = BilateralGuideValue(g + x * guide_channels, guide_channels);
    }
  }

  // The kit writes weight before result per element, so one array serves as both and ends up
  // holding the normalised result.
  BilateralArray2D result(w, h, 0.0);
  FastCrossBilateralFilter(input, base, sigma_space, sigma_range, early_division != 0, result,
                           result);

  // A dst that is already large enough keeps its picture, so any sharer of it sees the result.
  // setTo then zeroes all of it, including any area beyond w x h and every channel but 0.
  if (dst.Empty() || dst.Depth() != Image<T>::kDepth || dst.Width() < w || dst.Height() < h) {
    dst.EnsureSize(w, h);
  }
  dst.Mat().setTo(0);
  const int dst_channels = dst.Channels();
  for (int y = 0; y < h; ++y) {
    T* d = dst.Row(y);
    for (int x = 0; x < w; ++x) d[x * dst_channels] = static_cast<T>(result(x, y));
  }
  return true;
}

}  // namespace

double BilateralGuideValue(const uint8_t* pixel, int channels) {
  if (channels == 1) return pixel[0] / 255.0;
  // Example: bytes (0, 0, 255) give 20 * 255 / 15555 = 20/61. Bytes past the third are never read.
  return (20.0 * pixel[2] + 40.0 * pixel[1] + pixel[0]) / 15555.0;
}

bool SmoothFlowComponentBilateral(const ImageF& src, const ImageB& guide, ImageF& dst,
                                  double sigmaSpace, double sigmaRange, int earlyDivision) {
  return SmoothComponent(src, guide, dst, sigmaSpace, sigmaRange, earlyDivision,
                         "SmoothFlowComponentBilateral");
}

bool SmoothFlowComponentBilateralDouble(const ImageD& src, const ImageB& guide, ImageD& dst,
                                        double sigmaSpace, double sigmaRange, int earlyDivision) {
  return SmoothComponent(src, guide, dst, sigmaSpace, sigmaRange, earlyDivision,
                         "SmoothFlowComponentBilateralDouble");
}
