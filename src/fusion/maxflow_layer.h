// A thin layer over the Boykov-Kolmogorov max-flow engine (libmaxflow, Graph<float, float,
// float>), in the form the graph-cut fusions call it.
//
// A graph has a source s, a sink t and nodes numbered 0, 1, ... in the order they are added. After
// MaxflowRun every node lies in the source segment or in the sink segment of a minimum s-t cut. The
// cut pays
//   - for a node in the source segment, its sink capacity (the arc node -> t is cut),
//   - for a node in the sink segment, its source capacity (s -> node is cut),
//   - for i in the source segment and j in the sink segment, the capacity of the arc i -> j.
// So with label 1 = source segment, a node's source capacity is the price of label 0 and its sink
// capacity the price of label 1; an arc i -> j of capacity c prices (x_i, x_j) = (1, 0) at c.
//
// Capacities are 32-bit floats. A value that is not a number is taken as 0 and infinities are
// clamped to +-1e20, so a damaged cost cannot stall the engine. Terminal capacities may be
// negative (the engine keeps only their difference, so adding the same amount to both sides
// changes no cut); arc capacities below 0 are taken as 0, since a cut cannot be paid for by a
// negative price (an energy that needs one is not submodular and has no graph).
//
// Misuse (a node number out of range, an arc joining a node with itself) is reported on standard
// error as "Function: problem" and the call does nothing; MaxflowWhatSegment then answers the
// default segment. A failed allocation, in the engine or here, throws std::bad_alloc out of the
// call (MaxflowCreate, MaxflowAddNode, MaxflowAddEdge or MaxflowRun), as every allocation of the
// program does, and the graph may then only be destroyed; nothing ends the process.
//
// The counts given to MaxflowCreate are reservations only: the graph grows as nodes and arcs are
// added (a failed growth leaves the engine's former block unreleased: the engine forgets it, see
// kits/maxflow_graph/flow_graph.h). One thread at a time per graph.
#pragma once

class MaxflowGraph;

enum class MaxflowSegment { kSource, kSink };

// Creates an empty graph owned by the caller and released by MaxflowDestroy. edge_capacity counts
// MaxflowAddEdge calls (each makes one pair of opposite arcs).
MaxflowGraph* MaxflowCreate(int node_capacity, int edge_capacity);
void MaxflowDestroy(MaxflowGraph* graph);

// Adds one node and returns its number.
int MaxflowAddNode(MaxflowGraph* graph);

// Adds source_capacity to the arc s -> node and sink_capacity to node -> t. A node starts with
// both at 0, so one call per node sets them.
void MaxflowSetTerminalWeights(MaxflowGraph* graph, int node, float source_capacity,
                               float sink_capacity);

// Adds the arcs i -> j of capacity capacity_ij and j -> i of capacity capacity_ji (i != j). The
// same pair may be joined any number of times; the capacities add up.
void MaxflowAddEdge(MaxflowGraph* graph, int i, int j, float capacity_ij, float capacity_ji);

// Computes a maximum flow and returns its value, which equals the price of the minimum cut (the
// terminal capacities and arcs it pays, as above). Call once, after every node and arc.
double MaxflowRun(MaxflowGraph* graph);

// The node's segment after MaxflowRun. A node that both segments of a minimum cut could hold
// answers `default_segment`.
MaxflowSegment MaxflowWhatSegment(const MaxflowGraph* graph, int node,
                                  MaxflowSegment default_segment = MaxflowSegment::kSource);

// Releases the graph through std::unique_ptr<MaxflowGraph, MaxflowDeleter>.
struct MaxflowDeleter {
  void operator()(MaxflowGraph* graph) const { MaxflowDestroy(graph); }
};
