/*
 * Builds the stages of the study pipelines: each factory returns a table row whose lambda captures
 * a shared StudyState and does one step for the current pair of frames. A pair's run begins with
 * StartPairStage, which zeroes the flows, and later stages fill and read the flows, cost maps and
 * weight images in that state. The usual data path runs from estimated or read flows to smoothed
 * single-term costs, then to per-pixel or single-term weights, then to estimator runs and
 * refinements of `left`. Every stage returns false only to abandon the pair. It stores the flow to
 * write or score in its FlowField argument, or leaves that argument alone to produce nothing.
 */
#include "experiments/study_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <utility>

#include "foundation/debug_display.h"
#include "foundation/input_files.h"
#include "foundation/sampling.h"
#include "foundation/warping.h"
#include "fusion/cost_maps.h"
#include "variational/warping_iterations.h"

namespace {

// Ratio passed unchanged to every estimator call below, with the epsilons, passed-on float and
// anisotropy flag that follow.
constexpr float kRatio = 1.7f;
constexpr double kEpsData = 0.1, kEpsGradient = 0.1, kEpsSmooth = 0.01;
constexpr float kPassedOn = 0.0f;
constexpr int kAnisotropic = 1;
// Smoothness weight shared by the baseline runs and the smooth image of state.chosen.
constexpr double kStudySmoothness = 12.0;

// The gradient term fits a pixel better: its cost scaled by 1 / s (extended precision) is below
// the brightness cost. Ties and NaN count for the brightness term.
bool GradientFitsBetter(float brightness_cost, float gradient_cost) {
  // Example: brightness 1.0 and gradient 1.4 give 1.4 / 1.4142135 ≈ 0.98995, which is below 1.0,
  // so the gradient term wins.
  return static_cast<long double>(gradient_cost) / StudyRootTwo() < brightness_cost;
}

// sqrt of (a^2 + b^2): the sum in single precision, the root in double, stored as single.
float FloatDistance(float a, float b) {
  // Example: (3, 4) sums to 25 and returns 5.
  const float sum = a * a + b * b;
  return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}

// The pair's working size: the enlarged frames' or the sequence's.
cv::Size WorkSize(const StudyState& state, const PairContext& pair) {
  // Follows Frame1, so with use_enlarged set the size comes from the enlarged frame and not from
  // the sequence.
  return {state.Frame1(pair).Width(), state.Frame1(pair).Height()};
}

// Three RefineLevelFixedPoint calls of one outer iteration, each continuing from the last.
bool RefineThreeTimes(StudyState& state, const PairContext& pair, const WeightImages& weights) {
  // Always refines state.left, whatever flow the caller means; each call continues from the U and
  // V the previous one left.
  FlowField& flow = state.left;
  for (int i = 0; i < 3; ++i) {
    if (!RefineLevelFixedPoint(state.Frame1(pair), state.Frame2(pair), flow.U, flow.V, weights.data,
                               weights.gradient, weights.smooth, kEpsData, kEpsGradient, kEpsSmooth,
                               static_cast<int32_t>(kPassedOn), kAnisotropic, 0, 1, 0, 0)) {
      // Stops at the first refusal, so left may already hold one or two refinements.
      return false;
    }
  }
  return true;
}

// The stored-candidate estimators leave both outputs empty when they refuse (after their message):
// the stage then abandons the pair instead of writing or scoring nothing as a result.
bool EstimateGiven(StudyState& state, const PairContext& pair, const FlowField& flow) {
  const cv::Size size = WorkSize(state, pair);
  // Only U's size is compared against the working size; V is checked only for being non-empty.
  if (!flow.U.Empty() && !flow.V.Empty() && flow.U.Width() == size.width &&
      flow.U.Height() == size.height) {
    state.MarkFilled(&StudyState::left);
    return true;
  }
  std::fprintf(stderr, "%s: pair %d of %s abandoned: the estimator gave no flow\n",
               state.harness.c_str(), pair.k, pair.seq.name.c_str());
  return false;
}

}  // namespace

