// The study pipelines on the synthetic dataset, with whole-pixel shift estimators standing in for
// the real ones: stage files, report lines and scores, the values handed to the estimators, and
// the hand-offs between pipelines.
#include "experiments/study_pipelines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "experiments/synthetic_dataset.h"
#include "foundation/error_measures.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDiscreteReport[] = "[reports_discrete]reports_error.txt";

// "%.9g" of every value, space separated.
template <typename... T>
std::string Values(T... values) {
  std::string text;
  for (double value : {static_cast<double>(values)...}) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), " %.9g", value);
    text += buffer;
  }
  return text;
}

// A weight image as its value at an interior pixel.
float At(const ImageF& image) { return image.PixelAt(30, 20); }

// Estimators that find the synthetic shift and record the values they were handed: the first
// frame's width, then the scalars (weight images by an interior value) in parameter order.
struct StandIns {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

  StudyEstimators Estimators() const {
    auto log = calls;
    StudyEstimators e;
    e.baseline = [log](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, float ratio,
                       double c, double g, double s, double e1, double e2, double e3, float f,
                       int ani, int i1, int pass, int i2, int mg, int med) {
      log->push_back("baseline" +
                     Values(a.Width(), ratio, c, g, s, e1, e2, e3, f, ani, i1, pass, i2, mg, med));
      const FlowField shift = EstimateWholePixelShift(a, b);
      u = shift.U;
      v = shift.V;
    };
    e.fixed_point = [log](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, float ratio,
                          const ImageF& dw, const ImageF& gw, const ImageF& sw, double e1,
                          double e2, double e3, float f, int ani, int i1, int pass, int i2,
                          int med) {
      log->push_back("fixed" + Values(a.Width(), ratio, At(dw), At(gw), At(sw), e1, e2, e3, f, ani,
                                      i1, pass, i2, med));
      const FlowField shift = EstimateWholePixelShift(a, b);
      u = shift.U;
      v = shift.V;
    };
    e.stored_candidates = [log](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, float ratio,
                                const ImageF& dw, const ImageF& gw, const ImageF& sw,
                                const ImageF& fw, double e1, double e2, double e3, float f, int ani,
                                int si, int count, int mode, int use_input, int umin, int umax,
                                int vmin, int vmax, int out_flag, const char* prefix) {
      log->push_back("stored" +
                     Values(a.Width(), ratio, At(dw), At(gw), At(sw), At(fw), e1, e2, e3, f, ani,
                            si, count, mode, use_input, umin, umax, vmin, vmax, out_flag) +
                     (prefix ? std::string(" ") + prefix : " null"));
      const FlowField shift = EstimateWholePixelShift(a, b);
      u = shift.U;
      v = shift.V;
    };
    e.stored_candidates_traced = [log](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v,
                                       const ImageF& mask, float ratio, const ImageF& dw,
                                       const ImageF& gw, const ImageF& sw, const ImageF& fw,
                                       double e1, double e2, double e3, float f, int ani, int si,
                                       int count, int mode, int use_input, int umin, int umax,
                                       int vmin, int vmax, int out_flag, const char* prefix) {
      log->push_back("traced" +
                     Values(a.Width(), At(mask), ratio, At(dw), At(gw), At(sw), At(fw), e1, e2, e3,
                            f, ani, si, count, mode, use_input, umin, umax, vmin, vmax, out_flag) +
                     " " + (prefix ? prefix : "null"));
      const FlowField shift = EstimateWholePixelShift(a, b);
      u = shift.U;
      v = shift.V;
    };
    return e;
  }
};

using Captured = WalkOutput;

// Runs `harness` on the dataset's first sequence (whatever position the pipeline picks).
Captured RunOnFirst(const SyntheticDataset& data, DatasetHarness harness) {
  if (harness.sequence_position > 0) harness.sequence_position = 0;
  return CaptureWalk(data, harness);
}

using HarnessMaker = std::function<DatasetHarness(const StudyEstimators&)>;

// The pipelines as the tests build them.
const HarnessMaker kCombination = CombinationHarness;
const HarnessMaker kMethod1 = [](const StudyEstimators&) { return Method1Harness(); };
const HarnessMaker kMethod2 = Method2Harness;
const HarnessMaker kMethod2Occlusion = [](const StudyEstimators&) {
  return Method2OcclusionHarness();
};
const HarnessMaker kAllStages = AllStagesHarness;
const HarnessMaker kContinuousDiscrete = [](const StudyEstimators&) {
  return ContinuousDiscreteHarness();
};
const HarnessMaker kSparseMatch = SparseMatchHarness;
const HarnessMaker kBackground = BackgroundStudyHarness;
const HarnessMaker kDataNorm = DataNormExperimentHarness;
const HarnessMaker kMeanDataStudy = DataNormMeanDataStudyHarness;

