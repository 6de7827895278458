#include "fusion/translation_candidates.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "foundation/sampling.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

struct Scene {
  int w, h;
  ImageF cu, cv, su, sv;

  Scene(int width, int height, float u, float v, float marker)
      : w(width),
        h(height),
        cu(width, height),
        cv(width, height),
        su(width, height),
        sv(width, height) {
    cu.Mat().setTo(u);
    cv.Mat().setTo(v);
    su.Mat().setTo(marker);
    sv.Mat().setTo(marker);
  }
  void Flow(int x, int y, float u, float v) {
    cu.Mat().at<float>(y, x) = u;
    cv.Mat().at<float>(y, x) = v;
  }
  void Match(int x, int y, float u, float v) {
    su.Mat().at<float>(y, x) = u;
    sv.Mat().at<float>(y, x) = v;
  }
  std::pair<float, float> Sparse(int x, int y) const {
    return {su.Mat().at<float>(y, x), sv.Mat().at<float>(y, x)};
  }
};

// The translations of a candidate list, checking that every candidate is a constant one-channel
// w x h pair of its own.
Pairs Translations(const std::vector<ImageF>& us, const std::vector<ImageF>& vs, int w, int h) {
  EXPECT_EQ(us.size(), vs.size());
  Pairs result;
  for (size_t i = 0; i < us.size() && i < vs.size(); ++i) {
    EXPECT_EQ(us[i].Width(), w);
    EXPECT_EQ(us[i].Height(), h);
    EXPECT_EQ(vs[i].Channels(), 1);
    double u_min, u_max, v_min, v_max;
    cv::minMaxLoc(us[i].Mat(), &u_min, &u_max);
    cv::minMaxLoc(vs[i].Mat(), &v_min, &v_max);
    EXPECT_EQ(u_min, u_max);
    EXPECT_EQ(v_min, v_max);
    EXPECT_FALSE(us[i].SharesWith(vs[i]));
    result.emplace_back(static_cast<int>(u_min), static_cast<int>(v_min));
  }
  return result;
}

struct Case {
  const char* name;
  float marker;
  float range_lo, range_hi;  // for both components
  std::function<Scene(float marker)> make;
  Pairs expected;
};

