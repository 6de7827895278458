#include "multigrid_alt/alt_data_terms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "foundation/sampling.h"
#include "multigrid_alt/alt_test_fixtures.h"
#include "testing/fixtures.h"

namespace {

using alt_test::At;

SolverParams Terms(bool brightness, bool gradient) {
  SolverParams p;
  p.BrightnessOn = brightness ? 1 : 0;
  p.GradientOn = gradient ? 1 : 0;
  return p;
}

// Five-point derivatives of a float picture.
void Derivatives(const ImageF& p, ImageF& dx, ImageF& dy) {
  dx = ImageF(p.Width(), p.Height());
  dy = ImageF(p.Width(), p.Height());
  FivePointDerivativeFloat(p, dx, dy);
}

ImageF AsFloat(const ImageB& frame) {
  ImageF out(frame.Width(), frame.Height());
  frame.Mat().convertTo(out.Mat(), CV_32F);
  return out;
}

// Zero flow samples the second frame at the pixel itself (the bicubic weights reduce to the
// sample): Ix = (P1x + P2x) 0.5, It = P2 - P1, and the tensor maps are their products. A grey
// pair is its own brightness channel (no grey formula) and leaves channels 1 and 2 empty; the
// gradient components are built from the five-point derivatives of the grey frames.
TEST(LineariseDataTermsAltTest, ZeroFlowGivesFrameDerivativesAndProducts) {
  const int w = 12;
  const int h = 9;
  const ImageB f1 = RandomTexture(w, h, 1, 3);
  const ImageB f2 = RandomTexture(w, h, 1, 4);
  const ImageF zero(w, h);
  AltDataTermRecord terms;
  terms.ChannelCount = 1;
  LineariseDataTermsAlt(Terms(true, true), f1, f2, zero, zero, terms, 0.0f, 0);
  EXPECT_TRUE(terms.ChannelMaps[kAltIx][1].Empty());
  EXPECT_TRUE(terms.ChannelMaps[kAltJ11][2].Empty());

  ImageF p1x, p1y, p2x, p2y;
  Derivatives(AsFloat(f1), p1x, p1y);
  Derivatives(AsFloat(f2), p2x, p2y);
  ImageF gx1(w, h), gy1(w, h), gx2(w, h), gy2(w, h);
  FivePointDerivative(f1, gx1, gy1);
  FivePointDerivative(f2, gx2, gy2);
  ImageF gx1x, gx1y, gx2x, gx2y;
  Derivatives(gx1, gx1x, gx1y);
  Derivatives(gx2, gx2x, gx2y);
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 3) {
      const float ix = (At(p1x, x, y) + At(p2x, x, y)) * 0.5f;
      const float iy = (At(p1y, x, y) + At(p2y, x, y)) * 0.5f;
      const float it = static_cast<float>(f2.PixelAt(x, y)) - f1.PixelAt(x, y);
      EXPECT_EQ(At(terms.ChannelMaps[kAltIx][0], x, y), ix);
      EXPECT_EQ(At(terms.ChannelMaps[kAltIy][0], x, y), iy);
      EXPECT_EQ(At(terms.ChannelMaps[kAltIt][0], x, y), it);
      EXPECT_EQ(At(terms.ChannelMaps[kAltJ12][0], x, y), ix * iy);
      EXPECT_EQ(At(terms.ChannelMaps[kAltJ23][0], x, y), iy * it);
      EXPECT_EQ(At(terms.ChannelMaps[kAltJ33][0], x, y), it * it);
      // Gradient component 0: the x-derivative pictures as frames.
      EXPECT_EQ(At(terms.GradientMaps[kAltIt][0], x, y), At(gx2, x, y) - At(gx1, x, y));
      EXPECT_EQ(At(terms.GradientMaps[kAltIx][0], x, y), (At(gx1x, x, y) + At(gx2x, x, y)) * 0.5f);
      EXPECT_EQ(At(terms.GradientMaps[kAltIt][1], x, y), At(gy2, x, y) - At(gy1, x, y));
    }
  }
}

