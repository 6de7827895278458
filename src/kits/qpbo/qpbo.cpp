#include "kits/qpbo/qpbo.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "kits/maxflow_graph/flow_graph.h"

namespace {

// Magnitude beyond which a term value is clamped; far above any real cost, far below the float
// range even after many such values are added up.
constexpr float kMaxTermValue = 1e20f;

// Fraction of an arc's capacity below which a residual capacity counts as zero. The float
// max-flow leaves rounding residues (a few units in the last place per augmentation through the
// arc) on saturated arcs; read as residual they would join nodes that no exact minimum cut joins.
// Should the source still reach both copies of a node (a path to the sink that an exact maximum
// flow cannot leave), the search is repeated with a ten times coarser tolerance, at most twice.
constexpr float kResidualTolerance = 1e-5f;
constexpr int kToleranceAttempts = 3;

// Smallest growth step of the term list.
constexpr size_t kMinTermCapacity = 1024;
// Rows of the sorted terms up to this length find repeated pairs by scanning the row; longer rows
// through an index over the second nodes. Both find the same entry.
constexpr int kShortRow = 16;

double Sanitised(float value) {
  if (!(value == value)) return 0.0;  // not a number
  if (value > kMaxTermValue) return kMaxTermValue;
  if (value < -kMaxTermValue) return -kMaxTermValue;
  return value;
}

// Runs `body`; a failed allocation inside goes to `fail`.
template <typename Body, typename Fail>
void GuardAllocation(Body body, Fail fail) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    fail();
  }
}

// Makes `v` hold at least n elements and returns its data. Elements already there keep their
// values: a buffer reused for an energy of the same size is neither cleared nor reallocated.
template <typename T>
T* Grown(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// Tarjan's strongly connected components without recursion. Components are numbered in the
// order they are completed, which is a reverse topological order: an arc from component a to a
// different component b implies b < a.
std::vector<int> StronglyConnectedComponents(const std::vector<int>& start,
                                             const std::vector<int>& heads) {
  const int count = static_cast<int>(start.size()) - 1;
  std::vector<int> order(count, -1);
  std::vector<int> low(count, 0);
  std::vector<int> component(count, -1);
  std::vector<int> stack;
  struct Frame {
    int node;
    int next_arc;
  };
  std::vector<Frame> calls;
  int counter = 0;
  int components = 0;
  for (int root = 0; root < count; ++root) {
    if (order[root] >= 0) continue;
    order[root] = low[root] = counter++;
    stack.push_back(root);
    calls.push_back({root, start[root]});
    while (!calls.empty()) {
      Frame& frame = calls.back();
      const int v = frame.node;
      if (frame.next_arc < start[v + 1]) {
        const int w = heads[frame.next_arc++];
        if (order[w] < 0) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          calls.push_back({w, start[w]});
        } else if (component[w] < 0 && order[w] < low[v]) {
          low[v] = order[w];  // w is still on the stack
        }
        continue;
      }
      calls.pop_back();
      if (low[v] == order[v]) {
        int w;
        do {
          w = stack.back();
          stack.pop_back();
          component[w] = components;
        } while (w != v);
        ++components;
      }
      if (!calls.empty()) {
        const int parent = calls.back().node;
        if (low[v] < low[parent]) low[parent] = low[v];
      }
    }
  }
  return component;
}

// The doubled graph. Node p (0 <= p < n) stands for x_p and node n + p for its complement
// 1 - x_p; a node on the source side of a cut means the value 0. Every part of the energy is
// entered on both copies, so a cut that labels the two copies consistently costs
// 2 (E(x) - offset). Writing the energy as offset + sum u_p x_p + sum w_pq x_p x_q:
//   u x_p, u > 0:        s->p and p'->t with capacity u
//   u x_p, u < 0:        p->t and s->p' with capacity -u, and u goes to the offset
//   w < 0 (submodular):  w x_q + (-w)(1 - x_p) x_q: u_q += w, arcs p->q and q'->p'
//   w > 0:               arcs q'->p and p'->q with capacity w
// Pair k (first node p, second node q) is the library's edges 2k and 2k + 1, so its arcs are
// 4k .. 4k + 3, arc a ^ 1 being the reverse and arc a ^ 2 the mirror image of arc a:
//   w < 0:  4k p->q,   4k+1 q->p,   4k+2 q'->p',  4k+3 p'->q'
//   w > 0:  4k q'->p,  4k+1 p->q',  4k+2 p'->q,   4k+3 q->p'
// Every copy of p or q is the tail of exactly one of the four; kTailArc gives which, indexed by
// [w > 0][copy of the tail][tail is q]. The head is the other node, in the same copy when w < 0
// and in the other copy when w > 0.
constexpr int kTailArc[2][2][2] = {{{0, 1}, {3, 2}}, {{1, 3}, {2, 0}}};

}  // namespace

