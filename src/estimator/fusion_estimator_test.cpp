#include "estimator/fusion_estimator.h"

#include <gtest/gtest.h>

#include <string>

#include "estimator/level_fusion.h"
#include "estimator/level_state.h"
#include "foundation/error_measures.h"
#include "foundation/random.h"
#include "kits/patch_match/patch_match.h"
#include "testing/fixtures.h"

namespace {

// The options of one call; the default is the main entry's large-motion call.
using Call = FusionEstimatorOptions;

struct Result {
  ImageF u, v;
  std::string out;  // what the call printed
};

// Runs the estimator from the start states of both generators, capturing its standard output.
Result Estimate(const ImageB& frame1, const ImageB& frame2, const Call& c) {
  SRand15(1);
  PatchMatchResetGeneratorForTesting();
  Result r;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(EstimateFlowWithFusion(frame1, frame2, c, r.u, r.v));
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

bool SameValues(const ImageF& a, const ImageF& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         cv::countNonZero(a.Mat() != b.Mat()) == 0;
}

// A colour pair: a textured background moving by `bg` and a textured square of side `side`, at
// (sx, sy) in the first frame, moving by `fg` over it. gu, gv: the true flow of the first frame.
struct MovingSquare {
  ImageB frame1, frame2;
  ImageF gu, gv;

  MovingSquare(int w, int h, int side, cv::Point square, cv::Point bg, cv::Point fg) {
    constexpr int kMargin = 16;
    const cv::Mat canvas = RandomTextureMat(w + 2 * kMargin, h + 2 * kMargin, 3, 21, 2.0);
    const cv::Mat patch = RandomTextureMat(side, side, 3, 22, 2.0);
    cv::Mat first = canvas(cv::Rect(kMargin, kMargin, w, h)).clone();
    cv::Mat second = canvas(cv::Rect(kMargin - bg.x, kMargin - bg.y, w, h)).clone();
    patch.copyTo(first(cv::Rect(square.x, square.y, side, side)));
    patch.copyTo(second(cv::Rect(square.x + fg.x, square.y + fg.y, side, side)));
    frame1.Attach(first);
    frame2.Attach(second);
    gu = FilledImage(w, h, static_cast<float>(bg.x));
    gv = FilledImage(w, h, static_cast<float>(bg.y));
    gu.Mat()(cv::Rect(square.x, square.y, side, side)).setTo(static_cast<float>(fg.x));
    gv.Mat()(cv::Rect(square.x, square.y, side, side)).setTo(static_cast<float>(fg.y));
  }
};

// Levels stop before a side would fall below 16: (int)(27 / 1.7) = 15 while (int)(28 / 1.7) = 16.
// Every level prints its own line, coarsest first; the result has the first frame's size and is
// held by the output handles alone.
TEST(EstimateFlowWithFusionTest, LevelLinesAndOutputs) {
  struct Case {
    int w, h;
    int pass_before, pass_after;
    const char* expected_out;
  };
  const Case cases[] = {
      {27, 27, 4, 4, "Total Levels: 1\nLevel 1/1\n"},
      {28, 28, 4, 4, "Total Levels: 2\nLevel 1/2\nLevel 2/2\n"},
      {60, 27, 4, 4, "Total Levels: 1\nLevel 1/1\n"},
      {80, 60, 0, 0, "Total Levels: 3\nLevel 1/3\nLevel 2/3\nLevel 3/3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const MovingSquare pair(c.w, c.h, 8, {4, 4}, {1, 0}, {2, 1});
    // Small-motion mode; the output handle holds a picture of its own before the call.
    ImageF old_u = FilledImage(5, 5, 9.0f);
    Result r;
    r.u = old_u;
    SRand15(1);
    testing::internal::CaptureStdout();
    // The positional adapter, small-motion mode.
    EXPECT_TRUE(EstimateFlowWithFusion(pair.frame1, pair.frame2, r.u, r.v, 0.5f, 0.5f, 8.0f, 3.0f,
                                       c.pass_before, c.pass_after, 1, 0, 1, 1, 100.0f, 0));
    r.out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.out, c.expected_out);
    ASSERT_EQ(r.u.Width(), c.w);
    ASSERT_EQ(r.u.Height(), c.h);
    ASSERT_EQ(r.v.Width(), c.w);
    ASSERT_EQ(r.v.Height(), c.h);
    EXPECT_EQ(r.u.RefCount(), 1);
    EXPECT_EQ(r.v.RefCount(), 1);
    EXPECT_FALSE(r.u.SharesWith(old_u));
    EXPECT_EQ(old_u.PixelAt(0, 0), 9.0f);
    EXPECT_TRUE(cv::checkRange(r.u.Mat()) && cv::checkRange(r.v.Mat()));
  }
}

// imode 5 hands back deep copies of the initial patch flow and prints nothing.
TEST(EstimateFlowWithFusionTest, PatchFlowModeReturnsThePatchFlow) {
  const MovingSquare pair(64, 48, 16, {10, 10}, {1, 1}, {12, 3});
  FlowField patch{ImageF(64, 48, 1), ImageF(64, 48, 1)};
  SRand15(1);
  PatchMatchResetGeneratorForTesting();
  ASSERT_TRUE(ComputeInitialPatchFlow(pair.frame1, pair.frame2, {0.5f, 0.5f, 8.0f, 3.0f}, patch));

  Call call;
  call.candidates = CandidateMode::kPatchFlowOnly;
  const Result r = Estimate(pair.frame1, pair.frame2, call);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(SameValues(r.u, patch.U));
  EXPECT_TRUE(SameValues(r.v, patch.V));
  EXPECT_EQ(r.u.RefCount(), 1);
  EXPECT_EQ(r.v.RefCount(), 1);
}

// omode 4 reaches the occlusion handler, which does nothing with it; omode 1 does filter.
TEST(EstimateFlowWithFusionTest, OcclusionModeFourChangesNothing) {
  const MovingSquare pair(64, 48, 20, {12, 12}, {0, 0}, {6, 2});
  Call call;
  call.candidates = CandidateMode::kTranslations;
  const Result none = Estimate(pair.frame1, pair.frame2, call);
  call.occlusion = OcclusionModeFromInt(4);
  const Result mode4 = Estimate(pair.frame1, pair.frame2, call);
  call.occlusion = OcclusionMode::kBothTests;
  const Result mode1 = Estimate(pair.frame1, pair.frame2, call);
  EXPECT_TRUE(SameValues(none.u, mode4.u));
  EXPECT_TRUE(SameValues(none.v, mode4.v));
  EXPECT_FALSE(SameValues(none.u, mode1.u) && SameValues(none.v, mode1.v));
}

// A square moving by (34, 6) over a background moving by (2, -1): far beyond what the coarsest
// level of a 160 x 120 pyramid reaches, so the patch-flow candidates must carry it (the
// small-motion mode, imode 1, ends near 2.7 pixels on this pair). Measured: endpoint error 0.441
// over the frame; 1287 of the 1600 square pixels within 1 pixel (the others on its rim); 0.0004
// on the background right of the square's path.
TEST(EstimateFlowWithFusionTest, LargeMotionRecovered) {
  const MovingSquare pair(160, 120, 40, {30, 40}, {2, -1}, {34, 6});
  const Result r = Estimate(pair.frame1, pair.frame2, Call{});
  ImageF error_map(160, 120, 1);
  const double epe = AverageEndpointError(r.u, r.v, pair.gu, pair.gv, error_map);
  EXPECT_LT(epe, 0.6);
  const cv::Mat square_error = error_map.Mat()(cv::Rect(30, 40, 40, 40));
  EXPECT_GE(cv::countNonZero(square_error < 1.0f), 1200);
  // The background away from the square's path moves by (2, -1).
  const cv::Mat background_error = error_map.Mat()(cv::Rect(110, 0, 50, 120));
  EXPECT_LT(cv::mean(background_error)[0], 0.05);
}

// Frames outside the contract are refused with one line naming the estimator, before anything
// is printed on the standard output, and the output handles keep their pictures.
TEST(EstimateFlowWithFusionTest, RefusedFramesReturnFalse) {
  const MovingSquare pair(40, 30, 8, {4, 4}, {1, 0}, {2, 1});
  const MovingSquare larger(44, 30, 8, {4, 4}, {1, 0}, {2, 1});
  ImageB tiny(2, 2, 3);
  tiny.Mat().setTo(cv::Scalar(10, 20, 30));
  struct Case {
    const char* name;
    ImageB img1, img2;
  } cases[] = {
      {"sizes differ", pair.frame1, larger.frame2},
      {"smaller than 3 x 3", tiny, tiny},
      {"empty frame", ImageB(), pair.frame2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageF u = FilledImage(3, 3, 7.0f), v = FilledImage(3, 3, 7.0f);
    const ImageF old_u = u;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(EstimateFlowWithFusion(c.img1, c.img2, FusionEstimatorOptions{}, u, v));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("EstimateFlowWithFusion: ", 0), 0u);
    EXPECT_TRUE(u.SharesWith(old_u));
  }
}

// The positional values map onto the modes as the tables of the estimator read them.
TEST(FusionOptionsTest, PositionalModes) {
  const std::pair<int, CandidateMode> imodes[] = {
      {-1, CandidateMode::kNone},
      {0, CandidateMode::kNone},
      {1, CandidateMode::kTranslations},
      {2, CandidateMode::kPatchFlow},
      {3, CandidateMode::kTranslationsAndPatchFlow},
      {4, CandidateMode::kTranslationsAllRefined},
      {5, CandidateMode::kPatchFlowOnly},
      {6, CandidateMode::kPatchFlowUnused},
      {40, CandidateMode::kPatchFlowUnused},
  };
  for (const auto& [imode, mode] : imodes) {
    SCOPED_TRACE(imode);
    EXPECT_EQ(CandidateModeFromInt(imode), mode);
    EXPECT_EQ(ComputesPatchFlow(mode), imode > 1);
    EXPECT_EQ(UsesTranslations(mode), imode == 1 || imode == 3 || imode == 4);
    EXPECT_EQ(UsesPatchFlowCandidate(mode), imode == 2 || imode == 3);
    EXPECT_EQ(RefinesEveryCandidate(mode), imode == 4);
  }
  EXPECT_EQ(OcclusionModeFromInt(-2), OcclusionMode::kNone);
  EXPECT_EQ(OcclusionModeFromInt(3), OcclusionMode::kForwardMapping);
}

}  // namespace
