/*
 * Builds per-pixel maps for the flow solver by comparing two frames at the current flow (u, v).
 * For each data channel (brightness term) and each grey-gradient component (gradient term),
 * LineariseTerm warps frame 2 to frame 1, forms spatial and temporal derivatives, and stores them
 * with their six pairwise products, optionally blurred, into an AltDataTermRecord whose maps the
 * caller keeps and reuses. ComputeEdgeWeightsAlt turns grey gradient magnitudes into per-pixel
 * weights, and RestrictAltDataTermRecord area-averages the product maps onto a coarser record that
 * is already sized.
 */
#include "multigrid_alt/alt_data_terms.h"

#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "foundation/sampling.h"

namespace {

// Flows beyond this magnitude in either component mark a pixel as unusable.
constexpr float kMaxFlow = 1000.0f;

// Float data channels of an 8-bit frame: for three channels (B, G, R) the grey value and two
// colour differences, otherwise the samples themselves.
ImageF DataChannels(const ImageB& frame) {
  const int w = frame.Width();
  const int h = frame.Height();
  const int channels = frame.Channels();
  ImageF out(w, h, channels);
  // Example for three channels B 10, G 50, R 90: grey 0.114 * 10 + 0.587 * 50 + 0.2989 * 90 =
  // 57.391, then (50 - 10) * 0.25 = 10 and (50 - 90) * 0.25 = -10.
  if (channels != 3) {
    frame.Mat().convertTo(out.Mat(), CV_32F, 1.0, 0.0);
    return out;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = frame.Row(y);
    float* o = out.Row(y);
    for (int x = 0; x < w; ++x) {
      const int b = s[3 * x];
      const int g = s[3 * x + 1];
      const int r = s[3 * x + 2];
      o[3 * x] = static_cast<float>(0.587 * g + 0.114 * b + 0.2989 * r);
      o[3 * x + 1] = static_cast<float>((g - b) * 0.25);
      o[3 * x + 2] = static_cast<float>((g - r) * 0.25);
    }
  }
  return out;
}

// 8-bit grey picture: the library's BGR-to-grey conversion for three channels, else a copy.
ImageB GreyFrame(const ImageB& frame) {
  ImageB grey(frame.Width(), frame.Height(), 1);
  if (frame.Channels() == 3) {
    cv::cvtColor(frame.Mat(), grey.Mat(), cv::COLOR_BGR2GRAY);
  } else {
    frame.Mat().convertTo(grey.Mat(), CV_8U, 1.0, 0.0);
  }
  return grey;
}

// Linearises one channel or gradient component: p1 of frame 1, p2 of frame 2 at the flow (u, v),
// into maps[0..8] (maps 0-5 allocated by the caller, 6-8 replaced).
void LineariseTerm(const ImageF& p1, const ImageF& p2, const ImageF& u, const ImageF& v,
                   ImageF* maps, float sigma, int normalise) {
  const int w = p1.Width();
  const int h = p1.Height();
  ImageF p1x(w, h), p1y(w, h), p2x(w, h), p2y(w, h);
  // Derivatives of frame 2 are taken on the unwarped picture and sampled at the displaced position
  // below, not computed after warping.
  FivePointDerivativeFloat(p1, p1x, p1y);
  FivePointDerivativeFloat(p2, p2x, p2y);
  ImageF ix(w, h), iy(w, h), it(w, h);
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    const float* p1_row = p1.Row(y);
    const float* p1x_row = p1x.Row(y);
    const float* p1y_row = p1y.Row(y);
    float* ix_row = ix.Row(y);
    float* iy_row = iy.Row(y);
    float* it_row = it.Row(y);
    for (int x = 0; x < w; ++x) {
      const float fu = u_row[x];
      const float fv = v_row[x];
      const float xt = static_cast<float>(x) + fu;
      const float yt = static_cast<float>(y) + fv;
      // NaN-safe: a NaN flow fails the magnitude test.
      const bool valid = std::fabs(fu) <= kMaxFlow && std::fabs(fv) <= kMaxFlow &&
                         std::floor(xt) >= 0.0f && std::ceil(xt) <= static_cast<float>(w - 1) &&
                         std::floor(yt) >= 0.0f && std::ceil(yt) <= static_cast<float>(h - 1);
      if (!valid) {
        ix_row[x] = 0.0f;
        iy_row[x] = 0.0f;
        it_row[x] = 0.0f;
        continue;
      }
      float warped_x = 0.0f;
      float warped_y = 0.0f;
      float warped = 0.0f;
      SampleBicubic(p2x, xt, yt, &warped_x);
      SampleBicubic(p2y, xt, yt, &warped_y);
      SampleBicubic(p2, xt, yt, &warped);
      // The spatial gradient averages frame 1 and warped frame 2; the temporal term is warped
      // frame 2 minus frame 1.
      float gx = (p1x_row[x] + warped_x) * 0.5f;
      float gy = (p1y_row[x] + warped_y) * 0.5f;
      float gt = warped - p1_row[x];
      if (normalise > 0) {
        float n = std::sqrt(gx * gx + gy * gy);
        // The floor of 0.001 also catches a NaN magnitude; with gx 3 and gy 4, n is 5, giving 0.6,
        // 0.8 and gt / 5.
        if (!(n > 0.001)) n = 0.001f;
        gx /= n;
        gy /= n;
        gt /= n;
      }
      ix_row[x] = gx;
      iy_row[x] = gy;
      it_row[x] = gt;
    }
  }
  // Clone gives maps 6 to 8 their own copies, replacing whatever those slots held.
  maps[kAltIx] = ix.Clone();
  maps[kAltIy] = iy.Clone();
  maps[kAltIt] = it.Clone();
  // Product e goes into maps[e] in the order Ix Ix, Ix Iy, Iy Iy, Ix It, Iy It, It It; the blur
  // acts on the products, not on the derivatives.
  const ImageF* factors[6][2] = {{&ix, &ix}, {&ix, &iy}, {&iy, &iy},
                                 {&ix, &it}, {&iy, &it}, {&it, &it}};
  for (int e = 0; e < 6; ++e) {
    cv::multiply(factors[e][0]->Mat(), factors[e][1]->Mat(), maps[e].Mat(), 1.0);
    if (sigma > 0) {
      cv::GaussianBlur(maps[e].Mat(), maps[e].Mat(), cv::Size(0, 0), sigma, sigma,
                       cv::BORDER_REPLICATE);
    }
  }
}

