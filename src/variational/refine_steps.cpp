/*
 * Self-contained drivers that refine one level's flow (u, v) in place from two 8-bit frames. Every
 * public driver except RefineLevelFixedPoint fills a RefineStepConfig and passes it to
 * RunRefineStep. RunRefineStep checks the flow against the first frame and sizes its own
 * DataTermRecord. Then, per iteration, it zeroes the increment, linearises by the chosen
 * StepLinearisation, builds the diffusion tensor when anisotropic, solves with one of two
 * multigrid solvers, optionally clamps, adds the increment and optionally median-filters.
 * RefineLevelFixedPoint keeps that order but replaces multigrid with fixed relaxation sweeps, and
 * any failing step returns false with the flow as the completed iterations left it.
 */
#include "variational/refine_steps.h"

#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "variational/anisotropic_relaxation.h"
#include "variational/isotropic.h"
#include "variational/level_setup.h"
#include "variational/linearisation.h"
#include "variational/multigrid.h"
#include "variational/warping_iterations_internal.h"

namespace {

using variational_internal::AddIncrement;
using variational_internal::ClampIncrement;
using variational_internal::kSolverIgnored;
using variational_internal::MedianFilterFlow;
using variational_internal::NewIncrement;

// A term of the scalar-weight drivers is on when its weight exceeds this single-precision
// constant (compared as a double: 0.009999999776482582).
constexpr float kTermOnThreshold = 0.01f;
// Relaxation sweeps per outer iteration of the level driver without multigrid.
constexpr int kFixedPointSweeps = 50;
// The factor by which the weighted steps enlarge frames and flow before linearising.
constexpr int kSupersampling = 2;

// Where a refinement step takes its data terms from.
enum class StepLinearisation {
  kLevelChannels,  // PrepareDataChannels once, LineariseDataTerms per iteration
  kFromFrames,     // LineariseDataTermsFromFrames
  kSupersampled,   // LineariseDataTermsFromFramesSupersampled of frames and flow enlarged twice
  kAtSize,         // LineariseDataTermsFromFramesAtSize, record and solve at factor times the size
};

// Everything that tells the refinement steps apart.
struct RefineStepConfig {
  const char* name;
  SolverParams params;
  StepLinearisation linearisation;
  // Non-null: per-pixel weights and SolveIncrementMultigrid; null: scalar weights and
  // SolveIncrementMultigridSimple with `axis`.
  const WeightTriple* weights;
  AxisMode axis;
  int factor;  // kAtSize only
  float sigma;
  int32_t normalise;
  int32_t iterations;
  bool clamp;
  int32_t median;
};

// Per-pixel-weight parameters: the scalar weights are set to -1 and both terms are switched on
// unconditionally, since the per-pixel pictures carry the weighting; BlendBeta stays as
// SolverParams constructs it.
SolverParams PerPixelWeightParams(double eps_data, double eps_gradient, double eps_smooth,
                                  int32_t anisotropic) {
  SolverParams params;
  params.DataWeight = -1;
  params.GradientWeight = -1;
  params.SmoothWeight = -1;
  params.EpsData = eps_data;
  params.EpsGradient = eps_gradient;
  params.EpsSmooth = eps_smooth;
  params.BrightnessOn = 1;
  params.GradientOn = 1;
  params.Anisotropic = anisotropic;
  return params;
}

SolverParams ScalarWeightParams(double data_weight, double gradient_weight, double blend_beta,
                                double smooth_weight, double eps_data, double eps_gradient,
                                double eps_smooth, int32_t anisotropic) {
  SolverParams params;
  params.DataWeight = data_weight;
  params.GradientWeight = gradient_weight;
  params.SmoothWeight = smooth_weight;
  params.BlendBeta = blend_beta;
  params.EpsData = eps_data;
  params.EpsGradient = eps_gradient;
  params.EpsSmooth = eps_smooth;
  // Worked numbers: a data weight of 0.01 as a double exceeds the float threshold, so BrightnessOn
  // is 1; 0.005 gives 0, and with gradient weight 0 as well, SizeDriverRecord sizes neither
  // brightness nor gradient slots.
  params.BrightnessOn = data_weight > kTermOnThreshold ? 1 : 0;
  params.GradientOn = gradient_weight > kTermOnThreshold ? 1 : 0;
  params.Anisotropic = anisotropic;
  return params;
}

// A driver's own record of width x height: spacings 1, ChannelCount = channels with the
// brightness term on (else 0), zeroed slots for the terms that are on and, with Anisotropic, the
// structure tensor.
void SizeDriverRecord(const SolverParams& params, int channels, int width, int height,
                      DataTermRecord& record) {
  record.Hx = 1.0;
  record.Hy = 1.0;
  // With the brightness term off, ChannelCount is 0, so the loop below sizes no brightness slots
  // at all.
  record.ChannelCount = params.BrightnessOn != 0 ? channels : 0;
  for (int k = 0; k < record.ChannelCount; ++k) {
    for (int entry = kJ11; entry <= kJ33; ++entry) {
      record.Slot[BrightnessSlot(static_cast<TensorEntry>(entry), k)].EnsureSize(width, height);
    }
  }
  if (params.GradientOn != 0) {
    // The gradient slots are the slot indices from kSlotGradJ11 up to, but excluding, the first
    // structure-tensor slot.
    for (int slot = kSlotGradJ11; slot < kSlotStructXX; ++slot) {
      record.Slot[slot].EnsureSize(width, height);
    }
  }
  if (params.Anisotropic != 0) {
    for (int slot = kSlotStructXX; slot <= kSlotStructXY; ++slot) {
      record.Slot[slot].EnsureSize(width, height);
    }
  }
}

void ZeroIncrement(const FlowField& increment) {
  increment.U.Mat().setTo(0);
  increment.V.Mat().setTo(0);
}

// Checks only the flow against the first frame, and rejects an empty frame; the second frame's fit
// is left to the linearisation callees.
bool FlowFitsFrame(const char* name, const ImageB& img1, const ImageF& u, const ImageF& v) {
  const int width = img1.Width();
  const int height = img1.Height();
  for (const ImageF* component : {&u, &v}) {
    if (width == 0 || height == 0 || component->Empty() || component->Channels() != 1 ||
        component->Width() != width || component->Height() != height) {
      std::cerr << name << ": the flow must be a one-channel float picture of the first frame's "
                << "size" << std::endl;
      return false;
    }
  }
  return true;
}

// `source` resized into `destination`'s picture with `interpolation`, then scaled by `scale`.
void ResizeScaled(const ImageF& source, const ImageF& destination, int interpolation,
                  double scale) {
  cv::Mat& out = destination.Mat();
  // The target size comes from the destination's existing picture, so the destination must be
  // allocated beforehand; convertTo then multiplies in place, e.g. a resize from 96 to 192 with
  // scale 2.0 turns u = 0.7 into 1.4.
  cv::resize(source.Mat(), out, out.size(), 0, 0, interpolation);
  out.convertTo(out, CV_32F, scale, 0);
}

// The shared body of RefineFlowStep and its single-step variants.
bool RunRefineStep(const RefineStepConfig& config, const ImageB& img1, const ImageB& img2,
                   ImageF& u, ImageF& v) {
  if (!FlowFitsFrame(config.name, img1, u, v)) return false;
  // Only the at-size path rejects factors below 1 here; factors of 1 and above reach the
  // linearisation, which decides whether it accepts them.
  if (config.linearisation == StepLinearisation::kAtSize && config.factor < 1) {
    std::cerr << config.name << ": the size factor must be at least 1" << std::endl;
    return false;
  }
  const SolverParams& params = config.params;
  const int width = img1.Width();
  const int height = img1.Height();
  // The other paths solve on a record of the frame's own size, so the factor is forced to 1 and
  // the unset config.factor (zero after value-initialisation) is never used.
  const int factor = config.linearisation == StepLinearisation::kAtSize ? config.factor : 1;
  const int record_width = factor * width;
  const int record_height = factor * height;
  const bool anisotropic = params.Anisotropic != 0;

  DataTermRecord record;
  SizeDriverRecord(params, img1.Channels(), record_width, record_height, record);
  FlowField increment = NewIncrement(record_width, record_height);
  DerivativeSet derivs;
  if (config.linearisation == StepLinearisation::kLevelChannels) {
    // Channels and the level-channel diffusion tensor are prepared once, outside the loop, because
    // this path relinearises from the same derivative set each iteration.
    if (!PrepareDataChannels(params, img1, img2, derivs, record)) return false;
    if (anisotropic && !ComputeDiffusionTensor(record)) return false;
  }

  // Working pictures of the steps that resample frames or flow, allocated once.
  ImageF solve_u = u;
  ImageF solve_v = v;
  ImageB img1_big;
  ImageB img2_big;
  ImageF u_big;
  ImageF v_big;
  if (config.linearisation == StepLinearisation::kAtSize) {
    // At factor k, the solver works on its own kW x kH flow, filled from u, v each iteration; e.g.
    // 96 x 96 with k = 2 gives 192 x 192.
    solve_u = ImageF(record_width, record_height);
    solve_v = ImageF(record_width, record_height);
  } else if (config.linearisation == StepLinearisation::kSupersampled) {
    // Frames are enlarged once with cubic interpolation before the loop, since they do not change
    // between iterations; only the enlarged flow is refreshed per iteration.
    const cv::Size big(kSupersampling * width, kSupersampling * height);
    img1_big = ImageB(big.width, big.height, img1.Channels());
    img2_big = ImageB(big.width, big.height, img2.Channels());
    cv::resize(img1.Mat(), img1_big.Mat(), big, 0, 0, cv::INTER_CUBIC);
    cv::resize(img2.Mat(), img2_big.Mat(), big, 0, 0, cv::INTER_CUBIC);
    u_big = ImageF(big.width, big.height);
    v_big = ImageF(big.width, big.height);
  }

  // Zero or negative iterations run nothing and return true with the flow unchanged.
  for (int32_t iteration = 0; iteration < config.iterations; ++iteration) {
    // Each iteration starts its increment at zero, so no value from an earlier solve carries over.
    ZeroIncrement(increment);
    bool linearised = false;
    switch (config.linearisation) {
      case StepLinearisation::kLevelChannels:
        linearised = LineariseDataTerms(params, derivs, u, v, record);
        break;
      case StepLinearisation::kFromFrames:
        linearised = LineariseDataTermsFromFrames(params, img1, img2, u, v, record, config.sigma,
                                                  config.normalise);
        break;
      case StepLinearisation::kSupersampled:
        // Displacements are in pixels, so enlarging the grid twofold doubles their values as well:
        // u = 0.7 on the level becomes 1.4 on the 2W x 2H grid.
        ResizeScaled(u, u_big, cv::INTER_LINEAR, kSupersampling);
        ResizeScaled(v, v_big, cv::INTER_LINEAR, kSupersampling);
        linearised = LineariseDataTermsFromFramesSupersampled(
            params, img1_big, img2_big, img1, img2, u_big, v_big, kSupersampling, record,
            config.sigma, config.normalise);
        break;
      case StepLinearisation::kAtSize:
        // With W = 96 and k = 2, the scale is 192 / 96 = 2.0, so the flow is expressed in the
        // enlarged grid's pixels.
        ResizeScaled(u, solve_u, cv::INTER_CUBIC, static_cast<double>(record_width) / width);
        ResizeScaled(v, solve_v, cv::INTER_CUBIC, static_cast<double>(record_height) / height);
        linearised =
            LineariseDataTermsFromFramesAtSize(params, img1, img2, u, v, record, config.sigma);
        break;
    }
    // An early return here leaves u and v as the previous iterations left them, since nothing has
    // been added yet this iteration.
    if (!linearised) return false;
    // The anisotropic kernels read the working grid's diffusion tensor: the steps that take the
    // structure tensor from their linearisation build it here.
    if (anisotropic && config.linearisation != StepLinearisation::kLevelChannels &&
        !ComputeDiffusionTensor(record)) {
      return false;
    }

    // A non-null weights pointer selects the per-pixel solver and ignores `axis`; null selects the
    // scalar-weight solver with `axis`.
    const bool solved = config.weights != nullptr
                            ? SolveIncrementMultigrid(params, *config.weights, record, solve_u,
                                                      solve_v, increment, kSolverIgnored)
                            : SolveIncrementMultigridSimple(params, record, solve_u, solve_v,
                                                            increment, kSolverIgnored, config.axis);
    if (!solved) return false;
    // Among the drivers in this file that use RunRefineStep, only RefineFlowStep sets the clamp;
    // value-initialisation leaves it false for the others.
    if (config.clamp) ClampIncrement(increment);
    if (config.linearisation == StepLinearisation::kAtSize) {
      // The increment lives on the enlarged grid, so it is added to the enlarged flow, which is
      // then resampled back; e.g. 192 to 96 with scale 0.5 halves the values and overwrites u and
      // v.
      AddIncrement(increment, solve_u, solve_v);
      ResizeScaled(solve_u, u, cv::INTER_CUBIC, static_cast<double>(width) / record_width);
      ResizeScaled(solve_v, v, cv::INTER_CUBIC, static_cast<double>(height) / record_height);
    } else {
      AddIncrement(increment, u, v);
    }
    // The single-step variants leave median at 0 through value-initialisation, so they never
    // filter.
    if (config.median > 2) MedianFilterFlow(u, v, config.median);
  }
  return true;
}

}  // namespace

