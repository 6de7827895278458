// Ordered lists of pixel positions: the pixels and boundaries of segment patches and the point
// sets of the affine fits.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

// Ordered, growable list of pixel positions (x = column, y = row).
using PointList = std::vector<cv::Point>;
