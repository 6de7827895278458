/*
 * Turns an 8-bit frame into segment patches. SegmentCore reorders the bytes to red-green-blue,
 * runs mean-shift filtering and region fusion, and copies the labels into an int32 image.
 * BuildSegPatches then renumbers the label values to dense indices in increasing value order and
 * rewrites the label image in place with them. It also gives each patch its pixels in scan order,
 * a bounding box and its 4-neighbour boundary pixels. The three public entry points differ only in
 * what they hand back, and each writes its outputs only after the whole segmentation has
 * succeeded.
 */
#include "segmentation/seg_patch.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "kits/mean_shift/mean_shift.h"

namespace {

bool IsLabelImage(const ImageI& labels) {
  return !labels.Empty() && labels.Channels() == 1 && labels.Depth() == CV_32S;
}

// Runs the segmenter on `image` and writes its labels into `labels` (w x h int32, allocated by
// the caller), then rebuilds `patches` from them.
bool SegmentCore(const char* caller, const ImageB& image, const ImageI& labels,
                 SegPatchList& patches, int min_region, int spatial_bandwidth,
                 float range_bandwidth) {
  const int w = image.Width(), h = image.Height(), channels = image.Channels();
  // The segmenter takes interleaved red-green-blue bytes: frames are stored blue-green-red, so
  // the channels are reversed; a grey frame gives three equal channels.
  std::vector<uint8_t> rgb(3 * static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image.Row(y);
    uint8_t* out = rgb.data() + 3 * static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = row + x * channels;
      // For example, a stored pixel (10, 20, 30) becomes (30, 20, 10).
      out[3 * x] = px[channels == 3 ? 2 : 0];
      out[3 * x + 1] = px[channels == 3 ? 1 : 0];
      out[3 * x + 2] = px[0];
    }
  }
  MeanShiftSegmenter segmenter;
  // The three steps must run in this order, and the short-circuit stops at the first one that
  // fails.
  if (!segmenter.SetInputImage(rgb.data(), true, h, w) ||
      !segmenter.FilterImage(spatial_bandwidth, range_bandwidth, MeanShiftSpeedUp::kMedium) ||
      !segmenter.FuseRegions(range_bandwidth, min_region)) {
    std::fprintf(stderr, "%s: the mean-shift segmentation failed\n", caller);
    return false;
  }
  const std::vector<int32_t>& kit_labels = segmenter.Labels();
  const int64_t pixel_count = static_cast<int64_t>(w) * h;
  // The copy below reads w labels per row, so the count must be exactly w * h, computed in 64 bits
  // so that it cannot overflow.
  if (static_cast<int64_t>(kit_labels.size()) != pixel_count) {
    std::fprintf(stderr, "%s: the segmenter gave %zu labels for %d x %d pixels\n", caller,
                 kit_labels.size(), w, h);
    return false;
  }
  for (int y = 0; y < h; ++y) {
    const int32_t* in = kit_labels.data() + static_cast<size_t>(y) * w;
    // The copy goes row by row through labels.Row, following the label image's own row layout.
    std::copy(in, in + w, labels.Row(y));
  }
  // The raw segmenter values are renumbered here into patch indices.
  return BuildSegPatches(labels, patches);
}

bool CheckFrame(const char* caller, const ImageB& image) {
  if (image.Empty() || image.Depth() != CV_8U || (image.Channels() != 1 && image.Channels() != 3)) {
    std::fprintf(stderr, "%s: needs an 8-bit frame of 1 or 3 channels\n", caller);
    return false;
  }
  return true;
}

}  // namespace

namespace Segmentation {

void SegPatch::AddPixel(int x, int y) {
  // The first pixel makes the box a single point with zero extent.
  if (pixels.empty()) {
    min_x = x;
    min_y = y;
    extent_x = 0;
    extent_y = 0;
  } else {
    // The old maximum is taken before min_x and min_y move. For example, a box with x from 3 to 7
    // (min 3, extent 4) that gets x = 1 ends with min 1, max 7 and extent 6.
    const int max_x = std::max(min_x + extent_x, x), max_y = std::max(min_y + extent_y, y);
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    extent_x = max_x - min_x;
    extent_y = max_y - min_y;
  }
  pixels.emplace_back(x, y);
}

// The id and the box fields are left as they are.
void SegPatch::ClearLists() {
  pixels.clear();
  boundary.clear();
}

void SegPatch::ComputeBoundary(const ImageI& labels) {
  boundary.clear();
  const int w = labels.Width(), h = labels.Height();
  for (const cv::Point& p : pixels) {
    const int32_t* row = labels.Row(p.y);
    // The id is compared against label values, so this only works once the label image holds patch
    // indices. A pixel at the image edge is not a boundary pixel because of the edge alone.
    const bool touches = (p.y > 0 && labels.Row(p.y - 1)[p.x] != id) ||
                         (p.y + 1 < h && labels.Row(p.y + 1)[p.x] != id) ||
                         (p.x > 0 && row[p.x - 1] != id) || (p.x + 1 < w && row[p.x + 1] != id);
    if (touches) boundary.push_back(p);
  }
}

}  // namespace Segmentation

