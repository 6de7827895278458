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

// How the finest level's translation candidates are tested against the fixed pattern
// translations (A[k], B[k] at pixel (0, 0)).
enum class PatternRule {
  // Eight pairs; a k that finds two candidates lists the remembered one once more and switches
  // the corner candidates off.
  kDuplicateOnTwo,
  // First pair only; two found switch the corners off and add a constant (4, -6) after them.
  kFixedAfterCornersOnTwo,
  // First pair only; a constant (4, -6) follows the corners when any candidate held (4, -6)
  // before its refinement; the corners stay on.
  kFixedWhenHeld,
  // First pair only; the candidates found are refined and nothing else happens.
  kRefineOnly,
  // No pattern test.
  kNone,
};

// How the patch flow becomes a candidate.
enum class PatchCandidateRule {
  kSharedOnFinest,        // every level; shared on the finest, resized and scaled below it
  kCopyOnEveryLevel,      // every level, always a resized and scaled copy
  kRefinedOnFinest,       // finest level of a pyramid of two or more levels only: resized, median
                          // filtered, refined
  kRefinedBelowCoarsest,  // as kRefinedOnFinest on every level but the coarsest
};

// What BuildLevelCandidates gathers. The defaults are the main estimator's.
struct LevelCandidateOptions {
  bool translations = false;  // finest level: matches, histogram, pattern test, corners
  bool translations_on_every_level = false;
  float umin = -100, umax = 100, vmin = -100, vmax = 100;  // translation window
  int refine_count = 4;  // iterations of the pattern and refine-every refinements
  int median = 3;        // median window of every candidate refinement
  PatternRule pattern = PatternRule::kDuplicateOnTwo;
  bool refine_every = false;            // every translation candidate refined
  bool keep_origin_on_coarsest = true;  // ... except one at (0, 0) on the coarsest level
  // Refine every candidate after the corner step with the level's own smoothness (else before
  // it, with the isotropic smoothness of the translation step).
  bool refine_every_after_corners = false;
  bool corners = true;
  int corner_refine_count = 1;
  bool corner_pattern_translation = false;  // see CornerCandidateOptions
  bool trace_corners = false;
  // Before the patch flow: a constant (4, -6) scaled by the level's size ratios to the patch
  // flow, given one warping iteration below the coarsest level.
  bool fixed_translation = false;
  bool patch_flow = false;
  PatchCandidateRule patch = PatchCandidateRule::kSharedOnFinest;
};

// A translation window as the callers pass it, in whole pixels of the finest level.
struct TranslationWindow {
  int umin = 0, umax = 0, vmin = 0, vmax = 0;
};

// The window itself, or (-50, 50, -50, 50) when all four bounds are 0.
TranslationWindow DefaultedWindow(const TranslationWindow& window);

// Sets the window of `options` for a level of w x h whose finest level is w0 x h0: the u bounds
// times w / w0, the v bounds times h / h0 (computed from the original bounds on every level).
void SetLevelWindow(const TranslationWindow& window, int w, int h, int w0, int h0,
                    LevelCandidateOptions& options);

// The main estimator's candidate options.
LevelCandidateOptions MainLevelCandidates(const FusionEstimatorOptions& options);

// The candidate flows of a level, in fusion order. On the finest level when `options` use
// translations: the translations of feature matches and of the flow histogram (the zero motion
// first) within the window, what the pattern rule adds, the corner candidates, every candidate
// refined with `refine_every`; with `patch_flow` the patch flow as its rule says; last, the
// current flow (u, v) itself, shared. The translation step refines with the isotropic smoothness
// (a copy of `params`). False after the message of a failed refinement.
[[nodiscard]] bool BuildLevelCandidates(LevelState& level, const SolverParams& params,
                                        const FlowField& patch_flow, const ImageF& u,
                                        const ImageF& v, const LevelCandidateOptions& options,
                                        CandidateFlowList& list);

// The main estimator's candidates (MainLevelCandidates of `options`).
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

// What a pattern test under any rule found.
struct PatternResult {
  PatternOutcome outcome = PatternOutcome::kNoMatch;
  bool corners_off = false;          // the rule switches the corner candidates off
  bool fixed_after_corners = false;  // the rule adds a constant (4, -6) after the corners
};

