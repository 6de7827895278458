// Bad input through stravelle-lab itself: the built program runs as a child process (standard
// input from /dev/null, a time limit against hangs) from a folder prepared per case, and each case
// checks the exit status, the message and the files afterwards: exactly the files the case names
// are added or changed, every other file keeps its bytes, and a planted link's target is never
// written through.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "experiments/synthetic_dataset.h"
#include "foundation/flow_file.h"
#include "testing/fixtures.h"
#include "testing/program_runs.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 32, kH = 24;

// Colour frame of a textured scene moved by (i, 0).
void WriteFrame(const fs::path& path, int i, int w = kW, int h = kH) {
  const cv::Mat canvas = RandomTextureMat(w + 8, h + 8, 3, 5, 1.5);
  ASSERT_TRUE(cv::imwrite(path.string(), canvas(cv::Rect(4 - i, 4, w, h))));
}

// A dataset sequence under `root`: images/<name>/frame<i>.png and, with ground truth,
// gt/<name>/flow<k>.flo holding the motion (1, 0).
void WriteSequence(const fs::path& root, const std::string& name, int frames, bool gt = true) {
  fs::create_directories(root / "images" / name);
  for (int i = 0; i < frames; ++i) {
    WriteFrame(root / "images" / name / ("frame" + std::to_string(i) + ".png"), i);
  }
  if (!gt) return;
  fs::create_directories(root / "gt" / name);
  for (int k = 0; k + 1 < frames; ++k) {
    ASSERT_TRUE(WriteConstantFlow(
        kW, kH, 1, 0, (root / "gt" / name / ("flow" + std::to_string(k) + ".flo")).string()));
  }
}

