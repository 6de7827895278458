/*
 * Drives an optical-flow experiment over a dataset. RunDatasetHarness lists the sequence folders
 * under the image root and loads each one's frames and ground truth (LoadSequence). It then either
 * hands the sequence to the harness's own sequence_work or walks its pairs (RunPairLoop,
 * RunPairStages), and finally writes the sequence's reports. Each stage fills a flow, which is
 * written as a ".flo" file and, when the stage scores, scored into the pair's report lines.
 * Problems do not stop the run: they are printed to stderr and recorded on the sequence through
 * NoteRefusal, and a sequence with refusals makes the overall result false.
 */
#include "experiments/harness_conventions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <opencv2/core.hpp>

#include "experiments/harness_outputs.h"
#include "foundation/dataset.h"
#include "foundation/error_measures.h"
#include "foundation/flow_file.h"
#include "foundation/flow_outputs.h"
#include "foundation/frame_sides.h"
#include "foundation/memory_budget.h"
#include "foundation/run_inputs.h"
#include "foundation/sampling.h"
#include "foundation/staged_writes.h"
#include "foundation/warping.h"

namespace {

// An empty image never matches, even when the requested size is 0 x 0.
bool HasSize(const ImageF& image, int w, int h) {
  return !image.Empty() && image.Width() == w && image.Height() == h;
}

// The harness scores its flows against the ground truth.
bool ScoresFlows(const DatasetHarness& harness) {
  // Either the harness-wide flag or a single scoring stage is enough; the result decides whether
  // missing ground truth is worth a warning below.
  return harness.scored ||
         std::any_of(harness.stages.begin(), harness.stages.end(),
                     [](const HarnessStage& stage) { return stage.score != StageScore::kNone; });
}

// Loads the frames, ground truth and size of one sequence and opens its reports. False when the
// sequence is skipped.
bool LoadSequence(const std::string& image_root, const std::string& gt_root,
                  const std::vector<std::string>& gt_names, const DatasetHarness& harness,
                  DatasetSequence& seq) {
  // seq.folder is also where every output of the sequence goes.
  seq.folder = image_root + "/" + seq.name;
  seq.frames = LoadImagesOfFolder(seq.folder, harness.frame_extension);
  // The frames and the ground truth are this run's inputs: no output of it may replace one.
  std::vector<std::string> inputs;
  // The input list is built from the folder listing before any frame is checked, so even frames
  // that fail to load stay protected.
  for (const std::string& name : ListFilesWithExtension(seq.folder, harness.frame_extension)) {
    inputs.push_back(seq.folder + "/" + name);
  }
  // Only the first frame is checked here; the others are checked pair by pair in PairFramesUsable
  // against the size taken from this frame.
  if (seq.frames.empty() || seq.frames[0].Empty()) {
    std::fprintf(stderr, "%s: sequence %s skipped: %s\n", harness.name.c_str(), seq.name.c_str(),
                 seq.frames.empty() ? "no frame" : "its first frame cannot be read");
    return false;
  }
  const int w = seq.frames[0].Width(), h = seq.frames[0].Height();
  // The side and memory checks apply only to harnesses that set estimates.
  if (harness.estimates && (!CheckFrameSides(w, h, "sequence " + seq.name, harness.name.c_str()) ||
                            !CheckEstimateMemory(w, h, harness.name.c_str()))) {
    return false;
  }
  // prepare runs after the size checks but before the reports are opened, so a refusing prepare
  // leaves no report streams.
  if (harness.prepare && !harness.prepare(seq)) return false;

  // clear then resize gives one fresh stream per name in harness.reports, with stream i written to
  // the file named by harness.reports[i].
  seq.reports.clear();
  seq.reports.resize(harness.reports.size());
  if (harness.stage_report) seq.Report() << "Image " << seq.name << "\n";

  // Byte-for-byte match: std::string equality compares every char, case included.
  if (std::find(gt_names.begin(), gt_names.end(), seq.name) != gt_names.end()) {
    // inputs is passed along so the ground-truth files join the frames before the list is
    // registered.
    LoadGroundTruthOfFolder(gt_root + "/" + seq.name, seq.gt_u, seq.gt_v, &inputs);
  }
  RegisterRunInputs(InputFiles(inputs));
  // The sequence still runs and writes its flows; only its scores are missing.
  if (ScoresFlows(harness) && seq.LacksGroundTruth()) {
    std::fprintf(stderr, "%s: sequence %s has no ground truth (no \".flo\" file in %s/%s)\n",
                 harness.name.c_str(), seq.name.c_str(), gt_root.c_str(), seq.name.c_str());
    // The sequence still loads and runs, but the recorded refusal already makes the run's result
    // false.
    seq.NoteRefusal();
  } else if (ScoresFlows(harness) && !harness.sequence_work && seq.ShortOfGroundTruth()) {
    // Ground-truth file k belongs to pair k: the pairs past the last file have none. Their flows
    // are still written; their score lines are missing.
    const int first = static_cast<int>(seq.gt_u.size()), last = seq.PairCount() - 1;
    const std::string pairs =
        first == last ? "pair " + std::to_string(first)
                      : "pairs " + std::to_string(first) + " to " + std::to_string(last);
    std::fprintf(stderr,
                 "%s: sequence %s has no ground truth for %s (%d \".flo\" file%s in %s/%s for "
                 "%d pairs)\n",
                 harness.name.c_str(), seq.name.c_str(), pairs.c_str(), first,
                 first == 1 ? "" : "s", gt_root.c_str(), seq.name.c_str(), seq.PairCount());
    seq.NoteRefusal();
  }
  // width and height are set only once loading succeeds; PairFramesUsable and the scorers compare
  // against them.
  seq.width = seq.frames[0].Width();
  seq.height = seq.frames[0].Height();
  return true;
}

// Runs the stages of pair k; false when a stage abandoned the pair.
bool RunPairStages(const DatasetHarness& harness, const PairContext& pair) {
  DatasetSequence& seq = pair.seq;
  // Stages run in order, each on a fresh flow; a stage returning false abandons the remaining
  // stages of the pair.
  for (const HarnessStage& stage : harness.stages) {
    FlowField flow;
    if (!stage.run(pair, flow)) return false;
    // An empty flow means the stage produced nothing to write or score, which is not a failure.
    if (flow.U.Empty()) continue;
    if (!stage.write_piece.empty()) {
      // A failed write is recorded but does not abandon the pair; later stages still run.
      seq.NoteRefusal(
          WriteHarnessFlow(flow.U, flow.V, StageFlowPath(seq.folder, stage.write_piece, pair.k)));
    }
    if (stage.score != StageScore::kNone) {
      // score_flow changes only the copy that is scored; the ".flo" file written above keeps the
      // stage's own flow.
      const FlowField scored = harness.score_flow ? harness.score_flow(pair, flow) : flow;
      seq.NoteRefusal(ScorePairToReport(pair, stage.score_name, stage.score, scored.U, scored.V));
    }
  }
  return true;
}

// The pair loop; the number of pairs whose stages all ran.
int RunPairLoop(const DatasetHarness& harness, DatasetSequence& seq) {
  const std::time_t start = std::time(nullptr);
  int completed = 0;
  // Every pair, usable or not, gets its blank report line; with 3 frames this gives "Image
  // a\n\n\n" before the time.
  for (int k = 0; k < seq.PairCount(); ++k) {
    PairContext pair{seq, k};
    if (!PairFramesUsable(harness.name, seq, k)) {
      seq.NoteRefusal();
    } else if (RunPairStages(harness, pair)) {
      ++completed;
    } else {
      seq.NoteRefusal();
    }
    // A stopped sequence returns before its blank line and before the running time is written.
    if (seq.stopped) return completed;
    seq.Report() << "\n";
  }
  if (harness.timed) {
    // std::time has whole-second resolution, so short sequences report "Running Time:0s.".
    const int64_t seconds = static_cast<int64_t>(std::time(nullptr) - start);
    seq.Report() << "Running Time:" << seconds << "s.\n";
  }
  return completed;
}

// Writes the sequence's reports unless nothing of it was done; false when one is not written.
bool WriteSequenceReports(const DatasetHarness& harness, DatasetSequence& seq, bool done) {
  // With nothing done the reports are withheld; the result is true only when the harness has no
  // reports to withhold.
  if (!done) {
    if (!harness.reports.empty()) {
      std::fprintf(stderr, "%s: the reports of %s are not written\n", harness.name.c_str(),
                   seq.name.c_str());
    }
    return harness.reports.empty();
  }
  bool written = true;
  for (std::size_t i = 0; i < harness.reports.size(); ++i) {
    // &= keeps writing the remaining reports after one fails.
    written &= WriteReport(SequenceFilePath(seq.folder, harness.reports[i]), seq.reports[i].str());
  }
  return written;
}

}  // namespace

