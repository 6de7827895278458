#include "fusion/data_term_selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "variational/level_setup.h"

namespace {

float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }

ImageF Constant(int w, int h, float value) {
  ImageF img(w, h);
  img.Mat().setTo(value);
  return img;
}

ImageB Textured(int w, int h, int channels, uint64_t seed) {
  cv::Mat noise(h, w, CV_32FC(channels));
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 255.0);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
  cv::normalize(noise, noise, 30, 200, cv::NORM_MINMAX);
  ImageB frame;
  cv::Mat bytes;
  noise.convertTo(bytes, CV_8U);
  frame.Attach(bytes);
  return frame;
}

TEST(MagnitudeMeasuresTest, UniformFramesHaveOnlyIntensity) {
  const int w = 9, h = 7;
  const uint8_t g = 120;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    ImageB frame(w, h, channels);
    frame.Mat().setTo(cv::Scalar::all(g));
    double intensity = -1, gradient = -1, first = -1, second = -1;
    MeasureIntensityAndGradientMagnitudes(frame, frame, intensity, gradient);
    // Colour: the grey weights sum to 0.9999 and the colour differences are 0.
    const double expected =
        channels == 3 ? static_cast<float>(0.114 * g + 0.587 * g + 0.2989 * g) : g;
    EXPECT_NEAR(intensity, expected, 1e-9);
    EXPECT_EQ(gradient, 0.0);
    ImageF first_map = Constant(w, h, 5), second_map = Constant(w, h, 5);
    MeasureDerivativeMagnitudes(frame, frame, first, second, first_map, second_map);
    // The colour grey value is not an integer, so the float derivative filter leaves rounding
    // residue of the order of 1e-6.
    EXPECT_NEAR(first, 0.0, 1e-4);
    EXPECT_NEAR(second, 0.0, 1e-4);
    EXPECT_LT(cv::norm(first_map.Mat(), cv::NORM_INF), 1e-4);
    EXPECT_LT(cv::norm(second_map.Mat(), cv::NORM_INF), 1e-4);
  }
}

TEST(MagnitudeMeasuresTest, RampHasFirstButNoSecondDerivativesInside) {
  // I(x, y) = 4 x + 2 y: the first-derivative magnitude is sqrt(20) inside (both frames), and the
  // grey gradient is constant inside, so its own derivatives vanish there.
  const int w = 16, h = 12;
  ImageB frame(w, h, 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) *frame.PixelPtr(x, y) = static_cast<uint8_t>(4 * x + 2 * y);
  }
  ImageF first_map(w, h), second_map(w, h);
  double first = 0, second = 0;
  MeasureDerivativeMagnitudes(frame, frame, first, second, first_map, second_map);
  for (int y = 4; y < h - 4; ++y) {
    for (int x = 4; x < w - 4; ++x) {
      EXPECT_NEAR(At(first_map, x, y), std::sqrt(20.0f), 1e-5) << x << ", " << y;
      EXPECT_NEAR(At(second_map, x, y), 0.0f, 1e-5) << x << ", " << y;
    }
  }
  EXPECT_NEAR(first, cv::sum(first_map.Mat())[0] / (w * h), 1e-4);
  EXPECT_GT(second, 0.0);  // the mirrored borders bend the gradient
}

TEST(MagnitudeMeasuresTest, ZeroFlowNormalisesByATenth) {
  const int w = 14, h = 11;
  const ImageB img1 = Textured(w, h, 3, 1), img2 = Textured(w, h, 3, 2);
  double first = 0, second = 0, first_n = 0, second_n = 0;
  ImageF first_map(w, h), second_map(w, h), first_map_n(w, h), second_map_n(w, h);
  ImageF flow_map = Constant(w, h, 3);
  MeasureDerivativeMagnitudes(img1, img2, first, second, first_map, second_map);
  MeasureDerivativeMagnitudesFlowNormalised(img1, img2, ImageF(w, h), ImageF(w, h), first_n,
                                            second_n, first_map_n, second_map_n, flow_map);
  EXPECT_GT(first, 0.0);
  EXPECT_NEAR(first_n, 10 * first, 1e-5 * first_n);
  EXPECT_NEAR(second_n, 10 * second, 1e-5 * second_n);
  EXPECT_EQ(cv::countNonZero(flow_map.Mat()), 0);
  EXPECT_EQ(cv::countNonZero(first_map.Mat() != first_map_n.Mat()), 0);

  // A flow u = 0.5 x has a central-difference gradient of 0.5 everywhere (borders copied): the
  // means are twice the plain ones.
  ImageF u(w, h);
  for (int x = 0; x < w; ++x) u.Mat().col(x).setTo(0.5f * x);
  MeasureDerivativeMagnitudesFlowNormalised(img1, img2, u, ImageF(w, h), first_n, second_n,
                                            first_map_n, second_map_n, flow_map);
  EXPECT_FLOAT_EQ(At(flow_map, 5, 5), 0.5f);
  EXPECT_NEAR(first_n, 2 * first, 1e-5 * first_n);
}

TEST(MagnitudeMeasuresTest, FramesOutsideTheContractAreRefused) {
  ImageB four(8, 8, 4), grey(8, 8, 1), tiny(2, 2, 1);
  double a = -1, b = -1;
  MeasureIntensityAndGradientMagnitudes(four, four, a, b);
  EXPECT_EQ(a, 0.0);
  MeasureIntensityAndGradientMagnitudes(tiny, tiny, a, b);
  EXPECT_EQ(b, 0.0);
  ImageF map = Constant(8, 8, 2), map2 = Constant(8, 8, 2);
  MeasureDerivativeMagnitudes(grey, four, a, b, map, map2);
  EXPECT_EQ(At(map, 3, 3), 2.0f);
}

// Selection weight 1 / (exp(b (Cb - Cg / a)) + 1) of the smoothed cost maps.
TEST(DataTermSelectionTest, WeightsFollowTheScaledCostDifference) {
  const int w = 16, h = 12;
  const ImageB img1 = Textured(w, h, 1, 3);
  // A uniform brightness offset of 20: the colour cost is 20 everywhere, the gradient cost 0.
  ImageB img2(w, h, 1);
  img1.Mat().convertTo(img2.Mat(), CV_8U, 1.0, 20.0);
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(img1, img2, 0.1, 0.1, 0.01, 0, params, derivs, record));
  ImageF out(w, h);
  const ImageF zero(w, h);
  struct Case {
    float u, a, b;
    double expected;
  };
  const Case cases[] = {
      {0.0f, 1.0f, 0.1f, 1.0 / (std::exp(2.0) + 1.0)},  // colour clearly worse: weight near 0
      {0.0f, 1.4f, 0.0f, 0.5},                          // b = 0: always one half
      // Every target leaves the frame: both maps hold the penalty 10, t = b (10 - 10 / a).
      {-100.0f, 2.0f, 0.3f, 1.0 / (std::exp(1.5) + 1.0)},
      {-100.0f, 1.0f, 5.0f, 0.5},  // equal scaled costs
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "u = " << k.u << ", a = " << k.a << ", b = " << k.b);
    ComputeDataTermSelectionWeights(img1, img2, derivs, Constant(w, h, k.u), zero, out, k.a, k.b);
    for (int y = 0; y < h; y += 3) {
      for (int x = 0; x < w; x += 3) EXPECT_NEAR(At(out, x, y), k.expected, 1e-5);
    }
  }
}

}  // namespace