// The doubled graph of the energy with its pairwise terms summed per pair, and the arrays the
// residual searches read. Kept by the solver between solves: its buffers and the max-flow graph
// are refilled in place, so a solver reused for energies of similar size allocates nothing.
struct Qpbo::SolveState {
  // A pair of nodes (first, second), first < second, and the sum w of its terms' coefficients;
  // the first node is implied by the row of pair_start the pair sits in.
  struct Pair {
    int32_t second;
    float w;
  };
  // A pair seen from its second node.
  struct InPair {
    int32_t pair;
    int32_t first;
  };

  // Sorts the terms by first node (stable) and sums the terms of each pair in place, in the order
  // the terms were added; pairs whose sum is 0 are dropped. Fills pair_start, pairs, the unary
  // coefficients (linear plus the submodular parts) and the counts of pairs per second node.
  void MergeTerms(int node_count, const std::vector<double>& linear, const std::vector<Term>& terms,
                  const std::vector<int>& first_counts);
  // Builds the max-flow graph (nodes, terminal arcs in node order, pair arcs in pair order), the
  // per-second-node index of the pairs, and runs the max-flow. pair_bound: at least pair_count;
  // the number of pairs a new graph makes room for.
  void BuildAndSolve(size_t pair_bound);
  // The smallest minimum cut of the symmetrised flow: source_side[v] = 1 for the nodes of both
  // copies that the source reaches through residual arcs, else 0.
  void FindSourceSide(float tolerance);
  // Cost of the cut source_side (both copies counted).
  double CutCost() const;
  // Residual arcs among the nodes whose source_side is kFree, numbered 2k and 2k + 1 for the two
  // copies of free_nodes[k] (`local` must hold those numbers).
  void InducedResidualGraph(const std::vector<int>& free_nodes, float tolerance,
                            std::vector<int>* start, std::vector<int>* heads) const;
  // Calls visit(head) for every residual arc out of node v (either copy) whose head is
  // wanted(head), in increasing pair order. The residual capacities of arcs to unwanted heads are
  // not read.
  template <typename Wanted, typename Visit>
  void ForResidualArcs(int v, float tolerance, Wanted wanted, Visit visit) const;

  // Marks both copies of an undecided node in source_side.
  static constexpr char kFree = 2;

  int n = 0;
  int pair_count = 0;
  // Pairs with first node p: pairs[pair_start[p]] .. pairs[pair_start[p + 1] - 1], in order of
  // their first term. pairs holds the sorted terms before the merge.
  std::vector<int> pair_start;
  std::vector<Pair> pairs;
  // Pairs with second node q: in_pairs[in_start[q]] .. in_pairs[in_start[q + 1] - 1], in pair
  // order.
  std::vector<int> in_start;
  std::vector<InPair> in_pairs;
  // Index of the pairs of one long row by second node: slot[q] is valid while owner[q] == row.
  std::vector<int> owner;
  std::vector<int> slot;
  std::vector<double> unary_sum;
  std::vector<float> unary;  // u_p, submodular parts included
  double offset = 0.0;
  std::unique_ptr<FlowGraph> graph;
  int graph_node_capacity = 0;
  int graph_edge_capacity = 0;
  FlowGraph::arc_id arcs = nullptr;
  std::vector<char> source_side;
  std::vector<int> queue;
  std::vector<int> local;
};