std::ostream& DatasetSequence::Report(std::size_t i) {
  // An index past the opened reports goes to no_report_ instead, so stages may write report lines
  // even when the harness keeps fewer reports.
  return i < reports.size() ? static_cast<std::ostream&>(reports[i]) : no_report_;
}

bool PairFramesUsable(const std::string& caller, const DatasetSequence& seq, int k) {
  // Checks frames k and k+1, so frames must hold index k + 1.
  for (int i = k; i <= k + 1; ++i) {
    const ImageB& frame = seq.frames[i];
    if (frame.Empty() || frame.Width() != seq.width || frame.Height() != seq.height) {
      std::fprintf(stderr, "%s: pair %d of %s skipped: a frame is missing or of another size\n",
                   caller.c_str(), k, seq.name.c_str());
      return false;
    }
  }
  return true;
}

bool RunDatasetHarness(std::string image_root, std::string gt_root, const DatasetHarness& harness) {
  // The root and the folder count go to stdout before any check, even when the root holds no
  // sequence.
  std::cout << image_root << "\n";
  const std::vector<std::string> names = ListSubfolders(image_root);
  std::cout << names.size() << "\n";
  // The ground-truth folder names are listed once and matched by name against each sequence in
  // LoadSequence.
  const std::vector<std::string> gt_names = ListSubfolders(gt_root);
  if (names.empty()) {
    std::fprintf(stderr, "%s: %s holds no sequence folder\n", harness.name.c_str(),
                 image_root.c_str());
    return false;
  }

  int first = 0, end = static_cast<int>(names.size());
  // A negative position runs every sequence; otherwise only that one. Example: 3 sequences and
  // position 3 fail with "needs at least 4".
  if (harness.sequence_position >= 0) {
    if (harness.sequence_position >= end) {
      // Positions count from 0, as the lab's help gives them.
      std::fprintf(stderr,
                   "%s: the image root holds %d sequence%s; position %d (from 0) needs at least "
                   "%d\n",
                   harness.name.c_str(), end, end == 1 ? "" : "s", harness.sequence_position,
                   harness.sequence_position + 1);
      return false;
    }
    first = harness.sequence_position;
    end = first + 1;
  }
  bool all_done = true;
  for (int p = first; p < end; ++p) {
    DatasetSequence seq;
    seq.position = p;
    seq.name = names[p];
    // A sequence that fails to load marks the run as failed, but the following sequences still
    // run.
    if (!LoadSequence(image_root, gt_root, gt_names, harness, seq)) {
      all_done = false;
      continue;
    }
    if (harness.begin) harness.begin(seq);
    bool done = true;
    if (harness.sequence_work) {
      harness.sequence_work(seq);
      // The sequence's own loop writes its reports whole or not at all.
      done = seq.refusals == 0;
    } else {
      // A sequence whose every pair was abandoned has nothing of its own to report.
      done = RunPairLoop(harness, seq) > 0 || seq.PairCount() <= 0;
    }
    done = done && !seq.stopped;
    // The run fails on an unwritten report, an undone sequence or any refusal, while the loop goes
    // on to the next sequence.
    if (!WriteSequenceReports(harness, seq, done) || !done || seq.refusals > 0) all_done = false;
  }
  return all_done;
}

