// The study pipelines as tables of the stages of study_stages.h.
#include "experiments/study_pipelines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <opencv2/imgproc.hpp>

#include "experiments/study_stages.h"
#include "foundation/error_measures.h"
#include "foundation/memory_budget.h"
#include "foundation/sampling.h"
#include "fusion/fusion_experiments.h"

namespace {

// Report file shared by five harnesses: Method1, Method2, Method2Occlusion, AllStages and
// SparseMatch.
constexpr char kDiscreteReport[] = "[reports_discrete]reports_error.txt";

// Each harness gets one shared state. Every stage closure built from it captures the same pointer,
// so the stages of one harness hand flows to each other through its fields. The harness name
// stored here is also the prefix of the stages' messages.
StudyStatePtr NewState(const std::string& harness, const StudyEstimators& estimators) {
  auto state = std::make_shared<StudyState>();
  state->harness = harness;
  state->estimators = estimators;
  return state;
}

// Moves the stages of `more` to the end of `stages` and keeps their order, so the order of the
// builders below is the order of the chain.
void Append(std::vector<HarnessStage>& stages, std::vector<HarnessStage> more) {
  for (HarnessStage& stage : more) stages.push_back(std::move(stage));
}

// Scores the intensity and gradient flows as INTENSITY and GRADIENT (angular). Its four callers
// add it only after stages that fill both fields.
std::vector<HarnessStage> SingleTermScores(const StudyStatePtr& state) {
  return {ScoreStage(state, &StudyState::intensity, "INTENSITY", StageScore::kAngular),
          ScoreStage(state, &StudyState::gradient, "GRADIENT", StageScore::kAngular)};
}

// Combined forward and backward flows, their motion range, the two single-term flows and the
// chosen weights, all estimated (combination and all-stages pipelines).
std::vector<HarnessStage> CombinationEstimates(const StudyStatePtr& state, int pass) {
  // Computed once and given to both combine stages, so the left and right estimates use the same
  // value.
  const double half = StudyHalfOverRootTwo();
  // The left flow is scored as COMBINED and used for the motion range before the mid_i and mid_g
  // stages run. Those stages write the intensity and gradient fields, not left, so the combined
  // flow stays in left for the later stages.
  std::vector<HarnessStage> stages = {
      StartPairStage(state),
      BaselineStage(state, StagePiece("combine_left"), &StudyState::left, 0.5, half, pass, 0),
      BaselineStage(state, StagePiece("combine_right"), &StudyState::right, 0.5, half, pass, 0,
                    true),
      ScoreStage(state, &StudyState::left, "COMBINED", StageScore::kAngular),
      MotionRangeStage(state),
      BaselineStage(state, StagePiece("mid_i"), &StudyState::intensity, 1.0, 0.0, pass, 0),
      BaselineStage(state, StagePiece("mid_g"), &StudyState::gradient, 0.0, StudyOneOverRootTwo(),
                    pass, 0)};
  // The single-term scores come after both baseline estimates that fill the fields they score.
  Append(stages, SingleTermScores(state));
  // The costs stage comes before the chosen-weights stage, which chooses per-pixel weights from
  // those costs (see the header).
  Append(stages, {SingleTermCostsStage(state), ChosenWeightsStage(state)});
  return stages;
}

// The same flows read back from the files of those pipelines, up to the single-term costs
// (Method1 and sparse-match pipelines).
std::vector<HarnessStage> StoredCombinationReads(const StudyStatePtr& state) {
  // Stage for stage the same chain as CombinationEstimates, with ReadStage under the same
  // StagePiece names, so the files written by the combination pipelines are the ones read. It
  // stops before ChosenWeightsStage: SparseMatchHarness adds that stage and Method1Harness does
  // not.
  std::vector<HarnessStage> stages = {
      StartPairStage(state),
      ReadStage(state, StagePiece("combine_left"), &StudyState::left),
      ReadStage(state, StagePiece("combine_right"), &StudyState::right),
      ScoreStage(state, &StudyState::left, "COMBINED", StageScore::kAngular),
      MotionRangeStage(state),
      ReadStage(state, StagePiece("mid_i"), &StudyState::intensity),
      ReadStage(state, StagePiece("mid_g"), &StudyState::gradient)};
  // Scored after both single-term flows are read, as in the estimating chain.
  Append(stages, SingleTermScores(state));
  // The costs are computed from the flows read back.
  stages.push_back(SingleTermCostsStage(state));
  return stages;
}

// The Method2 pipelines up to the data-term choice: the single-term flows estimated or read.
std::vector<HarnessStage> Method2Front(const StudyStatePtr& state, bool estimate) {
  // `estimate` is true only for Method2Harness. Method2OcclusionHarness passes false and reads the
  // mid_i and mid_g files under the same StagePiece names.
  std::vector<HarnessStage> stages = {StartPairStage(state)};
  // Pass 3 with last argument 0, as in AllStagesHarness, so both chains estimate these two flows
  // with the same arguments.
  if (estimate) {
    Append(stages,
           {BaselineStage(state, StagePiece("mid_i"), &StudyState::intensity, 1.0, 0.0, 3, 0),
            BaselineStage(state, StagePiece("mid_g"), &StudyState::gradient, 0.0,
                          StudyOneOverRootTwo(), 3, 0)});
  } else {
    // When they are read, the read flows fill the same fields the baseline stages would have
    // filled, so the rest of the front is shared.
    Append(stages, {ReadStage(state, StagePiece("mid_i"), &StudyState::intensity),
                    ReadStage(state, StagePiece("mid_g"), &StudyState::gradient)});
  }
  // Scored after both branches, so the estimated and the read flows get the same score lines.
  Append(stages, SingleTermScores(state));
  // ConstraintStage(12, 2) is the same call AllStagesHarness makes. Method1Harness uses (6, 0).
  Append(stages, {SingleTermCostsStage(state), ConstraintStage(state, 12.0f, 2.0f)});
  return stages;
}

// Written by RefinementStage in Method2Harness and AllStagesHarness, and read back by ReadStage in
// Method2OcclusionHarness.
const char kMethod2Continuous[] = "/[cvpr][Method2][robust_continuous]flow";
// Output label of OcclusionStage in both Method2OcclusionHarness and AllStagesHarness.
const char kMethod2Occlusion[] = "/[cvpr][Method2][OCCL]flow";
// Label passed to the first WarpStage, before any occlusion stage has run.
const char kNoOcclusionWarp[] = "_final_noocc_intensity";
// Label passed to the WarpStage that follows OcclusionStage.
const char kOcclusionWarp[] = "_final_occ_intensity";

// The grid fusion's time grows with proposals x pixels. Measured on an 8-core machine (all cores,
// under other load): 0.55 s per proposal at 584 x 388, for 49 and for 121 proposals (2.4 s per
// million proposal-pixels), and 4.3 to 5.4 ms per proposal at 64 x 48 (1.4 to 1.8 s per million;
// all 12,065 proposals that keep a pixel inside such a frame took 52 s). 100 million
// proposal-pixels are thus about 4 minutes: 441 proposals (u and v within +-10) at 584 x 388.
constexpr double kMaxProposalPixels = 100e6;
// Only used for the minute estimates in the abandonment message. The limit itself is
// kMaxProposalPixels. Example: 441 proposals at 584 x 388 are 99,927,072 proposal-pixels, about
// 4.0 minutes.
constexpr double kSecondsPerMillionProposalPixels = 2.4;

// A constant motion of `side` pixels or more along an axis moves every pixel of the frame outside
// it, so the proposals of one axis are cut to -(side - 1) .. side - 1; a range inside that is
// left as it is. False when a range that holds proposals lies wholly outside; an empty range is
// left to the fusion, which refuses it.
bool CutToFrame(int side, int32_t* lower, int32_t* upper) {
  // An empty range is returned as true untouched. Otherwise, for side 64 the range -70 .. 10
  // becomes -63 .. 10, while -70 .. -65 becomes -63 .. -65, which is empty and returns false.
  if (*lower > *upper) return true;
  *lower = std::max(*lower, -(side - 1));
  *upper = std::min(*upper, side - 1);
  return *lower <= *upper;
}

// Fusion of every constant proposal of the pair's motion range, in steps of one pixel, starting
// from one of the proposals. The range is first cut to the motions that keep a pixel inside the
// frame; a pair whose proposals would still take more than a few minutes is abandoned.
HarnessStage ProposalGridFusionStage(const StudyStatePtr& state) {
  return StudyStage(
      [state](const PairContext& pair, FlowField& flow) {
        // u is cut against the width and v against the height.
        const int w = pair.seq.width, h = pair.seq.height;
        const MotionRange& range = state->range;
        // Cuts go into a copy, so `range` keeps the original bounds for the messages and for the
        // comparison below.
        MotionRange r = range;
        const char* harness = state->harness.c_str();
        // The && short-circuits: if u lies wholly outside, v is not cut. The message then prints
        // only the original range.
        const bool inside =
            CutToFrame(w, &r.u_lower, &r.u_upper) && CutToFrame(h, &r.v_lower, &r.v_upper);
        // An abandoned pair returns false without touching left.
        if (!inside) {
          std::fprintf(stderr,
                       "%s: pair %d of %s abandoned: the motion range u = %d .. %d, v = %d .. %d "
                       "moves every pixel outside the %d x %d frame\n",
                       harness, pair.k, pair.seq.name.c_str(), range.u_lower, range.u_upper,
                       range.v_lower, range.v_upper, w, h);
          return false;
        }
        // A message is printed only when some bound actually changed.
        if (r.u_lower != range.u_lower || r.u_upper != range.u_upper ||
            r.v_lower != range.v_lower || r.v_upper != range.v_upper) {
          std::fprintf(stderr,
                       "%s: pair %d of %s: proposals cut to u = %d .. %d, v = %d .. %d (a motion "
                       "beyond the %d x %d frame moves every pixel outside it)\n",
                       harness, pair.k, pair.seq.name.c_str(), r.u_lower, r.u_upper, r.v_lower,
                       r.v_upper, w, h);
        }
        // Counted in double: an empty range gives a count of 0 or less, refused by the fusion.
        const double proposals = (static_cast<double>(r.u_upper) - r.u_lower + 1) *
                                 (static_cast<double>(r.v_upper) - r.v_lower + 1);
        // Example: at 64 x 48 the range cut to -63 .. 63 by -47 .. 47 gives 127 x 95 = 12,065
        // proposals and 37,063,680 proposal-pixels, so it runs. At 584 x 388, 23 x 21 = 483
        // proposals are 109.4 million proposal-pixels and the pair is abandoned.
        if (proposals * w * h > kMaxProposalPixels) {
          // For the 483-proposal example: 109.44 x 2.4 / 60 is about 4.4 minutes. The message also
          // prints floor(100e6 / 226,592) = 441 as the largest count that fits.
          const double minutes = proposals * w * h * 1e-6 * kSecondsPerMillionProposalPixels / 60;
          std::fprintf(stderr,
                       "%s: pair %d of %s abandoned: %.0f proposals (u = %d .. %d, v = %d .. %d) "
                       "on %d x %d frames would fuse for about %.0f minutes; at most %.0f "
                       "proposals fit in about %.0f minutes at this size\n",
                       harness, pair.k, pair.seq.name.c_str(), proposals, r.u_lower, r.u_upper,
                       r.v_lower, r.v_upper, w, h, minutes,
                       std::floor(kMaxProposalPixels / (static_cast<double>(w) * h)),
                       kMaxProposalPixels * 1e-6 * kSecondsPerMillionProposalPixels / 60);
          return false;
        }
        // The fusion is given state->left's U and V by reference, which hold the combine_left flow
        // read earlier in this chain. It is given the cut bounds with a step of 1.0 on each axis.
        FlowField& left = state->left;
        if (!FuseStoredProposalsGrid(pair.Frame1(), pair.Frame2(), left.U, left.V, r.u_lower,
                                     r.u_upper, 1.0, r.v_lower, r.v_upper, 1.0, 0.5,
                                     StudyHalfOverRootTwo(), 12.0, 1, 1, 0, nullptr)) {
          // If the fusion fails, left is not marked as filled and the pair's chain stops here.
          return false;
        }
        // Marked as filled only after a successful fusion. The copy into `flow` is what this stage
        // hands back.
        state->MarkFilled(&StudyState::left);
        flow = left;
        return true;
      },
      StagePiece("robust_continuous_discrete"));
}

// Angular (10 per degree) and endpoint (128 per pixel) error pictures of the fused flow.
HarnessStage ErrorPicturesStage(const StudyStatePtr& state) {
  return StudyStage([state](const PairContext& pair, FlowField&) {
    const DatasetSequence& seq = pair.seq;
    const int k = pair.k;
    // A pair beyond the gt_u list gets no pictures. This stage still returns true, so the pair is
    // not counted as abandoned here.
    if (k >= static_cast<int>(seq.gt_u.size())) return true;
    const int w = seq.width, h = seq.height;
    const ImageF& gu = seq.gt_u[k];
    // A shorter gt_v list gives a default ImageF in its place, so the size check below decides
    // whether the pair gets pictures.
    const ImageF& gv = k < static_cast<int>(seq.gt_v.size()) ? seq.gt_v[k] : ImageF();
    // Any ground-truth picture not of the frame size is noted as a refusal. The stage still
    // returns true and writes no pictures.
    if (gu.Width() != w || gu.Height() != h || gv.Width() != w || gv.Height() != h) {
      std::fprintf(stderr, "%s: ground truth of pair %d in %s is not of the frame size\n",
                   state->harness.c_str(), k, seq.name.c_str());
      pair.seq.NoteRefusal();
      return true;
    }
    // Both buffers are made once and overwritten by each of the two measures.
    ImageF error_map(w, h);
    ImageB picture(w, h, 1);
    const struct {
      bool angular;
      float scale;
      const char* measure;
    } pictures[] = {{true, 10.0f, "AAE"}, {false, 128.0f, "EPE"}};
    // The AAE picture is made first, then the EPE picture, each from the same fused flow.
    for (const auto& p : pictures) {
      const FlowField& fused = state->left;
      // The averages these calls return are not used. Only the per-pixel error_map they fill is
      // used.
      if (p.angular) {
        (void)AverageAngularError(fused.U, fused.V, gu, gv, error_map);
      } else {
        (void)AverageEndpointError(fused.U, fused.V, gu, gv, error_map);
      }
      // Example: an angular error of 2.5 degrees becomes 25, and an endpoint error of 0.5 pixel
      // becomes 64.
      FloatToByteScaled(error_map, picture, p.scale);
      // Example: for k = 3 the AAE path is folder +
      // "/[AAE][robust_continuous_discrete]flow_frm3.pgm".
      const std::string path = seq.folder + "/[" + p.measure + "][robust_continuous_discrete]flow" +
                               "_frm" + std::to_string(k) + ".pgm";
      // A failed save is noted as a refusal, and the loop still goes on to the EPE picture.
      if (!picture.Save(path)) {
        std::fprintf(stderr, "%s: could not write %s\n", state->harness.c_str(), path.c_str());
        pair.seq.NoteRefusal();
      }
    }
    // The last stage of its chain. It always returns true, so a pair is never abandoned here.
    return true;
  });
}

// Occluded pixels (the forward-mapping holes of the backward flow, by fusion labelling) get their
// flow filled from visible neighbours.
HarnessStage OcclusionFillStage(const StudyStatePtr& state) {
  // The fusion fills `occlusion`, and FillOccludedFlow then reads it, so the two calls must run in
  // this order. The fusion also updates left in place from the right flow.
  return StudyStage(
      [state](const PairContext& pair, FlowField& flow) {
        FlowField& left = state->left;
        const FlowField& right = state->right;
        ImageF occlusion(pair.seq.width, pair.seq.height);
        if (!FuseFlowWithProposalOcclusionAware(pair.Frame1(), pair.Frame2(), left.U, left.V,
                                                right.U, right.V, occlusion, 1, 0.5f,
                                                StudyHalfOverRootTwoFloat(), 12.0f, 0) ||
            !FillOccludedFlow(pair.Frame1(), left.U, left.V, occlusion)) {
          // Either failure returns before MarkFilled, so the stage reports failure and left is not
          // marked as filled.
          return false;
        }
        state->MarkFilled(&StudyState::left);
        flow = left;
        return true;
      },
      StagePiece("fill_occlusion"), "OCCLFILL", StageScore::kAngular);
}

// Frames enlarged to (int)(2 w + 0.5) x (int)(2 h + 0.5) by cubic interpolation, with the
// console lines around it.
bool EnlargeFrames(StudyState& state, const DatasetSequence& seq) {
  const ImageB& first = seq.frames[0];
  // For integer sizes this is exactly twice the size. Example: 584 x 388 becomes 1168 x 776.
  const int w = static_cast<int>(2.0f * static_cast<float>(first.Width()) + 0.5f);
  const int h = static_cast<int>(2.0f * static_cast<float>(first.Height()) + 0.5f);
  // The memory check comes before any allocation. On failure nothing is enlarged and prepare
  // returns false.
  if (!CheckEstimateMemory(w, h, state.harness.c_str())) return false;
  std::cout << "##########" << w << " " << h << "\n";
  // Indices follow seq.frames, so enlarged[i] is frame i. Empty frames stay empty.
  state.enlarged.assign(seq.frames.size(), ImageB());
  for (std::size_t i = 0; i < seq.frames.size(); ++i) {
    if (seq.frames[i].Empty()) continue;
    // Every enlarged frame takes the first frame's channel count.
    state.enlarged[i] = ImageB(w, h, first.Channels());
    cv::resize(seq.frames[i].Mat(), state.enlarged[i].Mat(), state.enlarged[i].Mat().size(), 0, 0,
               cv::INTER_CUBIC);
  }
  std::cout << "##########\n";
  return true;
}

// An enlarged flow brought back to the frame size for scoring: cubic reduction, values scaled by
// the size ratio.
FlowField ReduceToFrameSize(const PairContext& pair, const FlowField& flow) {
  const int w = pair.seq.width, h = pair.seq.height;
  // Example: an enlarged flow 1168 wide for a 584-wide frame gives scale_x = 0.5, so a motion of 3
  // enlarged pixels becomes 1.5.
  const double scale_x = 1.0 / (static_cast<float>(flow.U.Width()) / static_cast<float>(w));
  const double scale_y = 1.0 / (static_cast<float>(flow.U.Height()) / static_cast<float>(h));
  FlowField reduced{ImageF(w, h), ImageF(w, h)};
  cv::resize(flow.U.Mat(), reduced.U.Mat(), reduced.U.Mat().size(), 0, 0, cv::INTER_CUBIC);
  cv::resize(flow.V.Mat(), reduced.V.Mat(), reduced.V.Mat().size(), 0, 0, cv::INTER_CUBIC);
  // Depth -1 keeps the float type. The values are scaled in place after the resize.
  reduced.U.Mat().convertTo(reduced.U.Mat(), -1, scale_x);
  reduced.V.Mat().convertTo(reduced.V.Mat(), -1, scale_y);
  return reduced;
}

}  // namespace

