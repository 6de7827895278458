#include "estimator/level_fusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "estimator/level_state.h"
#include "foundation/flow_filters.h"
#include "foundation/random.h"
#include "fusion/fusion_sweeps.h"
#include "testing/fixtures.h"
#include "variational/level_setup.h"

namespace {

// The main entry's large-motion weights.
constexpr EstimatorWeights kWeights{0.5f, 0.5f, 8.0f, 3.0f};

// The main entry's options with the positional candidate mode `imode`.
FusionEstimatorOptions OptionsForMode(int imode) {
  FusionEstimatorOptions options = LargeMotionPreset(8.0f);
  options.candidates = CandidateModeFromInt(imode);
  return options;
}

// A colour texture and the same texture moved by (du, dv) whole pixels: the flow of the first
// frame into the second is (du, dv) everywhere.
void ShiftedPair(int w, int h, int du, int dv, ImageB& frame1, ImageB& frame2) {
  constexpr int kMargin = 8;
  const cv::Mat canvas = RandomTextureMat(w + 2 * kMargin, h + 2 * kMargin, 3, 17, 2.0);
  frame1.Attach(canvas(cv::Rect(kMargin, kMargin, w, h)).clone());
  frame2.Attach(canvas(cv::Rect(kMargin - du, kMargin - dv, w, h)).clone());
}

// One level of the estimator as it stands before the candidate step: records set up for the
// frames, maps of the second weighting made from the flow (u, v).
struct Level {
  LevelState state;
  SolverParams params;

