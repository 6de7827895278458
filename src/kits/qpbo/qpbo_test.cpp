#include "kits/qpbo/qpbo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/timer.h"
#include "kits/qpbo/qpbo_test_energies.h"
#include "testing/memory_limit.h"

namespace {

struct Unary {
  int node;
  float e0, e1;
};

struct Pairwise {
  int i, j;
  float e[2][2];  // e[label of i][label of j]
};

// An energy kept as the list of terms handed to the solver, evaluated independently of it.
struct Energy {
  int nodes = 0;
  std::vector<Unary> unaries;
  std::vector<Pairwise> pairs;

  double Evaluate(const std::vector<int>& x) const {
    double sum = 0.0;
    for (const Unary& t : unaries) sum += x[t.node] ? t.e1 : t.e0;
    for (const Pairwise& t : pairs) sum += t.e[x[t.i]][x[t.j]];
    return sum;
  }
  // Scale of the values, for tolerances of float arithmetic.
  double Magnitude() const {
    double sum = 1.0;
    for (const Unary& t : unaries) sum += std::fabs(t.e0) + std::fabs(t.e1);
    for (const Pairwise& t : pairs) {
      for (int a = 0; a < 2; ++a) sum += std::fabs(t.e[a][0]) + std::fabs(t.e[a][1]);
    }
    return sum;
  }
};

struct Result {
  std::vector<int> strong;  // labels after QpboSolve
  std::vector<int> weak;    // labels after QpboComputeWeakPersistencies
  double lower_bound = 0.0;
};

// Runs the kit the way the fusion code does, with deliberately small capacity hints; or on
// `reused` after a Reset.
Result Solve(const Energy& energy, Qpbo* reused = nullptr) {
  Qpbo* qpbo = reused != nullptr ? reused : QpboCreate(1, 1, nullptr);
  if (reused != nullptr) QpboReset(qpbo);
  QpboAddNode(qpbo, energy.nodes);
  for (const Unary& t : energy.unaries) QpboAddUnaryTerm(qpbo, t.node, t.e0, t.e1);
  for (const Pairwise& t : energy.pairs) {
    QpboAddPairwiseTerm(qpbo, t.i, t.j, t.e[0][0], t.e[0][1], t.e[1][0], t.e[1][1]);
  }
  Result result;
  QpboSolve(qpbo);
  result.lower_bound = qpbo->LowerBound();
  for (int p = 0; p < energy.nodes; ++p) result.strong.push_back(QpboGetLabel(qpbo, p));
  QpboComputeWeakPersistencies(qpbo);
  for (int p = 0; p < energy.nodes; ++p) result.weak.push_back(QpboGetLabel(qpbo, p));
  if (reused == nullptr) QpboDestroy(qpbo);
  return result;
}

std::vector<int> LabellingFromBits(int nodes, unsigned bits) {
  std::vector<int> x(nodes);
  for (int p = 0; p < nodes; ++p) x[p] = (bits >> p) & 1;
  return x;
}

double BruteForceMinimum(const Energy& energy) {
  double best = std::numeric_limits<double>::infinity();
  for (unsigned bits = 0; bits < (1u << energy.nodes); ++bits) {
    best = std::min(best, energy.Evaluate(LabellingFromBits(energy.nodes, bits)));
  }
  return best;
}

// Overwriting any complete labelling with the labelled nodes never raises the energy.
void ExpectPersistent(const Energy& energy, const std::vector<int>& labels, double tolerance) {
  for (unsigned bits = 0; bits < (1u << energy.nodes); ++bits) {
    std::vector<int> y = LabellingFromBits(energy.nodes, bits);
    const double before = energy.Evaluate(y);
    for (int p = 0; p < energy.nodes; ++p) {
      ASSERT_TRUE(labels[p] == -1 || labels[p] == 0 || labels[p] == 1) << labels[p];
      if (labels[p] >= 0) y[p] = labels[p];
    }
    ASSERT_LE(energy.Evaluate(y), before + tolerance) << "labelling " << bits;
  }
}

enum class Kind {
  kSubmodular,         // every pairwise term submodular
  kFlippedSubmodular,  // submodular with the meaning of some labels swapped: no frustrated cycle
  kGeneral,            // arbitrary values
  kMostlySubmodular,   // like a fusion move: some terms non-submodular
  kSmallIntegers,      // values in {0, 1, 2}: many ties and several minimisers
  kWideRange,          // magnitudes from 1e-3 to 1e3: rounding residues in the max-flow
};

// Random energy on up to 10 nodes; pairs are entered in both orders, some several times.
Energy RandomEnergy(Kind kind, unsigned seed) {
  std::mt19937 rng(seed);
  Energy energy;
  energy.nodes = 2 + static_cast<int>(rng() % 9);
  const int n = energy.nodes;
  auto value = [&]() {
    if (kind == Kind::kSmallIntegers) return static_cast<float>(rng() % 3);
    if (kind == Kind::kWideRange) {
      const float magnitude = std::pow(10.0f, Uniform(rng, -3.0f, 3.0f));
      return rng() % 2 ? magnitude : -magnitude;
    }
    return Uniform(rng, -5.0f, 5.0f);
  };
  const int unary_count = static_cast<int>(rng() % (2 * n + 1));
  for (int k = 0; k < unary_count; ++k) {
    energy.unaries.push_back({static_cast<int>(rng() % n), value(), value()});
  }
  std::vector<int> flipped(n);
  for (int& f : flipped) f = static_cast<int>(rng() % 2);
  const int pair_count = static_cast<int>(rng() % (2 * n * n / 2 + 1));
  for (int k = 0; k < pair_count; ++k) {
    Pairwise t;
    t.i = static_cast<int>(rng() % n);
    do {
      t.j = static_cast<int>(rng() % n);
    } while (t.j == t.i);
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) t.e[a][b] = value();
    }
    const bool make_submodular = kind == Kind::kSubmodular || kind == Kind::kFlippedSubmodular ||
                                 (kind == Kind::kMostlySubmodular && rng() % 5 != 0);
    const float excess = t.e[0][0] + t.e[1][1] - t.e[0][1] - t.e[1][0];
    if (make_submodular && excess > 0.0f) t.e[0][1] += excess + Uniform(rng, 0.0f, 1.0f);
    if (kind == Kind::kFlippedSubmodular) {
      Pairwise f = t;
      for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) f.e[a ^ flipped[t.i]][b ^ flipped[t.j]] = t.e[a][b];
      }
      t = f;
    }
    energy.pairs.push_back(t);
  }
  if (kind == Kind::kFlippedSubmodular) {
    for (Unary& t : energy.unaries) {
      if (flipped[t.node]) std::swap(t.e0, t.e1);
    }
  }
  return energy;
}