// The single-channel plane c of a multi-channel float picture.
ImageF Plane(const ImageF& picture, int c) {
  ImageF plane(picture.Width(), picture.Height());
  const int from_to[2] = {c, 0};
  cv::mixChannels(&picture.Mat(), 1, &plane.Mat(), 1, from_to, 1);
  return plane;
}

}  // namespace

void LineariseDataTermsAlt(SolverParams params, const ImageB& frame1, const ImageB& frame2,
                           const ImageF& u, const ImageF& v, AltDataTermRecord& terms, float sigma,
                           int normalise) {
  const int w = frame1.Width();
  const int h = frame1.Height();
  if (params.BrightnessOn != 0) {
    const ImageF c1 = DataChannels(frame1);
    const ImageF c2 = DataChannels(frame2);
    // frame2 must match frame1 in size and have at least frame1's channel count, since plane c is
    // taken from both.
    for (int c = 0; c < frame1.Channels(); ++c) {
      ImageF maps[kAltMapCount];
      for (int m = kAltJ11; m <= kAltJ33; ++m) terms.ChannelMaps[m][c].EnsureSize(w, h);
      for (int m = 0; m < kAltMapCount; ++m) maps[m] = terms.ChannelMaps[m][c];
      LineariseTerm(Plane(c1, c), Plane(c2, c), u, v, maps, sigma, normalise);
      // Only kAltIx to kAltIt are assigned back; the product slots were sized above before
      // LineariseTerm wrote maps[0..5].
      for (int m = kAltIx; m <= kAltIt; ++m) terms.ChannelMaps[m][c] = maps[m];
    }
  }
  if (params.GradientOn != 0) {
    const ImageB grey1 = GreyFrame(frame1);
    const ImageB grey2 = GreyFrame(frame2);
    ImageF gx1(w, h), gy1(w, h), gx2(w, h), gy2(w, h);
    // The gradient term treats the grey frames' x and y derivatives as the pictures to match, k 0
    // for x and k 1 for y.
    FivePointDerivative(grey1, gx1, gy1);
    FivePointDerivative(grey2, gx2, gy2);
    const ImageF* pairs[2][2] = {{&gx1, &gx2}, {&gy1, &gy2}};
    for (int k = 0; k < 2; ++k) {
      ImageF maps[kAltMapCount];
      for (int m = kAltJ11; m <= kAltJ33; ++m) terms.GradientMaps[m][k].EnsureSize(w, h);
      for (int m = 0; m < kAltMapCount; ++m) maps[m] = terms.GradientMaps[m][k];
      LineariseTerm(pairs[k][0]->Clone(), pairs[k][1]->Clone(), u, v, maps, sigma, normalise);
      for (int m = kAltIx; m <= kAltIt; ++m) terms.GradientMaps[m][k] = maps[m];
    }
  }
}

void ComputeEdgeWeightsAlt(const ImageB& frame, ImageF& out) {
  const int w = frame.Width();
  const int h = frame.Height();
  const ImageB grey = GreyFrame(frame);
  ImageF gx(w, h), gy(w, h);
  FivePointDerivative(grey, gx, gy);
  for (int y = 0; y < h; ++y) {
    const float* gx_row = gx.Row(y);
    const float* gy_row = gy.Row(y);
    // out must already be w by h, as rows are written without resizing.
    float* o = out.Row(y);
    for (int x = 0; x < w; ++x) {
      const float g = std::sqrt(gx_row[x] * gx_row[x] + gy_row[x] * gy_row[x]);
      // Weight exp(-sqrt(g / 255)): g 0 gives 1, g 255 gives about 0.368; the 1e-6 floor is
      // reached only when g is above about 48,600.
      double e = std::exp(-std::pow(g / 255, 0.5));
      if (e < 1e-6) e = 1e-6;
      o[x] = static_cast<float>(e);
    }
  }
}

void RestrictAltDataTermRecord(const SolverParams& params, const AltDataTermRecord& source,
                               AltDataTermRecord& destination) {
  auto restrict_map = [](const ImageF& from, ImageF& into) {
    // INTER_AREA resizes to the destination's existing size, so each destination map must be
    // allocated at the coarse size beforehand; only the product maps are restricted, not Ix, Iy or
    // It.
    cv::resize(from.Mat(), into.Mat(), into.Mat().size(), 0, 0, cv::INTER_AREA);
  };
  if (params.BrightnessOn != 0) {
    for (int c = 0; c < source.ChannelCount; ++c) {
      for (int m = kAltJ11; m <= kAltJ33; ++m) {
        restrict_map(source.ChannelMaps[m][c], destination.ChannelMaps[m][c]);
      }
    }
  }
  if (params.GradientOn != 0) {
    for (int k = 0; k < 2; ++k) {
      for (int m = kAltJ11; m <= kAltJ33; ++m) {
        restrict_map(source.GradientMaps[m][k], destination.GradientMaps[m][k]);
      }
    }
  }
}