// The only harness that sets use_enlarged, a prepare step and score_flow. Its flows stay at twice
// the frame size while only the scores are reduced.
DatasetHarness CombinationHarness(const StudyEstimators& estimators) {
  const StudyStatePtr state = NewState("RunCombinationPipeline", estimators);
  state->use_enlarged = true;
  // Position -1 means every sequence, as for SparseMatchHarness.
  DatasetHarness harness =
      StudyHarness(state->harness, -1, {"[reports_imageup_final2]reports_error.txt"}, true);
  harness.prepare = [state](DatasetSequence& seq) { return EnlargeFrames(*state, seq); };
  harness.score_flow = ReduceToFrameSize;
  // Pass 1 here, and pass 3 in AllStagesHarness.
  harness.stages = CombinationEstimates(state, 1);
  // Appended after the chosen weights are set by the last stage of CombinationEstimates.
  harness.stages.push_back(
      FixedPointStage(state, StagePiece("robust_dataterm"), 1, 0, StageScore::kAngular));
  return harness;
}

DatasetHarness Method1Harness() {
  // No estimators are passed. Its StudyEstimators stays default-constructed.
  const StudyStatePtr state = NewState("RunMethod1Pipeline", {});
  // Position 5 is the sixth sequence.
  DatasetHarness harness = StudyHarness(state->harness, 5, {kDiscreteReport}, true);
  harness.stages = StoredCombinationReads(state);
  // The discrete flow is read into left after ROBUSTDATA, so DIS-CON scores the discrete flow.
  // Refinement then starts from the constrained field.
  Append(harness.stages,
         {ConstraintStage(state, 6.0f, 0.0f),
          ReadStage(state, StagePiece("robust_dataterm"), &StudyState::left, "ROBUSTDATA",
                    StageScore::kAngular),
          ReadStage(state, "/[Method1_SINGLE_FINAL2][robust_discrete]flow", &StudyState::left),
          ShowStage(state), ScoreStage(state, &StudyState::left, "DIS-CON", StageScore::kAngular),
          RefinementStage(state, "/[cvpr][Method1][robust_continuous]flow",
                          &StudyState::constrained, 6.0f, "CONTI", StageScore::kAngularAndEndpoint),
          OcclusionStage(state, "/[cvpr][Method1][OCCL]flow", 6.0f, &StudyState::right)});
  return harness;
}

