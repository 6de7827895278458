// Per-level working state of the fusion estimator and the steps that share it.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"

// The four weights of one frame pair, as the caller passed them.
struct EstimatorWeights {
  float color;   // brightness-constancy data term
  float grad;    // gradient-constancy data term
  float smooth;  // smoothness of the continuous refinement
  float fuse;    // smoothness of the discrete fusion
};

// Resizes the flow (src_u, src_v) bilinearly into the pictures of (u, v), which keep their size,
// and scales u by the width ratio and v by the height ratio (ratios of the integer sizes).
void ResizeFlowInto(const ImageF& src_u, const ImageF& src_v, ImageF& u, ImageF& v);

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

  // Creates the seven zeroed maps of w x h.
  void AllocateMaps(int w, int h);

  // Remakes the out-of-frame mask from (u, v) (targets leaving the level, 9 x 9 box mean) and
  // sets the data, gradient and smoothness weights (and the fusion weight with `with_fuse`);
  // where the blurred mask exceeds 0.5 the data and gradient weights are divided by 100 and, with
  // `scale_structure`, the structure tensor of the record is multiplied by 0.25.
  void Weigh(const ImageF& u, const ImageF& v, const EstimatorWeights& weights, bool with_fuse,
             bool scale_structure);
};
