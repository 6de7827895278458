/*
 * Runs the plain estimators. Each public entry point binds its positional parameters into
 * PlainEstimatorOptions through BaselineOptions, adjusts a few fields, and calls
 * EstimateFlowPlain. That function checks the frames (and, for the fixed-point step, the weight
 * pictures) and runs the pyramid with RunPlainLevelStep dispatching on options.step at every
 * level. It then applies the optional final refinement at the frames' size. The flow is built in
 * local images and assigned to the outputs only after every stage succeeds, so a failure leaves
 * outU and outV untouched.
 */
#include "estimator/plain_estimators.h"

#include <iostream>
#include <opencv2/imgproc.hpp>

#include "estimator/level_state.h"
#include "fusion/data_term_selection.h"
#include "variational/level_setup.h"
#include "variational/warping_iterations.h"

namespace {

// The plain estimators lower the data weights only where the blurred out-of-frame mask is above
// 0.9 (strictly), far later than the fusion estimators' 0.5: a level keeps its data terms near the
// border until nearly the whole 9 x 9 window maps outside.
constexpr OutOfFrameWeighting kPlainWeighting{0.9f, 100.0f};
// The adaptive-smoothness step keeps the fusion estimators' threshold.
constexpr OutOfFrameWeighting kAdaptiveWeighting{0.5f, 100.0f};
// Scale of the gradient cost against the colour cost in the selection weights, single precision.
constexpr float kSelectionScale = 1.4f;
// The factor of the final refinement at a larger size; the linearisation takes only 2.
constexpr int kFinalPassFactor = 2;
// The first blend factor of the continuation; every stage doubles it.
constexpr double kFirstBlend = 2.0;

// The level's records and maps, with the estimator's epsilons and anisotropy.
bool StartPlainLevel(const LevelView& view, const PlainEstimatorOptions& options, LevelState& level,
                     SolverParams& params) {
  // Packs the three epsilons in data, gradient and smoothness order.
  return StartLevel(view, {options.eps_data, options.eps_grad, options.eps_smooth}, options.ani,
                    level, params);
}

// Weighs once per level, then runs options.iterations warping passes with the median window; the
// fourth weight is 0, since no fusion term is used here.
bool WarpingIterationsStep(LevelView& view, const PlainEstimatorOptions& options) {
  LevelState level;
  SolverParams params;
  if (!StartPlainLevel(view, options, level, params)) return false;
  const EstimatorWeights weights{static_cast<float>(options.wt_color),
                                 static_cast<float>(options.wt_grad),
                                 static_cast<float>(options.wt_smooth), 0.0f};
  // Must be set before Weigh so that the 0.9 threshold applies to this level.
  level.weighting = kPlainWeighting;
  // The structure tensor is scaled only when the solver parameters are anisotropic.
  level.Weigh(view.u, view.v, weights, /*with_fuse=*/false,
              /*scale_structure=*/params.Anisotropic != 0);
  WarpingPassOptions passes;
  passes.count = options.iterations;
  passes.median = options.median;
  return RunWarpingPasses(level, params, view.u, view.v, weights, passes);
}

// Remakes the selection picture and the weights from the current flow before every single
// iteration, so the blend follows the flow as it changes; options.iterations counts these
// iterations.
bool AdaptiveSmoothnessStep(LevelView& view, const PlainEstimatorOptions& options) {
  LevelState level;
  SolverParams params;
  if (!StartPlainLevel(view, options, level, params)) return false;
  level.weighting = kAdaptiveWeighting;
  // Uses the selection's scale, so the gradient weight is divided by the same 1.4 that the
  // selection cost uses.
  level.blend_gradient_divisor = kSelectionScale;
  const EstimatorWeights weights{static_cast<float>(options.wt_color),
                                 static_cast<float>(options.wt_grad),
                                 static_cast<float>(options.wt_smooth), 0.0f};
  ImageF selection(view.u.Width(), view.u.Height(), 1);
  selection.Mat().setTo(0.5f);
  for (int pass = 0; pass < options.iterations; ++pass) {
    // The selection does not read the out-of-frame mask, which Weigh remakes after it.
    ComputeDataTermSelectionWeights(level.frame1, level.frame2, level.derivs, view.u, view.v,
                                    selection, kSelectionScale, options.steepness);
    // Data weight 2 s wt_color, gradient weight 2 (1 - s) wt_grad / 1.4 (the single-precision
    // 1.4 widened), both divided by 100 where the mask is above 0.5; no structure weakening.
    level.Weigh(view.u, view.v, weights, /*with_fuse=*/false, /*scale_structure=*/false,
                &selection);
    // One iteration on the level's record and derivatives with the weight pictures that Weigh just
    // wrote into the level; the pass count comes from the loop, not from this call.
    if (!RunWarpingIterations(params, level.record, level.derivs, view.u, view.v, level.data_weight,
                              level.gradient_weight, level.smooth_weight, 1, 0, options.median)) {
      return false;
    }
  }
  return true;
}

// Passes the level frames and the option scalars; the caller picks the axis mode, iteration count
// and median, which lets kSingleSteps reuse it one iteration at a time.
bool RefineFlowStepStep(LevelView& view, const PlainEstimatorOptions& options, AxisMode type,
                        int iterations, int median) {
  return RefineFlowStep(view.frame1, view.frame2, view.u, view.v, options.wt_color, options.wt_grad,
                        options.wt_smooth, options.eps_data, options.eps_grad, options.eps_smooth,
                        options.sigma, options.ani, options.passed_on, type, iterations, median);
}

// Bicubic resampling of a one-channel weight picture to the given size.
ImageF ResizedCubic(const ImageF& weight, int width, int height) {
  ImageF resized(width, height, 1);
  cv::resize(weight.Mat(), resized.Mat(), resized.Mat().size(), 0, 0, cv::INTER_CUBIC);
  return resized;
}

// The three weight pictures are resized from the caller's full-size pictures at each level, not
// from the coarser level's, and the clamp is off.
bool FixedPointStep(LevelView& view, const PlainEstimatorOptions& options) {
  const int width = view.u.Width();
  const int height = view.u.Height();
  const ImageF data = ResizedCubic(options.data_weight, width, height);
  const ImageF gradient = ResizedCubic(options.gradient_weight, width, height);
  const ImageF smooth = ResizedCubic(options.smooth_weight, width, height);
  // The float of the parameter list is not read by the fixed-point driver.
  return RefineLevelFixedPoint(view.frame1, view.frame2, view.u, view.v, data, gradient, smooth,
                               options.eps_data, options.eps_grad, options.eps_smooth, 0,
                               options.ani, options.passed_on, options.iterations, options.median,
                               /*clamp=*/0);
}

// One step of RefineFlowStepFromFrames on (u, v) with the blend factor `blend`.
bool StepFromFrames(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                    const PlainEstimatorOptions& options, double blend) {
  // blend takes the slot after the gradient weight: StepsFromFramesStep passes blend_beta, and the
  // continuation passes the doubling factor.
  return RefineFlowStepFromFrames(img1, img2, u, v, options.wt_color, options.wt_grad, blend,
                                  options.wt_smooth, options.eps_data, options.eps_grad,
                                  options.eps_smooth, options.sigma, options.ani, options.passed_on,
                                  options.multigrid_type);
}

// With skip_steps every level returns at once, so the flow stays as the pyramid hands it down.
bool StepsFromFramesStep(LevelView& view, const PlainEstimatorOptions& options) {
  if (options.skip_steps) return true;
  for (int step = 0; step < options.iterations; ++step) {
    if (!StepFromFrames(view.frame1, view.frame2, view.u, view.v, options, options.blend_beta)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A step value outside the listed cases falls out of the switch and fails the level.
bool RunPlainLevelStep(LevelView& view, const PlainEstimatorOptions& options) {
  switch (options.step) {
    case PlainLevelStep::kWarpingIterations:
      return WarpingIterationsStep(view, options);
    case PlainLevelStep::kRefineFlowStep:
      return RefineFlowStepStep(view, options, options.multigrid_type, options.iterations,
                                options.median);
    case PlainLevelStep::kFixedPoint:
      return FixedPointStep(view, options);
    case PlainLevelStep::kStepsFromFrames:
      return StepsFromFramesStep(view, options);
    case PlainLevelStep::kAdaptiveSmoothness:
      return AdaptiveSmoothnessStep(view, options);
    // options.iterations calls of one iteration each, with axis mode -1 and no median. By
    // contrast, kRefineFlowStep gives the full count, the multigrid type and the median to a
    // single call.
    case PlainLevelStep::kSingleSteps:
      for (int step = 0; step < options.iterations; ++step) {
        if (!RefineFlowStepStep(view, options, /*type=*/-1, /*iterations=*/1, /*median=*/0)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

namespace {

// Refines the finest flow (u, v) at the frames' size after the pyramid.
bool RunFinalRefinement(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                        const PlainEstimatorOptions& options) {
  // Runs once after the pyramid on the full frames; a value outside the cases returns false.
  switch (options.final_refinement) {
    case PlainFinalRefinement::kNone:
      return true;
    case PlainFinalRefinement::kAtDoubleSize:
      // options.iterations refinements, each at factor 2 of the frames' size.
      for (int step = 0; step < options.iterations; ++step) {
        if (!RefineFlowStepAtSize(img1, img2, u, v, kFinalPassFactor, options.wt_color,
                                  options.wt_grad, options.wt_smooth, options.eps_data,
                                  options.eps_grad, options.eps_smooth, options.sigma, options.ani,
                                  options.passed_on)) {
          return false;
        }
      }
      return true;
    case PlainFinalRefinement::kBlendContinuation:
      // The blend factor doubles after every stage; the stages stop as soon as it is no longer
      // below the limit.
      for (double blend = kFirstBlend; blend < options.blend_limit; blend *= 2) {
        // Example: a blend_limit of 10 runs stages with blend 2, 4 and 8, each with
        // options.iterations steps; a limit of 2 or less runs no stage.
        for (int step = 0; step < options.iterations; ++step) {
          if (!StepFromFrames(img1, img2, u, v, options, blend)) return false;
        }
      }
      return true;
  }
  return false;
}

// Only the fixed-point step reads the weight pictures, so only it is checked; the first empty or
// multi-channel picture stops the estimator with a message.
bool WeightImagesUsable(const PlainEstimatorOptions& options) {
  for (const ImageF* weight :
       {&options.data_weight, &options.gradient_weight, &options.smooth_weight}) {
    if (weight->Empty() || weight->Channels() != 1) {
      std::cerr << options.name << ": weight images must be non-empty one-channel pictures"
                << std::endl;
      return false;
    }
  }
  return true;
}

// The parameters every baseline-like estimator binds in the same order.
PlainEstimatorOptions BaselineOptions(const char* name, PlainLevelStep step, float ratio,
                                      double wt_color, double wt_grad, double wt_smooth,
                                      double eps_data, double eps_grad, double eps_smooth,
                                      float passed_on_float, int ani, int passed_on_int,
                                      int iterations) {
  // Fields not set here keep the defaults of PlainEstimatorOptions; each caller sets its own
  // extras afterwards.
  PlainEstimatorOptions options;
  options.name = name;
  options.step = step;
  // The spaced level progress is the default; several callers replace it.
  options.pyramid = {ratio, 16, ProgressStyle::kOpenLevelSpaced};
  options.wt_color = wt_color;
  options.wt_grad = wt_grad;
  options.wt_smooth = wt_smooth;
  options.eps_data = eps_data;
  options.eps_grad = eps_grad;
  options.eps_smooth = eps_smooth;
  options.sigma = passed_on_float;
  options.ani = ani;
  options.passed_on = passed_on_int;
  options.iterations = iterations;
  return options;
}

}  // namespace

// The fixed-point check runs before any pyramid work, and options.name labels every message.
bool EstimateFlowPlain(const ImageB& img1, const ImageB& img2, const PlainEstimatorOptions& options,
                       ImageF& outU, ImageF& outV) {
  if (!CheckLevelFrames(img1, img2, options.name)) return false;
  if (options.step == PlainLevelStep::kFixedPoint && !WeightImagesUsable(options)) return false;
  ImageF u, v;
  if (!RunCoarseToFine(
          img1, img2, options.pyramid,
          [&](LevelView& view) { return RunPlainLevelStep(view, options); }, u, v)) {
    return false;
  }
  // Refines the finest flow before anything reaches the outputs; a failure here also leaves them
  // untouched.
  if (!RunFinalRefinement(img1, img2, u, v, options)) return false;
  outU = u;
  outV = v;
  return true;
}

// Warping iterations per level, with pass as the count and med as the median window, and dot
// progress instead of the spaced default.
bool EstimateFlowCoarseToFine(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                              float ratio, float wt_color, float wt_grad, float wt_smooth,
                              double eps_data, double eps_grad, double eps_smooth, int ani,
                              int pass, int med) {
  PlainEstimatorOptions options = BaselineOptions(
      "EstimateFlowCoarseToFine", PlainLevelStep::kWarpingIterations, ratio, wt_color, wt_grad,
      wt_smooth, eps_data, eps_grad, eps_smooth, 0.0f, ani, 0, pass);
  options.pyramid.progress = ProgressStyle::kDots;
  options.median = med;
  return EstimateFlowPlain(img1, img2, options, outU, outV);
}

// pass becomes the iteration count of the single refine step per level, and multigrid_type its
// axis mode.
bool EstimateFlowBaseline(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                          float ratio, double wt_color, double wt_grad, double wt_smooth,
                          double eps_data, double eps_grad, double eps_smooth,
                          float passed_on_float, int ani, int passed_on_int, int pass,
                          int /*unread*/, int multigrid_type, int med) {
  PlainEstimatorOptions options = BaselineOptions(
      "EstimateFlowBaseline", PlainLevelStep::kRefineFlowStep, ratio, wt_color, wt_grad, wt_smooth,
      eps_data, eps_grad, eps_smooth, passed_on_float, ani, passed_on_int, pass);
  options.multigrid_type = multigrid_type;
  options.median = med;
  return EstimateFlowPlain(img1, img2, options, outU, outV);
}

// The scalar weights are 0 because the per-pixel weight pictures take their place.
bool EstimateFlowFixedPoint(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                            float ratio, const ImageF& data_weight, const ImageF& grad_weight,
                            const ImageF& smooth_weight, double eps_data, double eps_grad,
                            double eps_smooth, float passed_on_float, int ani, int passed_on_int,
                            int pass, int /*unread*/, int med) {
  PlainEstimatorOptions options =
      BaselineOptions("EstimateFlowFixedPoint", PlainLevelStep::kFixedPoint, ratio, 0.0, 0.0, 0.0,
                      eps_data, eps_grad, eps_smooth, passed_on_float, ani, passed_on_int, pass);
  options.data_weight = data_weight;
  options.gradient_weight = grad_weight;
  options.smooth_weight = smooth_weight;
  options.median = med;
  return EstimateFlowPlain(img1, img2, options, outU, outV);
}

// steps sets the number of steps per level, and a nonzero skip leaves every level's flow as the
// pyramid hands it down.
bool EstimateFlowCoarseToFineAltTerms(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                      ImageF& outV, float ratio, double wt_color, double wt_grad,
                                      double blend_beta, double wt_smooth, double eps_data,
                                      double eps_grad, double eps_smooth, float sigma, int ani,
                                      int passed_on_int, int steps, int skip, int multigrid_type) {
  PlainEstimatorOptions options = BaselineOptions(
      "EstimateFlowCoarseToFineAltTerms", PlainLevelStep::kStepsFromFrames, ratio, wt_color,
      wt_grad, wt_smooth, eps_data, eps_grad, eps_smooth, sigma, ani, passed_on_int, steps);
  options.blend_beta = blend_beta;
  options.skip_steps = skip != 0;
  options.multigrid_type = multigrid_type;
  return EstimateFlowPlain(img1, img2, options, outU, outV);
}

// The pass count is the per-level number of selection-and-iteration rounds, and steepness shapes
// each selection picture.
bool EstimateFlowAdaptiveSmoothness(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                    ImageF& outV, float ratio, float wt_color, float wt_grad,
                                    float wt_smooth, int /*unread*/, double eps_data,
                                    double eps_grad, double eps_smooth, int ani, int pass, int med,
                                    float steepness) {
  PlainEstimatorOptions options = BaselineOptions(
      "EstimateFlowAdaptiveSmoothness", PlainLevelStep::kAdaptiveSmoothness, ratio, wt_color,
      wt_grad, wt_smooth, eps_data, eps_grad, eps_smooth, 0.0f, ani, 0, pass);
  options.pyramid.progress = ProgressStyle::kOpenLevelLines;
  options.median = med;
  options.steepness = steepness;
  return EstimateFlowPlain(img1, img2, options, outU, outV);
}

// Each level runs steps single iterations with no median and prints nothing; then come steps more
// refinements at twice the frames' size.
bool EstimateFlowBaselineFinalPass(const ImageB& img1, const ImageB& img2, ImageF& outU,
                                   ImageF& outV, float ratio, double wt_color, double wt_grad,
                                   double wt_smooth, double eps_data, double eps_grad,
                                   double eps_smooth, float passed_on_float, int ani,
                                   int passed_on_int, int steps) {
  PlainEstimatorOptions options = BaselineOptions(
      "EstimateFlowBaselineFinalPass", PlainLevelStep::kSingleSteps, ratio, wt_color, wt_grad,
      wt_smooth, eps_data, eps_grad, eps_smooth, passed_on_float, ani, passed_on_int, steps);
  options.pyramid.progress = ProgressStyle::kSilent;
  options.final_refinement = PlainFinalRefinement::kAtDoubleSize;
  return EstimateFlowPlain(img1, img2, options, outU, outV);
}

// Example: wt_grad 0 leaves only stage 0, while wt_color 1, wt_grad 0.5 and blend_limit 8 add
// stages with blend 2 and 4.
bool EstimateFlowContinuation(const ImageB& img1, const ImageB& img2, ImageF& outU, ImageF& outV,
                              float ratio, double wt_color, double wt_grad, double wt_smooth,
                              double blend_limit, double eps_data, double eps_grad,
                              double eps_smooth, float sigma, int ani, int passed_on_int, int steps,
                              int /*unread*/, int multigrid_type) {
  // Stage 0 is the baseline with the step count as its iterations and no median.
  PlainEstimatorOptions options = BaselineOptions(
      "EstimateFlowContinuation", PlainLevelStep::kRefineFlowStep, ratio, wt_color, wt_grad,
      wt_smooth, eps_data, eps_grad, eps_smooth, sigma, ani, passed_on_int, steps);
  options.multigrid_type = multigrid_type;
  options.median = 0;
  // The blended stages need both data terms.
  constexpr double kTermFloor = 0.001;
  if (wt_color > kTermFloor && wt_grad > kTermFloor) {
    options.final_refinement = PlainFinalRefinement::kBlendContinuation;
    options.blend_limit = blend_limit;
  }
  return EstimateFlowPlain(img1, img2, options, outU, outV);
}
