// File forms of the in-memory experiment functions (experiment_wrappers.h), so that stravelle-lab
// can run them from a command line: frames are read from picture files (in colour), flows from
// ".flo" files, flow lists from the ".flo" files of a folder (byte order), and results are
// written as ".flo" files with their colour pictures (maximum motion -1), each flow and its
// picture together or not at all (WriteHarnessFlow). Before any frame is read (the list drivers:
// once their flows are read, to know the entries the indices give), every file a form would write
// is checked with CheckFlowOutputs against every file it reads (frames, flows, ground truth,
// every ".flo" file of the flow folder and ".png" file of the frame folder): an output that would
// replace an input, or whose name is empty, a folder or without extension, ends it with a
// message and nothing written. Each one reads its inputs, calls the function with the remaining
// arguments as given, and writes what it returns.
// A file that cannot be read, frames too large for the memory an estimate at their size takes
// (CheckEstimateMemory), or a function that refuses, ends it with a message and nothing written;
// frames estimated at their own size must also be at least 3 x 3. Each returns true when it wrote
// all its results.
#pragma once

#include <string>

#include "experiments/estimator_seams.h"

// EstimateUpscaled; the output has frame 1's size and goes to `out_flow`.
[[nodiscard]] bool EstimateUpscaledFiles(std::string frame1, std::string frame2,
                                         std::string out_flow, float scale, float ratio,
                                         double wt_color, double wt_grad, double wt_smooth,
                                         double eps_data, double eps_grad, double eps_smooth,
                                         float passed_on, int ani, int ignored, int pass,
                                         const BaselineEstimator& estimate);

// EstimateAtSize into an out_width x out_height flow written to `out_flow`.
[[nodiscard]] bool EstimateAtSizeFiles(std::string frame1, std::string frame2, std::string out_flow,
                                       int out_width, int out_height, float scale, float ratio,
                                       double wt_color, double wt_grad, double wt_smooth,
                                       double eps_data, double eps_grad, double eps_smooth,
                                       float passed_on, int ani, int ignored, int pass,
                                       const BaselineEstimator& estimate);

// RepeatRefineAndScore from the flow in `start_flow`; the tenth estimate goes to `end_flow`.
[[nodiscard]] bool RepeatRefineAndScoreFiles(std::string frame1, std::string frame2,
                                             std::string start_flow, std::string end_flow,
                                             float unused1, float unused2, std::string gt_flow,
                                             const FixedPointEstimator& estimate);

// EstimateWithDataTermSelection; the result goes to `out_flow`.
[[nodiscard]] bool EstimateWithDataTermSelectionFiles(std::string frame1, std::string frame2,
                                                      std::string out_flow,
                                                      const BaselineEstimator& baseline,
                                                      const FixedPointEstimator& fixed_point);

// ForwardWarpFlowLists over the flows of `flow_folder`; entry i goes to
// out_prefix + i + ".flo" (the prefix names a folder and the start of the file names).
[[nodiscard]] bool ForwardWarpFlowListsFiles(std::string flow_folder, std::string out_prefix,
                                             int first, int end);

// ForwardProjectFlowLists with the ".png" frames of `frame_folder` and the flows of
// `flow_folder`; entry i goes to out_prefix + i + ".flo".
[[nodiscard]] bool ForwardProjectFlowListsFiles(std::string frame_folder, std::string flow_folder,
                                                std::string out_prefix, int first, int end);