// Runs the producers of a pipeline, in order, on the dataset's first sequence.
void RunProducers(const SyntheticDataset& data, const std::vector<HarnessMaker>& producers,
                  const StandIns& stand_ins) {
  for (const HarnessMaker& producer : producers) {
    RunOnFirst(data, producer(stand_ins.Estimators()));
  }
}

// Flows no pipeline writes, placed by hand: (piece, suffix before ".flo").
struct PlacedFlow {
  std::string piece, suffix;
};

struct PipelineCase {
  std::string name;
  std::vector<HarnessMaker> producers;  // run first, in order
  std::vector<PlacedFlow> placed;
  HarnessMaker pipeline;
  std::string report;               // "" when the pipeline keeps no stage report
  std::vector<std::string> labels;  // score labels of one pair, in order
  bool timed;                       // report ends with the running-time line
  std::vector<std::string> pieces;  // stage flows written per pair (with ".ppm" beside)
  std::vector<std::string> files;   // other files, "{k}" replaced by the pair index
  std::vector<std::string> calls;   // estimator calls of one pair; "<seq>" = sequence folder
  std::string result;               // a flow file ("{k}" as above) that must hold the shift
};

// The constraint the stand-in flows lead to: the single-term flows agree, so both single-term
// costs come from the same exact flow and the brightness term is not beaten.
const char kIntensityWeights[] = " 1 0 12 2";
const char kChosenWeights[] = " 0.5 0.353553385 12";

std::string Baseline(int width, const char* color_grad, int pass, int unread) {
  return "baseline" + Values(width, 1.7f) + color_grad +
         Values(12, 0.1, 0.1, 0.01, 0, 1, 0, pass, unread, 0, 0);
}
std::string Fixed(int width, int pass, int unread) {
  return "fixed" + Values(width, 1.7f) + kChosenWeights +
         Values(0.1, 0.1, 0.01, 0, 1, 0, pass, unread, 0);
}
std::string Traced(float mask) {
  return "traced" + Values(64, mask, 1.7f) + kIntensityWeights +
         Values(0.1, 0.1, 0.01, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0) + " <seq>/proposals/";
}
std::string Stored(int mode) {
  return "stored" + Values(64, 1.7f) + kChosenWeights + " 12" +
         Values(0.1, 0.1, 0.01, 0, 1, 0, 3, mode, 0, 2, 2, 1, 1, 0) + " null";
}
const char kCombined[] = " 0.5 0.353553397";
const char kIntensity[] = " 1 0";
const char kGradient[] = " 0 0.707106793";

