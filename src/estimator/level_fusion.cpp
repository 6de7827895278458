/*
 * Builds each pyramid level's list of candidate flows and fuses them into the current flow,
 * putting the pre-fusion flow back at occluded pixels on the finest level. BuildLevelCandidates
 * clears the list and adds candidates as the options ask: translations from feature matches, the
 * pattern test, corner means and constants, then a scaled fixed translation, then the patch flow.
 * It always appends the current flow last. Candidates are refined in place by RefineCandidate,
 * which reads the level's records, derivatives and weight maps, so these are set up on the
 * LevelState beforehand. FuseLevelCandidates copies the flow, builds the restore mask from that
 * copy on the finest level, fuses with a 3 x 3 median, and restores the masked pixels when the
 * copy spanned more than 20 pixels.
 */
#include "estimator/level_fusion.h"

#include <cmath>
#include <iostream>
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
  // Compared by exact float equality with a candidate's value at pixel (0, 0).
  float u, v;
};
// Pair k of the test is kPatternA[k] with kPatternB[k]; the duplicate rule walks all eight pairs,
// the other firing rules only pair 0.
constexpr Translation kPatternA[8] = {{4, -6}, {4, 6},   {-4, -6}, {-4, 6},
                                      {-6, 4}, {-6, -4}, {6, 4},   {6, -4}};
constexpr Translation kPatternB[8] = {{1, 4}, {1, -4}, {-1, 4}, {-1, -4},
                                      {4, 1}, {4, -1}, {-4, 1}, {-4, -1}};

// Corner windows are kCornerSide pixels square; their means always divide by the full window's
// pixel count, and a corner qualifies when its summed deviation stays below half a pixel per
// pixel of a full window.
constexpr int kCornerSide = 55;
// Equals kCornerSide squared (55 x 55). On a 40 x 30 level the top-left window holds 1200 pixels,
// so a uniform u of 1 gives a mean of about 0.397, which rounds to 0.
constexpr float kCornerPixels = 3025.0f;
// For a window clipped to 1200 pixels, this limit lets it pass while its distances from the mean
// average under about 1.26 px (1512.5 / 1200).
constexpr float kCornerDeviationLimit = 1512.5f;

// A corner whose mean rounds to this translation also proposes the first pattern translation.
constexpr struct { int u, v; } kCornerPattern{3, -6};

// Half-width of the translation window that all-zero bounds stand for.
constexpr float kDefaultWindowHalf = 50.0f;

// Median side used by candidate refinement, by the fusion in FuseLevelCandidates and by the short
// RunPatternTest overload.
constexpr int kMedianWindow = 3;
// The forward-mapping test of the restore step: no smoothing, threshold 3, cap 9.
constexpr float kRestoreBlurSigma = 0;
// The alternative measure in PrepareRestoreMask is cut at this same value.
constexpr float kRestoreThreshold = 3;
constexpr float kRestoreCap = 9;
// Pre-fusion flow is restored only where the flow spans more than this many pixels.
constexpr float kRestoreMotionRange = 20;
// Smoothing of the alternative forward-mapping measure of the restore test.
constexpr float kAltMeasureSigma = 3;
// Side of the box blur that spreads the out-of-frame and splat marks; after it a pixel holds the
// share of its 9 x 9 neighbourhood that was marked.
constexpr int kOutOfFrameBlurSide = 9;

// Tests only the value at pixel (0, 0) of candidate i, so a flow that is not constant counts as
// soon as that one pixel matches.
bool AtOrigin(const CandidateFlowList& list, int i, Translation t) {
  return list.u[i].PixelAt(0, 0) == t.u && list.v[i].PixelAt(0, 0) == t.v;
}

// The refinement every candidate of a level gets: `count` warping iterations with the level's
// records and second-weighting maps, no clamp, 3 x 3 median. The handles are the list's own, so
// the median's new pictures land in the list.
[[nodiscard]] bool RefineCandidate(LevelState& level, const SolverParams& params, ImageF& u,
                                   ImageF& v, int count, int median = kMedianWindow) {
  // Uses the level's data, gradient and smoothness weight maps, so the level must be weighed
  // before any candidate is refined.
  return RunWarpingIterations(params, level.record, level.derivs, u, v, level.data_weight,
                              level.gradient_weight, level.smooth_weight, count, 0, median);
}