TEST(ProposeTranslationCandidates, TableOfCases) {
  const Case cases[] = {
      {"zero flow, no matches",
       0,
       -100,
       100,
       [](float m) { return Scene(8, 6, 0, 0, m); },
       {{0, 0}}},
      {"uniform flow, no matches",
       0,
       -100,
       100,
       [](float m) { return Scene(8, 6, 3, -2, m); },
       {{0, 0}, {3, -2}}},
      {"histogram tie keeps the earlier row",
       0,
       -100,
       100,
       [](float m) {
         Scene s(8, 6, 2, 0, m);
         for (int y = 0; y < 6; ++y)
           for (int x = 4; x < 8; ++x) s.Flow(x, y, 5, 1);
         return s;
       },
       {{0, 0}, {2, 0}}},
      {"one more pixel breaks the tie; previous follows",
       0,
       -100,
       100,
       [](float m) {
         Scene s(8, 6, 2, 0, m);
         for (int y = 0; y < 6; ++y)
           for (int x = 4; x < 8; ++x) s.Flow(x, y, 5, 1);
         s.Flow(0, 0, 500, 0);  // out of range: (2, 0) counts 23, (5, 1) 24
         return s;
       },
       {{0, 0}, {5, 1}, {2, 0}}},
      {"previous is the running maximum, not the second largest",
       10000,
       -100,
       100,
       [](float m) {
         Scene s(5, 4, 2, 0, m);  // (2, 0) x 10
         for (int x = 0; x < 3; ++x) s.Flow(x, 0, 1, -1);
         for (int x = 0; x < 5; ++x) s.Flow(x, 3, 3, 1);
         s.Flow(0, 2, 3, 1);
         s.Flow(1, 2, 3, 1);
         return s;
       },
       {{2, 0}, {1, -1}}},
      {"marker that does not round to zero: zero only from the histogram",
       10000,
       -100,
       100,
       [](float m) { return Scene(8, 6, 0.4f, -0.3f, m); },
       {{0, 0}}},
      {"marker that does not round to zero",
       10000,
       -100,
       100,
       [](float m) { return Scene(8, 6, 3, -2, m); },
       {{3, -2}, {0, 0}}},  // (0, 0): previous
      {"matches: marker rounding rejected, halves away from zero",
       0,
       -100,
       100,
       [](float m) {
         Scene s(12, 10, 20, 20, m);
         s.Match(3, 3, 0.3f, -0.2f);
         s.Match(8, 7, 0.5f, 0);
         s.Match(9, 2, -2.5f, 7.5f);
         return s;
       },
       {{0, 0}, {-3, 8}, {1, 0}, {20, 20}}},
      {"same translation twice: the first one counts",
       0,
       -100,
       100,
       [](float m) {
         Scene s(12, 10, 20, 20, m);
         s.Match(2, 1, 6.4f, 1);
         s.Match(9, 8, 5.6f, 0.6f);
         return s;
       },
       {{0, 0}, {6, 1}, {20, 20}}},
      {"match beyond the range",
       0,
       -100,
       100,
       [](float m) {
         Scene s(12, 10, 20, 20, m);
         s.Match(5, 5, 150, 0);
         return s;
       },
       {{0, 0}, {20, 20}}},
      {"range limits are floor and ceil of the bounds",
       10000,
       -2.5f,
       2.2f,
       [](float m) {
         Scene s(6, 2, -3, 3.4f, m);  // rounds to (-3, 3): inside [-3, 3]
         s.Flow(0, 0, -3.6f, 0);      // rounds to -4: outside
         s.Match(3, 1, 2.6f, -3.4f);  // (3, -3): inside
         return s;
       },
       {{3, -3}, {-3, 3}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = c.make(c.marker);
    CandidateFlowList list;
    list.Append(s.cu, s.cv);  // stale entries are cleared
    ProposeTranslationCandidates(s.cu, s.cv, s.su, s.sv, c.marker, list.u, list.v, c.range_lo,
                                 c.range_hi, c.range_lo, c.range_hi);
    EXPECT_EQ(Translations(list.u, list.v, s.w, s.h), c.expected);
  }
}

// What the sparse flow holds afterwards: accepted matches stay, rejected ones and stray values
// become the marker, pixels whose current flow is out of range keep whatever they held.
TEST(ProposeTranslationCandidates, RewritesTheSparseFlow) {
  const float marker = 0;
  Scene s(12, 10, 20, 20, marker);
  s.Match(3, 3, 0.3f, -0.2f);  // rounds to the marker: rejected
  s.Match(8, 7, 0.5f, 0);      // accepted
  s.Match(2, 1, 6.4f, 1);      // accepted
  s.Match(9, 8, 5.6f, 0.6f);   // same translation: rejected
  s.Match(5, 5, 150, 0);       // out of range: rejected
  s.Match(0, 9, 4e-6f, 0);     // below the match threshold: set to the marker exactly
  s.Flow(11, 0, 500, 0);       // out-of-range current flow ...
  s.Match(11, 0, 7, 7);        // ... keeps this match, which is not listed
  s.Flow(10, 9, 0, -101);
  s.Match(10, 9, 2e-6f, 0);  // ... and this stray value
  CandidateFlowList list;
  ProposeTranslationCandidates(s.cu, s.cv, s.su, s.sv, marker, list.u, list.v, -100, 100, -100,
                               100);
  EXPECT_EQ(Translations(list.u, list.v, 12, 10), (Pairs{{0, 0}, {6, 1}, {1, 0}, {20, 20}}));
  using P = std::pair<float, float>;
  EXPECT_EQ(s.Sparse(3, 3), P(0, 0));
  EXPECT_EQ(s.Sparse(8, 7), P(0.5f, 0));
  EXPECT_EQ(s.Sparse(2, 1), P(6.4f, 1));
  EXPECT_EQ(s.Sparse(9, 8), P(0, 0));
  EXPECT_EQ(s.Sparse(5, 5), P(0, 0));
  EXPECT_EQ(s.Sparse(0, 9), P(0, 0));
  EXPECT_EQ(s.Sparse(11, 0), P(7, 7));
  EXPECT_EQ(s.Sparse(10, 9), P(2e-6f, 0));
  int matches = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) matches += s.Sparse(x, y) != P(0, 0);
  EXPECT_EQ(matches, 4);
}

// The 5 x 5 window around a match: a current flow within distance 1 of the unrounded match
// anywhere in it (clipped at the border) vetoes the match; outside it, or farther than 1, it
// does not.
TEST(ProposeTranslationCandidates, CurrentFlowInTheWindowVetoesAMatch) {
  struct WindowCase {
    int match_x, match_y;
    float mu, mv;
    int flow_x, flow_y;
    float fu, fv;
    bool accepted;
  };
  const WindowCase cases[] = {
      {6, 5, 12.4f, 3.6f, 8, 7, 12, 4, false},   // corner of the window, distance ~0.57
      {6, 5, 12.4f, 3.6f, 4, 3, 12, 4, false},   // opposite corner
      {6, 5, 12.4f, 3.6f, 9, 5, 12, 4, true},    // one column beyond the window
      {6, 5, 12.4f, 3.6f, 6, 8, 12, 4, true},    // one row beyond
      {6, 5, 13, 4, 7, 5, 12, 4, false},         // distance exactly 1
      {6, 5, 13, 4, 7, 5, 11.99f, 4, true},      // just beyond 1
      {0, 0, 12.4f, 3.6f, 2, 2, 12, 4, false},   // window clipped at the top-left corner
      {11, 9, 12.4f, 3.6f, 9, 7, 12, 4, false},  // ... and at the bottom-right corner
      {0, 0, 12.4f, 3.6f, 3, 0, 12, 4, true},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "match at " << c.match_x << "," << c.match_y << " flow at "
                                    << c.flow_x << "," << c.flow_y);
    Scene s(12, 10, -30, -30, 0);
    s.Match(c.match_x, c.match_y, c.mu, c.mv);
    s.Flow(c.flow_x, c.flow_y, c.fu, c.fv);
    CandidateFlowList list;
    ProposeTranslationCandidates(s.cu, s.cv, s.su, s.sv, 0, list.u, list.v, -100, 100, -100, 100);
    Pairs expected{{0, 0}};
    if (c.accepted) expected.emplace_back(RoundHalfAway(c.mu), RoundHalfAway(c.mv));
    expected.emplace_back(-30, -30);
    EXPECT_EQ(Translations(list.u, list.v, 12, 10), expected);
    const std::pair<float, float> kept = s.Sparse(c.match_x, c.match_y);
    EXPECT_EQ(kept.first, c.accepted ? c.mu : 0.0f);
  }
}

