// The program's main entry: command line, per-pair loop, outputs and timing.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "foundation/image.h"

// The coarse-to-fine estimator called once per frame pair, with the sixteen positional values
// of the fusion estimator: img1, img2, out u, out v, wt_color, wt_grad, wt_smooth, wt_fuse,
// pass before, pass after, imode, omode, corners, ani, range, spare.
using PairEstimator = std::function<void(const ImageB& img1, const ImageB& img2, ImageF& u,
                                         ImageF& v, float wt_color, float wt_grad, float wt_smooth,
                                         float wt_fuse, int pass_before, int pass_after, int imode,
                                         int omode, int corners, int ani, float range, int spare)>;

// The values of the command line, after the preset is chosen.
struct MainSettings {
  std::string imgdir;
  std::string imgtype = ".png";
  float wt_smooth = 8.0f;
  int largemotion = 1;
  int occlusion = 0;
  std::string resultdir;  // defaults to imgdir
  float wt_color = 0.5f;
  float wt_grad = 0.5f;
  int imode = 3;
  float range = 100.0f;
  float wt_fuse = 3.0f;
};

// Reads the positions 1..7 of argv (argc >= 2) as the main entry does: atof/atoi, no checks.
MainSettings ParseMainSettings(int argc, const char* const* argv);

// Writes the usage text, with `program` as the invocation name.
void PrintUsage(std::ostream& out, const std::string& program);

// Runs the whole program: usage with no argument, else every consecutive pair of the folder's
// frames through `estimator`, writing "<stem>_kelvane.flo", "<stem>_kelvane.ppm" and
// "<stem>_tolvarwarp.ppm" (or ".pgm" for one-channel sequences) into the result folder.
// Frames that cannot be read or do not match the first frame's size and channel count are
// reported on stderr and their pairs skipped; outputs that cannot be written are reported too.
// Returns the process exit status: 0 when every pair was estimated and written, else 1.
int RunMainEntry(int argc, const char* const* argv, const PairEstimator& estimator);
