// Segment patches: an over-segmentation of a frame into small regions of similar colour (mean
// shift), held as a list of patches, each with its id, its pixels and its boundary pixels.
//
// Label image: one-channel int32 picture of the frame's size; the value at (x, y) is the id of
// the patch that owns the pixel. After BuildSegPatches the ids are 0 .. N-1 in list order, each
// patch's pixels are in raster order (y outer, x inner) and the label image holds the ids.
#pragma once

#include <memory>
#include <vector>

#include "foundation/image.h"
#include "segmentation/point_list.h"

namespace Segmentation {

struct SegPatch {
  int id = 0;
  // Bounding box: smallest x and y of the pixels, and largest minus smallest.
  int min_x = 0;
  int min_y = 0;
  int extent_x = 0;
  int extent_y = 0;
  PointList pixels;    // in the order they were added
  PointList boundary;  // the pixels with a 4-neighbour inside the frame of another label

  // Appends (x, y) to pixels and widens the bounding box.
  void AddPixel(int x, int y);
  // Empties pixels and boundary.
  void ClearLists();
  // boundary = the pixels (in pixel-list order) of which at least one 4-neighbour lies inside
  // `labels` and carries a label other than id. Neighbours outside the frame never count, so a
  // patch alone in the frame has an empty boundary. Pixels must lie inside `labels`.
  void ComputeBoundary(const ImageI& labels);
};

}  // namespace Segmentation

// An ordered list of patches that owns them.
using SegPatchList = std::vector<std::unique_ptr<Segmentation::SegPatch>>;

// Mean-shift segmentation of an 8-bit frame (three channels stored blue-green-red, or one grey
// channel) into patches: filtering with spatial_bandwidth (pixels) and range_bandwidth (L*u*v*),
// fusion with range_bandwidth, regions below min_region pixels merged. labels_out is re-pointed
// to a new int32 label image; the patches replace the list's contents. The segment-seeded flow
// uses min_region 20, spatial_bandwidth 7, range_bandwidth 6.5. Refuses (message, false, outputs
// untouched) an empty frame, a depth other than 8 bits, a channel count other than 1 or 3, and
// bandwidths the segmenter refuses.
[[nodiscard]] bool SegmentIntoPatches(const ImageB& image, ImageI& labels_out,
                                      SegPatchList& patches, int min_region, int spatial_bandwidth,
                                      float range_bandwidth);

// The same segmentation written into index_image, a one-channel int32 picture of the frame's
// size that the caller allocated (refused otherwise); no patch list is kept.
[[nodiscard]] bool SegmentIntoLabelImage(const ImageB& image, const ImageI& index_image,
                                         int min_region, int spatial_bandwidth,
                                         float range_bandwidth);

// The same segmentation without the label image.
[[nodiscard]] bool SegmentIntoPatchList(const ImageB& image, SegPatchList& patches, int min_region,
                                        int spatial_bandwidth, float range_bandwidth);

// Rebuilds `patches` from the label image: one patch per label value present, in increasing
// value order, renumbered 0 .. N-1 (the new ids are written back into `labels`), pixels in raster
// order, boundaries computed. Any non-negative labels serve, however sparse (0 and 16 on a 4 x 4
// picture give two patches); a negative label, or a picture that is no one-channel int32 one,
// gets a message and false, with both arguments untouched.
[[nodiscard]] bool BuildSegPatches(const ImageI& labels, SegPatchList& patches);

// Destroys every patch and empties the list.
void FreeSegPatchList(SegPatchList& patches);
