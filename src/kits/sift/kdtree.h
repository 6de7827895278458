// kd-tree over SIFT descriptors with best-bin-first k-nearest-neighbour search.
//
// The tree splits, at each node, the dimension of largest variance among the node's features at
// the median feature (ties in value broken by array index), down to leaves of one feature. The
// search descends to the query's leaf, queueing every branch not taken in a minimum priority
// queue keyed by a lower bound of the squared distance from the query to that branch's cell; it
// then keeps taking the queued branch of smallest bound (earliest queued among equal bounds)
// until k neighbours are known and no queued branch could hold a closer one, or the check budget
// (distance evaluations) is spent. When the budget is not spent the result is exact. Results are
// ordered nearest first, equal distances by array index, so every query repeats exactly.
#pragma once

#include <memory>
#include <vector>

#include "kits/sift/sift.h"

// One node; leaves have split_dimension -1 and hold exactly one feature.
struct SiftKdNode {
  int split_dimension = -1;
  double split_value = 0;  // left holds values <= split_value, right values >= split_value
  int left = -1;           // child node indices
  int right = -1;
  int feature = -1;  // leaf: index into the feature array
};

// A built tree: nodes[0] is the root. It refers to the caller's feature array (never reordered),
// which must outlive it.
struct SiftKdTree {
  SiftFeature* features = nullptr;
  int count = 0;
  int descriptor_length = 0;
  std::vector<SiftKdNode> nodes;
};

// Builds a tree over features[0..n). Returns null when n < 1, or (with a message on standard
// error) when the features do not share one descriptor length of 1..kSiftMaxDescriptorLength.
std::unique_ptr<SiftKdTree> SiftKdTreeBuild(SiftFeature* features, int n);

// Best-bin-first search for the k nearest features of the tree to `feature`, evaluating at most
// max_checks distances. Returns the number found (at most k and the tree's size) and sets
// *neighbours to a new malloc'd array of k pointers into the tree's feature array, nearest first;
// the caller frees it with std::free in every case (it is null only when k < 1). A null tree, a
// query whose descriptor length differs from the tree's, or max_checks < 1 finds nothing. As
// everywhere in the kit, an allocation failure throws std::bad_alloc (nothing is then handed
// back).
int SiftKdTreeBbfKnn(const SiftKdTree* root, const SiftFeature& feature, int k,
                     SiftFeature*** neighbours, int max_checks);