// The first pattern pair, and the constant candidate some rules add for it.
constexpr Translation kFixedTranslation = kPatternA[0];

}  // namespace

// Shorthand with the duplicate rule and the 3 x 3 median; callers get only the outcome, not the
// corner or fixed-candidate flags.
PatternOutcome RunPatternTest(LevelState& level, const SolverParams& params,
                              CandidateFlowList& list, int pass_after) {
  return RunPatternTest(level, params, list, PatternRule::kDuplicateOnTwo, pass_after,
                        kMedianWindow)
      .outcome;
}

// Scans pairs in order. Every candidate whose pixel (0, 0) holds A or B of the pair is refined in
// place, and the first failed refinement ends the test with kFailed. Two or more matches in one
// pair fire the rule.
PatternResult RunPatternTest(LevelState& level, const SolverParams& params, CandidateFlowList& list,
                             PatternRule rule, int count, int median) {
  PatternResult result;
  // kDuplicateOnTwo checks 8 pairs, kNone none, and every other rule pair 0 only.
  const int pairs = rule == PatternRule::kDuplicateOnTwo ? 8 : rule == PatternRule::kNone ? 0 : 1;
  // Index of the last candidate found still at the pair's A value after its refinement; 0 until
  // one is.
  int remembered = 0;
  for (int k = 0; k < pairs; ++k) {
    int matches = 0;
    const int size = list.Size();
    for (int i = 0; i < size; ++i) {
      const bool held_a = AtOrigin(list, i, kPatternA[k]);
      if (!held_a && !AtOrigin(list, i, kPatternB[k])) continue;
      ++matches;
      // kFixedWhenHeld asks for the fixed candidate as soon as one candidate holds A, with no
      // second match needed and the corners left on.
      if (held_a && rule == PatternRule::kFixedWhenHeld) result.fixed_after_corners = true;
      if (!RefineCandidate(level, params, list.u[i], list.v[i], count, median)) {
        result.outcome = PatternOutcome::kFailed;
        return result;
      }
      // Checked after the refinement, so a candidate that the refinement moved off A is not
      // remembered.
      if (AtOrigin(list, i, kPatternA[k])) remembered = i;
    }
    if (matches < 2) continue;
    if (rule == PatternRule::kDuplicateOnTwo) {
      // Duplicates the remembered candidate and stops at the first pair that fires, switching the
      // corners off.
      list.Append(list.u[remembered], list.v[remembered]);
      result.outcome = PatternOutcome::kFired;
      result.corners_off = true;
      return result;
    }
    // Appends nothing here; AddTranslationCandidates adds the fixed candidate after the corner
    // step.
    if (rule == PatternRule::kFixedAfterCornersOnTwo) {
      result.outcome = PatternOutcome::kFired;
      result.corners_off = true;
      result.fixed_after_corners = true;
    }
  }
  return result;
}

// Builds a w x h constant (cu, cv), refines it, and appends it only when the refinement succeeds;
// on failure the list is left unchanged.
bool AddConstantCandidate(LevelState& level, const SolverParams& params, int w, int h, float cu,
                          float cv, int count, int median, CandidateFlowList& list) {
  ImageF pu = FilledImage(w, h, cu);
  ImageF pv = FilledImage(w, h, cv);
  if (!RefineCandidate(level, params, pu, pv, count, median)) return false;
  list.Append(pu, pv);
  return true;
}

