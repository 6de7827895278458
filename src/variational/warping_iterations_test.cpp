#include "variational/warping_iterations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "foundation/flow_filters.h"
#include "testing/fixtures.h"
#include "variational/level_setup.h"

namespace {

constexpr int kSize = 96;
constexpr int kBorder = 8;  // pixels left out of the interior error

// Main-road weights.
constexpr float kColorWeight = 0.5f;
constexpr float kGradWeight = 0.5f;
constexpr float kSmoothWeight = 8.0f;

using FlowFunction = std::function<cv::Point2f(float x, float y)>;

// A smooth random texture: per channel a sum of 24 plane waves of random direction, phase and
// wavelength 6 to 24 pixels, evaluated exactly at any position. (Sub-pixel moves of a blurred
// noise picture need an interpolator to render the second frame; a bicubic render biased the
// recovered translation by about 0.05 pixels towards whole pixels.)
struct Texture {
  struct Wave {
    float kx, ky, phase, amplitude;
  };
  std::vector<Wave> waves[3];
  int channels;

  Texture(int channel_count, uint64_t seed) : channels(channel_count) {
    cv::RNG rng(seed);
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < 24; ++i) {
        const double angle = rng.uniform(0.0, CV_PI);
        const double k = 2 * CV_PI / rng.uniform(6.0, 24.0);
        waves[c].push_back({float(k * std::cos(angle)), float(k * std::sin(angle)),
                            float(rng.uniform(0.0, 2 * CV_PI)), float(rng.uniform(4.0, 12.0))});
      }
    }
  }
  double At(double x, double y, int c) const {
    double value = 127.5;
    for (const Wave& w : waves[c]) value += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
    return value;
  }
};

// The frame whose pixel p shows the texture at where(p), rounded to 8 bits.
ImageB Render(const Texture& texture, const std::function<cv::Point2f(int, int)>& where) {
  ImageB frame(kSize, kSize, texture.channels);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const cv::Point2f q = where(x, y);
      for (int c = 0; c < texture.channels; ++c) {
        *frame.PixelPtr(x, y, c) = cv::saturate_cast<uint8_t>(texture.At(q.x, q.y, c));
      }
    }
  }
  return frame;
}

// Frame pair of a texture moved by the flow f (from the first frame into the second):
// second(q + f(q)) = first(q), so second(p) shows the texture at the q with q + f(q) = p.
struct FramePair {
  ImageB first;
  ImageB second;
};

FramePair MakePair(int channels, uint64_t seed, const FlowFunction& f) {
  const Texture texture(channels, seed);
  FramePair pair;
  pair.first = Render(texture, [](int x, int y) { return cv::Point2f(x, y); });
  pair.second = Render(texture, [&](int x, int y) {
    cv::Point2f q(x, y);
    for (int i = 0; i < 30; ++i) q = cv::Point2f(x, y) - f(q.x, q.y);
    return q;
  });
  return pair;
}

// Mean endpoint error over the interior (kBorder pixels left out on every side).
double InteriorEndpointError(const ImageF& u, const ImageF& v, const FlowFunction& f) {
  double sum = 0;
  int count = 0;
  for (int y = kBorder; y < kSize - kBorder; ++y) {
    for (int x = kBorder; x < kSize - kBorder; ++x) {
      const cv::Point2f t = f(x, y);
      sum += std::hypot(u.Mat().at<float>(y, x) - t.x, v.Mat().at<float>(y, x) - t.y);
      ++count;
    }
  }
  return sum / count;
}

const FlowFunction kTranslation = [](float, float) { return cv::Point2f(1.3f, -0.7f); };
// Smooth, non-constant flow of up to about 1.7 pixels.
const FlowFunction kSmoothFlow = [](float x, float y) {
  return cv::Point2f(0.5f + 1.2f * std::sin(2 * CV_PI * y / 64),
                     0.9f * std::cos(2 * CV_PI * x / 80));
};

struct Level {
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ImageF data_weight = FilledImage(kSize, kSize, kColorWeight);
  ImageF gradient_weight = FilledImage(kSize, kSize, kGradWeight);
  ImageF smooth_weight = FilledImage(kSize, kSize, kSmoothWeight);
  ImageF u = ImageF(kSize, kSize);
  ImageF v = ImageF(kSize, kSize);
};

