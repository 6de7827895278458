#include "foundation/debug_display.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/flow_color.h"
#include "foundation/interaction.h"
#include "foundation/sampling.h"

namespace {

constexpr double kQuarterPi = 0.7853981633974483;

// Left button pressed, as the GUI module numbers mouse events.
constexpr int kLeftButtonDown = cv::EVENT_LBUTTONDOWN;
static_assert(kLeftButtonDown == 1, "the read-out reacts to mouse event 1");

// Arrow ends beyond this magnitude are not drawn: every coordinate derived from them must stay
// far inside the int range.
constexpr float kMaxArrowCoordinate = 1073741824.0f;  // 2^30

// Numbers the windows constructed without a name.
std::atomic<int> g_untitled_windows{0};

// Shows `picture` in a fresh "show" window until a key is pressed, with an optional mouse
// handler; the window is gone on return. With windows off nothing is shown.
void ShowInViewer(const ImageB& picture, cv::MouseCallback callback, void* user_data) {
  DebugWindow window("show", 0, 50, 50, 1024, 768);
  if (!window.IsEnabled()) return;
  if (callback != nullptr) {
    window.ShowWithMouseCallback(picture, callback, user_data, 0.0f);
  } else {
    window.Show(picture, 0.0f);
  }
}

using FloatToBytes = void (*)(const ImageF&, ImageB&, float);

void ShowFloatImageWith(const ImageF& image, float scale, FloatToBytes convert) {
  ImageB bytes(image.Width(), image.Height(), image.Channels());
  if (!image.Empty()) convert(image, bytes, scale);
  ShowInViewer(bytes, nullptr, nullptr);
}

// The 3-channel colour coding shown by the flow viewers.
ImageB ColourCodedPicture(const ImageF& u, const ImageF& v, float maxMotion) {
  ImageB picture(u.Width(), u.Height(), 3);
  ColorCodeFlowVerbose(u, v, picture, maxMotion);
  return picture;
}

// Copies `src` into `dst` with its top-left corner at (x, y); a source of another channel count
// is not copied.
void PasteAt(const ImageB& src, const ImageB& dst, int x, int y) {
  if (src.Empty() || src.Channels() != dst.Channels()) return;
  src.Mat().copyTo(dst.Mat()(cv::Rect(x, y, src.Width(), src.Height())));
}

bool ArrowEndInRange(float coordinate) {
  return std::fabs(coordinate) < kMaxArrowCoordinate;  // false for NaN and infinities
}

}  // namespace

