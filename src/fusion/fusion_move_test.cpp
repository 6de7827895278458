#include "fusion/fusion_move.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fusion/fusion_test_fixtures.h"
#include "testing/fixtures.h"
#include "variational/level_setup.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }
void Set(ImageF& img, int x, int y, float value) { img.Mat().at<float>(y, x) = value; }

ImageF Random(int w, int h, float lo, float hi, cv::RNG& rng) {
  ImageF img(w, h);
  rng.fill(img.Mat(), cv::RNG::UNIFORM, lo, hi);
  return img;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Which pixels of the fused flow hold the proposal's vector (bit for bit), where the proposal
// differs from the start; -1 where the fused vector is neither the start's nor the proposal's.
std::vector<int> FusedLabels(const ImageF& u0, const ImageF& v0, const ImageF& pu, const ImageF& pv,
                             const ImageF& u, const ImageF& v) {
  std::vector<int> labels;
  for (int y = 0; y < u.Height(); ++y) {
    for (int x = 0; x < u.Width(); ++x) {
      const bool is_start =
          SameBits(At(u, x, y), At(u0, x, y)) && SameBits(At(v, x, y), At(v0, x, y));
      const bool is_proposal =
          SameBits(At(u, x, y), At(pu, x, y)) && SameBits(At(v, x, y), At(pv, x, y));
      labels.push_back(is_proposal ? 1 : (is_start ? 0 : -1));
    }
  }
  return labels;
}

// The six fusion moves behind one signature, for tables of cases. Scalar-weight moves read the
// weights at (0, 0); their cost maps come from the raw frames at frame size, switch off.
struct MoveCase {
  const char* name;
  bool image_weights;
  int (*run)(const ShiftedPair& pair, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
             const ImageF& wc, const ImageF& wg, const ImageF& ws, int edge_aware);
  // Colour and gradient cost maps the move prices a flow with.
  void (*costs)(const ShiftedPair& pair, const ImageF& fu, const ImageF& fv, ImageF& cc,
                ImageF& cg);
};

void SetCosts(const ShiftedPair& pair, const ImageF& fu, const ImageF& fv, ImageF& cc, ImageF& cg) {
  ImageF s(pair.w, pair.h);
  ComputeCandidateCostMaps(pair.frame1, pair.frame2, fu, fv, pair.set, cc, cg, s, 0);
}
void ImageCosts(const ShiftedPair& pair, const ImageF& fu, const ImageF& fv, ImageF& cc,
                ImageF& cg) {
  ImageF s(pair.w, pair.h);
  ComputeCandidateCostMapsFromImages(pair.frame1, pair.frame2, fu, fv, cc, cg, s, 0, 0);
}

const MoveCase kMoves[] = {
    {"FuseFlowWithProposal", true,
     [](const ShiftedPair& p, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        const ImageF& wc, const ImageF& wg, const ImageF& ws, int edge) {
       return FuseFlowWithProposal(p.frame1, p.frame2, p.set, u, v, pu, pv, wc, wg, ws, edge, 0);
     },
     SetCosts},
    {"FuseFlowWithProposalImageCosts", true,
     [](const ShiftedPair& p, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        const ImageF& wc, const ImageF& wg, const ImageF& ws, int edge) {
       return FuseFlowWithProposalImageCosts(p.frame1, p.frame2, u, v, pu, pv, wc, wg, ws, edge, 0,
                                             0);
     },
     ImageCosts},
    {"FuseFlowWithProposalMaskedCosts", true,
     [](const ShiftedPair& p, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        const ImageF& wc, const ImageF& wg, const ImageF& ws, int edge) {
       const ImageF mask = FilledImage(p.w, p.h, 1.0f);
       return FuseFlowWithProposalMaskedCosts(p.frame1, p.frame2, mask, u, v, pu, pv, wc, wg, ws,
                                              edge, 0, 0);
     },
     ImageCosts},
    {"FuseFlowWithProposalInlinePenalty", false,
     [](const ShiftedPair& p, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        const ImageF& wc, const ImageF& wg, const ImageF& ws, int edge) {
       return FuseFlowWithProposalInlinePenalty(p.frame1, p.frame2, u, v, pu, pv, At(wc, 0, 0),
                                                At(wg, 0, 0), At(ws, 0, 0), edge);
     },
     ImageCosts},
    {"FuseFlowWithProposalL2", false,
     [](const ShiftedPair& p, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        const ImageF& wc, const ImageF& wg, const ImageF& ws, int edge) {
       return FuseFlowWithProposalL2(p.frame1, p.frame2, u, v, pu, pv, At(wc, 0, 0), At(wg, 0, 0),
                                     At(ws, 0, 0), edge);
     },
     ImageCosts},
    {"FuseFlowWithProposalTraced", false,
     [](const ShiftedPair& p, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        const ImageF& wc, const ImageF& wg, const ImageF& ws, int edge) {
       return FuseFlowWithProposalTraced(p.frame1, p.frame2, u, v, pu, pv, At(wc, 0, 0),
                                         At(wg, 0, 0), At(ws, 0, 0), edge);
     },
     ImageCosts},
};

// --- Without smoothness every pixel takes its cheaper vector -------------------------------------

TEST(FusionMoveTest, ZeroSmoothnessWeightTakesTheSmallerUnaryPerPixel) {
  const ShiftedPair pair(40, 30, 3, -2);
  cv::RNG rng(5);
  for (const MoveCase& move : kMoves) {
    for (int edge_aware : {0, 1}) {
      SCOPED_TRACE(std::string(move.name) + " edge_aware " + std::to_string(edge_aware));
      // Random vectors near the true (3, -2) for both flows, so each wins at some pixels.
      const ImageF u0 = Random(pair.w, pair.h, 1.0f, 5.0f, rng);
      const ImageF v0 = Random(pair.w, pair.h, -4.0f, 0.0f, rng);
      const ImageF pu = Random(pair.w, pair.h, 1.0f, 5.0f, rng);
      const ImageF pv = Random(pair.w, pair.h, -4.0f, 0.0f, rng);
      const ImageF wc = move.image_weights ? Random(pair.w, pair.h, 0.2f, 1.0f, rng)
                                           : FilledImage(pair.w, pair.h, 0.6f);
      const ImageF wg = move.image_weights ? Random(pair.w, pair.h, 0.2f, 1.0f, rng)
                                           : FilledImage(pair.w, pair.h, 0.3f);
      const ImageF ws = FilledImage(pair.w, pair.h, 0.0f);

      ImageF cc0(pair.w, pair.h), cg0(pair.w, pair.h), cc1(pair.w, pair.h), cg1(pair.w, pair.h);
      move.costs(pair, u0, v0, cc0, cg0);
      move.costs(pair, pu, pv, cc1, cg1);

      ImageF u = u0.Clone(), v = v0.Clone();
      testing::internal::CaptureStdout();
      const int result = move.run(pair, u, v, pu, pv, wc, wg, ws, edge_aware);
      testing::internal::GetCapturedStdout();

      const std::vector<int> labels = FusedLabels(u0, v0, pu, pv, u, v);
      int taken = 0, wrong = 0;
      for (int y = 0; y < pair.h; ++y) {
        for (int x = 0; x < pair.w; ++x) {
          const float d0 = At(cc0, x, y) * At(wc, x, y) + At(cg0, x, y) * At(wg, x, y);
          const float d1 = At(cc1, x, y) * At(wc, x, y) + At(cg1, x, y) * At(wg, x, y);
          const int label = labels[y * pair.w + x];
          taken += label == 1;
          if (label < 0 || (d1 < d0 && label != 1) || (d1 > d0 && label != 0)) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_GT(taken, pair.w * pair.h / 5);
      EXPECT_LT(taken, pair.w * pair.h * 4 / 5);
      EXPECT_EQ(result, 1);
    }
  }
}

// --- The pairwise structure against a brute-force minimum ----------------------------------------

// The energy of a move written out as a reference: unary costs and, for every ordered pair of
// neighbours (p, q), the four costs g(p) * phi(|f_a(p) - f_b(q)| / d), in double.
struct PairModel {
  int neighbours;             // 8 or 4
  float (*weight)(float ws);  // g before the edge factor
  float (*cost)(float length);
};

struct ReferenceEnergy {
  struct Term {
    int p, q;
    double e[2][2];
  };
  std::vector<double> d0, d1;
  std::vector<Term> terms;

  double Of(const std::vector<int>& labels) const {
    double energy = 0.0;
    for (size_t p = 0; p < labels.size(); ++p) energy += labels[p] ? d1[p] : d0[p];
    for (const Term& t : terms) energy += t.e[labels[t.p]][labels[t.q]];
    return energy;
  }
};

ReferenceEnergy MakeReference(const PairModel& model, int w, int h, const ImageF& d0,
                              const ImageF& d1, const ImageF f[2][2], const ImageF& g) {
  static const int dx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
  static const int dy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
  ReferenceEnergy ref;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      ref.d0.push_back(At(d0, x, y));
      ref.d1.push_back(At(d1, x, y));
      for (int k = 0; k < model.neighbours; ++k) {
        const int qx = x + dx[k], qy = y + dy[k];
        if (qx < 0 || qx >= w || qy < 0 || qy >= h) continue;
        ReferenceEnergy::Term t{y * w + x, qy * w + qx, {}};
        for (int a = 0; a < 2; ++a) {
          for (int b = 0; b < 2; ++b) {
            const double du = At(f[a][0], x, y) - At(f[b][0], qx, qy);
            const double dv = At(f[a][1], x, y) - At(f[b][1], qx, qy);
            const double d = k >= 4 ? std::sqrt(2.0) : 1.0;
            t.e[a][b] =
                At(g, x, y) * model.cost(static_cast<float>(std::sqrt(du * du + dv * dv) / d));
          }
        }
        ref.terms.push_back(t);
      }
    }
  }
  return ref;
}

TEST(FusionMoveTest, SubmodularMovesReachTheBruteForceMinimum) {
  // From a zero current flow every pair term is submodular (phi3 and the capped length are
  // subadditive), so the solver labels every node and the fused flow must be a global minimiser
  // of the move's energy: eight neighbours with g = ws / K and diagonals divided by sqrt 2 for
  // the main move, four neighbours with g = ws / 2 for the scalar ones. The smoothness weight is
  // swept over a range so that the answer passes through its transitions, where a wrong weight,
  // neighbourhood or pair cost would show.
  const PairModel kEight{
      8, [](float ws) { return ws / static_cast<float>(2.0 * (1.0 + 1.0 / std::sqrt(2.0))); },
      [](float d) { return RobustPenalty(d, 3.0f); }};
  const PairModel kFourRobust{4, [](float ws) { return ws / 2.0f; },
                              [](float d) { return RobustPenalty(d, 3.0f); }};
  const PairModel kFourCapped{4, [](float ws) { return ws / 2.0f; },
                              [](float d) { return std::min(d, 1e9f); }};
  struct Case {
    int move;  // index into kMoves
    const PairModel* model;
  };
  const Case cases[] = {{0, &kEight}, {1, &kEight}, {3, &kFourRobust}, {4, &kFourCapped}};
  std::vector<float> scales;
  for (float scale = 0.05f; scale < 4.0f; scale *= 1.3f) scales.push_back(scale);

  const int w = 4, h = 3, n = w * h;
  for (const Case& c : cases) {
    const MoveCase& move = kMoves[c.move];
    int pair_decided = 0;
    for (int seed = 0; seed < 10; ++seed) {
      const int edge_aware = seed % 2;
      const ShiftedPair pair(w, h, 1, 0, 3, 100 + seed);
      cv::RNG rng(seed);
      const ImageF zero = FilledImage(w, h, 0.0f);
      const ImageF pu = Random(w, h, -2.5f, 2.5f, rng);
      const ImageF pv = Random(w, h, -2.5f, 2.5f, rng);
      const ImageF wc =
          move.image_weights ? Random(w, h, 0.0f, 0.05f, rng) : FilledImage(w, h, 0.03f);
      const ImageF wg =
          move.image_weights ? Random(w, h, 0.0f, 0.05f, rng) : FilledImage(w, h, 0.02f);
      const ImageF ws_shape =
          move.image_weights ? Random(w, h, 0.5f, 2.0f, rng) : FilledImage(w, h, 1.0f);
      ImageF cc0(w, h), cg0(w, h), cc1(w, h), cg1(w, h), d0(w, h), d1(w, h), edge(w, h);
      move.costs(pair, zero, zero, cc0, cg0);
      move.costs(pair, pu, pv, cc1, cg1);
      ComputeEdgeWeights(pair.frame1, edge);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          Set(d0, x, y, At(cc0, x, y) * At(wc, x, y) + At(cg0, x, y) * At(wg, x, y));
          Set(d1, x, y, At(cc1, x, y) * At(wc, x, y) + At(cg1, x, y) * At(wg, x, y));
        }
      }
      const ImageF flows[2][2] = {{zero, zero}, {pu, pv}};

      for (float scale : scales) {
        SCOPED_TRACE(std::string(move.name) + " seed " + std::to_string(seed) + " scale " +
                     std::to_string(scale));
        const ImageF ws = ws_shape.Clone();
        ws.Mat() *= scale;
        ImageF g(w, h);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            const float gw = c.model->weight(At(ws, x, y));
            Set(g, x, y, edge_aware ? gw * At(edge, x, y) : gw);
          }
        }
        const ReferenceEnergy ref = MakeReference(*c.model, w, h, d0, d1, flows, g);
        double best = std::numeric_limits<double>::infinity();
        int best_mask = 0;
        std::vector<int> labels(n);
        for (int mask = 0; mask < (1 << n); ++mask) {
          for (int p = 0; p < n; ++p) labels[p] = (mask >> p) & 1;
          const double e = ref.Of(labels);
          if (e < best) best = e, best_mask = mask;
        }
        for (int p = 0; p < n; ++p) {
          if (((best_mask >> p) & 1) != (ref.d1[p] < ref.d0[p] ? 1 : 0)) {
            ++pair_decided;
            break;
          }
        }

        ImageF u = zero.Clone(), v = zero.Clone();
        testing::internal::CaptureStdout();
        move.run(pair, u, v, pu, pv, wc, wg, ws, edge_aware);
        testing::internal::GetCapturedStdout();
        const std::vector<int> fused = FusedLabels(zero, zero, pu, pv, u, v);
        for (int label : fused) ASSERT_GE(label, 0);
        EXPECT_NEAR(ref.Of(fused), best, 1e-5 * (1.0 + std::fabs(best)));
      }
    }
    // The fixture tests the pair terms only where they change the answer.
    EXPECT_GT(pair_decided, 16) << move.name;
  }
}

