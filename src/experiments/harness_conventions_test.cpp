// The shared dataset walk, its report lines and scores, SaveErrorImages and PrintMotionRange.
#include "experiments/harness_conventions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "experiments/synthetic_dataset.h"
#include "foundation/image.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr char kReport[] = "[reports_discrete]reports_error.txt";

// A harness of two stages: the shift estimate (written with its warped frame, both scores) and
// the zero flow (angular score only, not written).
DatasetHarness ShiftHarness() {
  DatasetHarness harness;
  harness.name = "ShiftHarness";
  harness.reports = {kReport};
  harness.stages = {
      {[](const PairContext& pair, FlowField& flow) {
         flow = EstimateWholePixelShift(pair.Frame1(), pair.Frame2());
         return WriteWarpedFrame(pair.seq, pair.k, flow.U, flow.V);
       },
       StagePiece("test"), "SHIFT", StageScore::kAngularAndEndpoint},
      {[](const PairContext& pair, FlowField& flow) {
         flow = {ImageF(pair.seq.width, pair.seq.height), ImageF(pair.seq.width, pair.seq.height)};
         return true;
       },
       "", "ZERO", StageScore::kAngular},
  };
  return harness;
}

using Captured = WalkOutput;

Captured Walk(const SyntheticDataset& data, const DatasetHarness& harness) {
  return CaptureWalk(data, harness);
}

std::string ReportOf(const SyntheticDataset& data, const std::string& sequence) {
  return ReadTextFile(data.SequenceFolder(sequence) + "/" + kReport);
}

// A report's text matches `pattern` after the running-time seconds are replaced by "N".
void ExpectReport(const std::string& report, const std::string& expected) {
  EXPECT_EQ(std::regex_replace(report, std::regex("Running Time:[0-9]+s\\."), "Running Time:Ns."),
            expected);
}

// One pair's score lines of the shift harness when the ground truth is (2, 1): the shift is
// found exactly; the zero flow is acos(1 / sqrt(6)) = 65.905 degrees off.
constexpr char kScoredPair[] = "[AAE][SHIFT]-0\n[EPE][SHIFT]-0\n[AAE][ZERO]-65.9052\n\n";

}  // namespace

// One walk over five sequences covers the rules of the walk: full ground truth, a single frame,
// fewer ground-truth files than pairs, a ground-truth name that differs only in case, a folder
// without frames, and a ground-truth folder without a sequence.
TEST(DatasetWalkTest, StageReportsFilesAndConsole) {
  SyntheticDataset data({{"a"}, {"b", 2, 1, 1}, {"c", 2, 1, 3, 1}, {"d", 2, 1, 3, -1, "D"}});
  ASSERT_TRUE(data.Created());
  fs::create_directory(data.SequenceFolder("e"));
  fs::create_directory(data.GtRoot() + "/z");

  const Captured c = Walk(data, ShiftHarness());
  EXPECT_EQ(c.out, data.ImageRoot() + "\n5\n");
  // c's second pair has no ground-truth file: named, its flows written, no score lines. Ground
  // truth under "D" is not d's: d runs without scores and is named as lacking them.
  EXPECT_EQ(c.err, "ShiftHarness: sequence c has no ground truth for pair 1 (1 \".flo\" file in " +
                       data.GtRoot() + "/c for 2 pairs)\n" +
                       "ShiftHarness: sequence d has no ground truth (no \".flo\" file in " +
                       data.GtRoot() + "/d)\nShiftHarness: sequence e skipped: no frame\n");
  EXPECT_FALSE(c.done);

  ExpectReport(ReportOf(data, "a"),
               std::string("Image a\n") + kScoredPair + kScoredPair + "Running Time:Ns.\n");
  ExpectReport(ReportOf(data, "b"), "Image b\nRunning Time:Ns.\n");
  ExpectReport(ReportOf(data, "c"),
               std::string("Image c\n") + kScoredPair + "\nRunning Time:Ns.\n");
  ExpectReport(ReportOf(data, "d"), "Image d\n\n\nRunning Time:Ns.\n");

  EXPECT_EQ(
      FileNames(data.SequenceFolder("a")),
      (std::set<std::string>{"frame0.png", "frame1.png", "frame2.png", kReport,
                             "[test]flow_frm0.flo", "[test]flow_frm0.ppm", "[test]flow_frm1.flo",
                             "[test]flow_frm1.ppm", "warp_0.ppm", "warp_1.ppm"}));
  EXPECT_TRUE(FileNames(data.SequenceFolder("e")).empty());
  ImageF u, v;
  ASSERT_EQ(ReadFlowFileUV(u, v, data.SequenceFolder("a") + "/[test]flow_frm1.flo"), 0);
  EXPECT_EQ(u.PixelAt(10, 10), 2.0f);
  EXPECT_EQ(v.PixelAt(10, 10), 1.0f);
  // Frame 2 pulled back by the found shift is frame 1 wherever the shift stays in the picture.
  const ImageB warped(data.SequenceFolder("a") + "/warp_1.ppm", kColor);
  const ImageB frame1(data.SequenceFolder("a") + "/frame1.png", kColor);
  ASSERT_EQ(warped.Width(), kSyntheticWidth);
  const cv::Rect inside(0, 0, kSyntheticWidth - 2, kSyntheticHeight - 1);
  EXPECT_EQ(cv::norm(warped.Mat()(inside), frame1.Mat()(inside), cv::NORM_INF), 0.0);
}