struct KindCase {
  const char* name;
  Kind kind;
  bool exact;  // the relaxation is tight: every node labelled, at a global minimum
};

class QpboRandomTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(QpboRandomTest, AgreesWithBruteForce) {
  const KindCase& c = GetParam();
  int unlabelled_strong = 0;
  int unlabelled_weak = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed);
    const Energy energy = RandomEnergy(c.kind, seed);
    const double tolerance = 1e-5 * energy.Magnitude();
    const double minimum = BruteForceMinimum(energy);
    const Result result = Solve(energy);

    EXPECT_LE(result.lower_bound, minimum + tolerance);
    ExpectPersistent(energy, result.strong, tolerance);
    ExpectPersistent(energy, result.weak, tolerance);
    for (int p = 0; p < energy.nodes; ++p) {
      if (result.strong[p] >= 0) {
        ASSERT_EQ(result.weak[p], result.strong[p]) << "node " << p;
      }
      unlabelled_strong += result.strong[p] < 0;
      unlabelled_weak += result.weak[p] < 0;
    }
    if (c.exact) {
      EXPECT_NEAR(result.lower_bound, minimum, tolerance);
      ASSERT_EQ(std::count(result.weak.begin(), result.weak.end(), -1), 0);
      EXPECT_NEAR(energy.Evaluate(result.weak), minimum, tolerance);
    }
  }
  // Ties leave nodes undecided by the strong persistencies that the weak ones resolve.
  if (c.kind == Kind::kSmallIntegers) {
    EXPECT_GT(unlabelled_strong, unlabelled_weak);
  }
  std::printf("%s: unlabelled after solve %d, after weak persistencies %d\n", c.name,
              unlabelled_strong, unlabelled_weak);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QpboRandomTest,
                         ::testing::Values(KindCase{"submodular", Kind::kSubmodular, true},
                                           KindCase{"flipped", Kind::kFlippedSubmodular, true},
                                           KindCase{"general", Kind::kGeneral, false},
                                           KindCase{"mostly", Kind::kMostlySubmodular, false},
                                           KindCase{"integers", Kind::kSmallIntegers, false},
                                           KindCase{"wide", Kind::kWideRange, false}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(QpboTest, FrustratedCycleStaysUnlabelled) {
  // Every pair prefers to disagree, which three nodes cannot all do: each of the six labellings
  // with one agreeing pair is a minimiser and no node can be decided.
  Energy energy;
  energy.nodes = 3;
  for (int k = 0; k < 3; ++k)
    energy.pairs.push_back({k, (k + 1) % 3, {{1.0f, 0.0f}, {0.0f, 1.0f}}});
  const Result result = Solve(energy);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(result.strong[p], -1);
    EXPECT_EQ(result.weak[p], -1);
  }
  EXPECT_NEAR(result.lower_bound, 0.0, 1e-6);  // the relaxation pays nothing
  // A unary preference for 1 decides node 0; three labellings with x0 = 1 remain minimisers.
  energy.unaries.push_back({0, 3.0f, 0.0f});
  const Result decided = Solve(energy);
  EXPECT_EQ(decided.weak[0], 1);
  ExpectPersistent(energy, decided.weak, 1e-5);
}

