#include "fusion/fusion_sweeps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "foundation/random.h"
#include "testing/fixtures.h"
#include "variational/level_setup.h"

namespace {

float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }

// A seed whose first draw is at least 16384 (wanted) or below it (!wanted).
uint32_t SeedWithFirstDrawHigh(bool wanted) {
  for (uint32_t seed = 1;; ++seed) {
    SRand15(seed);
    if ((Rand15() >= 16384) == wanted) return seed;
  }
}

// The next `count` draws after seeding with `seed`.
std::vector<int> Draws(uint32_t seed, int count) {
  SRand15(seed);
  std::vector<int> draws(count);
  for (int& d : draws) d = Rand15();
  return draws;
}

// A stub move that records which pictures it was offered and returns scripted results.
struct RecordingMove {
  std::vector<ImageF> offered_u;
  std::vector<int> results;  // result of call i (0 when the script is shorter)
  FusionMoveFn Fn() {
    return [this](const ImageF& pu, const ImageF& /*pv*/) {
      const size_t call = offered_u.size();
      offered_u.push_back(pu);
      return call < results.size() ? results[call] : 0;
    };
  }
};

// Candidate i is the constant flow (i + 1, -(i + 1)) of 4 x 3 pixels.
struct Candidates {
  explicit Candidates(int n) {
    for (int i = 0; i < n; ++i) {
      us.push_back(FilledImage(4, 3, i + 1.0f));
      vs.push_back(FilledImage(4, 3, -(i + 1.0f)));
    }
  }
  // Index of the candidate whose picture `u` shares, or -1.
  int IndexOf(const ImageF& u) const {
    for (size_t i = 0; i < us.size(); ++i) {
      if (us[i].SharesWith(u)) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<ImageF> us, vs;
};

// --- Order, start, kept copy and sweeps with a stub move -----------------------------------------

TEST(FusionSweepsTest, TwoCandidatesFollowTheFirstDraw) {
  // n = 2: the order is (1, 0) when the first draw is 16384 or more, else (0, 1). Sweep 0 fuses
  // both; a change triggers sweep 1, which first offers the kept copy of the start, then both
  // again in the same order.
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "first draw high" : "first draw low");
    const uint32_t seed = SeedWithFirstDrawHigh(high);
    const std::vector<int> expected_order = high ? std::vector<int>{1, 0} : std::vector<int>{0, 1};
    const Candidates c(2);
    ImageF u = FilledImage(4, 3, 7.0f), v = FilledImage(4, 3, 8.0f);
    const ImageF start_u = u;
    RecordingMove move;
    move.results = {0, 1, 0, 0, 0};
    SRand15(seed);
    RunFusionSweeps("test", c.us, c.vs, u, v, 1, 2, false, false, move.Fn(), nullptr);

    ASSERT_EQ(move.offered_u.size(), 5u);
    EXPECT_EQ(c.IndexOf(move.offered_u[0]), expected_order[0]);
    EXPECT_EQ(c.IndexOf(move.offered_u[1]), expected_order[1]);
    // The kept copy: a deep copy of the start, not the start itself.
    EXPECT_EQ(c.IndexOf(move.offered_u[2]), -1);
    EXPECT_FALSE(move.offered_u[2].SharesWith(start_u));
    EXPECT_EQ(At(move.offered_u[2], 0, 0), 7.0f);
    EXPECT_EQ(c.IndexOf(move.offered_u[3]), expected_order[0]);
    EXPECT_EQ(c.IndexOf(move.offered_u[4]), expected_order[1]);
    EXPECT_TRUE(u.SharesWith(start_u));  // keep_current: the caller's flow stays in place
  }
}