int DebugWaitDelayMs(float seconds) {
  const double ms = std::round(static_cast<double>(seconds) * 1000.0);
  if (!(ms >= 0.0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(ms);
}

DebugWindow::DebugWindow(const char* name, int mode, int x, int y, int width, int height)
    : x_(x), y_(y), width_(width), height_(height), mode_(mode) {
  if (name == nullptr) {
    std::snprintf(name_, sizeof(name_), "untitled %d", g_untitled_windows.fetch_add(1));
  } else {
    std::snprintf(name_, sizeof(name_), "%s", name);
  }
  if (mode_ == 0 && DebugWindowsEnabled()) {
    cv::namedWindow(name_, cv::WINDOW_AUTOSIZE);
    created_ = true;
  }
}

DebugWindow::~DebugWindow() {
  if (!created_) return;
  try {
    cv::destroyWindow(name_);
  } catch (...) {
    // A window the user already closed, or a GUI module that went away: nothing to undo.
  }
}

bool DebugWindow::IsEnabled() const { return mode_ == 0 && created_; }

void DebugWindow::ShowPicture(const cv::Mat& picture, cv::MouseCallback callback, void* user_data,
                              float seconds) {
  if (!IsEnabled() || !DebugWindowsEnabled() || picture.empty()) return;
  cv::imshow(name_, picture);
  if (callback != nullptr) cv::setMouseCallback(name_, callback, user_data);
  cv::waitKey(DebugWaitDelayMs(seconds));
}

void ShowImage(const ImageB& image) { ShowInViewer(image, nullptr, nullptr); }

void ShowImageAlt(const ImageB& image) { ShowInViewer(image, nullptr, nullptr); }

void ShowFloatImage(const ImageF& image, float scale) {
  ShowFloatImageWith(image, scale, FloatToByteScaled);
}

void ShowFloatImageAlt(const ImageF& image, float scale) {
  ShowFloatImageWith(image, scale, FloatToByteScaledAlt);
}

void ShowColorCodedFlow(const ImageF& u, const ImageF& v, float maxMotion) {
  const ImageB picture = ColourCodedPicture(u, v, maxMotion);
  std::vector<ImageF> flow = {u, v};
  ShowInViewer(picture, PrintFlowAtClick, &flow);
}

void ShowColorCodedFlowMasked(const ImageF& u, const ImageF& v, const ImageF& mask,
                              float maxMotion) {
  const ImageB picture = ColourCodedPicture(u, v, maxMotion);
  for (int y = 0; y < picture.Height(); ++y) {
    const float* mask_row = mask.Row(y);
    uint8_t* out = picture.Row(y);
    for (int x = 0; x < picture.Width(); ++x) {
      if (mask_row[x] > 0.5f) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = 0;
    }
  }
  ShowInViewer(picture, nullptr, nullptr);
}

void PrintFlowAtClick(int event, int x, int y, int /*flags*/, void* user_data) {
  if (event != kLeftButtonDown || user_data == nullptr) return;
  const auto& flow = *static_cast<const std::vector<ImageF>*>(user_data);
  if (flow.size() < 2) return;
  const ImageF& u = flow[0];
  const ImageF& v = flow[1];
  // The GUI reports positions outside the picture while the button is held across its border.
  if (x < 0 || y < 0 || x >= std::min(u.Width(), v.Width()) ||
      y >= std::min(u.Height(), v.Height())) {
    return;
  }
  std::printf("x=%3d y=%3d : u=% 2.2f v=% 2.2f\n", x, y, u.PixelAt(x, y), v.PixelAt(x, y));
  std::fflush(stdout);
}

ImageB ComposeSideBySide(const ImageB& a, const ImageB& b) {
  ImageB out(a.Width() + b.Width(), std::max(a.Height(), b.Height()), a.Channels());
  if (out.Empty()) return out;
  out.Mat().setTo(cv::Scalar::all(255));
  PasteAt(a, out, 0, 0);
  PasteAt(b, out, a.Width(), 0);
  return out;
}

ImageB ComposeStacked(const ImageB& a, const ImageB& b) {
  ImageB out(std::max(a.Width(), b.Width()), a.Height() + b.Height(), a.Channels());
  if (out.Empty()) return out;
  PasteAt(a, out, 0, 0);
  PasteAt(b, out, 0, a.Height());
  return out;
}

template <typename T>
void DrawRectangle(const Image<T>& image, int x, int y, int w, int h, const cv::Scalar& colour,
                   int thickness) {
  cv::rectangle(image.Mat(), cv::Point(x, y), cv::Point(x + w - 1, y + h - 1), colour, thickness,
                cv::LINE_8);
}

template <typename T>
void DrawLine(const Image<T>& image, int x1, int y1, int x2, int y2, const cv::Scalar& colour,
              int thickness) {
  cv::line(image.Mat(), cv::Point(x1, y1), cv::Point(x2, y2), colour, thickness, cv::LINE_8);
}

template <typename T>
void DrawArrow(const Image<T>& image, int x1, int y1, int x2, int y2, const cv::Scalar& colour,
               int thickness) {
  // Direction from the tip back to the start; the tip is recomputed from it and truncated.
  const double dx = static_cast<double>(x1) - x2;
  const double dy = static_cast<double>(y1) - y2;
  const double angle = std::atan2(dy, dx);
  const double length = std::sqrt(dx * dx + dy * dy);
  const int tx = static_cast<int>(x1 - std::cos(angle) * length);
  const int ty = static_cast<int>(y1 - std::sin(angle) * length);
  DrawLine(image, x1, y1, tx, ty, colour, thickness);
  const float head = static_cast<float>(std::min(length, 5.0));
  for (const double side : {angle + kQuarterPi, angle - kQuarterPi}) {
    const int hx = static_cast<int>(std::cos(side) * head + tx);
    const int hy = static_cast<int>(std::sin(side) * head + ty);
    DrawLine(image, hx, hy, tx, ty, colour, thickness);
  }
}

template <typename T>
void DrawEllipse(const Image<T>& image, int x, int y, int w, int h, const cv::Scalar& colour,
                 double angle, int thickness) {
  cv::ellipse(image.Mat(), cv::Point(x + w / 2, y + h / 2), cv::Size(w, h), angle, 0.0, 360.0,
              colour, thickness, cv::LINE_AA);
}

template <typename T>
void DrawPoint(const Image<T>& image, int x, int y, const cv::Scalar& colour) {
  DrawRectangle(image, x, y, 2, 2, colour, 1);
}

template <typename T>
void DrawText(const Image<T>& image, const std::string& text, int x, int y,
              const cv::Scalar& colour, double scale, int thickness) {
  cv::putText(image.Mat(), text, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale, colour,
              thickness, cv::LINE_8);
}

void DrawFlowArrows(const ImageF& u, const ImageF& v, const ImageB& canvas, int step, float scale) {
  if (step < 1) return;
  const int w = std::min({canvas.Width(), u.Width(), v.Width()});
  const int h = std::min({canvas.Height(), u.Height(), v.Height()});
  const cv::Scalar black(0, 0, 0, 0);
  for (int y = 0; y < h; y += step) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    for (int x = 0; x < w; x += step) {
      const float end_x = x + scale * u_row[x];
      const float end_y = y + scale * v_row[x];
      if (!ArrowEndInRange(end_x) || !ArrowEndInRange(end_y)) continue;
      DrawArrow(canvas, x, y, static_cast<int>(end_x), static_cast<int>(end_y), black, 1);
    }
  }
}

#define STRAVELLE_INSTANTIATE_DRAWING(T)                                                           \
  template void DrawRectangle(const Image<T>&, int, int, int, int, const cv::Scalar&, int);        \
  template void DrawLine(const Image<T>&, int, int, int, int, const cv::Scalar&, int);             \
  template void DrawArrow(const Image<T>&, int, int, int, int, const cv::Scalar&, int);            \
  template void DrawEllipse(const Image<T>&, int, int, int, int, const cv::Scalar&, double, int);  \
  template void DrawPoint(const Image<T>&, int, int, const cv::Scalar&);                           \
  template void DrawText(const Image<T>&, const std::string&, int, int, const cv::Scalar&, double, \
                         int);

STRAVELLE_INSTANTIATE_DRAWING(float)
STRAVELLE_INSTANTIATE_DRAWING(uint8_t)
STRAVELLE_INSTANTIATE_DRAWING(int32_t)
STRAVELLE_INSTANTIATE_DRAWING(int16_t)
STRAVELLE_INSTANTIATE_DRAWING(double)

#undef STRAVELLE_INSTANTIATE_DRAWING
