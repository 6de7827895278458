/*
 * Builds debug montages by pasting two byte pictures into a new picture, and draws rectangles,
 * lines, arrows, ellipses, points and text onto an Image's cv::Mat with OpenCV calls.
 * DrawFlowArrows samples a flow field and hands each vector to DrawArrow, which draws a shaft and
 * two head strokes through DrawLine. The drawing templates are defined here and explicitly
 * instantiated at the end for five element types.
 */
#include "foundation/debug_drawing.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace {

constexpr double kQuarterPi = 0.7853981633974483;

// Arrow ends beyond this magnitude are not drawn: every coordinate derived from them must stay
// far inside the int range.
constexpr float kMaxArrowCoordinate = 1073741824.0f;  // 2^30

// Copies `src` into `dst` with its top-left corner at (x, y): a linear resize between two
// regions of one size, which is an exact copy, into dst's region of interest, cleared afterwards.
// A source of another channel count is not copied.
void PasteAt(const ImageB& src, ImageB& dst, int x, int y) {
  if (src.Empty() || src.Channels() != dst.Channels()) return;
  // The region has src's size, so the resize below makes no scaling and writes every pixel of it;
  // ResetRoi afterwards is needed so that later calls on dst see the whole picture again.
  dst.SetRoi(x, y, src.Width(), src.Height());
  cv::Mat region = dst.RoiMat();
  cv::resize(src.Mat(), region, region.size(), 0, 0, cv::INTER_LINEAR);
  dst.ResetRoi();
}

bool ArrowEndInRange(float coordinate) {
  return std::fabs(coordinate) < kMaxArrowCoordinate;  // false for NaN and infinities
}

}  // namespace

ImageB ComposeSideBySide(const ImageB& a, const ImageB& b) {
  ImageB out(a.Width() + b.Width(), std::max(a.Height(), b.Height()), a.Channels());
  // An empty result is returned before any fill or paste.
  if (out.Empty()) return out;
  // White background, left visible below the shorter of the two pictures.
  out.Mat().setTo(cv::Scalar::all(255));
  PasteAt(a, out, 0, 0);
  // b starts right after a's columns: for a 40 pixels wide, b's left edge is at x = 40.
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
  // The far corner is inclusive, so w = 3 at x = 10 covers columns 10 to 12.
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
  // Example: from (0, 0) to (10, 0) gives dx = -10, angle = pi and length 10, so the tip is (10,
  // 0) once a tiny y of about -1e-15 is truncated.
  const int tx = static_cast<int>(x1 - std::cos(angle) * length);
  const int ty = static_cast<int>(y1 - std::sin(angle) * length);
  DrawLine(image, x1, y1, tx, ty, colour, thickness);
  // Arrows shorter than 5 pixels get head strokes as long as the whole shaft.
  const float head = static_cast<float>(std::min(length, 5.0));
  // The head strokes sit at the shaft's angle plus and minus 45 degrees, on the start's side of
  // the tip; in the example head = 5, and truncation toward zero puts their outer ends at (6, -3)
  // and (6, 3).
  for (const double side : {angle + kQuarterPi, angle - kQuarterPi}) {
    const int hx = static_cast<int>(std::cos(side) * head + tx);
    const int hy = static_cast<int>(std::sin(side) * head + ty);
    DrawLine(image, hx, hy, tx, ty, colour, thickness);
  }
}

template <typename T>
void DrawEllipse(const Image<T>& image, int x, int y, int w, int h, const cv::Scalar& colour,
                 double angle, int thickness) {
  // cv::Size gives half-axes here, so the ellipse spans 2w by 2h around the centre.
  cv::ellipse(image.Mat(), cv::Point(x + w / 2, y + h / 2), cv::Size(w, h), angle, 0.0, 360.0,
              colour, thickness, cv::LINE_AA);
}

template <typename T>
void DrawPoint(const Image<T>& image, int x, int y, const cv::Scalar& colour) {
  // A 2 x 2 outline at thickness 1 covers (x, y) to (x + 1, y + 1).
  DrawRectangle(image, x, y, 2, 2, colour, 1);
}

template <typename T>
void DrawText(const Image<T>& image, const std::string& text, int x, int y,
              const cv::Scalar& colour, double scale, int thickness) {
  cv::putText(image.Mat(), text, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale, colour,
              thickness, cv::LINE_8);
}

void DrawFlowArrows(const ImageF& u, const ImageF& v, const ImageB& canvas, int step, float scale) {
  // A step of 0 would never advance the loops below, and a negative one would run backwards.
  if (step < 1) return;
  // Sampling stops at the smallest of the three sizes, so no row or column of u, v or canvas is
  // read past its end.
  const int w = std::min({canvas.Width(), u.Width(), v.Width()});
  const int h = std::min({canvas.Height(), u.Height(), v.Height()});
  const cv::Scalar black(0, 0, 0, 0);
  for (int y = 0; y < h; y += step) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    for (int x = 0; x < w; x += step) {
      const float end_x = x + scale * u_row[x];
      const float end_y = y + scale * v_row[x];
      // The range test comes before the float-to-int conversion below, which C++ leaves undefined
      // for values outside int's range, NaN included.
      if (!ArrowEndInRange(end_x) || !ArrowEndInRange(end_y)) continue;
      DrawArrow(canvas, x, y, static_cast<int>(end_x), static_cast<int>(end_y), black, 1);
    }
  }
}

// Explicit instantiation makes the template definitions of this file usable from other files for
// each listed element type.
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
