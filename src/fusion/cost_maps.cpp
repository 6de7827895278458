#include "fusion/cost_maps.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/cubic_sampling.h"
#include "foundation/parallel_rows.h"
#include "foundation/sampling.h"
#include "fusion/cost_maps_internal.h"
#include "variational/level_setup.h"

using fusion_internal::AccumulateMatchingCost;
using fusion_internal::CostPlane;
using fusion_internal::CostSpec;
using fusion_internal::CoversGrid;
using fusion_internal::FlowAndMapOk;
using fusion_internal::GreyGradients;
using fusion_internal::GridHasPixels;
using fusion_internal::kMaxPlanes;
using fusion_internal::OutsideRule;
using fusion_internal::Sampler;
using fusion_internal::SumForm;

namespace {

constexpr float kUnknownFlow = 1000.0f;
constexpr float kOutOfFramePenalty = 10.0f;
constexpr float kSmoothnessCap = 1000.0f;

// u >= 1000 or v >= 1000 (one-sided); written negated so that a NaN component is unknown too and
// never reaches a sampler or an index.
inline bool IsUnknownFlow(float u, float v) { return !(u < kUnknownFlow && v < kUnknownFlow); }

template <Sampler kSampler>
inline float SampleAt(const ImageF& src, float x, float y) {
  float value;
  if (kSampler == Sampler::kBicubic) {
    SampleBicubic(src, x, y, &value);
  } else {
    SampleBilinear(src, x, y, &value);
  }
  return value;
}

// The planes of one cost are sampled at the same target, so where they are one-channel pictures
// of one size they share the sampler's position clamp and taps (cubic_sampling.h, the steps of
// SampleBicubic itself), formed once for the five to fifteen interpolations of a pixel.

// A one-channel float picture read through its first pixel and row step.
struct FloatRows {
  explicit FloatRows(const ImageF& image) : base(image.Mat().data), step(image.Mat().step[0]) {}
  const float* Row(int y) const { return reinterpret_cast<const float*>(base + step * y); }
  const uint8_t* base;
  size_t step;
};

inline float SampleTaps(const FloatRows& plane, const BicubicTaps& t) {
  float r[4];
  for (int k = 0; k < 4; ++k) {
    const float* row = plane.Row(t.rows[k]);
    r[k] = CatmullRom(t.fx, row[t.cols[0]], row[t.cols[1]], row[t.cols[2]], row[t.cols[3]]);
  }
  return CatmullRom(t.fy, r[0], r[1], r[2], r[3]);
}

// True when the second planes of `spec` can share one set of bicubic taps.
bool PlanesShareTaps(const CostSpec& spec) {
  const ImageF& first = *spec.planes[0].second;
  for (int p = 0; p < spec.plane_count; ++p) {
    const ImageF& plane = *spec.planes[p].second;
    if (plane.Channels() != 1 || plane.Width() != first.Width() ||
        plane.Height() != first.Height()) {
      return false;
    }
  }
  return true;
}

// The common loop of every matching cost: rows top to bottom, x innermost. The map is zeroed
// first; w, h >= 1 and every picture validated by the caller.
template <Sampler kSampler, SumForm kSumForm>
double AccumulateMatchingCostT(const ImageF& u, const ImageF& v, int w, int h, const CostSpec& spec,
                               ImageF& map) {
  const float last_x = static_cast<float>(w - 1);
  const float last_y = static_cast<float>(h - 1);
  const OutsideRule rule = spec.rule;
  const bool shared_taps = kSampler == Sampler::kBicubic && PlanesShareTaps(spec);
  const int plane_w = spec.planes[0].second->Width();
  const int plane_h = spec.planes[0].second->Height();
  const FloatRows second[kMaxPlanes] = {
      FloatRows(*spec.planes[0].second),
      FloatRows(*spec.planes[spec.plane_count > 1 ? 1 : 0].second),
      FloatRows(*spec.planes[spec.plane_count > 2 ? 2 : 0].second)};
  // Fills the map rows [y_begin, y_end) and passes every term of the sum, in order, to
  // add(x, y, k, term), k counting the pixel's terms.
  auto fill_rows = [&](int y_begin, int y_end, auto add) {
    const float* first_rows[kMaxPlanes];
    float sampled[kMaxPlanes];
    for (int y = y_begin; y < y_end; ++y) {
      const float* u_row = u.Row(y);
      const float* v_row = v.Row(y);
      float* map_row = map.Row(y);
      const float* mask_row =
          rule == OutsideRule::kSkipWhereMasked ? spec.mask->Row(y >> spec.mask_shift) : nullptr;
      for (int p = 0; p < spec.plane_count; ++p) first_rows[p] = spec.planes[p].first->Row(y);
      for (int x = 0; x < w; ++x) {
        const float fu = u_row[x];
        const float fv = v_row[x];
        if (IsUnknownFlow(fu, fv)) continue;
        const float tx = static_cast<float>(x) + fu;
        const float ty = static_cast<float>(y) + fv;
        if (rule != OutsideRule::kSampleClamped &&
            (tx < 0 || tx > last_x || ty < 0 || ty > last_y)) {
          if (rule == OutsideRule::kPenalty) {
            map_row[x] += kOutOfFramePenalty;
            continue;
          }
          if (rule == OutsideRule::kSkip) continue;
          if (mask_row[x >> spec.mask_shift] > 0.5f) continue;
        }
        if (shared_taps) {
          const BicubicTaps taps = BicubicTapsAt(tx, ty, plane_w, plane_h);
          for (int p = 0; p < spec.plane_count; ++p) sampled[p] = SampleTaps(second[p], taps);
        } else {
          for (int p = 0; p < spec.plane_count; ++p) {
            sampled[p] = SampleAt<kSampler>(*spec.planes[p].second, tx, ty);
          }
        }
        if (kSumForm == SumForm::kPair) {
          const float dx = std::fabs(sampled[0] - first_rows[0][x]);
          const float dy = std::fabs(sampled[1] - first_rows[1][x]);
          map_row[x] += dx;
          map_row[x] += dy;
          add(x, y, 0, dx + dy);
        } else {
          for (int p = 0; p < spec.plane_count; ++p) {
            const float d = std::fabs(sampled[p] - first_rows[p][x]);
            map_row[x] += d;
            add(x, y, p, d);
          }
        }
      }
    }
  };
  double sum = 0.0;
  if (RowThreads(w, h) <= 1) {
    fill_rows(0, h, [&sum](int, int, int, float term) { sum += term; });
    return sum;
  }
  // Bands of rows side by side; each pixel's terms are kept in its own slots, a skipped pixel's
  // as zeros, and added up afterwards in the one-thread order (adding +0 to a sum of
  // non-negative terms, NaN or not, leaves its bits alone).
  const int slots = kSumForm == SumForm::kPair ? 1 : spec.plane_count;
  // The calling thread's buffer, reused from call to call; the bands write through `slot`.
  thread_local std::vector<float> terms;
  terms.assign(static_cast<size_t>(w) * h * slots, 0.0f);
  float* const slot = terms.data();
  ForEachRowBand(w, h, [&](int y_begin, int y_end) {
    fill_rows(y_begin, y_end, [&](int x, int y, int k, float term) {
      slot[(static_cast<size_t>(y) * w + x) * slots + k] = term;
    });
  });
  for (const float term : terms) sum += term;
  return sum;
}

}  // namespace