std::vector<PipelineCase> Cases() {
  const std::vector<std::string> combination_pieces = {"combine_left", "combine_right", "mid_i",
                                                       "mid_g", "robust_dataterm"};
  const PlacedFlow discrete{"/[Method1_SINGLE_FINAL2][robust_discrete]flow", ""};
  return {
      {"Combination",
       {},
       {},
       kCombination,
       "[reports_imageup_final2]reports_error.txt",
       {"[AAE][COMBINED]-", "[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][ROBUSTDATA]-"},
       true,
       combination_pieces,
       {},
       {Baseline(128, kCombined, 1, 0), Baseline(128, kCombined, 1, 0),
        Baseline(128, kIntensity, 1, 0), Baseline(128, kGradient, 1, 0), Fixed(128, 1, 0)},
       ""},
      {"Method1",
       {kAllStages},
       {discrete},
       kMethod1,
       kDiscreteReport,
       {"[AAE][COMBINED]-", "[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][ROBUSTDATA]-",
        "[AAE][DIS-CON]-", "[AAE][CONTI]-", "[EPE][CONTI]-", "[AAE][FINAL]-", "[EPE][FINAL]-"},
       true,
       {"[cvpr][Method1][robust_continuous]", "[cvpr][Method1][OCCL]"},
       {},
       {},
       ""},
      {"Method2",
       {},
       {},
       kMethod2,
       kDiscreteReport,
       {"[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][SVDML]-", "[EPE][SVDML]-", "[AAE][CONTI]-",
        "[EPE][CONTI]-"},
       true,
       {"mid_i", "mid_g", "[cvpr10][svdml]", "[cvpr][Method2][robust_continuous]"},
       {"proposals", "[alphamap].jpg", "warp_{k}_final_noocc_intensity.ppm"},
       {Baseline(64, kIntensity, 3, 0), Baseline(64, kGradient, 3, 0), Traced(0)},
       ""},
      {"Method2Occlusion",
       {kMethod2},
       {},
       kMethod2Occlusion,
       kDiscreteReport,
       {"[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][SVDML]-", "[EPE][SVDML]-", "[AAE][CONTI]-",
        "[EPE][CONTI]-", "[AAE][FINAL]-", "[EPE][FINAL]-"},
       true,
       {"[cvpr][Method2][OCCL]"},
       {"warp_{k}_final_noocc_intensity.ppm", "warp_{k}_final_occ_intensity.ppm"},
       {},
       ""},
      {"AllStages",
       {},
       {},
       kAllStages,
       kDiscreteReport,
       {"[AAE][COMBINED]-", "[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][ROBUSTDATA]-",
        "[AAE][SVDML]-", "[EPE][SVDML]-", "[AAE][CONTI]-", "[EPE][CONTI]-", "[AAE][FINAL]-",
        "[EPE][FINAL]-"},
       true,
       {"combine_left", "combine_right", "mid_i", "mid_g", "robust_dataterm", "[cvpr10][svdml]",
        "[cvpr][Method2][robust_continuous]", "[cvpr][Method2][OCCL]"},
       {"proposals", "[alphamap].jpg", "warp_{k}_final_noocc_intensity.ppm",
        "warp_{k}_final_occ_intensity.ppm"},
       {Baseline(64, kCombined, 3, 0), Baseline(64, kCombined, 3, 0),
        Baseline(64, kIntensity, 3, 0), Baseline(64, kGradient, 3, 0), Fixed(64, 3, 0), Traced(0)},
       ""},
      {"ContinuousDiscrete",
       {kAllStages},
       {},
       kContinuousDiscrete,
       "",
       {},
       false,
       {"avgflow", "robust_continuous_discrete"},
       {"[AAE][robust_continuous_discrete]flow_frm{k}.pgm",
        "[EPE][robust_continuous_discrete]flow_frm{k}.pgm"},
       {},
       "[robust_continuous_discrete]flow_frm{k}.flo"},
      {"SparseMatch",
       {kAllStages},
       {},
       kSparseMatch,
       kDiscreteReport,
       {"[AAE][COMBINED]-", "[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][ROBUSTDATA]-",
        "[AAE][SVDML]-", "[EPE][SVDML]-"},
       true,
       {"svdml", "svdml_continuous"},
       {},
       {Stored(0)},
       ""},
      {"BackgroundStudy",
       {kAllStages, kContinuousDiscrete},
       {{"/[dml]flow", "_dml"}, {"/[meanfield]flow", ""}},
       kBackground,
       "[reports_all_bg]reports_error.txt",
       {"[AAE][COMBINED]-", "[AAE][DML]-", "[AAE][INTENSITY]-", "[AAE][GRADIENT]-",
        "[AAE][MEANFIELD]-", "[AAE][ROBUSTDATA]-", "[AAE][DIS-CON]-", "[AAE][OCCLFILL]-",
        "[AAE][FINAL-CON]-", "[AAE][SVDML]-"},
       false,
       {"mid_i", "mid_g", "robust_dataterm", "fill_occlusion", "svdml"},
       {},
       {Baseline(64, kIntensity, 3, 1), Baseline(64, kGradient, 3, 1), Fixed(64, 3, 1), Stored(1)},
       ""},
      {"DataNormExperiment",
       {},
       {},
       kDataNorm,
       "",
       {},
       false,
       {},
       {"[base]flow12_{k}.flo", "[base]flow12_{k}.ppm"},
       {Baseline(64, kIntensity, 3, 0)},
       "[base]flow12_{k}.flo"},
  };
}

