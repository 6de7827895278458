// What the experiment harnesses share: the walk over a dataset, the names of their files, their
// report lines and their scores.
//
// Dataset layout. An image root holds one folder per sequence (its folders as ListSubfolders
// lists them: every folder whose name holds no '.', in byte order, each dotted one left out with
// a line; a file
// beside them is left out with a line) with the frames; a ground-truth root holds folders of the
// same names with one ".flo" file per pair, in byte order (file k is the flow from frame k to
// frame k+1). Sequence names are matched byte for byte. A sequence without ground truth (no
// folder of its name, or one without ".flo" files) is walked and writes its flows, but when the
// harness scores (`scored`, or a stage with a score) it is reported and counts as a refusal; so,
// in a harness of stages, are the pairs past the last ground-truth file of a shorter list (named
// once, their flows still written, their score lines missing).
//
// A dataset harness is a DatasetHarness (its report files, its per-sequence set-up, and either
// its table of stages run on every pair or its own loop over the sequence) handed to
// RunDatasetHarness, which does the walk:
//   1. print the image root, then the number of its sequences, one per line (standard output);
//      a root without any sequence folder is refused with a message, and so is a root with too
//      few for `sequence_position` (positions count from 0);
//   2. for every sequence (or only the one at `sequence_position`): load the frames in colour,
//      skipping, with a message, a folder without any frame or whose first frame cannot be read;
//      refusing, with a message, frames under 3 x 3 or too large for the memory an estimate at
//      their size takes (CheckEstimateMemory) when the harness estimates; run `prepare`;
//      start the reports (a stage report starts with "Image <name>"); load the ground truth
//      when a folder of the same name exists; take the frame size from the first frame; run
//      `begin`;
//   3. either `sequence_work`, or the pair loop: per pair k the stages in table order, after
//      each stage its flow written and scored as the stage says, then an empty report line;
//      after the last pair "Running Time:<s>s." when the harness is timed. A stage that sets
//      `stopped` ends the sequence's pair loop at once;
//   4. write the sequence's reports (WriteReport), unless the sequence was stopped, every one
//      of its pairs was abandoned, or its own loop (`sequence_work`) noted any refusal: a
//      refused sequence leaves an existing report as it was.
// The walk returns whether the harness did all its work: false when the root holds no sequence or
// lacks the needed one, a sequence is skipped, a pair is skipped or abandoned, a flow, picture or
// report is not written or a flow is not scored (each of these prints why), or a stage or the
// harness's own loop notes a refusal on the sequence (NoteRefusal).
//
// Files of a sequence (folder = image root + "/" + name):
//   stage flow     folder + piece + "_frm" + k + ".flo", piece like "/[combine_left]flow",
//                  with its colour picture (".ppm") beside it, maximum motion -1, HSL coding;
//   warped frame   folder + "/warp_" + k + suffix + ".ppm";
//   error images   folder + "/ErrImg_" + label + i + ".pgm" (SaveErrorImages).
// Report numbers use the stream's default format (six significant digits).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/image.h"

// One sequence of a dataset as the walk hands it to a harness.
struct DatasetSequence {
  int position = 0;                // index among the image root's sequence names
  std::string name;                // the sequence folder's name
  std::string folder;              // image root + "/" + name
  std::vector<ImageB> frames;      // 8-bit, three channels
  std::vector<ImageF> gt_u, gt_v;  // entry k belongs to pair k; empty without ground truth
  int width = 0, height = 0;       // of the first frame
  // The reports' lines, in the order of DatasetHarness::reports; written whole at the end.
  std::vector<std::ostringstream> reports;
  // Set by a stage that cannot go on with this sequence (it has printed why): the pair loop ends
  // after that stage, without the pair's empty line and the running-time line.
  bool stopped = false;
  // Things of this sequence refused, skipped or not written (each has printed why).
  int refusals = 0;

