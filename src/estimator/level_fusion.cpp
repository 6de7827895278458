#include "estimator/level_fusion.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "estimator/coarse_to_fine.h"
#include "foundation/flow_filters.h"
#include "foundation/sampling.h"
#include "fusion/feature_match_flow.h"
#include "fusion/fusion_sweeps.h"
#include "fusion/patch_flow.h"
#include "fusion/translation_candidates.h"
#include "variational/occlusion.h"
#include "variational/warping_iterations.h"

namespace {

// Translations whose presence at pixel (0, 0) of two candidates triggers the pattern test.
struct Translation {
  float u, v;
};
constexpr Translation kPatternA[8] = {{4, -6}, {4, 6},   {-4, -6}, {-4, 6},
                                      {-6, 4}, {-6, -4}, {6, 4},   {6, -4}};
constexpr Translation kPatternB[8] = {{1, 4}, {1, -4}, {-1, 4}, {-1, -4},
                                      {4, 1}, {4, -1}, {-4, 1}, {-4, -1}};

// Corner windows are kCornerSide pixels square; their means always divide by the full window's
// pixel count, and a corner qualifies when its summed deviation stays below half a pixel per
// pixel of a full window.
constexpr int kCornerSide = 55;
constexpr float kCornerPixels = 3025.0f;
constexpr float kCornerDeviationLimit = 1512.5f;

constexpr int kMedianWindow = 3;
// The forward-mapping test of the restore step: no smoothing, threshold 3, cap 9.
constexpr float kRestoreBlurSigma = 0;
constexpr float kRestoreThreshold = 3;
constexpr float kRestoreCap = 9;
// Pre-fusion flow is restored only where the flow spans more than this many pixels.
constexpr float kRestoreMotionRange = 20;
constexpr int kOutOfFrameBlurSide = 9;

ImageF ConstantPicture(int w, int h, float value) {
  ImageF picture(w, h, 1);
  picture.Mat().setTo(value);
  return picture;
}

bool AtOrigin(const CandidateFlowList& list, int i, Translation t) {
  return list.u[i].PixelAt(0, 0) == t.u && list.v[i].PixelAt(0, 0) == t.v;
}

// The refinement every candidate of a level gets: `count` warping iterations with the level's
// records and second-weighting maps, no clamp, 3 x 3 median. The handles are the list's own, so
// the median's new pictures land in the list.
[[nodiscard]] bool RefineCandidate(LevelState& level, const SolverParams& params, ImageF& u,
                                   ImageF& v, int count) {
  return RunWarpingIterations(params, level.record, level.derivs, u, v, level.data_weight,
                              level.gradient_weight, level.smooth_weight, count, 0, kMedianWindow);
}

}  // namespace

PatternOutcome RunPatternTest(LevelState& level, const SolverParams& params,
                              CandidateFlowList& list, int pass_after) {
  int remembered = 0;
  for (int k = 0; k < 8; ++k) {
    int matches = 0;
    const int size = list.Size();
    for (int i = 0; i < size; ++i) {
      if (!AtOrigin(list, i, kPatternA[k]) && !AtOrigin(list, i, kPatternB[k])) continue;
      ++matches;
      if (!RefineCandidate(level, params, list.u[i], list.v[i], pass_after)) {
        return PatternOutcome::kFailed;
      }
      if (AtOrigin(list, i, kPatternA[k])) remembered = i;
    }
    if (matches >= 2) {
      list.Append(list.u[remembered], list.v[remembered]);
      return PatternOutcome::kFired;
    }
  }
  return PatternOutcome::kNoMatch;
}

