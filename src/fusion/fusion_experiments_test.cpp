#include "fusion/fusion_experiments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <opencv2/core.hpp>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/flow_file.h"
#include "foundation/random.h"
#include "fusion/fusion_sweeps.h"
#include "testing/fixtures.h"

namespace {

float At(const ImageF& image, int x, int y) { return image.Mat().at<float>(y, x); }

ImageF RandomPicture(int w, int h, std::mt19937& rng, float low, float high) {
  std::uniform_real_distribution<float> value(low, high);
  ImageF picture(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) picture.Mat().at<float>(y, x) = value(rng);
  }
  return picture;
}

// frame1(x, y) = frame2(x + du, y + dv) wherever the target is inside: the flow (du, dv)
// everywhere.
struct ShiftedPair {
  ImageB frame1;
  ImageB frame2;
};

ShiftedPair MakeShiftedPair(int w, int h, int channels, int du, int dv) {
  constexpr int kMargin = 12;
  const cv::Mat texture = RandomTextureMat(w + 2 * kMargin, h + 2 * kMargin, channels, 41);
  ShiftedPair pair;
  pair.frame1.Attach(texture(cv::Rect(kMargin + du, kMargin + dv, w, h)).clone());
  pair.frame2.Attach(texture(cv::Rect(kMargin, kMargin, w, h)).clone());
  return pair;
}

// Share of the pixels, 3 or more from every border, whose target lies 3 or more inside the frame,
// that hold exactly (du, dv).
double ShareExact(const ImageF& u, const ImageF& v, int du, int dv) {
  int total = 0;
  int exact = 0;
  for (int y = 3; y < u.Height() - 3; ++y) {
    for (int x = 3; x < u.Width() - 3; ++x) {
      if (x + du < 3 || x + du >= u.Width() - 3 || y + dv < 3 || y + dv >= u.Height() - 3) continue;
      ++total;
      if (At(u, x, y) == du && At(v, x, y) == dv) ++exact;
    }
  }
  return total > 0 ? static_cast<double>(exact) / total : 0.0;
}

// ---- Binary labelling by max-flow -------------------------------------------------------------

TEST(LabelBinaryGraphCut, WithoutSmoothnessThresholdsPAtOneHalf) {
  const ImageF p = FloatImageFromRows({{0.1f, 0.49f, 0.51f}, {0.9f, -0.3f, 1.7f}});
  ImageF labels;
  ASSERT_TRUE(LabelBinaryGraphCut(p, 2.0f, 0.0f, labels));
  const float expected[2][3] = {{1, 1, 0}, {0, 1, 0}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(At(labels, x, y), expected[y][x]) << x << "," << y;
  }
}

// label 1 costs a P, label 0 a max(1 - P, 0), every neighbour pair with different labels 2b.
double LabelEnergy(const ImageF& p, float a, float b, const std::vector<int>& labels) {
  const int w = p.Width();
  const int h = p.Height();
  double energy = 0.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int l = labels[y * w + x];
      energy += l ? a * At(p, x, y) : a * std::max(1.0f - At(p, x, y), 0.0f);
      if (x + 1 < w && l != labels[y * w + x + 1]) energy += 2.0 * b;
      if (y + 1 < h && l != labels[(y + 1) * w + x]) energy += 2.0 * b;
    }
  }
  return energy;
}

TEST(LabelBinaryGraphCut, ReachesTheMinimumOfItsEnergy) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const ImageF p = RandomPicture(4, 3, rng, -0.2f, 1.2f);
    const float a = 1.5f;
    const float b = 0.05f * trial;
    ImageF labels;
    ASSERT_TRUE(LabelBinaryGraphCut(p, a, b, labels));
    std::vector<int> found(12);
    for (int k = 0; k < 12; ++k) found[k] = static_cast<int>(At(labels, k % 4, k / 4));
    double best = std::numeric_limits<double>::infinity();
    for (int mask = 0; mask < (1 << 12); ++mask) {
      std::vector<int> trial_labels(12);
      for (int k = 0; k < 12; ++k) trial_labels[k] = (mask >> k) & 1;
      best = std::min(best, LabelEnergy(p, a, b, trial_labels));
    }
    EXPECT_NEAR(LabelEnergy(p, a, b, found), best, 1e-4);
  }
  ImageF labels;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LabelBinaryGraphCut(ImageF(), 1.0f, 0.0f, labels));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("LabelBinaryGraphCut: "),
            std::string::npos);
}

