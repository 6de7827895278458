#include "multigrid_alt/alt_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <string>

#include "foundation/pyramid.h"
#include "multigrid_alt/alt_test_fixtures.h"
#include "testing/fixtures.h"

namespace {

using alt_test::At;

// The harness's values: ratio 1.7, weights 0.1, 0.5, 2.0, epsilons 0.1, 0.1, 0.01, sigma 0, no
// edge weights, no normalisation, 3 warping iterations.
struct HarnessRun {
  float ratio = 1.7f;
  double data = 0.1;
  double gradient = 0.5;
  double smooth = 2.0;
  int iterations = 3;
  int skip = 0;
  int edge = 0;
};

bool Estimate(const ImageB& f1, const ImageB& f2, const HarnessRun& run, ImageF& u, ImageF& v,
              std::string* console = nullptr) {
  testing::internal::CaptureStdout();
  const bool ok =
      EstimateFlowAltMultigrid(f1, f2, u, v, run.ratio, run.data, run.gradient, run.smooth, 0.1,
                               0.1, 0.01, 0.0f, run.edge, 0, run.iterations, run.skip, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  if (console != nullptr) *console = out;
  return ok;
}

// Frame 1 is the texture seen through the flow, frame1(x) = texture(x + flow(x)), and frame 2
// the texture itself, so that (u, v) carries frame 1 onto frame 2 (bicubic resampling of a
// smooth float texture, then rounded to bytes).
struct FramePair {
  ImageB frame1;
  ImageB frame2;
};
FramePair WarpedPair(int w, int h, int channels, uint64_t seed, const cv::Mat& flow_u,
                     const cv::Mat& flow_v) {
  cv::Mat texture = RandomTextureMat(w, h, channels, seed, 2.0);
  cv::Mat texture_f;
  texture.convertTo(texture_f, CV_32F);
  cv::Mat map_x(h, w, CV_32F), map_y(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      map_x.at<float>(y, x) = x + flow_u.at<float>(y, x);
      map_y.at<float>(y, x) = y + flow_v.at<float>(y, x);
    }
  }
  cv::Mat warped;
  cv::remap(texture_f, warped, map_x, map_y, cv::INTER_CUBIC, cv::BORDER_REFLECT);
  FramePair pair;
  cv::Mat bytes;
  warped.convertTo(bytes, CV_8U);
  pair.frame1.Attach(bytes);
  pair.frame2.Attach(texture);
  return pair;
}

// Mean endpoint error over the pixels at least `margin` from the border.
double InteriorEndpointError(const ImageF& u, const ImageF& v, const cv::Mat& gu, const cv::Mat& gv,
                             int margin) {
  double sum = 0;
  int count = 0;
  for (int y = margin; y < u.Height() - margin; ++y) {
    for (int x = margin; x < u.Width() - margin; ++x) {
      sum += std::hypot(At(u, x, y) - gu.at<float>(y, x), At(v, x, y) - gv.at<float>(y, x));
      ++count;
    }
  }
  return sum / count;
}

// Strong end-to-end cases with the harness's values: a square moving over a still background
// (the total variation keeps its edges), a sub-pixel translation of a textured picture, grey and
// colour, and a smooth non-constant flow are recovered in the interior. A sign slip in a
// difference, the operator, the point solve or the shrinkage's right-hand side raises the errors
// by an order of magnitude (the square's from about 0.015 to about 0.2).
TEST(EstimateFlowAltMultigridTest, RecoversTranslationAndSmoothFlow) {
  const int w = 96;
  const int h = 80;
  struct Case {
    const char* name;
    int channels;
    cv::Mat gu;
    cv::Mat gv;
    double bound;
  };
  cv::Mat smooth_u(h, w, CV_32F), smooth_v(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      smooth_u.at<float>(y, x) = static_cast<float>(1.0 + 0.8 * std::sin(2 * M_PI * y / h));
      smooth_v.at<float>(y, x) = static_cast<float>(-0.5 + 0.6 * std::cos(2 * M_PI * x / w));
    }
  }
  cv::Mat square_u(h, w, CV_32F, cv::Scalar(0.0)), square_v(h, w, CV_32F, cv::Scalar(0.0));
  square_u(cv::Rect(30, 24, 36, 32)).setTo(1.5);
  square_v(cv::Rect(30, 24, 36, 32)).setTo(-1.0);
  const Case cases[] = {
      {"moving square, colour", 3, square_u, square_v, 0.05},
      {"translation, grey", 1, cv::Mat(h, w, CV_32F, cv::Scalar(0.6)),
       cv::Mat(h, w, CV_32F, cv::Scalar(-0.4)), 0.05},
      {"translation, colour", 3, cv::Mat(h, w, CV_32F, cv::Scalar(0.6)),
       cv::Mat(h, w, CV_32F, cv::Scalar(-0.4)), 0.05},
      {"smooth flow, colour", 3, smooth_u, smooth_v, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FramePair pair = WarpedPair(w, h, c.channels, 77, c.gu, c.gv);
    ImageF u, v;
    ASSERT_TRUE(Estimate(pair.frame1, pair.frame2, HarnessRun(), u, v));
    ASSERT_EQ(u.Width(), w);
    ASSERT_EQ(v.Height(), h);
    const double epe = InteriorEndpointError(u, v, c.gu, c.gv, 8);
    std::cout << c.name << ": interior endpoint error " << epe << std::endl;
    EXPECT_LT(epe, c.bound);
  }
}

// Console lines: "Total Levels: 4" and four "Level k/4 " lines for a frame whose pyramid has four
// levels (16 x 16 minimum at ratio 1.7: 110 -> 64 -> 37 -> 21); skip prints them all and returns
// zero flows; no iterations leave the flow at zero.
TEST(EstimateFlowAltMultigridTest, ProgressLinesSkipAndNoIterations) {
  const FramePair pair = WarpedPair(110, 110, 1, 5, cv::Mat(110, 110, CV_32F, cv::Scalar(1.0)),
                                    cv::Mat(110, 110, CV_32F, cv::Scalar(0.0)));
  ASSERT_EQ(ImagePyramid(pair.frame1, 1.7f, 16, 16).LevelCount, 4);
  for (int mode = 0; mode < 2; ++mode) {
    HarnessRun run;
    if (mode == 0) run.skip = 1;
    if (mode == 1) run.iterations = 0;
    SCOPED_TRACE(mode == 0 ? "skip" : "no iterations");
    ImageF u, v;
    std::string console;
    ASSERT_TRUE(Estimate(pair.frame1, pair.frame2, run, u, v, &console));
    EXPECT_EQ(console, "Total Levels: 4\nLevel 1/4 \nLevel 2/4 \nLevel 3/4 \nLevel 4/4 \n");
    EXPECT_EQ(cv::norm(u.Mat(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(v.Mat(), cv::NORM_INF), 0.0);
  }
}

// Going from the coarse level to the finer one scales u by the ratio of the widths (34/19) and v
// by the ratio of the heights (29/17), independently: the estimator's result on a two-level
// pyramid equals the level refinements composed by hand with that rule.
TEST(EstimateFlowAltMultigridTest, UpsamplingScalesByTheSizeRatios) {
  const FramePair pair = WarpedPair(34, 29, 1, 2, cv::Mat(29, 34, CV_32F, cv::Scalar(1.2)),
                                    cv::Mat(29, 34, CV_32F, cv::Scalar(-0.7)));
  HarnessRun run;
  run.iterations = 1;
  ImageF u, v;
  std::string console;
  ASSERT_TRUE(Estimate(pair.frame1, pair.frame2, run, u, v, &console));
  EXPECT_EQ(console.rfind("Total Levels: 2\n", 0), 0u);

  const ImagePyramid p1(pair.frame1, 1.7f, 16, 16);
  const ImagePyramid p2(pair.frame2, 1.7f, 16, 16);
  ASSERT_EQ(p1.LevelCount, 2);
  const int cw = p1.Level(1).Width();
  const int ch = p1.Level(1).Height();
  ASSERT_NE(34.0 / cw, 29.0 / ch);
  ImageF cu(cw, ch), cv_(cw, ch);
  ASSERT_TRUE(RefineLevelAltMultigrid(p1.Level(1), p2.Level(1), cu, cv_, 0.1, 0.5, 2.0, 0.1, 0.1,
                                      0.01, 0.0f, 0, 0, 0, 1));
  ASSERT_GT(cv::norm(cu.Mat(), cv::NORM_INF), 0.1);
  ImageF fu(34, 29), fv(34, 29);
  cv::resize(cu.Mat(), fu.Mat(), fu.Mat().size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(cv_.Mat(), fv.Mat(), fv.Mat().size(), 0, 0, cv::INTER_LINEAR);
  fu.Mat().convertTo(fu.Mat(), -1, 34.0 / cw);
  fv.Mat().convertTo(fv.Mat(), -1, 29.0 / ch);
  ASSERT_TRUE(RefineLevelAltMultigrid(p1.Level(0), p2.Level(0), fu, fv, 0.1, 0.5, 2.0, 0.1, 0.1,
                                      0.01, 0.0f, 0, 0, 0, 1));
  EXPECT_EQ(cv::norm(u.Mat(), fu.Mat(), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(v.Mat(), fv.Mat(), cv::NORM_INF), 0.0);
}

// A weight of exactly 0.01 switches its term on (the threshold is the float 0.01, just below),
// 0.0099 leaves it off: with only the gradient term's weight at the threshold and no brightness
// term, the refinement moves the flow exactly when the term is on (a term that is off leaves
// the increment to the smoothness, which keeps a zero flow at zero).
TEST(RefineLevelAltMultigridTest, WeightThresholdSwitchesTerms) {
  const FramePair pair = WarpedPair(40, 32, 1, 9, cv::Mat(32, 40, CV_32F, cv::Scalar(0.5)),
                                    cv::Mat(32, 40, CV_32F, cv::Scalar(0.25)));
  struct Case {
    double weight;
    bool moves;
  };
  for (const Case& c : {Case{0.01, true}, Case{0.0099, false}, Case{0.5, true}}) {
    SCOPED_TRACE(c.weight);
    ImageF u(40, 32), v(40, 32);
    ASSERT_TRUE(RefineLevelAltMultigrid(pair.frame1, pair.frame2, u, v, 0.0, c.weight, 2.0, 0.1,
                                        0.1, 0.01, 0.0f, 0, 0, 0, 1));
    EXPECT_EQ(cv::norm(u.Mat(), cv::NORM_INF) > 0.0, c.moves);
  }
}

// Refused input: a message on standard error, outputs untouched.
TEST(EstimateFlowAltMultigridTest, RefusesUnusableFrames) {
  struct Case {
    const char* name;
    ImageB f1;
    ImageB f2;
  };
  const Case cases[] = {
      {"empty", ImageB(), ImageB()},
      {"sizes differ", FilledBytes(20, 20, 1, 3), FilledBytes(21, 20, 1, 3)},
      {"channels differ", FilledBytes(20, 20, 1, 3), FilledBytes(20, 20, 3, 3)},
      {"four channels", FilledBytes(20, 20, 4, 3), FilledBytes(20, 20, 4, 3)},
      {"one row", FilledBytes(20, 1, 1, 3), FilledBytes(20, 1, 1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageF u = FilledImage(2, 2, 7.0f);
    ImageF v;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Estimate(c.f1, c.f2, HarnessRun(), u, v));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("EstimateFlowAltMultigrid: ", 0), 0u) << err;
    EXPECT_EQ(At(u, 1, 1), 7.0f);
    EXPECT_TRUE(v.Empty());
  }
  ImageF u(10, 10), v(9, 10);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RefineLevelAltMultigrid(FilledBytes(10, 10, 1, 0), FilledBytes(10, 10, 1, 0), u, v,
                                       0.1, 0.5, 2.0, 0.1, 0.1, 0.01, 0.0f, 0, 0, 0, 3));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("RefineLevelAltMultigrid: "),
            std::string::npos);
}

}  // namespace