DatasetHarness Method2Harness(const StudyEstimators& estimators) {
  const StudyStatePtr state = NewState("RunMethod2Pipeline", estimators);
  // Position 0 is the first sequence.
  DatasetHarness harness = StudyHarness(state->harness, 0, {kDiscreteReport}, true);
  harness.stages = Method2Front(state, true);
  Append(harness.stages, {TracedStoredCandidateStage(state), BlendingWeightStage(state),
                          RefinementStage(state, kMethod2Continuous, &StudyState::constrained,
                                          12.0f, "CONTI", StageScore::kAngularAndEndpoint),
                          WarpStage(state, kNoOcclusionWarp)});
  return harness;
}

DatasetHarness Method2OcclusionHarness() {
  const StudyStatePtr state = NewState("RunMethod2OcclusionPipeline", {});
  // Position 1 is the second sequence.
  DatasetHarness harness = StudyHarness(state->harness, 1, {kDiscreteReport}, true);
  harness.stages = Method2Front(state, false);
  // The second flow of the occlusion marking is the pair's (zero) right flow: it is not read.
  Append(harness.stages, {ReadStage(state, "/[cvpr10][svdml]flow", &StudyState::left, "SVDML",
                                    StageScore::kAngularAndEndpoint),
                          BlendingWeightStage(state),
                          ReadStage(state, kMethod2Continuous, &StudyState::left, "CONTI",
                                    StageScore::kAngularAndEndpoint),
                          WarpStage(state, kNoOcclusionWarp),
                          OcclusionStage(state, kMethod2Occlusion, 12.0f, &StudyState::right),
                          WarpStage(state, kOcclusionWarp)});
  return harness;
}