bool AddCornerCandidates(LevelState& level, const SolverParams& params, const ImageF& u,
                         const ImageF& v, CandidateFlowList& list,
                         const CornerCandidateOptions& options) {
  const int w = u.Width();
  const int h = u.Height();
  // 0 top-left, 1 bottom-left, 2 top-right, 3 bottom-right; a pixel joins the first it fits.
  auto corner_of = [w, h](int x, int y) {
    // On frames under 110 pixels wide or high the windows overlap and the order of tests decides.
    // On 40 x 30 every pixel is both left and top, so it joins corner 0 and the other three
    // corners stay empty.
    const bool left = x < kCornerSide, right = x >= w - kCornerSide;
    const bool top = y < kCornerSide, bottom = y >= h - kCornerSide;
    if (left && top) return 0;
    if (left && bottom) return 1;
    if (right && top) return 2;
    if (right && bottom) return 3;
    return -1;
  };
  // Three passes: sums per corner, then means, then each corner's summed Euclidean distance from
  // its mean. An empty corner ends with mean 0 and deviation 0.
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
  // Corners go 0 to 3, so each corner's rounded mean is compared only with those of earlier
  // corners.
  for (int c = 0; c < 4; ++c) {
    if (options.trace) {
      std::cout << deviation[c] << std::endl;
      std::cout << mean_u[c] << "  " << mean_v[c] << std::endl;
    }
    // Only a qualified corner is tested for a duplicate: an earlier corner with the same rounded
    // mean, qualified or not, makes it one, and a duplicate proposes nothing at all. A corner
    // that fails the deviation test is never a duplicate, so its pattern translation below
    // still counts.
    if (deviation[c] < kCornerDeviationLimit) {
      bool duplicate = false;
      for (int j = 0; j < c && !duplicate; ++j) {
        duplicate = RoundHalfAway(mean_u[j]) == RoundHalfAway(mean_u[c]) &&
                    RoundHalfAway(mean_v[j]) == RoundHalfAway(mean_v[c]);
      }
      if (duplicate) continue;
      if (options.trace) std::cout << "Here" << std::endl;
      if (!AddConstantCandidate(level, params, w, h, mean_u[c], mean_v[c], options.refine_count,
                                options.median, list)) {
        return false;
      }
    }
    // This check runs whatever the deviation test gave. For example, a mean of (3.4, -5.6) rounds
    // to (3, -6) and proposes the fixed (4, -6) candidate.
    if (options.pattern_translation && RoundHalfAway(mean_u[c]) == kCornerPattern.u &&
        RoundHalfAway(mean_v[c]) == kCornerPattern.v) {
      if (options.trace) std::cout << "4-6" << std::endl;
      if (!AddConstantCandidate(level, params, w, h, kFixedTranslation.u, kFixedTranslation.v,
                                options.refine_count, options.median, list)) {
        return false;
      }
    }
  }
  return true;
}