// Example: "Zenthar_Simple" gives "/[Zenthar_Simple]flow".
std::string StagePiece(const std::string& label) { return "/[" + label + "]flow"; }

std::string StageFlowPath(const std::string& folder, const std::string& piece, int k) {
  // Example: that piece with k 1 gives folder + "/[Zenthar_Simple]flow_frm1.flo".
  return folder + piece + "_frm" + std::to_string(k) + ".flo";
}

std::string WarpedFramePath(const std::string& folder, int k, const std::string& suffix) {
  // Example: k 1 and an empty suffix give folder + "/warp_1.ppm".
  return folder + "/warp_" + std::to_string(k) + suffix + ".ppm";
}

std::string SequenceFilePath(const std::string& folder, const std::string& name) {
  // A name starting with '/' is appended as is; any other gets a separator. Example: "r.txt" and
  // "/r.txt" both give folder + "/r.txt".
  return !name.empty() && name[0] == '/' ? folder + name : folder + "/" + name;
}

bool WriteReport(const std::string& path, const std::string& text) {
  std::string problem;
  // The reason WriteBytesAtomically gives in problem is passed into the message.
  if (!WriteBytesAtomically(path, text.data(), text.size(), &problem)) {
    std::fprintf(stderr, "WriteReport: could not write %s (%s)\n", path.c_str(), problem.c_str());
    return false;
  }
  return true;
}