namespace fusion_internal {

double AccumulateMatchingCost(const ImageF& u, const ImageF& v, int w, int h, const CostSpec& spec,
                              ImageF& map) {
  map.Mat().setTo(0);
  if (spec.sampler == Sampler::kBicubic) {
    return spec.sum_form == SumForm::kPair
               ? AccumulateMatchingCostT<Sampler::kBicubic, SumForm::kPair>(u, v, w, h, spec, map)
               : AccumulateMatchingCostT<Sampler::kBicubic, SumForm::kPerPlane>(u, v, w, h, spec,
                                                                                map);
  }
  return spec.sum_form == SumForm::kPair
             ? AccumulateMatchingCostT<Sampler::kBilinear, SumForm::kPair>(u, v, w, h, spec, map)
             : AccumulateMatchingCostT<Sampler::kBilinear, SumForm::kPerPlane>(u, v, w, h, spec,
                                                                               map);
}

// True when `image` is a one-channel float picture of at least w x h.
bool CoversGrid(const ImageF& image, int w, int h) {
  return !image.Empty() && image.Channels() == 1 && image.Width() >= w && image.Height() >= h;
}

// Entry checks shared by every map-filling function: flow and map cover the w x h grid. An empty
// grid is fine (nothing is visited).
bool FlowAndMapOk(const char* name, const ImageF& u, const ImageF& v, int w, int h,
                  const ImageF& map) {
  if (w == 0 || h == 0) return true;
  if (!CoversGrid(u, w, h) || !CoversGrid(v, w, h)) {
    std::cerr << name << ": the flow must be one-channel float of at least " << w << " x " << h
              << "; nothing computed" << std::endl;
    return false;
  }
  if (!CoversGrid(map, w, h)) {
    std::cerr << name << ": the cost map must be one-channel float of at least " << w << " x " << h
              << "; nothing computed" << std::endl;
    return false;
  }
  return true;
}

// Zeroes the map of an empty grid (when there is a map) and reports whether there is work to do.
bool GridHasPixels(int w, int h, ImageF& map) {
  if (w > 0 && h > 0) return true;
  if (!map.Empty()) map.Mat().setTo(0);
  return false;
}

// Five-point derivatives of the 8-bit grey version of `frame` into dx, dy (sized here).
void GreyGradients(const ImageB& frame, ImageF& dx, ImageF& dy) {
  ImageB grey;
  MakeGreyFrame(frame, grey);
  dx.EnsureSize(frame.Width(), frame.Height());
  dy.EnsureSize(frame.Width(), frame.Height());
  FivePointDerivative(grey, dx, dy);
}

}  // namespace fusion_internal

