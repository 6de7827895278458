#include "fusion/fusion_move.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/parallel_rows.h"
#include "fusion/fusion_move_internal.h"
#include "kits/qpbo/qpbo.h"
#include "variational/level_setup.h"

using fusion_internal::CheckMoveArguments;
using fusion_internal::CostSource;
using fusion_internal::DataOf;
using fusion_internal::IsEmptyFlow;
using fusion_internal::kMainMove;
using fusion_internal::MatchingInputs;
using fusion_internal::MoveSettings;
using fusion_internal::PairCost;
using fusion_internal::PairWeighting;
using fusion_internal::RunFusionMove;
using fusion_internal::WeightPlane;

namespace {

constexpr double kSqrt2 = 1.41421356237309504880;
// Normaliser of the eight-neighbour pairwise weight: K = 2 (1 + 1/sqrt 2), formed in double and
// stored as a float.
const float kEightNeighbourNorm = static_cast<float>(2.0 * (1.0 + 1.0 / kSqrt2));
// Cap of the pair length in the L2 move (exactly representable as a float).
constexpr float kLengthCap = 1e9f;

// Neighbour visiting order: left, right, up, down, then the four diagonals. The first four index
// the direction weights (left, right, up, down) as well.
constexpr int kNeighbourDx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
constexpr int kNeighbourDy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
// The neighbour across the pixel from neighbour k, and the slot of the pair costs a pixel computes
// for its neighbours right, down, down-left and down-right (-1 for the others).
constexpr int kOpposite[8] = {1, 0, 3, 2, 7, 6, 5, 4};
constexpr int kForwardSlot[8] = {-1, 0, -1, 1, -1, -1, 2, 3};
// Bound of the buffer of a move's weighted pair terms: the rows of the flow go through it in bands.
constexpr size_t kPairBufferBytes = size_t{32} << 20;

struct CostMaps {
  ImageF colour;
  ImageF gradient;
  ImageF smooth;
};

// phi_T with its linear branch inlined; RobustPenalty returns x itself below the threshold.
inline float Penalty(float x, float threshold) {
  return x < threshold ? x : RobustPenalty(x, threshold);
}

// Length of a vector difference: squared sum and root held as floats; a diagonal length is
// divided by sqrt 2 in double and held as a float.
inline float PairLength(float du, float dv, bool diagonal) {
  const float squared = du * du + dv * dv;
  const float root = std::sqrt(squared);
  return diagonal ? static_cast<float>(root / kSqrt2) : root;
}

// The four pair costs of a pair of neighbours, c[a][b] for label a at the pixel that computed them
// and b at the other.
struct PairCosts {
  float c[2][2];
};

PairCosts Transposed(const PairCosts& costs) {
  return {{{costs.c[0][0], costs.c[1][0]}, {costs.c[0][1], costs.c[1][1]}}};
}

// Number of pairwise terms entered for a w x h flow: each ordered pair of neighbours once.
int PairTermCount(int w, int h, int neighbour_count) {
  int64_t count = 2 * (static_cast<int64_t>(w - 1) * h + static_cast<int64_t>(w) * (h - 1));
  if (neighbour_count == 8) count += 4 * static_cast<int64_t>(w - 1) * (h - 1);
  const int64_t cap = std::numeric_limits<int>::max();
  return static_cast<int>(count < cap ? count : cap);
}

bool IsFloatPicture(const ImageF& image, int w, int h) {
  return !image.Empty() && image.Width() == w && image.Height() == h && image.Channels() == 1 &&
         image.Depth() == CV_32F;
}

bool IsFrame(const ImageB& frame, int w, int h) {
  return !frame.Empty() && frame.Width() == w && frame.Height() == h && frame.Depth() == CV_8U &&
         (frame.Channels() == 1 || frame.Channels() == 3);
}

}  // namespace

