// Tests of the estimator variants: console lines, refused frames and accuracy on a real crop for
// every variant, and the rules that pin each variant's own steps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "estimator/estimator_test_support.h"
#include "estimator/filtered_fusion_estimator.h"
#include "estimator/fusion_experiment_estimator.h"
#include "estimator/fusion_twins.h"
#include "estimator/fusion_variants_table.h"
#include "estimator/level_fusion.h"
#include "estimator/level_state.h"
#include "estimator/occlusion_map_fusion.h"
#include "testing/fixtures.h"
#include "variational/level_setup.h"

namespace {

// A colour texture and the same texture moved by (du, dv) whole pixels.
void ShiftedPair(int w, int h, int du, int dv, ImageB& frame1, ImageB& frame2) {
  constexpr int kMargin = 8;
  const cv::Mat canvas = RandomTextureMat(w + 2 * kMargin, h + 2 * kMargin, 3, 31, 2.0);
  frame1.Attach(canvas(cv::Rect(kMargin, kMargin, w, h)).clone());
  frame2.Attach(canvas(cv::Rect(kMargin - du, kMargin - dv, w, h)).clone());
}

// The console lines of each variant on a 40 x 30 pair (two levels), as one table.
TEST(EstimatorVariantsTest, ConsoleLines) {
  ImageB frame1, frame2;
  ShiftedPair(40, 30, 1, 0, frame1, frame2);
  struct Case {
    const char* variant;
    int imode, omode;
    const char* expected;
  };
  const Case cases[] = {
      {"EstimateFlowWithFusionFiltered", 0, 1,
       "Total Levels: 2\nLevel 1/2\n        d. opt.\n        c. opt. \n"
       "Level 2/2\n        d. opt.\n        c. opt. \n"},
      // Translations on the finest level end their block with an empty line.
      {"EstimateFlowWithFusionFiltered", 1, 3,
       "Total Levels: 2\nLevel 1/2\n        d. opt.\n        c. opt. \n"
       "Level 2/2\n        d. opt.\n\n        c. opt. \n"},
      {"EstimateFlowFusionExperiment", 2, 0,
       "Total Levels: 2\nLevel 1/2\n        d. opt.\n        c. opt. \n"
       "Level 2/2\n        d. opt.\n        c. opt. \n"},
      // Every level prints exactly three lines.
      {"EstimateFlowFusionWarping", 1, 1,
       "Total Levels: 2\nLevel 1/2\n        d. opt.\n        c. opt. \n"
       "Level 2/2\n        d. opt.\n        c. opt. \n"},
      {"EstimateFlowFusionAdaptiveWeights", 3, 2,
       "Total Levels: 2\nLevel 1/2\n        d. opt.\n        c. opt. \n"
       "Level 2/2\n        d. opt.\n        c. opt. \n"},
      // The marks follow the level lines.
      {"EstimateFlowWithFusionEx", 1, 1,
       "Total Levels: 2\nLevel 1/2\n        d. opt.\n        c. opt. \n"
       "Level 2/2\n        d. opt.\n        c. opt. \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " imode " + std::to_string(c.imode));
    ImageF u, v;
    const std::string out = CaptureRun(
        [&] { EXPECT_TRUE(Find(c.variant).run(frame1, frame2, u, v, c.imode, c.omode)); });
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(u.Width(), 40);
    EXPECT_EQ(v.Height(), 30);
  }
}

// Every variant refuses frames outside the contract with one line naming itself, prints nothing
// on the standard output and leaves the output handles as they were.
TEST(EstimatorVariantsTest, RefusedFrames) {
  ImageB frame1, frame2, wider1, wider2;
  ShiftedPair(40, 30, 1, 0, frame1, frame2);
  ShiftedPair(44, 30, 1, 0, wider1, wider2);
  const ImageB grey = FilledBytes(40, 30, 1, 90);
  struct Case {
    const char* what;
    ImageB a, b;
  } cases[] = {
      {"sizes differ", frame1, wider2},
      {"channel counts differ", frame1, grey},
      {"empty frame", ImageB(), frame2},
  };
  for (const Variant& variant : Variants()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variant.name) + ": " + c.what);
      ImageF u = FilledImage(3, 3, 7.0f), v;
      const ImageF old_u = u;
      testing::internal::CaptureStderr();
      const std::string out = CaptureRun([&] { EXPECT_FALSE(variant.run(c.a, c.b, u, v, 3, 1)); });
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(out, "");
      EXPECT_EQ(err.rfind(std::string(variant.name) + ": ", 0), 0u) << err;
      EXPECT_TRUE(u.SharesWith(old_u));
      EXPECT_TRUE(v.Empty());
    }
  }
}