namespace {

bool PlanesOk(const char* name, const CostSpec& spec, int w, int h) {
  for (int p = 0; p < spec.plane_count; ++p) {
    if (!CoversGrid(*spec.planes[p].first, w, h) || !CoversGrid(*spec.planes[p].second, w, h)) {
      std::cerr << name << ": the channel set does not hold one-channel float pictures of at least "
                << w << " x " << h << "; nothing computed" << std::endl;
      return false;
    }
  }
  return true;
}

// Sign-preserving differences of channel 0 along one axis, shared by the forward and backward
// forms. `forward`: d = I(p) - I(p + 1) with the last index copied from the one before;
// otherwise d = I(p) - I(p - 1) with index 0 copied from index 1. An axis of length 1 gives 0.
void AxisDifferences(const ImageB& src, ImageF& out, bool horizontal, bool forward,
                     const char* name) {
  if (src.Empty()) return;
  const int w = src.Width();
  const int h = src.Height();
  if (!CoversGrid(out, w, h)) {
    std::cerr << name << ": outputs must be one-channel float of at least " << w << " x " << h
              << "; nothing written" << std::endl;
    return;
  }
  const int n = src.Channels();
  const int step = forward ? 1 : -1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src.Row(y);
    float* out_row = out.Row(y);
    if (horizontal) {
      if (w < 2) {
        out_row[0] = 0.0f;
        continue;
      }
      const int begin = forward ? 0 : 1;
      const int end = forward ? w - 1 : w;
      for (int x = begin; x < end; ++x) {
        out_row[x] = static_cast<float>(row[x * n]) - static_cast<float>(row[(x + step) * n]);
      }
      if (forward) {
        out_row[w - 1] = out_row[w - 2];
      } else {
        out_row[0] = out_row[1];
      }
    } else {
      const int ny = y + step;
      if (h < 2) {
        for (int x = 0; x < w; ++x) out_row[x] = 0.0f;
      } else if (ny >= 0 && ny < h) {
        const uint8_t* other = src.Row(ny);
        for (int x = 0; x < w; ++x) {
          out_row[x] = static_cast<float>(row[x * n]) - static_cast<float>(other[x * n]);
        }
      }
    }
  }
  // The copied row of the vertical form, once its neighbour row is written.
  if (!horizontal && h >= 2) {
    const int dst = forward ? h - 1 : 0;
    const int src_row = forward ? h - 2 : 1;
    std::copy(out.Row(src_row), out.Row(src_row) + w, out.Row(dst));
  }
}

}  // namespace

