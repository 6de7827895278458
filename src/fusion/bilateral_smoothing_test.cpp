/*
 * Tests the guide formula and both smoothing entry points. A constant field stays constant and
 * zero stays zero; a guide edge blocks smoothing across it; a masked average fills holes only from
 * pixels of the same guide colour. Refused inputs must leave dst unchanged. The pictures come from
 * the fixtures' RandomTexture and FilledImage and from the local two-region guide.
 */
#include "fusion/bilateral_smoothing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "testing/fixtures.h"

namespace {

// Guide split at column `edge`: dark blue-ish left, bright right.
ImageB TwoRegionGuide(int w, int h, int edge, int channels) {
  // Every channel gets the same byte, so the guide value is 20/255 left of the edge and 230/255
  // from the edge on, with one or three channels alike.
  ImageB guide(w, h, channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c)
        guide.Mat().ptr<uint8_t>(y)[x * channels + c] = x < edge ? 20 : 230;
    }
  }
  return guide;
}

TEST(BilateralGuideValueTest, WeightsOfTheThreeBytesAndTheGreyAnalogue) {
  struct Case {
    uint8_t c0, c1, c2;
    double expected;
  };
  // Each expected value is the formula traced through: (0, 0, 255) gives 20 * 255 / 15555 = 20/61,
  // and (255, 0, 0) gives 255 / 15555 = 1/61.
  const Case cases[] = {
      {255, 255, 255, 1.0},     {0, 0, 0, 0.0},          {0, 0, 255, 20.0 / 61.0},
      {0, 255, 0, 40.0 / 61.0}, {255, 0, 0, 1.0 / 61.0},
  };
  for (const Case& c : cases) {
    // The fourth byte, 77, gives the four-channel call something it must ignore.
    const uint8_t pixel[4] = {c.c0, c.c1, c.c2, 77};
    SCOPED_TRACE(testing::Message() << int(c.c0) << "," << int(c.c1) << "," << int(c.c2));
    EXPECT_DOUBLE_EQ(BilateralGuideValue(pixel, 3), c.expected);
    EXPECT_DOUBLE_EQ(BilateralGuideValue(pixel, 4), c.expected);  // fourth byte ignored
  }
  const uint8_t white[3] = {255, 255, 255};
  // (20 + 40 + 1) * 255 = 15555, so white divides to exactly 1.0 with no rounding.
  EXPECT_EQ(BilateralGuideValue(white, 3), 1.0);  // exactly
  // A grey guide gives the value of a colour guide with three equal bytes.
  for (int value : {0, 1, 128, 200, 255}) {
    const uint8_t grey[3] = {uint8_t(value), uint8_t(value), uint8_t(value)};
    EXPECT_EQ(BilateralGuideValue(grey, 1), BilateralGuideValue(grey, 3)) << value;
  }
}

TEST(SmoothFlowComponentBilateralTest, ConstantStaysConstantAndZeroStaysZero) {
  const int w = 64, h = 48;
  const ImageB colour = RandomTexture(w, h, 3, 3);
  ImageB grey;
  {
    cv::Mat g;
    cv::cvtColor(colour.Mat(), g, cv::COLOR_BGR2GRAY);
    grey.Attach(g);
  }
  // Covers both guide kinds, both early-division modes and two spatial scales.
  for (const ImageB& guide : {colour, grey}) {
    for (int early : {1, 0}) {
      for (double sigma_s : {9.0, 3.0}) {
        SCOPED_TRACE(testing::Message() << "channels " << guide.Channels() << " early " << early
                                        << " sigma_s " << sigma_s);
        ImageF flow = FilledImage(w, h, -4.25f);
        ImageF out;
        ASSERT_TRUE(
            SmoothFlowComponentBilateral(flow, guide, out, sigma_s, 0.027450980618596077, early));
        ASSERT_EQ(out.Width(), w);
        ASSERT_EQ(out.Height(), h);
        double worst = 0;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            // Adding 4.25 gives the deviation from the constant input.
            worst = std::max(worst, std::fabs(out.Mat().at<float>(y, x) + 4.25));
          }
        }
        EXPECT_LT(worst, 1e-5);

        ImageF zero = FilledImage(w, h, 0.0f);
        // src and dst are the same handle here, which the header allows.
        ASSERT_TRUE(SmoothFlowComponentBilateral(zero, guide, zero, sigma_s, 0.05, early));
        EXPECT_EQ(cv::countNonZero(zero.Mat()), 0);
      }
    }
  }
  // The double variant keeps its precision.
  ImageD flow(w, h, 1);
  flow.Mat().setTo(1.0 / 3.0);
  ImageD out;
  ASSERT_TRUE(SmoothFlowComponentBilateralDouble(flow, colour, out, 9.0, 0.03, 1));
  EXPECT_EQ(out.Depth(), CV_64F);
  // The 1e-12 tolerance is far tighter than float precision, so it shows the result was not
  // narrowed.
  EXPECT_NEAR(out.Mat().at<double>(20, 30), 1.0 / 3.0, 1e-12);
}

