// Helpers shared by the linearisations (linearisation.cpp) and the data-term tools beside them
// (linearisation_variants.cpp). Internal to the variational folder: include it from nowhere else.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"

namespace variational_internal {

// Slot of tensor entry e for brightness channel k (term < 3) or gradient component term - 3.
inline int SlotOf(int term, int e) {
  const TensorEntry entry = static_cast<TensorEntry>(e);
  return term < 3 ? BrightnessSlot(entry, term) : GradientSlot(entry, term - 3);
}

// True when u and v are one-channel float pictures of one size; otherwise a message naming
// `caller` and false.
bool CheckFlow(const ImageF& u, const ImageF& v, const char* caller);

// Slot checks for every term the call will write: brightness channels 0..channels-1, and both
// gradient components when `gradient`.
bool CheckMotionSlots(const DataTermRecord& record, int channels, bool gradient, int w, int h,
                      const char* caller);

}  // namespace variational_internal