bool WriteHarnessFlow(const ImageF& u, const ImageF& v, const std::string& path) {
  // An estimate that diverged (weights or epsilons far out of their use) fills its flow with NaN;
  // written, it would pass for a result.
  if (!cv::checkRange(u.Mat()) || !cv::checkRange(v.Mat())) {
    std::fprintf(stderr,
                 "WriteHarnessFlow: %s not written: the flow holds values that are not "
                 "finite\n",
                 path.c_str());
    return false;
  }
  return WriteFlowWithPicture("WriteHarnessFlow", u, v, path, -1.0f, 0);
}

bool WriteWarpedFrame(const DatasetSequence& seq, int k, const ImageF& u, const ImageF& v,
                      const std::string& suffix) {
  const ImageB& second = seq.frames[k + 1];
  // The flow must match frame k+1, which it warps, and v must match u.
  if (!HasSize(u, second.Width(), second.Height()) || !HasSize(v, u.Width(), u.Height())) {
    std::fprintf(stderr, "WriteWarpedFrame: the flow of pair %d is not of the frame size\n", k);
    return false;
  }
  // The warped frame always has three channels, whatever the source frame holds.
  ImageB warped(second.Width(), second.Height(), 3);
  WarpImageBackward(u, v, second, warped);
  const std::string path = WarpedFramePath(seq.folder, k, suffix);
  if (!warped.Save(path)) {
    std::fprintf(stderr, "WriteWarpedFrame: could not write %s\n", path.c_str());
    return false;
  }
  return true;
}

StoredFlow ReadStoredFlow(const std::string& path, int w, int h, ImageF& u, ImageF& v) {
  ImageF read_u, read_v;
  // An unreadable file returns without a message here; u and v are left unchanged on every
  // failure.
  if (ReadFlowFileUV(read_u, read_v, path) != 0) return StoredFlow::kUnreadable;
  if (!HasSize(read_u, w, h)) {
    std::fprintf(stderr, "ReadStoredFlow: %s is %d x %d, the frames are %d x %d\n", path.c_str(),
                 read_u.Width(), read_u.Height(), w, h);
    return StoredFlow::kWrongSize;
  }
  // The outputs are replaced only after the size check, so a wrong-sized file never overwrites
  // them.
  u = read_u;
  v = read_v;
  return StoredFlow::kRead;
}

