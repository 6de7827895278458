// Batch tools over one folder of frames with numbered flow files.
//
// Frames are the folder's files with the given extension, in byte order, loaded in colour, less
// the files named like an output of these tools (flowN, flow_optN, pflowN, nflowN, diffN as
// ".flo" or ".ppm", occlN and ccmapN as ".jpg", warp_N as ".ppm", N any digits), each reported
// as "Leaving out <path>: named like an output, not taken as a frame"; n frames give the pairs
// k = 0 .. n-2. The files of pair k carry the number 1000 + k (so that
// names sort in pair order): "<folder>/flow1000.flo" for the first pair. Every flow is written
// with its colour picture (".ppm") beside it, maximum motion -1, HSL coding. A folder without any
// frame, or whose first frame cannot be read, is refused with a message; a pair with a frame
// that cannot be read or is of another size is skipped with a message; a folder of one frame
// (no pair) is refused with a message. Before any work every
// output of the run (flow file, colour picture, map or warped image) is checked against the
// files the tool reads (the frames, the stored flows, the backups, the image a chain carries and
// the flows it is carried through, by file as CheckOutputNotInput compares them): when any would
// replace one, each is reported, then "<tool>: nothing written", and nothing is written. A flow
// and its colour picture are written together or not at all (WriteHarnessFlow). Nothing is
// printed otherwise. Each tool returns true when it did all its work: false when anything was
// refused, skipped or not written.
#pragma once

#include <functional>
#include <string>

#include "experiments/estimator_seams.h"
#include "foundation/image.h"

// Estimates every pair with (1.7, 1.0, 0.0, 18.0, 0.1, 0.1, 0.01, 0.0, 1, 0, 5, 0, -1, 0) into
// "/flow<1000+k>.flo". Frames under 3 x 3 are refused with a message.
[[nodiscard]] bool BatchEstimateFolder(std::string folder, std::string extension,
                                       const BaselineEstimator& estimate);

// As BatchEstimateFolder with wt_smooth 0.0 and the passed-on float 2.0, into
// "/flow_opt<1000+k>.flo".
[[nodiscard]] bool BatchEstimateFolderOpt(std::string folder, std::string extension,
                                          const BaselineEstimator& estimate);

// Zero flows of the frame size: "/pflow<1000+k>.flo" and "/nflow<1000+k>.flo" for every pair,
// and for k up to n-3 their sum "/diff<1001+k>.flo" (pflow of pair k+1 plus nflow of pair k).
[[nodiscard]] bool BatchWriteFlowPairs(std::string folder, std::string extension);

// From the stored forward flows "/mpflow<1000+k>.flo" and backward flows "/mnflow<1000+k>.flo":
// "/occl<1000+k>.jpg", 255 where the backward flow's forward hit count is below 0.8, else 0;
// "/ccmap<1000+k>.jpg", 255 where the forward-backward error is above 0.5, else 0. A stored flow
// that cannot be read (the reader reports it), is of another size than the frames or holds a NaN
// or an infinity (named) skips the pair with a message: maps of a flow not read would show zero
// motion.
[[nodiscard]] bool BatchOcclusionMaps(std::string folder, std::string extension);

// Zero flows of the frame size under the names of BatchEstimateFolder.
[[nodiscard]] bool BatchWriteFolderFlows(std::string folder, std::string extension);

// Copies "<folder>/backup/flow<1000+k>.flo" to "<folder>/flow<1000+k>.flo" (with a new colour
// picture) for every pair. A backup that cannot be read, or holds a flow of another size than
// the frames, is reported and the pair's current flow file is left as it is.
[[nodiscard]] bool RestoreBackupFlows(std::string folder, std::string extension);

// Carries the image "<folder>/<image_name>" through the folder's ".flo" flows (byte order):
// direction non-zero, forward: for i = 0 up, the current image forward-warped by flow i;
// direction 0, backward: for i = last down to 0, the current image warped back by flow i. Each
// result is saved as "/warp_<1000+i>.ppm" and becomes the current image. An image that cannot be
// read, or a folder without any ".flo" file, is refused with a message; a flow that cannot be
// read, is not of the image's size or holds a NaN or an infinity (named) stops the chain with a
// message.
[[nodiscard]] bool BatchWarpFolder(std::string folder, std::string image_name, int direction);
