/*
 * Fuses optical-flow candidates by binary labelling and fills flow at occluded pixels. A pair
 * fusion turns a current flow, a proposal and their colour and gradient cost maps into a binary
 * energy: a weighted cost per pixel, and half the smoothness weight times the flow-difference
 * length per neighbour entry. QPBO or a max-flow cut solves it into a 0/1 label picture. The grid
 * drivers check frames and flow and count constant (u, v) proposals per axis. They then either
 * build, optionally refine and fuse all proposals at once, or walk a shuffled grid in blocks of at
 * most 256, overlaying proposals read from files and passing each block to a fuse callback whose
 * keep flag is forced to 1 after the first block. Entry checks report through Refuse before any
 * output picture is written.
 */
#include "fusion/fusion_experiments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/flow_file.h"
#include "foundation/flow_outputs.h"
#include "foundation/random.h"
#include "foundation/refusal.h"
#include "foundation/warping.h"
#include "fusion/fusion_sweeps.h"
#include "fusion/maxflow_layer.h"
#include "kits/qpbo/qpbo.h"
#include "variational/point_solve.h"
#include "variational/warping_iterations.h"

namespace {

// Largest number of proposals in one fused block of the stored-proposal drivers.
constexpr int kMaxBlockProposals = 256;

// Lets unique_ptr release the solver through QpboDestroy on every return path.
struct QpboDeleter {
  void operator()(Qpbo* qpbo) const { QpboDestroy(qpbo); }
};

bool IsFloatPicture(const ImageF& image, int w, int h) {
  return !image.Empty() && image.Width() == w && image.Height() == h && image.Channels() == 1 &&
         image.Depth() == CV_32F;
}

bool IsFrame(const ImageB& frame) {
  return !frame.Empty() && frame.Depth() == CV_8U &&
         (frame.Channels() == 1 || frame.Channels() == 3);
}

// Every picture one-channel float of the first one's size (the first non-empty as well).
bool SameSizeFloatPictures(std::initializer_list<const ImageF*> pictures) {
  // The list must hold at least one picture. The first one is also checked against itself, which
  // rejects a multi-channel or non-float first picture.
  const ImageF& first = **pictures.begin();
  if (first.Empty()) return false;
  for (const ImageF* picture : pictures) {
    if (!IsFloatPicture(*picture, first.Width(), first.Height())) return false;
  }
  return true;
}

// Zeroed label map of w x h.
void PrepareLabels(ImageF& labels, int w, int h) {
  // Zeroing after EnsureSize clears labels left from an earlier call on a reused picture.
  labels.EnsureSize(w, h);
  labels.Mat().setTo(0);
}

// Calls visit(p, q, x, y, xx, yy) for every pixel p = (x, y) and each of its neighbours
// q = (xx, yy) in the order left, right, above, below, as graph nodes y * w + x.
template <typename Visit>
void ForEachNeighbourEntry(int w, int h, Visit&& visit) {
  // Each unordered neighbour pair is visited twice, once from each end. An edge count of 4 * w * h
  // is therefore an upper bound on the entries.
  constexpr int kDx[4] = {-1, 1, 0, 0};
  constexpr int kDy[4] = {0, 0, -1, 1};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < 4; ++k) {
        const int xx = x + kDx[k];
        const int yy = y + kDy[k];
        if (xx < 0 || xx >= w || yy < 0 || yy >= h) continue;
        visit(y * w + x, yy * w + xx, x, y, xx, yy);
      }
    }
  }
}

// ---- Two-flow fusion -----------------------------------------------------------------------

enum class PairSolver { kQpbo, kGraphCut };

// g * |(au, av) - (bu, bv)|: the squared length is held as a float, the root and the product
// are taken in double and rounded once.
inline float PairCost(float g, float au, float av, float bu, float bv) {
  const float du = au - bu;
  const float dv = av - bv;
  const float squared = du * du + dv * dv;
  return static_cast<float>(g * std::sqrt(static_cast<double>(squared)));
}