void Qpbo::SolveState::MergeTerms(int node_count, const std::vector<double>& linear,
                                  const std::vector<Term>& terms,
                                  const std::vector<int>& first_counts) {
  n = node_count;
  // Counting sort by first node. start[p] advances while row p is filled and ends as the row's
  // end.
  int* start = Grown(pair_start, static_cast<size_t>(n) + 1);
  int sum = 0;
  for (int p = 0; p < n; ++p) {
    start[p] = sum;
    sum += first_counts[p];
  }
  Pair* sorted = Grown(pairs, terms.size());
  for (const Term& t : terms) sorted[start[t.i]++] = Pair{t.j, t.w};

  int* in_count = Grown(in_start, static_cast<size_t>(n) + 1);
  std::fill(in_count, in_count + n + 1, 0);
  double* u = Grown(unary_sum, n);
  std::copy(linear.begin(), linear.begin() + n, u);
  bool owner_cleared = false;
  int out = 0;
  int begin = 0;
  for (int p = 0; p < n; ++p) {
    const int end = start[p];
    const int row = out;
    // Fold repeated second nodes into the pair of their first term; the merged rows are written
    // over the sorted terms, never ahead of the one being read.
    if (end - begin <= kShortRow) {
      for (int k = begin; k < end; ++k) {
        const Pair term = sorted[k];
        int s = row;
        while (s < out && sorted[s].second != term.second) ++s;
        if (s < out) {
          sorted[s].w = static_cast<float>(static_cast<double>(sorted[s].w) + term.w);
        } else {
          sorted[out++] = term;
        }
      }
    } else {
      if (!owner_cleared) {
        owner.assign(n, -1);
        Grown(slot, n);
        owner_cleared = true;
      }
      for (int k = begin; k < end; ++k) {
        const Pair term = sorted[k];
        const int q = term.second;
        if (owner[q] == p) {
          const int s = slot[q];
          sorted[s].w = static_cast<float>(static_cast<double>(sorted[s].w) + term.w);
        } else {
          owner[q] = p;
          slot[q] = out;
          sorted[out++] = term;
        }
      }
    }
    // Drop the pairs that cancel out; a submodular pair (w < 0) moves w to its second node's
    // unary coefficient, in pair order.
    int kept = row;
    for (int k = row; k < out; ++k) {
      const Pair pair = sorted[k];
      if (pair.w == 0.0f) continue;
      sorted[kept++] = pair;
      if (pair.w < 0.0f) u[pair.second] += pair.w;
      ++in_count[pair.second + 1];
    }
    out = kept;
    start[p] = row;
    begin = end;
  }
  start[n] = out;
  pair_count = out;
  for (int q = 0; q < n; ++q) in_count[q + 1] += in_count[q];
}

void Qpbo::SolveState::BuildAndSolve(size_t pair_bound) {
  // A graph too small for this energy is replaced by one with room for pair_bound pairs, so that
  // the energies that follow (whose pairs vary with the terms that cancel) fit in it too;
  // otherwise it is emptied and refilled, which the library does without touching its
  // allocations. Room that is never filled is never touched.
  if (!graph || graph_node_capacity < 2 * n || graph_edge_capacity < 2 * pair_count) {
    const int edges =
        2 * static_cast<int>(std::min(std::max(pair_bound, static_cast<size_t>(pair_count)),
                                      static_cast<size_t>(INT_MAX / 4)));
    graph.reset();
    graph = NewFlowGraph(2 * n, edges);
    graph_node_capacity = 2 * n;
    graph_edge_capacity = edges;
  } else {
    graph->reset();
  }
  graph->add_node(2 * n);
  const double* u = unary_sum.data();
  float* c_out = Grown(unary, n);
  offset = 0.0;
  for (int p = 0; p < n; ++p) {
    const float c = static_cast<float>(u[p]);
    c_out[p] = c;
    if (c > 0.0f) {
      graph->add_tweights(p, c, 0.0f);
      graph->add_tweights(n + p, 0.0f, c);
    } else if (c < 0.0f) {
      offset += c;
      graph->add_tweights(p, 0.0f, -c);
      graph->add_tweights(n + p, -c, 0.0f);
    }
  }
  // in_start[q] advances while q's list is filled and ends as the start of q + 1; shifted back
  // below.
  InPair* in = Grown(in_pairs, pair_count);
  int* in_fill = in_start.data();
  const int* start = pair_start.data();
  const Pair* merged = pairs.data();
  for (int p = 0; p < n; ++p) {
    for (int k = start[p]; k < start[p + 1]; ++k) {
      const int q = merged[k].second;
      const float w = merged[k].w;
      if (w < 0.0f) {
        graph->add_edge(p, q, -w, 0.0f);
        graph->add_edge(n + q, n + p, -w, 0.0f);
      } else {
        graph->add_edge(n + q, p, w, 0.0f);
        graph->add_edge(n + p, q, w, 0.0f);
      }
      in[in_fill[q]++] = InPair{k, p};
    }
  }
  for (int q = n - 1; q > 0; --q) in_fill[q] = in_fill[q - 1];
  in_fill[0] = 0;
  graph->maxflow();
  arcs = graph->get_first_arc();
}

