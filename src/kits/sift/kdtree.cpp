#include "kits/sift/kdtree.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <queue>

namespace {

// Builds the subtree over order[begin, end) and returns its node index.
int BuildNode(SiftKdTree& tree, std::vector<int>& order, int begin, int end) {
  const int node_index = static_cast<int>(tree.nodes.size());
  tree.nodes.emplace_back();
  const int n = end - begin;
  if (n == 1) {
    tree.nodes[node_index].feature = order[begin];
    return node_index;
  }

  // Dimension of largest variance (first one among equals).
  const int length = tree.descriptor_length;
  int best_dimension = 0;
  double best_variance = -1;
  for (int dim = 0; dim < length; ++dim) {
    double mean = 0;
    for (int i = begin; i < end; ++i) mean += tree.features[order[i]].descriptor[dim];
    mean /= n;
    double variance = 0;
    for (int i = begin; i < end; ++i) {
      const double d = tree.features[order[i]].descriptor[dim] - mean;
      variance += d * d;
    }
    if (variance > best_variance) {
      best_variance = variance;
      best_dimension = dim;
    }
  }

  // Median split: order by value in that dimension, then by index, so the split never depends
  // on the sort's handling of equal values. Both halves are non-empty because n >= 2.
  const SiftFeature* features = tree.features;
  std::sort(order.begin() + begin, order.begin() + end, [&](int a, int b) {
    const double va = features[a].descriptor[best_dimension];
    const double vb = features[b].descriptor[best_dimension];
    if (va != vb) return va < vb;
    return a < b;
  });
  const int middle = begin + n / 2;
  const double split_value = features[order[middle]].descriptor[best_dimension];

  const int left = BuildNode(tree, order, begin, middle);
  const int right = BuildNode(tree, order, middle, end);
  SiftKdNode& node = tree.nodes[node_index];
  node.split_dimension = best_dimension;
  node.split_value = split_value;
  node.left = left;
  node.right = right;
  return node_index;
}

// A queued branch: `bound` never exceeds the squared distance from the query to any feature
// below `node`. Ties in bound go to the earlier queued branch.
struct QueuedBranch {
  double bound;
  uint64_t sequence;
  int node;
};

struct LaterOrLarger {
  bool operator()(const QueuedBranch& a, const QueuedBranch& b) const {
    if (a.bound != b.bound) return a.bound > b.bound;
    return a.sequence > b.sequence;
  }
};

using MinBranchQueue = std::priority_queue<QueuedBranch, std::vector<QueuedBranch>, LaterOrLarger>;

struct Neighbour {
  double distance;
  int index;
};

bool Closer(const Neighbour& a, const Neighbour& b) {
  if (a.distance != b.distance) return a.distance < b.distance;
  return a.index < b.index;
}

double DistanceSquared(const double* a, const double* b, int length) {
  double sum = 0;
  for (int i = 0; i < length; ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

}  // namespace

std::unique_ptr<SiftKdTree> SiftKdTreeBuild(SiftFeature* features, int n) {
  if (features == nullptr || n < 1) return nullptr;
  const int length = features[0].descriptor_length;
  if (length < 1 || length > kSiftMaxDescriptorLength) {
    std::fprintf(stderr, "SiftKdTreeBuild: descriptor length %d out of range\n", length);
    return nullptr;
  }
  for (int i = 1; i < n; ++i) {
    if (features[i].descriptor_length != length) {
      std::fprintf(stderr, "SiftKdTreeBuild: features of different descriptor lengths\n");
      return nullptr;
    }
  }

  auto tree = std::make_unique<SiftKdTree>();
  tree->features = features;
  tree->count = n;
  tree->descriptor_length = length;
  tree->nodes.reserve(2 * static_cast<size_t>(n));
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  BuildNode(*tree, order, 0, n);
  return tree;
}

int SiftKdTreeBbfKnn(const SiftKdTree* root, const SiftFeature& feature, int k,
                     SiftFeature*** neighbours, int max_checks) {
  if (k < 1) {
    *neighbours = nullptr;
    return 0;
  }
  *neighbours = static_cast<SiftFeature**>(std::calloc(k, sizeof(SiftFeature*)));
  if (*neighbours == nullptr) throw std::bad_alloc();
  if (root == nullptr || root->nodes.empty() || max_checks < 1 ||
      feature.descriptor_length != root->descriptor_length) {
    return 0;
  }

  const int length = root->descriptor_length;
  const double* query = feature.descriptor;
  std::vector<Neighbour> best;  // sorted by Closer, at most k entries
  best.reserve(k + 1);
  // A branch whose bound exceeds the k-th distance cannot improve the result. A bound equal to
  // it still can (a tie with a lower index), so the test is strict.
  auto cannot_improve = [&](double bound) {
    return static_cast<int>(best.size()) == k && bound > best.back().distance;
  };

  MinBranchQueue queue;
  uint64_t sequence = 0;
  queue.push({0.0, sequence++, 0});
  int checks = 0;
  while (!queue.empty() && checks < max_checks) {
    const QueuedBranch branch = queue.top();
    queue.pop();
    if (cannot_improve(branch.bound)) break;  // every queued bound is at least this one

    // Descend to the query's leaf, queueing the far side of each split. The far cell lies inside
    // this one and on the other side of the split plane, hence the larger of the two bounds.
    int node_index = branch.node;
    while (root->nodes[node_index].split_dimension >= 0) {
      const SiftKdNode& node = root->nodes[node_index];
      const double diff = query[node.split_dimension] - node.split_value;
      const int near = diff <= 0 ? node.left : node.right;
      const int far = diff <= 0 ? node.right : node.left;
      const double far_bound = std::max(branch.bound, diff * diff);
      if (!cannot_improve(far_bound)) queue.push({far_bound, sequence++, far});
      node_index = near;
    }

    const int index = root->nodes[node_index].feature;
    const Neighbour candidate{DistanceSquared(query, root->features[index].descriptor, length),
                              index};
    ++checks;
    if (static_cast<int>(best.size()) < k || Closer(candidate, best.back())) {
      best.insert(std::upper_bound(best.begin(), best.end(), candidate, Closer), candidate);
      if (static_cast<int>(best.size()) > k) best.pop_back();
    }
  }

  for (size_t i = 0; i < best.size(); ++i) (*neighbours)[i] = &root->features[best[i].index];
  return static_cast<int>(best.size());
}