DatasetHarness ContinuousDiscreteHarness() {
  const StudyStatePtr state = NewState("RunContinuousDiscretePipeline", {});
  // Position 2 is the third sequence, with no report files.
  DatasetHarness harness = StudyHarness(state->harness, 2, {}, false);
  // Its error pictures are its scores: missing ground truth is named as in the scoring harnesses.
  harness.scored = true;
  // Both combine flows are read before MotionRangeStage. The grid fusion needs state->range, so it
  // must follow that stage, and the error pictures must follow the fusion that fills left.
  harness.stages = {StartPairStage(state),
                    ReadStage(state, StagePiece("combine_left"), &StudyState::left),
                    ReadStage(state, StagePiece("combine_right"), &StudyState::right),
                    MotionRangeStage(state, StagePiece("avgflow")),
                    ProposalGridFusionStage(state),
                    ShowStage(state),
                    ErrorPicturesStage(state)};
  return harness;
}

DatasetHarness AllStagesHarness(const StudyEstimators& estimators) {
  const StudyStatePtr state = NewState("RunAllStagesPipeline", estimators);
  // The same position and report as Method2Harness.
  DatasetHarness harness = StudyHarness(state->harness, 0, {kDiscreteReport}, true);
  // Pass 3, the same pass the Method2 front uses for its baseline stages.
  harness.stages = CombinationEstimates(state, 3);
  // ConstraintStage and the fixed-point stage come before the candidate stages, as the header's
  // chain describes.
  Append(harness.stages,
         {ConstraintStage(state, 12.0f, 2.0f),
          FixedPointStage(state, StagePiece("robust_dataterm"), 3, 0, StageScore::kAngular),
          TracedStoredCandidateStage(state), BlendingWeightStage(state),
          RefinementStage(state, kMethod2Continuous, &StudyState::constrained, 12.0f, "CONTI",
                          StageScore::kAngularAndEndpoint),
          ShowStage(state), WarpStage(state, kNoOcclusionWarp),
          OcclusionStage(state, kMethod2Occlusion, 12.0f, &StudyState::right),
          WarpStage(state, kOcclusionWarp)});
  return harness;
}

