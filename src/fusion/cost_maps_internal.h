// Pieces of the cost maps shared by the main family the program runs (cost_maps.cpp), the
// raw-frame family beside it (cost_maps_variants.cpp) and the data-term measures
// (data_term_selection.cpp). Internal to the fusion folder: include it from nowhere else.
// Conventions as in cost_maps.h.
#pragma once

#include "foundation/image.h"

namespace fusion_internal {

constexpr int kMaxPlanes = 3;

// What happens to a target outside the frame.
enum class OutsideRule {
  kSampleClamped,    // rule off: sampled like any target, the sampler clamps it
  kPenalty,          // main family: the map holds 10, nothing enters the sum
  kSkip,             // raw-frame family: the pixel keeps 0
  kSkipWhereMasked,  // masked forms: kSkip where the mask at the pixel exceeds 0.5, else sampled
};

enum class Sampler { kBicubic, kBilinear };

// How the per-pixel differences enter the returned sum.
enum class SumForm {
  kPerPlane,  // colour: every channel's difference on its own
  kPair,      // gradient: float(dx + dy) once per pixel (two planes)
};

// One data channel: the first frame's picture, read at the pixel, and the second frame's, sampled
// at the target. One-channel float pictures covering the grid.
struct CostPlane {
  const ImageF* first;
  const ImageF* second;
};

struct CostSpec {
  CostPlane planes[kMaxPlanes];
  int plane_count = 0;
  Sampler sampler = Sampler::kBicubic;
  SumForm sum_form = SumForm::kPerPlane;
  OutsideRule rule = OutsideRule::kSampleClamped;
  // Masked rule only: mask(x >> mask_shift, y >> mask_shift) is consulted.
  const ImageF* mask = nullptr;
  int mask_shift = 0;
};

// Fills `map` (zeroed first) with the matching cost of `spec` over the w x h grid and returns the
// sum. Inputs already checked.
double AccumulateMatchingCost(const ImageF& u, const ImageF& v, int w, int h, const CostSpec& spec,
                              ImageF& map);

// True when `image` is a one-channel float picture of at least w x h.
bool CoversGrid(const ImageF& image, int w, int h);

// Entry checks shared by every map-filling function: flow and map cover the w x h grid. An empty
// grid is fine (nothing is visited).
bool FlowAndMapOk(const char* name, const ImageF& u, const ImageF& v, int w, int h,
                  const ImageF& map);

// Zeroes the map of an empty grid (when there is a map) and reports whether there is work to do.
bool GridHasPixels(int w, int h, ImageF& map);

// Five-point derivatives of the 8-bit grey version of `frame` into dx, dy (sized here).
void GreyGradients(const ImageB& frame, ImageF& dx, ImageF& dy);

}  // namespace fusion_internal
