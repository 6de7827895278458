// CompareFlowFiles, HalveGroundTruthFlows, ScoreExternalFlows and ListDatasetPairs.
#include "experiments/evaluation_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "experiments/synthetic_dataset.h"
#include "foundation/flow_file.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;

namespace {

struct Captured {
  std::string out, err;
  bool done = false;  // what the tool returned
};

template <typename F>
Captured Capture(F f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool done = f();
  Captured c;
  c.done = done;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

class EvaluationToolsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }
  std::string Path(const std::string& name) const { return folder_.Path(name); }

  TempFolder folder_{"evaluation_tools_"};
};

}  // namespace

// The same file twice scores 0; a pixel whose second-file u is unknown (above 1000) does not
// count, whatever the first file holds there.
TEST_F(EvaluationToolsTest, CompareFlowFilesScoresAgainstTheSecondFile) {
  ImageF gu = FilledImage(6, 4, 2.0f), gv = FilledImage(6, 4, 1.0f);
  *gu.PixelPtr(3, 2) = 1e10f;
  ImageF eu = gu.Clone(), ev = gv.Clone();
  *eu.PixelPtr(3, 2) = -40.0f;
  *ev.PixelPtr(3, 2) = 17.0f;
  ASSERT_TRUE(WriteTestFlow(gu, gv, Path("gt.flo")));
  ASSERT_TRUE(WriteTestFlow(eu, ev, Path("est.flo")));
  CurrentFolder here(folder_.Dir());
  for (const char* est : {"gt.flo", "est.flo"}) {
    SCOPED_TRACE(est);
    const Captured c = Capture([&] { return CompareFlowFiles(est, "gt.flo"); });
    EXPECT_TRUE(c.done);
    EXPECT_EQ(c.out, "6 4\nMinimal AAE:0  EPE: 0\n");
    EXPECT_EQ(ReadTextFile("compare.txt"), "\t\t0\t\t0\n");
  }
  // A real difference: (2, 1) against (0, 0) everywhere known.
  ASSERT_TRUE(WriteConstantFlow(6, 4, 0, 0, Path("zero.flo")));
  const Captured c = Capture([&] { return CompareFlowFiles("zero.flo", "gt.flo"); });
  EXPECT_EQ(c.out, "6 4\nMinimal AAE:65.9052  EPE: 2.23607\n");
  EXPECT_EQ(ReadTextFile("compare.txt"), "\t\t65.9052\t\t2.23607\n");
}