namespace fusion_internal {

// Entry checks common to every move. Returns false after printing "<caller>: <reason>".
bool CheckMoveArguments(const char* caller, const ImageB& frame1, const ImageB& frame2,
                        const ImageF& u, const ImageF& v, const ImageF& pu, const ImageF& pv,
                        const ImageF* const* weights, int weight_count) {
  const int w = u.Width();
  const int h = u.Height();
  const char* reason = nullptr;
  if (!IsFloatPicture(u, w, h) || !IsFloatPicture(v, w, h)) {
    reason = "the current flow must be two one-channel float pictures of one size";
  } else if (!IsFloatPicture(pu, w, h) || !IsFloatPicture(pv, w, h)) {
    reason = "the proposal must be two one-channel float pictures of the flow's size";
  } else if (!IsFrame(frame1, w, h) || !IsFrame(frame2, w, h) ||
             frame1.Channels() != frame2.Channels()) {
    reason = "the frames must be 8-bit, of the flow's size, with one channel count of 1 or 3";
  } else {
    for (int k = 0; k < weight_count; ++k) {
      if (!IsFloatPicture(*weights[k], w, h)) {
        reason = "the weight pictures and the mask must be one-channel float of the flow's size";
        break;
      }
    }
  }
  if (reason == nullptr) return true;
  std::cerr << caller << ": " << reason << "; the flow is left unchanged" << std::endl;
  return false;
}

}  // namespace fusion_internal

namespace {

// The channel set read by ComputeCandidateCostMaps must hold its pictures at the flow's size.
bool CheckDerivativeSet(const char* caller, const DerivativeSet& set, int w, int h) {
  bool ok = set.ChannelCount >= 1 && set.ChannelCount <= 3;
  for (int k = 0; ok && k < set.ChannelCount; ++k) {
    ok = IsFloatPicture(set.FirstChannel[k], w, h) && IsFloatPicture(set.SecondChannel[k], w, h);
  }
  ok = ok && IsFloatPicture(set.FirstGrayDx, w, h) && IsFloatPicture(set.FirstGrayDy, w, h) &&
       IsFloatPicture(set.SecondGrayDx, w, h) && IsFloatPicture(set.SecondGrayDy, w, h);
  if (!ok) {
    std::cerr << caller
              << ": the channel set must hold the data channels and grey gradients of both "
                 "frames at the flow's size; the flow is left unchanged"
              << std::endl;
  }
  return ok;
}

// The four direction weights (left, right, up, down) of the pairwise terms; the kOverNorm and
// kHalf forms share one picture between all directions (the diagonals read the left one). `edge`:
// the edge factor of frame1 when it applies (kOverNorm and kHalf with edge_aware == 1), else null.
void MakePairWeights(PairWeighting weighting, const ImageB& frame1, const WeightPlane& ws,
                     int edge_aware, const ImageF* edge, int w, int h, ImageF out[4]) {
  if (weighting != PairWeighting::kDirectional || edge_aware != 1) {
    ImageF& g = out[0];
    g.EnsureSize(w, h);
    const int stride = ws.Stride();
    for (int y = 0; y < h; ++y) {
      const float* ws_row = ws.Row(y);
      const float* edge_row = edge == nullptr ? nullptr : edge->Row(y);
      float* g_row = g.Row(y);
      for (int x = 0; x < w; ++x) {
        const float s = ws_row[x * stride];
        float value = weighting == PairWeighting::kOverNorm ? s / kEightNeighbourNorm : s / 2.0f;
        if (edge_row != nullptr) value = value * edge_row[x];
        g_row[x] = value;
      }
    }
    for (int k = 1; k < 4; ++k) out[k] = g;
    return;
  }

  // Directional split: wL = 1 / (|I(x,y) - I(x-1,y)| + 10), and so on, zero towards the outside.
  ImageB grey;
  MakeGreyFrame(frame1, grey);
  ImageF right(w, h), down(w, h), left(w, h), up(w, h);
  ComputeNeighbourPairs(grey, right, down);
  ComputeBackwardDifferences(grey, left, up);
  for (int k = 0; k < 4; ++k) out[k] = ImageF(w, h);  // four pictures, never shared
  const int stride = ws.Stride();
  for (int y = 0; y < h; ++y) {
    const float* ws_row = ws.Row(y);
    const float* l_row = left.Row(y);
    const float* r_row = right.Row(y);
    const float* u_row = up.Row(y);
    const float* d_row = down.Row(y);
    float* out_l = out[0].Row(y);
    float* out_r = out[1].Row(y);
    float* out_u = out[2].Row(y);
    float* out_d = out[3].Row(y);
    for (int x = 0; x < w; ++x) {
      float wl = 1.0f / (std::fabs(l_row[x]) + 10.0f);
      float wr = 1.0f / (std::fabs(r_row[x]) + 10.0f);
      float wu = 1.0f / (std::fabs(u_row[x]) + 10.0f);
      float wd = 1.0f / (std::fabs(d_row[x]) + 10.0f);
      if (x == 0) wl = 0.0f;
      if (x == w - 1) wr = 0.0f;
      if (y == 0) wu = 0.0f;
      if (y == h - 1) wd = 0.0f;
      const float sum = wr + wl + wu + wd;
      const float a = ws_row[x * stride] / 2.0f;
      out_l[x] = a * wl / sum;
      out_r[x] = a * wr / sum;
      out_u[x] = a * wu / sum;
      out_d[x] = a * wd / sum;
    }
  }
}

struct QpboDeleter {
  void operator()(Qpbo* qpbo) const { QpboDestroy(qpbo); }
};

bool SameSizeAndBits(const ImageF& a, const ImageF& b) {
  if (a.Empty() || b.Empty() || a.Width() != b.Width() || a.Height() != b.Height()) return false;
  const size_t row_bytes = static_cast<size_t>(a.Width()) * sizeof(float);
  for (int y = 0; y < a.Height(); ++y) {
    if (std::memcmp(a.Row(y), b.Row(y), row_bytes) != 0) return false;
  }
  return true;
}

// Copies src into dst (one-channel float), reusing dst's picture when it has the size.
void CopyInto(const ImageF& src, ImageF& dst) {
  dst.EnsureSize(src.Width(), src.Height());
  src.Mat().copyTo(dst.Mat());
}

// Zeroed maps of w x h, reusing the pictures already there.
void PrepareMaps(CostMaps& maps, int w, int h) {
  for (ImageF* map : {&maps.colour, &maps.gradient, &maps.smooth}) {
    map->EnsureSize(w, h);
    map->Mat().setTo(0);
  }
}

}  // namespace