// Colour frames: channel 0 is 0.587 G + 0.114 B + 0.2989 R, channels 1 and 2 are (G - B) 0.25 and
// (G - R) 0.25; with the brightness term off the channel maps stay empty.
TEST(LineariseDataTermsAltTest, ColourChannelsAndTermSwitches) {
  const int w = 10;
  const int h = 8;
  const ImageB f1 = FilledBytes(w, h, 3, 0);
  f1.Mat().setTo(cv::Scalar(10, 100, 200));
  const ImageB f2 = FilledBytes(w, h, 3, 0);
  f2.Mat().setTo(cv::Scalar(20, 110, 180));
  const ImageF zero(w, h);
  AltDataTermRecord terms;
  terms.ChannelCount = 3;
  LineariseDataTermsAlt(Terms(true, false), f1, f2, zero, zero, terms, 0.0f, 0);
  const float grey1 = static_cast<float>(0.587 * 100 + 0.114 * 10 + 0.2989 * 200);
  const float grey2 = static_cast<float>(0.587 * 110 + 0.114 * 20 + 0.2989 * 180);
  EXPECT_EQ(At(terms.ChannelMaps[kAltIt][0], 4, 4), grey2 - grey1);
  EXPECT_EQ(At(terms.ChannelMaps[kAltIt][1], 4, 4), (110 - 20) * 0.25f - (100 - 10) * 0.25f);
  EXPECT_EQ(At(terms.ChannelMaps[kAltIt][2], 4, 4), (110 - 180) * 0.25f - (100 - 200) * 0.25f);
  EXPECT_TRUE(terms.GradientMaps[kAltIt][0].Empty());

  AltDataTermRecord none;
  LineariseDataTermsAlt(Terms(false, true), f1, f2, zero, zero, none, 0.0f, 0);
  EXPECT_TRUE(none.ChannelMaps[kAltIt][0].Empty());
  EXPECT_FALSE(none.GradientMaps[kAltJ11][1].Empty());
}

