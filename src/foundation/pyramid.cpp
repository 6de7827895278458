#include "foundation/pyramid.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <opencv2/imgproc.hpp>

int PyramidKernelSide(float sigma) {
  const int side = static_cast<int>(5.0 * sigma + 0.5) | 1;
  return std::max(side, 3);
}

ImagePyramid::ImagePyramid(const ImageB& source, float ratio, int min_width, int min_height,
                           int /*unused*/) {
  Levels.push_back(source);
  LevelCount = 1;
  // Written negated so that NaN is refused too.
  if (!(ratio > 1.0f)) {
    std::cerr << "ImagePyramid: ratio " << ratio
              << " does not shrink the levels (it must be above 1); only the source level is kept"
              << std::endl;
    return;
  }
  // A level needs at least one pixel per side; without this floor a minimum of 0 would keep
  // appending 0-sized levels forever.
  const int lowest_width = std::max(min_width, 1);
  const int lowest_height = std::max(min_height, 1);
  const float r = 1.0f / ratio;
  float sigma = 1.0f;
  cv::Mat blurred;
  while (true) {
    const ImageB& last = Levels.back();
    sigma *= ratio;
    // The products are formed in double; r < 1 for every ratio above 1, so each side shrinks by
    // at least one pixel and the loop ends.
    const int width = static_cast<int>(last.Width() * static_cast<double>(r));
    if (width < lowest_width) break;
    const int height = static_cast<int>(last.Height() * static_cast<double>(r));
    if (height < lowest_height) break;
    ImageB level(width, height, last.Channels());
    const int side = PyramidKernelSide(sigma);
    cv::GaussianBlur(source.Mat(), blurred, cv::Size(side, side), sigma, sigma,
                     cv::BORDER_REPLICATE);
    cv::resize(blurred, level.Mat(), level.Mat().size(), 0, 0, cv::INTER_LINEAR);
    Levels.push_back(level);
  }
  LevelCount = static_cast<int>(Levels.size());
}

ImageB ImagePyramid::Level(int i) const {
  if (i < 0 || i >= LevelCount) {
    std::cerr << "ImagePyramid: level " << i << " requested of a pyramid of " << LevelCount
              << " levels" << std::endl;
    std::exit(EXIT_FAILURE);
  }
  return Levels[i];
}

ImagePyramid BuildImagePyramid(const ImageB& source, float ratio, int min_width, int min_height,
                               int unused) {
  return ImagePyramid(source, ratio, min_width, min_height, unused);
}
