// Helpers shared by the linearisations (linearisation.cpp) and the data-term tools beside them
// (linearisation_variants.cpp). Internal to the variational folder: include it from nowhere else.
#pragma once

#include <algorithm>
#include <vector>

#include "foundation/cubic_sampling.h"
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

enum class Sampler { kBicubic, kBilinear };

enum class Validity {
  kInFrame,    // |u|, |v| <= 1000 and the target inside [0, w-1] x [0, h-1]
  kAnyFinite,  // every pixel with a finite flow (targets outside take clamped border samples)
};

// What happens to the Ix, Iy, It pictures before the products are formed.
enum class Reshape {
  kNone,         // products at the flow's size
  kHalveArea,    // cv::INTER_AREA to half size, Ix and Iy doubled
  kDoubleCubic,  // cv::INTER_CUBIC to double size, Ix and Iy halved
};

struct TermOptions {
  Sampler sampler = Sampler::kBicubic;
  Validity validity = Validity::kInFrame;
  bool normalise = false;
  // When set, Ix, Iy and It are divided by the weight at the pixel (0 or non-finite: invalid).
  const ImageF* weight = nullptr;
  Reshape reshape = Reshape::kNone;
  float sigma = 0.0f;  // Gaussian smoothing of the six written slots when > 0
};

// One data channel or one grey-gradient component of both frames, with five-point derivatives.
struct TermInputs {
  ImageF first, first_dx, first_dy;
  ImageF second, second_dx, second_dy;
};

// The row windows of every bicubic sample of a one-channel picture: entry (r, c) holds the
// cubic through row r at the columns max(c - 1, 0), c, min(c + 1, w - 1), min(c + 2, w - 1),
// the taps of a sample whose integer column is c. A window serves every sample that reads it
// (up to four rows of several pixels), so each is formed once per picture instead of once per
// use; the values are those SampleBicubic forms.
class CubicWindowTable {
 public:
  void Fill(const ImageF& src) {
    width_ = src.Width();
    const int h = src.Height();
    windows_.resize(static_cast<size_t>(width_) * h);
    for (int r = 0; r < h; ++r) {
      const float* row = src.Row(r);
      CubicWindow* out = &windows_[static_cast<size_t>(r) * width_];
      for (int c = 0; c < width_; ++c) {
        out[c] = WindowOf(row[std::max(c - 1, 0)], row[c], row[std::min(c + 1, width_ - 1)],
                          row[std::min(c + 2, width_ - 1)]);
      }
    }
  }
  const CubicWindow& At(int r, int c) const {
    return windows_[static_cast<size_t>(r) * width_ + c];
  }

 private:
  int width_ = 0;
  std::vector<CubicWindow> windows_;
};

// Ix, Iy, It at the flow's size and the row windows of the three sampled pictures, allocated
// once per call and reused for every channel.
struct TermScratch {
  ImageF ix, iy, it;
  std::vector<CubicWindowTable> windows;
};

inline bool IsPlane(const ImageF& img, int w, int h) {
  return !img.Empty() && img.Depth() == CV_32F && img.Channels() == 1 && img.Width() == w &&
         img.Height() == h;
}

// The inputs of a term from the value pictures of both frames (five-point derivatives).
TermInputs WithDerivatives(const ImageF& first, const ImageF& second);

// Ix, Iy, It pictures of w x h, the scratch of one linearisation call.
TermScratch MakeScratch(int w, int h);

// Ix, Iy, It of one term (see linearisation.h) under `opt`, and their six products into the
// slots of `term`.
void LineariseTerm(const TermInputs& in, const ImageF& u, const ImageF& v, const TermOptions& opt,
                   int term, TermScratch& scratch, DataTermRecord& record);

}  // namespace variational_internal