// --- Unlabelled nodes follow the whole-flow comparison -------------------------------------------

TEST(FusionMoveTest, UnlabelledNodesTakeTheFallbackLabel) {
  // Flat frames: every data cost is 0. At A = (3, 3), B = (4, 3), C = (3, 4) the current vectors
  // point 120 degrees apart and the proposal negates them, so every pair of the triangle (two
  // axial pairs and the diagonal B-C) prefers its two ends to disagree, which three nodes cannot
  // all do. The energy is the same under a global flip, and the solver can decide none of the
  // three. Every other vector is 0 in both flows, and every target stays inside the frame.
  const int w = 8, h = 8;
  cv::Mat flat(h, w, CV_8UC3, cv::Scalar(90, 120, 150));
  ImageB frame;
  frame.Attach(flat);
  SolverParams params;
  DataTermRecord record;
  DerivativeSet set;
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 0, params, set, record));
  const float s = 2.0f * std::sqrt(3.0f) / 2.0f;
  const float tri[3][2] = {{2.0f, 0.0f}, {-1.0f, s}, {-1.0f, -s}};
  const int tri_x[3] = {3, 4, 3}, tri_y[3] = {3, 3, 4};
  ImageF u0(w, h), v0(w, h), pu(w, h), pv(w, h);
  for (int k = 0; k < 3; ++k) {
    Set(u0, tri_x[k], tri_y[k], tri[k][0]);
    Set(v0, tri_x[k], tri_y[k], tri[k][1]);
    Set(pu, tri_x[k], tri_y[k], -tri[k][0]);
    Set(pv, tri_x[k], tri_y[k], -tri[k][1]);
  }
  const ImageF ones = FilledImage(w, h, 1.0f);

  // T1 equals T0 exactly (negated flows have the same smoothness): fallback 1, the proposal.
  {
    ImageF u = u0.Clone(), v = v0.Clone();
    FuseFlowWithProposal(frame, frame, set, u, v, pu, pv, ones, ones, ones, 0, 1);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(At(u, tri_x[k], tri_y[k]), -tri[k][0]) << k;
      EXPECT_EQ(At(v, tri_x[k], tri_y[k]), -tri[k][1]) << k;
    }
  }
  // A proposal vector at the far corner that leaves the frame costs 10 + 10 there (the
  // out-of-frame switch reaches the cost maps), so T1 > T0: fallback 0, the triangle keeps its
  // vectors; the corner itself is decided by its unary costs and keeps 0.
  {
    Set(pu, 7, 7, -50.0f);
    ImageF u = u0.Clone(), v = v0.Clone();
    FuseFlowWithProposal(frame, frame, set, u, v, pu, pv, ones, ones, ones, 0, 1);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(At(u, tri_x[k], tri_y[k]), tri[k][0]) << k;
      EXPECT_EQ(At(v, tri_x[k], tri_y[k]), tri[k][1]) << k;
    }
    EXPECT_EQ(At(u, 7, 7), 0.0f);
  }
}