std::string AngularLabel(const std::string& name) { return "[AAE][" + name + "]-"; }
std::string EndpointLabel(const std::string& name) { return "[EPE][" + name + "]-"; }

bool ScorePairToReport(const PairContext& pair, const std::string& name, StageScore score,
                       const ImageF& u, const ImageF& v) {
  const DatasetSequence& seq = pair.seq;
  const int k = pair.k;
  // Pairs past the last ground-truth file are skipped and count as success.
  if (score == StageScore::kNone || k >= static_cast<int>(seq.gt_u.size())) return true;
  if (!HasSize(u, seq.width, seq.height) || !HasSize(v, seq.width, seq.height) ||
      k >= static_cast<int>(seq.gt_v.size()) || !HasSize(seq.gt_u[k], seq.width, seq.height) ||
      !HasSize(seq.gt_v[k], seq.width, seq.height)) {
    std::fprintf(stderr,
                 "ScorePairToReport: %s of pair %d in %s not scored: flow or ground "
                 "truth missing or not of the frame size\n",
                 name.c_str(), k, seq.name.c_str());
    return false;
  }
  // One error map serves both measures; the endpoint pass overwrites the angular one.
  ImageF error_map(seq.width, seq.height, 1);
  const float aae =
      static_cast<float>(AverageAngularError(u, v, seq.gt_u[k], seq.gt_v[k], error_map));
  // Endpoint error is computed only for kAngularAndEndpoint; otherwise epe stays 0 and passes the
  // finiteness check.
  const bool endpoint = score == StageScore::kAngularAndEndpoint;
  const float epe =
      endpoint ? static_cast<float>(AverageEndpointError(u, v, seq.gt_u[k], seq.gt_v[k], error_map))
               : 0.0f;
  // A non-finite score writes no line at all, not even the angular one.
  if (!std::isfinite(aae) || !std::isfinite(epe)) {
    std::fprintf(stderr,
                 "ScorePairToReport: %s of pair %d in %s not scored: no pixel with known ground "
                 "truth, or flow values that are not finite\n",
                 name.c_str(), k, seq.name.c_str());
    return false;
  }
  // Lines look like "[AAE][name]-<value>" and, for endpoint scoring, "[EPE][name]-<value>".
  pair.Report() << AngularLabel(name) << aae << "\n";
  if (endpoint) pair.Report() << EndpointLabel(name) << epe << "\n";
  return true;
}

bool ScoreSequencePooled(const DatasetSequence& seq, const std::vector<ImageF>& us,
                         const std::vector<ImageF>& vs, const std::string& aae_label,
                         const std::string& epe_label, PooledScores* scores) {
  // Pooled scoring needs exactly one flow per ground-truth file.
  if (us.size() != seq.gt_u.size() || vs.size() != seq.gt_v.size()) {
    std::fprintf(stderr, "ScoreSequencePooled: %s not scored: %zu flows, %zu ground-truth flows\n",
                 seq.name.c_str(), us.size(), seq.gt_u.size());
    return false;
  }
  for (std::size_t i = 0; i < us.size(); ++i) {
    if (!HasSize(us[i], seq.width, seq.height) || !HasSize(vs[i], seq.width, seq.height) ||
        !HasSize(seq.gt_u[i], seq.width, seq.height) ||
        !HasSize(seq.gt_v[i], seq.width, seq.height)) {
      std::fprintf(stderr,
                   "ScoreSequencePooled: %s not scored: flow or ground truth of pair %zu "
                   "missing or not of the frame size\n",
                   seq.name.c_str(), i);
      return false;
    }
  }
  const int pairs = static_cast<int>(us.size());
  std::vector<ImageB> error_images;
  // The list is made again before the endpoint pass so the angular images are not mixed into the
  // endpoint ones.
  MakeImageList(error_images, pairs, seq.width, seq.height, 1);
  scores->aae = SequenceAngularError(seq.gt_u, seq.gt_v, us, vs, error_images);
  // Unsaved images are noted in images_written but do not stop the scoring.
  scores->images_written = SaveErrorImages(error_images, aae_label, seq.folder);
  MakeImageList(error_images, pairs, seq.width, seq.height, 1);
  scores->epe = SequenceEndpointError(seq.gt_u, seq.gt_v, us, vs, error_images);
  scores->images_written &= SaveErrorImages(error_images, epe_label, seq.folder);
  if (!std::isfinite(scores->aae) || !std::isfinite(scores->epe)) {
    std::fprintf(stderr,
                 "ScoreSequencePooled: %s not scored: no pixel with known ground truth, or "
                 "flow values that are not finite\n",
                 seq.name.c_str());
    return false;
  }
  return true;
}

