/*
 * Estimates optical flow coarse to fine, with one level step per pyramid level and
 * OcclusionMapRules choosing which member of the family runs. Each level blends the data weights
 * through a selection picture and runs warping passes. It then measures the motion range, builds
 * translation and patch-flow candidates, fuses them into the current flow, and may restore the
 * flow from before the fusion. Last come single warping iterations, each followed by an
 * occlusion-map filter. The smoothness weights live in a CallState shared by every level of one
 * call, so once a level raises them to full they stay full for the finer levels.
 */
#include "estimator/occlusion_map_fusion.h"

#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>

#include "estimator/coarse_to_fine.h"
#include "estimator/level_fusion.h"
#include "estimator/level_state.h"
#include "foundation/flow_filters.h"
#include "fusion/data_term_selection.h"
#include "fusion/patch_flow.h"
#include "variational/level_setup.h"
#include "variational/occlusion.h"

namespace {

// Windows up to this bound start with halved smoothness weights.
constexpr int kSmallWindow = 55;
// Motion classes: the range in tens of pixels, rounded.
constexpr float kClassStep = 10;
// Bounds of the kMotionRange restore: a range above 20 restores on any level, a range above 10
// only below the finest.
constexpr float kRestoreRange = 20;
constexpr float kCoarseRestoreRange = 10;
// Selection picture of the fixed blend and the adaptive one's scales.
constexpr float kEvenSelection = 0.5f;
// Scale and steepness passed to ComputeDataTermSelectionWeights when the rules make the selection
// adaptive.
constexpr float kSelectionCostScale = 1.4f;
constexpr float kSelectionSteepness = 1.0f;
constexpr int kBlurSide = 9;
// Lowest weight left after the map is inverted, so a fully occluded pixel keeps a small positive
// weight in the weighted median.
constexpr float kWeightFloor = 0.001f;
// The colour sigma is passed for both of the weighted median's colour parameters.
constexpr int kFilterWindow = 15;
constexpr float kFilterColourSigma = 7;
// The fusion penalises targets leaving the level.
constexpr int kFusionOutOfFrame = 1;

// What a call carries from level to level besides the flow: the effective smoothness weights.
struct CallState {
  // Set to full or halved before the first level; a level step may only raise them to full.
  float ws = 0;
  float wf = 0;
};

// With imode_sets, translations come for imode 1, 3, 4 or 5; otherwise for any imode of 1 or more,
// so imode 2 gets translations only under the thresholds.
bool Translations(const OcclusionMapRules& r, int imode) {
  return r.imode_sets ? imode == 1 || imode == 3 || imode == 4 || imode == 5 : imode >= 1;
}
bool RefinesEvery(const OcclusionMapRules& r, int imode) {
  return r.imode_sets ? imode == 4 || imode == 5 : imode >= 2;
}
// Without imode_sets the patch flow is used for every imode; with it, only for 2, 3 and 5.
bool UsesPatchFlow(const OcclusionMapRules& r, int imode) {
  return !r.imode_sets || imode == 2 || imode == 3 || imode == 5;
}

// In-place box average; the replicated border averages edge pixels with copies of themselves
// rather than with a padded constant.
void Blur(ImageF& map) {
  cv::blur(map.Mat(), map.Mat(), cv::Size(kBlurSide, kBlurSide), cv::Point(-1, -1),
           cv::BORDER_REPLICATE);
}

// The post-fusion filter of one iteration: occlusion map O (level.occlusion_mask) from the rule's
// source, blurred; optionally the median mask from it; O inverted into weights; the weighted
// median where the mask is set; the plain median.
void FilterAfterIteration(LevelState& level, const FilteredFusionOptions& o,
                          const OcclusionMapRules& r, ImageF& u, ImageF& v) {
  // When neither branch below runs (kByModeAndLevel with omode 2 below the finest level, or omode
  // 3 or more), the map keeps what the level last left in it, which after the first iteration is
  // the previous iteration's inverted weights, and it is blurred again.
  ImageF& map = level.occlusion_mask;
  ImageF& mask = level.restore_mask;
  // Under kSplatOrOutOfFrame exactly one of splat and out_of_frame holds for any omode.
  const bool splat = r.occlusion_map == OcclusionMapSource::kSplatOrOutOfFrame
                         ? o.omode > 0
                         : o.omode == 1 || (o.omode == 2 && level.IsFinest());
  const bool out_of_frame =
      r.occlusion_map == OcclusionMapSource::kSplatOrOutOfFrame ? o.omode <= 0 : o.omode < 1;
  if (splat) {
    ComputeSplatOcclusionMap(u, v, map);
  } else if (out_of_frame) {
    MarkOutOfImageTargets(u, v, map);
  }
  Blur(map);
  for (int y = 0; y < map.Height(); ++y) {
    float* m = map.Row(y);
    float* k = mask.Row(y);
    for (int x = 0; x < map.Width(); ++x) {
      // The mask is thresholded before m is inverted on the next line, so it tests the blurred
      // occlusion value: 0.6 gives 1 and 0.5 gives 0.
      k[x] = (r.mask_from_occlusion_map ? m[x] : k[x]) > 0.5f ? 1.0f : 0.0f;
      // A blurred occlusion of 0.3 becomes weight 0.7; 1.0 becomes 0 and is then raised to the
      // floor.
      m[x] = 1 - m[x];
      if (m[x] < kWeightFloor) m[x] = kWeightFloor;
    }
  }
  // With weighted_median_needs_occlusion_mode set, omode 0 or 2 skips the weighted median.
  if (!r.weighted_median_needs_occlusion_mode || o.omode == 1 || o.omode == 3) {
    WeightedMedianFilterFlow(u, v, level.frame1, mask, map, kFilterWindow, kFilterColourSigma,
                             kFilterColourSigma);
  }
  // Windows 0 to 2 turn the plain median off.
  if (o.median >= 3) {
    MedianFilter(u, u, o.median);
    MedianFilter(v, v, o.median);
  }
}

// Returns false as soon as any stage fails, leaving u and v as that stage left them.
bool OcclusionMapLevelStep(LevelView& view, const FilteredFusionOptions& o,
                           const OcclusionMapRules& r, const TranslationWindow& window,
                           const FlowField& patch_flow, CallState& state) {
  LevelState level;
  SolverParams params;
  if (!StartLevel(view, o.eps, o.anisotropy, level, params)) return false;
  ImageF& u = view.u;
  ImageF& v = view.v;
  const int w = u.Width();
  const int h = u.Height();
  ImageF selection(w, h, 1);
  selection.Mat().setTo(kEvenSelection);
  // Reads state at each call, so a change to ws or wf takes effect from the next weighting or pass
  // on.
  auto weights = [&] {
    return EstimatorWeights{o.weights.color, o.weights.grad, state.ws, state.wf};
  };
  // Weights blended by the selection picture (remade first by the adaptive member).
  auto weigh = [&](bool with_fuse, bool scale_structure) {
    if (r.adaptive_selection) {
      ComputeDataTermSelectionWeights(level.frame1, level.frame2, level.derivs, u, v, selection,
                                      kSelectionCostScale, kSelectionSteepness);
    }
    level.Weigh(u, v, weights(), with_fuse, scale_structure, &selection);
  };

  weigh(/*with_fuse=*/true, /*scale_structure=*/o.anisotropy > 0 && !r.adaptive_selection);
  WarpingPassOptions passes;
  passes.count = o.pass;
  passes.median = o.median;
  if (!RunWarpingPasses(level, params, u, v, weights(), passes)) return false;

  // The motion range is taken here; the candidates leave the current flow as it is, so it is
  // also the range of the flow just before the fusion.
  const float range = MotionRange(u, v);
  const int motion_class = MotionClass(range);
  const bool small_window = std::max(window.umax, window.vmax) <= kSmallWindow;
  // Example: a range of 22 gives class 2, which restores on a coarse level but not on the finest;
  // since state outlives the level, every finer level keeps the full weights.
  if (r.halve_small_window_weights && small_window &&
      (motion_class == 3 || (motion_class == 2 && !view.IsFinest()))) {
    state.ws = o.weights.smooth;
    state.wf = o.weights.fuse;
  }
  weigh(/*with_fuse=*/true, /*scale_structure=*/false);
  std::cout << std::endl << "        d. opt.";

  LevelCandidateOptions c;
  c.translations = Translations(r, o.imode);
  c.translations_on_every_level = true;
  SetLevelWindow(window, w, h, patch_flow.U.Width(), patch_flow.U.Height(), c);
  c.refine_count = o.pass;
  c.median = o.median;
  c.pattern = PatternRule::kNone;
  c.refine_every = RefinesEvery(r, o.imode);
  c.refine_every_after_corners = true;
  c.corners = false;
  // The fixed translation exists only under thresholds and only in motion class 1.
  c.fixed_translation = !r.imode_sets && motion_class == 1;
  c.patch_flow = UsesPatchFlow(r, o.imode);
  c.patch = PatchCandidateRule::kRefinedBelowCoarsest;
  CandidateFlowList list;
  if (!BuildLevelCandidates(level, params, patch_flow, u, v, c, list)) return false;

  const PreFusionFlow pre = CopyPreFusionFlow(u, v);
  PrepareRestoreMask(level, u, v, RestoreMaskSource::kSplat);
  // The default minimum is the smallest int, so every imode fuses.
  const bool fuse = o.imode >= r.min_fusion_imode;
  if (fuse) {
    // Weighs again without the selection picture so that the fusion sees the unblended data
    // weights.
    if (r.unblended_fusion_weights) {
      level.Weigh(u, v, weights(), /*with_fuse=*/true, /*scale_structure=*/false);
    }
    FuseIntoCurrentFlow(level, list, u, v, o.anisotropy, o.median, kFusionOutOfFrame);
  }
  // Example for kMotionRange: a fused level with range 15 restores below the finest level but not
  // on it. kMotionClass ignores whether a fusion ran.
  const bool restore =
      r.restore == RestoreDecision::kMotionClass
          ? o.omode > 0 && (motion_class == 3 || (motion_class == 2 && !view.IsFinest()))
          : fuse && (range > kRestoreRange || (range > kCoarseRestoreRange && !view.IsFinest()));
  if (restore) RestorePreFusionFlow(level, pre, u, v);
  std::cout << std::endl << "        c. opt. ";

  for (int i = 0; i < o.pass; ++i) {
    // The last two iterations of the finest level run with full smoothness.
    if (i >= o.pass - 2 && view.IsFinest() && motion_class <= 2) {
      state.ws = o.weights.smooth;
      state.wf = o.weights.fuse;
    }
    weigh(/*with_fuse=*/false, /*scale_structure=*/false);
    WarpingPassOptions one;
    one.count = 1;
    // No median in the pass itself, because FilterAfterIteration ends with its own.
    one.median = 0;
    if (!RunWarpingPasses(level, params, u, v, weights(), one)) return false;
    FilterAfterIteration(level, o, r, u, v);
  }
  // The masked iteration runs only with final_masked_iteration and omode 2 or 3; otherwise the
  // level succeeds here.
  return !(r.final_masked_iteration && (o.omode == 2 || o.omode == 3)) ||
         RunMaskedIteration(level, params, u, v, weights(), &selection, o.median);
}

}  // namespace

