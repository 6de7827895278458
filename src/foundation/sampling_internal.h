// Helpers shared by the sampling primitives (sampling.cpp) and the ones beside them
// (sampling_variants.cpp). Internal to the foundation folder: include it from nowhere else.
#pragma once

#include <iostream>

#include "foundation/image.h"

namespace foundation_internal {

// Checks that a derivative source is at least 3 x 3 and both outputs are pictures of at least its
// size, with exactly one channel when `one_channel` is set. `name` labels the message.
inline bool DerivativeArgumentsOk(const char* name, int w, int h, const ImageF& dx,
                                  const ImageF& dy, bool one_channel) {
  if (w < 3 || h < 3) {
    std::cerr << name << ": source of " << w << " x " << h
              << " is smaller than 3 x 3; derivatives not computed" << std::endl;
    return false;
  }
  for (const ImageF* out : {&dx, &dy}) {
    if (out->Width() < w || out->Height() < h || (one_channel && out->Channels() != 1)) {
      std::cerr << name << ": output picture must be " << (one_channel ? "one-channel " : "")
                << "float of at least " << w << " x " << h << "; derivatives not computed"
                << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace foundation_internal
