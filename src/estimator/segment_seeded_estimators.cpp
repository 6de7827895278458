/*
 * Builds a segment-seeded flow. A caller-supplied estimator gives a first dense flow, which is
 * checked against the first frame's size and cloned. RANSAC-fitted affine motions of the first
 * frame's segments are written into the clone, and one plain level step at full resolution refines
 * it. The outputs are assigned only after every step succeeds, so a failure leaves u, v, outU and
 * outV as they were. The two positional overloads build their options with
 * SegmentSeededPositionalOptions and wrap either the coarse-to-fine or the fusion-experiment
 * estimator as the first-flow callback.
 */
#include "estimator/segment_seeded_estimators.h"

#include <iostream>

#include "estimator/fusion_experiment_estimator.h"
#include "segmentation/affine_ransac.h"
#include "segmentation/seg_patch.h"
#include "variational/level_setup.h"

namespace {

// Frames of at most this width and height get the small-frame final stage.
constexpr int kSmallFrameSide = 350;
// Every pixel may serve in a RANSAC sample and be overwritten: |-2| >= 0.5 and -2 < 0.5.
constexpr float kSampleEverywhere = -2.0f;

// Refuses an empty flow, a flow whose width or height differs from the frame's, and a flow with
// more than one channel; the frame's own channel count is not compared.
bool SameSize(const ImageF& flow, const ImageB& frame) {
  return !flow.Empty() && flow.Width() == frame.Width() && flow.Height() == frame.Height() &&
         flow.Channels() == 1;
}

}  // namespace

bool EstimateFlowSegmentSeeded(const ImageB& img1, const ImageB& img2,
                               const FirstFlowEstimator& first_flow,
                               const SegmentSeededOptions& options, ImageF& u, ImageF& v,
                               ImageF& outU, ImageF& outV) {
  const char* const name = options.name;
  if (!CheckLevelFrames(img1, img2, name)) return false;

  // The first flow stays in its own pictures; the seeds are written into copies of it.
  ImageF first_u, first_v;
  // The callback reports its own failure, so no second message is printed here.
  if (!first_flow(first_u, first_v)) return false;
  if (!SameSize(first_u, img1) || !SameSize(first_v, img1)) {
    std::cerr << name << ": the first estimator returned no flow of the frames' size" << std::endl;
    return false;
  }
  // The clones take every write of the seeding and refinement, so first_u and first_v can still be
  // handed back unchanged in u and v.
  ImageF seeded_u = first_u.Clone();
  ImageF seeded_v = first_v.Clone();

  {
    // The braces bound labels and patches to the segmentation; the patch list is freed right after
    // the affine fitting has used it.
    ImageI labels;
    SegPatchList patches;
    if (!SegmentIntoPatches(img1, labels, patches, options.min_region, options.spatial_bandwidth,
                            options.range_bandwidth)) {
      return false;
    }
    ImageF confidence(img1.Width(), img1.Height(), 1);
    confidence.Mat().setTo(kSampleEverywhere);
    // With force off, a segment whose fit is not accepted keeps the first flow's values in the
    // copy.
    FitAffineMotionPerSegment(patches, seeded_u, seeded_v, confidence, /*force=*/false,
                              options.seed);
    FreeSegPatchList(patches);
  }

  // Small frames: twice the smoothness and one iteration (the first flow kept the given ones).
  PlainEstimatorOptions final_stage = options.refinement;
  // Both sides must be within the limit: 350 x 350 gets wt_smooth doubled (13 becomes 26) and one
  // iteration, while 351 x 350 or 350 x 351 keeps the given weight and iterations.
  if (img1.Width() <= kSmallFrameSide && img1.Height() <= kSmallFrameSide) {
    final_stage.wt_smooth *= 2;
    final_stage.iterations = 1;
  }
  // One level: the full-resolution frames. The step may re-point the flow handles.
  LevelView level;
  // A counter and level count of 1 describe a single level, the full-resolution frames themselves.
  level.counter = 1;
  level.level_count = 1;
  level.frame1 = img1;
  level.frame2 = img2;
  level.u = seeded_u;
  level.v = seeded_v;
  // A failing step returns before any output is assigned.
  if (!RunPlainLevelStep(level, final_stage)) return false;

  u = first_u;
  v = first_v;
  // The step may re-point level.u and level.v, so the result is read from the view rather than
  // from seeded_u and seeded_v.
  outU = level.u;
  outV = level.v;
  return true;
}

SegmentSeededOptions SegmentSeededPositionalOptions(float wt_color, float wt_grad, float wt_smooth,
                                                    double eps_data, double eps_grad,
                                                    double eps_smooth, int ani, int pass, int med,
                                                    std::optional<uint32_t> seed) {
  SegmentSeededOptions options;
  PlainEstimatorOptions& stage = options.refinement;
  // Both positional front-ends use the warping-iterations step; the segmentation fields keep the
  // struct's defaults.
  stage.step = PlainLevelStep::kWarpingIterations;
  stage.wt_color = wt_color;
  stage.wt_grad = wt_grad;
  stage.wt_smooth = wt_smooth;
  stage.eps_data = eps_data;
  stage.eps_grad = eps_grad;
  stage.eps_smooth = eps_smooth;
  stage.ani = ani;
  stage.iterations = pass;
  stage.median = med;
  options.seed = seed;
  return options;
}

bool EstimateFlowSegmentSeeded(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                               ImageF& outU, ImageF& outV, float ratio, float wt_color,
                               float wt_grad, float wt_smooth, double eps_data, double eps_grad,
                               double eps_smooth, int ani, int pass, int med,
                               std::optional<uint32_t> seed) {
  // The lambda captures by reference, which holds because it runs only inside this call.
  return EstimateFlowSegmentSeeded(
      img1, img2,
      [&](ImageF& first_u, ImageF& first_v) {
        return EstimateFlowCoarseToFine(img1, img2, first_u, first_v, ratio, wt_color, wt_grad,
                                        wt_smooth, eps_data, eps_grad, eps_smooth, ani, pass, med);
      },
      SegmentSeededPositionalOptions(wt_color, wt_grad, wt_smooth, eps_data, eps_grad, eps_smooth,
                                     ani, pass, med, seed),
      u, v, outU, outV);
}

bool EstimateFlowSegmentSeededFusion(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                     ImageF& outU, ImageF& outV, float ratio, float wt_color,
                                     float wt_grad, float wt_smooth, float wt_fuse, int omode,
                                     int imode, double eps_data, double eps_grad, double eps_smooth,
                                     int ani, int pass, int med, int umin, int umax, int vmin,
                                     int vmax, std::optional<uint32_t> seed,
                                     const std::string& dump_folder) {
  SegmentSeededOptions options = SegmentSeededPositionalOptions(
      wt_color, wt_grad, wt_smooth, eps_data, eps_grad, eps_smooth, ani, pass, med, seed);
  // Frame and size refusals then name the fusion variant in their messages.
  options.name = "EstimateFlowSegmentSeededFusion";
  return EstimateFlowSegmentSeeded(
      img1, img2,
      [&](ImageF& first_u, ImageF& first_v) {
        return EstimateFlowFusionExperiment(img1, img2, first_u, first_v, ratio, wt_color, wt_grad,
                                            wt_smooth, wt_fuse, omode, imode, eps_data, eps_grad,
                                            eps_smooth, ani, pass, med, umin, umax, vmin, vmax,
                                            dump_folder);
      },
      options, u, v, outU, outV);
}
