// Quadratic pseudo-boolean optimisation (QPBO, roof duality) with weak persistencies.
//
// Minimises E(x) = sum_p E_p(x_p) + sum_(p,q) E_pq(x_p, x_q) over binary labels x_p in {0, 1},
// with arbitrary pairwise terms (non-submodular ones included). The result is a partial labelling:
// every labelled node agrees with some global minimiser, and overwriting any complete labelling
// with the labelled nodes never raises the energy. Nodes the relaxation cannot decide stay
// unlabelled.
//
// Method: every node p gets a complement node p' in a doubled graph; each pairwise term is split
// into unary parts and one coefficient w of x_p*x_q (submodular when w <= 0), which becomes the
// arcs p->q, q'->p' (w < 0) or q'->p, p'->q (w > 0). The max-flow of the doubled graph is computed
// by the Boykov-Kolmogorov library. Strong persistencies come from the nodes reachable from the
// source in the residual graph of the symmetrised flow; weak persistencies from its strongly
// connected components (the minimum cut that labels every node whose two copies fall into
// different components).
//
// Energies are 32-bit floats. Terms are stored as they are added (the same pair may be given any
// number of terms, which add up) and the graph is built and solved by Solve(). Values that are
// not numbers are taken as 0 and infinities are clamped to +-1e20, so a damaged cost cannot stall
// the max-flow.
//
// Failures: a failed allocation (the max-flow graph's included), or more pairwise terms than the
// graph can number (2^29, far more than memory holds), calls the error handler (when one is
// given) with a message and then throws std::bad_alloc; nothing ends the process. Allocation
// failures are the one failure the program carries as an exception, from wherever they happen to
// the loop over frame pairs, which skips the pair; a status returned here would only be turned
// back into that exception by every caller. After the exception the solver may be destroyed, or
// Reset and filled again; a failed Solve() leaves every node unlabelled. Node numbers out of
// range, a pairwise term joining a node with itself and negative counts throw
// std::invalid_argument.
//
// Precision: the max-flow runs in floats; residual capacities below 1e-5 of an arc's capacity
// count as saturated, so the persistencies hold up to rounding of that order.
//
// Memory: about 145 bytes per distinct pair of nodes joined by terms, 20 per term added and 130 per
// node, e.g. some 270 MB for a 640 x 480 grid with 8 neighbours entered from both ends; the grid
// entry adds 8 bytes per term slot of its largest call and 8 per row. Solve() keeps its working
// memory (the max-flow graph above all) for the next solve; Reset() empties the energy but keeps
// that memory, so one solver can serve many energies of similar size without fresh allocations.
// Everything is released by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class Qpbo {
 public:
  using ErrorHandler = void (*)(const char* message);

  // The capacities are reservations only: more nodes and terms may be added, storage grows
  // geometrically. edge_capacity counts pairwise terms.
  Qpbo(int node_capacity, int edge_capacity, ErrorHandler error_handler = nullptr);
  ~Qpbo();
  Qpbo(const Qpbo&) = delete;
  Qpbo& operator=(const Qpbo&) = delete;

  // Removes every node and term and the labels, as a newly created solver has none; the memory is
  // kept. Solving the next energy gives exactly what a new solver would.
  void Reset();

  // Adds `count` nodes and returns the number of the first; nodes are numbered 0, 1, ... in the
  // order they are added.
  int AddNode(int count = 1);
  // Adds e0 to the energy when the node has label 0 and e1 when it has label 1.
  void AddUnaryTerm(int node, float e0, float e1);
  // Adds e_ab when node i has label a and node j has label b (i != j).
  void AddPairwiseTerm(int i, int j, float e00, float e01, float e10, float e11);

  // Bulk entry for energies built in bulk. Each gives the energy, to the bit, that the calls of
  // AddUnaryTerm / AddPairwiseTerm it stands for would give in the order stated, and so the same
  // labels and bound; the per-node sums run on up to `threads` OpenMP threads (each node's terms
  // still in their order), the rest on the calling thread. Invalid arguments throw
  // std::invalid_argument before anything is added.
  //
  // AddUnaryTerms: AddUnaryTerm(first + k, e0[k], e1[k]) for k = 0 .. count - 1.
  void AddUnaryTerms(int first, int count, const float* e0, const float* e1, int threads);

  // Neighbours of a grid node: offsets (dx[k], dy[k]), k < count <= 8, each in -1 .. 1, none
  // (0, 0) and no two alike.
  struct GridNeighbours {
    int count;
    int dx[8];
    int dy[8];
  };
  // The nodes 0 .. width * height - 1 (all added) form a grid, node y * width + x at (x, y). For
  // every node p of rows y_begin .. y_end - 1 in increasing order, and for k = 0 .. count - 1 in
  // turn whose neighbour q = (x + dx[k], y + dy[k]) lies inside the grid:
  //   AddPairwiseTerm(p, q, e[0], e[1], e[2], e[3]),
  //   e = values + 4 * (((y - y_begin) * width + x) * count + k)
  // (the values of neighbours outside the grid are not read). A grid's terms may come in several
  // calls, bands of rows from top to bottom, and mix with the other entries.
  void AddGridPairwiseTerms(int width, int height, const GridNeighbours& neighbours, int y_begin,
                            int y_end, const float* values, int threads);

  // Computes the strong persistencies of the current energy (the previous labels are replaced).
  void Solve();
  // Labels more nodes by weak persistency; call after Solve(). The labels still agree with some
  // global minimiser.
  void ComputeWeakPersistencies();
  // 0 or 1 for a labelled node, -1 for an unlabelled one (every node before Solve()).
  int GetLabel(int node) const;

  int NodeCount() const { return node_count_; }
  // Roof-duality lower bound on the minimum energy, constant terms included; valid after
  // Solve(). Equals the minimum for a submodular energy.
  double LowerBound() const { return lower_bound_; }

 private:
  struct Term {
    Term() {}  // unset: the grid entry sizes the list before it fills it
    Term(int32_t first, int32_t second, float coefficient) : i(first), j(second), w(coefficient) {}
    int32_t i;  // i < j
    int32_t j;
    float w;  // coefficient of x_i * x_j
  };
  // The doubled graph and the working arrays of Solve(), defined in the .cpp.
  struct SolveState;

  void CheckNode(int node) const;
  [[noreturn]] void Fail(const char* message) const;
  void SolveUnchecked();
  void WeakUnchecked();

  ErrorHandler error_handler_;
  int node_count_ = 0;
  // Energy as constant + sum_p linear_[p] * x_p + sum terms_ w * x_i * x_j, in double so that
  // repeated unary terms add up without loss.
  double constant_ = 0.0;
  std::vector<double> linear_;
  // Pairwise terms in the order they were added, and how many of them have node p as the first
  // (smaller) node: Solve() sorts them by first node with these counts.
  std::vector<Term> terms_;
  std::vector<int> first_counts_;
  // Coefficients w of the terms of one AddGridPairwiseTerms call, in its value layout.
  std::vector<float> grid_w_;
  std::vector<float> grid_a_;  // and their constant parts
  // Terms stored per row of that call, then the start of each row's terms in terms_.
  std::vector<int64_t> grid_row_stored_;

  std::vector<int8_t> labels_;
  double lower_bound_ = 0.0;
  // Residual graph between the nodes Solve() left undecided (both copies), kept for
  // ComputeWeakPersistencies(): local node 2k is the k-th undecided node, 2k + 1 its complement.
  std::vector<int> free_nodes_;
  std::vector<int> free_start_;
  std::vector<int> free_heads_;
  std::unique_ptr<SolveState> state_;
};

// The solver operations in the form the fusion code calls them. QpboCreate returns a solver
// owned by the caller and released by QpboDestroy.
Qpbo* QpboCreate(int node_capacity, int edge_capacity, Qpbo::ErrorHandler error_handler);
// QpboReset empties a solver for the next energy and keeps its memory (Qpbo::Reset).
void QpboReset(Qpbo* qpbo);
int QpboAddNode(Qpbo* qpbo, int count);
void QpboAddUnaryTerm(Qpbo* qpbo, int node, float e0, float e1);
void QpboAddPairwiseTerm(Qpbo* qpbo, int i, int j, float e00, float e01, float e10, float e11);
void QpboSolve(Qpbo* qpbo);
void QpboComputeWeakPersistencies(Qpbo* qpbo);
int QpboGetLabel(const Qpbo* qpbo, int node);
void QpboDestroy(Qpbo* qpbo);