// ---- Two-flow fusion ----------------------------------------------------------------------------

struct PairProblem {
  ImageF u, v, pu, pv, cc0, cg0, cc1, cg1;
  float wc = 1.5f, wg = 0.5f, ws = 2.0f;
};

// The four pair costs of the entry (p, q): g |f_a(p) - f_b(q)|.
void PairCosts(const PairProblem& pr, int p, int q, float e[2][2]) {
  const int w = pr.u.Width();
  const float g = pr.ws * 0.5f;
  const ImageF* fu[2] = {&pr.u, &pr.pu};
  const ImageF* fv[2] = {&pr.v, &pr.pv};
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      const float du = At(*fu[a], p % w, p / w) - At(*fu[b], q % w, q / w);
      const float dv = At(*fv[a], p % w, p / w) - At(*fv[b], q % w, q / w);
      const float squared = du * du + dv * dv;
      e[a][b] = static_cast<float>(g * std::sqrt(static_cast<double>(squared)));
    }
  }
}

// The fusion energy of a labelling; with `truncated` each entry's non-submodular part is dropped
// as the graph-cut construction documents (E01 raised to E00 + E11 - E10).
double PairEnergy(const PairProblem& pr, const std::vector<int>& l, bool truncated) {
  const int w = pr.u.Width();
  const int h = pr.u.Height();
  double energy = 0.0;
  for (int p = 0; p < w * h; ++p) {
    const int x = p % w;
    const int y = p / w;
    energy += l[p] ? pr.wg * At(pr.cg1, x, y) + pr.wc * At(pr.cc1, x, y)
                   : pr.wg * At(pr.cg0, x, y) + pr.wc * At(pr.cc0, x, y);
    const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
    for (const auto& n : neighbours) {
      if (n[0] < 0 || n[0] >= w || n[1] < 0 || n[1] >= h) continue;
      const int q = n[1] * w + n[0];
      float e[2][2];
      PairCosts(pr, p, q, e);
      double e01 = e[0][1];
      if (truncated) {
        e01 = std::max<double>(e01, static_cast<double>(e[0][0]) + e[1][1] - e[1][0]);
      }
      energy += l[p] == 0 ? (l[q] == 0 ? e[0][0] : e01) : (l[q] == 0 ? e[1][0] : e[1][1]);
    }
  }
  return energy;
}

double BruteForceMinimum(const PairProblem& pr, bool truncated) {
  const int n = pr.u.Width() * pr.u.Height();
  double best = std::numeric_limits<double>::infinity();
  std::vector<int> l(n);
  for (int mask = 0; mask < (1 << n); ++mask) {
    for (int k = 0; k < n; ++k) l[k] = (mask >> k) & 1;
    best = std::min(best, PairEnergy(pr, l, truncated));
  }
  return best;
}

std::vector<int> LabelsOf(const ImageF& labels) {
  std::vector<int> l;
  for (int y = 0; y < labels.Height(); ++y) {
    for (int x = 0; x < labels.Width(); ++x) {
      EXPECT_TRUE(At(labels, x, y) == 0.0f || At(labels, x, y) == 1.0f);
      l.push_back(At(labels, x, y) != 0.0f);
    }
  }
  return l;
}

enum class ProposalKind { kConstant, kRandom, kIdentical };

PairProblem MakePairProblem(ProposalKind kind, std::mt19937& rng) {
  constexpr int w = 4;
  constexpr int h = 3;
  PairProblem pr;
  pr.u = RandomPicture(w, h, rng, -3.0f, 3.0f);
  pr.v = RandomPicture(w, h, rng, -3.0f, 3.0f);
  pr.cc0 = RandomPicture(w, h, rng, 0.0f, 4.0f);
  pr.cg0 = RandomPicture(w, h, rng, 0.0f, 4.0f);
  switch (kind) {
    case ProposalKind::kConstant:
      pr.pu = FilledImage(w, h, 1.25f);
      pr.pv = FilledImage(w, h, -0.5f);
      break;
    case ProposalKind::kRandom:
      pr.pu = RandomPicture(w, h, rng, -3.0f, 3.0f);
      pr.pv = RandomPicture(w, h, rng, -3.0f, 3.0f);
      break;
    case ProposalKind::kIdentical:
      pr.pu = pr.u.Clone();
      pr.pv = pr.v.Clone();
      break;
  }
  if (kind == ProposalKind::kIdentical) {
    pr.cc1 = pr.cc0.Clone();
    pr.cg1 = pr.cg0.Clone();
  } else {
    pr.cc1 = RandomPicture(w, h, rng, 0.0f, 4.0f);
    pr.cg1 = RandomPicture(w, h, rng, 0.0f, 4.0f);
  }
  return pr;
}