  int PairCount() const { return static_cast<int>(frames.size()) - 1; }
  // Pairs to score but no ground-truth flow at all (the walk reports it for a scoring harness).
  bool LacksGroundTruth() const { return gt_u.empty() && PairCount() > 0; }
  // Some ground truth, but fewer flows than pairs (the walk reports it for a stage harness that
  // scores).
  bool ShortOfGroundTruth() const {
    return !gt_u.empty() && static_cast<int>(gt_u.size()) < PairCount();
  }
  // Report i (0: the stage report); a stream that drops everything when there is none.
  std::ostream& Report(std::size_t i = 0);
  // Counts one refusal; `done` false counts one (for `NoteRefusal(WriteX(...))`).
  void NoteRefusal(bool done = false) { refusals += done ? 0 : 1; }

 private:
  std::ostringstream no_report_;
};

// True when frames k and k + 1 of `seq` were read and have the first frame's size; otherwise
// prints "<caller>: pair <k> of <name> skipped: a frame is missing or of another size". The pair
// loop and the harnesses with their own loop refuse such a pair before estimating it.
[[nodiscard]] bool PairFramesUsable(const std::string& caller, const DatasetSequence& seq, int k);

// Frames and report of pair k, as the pair loop hands them to a stage.
struct PairContext {
  DatasetSequence& seq;
  int k;
  const ImageB& Frame1() const { return seq.frames[k]; }
  const ImageB& Frame2() const { return seq.frames[k + 1]; }
  std::ostream& Report() const { return seq.Report(); }
};

// Which scores of a stage flow the stage report gets.
enum class StageScore { kNone, kAngular, kAngularAndEndpoint };

// One row of a harness's stage table.
struct HarnessStage {
  // Fills `flow` with the stage's result (it may share the harness's own list entries); a flow
  // left empty has nothing to write or score (a stored flow that could not be read). Returning
  // false abandons the rest of the pair (the stage has printed why).
  std::function<bool(const PairContext&, FlowField& flow)> run;
  std::string write_piece;  // e.g. "/[cvpr][Method1][OCCL]flow"; empty: not written
  std::string score_name;   // upper-case name in the report, e.g. "CONTI"
  StageScore score = StageScore::kNone;
};

struct DatasetHarness {
  std::string name;  // the harness's function name, for its messages
  std::string frame_extension = ".png";
  int sequence_position = -1;  // -1: every sequence; else only this one (checked)
  // Per-sequence reports, after the sequence folder and "/" (or beginning with "/"). The first
  // is the stage report when `stage_report` is set.
  std::vector<std::string> reports;
  bool stage_report = true;  // the first report starts with "Image <name>"
  bool timed = true;         // "Running Time:" line after the pair loop
  bool estimates = true;     // frames under 3 x 3 refuse the sequence (the estimators need them)
  // The harness scores against the ground truth beyond its stages' scores (its own loop, or a
  // stage's error pictures); stages that score say it by their score.
  bool scored = false;
  // After the frames are loaded, before any report is opened; false skips the sequence.
  std::function<bool(DatasetSequence&)> prepare;
  // After the ground truth and the frame size: weight images, flow lists.
  std::function<void(DatasetSequence&)> begin;
  // The sequence's own loop (sweeps, pooled scores); when set, the stages are not run.
  std::function<void(DatasetSequence&)> sequence_work;
  std::vector<HarnessStage> stages;
  // The flow to score for a stage flow (for harnesses that estimate at another size); unset:
  // the stage flow itself.
  std::function<FlowField(const PairContext&, const FlowField&)> score_flow;
};

// The walk described at the top of this file; true when the harness did all its work.
[[nodiscard]] bool RunDatasetHarness(std::string image_root, std::string gt_root,
                                     const DatasetHarness& harness);

// --- Names ---------------------------------------------------------------------------------

// "/[" + label + "]flow".
std::string StagePiece(const std::string& label);
// folder + piece + "_frm" + k + ".flo".
std::string StageFlowPath(const std::string& folder, const std::string& piece, int k);
// folder + "/warp_" + k + suffix + ".ppm".
std::string WarpedFramePath(const std::string& folder, int k, const std::string& suffix = "");
// folder + name when name begins with "/", else folder + "/" + name.
std::string SequenceFilePath(const std::string& folder, const std::string& name);