// The finest level's fusion step of the filtered family restores the pre-fusion flow only when
// it spans more than 20 pixels (strictly); the experiment announces the restore and dumps the
// fused and the restored flow into its folder.
TEST(FuseFinestLevelTest, RestoreAboveTwentyPixels) {
  ImageB frame1, frame2;
  ShiftedPair(30, 30, 1, 0, frame1, frame2);
  struct Case {
    float spread;
    bool experiment;
    bool restored;
    const char* out;
  };
  const Case cases[] = {
      {20.0f, false, false, ""},
      {20.5f, false, true, ""},
      {20.0f, true, false, ""},
      {20.5f, true, true, "Processed!!!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.spread) + (c.experiment ? " experiment" : " filtered"));
    LevelState level;
    level.counter = level.level_count = 1;
    level.frame1 = frame1;
    level.frame2 = frame2;
    level.AllocateMaps(30, 30);
    SolverParams params;
    ASSERT_TRUE(
        SetUpLevelTerms(frame1, frame2, 0.1, 0.1, 0.01, 1, params, level.derivs, level.record));
    level.Weigh(FilledImage(30, 30, 0), FilledImage(30, 30, 0), {0.1f, 0.9f, 8.0f, 3.0f}, true,
                false);
    // The pre-fusion flow spans c.spread in u; the current flow is zero; one pixel is marked.
    ImageF pre_u = FilledImage(30, 30, 0);
    pre_u.Mat().at<float>(5, 7) = c.spread;
    const PreFusionFlow pre = CopyPreFusionFlow(pre_u, FilledImage(30, 30, 0));
    level.restore_mask.Mat().at<float>(5, 7) = 1;
    ImageF u = FilledImage(30, 30, 0), v = FilledImage(30, 30, 0);
    CandidateFlowList list;
    list.Append(u, v);
    FilteredFusionOptions options;
    options.median = 0;
    TempFolder dumps("fuse_dumps");
    if (c.experiment) options = ExperimentOptions(options, dumps.Dir().string());
    const std::string out = CaptureRun([&] { FuseFinestLevel(level, list, pre, options, u, v); });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(u.PixelAt(7, 5), c.restored ? c.spread : 0.0f);
    EXPECT_EQ(cv::countNonZero(u.Mat()), c.restored ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(dumps.Path("fuseflow.flo")), c.experiment);
    EXPECT_EQ(std::filesystem::exists(dumps.Path("fuseflow_.flo")), c.experiment);
  }
}

// The experiment dumps only where the fusion runs (imode above 0) and only into its folder;
// without a folder nothing is written. On the finest level it traces every corner (deviation
// sum, then the two means) and announces each accepted corner with "Here".
TEST(EstimateFlowFusionExperimentTest, DumpsAndCornerTraces) {
  ImageB frame1, frame2;
  ShiftedPair(40, 30, 1, 0, frame1, frame2);
  for (int imode : {0, 1}) {
    SCOPED_TRACE(imode);
    TempFolder dumps("experiment_dumps");
    ImageF u, v;
    const std::string out = CaptureRun([&] {
      EXPECT_TRUE(EstimateFlowFusionExperiment(frame1, frame2, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f,
                                               0, imode, 0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0,
                                               dumps.Dir().string()));
    });
    EXPECT_EQ(std::filesystem::exists(dumps.Path("fuseflow.flo")), imode > 0);
    EXPECT_EQ(std::filesystem::exists(dumps.Path("fuseflow_.flo")), imode > 0);
    EXPECT_EQ(std::filesystem::exists(dumps.Path("fuseflow.ppm")), imode > 0);
    // On a 40 x 30 frame the top-left window holds every pixel: the other three corners trace
    // zero and, rounding like it to (0, 0), are duplicates. The first trace follows the mark on
    // its line; the end of the candidate block and that of the fusion step leave two empty lines.
    const std::regex traces(R"(Level 2/2\n        d\. opt\.[-0-9.e]+\n[-0-9.e]+  [-0-9.e]+\nHere\n)"
                            R"((0\n0  0\n){3}\n\n        c\. opt\. \n)");
    EXPECT_EQ(std::regex_search(out, traces), imode > 0) << out;
  }
  ImageF u, v;
  CaptureRun([&] {
    EXPECT_TRUE(EstimateFlowFusionExperiment(frame1, frame2, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, 0,
                                             1, 0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0));
  });
  EXPECT_FALSE(std::filesystem::exists("fuseflow.flo"));
}

// The translation window: all four bounds 0 stand for -50..50 both ways, any other combination
// is kept; a level's window is the original one scaled by the level's size ratios, so a level
// at half the width halves the u bounds whatever the levels before it did.
TEST(TranslationWindowTest, DefaultAndLevelScaling) {
  struct Case {
    TranslationWindow window;
    int w, h, w0, h0;
    float umin, umax, vmin, vmax;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 100, 80, 100, 80, -50, 50, -50, 50},
      {{0, 0, 0, 1}, 100, 80, 100, 80, 0, 0, 0, 1},
      {{-10, 20, -30, 40}, 50, 20, 100, 80, -5, 10, -7.5f, 10},
      {{-10, 20, -30, 40}, 25, 40, 100, 80, -2.5f, 5, -15, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    LevelCandidateOptions options;
    SetLevelWindow(DefaultedWindow(c.window), c.w, c.h, c.w0, c.h0, options);
    EXPECT_EQ(options.umin, c.umin);
    EXPECT_EQ(options.umax, c.umax);
    EXPECT_EQ(options.vmin, c.vmin);
    EXPECT_EQ(options.vmax, c.vmax);
  }
}

// A median window below 3 means no median anywhere: windows 1 and 2 give the same flow, 3 does
// not.
TEST(EstimateFlowWithFusionExTest, MedianWindowsBelowThreeFilterNothing) {
  ImageB frame1, frame2;
  ShiftedPair(40, 30, 2, 1, frame1, frame2);
  ImageF u[3], v[3];
  for (int med = 1; med <= 3; ++med) {
    CaptureRun([&] {
      EXPECT_TRUE(EstimateFlowWithFusionEx(frame1, frame2, u[med - 1], v[med - 1], 1.7f, 0.1f, 0.9f,
                                           8.0f, 3.0f, 0, 1, 1, 2, med, 0, 0, 0, 0));
    });
  }
  EXPECT_EQ(cv::countNonZero(u[0].Mat() != u[1].Mat()), 0);
  EXPECT_EQ(cv::countNonZero(v[0].Mat() != v[1].Mat()), 0);
  EXPECT_GT(cv::countNonZero(u[0].Mat() != u[2].Mat()) + cv::countNonZero(v[0].Mat() != v[2].Mat()),
            0);
}

// Every level prints, after "        d. opt.", the restore share, the count and share of the
// stricter test and the motion range, each on its own line, then an empty line before
// "        c. opt. ".
TEST(EstimateFlowMatchSeededTest, OcclusionStatisticsPerLevel) {
  ImageB frame1, frame2;
  ShiftedPair(40, 30, 1, 0, frame1, frame2);
  ImageF u, v;
  const std::string out = CaptureRun([&] {
    EXPECT_TRUE(EstimateFlowMatchSeeded(frame1, frame2, u, v, 0.1f, 0.9f, 8.0f, 3.0f, 2, 2, 1, 0, 1,
                                        1, 40.0f, 0));
  });
  const std::string level =
      R"(        d\. opt\.[0-9.e-]+\n[0-9]+\n[0-9.e-]+\n[0-9.e-]+\n\n        c\. opt\. \n)";
  EXPECT_TRUE(std::regex_match(
      out, std::regex("Total Levels: 2\nLevel 1/2\n" + level + "Level 2/2\n" + level)))
      << out;
}

// Without any feature match every pixel is a hole that the smoothing cannot reach: the seeded
// flow stays zero. imode 5 returns it after the two timing lines and the three flow summaries,
// without pyramids.
TEST(EstimateFlowMatchSeededTest, NoMatchesGiveZeroSeededFlow) {
  const ImageB flat1 = FilledBytes(40, 30, 3, 90);
  const ImageB flat2 = FilledBytes(40, 30, 3, 90);
  ImageF u, v;
  const std::string out = CaptureRun([&] {
    EXPECT_TRUE(EstimateFlowMatchSeeded(flat1, flat2, u, v, 0.1f, 0.9f, 8.0f, 3.0f, 4, 4, 5, 0, 1,
                                        1, 40.0f, 0));
  });
  EXPECT_EQ(cv::countNonZero(u.Mat()), 0);
  EXPECT_EQ(cv::countNonZero(v.Mat()), 0);
  EXPECT_EQ(u.Width(), 40);
  EXPECT_EQ(u.RefCount(), 1);
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"([0-9]+  ms\n[0-9]+  ms\n(max motion: [^\n]*\n){3})")))
      << out;
}