TEST(QpboTest, RepeatedTermsAddUp) {
  struct Case {
    const char* name;
    Energy energy;
    std::vector<int> expected;
  };
  // A unary preference for 0 outweighed by a second term on the same node.
  Energy unary;
  unary.nodes = 1;
  unary.unaries = std::vector<Unary>{{0, 0.0f, 1.0f}, {0, 3.0f, 0.0f}};
  // A non-submodular and a submodular term on one pair, entered in opposite orders, whose sum
  // is submodular and makes the nodes agree against weak unary preferences to disagree.
  Energy pair;
  pair.nodes = 2;
  pair.unaries = std::vector<Unary>{{0, 0.0f, 0.5f}, {1, 0.4f, 0.0f}};
  pair.pairs = std::vector<Pairwise>{{0, 1, {{0.0f, 0.0f}, {0.0f, 2.0f}}},
                                     {1, 0, {{0.0f, 4.0f}, {4.0f, 0.0f}}}};
  // The same pair entered twice with opposite costs cancels: the unaries decide alone.
  Energy cancel;
  cancel.nodes = 2;
  cancel.unaries = std::vector<Unary>{{0, 1.0f, 0.0f}, {1, 0.0f, 1.0f}};
  cancel.pairs = std::vector<Pairwise>{{0, 1, {{0.0f, 0.0f}, {9.0f, 0.0f}}},
                                       {0, 1, {{0.0f, 0.0f}, {-9.0f, 0.0f}}}};
  const Case cases[] = {{"unary", unary, {1}}, {"pair", pair, {0, 0}}, {"cancel", cancel, {1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = Solve(c.energy);
    EXPECT_EQ(result.weak, c.expected);
    EXPECT_NEAR(result.lower_bound, c.energy.Evaluate(c.expected), 1e-5);
  }
}

TEST(QpboTest, GrowsPastItsCapacityHints) {
  // A chain of 300 nodes added in pieces, with 600 terms, into a solver sized for one of each.
  // Node 0 is pulled to 1, every link prefers agreement (cost 2 for a break, entered from both
  // ends) and the others lean weakly to 0: all take 1 at a cost of 299 * 0.001.
  Qpbo* qpbo = QpboCreate(1, 1, nullptr);
  int first = -1;
  for (int k = 0; k < 3; ++k) {
    const int got = QpboAddNode(qpbo, 100);
    if (k == 0) first = got;
    EXPECT_EQ(got, 100 * k);
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(qpbo->NodeCount(), 300);
  QpboAddUnaryTerm(qpbo, 0, 1000.0f, 0.0f);
  for (int p = 1; p < 300; ++p) {
    QpboAddUnaryTerm(qpbo, p, 0.0f, 0.001f);
    QpboAddPairwiseTerm(qpbo, p - 1, p, 0.0f, 1.0f, 1.0f, 0.0f);
    QpboAddPairwiseTerm(qpbo, p, p - 1, 0.0f, 1.0f, 1.0f, 0.0f);
  }
  QpboSolve(qpbo);
  for (int p = 0; p < 300; ++p) ASSERT_EQ(QpboGetLabel(qpbo, p), 1) << p;
  EXPECT_NEAR(qpbo->LowerBound(), 299 * 0.001, 1e-4);
  QpboDestroy(qpbo);
}

// Memory that runs out, in the solver's own storage or in the max-flow graph: the error handler
// hears of it, std::bad_alloc reaches the caller and the process goes on; a failed solve labels
// nothing, and after a Reset the solver answers as a new one does.
TEST(QpboTest, AllocationFailuresThrowAndTheSolverRecovers) {
  static std::vector<std::string> messages;
  messages.clear();
  const Qpbo::ErrorHandler handler = [](const char* message) { messages.push_back(message); };
  const Energy energy = RandomEnergy(Kind::kGeneral, 5);
  // Room for 3 million terms: the graph a solve makes for as many pairs needs some 380 MB.
  std::unique_ptr<Qpbo> qpbo(QpboCreate(energy.nodes, 3000000, handler));
  QpboAddNode(qpbo.get(), energy.nodes);
  for (const Unary& t : energy.unaries) QpboAddUnaryTerm(qpbo.get(), t.node, t.e0, t.e1);
  for (const Pairwise& t : energy.pairs) {
    QpboAddPairwiseTerm(qpbo.get(), t.i, t.j, t.e[0][0], t.e[0][1], t.e[1][0], t.e[1][1]);
  }
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  std::vector<Step> steps = {{"solve: the max-flow graph", [&] { QpboSolve(qpbo.get()); }}};
  if (kNewThrowsWhenOutOfMemory) {
    steps.push_back({"nodes", [&] { QpboAddNode(qpbo.get(), 50000000); }});
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    messages.clear();
    EXPECT_TRUE(RunsOutOfMemory(64 << 20, step.run));
    EXPECT_EQ(messages, std::vector<std::string>{"Not enough memory!"});
    for (int p = 0; p < energy.nodes; ++p) EXPECT_EQ(QpboGetLabel(qpbo.get(), p), -1) << p;
  }
  const Result again = Solve(energy, qpbo.get());
  const Result fresh = Solve(energy);
  EXPECT_EQ(again.strong, fresh.strong);
  EXPECT_EQ(again.weak, fresh.weak);
  EXPECT_EQ(again.lower_bound, fresh.lower_bound);
}

TEST(QpboTest, EmptyDegenerateAndInvalidInput) {
  Qpbo empty(0, 0);
  empty.Solve();
  empty.ComputeWeakPersistencies();
  EXPECT_EQ(empty.NodeCount(), 0);

  Qpbo qpbo(4, 4);
  qpbo.AddNode(4);
  EXPECT_EQ(qpbo.GetLabel(2), -1);  // before solving
  EXPECT_THROW(qpbo.GetLabel(4), std::invalid_argument);
  EXPECT_THROW(qpbo.AddUnaryTerm(-1, 0.0f, 1.0f), std::invalid_argument);
  EXPECT_THROW(qpbo.AddPairwiseTerm(1, 1, 0.0f, 1.0f, 1.0f, 0.0f), std::invalid_argument);
  EXPECT_THROW(qpbo.AddNode(-1), std::invalid_argument);

  // Damaged values: the solve ends, every label is valid, finite preferences still decide.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A value that is not a number counts as 0, an infinite one as a huge finite one.
  qpbo.AddUnaryTerm(0, nan, 0.5f);
  qpbo.AddUnaryTerm(1, inf, 0.0f);
  qpbo.AddPairwiseTerm(0, 1, nan, 1.0f, 1.0f, nan);
  qpbo.AddUnaryTerm(2, -inf, inf);
  qpbo.AddPairwiseTerm(2, 3, inf, inf, inf, inf);
  qpbo.AddPairwiseTerm(3, 2, -inf, nan, inf, -inf);
  qpbo.AddUnaryTerm(3, 0.0f, -1.0f);
  qpbo.Solve();
  qpbo.ComputeWeakPersistencies();
  EXPECT_EQ(qpbo.GetLabel(0), 1);
  EXPECT_EQ(qpbo.GetLabel(1), 1);
  EXPECT_EQ(qpbo.GetLabel(2), 0);
  EXPECT_GE(qpbo.GetLabel(3), -1);
  EXPECT_LE(qpbo.GetLabel(3), 1);

  // Solving again gives the same answer; a 1-node energy without pairwise terms follows its
  // unary costs.
  qpbo.Solve();
  EXPECT_EQ(qpbo.GetLabel(1), 1);
  Qpbo single(1, 0);
  single.AddNode();
  single.AddUnaryTerm(0, 2.0f, 1.0f);
  single.Solve();
  EXPECT_EQ(single.GetLabel(0), 1);
  EXPECT_NEAR(single.LowerBound(), 1.0, 1e-6);
}

double GridEnergyOf(const GridEnergy& g, const std::vector<int>& x) {
  double sum = 0.0;
  for (size_t p = 0; p < x.size(); ++p) sum += x[p] ? g.d1[p] : g.d0[p];
  for (size_t k = 0; k < g.pi.size(); ++k) sum += g.e[4 * k + 2 * x[g.pi[k]] + x[g.pj[k]]];
  return sum;
}

TEST(QpboTest, FusionLikeGridKeepsPersistency) {
  // Too large for brute force: the persistency property is checked against random labellings,
  // labellings that follow the data costs alone and the two constant labellings.
  const GridEnergy g = FusionLikeEnergy(64, 48, 7);
  const GridRun run = SolveGrid(g);
  const int n = g.width * g.height;
  std::mt19937 rng(11);
  std::vector<std::vector<int>> references;
  references.push_back(std::vector<int>(n, 0));
  references.push_back(std::vector<int>(n, 1));
  std::vector<int> data_only(n);
  for (int p = 0; p < n; ++p) data_only[p] = g.d1[p] < g.d0[p];
  references.push_back(data_only);
  for (int k = 0; k < 20; ++k) {
    std::vector<int> y(n);
    for (int& v : y) v = static_cast<int>(rng() % 2);
    references.push_back(y);
  }
  int labelled = 0;
  for (int label : run.labels) labelled += label >= 0;
  EXPECT_GT(labelled, n / 2);
  for (std::vector<int> y : references) {
    const double before = GridEnergyOf(g, y);
    for (int p = 0; p < n; ++p) {
      if (run.labels[p] >= 0) y[p] = run.labels[p];
    }
    EXPECT_LE(GridEnergyOf(g, y), before + 1e-3);
    EXPECT_GE(GridEnergyOf(g, y), run.lower_bound - 1e-3);
  }
}

TEST(QpboTest, AResetSolverAnswersLikeANewOne) {
  // One solver reset between energies of every kind and of growing and shrinking size (its
  // graph and arrays are reused, larger than needed or too small) must give exactly the labels
  // and bounds of a new solver: the max-flow result depends on the graph's build order only.
  Qpbo reused(1, 1);
  const GridEnergy grid = FusionLikeEnergy(48, 36, 5);
  for (unsigned seed = 1; seed <= 120; ++seed) {
    const Kind kind = static_cast<Kind>(seed % 6);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const Energy energy = RandomEnergy(kind, seed);
    const Result fresh = Solve(energy);
    const Result again = Solve(energy, &reused);
    EXPECT_EQ(again.strong, fresh.strong);
    EXPECT_EQ(again.weak, fresh.weak);
    EXPECT_EQ(again.lower_bound, fresh.lower_bound);
    if (seed % 40 == 0) {
      const GridRun grid_fresh = SolveGrid(grid);
      const GridRun grid_again = SolveGrid(grid, &reused);
      EXPECT_EQ(grid_again.labels, grid_fresh.labels);
      EXPECT_EQ(grid_again.lower_bound, grid_fresh.lower_bound);
    }
  }
  // An empty energy after a large one, and a node count shrunk by Reset.
  QpboReset(&reused);
  EXPECT_EQ(reused.NodeCount(), 0);
  reused.Solve();
  EXPECT_EQ(reused.LowerBound(), 0.0);
  reused.AddNode(2);
  EXPECT_THROW(reused.GetLabel(2), std::invalid_argument);
  EXPECT_EQ(reused.GetLabel(1), -1);
}

// A grid energy for the bulk entries, with the values a damaged cost can take: not a number,
// infinities, terms whose coefficient w is 0, and pairs whose two terms cancel. The slots of
// neighbours outside the grid hold values that must not be read.
struct BulkGrid {
  int width, height;
  Qpbo::GridNeighbours neighbours;
  std::vector<float> d0, d1;
  std::vector<float> values;  // AddGridPairwiseTerms' layout over the whole grid
};

BulkGrid RandomBulkGrid(int width, int height, const Qpbo::GridNeighbours& neighbours,
                        unsigned seed) {
  std::mt19937 rng(seed);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  BulkGrid g{width, height, neighbours, {}, {}, {}};
  auto value = [&]() {
    switch (rng() % 12) {
      case 0:
        return nan;
      case 1:
        return rng() % 2 ? inf : -inf;
      case 2:
        return 0.0f;
      default:
        return Uniform(rng, -4.0f, 4.0f);
    }
  };
  const int n = width * height;
  for (int p = 0; p < n; ++p) {
    g.d0.push_back(value());
    g.d1.push_back(value());
  }
  const int count = neighbours.count;
  g.values.resize(4 * static_cast<size_t>(n) * count);
  for (int p = 0; p < n; ++p) {
    for (int k = 0; k < count; ++k) {
      float* e = &g.values[4 * (static_cast<size_t>(p) * count + k)];
      const unsigned form = rng() % 6;
      if (form == 0) {  // w == 0
        e[0] = Uniform(rng, -2.0f, 2.0f);
        e[1] = e[0] + 1.0f;
        e[2] = e[0] + 2.0f;
        e[3] = e[0] + 3.0f;
      } else if (form == 1) {  // w == +-1, cancelling a term of the other end of the pair
        e[0] = e[1] = e[2] = 0.0f;
        e[3] = rng() % 2 ? 1.0f : -1.0f;
      } else {
        for (int v = 0; v < 4; ++v) e[v] = value();
      }
    }
  }
  // Outside the grid: values that would change the result if they were read.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < count; ++k) {
        const int qx = x + neighbours.dx[k];
        const int qy = y + neighbours.dy[k];
        if (qx >= 0 && qx < width && qy >= 0 && qy < height) continue;
        float* e = &g.values[4 * ((static_cast<size_t>(y) * width + x) * count + k)];
        for (int v = 0; v < 4; ++v) e[v] = 1000.0f * (v + 1);
      }
    }
  }
  return g;
}

