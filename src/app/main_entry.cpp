#include "app/main_entry.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "app/weight_adaptation.h"
#include "foundation/dataset.h"
#include "foundation/flow_color.h"
#include "foundation/timer.h"
#include "foundation/warping.h"

namespace {

// Used in the usage text when the argument list has no program name.
constexpr char kFallbackProgramName[] = "stravelle";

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
// frame).
Frame LoadFrame(const std::string& path, const ImageB& reference, int flags) {
  Frame frame{path, ImageB(path, flags), false};
  if (frame.image.Empty()) {
    std::cerr << "Unable to read frame " << path << ", skipping its pairs\n";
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

MainSettings ParseMainSettings(int argc, const char* const* argv) {
  MainSettings s;
  if (argc > 1) s.imgdir = argv[1];
  if (argc > 2) s.imgtype = argv[2];
  const float wt_smooth = argc > 3 ? static_cast<float>(std::atof(argv[3])) : 8.0f;
  const int largemotion = argc > 4 ? std::atoi(argv[4]) : 1;
  const int occlusion = argc > 5 ? std::atoi(argv[5]) : 0;
  if (argc > 6) static_cast<void>(std::atof(argv[6]));  // read and ignored
  s.resultdir = argc > 7 ? argv[7] : s.imgdir;
  s.estimator = largemotion >= 1 ? LargeMotionPreset(wt_smooth) : SmallMotionPreset(wt_smooth);
  s.estimator.occlusion = OcclusionModeFromInt(occlusion);
  return s;
}

void PrintUsage(std::ostream& out, const std::string& program) {
  out << "Stravelle Optical Flow Estimation\n"
         "VERSION: 2.0\n"
         "\n"
         "USAGE:\n"
      << program
      << " imgdir [imgtype] [largemotion] [smooth] [occlusion] [resultdir]\n"
         "\n"
         "imgdir         Specifies the directory containing images for flow estimation.\n"
         "imgtype        Specifies the image file extensions to be processed.\n"
         "               [Values: .png, .bmp, .jpg, .ppm] [Default: .png]\n"
         "smooth         Controls the regularization strength for flow estimation.\n"
         "               [Values: 5-30] [Default:8]\n"
         "largemotion    Indicates whether large motion (>50pixels) is presented.\n"
         "               [Values: 0-small motion, 1-large motion] [Default: 1]\n"
         "occlusion      Indicates whether occlusion handling is applied.\n"
         "               [Values: 0-no handling, 1-occlusion handling] [Default:0]\n"
         "resultdir      Specifies the directory to save the optical flow output.\n"
         "               [Default:imgdir]\n"
         "OUTPUT:\n"
         "filename_kelvane.flo         A standard optical flow format.\n"
         "filename_kelvane.ppm         Color coded flow (see Middlebury Flow Dataset). \n"
         "filename_tolvarwarp.ppm       A backward warping result.\n"
         "\n";
}

int RunFrontEnd(const FrontEnd& fe) {
  const std::vector<std::string> names = ListFilesWithExtension(fe.imgdir, fe.imgtype);
  if (names.size() < 2) return 0;

  bool failed = false;
  Frame first = LoadFrame(fe.imgdir + "/" + names[0], ImageB(), fe.load_flags);
  failed |= !first.usable;
  // The sequence's size and channel count: those of its first frame, or of the first readable
  // one when the first cannot be read.
  ImageB reference = first.image;
  PairFlows flows;
  for (size_t i = 1; i < names.size(); ++i) {
    Frame second = LoadFrame(fe.imgdir + "/" + names[i], reference, fe.load_flags);
    if (reference.Empty() && second.usable) reference = second.image;
    failed |= !second.usable;
    if (!first.usable || !second.usable) {
      first = second;
      continue;
    }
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
      first = second;
      continue;
    }

    const std::string folder = fe.resultdir + "/";
    const std::string stem = OutputStem(names[i - 1]);
    const char* warp_extension = fe.grey_warp_as_pgm && reference.Channels() != 3 ? ".pgm" : ".ppm";
    for (const FlowOutput& out : fe.outputs) {
      const FlowField& flow = flows[out.flow];
      failed |=
          !WriteFlowAndColorImage(flow.U, flow.V, folder + out.flow_prefix + stem + out.flow_suffix,
                                  fe.max_motion, fe.wheel);
      ImageB warped(reference.Width(), reference.Height(), first.image.Channels());
      WarpImageBackward(flow.U, flow.V, second.image, warped);
      const std::string warped_path =
          folder + out.warp_prefix + stem + out.warp_suffix + warp_extension;
      if (!warped.Save(warped_path)) {
        std::cerr << "Unable to write " << warped_path << "\n";
        failed = true;
      }
    }
    first = second;
  }
  return failed ? 1 : 0;
}

int RunMainEntry(int argc, const char* const* argv, const PairEstimator& estimator) {
  if (argc < 2) {
    PrintUsage(std::cout, argc >= 1 && argv[0] != nullptr ? argv[0] : kFallbackProgramName);
    return 0;
  }
  const MainSettings s = ParseMainSettings(argc, argv);
  FrontEnd fe;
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
