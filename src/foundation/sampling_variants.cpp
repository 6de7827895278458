/*
 * Converts and combines pictures pixel by pixel. The two byte-to-float entry points share one core
 * that reads the source with its own channel count. The gradient first builds a grey picture, then
 * takes central differences along rows and down columns. Flow addition checks both components
 * before adding in place with cv::add. Area resampling forwards to ResizeImageArea, instantiated
 * for four element types.
 */
#include "foundation/sampling_variants.h"

#include <algorithm>
#include <iostream>
#include <opencv2/core.hpp>

#include "foundation/sampling.h"
#include "foundation/sampling_internal.h"

namespace {

using foundation_internal::DerivativeArgumentsOk;

void ByteToFloatScaledCore(const ImageB& src, ImageF& dst, float scale) {
  if (dst.Empty()) return;
  const int w = dst.Width();
  const int h = dst.Height();
  const int channels = dst.Channels();
  // Size is judged against dst's extent, so a larger source is allowed and only its top-left part
  // is read.
  if (src.Width() < w || src.Height() < h || src.Channels() < channels) {
    std::cerr << "ByteToFloatScaled: source smaller than the " << w << " x " << h << " x "
              << channels << " destination; nothing written" << std::endl;
    return;
  }
  const int src_channels = src.Channels();
  for (int y = 0; y < h; ++y) {
    const uint8_t* src_row = src.Row(y);
    float* dst_row = dst.Row(y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Source and destination are indexed with their own channel counts: with 4 source and 3
        // destination channels, x=2, c=1 reads src_row[9] into dst_row[7], and the fourth source
        // channel is dropped.
        dst_row[x * channels + c] = scale * static_cast<float>(src_row[x * src_channels + c]);
      }
    }
  }
}

}  // namespace

void CentralDifferenceGradient(const ImageF& src, ImageF& dx, ImageF& dy) {
  if (src.Empty()) return;
  const int w = src.Width();
  const int h = src.Height();
  if (!DerivativeArgumentsOk("CentralDifferenceGradient", w, h, dx, dy, true)) return;
  const int channels = src.Channels();

  // Grey picture first: the y differences need the rows above and below.
  cv::Mat grey(h, w, CV_32FC1);
  for (int y = 0; y < h; ++y) {
    const float* src_row = src.Row(y);
    float* grey_row = grey.ptr<float>(y);
    if (channels == 3) {
      for (int x = 0; x < w; ++x) {
        const float* s = src_row + 3 * x;
        // The weights go to channels 1, 0 and 2, so channel 2 gets 0.2989.
        grey_row[x] = static_cast<float>(0.587 * s[1] + 0.114 * s[0] + 0.2989 * s[2]);
      }
    } else {
      for (int x = 0; x < w; ++x) grey_row[x] = src_row[x * channels];
    }
  }

  for (int y = 0; y < h; ++y) {
    const float* g = grey.ptr<float>(y);
    float* d = dx.Row(y);
    // With w=3 only x=1 is computed, d[1]=(g[2]-g[0])/2, and both border columns then copy it.
    for (int x = 1; x <= w - 2; ++x) d[x] = (g[x + 1] - g[x - 1]) * 0.5f;
    d[0] = d[1];
    d[w - 1] = d[w - 2];
  }
  for (int y = 1; y <= h - 2; ++y) {
    const float* above = grey.ptr<float>(y - 1);
    const float* below = grey.ptr<float>(y + 1);
    float* d = dy.Row(y);
    for (int x = 0; x < w; ++x) d[x] = (below[x] - above[x]) * 0.5f;
  }
  // Border rows are copied only after the interior rows are written, since they copy those rows.
  std::copy(dy.Row(1), dy.Row(1) + w, dy.Row(0));
  std::copy(dy.Row(h - 2), dy.Row(h - 2) + w, dy.Row(h - 1));
}

void ByteToFloatScaled(const ImageB& src, ImageF& dst, float scale) {
  ByteToFloatScaledCore(src, dst, scale);
}

void ByteToFloatScaledAlt(const ImageB& src, ImageF& dst, float scale) {
  ByteToFloatScaledCore(src, dst, scale);
}

void AddFlowField(const FlowField& a, FlowField& b) {
  const ImageF* pairs[2][2] = {{&a.U, &b.U}, {&a.V, &b.V}};
  // Both components are checked before any addition, so a mismatch in V leaves b.U unchanged too.
  for (const auto& pair : pairs) {
    const ImageF& from = *pair[0];
    const ImageF& into = *pair[1];
    if (from.Empty() || into.Empty() || from.Width() != into.Width() ||
        from.Height() != into.Height() || from.Channels() != into.Channels()) {
      std::cerr << "AddFlowField: flow fields of different sizes; nothing added" << std::endl;
      return;
    }
  }
  cv::add(b.U.Mat(), a.U.Mat(), b.U.Mat());
  cv::add(b.V.Mat(), a.V.Mat(), b.V.Mat());
}
template <typename T>
void ResizeImageAreaCopy(const Image<T>& src, Image<T>& dst) {
  ResizeImageArea(src, dst);
}

// These instantiations provide the template's definitions for the four listed element types; other
// types have none.
template void ResizeImageAreaCopy<float>(const ImageF&, ImageF&);
template void ResizeImageAreaCopy<uint8_t>(const ImageB&, ImageB&);
template void ResizeImageAreaCopy<int16_t>(const ImageS&, ImageS&);
template void ResizeImageAreaCopy<double>(const ImageD&, ImageD&);
