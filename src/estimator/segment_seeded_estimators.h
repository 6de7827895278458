// Segment-seeded estimators: a first dense flow from a coarse-to-fine estimator, then, on a copy of
// it, every mean-shift segment of the first frame whose flow one affine motion explains well gets
// that motion, and one refinement stage at full resolution smooths the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "estimator/plain_estimators.h"
#include "foundation/image.h"

// Writes the first flow of the pair into (u, v); false after its own message.
using FirstFlowEstimator = std::function<bool(ImageF& u, ImageF& v)>;

struct SegmentSeededOptions {
  const char* name = "EstimateFlowSegmentSeeded";  // for messages
  // The final stage: RunPlainLevelStep on the full-resolution frames (both estimators use the
  // kWarpingIterations step; `name`, `pyramid` and the final refinement are not read). On frames
  // of at most 350 x 350 pixels wt_smooth is doubled and one iteration runs instead of
  // `iterations`.
  PlainEstimatorOptions refinement;
  // The mean-shift segmentation of the first frame.
  int min_region = 20;
  int spatial_bandwidth = 7;
  float range_bandwidth = 6.5f;
  // Seed of the RANSAC samples; none: the calendar time, so two runs may fit differently.
  std::optional<uint32_t> seed;
};

// The options both positional estimators bind: the kWarpingIterations step with these weights,
// epsilons, anisotropy, `pass` iterations and `med` median window; the segmentation's defaults.
SegmentSeededOptions SegmentSeededPositionalOptions(float wt_color, float wt_grad, float wt_smooth,
                                                    double eps_data, double eps_grad,
                                                    double eps_smooth, int ani, int pass, int med,
                                                    std::optional<uint32_t> seed);

// Runs `first_flow`, segments img1 (SegmentIntoPatches), writes into a copy of the first flow the
// affine motion of every segment of at least 200 pixels that RANSAC accepts
// (FitAffineMotionPerSegment, confidence -2.0 everywhere, not forced), and refines that copy
// with the final stage. On success u, v hold the first flow and outU, outV the segment-seeded
// flow: new pictures, never shared with u, v. Frames: 8-bit of one size, 1 or 3 channels, at least
// 3 x 3. Returns false after a message on standard error, with all four handles untouched, when
// the frames are refused or a step fails.
[[nodiscard]] bool EstimateFlowSegmentSeeded(const ImageB& img1, const ImageB& img2,
                                             const FirstFlowEstimator& first_flow,
                                             const SegmentSeededOptions& options, ImageF& u,
                                             ImageF& v, ImageF& outU, ImageF& outV);

// The first flow from EstimateFlowCoarseToFine(img1, img2, u, v, ratio, wt_color, wt_grad,
// wt_smooth, eps_data, eps_grad, eps_smooth, ani, pass, med); the final stage with the same
// weights, epsilons, ani, pass and med. The front-ends pass ratio 1.7, the epsilons 0.1f, 0.1f,
// 0.01f and by default wt_color 0.2, wt_grad 0.8, wt_smooth 13, ani 1, pass 3, med 0.
[[nodiscard]] bool EstimateFlowSegmentSeeded(const ImageB& img1, const ImageB& img2, ImageF& u,
                                             ImageF& v, ImageF& outU, ImageF& outV, float ratio,
                                             float wt_color, float wt_grad, float wt_smooth,
                                             double eps_data, double eps_grad, double eps_smooth,
                                             int ani, int pass, int med,
                                             std::optional<uint32_t> seed = std::nullopt);

// The first flow from EstimateFlowFusionExperiment(img1, img2, u, v, ratio, wt_color, wt_grad,
// wt_smooth, wt_fuse, omode, imode, eps_data, eps_grad, eps_smooth, ani, pass, med, umin, umax,
// vmin, vmax, dump_folder); wt_fuse, omode, imode, the motion window and the folder of the debug
// dumps (empty: none) serve only that estimator. The rest as EstimateFlowSegmentSeeded.
[[nodiscard]] bool EstimateFlowSegmentSeededFusion(
    const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, ImageF& outU, ImageF& outV,
    float ratio, float wt_color, float wt_grad, float wt_smooth, float wt_fuse, int omode,
    int imode, double eps_data, double eps_grad, double eps_smooth, int ani, int pass, int med,
    int umin, int umax, int vmin, int vmax, std::optional<uint32_t> seed = std::nullopt,
    const std::string& dump_folder = "");
