#include "app/main_entry.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <iostream>
#include <map>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "app/weight_adaptation.h"
#include "estimator/program_setup.h"
#include "foundation/dataset.h"
#include "foundation/flow_file.h"
#include "foundation/flow_outputs.h"
#include "foundation/frame_sides.h"
#include "foundation/input_files.h"
#include "foundation/memory_budget.h"
#include "foundation/run_inputs.h"
#include "foundation/staged_writes.h"
#include "foundation/timer.h"
#include "foundation/warping.h"

namespace {

// Used in the usage text when the argument list has no program name.
constexpr char kFallbackProgramName[] = "stravelle";

// The positions of the main entry's command line.
enum MainPosition { kImgdir = 1, kImgtype, kSmooth, kLargeMotion, kOcclusion, kUnused, kResultdir };

// The width of the name column of the help lines.
constexpr size_t kHelpNameWidth = 15;

// A frame of the sequence, checked against the sequence's reference size and channel count.
struct Frame {
  std::string path;
  ImageB image;
  bool usable = false;
};

// The name up to, not including, its last '.'.
std::string OutputStem(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Loads a frame with `flags` (kAsStored: 8-bit, one or three channels; kColor: three) and checks it
// against the reference frame's size and channel count (a default reference accepts any readable
// frame). Only regular files are read (a FIFO would block), and frames under 3 x 3 pixels are
// refused.
Frame LoadFrame(const std::string& path, const ImageB& reference, int flags) {
  Frame frame{path, ImageB(), false};
  std::string problem;
  if (!IsRegularFile(path, &problem)) {
    std::cerr << "Frame " << path << " " << problem << ", skipping its pairs\n";
    return frame;
  }
  bool out_of_memory = false;
  frame.image = ImageB(path, flags, &out_of_memory);
  if (frame.image.Empty()) {
    if (out_of_memory) {
      std::cerr << "Out of memory while reading frame " << path << ", skipping its pairs\n";
    } else {
      std::cerr << "Unable to read frame " << path << ", skipping its pairs\n";
    }
    return frame;
  }
  problem = FrameSidesProblem(frame.image.Width(), frame.image.Height());
  if (!problem.empty()) {
    std::cerr << "Frame " << path << " is " << frame.image.Width() << "x" << frame.image.Height()
              << ": " << problem << ", skipping its pairs\n";
    frame.image = ImageB();
    return frame;
  }
  if (!reference.Empty() &&
      (frame.image.Width() != reference.Width() || frame.image.Height() != reference.Height() ||
       frame.image.Channels() != reference.Channels())) {
    std::cerr << "Frame " << path << " is " << frame.image.Width() << "x" << frame.image.Height()
              << " with " << frame.image.Channels()
              << " channel(s), unlike the sequence's first frame (" << reference.Width() << "x"
              << reference.Height() << " with " << reference.Channels()
              << " channel(s)), skipping its pairs\n";
    return frame;
  }
  frame.usable = true;
  return frame;
}

// The name of an output file: prefix + the stem of the pair's first frame + suffix.
struct NameForm {
  std::string prefix;
  std::string suffix;

  std::string For(const std::string& stem) const { return prefix + stem + suffix; }
  // True when `name` is prefix + a stem of at least one character + suffix.
  bool Fits(const std::string& name) const { return HasPrefixAndSuffix(name, prefix, suffix); }
};

// The three files of one flow output: the flow file, its colour picture (the flow file's name
// with its extension replaced by ".ppm", FlowPicturePath) and the warped second frame.
struct OutputForms {
  NameForm flow, color, warped;
};

OutputForms FormsOf(const FlowOutput& out, const char* warp_extension) {
  const std::string& flow = out.flow_suffix;
  return {{out.flow_prefix, flow},
          // The suffix holds the flow name's extension, so the picture's suffix is the picture name
          // of any name ending in it, less a one-character stem.
          {out.flow_prefix, FlowPicturePath("x" + flow).substr(1)},
          {out.warp_prefix, out.warp_suffix + warp_extension}};
}

// The extension of the warped frames: ".pgm" for one-channel frames where the front-end says
// so, else ".ppm".
const char* WarpExtension(const FrontEnd& fe, int channels) {
  return fe.grey_warp_as_pgm && channels != 3 ? ".pgm" : ".ppm";
}

// True when `name` has the form of a file the front-end writes, whatever the frames' channels.
bool IsOutputName(const FrontEnd& fe, const std::string& name) {
  for (const FlowOutput& out : fe.outputs) {
    for (const int channels : {1, 3}) {
      const OutputForms forms = FormsOf(out, WarpExtension(fe, channels));
      if (forms.flow.Fits(name) || forms.color.Fits(name) || forms.warped.Fits(name)) return true;
    }
  }
  return false;
}

// The folder's frames, less those named like the front-end's outputs (each reported).
std::vector<std::string> ListFrames(const FrontEnd& fe) {
  return ListFramesLeavingOutOutputs(
      fe.imgdir, fe.imgtype, [&fe](const std::string& name) { return IsOutputName(fe, name); });
}

// The paths of one flow output's files for a pair.
struct OutputPaths {
  std::string flow, color, warped;
};

// The files of one pair (frames i - 1 and i), decided before the first pair runs.
struct PairPlan {
  std::vector<OutputPaths> paths;  // per flow output
  bool refused = false;
};

// Plans the files of every pair of `names`, whose frames have `channels` channels. A pair is
// refused, with its messages, when one of its files would replace a listed frame (by name, or by
// reaching a frame's file through any link), has a name or path too long for the result folder,
// or has the name of a file that an earlier pair writes: the earlier pair keeps the name, so no
// pair's file replaces another's and every name holds what its own pair's naming says. A refused
// pair claims no name. Entry i plans the pair (i - 1, i); entry 0 is empty.
std::vector<PairPlan> PlanPairOutputs(const FrontEnd& fe, const std::vector<std::string>& names,
                                      const InputFiles& inputs, int channels) {
  const auto pair_text = [&](size_t i) {
    return fe.imgdir + "/" + names[i - 1] + ", " + fe.imgdir + "/" + names[i];
  };
  const std::string folder = fe.resultdir + "/";
  std::vector<PairPlan> plans(names.size());
  std::map<std::string, size_t> writer_of;  // a planned file's path, and its pair
  for (size_t i = 1; i < names.size(); ++i) {
    PairPlan& plan = plans[i];
    const std::string stem = OutputStem(names[i - 1]);
    std::vector<std::string> files;
    for (const FlowOutput& out : fe.outputs) {
      const OutputForms forms = FormsOf(out, WarpExtension(fe, channels));
      plan.paths.push_back({folder + forms.flow.For(stem), folder + forms.color.For(stem),
                            folder + forms.warped.For(stem)});
      files.insert(files.end(),
                   {plan.paths.back().flow, plan.paths.back().color, plan.paths.back().warped});
    }
    bool outputs_free = true;
    for (const std::string& path : files) {
      outputs_free &= CheckOutputNotInput(path, inputs);
      outputs_free &= CheckOutputPath(path);
    }
    if (!outputs_free) {
      std::cerr << "Skipping the pair " << pair_text(i) << "\n";
      plan.refused = true;
      continue;
    }
    for (const std::string& path : files) {
      const auto shared = writer_of.find(path);
      if (shared == writer_of.end()) continue;
      std::cerr << "Skipping the pair " << pair_text(i) << ": its output " << path
                << " is also an output of the pair " << pair_text(shared->second)
                << ", which keeps it\n";
      plan.refused = true;
      break;
    }
    if (plan.refused) continue;
    for (const std::string& path : files) writer_of.emplace(path, i);
  }
  return plans;
}

// True when no flow that an output writes holds a NaN or an infinity.
bool OutputFlowsAreFinite(const FrontEnd& fe, const PairFlows& flows) {
  for (const FlowOutput& out : fe.outputs) {
    const FlowField& flow = flows[out.flow];
    if (!cv::checkRange(flow.U.Mat()) || !cv::checkRange(flow.V.Mat())) return false;
  }
  return true;
}

// Writes every file of the pair as one group: per output the flow file first, then its colour
// picture and the second frame warped back by the flow. The first failure ends the writing and
// leaves every name as it was; false after one line naming the file, the reason and the pair.
bool WritePairOutputs(const FrontEnd& fe, const PairFlows& flows,
                      const std::vector<OutputPaths>& paths, const Frame& first,
                      const Frame& second) {
  FileGroup group;
  std::string failed_path;
  std::string problem;
  // The files of output o, each made only once the one before it is written.
  const auto add_output = [&](size_t o) {
    const FlowField& flow = flows[fe.outputs[o].flow];
    if (!AddFlowWithPicture(&group, flow.U, flow.V, paths[o].flow, paths[o].color, fe.max_motion,
                            fe.wheel, &failed_path, &problem)) {
      return false;
    }
    ImageB warped(first.image.Width(), first.image.Height(), first.image.Channels());
    WarpImageBackward(flow.U, flow.V, second.image, warped);
    failed_path = paths[o].warped;
    return AddPictureToGroup(&group, paths[o].warped, warped, &problem);
  };
  bool added = true;
  for (size_t o = 0; o < fe.outputs.size() && added; ++o) added = add_output(o);
  const auto failure_line = [&](const std::string& path, const std::string& reason,
                                const std::string& unrestored) {
    // Only when putting a former file back failed too: say exactly what the names now hold.
    return "Unable to write " + path + " (" + reason + "), " +
           (unrestored.empty()
                ? "no outputs written"
                : "and not every name could be put back as it was: " + unrestored + ";") +
           " for the pair " + first.path + ", " + second.path;
  };
  if (!added) {
    std::cerr << failure_line(failed_path, problem, "") << "\n";
    return false;
  }
  // A failed commit's line is one of the commit's own, said even when a signal ends the program
  // as the commit closes.
  return group.Commit(nullptr, nullptr, nullptr, failure_line);
}

void PrintTimingLine(const TimingLine& timing, double seconds) {
  if (timing.line_end_before) std::cout << std::endl;
  std::cout << "Running Time: ";
  if (timing.seconds == SecondsForm::kWhole) {
    std::cout << static_cast<int>(seconds);
  } else {
    std::cout << seconds;
  }
  std::cout << "s" << std::endl;
}

}  // namespace

const ArgumentTable& MainArguments() {
  using K = ArgumentKind;
  static const ArgumentTable table = {
      {"imgdir", K::kText, 0, 0, 0,
       "Specifies the directory containing images for flow estimation."},
      {"imgtype", K::kExtension, 0, 0, 0,
       "Specifies the image file extensions to be processed.\n"
       "[Values: .png, .bmp, .jpg, .ppm] [Default: .png]"},
      {"smooth", K::kReal, 8.0, -FLT_MAX, FLT_MAX,
       "Controls the regularization strength for flow estimation.\n"
       "[Values: any finite 32-bit number, either sign] [Default:8]"},
      {"largemotion", K::kInteger, 1, INT_MIN, INT_MAX,
       "Indicates whether large motion (>50pixels) is presented.\n"
       "[Values: 0 or less-small motion, 1 or more-large motion] [Default: 1]"},
      {"occlusion", K::kInteger, 0, INT_MIN, INT_MAX,
       "Indicates whether occlusion handling is applied.\n"
       "[Values: 0-no handling, 1-both tests, 2-divergence and motion boundaries,\n"
       "3-forward mapping, other values-no handling] [Default:0]"},
      {"unused", K::kDouble, 0.0, -DBL_MAX, DBL_MAX,
       "A number that is read and ignored (resultdir comes after it).\n"
       "[Values: any finite number]"},
      {"resultdir", K::kText, 0, 0, 0,
       "Specifies the directory to save the optical flow output.\n"
       "[Default:imgdir]"},
  };
  return table;
}

bool ParseMainSettings(int argc, const char* const* argv, MainSettings* settings,
                       std::string* problem) {
  ArgumentValues values;
  if (!ReadArguments(argc, argv, MainArguments(), &values, problem)) return false;
  MainSettings s;
  s.imgdir = values.Text(kImgdir, "");
  s.imgtype = values.Text(kImgtype, s.imgtype);
  s.resultdir = values.Text(kResultdir, s.imgdir);
  const float wt_smooth = values.Real(kSmooth);
  s.estimator =
      values.Int(kLargeMotion) >= 1 ? LargeMotionPreset(wt_smooth) : SmallMotionPreset(wt_smooth);
  s.estimator.occlusion = OcclusionModeFromInt(values.Int(kOcclusion));
  *settings = s;
  return true;
}

void PrintUsage(std::ostream& out, const std::string& program) {
  out << "Stravelle Optical Flow Estimation\n"
         "VERSION: 2.0\n"
         "\n"
         "USAGE:\n"
      << program << UsageArguments(MainArguments()) << "\n\n";
  // Each help line after a name's first one is indented to the name column's width.
  for (const ArgumentDescription& a : MainArguments()) {
    std::string name = a.name;
    name.resize(kHelpNameWidth, ' ');
    out << name;
    for (const char* c = a.help; *c != '\0'; ++c) {
      out << *c;
      if (*c == '\n') out << std::string(kHelpNameWidth, ' ');
    }
    out << "\n";
  }
  out << "OUTPUT:\n"
         "filename_kelvane.flo         A standard optical flow format.\n"
         "filename_kelvane.ppm         Color coded flow (see Middlebury Flow Dataset). \n"
         "filename_tolvarwarp.ppm       A backward warping result.\n"
         "\n";
}

int RunFrontEnd(const FrontEnd& fe) {
  SetUpProgram();
  const char* program = fe.program.c_str();
  const std::string file_hint = FrameFileInTheFoldersPlace(fe.imgdir);
  if (!file_hint.empty()) ExitUnableToOpenDirectory(fe.imgdir, file_hint);
  const std::vector<std::string> names = ListFrames(fe);
  if (names.empty()) {
    std::cerr << "No frames: " << NoFramesProblem(fe.imgdir, fe.imgtype) << "\n";
    return 1;
  }
  if (names.size() < 2) {
    std::cerr << SingleFrameProblem(fe.imgdir, names[0], fe.imgtype) << ": no pair to estimate\n";
    return 0;
  }
  // Checked before any pair runs: a folder that takes no files would waste every estimate.
  if (!CheckResultFolder(fe.resultdir)) return 1;
  // The frames as listed now, by name and by file: no output may replace one of them, even one
  // not yet read, nor reach one's file through a link.
  InputFiles inputs;
  for (const std::string& name : names) inputs.Add(fe.imgdir + "/" + name);
  RegisterRunInputs(inputs);

  bool failed = false;
  Frame first = LoadFrame(fe.imgdir + "/" + names[0], ImageB(), fe.load_flags);
  failed |= !first.usable;
  // The sequence's size and channel count: those of its first frame, or of the first usable
  // one when the first cannot be used. Its estimate must fit the machine's memory. The channel
  // count completes the output names, so every pair's files are planned then, before any pair
  // runs.
  ImageB reference;
  std::vector<PairPlan> plans;
  const auto set_reference = [&](const Frame& frame) {
    if (!reference.Empty() || !frame.usable) return true;
    reference = frame.image;
    if (!CheckEstimateMemory(reference.Width(), reference.Height(), program) ||
        (fe.check_frame_size && !fe.check_frame_size(reference.Width(), reference.Height()))) {
      return false;
    }
    plans = PlanPairOutputs(fe, names, inputs, reference.Channels());
    return true;
  };
  if (!set_reference(first)) return 1;
  PairFlows flows;
  for (size_t i = 1; i < names.size(); ++i) {
    Frame second = LoadFrame(fe.imgdir + "/" + names[i], reference, fe.load_flags);
    if (!set_reference(second)) return 1;
    failed |= !second.usable;
    if (!first.usable || !second.usable) {
      first = second;
      continue;
    }

    // Refused by the plan (its message given then).
    if (plans[i].refused) {
      failed = true;
      first = second;
      continue;
    }
    const std::vector<OutputPaths>& paths = plans[i].paths;

    // An allocation failure anywhere in the pair ends the pair, not the program.
    const bool done = RunCatchingAllocationFailures(
        [&] {
          if (flows.empty()) {
            for (int f = 0; f < fe.flow_count; ++f) {
              flows.push_back({ImageF(reference.Width(), reference.Height(), 1),
                               ImageF(reference.Width(), reference.Height(), 1)});
            }
          }
          const Timer timer;
          const bool estimated = fe.estimate(first.image, second.image, flows);
          PrintTimingLine(fe.timing, timer.ElapsedSeconds());
          if (!estimated) {
            std::cerr << "Unable to estimate the flow of " << first.path << " into " << second.path
                      << ", no outputs written for the pair\n";
            failed = true;
            return;
          }
          // A last guard: whatever the estimator and its weights, no flow file holds a NaN or
          // an infinity.
          if (!OutputFlowsAreFinite(fe, flows)) {
            std::cerr << "Unable to estimate the flow of " << first.path << " into " << second.path
                      << ": the flow holds values that are not finite, no outputs written for "
                         "the pair\n";
            failed = true;
            return;
          }
          failed |= !WritePairOutputs(fe, flows, paths, first, second);
        },
        "estimating the flow of " + first.path + " into " + second.path, program);
    if (!done) {
      failed = true;
      // The flow handles may hold half-made pictures; the next pair starts afresh.
      flows.clear();
    }
    first = second;
  }
  return failed ? 1 : 0;
}

int RunMainEntry(int argc, const char* const* argv, const PairEstimator& estimator) {
  const std::string program =
      argc >= 1 && argv[0] != nullptr ? argv[0] : std::string(kFallbackProgramName);
  if (argc < 2 || IsHelpRequest(argc, argv)) {
    PrintUsage(std::cout, program);
    return 0;
  }
  MainSettings s;
  std::string problem;
  if (!ParseMainSettings(argc, argv, &s, &problem)) {
    std::cerr << program << ": " << problem << "\nUSAGE: " << program
              << UsageArguments(MainArguments()) << "\n";
    return 2;
  }
  NoteExtraArguments(argc, argv, MainArguments(), program);
  FrontEnd fe;
  fe.program = program;
  fe.imgdir = s.imgdir;
  fe.imgtype = s.imgtype;
  fe.resultdir = s.resultdir;
  fe.load_flags = kAsStored;
  // The weights are adapted to every pair from the parsed ones, so nothing carries over.
  fe.estimate = [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
    FusionEstimatorOptions options = s.estimator;
    options.weights = AdaptWeightsToPair(img1, img2, s.estimator.weights);
    return estimator(img1, img2, options, flows[0].U, flows[0].V);
  };
  fe.outputs = {{0, "", "_kelvane.flo", "", "_tolvarwarp"}};
  fe.max_motion = -1.0f;
  fe.wheel = 1;
  fe.grey_warp_as_pgm = true;
  return RunFrontEnd(fe);
}
