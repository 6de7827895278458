#include "experiments/batch_folder_tools.h"

#include <cstdio>
#include <opencv2/core.hpp>
#include <vector>

#include "experiments/harness_conventions.h"
#include "experiments/harness_outputs.h"
#include "foundation/dataset.h"
#include "foundation/flow_file.h"
#include "foundation/frame_sides.h"
#include "foundation/input_files.h"
#include "foundation/warping.h"

namespace {

// Number of the files of pair k.
int PairNumber(int k) { return 1000 + k; }

// folder + stem + number + extension, e.g. "<folder>/flow1000.flo".
std::string NumberedPath(const std::string& folder, const char* stem, int number,
                         const char* extension) {
  return folder + stem + std::to_string(number) + extension;
}

// True when `name` has the form of a file some batch tool writes: a stem, digits and the
// extension the tool gives that stem (the flows' colour pictures are ".ppm").
bool IsBatchOutputName(const std::string& name) {
  struct OutputForm {
    const char* stem;
    std::vector<const char*> extensions;
  };
  static const std::vector<OutputForm> kForms = {
      {"flow", {".flo", ".ppm"}},  {"flow_opt", {".flo", ".ppm"}},
      {"pflow", {".flo", ".ppm"}}, {"nflow", {".flo", ".ppm"}},
      {"diff", {".flo", ".ppm"}},  {"occl", {".jpg"}},
      {"ccmap", {".jpg"}},         {"warp_", {".ppm"}}};
  for (const OutputForm& form : kForms) {
    const std::string stem = form.stem;
    for (const std::string extension : form.extensions) {
      if (!HasPrefixAndSuffix(name, stem, extension)) continue;
      const std::string number =
          name.substr(stem.size(), name.size() - stem.size() - extension.size());
      if (number.find_first_not_of("0123456789") == std::string::npos) return true;
    }
  }
  return false;
}

// The frames of a batch folder, and their files, which no output may replace; false, with a
// message from `tool`, when there is no usable first frame to take the size from. Files named
// like the tools' outputs are left out (each reported), so that what a run writes into the
// folder is not taken for frames by the next run.
bool LoadBatchFrames(const char* tool, const std::string& folder, const std::string& extension,
                     std::vector<ImageB>* frames, InputFiles* inputs) {
  frames->clear();
  for (const std::string& name :
       ListFramesLeavingOutOutputs(folder, extension, IsBatchOutputName)) {
    const std::string path = folder + "/" + name;
    inputs->Add(path);
    frames->emplace_back(path, kColor);
  }
  if (frames->empty()) {
    std::fprintf(stderr, "%s: %s\n", tool, NoFramesProblem(folder, extension).c_str());
    return false;
  }
  if ((*frames)[0].Empty()) {
    std::fprintf(stderr, "%s: %s holds no readable frame with the extension %s\n", tool,
                 folder.c_str(), extension.c_str());
    return false;
  }
  // Every tool works on pairs: one frame leaves it nothing to do.
  if (frames->size() < 2) {
    std::fprintf(stderr, "%s: %s holds one frame with the extension %s: no pair to work on\n", tool,
                 folder.c_str(), extension.c_str());
    return false;
  }
  return true;
}

// True when the stored flow at `path` holds only finite values; otherwise a message from `tool`
// naming it, then `consequence`: pictures warped or thresholded from NaN would pass for results.
bool StoredFlowIsFinite(const char* tool, const std::string& path, const ImageF& u, const ImageF& v,
                        const char* consequence = "") {
  if (cv::checkRange(u.Mat()) && cv::checkRange(v.Mat())) return true;
  std::fprintf(stderr, "%s: %s holds values that are not finite%s\n", tool, path.c_str(),
               consequence);
  return false;
}

// True when none of `outputs` would replace an input; otherwise every such output is reported,
// then "<tool>: nothing written", before the tool does any work.
bool CheckBatchOutputs(const char* tool, const std::vector<std::string>& outputs,
                       const InputFiles& inputs) {
  if (CheckOutputsNotInputs(outputs, inputs)) return true;
  std::fprintf(stderr, "%s: nothing written\n", tool);
  return false;
}

// The files of pairs 0 to count - 1: folder + stem + (PairNumber(k) + offset) + extension. Each
// tool makes its lists once, checks them and writes from them.
std::vector<std::string> PairPaths(const std::string& folder, const char* stem, int count,
                                   const char* extension, int offset = 0) {
  std::vector<std::string> paths;
  for (int k = 0; k < count; ++k) {
    paths.push_back(NumberedPath(folder, stem, PairNumber(k) + offset, extension));
  }
  return paths;
}

// The flow files `flows` with the colour picture of each, appended to `outputs`.
void AddFlowOutputs(const std::vector<std::string>& flows, std::vector<std::string>* outputs) {
  for (const std::string& flow : flows) {
    outputs->push_back(flow);
    outputs->push_back(FlowPicturePath(flow));
  }
}

// Frames k and k + 1 exist and have the first frame's size; otherwise a message from `tool`.
bool PairUsable(const char* tool, const std::vector<ImageB>& frames, int k) {
  for (int i = k; i <= k + 1; ++i) {
    if (frames[i].Empty() || frames[i].Width() != frames[0].Width() ||
        frames[i].Height() != frames[0].Height()) {
      std::fprintf(stderr, "%s: pair %d skipped: frame %d is missing or of another size\n", tool, k,
                   i);
      return false;
    }
  }
  return true;
}

// What distinguishes the two batch estimates: the smoothness weight, the float the estimator
// passes on, and the name of the flow files.
struct BatchEstimateOptions {
  const char* tool;
  const char* stem;
  double wt_smooth;
  float passed_on;
};

bool BatchEstimate(const std::string& folder, const std::string& extension,
                   const BaselineEstimator& estimate, const BatchEstimateOptions& options) {
  std::vector<ImageB> frames;
  InputFiles inputs;
  if (!LoadBatchFrames(options.tool, folder, extension, &frames, &inputs)) return false;
  const int w = frames[0].Width(), h = frames[0].Height();
  // The estimator refuses frames under 3 x 3; its untouched zero flow would pass for a result.
  if (!CheckFrameSides(w, h, "the first frame", options.tool)) return false;
  const int pairs = static_cast<int>(frames.size()) - 1;
  const std::vector<std::string> flows = PairPaths(folder, options.stem, pairs, ".flo");
  std::vector<std::string> outputs;
  AddFlowOutputs(flows, &outputs);
  if (!CheckBatchOutputs(options.tool, outputs, inputs)) return false;
  bool all_done = true;
  for (int k = 0; k < pairs; ++k) {
    if (!PairUsable(options.tool, frames, k)) {
      all_done = false;
      continue;
    }
    ImageF u(w, h, 1), v(w, h, 1);
    estimate(frames[k], frames[k + 1], u, v, 1.7f, 1.0, 0.0, options.wt_smooth, 0.1, 0.1, 0.01,
             options.passed_on, 1, 0, 5, 0, -1, 0);
    all_done &= WriteHarnessFlow(u, v, flows[k]);
  }
  return all_done;
}

// 255 where keep(value) holds, else 0, as a new 8-bit one-channel picture, saved at `path`.
template <typename Keep>
bool SaveThresholded(const ImageF& map, Keep keep, const std::string& path) {
  ImageB mask(map.Width(), map.Height(), 1);
  for (int y = 0; y < map.Height(); ++y) {
    const float* in = map.Row(y);
    uint8_t* out = mask.Row(y);
    for (int x = 0; x < map.Width(); ++x) out[x] = keep(in[x]) ? 255 : 0;
  }
  if (mask.Save(path)) return true;
  std::fprintf(stderr, "BatchOcclusionMaps: could not write %s\n", path.c_str());
  return false;
}

}  // namespace