// The energy of the pair fusion, handed out term by term: unary(p, D0, D1) once per pixel in
// row-major order, then pair(p, q, E00, E01, E10, E11) for every neighbour entry.
template <typename Unary, typename Pair>
void BuildPairFusionEnergy(const ImageF& u, const ImageF& v, const ImageF& pu, const ImageF& pv,
                           const ImageF& cc0, const ImageF& cg0, const ImageF& cc1,
                           const ImageF& cg1, float wc, float wg, float ws, Unary&& unary,
                           Pair&& pair) {
  // Label 0 is the current flow (u, v) with maps cc0 and cg0; label 1 is the proposal (pu, pv)
  // with cc1 and cg1. All unary calls come before any pair call, and the graph-cut builder relies
  // on that order.
  const int w = u.Width();
  const int h = u.Height();
  for (int y = 0; y < h; ++y) {
    const float* cc0_row = cc0.Row(y);
    const float* cg0_row = cg0.Row(y);
    const float* cc1_row = cc1.Row(y);
    const float* cg1_row = cg1.Row(y);
    for (int x = 0; x < w; ++x) {
      const float d0 = wg * cg0_row[x] + wc * cc0_row[x];
      const float d1 = wg * cg1_row[x] + wc * cc1_row[x];
      unary(y * w + x, d0, d1);
    }
  }
  // Each neighbour pair is emitted from both ends with a symmetric cost, so the two halves add up
  // to ws times the flow difference. For example, ws = 2 and a difference of (3, 4) give 1 * 5
  // twice, which is 10.
  const float g = ws * 0.5f;
  ForEachNeighbourEntry(w, h, [&](int p, int q, int x, int y, int xx, int yy) {
    const float u0 = u.Row(y)[x], v0 = v.Row(y)[x];
    const float u1 = pu.Row(y)[x], v1 = pv.Row(y)[x];
    const float uq0 = u.Row(yy)[xx], vq0 = v.Row(yy)[xx];
    const float uq1 = pu.Row(yy)[xx], vq1 = pv.Row(yy)[xx];
    pair(p, q, PairCost(g, u0, v0, uq0, vq0), PairCost(g, u0, v0, uq1, vq1),
         PairCost(g, u1, v1, uq0, vq0), PairCost(g, u1, v1, uq1, vq1));
  });
}

void SolvePairFusionQpbo(const ImageF& u, const ImageF& v, const ImageF& pu, const ImageF& pv,
                         const ImageF& cc0, const ImageF& cg0, const ImageF& cc1, const ImageF& cg1,
                         float wc, float wg, float ws, ImageF& labels) {
  const int w = u.Width();
  const int h = u.Height();
  std::unique_ptr<Qpbo, QpboDeleter> qpbo(QpboCreate(w * h, 4 * w * h, nullptr));
  QpboAddNode(qpbo.get(), w * h);
  BuildPairFusionEnergy(
      u, v, pu, pv, cc0, cg0, cc1, cg1, wc, wg, ws,
      [&](int p, float d0, float d1) { QpboAddUnaryTerm(qpbo.get(), p, d0, d1); },
      [&](int p, int q, float e00, float e01, float e10, float e11) {
        QpboAddPairwiseTerm(qpbo.get(), p, q, e00, e01, e10, e11);
      });
  QpboSolve(qpbo.get());
  // A pixel whose label QPBO leaves undecided returns a negative value; it is reported and falls
  // into label 1 by the test below.
  QpboComputeWeakPersistencies(qpbo.get());
  for (int y = 0; y < h; ++y) {
    float* row = labels.Row(y);
    for (int x = 0; x < w; ++x) {
      const int label = QpboGetLabel(qpbo.get(), y * w + x);
      if (label < 0) std::cout << "Unlabled Data!\n";
      row[x] = label == 0 ? 0.0f : 1.0f;
    }
  }
}

