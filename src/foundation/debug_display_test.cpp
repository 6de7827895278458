#include "foundation/debug_display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "foundation/interaction.h"

namespace {

const cv::Scalar kWhite(255, 255, 255, 255);
const cv::Scalar kBlack(0, 0, 0, 0);

ImageB Blank(int w, int h, int channels = 1) { return ImageB(w, h, channels); }

ImageF Constant(int w, int h, float value) {
  ImageF image(w, h);
  image.Mat().setTo(value);
  return image;
}

// Positions of the non-zero pixels of a one-channel picture.
std::vector<cv::Point> Marked(const ImageB& image) {
  std::vector<cv::Point> points;
  cv::findNonZero(image.Mat(), points);
  return points;
}

// Any GUI call made without a display ends the process (the GUI module aborts or throws), so
// each of these runs in a child process with the display removed and must exit normally.
void RemoveDisplay() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
}

// Runs every window and viewer call with windows off, then exits normally.
void ShowEverythingAndExit() {
  RemoveDisplay();
  const ImageF u = Constant(24, 24, 1.0f);
  const ImageF v = Constant(24, 24, -2.0f);
  const ImageF mask = Constant(24, 24, 1.0f);
  {
    DebugWindow enabled("enabled", 0, 0, 0, 10, 10);
    DebugWindow disabled("disabled", 1, 0, 0, 10, 10);
    if (enabled.IsEnabled() || disabled.IsEnabled()) std::exit(3);
    enabled.Show(Blank(4, 4), 0.0f);
    disabled.Show(Blank(4, 4), 0.0f);
    enabled.ShowWithMouseCallback(u, PrintFlowAtClick, nullptr, 0.0f);
  }
  ShowImage(Blank(4, 4));
  ShowImageAlt(Blank(4, 4));
  ShowFloatImage(u, 10.0f);
  ShowFloatImageAlt(u, 10.0f);
  ShowColorCodedFlow(u, v, -1.0f);
  ShowColorCodedFlowMasked(u, v, mask, 4.0f);
  std::exit(0);
}

// With windows on, a disabled window shows nothing and waits for nothing, and its destruction
// neither throws nor aborts (the GUI module throws when asked to destroy a window it does not
// know, and without a display any real GUI call ends the process).
void UseDisabledWindowAndExit() {
  RemoveDisplay();
  SetDebugWindowsEnabled(true);
  {
    DebugWindow window("disabled", 1, 0, 0, 10, 10);
    if (window.IsEnabled()) std::exit(3);
    window.Show(Blank(4, 4), 0.0f);  // would wait for a key if it showed
  }
  std::exit(0);
}

