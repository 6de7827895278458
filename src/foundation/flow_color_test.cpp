/*
 * Checks the colour coding functions against values traced by hand through the formulas in
 * flow_color.h: wheel entries, single-vector colours, whole-flow colouring with a scanned or given
 * radius, the verbose summary, the HSL rule, the magnitude stretch and the PGM byte wrap. Helpers
 * turn FlowToColor's byte triple and an OpenCV pixel into one blue-green-red struct, so every
 * expectation reads in OpenCV channel order. The wheel table is process-wide, so the test that
 * overwrites an entry rebuilds it, and the other tests expect the segment colours.
 */
#include "foundation/flow_color.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "foundation/flow_file.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;

struct Bgr {
  int b, g, r;
};

Bgr ColorOf(float fx, float fy) {
  // Seeded with 7 so that a channel FlowToColor failed to write shows up as 7 rather than as a
  // plausible colour.
  uint8_t pix[3] = {7, 7, 7};
  FlowToColor(fx, fy, pix);
  return {pix[0], pix[1], pix[2]};
}

Bgr PixelOf(const ImageB& image, int x, int y) {
  // at() takes row then column, so (x, y) is passed as (y, x); the bytes come back blue, green,
  // red.
  const cv::Vec3b p = image.Mat().at<cv::Vec3b>(y, x);
  return {p[0], p[1], p[2]};
}

void ExpectBgr(const Bgr& actual, const Bgr& expected) {
  EXPECT_EQ(actual.b, expected.b);
  EXPECT_EQ(actual.g, expected.g);
  EXPECT_EQ(actual.r, expected.r);
}

// A flow of constant (fu, fv).
void ConstantFlow(int width, int height, float fu, float fv, ImageF& u, ImageF& v) {
  u = ImageF(width, height);
  v = ImageF(width, height);
  u.Mat().setTo(fu);
  v.Mat().setTo(fv);
}

TEST(ColorWheelTest, EntriesFollowTheSegments) {
  struct Case {
    int index, r, g, b;
  } cases[] = {
      {0, 255, 0, 0},  {14, 255, 238, 0}, {15, 255, 255, 0}, {16, 213, 255, 0},
      {21, 0, 255, 0}, {24, 0, 255, 191}, {25, 0, 255, 255}, {27, 0, 209, 255},
      {36, 0, 0, 255}, {48, 235, 0, 255}, {49, 255, 0, 255}, {54, 255, 0, 43},
  };
  // Each value follows the integer-division segment rule, e.g. index 16 is k = 1 of yellow to
  // green: 255 - 255 / 6 = 213; index 54 is k = 5 of magenta to red: 255 - 1275 / 6 = 43.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const std::array<int, 3> entry = ColorWheelEntry(c.index);
    EXPECT_EQ(entry[0], c.r);
    EXPECT_EQ(entry[1], c.g);
    EXPECT_EQ(entry[2], c.b);
  }
}

TEST(ColorWheelTest, SetEntryChangesTheColourAndMakeRebuilds) {
  // For (2, 0), -fy is -0 and atan2(-0, -2) = -pi, so fk = 0 and f = 0: entry 0 alone, darkened
  // because length 2 lies beyond the radius.
  SetColorWheelEntry(10, 20, 30, 0);
  ExpectBgr(ColorOf(2.0f, 0.0f), {22, 15, 7});  // 0.75 * (10, 20, 30), truncated
  // Restores the segment table, which the whole process shares, so other tests still find entry 0
  // red.
  MakeColorWheel();
  ExpectBgr(ColorOf(2.0f, 0.0f), {0, 0, 191});
}

TEST(FlowToColorTest, KnownVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float fx, fy;
    Bgr expected;
  } cases[] = {
      {1.0f, 0.0f, {0, 0, 255}},      // wheel position 0: red
      {-1.0f, 0.0f, {255, 209, 0}},   // wheel position 27
      {0.0f, 0.0f, {255, 255, 255}},  // no motion: white
      {2.0f, 0.0f, {0, 0, 191}},      // beyond the radius: red darkened to 0.75
      {0.5f, 0.0f, {127, 127, 255}},  // half way to white
      {nan, 0.0f, {0, 0, 191}},       // not a number: no wild index, no undefined conversion
      {std::numeric_limits<float>::infinity(), 0.0f, {0, 0, 191}},
  };
  // For (-1, 0), atan2(-0, 1) = -0 gives fk = 0.5 * 54 = 27; for (0.5, 0) green is 1 - 0.5 * (1 -
  // 0) = 0.5, and 255 * 0.5 = 127.5 truncates to 127.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fx << ", " << c.fy);
    ExpectBgr(ColorOf(c.fx, c.fy), c.expected);
  }
}