// An unreadable file, or flows of two sizes, give a message and no score; compare.txt keeps
// what it held.
TEST_F(EvaluationToolsTest, CompareFlowFilesWithoutScore) {
  ASSERT_TRUE(WriteConstantFlow(6, 4, 0, 0, Path("a.flo")));
  ASSERT_TRUE(WriteConstantFlow(5, 4, 0, 0, Path("b.flo")));
  CurrentFolder here(folder_.Dir());
  { std::ofstream("compare.txt") << "before\n"; }
  Captured c = Capture([] { return CompareFlowFiles("missing.flo", "a.flo"); });
  EXPECT_EQ(c.out, "");
  EXPECT_NE(c.err.find("CompareFlowFiles: no score: a flow file cannot be read\n"),
            std::string::npos)
      << c.err;
  c = Capture([] { return CompareFlowFiles("a.flo", "b.flo"); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "CompareFlowFiles: no score: a.flo is 6 x 4, b.flo is 5 x 4\n");
  EXPECT_FALSE(c.done);
  EXPECT_EQ(ReadTextFile("compare.txt"), "before\n");
}

// Non-finite ground truth counts as unknown, like 1e9; with no known pixel left, or a non-finite
// estimate at a known one, there is no score: a message, false, and compare.txt as it was.
TEST_F(EvaluationToolsTest, CompareFlowFilesWithNonFiniteValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ImageF gu = FilledImage(4, 3, 2.0f), gv = FilledImage(4, 3, 1.0f);
  *gu.PixelPtr(0, 0) = nan;
  *gv.PixelPtr(1, 0) = inf;
  ImageF eu = gu.Clone(), ev = gv.Clone();
  *eu.PixelPtr(0, 0) = 50.0f;  // wrong only where the ground truth is unknown
  *ev.PixelPtr(1, 0) = -50.0f;
  ASSERT_TRUE(WriteTestFlow(gu, gv, Path("gt.flo")));
  ASSERT_TRUE(WriteTestFlow(eu, ev, Path("est.flo")));
  ASSERT_TRUE(WriteConstantFlow(4, 3, nan, 0.0f, Path("all_nan.flo")));
  ImageF nan_u = FilledImage(4, 3, 2.0f);
  *nan_u.PixelPtr(2, 2) = nan;
  ASSERT_TRUE(WriteTestFlow(nan_u, FilledImage(4, 3, 1.0f), Path("est_nan.flo")));
  CurrentFolder here(folder_.Dir());
  Captured c = Capture([] { return CompareFlowFiles("est.flo", "gt.flo"); });
  EXPECT_TRUE(c.done);
  EXPECT_EQ(c.out, "4 3\nMinimal AAE:0  EPE: 0\n");
  EXPECT_EQ(ReadTextFile("compare.txt"), "\t\t0\t\t0\n");

  const struct {
    const char* est;
    const char* gt;
  } unscorable[] = {{"est.flo", "all_nan.flo"}, {"est_nan.flo", "gt.flo"}};
  for (const auto& u : unscorable) {
    SCOPED_TRACE(u.est + std::string(" against ") + u.gt);
    c = Capture([&] { return CompareFlowFiles(u.est, u.gt); });
    EXPECT_FALSE(c.done);
    EXPECT_EQ(c.out, "4 3\n");
    EXPECT_NE(c.err.find("CompareFlowFiles: no score: "), std::string::npos) << c.err;
    EXPECT_EQ(ReadTextFile("compare.txt"), "\t\t0\t\t0\n");
  }
}

// 5 x 5 flows give 3 x 3 ones divided by 5/3; the unknown fill value is the u of the first
// flow's last unknown pixel, also given to pixels that reach 1000 only through the resizing; the
// file holds the last flow of the sequence. A folder without flows is skipped.
TEST_F(EvaluationToolsTest, HalveGroundTruthFlows) {
  const std::string root = Path("gt");
  fs::create_directories(root + "/seq");
  fs::create_directories(root + "/empty");
  ImageF first_u = FilledImage(5, 5, 1.0f);
  *first_u.PixelPtr(0, 0) = -5000.0f;
  *first_u.PixelPtr(1, 0) = 3000.0f;  // unknown, but not the last one in row order
  *first_u.PixelPtr(0, 1) = -4000.0f;
  ASSERT_TRUE(WriteTestFlow(first_u, FilledImage(5, 5, 2.0f), root + "/seq/flow0.flo"));
  ImageF last_u = FilledImage(5, 5, 5.0f);
  *last_u.PixelPtr(0, 0) = 1e9f;
  ASSERT_TRUE(WriteTestFlow(last_u, FilledImage(5, 5, -10.0f), root + "/seq/flow1.flo"));

  Captured c = Capture([&] { return HalveGroundTruthFlows(root); });
  EXPECT_FALSE(c.done);  // the empty folder
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "HalveGroundTruthFlows: " + root + "/empty skipped: no readable ground-truth flow\n");
  EXPECT_EQ(
      FileNames(root + "/seq"),
      (std::set<std::string>{"flow0.flo", "flow1.flo", "gtflow_0_2.0.flo", "gtflow_0_2.0.ppm"}));
  ImageF u, v;
  ASSERT_EQ(ReadFlowFileUV(u, v, root + "/seq/gtflow_0_2.0.flo"), 0);
  ASSERT_EQ(u.Width(), 3);
  ASSERT_EQ(u.Height(), 3);
  const float ratio = 5.0f / 3.0f;
  EXPECT_EQ(u.PixelAt(0, 0), -4000.0f);  // mixed with the unknown corner: filled
  EXPECT_EQ(v.PixelAt(0, 0), -4000.0f);
  EXPECT_FLOAT_EQ(u.PixelAt(2, 2), 5.0f / ratio);
  EXPECT_FLOAT_EQ(v.PixelAt(2, 2), -10.0f / ratio);

  // A second run never takes its own output for ground truth: the same file again.
  fs::remove_all(root + "/empty");
  const std::string first_run = ReadTextFile(root + "/seq/gtflow_0_2.0.flo");
  c = Capture([&] { return HalveGroundTruthFlows(root); });
  EXPECT_TRUE(c.done) << c.err;
  EXPECT_EQ(c.err, "Leaving out " + root +
                       "/seq/gtflow_0_2.0.flo: named like an output of HalveGroundTruthFlows, not "
                       "taken as a flow\n");
  EXPECT_EQ(ReadTextFile(root + "/seq/gtflow_0_2.0.flo"), first_run);
}

