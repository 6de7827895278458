// Small synthetic pictures shared by the tests.
#pragma once

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <vector>

#include "foundation/image.h"

// One-channel float picture of w x h holding `value` everywhere.
inline ImageF FilledFloat(int w, int h, float value) {
  ImageF image(w, h, 1);
  image.Mat().setTo(value);
  return image;
}

// 8-bit picture of w x h with `channels` channels holding `value` everywhere.
inline ImageB FilledBytes(int w, int h, int channels, int value) {
  ImageB image(w, h, channels);
  image.Mat().setTo(cv::Scalar::all(value));
  return image;
}

// One-channel float picture from rows of values (all rows of equal length).
inline ImageF FloatImageFromRows(const std::vector<std::vector<float>>& rows) {
  ImageF image(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 1);
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x) image.Mat().at<float>(y, x) = rows[y][x];
  }
  return image;
}

// Uniform random 8-bit noise blurred by a Gaussian of `sigma` (replicated borders): a texture
// with structure at several scales. Fixed `seed`, so a test sees the same picture every run.
inline cv::Mat RandomTextureMat(int w, int h, int channels, uint64_t seed, double sigma = 1.5) {
  cv::Mat noise(h, w, CV_8UC(channels));
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat blurred;
  cv::GaussianBlur(noise, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
  return blurred;
}

inline ImageB RandomTexture(int w, int h, int channels, uint64_t seed, double sigma = 1.5) {
  ImageB image;
  image.Attach(RandomTextureMat(w, h, channels, seed, sigma));
  return image;
}