// Label 1 = source segment: a node's source capacity prices label 0, its sink capacity label 1,
// and an arc i -> j prices (x_i, x_j) = (1, 0). Each pair term
//   E(x_p, x_q) = E00 + (E10 - E00) x_p + (E11 - E10) x_q + lambda (1 - x_p) x_q,
//   lambda = E01 + E10 - E00 - E11,
// puts its linear parts on the label-1 prices of p and q and lambda on the arc q -> p. (Pricing
// the arc p -> q at E01 and q -> p at E10 instead, with nothing for equal labels, would charge
// each mixed pair the other mixed configuration's cost and drop E00 and E11 altogether.)
void SolvePairFusionGraphCut(const ImageF& u, const ImageF& v, const ImageF& pu, const ImageF& pv,
                             const ImageF& cc0, const ImageF& cg0, const ImageF& cc1,
                             const ImageF& cg1, float wc, float wg, float ws, ImageF& labels) {
  const int w = u.Width();
  const int h = u.Height();
  const int n = w * h;
  std::unique_ptr<MaxflowGraph, MaxflowDeleter> graph(MaxflowCreate(n, 4 * n));
  // Nodes are created in order, so node k is pixel (k % w, k / w), matching the y * w + x ids of
  // the energy builder.
  for (int k = 0; k < n; ++k) MaxflowAddNode(graph.get());
  // Label prices accumulated in double, handed to the graph once per node.
  std::vector<double> price0(n);
  std::vector<double> price1(n);
  BuildPairFusionEnergy(
      u, v, pu, pv, cc0, cg0, cc1, cg1, wc, wg, ws,
      [&](int p, float d0, float d1) {
        // These are plain assignments, not additions. They are correct only because every unary
        // call runs before any pair call adds to price1.
        price0[p] = d0;
        price1[p] = d1;
      },
      [&](int p, int q, float e00, float e01, float e10, float e11) {
        // Example: E00 = 0, E01 = 2, E10 = 3 and E11 = 1 add 3 to price1[p] and -2 to price1[q],
        // with lambda = 4. The formula then gives 0, 2, 3 and 1 for the four label pairs, and the
        // constant E00 is dropped.
        price1[p] += static_cast<double>(e10) - e00;
        price1[q] += static_cast<double>(e11) - e10;
        const double lambda = static_cast<double>(e01) + e10 - e00 - e11;
        // lambda < 0: not submodular, dropped (see the header). NaN fails the test as well.
        if (lambda > 0) MaxflowAddEdge(graph.get(), p, q, 0.0f, static_cast<float>(lambda));
      });
  for (int p = 0; p < n; ++p) {
    // Only the difference of the two prices matters to the cut; keep both non-negative.
    const double low = std::min(price0[p], price1[p]);
    MaxflowSetTerminalWeights(graph.get(), p, static_cast<float>(price0[p] - low),
                              static_cast<float>(price1[p] - low));
  }
  MaxflowRun(graph.get());
  for (int y = 0; y < h; ++y) {
    float* row = labels.Row(y);
    for (int x = 0; x < w; ++x) {
      const MaxflowSegment segment =
          MaxflowWhatSegment(graph.get(), y * w + x, MaxflowSegment::kSource);
      row[x] = segment == MaxflowSegment::kSource ? 1.0f : 0.0f;
    }
  }
}

bool FuseFlowPair(const char* caller, PairSolver solver, const ImageF& u, const ImageF& v,
                  const ImageF& pu, const ImageF& pv, const ImageF& cc0, const ImageF& cg0,
                  const ImageF& cc1, const ImageF& cg1, float wc, float wg, float ws,
                  ImageF& labels) {
  // The s0 and s1 pictures of the public wrappers are never passed here, so they are not checked.
  if (!SameSizeFloatPictures({&u, &v, &pu, &pv, &cc0, &cg0, &cc1, &cg1})) {
    return Refuse(caller,
                  "the two flows and their colour and gradient cost maps must be one-channel "
                  "float pictures of one size");
  }
  PrepareLabels(labels, u.Width(), u.Height());
  if (solver == PairSolver::kQpbo) {
    SolvePairFusionQpbo(u, v, pu, pv, cc0, cg0, cc1, cg1, wc, wg, ws, labels);
  } else {
    SolvePairFusionGraphCut(u, v, pu, pv, cc0, cg0, cc1, cg1, wc, wg, ws, labels);
  }
  return true;
}

// ---- Proposal grids ------------------------------------------------------------------------

// n = (int)(ceil((last - first) / step) + 1) for one axis; false after a message when the step
// is not > 0 or n is not in 1 .. kMaxGridProposals (tested in double before the conversion).
bool CountAxisProposals(const char* caller, const char* axis, int first, int last, double step,
                        int* count) {
  if (!(step > 0)) {
    std::ostringstream problem;
    problem << "the " << axis << " step must be greater than 0, not " << step;
    return Refuse(caller, problem.str());
  }
  // Example: first 0, last 10, step 3 gives ceil(10 / 3) + 1 = 5 proposals, valued 0, 3, 6, 9 and
  // 12 by the drivers. Reversed ranges give n <= 0 once the gap exceeds one step; a NaN n fails
  // both tests below it.
  const double n = std::ceil((last - static_cast<double>(first)) / step) + 1;
  if (!(n >= 1)) {
    return Refuse(caller, std::string("the ") + axis + " range " + std::to_string(first) + " .. " +
                              std::to_string(last) + " holds no proposal");
  }
  if (n > kMaxGridProposals) {
    return Refuse(caller, std::string("the ") + axis + " range makes more than " +
                              std::to_string(kMaxGridProposals) + " proposals");
  }
  *count = static_cast<int>(n);
  return true;
}

bool CountGridProposals(const char* caller, const ProposalGridRange& range, int* nu, int* nv) {
  if (!CountAxisProposals(caller, "u", range.ua, range.ub, range.ustep, nu) ||
      !CountAxisProposals(caller, "v", range.va, range.vb, range.vstep, nv)) {
    return false;
  }
  // The product is taken in 64 bits so that two large axis counts cannot overflow int before the
  // comparison.
  if (static_cast<int64_t>(*nu) * *nv > kMaxGridProposals) {
    return Refuse(caller, "the grid of " + std::to_string(*nu) + " x " + std::to_string(*nv) +
                              " proposals holds more than " + std::to_string(kMaxGridProposals));
  }
  return true;
}

