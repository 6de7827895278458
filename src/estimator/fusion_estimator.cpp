/*
 * Runs the main fusion estimator. EstimateFlowWithFusion checks the frames and computes the
 * full-size patch flow when the candidate mode needs it. It then either returns copies of that
 * flow (kPatchFlowOnly) or hands each pyramid level to FusionLevelStep through RunCoarseToFine.
 * FusionLevelStep changes the level's u and v in place: weighting, pre-fusion warping passes, a
 * second weighting with the fusion maps, then candidate building and fusion, then reweighted
 * post-fusion passes. MainLevelOptions converts the estimator options once, before the pyramid
 * runs.
 */
#include "estimator/fusion_estimator.h"

#include <iostream>

#include "estimator/coarse_to_fine.h"
#include "estimator/level_fusion.h"
#include "estimator/level_state.h"
#include "variational/level_setup.h"

namespace {

// Ratio 1.7 between levels, 16 as the smallest level side, and one progress line per level.
constexpr CoarseToFineOptions kPyramids{1.7f, 16, ProgressStyle::kLevelLines};
// Used by CheckLevelFrames as the prefix of the refusal message on standard error.
constexpr char kName[] = "EstimateFlowWithFusion";
}  // namespace

FusionLevelOptions MainLevelOptions(const FusionEstimatorOptions& options) {
  FusionLevelOptions level;
  level.weights = options.weights;
  level.pass_before = options.pass_before;
  level.pass_after = options.pass_after;
  level.occlusion = options.occlusion;
  level.anisotropy = options.anisotropy;
  // The candidate settings come from MainLevelCandidates over the whole options; eps, median,
  // window, fusion_step and marks keep their FusionLevelOptions defaults.
  level.candidates = MainLevelCandidates(options);
  return level;
}

bool FusionLevelStep(LevelView& view, const FusionLevelOptions& options,
                     const FlowField& patch_flow) {
  const EstimatorWeights& weights = options.weights;
  LevelState level;
  SolverParams params;
  // Each step below returns false on failure, and the level stops there before any later pass or
  // fusion runs.
  if (!StartLevel(view, options.eps, options.anisotropy, level, params)) return false;
  // References into the view, so the passes and the fusion update the level's flow in place.
  ImageF& u = view.u;
  ImageF& v = view.v;
  if (options.marks) std::cout << "        d. opt.";

  // First weighting, with the structure tensor weakened where targets leave the level.
  level.Weigh(u, v, weights, /*with_fuse=*/false, /*scale_structure=*/options.anisotropy > 0);
  WarpingPassOptions passes;
  // With level_count 3 this holds only for counter values 2 and 3; with kNone it never holds.
  passes.handle_occlusions =
      options.occlusion != OcclusionMode::kNone && view.counter > view.level_count - 2;
  passes.occlusion = options.occlusion;
  passes.median = options.median;
  passes.count = options.pass_before;
  if (!RunWarpingPasses(level, params, u, v, weights, passes)) return false;

  // Second weighting: the maps of the candidate refinements and the fusion.
  level.Weigh(u, v, weights, /*with_fuse=*/true, /*scale_structure=*/false);
  LevelCandidateOptions candidates = options.candidates;
  // Off in MainLevelOptions; when set, the window is rescaled from the full-size patch flow's size
  // to this level's size.
  if (options.scale_window) {
    SetLevelWindow(options.window, u.Width(), u.Height(), patch_flow.U.Width(),
                   patch_flow.U.Height(), candidates);
  }
  CandidateFlowList list;
  if (!BuildLevelCandidates(level, params, patch_flow, u, v, candidates, list)) return false;
  // A set fusion_step replaces FuseLevelCandidates completely and gets the same level, list and
  // flow.
  if (options.fusion_step) {
    options.fusion_step(level, list, u, v);
  } else {
    FuseLevelCandidates(level, list, u, v, options.anisotropy);
  }
  if (options.marks) std::cout << std::endl << "        c. opt. ";

  // The post-fusion passes reuse the occlusion and median settings of the first run; only the
  // count changes and reweigh is set.
  passes.count = options.pass_after;
  passes.reweigh = true;
  if (!RunWarpingPasses(level, params, u, v, weights, passes)) return false;
  if (options.marks) std::cout << std::endl;
  return true;
}

bool EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2,
                            const FusionEstimatorOptions& options, ImageF& outU, ImageF& outV) {
  // Refused frames return before anything is printed, and outU and outV keep their pictures.
  if (!CheckLevelFrames(img1, img2, kName)) return false;

  // Initial patch nearest-neighbour flow of the full frames.
  FlowField patch_flow{ImageF(img1.Width(), img1.Height(), 1),
                       ImageF(img1.Width(), img1.Height(), 1)};
  // For modes that need no patch flow, the unfilled images are still passed to every level.
  if (ComputesPatchFlow(options.candidates) &&
      !ComputeInitialPatchFlow(img1, img2, options.weights, patch_flow)) {
    return false;
  }
  // Skips the pyramid; Clone gives outputs that share no pixels with the local patch_flow.
  if (options.candidates == CandidateMode::kPatchFlowOnly) {
    outU = patch_flow.U.Clone();
    outV = patch_flow.V.Clone();
    return true;
  }
  // Built once; the lambda captures it and patch_flow by reference, which holds because both
  // outlive RunCoarseToFine.
  const FusionLevelOptions level_options = MainLevelOptions(options);
  return RunCoarseToFine(
      img1, img2, kPyramids,
      [&](LevelView& view) { return FusionLevelStep(view, level_options, patch_flow); }, outU,
      outV);
}

// imode and omode go through the clamping converters; for example, imode 9 becomes
// kPatchFlowUnused and omode -1 becomes kNone.
FusionEstimatorOptions FusionOptionsFromPositional(float wt_color, float wt_grad, float wt_smooth,
                                                   float wt_fuse, int pass_before, int pass_after,
                                                   int imode, int omode, int corners, int ani,
                                                   float range) {
  FusionEstimatorOptions options;
  options.weights = {wt_color, wt_grad, wt_smooth, wt_fuse};
  options.pass_before = pass_before;
  options.pass_after = pass_after;
  options.candidates = CandidateModeFromInt(imode);
  options.occlusion = OcclusionModeFromInt(omode);
  options.corners = corners != 0;
  options.anisotropy = ani;
  options.range = range;
  return options;
}

// Only builds the options and forwards the call, so it has the same contract as the options
// overload.
bool EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                            float wt_color, float wt_grad, float wt_smooth, float wt_fuse,
                            int pass_before, int pass_after, int imode, int omode, int corners,
                            int ani, float range, int /*spare*/) {
  return EstimateFlowWithFusion(
      img1, img2,
      FusionOptionsFromPositional(wt_color, wt_grad, wt_smooth, wt_fuse, pass_before, pass_after,
                                  imode, omode, corners, ani, range),
      outU, outV);
}