template <typename Wanted, typename Visit>
void Qpbo::SolveState::ForResidualArcs(int v, float tolerance, Wanted wanted, Visit visit) const {
  const int copy = v >= n;
  const int node = copy ? v - n : v;
  const Pair* merged = pairs.data();
  auto check = [&](int k, int tail_is_second, int other) {
    const float w = merged[k].w;
    const int positive = w > 0.0f;
    const int head = (copy ^ positive) ? n + other : other;
    if (!wanted(head)) return;
    const int arc = 4 * k + kTailArc[positive][copy][tail_is_second];
    // The symmetrised flow leaves residual capacity on an arc when the flow leaves some on the
    // arc or on its mirror image.
    const float threshold = tolerance * std::fabs(w);
    if (graph->get_rcap(arcs + arc) > threshold || graph->get_rcap(arcs + (arc ^ 2)) > threshold) {
      visit(head);
    }
  };
  // Pairs where the node is second come before those where it is first.
  for (int e = in_start[node]; e < in_start[node + 1]; ++e) {
    check(in_pairs[e].pair, 1, in_pairs[e].first);
  }
  for (int k = pair_start[node]; k < pair_start[node + 1]; ++k) check(k, 0, merged[k].second);
}

void Qpbo::SolveState::FindSourceSide(float tolerance) {
  char* reached = Grown(source_side, 2 * static_cast<size_t>(n));
  std::fill(reached, reached + 2 * n, 0);
  int* fifo = Grown(queue, 2 * static_cast<size_t>(n));
  int tail = 0;
  // s->p is residual in the symmetrised flow when s->p or its mirror p'->t is.
  for (int p = 0; p < n; ++p) {
    const float threshold = tolerance * std::fabs(unary[p]);
    const float direct = graph->get_trcap(p);
    const float mirror = graph->get_trcap(n + p);
    if (direct > threshold || mirror < -threshold) {
      reached[p] = 1;
      fifo[tail++] = p;
    }
    if (mirror > threshold || direct < -threshold) {
      reached[n + p] = 1;
      fifo[tail++] = n + p;
    }
  }
  // Arcs into nodes already reached cannot add to the set: their capacities are not read.
  for (int head = 0; head < tail; ++head) {
    ForResidualArcs(
        fifo[head], tolerance, [&](int w) { return !reached[w]; },
        [&](int w) {
          reached[w] = 1;
          fifo[tail++] = w;
        });
  }
}

double Qpbo::SolveState::CutCost() const {
  const char* s = source_side.data();
  double cut = 0.0;
  for (int p = 0; p < n; ++p) {
    const double c = unary[p];
    if (c > 0.0) {
      if (!s[p]) cut += c;
      if (s[n + p]) cut += c;
    } else if (c < 0.0) {
      if (s[p]) cut -= c;
      if (!s[n + p]) cut -= c;
    }
  }
  for (int p = 0; p < n; ++p) {
    for (int k = pair_start[p]; k < pair_start[p + 1]; ++k) {
      const int q = pairs[k].second;
      const float w = pairs[k].w;
      if (w < 0.0f) {
        if (s[p] && !s[q]) cut -= w;
        if (s[n + q] && !s[n + p]) cut -= w;
      } else {
        if (s[n + q] && !s[p]) cut += w;
        if (s[n + p] && !s[q]) cut += w;
      }
    }
  }
  return cut;
}

