/*
 * Sets up one pyramid level's state and runs warping passes on its flow. StartLevel copies the
 * driver's counters and frames, sizes the seven maps to the flow and builds the level's
 * derivatives and record; it must come before Weigh, whose maps are those seven. Weigh turns the
 * current flow into per-pixel data, gradient and smoothness weights, which RunWarpingPasses hands
 * to RunWarpingIterations. After each pass an occlusion filter and a median may run.
 * RunMaskedIteration builds its own data and gradient maps from restore_mask, which the level's
 * occlusion filters may have written.
 */
#include "estimator/level_state.h"

#include <opencv2/imgproc.hpp>

#include "foundation/flow_filters.h"
#include "variational/level_setup.h"
#include "variational/occlusion.h"
#include "variational/warping_iterations.h"

namespace {
// Side of the box mean that smooths the out-of-frame mask.
constexpr int kOutOfFrameBlurSide = 9;
constexpr float kStructureScale = 0.25f;

// The data weights blended by a selection value X: 2 X color and 2 (1 - X) grad / divisor, the
// product rounded to float and the quotient taken in double (a divisor of 1 changes nothing).
float BlendedColorWeight(float x, float color) { return 2 * x * color; }
// 2 * (1 - x) * grad is computed in float, then divided in double and cast back; x = 0.25, grad 1,
// divisor 1.4 gives 1.5 / 1.4 ≈ 1.071.
float BlendedGradientWeight(float x, float grad, double divisor) {
  return static_cast<float>(2 * (1 - x) * grad / divisor);
}

// The experiment filter's weights: 1 - likelihood and (cap - measure) / cap, each kept at least
// kWeightFloor.
constexpr float kWeightFloor = 0.0001f;
constexpr float kCollisionCap = 9;
constexpr float kBoundarySigma = 3;
constexpr float kCollisionSigma = 3;
constexpr int kFilterWindow = 15;
constexpr float kFilterColourSigma = 7;
// Data weights at masked pixels of the masked iteration are divided by this.
constexpr float kMaskedDivisor = 100;

// Applies f to each pixel, then raises any result below kWeightFloor to it; a likelihood of 1 maps
// to 0 and is stored as 0.0001, so no weight reaches zero.
template <typename F>
void MapInPlace(ImageF& map, F f) {
  for (int y = 0; y < map.Height(); ++y) {
    float* row = map.Row(y);
    for (int x = 0; x < map.Width(); ++x) {
      row[x] = f(row[x]);
      if (row[x] < kWeightFloor) row[x] = kWeightFloor;
    }
  }
}

// weight and mask alias the level's occlusion_mask and restore_mask. The first median uses the
// motion-boundary mask; the forward-mapping test then overwrites both maps before the second
// median.
void FilterBoundariesThenCollisions(LevelState& level, ImageF& u, ImageF& v) {
  ImageF& weight = level.occlusion_mask;
  ImageF& mask = level.restore_mask;
  DetectMotionBoundaries(u, v, mask, kBoundarySigma);
  ComputeCombinedOcclusionLikelihood(level.frame1, level.frame2, u, v, weight);
  MapInPlace(weight, [](float likelihood) { return 1 - likelihood; });
  WeightedMedianFilterFlow(u, v, level.frame1, mask, weight, kFilterWindow, kFilterColourSigma,
                           kFilterColourSigma);
  float saturated = 0;
  ComputeForwardMappingOcclusionAlt(u, v, weight, mask, &saturated, kCollisionSigma);
  // A measure of 0 gives weight 1, 4.5 gives 0.5, and 9 or more falls to the floor.
  MapInPlace(weight, [](float measure) { return (kCollisionCap - measure) / kCollisionCap; });
  WeightedMedianFilterFlow(u, v, level.frame1, mask, weight, kFilterWindow, kFilterColourSigma,
                           kFilterColourSigma);
}

}  // namespace

// Assigning a fresh image discards each map's earlier contents.
void LevelState::AllocateMaps(int w, int h) {
  for (ImageF* map : {&data_weight, &gradient_weight, &smooth_weight, &fuse_weight, &out_of_frame,
                      &occlusion_mask, &restore_mask}) {
    *map = ImageF(w, h, 1);
  }
}

bool StartLevel(const LevelView& view, const LevelEpsilons& eps, int ani, LevelState& level,
                SolverParams& params) {
  level.counter = view.counter;
  level.level_count = view.level_count;
  level.frame1 = view.frame1;
  level.frame2 = view.frame2;
  // The maps take the size of the flow u, not of the frames.
  level.AllocateMaps(view.u.Width(), view.u.Height());
  return SetUpLevelTerms(level.frame1, level.frame2, eps.data, eps.grad, eps.smooth, ani, params,
                         level.derivs, level.record);
}