// Extra terms after the grid: repeats of grid pairs in both orders and a pair off the grid.
void AddRepeatedTerms(const BulkGrid& g, Qpbo* qpbo) {
  const int n = g.width * g.height;
  for (int p = 0; p + 1 < n; p += 3) {
    qpbo->AddPairwiseTerm(p + 1, p, 0.5f, -1.0f, 2.0f, 0.25f);
    qpbo->AddPairwiseTerm(p, p + 1, 0.0f, 0.0f, 0.0f, 1.0f);
  }
  if (n > 2) qpbo->AddPairwiseTerm(0, n - 1, 1.0f, 0.0f, 0.0f, 1.0f);
}

GridRun Labelled(Qpbo* qpbo) {
  GridRun run{{}, 0.0, 0.0};
  qpbo->Solve();
  run.lower_bound = qpbo->LowerBound();
  for (int p = 0; p < qpbo->NodeCount(); ++p) run.labels.push_back(qpbo->GetLabel(p));
  qpbo->ComputeWeakPersistencies();
  for (int p = 0; p < qpbo->NodeCount(); ++p) run.labels.push_back(qpbo->GetLabel(p));
  return run;
}

TEST(QpboTest, BulkEntriesGiveTheTermByTermEnergy) {
  const Qpbo::GridNeighbours eight{8, {-1, 1, 0, 0, -1, 1, -1, 1}, {0, 0, -1, 1, -1, -1, 1, 1}};
  const Qpbo::GridNeighbours four{4, {-1, 1, 0, 0}, {0, 0, -1, 1}};
  const Qpbo::GridNeighbours scrambled{5, {1, 0, -1, 1, -1}, {1, -1, 1, 0, -1}};
  struct Case {
    const char* name;
    int width, height;
    const Qpbo::GridNeighbours* neighbours;
  };
  const Case cases[] = {{"8 neighbours", 13, 9, &eight},
                        {"4 neighbours", 11, 7, &four},
                        {"scrambled order", 9, 8, &scrambled},
                        {"one column", 1, 6, &eight},
                        {"one row", 7, 1, &eight},
                        {"one node", 1, 1, &eight}};
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed);
      const BulkGrid g = RandomBulkGrid(c.width, c.height, *c.neighbours, seed);
      const int n = c.width * c.height;
      const int count = c.neighbours->count;
      Qpbo reference(1, 1);
      reference.AddNode(n);
      for (int p = 0; p < n; ++p) reference.AddUnaryTerm(p, g.d0[p], g.d1[p]);
      for (int p = 0; p < n; ++p) {
        const int x = p % c.width;
        const int y = p / c.width;
        for (int k = 0; k < count; ++k) {
          const int qx = x + c.neighbours->dx[k];
          const int qy = y + c.neighbours->dy[k];
          if (qx < 0 || qx >= c.width || qy < 0 || qy >= c.height) continue;
          const float* e = &g.values[4 * (static_cast<size_t>(p) * count + k)];
          reference.AddPairwiseTerm(p, qy * c.width + qx, e[0], e[1], e[2], e[3]);
        }
      }
      AddRepeatedTerms(g, &reference);
      const GridRun expected = Labelled(&reference);

      // The grid in one call, in bands of one row, and in uneven bands; one and three threads;
      // a new solver and a reset one.
      const std::vector<std::vector<int>> band_ends = {
          {c.height}, {}, {std::min(2, c.height), std::min(3, c.height), c.height}};
      Qpbo reused(1, 1);
      for (size_t split = 0; split < band_ends.size(); ++split) {
        std::vector<int> ends = band_ends[split];
        if (ends.empty()) {
          for (int y = 1; y <= c.height; ++y) ends.push_back(y);
        }
        for (int threads : {1, 3}) {
          SCOPED_TRACE(::testing::Message() << "split " << split << ", " << threads << " threads");
          Qpbo fresh(1, 1);
          for (Qpbo* qpbo : {&fresh, &reused}) {
            qpbo->Reset();
            qpbo->AddNode(n);
            qpbo->AddUnaryTerms(0, n, g.d0.data(), g.d1.data(), threads);
            int begin = 0;
            for (int end : ends) {
              const float* band = &g.values[4 * static_cast<size_t>(begin) * c.width * count];
              qpbo->AddGridPairwiseTerms(c.width, c.height, *c.neighbours, begin, end, band,
                                         threads);
              begin = end;
            }
            AddRepeatedTerms(g, qpbo);
            const GridRun run = Labelled(qpbo);
            EXPECT_EQ(run.labels, expected.labels);
            EXPECT_EQ(run.lower_bound, expected.lower_bound);
          }
        }
      }
    }
  }
}

