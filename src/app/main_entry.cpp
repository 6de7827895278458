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

// Loads a frame as stored (8-bit, one or three channels) and checks it against the reference
// frame's size and channel count (a default reference accepts any readable frame).
Frame LoadFrame(const std::string& path, const ImageB& reference) {
  Frame frame{path, ImageB(path, kAsStored), false};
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

int RunMainEntry(int argc, const char* const* argv, const PairEstimator& estimator) {
  if (argc < 2) {
    PrintUsage(std::cout, argc >= 1 && argv[0] != nullptr ? argv[0] : kFallbackProgramName);
    return 0;
  }
  const MainSettings s = ParseMainSettings(argc, argv);
  const std::vector<std::string> names = ListFilesWithExtension(s.imgdir, s.imgtype);
  if (names.size() < 2) return 0;

  bool failed = false;
  Frame first = LoadFrame(s.imgdir + "/" + names[0], ImageB());
  failed |= !first.usable;
  // The sequence's size and channel count: those of its first frame, or of the first readable
  // one when the first cannot be read.
  ImageB reference = first.image;
  ImageF u;
  ImageF v;
  for (size_t i = 1; i < names.size(); ++i) {
    Frame second = LoadFrame(s.imgdir + "/" + names[i], reference);
    if (reference.Empty() && second.usable) reference = second.image;
    failed |= !second.usable;
    if (!first.usable || !second.usable) {
      first = second;
      continue;
    }
    if (u.Empty()) {
      u = ImageF(reference.Width(), reference.Height(), 1);
      v = ImageF(reference.Width(), reference.Height(), 1);
    }

    FusionEstimatorOptions options = s.estimator;
    options.weights = AdaptWeightsToPair(first.image, second.image, s.estimator.weights);
    const Timer timer;
    const bool estimated = estimator(first.image, second.image, options, u, v);
    std::cout << "Running Time: " << timer.ElapsedSeconds() << "s" << std::endl;
    if (!estimated) {
      std::cerr << "Unable to estimate the flow of " << first.path << " into " << second.path
                << ", no outputs written for the pair\n";
      failed = true;
      first = second;
      continue;
    }

    const std::string stem = s.resultdir + "/" + OutputStem(names[i - 1]);
    failed |= !WriteFlowAndColorImage(u, v, stem + "_kelvane.flo", -1.0f, 1);
    ImageB warped(reference.Width(), reference.Height(), first.image.Channels());
    WarpImageBackward(u, v, second.image, warped);
    const std::string warped_path =
        stem + (reference.Channels() == 3 ? "_tolvarwarp.ppm" : "_tolvarwarp.pgm");
    if (!warped.Save(warped_path)) {
      std::cerr << "Unable to write " << warped_path << "\n";
      failed = true;
    }
    first = second;
  }
  return failed ? 1 : 0;
}
