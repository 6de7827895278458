/*
 * Runs the shared initial-flow core with the earlier tuning: rejection above error 3.0, a fixed
 * spatial scale of 51 instead of the adaptive one, range scale kRangeScaleTimed, and timing output
 * and debug windows on.
 */
#include "fusion/patch_flow_variants.h"

#include "fusion/patch_flow_internal.h"

namespace {

using fusion_internal::InitialFlowCore;
using fusion_internal::InitialFlowTuning;

// 25/255 narrowed to single precision, handed on as a double.
constexpr double kRangeScaleTimed = static_cast<double>(25.0f / 255.0f);

}  // namespace

bool ComputePatchMatchInitialFlowTimed(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                       float dataWeight, float gradientWeight, float smoothWeight) {
  const InitialFlowTuning tuning = {
      "ComputePatchMatchInitialFlowTimed", 3.0f, false, 51.0, kRangeScaleTimed, true};
  return InitialFlowCore(img1, img2, u, v, dataWeight, gradientWeight, smoothWeight, tuning);
}
