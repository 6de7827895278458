// The weight sweeps and the disparity fusion test on the synthetic dataset, with stand-in
// estimators that record the values the harnesses pass.
#include "experiments/weight_sweeps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "experiments/synthetic_dataset.h"
#include "foundation/interaction.h"

namespace fs = std::filesystem;

namespace {

constexpr char kErrorReport[] = "[base][intensity]_reports_error.txt";
constexpr char kEnergyReport[] = "[base][intensity]_reports_energy.txt";

// Nine sequences s0 .. s8 of three frames moved by (2, 1), with ground truth, except where a
// case changes one.
std::vector<SyntheticSequence> NineSequences(int changed, const SyntheticSequence& replacement) {
  std::vector<SyntheticSequence> sequences;
  for (int i = 0; i < 9; ++i) {
    SyntheticSequence s = i == changed ? replacement : SyntheticSequence("s");
    s.name = "s" + std::to_string(i);
    sequences.push_back(s);
  }
  return sequences;
}

// How the stand-in answers: the found shift with u off by half a pixel on the right half of the
// picture (EPE exactly 0.25, a total variation along the step), or the reverse of the found shift
// (an angular error far above 100 degrees).
enum class Answer { kHalfPixelOff, kReversed };

FlowField Answered(Answer answer, const ImageB& img1, const ImageB& img2) {
  FlowField flow = EstimateWholePixelShift(img1, img2);
  if (answer == Answer::kHalfPixelOff) {
    cv::Mat right = flow.U.Mat()(cv::Rect(img1.Width() / 2, 0, img1.Width() / 2, img1.Height()));
    right += 0.5f;
  } else {
    flow.U.Mat() *= -1.0f;
    flow.V.Mat() *= -1.0f;
  }
  return flow;
}

// The positional values of one estimator call, in order, as doubles.
using Call = std::vector<double>;

struct SweepRun {
  std::string out, err;
  std::vector<Call> calls;
  bool done = false;  // what the sweep returned
};

SweepRun RunSweep(bool tv_variant, const SyntheticDataset& data, Answer answer) {
  SweepRun run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  if (tv_variant) {
    run.done =
        SweepTvVariantWeights(data.ImageRoot(), data.GtRoot(),
                              [&](const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                  float ratio, double a, double b, double c, double d, double e,
                                  double f, float sigma, int g, int h, int i, int j, int k) {
                                EXPECT_EQ(u.Width(), img1.Width());
                                run.calls.push_back({ratio, a, b, c, d, e, f, sigma, double(g),
                                                     double(h), double(i), double(j), double(k)});
                                const FlowField flow = Answered(answer, img1, img2);
                                u = flow.U;
                                v = flow.V;
                              });
  } else {
    run.done = SweepDataTermWeights(
        data.ImageRoot(), data.GtRoot(),
        [&](const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float ratio, double a,
            double b, double c, double d, double e, double f, float passed, int g, int h, int i,
            int j, int k, int l) {
          EXPECT_EQ(u.Width(), img1.Width());
          run.calls.push_back({ratio, a, b, c, d, e, f, passed, double(g), double(h), double(i),
                               double(j), double(k), double(l)});
          const FlowField flow = Answered(answer, img1, img2);
          u = flow.U;
          v = flow.V;
        });
  }
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<double> TabFields(const std::string& line) {
  std::vector<double> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find("\t\t", start);
    fields.push_back(std::stod(line.substr(start, tab - start)));
    if (tab == std::string::npos) return fields;
    start = tab + 2;
  }
}

struct SweepCase {
  const char* what;
  bool tv_variant;
  const char* sequence;  // the one the sweep runs on
  int number;
  const char* flow_stem;
  Call values;
};

const SweepCase kSweeps[] = {
    {"SweepTvVariantWeights",
     true,
     "s3",
     12,
     "[my_tv_ori_noani][nonlinear][intensity]flow12_",
     {1.7f, 0.1, 0.5, 2.0, 0.1, 0.1, 0.01, 0.0, 0, 0, 3, 0, 0}},
    {"SweepDataTermWeights",
     false,
     "s8",
     15,
     "[base][intensity]flow15_",
     {1.7f, 1.0, 0.0, 15.0, 0.1, 0.1, 0.01, 0.0, 0, 0, 1, 0, -1, 0}},
};

}  // namespace

