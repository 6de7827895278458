#include "foundation/debug_display.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "foundation/flow_color.h"
#include "foundation/interaction.h"
#include "foundation/sampling.h"

namespace {

// Left button pressed, as the GUI module numbers mouse events.
constexpr int kLeftButtonDown = cv::EVENT_LBUTTONDOWN;
static_assert(kLeftButtonDown == 1, "the read-out reacts to mouse event 1");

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
