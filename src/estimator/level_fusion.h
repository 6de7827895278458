// The candidate and fusion steps that stand in the middle of every level of the fusion
// estimator, and the initial patch flow they draw on.
#pragma once

#include "estimator/fusion_options.h"
#include "estimator/level_state.h"
#include "foundation/image.h"
#include "fusion/translation_candidates.h"
#include "variational/level_records.h"

// Fills `patch_flow` (zeroed, img1's size) with the initial patch nearest-neighbour flow of the
// full frames, refined with the pair's weights. False after a message when the frames are refused.
[[nodiscard]] bool ComputeInitialPatchFlow(const ImageB& img1, const ImageB& img2,
                                           const EstimatorWeights& weights, FlowField& patch_flow);

// The candidate flows of a level, in fusion order. On the finest level when the candidate mode
// uses translations: the translations of feature matches and of the flow histogram (the zero
// motion first) within +-`range`, a duplicate from the pattern test, the corner candidates (when
// `corners` is on and the pattern test did not fire), every candidate refined in mode
// kTranslationsAllRefined; with the patch-flow modes the initial patch flow (resized to the
// levels below the finest); last, the current flow (u, v) itself, shared. Refinements run
// `pass_after` iterations with the isotropic smoothness (a copy of `params`). False after the
// message of a failed refinement.
[[nodiscard]] bool BuildLevelCandidates(LevelState& level, const SolverParams& params,
                                        const FlowField& patch_flow, const ImageF& u,
                                        const ImageF& v, const FusionEstimatorOptions& options,
                                        CandidateFlowList& list);

// What the pattern test found.
enum class PatternOutcome {
  kNoMatch,  // no k found two candidates; the corner candidates stay on
  kFired,    // a candidate was listed once more; the corner candidates are off
  kFailed,   // a refinement failed (after its message)
};

// The pattern test on the finest level's translation candidates: for k = 0..7, every candidate
// (of the list as it stood when k began) sitting at pattern translation A[k] or B[k] at pixel
// (0, 0) is refined with `pass_after` iterations, and one still at A[k] afterwards is remembered
// (the index carries over between k, starting at 0). When a k finds two or more such candidates,
// the remembered one is listed once more (sharing its pictures) and the test has fired.
PatternOutcome RunPatternTest(LevelState& level, const SolverParams& params,
                              CandidateFlowList& list, int pass_after);

// Corner candidates: the mean flow of each 55 x 55 corner window (top-left, bottom-left,
// top-right, bottom-right; a pixel belongs to the first window it fits; sums divided by 3025
// always) whose summed deviation from its mean is below 1512.5 becomes a constant candidate,
// refined by one warping iteration, unless an earlier corner, qualified or not, has the same
// mean rounded half away from zero. False after the message of a failed refinement.
[[nodiscard]] bool AddCornerCandidates(LevelState& level, const SolverParams& params,
                                       const ImageF& u, const ImageF& v, CandidateFlowList& list);

// The larger of the u span and the v span of the flow, with the running extremes starting at 0.
float MotionRange(const ImageF& u, const ImageF& v);

// Fuses the candidates into (u, v) (at most two sweeps in random order, starting from the current
// flow) and applies a 3 x 3 median; on the finest level, when the flow spans more than 20 pixels,
// pixels that the forward-mapping test marks occluded and whose targets stay inside get their
// pre-fusion flow back. A list holding only the current flow changes nothing.
void FuseLevelCandidates(LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v,
                         int ani);

// Gathers the candidate flows of the level (ending with the current flow itself) and fuses them
// into (u, v); a level whose only candidate is the current flow skips the fusion. False after the
// message of a failed step.
[[nodiscard]] bool RunCandidateAndFusionSteps(LevelState& level, const SolverParams& params,
                                              const FlowField& patch_flow, ImageF& u, ImageF& v,
                                              const FusionEstimatorOptions& options);