void Qpbo::SolveState::InducedResidualGraph(const std::vector<int>& free_nodes, float tolerance,
                                            std::vector<int>* start,
                                            std::vector<int>* heads) const {
  const int local_count = 2 * static_cast<int>(free_nodes.size());
  const char* side = source_side.data();
  start->assign(local_count + 1, 0);
  for (int v = 0; v < local_count; ++v) {
    const int tail = free_nodes[v >> 1] + (v & 1) * n;
    ForResidualArcs(
        tail, tolerance, [&](int w) { return side[w] == kFree; }, [&](int) { ++(*start)[v + 1]; });
  }
  for (int v = 0; v < local_count; ++v) (*start)[v + 1] += (*start)[v];
  heads->resize((*start)[local_count]);
  for (int v = 0; v < local_count; ++v) {
    const int tail = free_nodes[v >> 1] + (v & 1) * n;
    int fill = (*start)[v];
    ForResidualArcs(
        tail, tolerance, [&](int w) { return side[w] == kFree; },
        [&](int w) { (*heads)[fill++] = local[w]; });
  }
}

Qpbo::Qpbo(int node_capacity, int edge_capacity, ErrorHandler error_handler)
    : error_handler_(error_handler) {
  GuardAllocation(
      [&] {
        linear_.reserve(std::max(node_capacity, 0));
        first_counts_.reserve(std::max(node_capacity, 0));
        terms_.reserve(std::max<size_t>(kMinTermCapacity, std::max(edge_capacity, 0)));
      },
      [&] { Fail("Not enough memory!"); });
}

Qpbo::~Qpbo() = default;

void Qpbo::Reset() {
  node_count_ = 0;
  constant_ = 0.0;
  linear_.clear();
  terms_.clear();
  first_counts_.clear();
  labels_.clear();
  lower_bound_ = 0.0;
  free_nodes_.clear();
  free_start_.clear();
  free_heads_.clear();
}

void Qpbo::Fail(const char* message) const {
  if (error_handler_) error_handler_(message);
  throw std::bad_alloc();
}

void Qpbo::CheckNode(int node) const {
  if (node < 0 || node >= node_count_) throw std::invalid_argument("Qpbo: node out of range");
}

int Qpbo::AddNode(int count) {
  // Both copies of every node must be numbered by an int in the max-flow graph.
  if (count < 0 || count > INT_MAX / 2 - 1 - node_count_) {
    throw std::invalid_argument("Qpbo: bad node count");
  }
  const int first = node_count_;
  GuardAllocation(
      [&] {
        linear_.resize(static_cast<size_t>(node_count_) + count, 0.0);
        first_counts_.resize(static_cast<size_t>(node_count_) + count, 0);
      },
      [&] { Fail("Not enough memory!"); });
  node_count_ += count;
  return first;
}

void Qpbo::AddUnaryTerm(int node, float e0, float e1) {
  CheckNode(node);
  const double a = Sanitised(e0);
  constant_ += a;
  linear_[node] += Sanitised(e1) - a;
}

void Qpbo::AddPairwiseTerm(int i, int j, float e00, float e01, float e10, float e11) {
  CheckNode(i);
  CheckNode(j);
  if (i == j) throw std::invalid_argument("Qpbo: pairwise term joins a node with itself");
  // E(xi, xj) = e00 + (e10 - e00) xi + (e01 - e00) xj + (e00 - e01 - e10 + e11) xi xj
  const double a = Sanitised(e00);
  const double b = Sanitised(e01);
  const double c = Sanitised(e10);
  const double d = Sanitised(e11);
  constant_ += a;
  linear_[i] += c - a;
  linear_[j] += b - a;
  const float w = static_cast<float>(a - b - c + d);
  if (w == 0.0f) return;
  // Four library arcs per pair must be numbered by an int.
  if (terms_.size() >= static_cast<size_t>(INT_MAX / 4)) Fail("Qpbo: too many pairwise terms");
  if (terms_.size() == terms_.capacity()) {
    GuardAllocation([&] { terms_.reserve(std::max(kMinTermCapacity, 2 * terms_.size())); },
                    [&] { Fail("Not enough memory!"); });
  }
  terms_.push_back(i < j ? Term{i, j, w} : Term{j, i, w});
  ++first_counts_[i < j ? i : j];
}

void Qpbo::AddUnaryTerms(int first, int count, const float* e0, const float* e1, int threads) {
  if (count < 0 || first < 0 || first > node_count_ - count) {
    throw std::invalid_argument("Qpbo: unary terms for nodes out of range");
  }
  // Each node gets one term here, so its sum may be formed on any thread; the constant is summed
  // in node order.
  double* linear = linear_.data() + first;
#pragma omp parallel for num_threads(std::max(threads, 1)) schedule(static)
  for (int k = 0; k < count; ++k) linear[k] += Sanitised(e1[k]) - Sanitised(e0[k]);
  for (int k = 0; k < count; ++k) constant_ += Sanitised(e0[k]);
}