  Level(const ImageB& frame1, const ImageB& frame2, const ImageF& u, const ImageF& v, int counter,
        int level_count) {
    state.counter = counter;
    state.level_count = level_count;
    state.frame1 = frame1;
    state.frame2 = frame2;
    state.AllocateMaps(u.Width(), u.Height());
    EXPECT_TRUE(
        SetUpLevelTerms(frame1, frame2, 0.1f, 0.1f, 0.01f, 1, params, state.derivs, state.record));
    state.Weigh(u, v, kWeights, /*with_fuse=*/true, /*scale_structure=*/false);
  }
};

float At(const ImageF& image, int x, int y) { return image.Mat().at<float>(y, x); }

bool IsConstant(const ImageF& image, float value) {
  return cv::countNonZero(image.Mat() != value) == 0;
}

bool SameValues(const ImageF& a, const ImageF& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         cv::countNonZero(a.Mat() != b.Mat()) == 0;
}

// ---- Candidate lists ---------------------------------------------------------------------------

// On the finest level the list starts with the zero motion and the frequent motion of the current
// flow (the texture moves exactly as the current flow says, so the feature matches add nothing),
// then the one corner candidate of a uniform flow, the patch flow itself (imode 2 and 3) and the
// current flow itself.
TEST(BuildLevelCandidatesTest, FinestLevelOrderPerMode) {
  constexpr int kW = 120, kH = 120;
  ImageB frame1, frame2;
  ShiftedPair(kW, kH, 2, -3, frame1, frame2);
  const ImageF u = FilledImage(kW, kH, 2.0f);
  const ImageF v = FilledImage(kW, kH, -3.0f);
  const FlowField patch{FilledImage(kW, kH, 1.5f), FilledImage(kW, kH, -2.5f)};

  struct Case {
    int imode;
    int expected_size;
    bool translations;  // zero motion and (2, -3) first, then the corner candidate
    bool patch_flow;    // second to last
  };
  for (const Case& c : {Case{1, 4, true, false}, Case{2, 2, false, true}, Case{3, 5, true, true}}) {
    SCOPED_TRACE("imode " + std::to_string(c.imode));
    Level level(frame1, frame2, u, v, 2, 2);
    CandidateFlowList list;
    ASSERT_TRUE(BuildLevelCandidates(level.state, level.params, patch, u, v,
                                     OptionsForMode(c.imode), list));
    ASSERT_EQ(list.Size(), c.expected_size);
    ASSERT_EQ(list.v.size(), list.u.size());
    EXPECT_EQ(level.params.Anisotropic, 1);  // the refinements worked on a copy
    EXPECT_TRUE(list.u.back().SharesWith(u));
    EXPECT_TRUE(list.v.back().SharesWith(v));
    const int patch_index = list.Size() - 2;
    EXPECT_EQ(list.u[patch_index].SharesWith(patch.U), c.patch_flow);
    EXPECT_EQ(list.v[patch_index].SharesWith(patch.V), c.patch_flow);
    if (c.translations) {
      EXPECT_TRUE(IsConstant(list.u[0], 0.0f) && IsConstant(list.v[0], 0.0f));
      EXPECT_TRUE(IsConstant(list.u[1], 2.0f) && IsConstant(list.v[1], -3.0f));
      // The top-left corner's mean, refined by one iteration: stays near the true motion.
      EXPECT_NEAR(At(list.u[2], 60, 60), 2.0f, 0.25f);
      EXPECT_NEAR(At(list.v[2], 60, 60), -3.0f, 0.25f);
    }
  }
}

// Below the finest level only the patch flow (resized and scaled by the size ratios) and the
// current flow are candidates; imode 1 leaves the current flow alone.
TEST(BuildLevelCandidatesTest, CoarserLevelResizesAndScalesThePatchFlow) {
  constexpr int kFullW = 120, kFullH = 90, kW = 70, kH = 53;
  ImageB frame1, frame2;
  ShiftedPair(kW, kH, 1, 1, frame1, frame2);
  const ImageF u = FilledImage(kW, kH, 0.5f);
  const ImageF v = FilledImage(kW, kH, 0.5f);
  // u: a ramp along x (0.1 pixel per column); v: constant -2.
  FlowField patch{ImageF(kFullW, kFullH, 1), FilledImage(kFullW, kFullH, -2.0f)};
  for (int y = 0; y < kFullH; ++y) {
    for (int x = 0; x < kFullW; ++x) patch.U.Mat().at<float>(y, x) = 0.1f * x;
  }

  Level level(frame1, frame2, u, v, 1, 2);
  CandidateFlowList list;
  ASSERT_TRUE(
      BuildLevelCandidates(level.state, level.params, patch, u, v, OptionsForMode(3), list));
  ASSERT_EQ(list.Size(), 2);
  EXPECT_TRUE(list.u[1].SharesWith(u));
  const ImageF& pu = list.u[0];
  const ImageF& pv = list.v[0];
  ASSERT_EQ(pu.Width(), kW);
  ASSERT_EQ(pu.Height(), kH);
  // Linear resize with pixel centres aligned: at column x the source position is
  // (x + 0.5) * 120 / 70 - 0.5, so u = 0.1 * that position * 70 / 120 (the width ratio).
  for (int x : {5, 20, 35, 60}) {
    const double source_x = (x + 0.5) * kFullW / kW - 0.5;
    EXPECT_NEAR(At(pu, x, 26), 0.1 * source_x * kW / kFullW, 1e-4) << "column " << x;
  }
  // v scaled by the height ratio 53 / 90, not the width ratio.
  EXPECT_NEAR(At(pv, 10, 10), -2.0 * kH / kFullH, 1e-5);
  EXPECT_FALSE(pu.SharesWith(patch.U));

  CandidateFlowList small_motion;
  ASSERT_TRUE(BuildLevelCandidates(level.state, level.params, patch, u, v, OptionsForMode(1),
                                   small_motion));
  ASSERT_EQ(small_motion.Size(), 1);
  EXPECT_TRUE(small_motion.u[0].SharesWith(u));
}

// ---- Pattern test ------------------------------------------------------------------------------

struct PatternCandidate {
  float u, v;                // everywhere but pixel (0, 0)
  float origin_u, origin_v;  // at pixel (0, 0)
};
PatternCandidate Uniform(float u, float v) { return {u, v, u, v}; }

struct PatternCase {
  const char* name;
  bool flat_frames;  // flat frames: a refinement leaves a constant candidate exactly as it was
  std::vector<PatternCandidate> candidates;
  bool fires;
  int duplicate_of;           // when it fires
  std::vector<bool> refined;  // per candidate
};

// A refinement re-points the list's handles to the median's pictures, so a refined candidate no
// longer shares the pictures it started with.
TEST(RunPatternTestTest, Cases) {
  const std::vector<PatternCase> cases = {
      {"single match at (4,-6): refined, no duplicate",
       false,
       {Uniform(0, 0), Uniform(4, -6)},
       false,
       -1,
       {false, true}},
      {"(1,4) and (4,-6), neither still at (4,-6): duplicate of index 0",
       false,
       {Uniform(1, 4), Uniform(4, -6)},
       true,
       0,
       {true, true}},
      {"(4,-6) stays after refinement: duplicate of its index",
       true,
       {Uniform(0, 0), Uniform(1, 4), Uniform(4, -6)},
       true,
       2,
       {false, true, true}},
      {"index remembered at k = 0 carries over to k = 1",
       true,
       {Uniform(1, -4), Uniform(4, -6), Uniform(1, -4)},
       true,
       1,
       {true, true, true}},
      {"(4,-6) everywhere but at pixel (0,0): not picked",
       false,
       {Uniform(1, 4), {4, -6, 0, 0}},
       false,
       -1,
       {true, false}},
      {"(4,-6) at pixel (0,0) only: picked",
       false,
       {Uniform(1, 4), {0, 0, 4, -6}},
       true,
       0,
       {true, true}},
      {"translations of the same pattern row but of different k do not pair",
       false,
       {Uniform(4, -6), Uniform(1, -4)},
       false,
       -1,
       {true, true}},
  };
  constexpr int kW = 40, kH = 32;
  ImageB textured1, textured2;
  ShiftedPair(kW, kH, 1, -1, textured1, textured2);
  const ImageB flat = FilledBytes(kW, kH, 3, 128);
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageB& frame1 = c.flat_frames ? flat : textured1;
    const ImageB& frame2 = c.flat_frames ? flat : textured2;
    CandidateFlowList list;
    for (const PatternCandidate& p : c.candidates) {
      ImageF cu = FilledImage(kW, kH, p.u);
      ImageF cv = FilledImage(kW, kH, p.v);
      cu.Mat().at<float>(0, 0) = p.origin_u;
      cv.Mat().at<float>(0, 0) = p.origin_v;
      list.Append(cu, cv);
    }
    const CandidateFlowList before = list;
    std::vector<ImageF> before_values;
    for (const ImageF& cu : list.u) before_values.push_back(cu.Clone());

    Level level(frame1, frame2, list.u.back(), list.v.back(), 1, 1);
    level.params.Anisotropic = 0;
    const PatternOutcome outcome = RunPatternTest(level.state, level.params, list, 2);

    EXPECT_EQ(outcome, c.fires ? PatternOutcome::kFired : PatternOutcome::kNoMatch);
    const int n = static_cast<int>(c.candidates.size());
    ASSERT_EQ(list.Size(), c.fires ? n + 1 : n);
    if (c.fires) {
      EXPECT_TRUE(list.u[n].SharesWith(list.u[c.duplicate_of]));
      EXPECT_TRUE(list.v[n].SharesWith(list.v[c.duplicate_of]));
    }
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("candidate " + std::to_string(i));
      EXPECT_EQ(!list.u[i].SharesWith(before.u[i]), c.refined[i]);
      EXPECT_EQ(!list.v[i].SharesWith(before.v[i]), c.refined[i]);
      // On textured frames moving by (1, -1) a refinement moves a wrong translation.
      if (!c.refined[i] || !c.flat_frames) {
        EXPECT_EQ(!SameValues(list.u[i], before_values[i]), c.refined[i]);
      }
    }
    if (c.flat_frames) {
      // Nothing pulls a constant candidate on flat frames: every one stayed where it was.
      for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(IsConstant(list.u[i], c.candidates[i].u));
        EXPECT_TRUE(IsConstant(list.v[i], c.candidates[i].v));
      }
    }
  }
}

