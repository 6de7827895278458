/*
 * Wraps the max-flow engine's FlowGraph behind plain functions on a MaxflowGraph handle, which
 * owns the engine graph and keeps its own node count so every call naming a node is range-checked
 * before it reaches the engine. Capacities pass through SaneCapacity before add_tweights and
 * add_edge; bad node numbers and self-arcs are reported on standard error and dropped. Calls go in
 * order: create, add nodes, terminal weights and edges, run once, then query segments.
 */
#include "fusion/maxflow_layer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

#include "kits/maxflow_graph/flow_graph.h"

class MaxflowGraph {
 public:
  MaxflowGraph(int node_capacity, int edge_capacity)
      : graph(NewFlowGraph(std::max(node_capacity, 1), std::max(edge_capacity, 1))) {}
  std::unique_ptr<FlowGraph> graph;
  // Mirrors the engine's node count; only MaxflowAddNode raises it and CheckNode tests against it.
  int node_count = 0;
};

namespace {

constexpr float kCapacityLimit = 1e20f;

// NaN -> 0, infinities and huge values -> +-1e20.
float SaneCapacity(float c) {
  // Only NaN compares unequal to itself.
  if (!(c == c)) return 0.0f;
  return std::min(std::max(c, -kCapacityLimit), kCapacityLimit);
}

bool CheckNode(const char* caller, const MaxflowGraph* graph, int node) {
  if (node >= 0 && node < graph->node_count) return true;
  std::cerr << caller << ": node " << node << " is not in the graph of " << graph->node_count
            << " nodes; ignored" << std::endl;
  return false;
}

}  // namespace

MaxflowGraph* MaxflowCreate(int node_capacity, int edge_capacity) {
  return new MaxflowGraph(node_capacity, edge_capacity);
}

void MaxflowDestroy(MaxflowGraph* graph) { delete graph; }

int MaxflowAddNode(MaxflowGraph* graph) {
  graph->graph->add_node(1);
  // Post-increment returns the count before this node, so the first node is 0, the second 1, and
  // so on.
  return graph->node_count++;
}

void MaxflowSetTerminalWeights(MaxflowGraph* graph, int node, float source_capacity,
                               float sink_capacity) {
  if (!CheckNode("MaxflowSetTerminalWeights", graph, node)) return;
  graph->graph->add_tweights(node, SaneCapacity(source_capacity), SaneCapacity(sink_capacity));
}

void MaxflowAddEdge(MaxflowGraph* graph, int i, int j, float capacity_ij, float capacity_ji) {
  if (!CheckNode("MaxflowAddEdge", graph, i) || !CheckNode("MaxflowAddEdge", graph, j)) return;
  if (i == j) {
    std::cerr << "MaxflowAddEdge: an arc from node " << i << " to itself; ignored" << std::endl;
    return;
  }
  // max(NaN, 0) would keep the NaN: sanitise first.
  graph->graph->add_edge(i, j, std::max(SaneCapacity(capacity_ij), 0.0f),
                         std::max(SaneCapacity(capacity_ji), 0.0f));
}

double MaxflowRun(MaxflowGraph* graph) { return graph->graph->maxflow(); }

MaxflowSegment MaxflowWhatSegment(const MaxflowGraph* graph, int node,
                                  MaxflowSegment default_segment) {
  if (!CheckNode("MaxflowWhatSegment", graph, node)) return default_segment;
  // The caller's default becomes the engine's fallback, answered for a node either segment of a
  // minimum cut could hold.
  const FlowGraph::termtype fallback =
      default_segment == MaxflowSegment::kSink ? FlowGraph::SINK : FlowGraph::SOURCE;
  return graph->graph->what_segment(node, fallback) == FlowGraph::SINK ? MaxflowSegment::kSink
                                                                       : MaxflowSegment::kSource;
}