void Qpbo::AddGridPairwiseTerms(int width, int height, const GridNeighbours& neighbours,
                                int y_begin, int y_end, const float* values, int threads) {
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > node_count_) {
    throw std::invalid_argument("Qpbo: the grid has more nodes than the solver");
  }
  if (y_begin < 0 || y_begin > y_end || y_end > height) {
    throw std::invalid_argument("Qpbo: grid rows out of range");
  }
  const int count = neighbours.count;
  if (count < 0 || count > 8) throw std::invalid_argument("Qpbo: bad grid neighbour count");
  const int* dx = neighbours.dx;
  const int* dy = neighbours.dy;
  for (int k = 0; k < count; ++k) {
    bool bad = dx[k] < -1 || dx[k] > 1 || dy[k] < -1 || dy[k] > 1 || (dx[k] == 0 && dy[k] == 0);
    for (int l = 0; l < k; ++l) bad = bad || (dx[l] == dx[k] && dy[l] == dy[k]);
    if (bad) throw std::invalid_argument("Qpbo: bad grid neighbour offset");
  }
  if (y_begin == y_end || count == 0) return;

  const int rows = y_end - y_begin;
  const size_t row_slots = static_cast<size_t>(width) * count;
  float* w_out = nullptr;
  float* a_out = nullptr;
  int64_t* row_stored = nullptr;
  GuardAllocation(
      [&] {
        w_out = Grown(grid_w_, rows * row_slots);
        a_out = Grown(grid_a_, rows * row_slots);
        row_stored = Grown(grid_row_stored_, static_cast<size_t>(rows) + 1);
      },
      [&] { Fail("Not enough memory!"); });
  auto inside = [&](int x, int y, int k) {
    const int qx = x + dx[k];
    const int qy = y + dy[k];
    return qx >= 0 && qx < width && qy >= 0 && qy < height;
  };
  // A term is stored under its smaller node: the visitor's when the neighbour comes later in
  // raster order.
  bool later[8];
  for (int k = 0; k < count; ++k) later[k] = dy[k] > 0 || (dy[k] == 0 && dx[k] > 0);
  const int team = std::max(threads, 1);

  // The coefficient w and the constant part a of every term (both 0 outside the grid; w also for
  // the terms that are not stored), and how many terms each row stores.
#pragma omp parallel for num_threads(team) schedule(static)
  for (int y = y_begin; y < y_end; ++y) {
    const float* row_values = values + 4 * (y - y_begin) * row_slots;
    float* row_w = w_out + (y - y_begin) * row_slots;
    float* row_a = a_out + (y - y_begin) * row_slots;
    int64_t stored = 0;
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < count; ++k) {
        const size_t slot = static_cast<size_t>(x) * count + k;
        float w = 0.0f;
        double a = 0.0;
        if (inside(x, y, k)) {
          const float* e = row_values + 4 * slot;
          a = Sanitised(e[0]);
          w = static_cast<float>(a - Sanitised(e[1]) - Sanitised(e[2]) + Sanitised(e[3]));
        }
        row_w[slot] = w;
        row_a[slot] = static_cast<float>(a);  // exact: a sanitised float
        stored += w != 0.0f;
      }
    }
    row_stored[y - y_begin + 1] = stored;
  }

  // Node p's linear coefficient takes c - a from its own terms and b - a from the terms of the
  // neighbours that visit it, all in the order of the visits: neighbours visiting from rows above
  // or from its left first (in raster order), then p itself, then the others. The visitor
  // reaching p through offset k sits at p - (dx[k], dy[k]). The same pass counts the stored terms
  // whose smaller node is p.
  int order[8];
  for (int k = 0; k < count; ++k) order[k] = k;
  auto raster_key = [&](int k) { return -3 * dy[k] - dx[k]; };  // of the visitor relative to p
  for (int k = 1; k < count; ++k) {  // insertion sort; the keys are distinct
    for (int l = k; l > 0 && raster_key(order[l]) < raster_key(order[l - 1]); --l) {
      std::swap(order[l], order[l - 1]);
    }
  }
  int before = 0;
  while (before < count && raster_key(order[before]) < 0) ++before;

  const int r_begin = std::max(0, y_begin - 1);
  const int r_end = std::min(height, y_end + 1);
  double* linear = linear_.data();
  int* first_counts = first_counts_.data();