TEST(ColorCodeFlowTest, RadiusComesFromKnownVectorsInsideTheMargin) {
  ImageF u, v;
  // Counted pixels are 10 <= x, y <= 20, all (0.5, 0), so the scanned radius is 0.5; the three
  // changed pixels lie in the margin or are unknown and do not move it.
  ConstantFlow(30, 30, 0.5f, 0.0f, u, v);
  *u.PixelPtr(5, 15) = 10.0f;  // in the margin: coloured, not counted
  *u.PixelPtr(15, 15) = 2e9f;  // unknown: (0, 1, 2), not counted
  *v.PixelPtr(16, 15) = std::numeric_limits<float>::quiet_NaN();
  ImageB out;
  ColorCodeFlow(u, v, out, -1.0f);
  ASSERT_EQ(out.Width(), 30);
  ASSERT_EQ(out.Channels(), 3);
  ExpectBgr(PixelOf(out, 20, 20), {0, 0, 255});  // 0.5 / 0.5: full red
  ExpectBgr(PixelOf(out, 0, 0), {0, 0, 255});    // margin coloured with the same radius
  ExpectBgr(PixelOf(out, 5, 15), {0, 0, 191});   // 10 / 0.5 lies beyond the radius
  ExpectBgr(PixelOf(out, 15, 15), {0, 1, 2});
  ExpectBgr(PixelOf(out, 16, 15), {0, 1, 2});

  // A given radius wins over the scan.
  ColorCodeFlow(u, v, out, 1.0f);
  ExpectBgr(PixelOf(out, 20, 20), {127, 127, 255});
}

TEST(ColorCodeFlowTest, FlowsWithoutAScannedRadiusUseRadiusOne) {
  ImageF u, v;
  ImageB out;
  // Zero everywhere: the scanned maximum is 0; the flow is white.
  ConstantFlow(30, 30, 0.0f, 0.0f, u, v);
  ColorCodeFlow(u, v, out, -1.0f);
  // reshape(1) views the three channels as one, so every byte of every pixel must be 255.
  EXPECT_EQ(cv::countNonZero(out.Mat().reshape(1) != 255), 0);
  // Too small for any counted pixel (scan stays -1): vectors keep their direction.
  ConstantFlow(8, 8, 0.5f, 0.0f, u, v);
  // At 8 x 8 the counted range 10 <= x <= -2 is empty, and max_motion 0 is not > 0, so the scan
  // runs and radius 1 follows.
  ColorCodeFlow(u, v, out, 0.0f);
  ExpectBgr(PixelOf(out, 4, 4), {127, 127, 255});
  // Radius 1 gives lightness 1/3, as the (1, 0) over radius 2 case of HslSectorsAndWrap does,
  // where blue is 85.
  ColorCodeFlowHsl(u, v, out, -1.0f);  // L = 0.5 / 1 * 2 / 3
  EXPECT_NE(PixelOf(out, 4, 4).b, 0);
}

TEST(ColorCodeFlowTest, VerbosePrintsTheScanAndColoursAlike) {
  ImageF u, v;
  // Counted pixels are 10..14 in x and y; (11, 11) has length sqrt(9 + 16) = 5, the maximum, and
  // the remaining counted v are 0, hence v from -4 to 0. The scan is printed although radius 2 is
  // given.
  ConstantFlow(24, 24, 0.0f, 0.0f, u, v);
  *u.PixelPtr(11, 11) = 3.0f;
  *v.PixelPtr(11, 11) = -4.0f;
  *u.PixelPtr(12, 12) = -1.0f;
  *u.PixelPtr(2, 2) = 100.0f;  // margin: not in the summary
  ImageB plain, verbose;
  ColorCodeFlow(u, v, plain, 2.0f);
  testing::internal::CaptureStdout();
  ColorCodeFlowVerbose(u, v, verbose, 2.0f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "max motion: 5.0000  motion range: u = -1.000 .. 3.000;  v = -4.000 .. 0.000\n");
  // Byte-for-byte equality shows the verbose copy of the wheel colours like the shared one.
  EXPECT_EQ(cv::countNonZero(plain.Mat().reshape(1) != verbose.Mat().reshape(1)), 0);
}

