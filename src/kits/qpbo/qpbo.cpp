#include "kits/qpbo/qpbo.h"

#include <maxflow/graph.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

using FlowGraph = maxflow::Graph<float, float, float>;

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

constexpr size_t kMinBlockTerms = 1024;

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

// Builds the doubled graph of an energy whose pairwise terms are already summed per pair, and
// runs the max-flow on it.
class DoubledGraph {
 public:
  DoubledGraph(int n, std::vector<int> pair_start, std::vector<int> pair_second,
               std::vector<float> pair_weight, const std::vector<double>& linear,
               Qpbo::ErrorHandler error_handler);

  // The smallest minimum cut of the symmetrised flow: 1 for the nodes of both copies that the
  // source reaches through residual arcs.
  std::vector<char> SourceSide(float tolerance) const;
  // Cost of the cut `source_side` (both copies counted).
  double CutCost(const std::vector<char>& source_side) const;
  // Residual arcs among the nodes selected by local[v] >= 0, renumbered by local.
  void InducedResidualGraph(const std::vector<int>& local, int local_count, float tolerance,
                            std::vector<int>* start, std::vector<int>* heads) const;
  double offset() const { return offset_; }

 private:
  // Calls visit(head) for every residual arc out of node v (either copy).
  template <typename Visit>
  void ForResidualArcs(int v, float tolerance, Visit visit) const;

  int n_;
  std::vector<int> pair_start_;  // pairs with first node p: pair_start_[p] .. pair_start_[p+1]-1
  std::vector<int> pair_first_;
  std::vector<int> pair_second_;
  std::vector<float> pair_weight_;
  std::vector<int> incident_start_;  // per node, 2k + (node is the second of pair k)
  std::vector<int> incident_;
  std::vector<float> unary_;  // u_p, submodular parts included
  double offset_ = 0.0;
  std::unique_ptr<FlowGraph> graph_;
  FlowGraph::arc_id arcs_ = nullptr;
};

DoubledGraph::DoubledGraph(int n, std::vector<int> pair_start, std::vector<int> pair_second,
                           std::vector<float> pair_weight, const std::vector<double>& linear,
                           Qpbo::ErrorHandler error_handler)
    : n_(n),
      pair_start_(std::move(pair_start)),
      pair_second_(std::move(pair_second)),
      pair_weight_(std::move(pair_weight)) {
  const int pair_count = pair_start_[n];
  pair_first_.resize(pair_count);
  std::vector<double> u(linear);
  incident_start_.assign(n + 1, 0);
  for (int p = 0; p < n; ++p) {
    for (int k = pair_start_[p]; k < pair_start_[p + 1]; ++k) {
      pair_first_[k] = p;
      if (pair_weight_[k] < 0.0f) u[pair_second_[k]] += pair_weight_[k];
      ++incident_start_[p + 1];
      ++incident_start_[pair_second_[k] + 1];
    }
  }
  for (int p = 0; p < n; ++p) incident_start_[p + 1] += incident_start_[p];
  incident_.resize(incident_start_[n]);
  {
    std::vector<int> fill(incident_start_.begin(), incident_start_.end() - 1);
    for (int k = 0; k < pair_count; ++k) {
      incident_[fill[pair_first_[k]]++] = 2 * k;
      incident_[fill[pair_second_[k]]++] = 2 * k + 1;
    }
  }

  graph_.reset(new FlowGraph(2 * n, 2 * pair_count, error_handler));
  graph_->add_node(2 * n);
  unary_.resize(n);
  offset_ = 0.0;
  for (int p = 0; p < n; ++p) {
    const float c = static_cast<float>(u[p]);
    unary_[p] = c;
    if (c > 0.0f) {
      graph_->add_tweights(p, c, 0.0f);
      graph_->add_tweights(n + p, 0.0f, c);
    } else if (c < 0.0f) {
      offset_ += c;
      graph_->add_tweights(p, 0.0f, -c);
      graph_->add_tweights(n + p, -c, 0.0f);
    }
  }
  for (int k = 0; k < pair_count; ++k) {
    const int p = pair_first_[k];
    const int q = pair_second_[k];
    const float w = pair_weight_[k];
    if (w < 0.0f) {
      graph_->add_edge(p, q, -w, 0.0f);
      graph_->add_edge(n + q, n + p, -w, 0.0f);
    } else {
      graph_->add_edge(n + q, p, w, 0.0f);
      graph_->add_edge(n + p, q, w, 0.0f);
    }
  }
  graph_->maxflow();
  arcs_ = graph_->get_first_arc();
}