// A scored run: the estimator's values, the files of the sequence (names exact), the report
// lines' form and the half-pixel error found by the pooled scores.
TEST(WeightSweepsTest, ScoredRunWritesFlowsErrorImagesAndReports) {
  for (const SweepCase& c : kSweeps) {
    SCOPED_TRACE(c.what);
    SyntheticDataset data(NineSequences(-1, {"s"}));
    ASSERT_TRUE(data.Created());
    const SweepRun run = RunSweep(c.tv_variant, data, Answer::kHalfPixelOff);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.done);
    ASSERT_EQ(run.calls.size(), 2u);
    for (const Call& call : run.calls) EXPECT_EQ(call, c.values);
    const std::string expected_out =
        c.tv_variant ? "Running Time: T\nRunning Time: T\n" : std::string();
    EXPECT_EQ(
        std::regex_replace(run.out, std::regex("Running Time: [0-9.e-]+\n"), "Running Time: T\n"),
        data.ImageRoot() + "\n9\n" + expected_out);

    const std::string n = std::to_string(c.number);
    const std::string stem = c.flow_stem;
    const std::set<std::string> files = {"frame0.png",
                                         "frame1.png",
                                         "frame2.png",
                                         kErrorReport,
                                         kEnergyReport,
                                         stem + "0.flo",
                                         stem + "0.ppm",
                                         stem + "1.flo",
                                         stem + "1.ppm",
                                         "ErrImg_AAE [base][intensity][iter]" + n + "0.pgm",
                                         "ErrImg_AAE [base][intensity][iter]" + n + "1.pgm",
                                         "ErrImg_EPE [base][intensity][iter]" + n + "0.pgm",
                                         "ErrImg_EPE [base][intensity][iter]" + n + "1.pgm"};
    const std::string folder = data.SequenceFolder(c.sequence);
    EXPECT_EQ(FileNames(folder), files);
    for (const char* other : {"s0", "s7"}) {
      EXPECT_EQ(FileNames(data.SequenceFolder(other)).size(), 3u) << other;
    }
    ImageF u, v;
    ASSERT_EQ(ReadFlowFileUV(u, v, folder + "/" + stem + "1.flo"), 0);
    EXPECT_EQ(u.PixelAt(30, 20), 2.0f);
    EXPECT_EQ(u.PixelAt(40, 20), 2.5f);
    EXPECT_EQ(v.PixelAt(30, 20), 1.0f);

    // Error report: "<n>\t\t<AAE>\t\t<EPE>", then the minimum taken from that line.
    const std::vector<std::string> errors = Lines(ReadTextFile(folder + "/" + kErrorReport));
    ASSERT_EQ(errors.size(), 2u);
    const std::vector<double> scores = TabFields(errors[0]);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0], c.number);
    EXPECT_GT(scores[1], 1.0);
    EXPECT_LT(scores[1], 100.0);
    EXPECT_EQ(scores[2], 0.25);
    std::ostringstream minimal;
    minimal << "Minimal AAE:" << static_cast<float>(scores[1]) << "  EPE: 0.25  wtGrad:0  wtSmooth"
            << c.number;
    EXPECT_EQ(errors[1], minimal.str());

    // Energy report: nine fields, 0 in the second and sixth; the ground truth's data cost and
    // total variation are 0 (an exact constant flow; its gradient cost is not, from the
    // derivatives at the borders), the estimate's data and gradient costs are not. The TV
    // variant's second line has the gradient costs times 0 and the total variations times 12.
    const std::vector<std::string> energies = Lines(ReadTextFile(folder + "/" + kEnergyReport));
    ASSERT_EQ(energies.size(), c.tv_variant ? 2u : 1u);
    const std::vector<double> first = TabFields(energies[0]);
    ASSERT_EQ(first.size(), 9u);
    EXPECT_EQ(first[0], c.number);
    EXPECT_EQ(first[1], 0.0);
    EXPECT_GT(first[2], 0.0);
    EXPECT_GT(first[3], 0.0);
    EXPECT_GT(first[4], 0.0);
    EXPECT_EQ(first[5], 0.0);
    EXPECT_EQ(first[6], 0.0);
    EXPECT_EQ(first[8], 0.0);
    if (c.tv_variant) {
      Call second = TabFields(energies[1]);
      Call expected = first;
      expected[3] = expected[7] = 0.0;
      expected[4] *= 12.0;
      EXPECT_EQ(second, expected);
    }
  }
}