TEST(FusionSweepsTest, SweepsStopWithoutChangeOrAtTheLimit) {
  struct Case {
    const char* name;
    int n, keep_current, max_sweeps;
    std::vector<int> results;
    size_t expected_calls;
  };
  const Case cases[] = {
      {"no change in sweep 0", 3, 1, 5, {0, 0, 0}, 3},
      {"change in every sweep, limit 3", 3, 1, 3, std::vector<int>(20, 1), 3 + 4 + 4},
      {"change only in sweep 0", 2, 1, 9, {1, 0, 0, 0, 0}, 2 + 3},
      {"no sweeps", 3, 1, 0, {1}, 0},
      {"negative limit", 3, 1, -1, {1}, 0},
      {"start from a candidate: n - 1 in sweep 0", 4, 0, 2, {1, 0, 0, 0, 0, 0}, 3 + 4},
      {"single candidate as the start: nothing left", 1, 0, 5, {1}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Candidates c(k.n);
    ImageF u = FilledImage(4, 3, 0.0f), v = FilledImage(4, 3, 0.0f);
    RecordingMove move;
    move.results = k.results;
    SRand15(42);
    RunFusionSweeps("test", c.us, c.vs, u, v, k.keep_current, k.max_sweeps, false, false, move.Fn(),
                    nullptr);
    EXPECT_EQ(move.offered_u.size(), k.expected_calls);
  }
}

TEST(FusionSweepsTest, StartingFromACandidateCopiesTheFirstOfTheOrder) {
  // keep_current 0 and no sweeps: the flow becomes a deep copy of candidate order[0]; a handle
  // that shared the old flow keeps the old values. The call draws exactly n numbers.
  const int n = 5;
  const Candidates c(n);
  ImageF u = FilledImage(4, 3, 0.5f), v = FilledImage(4, 3, 0.25f);
  const ImageF old_u = u;
  RecordingMove move;
  SRand15(1234);
  RunFusionSweeps("test", c.us, c.vs, u, v, 0, 0, false, false, move.Fn(), nullptr);
  EXPECT_TRUE(move.offered_u.empty());
  EXPECT_EQ(c.IndexOf(u), -1);
  EXPECT_EQ(At(old_u, 0, 0), 0.5f);
  const int first = static_cast<int>(At(u, 0, 0)) - 1;
  ASSERT_GE(first, 0);
  ASSERT_LT(first, n);
  EXPECT_EQ(At(v, 2, 1), -(first + 1.0f));
  const int next_draw = Rand15();
  EXPECT_EQ(next_draw, Draws(1234, n + 1).back());

  // With sweeps, the start candidate is not offered in sweep 0: the others are, once each.
  ImageF u2 = FilledImage(4, 3, 0.5f), v2 = FilledImage(4, 3, 0.25f);
  RecordingMove move2;
  SRand15(1234);
  RunFusionSweeps("test", c.us, c.vs, u2, v2, 0, 1, false, false, move2.Fn(), nullptr);
  EXPECT_EQ(At(u2, 0, 0), first + 1.0f);  // the same draws give the same start
  std::vector<int> offered;
  for (const ImageF& p : move2.offered_u) offered.push_back(c.IndexOf(p));
  std::sort(offered.begin(), offered.end());
  std::vector<int> others;
  for (int i = 0; i < n; ++i) {
    if (i != first) others.push_back(i);
  }
  EXPECT_EQ(offered, others);
}

TEST(FusionSweepsTest, OrderIsAPermutationRepeatedForTheSameDraws) {
  for (int n : {1, 3, 8, 17}) {
    SCOPED_TRACE(n);
    const Candidates c(n);
    std::vector<int> runs[2];
    for (auto& run : runs) {
      ImageF u = FilledImage(4, 3, 0.0f), v = FilledImage(4, 3, 0.0f);
      RecordingMove move;
      SRand15(777);
      RunFusionSweeps("test", c.us, c.vs, u, v, 1, 1, false, false, move.Fn(), nullptr);
      for (const ImageF& p : move.offered_u) run.push_back(c.IndexOf(p));
      // The driver advanced the process-wide sequence by exactly n draws.
      const int next_draw = Rand15();
      EXPECT_EQ(next_draw, Draws(777, n + 1).back());
    }
    EXPECT_EQ(runs[0], runs[1]);
    std::vector<int> sorted = runs[0];
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
  }
}

TEST(FusionSweepsTest, TracePrintsOneMarkPerCandidateFusion) {
  // Energies: 5 at the start; in sweep 0 then 5 (equal: "*"), 6 ("-"), NaN ("-") and 2 ("-", as
  // nothing compares below a NaN); sweep 1 offers the kept copy first (no mark), then 2 ("*"),
  // 1 ("*"), 1 ("*") and 3 ("-").
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> energies = {5, 5, 6, nan, 2, 2, 1, 1, 3};
  size_t next = 0;
  const FlowEnergyFn energy = [&]() { return energies[next++]; };
  const Candidates c(4);
  ImageF u = FilledImage(4, 3, 0.0f), v = FilledImage(4, 3, 0.0f);
  RecordingMove move;
  move.results = {1};
  testing::internal::CaptureStdout();
  RunFusionSweeps("test", c.us, c.vs, u, v, 1, 2, false, true, move.Fn(), &energy);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "*---***-\n");
  EXPECT_EQ(next, energies.size());
  EXPECT_EQ(move.offered_u.size(), 9u);
}