TEST(ColorCodeFlowTest, HslSectorsAndWrap) {
  struct Case {
    float fu, fv, radius;
    Bgr expected;
  } cases[] = {
      // Downwards, L = 4/9: hue 0, (Cm, 0, 0) with m = 0.
      {0.0f, 1.0f, 1.5f, {226, 0, 0}},
      // To the right: hue sector 4 (X, 0, Cm); L = 1/3, Cm = 2/3, X = 1/3, m = 0.
      {1.0f, 0.0f, 2.0f, {85, 0, 170}},
      // L = 2 lies beyond 1: Cm = -2, m = 3; 3 * 255 = 765 wraps to 253.
      {0.0f, 3.0f, 1.0f, {255, 253, 253}},
      // No motion: black.
      {0.0f, 0.0f, 1.0f, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fu << ", " << c.fv);
    ImageF u, v;
    // Every pixel is alike, so pixel (1, 1) stands for the whole output; the radius is given
    // because a 4 x 4 flow has no counted pixel.
    ConstantFlow(4, 4, c.fu, c.fv, u, v);
    ImageB out;
    ColorCodeFlowHsl(u, v, out, c.radius);
    ExpectBgr(PixelOf(out, 1, 1), c.expected);
  }
}

TEST(FlowMagnitudeImageTest, StretchesLengthsAndWritesZeroForConstantLength) {
  ImageF u(3, 1), v(3, 1);
  *u.PixelPtr(1, 0) = 0.6f;
  *v.PixelPtr(1, 0) = 0.8f;   // length 1
  *u.PixelPtr(2, 0) = -2.0f;  // length 2
  ImageB out(3, 1);
  FlowMagnitudeImage(u, v, out);
  // Lengths 0, 1 and 2 stretch over [0, 2]: 255 / 2 * 1 = 127.5 truncates to 127.
  EXPECT_EQ(out.PixelAt(0, 0), 0);
  EXPECT_EQ(out.PixelAt(1, 0), 127);
  EXPECT_EQ(out.PixelAt(2, 0), 255);

  ImageF cu, cv_;
  ConstantFlow(3, 2, 3.0f, 4.0f, cu, cv_);
  ImageB constant(3, 2);
  // Prefilled with 7 so the check shows the constant length 5 overwrote every pixel with 0.
  constant.Mat().setTo(7);
  FlowMagnitudeImage(cu, cv_, constant);
  EXPECT_EQ(cv::countNonZero(constant.Mat()), 0);
}

TEST(SaveMapAsPgmTest, WrapsToTheLowByte) {
  const TempFolder folder("stravelle_flow_color_");
  ASSERT_TRUE(folder.Created());
  ImageF first(3, 1), second(3, 1);
  *first.PixelPtr(0, 0) = -1.0f;
  *first.PixelPtr(1, 0) = 1.0f;
  *first.PixelPtr(2, 0) = std::numeric_limits<float>::quiet_NaN();
  second.Mat().setTo(2.0f);
  const std::string name = folder.Path("map");
  // map 0 selects first; with scale -16, -1 becomes 16 + 0.5, truncated to 16.
  ASSERT_TRUE(SaveMapAsPgm(first, second, name, 0, -16, 0));
  cv::Mat saved = cv::imread(name + ".pgm", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(saved.type(), CV_8UC1);
  EXPECT_EQ(saved.at<uint8_t>(0, 0), 16);
  EXPECT_EQ(saved.at<uint8_t>(0, 1), 241);  // -15.5 -> -15 -> low byte 241
  EXPECT_EQ(saved.at<uint8_t>(0, 2), 0);

  ASSERT_TRUE(SaveMapAsPgm(first, second, name, 1, 3, 1));  // (2 + 1) * 3 + 0.5
  saved = cv::imread(name + ".pgm", cv::IMREAD_UNCHANGED);
  EXPECT_EQ(saved.at<uint8_t>(0, 1), 9);

  testing::internal::CaptureStderr();
  // The subfolder was never created, so the file cannot be opened.
  EXPECT_FALSE(SaveMapAsPgm(first, second, folder.Path("missing/map"), 0, 1, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SaveMapAsPgm: could not write " + folder.Path("missing/map") + ".pgm\n");
}

}  // namespace