// A harness that picks a sequence by position walks only that one, and refuses a position the
// image root does not have.
TEST(DatasetWalkTest, SequencePickedByPosition) {
  SyntheticDataset data({{"a", 2, 1, 2}, {"b", 2, 1, 2}, {"c", 2, 1, 2}});
  ASSERT_TRUE(data.Created());
  DatasetHarness harness = ShiftHarness();
  harness.sequence_position = 9;
  Captured c = Walk(data, harness);
  EXPECT_EQ(c.err,
            "ShiftHarness: the image root holds 3 sequences; position 9 (from 0) needs at least "
            "10\n");
  EXPECT_FALSE(c.done);
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(ReportOf(data, name), "") << name;

  SyntheticDataset one({{"a", 2, 1, 2}});
  ASSERT_TRUE(one.Created());
  EXPECT_EQ(Walk(one, harness).err,
            "ShiftHarness: the image root holds 1 sequence; position 9 (from 0) needs at least "
            "10\n");

  harness.sequence_position = 1;
  c = Walk(data, harness);
  EXPECT_TRUE(c.done);
  EXPECT_EQ(c.out, data.ImageRoot() + "\n3\n");
  EXPECT_EQ(ReportOf(data, "a"), "");
  EXPECT_NE(ReportOf(data, "b"), "");
  EXPECT_EQ(ReportOf(data, "c"), "");
}

// Stored flows read back by a stage: one of another size than the frames abandons the pair
// (its later stages do not run, its empty line is still written); an unreadable one leaves the
// previous (here zero) flow.
TEST(DatasetWalkTest, StoredFlowOfAnotherSizeAbandonsThePair) {
  SyntheticDataset data({{"a"}});
  ASSERT_TRUE(data.Created());
  const std::string folder = data.SequenceFolder("a");
  ASSERT_TRUE(WriteConstantFlow(32, 24, 2, 1, StageFlowPath(folder, StagePiece("stored"), 0)));
  DatasetHarness harness;
  harness.name = "ReadHarness";
  harness.reports = {kReport};
  harness.stages = {
      {[](const PairContext& pair, FlowField& flow) {
         flow = {ImageF(pair.seq.width, pair.seq.height), ImageF(pair.seq.width, pair.seq.height)};
         return ReadStoredFlow(StageFlowPath(pair.seq.folder, StagePiece("stored"), pair.k),
                               pair.seq.width, pair.seq.height, flow.U,
                               flow.V) != StoredFlow::kWrongSize;
       },
       "", "STORED", StageScore::kAngular}};
  const Captured c = Walk(data, harness);
  EXPECT_NE(c.err.find("ReadStoredFlow: " + StageFlowPath(folder, StagePiece("stored"), 0) +
                       " is 32 x 24, the frames are 64 x 48\n"),
            std::string::npos)
      << c.err;
  EXPECT_NE(c.err.find("ReadFlowFile: could not open"), std::string::npos) << c.err;
  ExpectReport(ReportOf(data, "a"), "Image a\n\n[AAE][STORED]-65.9052\n\nRunning Time:Ns.\n");
  EXPECT_FALSE(c.done);
}

// A report that cannot be written is reported once and the walk reports it; the harness still
// writes its flows.
TEST(DatasetWalkTest, UnwritableReportWarnsOnce) {
  SyntheticDataset data({{"a"}});
  ASSERT_TRUE(data.Created());
  DatasetHarness harness = ShiftHarness();
  harness.reports = {"no_such_folder/report.txt"};
  const Captured c = Walk(data, harness);
  EXPECT_EQ(c.err.rfind("WriteReport: could not write " + data.SequenceFolder("a") +
                            "/no_such_folder/report.txt (",
                        0),
            0u)
      << c.err;
  EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 1) << c.err;
  EXPECT_FALSE(c.done);
  EXPECT_TRUE(fs::exists(data.SequenceFolder("a") + "/[test]flow_frm1.flo"));
}