bool RefineLevelFixedPoint(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                           const ImageF& data_weight, const ImageF& gradient_weight,
                           const ImageF& smooth_weight, double eps_data, double eps_gradient,
                           double eps_smooth, int32_t /*ignored1*/, int32_t anisotropic,
                           int32_t /*ignored2*/, int32_t outer_iterations, int32_t median,
                           int32_t clamp) {
  // Unlike RunRefineStep, this driver checks the flow itself and has no factor or resampling path;
  // the record is always the first frame's size.
  if (!FlowFitsFrame("RefineLevelFixedPoint", img1, u, v)) return false;
  const int width = img1.Width();
  const int height = img1.Height();
  const SolverParams params = PerPixelWeightParams(eps_data, eps_gradient, eps_smooth, anisotropic);
  WeightTriple weights;
  weights.DataWeight = data_weight;
  weights.GradientWeight = gradient_weight;
  weights.SmoothWeight = smooth_weight;
  DataTermRecord record;
  SizeDriverRecord(params, img1.Channels(), width, height, record);

  FlowField increment = NewIncrement(width, height);
  DerivativeSet derivs;
  // Channels and, when anisotropic, the diffusion tensor are built once; each outer iteration only
  // relinearises at the current flow.
  if (!PrepareDataChannels(params, img1, img2, derivs, record)) return false;
  if (anisotropic != 0 && !ComputeDiffusionTensor(record)) return false;

  // The flow the kernels see (a copy per outer iteration) and the zero right-hand side.
  FlowField flow = NewIncrement(width, height);
  // Constant zero right-hand side for every sweep; it is never written here.
  const FlowField rhs = NewIncrement(width, height);
  // Zero or negative outer_iterations leaves the flow unchanged and returns true without printing.
  for (int32_t outer = 0; outer < outer_iterations; ++outer) {
    ZeroIncrement(increment);
    if (!LineariseDataTerms(params, derivs, u, v, record)) return false;
    u.Mat().copyTo(flow.U.Mat());
    v.Mat().copyTo(flow.V.Mat());
    // A fixed count of in-place relaxation sweeps, without a convergence test; each prints one
    // dot, so two outer iterations print two lines of 50 dots.
    for (int sweep = 0; sweep < kFixedPointSweeps; ++sweep) {
      if (anisotropic != 0) {
        RelaxAnisotropic(record, params, weights, flow, increment, rhs);
      } else {
        RelaxIsotropic(record, params, weights, flow, increment, rhs);
      }
      std::cout << '.';
    }
    std::cout << '\n' << std::flush;
    // The clamp here is opt-in through clamp > 0, unlike RefineFlowStep, which always clamps.
    if (clamp > 0) ClampIncrement(increment);
    AddIncrement(increment, u, v);
    if (median > 2) MedianFilterFlow(u, v, median);
  }
  return true;
}

