#include "estimator/segment_seeded_estimators.h"

#include <iostream>

#include "estimator/level_state.h"
#include "segmentation/affine_ransac.h"
#include "segmentation/seg_patch.h"
#include "variational/level_setup.h"
#include "variational/warping_iterations.h"

namespace {

// The plain estimators lower the data weights only where the blurred out-of-frame mask is above
// 0.9, not 0.5 as the fusion estimators do. A float mask is above 0.9f exactly when it is above
// the double 0.9, since no float lies between the two.
constexpr float kPlainMaskThreshold = 0.9f;
// Frames of at most this width and height get the small-frame final stage.
constexpr int kSmallFrameSide = 350;
// Every pixel may serve in a RANSAC sample and be overwritten: |-2| >= 0.5 and -2 < 0.5.
constexpr float kSampleEverywhere = -2.0f;

bool SameSize(const ImageF& flow, const ImageB& frame) {
  return !flow.Empty() && flow.Width() == frame.Width() && flow.Height() == frame.Height() &&
         flow.Channels() == 1;
}

}  // namespace

bool RefinePlainLevel(const ImageB& frame1, const ImageB& frame2,
                      const PlainRefinementOptions& options, ImageF& u, ImageF& v) {
  if (!CheckLevelFrames(frame1, frame2, "RefinePlainLevel")) return false;
  if (!SameSize(u, frame1) || !SameSize(v, frame1)) {
    std::cerr << "RefinePlainLevel: the flow must be two one-channel pictures of the frames' size"
              << std::endl;
    return false;
  }
  LevelState level;
  level.frame1 = frame1;
  level.frame2 = frame2;
  level.weighting.mask_threshold = kPlainMaskThreshold;
  level.AllocateMaps(u.Width(), u.Height());
  SolverParams params;
  if (!SetUpLevelTerms(frame1, frame2, options.eps_data, options.eps_grad, options.eps_smooth,
                       options.anisotropy, params, level.derivs, level.record)) {
    return false;
  }
  level.Weigh(u, v, options.weights, /*with_fuse=*/false,
              /*scale_structure=*/params.Anisotropic != 0);
  return RunWarpingIterations(params, level.record, level.derivs, u, v, level.data_weight,
                              level.gradient_weight, level.smooth_weight, options.pass, 0,
                              options.median);
}

bool EstimateFlowSegmentSeeded(const ImageB& img1, const ImageB& img2,
                               const FirstFlowEstimator& first_flow,
                               const SegmentSeededOptions& options, ImageF& u, ImageF& v,
                               ImageF& outU, ImageF& outV) {
  constexpr char kName[] = "EstimateFlowSegmentSeeded";
  if (!CheckLevelFrames(img1, img2, kName)) return false;

  // The first flow stays in its own pictures; the seeds are written into copies of it.
  ImageF first_u, first_v;
  if (!first_flow(first_u, first_v)) return false;
  if (!SameSize(first_u, img1) || !SameSize(first_v, img1)) {
    std::cerr << kName << ": the first estimator returned no flow of the frames' size" << std::endl;
    return false;
  }
  ImageF seeded_u = first_u.Clone();
  ImageF seeded_v = first_v.Clone();

  {
    ImageI labels;
    SegPatchList patches;
    if (!SegmentIntoPatches(img1, labels, patches, options.min_region, options.spatial_bandwidth,
                            options.range_bandwidth)) {
      return false;
    }
    ImageF confidence(img1.Width(), img1.Height(), 1);
    confidence.Mat().setTo(kSampleEverywhere);
    FitAffineMotionPerSegment(patches, seeded_u, seeded_v, confidence, /*force=*/false,
                              options.seed);
    FreeSegPatchList(patches);
  }

  // Small frames: twice the smoothness and one iteration (the first flow kept the given ones).
  PlainRefinementOptions final_stage = options.refinement;
  if (img1.Width() <= kSmallFrameSide && img1.Height() <= kSmallFrameSide) {
    final_stage.weights.smooth *= 2.0f;
    final_stage.pass = 1;
  }
  if (!RefinePlainLevel(img1, img2, final_stage, seeded_u, seeded_v)) return false;

  u = first_u;
  v = first_v;
  outU = seeded_u;
  outV = seeded_v;
  return true;
}