// Which pixels are valid: |u|, |v| <= 1000 and the target's 2 x 2 neighbourhood inside the frame.
TEST(LineariseDataTermsAltTest, ValidityOfTargets) {
  struct Case {
    const char* name;
    int w;
    int x;
    float u;
    bool valid;
  };
  const Case cases[] = {
      {"last column, u 0", 12, 11, 0.0f, true},
      {"last column, u 0.25", 12, 11, 0.25f, false},
      {"first column, u -0.25", 12, 0, -0.25f, false},
      {"interior, u 1.5", 12, 5, 1.5f, true},
      {"u 1000 inside a wide frame", 1010, 2, 1000.0f, true},
      {"u 1000.5 inside a wide frame", 1010, 2, 1000.5f, false},
      {"u 1000 past the border", 12, 2, 1000.0f, false},
      {"u NaN", 12, 5, std::nanf(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int h = 5;
    const ImageB f1 = RandomTexture(c.w, h, 1, 7, 0.8);
    const ImageB f2 = RandomTexture(c.w, h, 1, 8, 0.8);
    ImageF u(c.w, h);
    const ImageF v(c.w, h);
    u.Mat().at<float>(2, c.x) = c.u;
    AltDataTermRecord terms;
    terms.ChannelCount = 1;
    LineariseDataTermsAlt(Terms(true, false), f1, f2, u, v, terms, 0.0f, 0);
    const float ix = At(terms.ChannelMaps[kAltIx][0], c.x, 2);
    const float it = At(terms.ChannelMaps[kAltIt][0], c.x, 2);
    EXPECT_EQ(ix != 0.0f || it != 0.0f, c.valid);
  }
}

// Normalisation divides by max(|(Ix, Iy)|, 0.001): on uniform frames 10 and 12 the gradient is
// zero and It = 2 becomes 2 / 0.001; elsewhere (Ix, Iy) gets unit length.
TEST(LineariseDataTermsAltTest, NormalisationAndSmoothing) {
  const int w = 12;
  const int h = 10;
  const ImageF zero(w, h);
  AltDataTermRecord flat;
  flat.ChannelCount = 1;
  LineariseDataTermsAlt(Terms(true, false), FilledBytes(w, h, 1, 10), FilledBytes(w, h, 1, 12),
                        zero, zero, flat, 0.0f, 1);
  EXPECT_FLOAT_EQ(At(flat.ChannelMaps[kAltIt][0], 5, 5), 2.0f / 0.001f);

  const ImageB f1 = RandomTexture(w, h, 1, 9);
  const ImageB f2 = RandomTexture(w, h, 1, 10);
  AltDataTermRecord unit;
  unit.ChannelCount = 1;
  LineariseDataTermsAlt(Terms(true, false), f1, f2, zero, zero, unit, 0.0f, 1);
  const float ix = At(unit.ChannelMaps[kAltIx][0], 4, 3);
  const float iy = At(unit.ChannelMaps[kAltIy][0], 4, 3);
  EXPECT_NEAR(ix * ix + iy * iy, 1.0, 1e-5);

  // sigma > 0 smooths the tensor maps 0-5 only; the derivatives 6-8 stay raw.
  AltDataTermRecord raw, smooth;
  raw.ChannelCount = smooth.ChannelCount = 1;
  LineariseDataTermsAlt(Terms(true, false), f1, f2, zero, zero, raw, 0.0f, 0);
  LineariseDataTermsAlt(Terms(true, false), f1, f2, zero, zero, smooth, 1.5f, 0);
  EXPECT_EQ(
      cv::norm(raw.ChannelMaps[kAltIt][0].Mat(), smooth.ChannelMaps[kAltIt][0].Mat(), cv::NORM_INF),
      0.0);
  cv::Mat blurred;
  cv::GaussianBlur(raw.ChannelMaps[kAltJ13][0].Mat(), blurred, cv::Size(0, 0), 1.5, 1.5,
                   cv::BORDER_REPLICATE);
  EXPECT_LT(cv::norm(blurred, smooth.ChannelMaps[kAltJ13][0].Mat(), cv::NORM_INF), 1e-3);
  EXPECT_GT(cv::norm(raw.ChannelMaps[kAltJ13][0].Mat(), blurred, cv::NORM_INF), 1.0);
}

// Edge weights: 1 on a uniform frame; exp(-sqrt(g / 255)) next to a vertical step of 200.
TEST(ComputeEdgeWeightsAltTest, FlatAndEdge) {
  ImageF out(8, 6);
  ComputeEdgeWeightsAlt(FilledBytes(8, 6, 3, 77), out);
  EXPECT_EQ(cv::norm(out.Mat() - 1.0f, cv::NORM_INF), 0.0);

  const ImageB step = MakeFrame(8, 6, 1, [](int x, int, int) { return x < 4 ? 0 : 200; });
  ComputeEdgeWeightsAlt(step, out);
  ImageF gx(8, 6), gy(8, 6);
  FivePointDerivative(step, gx, gy);
  const float g = std::fabs(At(gx, 4, 2));
  EXPECT_GT(g, 0.0f);
  EXPECT_FLOAT_EQ(At(out, 4, 2), static_cast<float>(std::exp(-std::sqrt(g / 255.0))));
  EXPECT_EQ(At(out, 0, 2), 1.0f);
}

// Restriction averages the tensor maps 0-5 of the terms in use into the coarse record.
TEST(RestrictAltDataTermRecordTest, AreaAveragesTensorMaps) {
  AltDataTermRecord fine, coarse;
  fine.ChannelCount = 1;
  for (int m = kAltJ11; m <= kAltJ33; ++m) {
    fine.ChannelMaps[m][0] = FloatImageFromRows({{1, 3, 10, 20}, {5, 7, 30, 40}});
    coarse.ChannelMaps[m][0] = ImageF(2, 1);
    for (int k = 0; k < 2; ++k) {
      fine.GradientMaps[m][k] = FilledImage(4, 2, 2.0f + m);
      coarse.GradientMaps[m][k] = ImageF(2, 1);
    }
  }
  RestrictAltDataTermRecord(Terms(true, false), fine, coarse);
  EXPECT_FLOAT_EQ(At(coarse.ChannelMaps[kAltJ33][0], 1, 0), 25.0f);
  EXPECT_FLOAT_EQ(At(coarse.GradientMaps[kAltJ11][1], 0, 0), 0.0f);
  RestrictAltDataTermRecord(Terms(false, true), fine, coarse);
  EXPECT_FLOAT_EQ(At(coarse.GradientMaps[kAltJ23][1], 0, 0), 2.0f + kAltJ23);
}

}  // namespace