bool SaveErrorImages(const std::vector<ImageB>& images, std::string label, std::string folder) {
  bool saved = true;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Example: label "x" and i 0 give folder + "/ErrImg_x0.pgm".
    const std::string path = folder + "/ErrImg_" + label + std::to_string(i) + ".pgm";
    if (!images[i].Save(path)) {
      std::fprintf(stderr, "SaveErrorImages: could not write %s\n", path.c_str());
      saved = false;
    }
  }
  return saved;
}

void PrintMotionRange(const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                      int32_t* u_lower, int32_t* u_upper, int32_t* v_lower, int32_t* v_upper) {
  // On bad input the function returns without writing the four outputs.
  if (us.empty() || vs.size() < us.size() || us[0].Empty()) {
    std::fprintf(stderr, "PrintMotionRange: needs a flow and as many v as u components\n");
    return;
  }
  const int w = us[0].Width(), h = us[0].Height();
  for (std::size_t e = 0; e < us.size(); ++e) {
    if (!HasSize(us[e], w, h) || !HasSize(vs[e], w, h)) {
      std::fprintf(stderr, "PrintMotionRange: flow %zu is not of the first flow's size\n", e);
      return;
    }
  }
  // A border of 20 pixels is left out on every side; only values below 1000 count (the upper
  // side alone is tested, so negative values of any size count).
  constexpr int kBorder = 20;
  constexpr float kUnknown = 1000.0f;
  // Across flows the range narrows to their common part: the largest minimum and the smallest
  // maximum. Example: u in -3..5 and -1..7 gives u = -1..5.
  float lo_u = -1000.0f, hi_u = 1000.0f, lo_v = -1000.0f, hi_v = 1000.0f;
  for (std::size_t e = 0; e < us.size(); ++e) {
    // A flow with no counted pixel leaves min 1000 and max -1000, which turns the whole range
    // inside out.
    float min_u = 1000.0f, max_u = -1000.0f, min_v = 1000.0f, max_v = -1000.0f;
    // Rows and columns run from 20 to size - 21; for height 100 that is rows 20 to 79.
    for (int y = kBorder; h - 1 - y >= kBorder; ++y) {
      const float* row_u = us[e].Row(y);
      const float* row_v = vs[e].Row(y);
      for (int x = kBorder; w - 1 - x >= kBorder; ++x) {
        const float u = row_u[x], v = row_v[x];
        if (!(u < kUnknown && v < kUnknown)) continue;
        min_u = std::min(min_u, u);
        max_u = std::max(max_u, u);
        min_v = std::min(min_v, v);
        max_v = std::max(max_v, v);
      }
    }
    lo_u = std::max(lo_u, min_u);
    hi_u = std::min(hi_u, max_u);
    lo_v = std::max(lo_v, min_v);
    hi_v = std::min(hi_v, max_v);
  }
  *u_lower = RoundHalfAway(lo_u);
  *u_upper = RoundHalfAway(hi_u);
  *v_lower = RoundHalfAway(lo_v);
  *v_upper = RoundHalfAway(hi_v);
  std::cout << "Motion Range: u = " << *u_lower << " .. " << *u_upper << "\tv = " << *v_lower
            << " .. " << *v_upper << "\n";
}