bool AddCornerCandidates(LevelState& level, const SolverParams& params, const ImageF& u,
                         const ImageF& v, CandidateFlowList& list) {
  const int w = u.Width();
  const int h = u.Height();
  // 0 top-left, 1 bottom-left, 2 top-right, 3 bottom-right; a pixel joins the first it fits.
  auto corner_of = [w, h](int x, int y) {
    const bool left = x < kCornerSide, right = x >= w - kCornerSide;
    const bool top = y < kCornerSide, bottom = y >= h - kCornerSide;
    if (left && top) return 0;
    if (left && bottom) return 1;
    if (right && top) return 2;
    if (right && bottom) return 3;
    return -1;
  };
  float mean_u[4] = {0, 0, 0, 0}, mean_v[4] = {0, 0, 0, 0}, deviation[4] = {0, 0, 0, 0};
  for (int y = 0; y < h; ++y) {
    const float* ur = u.Row(y);
    const float* vr = v.Row(y);
    for (int x = 0; x < w; ++x) {
      const int c = corner_of(x, y);
      if (c < 0) continue;
      mean_u[c] += ur[x];
      mean_v[c] += vr[x];
    }
  }
  for (int c = 0; c < 4; ++c) {
    mean_u[c] /= kCornerPixels;
    mean_v[c] /= kCornerPixels;
  }
  for (int y = 0; y < h; ++y) {
    const float* ur = u.Row(y);
    const float* vr = v.Row(y);
    for (int x = 0; x < w; ++x) {
      const int c = corner_of(x, y);
      if (c < 0) continue;
      const float du = ur[x] - mean_u[c];
      const float dv = vr[x] - mean_v[c];
      deviation[c] += std::sqrt(du * du + dv * dv);
    }
  }
  for (int c = 0; c < 4; ++c) {
    if (!(deviation[c] < kCornerDeviationLimit)) continue;
    bool duplicate = false;
    for (int j = 0; j < c && !duplicate; ++j) {
      duplicate = RoundHalfAway(mean_u[j]) == RoundHalfAway(mean_u[c]) &&
                  RoundHalfAway(mean_v[j]) == RoundHalfAway(mean_v[c]);
    }
    if (duplicate) continue;
    ImageF cu = ConstantPicture(w, h, mean_u[c]);
    ImageF cv = ConstantPicture(w, h, mean_v[c]);
    if (!RefineCandidate(level, params, cu, cv, 1)) return false;
    list.Append(cu, cv);
  }
  return true;
}

namespace {

// The finest level's translation candidates, refined with the isotropic smoothness.
[[nodiscard]] bool AddTranslationCandidates(LevelState& level, const SolverParams& params,
                                            const ImageF& u, const ImageF& v,
                                            const FusionEstimatorOptions& options,
                                            CandidateFlowList& list) {
  const int w = u.Width();
  const int h = u.Height();
  const float range = options.range;
  ImageF sparse_u(w, h, 1);
  ImageF sparse_v(w, h, 1);
  ComputeFeatureMatchFlow(level.frame1, level.frame2, sparse_u, sparse_v, 0.0f, 0);
  ProposeTranslationCandidates(u, v, sparse_u, sparse_v, 0.0f, list.u, list.v, -range, range,
                               -range, range);
  SolverParams isotropic = params;
  isotropic.Anisotropic = 0;
  const PatternOutcome pattern = RunPatternTest(level, isotropic, list, options.pass_after);
  if (pattern == PatternOutcome::kFailed) return false;
  if (RefinesEveryCandidate(options.candidates)) {
    for (int i = 0; i < list.Size(); ++i) {
      if (level.counter == 1 && AtOrigin(list, i, {0, 0})) continue;
      if (!RefineCandidate(level, isotropic, list.u[i], list.v[i], options.pass_after)) {
        return false;
      }
    }
  }
  if (options.corners && pattern == PatternOutcome::kNoMatch) {
    return AddCornerCandidates(level, isotropic, u, v, list);
  }
  return true;
}

// The initial patch flow as a candidate: itself on the finest level, resized and scaled by the
// size ratios on coarser ones.
void AddPatchFlowCandidate(const LevelState& level, const FlowField& patch_flow, int w, int h,
                           CandidateFlowList& list) {
  if (level.IsFinest()) {
    list.Append(patch_flow.U, patch_flow.V);
    return;
  }
  ImageF pu(w, h, 1);
  ImageF pv(w, h, 1);
  PropagateFlow(patch_flow.U, patch_flow.V, pu, pv);
  list.Append(pu, pv);
}

// Forward-mapping occlusion on the finest level: writes the restore mask (occluded pixels whose
// targets stay inside the frame).
void PrepareRestore(LevelState& level, const ImageF& u, const ImageF& v) {
  MarkOutOfImageTargets(u, v, level.out_of_frame);
  cv::blur(level.out_of_frame.Mat(), level.out_of_frame.Mat(),
           cv::Size(kOutOfFrameBlurSide, kOutOfFrameBlurSide), cv::Point(-1, -1),
           cv::BORDER_REPLICATE);
  ImageF score(u.Width(), u.Height(), 1);
  ComputeForwardMappingOcclusion(level.frame1, level.frame2, u, v, score, level.occlusion_mask,
                                 kRestoreBlurSigma, kRestoreThreshold, kRestoreCap);
  for (int y = 0; y < u.Height(); ++y) {
    const float* occluded = level.occlusion_mask.Row(y);
    const float* outside = level.out_of_frame.Row(y);
    float* restore = level.restore_mask.Row(y);
    for (int x = 0; x < u.Width(); ++x) {
      restore[x] = occluded[x] > 0.5f && outside[x] < 0.5f ? 1.0f : 0.0f;
    }
  }
}

}  // namespace

