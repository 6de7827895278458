#include "estimator/fusion_estimator.h"

#include "estimator/coarse_to_fine.h"
#include "estimator/level_fusion.h"
#include "estimator/level_state.h"
#include "variational/level_setup.h"

namespace {

constexpr CoarseToFineOptions kPyramids{1.7f, 16, ProgressStyle::kLevelLines};
// The three robustness epsilons are single-precision constants widened to double.
constexpr double kEpsData = 0.1f;
constexpr double kEpsGradient = 0.1f;
constexpr double kEpsSmooth = 0.01f;
constexpr int kMedianWindow = 3;
constexpr char kName[] = "EstimateFlowWithFusion";

// One level: iterations, candidates and fusion, iterations.
bool FusionLevelStep(LevelView& view, const FusionEstimatorOptions& options,
                     const FlowField& patch_flow) {
  const EstimatorWeights& weights = options.weights;
  LevelState level;
  level.counter = view.counter;
  level.level_count = view.level_count;
  level.frame1 = view.frame1;
  level.frame2 = view.frame2;
  ImageF& u = view.u;
  ImageF& v = view.v;
  level.AllocateMaps(u.Width(), u.Height());
  SolverParams params;
  if (!SetUpLevelTerms(level.frame1, level.frame2, kEpsData, kEpsGradient, kEpsSmooth,
                       options.anisotropy, params, level.derivs, level.record)) {
    return false;
  }

  // First weighting, with the structure tensor weakened where targets leave the level.
  level.Weigh(u, v, weights, /*with_fuse=*/false, /*scale_structure=*/options.anisotropy > 0);
  WarpingPassOptions passes;
  passes.handle_occlusions =
      options.occlusion != OcclusionMode::kNone && view.counter > view.level_count - 2;
  passes.occlusion = options.occlusion;
  passes.median = kMedianWindow;
  passes.count = options.pass_before;
  if (!RunWarpingPasses(level, params, u, v, weights, passes)) return false;

  // Second weighting: the maps of the candidate refinements and the fusion.
  level.Weigh(u, v, weights, /*with_fuse=*/true, /*scale_structure=*/false);
  if (!RunCandidateAndFusionSteps(level, params, patch_flow, u, v, options)) return false;

  passes.count = options.pass_after;
  passes.reweigh = true;
  return RunWarpingPasses(level, params, u, v, weights, passes);
}

}  // namespace

bool EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2,
                            const FusionEstimatorOptions& options, ImageF& outU, ImageF& outV) {
  if (!CheckLevelFrames(img1, img2, kName)) return false;

  // Initial patch nearest-neighbour flow of the full frames.
  FlowField patch_flow{ImageF(img1.Width(), img1.Height(), 1),
                       ImageF(img1.Width(), img1.Height(), 1)};
  if (ComputesPatchFlow(options.candidates) &&
      !ComputeInitialPatchFlow(img1, img2, options.weights, patch_flow)) {
    return false;
  }
  if (options.candidates == CandidateMode::kPatchFlowOnly) {
    outU = patch_flow.U.Clone();
    outV = patch_flow.V.Clone();
    return true;
  }
  return RunCoarseToFine(
      img1, img2, kPyramids,
      [&](LevelView& view) { return FusionLevelStep(view, options, patch_flow); }, outU, outV);
}

bool EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                            float wt_color, float wt_grad, float wt_smooth, float wt_fuse,
                            int pass_before, int pass_after, int imode, int omode, int corners,
                            int ani, float range, int /*spare*/) {
  FusionEstimatorOptions options;
  options.weights = {wt_color, wt_grad, wt_smooth, wt_fuse};
  options.pass_before = pass_before;
  options.pass_after = pass_after;
  options.candidates = CandidateModeFromInt(imode);
  options.occlusion = OcclusionModeFromInt(omode);
  options.corners = corners != 0;
  options.anisotropy = ani;
  options.range = range;
  return EstimateFlowWithFusion(img1, img2, options, outU, outV);
}