// Sequences a, b, ... of `count` names, each of `frames` frames.
void WriteDataset(const fs::path& root, int count, int frames) {
  for (int s = 0; s < count; ++s) WriteSequence(root, std::string(1, 'a' + s), frames);
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A planted link at `link` to the file "target.txt" of the root, which holds "keep".
void PlantLink(const fs::path& root, const fs::path& link) {
  WriteText(root / "target.txt", "keep\n");
  fs::create_symlink(root / "target.txt", link);
}

struct Case {
  const char* label;
  std::function<void(const fs::path& root)> prepare;
  std::vector<std::string> args;  // after the program name; "{d}" stands for the root
  int status;
  std::string message;            // a part of standard error; "{d}" stands for the root
  std::set<std::string> written;  // files added or changed, relative to the root
  std::map<std::string, std::string> contents = {};  // whole bytes of some written files
  int file_size_blocks = 0;  // run under `ulimit -f` with this many blocks, when > 0
  // What the written files or standard output must show, when given.
  std::function<void(const fs::path& root, const std::string& out)> verify = nullptr;
};

std::string Expand(std::string text, const std::string& root) {
  for (std::size_t at = text.find("{d}"); at != std::string::npos; at = text.find("{d}", at)) {
    text.replace(at, 3, root);
  }
  return text;
}

// Relative paths whose bytes differ between two snapshots (added, changed or removed).
std::set<std::string> Changed(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
  std::set<std::string> changed;
  for (const auto& [path, bytes] : after) {
    const auto old = before.find(path);
    if (old == before.end() || old->second != bytes) changed.insert(path);
  }
  for (const auto& [path, bytes] : before) {
    if (!after.count(path)) changed.insert(path);
  }
  return changed;
}

const std::vector<std::string> kUpscaleValues = {"1.7",  "1", "0", "10", "0.1", "0.1",
                                                 "0.01", "0", "1", "0",  "1"};

std::vector<std::string> Upscaled(const std::string& scale) {
  std::vector<std::string> args = {"EstimateUpscaled", "{d}/f0.png", "{d}/f1.png", "{d}/o.flo",
                                   scale};
  args.insert(args.end(), kUpscaleValues.begin(), kUpscaleValues.end());
  return args;
}

std::vector<std::string> AtSize(const std::string& w, const std::string& h) {
  std::vector<std::string> args = {
      "EstimateAtSize", "{d}/f0.png", "{d}/f1.png", "{d}/o.flo", w, h, "1"};
  args.insert(args.end(), kUpscaleValues.begin(), kUpscaleValues.end());
  return args;
}

void TwoFrames(const fs::path& root) {
  WriteFrame(root / "f0.png", 0);
  WriteFrame(root / "f1.png", 1);
}

// A batch folder "batch" of three 32 x 24 frames.
void BatchFolder(const fs::path& root) {
  fs::create_directory(root / "batch");
  for (int i = 0; i < 3; ++i) WriteFrame(root / "batch" / ("f" + std::to_string(i) + ".png"), i);
}

// --- Dataset roots, ground-truth lists, proposal ranges and batch tools with nothing to do ---

// images/<name> with `frames` frames of w x h and gt/<name> with `gt_flows` flows (1, 0).
void WriteSizedSequence(const fs::path& root, const std::string& name, int w, int h, int frames,
                        int gt_flows) {
  fs::create_directories(root / "images" / name);
  fs::create_directories(root / "gt" / name);
  for (int i = 0; i < frames; ++i) {
    WriteFrame(root / "images" / name / ("frame" + std::to_string(i) + ".png"), i, w, h);
  }
  for (int k = 0; k < gt_flows; ++k) {
    ASSERT_TRUE(WriteConstantFlow(
        w, h, 1, 0, (root / "gt" / name / ("flow" + std::to_string(k) + ".flo")).string()));
  }
}

// The continuous-discrete pipeline's sequence c (position 2) of w x h with the stored flows of
// WriteAgreeingRowFlows.
void StoredFarMotion(const fs::path& root, int w, int h, float u_far, bool constant) {
  fs::create_directories(root / "images/a");
  fs::create_directories(root / "images/b");
  WriteSizedSequence(root, "c", w, h, 2, 1);
  ASSERT_TRUE(WriteAgreeingRowFlows((root / "images/c").string(), w, h, u_far, constant));
}

// Files of sequence `seq` a stage pipeline writes: each label's flow and picture for `pairs`.
std::set<std::string> StageFlowFiles(const std::string& seq, const std::vector<std::string>& labels,
                                     int pairs) {
  std::set<std::string> files;
  for (const std::string& label : labels) {
    for (int k = 0; k < pairs; ++k) {
      for (const char* extension : {".flo", ".ppm"}) {
        files.insert("images/" + seq + "/[" + label + "]flow_frm" + std::to_string(k) + extension);
      }
    }
  }
  return files;
}

std::set<std::string> Joined(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

std::vector<Case> RootAndRangeCases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::set<std::string> fused = {"images/c/[avgflow]flow_frm0.flo",
                                       "images/c/[avgflow]flow_frm0.ppm",
                                       "images/c/[robust_continuous_discrete]flow_frm0.flo",
                                       "images/c/[robust_continuous_discrete]flow_frm0.ppm",
                                       "images/c/[AAE][robust_continuous_discrete]flow_frm0.pgm",
                                       "images/c/[EPE][robust_continuous_discrete]flow_frm0.pgm"};
  const std::set<std::string> averaged = {"images/c/[avgflow]flow_frm0.flo",
                                          "images/c/[avgflow]flow_frm0.ppm"};
  return {
      // Sequences are the roots' folders named without '.': a file beside them, and a dotted
      // folder, are left out with a line each, so that positions stay as the dataset gives them.
      {"a README file in the roots and a dotted folder",
       [](const fs::path& root) {
         WriteSequence(root, "a", 2);
         WriteSequence(root, "s0.v2", 2);
         WriteText(root / "images/README", "about the frames\n");
         WriteText(root / "gt/README", "about the flows\n");
       },
       {"RunExtendedEstimatorOnDataset", "{d}/images", "{d}/gt"},
       0,
       "Leaving out {d}/images/README: not a folder, not taken as a sequence\n"
       "Leaving out {d}/images/s0.v2: its name holds a '.', not taken as a sequence (sequences "
       "are named without '.')\n",
       Joined(StageFlowFiles("a", {"Zenthar_Simple"}, 1),
              {"images/a/[reports_discrete]reports_error.txt", "images/a/warp_0.ppm"})},
      // A pair past the end of a shorter ground-truth list is named: its flows are written, its
      // score lines are missing.
      {"one ground-truth file missing",
       [](const fs::path& root) { WriteSizedSequence(root, "a", kW, kH, 3, 1); },
       {"RunCombinationPipeline", "{d}/images", "{d}/gt"},
       1,
       "RunCombinationPipeline: sequence a has no ground truth for pair 1 (1 \".flo\" file in "
       "{d}/gt/a for 2 pairs)\n",
       Joined(StageFlowFiles(
                  "a", {"combine_left", "combine_right", "mid_i", "mid_g", "robust_dataterm"}, 2),
              {"images/a/[reports_imageup_final2]reports_error.txt"})},
      // Proposals of motions beyond the frame are cut; what still takes too long is refused.
      {"a proposal range beyond the frame is cut to it",
       [](const fs::path& root) { StoredFarMotion(root, 64, 48, 999, false); },
       {"RunContinuousDiscretePipeline", "{d}/images", "{d}/gt"},
       0,
       "RunContinuousDiscretePipeline: pair 0 of c: proposals cut to u = -63 .. 63, v = 0 .. 0 "
       "(a motion beyond the 64 x 48 frame moves every pixel outside it)\n",
       fused},
      {"a proposal range wholly beyond the frame",
       [](const fs::path& root) { StoredFarMotion(root, 64, 48, 999, true); },
       {"RunContinuousDiscretePipeline", "{d}/images", "{d}/gt"},
       1,
       "RunContinuousDiscretePipeline: pair 0 of c abandoned: the motion range u = 999 .. 999, "
       "v = 0 .. 0 moves every pixel outside the 64 x 48 frame\n",
       averaged},
      {"proposals that would fuse for minutes",
       [](const fs::path& root) { StoredFarMotion(root, 600, 200, 999, false); },
       {"RunContinuousDiscretePipeline", "{d}/images", "{d}/gt"},
       1,
       "RunContinuousDiscretePipeline: pair 0 of c abandoned: 1199 proposals (u = -599 .. 599, "
       "v = 0 .. 0) on 600 x 200 frames would fuse for about 6 minutes; at most 833 proposals "
       "fit in about 4 minutes at this size\n",
       averaged},
      // Batch tools: a stored flow with a NaN is refused by name; nothing to do is a refusal.
      {"BatchWarpFolder through a flow holding NaN",
       [nan](const fs::path& root) {
         fs::create_directory(root / "w");
         WriteFrame(root / "w/img.png", 0);
         ASSERT_TRUE(WriteConstantFlow(kW, kH, nan, 0, (root / "w/a.flo").string()));
       },
       {"BatchWarpFolder", "{d}/w", "img.png", "1"},
       1,
       "BatchWarpFolder: {d}/w/a.flo holds values that are not finite; stopped\n",
       {}},
      {"BatchOcclusionMaps from a flow holding NaN",
       [nan](const fs::path& root) {
         BatchFolder(root);
         for (const char* stem : {"mpflow", "mnflow"}) {
           for (int k = 0; k < 2; ++k) {
             const bool bad = k == 0 && stem[1] == 'p';
             ASSERT_TRUE(WriteConstantFlow(
                 kW, kH, bad ? nan : 0, 0,
                 (root / "batch" / (stem + std::to_string(1000 + k) + ".flo")).string()));
           }
         }
       },
       {"BatchOcclusionMaps", "{d}/batch", ".png"},
       1,
       "BatchOcclusionMaps: {d}/batch/mpflow1000.flo holds values that are not finite\n"
       "BatchOcclusionMaps: pair 0 skipped\n",
       {"batch/occl1001.jpg", "batch/ccmap1001.jpg"}},
      {"BatchWarpFolder without any flow",
       [](const fs::path& root) {
         fs::create_directory(root / "w");
         WriteFrame(root / "w/img.png", 0);
       },
       {"BatchWarpFolder", "{d}/w", "img.png", "0"},
       1,
       "BatchWarpFolder: {d}/w holds no \".flo\" file to carry the image through\n",
       {}},
      {"a batch folder of one frame",
       [](const fs::path& root) {
         fs::create_directory(root / "one");
         WriteFrame(root / "one/f0.png", 0);
       },
       {"BatchWriteFolderFlows", "{d}/one", ".png"},
       1,
       "BatchWriteFolderFlows: {d}/one holds one frame with the extension .png: no pair to work "
       "on\n",
       {}},
  };
}

// The argument names of EstimateAtSize and EstimateUpscaled, and the values the rows below give
// them unless a row changes some: frames f0.png and f1.png of the root, flow o.flo, 32 x 24.
const std::vector<std::string> kAtSizeNames = {
    "frame1",     "frame2",    "out_flow", "out_width", "out_height", "scale",
    "ratio",      "wt_color",  "wt_grad",  "wt_smooth", "eps_data",   "eps_grad",
    "eps_smooth", "passed_on", "ani",      "ignored",   "pass"};
const std::map<std::string, std::string> kEstimateValues = {{"frame1", "{d}/f0.png"},
                                                            {"frame2", "{d}/f1.png"},
                                                            {"out_flow", "{d}/o.flo"},
                                                            {"out_width", "32"},
                                                            {"out_height", "24"},
                                                            {"scale", "1"},
                                                            {"ratio", "1.7"},
                                                            {"wt_color", "1"},
                                                            {"wt_grad", "0"},
                                                            {"wt_smooth", "10"},
                                                            {"eps_data", "0.1"},
                                                            {"eps_grad", "0.1"},
                                                            {"eps_smooth", "0.01"},
                                                            {"passed_on", "0"},
                                                            {"ani", "1"},
                                                            {"ignored", "0"},
                                                            {"pass", "3"}};

// The command line of `command` (EstimateAtSize or EstimateUpscaled) with `changes` over the
// values above.
std::vector<std::string> Estimate(const std::string& command,
                                  const std::map<std::string, std::string>& changes = {}) {
  std::vector<std::string> args = {command};
  for (const std::string& name : kAtSizeNames) {
    if (command == "EstimateUpscaled" && (name == "out_width" || name == "out_height")) continue;
    const auto changed = changes.find(name);
    args.push_back(changed != changes.end() ? changed->second : kEstimateValues.at(name));
  }
  return args;
}

// The u and v of a flow file; the test fails when it cannot be read.
std::vector<float> FlowValues(const fs::path& path) {
  ImageF u, v;
  EXPECT_EQ(ReadFlowFileUV(u, v, path.string()), 0) << path;
  std::vector<float> values;
  for (int y = 0; y < u.Height(); ++y) {
    for (int x = 0; x < u.Width(); ++x) {
      values.push_back(u.PixelAt(x, y));
      values.push_back(v.PixelAt(x, y));
    }
  }
  return values;
}

// Verifies that o.flo holds zero motion everywhere.
void ZeroFlow(const fs::path& root, const std::string&) {
  const std::vector<float> values = FlowValues(root / "o.flo");
  ASSERT_FALSE(values.empty());
  for (const float value : values) ASSERT_EQ(value, 0.0f);
}

// Verifies that o.flo is finite and not zero everywhere: an estimate ran.
void EstimatedFlow(const fs::path& root, const std::string&) {
  const std::vector<float> values = FlowValues(root / "o.flo");
  ASSERT_FALSE(values.empty());
  bool moved = false;
  for (const float value : values) {
    ASSERT_TRUE(std::isfinite(value));
    moved |= value != 0.0f;
  }
  EXPECT_TRUE(moved);
}

// A verification that runs `command` again with `changes` into ref.flo and wants o.flo to hold
// the same bytes: the changed value of the checked run has the effect of these.
std::function<void(const fs::path&, const std::string&)> SameFlowAs(
    const std::string& command, std::map<std::string, std::string> changes) {
  return [command, changes](const fs::path& root, const std::string&) {
    std::map<std::string, std::string> with = changes;
    with["out_flow"] = (root / "ref.flo").string();
    std::vector<std::string> args;
    for (const std::string& arg : Estimate(command, with)) {
      args.push_back(Expand(arg, root.string()));
    }
    TempFolder io("lab_bad_input_ref_");
    ASSERT_TRUE(io.Created());
    const ProgramRun run = RunProgramCapturing(ProgramPath("stravelle-lab"), args, io.Dir());
    ASSERT_EQ(run.status.exit_code, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(root / "ref.flo"), ReadFileBytes(root / "o.flo"));
  };
}

// A folder "flows" of two 32 x 24 flows named 0.flo and 1.flo, the names that a prefix "flows/"
// gives the chained flows.
void FlowFolder(const fs::path& root) {
  fs::create_directory(root / "flows");
  ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "flows/0.flo").string()));
  ASSERT_TRUE(WriteConstantFlow(kW, kH, 0, 1, (root / "flows/1.flo").string()));
}

