#include "fusion/maxflow_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/memory_limit.h"

namespace {

using GraphPtr = std::unique_ptr<MaxflowGraph, MaxflowDeleter>;

struct Arc {
  int i;
  int j;
  float capacity_ij;
  float capacity_ji;
};

// Price of a cut (segment 1 = source): the rule of the layer's contract, evaluated directly.
double CutPrice(const std::vector<int>& in_source, const std::vector<float>& source_caps,
                const std::vector<float>& sink_caps, const std::vector<Arc>& arcs) {
  double price = 0.0;
  for (size_t p = 0; p < in_source.size(); ++p)
    price += in_source[p] ? sink_caps[p] : source_caps[p];
  for (const Arc& arc : arcs) {
    if (in_source[arc.i] && !in_source[arc.j]) price += arc.capacity_ij;
    if (in_source[arc.j] && !in_source[arc.i]) price += arc.capacity_ji;
  }
  return price;
}

// Random graphs of 7 nodes (terminal capacities, some of them negative, and arcs, repeated pairs
// included): the run's value is the cheapest cut found by trying all 128, and the segments it
// answers form a cut of that price.
TEST(MaxflowLayer, FindsTheMinimumCutOfRandomGraphs) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> capacity(0.0f, 10.0f);
  constexpr int kNodes = 7;
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    GraphPtr graph(MaxflowCreate(2, 2));  // reservations smaller than the graph: it grows
    std::vector<float> source_caps(kNodes), sink_caps(kNodes);
    for (int p = 0; p < kNodes; ++p) {
      ASSERT_EQ(MaxflowAddNode(graph.get()), p);
      source_caps[p] = capacity(rng) - 3.0f;
      sink_caps[p] = capacity(rng) - 3.0f;
      MaxflowSetTerminalWeights(graph.get(), p, source_caps[p], sink_caps[p]);
    }
    std::vector<Arc> arcs;
    for (int k = 0; k < 12; ++k) {
      const int i = static_cast<int>(rng() % kNodes);
      const int j = (i + 1 + static_cast<int>(rng() % (kNodes - 1))) % kNodes;
      arcs.push_back({i, j, capacity(rng), capacity(rng)});
      MaxflowAddEdge(graph.get(), i, j, arcs.back().capacity_ij, arcs.back().capacity_ji);
    }
    const double flow = MaxflowRun(graph.get());

    double best = std::numeric_limits<double>::infinity();
    for (int mask = 0; mask < (1 << kNodes); ++mask) {
      std::vector<int> in_source(kNodes);
      for (int p = 0; p < kNodes; ++p) in_source[p] = (mask >> p) & 1;
      best = std::min(best, CutPrice(in_source, source_caps, sink_caps, arcs));
    }
    std::vector<int> answered(kNodes);
    for (int p = 0; p < kNodes; ++p) {
      answered[p] = MaxflowWhatSegment(graph.get(), p) == MaxflowSegment::kSource;
    }
    EXPECT_NEAR(flow, best, 1e-3);
    EXPECT_NEAR(CutPrice(answered, source_caps, sink_caps, arcs), best, 1e-3);
  }
}

// Damaged capacities (NaN, infinities, a negative arc) are tamed so that the run ends with a
// finite value; misuse is reported and ignored.
TEST(MaxflowLayer, TamesDamagedCapacitiesAndIgnoresMisuse) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  GraphPtr graph(MaxflowCreate(3, 3));
  for (int p = 0; p < 3; ++p) MaxflowAddNode(graph.get());
  MaxflowSetTerminalWeights(graph.get(), 0, nan, 1.0f);   // label 1 costs 1, label 0 nothing
  MaxflowSetTerminalWeights(graph.get(), 1, inf, 2.0f);   // must be in the source segment
  MaxflowSetTerminalWeights(graph.get(), 2, 3.0f, -inf);  // must be in the source segment
  MaxflowAddEdge(graph.get(), 0, 1, -5.0f, nan);          // both arcs count 0

  testing::internal::CaptureStderr();
  MaxflowAddEdge(graph.get(), 0, 3, 1.0f, 1.0f);
  MaxflowAddEdge(graph.get(), 1, 1, 1.0f, 1.0f);
  MaxflowSetTerminalWeights(graph.get(), -1, 1.0f, 1.0f);
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("MaxflowAddEdge: node 3 is not in the graph of 3 nodes"),
            std::string::npos);
  EXPECT_NE(messages.find("MaxflowAddEdge: an arc from node 1 to itself"), std::string::npos);
  EXPECT_NE(messages.find("MaxflowSetTerminalWeights: node -1"), std::string::npos);

  EXPECT_TRUE(std::isfinite(MaxflowRun(graph.get())));
  EXPECT_EQ(MaxflowWhatSegment(graph.get(), 0, MaxflowSegment::kSource), MaxflowSegment::kSink);
  EXPECT_EQ(MaxflowWhatSegment(graph.get(), 1), MaxflowSegment::kSource);
  EXPECT_EQ(MaxflowWhatSegment(graph.get(), 2), MaxflowSegment::kSource);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MaxflowWhatSegment(graph.get(), 7, MaxflowSegment::kSink), MaxflowSegment::kSink);
  testing::internal::GetCapturedStderr();
}

// Memory that runs out when a graph is made, for its nodes or its arcs, or while it grows:
// std::bad_alloc reaches the caller where the engine alone would end the process, and graphs
// made afterwards work.
TEST(MaxflowLayer, MemoryThatRunsOutThrowsAndTheProcessGoesOn) {
  const struct {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"nodes reserved", [] { GraphPtr graph(MaxflowCreate(20000000, 16)); }},
      {"arcs reserved", [] { GraphPtr graph(MaxflowCreate(16, 20000000)); }},
      {"arcs added",
       [] {
         GraphPtr graph(MaxflowCreate(2, 2));
         MaxflowAddNode(graph.get());
         MaxflowAddNode(graph.get());
         for (int k = 0; k < 20000000; ++k) MaxflowAddEdge(graph.get(), 0, 1, 1.0f, 1.0f);
       }},
  };
  for (const auto& step : steps) EXPECT_TRUE(RunsOutOfMemory(64 << 20, step.run)) << step.name;
  GraphPtr graph(MaxflowCreate(2, 1));
  MaxflowAddNode(graph.get());
  MaxflowAddNode(graph.get());
  MaxflowSetTerminalWeights(graph.get(), 0, 5.0f, 1.0f);
  MaxflowSetTerminalWeights(graph.get(), 1, 1.0f, 5.0f);
  MaxflowAddEdge(graph.get(), 0, 1, 1.0f, 1.0f);
  EXPECT_EQ(MaxflowRun(graph.get()), 3.0);
  EXPECT_EQ(MaxflowWhatSegment(graph.get(), 0), MaxflowSegment::kSource);
  EXPECT_EQ(MaxflowWhatSegment(graph.get(), 1), MaxflowSegment::kSink);
}

}  // namespace