struct FusionMoveWorkspace::Contents {
  std::unique_ptr<Qpbo, QpboDeleter> solver;
  CostMaps current;
  CostMaps proposal;
  ImageF pair_weight[4];
  // The colour and gradient maps in `current` belong to the flow (flow_u, flow_v) priced with
  // `inputs`, when current_valid.
  bool current_valid = false;
  MatchingInputs inputs;
  ImageF flow_u;
  ImageF flow_v;
  // Edge factor of the frame whose pixel data starts at edge_frame.
  ImageF edge;
  const void* edge_frame = nullptr;
  // Per-pixel data costs of the two labels and their parts of the totals; the weighted pairwise
  // terms of a band of rows.
  std::vector<float> d0;
  std::vector<float> d1;
  std::vector<double> t0;
  std::vector<double> t1;
  std::vector<PairCosts> pair_values;
  // The proposal the driver announced for the move after the coming one, and the cost maps of a
  // proposal computed ahead (while a solver ran): valid for the flow (ahead_u, ahead_v) priced
  // with ahead_inputs and the frames whose pixel data start at ahead_frames, when ahead_valid.
  ImageF next_u;
  ImageF next_v;
  CostMaps ahead;
  bool ahead_valid = false;
  MatchingInputs ahead_inputs;
  const void* ahead_frames[2] = {};
  ImageF ahead_u;
  ImageF ahead_v;
};

FusionMoveWorkspace::FusionMoveWorkspace() : contents_(new Contents) {}
FusionMoveWorkspace::~FusionMoveWorkspace() = default;

void FusionMoveWorkspace::AnnounceProposal(const ImageF& pu, const ImageF& pv) {
  contents_->next_u = pu;
  contents_->next_v = pv;
}