// `c` with a verification of what it wrote or printed.
Case Verified(Case c, std::function<void(const fs::path& root, const std::string& out)> verify) {
  c.verify = std::move(verify);
  return c;
}

// `c` run under `ulimit -f` with `blocks` blocks of 512 bytes.
Case WithFileSizeLimit(Case c, int blocks) {
  c.file_size_blocks = blocks;
  return c;
}

std::vector<Case> Cases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Names of the writer's temporary files for o.flo and o.ppm, of a process that has ended.
  const std::string ended = std::to_string(EndedProcessId());
  const std::string part_flo = ".o.flo." + ended + ".1.a.part";
  const std::string keep_ppm = ".o.ppm." + ended + ".2.a.keep";
  return {
      // Sizes derived from the arguments pass the memory check before any work.
      {"enlargement beyond the memory",
       TwoFrames,
       Upscaled("1000"),
       1,
       "EstimateUpscaled: a 32000 x 24000 frame needs about",
       {}},
      {"output size beyond the memory",
       TwoFrames,
       AtSize("60000", "60000"),
       1,
       "EstimateAtSize: a 60000 x 60000 flow with its picture needs about",
       {}},
      {"scale giving no enlargement",
       TwoFrames,
       Upscaled("0.01"),
       1,
       "EstimateUpscaled: the scale must give an enlargement",
       {}},
      {"output size zero",
       TwoFrames,
       AtSize("0", "5"),
       2,
       "stravelle-lab: EstimateAtSize: out_width: 0 is below 1\n",
       {}},
      {"estimate size under 3 x 3",
       TwoFrames,
       Upscaled("0.05"),
       1,
       "frames must be at least 3 x 3 pixels",
       {}},
      // Report files are never written through a planted link.
      {"compare.txt is a link",
       [](const fs::path& root) {
         ASSERT_TRUE(WriteConstantFlow(4, 3, 1, 0, (root / "gt.flo").string()));
         PlantLink(root, root / "compare.txt");
       },
       {"CompareFlowFiles", "{d}/gt.flo", "{d}/gt.flo"},
       0,
       "",
       {"compare.txt"}},
      {"reports.txt is a link",
       [](const fs::path& root) {
         WriteDataset(root, 1, 2);
         PlantLink(root, root / "reports.txt");
       },
       {"ListDatasetPairs", "{d}/images", "{d}/gt"},
       0,
       "",
       {"reports.txt"}},
      {"a sequence report is a link",
       [](const fs::path& root) {
         WriteDataset(root, 1, 2);
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "ext.flo").string()));
         PlantLink(root, root / "images/a/[zenthar]reports_error.txt");
       },
       {"ScoreExternalFlows", "{d}/images", "{d}/gt", "{d}/ext.flo"},
       0,
       "",
       {"images/a/[zenthar]reports_error.txt", "images/a/[pami]flow32_0.flo",
        "images/a/[pami]flow32_0.ppm", "images/a/ErrImg_AAE[Zenthar]320.pgm",
        "images/a/ErrImg_EPE[Zenthar]320.pgm"}},
      {"a refused sequence keeps its earlier report",
       [](const fs::path& root) {
         WriteDataset(root, 2, 2);
         ASSERT_TRUE(
             WriteConstantFlow(16, 12, 0, 0, (root / "images/b/[mid_i]flow_frm0.flo").string()));
         WriteText(root / "images/b/[reports_discrete]reports_error.txt", "earlier run\n");
       },
       {"RunMethod2OcclusionPipeline", "{d}/images", "{d}/gt"},
       1,
       "RunMethod2OcclusionPipeline: the reports of b are not written",
       {}},
      // Every refusal gives status 1.
      {"missing flow file",
       TwoFrames,
       {"CompareFlowFiles", "{d}/none.flo", "{d}/none.flo"},
       1,
       "CompareFlowFiles: no score: a flow file cannot be read",
       {}},
      {"corrupt flow header",
       [](const fs::path& root) { WriteText(root / "bad.flo", "PIEH but not a flow"); },
       {"CompareFlowFiles", "{d}/bad.flo", "{d}/bad.flo"},
       1,
       "CompareFlowFiles: no score",
       {}},
      {"empty folder",
       [](const fs::path& root) { fs::create_directory(root / "empty"); },
       {"BatchWriteFlowPairs", "{d}/empty", ".png"},
       1,
       "BatchWriteFlowPairs: no file in folder {d}/empty ends in '.png' (a frame's extension is "
       "its name from its last '.' on, compared exactly, dot and case included)\n",
       {}},
      {"missing ground truth",
       [](const fs::path& root) {
         WriteSequence(root, "a", 2, false);
         fs::create_directory(root / "gt");
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "ext.flo").string()));
       },
       {"ScoreExternalFlows", "{d}/images", "{d}/gt", "{d}/ext.flo"},
       1,
       "ScoreExternalFlows: sequence a has no ground truth",
       {"images/a/[pami]flow32_0.flo", "images/a/[pami]flow32_0.ppm",
        "images/a/[zenthar]reports_error.txt"},
       {{"images/a/[zenthar]reports_error.txt", "Minimal AAE:100  EPE: 100  wtSmooth0\n"}}},
      // A sweep or ScoreExternalFlows whose ground truth cannot give a score still writes the
      // report of no score (only its last line), names what is missing, and exits 1; a pair with
      // a frame that is empty, unreadable or of another size is refused before its estimate, and
      // without all its flows the sequence keeps its earlier report.
      {"a sweep's sequence without ground truth gets the report of no score",
       [](const fs::path& root) {
         WriteDataset(root, 8, 2);
         WriteSequence(root, "i", 2, false);
         WriteText(root / "images/i/[base][intensity]_reports_error.txt", "earlier run\n");
       },
       {"SweepDataTermWeights", "{d}/images", "{d}/gt"},
       1,
       "SweepDataTermWeights: sequence i has no ground truth (no \".flo\" file in {d}/gt/i)\n",
       {"images/i/[base][intensity]flow15_0.flo", "images/i/[base][intensity]flow15_0.ppm",
        "images/i/[base][intensity]_reports_error.txt",
        "images/i/[base][intensity]_reports_energy.txt"},
       {{"images/i/[base][intensity]_reports_error.txt",
         "Minimal AAE:100  EPE: 100  wtGrad:0  wtSmooth0\n"},
        {"images/i/[base][intensity]_reports_energy.txt", ""}}},
      {"a sweep's ground truth one file short",
       [](const fs::path& root) {
         WriteDataset(root, 4, 3);
         fs::remove(root / "gt/d/flow1.flo");
       },
       {"SweepTvVariantWeights", "{d}/images", "{d}/gt"},
       1,
       "SweepTvVariantWeights: sequence d not scored: {d}/gt/d holds 1 ground-truth flow for 2 "
       "pairs\n",
       {"images/d/[my_tv_ori_noani][nonlinear][intensity]flow12_0.flo",
        "images/d/[my_tv_ori_noani][nonlinear][intensity]flow12_0.ppm",
        "images/d/[my_tv_ori_noani][nonlinear][intensity]flow12_1.flo",
        "images/d/[my_tv_ori_noani][nonlinear][intensity]flow12_1.ppm",
        "images/d/[base][intensity]_reports_error.txt",
        "images/d/[base][intensity]_reports_energy.txt"},
       {{"images/d/[base][intensity]_reports_error.txt",
         "Minimal AAE:100  EPE: 100  wtGrad:0  wtSmooth0\n"},
        {"images/d/[base][intensity]_reports_energy.txt", ""}}},
      {"ScoreExternalFlows, ground truth one file short",
       [](const fs::path& root) {
         WriteDataset(root, 1, 3);
         fs::remove(root / "gt/a/flow1.flo");
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "ext.flo").string()));
       },
       {"ScoreExternalFlows", "{d}/images", "{d}/gt", "{d}/ext.flo"},
       1,
       "ScoreExternalFlows: sequence a not scored: {d}/gt/a holds 1 ground-truth flow for 2 "
       "pairs\n",
       {"images/a/[pami]flow32_0.flo", "images/a/[pami]flow32_0.ppm", "images/a/[pami]flow32_1.flo",
        "images/a/[pami]flow32_1.ppm", "images/a/[zenthar]reports_error.txt"},
       {{"images/a/[zenthar]reports_error.txt", "Minimal AAE:100  EPE: 100  wtSmooth0\n"}}},
      {"a sweep's empty frame",
       [](const fs::path& root) {
         WriteDataset(root, 9, 3);
         WriteText(root / "images/i/frame2.png", "");
         WriteText(root / "images/i/[base][intensity]_reports_error.txt", "earlier run\n");
       },
       {"SweepDataTermWeights", "{d}/images", "{d}/gt"},
       1,
       "SweepDataTermWeights: pair 1 of i skipped: a frame is missing or of another size\n"
       "SweepDataTermWeights: the reports of i are not written\n",
       {"images/i/[base][intensity]flow15_0.flo", "images/i/[base][intensity]flow15_0.ppm"}},
      {"a sweep's unreadable frame",
       [](const fs::path& root) {
         WriteDataset(root, 4, 3);
         WriteText(root / "images/d/frame1.png", "not a picture");
       },
       {"SweepTvVariantWeights", "{d}/images", "{d}/gt"},
       1,
       "SweepTvVariantWeights: pair 0 of d skipped: a frame is missing or of another size\n"
       "SweepTvVariantWeights: pair 1 of d skipped: a frame is missing or of another size\n"
       "SweepTvVariantWeights: the reports of d are not written\n",
       {}},
      {"a sweep's frame of another size",
       [](const fs::path& root) {
         WriteDataset(root, 9, 3);
         WriteFrame(root / "images/i/frame2.png", 2, kW / 2, kH);
       },
       {"SweepDataTermWeights", "{d}/images", "{d}/gt"},
       1,
       "SweepDataTermWeights: pair 1 of i skipped: a frame is missing or of another size\n",
       {"images/i/[base][intensity]flow15_0.flo", "images/i/[base][intensity]flow15_0.ppm"}},
      // A dataset harness checks its outputs against its inputs too, and never takes its own
      // former outputs for ground truth.
      {"ScoreExternalFlows over its own external flow",
       [](const fs::path& root) {
         WriteDataset(root, 1, 3);
         ASSERT_TRUE(
             WriteConstantFlow(kW, kH, 1, 0, (root / "images/a/[pami]flow32_0.flo").string()));
       },
       {"ScoreExternalFlows", "{d}/images", "{d}/gt", "{d}/images/a/[pami]flow32_0.flo"},
       1,
       "CheckOutputNotInput: output {d}/images/a/[pami]flow32_0.flo would replace the input "
       "{d}/images/a/[pami]flow32_0.flo\nScoreExternalFlows: sequence a skipped\n",
       {}},
      {"a sweep whose ground truth lies beside its frames and former outputs",
       [](const fs::path& root) {
         WriteDataset(root, 9, 2);
         fs::rename(root / "gt/i/flow0.flo", root / "images/i/flow0.flo");
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 5, 0,
                                       (root / "images/i/[base][intensity]flow15_0.flo").string()));
       },
       {"SweepDataTermWeights", "{d}/images", "{d}/images"},
       0,
       "Leaving out {d}/images/i/[base][intensity]flow15_0.flo: named like an output of the "
       "lab's harnesses, not taken as ground truth\n",
       {"images/i/ErrImg_AAE [base][intensity][iter]150.pgm",
        "images/i/ErrImg_EPE [base][intensity][iter]150.pgm",
        "images/i/[base][intensity]_reports_energy.txt",
        "images/i/[base][intensity]_reports_error.txt", "images/i/[base][intensity]flow15_0.flo",
        "images/i/[base][intensity]flow15_0.ppm"}},
      // The check that a dataset can be read fails on a ground truth that cannot be read.
      {"ListDatasetPairs, truncated ground truth",
       [](const fs::path& root) {
         WriteDataset(root, 2, 3);
         const std::string bytes = ReadFileBytes(root / "gt/a/flow0.flo");
         WriteText(root / "gt/a/flow0.flo", bytes.substr(0, 20));
       },
       {"ListDatasetPairs", "{d}/images", "{d}/gt"},
       1,
       "ListDatasetPairs: sequence a: the ground truth of pair 0 in {d}/gt/a cannot be read\n",
       {"reports.txt"},
       {{"reports.txt", ""}}},
      // HalveGroundTruthFlows's output beside the ground truth is left out of it, with its line.
      {"halved ground truth left out",
       [](const fs::path& root) {
         WriteDataset(root, 1, 3);
         ASSERT_TRUE(
             WriteConstantFlow(kW / 2, kH / 2, 1, 0, (root / "gt/a/gtflow_0_2.0.flo").string()));
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "ext.flo").string()));
       },
       {"ScoreExternalFlows", "{d}/images", "{d}/gt", "{d}/ext.flo"},
       0,
       "Leaving out {d}/gt/a/gtflow_0_2.0.flo: named like an output of HalveGroundTruthFlows, not "
       "taken as a flow\n",
       {"images/a/[pami]flow32_0.flo", "images/a/[pami]flow32_0.ppm", "images/a/[pami]flow32_1.flo",
        "images/a/[pami]flow32_1.ppm", "images/a/ErrImg_AAE[Zenthar]320.pgm",
        "images/a/ErrImg_AAE[Zenthar]321.pgm", "images/a/ErrImg_EPE[Zenthar]320.pgm",
        "images/a/ErrImg_EPE[Zenthar]321.pgm", "images/a/[zenthar]reports_error.txt"},
       {{"images/a/[zenthar]reports_error.txt", "Minimal AAE:0  EPE: 0  wtSmooth32\n"}}},
      {"a scoring pipeline's sequence without ground truth",
       [](const fs::path& root) {
         WriteSequence(root, "a", 2, false);
         fs::create_directory(root / "gt");
       },
       {"RunCombinationPipeline", "{d}/images", "{d}/gt"},
       1,
       "RunCombinationPipeline: sequence a has no ground truth",
       {"images/a/[reports_imageup_final2]reports_error.txt",
        "images/a/[combine_left]flow_frm0.flo", "images/a/[combine_left]flow_frm0.ppm",
        "images/a/[combine_right]flow_frm0.flo", "images/a/[combine_right]flow_frm0.ppm",
        "images/a/[mid_g]flow_frm0.flo", "images/a/[mid_g]flow_frm0.ppm",
        "images/a/[mid_i]flow_frm0.flo", "images/a/[mid_i]flow_frm0.ppm",
        "images/a/[robust_dataterm]flow_frm0.flo", "images/a/[robust_dataterm]flow_frm0.ppm"}},
      {"a stage pipeline's sequence without ground truth",
       [](const fs::path& root) {
         WriteSequence(root, "a", 2, false);
         fs::create_directory(root / "gt");
       },
       {"RunExtendedEstimatorOnDataset", "{d}/images", "{d}/gt"},
       0,
       "",
       {"images/a/[reports_discrete]reports_error.txt", "images/a/[Zenthar_Simple]flow_frm0.flo",
        "images/a/[Zenthar_Simple]flow_frm0.ppm", "images/a/warp_0.ppm"}},
      {"a sequence folder given as the image root",
       [](const fs::path& root) { WriteDataset(root, 1, 2); },
       {"RunExtendedEstimatorOnDataset", "{d}/images/a", "{d}/gt"},
       1,
       "RunExtendedEstimatorOnDataset: {d}/images/a holds no sequence folder",
       {}},
      {"ground truth of another size",
       [](const fs::path& root) {
         ASSERT_TRUE(WriteConstantFlow(4, 3, 1, 0, (root / "gt.flo").string()));
         ASSERT_TRUE(WriteConstantFlow(5, 3, 1, 0, (root / "est.flo").string()));
       },
       {"CompareFlowFiles", "{d}/est.flo", "{d}/gt.flo"},
       1,
       "is 5 x 3, ",
       {}},
      {"stored flow of another size",
       [](const fs::path& root) {
         BatchFolder(root);
         for (const char* stem : {"mpflow", "mnflow"}) {
           for (int k = 0; k < 2; ++k) {
             ASSERT_TRUE(WriteConstantFlow(
                 k == 0 ? 16 : kW, kH, 0, 0,
                 (root / "batch" / (stem + std::to_string(1000 + k) + ".flo")).string()));
           }
         }
       },
       {"BatchOcclusionMaps", "{d}/batch", ".png"},
       1,
       "BatchOcclusionMaps: pair 0 skipped",
       {"batch/occl1001.jpg", "batch/ccmap1001.jpg"}},
      {"unreadable stored flows give no maps",
       BatchFolder,
       {"BatchOcclusionMaps", "{d}/batch", ".png"},
       1,
       "BatchOcclusionMaps: pair 1 skipped",
       {}},
      {"missing backup",
       BatchFolder,
       {"RestoreBackupFlows", "{d}/batch", ".png"},
       1,
       "RestoreBackupFlows: flow1000.flo left as it is",
       {}},
      {"too few sequences",
       [](const fs::path& root) { WriteDataset(root, 2, 2); },
       {"RunMethod1Pipeline", "{d}/images", "{d}/gt"},
       1,
       "the image root holds 2 sequences; position 5 (from 0) needs at least 6",
       {}},
      {"bad first index",
       [](const fs::path& root) {
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "flow0.flo").string()));
       },
       {"ForwardWarpFlowLists", "{d}", "{d}/out_", "1", "2"},
       1,
       "ForwardWarpFlowLists: the first index must be 0 (or -1)",
       {}},
      // The end index is judged against the one folder the user named.
      {"end index beyond the folder's flows",
       [](const fs::path& root) {
         fs::create_directory(root / "flows");
         for (int i = 0; i < 3; ++i) {
           const fs::path flow = root / "flows" / ("flow" + std::to_string(i) + ".flo");
           ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, flow.string()));
         }
       },
       {"ForwardWarpFlowLists", "{d}/flows", "{d}/out_", "0", "9"},
       1,
       "ForwardWarpFlowLists: the end index 9 must lie above the first and be at most 3: "
       "{d}/flows holds 3 flows\n",
       {}},
      // A folder where a number stands: the arguments are read by position alone.
      {"a folder in a number's place",
       BatchFolder,
       {"BatchWarpFolder", "{d}/batch", "f0.png", "{d}/batch"},
       2,
       "stravelle-lab: BatchWarpFolder: direction: '{d}/batch' is not a number ('{d}/batch' is a "
       "folder: argument 3 is direction; every argument is read by its position: BatchWarpFolder "
       "folder image_name direction)\n",
       {}},
      // A second run takes the frames the first took, not the first's colour pictures.
      {"frame named like an output: left out of the frames",
       [](const fs::path& root) {
         fs::create_directory(root / "ppm");
         for (int i = 0; i < 2; ++i) {
           WriteFrame(root / "ppm" / ("f" + std::to_string(i) + ".ppm"), i);
         }
         WriteFrame(root / "ppm" / "flow1000.ppm", 0);
       },
       {"BatchEstimateFolder", "{d}/ppm", ".ppm"},
       0,
       "Leaving out {d}/ppm/flow1000.ppm: named like an output, not taken as a frame\n",
       {"ppm/flow1000.flo", "ppm/flow1000.ppm"}},
      // Numbers out of their argument's range are a bad command line; values within them that
      // still make the estimate diverge give no flow.
      {"pass out of range",
       TwoFrames,
       {"EstimateAtSize", "{d}/f0.png", "{d}/f1.png", "{d}/o.flo", "24", "18", "1", "1.7", "1", "0",
        "1", "0.1", "0.1", "0.01", "0", "1", "0", "101"},
       2,
       "stravelle-lab: EstimateAtSize: pass: 101 is above 100\n",
       {}},
      {"estimate that is not finite",
       TwoFrames,
       {"EstimateUpscaled", "{d}/f0.png", "{d}/f1.png", "{d}/o.flo", "1", "1.7", "1", "0", "1", "0",
        "0.1", "0.01", "0", "1", "0", "3"},
       1,
       "WriteHarnessFlow: {d}/o.flo not written: the flow holds values that are not finite\n",
       {}},
      {"frames the estimator refuses",
       [](const fs::path& root) {
         fs::create_directory(root / "tiny");
         for (int i = 0; i < 2; ++i)
           WriteFrame(root / "tiny" / ("f" + std::to_string(i) + ".png"), 0, 2, 2);
       },
       {"BatchEstimateFolder", "{d}/tiny", ".png"},
       1,
       "frames must be at least 3 x 3 pixels",
       {}},
      {"non-finite ground truth",
       [nan](const fs::path& root) {
         ASSERT_TRUE(WriteConstantFlow(4, 3, nan, 0, (root / "gt.flo").string()));
         ASSERT_TRUE(WriteConstantFlow(4, 3, 1, 0, (root / "est.flo").string()));
       },
       {"CompareFlowFiles", "{d}/est.flo", "{d}/gt.flo"},
       1,
       "CompareFlowFiles: no score: ",
       {}},
      // A stored flow no harness writes is missing: the pipeline's own stages still run.
      {"Method1 without its stored flows",
       [](const fs::path& root) { WriteDataset(root, 6, 2); },
       {"RunMethod1Pipeline", "{d}/images", "{d}/gt"},
       1,
       "RunMethod1Pipeline: pair 0 of f goes on without",
       {"images/f/[reports_discrete]reports_error.txt",
        "images/f/[cvpr][Method1][robust_continuous]flow_frm0.flo",
        "images/f/[cvpr][Method1][robust_continuous]flow_frm0.ppm",
        "images/f/[cvpr][Method1][OCCL]flow_frm0.flo",
        "images/f/[cvpr][Method1][OCCL]flow_frm0.ppm"}},
      // The lab's numbers: every value the estimates define is taken and behaves as they define
      // it; only values that would exhaust the memory or run away are a bad command line.
      Verified({"pass 0: no warping iteration, the flow stays zero",
                TwoFrames,
                Estimate("EstimateAtSize", {{"pass", "0"}}),
                0,
                "",
                {"o.flo", "o.ppm"}},
               ZeroFlow),
      Verified({"pass below 0: as 0",
                TwoFrames,
                Estimate("EstimateUpscaled", {{"pass", "-3"}}),
                0,
                "",
                {"o.flo", "o.ppm"}},
               ZeroFlow),
      Verified({"data weights of 0.01 or less, negative too: both terms off, the flow stays zero",
                TwoFrames,
                Estimate("EstimateAtSize", {{"wt_color", "-1"}, {"wt_grad", "0.005"}}),
                0,
                "",
                {"o.flo", "o.ppm"}},
               ZeroFlow),
      Verified({"weights beyond 10^6 and below 0 are estimated with",
                TwoFrames,
                Estimate("EstimateAtSize",
                         {{"wt_color", "2e6"}, {"wt_smooth", "-1"}, {"eps_grad", "-1"}}),
                0,
                "",
                {"o.flo", "o.ppm"}},
               EstimatedFlow),
      Verified({"ratio 1.05: a level wherever the frame shrinks by it",
                TwoFrames,
                Estimate("EstimateAtSize", {{"ratio", "1.05"}}),
                0,
                "",
                {"o.flo", "o.ppm"}},
               [](const fs::path& root, const std::string& out) {
                 // Heights 24, 22, 20, 19, 18, 17, 16 (15 is below the minimum).
                 EXPECT_EQ(out.rfind("Total Levels: 7\n", 0), 0u) << out;
                 EstimatedFlow(root, out);
               }),
      {"ratio of 1: no pyramid would end",
       TwoFrames,
       Estimate("EstimateAtSize", {{"ratio", "1"}}),
       2,
       "stravelle-lab: EstimateAtSize: ratio: 1 is not above 1\n",
       {}},
      {"ratio just above 1: every level a pixel smaller",
       TwoFrames,
       Estimate("EstimateAtSize", {{"ratio", "1.005"}}),
       0,
       "",
       {"o.flo", "o.ppm"}},
      Verified({"EstimateAtSize's scale is read and not used",
                TwoFrames,
                Estimate("EstimateAtSize", {{"scale", "-1"}}),
                0,
                "",
                {"o.flo", "o.ppm", "ref.flo", "ref.ppm"}},
               SameFlowAs("EstimateAtSize", {{"scale", "1"}})),
      Verified(
          {"any ani other than 0 is anisotropic, passed_on and ignored have no effect",
           TwoFrames,
           Estimate("EstimateAtSize", {{"ani", "-7"}, {"passed_on", "3e38"}, {"ignored", "-9"}}),
           0,
           "",
           {"o.flo", "o.ppm", "ref.flo", "ref.ppm"}},
          SameFlowAs("EstimateAtSize", {{"ani", "1"}})),
      {"EstimateUpscaled's scale 0",
       TwoFrames,
       Estimate("EstimateUpscaled", {{"scale", "0"}}),
       2,
       "stravelle-lab: EstimateUpscaled: scale: 0 is 0 or below; it must be above 0 and at most "
       "65535\n",
       {}},
      {"a number beyond a float",
       TwoFrames,
       Estimate("EstimateUpscaled", {{"passed_on", "3.5e38"}}),
       2,
       "stravelle-lab: EstimateUpscaled: passed_on: '3.5e38' is not a finite 32-bit number\n",
       {}},
      {"RepeatRefineAndScore's unused values are read as numbers",
       TwoFrames,
       {"RepeatRefineAndScore", "{d}/f0.png", "{d}/f1.png", "{d}/s.flo", "{d}/e.flo", "1", "unused",
        "{d}/gt.flo"},
       2,
       "stravelle-lab: RepeatRefineAndScore: unused2: 'unused' is not a number\n",
       {}},
      {"RepeatRefineAndScore's unused values have no effect",
       [](const fs::path& root) {
         TwoFrames(root);
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 0, 0, (root / "s.flo").string()));
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "gt.flo").string()));
       },
       {"RepeatRefineAndScore", "{d}/f0.png", "{d}/f1.png", "{d}/s.flo", "{d}/e.flo", "-5", "3e38",
        "{d}/gt.flo"},
       0,
       "",
       {"e.flo", "e.ppm"}},
      // No command replaces one of its inputs: each output (a flow file and the colour picture
      // beside it, every file a folder tool or a list driver would write) is compared with the
      // inputs by file before any work, and the command writes nothing.
      {"EstimateAtSize into its first frame",
       TwoFrames,
       Estimate("EstimateAtSize", {{"out_flow", "{d}/f0.png"}}),
       1,
       "CheckOutputNotInput: output {d}/f0.png would replace the input {d}/f0.png\n",
       {}},
      {"EstimateUpscaled's colour picture over its second frame",
       [](const fs::path& root) {
         WriteFrame(root / "f0.png", 0);
         WriteFrame(root / "f1.ppm", 1);
       },
       Estimate("EstimateUpscaled", {{"frame2", "{d}/f1.ppm"}, {"out_flow", "{d}/f1.flo"}}),
       1,
       "CheckOutputNotInput: output {d}/f1.ppm would replace the input {d}/f1.ppm\n",
       {}},
      {"EstimateWithDataTermSelection through a link to its second frame",
       [](const fs::path& root) {
         TwoFrames(root);
         fs::create_symlink(root / "f1.png", root / "link.flo");
       },
       {"EstimateWithDataTermSelection", "{d}/f0.png", "{d}/f1.png", "{d}/link.flo"},
       1,
       "CheckOutputNotInput: output {d}/link.flo would replace the input {d}/f1.png\n",
       {}},
      {"RepeatRefineAndScore's end flow over the ground truth",
       [](const fs::path& root) {
         TwoFrames(root);
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 0, 0, (root / "s.flo").string()));
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "gt.flo").string()));
       },
       {"RepeatRefineAndScore", "{d}/f0.png", "{d}/f1.png", "{d}/s.flo", "{d}/gt.flo", "0", "0",
        "{d}/gt.flo"},
       1,
       "CheckOutputNotInput: output {d}/gt.flo would replace the input {d}/gt.flo\n",
       {}},
      {"ForwardWarpFlowLists into its own flows",
       FlowFolder,
       {"ForwardWarpFlowLists", "{d}/flows", "{d}/flows/", "-1", "-1"},
       1,
       "CheckOutputNotInput: output {d}/flows/0.flo would replace the input {d}/flows/0.flo\n"
       "CheckOutputNotInput: output {d}/flows/1.flo would replace the input {d}/flows/1.flo\n",
       {}},
      {"ForwardProjectFlowLists: only the flows it chains are compared",
       FlowFolder,
       {"ForwardProjectFlowLists", "{d}/flows", "{d}/flows", "{d}/flows/1", "0", "1"},
       0,
       "",
       {"flows/10.flo", "flows/10.ppm"}},
      {"ForwardProjectFlowLists into its own flows",
       FlowFolder,
       {"ForwardProjectFlowLists", "{d}/flows", "{d}/flows", "{d}/flows/", "0", "1"},
       1,
       "CheckOutputNotInput: output {d}/flows/0.flo would replace the input {d}/flows/0.flo\n",
       {}},
      {"CompareFlowFiles scoring ./compare.txt",
       [](const fs::path& root) {
         ASSERT_TRUE(WriteConstantFlow(4, 3, 1, 0, (root / "compare.txt").string()));
         ASSERT_TRUE(WriteConstantFlow(4, 3, 1, 0, (root / "gt.flo").string()));
       },
       {"CompareFlowFiles", "{d}/compare.txt", "{d}/gt.flo"},
       1,
       "CheckOutputNotInput: output ./compare.txt would replace the input {d}/compare.txt\n",
       {}},
      {"a batch folder's frame is an output's file",
       [](const fs::path& root) {
         fs::create_directory(root / "batch");
         WriteFrame(root / "batch/a.ppm", 0);
         WriteFrame(root / "batch/flow1000.ppm", 1);
         fs::create_hard_link(root / "batch/flow1000.ppm", root / "batch/b.ppm");
       },
       {"BatchWriteFolderFlows", "{d}/batch", ".ppm"},
       1,
       "CheckOutputNotInput: output {d}/batch/flow1000.ppm would replace the input "
       "{d}/batch/b.ppm\nBatchWriteFolderFlows: nothing written\n",
       {}},
      {"BatchWarpFolder carrying an image named like its result",
       [](const fs::path& root) {
         fs::create_directory(root / "batch");
         WriteFrame(root / "batch/warp_1000.ppm", 0);
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "batch/a.flo").string()));
       },
       {"BatchWarpFolder", "{d}/batch", "warp_1000.ppm", "1"},
       1,
       "BatchWarpFolder: nothing written\n",
       {}},
      // Output names the writer cannot take are refused before any work; a flow and its picture
      // are written together or not at all.
      {"out_flow names a folder",
       [](const fs::path& root) {
         TwoFrames(root);
         fs::create_directory(root / "dir.flo");
       },
       Estimate("EstimateAtSize", {{"out_flow", "{d}/dir.flo"}}),
       1,
       "EstimateAtSize: output {d}/dir.flo is a folder\n",
       {}},
      {"out_flow is empty",
       TwoFrames,
       Estimate("EstimateUpscaled", {{"out_flow", ""}}),
       2,
       "stravelle-lab: EstimateUpscaled: out_flow: '' has no extension",
       {}},
      // A flow's picture takes the file name with its extension replaced by ".ppm": a name with
      // no extension (a folder's dots are none) or ending in ".ppm" has no picture name in its
      // own folder and is refused as a bad argument.
      {"out_flow without an extension",
       TwoFrames,
       Estimate("EstimateAtSize", {{"out_flow", "{d}/o"}}),
       2,
       "stravelle-lab: EstimateAtSize: out_flow: '{d}/o' has no extension (a flow file is named "
       "like 'flow.flo'; its colour picture takes the name with the extension replaced by "
       "'.ppm')\n",
       {}},
      {"out_flow without an extension below a dotted folder",
       [](const fs::path& root) {
         TwoFrames(root);
         fs::create_directories(root / "x.d/dir");
         WriteText(root / "x.d/di.ppm", "unrelated\n");
       },
       Estimate("EstimateUpscaled", {{"out_flow", "{d}/x.d/dir/ab"}}),
       2,
       "stravelle-lab: EstimateUpscaled: out_flow: '{d}/x.d/dir/ab' has no extension",
       {}},
      {"out_flow named like its own picture",
       TwoFrames,
       {"EstimateWithDataTermSelection", "{d}/f0.png", "{d}/f1.png", "{d}/o.ppm"},
       2,
       "stravelle-lab: EstimateWithDataTermSelection: out_flow: '{d}/o.ppm' ends in '.ppm', the "
       "name its colour picture would take\n",
       {}},
      {"end_flow that is only an extension",
       [](const fs::path& root) {
         TwoFrames(root);
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 0, 0, (root / "s.flo").string()));
         ASSERT_TRUE(WriteConstantFlow(kW, kH, 1, 0, (root / "gt.flo").string()));
       },
       {"RepeatRefineAndScore", "{d}/f0.png", "{d}/f1.png", "{d}/s.flo", "{d}/.flo", "0", "0",
        "{d}/gt.flo"},
       2,
       "stravelle-lab: RepeatRefineAndScore: end_flow: '{d}/.flo' has no extension",
       {}},
      {"out_flow of another extension: its picture beside it, with a warning",
       TwoFrames,
       Estimate("EstimateAtSize", {{"out_flow", "{d}/g.flow"}}),
       0,
       "WriteHarnessFlow: filename '{d}/g.flow' should have extension '.flo'\n",
       {"g.flow", "g.ppm"}},
      // A batch tool's extension must be one a frame name can have, as the programs' imgtype.
      {"a batch tool's extension without its dot",
       BatchFolder,
       {"BatchEstimateFolder", "{d}/batch", "png"},
       2,
       "stravelle-lab: BatchEstimateFolder: extension: 'png' can never match: a frame's extension "
       "is its name from its last '.' on, compared exactly, dot and case included, so it starts "
       "with '.'; use '.png'\n",
       {}},
      // Frames whose extension differs only in case: the programs' hint.
      {"a batch tool's extension in another case",
       BatchFolder,
       {"BatchEstimateFolder", "{d}/batch", ".PNG"},
       1,
       "BatchEstimateFolder: no file in folder {d}/batch ends in '.PNG' (a frame's extension is "
       "its name from its last '.' on, compared exactly, dot and case included); files there end "
       "in '.png', which differs only in case\n",
       {}},
      // Inputs named like the writer's hidden files of the outputs: a run removes, renames or
      // names as left over no input, whatever its name.
      {"frames named like temporary and kept files of the outputs",
       [part_flo, keep_ppm](const fs::path& root) {
         TwoFrames(root);
         fs::rename(root / "f0.png", root / part_flo);
         fs::rename(root / "f1.png", root / keep_ppm);
       },
       Estimate("EstimateAtSize", {{"frame1", "{d}/" + part_flo}, {"frame2", "{d}/" + keep_ppm}}),
       0,
       "",
       {"o.flo", "o.ppm"}},
      WithFileSizeLimit(
          {"the flow file cannot be written: no picture either",
           TwoFrames,
           Estimate("EstimateAtSize"),
           1,
           "WriteHarnessFlow: could not write {d}/o.flo (File too large), so neither {d}/o.flo nor "
           "{d}/o.ppm is written\n",
           {}},
          8),  // 4096 bytes: the 2319 of the picture, not the 6156 of the flow
      // A good run.
      {"everything read",
       [](const fs::path& root) { WriteDataset(root, 2, 3); },
       {"ListDatasetPairs", "{d}/images", "{d}/gt"},
       0,
       "",
       {"reports.txt"}},
  };
}

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

}  // namespace

