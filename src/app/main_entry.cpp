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

// Every pair runs this many warping iterations before and after the fusion step.
constexpr int kPassesBeforeFusion = 4;
constexpr int kPassesAfterFusion = 4;
constexpr int kCornerCandidatesOn = 1;
constexpr int kAnisotropicOn = 1;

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
  if (argc > 3) s.wt_smooth = static_cast<float>(std::atof(argv[3]));
  if (argc > 4) s.largemotion = std::atoi(argv[4]);
  if (argc > 5) s.occlusion = std::atoi(argv[5]);
  if (argc > 6) static_cast<void>(std::atof(argv[6]));  // read and ignored
  s.resultdir = argc > 7 ? argv[7] : s.imgdir;
  if (s.largemotion >= 1) {  // large-motion preset
    s.wt_color = 0.5f;
    s.wt_grad = 0.5f;
    s.imode = 3;
    s.range = 100.0f;
  } else {  // small-motion preset
    s.wt_color = 0.1f;
    s.wt_grad = 0.9f;
    s.imode = 1;
    s.range = 40.0f;
  }
  s.wt_fuse = static_cast<float>(s.wt_smooth - 5.0);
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
  MainSettings s = ParseMainSettings(argc, argv);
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

    const float saved_color = s.wt_color, saved_grad = s.wt_grad;
    const float saved_smooth = s.wt_smooth, saved_fuse = s.wt_fuse;
    AdaptWeightsToPair(first.image, second.image, s.wt_color, s.wt_grad, s.wt_smooth, s.wt_fuse);
    const Timer timer;
    estimator(first.image, second.image, u, v, s.wt_color, s.wt_grad, s.wt_smooth, s.wt_fuse,
              kPassesBeforeFusion, kPassesAfterFusion, s.imode, s.occlusion, kCornerCandidatesOn,
              kAnisotropicOn, s.range, 0);
    std::cout << "Running Time: " << timer.ElapsedSeconds() << "s" << std::endl;
    s.wt_color = saved_color;
    s.wt_grad = saved_grad;
    s.wt_smooth = saved_smooth;
    s.wt_fuse = saved_fuse;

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