// An unreadable first flow is left out, not taken for the whole folder: the size comes from the
// first readable flow, which is still halved, and the run reports the refusal.
TEST_F(EvaluationToolsTest, HalveGroundTruthFlowsPassesOverAnUnreadableFlow) {
  const std::string root = Path("gt");
  fs::create_directories(root + "/seq");
  { std::ofstream(root + "/seq/flow0.flo") << "PIEH but no flow"; }
  ASSERT_TRUE(
      WriteTestFlow(FilledImage(4, 6, 2.0f), FilledImage(4, 6, -4.0f), root + "/seq/flow1.flo"));
  const Captured c = Capture([&] { return HalveGroundTruthFlows(root); });
  EXPECT_FALSE(c.done);
  EXPECT_NE(c.err.find("flow0.flo"), std::string::npos) << c.err;
  EXPECT_EQ(c.err.find("no readable ground-truth flow"), std::string::npos) << c.err;
  ImageF u, v;
  ASSERT_EQ(ReadFlowFileUV(u, v, root + "/seq/gtflow_0_2.0.flo"), 0);
  ASSERT_EQ(u.Width(), 2);
  ASSERT_EQ(u.Height(), 3);
  EXPECT_FLOAT_EQ(u.PixelAt(1, 1), 1.0f);
  EXPECT_FLOAT_EQ(v.PixelAt(1, 1), -2.0f);
}

// The synthetic dataset with the exact flow as the external one: per pair a copy, per pair two
// error images, and a zero score; a sequence without ground truth gets its flows and the report
// of no score, the missing ground truth is named, and the tool is not done.
TEST_F(EvaluationToolsTest, ScoreExternalFlowsOnSyntheticDataset) {
  SyntheticDataset data({{"a"}, {"b", 2, 1, 2, 0, "", false}});
  ASSERT_TRUE(data.Created());
  ASSERT_TRUE(WriteConstantFlow(kSyntheticWidth, kSyntheticHeight, 2, 1, Path("ext.flo")));
  const Captured c =
      Capture([&] { return ScoreExternalFlows(data.ImageRoot(), data.GtRoot(), Path("ext.flo")); });
  EXPECT_EQ(c.out, data.ImageRoot() + "\n2\n");
  EXPECT_EQ(c.err, "ScoreExternalFlows: sequence b has no ground truth (no \".flo\" file in " +
                       data.GtRoot() + "/b)\n");
  EXPECT_FALSE(c.done);
  EXPECT_EQ(FileNames(data.SequenceFolder("a")),
            (std::set<std::string>{"frame0.png", "frame1.png", "frame2.png",
                                   "[zenthar]reports_error.txt", "[pami]flow32_0.flo",
                                   "[pami]flow32_0.ppm", "[pami]flow32_1.flo", "[pami]flow32_1.ppm",
                                   "ErrImg_AAE[Zenthar]320.pgm", "ErrImg_AAE[Zenthar]321.pgm",
                                   "ErrImg_EPE[Zenthar]320.pgm", "ErrImg_EPE[Zenthar]321.pgm"}));
  EXPECT_EQ(ReadTextFile(data.SequenceFolder("a") + "/[zenthar]reports_error.txt"),
            "Minimal AAE:0  EPE: 0  wtSmooth32\n");
  EXPECT_EQ(FileNames(data.SequenceFolder("b")),
            (std::set<std::string>{"frame0.png", "frame1.png", "[zenthar]reports_error.txt",
                                   "[pami]flow32_0.flo", "[pami]flow32_0.ppm"}));
  EXPECT_EQ(ReadTextFile(data.SequenceFolder("b") + "/[zenthar]reports_error.txt"),
            "Minimal AAE:100  EPE: 100  wtSmooth0\n");
}