#pragma omp parallel for num_threads(team) schedule(static)
  for (int r = r_begin; r < r_end; ++r) {
    const bool visits = r >= y_begin && r < y_end;
    const float* own_values = visits ? values + 4 * (r - y_begin) * row_slots : nullptr;
    const float* own_w = visits ? w_out + (r - y_begin) * row_slots : nullptr;
    for (int x = 0; x < width; ++x) {
      const size_t p = static_cast<size_t>(r) * width + x;
      double sum = linear[p];
      int firsts = 0;
      for (int o = 0; o <= count; ++o) {
        if (o == before && visits) {  // p's own visit
          for (int k = 0; k < count; ++k) {
            if (!inside(x, r, k)) continue;
            const size_t slot = static_cast<size_t>(x) * count + k;
            const float* e = own_values + 4 * slot;
            sum += Sanitised(e[2]) - Sanitised(e[0]);
            firsts += later[k] && own_w[slot] != 0.0f;
          }
        }
        if (o == count) break;
        const int k = order[o];
        const int vx = x - dx[k];
        const int vy = r - dy[k];
        if (vx < 0 || vx >= width || vy < y_begin || vy >= y_end) continue;
        const size_t slot = (vy - y_begin) * row_slots + static_cast<size_t>(vx) * count + k;
        const float* e = values + 4 * slot;
        sum += Sanitised(e[1]) - Sanitised(e[0]);
        firsts += !later[k] && w_out[slot] != 0.0f;  // the visitor comes after p
      }
      linear[p] = sum;
      first_counts[p] += firsts;
    }
  }

  // The constant in the order of the calls. The zeros of the slots outside the grid change
  // nothing: the sum starts at +0 and so never becomes -0, the one value adding +0 would change.
  double constant = constant_;
  for (size_t slot = 0; slot < rows * row_slots; ++slot) constant += a_out[slot];
  constant_ = constant;
  // The stored terms fill the list by rows.
  row_stored[0] = static_cast<int64_t>(terms_.size());
  for (int row = 0; row < rows; ++row) row_stored[row + 1] += row_stored[row];
  // Four library arcs per pair must be numbered by an int.
  if (row_stored[rows] > INT_MAX / 4) Fail("Qpbo: too many pairwise terms");
  GuardAllocation(
      [&] {
        const size_t total = static_cast<size_t>(row_stored[rows]);
        if (terms_.capacity() < total) terms_.reserve(std::max(total, 2 * terms_.size()));
        terms_.resize(total);
      },
      [&] { Fail("Not enough memory!"); });
  Term* terms = terms_.data();
#pragma omp parallel for num_threads(team) schedule(static)
  for (int y = y_begin; y < y_end; ++y) {
    const float* row_w = w_out + (y - y_begin) * row_slots;
    Term* out = terms + row_stored[y - y_begin];
    for (int x = 0; x < width; ++x) {
      const int p = y * width + x;
      for (int k = 0; k < count; ++k) {
        const float w = row_w[static_cast<size_t>(x) * count + k];
        if (w == 0.0f) continue;
        const int q = (y + dy[k]) * width + x + dx[k];
        *out++ = p < q ? Term{p, q, w} : Term{q, p, w};
      }
    }
  }
}

int Qpbo::GetLabel(int node) const {
  CheckNode(node);
  return static_cast<size_t>(node) < labels_.size() ? labels_[node] : -1;
}

void Qpbo::Solve() {
  GuardAllocation([&] { SolveUnchecked(); },
                  [&] {
                    // Half-made labels and graph are dropped: every node unlabelled, the
                    // working memory released, the next solve starts afresh.
                    labels_.clear();
                    free_nodes_.clear();
                    free_start_.clear();
                    free_heads_.clear();
                    state_.reset();
                    Fail("Not enough memory!");
                  });
}

void Qpbo::ComputeWeakPersistencies() {
  GuardAllocation([&] { WeakUnchecked(); }, [&] { Fail("Not enough memory!"); });
}

