/*
 * Builds a sparse flow from feature matches between two 8-bit frames. ComputeFeatureMatchFlow
 * checks the frames and pictures, detects features in both frames, matches each first-frame
 * feature against a kd-tree of the second frame's features, then writes the displacements.
 * Matching only sets each feature's forward_match, a pointer into the second frame's array, which
 * WriteFeatureMatchFlow then reads. Both feature arrays are owned by unique_ptrs with
 * SiftFeatureFree until the write is done.
 */
#include "fusion/feature_match_flow.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fusion/feature_match_internal.h"
#include "fusion/feature_match_steps.h"
#include "kits/sift/kdtree.h"

namespace {

using fusion_internal::DrawMatchLine;
using fusion_internal::IsFrame;
using fusion_internal::ShowMatches;

using FeatureArray = std::unique_ptr<SiftFeature, SiftFeatureFree>;
using NeighbourArray = std::unique_ptr<SiftFeature*, SiftFeatureFree>;

// Two neighbours are fetched so the nearest can be compared with the second nearest; kMaxChecks is
// the limit passed to the best-bin-first search.
constexpr int kNeighbours = 2;
constexpr int kMaxChecks = 200;
// Squared-distance ratio of the kd-tree matcher: 0.49 = 0.7^2.
constexpr double kKdRatio = 0.49;

// Fails on an empty picture, a wrong depth or channel count, or a picture smaller than width by
// height.
bool CoversOneChannelFloat(const ImageF& image, int width, int height) {
  return !image.Empty() && image.Depth() == CV_32F && image.Channels() == 1 &&
         image.Width() >= width && image.Height() >= height;
}

}  // namespace

void WriteFeatureMatchFlow(const SiftFeature* features1, int count1, int width, int height,
                           float fill, ImageF& su, ImageF& sv) {
  if (width < 0 || height < 0 || !CoversOneChannelFloat(su, width, height) ||
      !CoversOneChannelFloat(sv, width, height)) {
    std::fprintf(stderr, "WriteFeatureMatchFlow: sparse flow pictures smaller than the frame\n");
    return;
  }
  // The whole picture is zeroed first, so any pixels beyond the frame read 0 and only the frame's
  // rectangle holds the fill value.
  su.Mat().setTo(0.0f);
  sv.Mat().setTo(0.0f);
  su.Mat()(cv::Rect(0, 0, width, height)).setTo(fill);
  sv.Mat()(cv::Rect(0, 0, width, height)).setTo(fill);

  for (int i = 0; i < count1; ++i) {
    const SiftFeature& f = features1[i];
    const SiftFeature* m = f.forward_match;
    if (m == nullptr) continue;
    // The pixel is (int)(x + 0.5), truncated toward zero: anything in (-1, width) lands inside.
    // Other positions (and NaN) are skipped rather than converted.
    const double px = f.x + 0.5;
    const double py = f.y + 0.5;
    // The comparison is negated so that NaN, for which every comparison is false, is rejected. For
    // example, x = 15.5 in a 16-wide frame gives 16 and is skipped.
    if (!(px > -1.0 && px < width && py > -1.0 && py < height)) continue;
    const int x = static_cast<int>(px);
    const int y = static_cast<int>(py);
    // A later feature landing on the same pixel overwrites an earlier one.
    su.Row(y)[x] = static_cast<float>(m->x - f.x);
    sv.Row(y)[x] = static_cast<float>(m->y - f.y);
  }
}

int DetectSiftFeatures(const ImageB& image, SiftFeature** features) {
  *features = nullptr;
  if (image.Empty()) return 0;
  // The kit works on a copy of its own, so the frame is never touched.
  const ImageB copy = image.CloneSameDepth();
  return SiftDetectFeatures(copy.Mat(), features);
}

void MatchSiftFeatures(const ImageB& img1, SiftFeature* features1, int count1, const ImageB& img2,
                       SiftFeature* features2, int count2, int show) {
  cv::Mat stacked;
  if (show > 0 && IsFrame(img1) && IsFrame(img2)) stacked = SiftStackImages(img1.Mat(), img2.Mat());
  // The second frame sits below the first in the stacked picture, so match lines add this height
  // to the match's y.
  const int offset = img1.Height();

  const std::unique_ptr<SiftKdTree> tree = SiftKdTreeBuild(features2, count2);
  for (int i = 0; i < count1; ++i) {
    SiftFeature& f = features1[i];
    // Cleared before the search, so a stale pointer never survives a rejected or failed search.
    f.forward_match = nullptr;
    SiftFeature** raw = nullptr;
    const int found = SiftKdTreeBbfKnn(tree.get(), f, kNeighbours, &raw, kMaxChecks);
    const NeighbourArray neighbours(raw);  // freed whatever the number found
    if (found != kNeighbours) continue;
    const double d0 = SiftDescriptorDistanceSquared(f, *raw[0]);
    const double d1 = SiftDescriptorDistanceSquared(f, *raw[1]);
    // The test is strict on squared distances: d0 = 49 and d1 = 100 gives 49 > 49, which is false,
    // so the feature stays unmatched.
    if (kKdRatio * d1 > d0) {
      f.forward_match = raw[0];
      if (show > 0) DrawMatchLine(stacked, f, *raw[0], offset);
    }
  }
  if (show > 0) ShowMatches(stacked);
}

void ComputeFeatureMatchFlow(const ImageB& img1, const ImageB& img2, ImageF& su, ImageF& sv,
                             float fill, int show) {
  if (!IsFrame(img1) || !IsFrame(img2) || !CoversOneChannelFloat(su, img1.Width(), img1.Height()) ||
      !CoversOneChannelFloat(sv, img1.Width(), img1.Height())) {
    std::fprintf(stderr,
                 "ComputeFeatureMatchFlow: needs two 8-bit frames and sparse flow pictures of at "
                 "least the first frame's size\n");
    return;
  }
  SiftFeature* raw1 = nullptr;
  SiftFeature* raw2 = nullptr;
  const int count1 = DetectSiftFeatures(img1, &raw1);
  // The second array must stay alive until the write, because forward_match points into it.
  const FeatureArray features1(raw1);
  const int count2 = DetectSiftFeatures(img2, &raw2);
  const FeatureArray features2(raw2);

  MatchSiftFeatures(img1, features1.get(), count1, img2, features2.get(), count2, show);
  WriteFeatureMatchFlow(features1.get(), count1, img1.Width(), img1.Height(), fill, su, sv);
}
