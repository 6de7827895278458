// The plain coarse-to-fine estimators: variational refinement on every pyramid level, without
// candidates and without fusion. They share the driver RunCoarseToFine and differ in the step that
// refines a level (PlainLevelStep), in their console lines and in an optional refinement of the
// finest flow after the pyramid (PlainFinalRefinement). EstimateFlowPlain is the core; the named
// estimators below are positional adapters that bind its options.
//
// Frames: 8-bit, non-empty, of one size and channel count (1 or 3), at least 3 x 3; anything else
// is refused with one line "<estimator>: problem" on standard error before anything is printed.
// On success outU and outV share the finest level's flow pictures (one-channel float of img1's
// size, pixels; their previous pictures are released); on failure they are left untouched.
#pragma once

#include "estimator/coarse_to_fine.h"
#include "foundation/image.h"
#include "variational/point_solve.h"

// How a plain estimator refines one level (the level's flow, propagated from the coarser level).
enum class PlainLevelStep {
  // Own level terms; weights from the out-of-frame mask (divided by 100 where the 9 x 9 blurred
  // mask is above 0.9, strictly, with the structure tensor weakened when anisotropic); then
  // `iterations` warping iterations with the median inside.
  kWarpingIterations,
  // RefineFlowStep with `iterations` iterations and the median.
  kRefineFlowStep,
  // The three weight images resized to the level (cubic); RefineLevelFixedPoint with `iterations`
  // outer iterations, the median and no clamp.
  kFixedPoint,
  // `iterations` times RefineFlowStepFromFrames with the blend factor, unless `skip_steps`.
  kStepsFromFrames,
  // Own level terms; `iterations` times: out-of-frame mask (threshold 0.5, no structure
  // weakening), data-term selection weights s, data weight 2 s wt_color, gradient weight
  // 2 (1 - s) wt_grad / 1.4, one warping iteration with the median.
  kAdaptiveSmoothness,
  // `iterations` times RefineFlowStep with one iteration and no median.
  kSingleSteps,
};

// What runs on the finest flow after the pyramid, at full resolution.
enum class PlainFinalRefinement {
  kNone,
  // `iterations` times RefineFlowStepAtSize at twice the frame size.
  kAtDoubleSize,
  // Stages with blend factor A = 2, 4, 8, ... while A < `blend_limit`, each `iterations` times
  // RefineFlowStepFromFrames.
  kBlendContinuation,
};

struct PlainEstimatorOptions {
  const char* name = "EstimateFlowPlain";  // for messages
  PlainLevelStep step = PlainLevelStep::kWarpingIterations;
  PlainFinalRefinement final_refinement = PlainFinalRefinement::kNone;
  CoarseToFineOptions pyramid{1.7f, 16, ProgressStyle::kDots};

  double wt_color = 1.0;
  double wt_grad = 0.0;
  double wt_smooth = 18.0;
  double blend_beta = -1.0;  // kStepsFromFrames
  // The robustness epsilons; the usual values are single-precision constants widened to double.
  double eps_data = 0.1f;
  double eps_grad = 0.1f;
  double eps_smooth = 0.01f;
  float sigma = 0.0f;            // the float the refinement steps take (smoothing sigma where read)
  int ani = 0;                   // non-zero: anisotropic (structure-tensor) smoothness
  int passed_on = 0;             // the int the refinement steps take (normalise switch where read)
  int iterations = 1;            // iterations, outer iterations or steps per level (and per stage)
  int median = 0;                // median window inside the iterations, applied when above 2
  AxisMode multigrid_type = -1;  // of the older multigrid builder: 1 u only, 2 v only
  bool skip_steps = false;       // kStepsFromFrames: the level step never runs
  float steepness = 1.0f;        // kAdaptiveSmoothness: of the data-term selection
  // kFixedPoint: one-channel float weight images of any size.
  ImageF data_weight;
  ImageF gradient_weight;
  ImageF smooth_weight;
  double blend_limit = 0.0;  // kBlendContinuation
};

