/*
 * Alternative occlusion tests and handlers built on shared internal routines. The two
 * forward-mapping entry points only pick a fixed settings bundle and hand everything to
 * ForwardMappingCore. The edge detector quantises both flow components to bytes over one joint
 * range and runs Canny on each. The splat tests and the likelihood read per-target hit counts from
 * SplatForwardCount, and SplatMeasure is shared by the occlusion map and the likelihood.
 * CombineOcclusionCuesCanny only chooses a refilter kind for HandleOcclusionsCore.
 */
#include "variational/occlusion_variants.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/forward_splatting.h"
#include "variational/occlusion_internal.h"

namespace {

using variational_internal::CollisionMeasure;
using variational_internal::DivergenceAndColourTerms;
using variational_internal::ForwardMappingCore;
using variational_internal::ForwardMappingSettings;
using variational_internal::GaussianSmooth;
using variational_internal::HandleOcclusionsCore;
using variational_internal::kCollisionCap;
using variational_internal::kCollisionThreshold;
using variational_internal::PrepareOutput;
using variational_internal::RefilterKind;
using variational_internal::Target;
using variational_internal::TargetOf;
using variational_internal::Threshold;

// Canny thresholds (low, high) and aperture of the edge-based boundary detector.
constexpr double kCannyLow = 76.0;
constexpr double kCannyHigh = 178.0;
constexpr int kCannyAperture = 3;
// A widened pixel passes if its box holds even one edge pixel: with box 5 that mean is 1/25 =
// 0.04, far above this level.
constexpr float kWidenedMaskLevel = 0.00001f;
// Splat tests.
constexpr float kSplatCollisionCount = 3.0f;
// Substituted for a target outside the frame; after clamping to [1, 2] this gives M = 1, the same
// as a collision.
constexpr float kSplatOutsideCount = 2.0f;
// Divisor of M^2 in the likelihood: M = 0 gives a factor of 1, and M = 1 gives exp(-1 / 0.18),
// about 0.0039.
constexpr double kSplatTermScale = 0.18;
// Divergence and colour scales of the likelihood: 2 * 0.3^2 and 2 * 20^2.
constexpr float kLikelihoodDivergenceScale = 0.18f;
constexpr float kLikelihoodColourScale = 800.0f;
// Sigma of the Gaussian smoothing applied after the per-pixel combination.
constexpr float kLikelihoodSigma = 3.0f;

// M = clamp(hit count at the target pixel, 1, 2) - 1, 2 standing for a target that is not inside.
void SplatMeasure(const ImageF& u, const ImageF& v, ImageF& m) {
  const int w = u.Width();
  const int h = u.Height();
  ImageF count(w, h, 1);
  SplatForwardCount(u, v, count);
  for (int y = 0; y < h; ++y) {
    const float* ur = u.Row(y);
    const float* vr = v.Row(y);
    float* out = m.Row(y);
    for (int x = 0; x < w; ++x) {
      const Target t = TargetOf(x, y, ur[x], vr[x], w, h);
      float hits = t.inside ? count.Row(t.ty)[t.tx] : kSplatOutsideCount;
      // Example: 0.4 hits clamps to 1 and gives 0, 1.5 hits gives 0.5, and 2.7 hits clamps to 2
      // and gives 1.
      hits = std::min(std::max(hits, 1.0f), 2.0f);
      out[x] = hits - 1.0f;
    }
  }
}

}  // namespace

// Passes no frames, so only flow is measured. Threshold and cap are the shared constants. The
// share is gathered locally, which lets callers pass a null fraction.
void ComputeForwardMappingOcclusionAlt(const ImageF& u, const ImageF& v, ImageF& measure,
                                       ImageF& mask, float* fraction, float blur_sigma) {
  const ForwardMappingSettings settings{CollisionMeasure::kCornerSpread, /*colour=*/false,
                                        /*reached_tolerance=*/0.001, /*median=*/false,
                                        /*show_mask=*/false};
  float share = 0.0f;
  ForwardMappingCore(nullptr, nullptr, u, v, measure, mask, blur_sigma, kCollisionThreshold,
                     kCollisionCap, settings, &share);
  if (fraction != nullptr) *fraction = share;
}

// Uses the caller's threshold and cap, and asks for no share.
void ComputeForwardMappingOcclusionDebug(const ImageB& frame1, const ImageB& frame2,
                                         const ImageF& u, const ImageF& v, ImageF& measure,
                                         ImageF& mask, float blur_sigma, float threshold,
                                         float cap) {
  const ForwardMappingSettings settings{CollisionMeasure::kBestMatchFlow, /*colour=*/true,
                                        /*reached_tolerance=*/0.0001, /*median=*/true,
                                        /*show_mask=*/true};
  ForwardMappingCore(&frame1, &frame2, u, v, measure, mask, blur_sigma, threshold, cap, settings,
                     nullptr);
}