// --- Main family ---------------------------------------------------------------------------------

double ComputeBrightnessCostMap(const ImageF& u, const ImageF& v, const ImageB& /*frame1*/,
                                const ImageB& frame2, const DerivativeSet& set, ImageF& map,
                                int out_of_frame) {
  constexpr const char* kName = "ComputeBrightnessCostMap";
  const int w = frame2.Width();
  const int h = frame2.Height();
  if (!FlowAndMapOk(kName, u, v, w, h, map)) return 0.0;
  if (!GridHasPixels(w, h, map)) return 0.0;
  if (set.ChannelCount < 1 || set.ChannelCount > 3) {
    std::cerr << kName << ": the channel set holds " << set.ChannelCount
              << " channels; nothing computed" << std::endl;
    return 0.0;
  }
  CostSpec spec;
  spec.plane_count = set.ChannelCount;
  for (int k = 0; k < spec.plane_count; ++k) {
    spec.planes[k] = {&set.FirstChannel[k], &set.SecondChannel[k]};
  }
  if (!PlanesOk(kName, spec, w, h)) return 0.0;
  spec.rule = out_of_frame > 0 ? OutsideRule::kPenalty : OutsideRule::kSampleClamped;
  return AccumulateMatchingCost(u, v, w, h, spec, map);
}

double ComputeGradientCostMap(const ImageF& u, const ImageF& v, const ImageB& /*frame1*/,
                              const ImageB& frame2, const DerivativeSet& set, ImageF& map,
                              int out_of_frame) {
  constexpr const char* kName = "ComputeGradientCostMap";
  const int w = frame2.Width();
  const int h = frame2.Height();
  if (!FlowAndMapOk(kName, u, v, w, h, map)) return 0.0;
  if (!GridHasPixels(w, h, map)) return 0.0;
  CostSpec spec;
  spec.plane_count = 2;
  spec.planes[0] = {&set.FirstGrayDx, &set.SecondGrayDx};
  spec.planes[1] = {&set.FirstGrayDy, &set.SecondGrayDy};
  if (!PlanesOk(kName, spec, w, h)) return 0.0;
  spec.sum_form = SumForm::kPair;
  spec.rule = out_of_frame > 0 ? OutsideRule::kPenalty : OutsideRule::kSampleClamped;
  return AccumulateMatchingCost(u, v, w, h, spec, map);
}

double AccumulateSmoothnessCost(const ImageF& u, const ImageF& v, int w, int h, ImageF* map) {
  if (w <= 0 || h <= 0) return 0.0;
  if (!CoversGrid(u, w, h) || v.Empty() || v.Channels() != 1 || v.Width() != u.Width() ||
      v.Height() != u.Height()) {
    std::cerr << "AccumulateSmoothnessCost: u and v must be one-channel float of one size, at "
                 "least "
              << w << " x " << h << "; nothing computed" << std::endl;
    return 0.0;
  }
  // ComputeIsotropicSmoothnessAt with a zero increment, evaluated on row pointers rather than per
  // pixel through picture views: each half-difference is ((a_hi + 0) - (a_lo + 0)) * 0.5 in double
  // rounded to float, each square and running sum a float, in the kernel's order. Neighbours clamp
  // to the flow's own width and height. The cost map tests hold the two to the same bits.
  const int flow_w = u.Width();
  const int flow_h = u.Height();
  auto half_difference = [](float hi, float lo) {
    return static_cast<float>(((static_cast<double>(hi) + 0.0) - (static_cast<double>(lo) + 0.0)) *
                              0.5);
  };
  double sum = 0.0;
  for (int y = 0; y < h; ++y) {
    const int ya = y > 0 ? y - 1 : y;
    const int yb = y < flow_h - 1 ? y + 1 : y;
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    const float* u_above = u.Row(ya);
    const float* v_above = v.Row(ya);
    const float* u_below = u.Row(yb);
    const float* v_below = v.Row(yb);
    float* map_row = map != nullptr ? map->Row(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      if (IsUnknownFlow(u_row[x], v_row[x])) continue;
      const int xl = x > 0 ? x - 1 : x;
      const int xr = x < flow_w - 1 ? x + 1 : x;
      const float ux = half_difference(u_row[xr], u_row[xl]);
      const float vx = half_difference(v_row[xr], v_row[xl]);
      const float uy = half_difference(u_below[x], u_above[x]);
      const float vy = half_difference(v_below[x], v_above[x]);
      float s = ux * ux;
      s = s + vx * vx;
      s = s + uy * uy;
      s = s + vy * vy;
      if (!(s <= kSmoothnessCap)) continue;
      if (map_row != nullptr) map_row[x] = s;
      sum += std::sqrt(s);
    }
  }
  return sum;
}