// On tiny grids both solvers are checked against every labelling. Fusing a constant proposal is
// submodular: QPBO labels every node and both reach the minimum. With two random flows QPBO's
// labelling is a minimum whenever it labelled every node, and the cut minimises the energy with
// the non-submodular parts dropped. Identical flows and maps make every labelling equal.
TEST(FuseFlowPair, QpboAndGraphCutAgreeWithBruteForce) {
  std::mt19937 rng(5);
  int fully_labelled_random = 0;
  const ImageF unused;
  for (ProposalKind kind :
       {ProposalKind::kConstant, ProposalKind::kRandom, ProposalKind::kIdentical}) {
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " trial " +
                   std::to_string(trial));
      const PairProblem pr = MakePairProblem(kind, rng);
      const double minimum = BruteForceMinimum(pr, false);

      ImageF qpbo_labels;
      testing::internal::CaptureStdout();
      ASSERT_TRUE(FuseFlowPairQpbo(pr.u, pr.v, pr.pu, pr.pv, pr.cc0, pr.cg0, unused, pr.cc1, pr.cg1,
                                   unused, pr.wc, pr.wg, pr.ws, qpbo_labels));
      const bool unlabelled =
          testing::internal::GetCapturedStdout().find("Unlabled Data!\n") != std::string::npos;
      const double qpbo_energy = PairEnergy(pr, LabelsOf(qpbo_labels), false);
      if (kind == ProposalKind::kConstant) {
        EXPECT_FALSE(unlabelled);
      }
      if (!unlabelled) {
        EXPECT_NEAR(qpbo_energy, minimum, 1e-3);
        if (kind == ProposalKind::kRandom) ++fully_labelled_random;
      }

      ImageF cut_labels;
      ASSERT_TRUE(FuseFlowPairGraphCut(pr.u, pr.v, pr.pu, pr.pv, pr.cc0, pr.cg0, unused, pr.cc1,
                                       pr.cg1, unused, pr.wc, pr.wg, pr.ws, cut_labels));
      const std::vector<int> cut = LabelsOf(cut_labels);
      if (kind != ProposalKind::kRandom) {
        EXPECT_NEAR(PairEnergy(pr, cut, false), minimum, 1e-3);
      } else {
        EXPECT_NEAR(PairEnergy(pr, cut, true), BruteForceMinimum(pr, true), 1e-3);
      }
    }
  }
  EXPECT_GT(fully_labelled_random, 0);
}

TEST(FuseFlowPair, RefusesPicturesOfOtherSizes) {
  const ImageF a = FilledImage(4, 3, 0.0f);
  const ImageF b = FilledImage(3, 3, 0.0f);
  ImageF labels;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FuseFlowPairQpbo(a, a, a, a, a, b, a, a, a, a, 1, 1, 1, labels));
  EXPECT_FALSE(FuseFlowPairGraphCut(a, a, b, a, a, a, a, a, a, a, 1, 1, 1, labels));
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("FuseFlowPairQpbo: "), std::string::npos);
  EXPECT_NE(messages.find("FuseFlowPairGraphCut: "), std::string::npos);
  EXPECT_TRUE(labels.Empty());
}

// ---- Constant proposals -------------------------------------------------------------------------