namespace {

// Refines every candidate of the list, with `keep_origin_on_coarsest` except one sitting at
// (0, 0) on the coarsest level.
[[nodiscard]] bool RefineEveryCandidate(LevelState& level, const SolverParams& params,
                                        CandidateFlowList& list, int count, int median,
                                        bool keep_origin_on_coarsest) {
  // Refinement never appends, so this covers exactly the candidates present on entry.
  for (int i = 0; i < list.Size(); ++i) {
    // Only on the coarsest level (counter 1) does a candidate whose pixel (0, 0) is exactly (0, 0)
    // stay unrefined.
    if (keep_origin_on_coarsest && level.counter == 1 && AtOrigin(list, i, {0, 0})) continue;
    if (!RefineCandidate(level, params, list.u[i], list.v[i], count, median)) return false;
  }
  return true;
}

// The finest level's translation candidates, refined with the isotropic smoothness.
[[nodiscard]] bool AddTranslationCandidates(LevelState& level, const SolverParams& params,
                                            const ImageF& u, const ImageF& v,
                                            const LevelCandidateOptions& options,
                                            CandidateFlowList& list) {
  const int w = u.Width();
  const int h = u.Height();
  // Match flow of the level's own frames. ProposeTranslationCandidates receives the list's u and v
  // vectors and adds its candidates to them.
  ImageF sparse_u(w, h, 1);
  ImageF sparse_v(w, h, 1);
  ComputeFeatureMatchFlow(level.frame1, level.frame2, sparse_u, sparse_v, 0.0f, 0);
  ProposeTranslationCandidates(u, v, sparse_u, sparse_v, 0.0f, list.u, list.v, options.umin,
                               options.umax, options.vmin, options.vmax);
  // The pattern test, the early refinement and the corners use this isotropic copy; only the late
  // refinement uses the level's own params.
  SolverParams isotropic = params;
  isotropic.Anisotropic = 0;
  const PatternResult pattern =
      RunPatternTest(level, isotropic, list, options.pattern, options.refine_count, options.median);
  if (pattern.outcome == PatternOutcome::kFailed) return false;
  // refine_every_after_corners decides where the full refinement runs: here, before the corner and
  // fixed candidates exist, or at the end over all of them.
  if (options.refine_every && !options.refine_every_after_corners &&
      !RefineEveryCandidate(level, isotropic, list, options.refine_count, options.median,
                            options.keep_origin_on_coarsest)) {
    return false;
  }
  // A fired duplicate rule or fixed-after-corners rule switches the corner windows off for this
  // level.
  if (options.corners && !pattern.corners_off) {
    CornerCandidateOptions corners;
    corners.refine_count = options.corner_refine_count;
    corners.median = options.median;
    corners.pattern_translation = options.corner_pattern_translation;
    corners.trace = options.trace_corners;
    if (!AddCornerCandidates(level, isotropic, u, v, list, corners)) return false;
  }
  if (pattern.fixed_after_corners &&
      !AddConstantCandidate(level, isotropic, w, h, kFixedTranslation.u, kFixedTranslation.v,
                            options.refine_count, options.median, list)) {
    return false;
  }
  // The late refinement runs with the level's own smoothness.
  return !(options.refine_every && options.refine_every_after_corners) ||
         RefineEveryCandidate(level, params, list, options.refine_count, options.median,
                              options.keep_origin_on_coarsest);
}

// The first pattern translation scaled to a level of w x h by the size ratios to the patch flow
// (single precision), given one warping iteration without median below the coarsest level.
[[nodiscard]] bool AddScaledFixedTranslation(LevelState& level, const SolverParams& params,
                                             const FlowField& patch_flow, int w, int h,
                                             CandidateFlowList& list) {
  // For example, a 320-wide patch flow and a 160-wide level give cu = 2; v is scaled by the
  // heights in the same way.
  const float cu = kFixedTranslation.u * static_cast<float>(w) / patch_flow.U.Width();
  const float cv = kFixedTranslation.v * static_cast<float>(h) / patch_flow.U.Height();
  ImageF pu = FilledImage(w, h, cu);
  ImageF pv = FilledImage(w, h, cv);
  // The coarsest level (counter 1) takes the scaled constant unrefined.
  if (level.counter > 1 && !RefineCandidate(level, params, pu, pv, 1, /*median=*/0)) return false;
  list.Append(pu, pv);
  return true;
}

// The patch flow resized to w x h and scaled by the size ratios (a copy also at full size).
FlowField ResizedPatchFlow(const FlowField& patch_flow, int w, int h) {
  // Fresh pictures of the level's size, so callers can filter and refine them without touching
  // patch_flow.
  FlowField resized{ImageF(w, h, 1), ImageF(w, h, 1)};
  PropagateFlow(patch_flow.U, patch_flow.V, resized.U, resized.V);
  return resized;
}

// The patch flow as a candidate under `options.patch`.
[[nodiscard]] bool AddPatchFlowCandidate(LevelState& level, const SolverParams& params,
                                         const FlowField& patch_flow, int w, int h,
                                         const LevelCandidateOptions& options,
                                         CandidateFlowList& list) {
  switch (options.patch) {
    // On the finest level the list receives patch_flow's own U and V rather than a resized copy;
    // on other levels the rule falls through to the copy.
    case PatchCandidateRule::kSharedOnFinest:
      if (level.IsFinest()) {
        list.Append(patch_flow.U, patch_flow.V);
        return true;
      }
      [[fallthrough]];
    case PatchCandidateRule::kCopyOnEveryLevel: {
      const FlowField resized = ResizedPatchFlow(patch_flow, w, h);
      list.Append(resized.U, resized.V);
      return true;
    }
    case PatchCandidateRule::kRefinedOnFinest:
    case PatchCandidateRule::kRefinedBelowCoarsest: {
      // Both refined rules skip the coarsest level; kRefinedOnFinest also skips every level other
      // than the finest.
      if (level.counter == 1) return true;
      if (options.patch == PatchCandidateRule::kRefinedOnFinest && !level.IsFinest()) return true;
      FlowField resized = ResizedPatchFlow(patch_flow, w, h);
      // The median runs before the refinement, and the refinement then applies the same median
      // again.
      if (options.median >= 3) {
        MedianFilter(resized.U, resized.U, options.median);
        MedianFilter(resized.V, resized.V, options.median);
      }
      if (!RefineCandidate(level, params, resized.U, resized.V, options.refine_count,
                           options.median)) {
        return false;
      }
      list.Append(resized.U, resized.V);
      return true;
    }
  }
  return true;
}

// Works in place and replicates the border, so marks at the frame edge are averaged with copies of
// edge values rather than with zeros.
void BlurOutOfFrame(ImageF& mask) {
  cv::blur(mask.Mat(), mask.Mat(), cv::Size(kOutOfFrameBlurSide, kOutOfFrameBlurSide),
           cv::Point(-1, -1), cv::BORDER_REPLICATE);
}

}  // namespace

