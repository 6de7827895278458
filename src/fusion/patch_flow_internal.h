// The core of the initial patch flow, shared by ComputePatchMatchInitialFlow (patch_flow.cpp) and
// its timed tuning (patch_flow_variants.cpp). Internal to the fusion folder: include it from
// nowhere else.
#pragma once

#include "foundation/image.h"

namespace fusion_internal {

// What distinguishes the two tunings of the initial flow.
struct InitialFlowTuning {
  const char* caller;
  float max_error;      // forward-backward error above which a match is rejected
  bool adaptive_scale;  // spatial scale from PatchFlowSpatialScale, else fixed_space
  double fixed_space;   // spatial scale when not adaptive
  double sigma_range;   // range scale of the hole filling
  bool report;          // timing lines and debug windows
};

// The initial flow of patch_flow.h with the tuning's rejection threshold, hole-filling scales and
// reporting; `tuning.caller` names the messages.
bool InitialFlowCore(const ImageB& img1, const ImageB& img2, ImageF& u_out, ImageF& v_out,
                     float data_weight, float gradient_weight, float smooth_weight,
                     const InitialFlowTuning& tuning);

}  // namespace fusion_internal