// Every derived value below divides by this single-precision s, not by the exact root, so the
// double variants carry the rounding of s.
float StudyRootTwo() { return static_cast<float>(std::sqrt(2.0)); }
double StudyHalfOverRootTwo() { return 0.5 / StudyRootTwo(); }
float StudyHalfOverRootTwoFloat() { return static_cast<float>(0.5 / StudyRootTwo()); }
double StudyOneOverRootTwo() { return 1.0 / StudyRootTwo(); }
// The division happens in long double and is rounded to float only once, at the end.
float StudyOneOverRootTwoFloat() { return static_cast<float>(1.0L / StudyRootTwo()); }

bool StudyState::IsUnread(FlowMember member) const {
  // unread is a small set kept in a vector; lookup is linear.
  return std::find(unread.begin(), unread.end(), member) != unread.end();
}

void StudyState::MarkUnread(FlowMember member) {
  // Skips duplicates, so a member appears at most once.
  if (!IsUnread(member)) unread.push_back(member);
}

void StudyState::MarkFilled(FlowMember member) {
  // Erase-remove drops every copy and does nothing when the member is absent.
  unread.erase(std::remove(unread.begin(), unread.end(), member), unread.end());
}

const ImageB& StudyState::Frame1(const PairContext& pair) const {
  // With use_enlarged, enlarged needs at least k + 2 entries, because Frame2 reads index k + 1.
  return use_enlarged ? enlarged[pair.k] : pair.Frame1();
}

const ImageB& StudyState::Frame2(const PairContext& pair) const {
  return use_enlarged ? enlarged[pair.k + 1] : pair.Frame2();
}

DatasetHarness StudyHarness(const std::string& name, int sequence_position,
                            std::vector<std::string> reports, bool timed) {
  DatasetHarness harness;
  harness.name = name;
  harness.sequence_position = sequence_position;
  // Computed before the move below, while reports still holds the caller's list.
  harness.stage_report = !reports.empty();
  harness.reports = std::move(reports);
  harness.timed = timed;
  return harness;
}

bool HasStudyEstimators(const std::string& harness, const StudyEstimators& e, bool baseline,
                        bool fixed_point, bool stored, bool traced) {
  // One row per estimator: whether the pipeline needs it and whether it is set.
  const struct {
    bool needed, set;
    const char* name;
  } needs[] = {{baseline, static_cast<bool>(e.baseline), "baseline"},
               {fixed_point, static_cast<bool>(e.fixed_point), "fixed-point"},
               {stored, static_cast<bool>(e.stored_candidates), "stored-candidate"},
               {traced, static_cast<bool>(e.stored_candidates_traced), "traced stored-candidate"}};
  for (const auto& need : needs) {
    // Reports only the first missing estimator, in table order, and then returns.
    if (need.needed && !need.set) {
      std::fprintf(stderr, "%s: the %s estimator is not given\n", harness.c_str(), need.name);
      return false;
    }
  }
  return true;
}

void StopSequence(const StudyState& state, DatasetSequence& seq, const std::string& why) {
  std::fprintf(stderr, "%s: sequence %s stopped: %s\n", state.harness.c_str(), seq.name.c_str(),
               why.c_str());
  seq.stopped = true;
}

void BoxMean5(ImageF& map) {
  // Normalised box filter with a centred anchor, applied in place; BORDER_REPLICATE repeats edge
  // pixels, so the borders are not darkened.
  cv::blur(map.Mat(), map.Mat(), cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REPLICATE);
}

void RunStudyBaseline(const StudyEstimators& e, const ImageB& frame1, const ImageB& frame2,
                      FlowField& flow, double wt_color, double wt_grad, double wt_smooth, int pass,
                      int unread) {
  // Thin wrapper that fills in the shared constants around the caller's weights, pass and unread
  // integer.
  e.baseline(frame1, frame2, flow.U, flow.V, kRatio, wt_color, wt_grad, wt_smooth, kEpsData,
             kEpsGradient, kEpsSmooth, kPassedOn, kAnisotropic, 0, pass, unread, 0, 0);
}