// The core of the plain estimators.
[[nodiscard]] bool EstimateFlowPlain(const ImageB& img1, const ImageB& img2,
                                     const PlainEstimatorOptions& options, ImageF& outU,
                                     ImageF& outV);

// Refines one level as `options.step` says (the step that EstimateFlowPlain hands the driver).
[[nodiscard]] bool RunPlainLevelStep(LevelView& view, const PlainEstimatorOptions& options);

// kWarpingIterations. Prints "Processing " once and "." per level, no end of line.
[[nodiscard]] bool EstimateFlowCoarseToFine(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                            ImageF& outV, float ratio, float wt_color,
                                            float wt_grad, float wt_smooth, double eps_data,
                                            double eps_grad, double eps_smooth, int ani, int pass,
                                            int med);

// kRefineFlowStep. "Total Levels: L", then "Level G/L " and the solver's marks per level, each
// level's line ended after its step. `passed_on_float` and `passed_on_int` go to the refinement
// step, which does not read them; `unread` is never read.
[[nodiscard]] bool EstimateFlowBaseline(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                        ImageF& outV, float ratio, double wt_color, double wt_grad,
                                        double wt_smooth, double eps_data, double eps_grad,
                                        double eps_smooth, float passed_on_float, int ani,
                                        int passed_on_int, int pass, int unread, int multigrid_type,
                                        int med);

// kFixedPoint, lines as EstimateFlowBaseline. The weight images (one-channel float, non-empty,
// any size) are resized to every level with cubic interpolation.
[[nodiscard]] bool EstimateFlowFixedPoint(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                          ImageF& outV, float ratio, const ImageF& data_weight,
                                          const ImageF& grad_weight, const ImageF& smooth_weight,
                                          double eps_data, double eps_grad, double eps_smooth,
                                          float passed_on_float, int ani, int passed_on_int,
                                          int pass, int unread, int med);

// kStepsFromFrames, lines as EstimateFlowBaseline (written even when `skip` is non-zero, which
// leaves the zero flow).
[[nodiscard]] bool EstimateFlowCoarseToFineAltTerms(
    const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV, float ratio,
    double wt_color, double wt_grad, double blend_beta, double wt_smooth, double eps_data,
    double eps_grad, double eps_smooth, float sigma, int ani, int passed_on_int, int steps,
    int skip, int multigrid_type);

// kAdaptiveSmoothness. "Total Levels: L", then one "Level G/L" line per level. `unread` is never
// read.
[[nodiscard]] bool EstimateFlowAdaptiveSmoothness(const ImageB& img1, const ImageB& img2,
                                                  ImageF& outU, ImageF& outV, float ratio,
                                                  float wt_color, float wt_grad, float wt_smooth,
                                                  int unread, double eps_data, double eps_grad,
                                                  double eps_smooth, int ani, int pass, int med,
                                                  float steepness);

// kSingleSteps on every level, then kAtDoubleSize; prints only the solver's marks.
[[nodiscard]] bool EstimateFlowBaselineFinalPass(const ImageB& img1, const ImageB& img2,
                                                 ImageF& outU, ImageF& outV, float ratio,
                                                 double wt_color, double wt_grad, double wt_smooth,
                                                 double eps_data, double eps_grad,
                                                 double eps_smooth, float passed_on_float, int ani,
                                                 int passed_on_int, int steps);

// EstimateFlowBaseline with `steps` iterations and no median, then, when both data weights are
// above 0.001, the blend continuation up to `blend_limit`. The baseline stage always runs, so the
// call returns a flow whatever the limit.
[[nodiscard]] bool EstimateFlowContinuation(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                            ImageF& outV, float ratio, double wt_color,
                                            double wt_grad, double wt_smooth, double blend_limit,
                                            double eps_data, double eps_grad, double eps_smooth,
                                            float sigma, int ani, int passed_on_int, int steps,
                                            int unread, int multigrid_type);