// --- Files ---------------------------------------------------------------------------------

// Writes `text` as the whole of the report `path`, through a temporary file renamed over it (a
// symbolic link at the name is replaced, never followed; a failed write leaves the former file).
// A failure is reported on standard error and gives false.
[[nodiscard]] bool WriteReport(const std::string& path, const std::string& text);

// The harnesses' flow: the flow file and its colour picture (maximum motion -1, HSL colours)
// written as one group by WriteFlowWithPicture, both or neither. A flow holding a NaN or an
// infinity is reported and not written: false.
[[nodiscard]] bool WriteHarnessFlow(const ImageF& u, const ImageF& v, const std::string& path);

// Frame k + 1 of the sequence warped back onto frame k by (u, v), saved at WarpedFramePath.
bool WriteWarpedFrame(const DatasetSequence& seq, int k, const ImageF& u, const ImageF& v,
                      const std::string& suffix = "");

// Outcome of reading a stored flow whose size is known in advance.
enum class StoredFlow { kRead, kUnreadable, kWrongSize };

// Reads the flow file `path` into (u, v) when it holds a w x h flow. Unreadable: the reader's
// message; of another size: a message. In both cases (u, v) are untouched.
StoredFlow ReadStoredFlow(const std::string& path, int w, int h, ImageF& u, ImageF& v);

// --- Scores --------------------------------------------------------------------------------

// "[AAE][" + name + "]-" and "[EPE][" + name + "]-".
std::string AngularLabel(const std::string& name);
std::string EndpointLabel(const std::string& name);

// Scores (u, v) against the ground truth of pair k when there is one (k below the length of the
// ground-truth u list) and writes the label and score lines to the stage report: the angular
// line, then with kAngularAndEndpoint the endpoint line. A flow or ground truth of another size
// than the frames, or a score that is not finite (no known ground truth, NaN in the flow), is
// reported and gives no line: false.
[[nodiscard]] bool ScorePairToReport(const PairContext& pair, const std::string& name,
                                     StageScore score, const ImageF& u, const ImageF& v);

struct PooledScores {
  double aae = 0.0;            // SequenceAngularError: mean over all known pixels of all pairs
  double epe = 0.0;            // SequenceEndpointError: mean of the per-pair means
  bool images_written = true;  // false when an error image could not be saved
};

// The pooled scores of a sequence's flows (one per pair) when the lists are as long as the
// ground-truth lists; saves the 8-bit error images with SaveErrorImages under the two labels in
// the sequence folder. False (nothing scored, nothing written) when the lengths differ; a flow
// or ground truth of another size than the frames is reported and also gives false.
[[nodiscard]] bool ScoreSequencePooled(const DatasetSequence& seq, const std::vector<ImageF>& us,
                                       const std::vector<ImageF>& vs, const std::string& aae_label,
                                       const std::string& epe_label, PooledScores* scores);

// --- Shared functions ----------------------------------------------------------------------

// Saves images[i] as folder + "/ErrImg_" + label + i + ".pgm" for every i; a picture that cannot
// be written is reported and gives false.
[[nodiscard]] bool SaveErrorImages(const std::vector<ImageB>& images, std::string label,
                                   std::string folder);

// The motion range shared by all flows of the lists: per flow the extremes of u and v over the
// pixels at least 20 pixels from every border whose u and v are both below 1000 (1000 and -1000
// when none counts); over the flows the largest minimum and the smallest maximum, rounded half
// away from zero into the four outputs and printed as
//   "Motion Range: u = <ulo> .. <uhi>\tv = <vlo> .. <vhi>\n".
// An empty u list, a v list shorter than the u list or flows of unequal sizes are reported and
// leave the outputs untouched.
void PrintMotionRange(const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                      int32_t* u_lower, int32_t* u_upper, int32_t* v_lower, int32_t* v_upper);