// Rounds range / 10 half up: 14.9 gives floor(1.99) = 1, class 1; 15 gives 2, class 2; 25 gives 3,
// class 3. A zero or negative range falls into class 1.
int MotionClass(float range) {
  const float q = range / kClassStep;
  const float f = std::floor(q + 0.5f);
  return f <= 1 ? 1 : f <= 2 ? 2 : 3;
}

bool RunOcclusionMapFusion(const ImageB& img1, const ImageB& img2, const FilteredFusionOptions& o,
                           const OcclusionMapRules& r, const char* name, ImageF& u, ImageF& v) {
  if (!CheckLevelFrames(img1, img2, name)) return false;
  const TranslationWindow window = DefaultedWindow({o.umin, o.umax, o.vmin, o.vmax});
  // Captured by reference in the level lambda below. Example: smooth 1 and fuse 1, with umax 40
  // and vmax 30, start at 0.5 and 0.5.
  CallState state{o.weights.smooth, o.weights.fuse};
  if (r.halve_small_window_weights && std::max(window.umax, window.vmax) <= kSmallWindow) {
    state = {0.5f * o.weights.smooth, 0.5f * o.weights.fuse};
  }
  // The patch flow has the first frame's size (the caller's handles may be empty).
  const int w = img1.Width();
  const int h = img1.Height();
  FlowField patch_flow{ImageF(w, h, 1), ImageF(w, h, 1)};
  ImageF cost(w, h, 1);
  // Without the patch flow, the fields stay as constructed and are never computed.
  if (UsesPatchFlow(r, o.imode) &&
      !ComputePatchMatchFlow(img1, img2, patch_flow.U, patch_flow.V, cost)) {
    return false;
  }
  const CoarseToFineOptions pyramids{o.ratio, 16, ProgressStyle::kOpenLevelLines};
  return RunCoarseToFine(
      img1, img2, pyramids,
      [&](LevelView& view) { return OcclusionMapLevelStep(view, o, r, window, patch_flow, state); },
      u, v);
}