// What each rule makes of the first pattern pair (flat frames: refinements keep the values).
TEST(RunPatternTestTest, Rules) {
  struct Case {
    const char* name;
    PatternRule rule;
    std::vector<std::pair<float, float>> candidates;
    PatternOutcome outcome;
    bool corners_off, fixed_after_corners;
    int size_after;
    bool refines;
  };
  const std::vector<std::pair<float, float>> both = {{0, 0}, {4, -6}, {1, 4}};
  const std::vector<std::pair<float, float>> only_b = {{0, 0}, {1, 4}};
  const Case cases[] = {
      {"duplicate", PatternRule::kDuplicateOnTwo, both, PatternOutcome::kFired, true, false, 4,
       true},
      {"fixed after corners on two", PatternRule::kFixedAfterCornersOnTwo, both,
       PatternOutcome::kFired, true, true, 3, true},
      {"fixed after corners, one found", PatternRule::kFixedAfterCornersOnTwo, only_b,
       PatternOutcome::kNoMatch, false, false, 2, true},
      {"fixed when held", PatternRule::kFixedWhenHeld, both, PatternOutcome::kNoMatch, false, true,
       3, true},
      {"fixed when held, (4, -6) absent", PatternRule::kFixedWhenHeld, only_b,
       PatternOutcome::kNoMatch, false, false, 2, true},
      {"refine only", PatternRule::kRefineOnly, both, PatternOutcome::kNoMatch, false, false, 3,
       true},
      {"no test", PatternRule::kNone, both, PatternOutcome::kNoMatch, false, false, 3, false},
  };
  const ImageB flat = FilledBytes(40, 32, 3, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateFlowList list;
    for (const auto& [cu, cv] : c.candidates)
      list.Append(FilledImage(40, 32, cu), FilledImage(40, 32, cv));
    const CandidateFlowList before = list;
    Level level(flat, flat, list.u[0], list.v[0], 1, 1);
    const PatternResult result = RunPatternTest(level.state, level.params, list, c.rule, 2, 3);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.corners_off, c.corners_off);
    EXPECT_EQ(result.fixed_after_corners, c.fixed_after_corners);
    EXPECT_EQ(list.Size(), c.size_after);
    // The zero motion is no pattern translation; the last candidate is one of the pair.
    EXPECT_TRUE(list.u[0].SharesWith(before.u[0]));
    const int last = static_cast<int>(c.candidates.size()) - 1;
    EXPECT_EQ(!list.u[last].SharesWith(before.u[last]), c.refines);
  }
}