float MotionRange(const ImageF& u, const ImageF& v) {
  float max_u = 0, min_u = 0, max_v = 0, min_v = 0;
  for (int y = 0; y < u.Height(); ++y) {
    const float* ur = u.Row(y);
    const float* vr = v.Row(y);
    for (int x = 0; x < u.Width(); ++x) {
      if (ur[x] > max_u) max_u = ur[x];
      if (ur[x] < min_u) min_u = ur[x];
      if (vr[x] > max_v) max_v = vr[x];
      if (vr[x] < min_v) min_v = vr[x];
    }
  }
  return std::max(max_u - min_u, max_v - min_v);
}

bool ComputeInitialPatchFlow(const ImageB& img1, const ImageB& img2,
                             const EstimatorWeights& weights, FlowField& patch_flow) {
  return ComputePatchMatchInitialFlow(img1, img2, patch_flow.U, patch_flow.V, weights.color,
                                      weights.grad, weights.smooth);
}

bool BuildLevelCandidates(LevelState& level, const SolverParams& params,
                          const FlowField& patch_flow, const ImageF& u, const ImageF& v,
                          const FusionEstimatorOptions& options, CandidateFlowList& list) {
  list.Clear();
  if (level.IsFinest() && UsesTranslations(options.candidates)) {
    if (!AddTranslationCandidates(level, params, u, v, options, list)) return false;
  }
  if (UsesPatchFlowCandidate(options.candidates)) {
    AddPatchFlowCandidate(level, patch_flow, u.Width(), u.Height(), list);
  }
  list.Append(u, v);
  return true;
}

void FuseLevelCandidates(LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v,
                         int ani) {
  if (list.Size() < 2) return;
  const ImageF pre_u = u.Clone();
  const ImageF pre_v = v.Clone();
  float motion_range = 0;
  if (level.IsFinest()) {
    PrepareRestore(level, u, v);
    motion_range = MotionRange(u, v);
  }
  FuseCandidateFlows(level.frame1, level.frame2, level.derivs, level.data_weight,
                     level.gradient_weight, level.fuse_weight, list.u, list.v, u, v, ani,
                     /*unused=*/0, /*keep_current=*/1, /*max_sweeps=*/2, /*out_of_frame=*/0);
  MedianFilter(u, u, kMedianWindow);
  MedianFilter(v, v, kMedianWindow);
  if (!(level.IsFinest() && motion_range > kRestoreMotionRange)) return;
  for (int y = 0; y < u.Height(); ++y) {
    const float* restore = level.restore_mask.Row(y);
    const float* pu = pre_u.Row(y);
    const float* pv = pre_v.Row(y);
    float* ur = u.Row(y);
    float* vr = v.Row(y);
    for (int x = 0; x < u.Width(); ++x) {
      if (restore[x] > 0.5f) {
        ur[x] = pu[x];
        vr[x] = pv[x];
      }
    }
  }
}

bool RunCandidateAndFusionSteps(LevelState& level, const SolverParams& params,
                                const FlowField& patch_flow, ImageF& u, ImageF& v,
                                const FusionEstimatorOptions& options) {
  CandidateFlowList list;
  if (!BuildLevelCandidates(level, params, patch_flow, u, v, options, list)) return false;
  FuseLevelCandidates(level, list, u, v, options.anisotropy);
  return true;
}