// Frames 8-bit of one size with one channel count of 1 or 3; with keep_current != 0 a flow of
// one-channel float pictures of their size (otherwise the flow is replaced).
bool CheckFramesAndFlow(const char* caller, const ImageB& frame1, const ImageB& frame2,
                        const ImageF& u, const ImageF& v, int keep_current) {
  if (!IsFrame(frame1) || !IsFrame(frame2) || frame1.Width() != frame2.Width() ||
      frame1.Height() != frame2.Height() || frame1.Channels() != frame2.Channels()) {
    return Refuse(caller,
                  "the frames must be 8-bit, of one size, with one channel count of 1 or 3");
  }
  // With keep_current == 0 the incoming flow is not read, so its shape is not checked.
  if (keep_current != 0 && (!IsFloatPicture(u, frame1.Width(), frame1.Height()) ||
                            !IsFloatPicture(v, frame1.Width(), frame1.Height()))) {
    return Refuse(caller, "the flow must be two one-channel float pictures of the frames' size");
  }
  return true;
}

// What distinguishes the constant-proposal drivers (all proposals made at once, refined, fused by
// FuseCandidateFlowsSeeded).
struct ConstantProposalSettings {
  const char* caller;
  AxisMode refine_axis;
  bool print_count;           // "####" and nu * nv
  const std::string* prefix;  // where each proposal is written, or null
};

bool FuseConstantProposals(const ConstantProposalSettings& settings, const ImageB& frame1,
                           const ImageB& frame2, ImageF& u, ImageF& v,
                           const ProposalGridRange& range, double wc, double wg, double ws,
                           int edge_aware, int no_refine, int keep_current) {
  const char* caller = settings.caller;
  int nu = 0;
  int nv = 0;
  if (!CheckFramesAndFlow(caller, frame1, frame2, u, v, keep_current) ||
      !CountGridProposals(caller, range, &nu, &nv)) {
    return false;
  }
  if (settings.print_count) std::cout << "####" << nu * nv << std::endl;

  const int w = frame1.Width();
  const int h = frame1.Height();
  std::vector<ImageF> us;
  std::vector<ImageF> vs;
  // v is the outer loop, so proposal k has iu = k % nu and iv = k / nu.
  for (int iv = 0; iv < nv; ++iv) {
    for (int iu = 0; iu < nu; ++iu) {
      us.push_back(FilledImage(w, h, static_cast<float>(range.ua + iu * range.ustep)));
      vs.push_back(FilledImage(w, h, static_cast<float>(range.va + iv * range.vstep)));
    }
  }

  bool written = true;
  for (size_t k = 0; k < us.size(); ++k) {
    // A refinement failure returns before fusion, so u and v are not written. The refinement
    // constants are passed as given.
    if (no_refine == 0 && !RefineFlowStep(frame1, frame2, us[k], vs[k], wc, wg, ws, 0.1, 0.1, 0.01,
                                          0.0f, edge_aware, 0, settings.refine_axis, 1, 0)) {
      return Refuse(caller, "proposal " + std::to_string(k) +
                                " could not be refined; the flow is left unchanged");
    }
    if (settings.prefix != nullptr) {
      const std::string path = *settings.prefix + "flow" + std::to_string(k) + ".flo";
      // A failed write does not stop the run: fusion still happens, and only the return value
      // reports the failure.
      if (!WriteFlowWithPicture(caller, us[k], vs[k], path, -1.0f, 0)) {
        std::cerr << caller << ": proposal " << k << " was not written to " << path << std::endl;
        written = false;
      }
    }
  }

  FuseCandidateFlowsSeeded(frame1, frame2, static_cast<float>(wc), static_cast<float>(wg),
                           static_cast<float>(ws), us, vs, u, v, edge_aware, 1, keep_current, 2);
  return written;
}

// Numbers of u and v blocks: doubled alternately (u first) until a block holds at most
// kMaxBlockProposals proposals.
void CountBlocks(int nu, int nv, int* blocks_u, int* blocks_v) {
  // Example: nu = 40 and nv = 30 hold 1200 proposals. Doubling gives 2 x 1 (600), then 2 x 2
  // (300), then 4 x 2 (10 * 15 = 150 <= 256).
  auto ceil_div = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
  int64_t bu = 1;
  int64_t bv = 1;
  bool double_u = true;
  while (ceil_div(nu, bu) * ceil_div(nv, bv) > kMaxBlockProposals) {
    (double_u ? bu : bv) *= 2;
    double_u = !double_u;
  }
  *blocks_u = static_cast<int>(bu);
  *blocks_v = static_cast<int>(bv);
}

