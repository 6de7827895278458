// Per-level working state of the fusion estimator and the steps that share it.
#pragma once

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

  // Creates the seven zeroed maps of w x h.
  void AllocateMaps(int w, int h);

  // Remakes the out-of-frame mask from (u, v): 1 where the target leaves the level, then the
  // 9 x 9 box mean (replicated border).
  void MarkOutOfFrame(const ImageF& u, const ImageF& v);

  // Remakes the out-of-frame mask from (u, v) (targets leaving the level, 9 x 9 box mean) and
  // sets the data, gradient and smoothness weights (and the fusion weight with `with_fuse`);
  // where the blurred mask exceeds `weighting.mask_threshold` the data and gradient weights are
  // divided by `weighting.divisor` and, with `scale_structure`, the structure tensor of the record
  // is multiplied by 0.25.
  void Weigh(const ImageF& u, const ImageF& v, const EstimatorWeights& weights, bool with_fuse,
             bool scale_structure);
};

// One run of warping iterations on a level, each: (with `reweigh`) Weigh without the fusion
// weight, one linearisation and multigrid update without clamp, HandleOcclusions with
// `occlusion` when `handle_occlusions`, and a `median` x `median` median of u and v when `median`
// is 3 or more.
struct WarpingPassOptions {
  int count = 0;
  bool reweigh = false;
  bool handle_occlusions = false;
  OcclusionMode occlusion = OcclusionMode::kNone;
  int median = 3;
};

// Runs the passes of `options` on (u, v) with the level's records and weight maps. False after
// the failing step's message.
[[nodiscard]] bool RunWarpingPasses(LevelState& level, const SolverParams& params, ImageF& u,
                                    ImageF& v, const EstimatorWeights& weights,
                                    const WarpingPassOptions& options);