// A step in the source along a colour edge of the guide survives; with a uniform guide the same
// step is smoothed out like a plain spatial blur.
TEST(SmoothFlowComponentBilateralTest, GuideEdgesStopTheSmoothing) {
  const int w = 60, h = 20, edge = 30;
  ImageF step(w, h, 1);
  for (int y = 0; y < h; ++y) {
    for (int x = edge; x < w; ++x) step.Mat().at<float>(y, x) = 1.0f;
  }
  for (int channels : {3, 1}) {
    SCOPED_TRACE(channels);
    ImageF edged, blurred;
    ASSERT_TRUE(SmoothFlowComponentBilateral(step, TwoRegionGuide(w, h, edge, channels), edged, 6.0,
                                             0.027450980618596077, 1));
    ImageB uniform(w, h, channels);
    uniform.Mat().setTo(cv::Scalar::all(90));
    ASSERT_TRUE(SmoothFlowComponentBilateral(step, uniform, blurred, 6.0, 0.027450980618596077, 1));
    const int y = h / 2;
    for (int x = 0; x < w; ++x) {
      EXPECT_NEAR(edged.Mat().at<float>(y, x), step.Mat().at<float>(y, x), 1e-6) << x;
    }
    // With a uniform guide all range weights are equal, so the filter acts as a spatial blur. The
    // values at the edge move toward the middle from both sides and must still rise monotonically.
    EXPECT_GT(blurred.Mat().at<float>(y, edge - 1), 0.2f);
    EXPECT_LT(blurred.Mat().at<float>(y, edge), 0.8f);
    for (int x = 1; x < w; ++x) {
      EXPECT_GE(blurred.Mat().at<float>(y, x), blurred.Mat().at<float>(y, x - 1) - 1e-6f) << x;
    }
  }
}

// Smoothing a 0/1 mask and a flow that is zero where the mask is 0, then dividing, fills the
// holes with the average of accepted pixels of similar guide colour.
TEST(SmoothFlowComponentBilateralTest, MaskedAverageFillsHolesFromSimilarColours) {
  const int w = 80, h = 40, edge = 40;
  const ImageB guide = TwoRegionGuide(w, h, edge, 3);
  ImageF u(w, h, 1), mask(w, h, 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The hole is 12 columns wide, straddles the edge, and covers rows 10 to 29.
      const bool hole = x >= edge - 6 && x < edge + 6 && y >= 10 && y < 30;
      mask.Mat().at<float>(y, x) = hole ? 0.0f : 1.0f;
      u.Mat().at<float>(y, x) = hole ? 0.0f : (x < edge ? 3.0f : -2.0f);
    }
  }
  ImageF fu, fm;
  ASSERT_TRUE(SmoothFlowComponentBilateral(u, guide, fu, 9.0, 0.027450980618596077, 1));
  ASSERT_TRUE(SmoothFlowComponentBilateral(mask, guide, fm, 9.0, 0.027450980618596077, 1));
  for (int y = 10; y < 30; ++y) {
    for (int x = edge - 6; x < edge + 6; ++x) {
      const float m = fm.Mat().at<float>(y, x);
      ASSERT_GT(m, 0.0f) << x << "," << y;
      // Dividing the smoothed flow by the smoothed mask normalises by the accepted weight. Since
      // the guide separates the regions, each side of the hole recovers its own region's value: 3
      // on the left, -2 on the right.
      EXPECT_NEAR(fu.Mat().at<float>(y, x) / m, x < edge ? 3.0f : -2.0f, 1e-4) << x << "," << y;
    }
  }
}

TEST(SmoothFlowComponentBilateralTest, RefusesBadGuidesAndScalesLeavingTheOutputAlone) {
  const int w = 16, h = 12;
  const ImageF src = FilledImage(w, h, 1.0f);
  struct Case {
    ImageB guide;
    double sigma_s, sigma_r;
    const char* what;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case breaks exactly one rule. A zero spatial scale fails the positivity test, and NaN
  // fails it as well.
  const Case cases[] = {
      {ImageB(w, h, 2), 9, 0.03, "two-channel guide"},
      {ImageB(w - 1, h, 3), 9, 0.03, "guide narrower than the source"},
      {ImageB(w, h - 1, 1), 9, 0.03, "guide lower than the source"},
      {ImageB(), 9, 0.03, "empty guide"},
      {ImageB(w, h, 3), 0, 0.03, "zero spatial scale"},
      {ImageB(w, h, 3), 9, nan, "NaN range scale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageF dst = FilledImage(w, h, 7.0f);
    EXPECT_FALSE(SmoothFlowComponentBilateral(src, c.guide, dst, c.sigma_s, c.sigma_r, 1));
    // dst still holding 7 at a sample pixel shows that a refusal does not write.
    EXPECT_EQ(dst.Mat().at<float>(3, 4), 7.0f);
  }
  // A larger guide is fine (only the source's region is read), and an empty source writes nothing.
  ImageF dst;
  // The empty dst is given the source's size, not the larger guide's size.
  EXPECT_TRUE(SmoothFlowComponentBilateral(src, ImageB(w + 5, h + 5, 3), dst, 9, 0.03, 1));
  EXPECT_EQ(dst.Width(), w);
  ImageF untouched = FilledImage(3, 3, 5.0f);
  // The empty source returns true even though the 3 x 3 dst differs from it.
  EXPECT_TRUE(SmoothFlowComponentBilateral(ImageF(), ImageB(3, 3, 3), untouched, 9, 0.03, 1));
  EXPECT_EQ(untouched.Mat().at<float>(1, 1), 5.0f);
}

}  // namespace
