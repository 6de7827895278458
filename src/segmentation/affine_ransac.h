// RANSAC fits of affine motion to point sets (segments), written back into the dense flow.
//
// A sample is three points drawn with the process-wide 15-bit generator (foundation/random.h),
// each index (int)(Rand15() / 32767.0 * (n - 1)); a draw is rejected when the three points are
// collinear (IsDegenerateSample) and, where a confidence image takes part, when any of them has
// |confidence| < the confidence threshold. After 60 rejected draws in one iteration the fit
// prints "Degenerated" and a line end and returns without writing anything. Each accepted sample
// is fitted by Levenberg-Marquardt and scored by its inlier share (residual strictly below the
// inlier distance, measured against the flow as it was at the call); a strictly better share
// replaces the best one, so the earliest of equal shares wins. At the end, when forced or when
// the best share is strictly above the accept ratio (a float comparison: 120 of 200 is 0.6f and
// is not above 0.6f), the model is refitted to the best inliers and written.
//
// Flow and confidence images are one-channel float pictures of one size; points must lie inside
// them (not tested).
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/image.h"
#include "segmentation/affine_fit.h"
#include "segmentation/seg_patch.h"

// How a draw is tested: collinearity only, or also the confidence of the three points.
enum class RansacSampleTest { kDegeneracy, kDegeneracyAndConfidence };
// What an accepted fit does: write the refitted model's flow where the confidence is below the
// threshold, or at every point; or (no refit) mark the best inliers with 1.0 in a mask.
enum class RansacOutcome { kWriteBelowConfidence, kWriteAll, kMarkInliers };
// How a run ended.
enum class RansacResult { kTooFewPoints, kDegenerated, kRejected, kAccepted };

struct AffineRansacOptions {
  int min_points = 200;  // smaller lists are left alone (an empty list always is)
  RansacSampleTest sample_test = RansacSampleTest::kDegeneracyAndConfidence;
  float confidence_threshold = 0.5f;
  bool force = false;  // refit and write whatever the best share (not for kMarkInliers)
  int iterations = 2000;
  float inlier_distance = 0.3f;
  float accept_ratio = 0.6f;
  RansacOutcome outcome = RansacOutcome::kWriteBelowConfidence;
};

// The one RANSAC loop behind every named driver. `confidence` is read by the confidence sample
// test and by kWriteBelowConfidence; `mask` is written by kMarkInliers (either may be null when
// not used). `model` is zeroed once the list is long enough, then holds each sample's model in
// turn, and the refitted model when one is written.
RansacResult RunAffineRansac(const ImageF& u, const ImageF& v, const PointList& points,
                             const ImageF* confidence, const ImageF* mask, AffineModel& model,
                             const AffineRansacOptions& options);

// Lists of at least 200 points: samples of confident points, refit written below the confidence
// threshold.
void RansacAffineFit(const ImageF& u, const ImageF& v, const PointList& points,
                     const ImageF& confidence, float confidence_threshold, bool force,
                     int iterations, float inlier_distance, float accept_ratio);

// Seeds the generator once (with `seed`, or with the calendar time in seconds when none is
// given, so that two runs differ), then per patch in list order RansacAffineFit(pixels,
// confidence threshold 0.5, 1000 iterations when forced and 2000 otherwise, inlier distance 0.3,
// accept ratio 0.6), printing "." after patches 0, 100, 200, ... Later patches see the flow
// written for earlier ones; each writes only at its own pixels.
void FitAffineMotionPerSegment(const SegPatchList& patches, const ImageF& u, const ImageF& v,
                               const ImageF& confidence, bool force,
                               std::optional<uint32_t> seed = std::nullopt);

// Variants that nothing on the program's road calls (affine_ransac_variants.cpp).

// RansacAffineFit that hands its model back (see RunAffineRansac).
void RansacAffineFitParams(const ImageF& u, const ImageF& v, const PointList& points,
                           const ImageF& confidence, AffineModel& model, float confidence_threshold,
                           bool force, int iterations, float inlier_distance, float accept_ratio);
// Seeds as FitAffineMotionPerSegment; per patch a plain fit to all its pixels
// (FitAffineToPointsAndWrite, threshold 0.5), models[i] = the model of patch i (one per patch).
void FitAffineParamsPerSegment(const SegPatchList& patches, const ImageF& u, const ImageF& v,
                               const ImageF& confidence, AffineModel* models,
                               std::optional<uint32_t> seed = std::nullopt);
// Writes models[i]'s flow at every pixel of patch i.
void ApplyAffineParamsPerRegion(const SegPatchList& patches, const AffineModel* models,
                                const ImageF& u, const ImageF& v);
// Lists of at least 2000 points, collinearity test only, refit written at every point.
void RansacAffineFitPoints(const ImageF& u, const ImageF& v, const PointList& points, bool force,
                           int iterations, float inlier_distance, float accept_ratio);
// Seeds as above; RansacAffineFitPoints(pixels, force, 1000, 0.3, 0.6) for every patch of at
// least 1000 pixels (only those of 2000 or more change).
void FitAffineMotionPerRegion(const SegPatchList& patches, const ImageF& u, const ImageF& v,
                              bool force, std::optional<uint32_t> seed = std::nullopt);
// Any non-empty list, collinearity test only; when the best share is above accept_ratio, 1.0 at
// the best inliers of `mask` (no refit, flow unchanged).
void RansacAffineInlierMask(const ImageF& u, const ImageF& v, const PointList& points,
                            const ImageF& mask, int iterations, float inlier_distance,
                            float accept_ratio);
// Zeroes the mask, seeds as above, then RansacAffineInlierMask(pixels, mask, 1000, 0.3, 0.6) for
// every patch.
void MarkAffineInliersPerRegion(const SegPatchList& patches, const ImageF& u, const ImageF& v,
                                const ImageF& mask, std::optional<uint32_t> seed = std::nullopt);

// SRand15(seed, or the calendar time in seconds when none is given).
void SeedAffineRansac(std::optional<uint32_t> seed);
