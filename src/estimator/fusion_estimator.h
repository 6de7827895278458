// The coarse-to-fine estimator with candidate fusion that the main entry runs for every pair.
#pragma once

#include <functional>

#include "estimator/coarse_to_fine.h"
#include "estimator/fusion_options.h"
#include "estimator/level_fusion.h"
#include "estimator/level_state.h"
#include "foundation/image.h"

// Estimates the flow of img1 into img2 (8-bit, equal size and channel count, 1 or 3 channels, at
// least 3 x 3) coarse to fine over Gaussian pyramids (ratio 1.7, levels of at least 16 x 16).
// Each level: `pass_before` warping iterations of the variational model, candidate flows
// (`options.candidates`) fused into the current flow by fusion moves, `pass_after` more
// iterations; occlusion handling on the two finest levels; a 3 x 3 median after every iteration.
// Mode kPatchFlowOnly returns the initial patch flow alone.
//
// On success outU and outV share the finest level's u and v (one-channel float, img1's size,
// pixels); their previous pictures are released. Prints "Total Levels: L" and one "Level G/L"
// line per level, coarsest first. Returns false after a message on standard error, leaving
// outU and outV untouched, when the frames are refused or a step fails.
[[nodiscard]] bool EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2,
                                          const FusionEstimatorOptions& options, ImageF& outU,
                                          ImageF& outV);

// The estimator under its positional parameter list: `imode` and `omode` as
// CandidateModeFromInt and OcclusionModeFromInt read them, `corners` non-zero on, `ani` the
// anisotropy; `spare` is never read.
[[nodiscard]] bool EstimateFlowWithFusion(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                          ImageF& outV, float wt_color, float wt_grad,
                                          float wt_smooth, float wt_fuse, int pass_before,
                                          int pass_after, int imode, int omode, int corners,
                                          int ani, float range, int spare);

// The positional parameters (without `spare`) as options.
FusionEstimatorOptions FusionOptionsFromPositional(float wt_color, float wt_grad, float wt_smooth,
                                                   float wt_fuse, int pass_before, int pass_after,
                                                   int imode, int omode, int corners, int ani,
                                                   float range);

// The fusion step of a level: fuses the level's candidate list into (u, v).
using FusionStep =
    std::function<void(LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v)>;

// One level of the fusion estimator as its twins vary it; MainLevelOptions gives the
// estimator's own values.
struct FusionLevelOptions {
  EstimatorWeights weights;
  int pass_before = 4;
  int pass_after = 4;
  OcclusionMode occlusion = OcclusionMode::kNone;  // HandleOcclusions on the two finest levels
  int anisotropy = 1;
  // The estimator's epsilons are single-precision constants widened to double.
  LevelEpsilons eps{0.1f, 0.1f, 0.01f};
  int median = 3;  // median after every iteration; none below 3 (the fusion step has its own)
  LevelCandidateOptions candidates;
  // With `scale_window` the translation window of every level is `window` scaled to the level.
  bool scale_window = false;
  TranslationWindow window;
  // Empty: FuseLevelCandidates (fusion with two or more candidates, restore on the finest level).
  FusionStep fusion_step;
  // "        d. opt." after the level line, "        c. opt. " on a new line after the fusion,
  // a line end at the end of the level.
  bool marks = false;
};

FusionLevelOptions MainLevelOptions(const FusionEstimatorOptions& options);

// One level of the fusion estimator: first weighting, `pass_before` iterations, second
// weighting, candidates, fusion step, `pass_after` reweighted iterations. `patch_flow` is the
// full-size flow of the patch-flow candidates. False after the failing step's message.
[[nodiscard]] bool FusionLevelStep(LevelView& view, const FusionLevelOptions& options,
                                   const FlowField& patch_flow);
