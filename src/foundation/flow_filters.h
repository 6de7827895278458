// Window filters that clean a flow field: plain medians, a colour-guided weighted median, a
// joint-bilateral weighted mean, and two image smoothers.
//
// Window convention shared by every filter here: a window of size a (a >= 1) centred on (x, y)
// covers the offsets -(a / 2) .. a - a / 2 - 1 (integer division) along each axis, so a = 3 gives
// -1..1, a = 4 gives -2..1 and a = 15 gives -7..7. Positions outside the picture are left out:
// windows shrink at the borders.
//
// Ordering: values are sorted ascending with NaN after every number (all NaNs equivalent), so the
// sorts are strict weak orderings whatever the data holds.
//
// Output styles: `MedianFilter`, `MedianFilterAlt`, `JointBilateralFilterImage` and
// `IterateHeatKernel` re-point `dst` to a new picture (src and dst may be the same handle; other
// sharers of dst's former picture keep their values). `WeightedMedianFilterFlow` and
// `BilateralFilterFlow` write into u and v's own pictures (every sharer sees the change), computing
// every value from the unfiltered flow first.
#pragma once

#include <cstdint>

#include "foundation/image.h"

// One sample of a weighted-median window: the flow value, its weight and where it came from.
struct WeightedSample {
  float value;
  float weight;
  int32_t x;
  int32_t y;
};

// qsort-style comparators: -1, 0 or +1 for left before, equivalent to, or after right.
// Ascending order with NaN last; equal infinities and all NaNs compare equal.
int CompareFloatAscending(const void* left, const void* right);
int CompareDoubleAscending(const void* left, const void* right);
// Orders WeightedSample records by their value field, as above.
int CompareSampleValue(const void* left, const void* right);

// Per-channel a x a median of src (any channel count). Each output sample is the element at index
// count / 2 of the ascending window values (for an even count the upper middle one).
void MedianFilter(const ImageF& src, ImageF& dst, int a);
// The same result as MedianFilter, sorting the window as doubles.
void MedianFilterAlt(const ImageF& src, ImageF& dst, int a);

// At every pixel with mask > 0.5, u and v are replaced by their weighted medians over the a x a
// window. A window sample at (xx, yy) weighs
//   s = exp(-|guide(xx, yy) - guide(x, y)|^2 / (2 * channels * sigma^2)) * weight(xx, yy),
// and the median is the lowest value whose cumulative weight exceeds half the window's total.
// u and v are chosen independently. A pixel whose window weights never pass half the total (e.g.
// all weights 0) keeps its own value. guide, mask and weight have u's size; mask and weight are
// one-channel. `unused_scale` is not read.
void WeightedMedianFilterFlow(ImageF& u, ImageF& v, const ImageB& guide, const ImageF& mask,
                              const ImageF& weight, int a, double unused_scale, float sigma);

// At every pixel with mask > 0.5, u and v are replaced by their joint-bilateral means over the
// a x a window: sample weight
//   k = exp(-|guide(xx, yy) - guide(x, y)|^2 / (2 * channels * sigma_c^2))
//       * exp(-(dx^2 + dy^2) / (2 * sigma_s^2)) * weight(xx, yy).
// A pixel whose weights sum to 0 keeps its value.
void BilateralFilterFlow(ImageF& u, ImageF& v, const ImageB& guide, const ImageF& mask,
                         const ImageF& weight, int a, float sigma_s, float sigma_c);

// The image filters beside the flow filters, still reached through this header by their callers.
#include "foundation/flow_filters_variants.h"  // IWYU pragma: export