// --- Rejections ----------------------------------------------------------------------------------

TEST(FusionSweepsTest, UnequalListsAndAnEmptyStartAreRejected) {
  const Candidates c(3);
  std::vector<ImageF> short_vs(c.vs.begin(), c.vs.begin() + 2);
  const std::vector<ImageF> empty;
  struct Case {
    const char* name;
    const std::vector<ImageF>& us;
    const std::vector<ImageF>& vs;
    int keep_current;
    const char* message;  // null: accepted quietly
  };
  const Case cases[] = {
      {"unequal lengths", c.us, short_vs, 1,
       "FuseCandidateFlows: the u and v candidate lists differ in length (3 and 2)"},
      {"unequal lengths, start from a candidate", c.us, short_vs, 0,
       "FuseCandidateFlows: the u and v candidate lists differ in length"},
      {"empty lists, start from a candidate", empty, empty, 0,
       "FuseCandidateFlows: no candidate to start from"},
      {"empty lists, keep the flow", empty, empty, 1, nullptr},
  };
  const ImageB frame(4, 3, 3);
  const DerivativeSet set;
  const ImageF ones = FilledImage(4, 3, 1.0f);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ImageF u = FilledImage(4, 3, 0.5f), v = FilledImage(4, 3, 0.5f);
    const ImageF old_u = u;
    SRand15(99);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    FuseCandidateFlows(frame, frame, set, ones, ones, ones, k.us, k.vs, u, v, 1, 0, k.keep_current,
                       2, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string message = testing::internal::GetCapturedStderr();
    if (k.message == nullptr) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find(k.message), std::string::npos) << message;
      const int next_draw = Rand15();
      EXPECT_EQ(next_draw, Draws(99, 1)[0]);  // rejected before any draw
    }
    EXPECT_TRUE(u.SharesWith(old_u));
    EXPECT_EQ(At(u, 0, 0), 0.5f);
  }

  // A weight picture of another size under the energy trace: the moves refuse it with their
  // message, the trace reads nothing outside it, and the flow stays.
  const ImageB frame8(8, 6, 3);
  const ImageF ones8 = FilledImage(8, 6, 1.0f), small = FilledImage(7, 6, 1.0f);
  const std::vector<ImageF> us8 = {FilledImage(8, 6, 1.0f)}, vs8 = {FilledImage(8, 6, 0.0f)};
  ImageF u = FilledImage(8, 6, 0.0f), v = FilledImage(8, 6, 0.0f);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  FuseCandidateFlowsTraced(frame8, frame8, ones8, small, ones8, ones8, us8, vs8, u, v, 1, 1, 1, 2,
                           0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "-\n");
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("FuseFlowWithProposalMaskedCosts: the weight pictures"), std::string::npos)
      << message;
  EXPECT_EQ(cv::countNonZero(u.Mat()), 0);
}

