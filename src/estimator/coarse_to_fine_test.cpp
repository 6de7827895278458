#include "estimator/coarse_to_fine.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace {

// A one-channel float field with fractional values of both signs.
ImageF RandomFlow(int w, int h, uint64_t seed) {
  cv::Mat values;
  RandomTextureMat(w, h, 1, seed).convertTo(values, CV_32F, 0.0371, -4.1);
  ImageF flow;
  flow.Attach(values);
  return flow;
}

// Every style's console output on a three-level pyramid (80 x 60: levels 80, 47 and 27 wide).
TEST(RunCoarseToFineTest, ProgressStyles) {
  const ImageB frame = FilledBytes(80, 60, 3, 50);
  struct Case {
    ProgressStyle style;
    const char* expected;
  } cases[] = {
      {ProgressStyle::kLevelLines, "Total Levels: 3\nLevel 1/3\n[1]Level 2/3\n[2]Level 3/3\n[3]"},
      {ProgressStyle::kOpenLevelLines,
       "Total Levels: 3\nLevel 1/3[1]\nLevel 2/3[2]\nLevel 3/3[3]\n"},
      {ProgressStyle::kOpenLevelSpaced,
       "Total Levels: 3\nLevel 1/3 [1]\nLevel 2/3 [2]\nLevel 3/3 [3]\n"},
      {ProgressStyle::kLevelPrefix, "Total Levels: 3\nLevel 1/3 [1]Level 2/3 [2]Level 3/3 [3]"},
      {ProgressStyle::kDots, "Processing .[1].[2].[3]"},
      {ProgressStyle::kSilent, "[1][2][3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ImageF u, v;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(RunCoarseToFine(
        frame, frame, {1.7f, 16, c.style},
        [](LevelView& level) {
          std::cout << "[" << level.counter << "]";
          return true;
        },
        u, v));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

// Levels run coarsest first from a zero flow; each starts from the coarser flow the step left
// (also when the step re-pointed its handles); the outputs share the finest level's pictures.
TEST(RunCoarseToFineTest, LevelsFlowAndSharing) {
  const ImageB frame1 = FilledBytes(80, 60, 1, 10);
  const ImageB frame2 = FilledBytes(80, 60, 1, 20);
  std::vector<std::string> seen;
  ImageF finest_u;
  ImageF u = FilledImage(4, 4, 9.0f), v;
  const ImageF old_u = u;
  testing::internal::CaptureStdout();
  const bool ok = RunCoarseToFine(
      frame1, frame2, {1.7f, 16, ProgressStyle::kSilent},
      [&](LevelView& level) {
        seen.push_back(std::to_string(level.counter) + "/" + std::to_string(level.level_count) +
                       " " + std::to_string(level.u.Width()) + "x" +
                       std::to_string(level.u.Height()) + " " +
                       std::to_string(level.u.PixelAt(0, 0)) + " " +
                       std::to_string(level.frame2.PixelAt(0, 0)));
        EXPECT_EQ(level.frame1.Width(), level.u.Width());
        // A new picture of 1 everywhere: the next level sees it propagated.
        level.u = FilledImage(level.u.Width(), level.u.Height(), 1.0f);
        level.v = FilledImage(level.v.Width(), level.v.Height(), 2.0f);
        if (level.IsFinest()) finest_u = level.u;
        return true;
      },
      u, v);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  // Coarser u = 1 resized and scaled by 47 / 27, then 80 / 47, in double and rounded once.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1/3 27x20 0.000000 20",
                      "2/3 47x35 " + std::to_string(static_cast<float>(1.0 * 47 / 27)) + " 20",
                      "3/3 80x60 " + std::to_string(static_cast<float>(1.0 * 80 / 47)) + " 20",
                  }));
  EXPECT_TRUE(u.SharesWith(finest_u));
  EXPECT_FALSE(u.SharesWith(old_u));
  EXPECT_EQ(v.PixelAt(79, 59), 2.0f);
}

// A failing step stops the plan at once and leaves the output handles as they were.
TEST(RunCoarseToFineTest, FailingStepStops) {
  const ImageB frame = FilledBytes(80, 60, 1, 10);
  ImageF u = FilledImage(4, 4, 9.0f), v = FilledImage(4, 4, 9.0f);
  const ImageF old_u = u;
  int calls = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RunCoarseToFine(
      frame, frame, {1.7f, 16, ProgressStyle::kLevelLines},
      [&](LevelView& level) { return ++calls < 2; }, u, v));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Total Levels: 3\nLevel 1/3\nLevel 2/3\n");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(u.SharesWith(old_u));
}

// Propagation: bilinear resize, then u times width ratio and v times height ratio, each product
// taken in double and rounded once to float (bit for bit).
TEST(PropagateFlowTest, ScalesByTheIntegerSizeRatiosRoundedOnce) {
  const ImageF coarse_u = RandomFlow(27, 20, 5);
  const ImageF coarse_v = RandomFlow(27, 20, 6);
  ImageF u(47, 35, 1), v(47, 35, 1);
  PropagateFlow(coarse_u, coarse_v, u, v);
  cv::Mat ru, rv;
  cv::resize(coarse_u.Mat(), ru, cv::Size(47, 35), 0, 0, cv::INTER_LINEAR);
  cv::resize(coarse_v.Mat(), rv, cv::Size(47, 35), 0, 0, cv::INTER_LINEAR);
  int mismatches = 0;
  for (int y = 0; y < 35; ++y) {
    for (int x = 0; x < 47; ++x) {
      mismatches += u.PixelAt(x, y) != static_cast<float>(ru.at<float>(y, x) * (47.0 / 27));
      mismatches += v.PixelAt(x, y) != static_cast<float>(rv.at<float>(y, x) * (35.0 / 20));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