bool RefineFlowStep(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                    double data_weight, double gradient_weight, double smooth_weight,
                    double eps_data, double eps_gradient, double eps_smooth,
                    float /*ignored_float*/, int32_t anisotropic, int32_t /*ignored_int*/,
                    AxisMode axis, int32_t iterations, int32_t median) {
  // Value-initialisation zeroes every field left unset here, so sigma, normalise and factor are 0,
  // which the level-channel linearisation does not read.
  RefineStepConfig config{};
  config.name = "RefineFlowStep";
  config.params = ScalarWeightParams(data_weight, gradient_weight, -1, smooth_weight, eps_data,
                                     eps_gradient, eps_smooth, anisotropic);
  config.linearisation = StepLinearisation::kLevelChannels;
  config.weights = nullptr;
  config.axis = axis;
  config.iterations = iterations;
  // This is the only RunRefineStep driver that clamps each increment to [-1, 1] before adding it.
  config.clamp = true;
  config.median = median;
  return RunRefineStep(config, img1, img2, u, v);
}

bool RefineFlowStepAtSize(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                          int32_t factor, double data_weight, double gradient_weight,
                          double smooth_weight, double eps_data, double eps_gradient,
                          double eps_smooth, float sigma, int32_t anisotropic,
                          int32_t /*ignored*/) {
  // Factor is passed through unchecked; RunRefineStep rejects values below 1, and other values
  // still reach the at-size linearisation.
  RefineStepConfig config{};
  config.name = "RefineFlowStepAtSize";
  config.params = ScalarWeightParams(data_weight, gradient_weight, -1, smooth_weight, eps_data,
                                     eps_gradient, eps_smooth, anisotropic);
  config.linearisation = StepLinearisation::kAtSize;
  config.weights = nullptr;
  config.axis = -1;  // coupled
  config.factor = factor;
  config.sigma = sigma;
  // A single iteration with the clamp and median left off by value-initialisation.
  config.iterations = 1;
  return RunRefineStep(config, img1, img2, u, v);
}