double ComputeSmoothnessCostMap(const ImageF& u, const ImageF& v, const ImageB& /*frame1*/,
                                const ImageB& frame2, ImageF& map) {
  constexpr const char* kName = "ComputeSmoothnessCostMap";
  const int w = frame2.Width();
  const int h = frame2.Height();
  if (!FlowAndMapOk(kName, u, v, w, h, map)) return 0.0;
  if (!GridHasPixels(w, h, map)) return 0.0;
  map.Mat().setTo(0);
  return AccumulateSmoothnessCost(u, v, w, h, &map);
}

void ComputeCandidateCostMaps(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                              const ImageF& v, const DerivativeSet& set, ImageF& colour_map,
                              ImageF& gradient_map, ImageF& smooth_map, int out_of_frame) {
  ComputeBrightnessCostMap(u, v, frame1, frame2, set, colour_map, out_of_frame);
  ComputeGradientCostMap(u, v, frame1, frame2, set, gradient_map, out_of_frame);
  ComputeSmoothnessCostMap(u, v, frame1, frame2, smooth_map);
}

// --- Helpers of the fusion energies --------------------------------------------------------------

float RobustPenalty(float x, float T) {
  if (x < T) return x;
  const float e = static_cast<float>(std::exp(static_cast<double>(T)));
  const float c = T * T / (2.0f * (e - 1.0f));
  return static_cast<float>(std::log(1.0 + static_cast<double>(x * x / c) * 0.5));
}

void ComputeEdgeWeights(const ImageB& image, ImageF& out) {
  if (image.Empty()) return;
  const int w = image.Width();
  const int h = image.Height();
  if (!CoversGrid(out, w, h) || (image.Channels() != 1 && image.Channels() != 3)) {
    std::cerr << "ComputeEdgeWeights: needs a 1- or 3-channel frame and a one-channel float output "
                 "of at least its size; nothing written"
              << std::endl;
    return;
  }
  ImageF dx, dy;
  GreyGradients(image, dx, dy);
  constexpr float kFloor = 1e-6f;
  for (int y = 0; y < h; ++y) {
    const float* dx_row = dx.Row(y);
    const float* dy_row = dy.Row(y);
    float* out_row = out.Row(y);
    for (int x = 0; x < w; ++x) {
      const float squared = dx_row[x] * dx_row[x] + dy_row[x] * dy_row[x];
      const float m = std::sqrt(squared);
      const float e = static_cast<float>(std::exp(-std::pow(m / 255.0f, 0.5)));
      out_row[x] = e < 1e-6 ? kFloor : e;
    }
  }
}

void ComputeNeighbourPairs(const ImageB& src, ImageF& out_right, ImageF& out_down) {
  AxisDifferences(src, out_right, true, true, "ComputeNeighbourPairs");
  AxisDifferences(src, out_down, false, true, "ComputeNeighbourPairs");
}

void ComputeBackwardDifferences(const ImageB& src, ImageF& out_left, ImageF& out_up) {
  AxisDifferences(src, out_left, true, false, "ComputeBackwardDifferences");
  AxisDifferences(src, out_up, false, false, "ComputeBackwardDifferences");
}

int SignOf(double d) { return d >= 0 ? 1 : -1; }
