/*
 * Coarse-to-fine flow estimation for the second solver family. CheckFrames validates a frame pair.
 * EstimateFlowAltMultigrid builds Gaussian pyramids of both frames, starts the coarsest level at
 * zero flow, and hands each level's flow to RefineLevelAltMultigrid after bilinearly upsampling
 * and rescaling the coarser result. RefineLevelAltMultigrid sets up an AltDataTermRecord with maps
 * only for the terms in use, plus edge weights when asked. It then repeats linearise, solve for an
 * increment, add it to (u, v).
 */
#include "multigrid_alt/alt_estimator.h"

#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "foundation/pyramid.h"
#include "multigrid_alt/alt_data_terms.h"
#include "multigrid_alt/increment_solver.h"
#include "variational/level_records.h"

namespace {

// A term is switched on when its weight exceeds this single-precision constant (widened), which
// lies just below 0.01.
constexpr double kTermThreshold = static_cast<double>(0.01f);
// The pyramid's smallest level side.
constexpr int kMinLevelSide = 16;

// Checks a frame pair; prints "function: problem" and returns false when it cannot be used. The
// differences of the solver read a neighbour on each side, so both sides must be at least 2.
bool CheckFrames(const char* function, const ImageB& frame1, const ImageB& frame2) {
  // Stays empty only when every check passes; the first failing check in this order decides the
  // message.
  std::string problem;
  if (frame1.Empty() || frame2.Empty()) {
    problem = "empty frame";
  } else if (frame1.Width() != frame2.Width() || frame1.Height() != frame2.Height() ||
             frame1.Channels() != frame2.Channels()) {
    problem = "frames of different sizes or channel counts";
  } else if (frame1.Channels() != 1 && frame1.Channels() != 3) {
    problem = "frames need 1 or 3 channels";
  } else if (frame1.Width() < 2 || frame1.Height() < 2) {
    problem = "frames need at least 2 pixels on each side";
  }
  if (problem.empty()) return true;
  std::cerr << function << ": " << problem << std::endl;
  return false;
}

}  // namespace

bool RefineLevelAltMultigrid(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v,
                             double data_weight, double gradient_weight, double smooth_weight,
                             double eps_data, double eps_gradient, double eps_smooth, float sigma,
                             int edge_flag, int normalise, int /*unused*/, int iterations) {
  // Returning here leaves u and v exactly as the caller passed them.
  if (!CheckFrames("RefineLevelAltMultigrid", frame1, frame2)) return false;
  const int w = frame1.Width();
  const int h = frame1.Height();
  if (u.Width() != w || u.Height() != h || v.Width() != w || v.Height() != h || u.Channels() != 1 ||
      v.Channels() != 1) {
    std::cerr << "RefineLevelAltMultigrid: the flow does not have the frames' size" << std::endl;
    return false;
  }
  SolverParams params;
  params.DataWeight = data_weight;
  params.GradientWeight = gradient_weight;
  params.SmoothWeight = smooth_weight;
  params.BlendBeta = -1;
  params.EpsData = eps_data;
  params.EpsGradient = eps_gradient;
  params.EpsSmooth = eps_smooth;
  // Example: 0.01 exceeds the widened float 0.01, which lies just below it, so the term is on;
  // 0.0099 does not, so it is off.
  params.BrightnessOn = data_weight > kTermThreshold ? 1 : 0;
  params.GradientOn = gradient_weight > kTermThreshold ? 1 : 0;
  params.Anisotropic = edge_flag;

  AltDataTermRecord terms;
  terms.Hx = 1.0;
  terms.Hy = 1.0;
  // With the brightness term off no channel is in use, so the channel maps are never sized or
  // read.
  terms.ChannelCount = 0;
  if (params.BrightnessOn != 0) {
    terms.ChannelCount = frame1.Channels();
    for (int c = 0; c < terms.ChannelCount; ++c) {
      for (int m = 0; m < kAltMapCount; ++m) terms.ChannelMaps[m][c].EnsureSize(w, h);
    }
  }
  if (params.GradientOn != 0) {
    for (int k = 0; k < 2; ++k) {
      for (int m = 0; m < kAltMapCount; ++m) terms.GradientMaps[m][k].EnsureSize(w, h);
    }
  }
  // The edge weights depend only on frame1, so they are computed once per level rather than per
  // iteration.
  if (edge_flag != 0) {
    terms.EdgeWeight.EnsureSize(w, h);
    ComputeEdgeWeightsAlt(frame1, terms.EdgeWeight);
  }
  FlowField increment{ImageF(w, h), ImageF(w, h)};
  for (int i = 0; i < iterations; ++i) {
    // Each iteration starts its increment from zero, not from the previous iteration's increment.
    increment.U.Mat().setTo(0.0f);
    increment.V.Mat().setTo(0.0f);
    // Linearising at the updated flow re-warps frame2 each iteration, so later iterations correct
    // the residual motion of earlier ones.
    LineariseDataTermsAlt(params, frame1, frame2, u, v, terms, sigma, normalise);
    SolveIncrementAlt(params, terms, u, v, increment);
    cv::add(u.Mat(), increment.U.Mat(), u.Mat());
    cv::add(v.Mat(), increment.V.Mat(), v.Mat());
  }
  return true;
}

