/*
 * Runs RANSAC affine fits over point lists of the dense flow. DrawSample draws three indices from
 * the process-wide 15-bit generator and rejects collinear samples, and unconfident ones where the
 * options ask for that. RunAffineRansac fits each accepted sample with one reused AffineCostFun,
 * whose copies of u and v are taken once per run before any write, and keeps the best inlier
 * share. It then either marks the best inliers in a mask, or refits to them and writes the flow.
 * The named drivers fill AffineRansacOptions and call RunAffineRansac, and
 * FitAffineMotionPerSegment seeds once and runs patch by patch.
 */
#include "segmentation/affine_ransac.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "foundation/random.h"

namespace {

// Draws per iteration before the fit gives up on the list.
constexpr int kMaxDraws = 60;

// Draws three indices until a sample passes the options' test; false after kMaxDraws failures.
bool DrawSample(const PointList& points, const ImageF* confidence,
                const AffineRansacOptions& options, int indices[3]) {
  const int n = static_cast<int>(points.size());
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    for (int k = 0; k < 3; ++k)
      indices[k] = static_cast<int>(Rand15() / static_cast<double>(kRand15Max) * (n - 1));
    if (IsDegenerateSample(points, indices)) continue;
    bool confident = true;
    if (options.sample_test == RansacSampleTest::kDegeneracyAndConfidence) {
      for (int k = 0; k < 3 && confident; ++k) {
        const cv::Point& p = points[indices[k]];
        // Because the test is a negated `<`, |confidence| equal to the threshold counts as
        // confident.
        confident = !(std::fabs(confidence->Row(p.y)[p.x]) < options.confidence_threshold);
      }
    }
    if (confident) return true;
  }
  return false;
}

}  // namespace

void SeedAffineRansac(std::optional<uint32_t> seed) {
  SRand15(seed.has_value() ? *seed : static_cast<uint32_t>(std::time(nullptr)));
}

RansacResult RunAffineRansac(const ImageF& u, const ImageF& v, const PointList& points,
                             const ImageF* confidence, const ImageF* mask, AffineModel& model,
                             const AffineRansacOptions& options) {
  const int n = static_cast<int>(points.size());
  // The n == 0 test also stops empty lists when min_points is 0 or less.
  if (n < options.min_points || n == 0) return RansacResult::kTooFewPoints;
  model = AffineModel();
  float best_ratio = 0.0f;
  // The three slots of sample are reused on every iteration.
  PointList sample(3), inliers, best_inliers;
  OpenCvExt::AffineCostFun cost;
  cost.SetFlowImages(u, v);
  for (int iteration = 0; iteration < options.iterations; ++iteration) {
    int indices[3];
    if (!DrawSample(points, confidence, options, indices)) {
      std::printf("Degenerated\n");
      // A failed draw returns at once, so nothing is written, even when force is set.
      return RansacResult::kDegenerated;
    }
    for (int k = 0; k < 3; ++k) sample[k] = points[indices[k]];
    cost.SetPoints(sample);
    // model is overwritten by each sample's fit.
    FitAffineModelLM(cost, model);
    const float ratio = CollectAffineInliers(u, v, points, model, inliers, options.inlier_distance);
    // Because the comparison is strict, the earliest of equal shares is kept, and a share of 0
    // never becomes the best.
    if (ratio > best_ratio) {
      best_ratio = ratio;
      best_inliers = inliers;
    }
  }
  if (options.outcome == RansacOutcome::kMarkInliers) {
    // This path ignores force. 120 inliers of 200 give 0.6f, which is not above 0.6f, so that run
    // is rejected.
    if (!(best_ratio > options.accept_ratio)) return RansacResult::kRejected;
    for (const cv::Point& p : best_inliers) mask->Row(p.y)[p.x] = 1.0f;
    return RansacResult::kAccepted;
  }
  if (!options.force && !(best_ratio > options.accept_ratio)) return RansacResult::kRejected;
  // The refit on the best inliers replaces the last sample's model.
  cost.SetPoints(best_inliers);
  FitAffineModelLM(cost, model);
  if (options.outcome == RansacOutcome::kWriteAll) {
    WriteAffineFlow(u, v, points, model);
  } else {
    WriteAffineFlowBelowConfidence(u, v, points, model, *confidence, options.confidence_threshold);
  }
  return RansacResult::kAccepted;
}

void RansacAffineFit(const ImageF& u, const ImageF& v, const PointList& points,
                     const ImageF& confidence, float confidence_threshold, bool force,
                     int iterations, float inlier_distance, float accept_ratio) {
  AffineModel model;
  RansacAffineFitParams(u, v, points, confidence, model, confidence_threshold, force, iterations,
                        inlier_distance, accept_ratio);
}

void RansacAffineFitParams(const ImageF& u, const ImageF& v, const PointList& points,
                           const ImageF& confidence, AffineModel& model, float confidence_threshold,
                           bool force, int iterations, float inlier_distance, float accept_ratio) {
  AffineRansacOptions options;
  options.confidence_threshold = confidence_threshold;
  options.force = force;
  options.iterations = iterations;
  options.inlier_distance = inlier_distance;
  options.accept_ratio = accept_ratio;
  // The result is dropped. The sample test and outcome keep their defaults: confidence-tested
  // samples, written below the threshold.
  RunAffineRansac(u, v, points, &confidence, nullptr, model, options);
}

void FitAffineMotionPerSegment(const SegPatchList& patches, const ImageF& u, const ImageF& v,
                               const ImageF& confidence, bool force, std::optional<uint32_t> seed) {
  SeedAffineRansac(seed);
  for (size_t i = 0; i < patches.size(); ++i) {
    // Forced fits run 1000 iterations and unforced ones 2000; the other values are fixed.
    RansacAffineFit(u, v, patches[i]->pixels, confidence, 0.5f, force, force ? 1000 : 2000, 0.3f,
                    0.6f);
    // With 201 patches this prints three dots, after patches 0, 100 and 200.
    if (i % 100 == 0) std::printf(".");
  }
  // The flush makes the dots appear even without a line end.
  std::fflush(stdout);
}