void DetectMotionBoundariesCanny(const ImageF& u, const ImageF& v, ImageF& mask, int box_size) {
  const int w = u.Width();
  const int h = u.Height();
  PrepareOutput(mask, w, h);
  // Joint range of both components (NaN never wins a comparison).
  float low = 1000.0f;
  float high = -1000.0f;
  for (const ImageF* component : {&u, &v}) {
    for (int y = 0; y < h; ++y) {
      const float* r = component->Row(y);
      for (int x = 0; x < w; ++x) {
        if (r[x] < low) low = r[x];
        if (r[x] > high) high = r[x];
      }
    }
  }
  cv::Mat edges_u, edges_v;
  ImageB bytes_u(w, h, 1);
  ImageB bytes_v(w, h, 1);
  // When the range is empty, the byte pictures are left as constructed and no quantisation runs.
  if (low != high) {
    const float range = high - low;
    for (int y = 0; y < h; ++y) {
      const float* ur = u.Row(y);
      const float* vr = v.Row(y);
      uint8_t* bu = bytes_u.Row(y);
      uint8_t* bv = bytes_v.Row(y);
      for (int x = 0; x < w; ++x) {
        // (int)(0.5 + 255 (value - low) / range); tested as a float first, NaN giving 0.
        float qu = 0.5f + 255.0f * (ur[x] - low) / range;
        float qv = 0.5f + 255.0f * (vr[x] - low) / range;
        if (!(qu >= 0)) qu = 0;
        if (!(qv >= 0)) qv = 0;
        // The cast truncates. The cap matters because a value equal to high gives 255.5.
        bu[x] = static_cast<uint8_t>(std::min(qu, 255.0f));
        bv[x] = static_cast<uint8_t>(std::min(qv, 255.0f));
      }
    }
  }
  cv::Canny(bytes_u.Mat(), edges_u, kCannyLow, kCannyHigh, kCannyAperture);
  cv::Canny(bytes_v.Mat(), edges_v, kCannyLow, kCannyHigh, kCannyAperture);
  for (int y = 0; y < h; ++y) {
    const uint8_t* eu = edges_u.ptr<uint8_t>(y);
    const uint8_t* ev = edges_v.ptr<uint8_t>(y);
    float* m = mask.Row(y);
    // A pixel is a boundary if either component has an edge there.
    for (int x = 0; x < w; ++x) m[x] = (eu[x] != 0 || ev[x] != 0) ? 1.0f : 0.0f;
  }
  // A box_size of 0 or 1 skips the widening. The box mean is centred, runs in place and replicates
  // the border.
  if (box_size >= 2) {
    cv::blur(mask.Mat(), mask.Mat(), cv::Size(box_size, box_size), cv::Point(-1, -1),
             cv::BORDER_REPLICATE);
    Threshold(mask, kWidenedMaskLevel, mask);
  }
}

void MarkSplatCollisionOcclusion(const ImageF& u, const ImageF& v, ImageF& mask, int* count) {
  const int w = u.Width();
  const int h = u.Height();
  PrepareOutput(mask, w, h);
  ImageF hits(w, h, 1);
  SplatForwardCount(u, v, hits);
  int marked = 0;
  for (int y = 0; y < h; ++y) {
    const float* ur = u.Row(y);
    const float* vr = v.Row(y);
    float* m = mask.Row(y);
    for (int x = 0; x < w; ++x) {
      const Target t = TargetOf(x, y, ur[x], vr[x], w, h);
      // Outside targets are never marked here, unlike in SplatMeasure, where they count as
      // collisions.
      if (t.inside && hits.Row(t.ty)[t.tx] >= kSplatCollisionCount) {
        m[x] = 1.0f;
        ++marked;
      }
    }
  }
  // The count is optional; a null pointer skips it.
  if (count != nullptr) *count = marked;
}

// Builds M in a fresh picture and assigns it, so out need not be allocated beforehand.
void ComputeSplatOcclusionMap(const ImageF& u, const ImageF& v, ImageF& out) {
  ImageF m(u.Width(), u.Height(), 1);
  SplatMeasure(u, v, m);
  out = m;
}

void ComputeCombinedOcclusionLikelihood(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                        const ImageF& v, ImageF& out) {
  const int w = u.Width();
  const int h = u.Height();
  PrepareOutput(out, w, h);
  // 0.18 = 2 * 0.3^2 and 800 = 2 * 20^2 are the divergence and colour scales passed to
  // DivergenceAndColourTerms.
  const float sd = kLikelihoodDivergenceScale;
  const float sc = kLikelihoodColourScale;
  ImageF m(w, h, 1);
  SplatMeasure(u, v, m);
  ImageF d, k;
  DivergenceAndColourTerms(frame1, frame2, u, v, sd, sc, d, k);
  for (int y = 0; y < h; ++y) {
    const float* mr = m.Row(y);
    const float* dr = d.Row(y);
    const float* kr = k.Row(y);
    float* o = out.Row(y);
    for (int x = 0; x < w; ++x) {
      const float splat =
          static_cast<float>(std::exp(-static_cast<double>(mr[x] * mr[x]) / kSplatTermScale));
      // Example: M = 0 with D = K = 1 gives 0 (not occluded). M = 1 gives about 1 whatever D and K
      // are.
      o[x] = 1.0f - splat * dr[x] * kr[x];
    }
  }
  GaussianSmooth(out, kLikelihoodSigma);
}

// u and v are modified in place. The weight and mask computed along the way are locals and are
// discarded.
void CombineOcclusionCuesCanny(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                               int mode) {
  ImageF weight;
  ImageF mask;
  HandleOcclusionsCore(RefilterKind::kBilateralWithCanny, frame1, frame2, u, v, mode, weight, mask);
}