// Reports are written whole at the end of a sequence: a symbolic link planted at a report's name
// is replaced, its target untouched; a sequence whose every pair is abandoned, that a stage
// stops, or whose own loop notes a refusal leaves the report of an earlier run as it was.
TEST(DatasetWalkTest, ReportsNeverGoThroughLinksNorEmptyAnEarlierRun) {
  SyntheticDataset data({{"a"}});
  ASSERT_TRUE(data.Created());
  const std::string report = data.SequenceFolder("a") + "/" + kReport;
  const std::string target = data.ImageRoot() + "/target.txt";
  { std::ofstream(target) << "keep\n"; }
  fs::create_symlink(target, report);
  Captured c = Walk(data, ShiftHarness());
  EXPECT_TRUE(c.done) << c.err;
  EXPECT_EQ(ReadTextFile(target), "keep\n");
  EXPECT_FALSE(fs::is_symlink(report));
  const std::string first_run = ReportOf(data, "a");
  EXPECT_EQ(first_run.rfind("Image a\n[AAE][SHIFT]-0\n", 0), 0u) << first_run;

  enum class Refusal { kEveryPairAbandoned, kStopped, kOwnLoop };
  for (const Refusal r : {Refusal::kEveryPairAbandoned, Refusal::kStopped, Refusal::kOwnLoop}) {
    SCOPED_TRACE(static_cast<int>(r));
    DatasetHarness refusing = ShiftHarness();
    const bool stop = r == Refusal::kStopped;
    refusing.stages = {{[stop](const PairContext& pair, FlowField&) {
                          pair.seq.stopped = stop;
                          return stop;
                        },
                        "", "", StageScore::kNone}};
    if (r == Refusal::kOwnLoop) {
      refusing.sequence_work = [](DatasetSequence& seq) {
        seq.Report() << "a line that must not replace the earlier report\n";
        seq.NoteRefusal();
      };
    }
    c = Walk(data, refusing);
    EXPECT_FALSE(c.done);
    EXPECT_NE(c.err.find("ShiftHarness: the reports of a are not written\n"), std::string::npos)
        << c.err;
    EXPECT_EQ(ReportOf(data, "a"), first_run);
  }
}

// A flow or a score that is not finite is never a result: the flow is not written, the score
// line not added, and the walk reports the refusal.
TEST(DatasetWalkTest, NonFiniteFlowsAndScoresAreRefused) {
  SyntheticDataset data({{"a", 2, 1, 2}});
  ASSERT_TRUE(data.Created());
  DatasetHarness harness = ShiftHarness();
  harness.stages = {
      {[](const PairContext& pair, FlowField& flow) {
         flow = {ImageF(pair.seq.width, pair.seq.height), ImageF(pair.seq.width, pair.seq.height)};
         *flow.U.PixelPtr(5, 7) = std::numeric_limits<float>::quiet_NaN();
         return true;
       },
       StagePiece("nan"), "NAN", StageScore::kAngularAndEndpoint}};
  const Captured c = Walk(data, harness);
  EXPECT_FALSE(c.done);
  const std::string flow_path = data.SequenceFolder("a") + "/[nan]flow_frm0.flo";
  EXPECT_EQ(c.err, "WriteHarnessFlow: " + flow_path +
                       " not written: the flow holds values that are not finite\n"
                       "ScorePairToReport: NAN of pair 0 in a not scored: no pixel with known "
                       "ground truth, or flow values that are not finite\n");
  EXPECT_FALSE(fs::exists(flow_path));
  EXPECT_FALSE(fs::exists(data.SequenceFolder("a") + "/[nan]flow_frm0.ppm"));
  ExpectReport(ReportOf(data, "a"), "Image a\n\nRunning Time:Ns.\n");
}

// An image root without sequence folders (a sequence folder given as the root) is refused; its
// frames are named as left out.
TEST(DatasetWalkTest, RootWithoutSequencesIsRefused) {
  SyntheticDataset data({{"a", 2, 1, 2}});
  ASSERT_TRUE(data.Created());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool done = RunDatasetHarness(data.SequenceFolder("a"), data.GtRoot(), ShiftHarness());
  const std::string folder = data.SequenceFolder("a");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Leaving out " + folder + "/frame0.png: not a folder, not taken as a sequence\n" +
                "Leaving out " + folder + "/frame1.png: not a folder, not taken as a sequence\n" +
                "ShiftHarness: " + folder + " holds no sequence folder\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), data.SequenceFolder("a") + "\n0\n");
  EXPECT_FALSE(done);
}