void SetUpLevel(const FramePair& pair, int anisotropic, Level& level) {
  ASSERT_TRUE(SetUpLevelTerms(pair.first, pair.second, 0.1f, 0.1f, 0.01f, anisotropic, level.params,
                              level.derivs, level.record));
}

bool Warp(Level& level, int count, int clamp, int median) {
  return RunWarpingIterations(level.params, level.record, level.derivs, level.u, level.v,
                              level.data_weight, level.gradient_weight, level.smooth_weight, count,
                              clamp, median);
}

double Distance(const ImageF& a, const ImageF& b) {
  return cv::norm(a.Mat(), b.Mat(), cv::NORM_INF);
}

// One level of warping iterations (SetUpLevelTerms, then RunWarpingIterations with count 5,
// no clamp, 3 x 3 median, main-road weights) recovers a known motion of a smooth random texture
// from zero flow. Interior endpoint errors measured / bound: translation (1.3, -0.7) 0.011 grey
// anisotropic, 0.009 colour isotropic / 0.025; smooth flow up to 1.7 pixels 0.030 colour
// anisotropic, 0.042 grey isotropic / 0.08 (from 1.48 and 1.21 at zero flow).
TEST(WarpingIterationsTest, RecoverKnownMotionOnOneLevel) {
  const struct {
    const char* name;
    int channels;
    int anisotropic;
    const FlowFunction* flow;
    double bound;
  } cases[] = {
      {"grey translation, anisotropic", 1, 1, &kTranslation, 0.025},
      {"colour translation, isotropic", 3, 0, &kTranslation, 0.025},
      {"colour smooth flow, anisotropic", 3, 1, &kSmoothFlow, 0.08},
      {"grey smooth flow, isotropic", 1, 0, &kSmoothFlow, 0.08},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FramePair pair = MakePair(c.channels, 21, *c.flow);
    Level level;
    SetUpLevel(pair, c.anisotropic, level);
    const double before = InteriorEndpointError(level.u, level.v, *c.flow);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Warp(level, 5, 0, 3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the main road prints nothing
    const double after = InteriorEndpointError(level.u, level.v, *c.flow);
    EXPECT_LT(after, c.bound) << "from " << before;
  }
}

// Count 0 changes nothing; a median window below 3 does not filter; window 3 filters u and v
// after the iteration.
TEST(WarpingIterationsTest, CountAndMedianWindow) {
  const FramePair pair = MakePair(1, 5, kSmoothFlow);
  auto warped = [&](int count, int median) {
    Level level;
    SetUpLevel(pair, 1, level);
    level.u.Mat().setTo(0.25f);
    EXPECT_TRUE(Warp(level, count, 0, median));
    return level;
  };
  const Level none = warped(0, 3);
  EXPECT_EQ(cv::norm(none.u.Mat() - 0.25f, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(none.v.Mat(), cv::NORM_INF), 0.0);

  Level unfiltered = warped(1, 0);
  const Level window2 = warped(1, 2);
  EXPECT_EQ(Distance(window2.u, unfiltered.u), 0.0);
  EXPECT_EQ(Distance(window2.v, unfiltered.v), 0.0);
  const Level window3 = warped(1, 3);
  EXPECT_GT(Distance(window3.u, unfiltered.u), 0.0);
  MedianFilter(unfiltered.u, unfiltered.u, 3);
  MedianFilter(unfiltered.v, unfiltered.v, 3);
  EXPECT_EQ(Distance(window3.u, unfiltered.u), 0.0);
  EXPECT_EQ(Distance(window3.v, unfiltered.v), 0.0);
}

// A linearised level whose exact increment is (1.7, -3) everywhere: rank-one tensors of random
// (Ix, Iy) with It = -(1.7 Ix - 3 Iy) for the brightness channel and both gradient components,
// on a constant flow. Clamp 1 adds (1, -1); clamp 0 adds the solution.
TEST(WarpingIterationsTest, ClampLimitsTheIncrementToOnePixel) {
  const int w = 30, h = 22;
  cv::RNG rng(3);
  SolverParams params;
  params.DataWeight = params.GradientWeight = params.SmoothWeight = -1;
  params.EpsData = params.EpsGradient = 0.1f;
  params.EpsSmooth = 0.01f;
  params.BrightnessOn = params.GradientOn = 1;
  DataTermRecord record;
  record.ChannelCount = 1;
  record.Hx = record.Hy = 1;
  for (int term = 0; term < 3; ++term) {
    cv::Mat ix(h, w, CV_32F), iy(h, w, CV_32F);
    rng.fill(ix, cv::RNG::UNIFORM, -20, 20);
    rng.fill(iy, cv::RNG::UNIFORM, -20, 20);
    const cv::Mat it = -(1.7f * ix - 3.0f * iy);
    const cv::Mat* factors[6][2] = {{&ix, &ix}, {&ix, &iy}, {&iy, &iy},
                                    {&ix, &it}, {&iy, &it}, {&it, &it}};
    for (int e = 0; e < 6; ++e) {
      const auto entry = static_cast<TensorEntry>(e);
      ImageF& slot =
          record.Slot[term == 0 ? BrightnessSlot(entry, 0) : GradientSlot(entry, term - 1)];
      slot = ImageF(w, h);
      cv::multiply(*factors[e][0], *factors[e][1], slot.Mat());
    }
  }
  const DerivativeSet unused;
  const ImageF one = FilledImage(w, h, 1.0f);
  for (int clamp : {1, 0}) {
    SCOPED_TRACE(clamp);
    ImageF u = FilledImage(w, h, 2.0f);
    ImageF v = FilledImage(w, h, 2.0f);
    const ImageF caller_u = u;
    ASSERT_TRUE(SolveIncrementAndUpdate(params, record, unused, u, v, one, one, one, clamp));
    EXPECT_TRUE(u.SharesWith(caller_u));  // added into the caller's picture
    if (clamp == 1) {
      EXPECT_EQ(cv::norm(u.Mat() - 3.0f, cv::NORM_INF), 0.0);
      EXPECT_EQ(cv::norm(v.Mat() - 1.0f, cv::NORM_INF), 0.0);
    } else {
      EXPECT_LT(cv::norm(u.Mat() - 3.7f, cv::NORM_INF), 1e-2);
      EXPECT_LT(cv::norm(v.Mat() + 1.0f, cv::NORM_INF), 1e-2);
    }
  }
  // Weights of another size are refused and the flow is left alone.
  ImageF u = FilledImage(w, h, 2.0f);
  ImageF v = FilledImage(w, h, 2.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      SolveIncrementAndUpdate(params, record, unused, u, v, FilledImage(w, h - 1, 1), one, one, 0));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cv::norm(u.Mat() - 2.0f, cv::NORM_INF), 0.0);
}

// Every self-contained driver refines zero flow towards the translation, with the anisotropy flag
// on (each builds the working grid's diffusion tensor; the solver refuses a record without one),
// and prints what its solver prints. Interior endpoint errors from 1.48 at zero flow, measured
// grey / colour: RefineFlowStep (3 iterations) 0.017 / 0.012, RefineLevelFixedPoint (2 outer
// iterations) 0.012 / 0.009, one step at twice the size 0.14 / 0.09, weighted 0.12 / 0.065,
// weighted simple 0.12 / 0.065, from frames with blending 0.16 / 0.09.
TEST(WarpingIterationsTest, RefinementDriversMoveTowardsTheTranslation) {
  const FramePair grey = MakePair(1, 9, kTranslation);
  const FramePair colour = MakePair(3, 9, kTranslation);
  const ImageF dw = FilledImage(kSize, kSize, kColorWeight);
  const ImageF gw = FilledImage(kSize, kSize, kGradWeight);
  const ImageF sw = FilledImage(kSize, kSize, kSmoothWeight);
  using Driver = std::function<bool(const FramePair&, ImageF&, ImageF&)>;
  const struct {
    const char* name;
    Driver run;
    std::string printed;
    double bound;
  } cases[] = {
      {"RefineFlowStep, 3 iterations",
       [&](const FramePair& p, ImageF& u, ImageF& v) {
         return RefineFlowStep(p.first, p.second, u, v, 0.5, 0.5, 8, 0.1, 0.1, 0.01, 0, 1, 0,
                               kAxisCoupled, 3, 3);
       },
       "...", 0.04},
      {"RefineFlowStepAtSize, factor 2",
       [&](const FramePair& p, ImageF& u, ImageF& v) {
         return RefineFlowStepAtSize(p.first, p.second, u, v, 2, 0.5, 0.5, 8, 0.1, 0.1, 0.01, 0, 1,
                                     0);
       },
       ".", 0.3},
      {"RefineFlowStepWeighted",
       [&](const FramePair& p, ImageF& u, ImageF& v) {
         return RefineFlowStepWeighted(p.first, p.second, u, v, dw, gw, sw, 0.1, 0.1, 0.01, 0, 1,
                                       0);
       },
       "", 0.3},
      {"RefineFlowStepWeightedSimple",
       [&](const FramePair& p, ImageF& u, ImageF& v) {
         return RefineFlowStepWeightedSimple(p.first, p.second, u, v, 0.5, 0.5, 8, 0.1, 0.1, 0.01,
                                             0, 1, 0, kAxisCoupled);
       },
       ".", 0.3},
      {"RefineFlowStepFromFrames, blended",
       [&](const FramePair& p, ImageF& u, ImageF& v) {
         return RefineFlowStepFromFrames(p.first, p.second, u, v, 0.5, 0.5, 0.05, 8, 0.1, 0.1, 0.01,
                                         0, 1, 0, kAxisCoupled);
       },
       ".", 0.3},
      {"RefineLevelFixedPoint, 2 outer iterations",
       [&](const FramePair& p, ImageF& u, ImageF& v) {
         return RefineLevelFixedPoint(p.first, p.second, u, v, dw, gw, sw, 0.1, 0.1, 0.01, 0, 1, 0,
                                      2, 3, 0);
       },
       std::string(50, '.') + "\n" + std::string(50, '.') + "\n", 0.04},
  };
  for (const auto& c : cases) {
    for (const FramePair* pair : {&grey, &colour}) {
      SCOPED_TRACE(std::string(c.name) + (pair == &grey ? ", grey" : ", colour"));
      ImageF u(kSize, kSize), v(kSize, kSize);
      testing::internal::CaptureStdout();
      ASSERT_TRUE(c.run(*pair, u, v));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
      const double error = InteriorEndpointError(u, v, kTranslation);
      EXPECT_LT(error, c.bound);
    }
  }
}

// A term is on when its weight exceeds the single-precision 0.01 (0.009999999776482582): a data
// weight of 0.01 keeps the brightness term; 0.005 switches it off, and with the gradient weight 0
// as well nothing is solved (no progress dot) and the flow stays as it was.
TEST(WarpingIterationsTest, TermSwitchThresholdIsTheSinglePrecisionHundredth) {
  const FramePair pair = MakePair(1, 4, kTranslation);
  for (double data_weight : {0.01, 0.005}) {
    SCOPED_TRACE(data_weight);
    ImageF u(kSize, kSize), v(kSize, kSize);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RefineFlowStep(pair.first, pair.second, u, v, data_weight, 0, 0.1, 0.1, 0.1, 0.01,
                               0, 0, 0, kAxisCoupled, 1, 0));
    const std::string printed = testing::internal::GetCapturedStdout();
    const double moved = std::max(cv::norm(u.Mat(), cv::NORM_INF), cv::norm(v.Mat(), cv::NORM_INF));
    if (data_weight == 0.01) {
      EXPECT_EQ(printed, ".");
      EXPECT_GT(moved, 0.1);
    } else {
      EXPECT_EQ(printed, "");
      EXPECT_EQ(moved, 0.0);
    }
  }
}

// The step at another size linearises at exactly twice the level's size: any other factor is
// refused by the linearisation and the flow is left as it was.
TEST(WarpingIterationsTest, StepAtSizeRefusesOtherFactors) {
  const FramePair pair = MakePair(1, 4, kTranslation);
  for (int factor : {1, 3, 0}) {
    SCOPED_TRACE(factor);
    ImageF u = FilledImage(kSize, kSize, 0.5f), v = FilledImage(kSize, kSize, 0.5f);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RefineFlowStepAtSize(pair.first, pair.second, u, v, factor, 0.5, 0.5, 8, 0.1, 0.1,
                                      0.01, 0, 0, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cv::norm(u.Mat() - 0.5f, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(v.Mat() - 0.5f, cv::NORM_INF), 0.0);
  }
}

}  // namespace
