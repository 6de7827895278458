// ImagePyramid: the Gaussian pyramid of one 8-bit frame that the coarse-to-fine estimators read
// level by level, finest (0) to coarsest (LevelCount - 1).
//
// Level 0 is the source handle itself (shared, not copied: writing through it changes the
// caller's frame). Level k >= 1 is made from the full-size source, never from level k - 1, so blur
// does not pile up through repeated resampling:
//   r = 1 / ratio rounded to float;  sigma_k = ratio^k accumulated in float;
//   width_k = (int)(width_(k-1) * r), height_k = (int)(height_(k-1) * r)  (in double);
//   kernel side t_k = (int)(5 sigma_k + 0.5), made odd, at least 3;
//   level k = cv::resize(GaussianBlur(source, t_k x t_k, sigma_k, BORDER_REPLICATE),
//                        width_k x height_k, INTER_LINEAR).
// Building stops as soon as a new width falls below the minimum width (tested first) or a new
// height below the minimum height; minimums below 1 count as 1. With ratio 1.7 a 640 x 480 frame
// gives seven levels: 640x480, 376x282, 221x165, 129x97, 75x57, 44x33, 25x19, blurred with kernel
// sides 9, 15, 25, 43, 71, 121.
//
// A ratio that is not above 1 (or NaN) would never shrink the levels: it is refused with a
// message on stderr and the pyramid holds the source alone (LevelCount 1).
#pragma once

#include <vector>

#include "foundation/image.h"

class ImagePyramid {
 public:
  // Builds the pyramid of `source` (8-bit, any channel count; every level has that count).
  // `unused` is accepted for the callers' argument lists (they pass 3) and not read.
  ImagePyramid(const ImageB& source, float ratio, int min_width, int min_height, int unused = 3);
  // Releases every level handle; the source's picture lives on in the caller's handles.
  ~ImagePyramid() = default;

  // A new handle sharing level i's picture. 0 <= i < LevelCount; any other index prints a message
  // on stderr and ends the process (exit status 1), as a reader of a missing level cannot go on.
  ImageB Level(int i) const;

  // Number of levels (the size of Levels), at least 1.
  int LevelCount = 0;
  // Level handles, finest first; Levels[0] shares the source's picture.
  std::vector<ImageB> Levels;
};

// The constructor under its building name: ImagePyramid(source, ratio, min_width, min_height).
ImagePyramid BuildImagePyramid(const ImageB& source, float ratio, int min_width, int min_height,
                               int unused = 3);

// Gaussian kernel side used for a blur of `sigma`: (int)(5 sigma + 0.5) made odd, at least 3.
int PyramidKernelSide(float sigma);