bool BatchEstimateFolder(std::string folder, std::string extension,
                         const BaselineEstimator& estimate) {
  return BatchEstimate(folder, extension, estimate, {"BatchEstimateFolder", "/flow", 18.0, 0.0f});
}

bool BatchEstimateFolderOpt(std::string folder, std::string extension,
                            const BaselineEstimator& estimate) {
  return BatchEstimate(folder, extension, estimate,
                       {"BatchEstimateFolderOpt", "/flow_opt", 0.0, 2.0f});
}

bool BatchWriteFlowPairs(std::string folder, std::string extension) {
  std::vector<ImageB> frames;
  InputFiles inputs;
  if (!LoadBatchFrames("BatchWriteFlowPairs", folder, extension, &frames, &inputs)) return false;
  bool all_done = true;
  const int w = frames[0].Width(), h = frames[0].Height();
  const int pairs = static_cast<int>(frames.size()) - 1;
  const std::vector<std::string> p_flows = PairPaths(folder, "/pflow", pairs, ".flo");
  const std::vector<std::string> n_flows = PairPaths(folder, "/nflow", pairs, ".flo");
  // diff K + 1 joins pair K + 1's p flow and pair K's n flow.
  const std::vector<std::string> diffs = PairPaths(folder, "/diff", pairs - 1, ".flo", 1);
  std::vector<std::string> outputs;
  for (int k = 0; k < pairs; ++k) AddFlowOutputs({p_flows[k], n_flows[k]}, &outputs);
  AddFlowOutputs(diffs, &outputs);
  if (!CheckBatchOutputs("BatchWriteFlowPairs", outputs, inputs)) return false;
  // The p and n lists hold no estimate: every file written holds zero motion.
  std::vector<ImageF> p_u, p_v, n_u, n_v;
  for (int k = 0; k < pairs; ++k) {
    p_u.emplace_back(w, h, 1);
    p_v.emplace_back(w, h, 1);
    n_u.emplace_back(w, h, 1);
    n_v.emplace_back(w, h, 1);
    all_done &= WriteHarnessFlow(p_u[k], p_v[k], p_flows[k]);
    all_done &= WriteHarnessFlow(n_u[k], n_v[k], n_flows[k]);
  }
  for (int k = 0; k + 1 < pairs; ++k) {
    ImageF diff_u(w, h, 1), diff_v(w, h, 1);
    cv::add(p_u[k + 1].Mat(), n_u[k].Mat(), diff_u.Mat());
    cv::add(p_v[k + 1].Mat(), n_v[k].Mat(), diff_v.Mat());
    all_done &= WriteHarnessFlow(diff_u, diff_v, diffs[k]);
  }
  return all_done;
}