// --- The drivers on real structure ---------------------------------------------------------------

TEST(FusionSweepsTest, DriversRecoverATranslationFromAZeroFlow) {
  // frame2(x + 2, y - 1) = frame1(x, y). Candidates: the zero flow, a wrong translation, the
  // true one, and last the current flow itself (sharing its pictures, as the estimator does).
  const int w = 48, h = 36, dx = 2, dy = -1, m = 8;
  cv::Mat texture = RandomTextureMat(w + 2 * m, h + 2 * m, 3, 21);
  cv::normalize(texture, texture, 10, 245, cv::NORM_MINMAX);
  ImageB frame1, frame2;
  frame1.Attach(texture(cv::Rect(m, m, w, h)).clone());
  frame2.Attach(texture(cv::Rect(m - dx, m - dy, w, h)).clone());
  SolverParams params;
  DataTermRecord record;
  DerivativeSet set;
  ASSERT_TRUE(SetUpLevelTerms(frame1, frame2, 0.1, 0.1, 0.01, 0, params, set, record));
  const ImageF wc = FilledImage(w, h, 1.0f), wg = FilledImage(w, h, 1.0f),
               ws = FilledImage(w, h, 2.0f);
  const ImageF mask = FilledImage(w, h, 0.0f);

  struct Driver {
    const char* name;
    bool prints_line;
    std::function<void(const std::vector<ImageF>&, const std::vector<ImageF>&, ImageF&, ImageF&)>
        run;
  };
  const Driver drivers[] = {
      {"FuseCandidateFlows", false,
       [&](const auto& us, const auto& vs, ImageF& u, ImageF& v) {
         FuseCandidateFlows(frame1, frame2, set, wc, wg, ws, us, vs, u, v, 1, 0, 1, 2, 0);
       }},
      {"FuseCandidateFlowsImageCosts", false,
       [&](const auto& us, const auto& vs, ImageF& u, ImageF& v) {
         FuseCandidateFlowsImageCosts(frame1, frame2, wc, wg, ws, us, vs, u, v, 1, 1, 1, 2, 0, 0);
       }},
      {"FuseCandidateFlowsTraced", true,
       [&](const auto& us, const auto& vs, ImageF& u, ImageF& v) {
         FuseCandidateFlowsTraced(frame1, frame2, wc, wg, ws, mask, us, vs, u, v, 1, 1, 1, 2, 0, 0);
       }},
      {"FuseCandidateFlowsSeeded", true,
       [&](const auto& us, const auto& vs, ImageF& u, ImageF& v) {
         FuseCandidateFlowsSeeded(frame1, frame2, 1.0f, 1.0f, 2.0f, us, vs, u, v, 1, 1, 1, 2);
       }},
  };
  for (const Driver& d : drivers) {
    SCOPED_TRACE(d.name);
    ImageF u = FilledImage(w, h, 0.0f), v = FilledImage(w, h, 0.0f);
    std::vector<ImageF> us = {FilledImage(w, h, 0.0f), FilledImage(w, h, -3.0f),
                              FilledImage(w, h, dx), u};
    std::vector<ImageF> vs = {FilledImage(w, h, 0.0f), FilledImage(w, h, 2.0f),
                              FilledImage(w, h, dy), v};
    testing::internal::CaptureStdout();
    d.run(us, vs, u, v);
    const std::string out = testing::internal::GetCapturedStdout();
    int exact = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) exact += At(u, x, y) == dx && At(v, x, y) == dy;
    }
    EXPECT_GT(exact, w * h * 97 / 100);
    if (d.prints_line) {
      // With the trace on: one mark per candidate fusion, ended by a line end.
      EXPECT_EQ(out.back(), '\n');
      EXPECT_EQ(out.find_first_not_of("*-"), out.size() - 1) << out;
      EXPECT_GE(out.size(), 5u) << out;  // at least the four fusions of sweep 0
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