// "Image s", per pair the labels each with a number and an empty line, then the running-time
// line when timed.
std::string ReportPattern(const PipelineCase& c, int pairs) {
  std::string pattern = "Image s\n";
  for (int k = 0; k < pairs; ++k) {
    for (const std::string& label : c.labels) {
      pattern += std::regex_replace(label, std::regex(R"([\[\]\-])"), R"(\$&)") + "[-0-9.e]+\n";
    }
    pattern += "\n";
  }
  if (c.timed) pattern += "Running Time:[0-9]+s\\.\n";
  return pattern;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

// Each pipeline, run after its producers on a sequence of three frames moved by (2, 1): its stage
// flows and other files, its report lines in order with small endpoint errors, and the values it
// hands to the estimators.
TEST(StudyPipelinesTest, StageFilesReportsAndEstimatorArguments) {
  for (const PipelineCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    SyntheticDataset data({{"s"}});
    ASSERT_TRUE(data.Created());
    const std::string folder = data.SequenceFolder("s");
    StandIns stand_ins;
    RunProducers(data, c.producers, stand_ins);
    for (const PlacedFlow& placed : c.placed) {
      for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(WriteConstantFlow(
            kSyntheticWidth, kSyntheticHeight, 2, 1,
            folder + placed.piece + "_frm" + std::to_string(k) + placed.suffix + ".flo"));
      }
    }
    stand_ins.calls->clear();
    const Captured run = RunOnFirst(data, c.pipeline(stand_ins.Estimators()));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.done);

    if (!c.report.empty()) {
      const std::string report = ReadTextFile(folder + "/" + c.report);
      EXPECT_TRUE(std::regex_match(report, std::regex(ReportPattern(c, 2)))) << report;
      const std::regex endpoint(R"(\[EPE\]\[[A-Z-]+\]-([-0-9.e]+)\n)");
      for (std::sregex_iterator m(report.begin(), report.end(), endpoint), end; m != end; ++m) {
        EXPECT_LT(std::stod((*m)[1]), 0.1) << (*m)[0];
      }
    }
    for (int k = 0; k < 2; ++k) {
      for (const std::string& piece : c.pieces) {
        const std::string path =
            StageFlowPath(folder, piece[0] == '[' ? "/" + piece + "flow" : StagePiece(piece), k);
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::exists(path.substr(0, path.size() - 4) + ".ppm")) << path;
      }
      for (const std::string& file : c.files) {
        const std::string path = folder + "/" + Replace(file, "{k}", std::to_string(k));
        EXPECT_TRUE(fs::exists(path)) << path;
      }
    }
    if (!c.result.empty()) {
      for (int k = 0; k < 2; ++k) {
        ImageF u, v;
        const std::string path = folder + "/" + Replace(c.result, "{k}", std::to_string(k));
        ASSERT_EQ(ReadFlowFileUV(u, v, path), 0) << path;
        ImageF error_map(kSyntheticWidth, kSyntheticHeight);
        EXPECT_LT(
            AverageEndpointError(u, v, FilledImage(kSyntheticWidth, kSyntheticHeight, 2),
                                 FilledImage(kSyntheticWidth, kSyntheticHeight, 1), error_map),
            0.1)
            << path;
      }
    }
    std::vector<std::string> expected_calls;
    for (int k = 0; k < 2; ++k) {
      for (const std::string& call : c.calls) expected_calls.push_back(call);
    }
    std::vector<std::string> calls;
    for (const std::string& call : *stand_ins.calls)
      calls.push_back(Replace(call, folder, "<seq>"));
    EXPECT_EQ(calls, expected_calls);
  }
}

namespace {

// Image-root sequences that a run touched: new files in the folder, or a message about it.
std::set<std::string> Touched(const SyntheticDataset& data, const std::vector<std::string>& names,
                              const std::string& err) {
  std::set<std::string> touched;
  for (const std::string& name : names) {
    for (const std::string& file : FileNames(data.SequenceFolder(name))) {
      if (file.rfind("frame", 0) != 0) touched.insert(name);
    }
    if (err.find("sequence " + name + " stopped") != std::string::npos ||
        err.find(" of " + name + " goes on without") != std::string::npos) {
      touched.insert(name);
    }
  }
  return touched;
}

}  // namespace