DatasetHarness SparseMatchHarness(const StudyEstimators& estimators) {
  const StudyStatePtr state = NewState("RunSparseMatchPipeline", estimators);
  // Position -1 means every sequence.
  DatasetHarness harness = StudyHarness(state->harness, -1, {kDiscreteReport}, true);
  harness.stages = StoredCombinationReads(state);
  Append(harness.stages, {ChosenWeightsStage(state),
                          ReadStage(state, StagePiece("robust_dataterm"), &StudyState::left,
                                    "ROBUSTDATA", StageScore::kAngular),
                          StoredCandidateStage(state, 0, StageScore::kAngularAndEndpoint),
                          RefinementStage(state, StagePiece("svdml_continuous"),
                                          &StudyState::chosen, 12.0f, "", StageScore::kNone)});
  return harness;
}

DatasetHarness BackgroundStudyHarness(const StudyEstimators& estimators) {
  const StudyStatePtr state = NewState("RunBackgroundStudyPipeline", estimators);
  // Position 6 is the seventh sequence, with its own report file.
  DatasetHarness harness =
      StudyHarness(state->harness, 6, {"[reports_all_bg]reports_error.txt"}, false);
  // Every score in this harness is angular.
  const StageScore angular = StageScore::kAngular;
  harness.stages = {
      StartPairStage(state),
      ReadStage(state, StagePiece("combine_left"), &StudyState::left),
      ReadStage(state, StagePiece("combine_right"), &StudyState::right),
      MotionRangeStage(state),
      ScoreStage(state, &StudyState::left, "COMBINED", angular),
      ReadStage(state, StagePiece("dml"), &StudyState::left, "DML", angular, "_dml"),
      BaselineStage(state, StagePiece("mid_i"), &StudyState::intensity, 1.0, 0.0, 3, 1),
      BaselineStage(state, StagePiece("mid_g"), &StudyState::gradient, 0.0, StudyOneOverRootTwo(),
                    3, 1)};
  // The mid estimates here pass 3 and 1, where the other chains pass 3 and 0.
  Append(harness.stages, SingleTermScores(state));
  Append(harness.stages,
         {ReadStage(state, StagePiece("meanfield"), &StudyState::meanfield, "MEANFIELD", angular),
          SingleTermCostsStage(state), ChosenWeightsStage(state),
          FixedPointStage(state, StagePiece("robust_dataterm"), 3, 1, angular),
          ReadStage(state, StagePiece("robust_continuous_discrete"), &StudyState::left, "DIS-CON",
                    angular),
          OcclusionFillStage(state), ScoreStage(state, &StudyState::left, "FINAL-CON", angular),
          StoredCandidateStage(state, 1, angular)});
  return harness;
}

