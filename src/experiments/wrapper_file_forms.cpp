/*
 * Turns file paths into calls of the in-memory experiment functions. Each public form first checks
 * the outputs it would write against the files it reads, then reads frames and flows through the
 * helpers in the anonymous namespace, calls the function and writes what it returns with
 * WriteHarnessFlow. The && chains fix the order: a failed check, read or call stops every later
 * step, so a single-flow form writes nothing after any failure. The list forms read their flows
 * before the output check, because the flow count decides which entry names the indices produce.
 */
#include "experiments/wrapper_file_forms.h"

#include <cstdio>
#include <vector>

#include "experiments/experiment_wrappers.h"
#include "experiments/harness_conventions.h"
#include "experiments/harness_outputs.h"
#include "foundation/dataset.h"
#include "foundation/flow_file.h"
#include "foundation/frame_sides.h"
#include "foundation/input_files.h"
#include "foundation/memory_budget.h"
#include "foundation/refusal.h"

namespace {

// Reads the path as a colour picture. Only an empty result counts as failure; the out-of-memory
// flag passed to the constructor just chooses which of the two messages is printed.
bool ReadFrame(const char* caller, const std::string& path, ImageB& frame) {
  bool out_of_memory = false;
  frame = ImageB(path, kColor, &out_of_memory);
  // Success is judged by the picture being non-empty, not by the flag.
  if (!frame.Empty()) return true;
  std::fprintf(stderr, "%s: %s the picture %s\n", caller,
               out_of_memory ? "out of memory while reading" : "cannot read", path.c_str());
  return false;
}

// Both frames, which must fit the memory an estimate at their size takes; with `estimated_as_read`
// (the estimate runs on the frames as they are) they must also be at least 3 x 3.
bool ReadFrames(const char* caller, const std::string& path1, const std::string& path2,
                ImageB& frame1, ImageB& frame2, bool estimated_as_read) {
  // Short-circuits left to right: frame 2 is read only after frame 1 succeeds. The memory and side
  // checks use frame 1's size alone, and frame 2's size is not compared here.
  return ReadFrame(caller, path1, frame1) && ReadFrame(caller, path2, frame2) &&
         CheckEstimateMemory(frame1.Width(), frame1.Height(), caller) &&
         (!estimated_as_read || CheckFrameSides(frame1.Width(), frame1.Height(), path1, caller));
}

bool ReadFlow(const char* caller, const std::string& path, ImageF& u, ImageF& v) {
  // ReadFlowFileUV reports success with 0; any other return value counts as a read failure.
  if (ReadFlowFileUV(u, v, path) == 0) return true;
  std::fprintf(stderr, "\n%s: cannot read the flow %s\n", caller, path.c_str());
  return false;
}

// The flows of a folder; false, with a message, when the folder holds none or one is unreadable.
bool ReadFlowList(const char* caller, const std::string& folder, std::vector<ImageF>& us,
                  std::vector<ImageF>& vs) {
  // Fills us and vs, then tests each entry for emptiness, so an unreadable file is reported by its
  // zero-based position: the third file read is "flow 2".
  LoadFlowsOfFolder(folder, us, vs);
  for (std::size_t i = 0; i < us.size(); ++i) {
    if (us[i].Empty() || vs[i].Empty()) {
      std::fprintf(stderr, "\n%s: flow %zu of %s cannot be read\n", caller, i, folder.c_str());
      return false;
    }
  }
  // With no flows the loop does nothing, so this emptiness test is what reports the folder as
  // holding no ".flo" file.
  if (!us.empty()) return true;
  std::fprintf(stderr, "%s: %s holds no \".flo\" file\n", caller, folder.c_str());
  return false;
}

// The output flow of entry i of a flow list.
std::string ListEntryPath(const std::string& prefix, std::size_t i) {
  // Numbers start at 0 with no padding: prefix "out/f" and i = 12 give "out/f12.flo".
  return prefix + std::to_string(i) + ".flo";
}

bool WriteFlowList(const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                   const std::string& prefix) {
  // Uses &= instead of stopping at the first failure, so every entry is tried and the result is
  // false if any write failed.
  bool written = true;
  for (std::size_t i = 0; i < us.size(); ++i) {
    written &= WriteHarnessFlow(us[i], vs[i], ListEntryPath(prefix, i));
  }
  return written;
}

// Adds every file of `folder` with `extension` to `inputs`: no output may replace one of them,
// whether the driver reads it or not.
void AddFolderInputs(const std::string& folder, const std::string& extension, InputFiles* inputs) {
  // Each name is joined to the folder with '/'. These paths only feed the overlap check and are
  // not read here.
  for (const std::string& name : ListFilesWithExtension(folder, extension)) {
    inputs->Add(folder + "/" + name);
  }
}

// The end index against the `flows` read from `folder`, and the outputs a list driver would write
// from them, checked against `inputs` before the driver runs (with other indices the driver
// refuses it writes nothing: nothing to check).
bool CheckListOutputs(const char* caller, const std::string& folder, const std::string& prefix,
                      std::size_t flows, int first, int end, const InputFiles& inputs) {
  // The indices judged against the folder the user named (the chaining itself speaks of its
  // lists).
  if (first == 0 && end != -1 && (end <= 0 || static_cast<std::size_t>(end) > flows)) {
    // Reached only when first is 0 and an end other than -1 is given. With 5 flows, end 0 or 6 is
    // refused here and end 5 passes; end -1 skips this check.
    return Refuse(caller, "the end index " + std::to_string(end) +
                              " must lie above the first and be at most " + std::to_string(flows) +
                              ": " + folder + " holds " + std::to_string(flows) +
                              (flows == 1 ? " flow" : " flows"));
  }
  std::vector<std::string> outputs;
  // ChainedEntryCount gives how many entries the driver would write. Each index below it is named
  // with ListEntryPath, the same way WriteFlowList later names them, so the checked names match
  // the written ones.
  for (int i = 0; i < ChainedEntryCount(static_cast<int>(flows), first, end); ++i) {
    outputs.push_back(ListEntryPath(prefix, i));
  }
  return CheckFlowOutputs(caller, outputs, inputs);
}

}  // namespace