// Each pipeline picks its sequence by position (the sparse-match and combination pipelines walk
// them all); without the stored flows it reads, a reading pipeline names them and reports that it
// did not do all its work. A missing estimator is refused before the walk.
TEST(StudyPipelinesTest, SequencesPickedByPosition) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g"};
  StandIns stand_ins;
  const StudyEstimators e = stand_ins.Estimators();
  const struct {
    std::string name;
    std::function<bool(const std::string&, const std::string&)> run;
    std::set<std::string> touched;
    bool done;                 // what the pipeline returns
    std::string console = "";  // a part of the console output
  } cases[] = {
      {"Method1", RunMethod1Pipeline, {"f"}, false},
      {"Method2", [&](auto a, auto b) { return RunMethod2Pipeline(a, b, e); }, {"a"}, true},
      {"Method2Occlusion", RunMethod2OcclusionPipeline, {"b"}, false},
      {"ContinuousDiscrete", RunContinuousDiscretePipeline, {"c"}, false},
      {"AllStages", [&](auto a, auto b) { return RunAllStagesPipeline(a, b, e); }, {"a"}, true},
      {"SparseMatch",
       [&](auto a, auto b) { return RunSparseMatchPipeline(a, b, e); },
       {"a", "b", "c", "d", "e", "f", "g"},
       false},
      {"BackgroundStudy",
       [&](auto a, auto b) { return RunBackgroundStudyPipeline(a, b, e); },
       {"g"},
       false},
      {"DataNormExperiment",
       [&](auto a, auto b) { return RunDataNormExperiment(a, b, e); },
       {"e"},
       true},
      // The exact stand-in flows leave the first pair no energy to weigh: the study stops.
      {"DataNormMeanDataStudy",
       [&](auto a, auto b) { return RunDataNormMeanDataStudy(a, b, e); },
       {"a"},
       false},
      {"Combination",
       [&](auto a, auto b) { return RunCombinationPipeline(a, b, e); },
       {"a", "b", "c", "d", "e", "f", "g"},
       true,
       // Frames enlarged around the console lines, then estimated at twice the shift.
       "\n##########128 96\n##########\nMotion Range: u = 4 .. 4\tv = 2 .. 2\n##########"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SyntheticSequence> sequences;
    for (const std::string& name : names) sequences.emplace_back(name, 2, 1, 2);
    SyntheticDataset data(sequences);
    ASSERT_TRUE(data.Created());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool done = c.run(data.ImageRoot(), data.GtRoot());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(done, c.done) << err;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(data.ImageRoot() + "\n7\n", 0), 0u) << out;
    EXPECT_EQ(Touched(data, names, err), c.touched) << err;
    EXPECT_NE(out.find(c.console), std::string::npos) << out;
  }

  SyntheticDataset two({{"a"}, {"b"}});
  ASSERT_TRUE(two.Created());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RunMethod1Pipeline(two.ImageRoot(), two.GtRoot()));
  EXPECT_FALSE(RunCombinationPipeline(two.ImageRoot(), two.GtRoot(), StudyEstimators()));
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "RunMethod1Pipeline: the image root holds 2 sequences; position 5 (from 0) needs at least "
      "6\n"
      "RunCombinationPipeline: the baseline estimator is not given\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), two.ImageRoot() + "\n2\n");
}