// The extremes start at 0, so each span always includes zero: u in [3, 5] gives 5, not 2. The
// result is the larger of the u and v spans.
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

// Passes the estimator's colour, gradient and smoothness weights to the patch-match initial flow
// and returns its success.
bool ComputeInitialPatchFlow(const ImageB& img1, const ImageB& img2,
                             const EstimatorWeights& weights, FlowField& patch_flow) {
  return ComputePatchMatchInitialFlow(img1, img2, patch_flow.U, patch_flow.V, weights.color,
                                      weights.grad, weights.smooth);
}

TranslationWindow DefaultedWindow(const TranslationWindow& window) {
  // Any nonzero bound keeps the window exactly as given, even (0, 0, 0, 1); only all four zero
  // become -50..50 both ways.
  if (window.umin != 0 || window.umax != 0 || window.vmin != 0 || window.vmax != 0) return window;
  const int half = RoundHalfAway(kDefaultWindowHalf);
  return {-half, half, -half, half};
}

void SetLevelWindow(const TranslationWindow& window, int w, int h, int w0, int h0,
                    LevelCandidateOptions& options) {
  // Scales against the original size w0 x h0, not the previous level. For example, (-10, 20, -30,
  // 40) at 50 x 20 of 100 x 80 gives u -5..10 and v -7.5..10.
  const double su = static_cast<double>(w) / w0;
  const double sv = static_cast<double>(h) / h0;
  options.umin = static_cast<float>(window.umin * su);
  options.umax = static_cast<float>(window.umax * su);
  options.vmin = static_cast<float>(window.vmin * sv);
  options.vmax = static_cast<float>(window.vmax * sv);
}

// Maps the main estimator's options onto the level rules: a symmetric window of ±range, pass_after
// refinements, and the flags derived from the candidate mode. Fields not set here keep their
// defaults.
LevelCandidateOptions MainLevelCandidates(const FusionEstimatorOptions& options) {
  LevelCandidateOptions candidates;
  candidates.translations = UsesTranslations(options.candidates);
  candidates.umin = -options.range;
  candidates.umax = options.range;
  candidates.vmin = -options.range;
  candidates.vmax = options.range;
  candidates.refine_count = options.pass_after;
  candidates.refine_every = RefinesEveryCandidate(options.candidates);
  candidates.corners = options.corners;
  candidates.patch_flow = UsesPatchFlowCandidate(options.candidates);
  return candidates;
}

bool BuildLevelCandidates(LevelState& level, const SolverParams& params,
                          const FlowField& patch_flow, const ImageF& u, const ImageF& v,
                          const LevelCandidateOptions& options, CandidateFlowList& list) {
  list.Clear();
  // Translations come only on the finest level unless translations_on_every_level is set.
  if ((level.IsFinest() || options.translations_on_every_level) && options.translations) {
    if (!AddTranslationCandidates(level, params, u, v, options, list)) return false;
  }
  if (options.fixed_translation &&
      !AddScaledFixedTranslation(level, params, patch_flow, u.Width(), u.Height(), list)) {
    return false;
  }
  if (options.patch_flow &&
      !AddPatchFlowCandidate(level, params, patch_flow, u.Width(), u.Height(), options, list)) {
    return false;
  }
  // The current flow always goes last. A list with no other candidate therefore has size 1, and
  // FuseLevelCandidates skips the fusion.
  list.Append(u, v);
  return true;
}

bool BuildLevelCandidates(LevelState& level, const SolverParams& params,
                          const FlowField& patch_flow, const ImageF& u, const ImageF& v,
                          const FusionEstimatorOptions& options, CandidateFlowList& list) {
  return BuildLevelCandidates(level, params, patch_flow, u, v, MainLevelCandidates(options), list);
}

PreFusionFlow CopyPreFusionFlow(const ImageF& u, const ImageF& v) {
  // Clones the flow, so the fusion writing into u and v leaves this copy intact; the range is
  // measured on the pre-fusion flow.
  return {u.Clone(), v.Clone(), MotionRange(u, v)};
}