bool BatchOcclusionMaps(std::string folder, std::string extension) {
  std::vector<ImageB> frames;
  InputFiles inputs;
  if (!LoadBatchFrames("BatchOcclusionMaps", folder, extension, &frames, &inputs)) return false;
  const int w = frames[0].Width(), h = frames[0].Height();
  const int pairs = static_cast<int>(frames.size()) - 1;
  const std::vector<std::string> forward = PairPaths(folder, "/mpflow", pairs, ".flo");
  const std::vector<std::string> backward = PairPaths(folder, "/mnflow", pairs, ".flo");
  const std::vector<std::string> occlusions = PairPaths(folder, "/occl", pairs, ".jpg");
  const std::vector<std::string> consistencies = PairPaths(folder, "/ccmap", pairs, ".jpg");
  std::vector<std::string> outputs;
  for (int k = 0; k < pairs; ++k) {
    inputs.Add(forward[k]);
    inputs.Add(backward[k]);
    outputs.insert(outputs.end(), {occlusions[k], consistencies[k]});
  }
  if (!CheckBatchOutputs("BatchOcclusionMaps", outputs, inputs)) return false;
  bool all_done = true;
  for (int k = 0; k < pairs; ++k) {
    ImageF fwd_u, fwd_v, bwd_u, bwd_v;
    // Maps from a stored flow that was not read would show zero motion, not the pair's.
    if (ReadStoredFlow(forward[k], w, h, fwd_u, fwd_v) != StoredFlow::kRead ||
        !StoredFlowIsFinite("BatchOcclusionMaps", forward[k], fwd_u, fwd_v) ||
        ReadStoredFlow(backward[k], w, h, bwd_u, bwd_v) != StoredFlow::kRead ||
        !StoredFlowIsFinite("BatchOcclusionMaps", backward[k], bwd_u, bwd_v)) {
      std::fprintf(stderr, "BatchOcclusionMaps: pair %d skipped\n", k);
      all_done = false;
      continue;
    }
    ImageF count(w, h, 1);
    SplatForwardCount(bwd_u, bwd_v, count);
    all_done &= SaveThresholded(
        count, [](float c) { return c < 0.8f; }, occlusions[k]);
    ImageF error(w, h, 1);
    ForwardBackwardErrorMap(fwd_u, fwd_v, bwd_u, bwd_v, error);
    all_done &= SaveThresholded(
        error, [](float e) { return e > 0.5f; }, consistencies[k]);
  }
  return all_done;
}

