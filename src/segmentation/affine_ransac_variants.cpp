// Per-segment affine drivers that nothing on the program's road calls.

#include "segmentation/affine_ransac.h"

void FitAffineParamsPerSegment(const SegPatchList& patches, const ImageF& u, const ImageF& v,
                               const ImageF& confidence, AffineModel* models,
                               std::optional<uint32_t> seed) {
  SeedAffineRansac(seed);
  for (size_t i = 0; i < patches.size(); ++i)
    FitAffineToPointsAndWrite(u, v, patches[i]->pixels, confidence, 0.5f, models[i]);
}

void ApplyAffineParamsPerRegion(const SegPatchList& patches, const AffineModel* models,
                                const ImageF& u, const ImageF& v) {
  for (size_t i = 0; i < patches.size(); ++i) WriteAffineFlow(u, v, patches[i]->pixels, models[i]);
}

void RansacAffineFitPoints(const ImageF& u, const ImageF& v, const PointList& points, bool force,
                           int iterations, float inlier_distance, float accept_ratio) {
  AffineRansacOptions options;
  options.min_points = 2000;
  options.sample_test = RansacSampleTest::kDegeneracy;
  options.force = force;
  options.iterations = iterations;
  options.inlier_distance = inlier_distance;
  options.accept_ratio = accept_ratio;
  options.outcome = RansacOutcome::kWriteAll;
  AffineModel model;
  RunAffineRansac(u, v, points, nullptr, nullptr, model, options);
}

void FitAffineMotionPerRegion(const SegPatchList& patches, const ImageF& u, const ImageF& v,
                              bool force, std::optional<uint32_t> seed) {
  SeedAffineRansac(seed);
  for (const auto& patch : patches) {
    if (patch->pixels.size() >= 1000)
      RansacAffineFitPoints(u, v, patch->pixels, force, 1000, 0.3f, 0.6f);
  }
}

void RansacAffineInlierMask(const ImageF& u, const ImageF& v, const PointList& points,
                            const ImageF& mask, int iterations, float inlier_distance,
                            float accept_ratio) {
  AffineRansacOptions options;
  options.min_points = 0;
  options.sample_test = RansacSampleTest::kDegeneracy;
  options.iterations = iterations;
  options.inlier_distance = inlier_distance;
  options.accept_ratio = accept_ratio;
  options.outcome = RansacOutcome::kMarkInliers;
  AffineModel model;
  RunAffineRansac(u, v, points, nullptr, &mask, model, options);
}

void MarkAffineInliersPerRegion(const SegPatchList& patches, const ImageF& u, const ImageF& v,
                                const ImageF& mask, std::optional<uint32_t> seed) {
  mask.Mat().setTo(0.0f);
  SeedAffineRansac(seed);
  for (const auto& patch : patches)
    RansacAffineInlierMask(u, v, patch->pixels, mask, 1000, 0.3f, 0.6f);
}