bool EstimateFlowAltMultigrid(const ImageB& frame1, const ImageB& frame2, ImageF& out_u,
                              ImageF& out_v, float ratio, double data_weight,
                              double gradient_weight, double smooth_weight, double eps_data,
                              double eps_gradient, double eps_smooth, float sigma, int edge_flag,
                              int normalise, int iterations, int skip, int unused) {
  if (!CheckFrames("EstimateFlowAltMultigrid", frame1, frame2)) return false;
  // Both pyramids use the same ratio and minimum side on frames of one size, so level i of each
  // has matching dimensions.
  const ImagePyramid pyramid1(frame1, ratio, kMinLevelSide, kMinLevelSide, 3);
  const ImagePyramid pyramid2(frame2, ratio, kMinLevelSide, kMinLevelSide, 3);
  const int n = pyramid1.LevelCount;
  // One flow pair per level, preallocated at that level's size so the resize below writes into the
  // right shape.
  std::vector<ImageF> us(n);
  std::vector<ImageF> vs(n);
  for (int i = 0; i < n; ++i) {
    const ImageB level = pyramid1.Level(i);
    us[i] = ImageF(level.Width(), level.Height());
    vs[i] = ImageF(level.Width(), level.Height());
  }
  std::cout << "Total Levels: " << n << std::endl;
  // k = 1 is the coarsest level (i = n - 1); k = n is the finest (i = 0).
  for (int k = 1; k <= n; ++k) {
    const int i = n - k;
    const ImageB level1 = pyramid1.Level(i);
    const ImageB level2 = pyramid2.Level(i);
    if (k == 1) {
      us[i].Mat().setTo(0.0f);
      vs[i].Mat().setTo(0.0f);
    } else {
      const cv::Size size = us[i].Mat().size();
      cv::resize(us[i + 1].Mat(), us[i].Mat(), size, 0, 0, cv::INTER_LINEAR);
      cv::resize(vs[i + 1].Mat(), vs[i].Mat(), size, 0, 0, cv::INTER_LINEAR);
      // Flow is measured in pixels, so it grows with the level's size. Example: a 19 x 17 level
      // refined into 34 x 29 scales u by 34/19 ≈ 1.79 and v by 29/17 ≈ 1.71.
      const double scale_u = static_cast<double>(us[i].Width()) / us[i + 1].Width();
      const double scale_v = static_cast<double>(us[i].Height()) / us[i + 1].Height();
      us[i].Mat().convertTo(us[i].Mat(), -1, scale_u, 0.0);
      vs[i].Mat().convertTo(vs[i].Mat(), -1, scale_v, 0.0);
    }
    std::cout << "Level " << k << "/" << n << " " << std::flush;
    // With skip non-zero no level is refined, and the upsampled zero flow stays zero up to the
    // finest level.
    if (skip == 0 &&
        !RefineLevelAltMultigrid(level1, level2, us[i], vs[i], data_weight, gradient_weight,
                                 smooth_weight, eps_data, eps_gradient, eps_smooth, sigma,
                                 edge_flag, normalise, unused, iterations)) {
      // Ends the open progress line; out_u and out_v are not assigned on this path.
      std::cout << std::endl;
      return false;
    }
    std::cout << std::endl;
  }
  // Level 0 has frame1's size, so the outputs match the input frames.
  out_u = us[0];
  out_v = vs[0];
  return true;
}