// The corner rule of the filtered estimators: only a corner below the deviation limit is tested
// for a duplicate, and a duplicate proposes nothing; every other corner whose mean rounds to
// (3, -6) also proposes (4, -6), whatever its deviation and whatever the earlier corners hold.
TEST(AddCornerCandidatesTest, PatternTranslationRule) {
  // Windows of 120 x 120 do not overlap: top-left (0, 0), bottom-left (0, 65), top-right (65, 0),
  // bottom-right (65, 65).
  struct Case {
    const char* name;
    std::vector<cv::Point> rough;  // corners whose deviation lies far above the limit
    std::vector<std::pair<float, float>> expected;
  };
  const Case cases[] = {
      {"a qualified corner and (4, -6); the later equal corners are duplicates",
       {},
       {{3.2f, -6.1f}, {4, -6}}},
      {"a rough first corner proposes (4, -6) and blocks the later equal ones",
       {{0, 0}},
       {{4, -6}}},
      {"a rough corner equal to an earlier one is no duplicate: (4, -6) again",
       {{0, 65}},
       {{3.2f, -6.1f}, {4, -6}, {4, -6}}},
      {"four rough corners: (4, -6) four times",
       {{0, 0}, {0, 65}, {65, 0}, {65, 65}},
       {{4, -6}, {4, -6}, {4, -6}, {4, -6}}},
  };
  const ImageB flat = FilledBytes(120, 120, 3, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageF u = FilledImage(120, 120, 3.2f), v = FilledImage(120, 120, -6.1f);
    for (const cv::Point& corner : c.rough) {
      // A checkerboard of 3.2 +- 6 with one pixel at 3.2: mean 3.2, deviation about 6 per pixel.
      for (int y = 0; y < 55; ++y) {
        for (int x = 0; x < 55; ++x) {
          u.Mat().at<float>(corner.y + y, corner.x + x) = (x + y) % 2 ? -2.8f : 9.2f;
        }
      }
      u.Mat().at<float>(corner.y + 54, corner.x + 54) = 3.2f;
    }
    Level level(flat, flat, u, v, 1, 1);
    CandidateFlowList list;
    CornerCandidateOptions options;
    options.pattern_translation = true;
    ASSERT_TRUE(AddCornerCandidates(level.state, level.params, u, v, list, options));
    ASSERT_EQ(list.Size(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < list.Size(); ++i) {
      EXPECT_NEAR(At(list.u[i], 60, 60), c.expected[i].first, 1e-3);  // float sums
      EXPECT_NEAR(At(list.v[i], 60, 60), c.expected[i].second, 1e-3);
    }
  }
}

// ---- Corner candidates -------------------------------------------------------------------------

struct CornerCase {
  const char* name;
  int w, h;
  std::function<void(ImageF& u, ImageF& v)> flow;
  std::vector<std::pair<float, float>> expected;  // the candidates, in order
};

void FillRect(ImageF& image, int x, int y, int w, int h, float value) {
  image.Mat()(cv::Rect(x, y, w, h)).setTo(value);
}

// Flat frames: the one-iteration refinement leaves a constant candidate unchanged, so the
// candidates show the corner means themselves.
TEST(AddCornerCandidatesTest, Cases) {
  const std::vector<CornerCase> cases = {
      {"four equal corners: only the top-left",
       120,
       100,
       [](ImageF& u, ImageF& v) {
         u.Mat().setTo(2.25f);
         v.Mat().setTo(-1.25f);
         FillRect(u, 55, 0, 10, 100, 40.0f);  // between the windows: not read
       },
       {{2.25f, -1.25f}}},
      {"a disqualified corner still blocks a later equal one",
       120,
       120,
       [](ImageF& u, ImageF& v) {
         // Top-left: a checkerboard of 2 +- 3 (mean rounds to 2), deviation far above 1512.5.
         for (int y = 0; y < 55; ++y) {
           for (int x = 0; x < 55; ++x) u.Mat().at<float>(y, x) = (x + y) % 2 ? -1.0f : 5.0f;
         }
         FillRect(u, 0, 65, 55, 55, 2.0f);  // bottom-left (2, 0): blocked
         FillRect(u, 65, 0, 55, 55, 5.0f);  // top-right (5, 0)
         FillRect(u, 65, 65, 55, 55, -3.0f);
         FillRect(v, 65, 65, 55, 55, 1.0f);  // bottom-right (-3, 1)
       },
       {{5.0f, 0.0f}, {-3.0f, 1.0f}}},
      {"frame smaller than a window: means still over 3025 pixels",
       40,
       30,
       [](ImageF& u, ImageF& v) {
         u.Mat().setTo(1.0f);
         v.Mat().setTo(0.5f);
       },
       // Every pixel is in the top-left window; the empty windows have mean (0, 0), which rounds
       // like the top-left mean and is dropped.
       {{1200.0f / 3025.0f, 600.0f / 3025.0f}}},
      {"overlapping windows: a pixel counts for the first window only",
       64,
       48,
       [](ImageF& u, ImageF& v) {
         u.Mat().setTo(2.0f);
         v.Mat().setTo(-3.0f);
       },
       // Top-left holds x < 55 (2640 pixels); bottom-left is empty (mean (0, 0)); top-right holds
       // the 9 x 48 columns x >= 55, its mean rounds to (0, 0) and is dropped; bottom-right empty.
       {{2640.0f * 2.0f / 3025.0f, 2640.0f * -3.0f / 3025.0f}, {0.0f, 0.0f}}},
      {"uneven corners qualify not",
       120,
       120,
       [](ImageF& u, ImageF&) {
         for (int y = 0; y < 120; ++y) {
           for (int x = 0; x < 120; ++x) u.Mat().at<float>(y, x) = 0.04f * (x + y);
         }
       },
       // A ramp of 0.04 per pixel: a window's summed deviation is about 3025 * 0.04 * 19 > 1512.5.
       {}},
  };
  for (const CornerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageF u(c.w, c.h, 1), v(c.w, c.h, 1);
    c.flow(u, v);
    const ImageB flat = FilledBytes(c.w, c.h, 3, 100);
    Level level(flat, flat, u, v, 1, 1);
    level.params.Anisotropic = 0;
    CandidateFlowList list;
    ASSERT_TRUE(AddCornerCandidates(level.state, level.params, u, v, list));
    ASSERT_EQ(list.Size(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < list.Size(); ++i) {
      SCOPED_TRACE("candidate " + std::to_string(i));
      ASSERT_EQ(list.u[i].Width(), c.w);
      ASSERT_EQ(list.u[i].Height(), c.h);
      EXPECT_NEAR(At(list.u[i], c.w / 2, c.h / 2), c.expected[i].first, 1e-5);
      EXPECT_NEAR(At(list.v[i], c.w / 2, c.h / 2), c.expected[i].second, 1e-5);
      EXPECT_FALSE(list.u[i].SharesWith(u));
    }
  }
}

// ---- Motion range ------------------------------------------------------------------------------

TEST(MotionRangeTest, SpansCountFromZero) {
  struct Case {
    const char* name;
    float u_lo, u_hi, v_lo, v_hi;  // ramps along x (u) and y (v)
    float expected;
  };
  const Case cases[] = {
      {"within [-10, 10]", -10, 10, -10, 10, 20},
      {"u in [30, 35], v 0: counts from 0", 30, 35, 0, 0, 35},
      {"u 0, v spread -15..15", 0, 0, -15, 15, 30},
      {"negative u only", -8, -3, 1, 2, 8},
      {"v wider than u", 1, 2, 5, 9, 9},
  };
  constexpr int kW = 21, kH = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageF u(kW, kH, 1), v(kW, kH, 1);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        u.Mat().at<float>(y, x) = c.u_lo + (c.u_hi - c.u_lo) * x / (kW - 1);
        v.Mat().at<float>(y, x) = c.v_lo + (c.v_hi - c.v_lo) * y / (kH - 1);
      }
    }
    EXPECT_FLOAT_EQ(MotionRange(u, v), c.expected);
  }
}