// --- Real structure ---------------------------------------------------------------------------

TEST(FusionMoveTest, TrueTranslationIsSelectedAlmostEverywhere) {
  const int dx = 3, dy = -2;
  const ShiftedPair pair(64, 48, dx, dy);
  const ImageF pu = FilledImage(pair.w, pair.h, dx);
  const ImageF pv = FilledImage(pair.w, pair.h, dy);
  const ImageF wc = FilledImage(pair.w, pair.h, 1.0f);
  const ImageF wg = FilledImage(pair.w, pair.h, 1.0f);
  const ImageF ws = FilledImage(pair.w, pair.h, 2.0f);
  for (const MoveCase& move : kMoves) {
    SCOPED_TRACE(move.name);
    std::string printed_by_edge[3];
    ImageF fused_by_edge[3];
    for (int edge_aware : {0, 1, 2}) {
      ImageF u(pair.w, pair.h), v(pair.w, pair.h);
      testing::internal::CaptureStdout();
      const int result = move.run(pair, u, v, pu, pv, wc, wg, ws, edge_aware);
      printed_by_edge[edge_aware] = testing::internal::GetCapturedStdout();
      EXPECT_EQ(result, 1);
      int taken = 0;
      for (int y = 0; y < pair.h; ++y) {
        for (int x = 0; x < pair.w; ++x) taken += At(u, x, y) == dx && At(v, x, y) == dy;
      }
      EXPECT_GT(taken, pair.w * pair.h * 97 / 100) << "edge_aware " << edge_aware;
      fused_by_edge[edge_aware] = u;
    }
    // Only edge_aware == 1 switches the edge factor on: 2 behaves like 0.
    EXPECT_EQ(cv::norm(fused_by_edge[0].Mat(), fused_by_edge[2].Mat(), cv::NORM_INF), 0.0);
    EXPECT_EQ(printed_by_edge[0], printed_by_edge[2]);

    // The L2 and traced moves print the two totals (the proposal is far cheaper), the traced
    // one also the result; the others print nothing.
    const std::string& out = printed_by_edge[0];
    const std::string name = move.name;
    if (name == "FuseFlowWithProposalL2" || name == "FuseFlowWithProposalTraced") {
      std::istringstream lines(out);
      std::string line0, line1, line2;
      std::getline(lines, line0);
      std::getline(lines, line1);
      const std::string p0 = "Binary Fuse Proposal 0: ", p1 = "Binary Fuse Proposal 1: ";
      ASSERT_EQ(line0.compare(0, p0.size(), p0), 0) << out;
      ASSERT_EQ(line1.compare(0, p1.size(), p1), 0) << out;
      EXPECT_GT(std::stod(line0.substr(p0.size())), std::stod(line1.substr(p1.size())));
      if (name == "FuseFlowWithProposalTraced") {
        std::getline(lines, line2);
        EXPECT_EQ(line2, "Modified Flag: 1");
      }
      EXPECT_FALSE(std::getline(lines, line2)) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(FusionMoveTest, ProposalSharingTheCurrentFlowLeavesItUnchanged) {
  const ShiftedPair pair(24, 20, 1, 1);
  cv::RNG rng(3);
  ImageF u = Random(pair.w, pair.h, -2.0f, 2.0f, rng);
  ImageF v = Random(pair.w, pair.h, -2.0f, 2.0f, rng);
  const ImageF u0 = u.Clone(), v0 = v.Clone();
  const ImageF ones = FilledImage(pair.w, pair.h, 1.0f);
  const ImageF pu = u, pv = v;  // shares the pictures, as the estimator's last candidate does
  FuseFlowWithProposal(pair.frame1, pair.frame2, pair.set, u, v, pu, pv, ones, ones, ones, 1, 0);
  EXPECT_EQ(cv::norm(u.Mat(), u0.Mat(), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(v.Mat(), v0.Mat(), cv::NORM_INF), 0.0);
}

// --- A workspace shared by a series of moves --------------------------------------------------

// One level's inputs for the workspace test: a frame pair with its channel set, per-pixel weights
// and a mask that switches the out-of-frame rule on in its left half.
struct LevelInputs {
  LevelInputs(int w, int h, int dx, int dy, cv::RNG& rng)
      : pair(w, h, dx, dy),
        wc(Random(w, h, 0.5f, 1.0f, rng)),
        wg(Random(w, h, 0.5f, 1.0f, rng)),
        ws(Random(w, h, 1.0f, 3.0f, rng)),
        mask(w, h) {
    mask.Mat()(cv::Rect(0, 0, w / 2, h)).setTo(1.0f);
  }
  ShiftedPair pair;
  ImageF wc, wg, ws, mask;
};

struct WorkspaceCase {
  const char* name;
  int (*run)(const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
             FusionMoveWorkspace* workspace);
};

const WorkspaceCase kWorkspaceMoves[] = {
    {"main",
     [](const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        FusionMoveWorkspace* work) {
       return FuseFlowWithProposal(in.pair.frame1, in.pair.frame2, in.pair.set, u, v, pu, pv, in.wc,
                                   in.wg, in.ws, 1, 0, work);
     }},
    {"main, out of frame",
     [](const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        FusionMoveWorkspace* work) {
       return FuseFlowWithProposal(in.pair.frame1, in.pair.frame2, in.pair.set, u, v, pu, pv, in.wc,
                                   in.wg, in.ws, 0, 1, work);
     }},
    {"image costs",
     [](const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        FusionMoveWorkspace* work) {
       return FuseFlowWithProposalImageCosts(in.pair.frame1, in.pair.frame2, u, v, pu, pv, in.wc,
                                             in.wg, in.ws, 1, 0, 1, work);
     }},
    {"image costs, doubled",
     [](const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        FusionMoveWorkspace* work) {
       return FuseFlowWithProposalImageCosts(in.pair.frame1, in.pair.frame2, u, v, pu, pv, in.wc,
                                             in.wg, in.ws, 0, 1, 0, work);
     }},
    {"masked costs",
     [](const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        FusionMoveWorkspace* work) {
       return FuseFlowWithProposalMaskedCosts(in.pair.frame1, in.pair.frame2, in.mask, u, v, pu, pv,
                                              in.wc, in.wg, in.ws, 1, 0, 1, work);
     }},
    {"inline penalty",
     [](const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        FusionMoveWorkspace* work) {
       return FuseFlowWithProposalInlinePenalty(in.pair.frame1, in.pair.frame2, u, v, pu, pv, 0.7f,
                                                0.4f, 2.0f, 1, work);
     }},
    {"L2",
     [](const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        FusionMoveWorkspace* work) {
       return FuseFlowWithProposalL2(in.pair.frame1, in.pair.frame2, u, v, pu, pv, 0.7f, 0.4f, 0.5f,
                                     0, work);
     }},
    {"traced",
     [](const LevelInputs& in, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
        FusionMoveWorkspace* work) {
       return FuseFlowWithProposalTraced(in.pair.frame1, in.pair.frame2, u, v, pu, pv, 0.7f, 0.4f,
                                         2.0f, 1, work);
     }},
};

TEST(FusionMoveTest, AWorkspaceGivesTheFlowsOfMovesWithoutOne) {
  // A series of moves through one workspace must end, move by move, with the flows, results and
  // printed lines of the same moves made without one: across a change of level, a proposal that
  // shares the current flow, unknown vectors, targets outside the frame, and a flow that the
  // caller changes between two moves (the colour and gradient maps the workspace kept then belong
  // to another flow). The moves with the workspace are told the next step's proposal ahead; the
  // largest level has the size at which a move prices it during its solve, and there the
  // announced proposal is changed before its move at step 3, and at step 4 it is the current flow
  // the announcing move changes.
  cv::RNG rng(17);
  const LevelInputs levels[] = {LevelInputs(36, 28, 3, -2, rng), LevelInputs(52, 40, -4, 2, rng),
                                LevelInputs(160, 112, 2, 3, rng)};
  for (const WorkspaceCase& move : kWorkspaceMoves) {
    SCOPED_TRACE(move.name);
    FusionMoveWorkspace workspace;
    for (const LevelInputs& level : levels) {
      const int w = level.pair.w, h = level.pair.h;
      ImageF flows[2][2];  // [with workspace][u or v]
      flows[0][0] = Random(w, h, -6.0f, 6.0f, rng);
      flows[0][1] = Random(w, h, -6.0f, 6.0f, rng);
      Set(flows[0][0], 2, 3, 1000.0f);  // unknown
      flows[1][0] = flows[0][0].Clone();
      flows[1][1] = flows[0][1].Clone();
      constexpr int kSteps = 6;
      ImageF proposals[kSteps][2];
      for (int step = 0; step < kSteps; ++step) {
        ImageF& pu = proposals[step][0];
        ImageF& pv = proposals[step][1];
        pu = Random(w, h, -6.0f, 6.0f, rng);
        pv = Random(w, h, -6.0f, 6.0f, rng);
        if (step == 1) {
          pu = FilledImage(w, h, static_cast<float>(-level.pair.w / 3));  // mostly outside
          pv = FilledImage(w, h, 0.5f);
        }
        Set(pv, 5, 1, kNaN);
      }
      for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE("level " + std::to_string(w) + " step " + std::to_string(step));
        const ImageF& pu = proposals[step][0];
        const ImageF& pv = proposals[step][1];
        if (step == 3) {
          // The caller changes one vector of the current flow between two moves, and one of the
          // proposal announced by the move before.
          Set(flows[0][0], w / 2, h / 2, 0.25f);
          Set(flows[1][0], w / 2, h / 2, 0.25f);
          Set(proposals[step][0], w / 3, h / 3, -0.5f);
        }
        int results[2];
        std::string printed[2];
        for (int with = 0; with < 2; ++with) {
          // Step 4 offers the current flow itself.
          const ImageF& ppu = step == 4 ? flows[with][0] : pu;
          const ImageF& ppv = step == 4 ? flows[with][1] : pv;
          if (with && step + 1 < kSteps) {
            const int next = step + 1;
            workspace.AnnounceProposal(next == 4 ? flows[1][0] : proposals[next][0],
                                       next == 4 ? flows[1][1] : proposals[next][1]);
          }
          testing::internal::CaptureStdout();
          results[with] = move.run(level, flows[with][0], flows[with][1], ppu, ppv,
                                   with ? &workspace : nullptr);
          printed[with] = testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(printed[0], printed[1]);
        for (int c = 0; c < 2; ++c) {
          const cv::Mat& a = flows[0][c].Mat();
          const cv::Mat& b = flows[1][c].Mat();
          ASSERT_EQ(std::memcmp(a.data, b.data, a.total() * a.elemSize()), 0);
        }
      }
    }
  }
}

// --- Damaged flows and arguments outside the contract --------------------------------------------

TEST(FusionMoveTest, NanAndHugeVectorsNeverIndexMemory) {
  const ShiftedPair pair(32, 24, 2, 1);
  const float damaged[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 999.0f, 1000.0f, -5000.0f};
  cv::RNG rng(9);
  ImageF u0 = Random(pair.w, pair.h, -1.0f, 3.0f, rng);
  ImageF v0 = Random(pair.w, pair.h, -1.0f, 3.0f, rng);
  ImageF pu = FilledImage(pair.w, pair.h, 2.0f);
  ImageF pv = FilledImage(pair.w, pair.h, 1.0f);
  int k = 0;
  for (int y = 0; y < pair.h; y += 3) {
    for (int x = (y / 3) % 2; x < pair.w; x += 2, ++k) {
      const float value = damaged[k % 8];
      ImageF& target = (k % 4 == 0) ? u0 : (k % 4 == 1) ? v0 : (k % 4 == 2) ? pu : pv;
      Set(target, x, y, value);
    }
  }
  const ImageF ones = FilledImage(pair.w, pair.h, 1.0f);
  for (const MoveCase& move : kMoves) {
    for (int edge_aware : {0, 1}) {
      SCOPED_TRACE(move.name);
      ImageF u = u0.Clone(), v = v0.Clone();
      testing::internal::CaptureStdout();
      move.run(pair, u, v, pu, pv, ones, ones, ones, edge_aware);
      testing::internal::GetCapturedStdout();
      // Every fused vector is whole: the current one or the proposal's.
      for (int label : FusedLabels(u0, v0, pu, pv, u, v)) ASSERT_GE(label, 0);
    }
  }
}

TEST(FusionMoveTest, ArgumentsOutsideTheContractAreRejected) {
  const ShiftedPair pair(16, 12, 1, 0);
  const ShiftedPair other(15, 12, 1, 0);
  const ImageF ones = FilledImage(pair.w, pair.h, 1.0f);
  const ImageF small = FilledImage(pair.w - 1, pair.h, 1.0f);
  const ImageF two_channels(pair.w, pair.h, 2);
  const ImageF pu = FilledImage(pair.w, pair.h, 1.0f);
  const DerivativeSet empty_set;
  struct Case {
    const char* name;
    std::function<int(ImageF&, ImageF&)> run;
    const char* message;
  };
  const Case cases[] = {
      {"proposal of another size",
       [&](ImageF& u, ImageF& v) {
         return FuseFlowWithProposal(pair.frame1, pair.frame2, pair.set, u, v, small, pu, ones,
                                     ones, ones, 0, 0);
       },
       "FuseFlowWithProposal: the proposal"},
      {"weight of another size",
       [&](ImageF& u, ImageF& v) {
         return FuseFlowWithProposal(pair.frame1, pair.frame2, pair.set, u, v, pu, pu, ones, small,
                                     ones, 0, 0);
       },
       "FuseFlowWithProposal: the weight"},
      {"frames of another size",
       [&](ImageF& u, ImageF& v) {
         return FuseFlowWithProposalImageCosts(other.frame1, other.frame2, u, v, pu, pu, ones, ones,
                                               ones, 0, 0, 0);
       },
       "FuseFlowWithProposalImageCosts: the frames"},
      {"mask with two channels",
       [&](ImageF& u, ImageF& v) {
         return FuseFlowWithProposalMaskedCosts(pair.frame1, pair.frame2, two_channels, u, v, pu,
                                                pu, ones, ones, ones, 0, 0, 0);
       },
       "FuseFlowWithProposalMaskedCosts: the weight pictures and the mask"},
      {"channel set not prepared",
       [&](ImageF& u, ImageF& v) {
         return FuseFlowWithProposal(pair.frame1, pair.frame2, empty_set, u, v, pu, pu, ones, ones,
                                     ones, 0, 0);
       },
       "FuseFlowWithProposal: the channel set"},
      {"current flow of two sizes",
       [&](ImageF& u, ImageF& v) {
         ImageF short_v = FilledImage(pair.w, pair.h - 1, 0.0f);
         return FuseFlowWithProposalL2(pair.frame1, pair.frame2, u, short_v, pu, pu, 1, 1, 1, 0);
       },
       "FuseFlowWithProposalL2: the current flow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageF u = FilledImage(pair.w, pair.h, 0.0f), v = FilledImage(pair.w, pair.h, 0.0f);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.run(u, v), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(cv::countNonZero(u.Mat()), 0);
    EXPECT_EQ(cv::countNonZero(v.Mat()), 0);
  }
  // A flow without pixels adds no terms and returns 0 quietly.
  ImageF u, v;
  testing::internal::CaptureStderr();
  EXPECT_EQ(FuseFlowWithProposal(pair.frame1, pair.frame2, pair.set, u, v, pu, pu, ones, ones, ones,
                                 0, 0),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