// The grid driver writes every proposal k = iu + iv * nu: the counts follow
// (int)(ceil((last - first) / step) + 1), so 0 .. 10 by 2.5 and by 3 both make 5 u proposals.
TEST(FuseConstantProposalsGrid, WritesEveryProposalUnderThePrefix) {
  const ShiftedPair pair = MakeShiftedPair(16, 12, 1, 0, 0);
  struct Case {
    double ustep;
    int va, vb;
    double vstep;
    std::vector<float> expected_u;
    std::vector<float> expected_v;
  };
  const Case cases[] = {
      {2.5, -2, 2, 2.0, {0, 2.5f, 5, 7.5f, 10}, {-2, 0, 2}},
      {3.0, 0, 0, 1.0, {0, 3, 6, 9, 12}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ustep " + std::to_string(c.ustep));
    TempFolder dir("fusexp_grid_");
    ASSERT_TRUE(dir.Created());
    const std::string prefix = dir.Path("grid_");
    ImageF u, v;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(FuseConstantProposalsGrid(pair.frame1, pair.frame2, u, v, 0, 10, c.ustep, c.va,
                                          c.vb, c.vstep, 1.0, 1.0, 2.0, 0, 1, 0, prefix));
    const int nu = static_cast<int>(c.expected_u.size());
    const int nv = static_cast<int>(c.expected_v.size());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("####" + std::to_string(nu * nv) + "\n", 0), 0u) << out;
    for (int k = 0; k < nu * nv; ++k) {
      ImageF fu, fv;
      ASSERT_EQ(ReadFlowFileUV(fu, fv, prefix + "flow" + std::to_string(k) + ".flo"), 0);
      EXPECT_EQ(At(fu, 5, 5), c.expected_u[k % nu]) << k;
      EXPECT_EQ(At(fv, 5, 5), c.expected_v[k / nu]) << k;
      EXPECT_TRUE(ImageB(prefix + "flow" + std::to_string(k) + ".ppm", kColor).Width() == 16);
    }
    EXPECT_FALSE(std::ifstream(prefix + "flow" + std::to_string(nu * nv) + ".flo").good());
    // Without motion the zero proposal wins.
    EXPECT_EQ(ShareExact(u, v, 0, 0), 1.0);
  }
}

TEST(FuseConstantProposalsGrid, FusesEvenWhenAFileCannotBeWritten) {
  const ShiftedPair pair = MakeShiftedPair(16, 12, 1, 0, 0);
  TempFolder dir("fusexp_grid_");
  ImageF u, v;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool ok = FuseConstantProposalsGrid(pair.frame1, pair.frame2, u, v, 0, 2, 1.0, 0, 0, 1.0,
                                            1.0, 1.0, 2.0, 0, 1, 0, dir.Path("missing/grid_"));
  testing::internal::GetCapturedStdout();
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_NE(messages.find("FuseConstantProposalsGrid: proposal 0 was not written"),
            std::string::npos);
  ASSERT_FALSE(u.Empty());
  EXPECT_EQ(ShareExact(u, v, 0, 0), 1.0);
}

// The line driver recovers a horizontal motion that is one of its proposals (0, 3, 6, 9, 12),
// with and without the refinement.
TEST(FuseConstantProposalsLine, RecoversAHorizontalMotionAmongItsProposals) {
  const ShiftedPair pair = MakeShiftedPair(40, 24, 3, 6, 0);
  for (int no_refine : {1, 0}) {
    SCOPED_TRACE("no_refine " + std::to_string(no_refine));
    ImageF u = FilledImage(40, 24, 0.0f);
    ImageF v = FilledImage(40, 24, 0.0f);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(FuseConstantProposalsLine(pair.frame1, pair.frame2, u, v, 0, 10, 3.0, 1.0, 1.0, 5.0,
                                          0, no_refine, 1));
    testing::internal::GetCapturedStdout();
    if (no_refine) {
      EXPECT_GT(ShareExact(u, v, 6, 0), 0.9);
    } else {
      int close = 0, total = 0;
      for (int y = 3; y < 21; ++y) {
        for (int x = 3; x < 30; ++x, ++total) {
          close += std::fabs(At(u, x, y) - 6.0f) < 0.25f && At(v, x, y) == 0.0f;
        }
      }
      EXPECT_GT(close, 0.9 * total);
    }
  }
}

