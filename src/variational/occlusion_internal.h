// Helpers shared by the occlusion handling the program runs (occlusion.cpp) and the occlusion
// tests beside it (occlusion_variants.cpp). Internal to the variational folder: include it from
// nowhere else. Pictures follow the conventions of occlusion.h.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/image.h"

namespace variational_internal {

// Collision threshold and cap of HandleOcclusions and of the colour-free forward-mapping test.
constexpr float kCollisionThreshold = 5.0f;
constexpr float kCollisionCap = 9.0f;

// The target of pixel (x, y) and whether it lies inside [0, w - 1] x [0, h - 1]. The target
// pixel (tx, ty) is set only for inside targets, so a NaN or huge flow never reaches an int.
struct Target {
  bool inside;
  int tx;
  int ty;
};

inline Target TargetOf(int x, int y, float u, float v, int w, int h) {
  const float xf = static_cast<float>(x) + u;
  const float yf = static_cast<float>(y) + v;
  Target t{false, 0, 0};
  if (xf >= 0 && xf <= static_cast<float>(w - 1) && yf >= 0 && yf <= static_cast<float>(h - 1)) {
    t.inside = true;
    t.tx = static_cast<int>(xf + 0.5f);
    t.ty = static_cast<int>(yf + 0.5f);
  }
  return t;
}

// Gives `map` a zeroed one-channel picture of w x h unless it already holds one, which is then
// zeroed in place (every sharer sees it).
inline void PrepareOutput(ImageF& map, int w, int h) {
  if (map.Empty() || map.Width() != w || map.Height() != h || map.Channels() != 1) {
    map = ImageF(w, h, 1);
  } else {
    map.Mat().setTo(0);
  }
}

// Gaussian smoothing in place with replicated borders. The older smoothing call, given a sigma
// and no kernel size, chose the side itself as cvRound(sigma * 4 * 2 + 1) | 1 for float pictures
// (4 sigma on each side, forced odd); the same side is passed here so the kernel is the same.
inline void GaussianSmooth(ImageF& map, float sigma) {
  const int side = cvRound(sigma * 4 * 2 + 1) | 1;
  cv::GaussianBlur(map.Mat(), map.Mat(), cv::Size(side, side), sigma, sigma, cv::BORDER_REPLICATE);
}

// mask = 1 where measure > threshold (strict), else 0; mask may be measure itself.
inline void Threshold(const ImageF& measure, float threshold, ImageF& mask) {
  for (int y = 0; y < measure.Height(); ++y) {
    const float* m = measure.Row(y);
    float* out = mask.Row(y);
    for (int x = 0; x < measure.Width(); ++x) out[x] = m[x] > threshold ? 1.0f : 0.0f;
  }
}

// The divergence term D (scale sd) and the colour term K = exp(-E / sc) of the squared warped
// colour difference E, both one-channel pictures of u's size (re-pointed to new pictures).
void DivergenceAndColourTerms(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                              const ImageF& v, float sd, float sc, ImageF& d, ImageF& k);

// --- Forward-mapping collision test -------------------------------------------------------------

// How a pixel landing inside the frame is measured.
enum class CollisionMeasure {
  // Spread of the flows whose bilinear corners touch the target pixel.
  kCornerSpread,
  // Distance to the flow of the best colour match stored at the target pixel.
  kBestMatchFlow,
};

struct ForwardMappingSettings {
  CollisionMeasure measure;
  // Residuals from the frames; with kCornerSpread also the best-match exemption of the mask.
  bool colour;
  // A target pixel counts as reached when |max + 1000| of both corner maps reaches this.
  double reached_tolerance;
  // 3 x 3 median of the mask before the optional blur.
  bool median;
  // Shows the mask (scaled by 200) before the optional blur.
  bool show_mask;
};

// One core for the forward-mapping family; the public functions differ only in their settings.
// frame1 and frame2 are read only when settings.colour is set. `fraction`, when given, receives
// the share of pixels whose measure exceeds `cap` before capping.
void ForwardMappingCore(const ImageB* frame1, const ImageB* frame2, const ImageF& u,
                        const ImageF& v, ImageF& measure, ImageF& mask, float blur_sigma,
                        float threshold, float cap, const ForwardMappingSettings& settings,
                        float* fraction);

// --- Occlusion handling driver ------------------------------------------------------------------

// Which filter re-estimates the flow and which detector finds the motion boundaries.
enum class RefilterKind {
  kWeightedMedian,      // WeightedMedianFilterFlow + DetectMotionBoundaries
  kBilateralWithCanny,  // BilateralFilterFlow + DetectMotionBoundariesCanny
};

// HandleOcclusions with the re-filter and boundary detector of `kind`, in the caller's work maps
// a (weights) and b (mask).
void HandleOcclusionsCore(RefilterKind kind, const ImageB& frame1, const ImageB& frame2, ImageF& u,
                          ImageF& v, int mode, ImageF& a, ImageF& b);

}  // namespace variational_internal
