// The stage pieces the study pipelines (study_pipelines.h) are made of. A pipeline is a table of
// these stages handed to RunDatasetHarness; the stages share one StudyState per run, which holds
// the flows, cost maps and weight images of the current pair.
//
// Values shared by the pipelines: s = sqrtf(2) (1.4142135); the estimators run with ratio 1.7,
// epsilons 0.1, 0.1, 0.01, the passed-on float 0, anisotropic smoothness and no median; the
// fixed-point refinement stage is three RefineLevelFixedPoint calls of one outer iteration each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "experiments/harness_conventions.h"
#include "experiments/study_pipelines.h"
#include "foundation/image.h"

// sqrtf(2) as the pipelines use it, and the weights derived from it.
float StudyRootTwo();               // 1.4142135f
double StudyHalfOverRootTwo();      // 0.5 / s as a double: 0.35355340
float StudyHalfOverRootTwoFloat();  // 0.5 / s in single precision: 0.35355338
double StudyOneOverRootTwo();       // 1 / s as a double: 0.70710679
float StudyOneOverRootTwoFloat();   // 1 / s in single precision: 0.70710677

// Which single data term fits a pair better.
enum class DataConstraint { kGradient = 0, kIntensity = 1 };

struct WeightImages {
  ImageF data, gradient, smooth, fuse;
};

struct MotionRange {
  int32_t u_lower = 0, u_upper = 0, v_lower = 0, v_upper = 0;
};

struct StudyState;
using FlowMember = FlowField StudyState::*;

// What the stages of one pipeline run share.
struct StudyState {
  std::string harness;  // the pipeline's function name, for messages
  StudyEstimators estimators;
  // The frames the stages work on: the sequence's own, or (enlarged) copies made by `prepare`.
  std::vector<ImageB> enlarged;
  bool use_enlarged = false;
  int work_width = 0, work_height = 0;  // size of the pair's flows

  // The current pair's flows: left holds the chain of stage flows, right the backward flow.
  FlowField left, right, intensity, gradient, meanfield, averaged;
  // Box-smoothed brightness cost of the intensity flow and gradient cost of the gradient flow.
  ImageF brightness_cost, gradient_cost;
  WeightImages chosen;       // per-pixel weights c, (1 - c) / s, 12 of the combination study
  WeightImages constrained;  // the weights of the pair's single data term
  DataConstraint constraint = DataConstraint::kIntensity;
  MotionRange range;
  // The flows of this pair whose stored file could not be read: they hold what they held before
  // (zero, or an earlier stage's flow), which is never scored under the stored flow's label.
  std::vector<FlowMember> unread;

  bool IsUnread(FlowMember member) const;
  void MarkUnread(FlowMember member);
  // `member` now holds a flow computed or read for this pair.
  void MarkFilled(FlowMember member);

  const ImageB& Frame1(const PairContext& pair) const;
  const ImageB& Frame2(const PairContext& pair) const;
};
using StudyStatePtr = std::shared_ptr<StudyState>;

using WeightMember = WeightImages StudyState::*;

// A harness named `name` whose stages will share `state` (made by the caller).
DatasetHarness StudyHarness(const std::string& name, int sequence_position,
                            std::vector<std::string> reports, bool timed);

// False, with a message naming what is missing, when a needed estimator is not set.
[[nodiscard]] bool HasStudyEstimators(const std::string& harness, const StudyEstimators& e,
                                      bool baseline, bool fixed_point, bool stored, bool traced);

// Prints "<harness>: sequence <name> stopped: <why>" and marks the sequence stopped.
void StopSequence(const StudyState& state, DatasetSequence& seq, const std::string& why);

// --- Shared computations ---------------------------------------------------------------------

// The normalised 5 x 5 box mean of a one-channel float map, in place (replicated border).
void BoxMean5(ImageF& map);

// The baseline estimator with ratio 1.7, weights (wt_color, wt_grad, wt_smooth), the shared
// epsilons, ani 1, the given pass and unread integer, multigrid type 0 and no median.
void RunStudyBaseline(const StudyEstimators& e, const ImageB& frame1, const ImageB& frame2,
                      FlowField& flow, double wt_color, double wt_grad, double wt_smooth, int pass,
                      int unread);

// The fixed-point estimator with ratio 1.7, the three weight images, the shared epsilons, ani 1,
// the given pass and unread integer and no median.
void RunStudyFixedPoint(const StudyEstimators& e, const ImageB& frame1, const ImageB& frame2,
                        FlowField& flow, const ImageF& data_weight, const ImageF& gradient_weight,
                        const ImageF& smooth_weight, int pass, int unread);

// Averaged flow of a forward and a backward flow on the forward flow's grid: where the backward
// flow sampled (SampleBicubicAlt) at the forward target cancels the forward flow within 0.1
// pixel, (forward - backward) * 0.5 read at the pixel itself; 0 elsewhere.
FlowField AverageForwardBackward(const FlowField& forward, const FlowField& backward);