// Proposal k of a block read from `path` over its constant values, when the file holds a flow of
// the block's size; otherwise the constant values stay (ReadFlowFileUV reports unreadable files).
void ReadStoredProposal(const char* caller, const std::string& path, ImageF& pu, ImageF& pv) {
  ImageF file_u;
  ImageF file_v;
  // A non-zero result leaves the constant proposal in place.
  if (ReadFlowFileUV(file_u, file_v, path) != 0) return;
  // Only file_u's size is compared with the block's size.
  if (file_u.Width() != pu.Width() || file_u.Height() != pu.Height()) {
    std::cerr << caller << ": " << path << " holds a flow of " << file_u.Width() << " x "
              << file_u.Height() << ", not " << pu.Width() << " x " << pu.Height()
              << "; the constant proposal is kept" << std::endl;
    return;
  }
  pu = file_u;
  pv = file_v;
}

// Entry checks (frames, flow, then the weight pictures, one-channel float of the frames' size)
// and the blocked fusion shared by the two stored-proposal drivers.
bool FuseStoredProposals(const char* caller, const ImageB& frame1, const ImageB& frame2, ImageF& u,
                         ImageF& v, std::initializer_list<const ImageF*> weights,
                         const ProposalGridRange& range, int keep_current, const char* path_prefix,
                         const ProposalBlockFuseFn& fuse_block) {
  if (!CheckFramesAndFlow(caller, frame1, frame2, u, v, keep_current)) return false;
  for (const ImageF* weight : weights) {
    if (!IsFloatPicture(*weight, frame1.Width(), frame1.Height())) {
      return Refuse(caller, "the weight pictures must be one-channel float of the frames' size");
    }
  }
  // A nullopt seed makes the block driver seed from the clock, so the shuffled order differs
  // between runs.
  return FuseProposalGridInBlocks(caller, frame1.Width(), frame1.Height(), range, keep_current,
                                  path_prefix, std::nullopt, fuse_block);
}

// ---- Occlusion filling ---------------------------------------------------------------------

// The 5 x 5 kernel K(r, c) = exp(-0.5 sqrt((r - 2)^2 + (c - 2)^2)), rounded to floats.
struct FillKernel {
  float k[5][5];
  // The centre weight is 1, an edge neighbour gets exp(-0.5) ≈ 0.607, a diagonal one exp(-0.5 sqrt
  // 2) ≈ 0.493, and a corner exp(-sqrt 2) ≈ 0.243.
  FillKernel() {
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 5; ++c) {
        k[r][c] = static_cast<float>(
            std::exp(-0.5 * std::sqrt((r - 2.0) * (r - 2.0) + (c - 2.0) * (c - 2.0))));
      }
    }
  }
};

// Grey similarity exp(-d / 255 / 0.1) in floats for every grey difference d = 0 .. 255.
struct GreyAffinity {
  float a[256];
  GreyAffinity() {
    // d = 0 gives 1, d = 25.5 would give exp(-1), and d = 255 gives exp(-10).
    for (int d = 0; d < 256; ++d) a[d] = std::exp(-static_cast<float>(d) / 255.0f / 0.1f);
  }
};

// One pending fill. A pass stores all of its fills first and applies them afterwards, so every
// pixel in the pass averages only values from before the pass.
struct PixelFill {
  int x;
  int y;
  float u;
  float v;
};

}  // namespace

// ---- Public functions ----------------------------------------------------------------------

bool LabelBinaryGraphCut(const ImageF& p, float a, float b, ImageF& labels) {
  if (p.Empty() || p.Channels() != 1 || p.Depth() != CV_32F) {
    return Refuse("LabelBinaryGraphCut", "P must be a one-channel float picture");
  }
  const int w = p.Width();
  const int h = p.Height();
  // Nodes are created in order, so node k is pixel (k % w, k / w).
  std::unique_ptr<MaxflowGraph, MaxflowDeleter> graph(MaxflowCreate(w * h, 4 * w * h));
  for (int k = 0; k < w * h; ++k) MaxflowAddNode(graph.get());
  for (int y = 0; y < h; ++y) {
    const float* p_row = p.Row(y);
    for (int x = 0; x < w; ++x) {
      // For example, a = 1 and p = 0.8 give terminal weights 0.2 and 0.8. A p above 1 clips the
      // first weight to 0.
      MaxflowSetTerminalWeights(graph.get(), y * w + x, a * std::max(1.0f - p_row[x], 0.0f),
                                a * p_row[x]);
    }
  }
  // Every neighbour entry adds a b, b edge, and each pair is visited from both ends, so each pixel
  // pair gets two such edges.
  ForEachNeighbourEntry(w, h, [&](int node, int q, int, int, int, int) {
    MaxflowAddEdge(graph.get(), node, q, b, b);
  });
  MaxflowRun(graph.get());
  PrepareLabels(labels, w, h);
  for (int y = 0; y < h; ++y) {
    float* row = labels.Row(y);
    for (int x = 0; x < w; ++x) {
      const bool sink = MaxflowWhatSegment(graph.get(), y * w + x, MaxflowSegment::kSource) ==
                        MaxflowSegment::kSink;
      row[x] = sink ? 0.0f : 1.0f;
    }
  }
  return true;
}

