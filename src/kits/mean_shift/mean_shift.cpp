#include "kits/mean_shift/mean_shift.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace {

// A mode search stops after this many shifts even if it has not settled.
constexpr int kMaxShifts = 100;
// Squared shift, in bandwidth units ((dx^2 + dy^2) / hs^2 + |dc|^2 / hr^2), below which a mode
// counts as reached, per speed-up level.
constexpr float kSettledShiftNone = 1e-3f;
constexpr float kSettledShiftMedium = 1e-2f;
// Fusion passes stop here at the latest; in practice they settle after a few.
constexpr int kMaxFusionPasses = 100;

// CIE D65 white point (Y = 1) and its u', v' chromaticity.
constexpr double kWhiteX = 0.950456;
constexpr double kWhiteZ = 1.088754;
constexpr double kWhiteDenominator = kWhiteX + 15.0 + 3.0 * kWhiteZ;
constexpr double kWhiteU = 4.0 * kWhiteX / kWhiteDenominator;
constexpr double kWhiteV = 9.0 / kWhiteDenominator;

// sRGB byte -> linear intensity in [0, 1].
std::array<double, 256> LinearTable() {
  std::array<double, 256> table{};
  for (int i = 0; i < 256; ++i) {
    const double c = i / 255.0;
    table[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  }
  return table;
}

// sRGB bytes -> L*u*v*:
//   (X, Y, Z) = M * linear(r, g, b)
//   L = 116 * cbrt(Y) - 16 for Y > 0.008856, else 903.3 * Y
//   u = 13 L (u' - u'_white), v = 13 L (v' - v'_white) with u' = 4X / d, v' = 9Y / d,
//   d = X + 15 Y + 3 Z (u = v = 0 for black).
void RgbToLuv(const std::array<double, 256>& linear, uint8_t r8, uint8_t g8, uint8_t b8,
              float* luv) {
  const double r = linear[r8], g = linear[g8], b = linear[b8];
  const double x = 0.412453 * r + 0.357580 * g + 0.180423 * b;
  const double y = 0.212671 * r + 0.715160 * g + 0.072169 * b;
  const double z = 0.019334 * r + 0.119193 * g + 0.950227 * b;
  const double l = y > 0.008856 ? 116.0 * std::cbrt(y) - 16.0 : 903.3 * y;
  const double d = x + 15.0 * y + 3.0 * z;
  double u = 0.0, v = 0.0;
  if (d > 0.0) {
    u = 13.0 * l * (4.0 * x / d - kWhiteU);
    v = 13.0 * l * (9.0 * y / d - kWhiteV);
  }
  luv[0] = static_cast<float>(l);
  luv[1] = static_cast<float>(u);
  luv[2] = static_cast<float>(v);
}

float SquaredColourDistance(const float* a, const float* b) {
  const float dl = a[0] - b[0], du = a[1] - b[1], dv = a[2] - b[2];
  return dl * dl + du * du + dv * dv;
}

// Climbs from pixel (x0, y0) to its mode and writes the mode's colour into out[0..2].
// Flat kernels: a sample (nx, ny) counts when (nx - cx)^2 + (ny - cy)^2 <= hs^2 and its colour
// lies strictly within hr of the current colour; the next point is the mean of the samples that
// count, in all five coordinates.
void FindMode(const float* luv, int w, int h, int x0, int y0, int hs, float hr2,
              float settled_shift, float* out) {
  const float hs2 = static_cast<float>(hs) * static_cast<float>(hs);
  float cx = static_cast<float>(x0), cy = static_cast<float>(y0);
  float c[3] = {luv[3 * (y0 * w + x0)], luv[3 * (y0 * w + x0) + 1], luv[3 * (y0 * w + x0) + 2]};
  for (int shift = 0; shift < kMaxShifts; ++shift) {
    double sum_x = 0.0, sum_y = 0.0, sum_l = 0.0, sum_u = 0.0, sum_v = 0.0;
    int count = 0;
    const int row_begin = std::max(0, static_cast<int>(std::ceil(cy - hs)));
    const int row_end = std::min(h - 1, static_cast<int>(std::floor(cy + hs)));
    for (int ny = row_begin; ny <= row_end; ++ny) {
      const float dy = static_cast<float>(ny) - cy;
      const float rest = hs2 - dy * dy;
      if (rest < 0.0f) continue;
      const float half = std::sqrt(rest);
      const int col_begin = std::max(0, static_cast<int>(std::ceil(cx - half)));
      const int col_end = std::min(w - 1, static_cast<int>(std::floor(cx + half)));
      const float* row = luv + 3 * static_cast<size_t>(ny) * w;
      int row_count = 0;
      for (int nx = col_begin; nx <= col_end; ++nx) {
        const float* q = row + 3 * nx;
        if (SquaredColourDistance(q, c) < hr2) {
          sum_x += nx;
          sum_l += q[0];
          sum_u += q[1];
          sum_v += q[2];
          ++row_count;
        }
      }
      sum_y += static_cast<double>(ny) * row_count;
      count += row_count;
    }
    if (count == 0) break;
    const float nx = static_cast<float>(sum_x / count), ny = static_cast<float>(sum_y / count);
    const float next[3] = {static_cast<float>(sum_l / count), static_cast<float>(sum_u / count),
                           static_cast<float>(sum_v / count)};
    const float step = ((nx - cx) * (nx - cx) + (ny - cy) * (ny - cy)) / hs2 +
                       SquaredColourDistance(next, c) / hr2;
    cx = nx;
    cy = ny;
    c[0] = next[0];
    c[1] = next[1];
    c[2] = next[2];
    if (step < settled_shift) break;
  }
  out[0] = c[0];
  out[1] = c[1];
  out[2] = c[2];
}

// Disjoint sets over region labels; a union keeps the smaller root, so the result does not depend
// on the order of the unions.
class RegionSets {
 public:
  explicit RegionSets(int n) : parent_(n) {
    for (int i = 0; i < n; ++i) parent_[i] = i;
  }
  int Find(int a) {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }
  // True when a and b were apart.
  bool Join(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return false;
    if (a < b) std::swap(a, b);
    parent_[a] = b;
    return true;
  }

 private:
  std::vector<int> parent_;
};

// Per-region pixel count and mean colour.
struct RegionStats {
  std::vector<int> count;
  std::vector<float> mean;  // 3 per region
};

void ComputeStats(const std::vector<int32_t>& labels, const std::vector<float>& luv, int regions,
                  RegionStats& stats) {
  std::vector<double> sums(3 * static_cast<size_t>(regions), 0.0);
  stats.count.assign(regions, 0);
  for (size_t p = 0; p < labels.size(); ++p) {
    const int r = labels[p];
    ++stats.count[r];
    for (int k = 0; k < 3; ++k) sums[3 * r + k] += luv[3 * p + k];
  }
  stats.mean.resize(3 * static_cast<size_t>(regions));
  for (int r = 0; r < regions; ++r) {
    for (int k = 0; k < 3; ++k)
      stats.mean[3 * r + k] = static_cast<float>(sums[3 * r + k] / std::max(stats.count[r], 1));
  }
}

// Every pair of distinct labels that touch as 8-neighbours, as (smaller << 32 | larger), sorted,
// each once.
void AdjacentPairs(const std::vector<int32_t>& labels, int w, int h, std::vector<uint64_t>& pairs) {
  pairs.clear();
  auto add = [&pairs](int32_t a, int32_t b) {
    if (a == b) return;
    if (a > b) std::swap(a, b);
    pairs.push_back((static_cast<uint64_t>(a) << 32) | static_cast<uint32_t>(b));
  };
  for (int y = 0; y < h; ++y) {
    const int32_t* row = labels.data() + static_cast<size_t>(y) * w;
    const int32_t* below = y + 1 < h ? row + w : nullptr;
    for (int x = 0; x < w; ++x) {
      if (x + 1 < w) add(row[x], row[x + 1]);
      if (below != nullptr) {
        add(row[x], below[x]);
        if (x + 1 < w) add(row[x], below[x + 1]);
        if (x > 0) add(row[x], below[x - 1]);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

// Replaces every label by its set's new number: 0, 1, ... in the raster order of the sets' first
// pixels. Returns the number of sets.
int Renumber(std::vector<int32_t>& labels, int regions, RegionSets& sets) {
  std::vector<int32_t> number(regions, -1);
  int next = 0;
  for (int32_t& label : labels) {
    const int root = sets.Find(label);
    if (number[root] < 0) number[root] = next++;
    label = number[root];
  }
  return next;
}

// 8-connected regions grown from seeds in raster order; a pixel joins when its colour lies
// strictly within hr of the seed's. Returns the region count; labels come in raster order.
int LabelConnectedRegions(const std::vector<float>& luv, int w, int h, float hr2,
                          std::vector<int32_t>& labels) {
  labels.assign(static_cast<size_t>(w) * h, -1);
  std::vector<int> stack;
  stack.reserve(labels.size());
  int regions = 0;
  for (size_t seed = 0; seed < labels.size(); ++seed) {
    if (labels[seed] >= 0) continue;
    const float* seed_colour = luv.data() + 3 * seed;
    labels[seed] = regions;
    stack.push_back(static_cast<int>(seed));
    while (!stack.empty()) {
      const int p = stack.back();
      stack.pop_back();
      const int px = p % w, py = p / w;
      for (int ny = std::max(0, py - 1); ny <= std::min(h - 1, py + 1); ++ny) {
        for (int nx = std::max(0, px - 1); nx <= std::min(w - 1, px + 1); ++nx) {
          const int q = ny * w + nx;
          if (labels[q] >= 0) continue;
          if (SquaredColourDistance(luv.data() + 3 * static_cast<size_t>(q), seed_colour) < hr2) {
            labels[q] = regions;
            stack.push_back(q);
          }
        }
      }
    }
    ++regions;
  }
  return regions;
}

}  // namespace

bool MeanShiftSegmenter::SetInputImage(const uint8_t* data, bool color, int height, int width) {
  if (data == nullptr || height <= 0 || width <= 0) {
    std::fprintf(stderr, "MeanShiftSegmenter::SetInputImage: no picture (%d x %d)\n", width,
                 height);
    return false;
  }
  width_ = width;
  height_ = height;
  filtered_ = false;
  labels_.clear();
  region_count_ = 0;
  const std::array<double, 256> linear = LinearTable();
  const size_t n = static_cast<size_t>(width) * height;
  input_luv_.resize(3 * n);
  const int channels = color ? 3 : 1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = data + static_cast<size_t>(y) * width * channels;
    float* out = input_luv_.data() + 3 * static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = row + x * channels;
      if (color) {
        RgbToLuv(linear, px[0], px[1], px[2], out + 3 * x);
      } else {
        RgbToLuv(linear, px[0], px[0], px[0], out + 3 * x);
      }
    }
  }
  luv_ = input_luv_;
  return true;
}

bool MeanShiftSegmenter::FilterImage(int spatial_bandwidth, float range_bandwidth,
                                     MeanShiftSpeedUp speed_up) {
  if (input_luv_.empty()) {
    std::fprintf(stderr, "MeanShiftSegmenter::FilterImage: no input picture\n");
    return false;
  }
  if (spatial_bandwidth < 1 || !(range_bandwidth > 0.0f)) {
    std::fprintf(stderr, "MeanShiftSegmenter::FilterImage: bad bandwidths %d and %g\n",
                 spatial_bandwidth, range_bandwidth);
    return false;
  }
  const float settled =
      speed_up == MeanShiftSpeedUp::kNone ? kSettledShiftNone : kSettledShiftMedium;
  const float hr2 = range_bandwidth * range_bandwidth;
  const int w = width_, h = height_;
  luv_.resize(input_luv_.size());
  const float* source = input_luv_.data();
  float* modes = luv_.data();
#pragma omp parallel for schedule(dynamic, 1)
  for (int y = 0; y < h; ++y) {
    float* out = modes + 3 * static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x)
      FindMode(source, w, h, x, y, spatial_bandwidth, hr2, settled, out + 3 * x);
  }
  filtered_ = true;
  labels_.clear();
  region_count_ = 0;
  return true;
}

bool MeanShiftSegmenter::FuseRegions(float range_bandwidth, int min_region) {
  if (!filtered_) {
    std::fprintf(stderr, "MeanShiftSegmenter::FuseRegions: the picture is not filtered\n");
    return false;
  }
  if (!(range_bandwidth > 0.0f) || min_region < 0) {
    std::fprintf(stderr, "MeanShiftSegmenter::FuseRegions: bad range %g or minimum region %d\n",
                 range_bandwidth, min_region);
    return false;
  }
  const float hr2 = range_bandwidth * range_bandwidth;
  int regions = LabelConnectedRegions(luv_, width_, height_, hr2, labels_);
  RegionStats stats;
  std::vector<uint64_t> pairs;

  // Fusion of adjacent regions of similar mean colour, on the means of the pass's start.
  for (int pass = 0; pass < kMaxFusionPasses && regions > 1; ++pass) {
    ComputeStats(labels_, luv_, regions, stats);
    AdjacentPairs(labels_, width_, height_, pairs);
    RegionSets sets(regions);
    bool joined = false;
    for (const uint64_t pair : pairs) {
      const int a = static_cast<int>(pair >> 32), b = static_cast<int>(pair & 0xffffffffu);
      if (SquaredColourDistance(&stats.mean[3 * a], &stats.mean[3 * b]) < hr2)
        joined = sets.Join(a, b) || joined;
    }
    if (!joined) break;
    regions = Renumber(labels_, regions, sets);
  }

  // Small regions go to the adjacent region of closest mean colour (the lower label on ties).
  while (regions > 1) {
    ComputeStats(labels_, luv_, regions, stats);
    AdjacentPairs(labels_, width_, height_, pairs);
    std::vector<int> best(regions, -1);
    std::vector<float> best_distance(regions, 0.0f);
    auto offer = [&](int small, int other) {
      if (stats.count[small] >= min_region) return;
      const float d = SquaredColourDistance(&stats.mean[3 * small], &stats.mean[3 * other]);
      if (best[small] < 0 || d < best_distance[small] ||
          (d == best_distance[small] && other < best[small])) {
        best[small] = other;
        best_distance[small] = d;
      }
    };
    for (const uint64_t pair : pairs) {
      const int a = static_cast<int>(pair >> 32), b = static_cast<int>(pair & 0xffffffffu);
      offer(a, b);
      offer(b, a);
    }
    RegionSets sets(regions);
    bool joined = false;
    for (int r = 0; r < regions; ++r) {
      if (best[r] >= 0) joined = sets.Join(r, best[r]) || joined;
    }
    if (!joined) break;
    regions = Renumber(labels_, regions, sets);
  }
  region_count_ = regions;
  return true;
}