void RunStudyFixedPoint(const StudyEstimators& e, const ImageB& frame1, const ImageB& frame2,
                        FlowField& flow, const ImageF& data_weight, const ImageF& gradient_weight,
                        const ImageF& smooth_weight, int pass, int unread) {
  e.fixed_point(frame1, frame2, flow.U, flow.V, kRatio, data_weight, gradient_weight, smooth_weight,
                kEpsData, kEpsGradient, kEpsSmooth, kPassedOn, kAnisotropic, 0, pass, unread, 0);
}

FlowField AverageForwardBackward(const FlowField& forward, const FlowField& backward) {
  // Reads backward rows at the same y and x as forward, so backward must be at least as large as
  // forward.
  const int w = forward.U.Width(), h = forward.U.Height();
  FlowField averaged{ImageF(w, h), ImageF(w, h)};
  for (int y = 0; y < h; ++y) {
    const float* fu = forward.U.Row(y);
    const float* fv = forward.V.Row(y);
    const float* bu = backward.U.Row(y);
    const float* bv = backward.V.Row(y);
    float* au = averaged.U.Row(y);
    float* av = averaged.V.Row(y);
    for (int x = 0; x < w; ++x) {
      const float u = fu[x], v = fv[x];
      const float tx = static_cast<float>(x) + u, ty = static_cast<float>(y) + v;
      // ub and vb start at 0 before the bicubic samples are written into them.
      float ub = 0.0f, vb = 0.0f;
      SampleBicubicAlt(backward.U, tx, ty, &ub);
      SampleBicubicAlt(backward.V, tx, ty, &vb);
      // Forward and backward flow agree when the backward flow at the target cancels the forward
      // one; the average then uses the backward flow at the pixel itself.
      if (FloatDistance(ub + u, vb + v) < 0.1) {
        // Example: with u = 2, a sampled ub = -2.05 and a distance of 0.05, this gives (2 - bu[x])
        // * 0.5; if bu[x] = -2, the result is 2.
        au[x] = static_cast<float>((u - bu[x]) * 0.5);
        av[x] = static_cast<float>((v - bv[x]) * 0.5);
      }
    }
  }
  return averaged;
}

HarnessStage StudyStage(std::function<bool(const PairContext&, FlowField&)> run,
                        std::string write_piece, std::string score_name, StageScore score) {
  return {std::move(run), std::move(write_piece), std::move(score_name), score};
}

HarnessStage StartPairStage(const StudyStatePtr& state) {
  // The FlowField argument is ignored, so this stage neither writes nor scores anything.
  return StudyStage([state](const PairContext& pair, FlowField&) {
    const cv::Size size = WorkSize(*state, pair);
    // averaged is not reset here; MotionRangeStage rebuilds it whole. The cost maps and weight
    // images are also kept until their stages refill them.
    for (FlowField* flow :
         {&state->left, &state->right, &state->intensity, &state->gradient, &state->meanfield}) {
      *flow = {ImageF(size.width, size.height), ImageF(size.width, size.height)};
    }
    state->unread.clear();
    return true;
  });
}