// The pattern test under `rule`; refinements run `count` iterations with a `median` window.
PatternResult RunPatternTest(LevelState& level, const SolverParams& params, CandidateFlowList& list,
                             PatternRule rule, int count, int median);

// Variations of the corner step. The defaults are the main estimator's.
struct CornerCandidateOptions {
  int refine_count = 1;  // iterations of each corner candidate's refinement
  int median = 3;        // their median window
  // A corner that is no duplicate and whose rounded mean is (3, -6) also adds a constant
  // (4, -6) candidate, whatever its deviation (a corner above the deviation limit is never
  // tested for a duplicate).
  bool pattern_translation = false;
  // Before its tests each corner prints its deviation sum, then "mean_u  mean_v"; "Here" comes
  // before refining a corner candidate, "4-6" before refining the (4, -6) one.
  bool trace = false;
};

// Corner candidates: the mean flow of each 55 x 55 corner window (top-left, bottom-left,
// top-right, bottom-right; a pixel belongs to the first window it fits; sums divided by 3025
// always) whose summed deviation from its mean is below 1512.5 becomes a constant candidate,
// refined by one warping iteration, unless an earlier corner, qualified or not, has the same
// mean rounded half away from zero. False after the message of a failed refinement.
[[nodiscard]] bool AddCornerCandidates(LevelState& level, const SolverParams& params,
                                       const ImageF& u, const ImageF& v, CandidateFlowList& list,
                                       const CornerCandidateOptions& options = {});

// A constant candidate (cu, cv) of w x h, refined with `count` iterations and a `median` window
// and appended. False after the message of a failed refinement.
[[nodiscard]] bool AddConstantCandidate(LevelState& level, const SolverParams& params, int w, int h,
                                        float cu, float cv, int count, int median,
                                        CandidateFlowList& list);

// The larger of the u span and the v span of the flow, with the running extremes starting at 0.
float MotionRange(const ImageF& u, const ImageF& v);

// Where the pre-fusion flow is restored after the fusion.
enum class RestoreMaskSource {
  // ComputeForwardMappingOcclusion (no blur, threshold 3, cap 9) into the occlusion mask.
  kForwardMapping,
  // ComputeForwardMappingOcclusionAlt (sigma 3) measure at least 3, box-blurred 9 x 9, above 0.5.
  kForwardMappingAlt,
  // ComputeSplatOcclusionMap into the occlusion mask, box-blurred 9 x 9, above 0.5.
  kSplat,
};

// The flow before the fusion and its motion range.
struct PreFusionFlow {
  ImageF u, v;  // deep copies
  float motion_range = 0;
};

// Deep copies of (u, v) and their MotionRange.
PreFusionFlow CopyPreFusionFlow(const ImageF& u, const ImageF& v);

// Remakes the out-of-frame mask (targets leaving the level, 9 x 9 box mean) and writes the
// restore mask: 1 where the `source` test marks the pixel occluded and the blurred mask is below
// 0.5, else 0.
void PrepareRestoreMask(LevelState& level, const ImageF& u, const ImageF& v,
                        RestoreMaskSource source);

// u, v := the pre-fusion flow wherever the restore mask is above 0.5.
void RestorePreFusionFlow(const LevelState& level, const PreFusionFlow& pre, ImageF& u, ImageF& v);

// FuseCandidateFlows starting from the current flow (at most two sweeps, random order, with the
// level's second-weighting maps; `out_of_frame` > 0 penalises targets leaving the level), then a
// `median` x `median` median when `median` is 3 or more.
void FuseIntoCurrentFlow(LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v,
                         int ani, int median, int out_of_frame);

// Fuses the candidates into (u, v) (at most two sweeps in random order, starting from the current
// flow) and applies a 3 x 3 median; on the finest level, when the flow spans more than 20 pixels,
// pixels that the forward-mapping test marks occluded and whose targets stay inside get their
// pre-fusion flow back. A list holding only the current flow changes nothing.
void FuseLevelCandidates(LevelState& level, const CandidateFlowList& list, ImageF& u, ImageF& v,
                         int ani);
