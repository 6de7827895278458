#include "estimator/fusion_estimator.h"

#include <iostream>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "estimator/level_fusion.h"
#include "estimator/level_state.h"
#include "foundation/flow_filters.h"
#include "foundation/pyramid.h"
#include "variational/level_setup.h"
#include "variational/linearisation.h"
#include "variational/occlusion.h"
#include "variational/warping_iterations.h"

namespace {

constexpr float kPyramidRatio = 1.7f;
constexpr int kMinLevelSide = 16;
// The three robustness epsilons are single-precision constants widened to double.
constexpr double kEpsData = 0.1f;
constexpr double kEpsGradient = 0.1f;
constexpr double kEpsSmooth = 0.01f;
constexpr int kMedianWindow = 3;

void MedianFilterFlow(ImageF& u, ImageF& v) {
  MedianFilter(u, u, kMedianWindow);
  MedianFilter(v, v, kMedianWindow);
}

}  // namespace

void EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                            float wt_color, float wt_grad, float wt_smooth, float wt_fuse,
                            int pass_before, int pass_after, int imode, int omode, int corners,
                            int ani, float range, int /*spare*/) {
  const EstimatorWeights weights{wt_color, wt_grad, wt_smooth, wt_fuse};

  // Initial patch nearest-neighbour flow of the full frames (imode > 1).
  FlowField patch_flow{ImageF(img1.Width(), img1.Height(), 1),
                       ImageF(img1.Width(), img1.Height(), 1)};
  if (imode > 1) ComputeInitialPatchFlow(img1, img2, weights, patch_flow);
  if (imode == 5) {
    outU = patch_flow.U.Clone();
    outV = patch_flow.V.Clone();
    return;
  }

  const ImagePyramid pyramid1(img1, kPyramidRatio, kMinLevelSide, kMinLevelSide, 3);
  const ImagePyramid pyramid2(img2, kPyramidRatio, kMinLevelSide, kMinLevelSide, 3);
  const int levels = pyramid1.LevelCount;
  std::vector<FlowField> flows(levels);
  for (int h = 0; h < levels; ++h) {
    const ImageB level = pyramid1.Level(h);
    flows[h] = {ImageF(level.Width(), level.Height(), 1), ImageF(level.Width(), level.Height(), 1)};
  }
  std::cout << "Total Levels: " << levels << std::endl;

  SolverParams params;
  for (int g = 1; g <= levels; ++g) {
    const int h = levels - g;
    LevelState level;
    level.counter = g;
    level.level_count = levels;
    level.frame1 = pyramid1.Level(h);
    level.frame2 = pyramid2.Level(h);
    ImageF& u = flows[h].U;
    ImageF& v = flows[h].V;
    if (g == 1) {
      u.Mat().setTo(0);
      v.Mat().setTo(0);
    } else {
      ResizeFlowInto(flows[h + 1].U, flows[h + 1].V, u, v);
    }
    level.AllocateMaps(u.Width(), u.Height());
    SetUpLevelTerms(level.frame1, level.frame2, kEpsData, kEpsGradient, kEpsSmooth, ani, params,
                    level.derivs, level.record);
    std::cout << "Level " << g << "/" << levels << std::endl;

    // First weighting, with the structure tensor weakened where targets leave the level.
    level.Weigh(u, v, weights, /*with_fuse=*/false, /*scale_structure=*/ani > 0);
    const bool handle_occlusions = omode > 0 && g > levels - 2;
    for (int pass = 0; pass < pass_before; ++pass) {
      LineariseDataTerms(params, level.derivs, u, v, level.record);
      SolveIncrementAndUpdate(params, level.record, level.derivs, u, v, level.data_weight,
                              level.gradient_weight, level.smooth_weight, 0);
      if (handle_occlusions) HandleOcclusions(level.frame1, level.frame2, u, v, omode);
      MedianFilterFlow(u, v);
    }

    // Second weighting: the maps of the candidate refinements and the fusion.
    level.Weigh(u, v, weights, /*with_fuse=*/true, /*scale_structure=*/false);
    RunCandidateAndFusionSteps(level, params, weights, patch_flow, u, v, pass_after, imode, corners,
                               ani, range);

    for (int pass = 0; pass < pass_after; ++pass) {
      level.Weigh(u, v, weights, /*with_fuse=*/false, /*scale_structure=*/false);
      RunWarpingIterations(params, level.record, level.derivs, u, v, level.data_weight,
                           level.gradient_weight, level.smooth_weight, 1, 0, 0);
      if (handle_occlusions) HandleOcclusions(level.frame1, level.frame2, u, v, omode);
      MedianFilterFlow(u, v);
    }
  }
  outU = flows[0].U;
  outV = flows[0].V;
}
