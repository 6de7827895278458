#include "estimator/fusion_twins.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "estimator/coarse_to_fine.h"
#include "estimator/level_fusion.h"
#include "foundation/debug_display.h"
#include "fusion/bilateral_smoothing.h"
#include "fusion/feature_match_flow.h"
#include "variational/level_setup.h"
#include "variational/occlusion.h"

namespace {

// Sparse pixels hold this until a match writes them; magnitudes from kUnmatched on are holes.
constexpr float kSparseFill = 10000;
constexpr float kUnmatched = 1000;
// Spatial scale of the hole filling: a sixteenth of the shorter side, at least 9 pixels.
constexpr float kSpatialShare = 0.0625f;
constexpr float kMinSpatialScale = 9;
constexpr float kRangeScale = 7.0f / 255.0f;
constexpr float kAutomaticScale = -1;

// Restores need a flow spanning more than this many pixels.
constexpr float kRestoreMotionRange = 20;
// The stricter forward-mapping test of the restore statistics.
constexpr float kStrictThreshold = 9;
constexpr float kStrictCap = 20;

// The number of the level's pixels where `mask` is above 0.5 and the out-of-frame mask below it.
int CountInsideMarks(const LevelState& level, const ImageF& mask) {
  int count = 0;
  for (int y = 0; y < mask.Height(); ++y) {
    const float* m = mask.Row(y);
    const float* outside = level.out_of_frame.Row(y);
    for (int x = 0; x < mask.Width(); ++x) count += m[x] > 0.5f && outside[x] < 0.5f;
  }
  return count;
}

// Prints the restore statistics (the restore mask made just before): the restore share of the
// pixels, the count and share of the pixels that a stricter test (threshold 9, cap 20) marks,
// and the motion range, each on its own line.
void ReportOcclusions(LevelState& level, const ImageF& u, const ImageF& v, float motion_range) {
  const double pixels = static_cast<double>(u.Width()) * u.Height();
  std::cout << CountInsideMarks(level, level.restore_mask) / pixels << std::endl;
  ImageF score(u.Width(), u.Height(), 1);
  ComputeForwardMappingOcclusion(level.frame1, level.frame2, u, v, score, level.occlusion_mask, 0,
                                 kStrictThreshold, kStrictCap);
  const int strict = CountInsideMarks(level, level.occlusion_mask);
  std::cout << strict << std::endl << strict / pixels << std::endl;
  std::cout << motion_range << std::endl;
}

// How a twin's fusion step differs from the main estimator's: pre-fusion copies and motion
// range on every level; with `restore` the restore mask and, after the fusion (two or more
// candidates) and its median, the restore above 20 pixels on any level; with `report` the
// restore mask always and its statistics printed.
struct TwinFusion {
  int anisotropy;
  int median;
  bool restore;
  bool report;
};

void FuseWithRestore(LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v,
                     const TwinFusion& twin) {
  const PreFusionFlow pre = CopyPreFusionFlow(u, v);
  if (twin.restore || twin.report) {
    PrepareRestoreMask(level, u, v, RestoreMaskSource::kForwardMapping);
  }
  if (twin.report) ReportOcclusions(level, u, v, pre.motion_range);
  if (list.Size() < 2) return;
  FuseIntoCurrentFlow(level, list, u, v, twin.anisotropy, twin.median, /*out_of_frame=*/0);
  if (twin.restore && pre.motion_range > kRestoreMotionRange) {
    RestorePreFusionFlow(level, pre, u, v);
  }
}

bool UsesTranslations(int imode) { return imode == 1 || imode == 3 || imode == 4 || imode == 5; }

// Milliseconds since `start` on the steady clock.
long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

bool EstimateFlowWithFusionEx(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                              float ratio, float wt_color, float wt_grad, float wt_smooth,
                              float wt_fuse, int omode, int imode, int ani, int pass, int med,
                              int umin, int umax, int vmin, int vmax) {
  if (!CheckLevelFrames(img1, img2, "EstimateFlowWithFusionEx")) return false;
  FusionLevelOptions o;
  o.weights = {wt_color, wt_grad, wt_smooth, wt_fuse};
  o.pass_before = o.pass_after = pass;
  o.occlusion = OcclusionModeFromInt(omode);
  o.anisotropy = ani;
  o.eps = {0.1, 0.1, 0.01};
  o.median = med;
  o.candidates.translations = UsesTranslations(imode);
  o.candidates.refine_count = pass;
  o.candidates.median = med;
  o.candidates.pattern = PatternRule::kFixedWhenHeld;
  o.candidates.refine_every = imode == 4 || imode == 5;
  o.candidates.corner_refine_count = pass;
  o.candidates.patch_flow = imode == 2 || imode == 3 || imode == 5;
  o.candidates.patch = PatchCandidateRule::kCopyOnEveryLevel;
  o.scale_window = true;
  o.window = DefaultedWindow({umin, umax, vmin, vmax});
  o.fusion_step = [twin = TwinFusion{ani, med, omode == 1, false}](
                      LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v) {
    FuseWithRestore(level, list, u, v, twin);
  };
  o.marks = true;

  FlowField patch_flow{ImageF(img1.Width(), img1.Height(), 1),
                       ImageF(img1.Width(), img1.Height(), 1)};
  if (o.candidates.patch_flow && !ComputeInitialPatchFlow(img1, img2, o.weights, patch_flow)) {
    return false;
  }
  const CoarseToFineOptions pyramids{ratio, 16, ProgressStyle::kLevelLines};
  return RunCoarseToFine(
      img1, img2, pyramids, [&](LevelView& view) { return FusionLevelStep(view, o, patch_flow); },
      outU, outV);
}

bool ComputeMatchSeededFlow(const ImageB& img1, const ImageB& img2, FlowField& flow) {
  const int w = img1.Width();
  const int h = img1.Height();
  ImageF su(w, h, 1);
  ImageF sv(w, h, 1);
  auto start = std::chrono::steady_clock::now();
  ComputeFeatureMatchFlow(img1, img2, su, sv, kSparseFill, /*show=*/1);
  std::cout << MillisecondsSince(start) << "  ms" << std::endl;

  // Holes: pixels without a match; they start from zero.
  ImageF valid(w, h, 1);
  for (int y = 0; y < h; ++y) {
    float* ur = su.Row(y);
    float* vr = sv.Row(y);
    float* m = valid.Row(y);
    for (int x = 0; x < w; ++x) {
      m[x] = 1;
      if (std::abs(ur[x]) >= kUnmatched || std::abs(vr[x]) >= kUnmatched) {
        m[x] = 0;
        ur[x] = vr[x] = 0;
      }
    }
  }
  const float shorter = static_cast<float>(std::min(w, h)) * kSpatialShare;
  const float sigma_space = shorter > kMinSpatialScale ? shorter : kMinSpatialScale;
  const ImageB guide = img1.Clone();
  ImageF fu(w, h, 1), fv(w, h, 1), fm(w, h, 1);
  start = std::chrono::steady_clock::now();
  if (!SmoothFlowComponentBilateral(su, guide, fu, sigma_space, kRangeScale, 1) ||
      !SmoothFlowComponentBilateral(sv, guide, fv, sigma_space, kRangeScale, 1) ||
      !SmoothFlowComponentBilateral(valid, guide, fm, sigma_space, kRangeScale, 1)) {
    return false;
  }
  std::cout << MillisecondsSince(start) << "  ms" << std::endl;
  ShowColorCodedFlow(su, sv, kAutomaticScale);
  ShowColorCodedFlow(fu, fv, kAutomaticScale);

  // Holes that the smoothing reached take the normalised smoothed flow.
  for (int y = 0; y < h; ++y) {
    float* ur = su.Row(y);
    float* vr = sv.Row(y);
    const float* m = valid.Row(y);
    const float* fur = fu.Row(y);
    const float* fvr = fv.Row(y);
    const float* fmr = fm.Row(y);
    for (int x = 0; x < w; ++x) {
      if (m[x] < 0.5f && fmr[x] > 0) {
        ur[x] = fur[x] / fmr[x];
        vr[x] = fvr[x] / fmr[x];
      }
    }
  }
  ShowColorCodedFlow(su, sv, kAutomaticScale);
  flow = {su, sv};
  return true;
}

bool EstimateFlowMatchSeeded(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                             float wt_color, float wt_grad, float wt_smooth, float wt_fuse,
                             int pass_before, int pass_after, int imode, int omode, int corners,
                             int ani, float range, int /*spare*/) {
  if (!CheckLevelFrames(img1, img2, "EstimateFlowMatchSeeded")) return false;
  const FusionEstimatorOptions main =
      FusionOptionsFromPositional(wt_color, wt_grad, wt_smooth, wt_fuse, pass_before, pass_after,
                                  imode, omode, corners, ani, range);
  FusionLevelOptions o = MainLevelOptions(main);
  o.candidates.pattern = PatternRule::kFixedAfterCornersOnTwo;
  o.candidates.keep_origin_on_coarsest = false;
  o.fusion_step = [twin = TwinFusion{ani, o.median, omode == 1, true}](
                      LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v) {
    FuseWithRestore(level, list, u, v, twin);
  };
  o.marks = true;

  FlowField seeded{ImageF(img1.Width(), img1.Height(), 1), ImageF(img1.Width(), img1.Height(), 1)};
  if (imode > 1 && !ComputeMatchSeededFlow(img1, img2, seeded)) return false;
  if (main.candidates == CandidateMode::kPatchFlowOnly) {
    outU = seeded.U.Clone();
    outV = seeded.V.Clone();
    return true;
  }
  return RunCoarseToFine(
      img1, img2, CoarseToFineOptions{},
      [&](LevelView& view) { return FusionLevelStep(view, o, seeded); }, outU, outV);
}