// Runs without a score: the final line keeps its start values. A pooled AAE of 100 degrees or
// more is written but not taken as the minimum; ground truth that does not cover the pairs scores
// nothing, is named, and leaves the reports with the final line alone (and the sweep not done);
// an image root without the sweep's sequence is refused.
TEST(WeightSweepsTest, UnscoredRunsAndMissingSequence) {
  for (const SweepCase& c : kSweeps) {
    SCOPED_TRACE(c.what);
    const int position = c.sequence[1] - '0';
    const std::string start_line = "Minimal AAE:100  EPE: 100  wtGrad:0  wtSmooth0\n";
    {
      SyntheticDataset data(NineSequences(-1, {"s"}));
      ASSERT_TRUE(data.Created());
      EXPECT_TRUE(RunSweep(c.tv_variant, data, Answer::kReversed).done);
      const std::vector<std::string> errors =
          Lines(ReadTextFile(data.SequenceFolder(c.sequence) + "/" + kErrorReport));
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_GT(TabFields(errors[0])[1], 100.0);
      EXPECT_EQ(errors[1] + "\n", start_line);
    }
    const struct {
      SyntheticSequence sequence;
      const char* message;  // "{gt}" stands for the ground-truth folder
    } unscored[] = {
        {{"s", 2, 1, 3, -1, "", false},
         ": sequence s{p} has no ground truth (no \".flo\" file in {gt})\n"},
        {{"s", 2, 1, 3, 1},
         ": sequence s{p} not scored: {gt} holds 1 ground-truth flow for 2 pairs\n"},
        {{"s", 2, 1, 3, 3},
         ": sequence s{p} not scored: {gt} holds 3 ground-truth flows for 2 pairs\n"},
        {{"s", 2, 1, 1, 0}, ""},
    };
    for (const auto& u : unscored) {
      SyntheticDataset data(NineSequences(position, u.sequence));
      ASSERT_TRUE(data.Created());
      const SweepRun run = RunSweep(c.tv_variant, data, Answer::kHalfPixelOff);
      EXPECT_EQ(run.calls.size(), static_cast<std::size_t>(u.sequence.frames - 1));
      // A single frame has no pair: nothing to score, and the sweep is done.
      std::string message = u.message;
      if (!message.empty()) {
        message = std::regex_replace(message, std::regex("\\{p\\}"), std::to_string(position));
        message = std::regex_replace(message, std::regex("\\{gt\\}"),
                                     data.GtRoot() + "/s" + std::to_string(position));
        message = c.what + message;
      }
      EXPECT_EQ(run.err, message);
      EXPECT_EQ(run.done, message.empty());
      const std::string folder = data.SequenceFolder(c.sequence);
      EXPECT_EQ(ReadTextFile(folder + "/" + kErrorReport), start_line);
      EXPECT_TRUE(fs::exists(folder + "/" + kEnergyReport));
      EXPECT_EQ(ReadTextFile(folder + "/" + kEnergyReport), "");
      for (const std::string& name : FileNames(folder)) {
        EXPECT_EQ(name.find("ErrImg_"), std::string::npos) << name;
      }
    }
    std::vector<SyntheticSequence> few = NineSequences(-1, {"s"});
    few.erase(few.begin() + position, few.end());
    SyntheticDataset data(few);
    ASSERT_TRUE(data.Created());
    const SweepRun run = RunSweep(c.tv_variant, data, Answer::kHalfPixelOff);
    EXPECT_TRUE(run.calls.empty());
    EXPECT_EQ(run.err, std::string(c.what) + ": the image root holds " + std::to_string(position) +
                           " sequences; position " + std::to_string(position) +
                           " (from 0) needs at least " + std::to_string(position + 1) + "\n");
  }
}