bool EstimateUpscaledFiles(std::string frame1, std::string frame2, std::string out_flow,
                           float scale, float ratio, double wt_color, double wt_grad,
                           double wt_smooth, double eps_data, double eps_grad, double eps_smooth,
                           float passed_on, int ani, int ignored, int pass,
                           const BaselineEstimator& estimate) {
  ImageB img1, img2;
  // The output is checked against both frames before either is read. Passing false leaves out the
  // 3 x 3 side check for this form.
  if (!CheckFlowOutputs("EstimateUpscaled", {out_flow}, InputFiles({frame1, frame2})) ||
      !ReadFrames("EstimateUpscaled", frame1, frame2, img1, img2, false)) {
    return false;
  }
  // The flow is allocated at frame 1's size, and that is the size that gets written.
  ImageF u(img1.Width(), img1.Height()), v(img1.Width(), img1.Height());
  return EstimateUpscaled(img1, img2, u, v, scale, ratio, wt_color, wt_grad, wt_smooth, eps_data,
                          eps_grad, eps_smooth, passed_on, ani, ignored, pass, estimate) &&
         WriteHarnessFlow(u, v, out_flow);
}

bool EstimateAtSizeFiles(std::string frame1, std::string frame2, std::string out_flow,
                         int out_width, int out_height, float scale, float ratio, double wt_color,
                         double wt_grad, double wt_smooth, double eps_data, double eps_grad,
                         double eps_smooth, float passed_on, int ani, int ignored, int pass,
                         const BaselineEstimator& estimate) {
  ImageB img1, img2;
  if (!CheckFlowOutputs("EstimateAtSize", {out_flow}, InputFiles({frame1, frame2})) ||
      !ReadFrames("EstimateAtSize", frame1, frame2, img1, img2, true)) {
    return false;
  }
  // Sizes below 1 are refused before the memory check and the allocation that use them.
  if (out_width < 1 || out_height < 1) {
    std::fprintf(stderr, "EstimateAtSize: the output size must be at least 1 x 1\n");
    return false;
  }
  // The output pictures are made here, before EstimateAtSize can check their size: a flow of
  // that size beside the estimate at the frames' size.
  if (!CheckFlowOutputMemory(out_width, out_height, img1.Width(), img1.Height(),
                             "EstimateAtSize")) {
    return false;
  }
  // u and v take the requested output size, not the frames' size; in the test this is 32 x 24 from
  // 64-wide frames.
  ImageF u(out_width, out_height), v(out_width, out_height);
  return EstimateAtSize(img1, img2, u, v, scale, ratio, wt_color, wt_grad, wt_smooth, eps_data,
                        eps_grad, eps_smooth, passed_on, ani, ignored, pass, estimate) &&
         WriteHarnessFlow(u, v, out_flow);
}