namespace {

using Contents = FusionMoveWorkspace::Contents;

// The cost maps of the current flow into work.current (colour and gradient taken over from the
// previous move where they belong to this very flow), then of the proposal into work.proposal
// (taken over from the pricing ahead where it priced this very proposal).
void PriceFlowAndProposal(const CostSource& costs, const ImageB& frame1, const ImageB& frame2,
                          const ImageF& u, const ImageF& v, const ImageF& pu, const ImageF& pv,
                          Contents& work) {
  const int w = u.Width();
  const int h = u.Height();
  CostMaps& current = work.current;
  CostMaps& proposal = work.proposal;
  const bool reuse_current = costs.per_pixel && work.current_valid && work.inputs == costs.inputs &&
                             SameSizeAndBits(u, work.flow_u) && SameSizeAndBits(v, work.flow_v);
  work.current_valid = false;
  if (reuse_current) {
    current.smooth.Mat().setTo(0);
  } else {
    PrepareMaps(current, w, h);
    costs.matching(u, v, current.colour, current.gradient);
  }
  ComputeSmoothnessCostMap(u, v, frame1, frame2, current.smooth);
  const void* frames[2] = {DataOf(frame1), DataOf(frame2)};
  const bool take_ahead = costs.per_pixel && work.ahead_valid &&
                          work.ahead_inputs == costs.inputs &&
                          std::equal(frames, frames + 2, work.ahead_frames) &&
                          SameSizeAndBits(pu, work.ahead_u) && SameSizeAndBits(pv, work.ahead_v);
  work.ahead_valid = false;
  if (take_ahead) {
    std::swap(proposal, work.ahead);
  } else {
    PrepareMaps(proposal, w, h);
    costs.matching(pu, pv, proposal.colour, proposal.gradient);
    ComputeSmoothnessCostMap(pu, pv, frame1, frame2, proposal.smooth);
  }
}

// The cost maps of the announced proposal (next_u, next_v) into work.ahead, as
// PriceFlowAndProposal would make them, marked valid for these frames and matching inputs.
void PriceAhead(const CostSource& costs, const ImageB& frame1, const ImageB& frame2,
                const ImageF& next_u, const ImageF& next_v, Contents& work) {
  CostMaps& ahead = work.ahead;
  PrepareMaps(ahead, next_u.Width(), next_u.Height());
  costs.matching(next_u, next_v, ahead.colour, ahead.gradient);
  ComputeSmoothnessCostMap(next_u, next_v, frame1, frame2, ahead.smooth);
  CopyInto(next_u, work.ahead_u);
  CopyInto(next_v, work.ahead_v);
  work.ahead_inputs = costs.inputs;
  work.ahead_frames[0] = DataOf(frame1);
  work.ahead_frames[1] = DataOf(frame2);
  work.ahead_valid = true;
}

// The workspace's solver, emptied, with a node per pixel. The term count is exact, so the graph
// is reserved once and never grows.
Qpbo* PrepareSolver(int w, int h, int neighbour_count, Contents& work) {
  const int node_count = w * h;
  if (work.solver) {
    QpboReset(work.solver.get());
  } else {
    work.solver.reset(QpboCreate(node_count, PairTermCount(w, h, neighbour_count), nullptr));
  }
  Qpbo* qpbo = work.solver.get();
  QpboAddNode(qpbo, node_count);
  return qpbo;
}

// Unary terms and whole-flow totals: the data costs of both labels go to the solver, and the
// smoothness maps enter the totals only. The per-pixel parts are formed on the threads; the
// totals are summed in raster order. The terms enter the solver on the threads the row loops
// would take now, which *kit_threads receives for the pairwise terms. Returns the label of
// unlabelled nodes, from the whole-flow comparison (a NaN total selects the proposal).
int AddUnaryTerms(const MoveSettings& settings, const WeightPlane& wc, const WeightPlane& wg,
                  const WeightPlane& ws, int w, int h, Qpbo* qpbo, Contents& work,
                  int* kit_threads) {
  const CostMaps& current = work.current;
  const CostMaps& proposal = work.proposal;
  const size_t pixels = static_cast<size_t>(w) * h;
  work.d0.resize(pixels);
  work.d1.resize(pixels);
  work.t0.resize(pixels);
  work.t1.resize(pixels);
  float* d0_all = work.d0.data();
  float* d1_all = work.d1.data();
  double* t0_all = work.t0.data();
  double* t1_all = work.t1.data();
  const int wc_stride = wc.Stride();
  const int wg_stride = wg.Stride();
  const int ws_stride = ws.Stride();
  ForEachRowBand(w, h, [&](int y_begin, int y_end) {
    for (int y = y_begin; y < y_end; ++y) {
      const float* cc0 = current.colour.Row(y);
      const float* cg0 = current.gradient.Row(y);
      const float* s0 = current.smooth.Row(y);
      const float* cc1 = proposal.colour.Row(y);
      const float* cg1 = proposal.gradient.Row(y);
      const float* s1 = proposal.smooth.Row(y);
      const float* wc_row = wc.Row(y);
      const float* wg_row = wg.Row(y);
      const float* ws_row = ws.Row(y);
      const size_t row_start = static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        const float weight_c = wc_row[x * wc_stride];
        const float weight_g = wg_row[x * wg_stride];
        const double weight_s = ws_row[x * ws_stride];
        const float d0 = cc0[x] * weight_c + cg0[x] * weight_g;
        const float d1 = cc1[x] * weight_c + cg1[x] * weight_g;
        d0_all[row_start + x] = d0;
        d1_all[row_start + x] = d1;
        if (settings.penalised_totals) {
          t0_all[row_start + x] = static_cast<double>(d0) + weight_s * Penalty(s0[x], 3.0f);
          t1_all[row_start + x] = static_cast<double>(d1) + weight_s * Penalty(s1[x], 3.0f);
        } else {
          t0_all[row_start + x] = static_cast<double>(d0) + weight_s * s0[x];
          t1_all[row_start + x] = static_cast<double>(d1) + weight_s * s1[x];
        }
      }
    }
  });
  double total0 = 0.0;
  double total1 = 0.0;
  for (size_t p = 0; p < pixels; ++p) {
    total0 += t0_all[p];
    total1 += t1_all[p];
  }
  *kit_threads = RowLoopThreads(RowLoop::kBands, w, h);
  qpbo->AddUnaryTerms(0, w * h, d0_all, d1_all, *kit_threads);
  if (settings.print_totals) {
    std::cout << "Binary Fuse Proposal 0: " << total0 << std::endl;
    std::cout << "Binary Fuse Proposal 1: " << total1 << std::endl;
  }
  return total1 > total0 ? 0 : 1;
}