TEST(ProposeTranslationCandidates, RefusesBadArguments) {
  Scene s(8, 6, 1, 1, 0);
  ImageF small(4, 6);
  CandidateFlowList list;
  list.Append(s.cu, s.cv);
  ProposeTranslationCandidates(s.cu, s.cv, small, s.sv, 0, list.u, list.v, -10, 10, -10, 10);
  EXPECT_EQ(list.Size(), 0);
  ProposeTranslationCandidates(s.cu, s.cv, s.su, s.sv, 0, list.u, list.v, 10, -10, -10, 10);
  EXPECT_EQ(list.Size(), 0);
  ProposeTranslationCandidates(s.cu, s.cv, s.su, s.sv, 0, list.u, list.v, -10, 10, -10,
                               std::numeric_limits<float>::infinity());
  EXPECT_EQ(list.Size(), 0);
}

TEST(ExtractDistinctMotions, ListsOnlyTranslationsConfirmedByTheSecondFlow) {
  Scene s(16, 12, -30, -30, 0);
  ImageF bu(16, 12), bv(16, 12);
  bu.Mat().setTo(-40);
  bv.Mat().setTo(-40);
  auto second = [&](int x, int y, float u, float v) {
    bu.Mat().at<float>(y, x) = u;
    bv.Mat().at<float>(y, x) = v;
  };
  s.Match(10, 2, 8, 1);  // unconfirmed: tentative first ...
  s.Match(2, 3, 5, 5);   // confirmed at once
  second(3, 4, 6.5f, 5.5f);
  s.Match(13, 9, 8.2f, 1.1f);  // ... then confirmed here, after (5, 5)
  second(15, 11, 9, 2);
  s.Match(6, 8, 3, 3);  // vetoed by the current flow, although confirmed
  s.Flow(7, 9, 3.5f, 3.5f);
  second(6, 8, 3, 3);
  s.Match(1, 10, 20, 0);   // never confirmed: not listed
  s.Match(12, 6, 150, 0);  // out of range
  CandidateFlowList list;
  int count = -1;
  ExtractDistinctMotions(s.cu, s.cv, bu, bv, s.su, s.sv, 0, list.u, list.v, count, -100, 100, -100,
                         100);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Translations(list.u, list.v, 16, 12), (Pairs{{5, 5}, {8, 1}}));
  using P = std::pair<float, float>;
  EXPECT_EQ(s.Sparse(6, 8), P(0, 0));
  EXPECT_EQ(s.Sparse(12, 6), P(0, 0));
  EXPECT_EQ(s.Sparse(1, 10), P(20, 0));  // skipped, not reset
  EXPECT_EQ(s.Sparse(13, 9), P(8.2f, 1.1f));
}

}  // namespace