OcclusionMapRules FusionWarpingRules() { return {}; }

OcclusionMapRules FusionWarping2Rules() {
  OcclusionMapRules r;
  r.min_fusion_imode = 0;
  r.mask_from_occlusion_map = true;
  return r;
}

OcclusionMapRules FusionOcclusionMapRules() {
  OcclusionMapRules r;
  r.halve_small_window_weights = false;
  r.imode_sets = true;
  r.min_fusion_imode = 1;
  r.restore = RestoreDecision::kMotionRange;
  r.mask_from_occlusion_map = true;
  r.weighted_median_needs_occlusion_mode = true;
  r.final_masked_iteration = true;
  return r;
}

OcclusionMapRules FusionAdaptiveWeightsRules() {
  OcclusionMapRules r;
  r.unblended_fusion_weights = true;
  r.occlusion_map = OcclusionMapSource::kByModeAndLevel;
  r.adaptive_selection = true;
  return r;
}

// Defines one positional member; #Name passes the member's own name for the messages of
// CheckLevelFrames.
#define STRAVELLE_MEMBER(Name, Rules)                                                             \
  bool Name(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float ratio,            \
            float wt_color, float wt_grad, float wt_smooth, float wt_fuse, int omode, int imode,  \
            double eps_data, double eps_grad, double eps_smooth, int ani, int pass, int med,      \
            int umin, int umax, int vmin, int vmax) {                                             \
    return RunOcclusionMapFusion(                                                                 \
        img1, img2,                                                                               \
        FilteredOptionsFromPositional(ratio, wt_color, wt_grad, wt_smooth, wt_fuse, omode, imode, \
                                      eps_data, eps_grad, eps_smooth, ani, pass, med, umin, umax, \
                                      vmin, vmax),                                                \
        Rules(), #Name, u, v);                                                                    \
  }
// The two occlusion-map members share their rules, so they behave alike.
STRAVELLE_MEMBER(EstimateFlowFusionWarping, FusionWarpingRules)
STRAVELLE_MEMBER(EstimateFlowFusionWarping2, FusionWarping2Rules)
STRAVELLE_MEMBER(EstimateFlowFusionOcclusionMap, FusionOcclusionMapRules)
STRAVELLE_MEMBER(EstimateFlowFusionOcclusionMapCopy, FusionOcclusionMapRules)
STRAVELLE_MEMBER(EstimateFlowFusionAdaptiveWeights, FusionAdaptiveWeightsRules)
#undef STRAVELLE_MEMBER