// The move's four direction weights into work.pair_weight. The edge factor depends on frame1
// alone: the workspace keeps it for the frame it was made from.
void MakeMoveWeights(const MoveSettings& settings, const ImageB& frame1, const WeightPlane& ws,
                     int edge_aware, int w, int h, Contents& work) {
  const ImageF* edge = nullptr;
  if (settings.weighting != PairWeighting::kDirectional && edge_aware == 1) {
    const void* frame_data = frame1.Mat().data;
    if (work.edge_frame != frame_data || work.edge.Width() != w || work.edge.Height() != h) {
      work.edge_frame = nullptr;
      work.edge.EnsureSize(w, h);
      ComputeEdgeWeights(frame1, work.edge);
      work.edge_frame = frame_data;
    }
    edge = &work.edge;
  }
  MakePairWeights(settings.weighting, frame1, ws, edge_aware, edge, w, h, work.pair_weight);
}

// Pairwise terms, entered from both ends of every pair: E_ab = g(p) * phi(|f_a(p) - f_b(q)|/d),
// in bands of rows. Both ends of a pair see the same four lengths: f_a(p) - f_b(q) is the exact
// negation of f_b(q) - f_a(p), so the squares, the root and the cost agree to the bit (a NaN,
// whatever its sign, enters the solver as 0). The costs are therefore computed once, from the
// pair's earlier pixel through its right, down, down-left and down-right neighbours, and read
// back transposed by the later pixel through its left, up, up-right and up-left ones. The
// weights stay p's.
void AddPairwiseTerms(const MoveSettings& settings, const ImageF& u, const ImageF& v,
                      const ImageF& pu, const ImageF& pv, int kit_threads, Qpbo* qpbo,
                      Contents& work) {
  const int w = u.Width();
  const int h = u.Height();
  const ImageF* pair_weight = work.pair_weight;
  const int neighbour_count = settings.neighbour_count;
  Qpbo::GridNeighbours neighbours{neighbour_count, {}, {}};
  for (int k = 0; k < neighbour_count; ++k) {
    neighbours.dx[k] = kNeighbourDx[k];
    neighbours.dy[k] = kNeighbourDy[k];
  }
  const size_t row_bytes = static_cast<size_t>(w) * neighbour_count * sizeof(PairCosts);
  const int band_limit =
      static_cast<int>(std::max<size_t>(1, std::min<size_t>(h, kPairBufferBytes / row_bytes)));
  const int band_count = (h + band_limit - 1) / band_limit;
  const int band_rows = (h + band_count - 1) / band_count;
  work.pair_values.resize(static_cast<size_t>(band_rows) * w * neighbour_count);
  PairCosts* values = work.pair_values.data();
  const bool robust = settings.pair_cost == PairCost::kRobust;
  const float threshold = settings.threshold;
  for (int band_begin = 0; band_begin < h; band_begin += band_rows) {
    const int band_end = std::min(h, band_begin + band_rows);
    ForEachRowBand(w, band_end - band_begin, [&](int row_begin, int row_end) {
      // The logarithmic branch remembers its last argument: constant-translation proposals give
      // the same few lengths over and over (a NaN never matches and is recomputed).
      float memo_length = std::numeric_limits<float>::quiet_NaN();
      float memo_cost = 0.0f;
      auto pair_cost = [&](float length) {
        if (!robust) return length > kLengthCap ? kLengthCap : length;
        if (length < threshold) return length;
        if (!(length == memo_length)) {
          memo_length = length;
          memo_cost = RobustPenalty(length, threshold);
        }
        return memo_cost;
      };
      // Forward costs of rows y - 1 and y (slots right, down, down-left, down-right per pixel);
      // the row above a thread's first row is computed by the thread itself.
      std::vector<PairCosts> ring(2 * static_cast<size_t>(w) * 4);
      auto forward_row = [&](int y) {
        PairCosts* out = ring.data() + static_cast<size_t>(y & 1) * w * 4;
        const float* u_rows[2] = {u.Row(y), y + 1 < h ? u.Row(y + 1) : nullptr};
        const float* v_rows[2] = {v.Row(y), y + 1 < h ? v.Row(y + 1) : nullptr};
        const float* pu_rows[2] = {pu.Row(y), y + 1 < h ? pu.Row(y + 1) : nullptr};
        const float* pv_rows[2] = {pv.Row(y), y + 1 < h ? pv.Row(y + 1) : nullptr};
        for (int x = 0; x < w; ++x) {
          const float u0 = u_rows[0][x];
          const float v0 = v_rows[0][x];
          const float u1 = pu_rows[0][x];
          const float v1 = pv_rows[0][x];
          for (int k = 0; k < neighbour_count; ++k) {
            const int slot = kForwardSlot[k];
            if (slot < 0) continue;
            const int xx = x + kNeighbourDx[k];
            const int r = kNeighbourDy[k];
            if (xx < 0 || xx >= w || u_rows[r] == nullptr) continue;
            const bool diagonal = k >= 4;
            const float uq0 = u_rows[r][xx];
            const float vq0 = v_rows[r][xx];
            const float uq1 = pu_rows[r][xx];
            const float vq1 = pv_rows[r][xx];
            PairCosts& costs = out[4 * x + slot];
            costs.c[0][0] = pair_cost(PairLength(u0 - uq0, v0 - vq0, diagonal));
            costs.c[0][1] = pair_cost(PairLength(u0 - uq1, v0 - vq1, diagonal));
            costs.c[1][0] = pair_cost(PairLength(u1 - uq0, v1 - vq0, diagonal));
            costs.c[1][1] = pair_cost(PairLength(u1 - uq1, v1 - vq1, diagonal));
          }
        }
      };
      const int first_row = band_begin + row_begin;
      if (first_row > 0) forward_row(first_row - 1);
      // The weighted terms of the rows' pixels, in the solver's grid layout.
      for (int y = first_row; y < band_begin + row_end; ++y) {
        forward_row(y);
        const float* weight_rows[4];
        for (int k = 0; k < 4; ++k) weight_rows[k] = pair_weight[k].Row(y);
        const PairCosts* own = ring.data() + static_cast<size_t>(y & 1) * w * 4;
        const PairCosts* above = ring.data() + static_cast<size_t>((y + 1) & 1) * w * 4;
        PairCosts* out = values + static_cast<size_t>(y - band_begin) * w * neighbour_count;
        for (int x = 0; x < w; ++x) {
          for (int k = 0; k < neighbour_count; ++k) {
            const int xx = x + kNeighbourDx[k];
            const int yy = y + kNeighbourDy[k];
            if (xx < 0 || xx >= w || yy < 0 || yy >= h) continue;
            const int slot = kForwardSlot[k];
            const PairCosts costs =
                slot >= 0 ? own[4 * x + slot]
                          : Transposed((yy < y ? above : own)[4 * xx + kForwardSlot[kOpposite[k]]]);
            const float g = weight_rows[k >= 4 ? 0 : k][x];
            PairCosts& term = out[static_cast<size_t>(x) * neighbour_count + k];
            for (int a = 0; a < 2; ++a) {
              for (int b = 0; b < 2; ++b) term.c[a][b] = g * costs.c[a][b];
            }
          }
        }
      }
    });
    qpbo->AddGridPairwiseTerms(w, h, neighbours, band_begin, band_end, &values[0].c[0][0],
                               kit_threads);
  }
}