// ---- Fusion and restore ------------------------------------------------------------------------

// Three bands of motion over identical frames: pixels of the first band land on the second band
// (collisions: occluded, targets inside), pixels of the third band move by `far` and may leave the
// frame. The fusion prefers the still candidate, which fits the identical frames. Both candidates
// carry noise in the component that does not move, so the median changes what it filters.
struct FusionCase {
  const char* name;
  bool vertical;  // bands along y, motion in v
  float near_motion, far_motion;
  bool finest;
  bool restores;
};

TEST(FuseLevelCandidatesTest, RestoreOnlyOnTheFinestLevelAboveTwentyPixels) {
  const FusionCase cases[] = {
      {"u bands 30 / 0 / 30 (range 30)", false, 30, 30, true, true},
      {"u bands 10 / 0 / -10 (range 20: not above 20)", false, 10, -10, true, false},
      {"v bands 15 / 0 / -15 (range 30)", true, 15, -15, true, true},
      {"coarser level, u bands 30 / 0 / 30", false, 30, 30, false, false},
  };
  constexpr int kW = 120, kH = 90;
  for (const FusionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = c.vertical ? kH : kW;
    const int h = c.vertical ? kW : kH;
    const ImageB frame = RandomTexture(w, h, 3, 5, 2.0);
    ImageF u(w, h, 1), v(w, h, 1);
    ImageF& moving = c.vertical ? v : u;
    // Noise in the other component (it leaves the motion range as it is), so that a median
    // shows where it ran.
    cv::RNG rng(3);
    rng.fill((c.vertical ? u : v).Mat(), cv::RNG::UNIFORM, -0.4f, 0.4f);
    const int band = (c.vertical ? h : w) / 3;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int along = c.vertical ? y : x;
        moving.Mat().at<float>(y, x) =
            along < band ? c.near_motion : (along >= 2 * band ? c.far_motion : 0.0f);
      }
    }
    Level level(frame, frame, u, v, c.finest ? 2 : 1, 2);
    // The still candidate, with its own noise in the other component.
    ImageF still_u(w, h, 1), still_v(w, h, 1);
    rng.fill((c.vertical ? still_u : still_v).Mat(), cv::RNG::UNIFORM, -0.4f, 0.4f);
    CandidateFlowList list;
    list.Append(still_u, still_v);
    list.Append(u, v);
    const ImageF pre_u = u.Clone();
    const ImageF pre_v = v.Clone();

    // Reference without the restore: the same fusion (same draws) and median.
    ImageF ref_u = u.Clone(), ref_v = v.Clone();
    std::vector<ImageF> ref_us = {list.u[0], ref_u}, ref_vs = {list.v[0], ref_v};
    SRand15(7);
    FuseCandidateFlows(frame, frame, level.state.derivs, level.state.data_weight,
                       level.state.gradient_weight, level.state.fuse_weight, ref_us, ref_vs, ref_u,
                       ref_v, 1, 0, 1, 2, 0);
    MedianFilter(ref_u, ref_u, 3);
    MedianFilter(ref_v, ref_v, 3);

    SRand15(7);
    FuseLevelCandidates(level.state, list, u, v, 1);

    const cv::Mat restore = level.state.restore_mask.Mat() > 0.5f;
    const cv::Mat occluded = level.state.occlusion_mask.Mat() > 0.5f;
    const cv::Mat inside = level.state.out_of_frame.Mat() < 0.5f;
    if (!c.finest) {
      EXPECT_EQ(cv::countNonZero(restore), 0);
      EXPECT_EQ(cv::countNonZero(occluded), 0);  // no occlusion test below the finest level
      EXPECT_TRUE(SameValues(u, ref_u));
      EXPECT_TRUE(SameValues(v, ref_v));
      continue;
    }
    // Restore mask: occluded with the target inside.
    EXPECT_EQ(cv::countNonZero(restore != (occluded & inside)), 0);
    const cv::Mat fusion_moved = (ref_u.Mat() != pre_u.Mat()) | (ref_v.Mat() != pre_v.Mat());
    ASSERT_GT(cv::countNonZero(restore & fusion_moved), 0) << "nothing to restore";
    // Occluded pixels whose targets leave the frame keep the fused flow.
    if (!c.vertical && c.far_motion > 0) {
      EXPECT_GT(cv::countNonZero(occluded & ~inside & fusion_moved), 0);
    }
    int mismatches = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool restored = c.restores && restore.at<uint8_t>(y, x) != 0;
        const ImageF& eu = restored ? pre_u : ref_u;
        const ImageF& ev = restored ? pre_v : ref_v;
        // Exact: restored pixels hold the pre-fusion values, not their median.
        mismatches += At(u, x, y) != At(eu, x, y) || At(v, x, y) != At(ev, x, y);
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// With the current flow as the only candidate nothing runs: no fusion, no median, no masks.
TEST(FuseLevelCandidatesTest, SingleCandidateLeavesTheFlowUntouched) {
  constexpr int kW = 48, kH = 40;
  const ImageB frame1 = RandomTexture(kW, kH, 3, 9);
  const ImageB frame2 = RandomTexture(kW, kH, 3, 10);
  ImageF u(kW, kH, 1), v(kW, kH, 1);
  cv::randu(u.Mat(), -40.0f, 40.0f);  // a 3 x 3 median would change nearly every pixel
  cv::randu(v.Mat(), -40.0f, 40.0f);
  const ImageF u_handle = u, v_handle = v;
  const ImageF u_values = u.Clone();
  Level level(frame1, frame2, u, v, 1, 1);
  CandidateFlowList list;
  list.Append(u, v);
  FuseLevelCandidates(level.state, list, u, v, 1);
  EXPECT_TRUE(u.SharesWith(u_handle));
  EXPECT_TRUE(v.SharesWith(v_handle));
  EXPECT_TRUE(SameValues(u, u_values));
  EXPECT_EQ(cv::countNonZero(level.state.occlusion_mask.Mat()), 0);
  EXPECT_EQ(cv::countNonZero(level.state.restore_mask.Mat()), 0);
}

}  // namespace