bool FuseFlowPairQpbo(const ImageF& u, const ImageF& v, const ImageF& pu, const ImageF& pv,
                      const ImageF& cc0, const ImageF& cg0, const ImageF& /*s0*/, const ImageF& cc1,
                      const ImageF& cg1, const ImageF& /*s1*/, float wc, float wg, float ws,
                      ImageF& labels) {
  return FuseFlowPair("FuseFlowPairQpbo", PairSolver::kQpbo, u, v, pu, pv, cc0, cg0, cc1, cg1, wc,
                      wg, ws, labels);
}

bool FuseFlowPairGraphCut(const ImageF& u, const ImageF& v, const ImageF& pu, const ImageF& pv,
                          const ImageF& cc0, const ImageF& cg0, const ImageF& /*s0*/,
                          const ImageF& cc1, const ImageF& cg1, const ImageF& /*s1*/, float wc,
                          float wg, float ws, ImageF& labels) {
  return FuseFlowPair("FuseFlowPairGraphCut", PairSolver::kGraphCut, u, v, pu, pv, cc0, cg0, cc1,
                      cg1, wc, wg, ws, labels);
}

bool FuseConstantProposalsLine(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                               int first, int last, double step, double wc, double wg, double ws,
                               int edge_aware, int no_refine, int keep_current) {
  // A grid with the single v proposal 0.
  const ProposalGridRange range{first, last, step, 0, 0, 1.0};
  const ConstantProposalSettings settings{"FuseConstantProposalsLine", kAxisHorizontal, false,
                                          nullptr};
  return FuseConstantProposals(settings, frame1, frame2, u, v, range, wc, wg, ws, edge_aware,
                               no_refine, keep_current);
}

bool FuseConstantProposalsGrid(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                               int ua, int ub, double ustep, int va, int vb, double vstep,
                               double wc, double wg, double ws, int edge_aware, int no_refine,
                               int keep_current, const std::string& output_prefix) {
  const ProposalGridRange range{ua, ub, ustep, va, vb, vstep};
  const ConstantProposalSettings settings{"FuseConstantProposalsGrid", kAxisCoupled, true,
                                          &output_prefix};
  return FuseConstantProposals(settings, frame1, frame2, u, v, range, wc, wg, ws, edge_aware,
                               no_refine, keep_current);
}

bool FuseProposalGridInBlocks(const char* caller, int w, int h, const ProposalGridRange& range,
                              int keep_current, const char* path_prefix,
                              std::optional<uint32_t> seed, const ProposalBlockFuseFn& fuse_block) {
  if (w < 1 || h < 1) return Refuse(caller, "the proposals must have at least one pixel");
  int nu = 0;
  int nv = 0;
  if (!CountGridProposals(caller, range, &nu, &nv)) return false;
  // The count is printed before anything is fused, even when w and h are valid but fusion never
  // starts.
  std::cout << "####" << nu * nv << std::endl;

  // The seed drives DrawFusionOrder, so a fixed seed repeats the shuffled order of both axes.
  SRand15(seed.has_value() ? *seed : static_cast<uint32_t>(std::time(nullptr)));
  const std::vector<int> order_u = DrawFusionOrder(nu);
  const std::vector<int> order_v = DrawFusionOrder(nv);

  int blocks_u = 1;
  int blocks_v = 1;
  CountBlocks(nu, nv, &blocks_u, &blocks_v);
  const int size_u = (nu + blocks_u - 1) / blocks_u;
  const int size_v = (nv + blocks_v - 1) / blocks_v;

  std::vector<ImageF> us;
  std::vector<ImageF> vs;
  // The guard skips blocks that would start past the end. For example, nu = 5 and 4 u blocks give
  // size 2, so blocks cover 0-1, 2-3 and 4, and block 3 (start 6) is skipped.
  for (int bu = 0; bu < blocks_u && bu * size_u < nu; ++bu) {
    for (int bv = 0; bv < blocks_v && bv * size_v < nv; ++bv) {
      us.clear();
      vs.clear();
      for (int iu = bu * size_u; iu < std::min(nu, (bu + 1) * size_u); ++iu) {
        for (int iv = bv * size_v; iv < std::min(nv, (bv + 1) * size_v); ++iv) {
          // iu indexes the shuffled order, so a block holds scattered grid values rather than a
          // contiguous range.
          us.push_back(FilledImage(w, h, static_cast<float>(range.ustep * order_u[iu] + range.ua)));
          vs.push_back(FilledImage(w, h, static_cast<float>(range.vstep * order_v[iv] + range.va)));
          if (path_prefix != nullptr) {
            // The file name joins the prefix, the two block indices and the proposal's position
            // within its block, so the proposals must have been stored in this same block layout.
            const std::string path = std::string(path_prefix) + "[sv]flow" + std::to_string(bu) +
                                     "_" + std::to_string(bv) + "_" +
                                     std::to_string(us.size() - 1) + ".flo";
            ReadStoredProposal(caller, path, us.back(), vs.back());
          }
        }
      }
      fuse_block(us, vs, keep_current);
      // Blocks after the first always keep the flow fused so far, making the blocks a running
      // fusion.
      keep_current = 1;
    }
  }
  return true;
}