// Solves the move (QPBO, then weak persistencies). With `price_ahead`, `ahead` runs beside the
// solver on a second thread; loops inside the parallel region run on their calling thread. A
// failure of the solver (out of memory) is carried out of the region and thrown from here; a
// failure of the pricing ahead only leaves it for the move that needs it.
void SolveBesidePricing(Qpbo* qpbo, bool price_ahead, const std::function<void()>& ahead,
                        Contents& work) {
  const auto solve = [qpbo] {
    QpboSolve(qpbo);
    QpboComputeWeakPersistencies(qpbo);
  };
  if (!price_ahead) {
    solve();
    return;
  }
  ParallelFailure solve_failure;
#pragma omp parallel num_threads(2)
  {
    const bool alone = omp_get_num_threads() == 1;
    if (omp_get_thread_num() == 0) solve_failure.Run(solve);
    if (alone || omp_get_thread_num() == 1) {
      try {
        ahead();
      } catch (...) {
        work.ahead_valid = false;  // priced again by the move that needs it
      }
    }
  }
  solve_failure.RethrowIfFailed();
}

// The labels into the flow: unlabelled nodes take `fallback`, and the pixels that take the
// proposal take its colour and gradient costs along, so that the maps in work.current belong to
// the updated flow. Returns 1 when any pixel took the proposal.
int ApplyLabels(Qpbo* qpbo, int fallback, ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv,
                Contents& work) {
  const int w = u.Width();
  const int h = u.Height();
  CostMaps& current = work.current;
  const CostMaps& proposal = work.proposal;
  int result = 0;
  for (int y = 0; y < h; ++y) {
    float* u_row = u.Row(y);
    float* v_row = v.Row(y);
    const float* pu_row = pu.Row(y);
    const float* pv_row = pv.Row(y);
    float* cc0 = current.colour.Row(y);
    float* cg0 = current.gradient.Row(y);
    const float* cc1 = proposal.colour.Row(y);
    const float* cg1 = proposal.gradient.Row(y);
    for (int x = 0; x < w; ++x) {
      const int solved = QpboGetLabel(qpbo, y * w + x);
      const int label = solved < 0 ? fallback : solved;
      if (label == 1) {
        u_row[x] = pu_row[x];
        v_row[x] = pv_row[x];
        cc0[x] = cc1[x];
        cg0[x] = cg1[x];
        result = 1;
      }
    }
  }
  return result;
}

}  // namespace