HarnessStage ReadStage(const StudyStatePtr& state, const std::string& piece, FlowMember member,
                       const std::string& score_name, StageScore score, const std::string& suffix) {
  return StudyStage(
      [state, piece, member, suffix](const PairContext& pair, FlowField& flow) {
        // Plain concatenation, with no separator added: folder "d", piece "/flow", k 3 and suffix
        // "" give "d/flow_frm3.flo".
        const std::string path =
            pair.seq.folder + piece + "_frm" + std::to_string(pair.k) + suffix + ".flo";
        // Applies the member pointer, so this stage reads into the state flow that the pipeline
        // names.
        FlowField& target = (*state).*member;
        // A missing file is expected when its pipeline has not run: one message, no reader's.
        std::string problem;
        // problem is filled only when the path is not a regular file; otherwise the message says
        // "unreadable".
        const bool regular = IsRegularFile(path, &problem);
        const StoredFlow read =
            regular ? ReadStoredFlow(path, pair.seq.width, pair.seq.height, target.U, target.V)
                    : StoredFlow::kUnreadable;
        // A flow of the wrong size abandons the pair instead of going on.
        if (read == StoredFlow::kWrongSize) return false;
        if (read == StoredFlow::kUnreadable) {
          std::fprintf(stderr, "%s: pair %d of %s goes on without %s (%s)\n",
                       state->harness.c_str(), pair.k, pair.seq.name.c_str(), path.c_str(),
                       regular ? "unreadable" : problem.c_str());
          pair.seq.NoteRefusal();
          state->MarkUnread(member);
          // The pair continues, and flow is left untouched so that nothing is scored under this
          // label.
          return true;
        }
        state->MarkFilled(member);
        // The stage's flow is a copy of the state member; later stages keep working on the member.
        flow = target;
        return true;
      },
      "", score_name, score);
}

HarnessStage ScoreStage(const StudyStatePtr& state, FlowMember member, const std::string& name,
                        StageScore score) {
  return StudyStage(
      [state, member](const PairContext&, FlowField& flow) {
        // When the member is unread, flow stays as the harness passed it, so nothing is scored for
        // it.
        if (!state->IsUnread(member)) flow = (*state).*member;
        return true;
      },
      "", name, score);
}

HarnessStage BaselineStage(const StudyStatePtr& state, const std::string& piece, FlowMember member,
                           double wt_color, double wt_grad, int pass, int unread, bool backward) {
  return StudyStage(
      [=](const PairContext& pair, FlowField& flow) {
        FlowField& target = (*state).*member;
        // With backward set, the frames swap, so the flow runs from frame 2 to frame 1, as `right`
        // needs for AverageForwardBackward.
        const ImageB& first = backward ? state->Frame2(pair) : state->Frame1(pair);
        const ImageB& second = backward ? state->Frame1(pair) : state->Frame2(pair);
        // The estimator writes into the state member in place; the stage then copies the result
        // out.
        RunStudyBaseline(state->estimators, first, second, target, wt_color, wt_grad,
                         kStudySmoothness, pass, unread);
        state->MarkFilled(member);
        flow = target;
        return true;
      },
      piece);
}

HarnessStage MotionRangeStage(const StudyStatePtr& state, const std::string& piece) {
  return StudyStage(
      [state](const PairContext&, FlowField& flow) {
        // Needs left as the forward flow and right as the backward flow from earlier stages of the
        // same pair.
        state->averaged = AverageForwardBackward(state->left, state->right);
        MotionRange& r = state->range;
        // Writes the four bounds into state.range, which StoredCandidateStage later passes to its
        // estimator.
        PrintMotionRange({state->averaged.U}, {state->averaged.V}, &r.u_lower, &r.u_upper,
                         &r.v_lower, &r.v_upper);
        flow = state->averaged;
        return true;
      },
      piece);
}

HarnessStage SingleTermCostsStage(const StudyStatePtr& state) {
  return StudyStage([state](const PairContext& pair, FlowField&) {
    const cv::Size size = WorkSize(*state, pair);
    // Each ComputeCostMapsFromImages call makes both maps, so scratch takes the one not wanted
    // from each call.
    ImageF scratch(size.width, size.height);
    state->brightness_cost = ImageF(size.width, size.height);
    state->gradient_cost = ImageF(size.width, size.height);
    const ImageB& f1 = state->Frame1(pair);
    const ImageB& f2 = state->Frame2(pair);
    // The first call keeps the brightness cost of the intensity flow, and the second keeps the
    // gradient cost of the gradient flow.
    ComputeCostMapsFromImages(f1, f2, state->intensity.U, state->intensity.V,
                              state->brightness_cost, scratch, 0, 0);
    ComputeCostMapsFromImages(f1, f2, state->gradient.U, state->gradient.V, scratch,
                              state->gradient_cost, 0, 0);
    BoxMean5(state->brightness_cost);
    BoxMean5(state->gradient_cost);
    return true;
  });
}