void Qpbo::SolveUnchecked() {
  const int n = node_count_;
  labels_.assign(n, -1);
  free_nodes_.clear();
  free_start_.clear();
  free_heads_.clear();
  lower_bound_ = constant_;
  if (n == 0) return;

  if (!state_) state_.reset(new SolveState);
  SolveState& graph = *state_;
  graph.MergeTerms(n, linear_, terms_, first_counts_);
  // Pairs are at most the terms, and at most as many as the term list was reserved for.
  graph.BuildAndSolve(terms_.capacity());
  float tolerance = kResidualTolerance;
  for (int attempt = 1;; ++attempt) {
    graph.FindSourceSide(tolerance);
    const char* side = graph.source_side.data();
    bool conflict = false;
    for (int p = 0; p < n && !conflict; ++p) conflict = side[p] && side[n + p];
    if (!conflict || attempt == kToleranceAttempts) break;
    tolerance *= 10.0f;
  }
  lower_bound_ = constant_ + graph.offset + 0.5 * graph.CutCost();

  // Strong persistencies: the smallest minimum cut puts p on the source side (x_p = 0) or its
  // complement there (x_p = 1). Both there only through rounding; such nodes stay unlabelled.
  char* side = graph.source_side.data();
  for (int p = 0; p < n; ++p) {
    const bool direct = side[p];
    const bool mirror = side[n + p];
    if (direct && !mirror) {
      labels_[p] = 0;
    } else if (mirror && !direct) {
      labels_[p] = 1;
    } else if (!direct && !mirror) {
      free_nodes_.push_back(p);
    }
  }
  if (free_nodes_.empty()) return;
  // Undecided nodes reach only undecided nodes or nodes on the source side, which every minimum
  // cut holds; the arcs among them are all the weak persistencies need.
  int* local = Grown(graph.local, 2 * static_cast<size_t>(n));
  for (size_t k = 0; k < free_nodes_.size(); ++k) {
    const int p = free_nodes_[k];
    side[p] = side[n + p] = SolveState::kFree;
    local[p] = 2 * static_cast<int>(k);
    local[n + p] = 2 * static_cast<int>(k) + 1;
  }
  graph.InducedResidualGraph(free_nodes_, tolerance, &free_start_, &free_heads_);
}
// The undecided part of the residual graph is symmetric: an arc a->b comes with b'->a'. Read as
// implications (a on the source side forces b there too) it is a 2-satisfiability problem whose
// literals are "p on the source side" and "p' on the source side"; every satisfying choice,
// joined with the smallest minimum cut, is a minimum cut. The classic choice puts a node on the
// source side when its component comes later in topological order than its complement's.
// Nodes whose two copies share a component are on the same side in every minimum cut and stay
// unlabelled.
void Qpbo::WeakUnchecked() {
  if (free_nodes_.empty()) return;
  const std::vector<int> component = StronglyConnectedComponents(free_start_, free_heads_);
  for (size_t k = 0; k < free_nodes_.size(); ++k) {
    const int c = component[2 * k];
    const int c_mirror = component[2 * k + 1];
    if (c < c_mirror) {
      labels_[free_nodes_[k]] = 0;
    } else if (c_mirror < c) {
      labels_[free_nodes_[k]] = 1;
    }
  }
  free_nodes_.clear();
  free_start_.clear();
  free_heads_.clear();
}

Qpbo* QpboCreate(int node_capacity, int edge_capacity, Qpbo::ErrorHandler error_handler) {
  return new Qpbo(node_capacity, edge_capacity, error_handler);
}

void QpboReset(Qpbo* qpbo) { qpbo->Reset(); }

int QpboAddNode(Qpbo* qpbo, int count) { return qpbo->AddNode(count); }

void QpboAddUnaryTerm(Qpbo* qpbo, int node, float e0, float e1) {
  qpbo->AddUnaryTerm(node, e0, e1);
}

void QpboAddPairwiseTerm(Qpbo* qpbo, int i, int j, float e00, float e01, float e10, float e11) {
  qpbo->AddPairwiseTerm(i, j, e00, e01, e10, e11);
}

void QpboSolve(Qpbo* qpbo) { qpbo->Solve(); }

void QpboComputeWeakPersistencies(Qpbo* qpbo) { qpbo->ComputeWeakPersistencies(); }

int QpboGetLabel(const Qpbo* qpbo, int node) { return qpbo->GetLabel(node); }

void QpboDestroy(Qpbo* qpbo) { delete qpbo; }
