// The frame pair of the fusion move's tests and of its timings (bench/move_timings.cpp): two
// crops of one smooth texture, one moved by a known translation, with the level's channel set.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "foundation/image.h"
#include "testing/fixtures.h"
#include "variational/level_setup.h"

// A smooth random texture (fixed seed), stretched to the range 10 .. 245.
inline cv::Mat Texture(int tw, int th, int channels, uint64_t seed) {
  cv::Mat texture = RandomTextureMat(tw, th, channels, seed);
  cv::normalize(texture, texture, 10, 245, cv::NORM_MINMAX);
  return texture;
}

inline ImageB Crop(const cv::Mat& texture, int x0, int y0, int w, int h) {
  ImageB frame;
  frame.Attach(texture(cv::Rect(x0, y0, w, h)).clone());
  return frame;
}

// Two frames cut from one texture with frame2(x + dx, y + dy) = frame1(x, y): the translation
// (dx, dy) is the true flow wherever its target stays inside the frame. The level's channel set
// is prepared as the estimator prepares it.
struct ShiftedPair {
  ShiftedPair(int w, int h, int dx, int dy, int channels = 3, uint64_t seed = 11) : w(w), h(h) {
    const int m = 8;
    const cv::Mat texture = Texture(w + 2 * m, h + 2 * m, channels, seed);
    frame1 = Crop(texture, m, m, w, h);
    frame2 = Crop(texture, m - dx, m - dy, w, h);
    SolverParams params;
    DataTermRecord record;
    ready = SetUpLevelTerms(frame1, frame2, 0.1, 0.1, 0.01, 0, params, set, record);
  }
  int w, h;
  bool ready = false;  // the channel set was prepared
  ImageB frame1, frame2;
  DerivativeSet set;
};
