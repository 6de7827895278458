// Per-level working state of the fusion estimator and the steps that share it.
#pragma once

#include "estimator/coarse_to_fine.h"
#include "estimator/fusion_options.h"
#include "foundation/image.h"
#include "variational/level_records.h"

// Where targets leave the level, the data weights are lowered: at pixels whose blurred
// out-of-frame mask is above `mask_threshold` (strictly) they are divided by `divisor`. The fusion
// estimators use 0.5; the plain coarse-to-fine ones 0.9.
struct OutOfFrameWeighting {
  float mask_threshold = 0.5f;
  float divisor = 100.0f;
};

// What one pyramid level of the fusion estimator works on: its frames, records and the seven
// one-channel float maps of the level's size (zero at creation). Released when the level ends.
struct LevelState {
  int counter = 0;      // G: 1 for the coarsest level
  int level_count = 0;  // L
  bool IsFinest() const { return counter == level_count; }

  ImageB frame1;
  ImageB frame2;
  DerivativeSet derivs;
  DataTermRecord record;

  ImageF data_weight;
  ImageF gradient_weight;
  ImageF smooth_weight;
  ImageF fuse_weight;
  ImageF out_of_frame;    // blurred mask of targets leaving the level
  ImageF occlusion_mask;  // forward-mapping occlusion (finest level's fusion step)
  ImageF restore_mask;    // pixels restored to their pre-fusion flow

  OutOfFrameWeighting weighting;
  // Scales the blended gradient weight against the colour weight (the adaptive-smoothness
  // estimator's 1.4f); 1 leaves the blend as it is.
  double blend_gradient_divisor = 1.0;

  // Creates the seven zeroed maps of w x h.
  void AllocateMaps(int w, int h);

  // Remakes the out-of-frame mask from (u, v) (targets leaving the level, 9 x 9 box mean) and
  // sets the data, gradient and smoothness weights (and the fusion weight with `with_fuse`);
  // where the blurred mask exceeds `weighting.mask_threshold` the data and gradient weights are
  // divided by `weighting.divisor` and, with `scale_structure`, the structure tensor of the record
  // is multiplied by 0.25.
  //
  // With a `selection` picture X the data weights are blended first: the data weight is
  // 2 X color and the gradient weight 2 (1 - X) grad / blend_gradient_divisor (the product in
  // float, the quotient in double), before the division.
  void Weigh(const ImageF& u, const ImageF& v, const EstimatorWeights& weights, bool with_fuse,
             bool scale_structure, const ImageF* selection = nullptr);
};

// The occlusion filter that a warping pass applies to the flow.
enum class OcclusionFilter {
  // HandleOcclusions with the pass's mode, on maps of its own.
  kHandleOcclusions,
  // HandleOcclusions with both stages (mode 1) on the level's occlusion and restore maps, which
  // keep the last weights and the motion-boundary mask afterwards.
  kBothStagesOnLevelMaps,
  // Motion boundaries (sigma 3) re-filtered by a weighted median weighted by the complement of
  // the combined occlusion likelihood, then the pixels of the alternative forward-mapping test
  // (sigma 3) weighted by (9 - measure) / 9; the level's restore mask keeps that test's mask.
  kBoundariesThenCollisions,
};

// The three robustness epsilons of a level's data and smoothness terms.
struct LevelEpsilons {
  double data;
  double grad;
  double smooth;
};

// Starts `level` on the driver's level: its counters and frames, the seven zeroed maps of the
// flow's size, and SetUpLevelTerms with `eps` and `ani` into `params` and the level's records.
// False after the set-up's message.
[[nodiscard]] bool StartLevel(const LevelView& view, const LevelEpsilons& eps, int ani,
                              LevelState& level, SolverParams& params);

// One run of warping iterations on a level, each: (with `reweigh`) Weigh without the fusion
// weight, one linearisation and multigrid update without clamp, the occlusion `filter` (with
// `occlusion` as the mode of HandleOcclusions) when `handle_occlusions`, and a `median` x `median`
// median of u and v when `median` is 3 or more.
struct WarpingPassOptions {
  int count = 0;
  bool reweigh = false;
  bool handle_occlusions = false;
  OcclusionMode occlusion = OcclusionMode::kNone;
  OcclusionFilter filter = OcclusionFilter::kHandleOcclusions;
  int median = 3;
};

// Runs the passes of `options` on (u, v) with the level's records and weight maps. False after
// the failing step's message.
[[nodiscard]] bool RunWarpingPasses(LevelState& level, const SolverParams& params, ImageF& u,
                                    ImageF& v, const EstimatorWeights& weights,
                                    const WarpingPassOptions& options);

// The occlusion filter `filter` on (u, v) in place, with the level's frames and maps.
void FilterLevelOcclusions(LevelState& level, ImageF& u, ImageF& v, OcclusionFilter filter,
                           OcclusionMode mode);

// One warping iteration with data weights lowered at occluded pixels: the data and gradient
// weights (blended by `selection` as in Weigh when given) are divided by 100 where the level's
// restore mask is above 0.5; the smoothness weight map is the level's. A `median` x `median`
// median follows when `median` is 3 or more. False after the failing step's message.
[[nodiscard]] bool RunMaskedIteration(LevelState& level, const SolverParams& params, ImageF& u,
                                      ImageF& v, const EstimatorWeights& weights,
                                      const ImageF* selection, int median);