void LevelState::Weigh(const ImageF& u, const ImageF& v, const EstimatorWeights& weights,
                       bool with_fuse, bool scale_structure, const ImageF* selection) {
  MarkOutOfImageTargets(u, v, out_of_frame);
  // Blurs in place; replicated borders keep edge pixels from being diluted by outside zeros.
  cv::blur(out_of_frame.Mat(), out_of_frame.Mat(),
           cv::Size(kOutOfFrameBlurSide, kOutOfFrameBlurSide), cv::Point(-1, -1),
           cv::BORDER_REPLICATE);
  // Precomputed for the unblended path only; the blended path divides per pixel after blending.
  const float data_out = weights.color / weighting.divisor;
  const float grad_out = weights.grad / weighting.divisor;
  for (int y = 0; y < u.Height(); ++y) {
    const float* mask = out_of_frame.Row(y);
    float* data = data_weight.Row(y);
    float* grad = gradient_weight.Row(y);
    float* smooth = smooth_weight.Row(y);
    float* fuse = fuse_weight.Row(y);
    float* ixx = scale_structure ? record.Slot[kSlotStructXX].Row(y) : nullptr;
    float* iyy = scale_structure ? record.Slot[kSlotStructYY].Row(y) : nullptr;
    float* ixy = scale_structure ? record.Slot[kSlotStructXY].Row(y) : nullptr;
    const float* blend = selection ? selection->Row(y) : nullptr;
    for (int x = 0; x < u.Width(); ++x) {
      // The comparison is strict: with threshold 0.5, a blurred value of exactly 0.5 keeps full
      // weights.
      const bool leaves = mask[x] > weighting.mask_threshold;
      if (blend) {
        data[x] = BlendedColorWeight(blend[x], weights.color);
        grad[x] = BlendedGradientWeight(blend[x], weights.grad, blend_gradient_divisor);
        if (leaves) {
          data[x] /= weighting.divisor;
          grad[x] /= weighting.divisor;
        }
      } else {
        data[x] = leaves ? data_out : weights.color;
        grad[x] = leaves ? grad_out : weights.grad;
      }
      smooth[x] = weights.smooth;
      // Without with_fuse, fuse_weight keeps whatever it held before.
      if (with_fuse) fuse[x] = weights.fuse;
      // The record's tensor is scaled in place, so each call with scale_structure multiplies
      // again; two calls leave 0.0625.
      if (scale_structure && leaves) {
        ixx[x] *= kStructureScale;
        iyy[x] *= kStructureScale;
        ixy[x] *= kStructureScale;
      }
    }
  }
}

bool RunWarpingPasses(LevelState& level, const SolverParams& params, ImageF& u, ImageF& v,
                      const EstimatorWeights& weights, const WarpingPassOptions& options) {
  for (int pass = 0; pass < options.count; ++pass) {
    // Reweighing uses the flow left by the previous pass, so the out-of-frame mask follows the
    // updated targets.
    if (options.reweigh) level.Weigh(u, v, weights, /*with_fuse=*/false, /*scale_structure=*/false);
    if (!RunWarpingIterations(params, level.record, level.derivs, u, v, level.data_weight,
                              level.gradient_weight, level.smooth_weight, 1, 0, 0)) {
      // A failure ends the run at once; later passes, filters and medians are skipped.
      return false;
    }
    if (options.handle_occlusions) {
      FilterLevelOcclusions(level, u, v, options.filter, options.occlusion);
    }
    // Sizes below 3, such as 1 or 2, skip the median.
    if (options.median >= 3) {
      MedianFilter(u, u, options.median);
      MedianFilter(v, v, options.median);
    }
  }
  return true;
}

void FilterLevelOcclusions(LevelState& level, ImageF& u, ImageF& v, OcclusionFilter filter,
                           OcclusionMode mode) {
  switch (filter) {
    case OcclusionFilter::kHandleOcclusions:
      // The mode travels as its integer value.
      HandleOcclusions(level.frame1, level.frame2, u, v, static_cast<int>(mode));
      return;
    case OcclusionFilter::kBothStagesOnLevelMaps:
      // This call ignores the mode argument and always uses both tests.
      HandleOcclusions(level.frame1, level.frame2, u, v,
                       static_cast<int>(OcclusionMode::kBothTests), level.occlusion_mask,
                       level.restore_mask);
      return;
    case OcclusionFilter::kBoundariesThenCollisions:
      FilterBoundariesThenCollisions(level, u, v);
      return;
  }
}

bool RunMaskedIteration(LevelState& level, const SolverParams& params, ImageF& u, ImageF& v,
                        const EstimatorWeights& weights, const ImageF* selection, int median) {
  // Uses freshly allocated data and gradient maps, so the level's data_weight and gradient_weight
  // stay untouched.
  const int w = u.Width();
  const int h = u.Height();
  ImageF data(w, h, 1);
  ImageF grad(w, h, 1);
  for (int y = 0; y < h; ++y) {
    const float* mask = level.restore_mask.Row(y);
    const float* blend = selection ? selection->Row(y) : nullptr;
    float* dr = data.Row(y);
    float* gr = grad.Row(y);
    for (int x = 0; x < w; ++x) {
      dr[x] = blend ? BlendedColorWeight(blend[x], weights.color) : weights.color;
      gr[x] = blend ? BlendedGradientWeight(blend[x], weights.grad, level.blend_gradient_divisor)
                    : weights.grad;
      // The cut is a fixed 0.5, independent of weighting; with color 1, a mask value of 0.7 gives
      // a data weight of 0.01.
      if (mask[x] > 0.5f) {
        dr[x] /= kMaskedDivisor;
        gr[x] /= kMaskedDivisor;
      }
    }
  }
  return RunWarpingIterations(params, level.record, level.derivs, u, v, data, grad,
                              level.smooth_weight, 1, 0, median);
}