TEST(QpboTest, BulkEntriesRefuseBadArguments) {
  Qpbo qpbo(12, 0);
  qpbo.AddNode(12);
  const float values[4 * 8 * 12] = {};
  const Qpbo::GridNeighbours four{4, {-1, 1, 0, 0}, {0, 0, -1, 1}};
  const Qpbo::GridNeighbours far{1, {2}, {0}};
  const Qpbo::GridNeighbours twice{2, {1, 1}, {0, 0}};
  const Qpbo::GridNeighbours itself{1, {0}, {0}};
  EXPECT_THROW(qpbo.AddGridPairwiseTerms(4, 4, four, 0, 4, values, 1), std::invalid_argument);
  EXPECT_THROW(qpbo.AddGridPairwiseTerms(4, 3, four, 2, 1, values, 1), std::invalid_argument);
  EXPECT_THROW(qpbo.AddGridPairwiseTerms(4, 3, four, 0, 4, values, 1), std::invalid_argument);
  for (const Qpbo::GridNeighbours* bad : {&far, &twice, &itself}) {
    EXPECT_THROW(qpbo.AddGridPairwiseTerms(4, 3, *bad, 0, 3, values, 1), std::invalid_argument);
  }
  EXPECT_THROW(qpbo.AddUnaryTerms(10, 3, values, values, 1), std::invalid_argument);
  EXPECT_THROW(qpbo.AddUnaryTerms(-1, 2, values, values, 1), std::invalid_argument);
  // Nothing was added: the energy is still 0.
  qpbo.Solve();
  EXPECT_EQ(qpbo.LowerBound(), 0.0);
}

}  // namespace