// Every row, each a test of its own (and so a CTest entry of its own).
std::vector<Case> AllCases() {
  std::vector<Case> cases = Cases();
  for (Case& c : RootAndRangeCases()) cases.push_back(std::move(c));
  return cases;
}

class LabBadInputCaseTest : public testing::TestWithParam<Case> {};

TEST_P(LabBadInputCaseTest, ExitStatusMessageAndFiles) {
  TempFolder io("lab_bad_input_io_");
  ASSERT_TRUE(io.Created());
  {
    const Case& c = GetParam();
    SCOPED_TRACE(c.label);
    TempFolder folder("lab_bad_input_");
    ASSERT_TRUE(folder.Created());
    const fs::path root = folder.Dir();
    c.prepare(root);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(Expand(arg, root.string()));
    const auto before = SnapshotFiles(root);
    std::string program = ProgramPath("stravelle-lab");
    if (c.file_size_blocks > 0) {
      args.insert(
          args.begin(),
          {"-c", "ulimit -f " + std::to_string(c.file_size_blocks) + " && exec \"$0\" \"$@\"",
           program});
      program = "sh";
    }
    ProgramRun run;
    {
      CurrentFolder here(root);  // the "./" reports land in the root
      run = RunProgramCapturing(program, args, io.Dir());
    }
    EXPECT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.exit_code, c.status) << run.err;
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(Expand(c.message, root.string())), std::string::npos) << run.err;
    }
    if (c.verify) c.verify(root, run.out);
    EXPECT_EQ(Changed(before, SnapshotFiles(root)), c.written) << run.err;
    for (const auto& [path, bytes] : c.contents)
      EXPECT_EQ(ReadFileBytes(root / path), bytes) << path;
    if (fs::exists(root / "target.txt")) {
      EXPECT_EQ(ReadFileBytes(root / "target.txt"), "keep\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LabBadInputCaseTest, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return CaseNameOf(info.param.label);
                         });