namespace fusion_internal {

// The fusion move shared by every variant, as its steps: the cost maps of the flow and the
// proposal, the solver's unary terms and totals, the pair weights and pairwise terms, the solve
// (beside the pricing of the announced next proposal), and the labels applied in place.
// Arguments checked.
int RunFusionMove(const MoveSettings& settings, const ImageB& frame1, const ImageB& frame2,
                  ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv, const WeightPlane& wc,
                  const WeightPlane& wg, const WeightPlane& ws, int edge_aware,
                  const CostSource& costs, FusionMoveWorkspace* workspace) {
  const int w = u.Width();
  const int h = u.Height();
  std::unique_ptr<FusionMoveWorkspace> own_workspace;
  if (workspace == nullptr) {
    own_workspace.reset(new FusionMoveWorkspace);
    workspace = own_workspace.get();
  }
  Contents& work = workspace->contents();

  PriceFlowAndProposal(costs, frame1, frame2, u, v, pu, pv, work);
  // The announced proposal of the next move is priced ahead, on a thread of its own while the
  // solver runs, when there are threads to spare; the maps are those of the step above.
  const ImageF next_u = work.next_u;
  const ImageF next_v = work.next_v;
  work.next_u = ImageF();
  work.next_v = ImageF();
  const bool price_ahead = own_workspace == nullptr && costs.per_pixel &&
                           IsFloatPicture(next_u, w, h) && IsFloatPicture(next_v, w, h) &&
                           RowThreads(w, h) > 1;

  Qpbo* qpbo = PrepareSolver(w, h, settings.neighbour_count, work);
  int kit_threads = 1;
  const int fallback = AddUnaryTerms(settings, wc, wg, ws, w, h, qpbo, work, &kit_threads);
  MakeMoveWeights(settings, frame1, ws, edge_aware, w, h, work);
  AddPairwiseTerms(settings, u, v, pu, pv, kit_threads, qpbo, work);
  SolveBesidePricing(
      qpbo, price_ahead, [&] { PriceAhead(costs, frame1, frame2, next_u, next_v, work); }, work);
  const int result = ApplyLabels(qpbo, fallback, u, v, pu, pv, work);

  // The colour and gradient maps now belong to the updated flow, for the next move to take over.
  if (own_workspace == nullptr && costs.per_pixel) {
    CopyInto(u, work.flow_u);
    CopyInto(v, work.flow_v);
    work.inputs = costs.inputs;
    work.current_valid = true;
  }
  if (settings.print_flag) std::cout << "Modified Flag: " << result << std::endl;
  return result;
}

}  // namespace fusion_internal