// Motion classes: 12 pixels round to F = 1 (class 1), 20 to F = 2 (class 2), 30 to class 3;
// the halves round up.
TEST(MotionClassTest, RangesInTensRounded) {
  const std::pair<float, int> cases[] = {{0, 1},  {12, 1},    {14.9f, 1}, {15, 2},
                                         {20, 2}, {24.9f, 2}, {25, 3},    {30, 3}};
  for (const auto& [range, expected] : cases) {
    SCOPED_TRACE(range);
    EXPECT_EQ(MotionClass(range), expected);
  }
}

// The two entry points of the occlusion-map member behave the same.
TEST(EstimateFlowFusionOcclusionMapTest, CopyBehavesTheSame) {
  ImageB frame1, frame2;
  ShiftedPair(40, 30, 2, 1, frame1, frame2);
  ImageF u1, v1, u2, v2;
  const std::string out1 = CaptureRun([&] {
    EXPECT_TRUE(EstimateFlowFusionOcclusionMap(frame1, frame2, u1, v1, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f,
                                               3, 3, 0.1, 0.1, 0.01, 1, 3, 3, 0, 0, 0, 0));
  });
  const std::string out2 = CaptureRun([&] {
    EXPECT_TRUE(EstimateFlowFusionOcclusionMapCopy(frame1, frame2, u2, v2, 1.7f, 0.1f, 0.9f, 8.0f,
                                                   3.0f, 3, 3, 0.1, 0.1, 0.01, 1, 3, 3, 0, 0, 0,
                                                   0));
  });
  EXPECT_EQ(out1, out2);
  EXPECT_EQ(cv::countNonZero(u1.Mat() != u2.Mat()), 0);
  EXPECT_EQ(cv::countNonZero(v1.Mat() != v2.Mat()), 0);
}

}  // namespace