bool FuseStoredProposalsGrid(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                             int ua, int ub, double ustep, int va, int vb, double vstep, double wc,
                             double wg, double ws, int edge_aware, int /*unused*/, int keep_current,
                             const char* path_prefix) {
  // The lambda captures u and v by reference, so each block writes the fused flow straight into
  // the caller's pictures.
  const ProposalBlockFuseFn fuse_block = [&](const std::vector<ImageF>& us,
                                             const std::vector<ImageF>& vs, int keep) {
    FuseCandidateFlowsSeeded(frame1, frame2, static_cast<float>(wc), static_cast<float>(wg),
                             static_cast<float>(ws), us, vs, u, v, edge_aware, 1, keep, 2);
  };
  return FuseStoredProposals("FuseStoredProposalsGrid", frame1, frame2, u, v, {},
                             {ua, ub, ustep, va, vb, vstep}, keep_current, path_prefix, fuse_block);
}

bool FuseStoredProposalsGridAlt(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                                int ua, int ub, double ustep, int va, int vb, double vstep,
                                const ImageF& wc, const ImageF& wg, const ImageF& ws,
                                int edge_aware, int keep_current, int out_of_frame,
                                const char* path_prefix) {
  const ProposalBlockFuseFn fuse_block = [&](const std::vector<ImageF>& us,
                                             const std::vector<ImageF>& vs, int keep) {
    FuseCandidateFlowsImageCosts(frame1, frame2, wc, wg, ws, us, vs, u, v, edge_aware, 1, keep, 2,
                                 0, out_of_frame);
  };
  return FuseStoredProposals("FuseStoredProposalsGridAlt", frame1, frame2, u, v, {&wc, &wg, &ws},
                             {ua, ub, ustep, va, vb, vstep}, keep_current, path_prefix, fuse_block);
}