template <typename Visit>
void DoubledGraph::ForResidualArcs(int v, float tolerance, Visit visit) const {
  const int copy = v >= n_;
  const int node = copy ? v - n_ : v;
  for (int e = incident_start_[node]; e < incident_start_[node + 1]; ++e) {
    const int k = incident_[e] >> 1;
    const int tail_is_second = incident_[e] & 1;
    const float w = pair_weight_[k];
    const int positive = w > 0.0f;
    const int arc = 4 * k + kTailArc[positive][copy][tail_is_second];
    // The symmetrised flow leaves residual capacity on an arc when the flow leaves some on the
    // arc or on its mirror image.
    const float threshold = tolerance * std::fabs(w);
    if (graph_->get_rcap(arcs_ + arc) > threshold ||
        graph_->get_rcap(arcs_ + (arc ^ 2)) > threshold) {
      const int other = tail_is_second ? pair_first_[k] : pair_second_[k];
      visit((copy ^ positive) ? n_ + other : other);
    }
  }
}

std::vector<char> DoubledGraph::SourceSide(float tolerance) const {
  std::vector<char> reached(2 * n_, 0);
  std::vector<int> queue;
  queue.reserve(2 * n_);
  // s->p is residual in the symmetrised flow when s->p or its mirror p'->t is.
  for (int p = 0; p < n_; ++p) {
    const float threshold = tolerance * std::fabs(unary_[p]);
    const float direct = graph_->get_trcap(p);
    const float mirror = graph_->get_trcap(n_ + p);
    if (direct > threshold || mirror < -threshold) {
      reached[p] = 1;
      queue.push_back(p);
    }
    if (mirror > threshold || direct < -threshold) {
      reached[n_ + p] = 1;
      queue.push_back(n_ + p);
    }
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    ForResidualArcs(queue[head], tolerance, [&](int w) {
      if (!reached[w]) {
        reached[w] = 1;
        queue.push_back(w);
      }
    });
  }
  return reached;
}

double DoubledGraph::CutCost(const std::vector<char>& s) const {
  double cut = 0.0;
  for (int p = 0; p < n_; ++p) {
    const double c = unary_[p];
    if (c > 0.0) {
      if (!s[p]) cut += c;
      if (s[n_ + p]) cut += c;
    } else if (c < 0.0) {
      if (s[p]) cut -= c;
      if (!s[n_ + p]) cut -= c;
    }
  }
  for (size_t k = 0; k < pair_first_.size(); ++k) {
    const int p = pair_first_[k];
    const int q = pair_second_[k];
    const float w = pair_weight_[k];
    if (w < 0.0f) {
      if (s[p] && !s[q]) cut -= w;
      if (s[n_ + q] && !s[n_ + p]) cut -= w;
    } else {
      if (s[n_ + q] && !s[p]) cut += w;
      if (s[n_ + p] && !s[q]) cut += w;
    }
  }
  return cut;
}

void DoubledGraph::InducedResidualGraph(const std::vector<int>& local, int local_count,
                                        float tolerance, std::vector<int>* start,
                                        std::vector<int>* heads) const {
  start->assign(local_count + 1, 0);
  for (int v = 0; v < 2 * n_; ++v) {
    if (local[v] < 0) continue;
    ForResidualArcs(v, tolerance, [&](int w) {
      if (local[w] >= 0) ++(*start)[local[v] + 1];
    });
  }
  for (int v = 0; v < local_count; ++v) (*start)[v + 1] += (*start)[v];
  heads->resize((*start)[local_count]);
  std::vector<int> fill(start->begin(), start->end() - 1);
  for (int v = 0; v < 2 * n_; ++v) {
    if (local[v] < 0) continue;
    ForResidualArcs(v, tolerance, [&](int w) {
      if (local[w] >= 0) (*heads)[fill[local[v]]++] = local[w];
    });
  }
}

}  // namespace

Qpbo::Qpbo(int node_capacity, int edge_capacity, ErrorHandler error_handler)
    : error_handler_(error_handler) {
  first_block_capacity_ = std::max<size_t>(kMinBlockTerms, std::max(edge_capacity, 0));
  GuardAllocation([&] { linear_.reserve(std::max(node_capacity, 0)); },
                  [&] { Fail("Not enough memory!"); });
}

