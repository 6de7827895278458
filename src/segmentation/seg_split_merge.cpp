#include "segmentation/seg_split_merge.h"

#include <cstdio>
#include <vector>

namespace {

using Segmentation::SegPatch;

bool IsLabelImageOfSize(const ImageI& labels, int w, int h) {
  return !labels.Empty() && labels.Channels() == 1 && labels.Depth() == CV_32S &&
         labels.Width() == w && labels.Height() == h;
}

// The patches must be disjoint and lie inside the w x h frame (a pixel outside it, or in two
// patches, would corrupt the parts). Merging also needs every pixel covered: a pixel outside
// every patch would read as part of part 0 (the part labels start at 0). Splitting leaves such
// pixels of out_labels as they are and rebuilds the patches with them, so their values must be
// labels BuildSegPatches takes (non-negative); they are checked before anything is written.
bool CheckPatchCover(const char* caller, const SegPatchList& patches, bool need_every_pixel,
                     const ImageI& out_labels) {
  const int w = out_labels.Width(), h = out_labels.Height();
  std::vector<uint8_t> covered(static_cast<size_t>(w) * h, 0);
  for (size_t i = 0; i < patches.size(); ++i) {
    if (patches[i] == nullptr) {
      std::fprintf(stderr, "%s: patch %zu is missing\n", caller, i);
      return false;
    }
    for (const cv::Point& p : patches[i]->pixels) {
      if (p.x < 0 || p.x >= w || p.y < 0 || p.y >= h) {
        std::fprintf(stderr, "%s: patch %zu holds (%d, %d), outside the %d x %d frame\n", caller, i,
                     p.x, p.y, w, h);
        return false;
      }
      uint8_t& c = covered[static_cast<size_t>(p.y) * w + p.x];
      if (c != 0) {
        std::fprintf(stderr, "%s: pixel (%d, %d) lies in two patches\n", caller, p.x, p.y);
        return false;
      }
      c = 1;
    }
  }
  for (int y = 0; y < h; ++y) {
    const int32_t* kept = out_labels.Row(y);
    for (int x = 0; x < w; ++x) {
      if (covered[static_cast<size_t>(y) * w + x] != 0) continue;
      if (need_every_pixel) {
        std::fprintf(stderr, "%s: pixel (%d, %d) lies in no patch\n", caller, x, y);
        return false;
      }
      if (kept[x] < 0) {
        std::fprintf(stderr,
                     "%s: pixel (%d, %d) lies in no patch and keeps the negative label %d\n",
                     caller, x, y, kept[x]);
        return false;
      }
    }
  }
  return true;
}

bool CheckInputs(const char* caller, const SegPatchList& patches, const ImageI& split_labels,
                 const ImageI& out_labels, const ImageI* region_labels) {
  const int w = split_labels.Width(), h = split_labels.Height();
  if (!IsLabelImageOfSize(split_labels, w, h) || w == 0 || !IsLabelImageOfSize(out_labels, w, h) ||
      (region_labels != nullptr && !IsLabelImageOfSize(*region_labels, w, h))) {
    std::fprintf(stderr, "%s: needs one-channel int32 label images of one size\n", caller);
    return false;
  }
  // Only the merge (the caller with region labels) needs every pixel in a patch.
  return CheckPatchCover(caller, patches, region_labels != nullptr, out_labels);
}

// The cut: every patch, in list order, into the parts of its pixels that carry one value of
// split_labels, numbered from 0 in order of first appearance. part_labels receives each pixel's
// part id; part_ids (when given) the ids of each patch's parts.
void CutPatches(const SegPatchList& patches, const ImageI& split_labels, const ImageI& part_labels,
                SegPatchList& parts, std::vector<std::vector<int>>* part_ids) {
  parts.clear();
  if (part_ids != nullptr) part_ids->assign(patches.size(), {});
  std::vector<int32_t> seen;
  for (size_t i = 0; i < patches.size(); ++i) {
    seen.clear();
    for (const cv::Point& p : patches[i]->pixels) {
      const int32_t s = split_labels.Row(p.y)[p.x];
      size_t k = 0;
      while (k < seen.size() && seen[k] != s) ++k;
      if (k == seen.size()) {
        seen.push_back(s);
        auto part = std::make_unique<SegPatch>();
        part->id = static_cast<int>(parts.size());
        if (part_ids != nullptr) (*part_ids)[i].push_back(part->id);
        parts.push_back(std::move(part));
      }
      // The k-th value seen in this patch belongs to the k-th part made for it.
      const int id = static_cast<int>(parts.size() - seen.size() + k);
      parts[id]->AddPixel(p.x, p.y);
      part_labels.Row(p.y)[p.x] = id;
    }
  }
}

// The neighbour parts of a small part, in order of discovery, with the count of the small part's
// boundary pixels that found each.
struct NeighbourCensus {
  std::vector<int> ids;
  std::vector<int> shared;
  void Count(int id) {
    size_t k = 0;
    while (k < ids.size() && ids[k] != id) ++k;
    if (k == ids.size()) {
      ids.push_back(id);
      shared.push_back(0);
    }
    ++shared[k];
  }
};

// Offsets in census order: N, S, W, E, NW, NE, SW, SE.
constexpr int kCensusDx[8] = {0, 0, -1, 1, -1, 1, -1, 1};
constexpr int kCensusDy[8] = {-1, 1, 0, 0, -1, -1, 1, 1};

}  // namespace

