// Mean-shift colour segmentation: an edge-preserving over-segmentation of a picture into
// connected regions of similar colour.
//
// The stages, each a call on one MeanShiftSegmenter object:
//   SetInputImage  copies interleaved red-green-blue bytes (or grey bytes) and converts every
//                  pixel to CIE L*u*v* (sRGB primaries, D65 white; L in [0, 100]).
//   FilterImage    joint spatial-range mean shift: from every pixel, the point (x, y, L, u, v)
//                  climbs to its mode under the product of two flat kernels, a disc of radius
//                  spatial_bandwidth pixels and a ball of radius range_bandwidth in L*u*v*. The
//                  pixel's filtered colour is the colour of its mode.
//   FuseRegions    labels 8-connected regions whose filtered colours lie within range_bandwidth
//                  of their seed pixel's; fuses adjacent regions whose mean colours lie within
//                  range_bandwidth of each other (repeated until nothing fuses); merges every
//                  region of fewer than min_region pixels into the adjacent region of closest
//                  mean colour (repeated until none is left, unless the picture is one region);
//                  numbers the regions 0, 1, ... in the raster order of their first pixel.
// Labels then holds one label per pixel, row-major, every value in [0, RegionCount()).
//
// The result does not depend on the thread count: every pixel's mode is found on its own.
// Errors (bad sizes or bandwidths, stages called out of order) print one line on standard error
// and the stage returns false; nothing throws for them. A failed allocation throws
// std::bad_alloc, as everywhere in the program: allocation failures travel as that exception to
// the loop over frame pairs, which skips the pair.
#pragma once

#include <cstdint>
#include <vector>

// How closely FilterImage follows each mode. kNone iterates until the shift (in bandwidth
// units) is below 1e-3; kMedium stops at 1e-2, a few iterations earlier on flat areas, with modes
// that still land well within the range bandwidth of the exact ones.
enum class MeanShiftSpeedUp { kNone = 0, kMedium = 1 };

class MeanShiftSegmenter {
 public:
  // data: height rows of width pixels, 3 bytes per pixel (red, green, blue) when color is true,
  // 1 byte (grey) otherwise; copied. Refuses a null buffer and non-positive sizes.
  [[nodiscard]] bool SetInputImage(const uint8_t* data, bool color, int height, int width);

  // spatial_bandwidth >= 1 pixels, range_bandwidth > 0 (L*u*v* units). Needs an input image.
  [[nodiscard]] bool FilterImage(int spatial_bandwidth, float range_bandwidth,
                                 MeanShiftSpeedUp speed_up);

  // range_bandwidth > 0, min_region >= 0 pixels. Needs a filtered image.
  [[nodiscard]] bool FuseRegions(float range_bandwidth, int min_region);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Per-pixel region labels (row-major), empty before FuseRegions.
  const std::vector<int32_t>& Labels() const { return labels_; }
  int RegionCount() const { return region_count_; }
  // Per-pixel L*u*v* (interleaved, row-major): of the input after SetInputImage, of the modes
  // after FilterImage.
  const std::vector<float>& Luv() const { return luv_; }

 private:
  int width_ = 0;
  int height_ = 0;
  bool filtered_ = false;
  std::vector<float> input_luv_;
  std::vector<float> luv_;
  std::vector<int32_t> labels_;
  int region_count_ = 0;
};