// Ground truth that cannot give a score: the copies and the report of no score are written, what
// is missing is named, and the tool is not done. After HalveGroundTruthFlows
// the sequence is scored as before, and the left-out file is named.
TEST_F(EvaluationToolsTest, ScoreExternalFlowsAgainstGroundTruthThatCannotScore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    int gt_flows;
    std::function<void(const std::string& gt_folder)> spoil;
    std::string message;  // "{gt}" stands for the ground-truth folder
    // The pooled score saves its error images before it finds its scores are not numbers.
    bool error_images = false;
  } cases[] = {
      {"one flow short", 1, [](const std::string&) {},
       "sequence a not scored: {gt} holds 1 ground-truth flow for 2 pairs\n"},
      {"one flow too many", 3, [](const std::string&) {},
       "sequence a not scored: {gt} holds 3 ground-truth flows for 2 pairs\n"},
      {"unreadable flow", -1,
       [](const std::string& gt) { std::ofstream(gt + "/flow1.flo") << "PIEH but no flow"; },
       "sequence a not scored: the ground truth of pair 1 in {gt} cannot be read\n"},
      {"flow of another size", -1,
       [](const std::string& gt) { ASSERT_TRUE(WriteConstantFlow(8, 6, 2, 1, gt + "/flow0.flo")); },
       "sequence a not scored: the ground truth of pair 0 in {gt} is 8 x 6, the frames are "
       "64 x 48\n"},
      {"no known pixel", -1,
       [nan](const std::string& gt) {
         for (const char* name : {"/flow0.flo", "/flow1.flo"}) {
           ASSERT_TRUE(WriteConstantFlow(kSyntheticWidth, kSyntheticHeight, nan, 0, gt + name));
         }
       },
       "a not scored: no pixel with known ground truth", true},
  };
  ASSERT_TRUE(WriteConstantFlow(kSyntheticWidth, kSyntheticHeight, 2, 1, Path("ext.flo")));
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    SyntheticDataset data({{"a", 2, 1, 3, t.gt_flows}});
    ASSERT_TRUE(data.Created());
    const std::string gt = data.GtRoot() + "/a";
    t.spoil(gt);
    const Captured c = Capture(
        [&] { return ScoreExternalFlows(data.ImageRoot(), data.GtRoot(), Path("ext.flo")); });
    EXPECT_FALSE(c.done);
    std::string message = t.message;
    if (message.find("{gt}") != std::string::npos) message.replace(message.find("{gt}"), 4, gt);
    EXPECT_NE(c.err.find(message), std::string::npos) << c.err;
    std::set<std::string> files = {"frame0.png",         "frame1.png",
                                   "frame2.png",         "[pami]flow32_0.flo",
                                   "[pami]flow32_0.ppm", "[pami]flow32_1.flo",
                                   "[pami]flow32_1.ppm", "[zenthar]reports_error.txt"};
    if (t.error_images) {
      files.insert({"ErrImg_AAE[Zenthar]320.pgm", "ErrImg_AAE[Zenthar]321.pgm",
                    "ErrImg_EPE[Zenthar]320.pgm", "ErrImg_EPE[Zenthar]321.pgm"});
    }
    EXPECT_EQ(FileNames(data.SequenceFolder("a")), files);
    EXPECT_EQ(ReadTextFile(data.SequenceFolder("a") + "/[zenthar]reports_error.txt"),
              "Minimal AAE:100  EPE: 100  wtSmooth0\n");
  }

  SyntheticDataset data({{"a"}});
  ASSERT_TRUE(data.Created());
  EXPECT_TRUE(Capture([&] { return HalveGroundTruthFlows(data.GtRoot()); }).done);
  const Captured c =
      Capture([&] { return ScoreExternalFlows(data.ImageRoot(), data.GtRoot(), Path("ext.flo")); });
  EXPECT_TRUE(c.done);
  EXPECT_EQ(c.err, "Leaving out " + data.GtRoot() +
                       "/a/gtflow_0_2.0.flo: named like an output of HalveGroundTruthFlows, not "
                       "taken as a flow\n");
  EXPECT_EQ(ReadTextFile(data.SequenceFolder("a") + "/[zenthar]reports_error.txt"),
            "Minimal AAE:0  EPE: 0  wtSmooth32\n");
}