bool RefineFlowStepWeighted(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                            const ImageF& data_weight, const ImageF& gradient_weight,
                            const ImageF& smooth_weight, double eps_data, double eps_gradient,
                            double eps_smooth, float sigma, int32_t anisotropic,
                            int32_t normalise) {
  // The weight triple is a local variable, and config keeps only its address, which stays valid
  // because RunRefineStep finishes before this function returns.
  WeightTriple weights;
  weights.DataWeight = data_weight;
  weights.GradientWeight = gradient_weight;
  weights.SmoothWeight = smooth_weight;
  RefineStepConfig config{};
  config.name = "RefineFlowStepWeighted";
  config.params = PerPixelWeightParams(eps_data, eps_gradient, eps_smooth, anisotropic);
  config.linearisation = StepLinearisation::kSupersampled;
  config.weights = &weights;
  // The axis is set for completeness; with non-null weights, RunRefineStep calls the per-pixel
  // solver, which takes no axis.
  config.axis = kAxisCoupled;
  config.sigma = sigma;
  config.normalise = normalise;
  config.iterations = 1;
  return RunRefineStep(config, img1, img2, u, v);
}

bool RefineFlowStepWeightedSimple(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                  double data_weight, double gradient_weight, double smooth_weight,
                                  double eps_data, double eps_gradient, double eps_smooth,
                                  float sigma, int32_t anisotropic, int32_t normalise,
                                  AxisMode axis) {
  RefineStepConfig config{};
  config.name = "RefineFlowStepWeightedSimple";
  config.params = ScalarWeightParams(data_weight, gradient_weight, -1, smooth_weight, eps_data,
                                     eps_gradient, eps_smooth, anisotropic);
  // The same supersampled path as RefineFlowStepWeighted, differing only in scalar weights and the
  // solver chosen by the null weights pointer.
  config.linearisation = StepLinearisation::kSupersampled;
  config.weights = nullptr;
  config.axis = axis;
  config.sigma = sigma;
  config.normalise = normalise;
  config.iterations = 1;
  return RunRefineStep(config, img1, img2, u, v);
}

bool RefineFlowStepFromFrames(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                              double data_weight, double gradient_weight, double blend_beta,
                              double smooth_weight, double eps_data, double eps_gradient,
                              double eps_smooth, float sigma, int32_t anisotropic,
                              int32_t normalise, AxisMode axis) {
  RefineStepConfig config{};
  config.name = "RefineFlowStepFromFrames";
  config.params = ScalarWeightParams(data_weight, gradient_weight, blend_beta, smooth_weight,
                                     eps_data, eps_gradient, eps_smooth, anisotropic);
  // The only driver that forwards a caller-chosen blend_beta; the other scalar drivers pass -1.
  config.linearisation = StepLinearisation::kFromFrames;
  config.weights = nullptr;
  config.axis = axis;
  config.sigma = sigma;
  config.normalise = normalise;
  config.iterations = 1;
  return RunRefineStep(config, img1, img2, u, v);
}
