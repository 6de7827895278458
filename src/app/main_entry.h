// The program's main entry: command line, per-pair loop, outputs and timing.
#pragma once

#include <functional>
#include <ostream>
#include <string>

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

// Reads the positions 1..7 of argv (argc >= 2) as the main entry does: atof/atoi, no checks.
MainSettings ParseMainSettings(int argc, const char* const* argv);

// Writes the usage text, with `program` as the invocation name.
void PrintUsage(std::ostream& out, const std::string& program);

// Runs the whole program: usage with no argument, else every consecutive pair of the folder's
// frames through `estimator`, writing "<stem>_kelvane.flo", "<stem>_kelvane.ppm" and
// "<stem>_tolvarwarp.ppm" (or ".pgm" for one-channel sequences) into the result folder.
// Frames that cannot be read or do not match the first frame's size and channel count are
// reported on stderr and their pairs skipped; a pair the estimator refuses is reported with both
// frame names and writes nothing; outputs that cannot be written are reported too.
// Returns the process exit status: 0 when every pair was estimated and written, else 1.
int RunMainEntry(int argc, const char* const* argv, const PairEstimator& estimator);