// A flow that is not the motion scores above zero; an external flow of another size skips the
// sequence; an unreadable one ends the tool before the walk.
TEST_F(EvaluationToolsTest, ScoreExternalFlowsRefusals) {
  SyntheticDataset data({{"a"}});
  ASSERT_TRUE(data.Created());
  const std::string report = data.SequenceFolder("a") + "/[zenthar]reports_error.txt";
  ASSERT_TRUE(WriteConstantFlow(kSyntheticWidth, kSyntheticHeight, 0, 0, Path("zero.flo")));
  EXPECT_TRUE(Capture([&] {
                return ScoreExternalFlows(data.ImageRoot(), data.GtRoot(), Path("zero.flo"));
              }).done);
  EXPECT_EQ(ReadTextFile(report), "Minimal AAE:65.9052  EPE: 2.23607  wtSmooth32\n");

  fs::remove(report);
  ASSERT_TRUE(WriteConstantFlow(10, 10, 0, 0, Path("small.flo")));
  Captured c = Capture(
      [&] { return ScoreExternalFlows(data.ImageRoot(), data.GtRoot(), Path("small.flo")); });
  EXPECT_EQ(c.err, "ScoreExternalFlows: sequence a skipped: its frames are 64 x 48, " +
                       Path("small.flo") + " is 10 x 10\n");
  EXPECT_FALSE(c.done);
  EXPECT_FALSE(fs::exists(report));

  c = Capture(
      [&] { return ScoreExternalFlows(data.ImageRoot(), data.GtRoot(), Path("none.flo")); });
  EXPECT_EQ(c.out, "");
  EXPECT_NE(c.err.find("ScoreExternalFlows: the external flow cannot be read\n"),
            std::string::npos);
  EXPECT_FALSE(c.done);
  EXPECT_FALSE(fs::exists(report));
}

// The walk's console lines, "./reports.txt" emptied, nothing written into the dataset.
TEST_F(EvaluationToolsTest, ListDatasetPairs) {
  SyntheticDataset data({{"a"}, {"b", 2, 1, 1}});
  ASSERT_TRUE(data.Created());
  CurrentFolder here(folder_.Dir());
  { std::ofstream("reports.txt") << "old lines\n"; }
  const Captured c = Capture([&] { return ListDatasetPairs(data.ImageRoot(), data.GtRoot()); });
  EXPECT_EQ(c.out, data.ImageRoot() + "\n2\n");
  EXPECT_EQ(c.err, "");
  EXPECT_TRUE(c.done);
  EXPECT_TRUE(fs::exists("reports.txt"));
  EXPECT_EQ(ReadTextFile("reports.txt"), "");
  EXPECT_EQ(FileNames(data.SequenceFolder("a")),
            (std::set<std::string>{"frame0.png", "frame1.png", "frame2.png"}));
}

// A frame or a ground-truth flow that cannot be read, or a frame of another size, is named and
// the check fails. The halved ground truth is left out with its line and does not fail it.
TEST_F(EvaluationToolsTest, ListDatasetPairsNamesWhatCannotBeRead) {
  const struct {
    const char* what;
    std::function<void(const SyntheticDataset& data)> spoil;
    std::string message;  // "{g}" stands for the ground-truth root
    bool done;
  } cases[] = {
      {"truncated ground truth",
       [](const SyntheticDataset& data) {
         std::ofstream(data.GtRoot() + "/a/flow1.flo") << "PIEH";
       },
       "ListDatasetPairs: sequence a: the ground truth of pair 1 in {g}/a cannot be read\n", false},
      {"unreadable frame",
       [](const SyntheticDataset& data) {
         std::ofstream(data.SequenceFolder("a") + "/frame2.png") << "not a png";
       },
       "ListDatasetPairs: sequence a: frame 2 cannot be read\n", false},
      {"frame of another size",
       [](const SyntheticDataset& data) {
         ASSERT_TRUE(
             cv::imwrite(data.SequenceFolder("a") + "/frame1.png", RandomTextureMat(20, 10, 3, 3)));
       },
       "ListDatasetPairs: sequence a: frame 1 is 20 x 10, frame 0 is 64 x 48\n", false},
      {"halved ground truth",
       [](const SyntheticDataset& data) {
         ASSERT_TRUE(WriteConstantFlow(32, 24, 1, 0, data.GtRoot() + "/a/gtflow_0_2.0.flo"));
       },
       "Leaving out {g}/a/gtflow_0_2.0.flo: named like an output of HalveGroundTruthFlows, not "
       "taken as a flow\n",
       true},
  };
  CurrentFolder here(folder_.Dir());
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    SyntheticDataset data({{"a"}, {"b"}});
    ASSERT_TRUE(data.Created());
    t.spoil(data);
    const Captured c = Capture([&] { return ListDatasetPairs(data.ImageRoot(), data.GtRoot()); });
    EXPECT_EQ(c.out, data.ImageRoot() + "\n2\n");
    std::string message = t.message;
    if (message.find("{g}") != std::string::npos)
      message.replace(message.find("{g}"), 3, data.GtRoot());
    EXPECT_EQ(c.err.substr(c.err.size() - std::min(c.err.size(), message.size())), message);
    EXPECT_EQ(c.done, t.done);
  }
}