bool FillOccludedFlow(const ImageB& frame1, ImageF& u, ImageF& v, const ImageF& occlusion) {
  if (!IsFrame(frame1)) {
    return Refuse("FillOccludedFlow", "frame1 must be 8-bit with 1 or 3 channels");
  }
  const int w = frame1.Width();
  const int h = frame1.Height();
  if (!IsFloatPicture(u, w, h) || !IsFloatPicture(v, w, h) || !IsFloatPicture(occlusion, w, h)) {
    return Refuse("FillOccludedFlow",
                  "the flow and the occlusion mask must be one-channel float pictures of the "
                  "frame's size");
  }
  cv::Mat grey;
  if (frame1.Channels() == 3) {
    // 3-channel frames are read as BGR, OpenCV's usual channel order.
    cv::cvtColor(frame1.Mat(), grey, cv::COLOR_BGR2GRAY);
  } else {
    grey = frame1.Mat();
  }
  static const FillKernel kernel;
  static const GreyAffinity affinity;

  ImageF fu = u.Clone();
  ImageF fv = v.Clone();
  ImageF mask = occlusion.Clone();
  // Occluded pixels in row-major order; a pass keeps those it cannot fill.
  std::vector<int> occluded;
  for (int y = 0; y < h; ++y) {
    const float* m = mask.Row(y);
    for (int x = 0; x < w; ++x) {
      // Only mask values above 0.5 count as occluded. A NaN mask value is neither listed here nor
      // used as a source below, because it fails both comparisons.
      if (m[x] > 0.5f) occluded.push_back(y * w + x);
    }
  }

  // The threshold is the double 0.6, then 0.001; a weight sum must exceed it.
  double threshold = 0.6;
  std::vector<PixelFill> fills;
  std::vector<int> remaining;
  for (;;) {
    fills.clear();
    remaining.clear();
    for (const int index : occluded) {
      const int x = index % w;
      const int y = index / w;
      const int grey_p = grey.ptr<uint8_t>(y)[x];
      float sum_w = 0.0f;
      float sum_u = 0.0f;
      float sum_v = 0.0f;
      for (int dy = -2; dy <= 2; ++dy) {
        const int yy = y + dy;
        if (yy < 0 || yy >= h) continue;
        const float* m = mask.Row(yy);
        const float* u_row = fu.Row(yy);
        const float* v_row = fv.Row(yy);
        const uint8_t* g_row = grey.ptr<uint8_t>(yy);
        for (int dx = -2; dx <= 2; ++dx) {
          const int xx = x + dx;
          if (xx < 0 || xx >= w || !(m[xx] <= 0.5f)) continue;
          // Example: a single known edge neighbour of equal grey weighs 0.607, which is above 0.6
          // and fills the pixel in the first round. A lone diagonal neighbour (0.493) must wait
          // for the 0.001 threshold.
          const float weight = kernel.k[dy + 2][dx + 2] * affinity.a[std::abs(g_row[xx] - grey_p)];
          sum_w += weight;
          sum_u += weight * u_row[xx];
          sum_v += weight * v_row[xx];
        }
      }
      if (sum_w > threshold) {
        fills.push_back({x, y, sum_u / sum_w, sum_v / sum_w});
      } else {
        remaining.push_back(index);
      }
    }
    // A round that fills nothing lowers the threshold once; a second empty round ends the loop.
    // Each round either shrinks the list or ends the loop, so the loop terminates. Pixels never
    // filled keep their incoming flow.
    if (fills.empty()) {
      if (threshold == 0.6) {
        threshold = 0.001;
        continue;
      }
      break;
    }
    for (const PixelFill& fill : fills) {
      fu.Row(fill.y)[fill.x] = fill.u;
      fv.Row(fill.y)[fill.x] = fill.v;
      mask.Row(fill.y)[fill.x] = 0.0f;
    }
    // Pixels filled in this round become sources (mask 0) for the next round.
    occluded.swap(remaining);
  }
  // u and v are replaced only after all rounds, so a refused call leaves them as they were.
  u = fu;
  v = fv;
  return true;
}

bool FuseFlowWithProposalOcclusionAware(const ImageB& /*frame1*/, const ImageB& /*frame2*/,
                                        const ImageF& u, const ImageF& /*v*/, const ImageF& pu,
                                        const ImageF& pv, ImageF& labels, int occlusion,
                                        float /*unused1*/, float /*unused2*/, float /*unused3*/,
                                        int /*unused4*/) {
  // Only u and the proposal are checked. The frames and v are never read.
  if (!SameSizeFloatPictures({&u, &pu, &pv})) {
    return Refuse("FuseFlowWithProposalOcclusionAware",
                  "u and the proposal must be one-channel float pictures of one size");
  }
  const int w = u.Width();
  const int h = u.Height();
  // A = 1 - min(T, 1) with T the forward hit count of the proposal, or 0 with occlusion off.
  ImageF hole(w, h);
  // With occlusion off, the hole picture is used as constructed and no forward count is taken.
  if (occlusion > 0) {
    SplatForwardCount(pu, pv, hole);
    for (int y = 0; y < h; ++y) {
      float* row = hole.Row(y);
      for (int x = 0; x < w; ++x) row[x] = 1.0f - std::min(row[x], 1.0f);
    }
  }
  std::unique_ptr<Qpbo, QpboDeleter> qpbo(QpboCreate(w * h, 4 * w * h, nullptr));
  QpboAddNode(qpbo.get(), w * h);
  for (int y = 0; y < h; ++y) {
    const float* a = hole.Row(y);
    for (int x = 0; x < w; ++x)
      QpboAddUnaryTerm(qpbo.get(), y * w + x, a[x], std::fabs(1.0f - a[x]));
  }
  QpboSolve(qpbo.get());
  QpboComputeWeakPersistencies(qpbo.get());
  PrepareLabels(labels, w, h);
  for (int y = 0; y < h; ++y) {
    float* row = labels.Row(y);
    // Any value other than 1, including an undecided negative one, becomes label 0 here.
    for (int x = 0; x < w; ++x) row[x] = QpboGetLabel(qpbo.get(), y * w + x) == 1 ? 1.0f : 0.0f;
  }
  return true;
}