HarnessStage ChosenWeightsStage(const StudyStatePtr& state) {
  return StudyStage([state](const PairContext& pair, FlowField&) {
    const cv::Size size = WorkSize(*state, pair);
    WeightImages& chosen = state->chosen;
    chosen.data = ImageF(size.width, size.height);
    chosen.gradient = ImageF(size.width, size.height);
    chosen.smooth = FilledImage(size.width, size.height, kStudySmoothness);
    // An empty fuse image; StoredCandidateStage passes smooth as the fusion weight instead.
    chosen.fuse = ImageF();
    const float s = StudyRootTwo();
    for (int y = 0; y < size.height; ++y) {
      const float* iu = state->intensity.U.Row(y);
      const float* iv = state->intensity.V.Row(y);
      const float* gu = state->gradient.U.Row(y);
      const float* gv = state->gradient.V.Row(y);
      // These rows come from SingleTermCostsStage, which must have run for this pair at the
      // working size.
      const float* b = state->brightness_cost.Row(y);
      const float* g = state->gradient_cost.Row(y);
      float* data = chosen.data.Row(y);
      float* grad = chosen.gradient.Row(y);
      for (int x = 0; x < size.width; ++x) {
        // Where the two single-term flows agree both terms count half; elsewhere the term whose
        // own flow fits better takes the whole weight.
        const bool agree = FloatDistance(iu[x] - gu[x], iv[x] - gv[x]) < 0.1f;
        const float c = agree ? 0.5f : (GradientFitsBetter(b[x], g[x]) ? 0.0f : 1.0f);
        data[x] = c;
        // Examples: c = 0.5 gives 0.5 / s ≈ 0.35355; c = 0 gives ≈ 0.70711; c = 1 gives 0.
        grad[x] = static_cast<float>((1.0L - c) / s);
      }
    }
    return true;
  });
}

HarnessStage ConstraintStage(const StudyStatePtr& state, float smooth, float fuse) {
  return StudyStage([state, smooth, fuse](const PairContext& pair, FlowField&) {
    const cv::Size size = WorkSize(*state, pair);
    int64_t gradient_count = 0, intensity_count = 0;
    for (int y = 0; y < size.height; ++y) {
      const float* b = state->brightness_cost.Row(y);
      const float* g = state->gradient_cost.Row(y);
      for (int x = 0; x < size.width; ++x) {
        if (GradientFitsBetter(b[x], g[x])) {
          ++gradient_count;
        } else {
          ++intensity_count;
        }
      }
    }
    // Strictly greater, so a tie (50 of 100 pixels each) picks the intensity term.
    const bool gradient = gradient_count > intensity_count;
    std::cout << (gradient ? "# Gradient Constraint #\n" : "# Intensity Constraint #\n");
    state->constraint = gradient ? DataConstraint::kGradient : DataConstraint::kIntensity;
    WeightImages& w = state->constrained;
    w.data = FilledImage(size.width, size.height, gradient ? 0.0f : 1.0f);
    w.gradient = FilledImage(size.width, size.height, gradient ? StudyOneOverRootTwoFloat() : 0.0f);
    w.smooth = FilledImage(size.width, size.height, smooth);
    // Unlike state.chosen, this constrained set carries a fusion weight image.
    w.fuse = FilledImage(size.width, size.height, fuse);
    return true;
  });
}