// --- Stages ----------------------------------------------------------------------------------

// A table row from its parts (no file, no score by default).
HarnessStage StudyStage(std::function<bool(const PairContext&, FlowField&)> run,
                        std::string write_piece = "", std::string score_name = "",
                        StageScore score = StageScore::kNone);
// Each stage's flow is the member it fills (or reads); write_piece and score follow the walk.

// Gives the pair fresh zeroed flows of the working size (none of them unread).
HarnessStage StartPairStage(const StudyStatePtr& state);

// Reads folder + piece + "_frm" + k + suffix + ".flo" into `member`. A missing or unreadable
// file gets one message naming it (the reader's, for a file that exists) and a refusal on the
// sequence; `member` keeps its flow, is marked unread and the stage gives no flow (nothing
// scored), and the pair goes on. A flow of another size than the frames abandons the pair.
HarnessStage ReadStage(const StudyStatePtr& state, const std::string& piece, FlowMember member,
                       const std::string& score_name = "", StageScore score = StageScore::kNone,
                       const std::string& suffix = "");

// Scores `member` (no file), unless it is marked unread.
HarnessStage ScoreStage(const StudyStatePtr& state, FlowMember member, const std::string& name,
                        StageScore score);

// The baseline estimator into `member` with weights (wt_color, wt_grad, 12); `backward` swaps the
// frames. Written under `piece`.
HarnessStage BaselineStage(const StudyStatePtr& state, const std::string& piece, FlowMember member,
                           double wt_color, double wt_grad, int pass, int unread,
                           bool backward = false);

// The averaged flow of left and right, its motion range printed and kept in state.range. The
// stage's flow is the averaged flow (write it by giving a piece).
HarnessStage MotionRangeStage(const StudyStatePtr& state, const std::string& piece = "");

// Brightness cost of the intensity flow, gradient cost of the gradient flow
// (ComputeCostMapsFromImages), both smoothed by the 5 x 5 box mean.
HarnessStage SingleTermCostsStage(const StudyStatePtr& state);

// state.chosen from the smoothed costs and the disagreement of the intensity and gradient flows:
// c = 0.5 where they agree within 0.1 pixel, else 0 where the scaled gradient cost is smaller and
// 1 where it is not; weights c, (1 - c) / s, 12.
HarnessStage ChosenWeightsStage(const StudyStatePtr& state);

// The pair's constraint: the gradient term when more pixels have brightness cost > gradient
// cost / s, else the intensity term, with its console line; state.constrained gets that term's
// weights (intensity 1, 0; gradient 0, 1 / s), smoothness `smooth` and fusion weight `fuse`.
HarnessStage ConstraintStage(const StudyStatePtr& state, float smooth, float fuse);

// The fixed-point estimator into left with state.chosen; written under `piece`, scored.
HarnessStage FixedPointStage(const StudyStatePtr& state, const std::string& piece, int pass,
                             int unread, StageScore score);

// The traced stored-candidate estimator into left with state.constrained, the out-of-image mask
// of the incoming left flow and the candidate folder "proposals/" of the sequence (made when
// missing); written under "/[cvpr10][svdml]flow", scored SVDML with both measures.
HarnessStage TracedStoredCandidateStage(const StudyStatePtr& state);

// The stored-candidate estimator into left with state.chosen (smoothness again as fusion weight),
// over state.range, no candidate folder; written under "/[svdml]flow", scored SVDML.
HarnessStage StoredCandidateStage(const StudyStatePtr& state, int mode, StageScore score);

// The blending weight of the left flow's smoothed matching costs saved as "/[alphamap].jpg".
HarnessStage BlendingWeightStage(const StudyStatePtr& state);

// The fixed-point refinement stage: the smoothness weight of `weights` refilled with `smooth`,
// then three RefineLevelFixedPoint calls on left; written under `piece`, scored.
HarnessStage RefinementStage(const StudyStatePtr& state, const std::string& piece,
                             WeightMember weights, float smooth, const std::string& score_name,
                             StageScore score);

// The occlusion stage: MarkOccludedFromSplat of left (with `second` as the unused second flow),
// the data and gradient weights of state.constrained scaled by (1 - occlusion), smoothness
// `smooth`, then the three refinements; written under `piece`, scored FINAL with both measures.
HarnessStage OcclusionStage(const StudyStatePtr& state, const std::string& piece, float smooth,
                            FlowMember second);

// Frame k + 1 warped back by left, saved as "/warp_" + k + suffix + ".ppm".
HarnessStage WarpStage(const StudyStatePtr& state, const std::string& suffix);

// ShowColorCodedFlow of left (maximum motion -1): a window only when debug windows are on.
HarnessStage ShowStage(const StudyStatePtr& state);