bool RepeatRefineAndScoreFiles(std::string frame1, std::string frame2, std::string start_flow,
                               std::string end_flow, float unused1, float unused2,
                               std::string gt_flow, const FixedPointEstimator& estimate) {
  constexpr char kCaller[] = "RepeatRefineAndScore";
  ImageB img1, img2;
  ImageF u, v, gt_u, gt_v;
  // The start flow and the ground truth are both inputs, so end_flow may replace neither. One file
  // may serve as both, as the test does.
  if (!CheckFlowOutputs(kCaller, {end_flow}, InputFiles({frame1, frame2, start_flow, gt_flow})) ||
      !ReadFrames(kCaller, frame1, frame2, img1, img2, true) ||
      !ReadFlow(kCaller, start_flow, u, v) || !ReadFlow(kCaller, gt_flow, gt_u, gt_v)) {
    return false;
  }
  // u and v go in holding the start flow, and whatever the call leaves in them is written to
  // end_flow.
  return RepeatRefineAndScore(img1, img2, u, v, unused1, unused2, gt_u, gt_v, estimate) &&
         WriteHarnessFlow(u, v, end_flow);
}

bool EstimateWithDataTermSelectionFiles(std::string frame1, std::string frame2,
                                        std::string out_flow, const BaselineEstimator& baseline,
                                        const FixedPointEstimator& fixed_point) {
  constexpr char kCaller[] = "EstimateWithDataTermSelection";
  ImageB img1, img2;
  if (!CheckFlowOutputs(kCaller, {out_flow}, InputFiles({frame1, frame2})) ||
      !ReadFrames(kCaller, frame1, frame2, img1, img2, true)) {
    return false;
  }
  // Both estimators are passed on unchanged; the flow keeps frame 1's size.
  ImageF u(img1.Width(), img1.Height()), v(img1.Width(), img1.Height());
  return EstimateWithDataTermSelection(img1, img2, u, v, baseline, fixed_point) &&
         WriteHarnessFlow(u, v, out_flow);
}

bool ForwardWarpFlowListsFiles(std::string flow_folder, std::string out_prefix, int first,
                               int end) {
  constexpr char kCaller[] = "ForwardWarpFlowLists";
  InputFiles inputs;
  // The folder's ".flo" files are registered before any read. A prefix of flow_folder + "/" would
  // make entry 0 flow_folder/0.flo, and that name is caught if the folder already holds it.
  AddFolderInputs(flow_folder, ".flo", &inputs);
  std::vector<ImageF> in_u, in_v, out_u, out_v;
  // The list is read before the output check, because the number of flows decides which output
  // names exist.
  return ReadFlowList(kCaller, flow_folder, in_u, in_v) &&
         CheckListOutputs(kCaller, flow_folder, out_prefix, in_u.size(), first, end, inputs) &&
         ForwardWarpFlowLists(in_u, in_v, out_u, out_v, first, end) &&
         WriteFlowList(out_u, out_v, out_prefix);
}

bool ForwardProjectFlowListsFiles(std::string frame_folder, std::string flow_folder,
                                  std::string out_prefix, int first, int end) {
  constexpr char kCaller[] = "ForwardProjectFlowLists";
  InputFiles inputs;
  AddFolderInputs(flow_folder, ".flo", &inputs);
  // Frames are registered with the same ".png" extension that LoadImagesOfFolder is later given.
  AddFolderInputs(frame_folder, ".png", &inputs);
  std::vector<ImageF> in_u, in_v, out_u, out_v;
  return ReadFlowList(kCaller, flow_folder, in_u, in_v) &&
         CheckListOutputs(kCaller, flow_folder, out_prefix, in_u.size(), first, end, inputs) &&
         ForwardProjectFlowLists(LoadImagesOfFolder(frame_folder, ".png"), in_u, in_v, out_u, out_v,
                                 first, end) &&
         WriteFlowList(out_u, out_v, out_prefix);
}
