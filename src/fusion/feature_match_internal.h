// Helpers shared by the feature-match flow (feature_match_flow.cpp) and the tools beside it
// (feature_match_variants.cpp). Internal to the fusion folder: include it from nowhere else.
#pragma once

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/debug_display.h"
#include "foundation/image.h"
#include "kits/sift/sift.h"

namespace fusion_internal {

// Match lines: magenta in B, G, R order, thin, 8-connected.
inline cv::Scalar MatchColour() { return cv::Scalar(255, 0, 255, 0); }
// Line ends beyond this are not drawn (cvRound needs values an int can hold).
constexpr double kDrawLimit = 1e6;

inline bool IsFrame(const ImageB& image) {
  return !image.Empty() && image.Depth() == CV_8U && image.Width() > 0 && image.Height() > 0;
}

// Line from the feature in the upper frame to its match in the lower one (y shifted by offset).
inline void DrawMatchLine(cv::Mat& canvas, const SiftFeature& f, const SiftFeature& m, int offset) {
  const bool drawable = std::fabs(f.x) < kDrawLimit && std::fabs(f.y) < kDrawLimit &&
                        std::fabs(m.x) < kDrawLimit && std::fabs(m.y) < kDrawLimit;
  if (canvas.empty() || !drawable) return;
  cv::line(canvas, cv::Point(cvRound(f.x), cvRound(f.y)),
           cv::Point(cvRound(m.x), cvRound(m.y) + offset), MatchColour(), 1, cv::LINE_8, 0);
}

// Shows the stacked picture in "Matches" for a second (nothing when debug windows are off).
inline void ShowMatches(const cv::Mat& stacked) {
  if (stacked.empty()) return;
  ImageB picture;
  picture.Attach(stacked);
  DebugWindow window("Matches", 0, 0, 0, stacked.cols, stacked.rows);
  window.Show(picture, 1.0f);
}

}  // namespace fusion_internal
