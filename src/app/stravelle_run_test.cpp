// The whole program on real folders: the main entry driving the fusion estimator.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/main_entry.h"
#include "estimator/fusion_estimator.h"
#include "foundation/error_measures.h"
#include "foundation/flow_file.h"
#include "foundation/random.h"
#include "kits/patch_match/patch_match.h"
#include "testing/fixtures.h"
#include "testing/test_data.h"

namespace fs = std::filesystem;

namespace {

class StravelleRunTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }

  // Runs the program with `args` after the program name, capturing its standard output.
  int Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"stravelle"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& a : all) argv.push_back(a.c_str());
    testing::internal::CaptureStdout();
    const int status = RunMainEntry(
        static_cast<int>(argv.size()), argv.data(),
        [](const ImageB& img1, const ImageB& img2, const FusionEstimatorOptions& options, ImageF& u,
           ImageF& v) { return EstimateFlowWithFusion(img1, img2, options, u, v); });
    out_ = testing::internal::GetCapturedStdout();
    return status;
  }

  int CountLines(const std::string& pattern) const {
    const std::regex line(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(out_.begin(), out_.end(), line),
                                          std::sregex_iterator()));
  }

  TempFolder folder_{"stravelle_run_test_"};
  const fs::path& dir_ = folder_.Dir();
  std::string out_;
};

// Three colour frames of a texture moving by (2, 1) per frame: two pairs, each with its running
// time and its three files named after the pair's first frame.
TEST_F(StravelleRunTest, SyntheticSequenceWritesEveryPair) {
  constexpr int kW = 64, kH = 48, kMargin = 8;
  const cv::Mat canvas = RandomTextureMat(kW + 2 * kMargin, kH + 2 * kMargin, 3, 31, 2.0);
  const char* names[] = {"a.png", "b.png", "c.png"};
  for (int i = 0; i < 3; ++i) {
    // Frame i shows the canvas moved by (2 i, i): the flow of every pair is (2, 1).
    const cv::Mat frame = canvas(cv::Rect(kMargin - 2 * i, kMargin - i, kW, kH));
    ASSERT_TRUE(cv::imwrite((dir_ / names[i]).string(), frame));
  }

  EXPECT_EQ(Run({dir_.string()}), 0);
  EXPECT_EQ(CountLines("Running Time: [0-9.e+-]+s\n"), 2);
  EXPECT_EQ(CountLines("Total Levels: 3\n"), 2);  // heights 48, 28, 16
  for (const std::string stem : {"a", "b"}) {
    SCOPED_TRACE(stem);
    for (const std::string suffix : {"_kelvane.flo", "_kelvane.ppm", "_tolvarwarp.ppm"}) {
      EXPECT_TRUE(fs::is_regular_file(dir_ / (stem + suffix))) << suffix;
    }
    ImageF u, v;
    ASSERT_EQ(ReadFlowFileUV(u, v, (dir_ / (stem + "_kelvane.flo")).string()), 0);
    ASSERT_EQ(u.Width(), kW);
    ASSERT_EQ(u.Height(), kH);
    const ImageF gu = FilledImage(kW, kH, 2.0f), gv = FilledImage(kW, kH, 1.0f);
    ImageF error_map(kW, kH, 1);
    const double epe = AverageEndpointError(u, v, gu, gv, error_map);
    EXPECT_LT(epe, 0.05);  // measured 0.0006
  }
  EXPECT_FALSE(fs::exists(dir_ / "c_kelvane.flo"));
}

// The program at a setting, scored on a 160 x 120 crop of a real pair (frames 10 and 11) against
// its ground truth. Bounds: the measured endpoint error (in the comment) plus a margin.
struct AccuracyCase {
  const char* sequence;     // folder of src/testing/data
  const char* largemotion;  // the program's fourth argument
  double bound;             // endpoint error, pixels
};

class StravelleAccuracyTest : public StravelleRunTest,
                              public testing::WithParamInterface<AccuracyCase> {};

TEST_P(StravelleAccuracyTest, RecoversTheMotion) {
  const AccuracyCase& c = GetParam();
  const std::string sequence = c.sequence;
  for (const char* name : {"frame10.png", "frame11.png"}) {
    fs::copy_file(TestDataFile(sequence + "/" + name), dir_ / name);
  }
  // Both generators as the program starts them, so that the row scores the program's own flow.
  SRand15(1);
  PatchMatchResetGeneratorForTesting();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({dir_.string(), ".png", "8", c.largemotion}), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(CountLines("Running Time: [0-9.e+-]+s\n"), 1);

  ImageF u, v, gu, gv;
  ASSERT_EQ(ReadFlowFileUV(u, v, (dir_ / "frame10_kelvane.flo").string()), 0);
  ASSERT_EQ(ReadFlowFileUV(gu, gv, TestDataFile(sequence + "/flow10.flo")), 0);
  ASSERT_EQ(u.Width(), gu.Width());
  ASSERT_EQ(u.Height(), gu.Height());
  ImageF error_map(u.Width(), u.Height(), 1);
  const double epe = AverageEndpointError(u, v, gu, gv, error_map);
  const double aae = AverageAngularError(u, v, gu, gv, error_map);
  std::cout << sequence << " largemotion " << c.largemotion << ": EPE " << epe << " px, AAE " << aae
            << " deg, " << seconds << " s\n";
  EXPECT_LT(epe, c.bound);
}

INSTANTIATE_TEST_SUITE_P(
    RealCrops, StravelleAccuracyTest,
    testing::Values(AccuracyCase{"RubberWhale", "0", 0.09},  // small motion: 0.0740, AAE 2.19
                    AccuracyCase{"RubberWhale", "1", 0.09},  // the default: 0.0752, AAE 2.28
                    AccuracyCase{"Venus", "1", 0.5}),        // the default: 0.4343, AAE 8.07
    [](const testing::TestParamInfo<AccuracyCase>& info) {
      return std::string(info.param.sequence) +
             (std::string(info.param.largemotion) == "0" ? "SmallMotion" : "");
    });

}  // namespace