HarnessStage FixedPointStage(const StudyStatePtr& state, const std::string& piece, int pass,
                             int unread, StageScore score) {
  return StudyStage(
      [state, pass, unread](const PairContext& pair, FlowField& flow) {
        // Uses the per-pixel weights of ChosenWeightsStage, so that stage must come first.
        const WeightImages& w = state->chosen;
        RunStudyFixedPoint(state->estimators, state->Frame1(pair), state->Frame2(pair), state->left,
                           w.data, w.gradient, w.smooth, pass, unread);
        state->MarkFilled(&StudyState::left);
        flow = state->left;
        return true;
      },
      piece, "ROBUSTDATA", score);
}

HarnessStage TracedStoredCandidateStage(const StudyStatePtr& state) {
  return StudyStage(
      [state](const PairContext& pair, FlowField& flow) {
        const std::string folder = pair.seq.folder + "/proposals";
        std::error_code error;
        // The error_code overload never throws; an existing folder is not an error.
        std::filesystem::create_directories(folder, error);
        if (error) {
          StopSequence(*state, pair.seq,
                       "the candidate folder " + folder + " cannot be made: " + error.message());
          return false;
        }
        const std::string prefix = folder + "/";
        FlowField& left = state->left;
        // The mask takes the size of the incoming left flow and marks where it leads outside the
        // image.
        ImageF mask(left.U.Width(), left.U.Height());
        MarkOutOfImageSupport(left.U, left.V, mask);
        const WeightImages& w = state->constrained;
        state->estimators.stored_candidates_traced(
            state->Frame1(pair), state->Frame2(pair), left.U, left.V, mask, kRatio, w.data,
            w.gradient, w.smooth, w.fuse, kEpsData, kEpsGradient, kEpsSmooth, kPassedOn,
            kAnisotropic, 0, 3, 0, 0, 0, 0, 0, 0, 0, prefix.c_str());
        if (!EstimateGiven(*state, pair, left)) return false;
        flow = left;
        return true;
      },
      "/[cvpr10][svdml]flow", "SVDML", StageScore::kAngularAndEndpoint);
}

HarnessStage StoredCandidateStage(const StudyStatePtr& state, int mode, StageScore score) {
  return StudyStage(
      [state, mode](const PairContext& pair, FlowField& flow) {
        FlowField& left = state->left;
        const WeightImages& w = state->chosen;
        const MotionRange& r = state->range;
        state->estimators.stored_candidates(
            state->Frame1(pair), state->Frame2(pair), left.U, left.V, kRatio, w.data, w.gradient,
            w.smooth, w.smooth, kEpsData, kEpsGradient, kEpsSmooth, kPassedOn, kAnisotropic, 0, 3,
            mode, 0, r.u_lower, r.u_upper, r.v_lower, r.v_upper, 0, nullptr);
        // Refuses when the estimator left left empty or at another size.
        if (!EstimateGiven(*state, pair, left)) return false;
        flow = left;
        return true;
      },
      "/[svdml]flow", "SVDML", score);
}

HarnessStage BlendingWeightStage(const StudyStatePtr& state) {
  return StudyStage([state](const PairContext& pair, FlowField&) {
    const cv::Size size = WorkSize(*state, pair);
    ImageF brightness(size.width, size.height), gradient(size.width, size.height);
    ComputeCostMapsFromImages(state->Frame1(pair), state->Frame2(pair), state->left.U,
                              state->left.V, brightness, gradient, 0, 0);
    for (ImageF* map : {&brightness, &gradient}) {
      // A Size of (0, 0) lets OpenCV derive the kernel size from sigma 1.
      cv::GaussianBlur(map->Mat(), map->Mat(), cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE);
    }
    // weight = 1 / (1 + exp(5 (Cb - Cg / s))): near 1 where the brightness cost is clearly the
    // smaller one, 0.5 where the scaled costs are equal.
    const float s = StudyRootTwo();
    ImageB picture(size.width, size.height, 1);
    for (int y = 0; y < size.height; ++y) {
      const float* b = brightness.Row(y);
      const float* g = gradient.Row(y);
      uint8_t* out = picture.Row(y);
      for (int x = 0; x < size.width; ++x) {
        // Examples: b = g / s gives t = 0, e = 1 and weight 0.5, stored as 128; a much smaller b
        // drives e toward 0 and the weight to 255.
        const float t = static_cast<float>((b[x] - g[x] / s) * 5.0);
        const float e = static_cast<float>(std::exp(static_cast<double>(t)));
        const float weight = static_cast<float>(1.0 / (1.0 + e));
        out[x] = static_cast<uint8_t>(static_cast<int>(weight * 255.0 + 0.5) & 0xff);
      }
    }
    const std::string path = pair.seq.folder + "/[alphamap].jpg";
    if (!picture.Save(path)) {
      std::fprintf(stderr, "%s: could not write %s\n", state->harness.c_str(), path.c_str());
      // A failed save is recorded on the sequence, but the pair still goes on.
      pair.seq.NoteRefusal();
    }
    return true;
  });
}