bool BuildSegPatches(const ImageI& labels, SegPatchList& patches) {
  if (!IsLabelImage(labels)) {
    std::fprintf(stderr, "BuildSegPatches: needs a one-channel int32 label image\n");
    return false;
  }
  const int w = labels.Width(), h = labels.Height();
  // Pixel count per label value present. The values may be sparse (any 0 .. M), so they are
  // counted by value, in memory bounded by the number of distinct values.
  std::unordered_map<int32_t, int> count;
  // Negative labels are rejected in this pass, before patches or labels are touched, so a failure
  // leaves both unchanged.
  for (int y = 0; y < h; ++y) {
    const int32_t* row = labels.Row(y);
    for (int x = 0; x < w; ++x) {
      if (row[x] < 0) {
        std::fprintf(stderr, "BuildSegPatches: label %d at (%d, %d) is negative\n", row[x], x, y);
        return false;
      }
      // operator[] creates a zero count for a new value.
      ++count[row[x]];
    }
  }
  // The values present get patches numbered in increasing value order.
  std::vector<int32_t> values;
  values.reserve(count.size());
  for (const auto& entry : count) values.push_back(entry.first);
  // Sorting is needed because unordered_map order is unspecified. For example, values {7, 2, 40}
  // become 2 -> 0, 7 -> 1 and 40 -> 2.
  std::sort(values.begin(), values.end());
  std::unordered_map<int32_t, int32_t> new_id;
  new_id.reserve(values.size());
  // The caller's previous patches are dropped here, after validation.
  FreeSegPatchList(patches);
  for (const int32_t value : values) {
    new_id[value] = static_cast<int32_t>(patches.size());
    auto patch = std::make_unique<Segmentation::SegPatch>();
    patch->id = new_id[value];
    // Reserving the exact count lets AddPixel append without reallocating.
    patch->pixels.reserve(count[value]);
    patches.push_back(std::move(patch));
  }
  for (int y = 0; y < h; ++y) {
    int32_t* row = labels.Row(y);
    for (int x = 0; x < w; ++x) {
      // The find always succeeds, because every value was counted in the first pass. Each label is
      // rewritten to its patch index before that index selects the patch.
      row[x] = new_id.find(row[x])->second;
      patches[row[x]]->AddPixel(x, y);
    }
  }
  // This runs only after every pixel has been renumbered, because ComputeBoundary reads
  // neighbours' indices.
  for (auto& patch : patches) patch->ComputeBoundary(labels);
  return true;
}

void FreeSegPatchList(SegPatchList& patches) { patches.clear(); }

bool SegmentIntoPatches(const ImageB& image, ImageI& labels_out, SegPatchList& patches,
                        int min_region, int spatial_bandwidth, float range_bandwidth) {
  if (!CheckFrame("SegmentIntoPatches", image)) return false;
  // The labels and the patch list are built locally, so on failure labels_out and patches keep
  // their old contents.
  ImageI labels(image.Width(), image.Height(), 1);
  SegPatchList built;
  if (!SegmentCore("SegmentIntoPatches", image, labels, built, min_region, spatial_bandwidth,
                   range_bandwidth))
    return false;
  patches = std::move(built);
  labels_out = labels;
  return true;
}

bool SegmentIntoLabelImage(const ImageB& image, const ImageI& index_image, int min_region,
                           int spatial_bandwidth, float range_bandwidth) {
  if (!CheckFrame("SegmentIntoLabelImage", image)) return false;
  // The index image must be int32, one-channel and of the frame's size, because the labels are
  // copied into it whole.
  if (!IsLabelImage(index_image) || index_image.Width() != image.Width() ||
      index_image.Height() != image.Height()) {
    std::fprintf(stderr,
                 "SegmentIntoLabelImage: needs a one-channel int32 index image of the frame's "
                 "size\n");
    return false;
  }
  // The label image holds the patch indices once the patches are built.
  ImageI labels(image.Width(), image.Height(), 1);
  SegPatchList patches;
  if (!SegmentCore("SegmentIntoLabelImage", image, labels, patches, min_region, spatial_bandwidth,
                   range_bandwidth))
    return false;
  // Only the patch indices leave this function, and the patches themselves are discarded on
  // return.
  labels.Mat().copyTo(index_image.Mat());
  return true;
}

bool SegmentIntoPatchList(const ImageB& image, SegPatchList& patches, int min_region,
                          int spatial_bandwidth, float range_bandwidth) {
  if (!CheckFrame("SegmentIntoPatchList", image)) return false;
  ImageI labels(image.Width(), image.Height(), 1);
  SegPatchList built;
  if (!SegmentCore("SegmentIntoPatchList", image, labels, built, min_region, spatial_bandwidth,
                   range_bandwidth))
    return false;
  // Unlike SegmentIntoPatches, the renumbered label image is discarded here.
  patches = std::move(built);
  return true;
}