// The halved ground truth is never read back as ground truth: a second run writes the same file.
TEST(LabBadInputTest, HalvingTwiceGivesTheSameFile) {
  TempFolder folder("lab_halve_"), io("lab_halve_io_");
  ASSERT_TRUE(folder.Created() && io.Created());
  const fs::path root = folder.Dir();
  fs::create_directories(root / "gt/a");
  ASSERT_TRUE(WriteConstantFlow(kW, kH, -2, 4, (root / "gt/a/flow0.flo").string()));
  std::string first;
  for (int i = 0; i < 2; ++i) {
    const ProgramRun run = RunProgramCapturing(
        ProgramPath("stravelle-lab"), {"HalveGroundTruthFlows", (root / "gt").string()}, io.Dir());
    EXPECT_EQ(run.status.exit_code, 0) << run.err;
    const std::string bytes = ReadFileBytes(root / "gt/a/gtflow_0_2.0.flo");
    if (i == 0) first = bytes;
    EXPECT_EQ(bytes, first);
  }
  ImageF u, v;
  ASSERT_EQ(ReadFlowFileUV(u, v, (root / "gt/a/gtflow_0_2.0.flo").string()), 0);
  EXPECT_FLOAT_EQ(u.PixelAt(3, 3), -1.0f);  // halved once, not again
  EXPECT_FLOAT_EQ(v.PixelAt(3, 3), 2.0f);
}