TEST(HarnessNamesTest, PathsOfStageFilesAndReports) {
  EXPECT_EQ(StageFlowPath("s", StagePiece("combine_left"), 12), "s/[combine_left]flow_frm12.flo");
  EXPECT_EQ(WarpedFramePath("s", 3), "s/warp_3.ppm");
  EXPECT_EQ(WarpedFramePath("s", 0, "_x"), "s/warp_0_x.ppm");
  EXPECT_EQ(SequenceFilePath("s", "[reports_all_bg]reports_error.txt"),
            "s/[reports_all_bg]reports_error.txt");
  EXPECT_EQ(SequenceFilePath("s", "/[base][intensity]_reports_error.txt"),
            "s/[base][intensity]_reports_error.txt");
}

TEST(SaveErrorImagesTest, NamesFollowLabelAndIndex) {
  TempFolder folder("save_error_images_");
  ASSERT_TRUE(folder.Created());
  EXPECT_TRUE(SaveErrorImages({}, "L", folder.Dir().string()));
  EXPECT_TRUE(FileNames(folder.Dir().string()).empty());
  std::vector<ImageB> images = {FilledBytes(5, 4, 1, 0), FilledBytes(5, 4, 1, 7),
                                FilledBytes(5, 4, 1, 255)};
  EXPECT_TRUE(SaveErrorImages(images, "L", folder.Dir().string()));
  EXPECT_EQ(FileNames(folder.Dir().string()),
            (std::set<std::string>{"ErrImg_L0.pgm", "ErrImg_L1.pgm", "ErrImg_L2.pgm"}));
  const ImageB back(folder.Path("ErrImg_L1.pgm"), kAsStored);
  ASSERT_EQ(back.Channels(), 1);
  EXPECT_EQ(back.PixelAt(4, 3), 7);
}

// PrintMotionRange: the 20-pixel border, the 1000 exclusion (upper side only), the range shared
// by several flows, rounding half away from zero, and flows too small to count any pixel.
TEST(PrintMotionRangeTest, Cases) {
  struct Case {
    const char* what;
    std::vector<ImageF> us, vs;
    std::string line;
  };
  // 50 x 50: the counted pixels are x, y in 20 .. 29.
  const auto flow = [](float inside, float border, int ix, int iy, float special) {
    ImageF f = FilledImage(50, 50, border);
    for (int y = 20; y < 30; ++y) {
      for (int x = 20; x < 30; ++x) *f.PixelPtr(x, y) = inside;
    }
    *f.PixelPtr(ix, iy) = special;
    return f;
  };
  const std::vector<Case> cases = {
      {"border left out",
       {flow(1.4f, 99, 20, 20, 1.4f)},
       {flow(-2.5f, -99, 29, 29, 2.5f)},
       "Motion Range: u = 1 .. 1\tv = -3 .. 3\n"},
      {"u of exactly 1000 excluded, huge negative counted (the lower bound starts at -1000)",
       {flow(0, 0, 21, 21, 1000.0f)},
       {flow(0, 0, 22, 22, -5000.0f)},
       "Motion Range: u = 0 .. 0\tv = -1000 .. 0\n"},
      {"v of 1000 excludes the pixel for u too",
       {flow(0, 0, 21, 21, 7.0f)},
       {flow(0, 0, 21, 21, 1000.0f)},
       "Motion Range: u = 0 .. 0\tv = 0 .. 0\n"},
      {"shared range of two flows",
       {flow(0, 0, 21, 21, -6.0f), flow(0, 0, 21, 21, 4.0f)},
       {flow(1, 1, 21, 21, 1.0f), flow(2, 2, 21, 21, 2.0f)},
       "Motion Range: u = 0 .. 0\tv = 2 .. 1\n"},
      {"fewer than 41 columns",
       {FilledImage(40, 60, 3.0f)},
       {FilledImage(40, 60, 3.0f)},
       "Motion Range: u = 1000 .. -1000\tv = 1000 .. -1000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t bounds[4] = {7, 7, 7, 7};
    testing::internal::CaptureStdout();
    PrintMotionRange(c.us, c.vs, &bounds[0], &bounds[1], &bounds[2], &bounds[3]);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, c.line);
    const std::string from_bounds =
        "Motion Range: u = " + std::to_string(bounds[0]) + " .. " + std::to_string(bounds[1]) +
        "\tv = " + std::to_string(bounds[2]) + " .. " + std::to_string(bounds[3]) + "\n";
    EXPECT_EQ(from_bounds, c.line);
  }
}

TEST(PrintMotionRangeTest, RefusesMissingFlows) {
  int32_t a = 7, b = 7, c = 7, d = 7;
  testing::internal::CaptureStderr();
  PrintMotionRange({}, {}, &a, &b, &c, &d);
  PrintMotionRange({FilledImage(50, 50, 0)}, {}, &a, &b, &c, &d);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PrintMotionRange: needs a flow and as many v as u components\n"
            "PrintMotionRange: needs a flow and as many v as u components\n");
  EXPECT_EQ(a + b + c + d, 28);
}