namespace {

// Colour and gradient maps of the main family (the level's channel set).
CostSource SetCosts(const ImageB& frame1, const ImageB& frame2, const DerivativeSet& set,
                    int out_of_frame) {
  CostSource source;
  source.matching = [&frame1, &frame2, &set, out_of_frame](const ImageF& fu, const ImageF& fv,
                                                           ImageF& colour, ImageF& gradient) {
    ComputeBrightnessCostMap(fu, fv, frame1, frame2, set, colour, out_of_frame);
    ComputeGradientCostMap(fu, fv, frame1, frame2, set, gradient, out_of_frame);
  };
  const void** pictures = source.inputs.pictures;
  pictures[0] = DataOf(frame2);
  for (int k = 0; k < 3; ++k) {
    pictures[1 + k] = DataOf(set.FirstChannel[k]);
    pictures[4 + k] = DataOf(set.SecondChannel[k]);
  }
  pictures[7] = DataOf(set.FirstGrayDx);
  pictures[8] = DataOf(set.FirstGrayDy);
  pictures[9] = DataOf(set.SecondGrayDx);
  pictures[10] = DataOf(set.SecondGrayDy);
  source.inputs.switches[0] = 1;
  source.inputs.switches[1] = set.ChannelCount;
  source.inputs.switches[2] = out_of_frame;
  return source;
}

}  // namespace

int FuseFlowWithProposal(const ImageB& frame1, const ImageB& frame2, const DerivativeSet& set,
                         ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv, const ImageF& wc,
                         const ImageF& wg, const ImageF& ws, int edge_aware, int out_of_frame,
                         FusionMoveWorkspace* workspace) {
  if (IsEmptyFlow(u)) return 0;
  const ImageF* weights[] = {&wc, &wg, &ws};
  if (!CheckMoveArguments("FuseFlowWithProposal", frame1, frame2, u, v, pu, pv, weights, 3) ||
      !CheckDerivativeSet("FuseFlowWithProposal", set, u.Width(), u.Height())) {
    return 0;
  }
  return RunFusionMove(kMainMove, frame1, frame2, u, v, pu, pv, WeightPlane(wc), WeightPlane(wg),
                       WeightPlane(ws), edge_aware, SetCosts(frame1, frame2, set, out_of_frame),
                       workspace);
}