// Counts that cannot be formed are refused before anything is made, with the flow untouched.
TEST(FuseConstantProposalsLine, RefusesStepsAndRangesWithoutAProposalCount) {
  const ShiftedPair pair = MakeShiftedPair(8, 6, 1, 0, 0);
  struct Case {
    int first, last;
    double step;
    const char* message;
  };
  const Case cases[] = {
      {0, 10, 0.0, "the u step must be greater than 0"},
      {0, 10, -2.0, "the u step must be greater than 0"},
      {0, 10, std::numeric_limits<double>::quiet_NaN(), "the u step must be greater than 0"},
      {10, 0, 1.0, "the u range 10 .. 0 holds no proposal"},
      {0, 2000000, 1.0, "the u range makes more than 1048576 proposals"},
      {0, 10, 1e-300, "the u range makes more than 1048576 proposals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ImageF u = FilledImage(8, 6, 7.0f);
    ImageF v = FilledImage(8, 6, 7.0f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(FuseConstantProposalsLine(pair.frame1, pair.frame2, u, v, c.first, c.last, c.step,
                                           1, 1, 1, 0, 1, 1));
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find(std::string("FuseConstantProposalsLine: ") + c.message),
              std::string::npos)
        << messages;
    EXPECT_EQ(At(u, 3, 3), 7.0f);
  }
  ImageF u = FilledImage(8, 6, 7.0f), v = FilledImage(8, 6, 7.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FuseConstantProposalsLine(pair.frame1, FilledBytes(9, 6, 1, 0), u, v, 0, 1, 1.0, 1,
                                         1, 1, 0, 1, 1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the frames must be"), std::string::npos);
}

// ---- Stored proposals in blocks -------------------------------------------------------------

struct RecordedBlock {
  std::vector<std::pair<float, float>> proposals;  // (u, v) at pixel (0, 0)
  int keep_current;
};

std::vector<RecordedBlock> RunBlocks(const ProposalGridRange& range, int keep_current,
                                     const char* prefix, uint32_t seed, int w = 3, int h = 2) {
  std::vector<RecordedBlock> blocks;
  const ProposalBlockFuseFn record = [&](const std::vector<ImageF>& us,
                                         const std::vector<ImageF>& vs, int keep) {
    RecordedBlock block{{}, keep};
    for (size_t k = 0; k < us.size(); ++k) {
      EXPECT_EQ(us[k].Width(), w);
      EXPECT_EQ(vs[k].Height(), h);
      block.proposals.emplace_back(At(us[k], 0, 0), At(vs[k], 0, 0));
    }
    blocks.push_back(block);
  };
  testing::internal::CaptureStdout();
  EXPECT_TRUE(FuseProposalGridInBlocks("Test", w, h, range, keep_current, prefix, seed, record));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("####", 0), 0u);
  return blocks;
}

// 20 x 20 proposals make 2 u blocks of 10 positions and 1 v block (200 each); 16 x 16 fit one
// block; 3 x 1000 need 4 u blocks of 1 position, the last of them empty and skipped, and 4 v
// blocks of 250. Every grid proposal is fused once; only the first block starts afresh.
TEST(FuseProposalGridInBlocks, SplitsTheShuffledGridIntoBlocksOfAtMost256) {
  struct Case {
    ProposalGridRange range;
    std::vector<size_t> block_sizes;
    int run;  // consecutive proposals sharing a u value (a v block's length)
  };
  const Case cases[] = {
      {{0, 19, 1.0, 0, 19, 1.0}, {200, 200}, 20},
      {{-8, 7, 1.0, 3, 18, 1.0}, {256}, 16},
      {{0, 2, 1.0, 0, 999, 1.0}, std::vector<size_t>(12, 250), 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("blocks " + std::to_string(c.block_sizes.size()));
    const std::vector<RecordedBlock> blocks = RunBlocks(c.range, 0, nullptr, 7);
    ASSERT_EQ(blocks.size(), c.block_sizes.size());
    std::set<std::pair<float, float>> seen;
    for (size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(blocks[b].proposals.size(), c.block_sizes[b]);
      EXPECT_EQ(blocks[b].keep_current, b == 0 ? 0 : 1);
      for (size_t k = 0; k < blocks[b].proposals.size(); ++k) {
        const auto& proposal = blocks[b].proposals[k];
        EXPECT_EQ(proposal.first, blocks[b].proposals[k - k % c.run].first);  // u outer
        seen.insert(proposal);
      }
    }
    const int nu = c.range.ub - c.range.ua + 1;
    const int nv = c.range.vb - c.range.va + 1;
    EXPECT_EQ(seen.size(), static_cast<size_t>(nu * nv));
    EXPECT_EQ(seen.begin()->first, c.range.ua);
    EXPECT_EQ(seen.rbegin()->first, c.range.ub);
  }
}

// An inverted axis and a grid beyond 2^20 proposals (each axis allowed alone) are refused before
// anything is printed or fused.
TEST(FuseProposalGridInBlocks, RefusesInvertedAndHugeGrids) {
  const ProposalGridRange inverted{0, 5, 1.0, 3, 2, 1.0};
  const ProposalGridRange huge{0, 1099, 1.0, 0, 999, 1.0};
  for (const ProposalGridRange& range : {inverted, huge}) {
    int calls = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(FuseProposalGridInBlocks(
        "Test", 3, 2, range, 0, nullptr, 1,
        [&](const std::vector<ImageF>&, const std::vector<ImageF>&, int) { ++calls; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(messages.find("Test: the v range 3 .. 2 holds no proposal") == 0 ||
                messages.find("Test: the grid of 1100 x 1000 proposals") == 0)
        << messages;
    EXPECT_EQ(calls, 0);
  }
}

// The order comes from the 15-bit generator: a seed repeats it, and it is the order of
// DrawFusionOrder for u, then for v.
TEST(FuseProposalGridInBlocks, ShufflesWithTheSeededGenerator) {
  const ProposalGridRange range{-2, 2, 1.0, 10, 16, 2.0};  // 5 u values, 4 v values
  const std::vector<RecordedBlock> first = RunBlocks(range, 1, nullptr, 1234);
  const std::vector<RecordedBlock> again = RunBlocks(range, 1, nullptr, 1234);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].proposals, again[0].proposals);
  EXPECT_EQ(first[0].keep_current, 1);
  SRand15(1234);
  const std::vector<int> order_u = DrawFusionOrder(5);
  const std::vector<int> order_v = DrawFusionOrder(4);
  for (int iu = 0; iu < 5; ++iu) {
    for (int iv = 0; iv < 4; ++iv) {
      EXPECT_EQ(first[0].proposals[iu * 4 + iv],
                std::make_pair(-2.0f + order_u[iu], 10.0f + 2.0f * order_v[iv]));
    }
  }
}

// With a prefix, proposal k of block (0, 0) is read from prefix + "[sv]flow0_0_" + k + ".flo"; a
// missing, damaged or wrongly sized file leaves the constant proposal.
TEST(FuseProposalGridInBlocks, ReadsStoredProposalsOverTheConstantOnes) {
  TempFolder dir("fusexp_stored_");
  ASSERT_TRUE(dir.Created());
  const std::string prefix = dir.Path("run_");
  auto stored = [&](int k) { return prefix + "[sv]flow0_0_" + std::to_string(k) + ".flo"; };
  ImageF good(3, 2, 2);
  good.Mat().setTo(cv::Scalar(4.5, -7.25));
  ASSERT_TRUE(WriteFlowFile(good, stored(1)));
  ImageF wrong_size(4, 2, 2);
  ASSERT_TRUE(WriteFlowFile(wrong_size, stored(2)));
  ASSERT_TRUE(WriteFlowFile(good, stored(3)));
  std::filesystem::resize_file(stored(3), 20);

  const ProposalGridRange range{0, 1, 1.0, 0, 1, 1.0};
  testing::internal::CaptureStderr();
  const std::vector<RecordedBlock> blocks = RunBlocks(range, 0, prefix.c_str(), 99);
  const std::string messages = testing::internal::GetCapturedStderr();
  SRand15(99);
  const std::vector<int> order_u = DrawFusionOrder(2);
  const std::vector<int> order_v = DrawFusionOrder(2);
  ASSERT_EQ(blocks.size(), 1u);
  const auto& proposals = blocks[0].proposals;
  for (int k : {0, 2, 3}) {
    EXPECT_EQ(proposals[k], std::make_pair(static_cast<float>(order_u[k / 2]),
                                           static_cast<float>(order_v[k % 2])))
        << k;
  }
  EXPECT_EQ(proposals[1], std::make_pair(4.5f, -7.25f));
  EXPECT_NE(messages.find("Test: " + stored(2) + " holds a flow of 4 x 2, not 3 x 2"),
            std::string::npos)
      << messages;
}

// The two drivers recover a motion of the grid, through several blocks with the 20 x 20 grid.
TEST(FuseStoredProposalsGrid, RecoversAMotionOfTheGrid) {
  const ShiftedPair pair = MakeShiftedPair(32, 24, 3, 2, -1);
  const ImageF wc = FilledImage(32, 24, 1.0f);
  const ImageF wg = FilledImage(32, 24, 1.0f);
  const ImageF ws = FilledImage(32, 24, 5.0f);
  struct Case {
    bool alt;
    int ua, ub, va, vb;
  };
  const Case cases[] = {{false, -3, 3, -3, 3}, {true, -3, 3, -3, 3}, {false, -10, 9, -10, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alt ? "alt " : "") + std::to_string(c.ub - c.ua + 1));
    ImageF u, v;
    testing::internal::CaptureStdout();
    const bool ok =
        c.alt ? FuseStoredProposalsGridAlt(pair.frame1, pair.frame2, u, v, c.ua, c.ub, 1.0, c.va,
                                           c.vb, 1.0, wc, wg, ws, 0, 0, 0, nullptr)
              : FuseStoredProposalsGrid(pair.frame1, pair.frame2, u, v, c.ua, c.ub, 1.0, c.va, c.vb,
                                        1.0, 1.0, 1.0, 5.0, 0, 0, 0, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_GT(ShareExact(u, v, 2, -1), 0.9);
  }
  ImageF u, v;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FuseStoredProposalsGridAlt(pair.frame1, pair.frame2, u, v, 0, 1, 1.0, 0, 1, 1.0, wc,
                                          wg, FilledImage(8, 8, 1.0f), 0, 0, 0, nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("FuseStoredProposalsGridAlt: "),
            std::string::npos);
}

// ---- Occlusion filling --------------------------------------------------------------------------

TEST(FillOccludedFlow, LeavesTheFlowWhenNothingOrEverythingIsOccluded) {
  const ImageB frame = RandomTexture(6, 5, 3, 8);
  std::mt19937 rng(1);
  const ImageF u0 = RandomPicture(6, 5, rng, -2, 2);
  const ImageF v0 = RandomPicture(6, 5, rng, -2, 2);
  for (float occluded : {0.0f, 1.0f}) {
    ImageF u = u0.Clone(), v = v0.Clone();
    const ImageF old_u = u;
    const ImageF mask = FilledImage(6, 5, occluded);
    ASSERT_TRUE(FillOccludedFlow(frame, u, v, mask));
    EXPECT_EQ(cv::norm(u.Mat(), u0.Mat(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(v.Mat(), v0.Mat(), cv::NORM_INF), 0.0);
    EXPECT_EQ(At(mask, 2, 2), occluded);
    EXPECT_NE(u.Mat().data, old_u.Mat().data);  // re-pointed
  }
}

// One row, flat grey: S1 (u = 0), four occluded pixels, S2 (u = 10). Stage one (t = 0.6): the
// first pass fills the two pixels next to a source (weight exp(-0.5) = 0.607 alone); the next
// pass fills the inner two from what the first pass filled and the sources two away
// (exp(-1) = 0.368 each), which alone would not have reached 0.6.
TEST(FillOccludedFlow, FillsFromTheBorderInwardsPassByPass) {
  const ImageB frame = FilledBytes(6, 1, 1, 90);
  ImageF u = FloatImageFromRows({{0, 50, 50, 50, 50, 10}});
  ImageF v = FloatImageFromRows({{1, 50, 50, 50, 50, -1}});
  const ImageF mask = FloatImageFromRows({{0, 1, 1, 1, 1, 0}});
  ASSERT_TRUE(FillOccludedFlow(frame, u, v, mask));
  const float k1 = static_cast<float>(std::exp(-0.5));
  const float k2 = static_cast<float>(std::exp(-1.0));
  // x = 2 sees x = 1 (filled, u 0, v 1) at 1, S1 at 2, x = 4 (filled, u 10, v -1) at 2.
  const float sum = k1 + k2 + k2;
  const float expected_u2 = (k1 * 0.0f + k2 * 0.0f + k2 * 10.0f) / sum;
  const float expected_v2 = (k1 * 1.0f + k2 * 1.0f + k2 * -1.0f) / sum;
  EXPECT_FLOAT_EQ(At(u, 1, 0), 0.0f);
  EXPECT_FLOAT_EQ(At(u, 4, 0), 10.0f);
  EXPECT_NEAR(At(u, 2, 0), expected_u2, 1e-5);
  EXPECT_NEAR(At(v, 2, 0), expected_v2, 1e-5);
  EXPECT_NEAR(At(u, 3, 0), 10.0f - expected_u2, 1e-5);
}

// A wide occluded region fills completely; a grey edge weakens the sources across it; a lone
// diagonal source (weight exp(-0.5 sqrt 2) = 0.49) still fills in the second stage.
TEST(FillOccludedFlow, FillsWideRegionsAndWeighsByGrey) {
  {
    const ImageB frame = FilledBytes(20, 12, 3, 128);
    ImageF u = FilledImage(20, 12, 3.0f), v = FilledImage(20, 12, -2.0f);
    ImageF mask = FilledImage(20, 12, 0.0f);
    mask.Mat()(cv::Rect(4, 2, 14, 9)).setTo(1.0f);
    u.Mat()(cv::Rect(4, 2, 14, 9)).setTo(99.0f);
    ASSERT_TRUE(FillOccludedFlow(frame, u, v, mask));
    EXPECT_NEAR(cv::norm(u.Mat() - 3.0f, cv::NORM_INF), 0.0, 1e-5);
    EXPECT_NEAR(cv::norm(v.Mat() + 2.0f, cv::NORM_INF), 0.0, 1e-5);
  }
  {
    // x = 1 occluded with grey 0; sources x = 0 (grey 0, u 1) and x = 2 (grey 255, u 9).
    const ImageB frame = MakeFrame(3, 1, 1, [](int x, int, int) { return x == 2 ? 255 : 0; });
    ImageF u = FloatImageFromRows({{1, 0, 9}}), v = FilledImage(3, 1, 0.0f);
    ASSERT_TRUE(FillOccludedFlow(frame, u, v, FloatImageFromRows({{0, 1, 0}})));
    const float far = std::exp(-255.0f / 255.0f / 0.1f);
    EXPECT_NEAR(At(u, 1, 0), (1.0f + 9.0f * far) / (1.0f + far), 1e-5);
  }
  {
    // (1, 1) reaches its only source (0, 0) of the same grey diagonally; the two others differ
    // from it by 255 in grey and never gather a weight of 0.001.
    const ImageB frame = MakeFrame(2, 2, 1, [](int x, int y, int) { return x + y == 1 ? 255 : 0; });
    ImageF u = FloatImageFromRows({{5, 0}, {0, 0}}), v = FilledImage(2, 2, 0.0f);
    ASSERT_TRUE(FillOccludedFlow(frame, u, v, FloatImageFromRows({{0, 2}, {2, 1}})));
    EXPECT_FLOAT_EQ(At(u, 1, 1), 5.0f);
    EXPECT_EQ(At(u, 1, 0), 0.0f);
    EXPECT_EQ(At(u, 0, 1), 0.0f);
  }
  ImageF u = FilledImage(3, 3, 0.0f), v = FilledImage(3, 3, 0.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FillOccludedFlow(FilledBytes(4, 3, 1, 0), u, v, FilledImage(4, 3, 0.0f)));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("FillOccludedFlow: "), std::string::npos);
}

// ---- Occlusion-aware labelling -----------------------------------------------------------------

// The proposal moves column 0 onto column 1 and keeps the rest: column 0 receives nothing
// (label 1), column 1 two units and the others one (label 0). With occlusion off every label
// is 0.
TEST(FuseFlowWithProposalOcclusionAware, LabelsTheHolesOfTheForwardSplat) {
  const ImageB frame = FilledBytes(5, 3, 1, 0);
  const ImageF zero = FilledImage(5, 3, 0.0f);
  ImageF pu = FilledImage(5, 3, 0.0f);
  for (int y = 0; y < 3; ++y) pu.Mat().at<float>(y, 0) = 1.0f;
  ImageF labels;
  ASSERT_TRUE(FuseFlowWithProposalOcclusionAware(frame, frame, zero, zero, pu, zero, labels, 1, 0,
                                                 0, 0, 0));
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(At(labels, 0, y), 1.0f);
    for (int x = 1; x < 5; ++x) EXPECT_EQ(At(labels, x, y), 0.0f) << x;
  }
  ASSERT_TRUE(FuseFlowWithProposalOcclusionAware(frame, frame, zero, zero, pu, zero, labels, 0, 0,
                                                 0, 0, 0));
  EXPECT_EQ(cv::countNonZero(labels.Mat()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FuseFlowWithProposalOcclusionAware(frame, frame, zero, zero, FilledImage(4, 3, 0),
                                                  zero, labels, 1, 0, 0, 0, 0));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("FuseFlowWithProposalOcclusionAware: "),
            std::string::npos);
}

}  // namespace
