// Debug windows for inspecting intermediate pictures and one-call viewers. Montages and drawing,
// which need no window, are in debug_drawing.h.
//
// Windows follow the process-wide interaction setting (foundation/interaction.h): while
// DebugWindowsEnabled() is false no GUI call (namedWindow, imshow, waitKey, setMouseCallback,
// destroyWindow) is made at all, so tests and headless runs never touch a display or wait for a
// key. A DebugWindow destroys only a window it created itself, and its destructor never throws.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <string>

#include "foundation/image.h"

// Delay in milliseconds that a show call hands to the key wait: seconds * 1000 rounded to the
// nearest integer; 0 (also for negative or NaN seconds) waits until a key is pressed.
int DebugWaitDelayMs(float seconds);

// A named on-screen window.
//   mode 0: enabled. The window is created at construction (size follows the image) when debug
//           windows are on; every show call displays and waits.
//   any other mode (1 in use): disabled. No window is created and show calls do nothing.
// The position and size are stored only; they are never applied.
class DebugWindow {
 public:
  // A null name becomes "untitled N", N counting unnamed windows from 0 over the process. Longer
  // names are cut to 127 characters.
  DebugWindow(const char* name, int mode, int x, int y, int width, int height);
  // Destroys the window if this object created it. Never throws.
  ~DebugWindow();
  DebugWindow(const DebugWindow&) = delete;
  DebugWindow& operator=(const DebugWindow&) = delete;

  // True when show calls display: mode 0 and the window was created (windows were on).
  bool IsEnabled() const;

  // Shows the picture and waits DebugWaitDelayMs(seconds) (0: until a key is pressed).
  template <typename T>
  void Show(const Image<T>& image, float seconds) {
    ShowPicture(image.Empty() ? cv::Mat() : image.Mat(), nullptr, nullptr, seconds);
  }
  // As Show, with `callback` (receiving `user_data`) installed between showing and waiting.
  template <typename T>
  void ShowWithMouseCallback(const Image<T>& image, cv::MouseCallback callback, void* user_data,
                             float seconds) {
    ShowPicture(image.Empty() ? cv::Mat() : image.Mat(), callback, user_data, seconds);
  }

  const char* Name() const { return name_; }
  int Mode() const { return mode_; }
  int X() const { return x_; }
  int Y() const { return y_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  void ShowPicture(const cv::Mat& picture, cv::MouseCallback callback, void* user_data,
                   float seconds);

  char name_[128];
  int x_, y_, width_, height_;
  int mode_;
  bool created_ = false;
};

// One-call viewers: each opens the window "show" (mode 0, at 50, 50, 1024 x 768), shows its
// picture, waits for a key press and destroys the window; with windows off they show nothing.
// The pictures are built in either case, so console output does not depend on the display.
void ShowImage(const ImageB& image);
void ShowImageAlt(const ImageB& image);
// Converts to bytes with FloatToByteScaled(image, bytes, scale) (same size and channels) first.
void ShowFloatImage(const ImageF& image, float scale);
// The same through FloatToByteScaledAlt.
void ShowFloatImageAlt(const ImageF& image, float scale);
// Colour-codes (u, v) with ColorCodeFlowVerbose (which prints its motion summary) and shows it
// with PrintFlowAtClick reading out the flow under a left click.
void ShowColorCodedFlow(const ImageF& u, const ImageF& v, float maxMotion);
// As ShowColorCodedFlow without the mouse read-out, with every pixel whose mask > 0.5 black.
void ShowColorCodedFlowMasked(const ImageF& u, const ImageF& v, const ImageF& mask,
                              float maxMotion);

// Mouse handler: user_data points to a std::vector<ImageF> holding u at 0 and v at 1. On a left
// button press (event 1) inside the flow it prints
// "x=%3d y=%3d : u=% 2.2f v=% 2.2f\n" with x, y, u(x, y), v(x, y); anything else does nothing.
void PrintFlowAtClick(int event, int x, int y, int flags, void* user_data);

// Montages and drawing, still reached through this header by their callers.
#include "foundation/debug_drawing.h"  // IWYU pragma: export
