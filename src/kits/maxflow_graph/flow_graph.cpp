#include "kits/maxflow_graph/flow_graph.h"

#include <atomic>
#include <new>

namespace {

// The engine's error handler. It calls the handler with "Not enough memory!" when an allocation
// fails (the other messages concern incremental re-solving, which nothing here uses) and would
// exit(1) once the handler returned, so the handler never returns.
[[noreturn]] void ThrowOutOfMemory(const char* /*message*/) { throw std::bad_alloc(); }

// The engine keeps at least this many nodes in a new graph.
constexpr int kEngineMinimumNodes = 16;

// The number of the graph the test seam fails (0: none).
std::atomic<long long> g_failing_graph{0};

}  // namespace

std::unique_ptr<FlowGraph> NewFlowGraph(int node_capacity, int edge_capacity) {
  static std::atomic<long long> graphs_created{0};
  const long long failing_graph = g_failing_graph.load();
  if (failing_graph > 0 && ++graphs_created == failing_graph) {
    ThrowOutOfMemory("Not enough memory!");
  }
  // The engine's constructor allocates the node block, then the arc block, and on a failure
  // forgets both. Made with the smallest node block, a failure there leaves only that behind;
  // the nodes are then reserved by adding them once and emptying the graph, which keeps its
  // memory (a failed growth also leaves only the small block behind). The graph is then as the
  // constructor would have made it with the full count.
  std::unique_ptr<FlowGraph> graph(new FlowGraph(1, edge_capacity, ThrowOutOfMemory));
  if (node_capacity > kEngineMinimumNodes) {
    graph->add_node(node_capacity);
    graph->reset();
  }
  return graph;
}

void FailFlowGraphForTests(long long n) { g_failing_graph.store(n > 0 ? n : 0); }