HarnessStage RefinementStage(const StudyStatePtr& state, const std::string& piece,
                             WeightMember weights, float smooth, const std::string& score_name,
                             StageScore score) {
  return StudyStage(
      [state, weights, smooth](const PairContext& pair, FlowField& flow) {
        const cv::Size size = WorkSize(*state, pair);
        // The chosen WeightImages set is changed in the state, so its new smooth image stays for
        // later stages.
        WeightImages& w = (*state).*weights;
        // The smooth image is refilled at the working size before each refinement, whatever it
        // held before.
        w.smooth = FilledImage(size.width, size.height, smooth);
        if (!RefineThreeTimes(*state, pair, w)) return false;
        state->MarkFilled(&StudyState::left);
        flow = state->left;
        return true;
      },
      piece, score_name, score);
}

HarnessStage OcclusionStage(const StudyStatePtr& state, const std::string& piece, float smooth,
                            FlowMember second) {
  return StudyStage(
      [state, smooth, second](const PairContext& pair, FlowField& flow) {
        const cv::Size size = WorkSize(*state, pair);
        const FlowField& other = (*state).*second;
        ImageF occlusion(size.width, size.height);
        MarkOccludedFromSplat(state->Frame1(pair), state->Frame2(pair), state->left.U,
                              state->left.V, other.U, other.V, occlusion, 0, 0.5f,
                              StudyHalfOverRootTwoFloat(), smooth, 0);
        // Occluded pixels lose their data terms; the smoothness term shapes their flow.
        WeightImages& w = state->constrained;
        for (int y = 0; y < size.height; ++y) {
          const float* occ = occlusion.Row(y);
          float* data = w.data.Row(y);
          float* grad = w.gradient.Row(y);
          for (int x = 0; x < size.width; ++x) {
            // Example: an occlusion of 0.25 turns a data weight of 1 into 0.75; full occlusion
            // gives 0.
            const long double visible = 1.0L - occ[x];
            data[x] = static_cast<float>(data[x] * visible);
            grad[x] = static_cast<float>(grad[x] * visible);
          }
        }
        w.smooth = FilledImage(size.width, size.height, smooth);
        if (!RefineThreeTimes(*state, pair, w)) return false;
        state->MarkFilled(&StudyState::left);
        flow = state->left;
        return true;
      },
      piece, "FINAL", StageScore::kAngularAndEndpoint);
}

HarnessStage WarpStage(const StudyStatePtr& state, const std::string& suffix) {
  return StudyStage([state, suffix](const PairContext& pair, FlowField&) {
    // The writer's result goes to the sequence's NoteRefusal, and the stage returns true either
    // way, so the pair continues.
    pair.seq.NoteRefusal(WriteWarpedFrame(pair.seq, pair.k, state->left.U, state->left.V, suffix));
    return true;
  });
}

HarnessStage ShowStage(const StudyStatePtr& state) {
  return StudyStage([state](const PairContext&, FlowField&) {
    // Shows `left` as the chain of stages left it, at this point in the table.
    ShowColorCodedFlow(state->left.U, state->left.V, -1.0f);
    return true;
  });
}
