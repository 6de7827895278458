// The program's main entry, stravelle: its argument table and usage text, and the per-pair loop
// that it and every front-end share (frames, output planning, the outputs of each pair, timing).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "estimator/fusion_options.h"
#include "foundation/image.h"

// The coarse-to-fine estimator called once per frame pair: the pair, the options after the
// per-pair weight adaptation, the output handles. False when the pair could not be estimated
// (after the estimator's message).
using PairEstimator =
    std::function<bool(const ImageB& img1, const ImageB& img2,
                       const FusionEstimatorOptions& options, ImageF& u, ImageF& v)>;

// The values of the command line, after the preset is chosen.
struct MainSettings {
  std::string imgdir;
  std::string imgtype = ".png";
  std::string resultdir;  // defaults to imgdir
  // The large- or small-motion preset for the smoothness weight, with the occlusion mode.
  FusionEstimatorOptions estimator = LargeMotionPreset(8.0f);
};

// The main entry's positions, in reading order, each with its kind, range, default and meaning:
// imgdir, imgtype, `smooth` (below 5 the fusion weight is negative), `largemotion`, `occlusion`,
// `unused`, resultdir.
const ArgumentTable& MainArguments();

// Reads the positions 1..7 of argv (argc >= 2) by MainArguments(). Returns false with *problem
// naming the argument (one line, no line end) when a value is not a number, not finite, does not
// fit or is out of its range.
[[nodiscard]] bool ParseMainSettings(int argc, const char* const* argv, MainSettings* settings,
                                     std::string* problem);

// Writes the usage text, with `program` as the invocation name.
void PrintUsage(std::ostream& out, const std::string& program);

// The per-pair loop that the main entry and the alternative front-ends share, and what differs
// between them.

// How the timing line after each estimator call reads: "Running Time: " + seconds + "s", the
// seconds as a double in the stream's default form or truncated to whole seconds, optionally
// after an end of line that closes the estimator's progress output.
enum class SecondsForm { kDouble, kWhole };
struct TimingLine {
  bool line_end_before = false;
  SecondsForm seconds = SecondsForm::kDouble;
};

// One flow of a pair and the files written from it, in the result folder, with `stem` the first
// frame's name cut at its last '.': the flow file flow_prefix + stem + flow_suffix (with its colour
// picture beside it, ".flo" replaced by ".ppm") and the second frame warped back by the flow,
// warp_prefix + stem + warp_suffix + ".ppm" (".pgm" for one-channel frames where the front-end
// says so).
struct FlowOutput {
  int flow = 0;  // index into the pair's flows
  std::string flow_prefix;
  std::string flow_suffix;
  std::string warp_prefix;
  std::string warp_suffix;
};

// The flows of one pair: one-channel float pictures of the frames' size, made before the first
// pair and handed to every pair (an estimator may re-point the handles).
using PairFlows = std::vector<FlowField>;

// Estimates one pair into `flows`. False when the pair could not be estimated (after the
// estimator's message).
using PairStep = std::function<bool(const ImageB& img1, const ImageB& img2, PairFlows& flows)>;

// Everything a front-end sets on the shared loop.
struct FrontEnd {
  std::string program = "stravelle";  // the invocation name, in messages
  std::string imgdir;
  std::string imgtype = ".png";
  std::string resultdir;
  int load_flags = kAsStored;  // kAsStored or kColor
  int flow_count = 1;
  PairStep estimate;
  TimingLine timing;
  std::vector<FlowOutput> outputs;
  float max_motion = -1.0f;  // of the colour pictures
  int wheel = 1;             // non-zero: colour wheel, else the HSL coding
  bool grey_warp_as_pgm = false;
  // What the front-end derives from its arguments and the frames' size, checked beside the
  // frames' own memory estimate before any pair; false (after its message) ends the run with
  // status 1. Null when there is nothing to check.
  std::function<bool(int width, int height)> check_frame_size;
};

// Every consecutive pair of the folder's frames (ListFramesLeavingOutOutputs: the names that
// have the form of one of the front-end's outputs are reported and left out, and an order of the
// names unlike their numeric order is noted) through
// `front_end.estimate`, the timing line, then the outputs. No file with the extension: a message
// naming the folder and the extension, status 1; one frame: nothing, status 0. Before any pair:
// a result folder that is an empty name, missing, not a folder or not writable, or a sequence
// whose estimate would not fit the machine's memory (CheckEstimateMemory), gives its message and
// status 1. Frames that are not regular files, cannot be read, are under 3 x 3 pixels or do not
// match the first usable frame's size and channel count are reported on stderr and their pairs
// skipped. Once the first usable frame gives the channel count, before any pair runs, every pair's
// files are planned: a pair one of whose files would replace a listed frame (by name, or by
// reaching a frame's file through any link), has a name or path too long for the result folder,
// or has the name of a file that an earlier pair writes (the earlier pair keeps it) is reported
// and skipped. A pair that the estimator refuses, that runs out of memory or
// whose flow holds a NaN or an infinity is reported and writes nothing. A pair's files are
// written as one group, the flow file first: when one cannot be written (with the system's
// reason), none of them is, and the names keep their former files. The next pair runs in every
// case; a write beyond the file size limit fails like any other (the signal is ignored).
// Returns the process exit status: 0 when every pair was estimated and written, else 1.
int RunFrontEnd(const FrontEnd& front_end);

// Runs the whole program: usage on standard output with no argument or with "-h" or "--help"
// first (status 0), else every consecutive pair of the folder's frames through `estimator`,
// writing "<stem>_kelvane.flo", "<stem>_kelvane.ppm" and "<stem>_tolvarwarp.ppm" (or ".pgm" for
// one-channel sequences) into the result folder.
// Before any pair: a bad number, or an imgtype that no frame name can have (ExtensionProblem),
// gives its message and the usage line (status 2); a result
// folder that is an empty name, missing, not a folder or not writable, a folder with no file of
// the extension, or a sequence whose estimate would not fit the machine's memory gives its
// message (status 1). Frames that are not regular files, cannot be read, are under 3 x 3 pixels
// or do not match the first usable frame's size and channel count are reported and their pairs
// skipped; files named like its outputs are left out of the frames; a pair one of whose
// outputs would replace a listed frame, that the estimator refuses or that runs out of memory is
// reported and writes nothing, and the next pair runs; a pair's outputs are written as in
// RunFrontEnd, all or none. Arguments beyond the seventh are named on stderr and ignored. All
// messages go to stderr, one line each.
// Returns the process exit status: 0 when every pair was estimated and written, 2 for a bad
// number or imgtype, else 1.
int RunMainEntry(int argc, const char* const* argv, const PairEstimator& estimator);