void PrepareRestoreMask(LevelState& level, const ImageF& u, const ImageF& v,
                        RestoreMaskSource source) {
  // The out-of-frame map is rebuilt from this flow on each call and then spread by the 9 x 9 blur.
  MarkOutOfImageTargets(u, v, level.out_of_frame);
  BlurOutOfFrame(level.out_of_frame);
  const int w = u.Width();
  const int h = u.Height();
  ImageF score(w, h, 1);
  if (source == RestoreMaskSource::kForwardMapping) {
    // Writes its mask into level.occlusion_mask, which the restore test below reads.
    ComputeForwardMappingOcclusion(level.frame1, level.frame2, u, v, score, level.occlusion_mask,
                                   kRestoreBlurSigma, kRestoreThreshold, kRestoreCap);
  } else if (source == RestoreMaskSource::kSplat) {
    ComputeSplatOcclusionMap(u, v, level.occlusion_mask);
    BlurOutOfFrame(level.occlusion_mask);
  } else {
    // The smoothed measure, cut at the restore threshold and box-blurred, marks the pixels.
    float saturated = 0;
    // Only score is used afterwards: thresholded to 0 or 1 and blurred, it takes the place of
    // occlusion_mask in the test below.
    ComputeForwardMappingOcclusionAlt(u, v, score, level.occlusion_mask, &saturated,
                                      kAltMeasureSigma);
    for (int y = 0; y < h; ++y) {
      float* row = score.Row(y);
      for (int x = 0; x < w; ++x) row[x] = row[x] >= kRestoreThreshold ? 1.0f : 0.0f;
    }
    BlurOutOfFrame(score);
  }
  const ImageF& occluded_map =
      source == RestoreMaskSource::kForwardMappingAlt ? score : level.occlusion_mask;
  for (int y = 0; y < h; ++y) {
    const float* occluded = occluded_map.Row(y);
    const float* outside = level.out_of_frame.Row(y);
    float* restore = level.restore_mask.Row(y);
    for (int x = 0; x < w; ++x) {
      // Restores a pixel when it is marked occluded (above 0.5) and not mostly out of frame. For
      // example, with 41 of 81 neighbours out of frame the blurred value is 0.506, which excludes
      // the pixel.
      restore[x] = occluded[x] > 0.5f && outside[x] < 0.5f ? 1.0f : 0.0f;
    }
  }
}

// u, v, pre and the restore mask must share one size; unmasked pixels keep the fused values.
void RestorePreFusionFlow(const LevelState& level, const PreFusionFlow& pre, ImageF& u, ImageF& v) {
  for (int y = 0; y < u.Height(); ++y) {
    const float* restore = level.restore_mask.Row(y);
    const float* pu = pre.u.Row(y);
    const float* pv = pre.v.Row(y);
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

void FuseIntoCurrentFlow(LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v,
                         int ani, int median, int out_of_frame) {
  FuseCandidateFlows(level.frame1, level.frame2, level.derivs, level.data_weight,
                     level.gradient_weight, level.fuse_weight, list.u, list.v, u, v, ani,
                     /*unused=*/0, /*keep_current=*/1, /*max_sweeps=*/2, out_of_frame);
  // Windows below 3 skip the median, which is why median windows 1 and 2 produce the same flow.
  if (median >= 3) {
    MedianFilter(u, u, median);
    MedianFilter(v, v, median);
  }
}

void FuseLevelCandidates(LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v,
                         int ani) {
  // With only the current flow in the list there is nothing to fuse, and u and v stay as they are.
  if (list.Size() < 2) return;
  const PreFusionFlow pre = CopyPreFusionFlow(u, v);
  if (level.IsFinest()) {
    // The mask is built from the pre-fusion flow before the fusion changes u and v.
    PrepareRestoreMask(level, u, v, RestoreMaskSource::kForwardMapping);
  }
  FuseIntoCurrentFlow(level, list, u, v, ani, kMedianWindow, /*out_of_frame=*/0);
  // The comparison is strict: a pre-fusion span of 20 keeps the fused flow, while 20.5 restores
  // the masked pixels.
  if (level.IsFinest() && pre.motion_range > kRestoreMotionRange) {
    RestorePreFusionFlow(level, pre, u, v);
  }
}