// A reading pipeline whose stored flows are missing runs on what it can: one message per missing
// file, no score under a label whose flow was not read, its own stages run from the flow before
// (zero when there is none), and it reports that it did not do all its work. A stored flow of
// another size than the frames abandons that pair only.
TEST(StudyPipelinesTest, MissingHandOffsRunOnWhatTheyCan) {
  const struct {
    std::string name;
    std::vector<HarnessMaker> producers;
    std::vector<PlacedFlow> placed;  // of the frame size unless `wrong_size` names one
    std::string wrong_size;          // a stored flow of pair 0 replaced by a 32 x 24 one
    HarnessMaker pipeline;
    std::vector<std::string> missing;  // stored pieces named once per pair
    std::vector<std::string> labels;   // score labels of each pair that runs
    std::vector<std::string> pieces;   // stage flows the pipeline writes for each pair that runs
  } cases[] = {
      {"RunMethod1Pipeline",
       {kAllStages},
       {},
       "",
       kMethod1,
       {"/[Method1_SINGLE_FINAL2][robust_discrete]flow_frm{k}.flo"},
       {"[AAE][COMBINED]-", "[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][ROBUSTDATA]-",
        "[AAE][CONTI]-", "[EPE][CONTI]-", "[AAE][FINAL]-", "[EPE][FINAL]-"},
       {"[cvpr][Method1][robust_continuous]", "[cvpr][Method1][OCCL]"}},
      {"RunMethod1Pipeline",
       {},
       {},
       "",
       kMethod1,
       {"/[combine_left]flow_frm{k}.flo", "/[combine_right]flow_frm{k}.flo",
        "/[mid_i]flow_frm{k}.flo", "/[mid_g]flow_frm{k}.flo", "/[robust_dataterm]flow_frm{k}.flo",
        "/[Method1_SINGLE_FINAL2][robust_discrete]flow_frm{k}.flo"},
       {"[AAE][CONTI]-", "[EPE][CONTI]-", "[AAE][FINAL]-", "[EPE][FINAL]-"},
       {"[cvpr][Method1][robust_continuous]", "[cvpr][Method1][OCCL]"}},
      {"RunBackgroundStudyPipeline",
       {kAllStages, kContinuousDiscrete},
       {},
       "",
       kBackground,
       {"/[dml]flow_frm{k}_dml.flo", "/[meanfield]flow_frm{k}.flo"},
       {"[AAE][COMBINED]-", "[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][ROBUSTDATA]-",
        "[AAE][DIS-CON]-", "[AAE][OCCLFILL]-", "[AAE][FINAL-CON]-", "[AAE][SVDML]-"},
       {"mid_i", "mid_g", "robust_dataterm", "fill_occlusion", "svdml"}},
      {"RunBackgroundStudyPipeline",
       {kAllStages},
       {{"/[dml]flow", "_dml"}, {"/[meanfield]flow", ""}},
       "",
       kBackground,
       {"/[robust_continuous_discrete]flow_frm{k}.flo"},
       {"[AAE][COMBINED]-", "[AAE][DML]-", "[AAE][INTENSITY]-", "[AAE][GRADIENT]-",
        "[AAE][MEANFIELD]-", "[AAE][ROBUSTDATA]-", "[AAE][OCCLFILL]-", "[AAE][FINAL-CON]-",
        "[AAE][SVDML]-"},
       {"fill_occlusion", "svdml"}},
      {"RunMethod2OcclusionPipeline",
       {kMethod2},
       {},
       "/[mid_i]flow",
       kMethod2Occlusion,
       {},
       {"[AAE][INTENSITY]-", "[AAE][GRADIENT]-", "[AAE][SVDML]-", "[EPE][SVDML]-", "[AAE][CONTI]-",
        "[EPE][CONTI]-", "[AAE][FINAL]-", "[EPE][FINAL]-"},
       {"[cvpr][Method2][OCCL]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " after " + std::to_string(c.producers.size()) + " producers");
    SyntheticDataset data({{"s"}});
    ASSERT_TRUE(data.Created());
    const std::string folder = data.SequenceFolder("s");
    StandIns stand_ins;
    RunProducers(data, c.producers, stand_ins);
    for (const PlacedFlow& placed : c.placed) {
      for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(WriteConstantFlow(
            kSyntheticWidth, kSyntheticHeight, 2, 1,
            folder + placed.piece + "_frm" + std::to_string(k) + placed.suffix + ".flo"));
      }
    }
    const std::string wrong = folder + c.wrong_size + "_frm0.flo";
    if (!c.wrong_size.empty()) {
      ASSERT_TRUE(WriteConstantFlow(32, 24, 2, 1, wrong));
    }
    const DatasetHarness harness = c.pipeline(stand_ins.Estimators());
    const Captured run = RunOnFirst(data, harness);
    EXPECT_FALSE(run.done);

    std::string messages;
    for (int k = 0; k < 2; ++k) {
      for (const std::string& piece : c.missing) {
        messages += c.name + ": pair " + std::to_string(k) + " of s goes on without " + folder +
                    Replace(piece, "{k}", std::to_string(k)) + " (does not exist)\n";
      }
    }
    if (!c.wrong_size.empty()) {
      messages = "ReadStoredFlow: " + wrong + " is 32 x 24, the frames are 64 x 48\n";
    }
    EXPECT_EQ(run.err, messages);

    // Pair 0 has no lines when its stored flow was of another size; pair 1 always runs.
    const int first_pair = c.wrong_size.empty() ? 0 : 1;
    std::string pattern = "Image s\n";
    for (int k = 0; k < 2; ++k) {
      for (const std::string& label : c.labels) {
        if (k < first_pair) break;
        pattern += std::regex_replace(label, std::regex(R"([\[\]\-])"), R"(\$&)") + "[-0-9.e]+\n";
      }
      pattern += "\n";
    }
    if (harness.timed) pattern += "Running Time:[0-9]+s\\.\n";
    const std::string report = ReadTextFile(folder + "/" + harness.reports[0]);
    EXPECT_TRUE(std::regex_match(report, std::regex(pattern))) << report;
    for (int k = 0; k < 2; ++k) {
      for (const std::string& piece : c.pieces) {
        const std::string path =
            StageFlowPath(folder, piece[0] == '[' ? "/" + piece + "flow" : StagePiece(piece), k);
        EXPECT_EQ(fs::exists(path), k >= first_pair) << path;
      }
    }
  }
}

// The continuous-discrete pipeline on flows of twice the frame size (the combination pipeline's):
// every pair is abandoned with a message, later pairs still tried, and nothing written.
TEST(StudyPipelinesTest, StoredFlowsOfAnotherSizeAbandonTheirPairs) {
  SyntheticDataset data({{"s"}});
  ASSERT_TRUE(data.Created());
  const std::string folder = data.SequenceFolder("s");
  StandIns stand_ins;
  RunProducers(data, {kCombination}, stand_ins);
  const std::set<std::string> before = FileNames(folder);
  const Captured run = RunOnFirst(data, ContinuousDiscreteHarness());
  EXPECT_FALSE(run.done);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NE(run.err.find("ReadStoredFlow: " + folder + "/[combine_left]flow_frm" +
                           std::to_string(k) + ".flo is 128 x 96, the frames are 64 x 48\n"),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(FileNames(folder), before);
}

// The mean-data study: its console figures and reports, the weights it derives, the per-pixel
// re-estimate of the first pair, and its stops (fewer than two frames; zero mean costs or
// energies, which would give infinite weights).
TEST(StudyPipelinesTest, MeanDataStudy) {
  StandIns stand_ins;
  // An estimate half a pixel off, so that the first pair's energy maps are not zero.
  StudyEstimators off = stand_ins.Estimators();
  const BaselineEstimator exact = off.baseline;
  off.baseline = [exact](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, float r, double c,
                         double g, double s, double e1, double e2, double e3, float f, int i1,
                         int i2, int i3, int i4, int i5, int i6) {
    exact(a, b, u, v, r, c, g, s, e1, e2, e3, f, i1, i2, i3, i4, i5, i6);
    u.Mat() += 0.5;
  };

  SyntheticDataset data({{"s"}});
  ASSERT_TRUE(data.Created());
  const std::string folder = data.SequenceFolder("s");
  Captured run = RunOnFirst(data, DataNormMeanDataStudyHarness(off));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(std::regex_search(
      run.out,
      std::regex("@@@@@@@@@@@@ datanorm @@@@@@@ [0-9.]+ @@@@@@@@@ [0-9.]+\n"
                 "@@@@@@@@@@@@ meandata @@@@@@@ [0-9.]+ @@@@@@@@@ [0-9.]+\n"
                 "\\$\\$\\$\\$\\$\\$ zdata [0-9.e+]+\\$\\$\\$\\$\\$ zgrad [0-9.e+]+\n"
                 "\\$\\$\\$\\$\\$\\$ zdata [0-9.]+\\$\\$\\$\\$\\$ zgrad [0-9.]+\n"
                 "\\$\\$\\$\\$\\$\\$ zmeandata ([0-9.]+)\\$\\$\\$\\$\\$ zmeangrad ([0-9.]+)\n"
                 "(######[0-9.e+-]+###############[0-9.e+-]+\n){4}")))
      << run.out;
  EXPECT_EQ(ReadTextFile(folder + "/[base][combine]_reports_error.txt"),
            "Minimal AAE:100  EPE: 0  wtGrad:0  wtSmooth0\n");
  EXPECT_TRUE(fs::exists(folder + "/[base][combine]_reports_energy.txt"));
  EXPECT_EQ(ReadTextFile(folder + "/[base][combine]_reports_energy.txt"), "");
  for (const char* file :
       {"[base][combine]flow12_0.flo", "[base][combine]flow12_1.flo", "[base][testgt]flow.flo"}) {
    EXPECT_TRUE(fs::exists(folder + "/" + file)) << file;
  }
  // Two baseline runs with the zero-flow weights 1 / zmd, 1 / zmg and 12 times the larger, then
  // the fixed-point re-estimate of pair 0.
  ASSERT_EQ(stand_ins.calls->size(), 3u);
  float dw = 0, gw = 0, sw = 0;
  ASSERT_EQ(std::sscanf((*stand_ins.calls)[0].c_str(), "baseline 64 %*f %f %f %f", &dw, &gw, &sw),
            3);
  EXPECT_GT(dw, 0.0f);
  EXPECT_GT(gw, 0.0f);
  EXPECT_FLOAT_EQ(sw, 12.0f * std::max(dw, gw));
  EXPECT_EQ((*stand_ins.calls)[0], (*stand_ins.calls)[1]);
  EXPECT_EQ((*stand_ins.calls)[2].rfind("fixed 64 1.70000005 ", 0), 0u);

  // With the exact flow the first pair's energies are 0 everywhere: no re-estimate.
  stand_ins.calls->clear();
  run = RunOnFirst(data, DataNormMeanDataStudyHarness(stand_ins.Estimators()));
  EXPECT_EQ(run.err,
            "RunDataNormMeanDataStudy: sequence s stopped: a mean energy of the first pair is 0, "
            "so its weights would be infinite\n"
            "RunDataNormMeanDataStudy: the reports of s are not written\n");
  EXPECT_FALSE(run.done);
  EXPECT_EQ(stand_ins.calls->size(), 2u);

  // Identical frames: the zero flow costs nothing, so no weight can be derived.
  SyntheticDataset still({{"s", 0, 0, 3}});
  ASSERT_TRUE(still.Created());
  run = RunOnFirst(still, DataNormMeanDataStudyHarness(stand_ins.Estimators()));
  EXPECT_EQ(run.err,
            "RunDataNormMeanDataStudy: sequence s stopped: a mean matching cost of the zero flow "
            "is 0, so its weight would be infinite\n"
            "RunDataNormMeanDataStudy: the reports of s are not written\n");
  EXPECT_FALSE(fs::exists(still.SequenceFolder("s") + "/[base][combine]flow12_0.flo"));

  SyntheticDataset single({{"s", 2, 1, 1}});
  ASSERT_TRUE(single.Created());
  run = RunOnFirst(single, DataNormMeanDataStudyHarness(stand_ins.Estimators()));
  EXPECT_EQ(run.err,
            "RunDataNormMeanDataStudy: sequence s stopped: the study needs two frames of one "
            "size\n");
  EXPECT_EQ(FileNames(single.SequenceFolder("s")), std::set<std::string>{"frame0.png"});
}

// The stored-candidate stage makes the sequence's candidate folder; where a file of that name is
// in the way, the sequence stops with a message before the estimator runs.
TEST(StudyPipelinesTest, CandidateFolderInTheWay) {
  SyntheticDataset data({{"s"}});
  ASSERT_TRUE(data.Created());
  const std::string folder = data.SequenceFolder("s");
  std::ofstream(folder + "/proposals") << "not a folder";
  StandIns stand_ins;
  const Captured run = RunOnFirst(data, Method2Harness(stand_ins.Estimators()));
  EXPECT_EQ(run.err.rfind("RunMethod2Pipeline: sequence s stopped: the candidate folder " + folder +
                              "/proposals cannot be made: ",
                          0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find("RunMethod2Pipeline: the reports of s are not written\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(run.done);
  EXPECT_EQ(stand_ins.calls->size(), 2u);  // the two single-term flows only
  EXPECT_FALSE(fs::exists(folder + "/" + kDiscreteReport));
}

// Proposals of motions beyond the frame are cut to it: the range u = -999 .. 999 of a 64 x 48 pair
// fuses the 127 proposals u = -63 .. 63 (said once), and the fused flow keeps within them.
TEST(StudyPipelinesTest, ProposalRangeCutToTheFrame) {
  SyntheticDataset data({{"s", 2, 1, 2}});
  ASSERT_TRUE(data.Created());
  const std::string folder = data.SequenceFolder("s");
  ASSERT_TRUE(WriteAgreeingRowFlows(folder, kSyntheticWidth, kSyntheticHeight, 999, false));
  const Captured run = RunOnFirst(data, ContinuousDiscreteHarness());
  EXPECT_TRUE(run.done) << run.err;
  EXPECT_EQ(run.err,
            "RunContinuousDiscretePipeline: pair 0 of s: proposals cut to u = -63 .. 63, v = 0 .. "
            "0 (a motion beyond the 64 x 48 frame moves every pixel outside it)\n");
  EXPECT_NE(run.out.find("Motion Range: u = -999 .. 999\tv = 0 .. 0\n####127\n"), std::string::npos)
      << run.out;
  ImageF u, v;
  ASSERT_EQ(
      ReadFlowFileUV(u, v, StageFlowPath(folder, StagePiece("robust_continuous_discrete"), 0)), 0);
  double lowest = 0.0, highest = 0.0;
  cv::minMaxLoc(u.Mat(), &lowest, &highest);
  EXPECT_GE(lowest, -63.0);
  EXPECT_LE(highest, 63.0);
  EXPECT_EQ(cv::countNonZero(v.Mat()), 0);
}
