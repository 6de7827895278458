/*
 * Backward warping of a byte picture: each output pixel adds its flow sample to its own position,
 * clamps that target into the picture with NaN sent to 0, and blends the four source pixels around
 * it with bilinear weights. The corner helper keeps the right and lower taps inside the last
 * column and row, so a target on the border puts its whole weight on one pixel, and each blend is
 * rounded to the nearest byte.
 */
#include "foundation/warping.h"

#include <algorithm>

#include "foundation/warping_internal.h"

namespace {

using foundation_internal::BilinearCorner;
using foundation_internal::Channel0;
using foundation_internal::ClampNanToZero;
using foundation_internal::Corner;

}  // namespace

void WarpImageBackward(const ImageF& u, const ImageF& v, const ImageB& src, ImageB& dst) {
  const int w = src.Width();
  const int h = src.Height();
  const int ch = src.Channels();
  const int uc = u.Channels();
  const int vc = v.Channels();
  const int dc = dst.Channels();
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    uint8_t* d = dst.Row(y);
    for (int x = 0; x < w; ++x) {
      const float X =
          ClampNanToZero(Channel0(u_row, uc, x) + static_cast<float>(x), static_cast<float>(w - 1));
      const float Y =
          ClampNanToZero(Channel0(v_row, vc, x) + static_cast<float>(y), static_cast<float>(h - 1));
      const Corner c = BilinearCorner(X, Y, w - 1, h - 1);
      const float w00 = (1 - c.fx) * (1 - c.fy);
      const float w10 = c.fx * (1 - c.fy);
      const float w01 = (1 - c.fx) * c.fy;
      const float w11 = c.fx * c.fy;
      const uint8_t* r0 = src.Row(c.y0);
      const uint8_t* r1 = src.Row(c.y1);
      for (int k = 0; k < ch; ++k) {
        // For X = 0.5 between bytes 150 and 151, s = 150.5 and the stored byte is 151.
        const float s = w10 * r0[c.x1 * ch + k] + w00 * r0[c.x0 * ch + k] +
                        w01 * r1[c.x0 * ch + k] + w11 * r1[c.x1 * ch + k];
        // The weights sum to 1, so s + 0.5 stays below 256 up to rounding.
        d[x * dc + k] = static_cast<uint8_t>(std::min(static_cast<int>(s + 0.5), 255));
      }
    }
  }
}