// A pair whose frame is empty, unreadable or of another size is refused before its estimate: no
// flow, no score, and the earlier reports stay; the other pair is estimated and written.
TEST(WeightSweepsTest, PairWithAnUnusableFrameIsRefused) {
  const struct {
    const char* what;
    std::function<void(const std::string& path)> spoil;
  } spoilers[] = {
      {"empty file", [](const std::string& path) { std::ofstream(path, std::ios::trunc); }},
      {"not a picture", [](const std::string& path) { std::ofstream(path) << "not a png"; }},
      {"another size",
       [](const std::string& path) {
         ASSERT_TRUE(
             cv::imwrite(path, RandomTextureMat(kSyntheticWidth / 2, kSyntheticHeight, 3, 3)));
       }},
  };
  for (const SweepCase& c : kSweeps) {
    for (const auto& spoiler : spoilers) {
      SCOPED_TRACE(std::string(c.what) + ", " + spoiler.what);
      SyntheticDataset data(NineSequences(-1, {"s"}));
      ASSERT_TRUE(data.Created());
      const std::string folder = data.SequenceFolder(c.sequence);
      spoiler.spoil(folder + "/frame2.png");
      std::ofstream(folder + "/" + kErrorReport) << "earlier run\n";
      const SweepRun run = RunSweep(c.tv_variant, data, Answer::kHalfPixelOff);
      EXPECT_FALSE(run.done);
      EXPECT_EQ(run.calls.size(), 1u);
      EXPECT_EQ(run.err, std::string(c.what) + ": pair 1 of " + c.sequence +
                             " skipped: a frame is missing or of another size\n" + c.what +
                             ": the reports of " + c.sequence + " are not written\n");
      const std::string stem = c.flow_stem;
      EXPECT_EQ(FileNames(folder),
                (std::set<std::string>{"frame0.png", "frame1.png", "frame2.png", kErrorReport,
                                       stem + "0.flo", stem + "0.ppm"}));
      EXPECT_EQ(ReadTextFile(folder + "/" + kErrorReport), "earlier run\n");
    }
  }
}

// Sixteen constant proposals on a pair moved by 3 pixels to the left: the fused u is -3 nearly
// everywhere, saved as the byte (int)(-16 x -3 + 0.5) = 48; the two reports are left empty.
TEST(DisparityFusionTest, FusesTheLeftwardShiftIntoAGreyPicture) {
  SetDebugWindowsEnabled(false);
  SyntheticDataset data({{"a"}, {"b"}, {"c", -3, 0, 2}, {"d"}});
  ASSERT_TRUE(data.Created());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(RunDisparityFusionTest(data.ImageRoot(), data.GtRoot()));
  testing::internal::GetCapturedStdout();
  const std::string folder = data.SequenceFolder("c");
  EXPECT_EQ(FileNames(folder), (std::set<std::string>{"frame0.png", "frame1.png", kErrorReport,
                                                      kEnergyReport, "[fuse]disp5.pgm"}));
  EXPECT_EQ(ReadTextFile(folder + "/" + kErrorReport), "");
  EXPECT_EQ(ReadTextFile(folder + "/" + kEnergyReport), "");
  const ImageB disparity(folder + "/[fuse]disp5.pgm", kAsStored);
  ASSERT_EQ(disparity.Width(), kSyntheticWidth);
  ASSERT_EQ(disparity.Channels(), 1);
  const cv::Mat inside = disparity.Mat()(cv::Rect(4, 4, kSyntheticWidth - 8, kSyntheticHeight - 8));
  EXPECT_GT(cv::countNonZero(inside == 48), inside.total() * 9 / 10);
  for (const char* other : {"a", "b", "d"}) {
    EXPECT_EQ(FileNames(data.SequenceFolder(other)).size(), 3u) << other;
  }

  SyntheticDataset single({{"a"}, {"b"}, {"c", -3, 0, 1}});
  ASSERT_TRUE(single.Created());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RunDisparityFusionTest(single.ImageRoot(), single.GtRoot()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "RunDisparityFusionTest: sequence c skipped: it has a single frame\n");
  EXPECT_EQ(FileNames(single.SequenceFolder("c")), (std::set<std::string>{"frame0.png"}));
}