bool SplitSegPatchesByLabels(const SegPatchList& patches, const ImageI& split_labels,
                             SegPatchList& out_patches, const ImageI& out_labels) {
  if (!CheckInputs("SplitSegPatchesByLabels", patches, split_labels, out_labels, nullptr))
    return false;
  SegPatchList parts;
  CutPatches(patches, split_labels, out_labels, parts, nullptr);
  return BuildSegPatches(out_labels, out_patches);
}

bool MergeSegPatches(const SegPatchList& patches, const ImageI& region_labels,
                     const ImageI& split_labels, SegPatchList& out_patches,
                     const ImageI& out_labels, int max_passes, int min_size) {
  if (!CheckInputs("MergeSegPatches", patches, split_labels, out_labels, &region_labels))
    return false;
  const int w = split_labels.Width(), h = split_labels.Height();
  // One label image of the parts serves both as the census's view and as the record of merges:
  // every merge writes its target's id at the merged pixels before anything reads them again.
  ImageI part_labels(w, h, 1);
  SegPatchList parts;
  std::vector<std::vector<int>> part_ids;
  CutPatches(patches, split_labels, part_labels, parts, &part_ids);
  for (auto& part : parts) part->ComputeBoundary(part_labels);

  NeighbourCensus census;
  for (int pass = 0; pass < max_passes; ++pass) {
    bool changed = false;
    for (size_t i = 0; i < part_ids.size(); ++i) {
      std::vector<int>& ids = part_ids[i];
      if (ids.size() < 2) continue;
      size_t smallest = 0;
      size_t smallest_size = static_cast<size_t>(w) * h + 1;
      for (size_t k = 0; k < ids.size(); ++k) {
        if (parts[ids[k]]->pixels.size() < smallest_size) {
          smallest_size = parts[ids[k]]->pixels.size();
          smallest = k;
        }
      }
      SegPatch& small = *parts[ids[smallest]];
      if (smallest_size > static_cast<size_t>(min_size)) continue;

      census.ids.clear();
      census.shared.clear();
      for (const cv::Point& p : small.boundary) {
        const int32_t own = part_labels.Row(p.y)[p.x];
        const int32_t region = region_labels.Row(p.y)[p.x];
        for (int d = 0; d < 8; ++d) {
          const int nx = p.x + kCensusDx[d], ny = p.y + kCensusDy[d];
          if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
          const int32_t other = part_labels.Row(ny)[nx];
          if (other == own || region_labels.Row(ny)[nx] != region) continue;
          if (other == small.id) {
            std::printf("fatal error with p=%d, i=%zu,  xxyy_label=%d, xy_label=%d\n", pass, i,
                        other, own);
          }
          census.Count(other);
          break;
        }
      }
      if (census.ids.empty()) continue;

      // A: the neighbour sharing the most pixels; B: the largest neighbour (first on ties).
      size_t a = 0, b = 0;
      for (size_t k = 1; k < census.ids.size(); ++k) {
        if (census.shared[k] > census.shared[a]) a = k;
        if (parts[census.ids[k]]->pixels.size() > parts[census.ids[b]]->pixels.size()) b = k;
      }
      const float ratio = static_cast<float>(census.shared[a]) /
                          static_cast<float>(parts[census.ids[a]]->boundary.size());
      SegPatch& target = *parts[census.ids[(a != b && ratio > 0.8f) ? a : b]];
      if (&target == &small || target.id == small.id) {
        std::printf(
            "fatal error with p=%d, i=%zu, mergsegid=%d, mergsize=%zu, minsegid=%d, "
            "minsize=%zu\n",
            pass, i, target.id, target.pixels.size(), small.id, small.pixels.size());
        continue;
      }
      ids.erase(ids.begin() + smallest);
      for (const cv::Point& p : small.pixels) {
        target.AddPixel(p.x, p.y);
        part_labels.Row(p.y)[p.x] = target.id;
      }
      small.id = target.id;
      target.ComputeBoundary(part_labels);
      small.ComputeBoundary(part_labels);
      changed = true;
    }
    std::printf("pass: %d\n", pass);
    if (!changed) break;
  }

  // The merged labelling, renumbered in raster order of first appearance.
  std::vector<int32_t> number(parts.size(), -1);
  int32_t next = 0;
  for (int y = 0; y < h; ++y) {
    const int32_t* in = part_labels.Row(y);
    int32_t* out = out_labels.Row(y);
    for (int x = 0; x < w; ++x) {
      if (number[in[x]] < 0) number[in[x]] = next++;
      out[x] = number[in[x]];
    }
  }
  return BuildSegPatches(out_labels, out_patches);
}