void Qpbo::Fail(const char* message) const {
  if (error_handler_) error_handler_(message);
  std::exit(1);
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
  GuardAllocation([&] { linear_.resize(static_cast<size_t>(node_count_) + count, 0.0); },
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
  if (term_count_ >= static_cast<size_t>(INT_MAX / 4)) Fail("Qpbo: too many pairwise terms");
  GuardAllocation(
      [&] {
        if (term_blocks_.empty() || term_blocks_.back().size() == term_blocks_.back().capacity()) {
          term_blocks_.emplace_back();
          term_blocks_.back().reserve(term_blocks_.size() == 1 ? first_block_capacity_
                                                               : term_count_);
        }
      },
      [&] { Fail("Not enough memory!"); });
  term_blocks_.back().push_back(i < j ? Term{i, j, w} : Term{j, i, w});
  ++term_count_;
}

int Qpbo::GetLabel(int node) const {
  CheckNode(node);
  return static_cast<size_t>(node) < labels_.size() ? labels_[node] : -1;
}

void Qpbo::Solve() {
  GuardAllocation([&] { SolveUnchecked(); }, [&] { Fail("Not enough memory!"); });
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

  // Terms on the same pair add up: counting sort by first node, then one pass per first node
  // that folds repeated second nodes (found through `slot`) and drops pairs that cancel out.
  std::vector<int> start(n + 1, 0);
  for (const std::vector<Term>& block : term_blocks_) {
    for (const Term& t : block) ++start[t.i + 1];
  }
  for (int p = 0; p < n; ++p) start[p + 1] += start[p];
  std::vector<int> second(term_count_);
  std::vector<float> weight(term_count_);
  {
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (const std::vector<Term>& block : term_blocks_) {
      for (const Term& t : block) {
        const int k = fill[t.i]++;
        second[k] = t.j;
        weight[k] = t.w;
      }
    }
  }
  {
    // slot[q]: where the pair (p, q) sits, valid while owner[q] == p.
    std::vector<int> slot(n);
    std::vector<int> owner(n, -1);
    int out = 0;
    int begin = 0;
    for (int p = 0; p < n; ++p) {
      const int end = start[p + 1];
      const int row = out;
      for (int k = begin; k < end; ++k) {
        const int q = second[k];
        if (owner[q] == p) {
          const int s = slot[q];
          weight[s] = static_cast<float>(static_cast<double>(weight[s]) + weight[k]);
        } else {
          owner[q] = p;
          slot[q] = out;
          second[out] = q;
          weight[out] = weight[k];
          ++out;
        }
      }
      int kept = row;
      for (int k = row; k < out; ++k) {
        if (weight[k] == 0.0f) continue;
        second[kept] = second[k];
        weight[kept] = weight[k];
        ++kept;
      }
      out = kept;
      start[p] = row;
      begin = end;
    }
    start[n] = out;
    second.resize(out);
    weight.resize(out);
  }

  DoubledGraph graph(n, std::move(start), std::move(second), std::move(weight), linear_,
                     error_handler_);
  float tolerance = kResidualTolerance;
  std::vector<char> source_side;
  for (int attempt = 1;; ++attempt) {
    source_side = graph.SourceSide(tolerance);
    bool conflict = false;
    for (int p = 0; p < n && !conflict; ++p) conflict = source_side[p] && source_side[n + p];
    if (!conflict || attempt == kToleranceAttempts) break;
    tolerance *= 10.0f;
  }
  lower_bound_ = constant_ + graph.offset() + 0.5 * graph.CutCost(source_side);

  // Strong persistencies: the smallest minimum cut puts p on the source side (x_p = 0) or its
  // complement there (x_p = 1). Both there only through rounding; such nodes stay unlabelled.
  std::vector<int> local(2 * n, -1);
  for (int p = 0; p < n; ++p) {
    const bool direct = source_side[p];
    const bool mirror = source_side[n + p];
    if (direct && !mirror) {
      labels_[p] = 0;
    } else if (mirror && !direct) {
      labels_[p] = 1;
    } else if (!direct && !mirror) {
      local[p] = 2 * static_cast<int>(free_nodes_.size());
      local[n + p] = local[p] + 1;
      free_nodes_.push_back(p);
    }
  }
  // Undecided nodes reach only undecided nodes or nodes on the source side, which every minimum
  // cut holds; the arcs among them are all the weak persistencies need.
  graph.InducedResidualGraph(local, 2 * static_cast<int>(free_nodes_.size()), tolerance,
                             &free_start_, &free_heads_);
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
