// Montages and drawing for debug pictures, beside the debug windows (debug_display.h). They work
// on pictures alone and need no window. Colours are cv::Scalar in the picture's own channel order
// (B, G, R for colour pictures).
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "foundation/image.h"

// New picture (a.width + b.width) x max(a.height, b.height) with a's channel count, white, a at
// (0, 0) and b at (a.width, 0). b must have a's channel count.
ImageB ComposeSideBySide(const ImageB& a, const ImageB& b);
// New picture max(a.width, b.width) x (a.height + b.height) with a's channel count, black, a at
// (0, 0) and b at (0, a.height). b must have a's channel count.
ImageB ComposeStacked(const ImageB& a, const ImageB& b);

// Drawing on the whole picture (8-connected lines unless stated). Instantiated for every
// element type of Image.
// Outline from (x, y) to (x + w - 1, y + h - 1).
template <typename T>
void DrawRectangle(const Image<T>& image, int x, int y, int w, int h, const cv::Scalar& colour,
                   int thickness);
template <typename T>
void DrawLine(const Image<T>& image, int x1, int y1, int x2, int y2, const cv::Scalar& colour,
              int thickness);
// Shaft from (x1, y1) to the tip (x2, y2) and two head strokes of length min(length, 5) at
// +-45 degrees off the shaft, from their outer ends to the tip (coordinates truncated to int).
template <typename T>
void DrawArrow(const Image<T>& image, int x1, int y1, int x2, int y2, const cv::Scalar& colour,
               int thickness);
// Anti-aliased ellipse centred at (x + w / 2, y + h / 2) with half-axes w and h, rotated by
// `angle` degrees.
template <typename T>
void DrawEllipse(const Image<T>& image, int x, int y, int w, int h, const cv::Scalar& colour,
                 double angle, int thickness);
// 2 x 2 outline with its corner at (x, y).
template <typename T>
void DrawPoint(const Image<T>& image, int x, int y, const cv::Scalar& colour);
// Simplex Hershey font at `scale`, baseline starting at (x, y).
template <typename T>
void DrawText(const Image<T>& image, const std::string& text, int x, int y,
              const cv::Scalar& colour, double scale, int thickness);

// Black arrows of the flow sampled every `step` pixels over the canvas: from (x, y) to
// ((int)(x + scale * u), (int)(y + scale * v)). The samples cover the canvas (and never reach
// beyond the flow). An arrow whose end is not finite or lies beyond +-2^30 is skipped; a step
// below 1 draws nothing.
void DrawFlowArrows(const ImageF& u, const ImageF& v, const ImageB& canvas, int step, float scale);