bool BatchWriteFolderFlows(std::string folder, std::string extension) {
  std::vector<ImageB> frames;
  InputFiles inputs;
  if (!LoadBatchFrames("BatchWriteFolderFlows", folder, extension, &frames, &inputs)) return false;
  const int w = frames[0].Width(), h = frames[0].Height();
  const int pairs = static_cast<int>(frames.size()) - 1;
  const std::vector<std::string> flows = PairPaths(folder, "/flow", pairs, ".flo");
  std::vector<std::string> outputs;
  AddFlowOutputs(flows, &outputs);
  if (!CheckBatchOutputs("BatchWriteFolderFlows", outputs, inputs)) return false;
  bool all_done = true;
  for (const std::string& flow : flows) {
    const ImageF u(w, h, 1), v(w, h, 1);
    all_done &= WriteHarnessFlow(u, v, flow);
  }
  return all_done;
}

bool RestoreBackupFlows(std::string folder, std::string extension) {
  std::vector<ImageB> frames;
  InputFiles inputs;
  if (!LoadBatchFrames("RestoreBackupFlows", folder, extension, &frames, &inputs)) return false;
  const int w = frames[0].Width(), h = frames[0].Height();
  const int pairs = static_cast<int>(frames.size()) - 1;
  const std::vector<std::string> backups = PairPaths(folder, "/backup/flow", pairs, ".flo");
  const std::vector<std::string> flows = PairPaths(folder, "/flow", pairs, ".flo");
  for (const std::string& backup : backups) inputs.Add(backup);
  std::vector<std::string> outputs;
  AddFlowOutputs(flows, &outputs);
  if (!CheckBatchOutputs("RestoreBackupFlows", outputs, inputs)) return false;
  bool all_done = true;
  for (int k = 0; k < pairs; ++k) {
    ImageF u, v;
    // Writing a zero flow in place of a missing backup would destroy the current flow file.
    if (ReadStoredFlow(backups[k], w, h, u, v) != StoredFlow::kRead) {
      std::fprintf(stderr, "RestoreBackupFlows: flow%d.flo left as it is\n", PairNumber(k));
      all_done = false;
      continue;
    }
    all_done &= WriteHarnessFlow(u, v, flows[k]);
  }
  return all_done;
}

bool BatchWarpFolder(std::string folder, std::string image_name, int direction) {
  // The folder's flows in byte order, each read once (the reader reports a file it cannot read).
  const std::vector<std::string> names = ListFilesWithExtension(folder, ".flo");
  const int flows = static_cast<int>(names.size());
  std::vector<ImageF> us(flows), vs(flows);
  for (int i = 0; i < flows; ++i) ReadFlowFileUV(us[i], vs[i], folder + "/" + names[i]);
  const std::string image_path = folder + "/" + image_name;
  ImageB current(image_path, kColor);
  if (current.Empty()) {
    std::fprintf(stderr, "BatchWarpFolder: cannot read the image %s\n", image_path.c_str());
    return false;
  }
  if (flows == 0) {
    std::fprintf(stderr, "BatchWarpFolder: %s holds no \".flo\" file to carry the image through\n",
                 folder.c_str());
    return false;
  }
  // The image carried may itself be named like a result ("warp_1001.ppm").
  InputFiles inputs({image_path});
  for (const std::string& name : names) inputs.Add(folder + "/" + name);
  const std::vector<std::string> warps = PairPaths(folder, "/warp_", flows, ".ppm");
  if (!CheckBatchOutputs("BatchWarpFolder", warps, inputs)) return false;
  bool all_done = true;
  const int w = current.Width(), h = current.Height();
  const bool forward = direction != 0;
  for (int step = 0; step < flows; ++step) {
    const int i = forward ? step : flows - 1 - step;
    if (us[i].Empty() || us[i].Width() != w || us[i].Height() != h || vs[i].Width() != w ||
        vs[i].Height() != h) {
      std::fprintf(stderr,
                   "\nBatchWarpFolder: flow %d is missing or not of the image's size; "
                   "stopped\n",
                   i);
      return false;
    }
    if (!StoredFlowIsFinite("BatchWarpFolder", folder + "/" + names[i], us[i], vs[i],
                            "; stopped")) {
      return false;
    }
    ImageB out(w, h, 3);
    if (forward) {
      ForwardWarpImage(us[i], vs[i], current, out);
    } else {
      WarpImageBackward(us[i], vs[i], current, out);
    }
    if (!out.Save(warps[i])) {
      std::fprintf(stderr, "BatchWarpFolder: could not write %s\n", warps[i].c_str());
      all_done = false;
    }
    current = out;
  }
  return all_done;
}