TEST(DebugDisplayDeathTest, WithWindowsOffNothingTouchesTheGui) {
  ASSERT_FALSE(DebugWindowsEnabled());
  EXPECT_EXIT(ShowEverythingAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(DebugDisplayDeathTest, DisabledWindowNeverCallsTheGuiEvenWithWindowsOn) {
  EXPECT_EXIT(UseDisabledWindowAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(DebugWindowTest, NamesAndStoredFields) {
  DebugWindow first(nullptr, 1, 1, 2, 3, 4);
  DebugWindow second(nullptr, 1, 0, 0, 0, 0);
  int n = -1;
  ASSERT_EQ(std::sscanf(first.Name(), "untitled %d", &n), 1);
  EXPECT_EQ(second.Name(), "untitled " + std::to_string(n + 1));
  EXPECT_EQ(first.X(), 1);
  EXPECT_EQ(first.Y(), 2);
  EXPECT_EQ(first.Width(), 3);
  EXPECT_EQ(first.Height(), 4);
  EXPECT_EQ(first.Mode(), 1);

  const std::string long_name(300, 'w');
  DebugWindow cut(long_name.c_str(), 1, 0, 0, 0, 0);
  EXPECT_EQ(std::string(cut.Name()), long_name.substr(0, 127));
}

TEST(DebugWindowTest, WaitDelayRoundsSecondsToMilliseconds) {
  const struct {
    float seconds;
    int ms;
  } cases[] = {{0.25f, 250},
               {0.0f, 0},
               {0.0015f, 2},
               {0.0004f, 0},
               {-1.0f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {1e20f, std::numeric_limits<int>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(DebugWaitDelayMs(c.seconds), c.ms);
  }
}

TEST(DebugDisplayTest, PrintFlowAtClickPrintsOnlyLeftClicksInsideTheFlow) {
  ImageF u(4, 3), v(4, 3);
  u.Mat().at<float>(1, 2) = 1.5f;
  v.Mat().at<float>(1, 2) = -2.25f;
  std::vector<ImageF> flow = {u, v};
  const struct {
    int event, x, y;
    void* data;
    const char* printed;
  } cases[] = {
      {1, 2, 1, &flow, "x=  2 y=  1 : u= 1.50 v=-2.25\n"},
      {0, 2, 1, &flow, ""},  // mouse move
      {4, 2, 1, &flow, ""},  // left button released
      {1, 4, 1, &flow, ""},  // right of the picture
      {1, 2, 3, &flow, ""},  // below it
      {1, -1, 0, &flow, ""},
      {1, 0, 0, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    testing::internal::CaptureStdout();
    PrintFlowAtClick(c.event, c.x, c.y, 0, c.data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
}

TEST(DrawingTest, RectanglesAndPoints) {
  ImageB single = Blank(20, 20);
  DrawRectangle(single, 10, 10, 1, 1, kWhite, 1);
  EXPECT_EQ(Marked(single), std::vector<cv::Point>{cv::Point(10, 10)});

  // A 4 x 3 outline covers its ten border pixels and leaves the inside empty.
  ImageB outline = Blank(20, 20);
  DrawRectangle(outline, 2, 3, 4, 3, kWhite, 1);
  EXPECT_EQ(Marked(outline).size(), 10u);
  EXPECT_EQ(cv::countNonZero(outline.Mat()(cv::Rect(2, 3, 4, 3))), 10);
  EXPECT_EQ(outline.Mat().at<uint8_t>(4, 3), 0);

  ImageF point(20, 20);
  DrawPoint(point, 5, 6, cv::Scalar(2.5));
  EXPECT_EQ(cv::countNonZero(point.Mat()), 4);
  EXPECT_EQ(cv::countNonZero(point.Mat()(cv::Rect(5, 6, 2, 2)) == 2.5f), 4);
}

TEST(DrawingTest, LineWritesItsPixelsInTheGivenColour) {
  ImageB canvas = Blank(10, 6, 3);
  DrawLine(canvas, 1, 2, 7, 2, cv::Scalar(10, 20, 30), 1);
  for (int x = 0; x < 10; ++x) {
    const cv::Vec3b expected = (x >= 1 && x <= 7) ? cv::Vec3b(10, 20, 30) : cv::Vec3b(0, 0, 0);
    EXPECT_EQ(canvas.Mat().at<cv::Vec3b>(2, x), expected) << x;
  }
  EXPECT_EQ(cv::countNonZero(canvas.Mat().reshape(1)), 7 * 3);
}

TEST(DrawingTest, ArrowHeadStrokesAreTruncatedAndAtMostFiveLong) {
  const struct {
    cv::Point from, to, head_a, head_b;
  } cases[] = {
      // Rightwards: head strokes from about (6.46, +-3.54), truncated toward zero.
      {{0, 0}, {10, 0}, {6, 3}, {6, -3}},
      // Leftwards.
      {{10, 0}, {0, 0}, {3, 3}, {3, -3}},
      // Shorter than the head: the head length is the arrow's, 2; truncation toward zero makes
      // the strokes start at x = 6.41 -> 6 and x = 3.59 -> 3.
      {{5, 10}, {5, 12}, {6, 10}, {3, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    ImageB canvas = Blank(20, 20);
    DrawArrow(canvas, c.from.x, c.from.y, c.to.x, c.to.y, kWhite, 1);
    cv::Mat expected = cv::Mat::zeros(20, 20, CV_8U);
    cv::line(expected, c.from, c.to, 255, 1, cv::LINE_8);
    cv::line(expected, c.head_a, c.to, 255, 1, cv::LINE_8);
    cv::line(expected, c.head_b, c.to, 255, 1, cv::LINE_8);
    EXPECT_EQ(cv::countNonZero(canvas.Mat() != expected), 0);
  }
  ImageB dot = Blank(20, 20);
  DrawArrow(dot, 7, 8, 7, 8, kWhite, 1);
  EXPECT_EQ(Marked(dot), std::vector<cv::Point>{cv::Point(7, 8)});
}

TEST(DrawingTest, EllipseIsCentredOnTheBoxWithItsSidesAsHalfAxes) {
  ImageB canvas = Blank(40, 40);
  DrawEllipse(canvas, 10, 10, 6, 4, kWhite, 0.0, 1);
  const cv::Rect box = cv::boundingRect(Marked(canvas));
  // Centre (13, 12), half-axes 6 and 4: x in 7..19, y in 8..16 (anti-aliased edges may add one).
  EXPECT_NEAR(box.x, 7, 1);
  EXPECT_NEAR(box.x + box.width - 1, 19, 1);
  EXPECT_NEAR(box.y, 8, 1);
  EXPECT_NEAR(box.y + box.height - 1, 16, 1);
  EXPECT_EQ(canvas.Mat().at<uint8_t>(12, 13), 0);  // outline only
}

TEST(DrawingTest, TextSitsOnItsBaseline) {
  ImageB canvas = Blank(100, 40);
  DrawText(canvas, "TH", 10, 30, kWhite, 1.0, 1);
  const std::vector<cv::Point> marked = Marked(canvas);
  ASSERT_FALSE(marked.empty());
  const cv::Rect box = cv::boundingRect(marked);
  EXPECT_GE(box.x, 10);
  EXPECT_LE(box.y + box.height - 1, 30);  // no descenders below the baseline
  EXPECT_GE(box.y + box.height - 1, 28);
}

TEST(DrawingTest, FlowArrowsSampleEveryStepAndSkipNonFiniteVectors) {
  ImageF u = Constant(20, 20, 2.0f), v = Constant(20, 20, 0.5f);
  u.Mat().at<float>(10, 10) = std::numeric_limits<float>::quiet_NaN();
  v.Mat().at<float>(0, 10) = std::numeric_limits<float>::infinity();
  ImageB canvas = Blank(20, 20);
  canvas.Mat().setTo(255);
  DrawFlowArrows(u, v, canvas, 10, 3.0f);

  // Arrows (x, y) -> (x + 6, (int)(y + 1.5)) at (0, 0) and (0, 10) only.
  ImageB expected = Blank(20, 20);
  expected.Mat().setTo(255);
  DrawArrow(expected, 0, 0, 6, 1, kBlack, 1);
  DrawArrow(expected, 0, 10, 6, 11, kBlack, 1);
  EXPECT_EQ(cv::countNonZero(canvas.Mat() != expected.Mat()), 0);
  EXPECT_EQ(canvas.Mat().at<uint8_t>(11, 6), 0);

  ImageB untouched = Blank(20, 20);
  DrawFlowArrows(u, v, untouched, 0, 3.0f);
  EXPECT_EQ(cv::countNonZero(untouched.Mat()), 0);
}

TEST(MontageTest, SideBySideFillsWhiteAndStackedFillsBlack) {
  ImageB a = Blank(4, 2, 3), b = Blank(3, 5, 3);
  a.Mat().setTo(cv::Scalar(1, 2, 3));
  b.Mat().setTo(cv::Scalar(7, 8, 9));

  const ImageB side = ComposeSideBySide(a, b);
  ASSERT_EQ(side.Width(), 7);
  ASSERT_EQ(side.Height(), 5);
  ASSERT_EQ(side.Channels(), 3);
  const cv::Mat& s = side.Mat();
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      const cv::Vec3b expected =
          x >= 4 ? cv::Vec3b(7, 8, 9) : (y < 2 ? cv::Vec3b(1, 2, 3) : cv::Vec3b(255, 255, 255));
      EXPECT_EQ(s.at<cv::Vec3b>(y, x), expected) << x << "," << y;
    }
  }

  EXPECT_EQ(side.RoiMat().size(), cv::Size(7, 5));  // the region used for the copies is cleared

  const ImageB stacked = ComposeStacked(a, b);
  ASSERT_EQ(stacked.Width(), 4);
  ASSERT_EQ(stacked.Height(), 7);
  const cv::Mat& t = stacked.Mat();
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 4; ++x) {
      const cv::Vec3b expected =
          y < 2 ? cv::Vec3b(1, 2, 3) : (x < 3 ? cv::Vec3b(7, 8, 9) : cv::Vec3b(0, 0, 0));
      EXPECT_EQ(t.at<cv::Vec3b>(y, x), expected) << x << "," << y;
    }
  }
  EXPECT_EQ(stacked.RoiMat().size(), cv::Size(4, 7));
}

}  // namespace
