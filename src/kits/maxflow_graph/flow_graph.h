// The Boykov-Kolmogorov max-flow engine (libmaxflow, Graph<float, float, float>) as every user of
// it creates it: the QPBO kit and the fusion's max-flow layer.
//
// Left to itself the engine ends the process with exit(1) when an allocation fails. The graphs
// made here get an error handler that throws std::bad_alloc instead, so that the failure reaches
// the caller like any other allocation failure of the program; the engine's own block lists
// already throw it through operator new. The engine discards a block it fails to grow without
// releasing it: NewFlowGraph reserves the nodes in a way that leaves at most a block of 16 nodes
// behind, and graphs filled within their reservation never grow.
//
#pragma once

#include <maxflow/graph.h>

#include <memory>

using FlowGraph = maxflow::Graph<float, float, float>;

// A new empty graph with room for `node_capacity` nodes and `edge_capacity` edges (each edge is
// a pair of opposite arcs). The counts are reservations only; the graph grows past them. Throws
// std::bad_alloc when the memory cannot be had, here or in any later call on the graph; the
// graph may then only be destroyed.
std::unique_ptr<FlowGraph> NewFlowGraph(int node_capacity, int edge_capacity);

// Test seam: from now on the n-th graph the process creates (counted from its start; 0: none)
// fails as the engine fails when it is out of memory. Set at program start, before any graph; no
// good run sets it.
void FailFlowGraphForTests(long long n);