bool RunCombinationPipeline(std::string image_root, std::string gt_root,
                            const StudyEstimators& estimators) {
  // The four flags line up in order with StudyEstimators' fields: here baseline and fixed_point
  // are required.
  if (!HasStudyEstimators("RunCombinationPipeline", estimators, true, true, false, false))
    return false;
  return RunDatasetHarness(image_root, gt_root, CombinationHarness(estimators));
}

bool RunMethod1Pipeline(std::string image_root, std::string gt_root) {
  // Takes no estimators, so there is no estimator check before the run.
  return RunDatasetHarness(image_root, gt_root, Method1Harness());
}

bool RunMethod2Pipeline(std::string image_root, std::string gt_root,
                        const StudyEstimators& estimators) {
  // Requires baseline and stored_candidates_traced.
  if (!HasStudyEstimators("RunMethod2Pipeline", estimators, true, false, false, true)) return false;
  return RunDatasetHarness(image_root, gt_root, Method2Harness(estimators));
}

bool RunMethod2OcclusionPipeline(std::string image_root, std::string gt_root) {
  return RunDatasetHarness(image_root, gt_root, Method2OcclusionHarness());
}

bool RunContinuousDiscretePipeline(std::string image_root, std::string gt_root) {
  return RunDatasetHarness(image_root, gt_root, ContinuousDiscreteHarness());
}

bool RunAllStagesPipeline(std::string image_root, std::string gt_root,
                          const StudyEstimators& estimators) {
  // Requires baseline, fixed_point and stored_candidates_traced.
  if (!HasStudyEstimators("RunAllStagesPipeline", estimators, true, true, false, true))
    return false;
  return RunDatasetHarness(image_root, gt_root, AllStagesHarness(estimators));
}

bool RunSparseMatchPipeline(std::string image_root, std::string gt_root,
                            const StudyEstimators& estimators) {
  // Requires only stored_candidates.
  if (!HasStudyEstimators("RunSparseMatchPipeline", estimators, false, false, true, false))
    return false;
  return RunDatasetHarness(image_root, gt_root, SparseMatchHarness(estimators));
}

bool RunBackgroundStudyPipeline(std::string image_root, std::string gt_root,
                                const StudyEstimators& estimators) {
  // Requires baseline, fixed_point and stored_candidates.
  if (!HasStudyEstimators("RunBackgroundStudyPipeline", estimators, true, true, true, false)) {
    return false;
  }
  return RunDatasetHarness(image_root, gt_root, BackgroundStudyHarness(estimators));
}
