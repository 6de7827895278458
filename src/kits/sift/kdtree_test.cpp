#include "kits/sift/kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace {

struct Found {
  double distance;
  int index;
};

// Features with random descriptors of `length` values, small integers so that exact distance
// ties happen; every `duplicate_every`-th feature copies its predecessor's descriptor.
std::vector<SiftFeature> RandomFeatures(cv::RNG& rng, int n, int length, int levels,
                                        int duplicate_every) {
  std::vector<SiftFeature> features(n);
  for (int i = 0; i < n; ++i) {
    features[i].descriptor_length = length;
    for (int d = 0; d < length; ++d) features[i].descriptor[d] = rng.uniform(0, levels);
    if (duplicate_every > 0 && i > 0 && i % duplicate_every == 0) {
      std::copy(features[i - 1].descriptor, features[i - 1].descriptor + length,
                features[i].descriptor);
    }
  }
  return features;
}

// The k nearest by exhaustive search, nearest first, equal distances by index.
std::vector<Found> BruteForce(const std::vector<SiftFeature>& features, const SiftFeature& query,
                              int k) {
  std::vector<Found> all;
  for (int i = 0; i < static_cast<int>(features.size()); ++i) {
    all.push_back({SiftDescriptorDistanceSquared(query, features[i]), i});
  }
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.index < b.index;
  });
  if (static_cast<int>(all.size()) > k) all.resize(k);
  return all;
}

std::vector<Found> Search(const SiftKdTree* tree, std::vector<SiftFeature>& features,
                          const SiftFeature& query, int k, int max_checks) {
  SiftFeature** neighbours = nullptr;
  const int found = SiftKdTreeBbfKnn(tree, query, k, &neighbours, max_checks);
  std::vector<Found> result;
  for (int i = 0; i < found; ++i) {
    const int index = static_cast<int>(neighbours[i] - features.data());
    result.push_back({SiftDescriptorDistanceSquared(query, *neighbours[i]), index});
  }
  std::free(neighbours);
  return result;
}

// With a check budget that cannot run out (at most one check per feature), the search is exact
// and ordered like the exhaustive one, ties included.
TEST(SiftKdTree, AgreesWithBruteForceWhenTheBudgetIsNotSpent) {
  struct Case {
    int n, length, levels, duplicate_every, k;
  };
  const Case cases[] = {
      {150, 128, 256, 0, 2},  // SIFT-like descriptors
      {199, 128, 4, 7, 2},    // coarse values and duplicates: many equal distances
      {300, 8, 3, 5, 3},      // few dimensions, heavy ties
      {2, 128, 256, 0, 2},   {1, 16, 10, 0, 2},
  };
  cv::RNG rng(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " length=" << c.length);
    std::vector<SiftFeature> features =
        RandomFeatures(rng, c.n, c.length, c.levels, c.duplicate_every);
    std::unique_ptr<SiftKdTree> tree = SiftKdTreeBuild(features.data(), c.n);
    ASSERT_NE(tree, nullptr);
    std::vector<SiftFeature> queries = RandomFeatures(rng, 40, c.length, c.levels, 0);
    queries.push_back(features[c.n / 2]);  // a query equal to a member
    for (const SiftFeature& query : queries) {
      const std::vector<Found> expected = BruteForce(features, query, c.k);
      const std::vector<Found> got = Search(tree.get(), features, query, c.k, c.n);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].index, expected[i].index) << "neighbour " << i;
        EXPECT_EQ(got[i].distance, expected[i].distance);
      }
    }
  }
}

// Two members at the same distance on both sides of the split: the lower index is the nearest,
// although the search meets the other one first.
TEST(SiftKdTree, EqualDistancesAcrossASplitGoToTheLowerIndex) {
  std::vector<SiftFeature> features(2);
  features[0].descriptor_length = features[1].descriptor_length = 1;
  features[0].descriptor[0] = 2;  // right of the split
  features[1].descriptor[0] = 0;  // left of it, where the query descends
  std::unique_ptr<SiftKdTree> tree = SiftKdTreeBuild(features.data(), 2);
  SiftFeature query;
  query.descriptor_length = 1;
  query.descriptor[0] = 1;
  const std::vector<Found> got = Search(tree.get(), features, query, 1, 200);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].index, 0);
}

// With a budget smaller than the tree the answer may be approximate, but it is made of distinct
// members, nearest first, never better than the truth, repeatable, and exact once the budget is
// large enough.
TEST(SiftKdTree, LimitedBudgetGivesOrderedRepeatableAnswers) {
  cv::RNG rng(777);
  const int n = 2000;
  std::vector<SiftFeature> features = RandomFeatures(rng, n, 128, 256, 0);
  std::unique_ptr<SiftKdTree> tree = SiftKdTreeBuild(features.data(), n);
  ASSERT_NE(tree, nullptr);
  const std::vector<SiftFeature> queries = RandomFeatures(rng, 20, 128, 256, 0);
  for (const SiftFeature& query : queries) {
    const std::vector<Found> truth = BruteForce(features, query, 2);
    const std::vector<Found> got = Search(tree.get(), features, query, 2, 200);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].index, got[1].index);
    EXPECT_LE(got[0].distance, got[1].distance);
    EXPECT_GE(got[0].distance, truth[0].distance);
    EXPECT_GE(got[1].distance, truth[1].distance);
    const std::vector<Found> again = Search(tree.get(), features, query, 2, 200);
    EXPECT_EQ(again[0].index, got[0].index);
    EXPECT_EQ(again[1].index, got[1].index);
    const std::vector<Found> exact = Search(tree.get(), features, query, 2, n);
    EXPECT_EQ(exact[0].index, truth[0].index);
    EXPECT_EQ(exact[1].index, truth[1].index);
  }
}

// A budget of a single check finds exactly one neighbour; the others are found on larger budgets.
TEST(SiftKdTree, BudgetBoundsTheNumberOfChecks) {
  cv::RNG rng(5);
  std::vector<SiftFeature> features = RandomFeatures(rng, 50, 16, 100, 0);
  std::unique_ptr<SiftKdTree> tree = SiftKdTreeBuild(features.data(), 50);
  EXPECT_EQ(Search(tree.get(), features, features[3], 2, 1).size(), 1u);
  EXPECT_EQ(Search(tree.get(), features, features[3], 2, 2).size(), 2u);
  EXPECT_EQ(Search(tree.get(), features, features[3], 5, 3).size(), 3u);
}

TEST(SiftKdTree, RefusesWhatItCannotSearch) {
  std::vector<SiftFeature> features(3);
  for (SiftFeature& f : features) f.descriptor_length = 4;
  EXPECT_EQ(SiftKdTreeBuild(features.data(), 0), nullptr);
  features[2].descriptor_length = 5;
  EXPECT_EQ(SiftKdTreeBuild(features.data(), 3), nullptr);  // mixed lengths
  features[2].descriptor_length = 4;
  std::unique_ptr<SiftKdTree> tree = SiftKdTreeBuild(features.data(), 3);
  ASSERT_NE(tree, nullptr);

  SiftFeature query;
  query.descriptor_length = 6;  // not the tree's length
  SiftFeature** neighbours = nullptr;
  EXPECT_EQ(SiftKdTreeBbfKnn(tree.get(), query, 2, &neighbours, 200), 0);
  EXPECT_NE(neighbours, nullptr);  // allocated all the same: the caller frees in every case
  std::free(neighbours);
  EXPECT_EQ(SiftKdTreeBbfKnn(nullptr, features[0], 2, &neighbours, 200), 0);
  std::free(neighbours);
}

}  // namespace
