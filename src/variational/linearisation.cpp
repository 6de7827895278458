#include "variational/linearisation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/parallel_rows.h"
#include "foundation/sampling.h"
#include "variational/level_setup.h"
#include "variational/linearisation_internal.h"

namespace {

using variational_internal::CheckFlow;
using variational_internal::CheckMotionSlots;
using variational_internal::SlotOf;

// |u| and |v| above this are not trusted as motion.
constexpr float kFlowBound = 1000.0f;
// Floor of the gradient magnitude in the normalised gradient term.
constexpr float kNormaliseFloor = 0.001f;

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

// The Catmull-Rom cubic through four taps p0..p3, as its coefficients (each rounded to float):
//   a = 2 p0 - 5 p1 + 4 p2 - p3,  d = p2 - p0,  e = 2 p1,  b = 3 p1 - p0 - 3 p2 + p3.
struct CubicWindow {
  float a, d, e, b;
};

CubicWindow WindowOf(float p0, float p1, float p2, float p3) {
  CubicWindow c;
  c.a = static_cast<float>(2.0 * p0 - 5.0 * p1 + 4.0 * p2 - static_cast<double>(p3));
  c.d = static_cast<float>(static_cast<double>(p2) - p0);
  c.e = static_cast<float>(2.0 * p1);
  c.b = static_cast<float>(3.0 * p1 - p0 - 3.0 * p2 + static_cast<double>(p3));
  return c;
}

// float(0.5 * (((d t + e) + a t^2) + b t^3)), with t, t^2 = t * t and t^3 = t * t * t in double.
float EvaluateCubic(const CubicWindow& c, const double t[3]) {
  return static_cast<float>(0.5 * (((c.d * t[0] + c.e) + c.a * t[1]) + c.b * t[2]));
}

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

// Bicubic (Catmull-Rom) sampling at one position of one-channel pictures of one size: the clamp,
// the tap rows and the powers of the fractional offsets are formed once and serve every picture
// sampled there. Bit for bit the value of SampleBicubic: the same clamp, taps, coefficients,
// roundings and order of summation (rows along x first, then the column along y).
class BicubicAt {
 public:
  BicubicAt(float x, float y, int w, int h) {
    // The position clamp: NaN and values below 0 go to 0 (the lower test is negated), values at
    // or beyond the last pixel to the last pixel.
    float cx = x;
    if (!(cx >= 0)) cx = 0;
    if (cx >= static_cast<float>(w - 1)) cx = static_cast<float>(w - 1);
    float cy = y;
    if (!(cy >= 0)) cy = 0;
    if (cy >= static_cast<float>(h - 1)) cy = static_cast<float>(h - 1);
    ix_ = static_cast<int>(cx);
    const int iy = static_cast<int>(cy);
    SetPowers(cx - static_cast<float>(ix_), tx_);
    SetPowers(cy - static_cast<float>(iy), ty_);
    rows_[0] = std::max(iy - 1, 0);
    rows_[1] = iy;
    rows_[2] = std::min(iy + 1, h - 1);
    rows_[3] = std::min(iy + 2, h - 1);
  }

  // The sample of the picture whose row windows `table` holds.
  float Sample(const CubicWindowTable& table) const {
    float r[4];
    for (int k = 0; k < 4; ++k) r[k] = EvaluateCubic(table.At(rows_[k], ix_), tx_);
    return EvaluateCubic(WindowOf(r[0], r[1], r[2], r[3]), ty_);
  }

 private:
  // t, t * t and t * t * t in double, as the cubic forms them.
  static void SetPowers(float t, double powers[3]) {
    const double tt = t;
    powers[0] = tt;
    powers[1] = tt * tt;
    powers[2] = tt * tt * tt;
  }

  int ix_;
  int rows_[4];
  double tx_[3];
  double ty_[3];
};

// Ix, Iy, It at the flow's size and the row windows of the three sampled pictures, allocated
// once per call and reused for every channel.
struct TermScratch {
  ImageF ix, iy, it;
  std::vector<CubicWindowTable> windows;
};

bool IsPlane(const ImageF& img, int w, int h) {
  return !img.Empty() && img.Depth() == CV_32F && img.Channels() == 1 && img.Width() == w &&
         img.Height() == h;
}

}  // namespace

namespace variational_internal {

bool CheckFlow(const ImageF& u, const ImageF& v, const char* caller) {
  if (u.Empty() || !IsPlane(u, u.Width(), u.Height()) || !IsPlane(v, u.Width(), u.Height())) {
    std::cerr << caller << ": u and v must be one-channel float pictures of one size" << std::endl;
    return false;
  }
  return true;
}

}  // namespace variational_internal

namespace {

bool CheckPlane(const ImageF& img, int w, int h, const char* caller, const char* what) {
  if (IsPlane(img, w, h)) return true;
  std::cerr << caller << ": " << what << " is not a one-channel float picture of " << w << "x" << h
            << std::endl;
  return false;
}

bool CheckTermSlots(const DataTermRecord& record, int term, int w, int h, const char* caller) {
  for (int e = kJ11; e <= kJ33; ++e) {
    const int s = SlotOf(term, e);
    if (!IsPlane(record.Slot[s], w, h)) {
      std::cerr << caller << ": slot " << s << " is not sized to " << w << "x" << h << std::endl;
      return false;
    }
  }
  return true;
}

bool CheckStructureSlots(const DataTermRecord& record, int w, int h, const char* caller) {
  for (int s = kSlotStructXX; s <= kSlotStructXY; ++s) {
    if (!IsPlane(record.Slot[s], w, h)) {
      std::cerr << caller << ": slot " << s << " is not sized to " << w << "x" << h << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace

namespace variational_internal {

// Slot checks for every term the call will write: brightness channels 0..channels-1, and both
// gradient components when `gradient`.
bool CheckMotionSlots(const DataTermRecord& record, int channels, bool gradient, int w, int h,
                      const char* caller) {
  for (int k = 0; k < channels; ++k) {
    if (!CheckTermSlots(record, k, w, h, caller)) return false;
  }
  if (gradient) {
    for (int c = 0; c < 2; ++c) {
      if (!CheckTermSlots(record, 3 + c, w, h, caller)) return false;
    }
  }
  return true;
}

}  // namespace variational_internal

namespace {

// Builds the inputs of a term from the value pictures of both frames.
TermInputs WithDerivatives(const ImageF& first, const ImageF& second) {
  const int w = first.Width(), h = first.Height();
  TermInputs in;
  in.first = first;
  in.second = second;
  in.first_dx.EnsureSize(w, h);
  in.first_dy.EnsureSize(w, h);
  in.second_dx.EnsureSize(w, h);
  in.second_dy.EnsureSize(w, h);
  FivePointDerivativeFloat(first, in.first_dx, in.first_dy);
  FivePointDerivativeFloat(second, in.second_dx, in.second_dy);
  return in;
}

// The two grey-gradient components of both frames (x derivatives: component 0, y: component 1)
// from the five-point derivatives of the 8-bit grey frames.
void GreyGradients(const ImageB& img1, const ImageB& img2, ImageF first[2], ImageF second[2]) {
  const int w = img1.Width(), h = img1.Height();
  ImageB grey1, grey2;
  MakeGreyFrame(img1, grey1);
  MakeGreyFrame(img2, grey2);
  for (int c = 0; c < 2; ++c) {
    first[c].EnsureSize(w, h);
    second[c].EnsureSize(w, h);
  }
  FivePointDerivative(grey1, first[0], first[1]);
  FivePointDerivative(grey2, second[0], second[1]);
}

bool IsSamePlane(const ImageF& a, const ImageF& b) {
  return !a.Empty() && !b.Empty() && a.Channels() == 1 && b.Channels() == 1 &&
         a.Width() == b.Width() && a.Height() == b.Height();
}

// Per-pixel pass: Ix, Iy, It of one term at the flow's size.
void FormTermDerivatives(const TermInputs& in, const ImageF& u, const ImageF& v,
                         const TermOptions& opt, TermScratch& scratch) {
  const int w = u.Width(), h = u.Height();
  const float last_x = static_cast<float>(w - 1);
  const float last_y = static_cast<float>(h - 1);
  void (*const sample)(const ImageF&, float, float, float*) =
      opt.sampler == Sampler::kBicubic ? SampleBicubic : SampleBilinear;
  const bool in_frame = opt.validity == Validity::kInFrame;
  // The three second-frame pictures share one size and one channel on every road that samples
  // bicubically: their row windows are formed once per picture, and one clamp and one set of
  // taps per pixel serve all three.
  const bool shared_taps = opt.sampler == Sampler::kBicubic &&
                           IsSamePlane(in.second, in.second_dx) &&
                           IsSamePlane(in.second, in.second_dy);
  const int sample_w = in.second.Width();
  const int sample_h = in.second.Height();
  if (shared_taps) {
    scratch.windows.resize(3);
    scratch.windows[0].Fill(in.second_dx);
    scratch.windows[1].Fill(in.second_dy);
    scratch.windows[2].Fill(in.second);
  }

  // Every pixel is formed from its own samples: bands of rows run side by side.
  ForEachRowBand(w, h, [&](int y_begin, int y_end) {
    for (int y = y_begin; y < y_end; ++y) {
      const float* pu = u.Row(y);
      const float* pv = v.Row(y);
      const float* f = in.first.Row(y);
      const float* fdx = in.first_dx.Row(y);
      const float* fdy = in.first_dy.Row(y);
      const float* wrow = opt.weight != nullptr ? opt.weight->Row(y) : nullptr;
      float* out_x = scratch.ix.Row(y);
      float* out_y = scratch.iy.Row(y);
      float* out_t = scratch.it.Row(y);
      for (int x = 0; x < w; ++x) {
        const float du = pu[x], dv = pv[x];
        const float tx = static_cast<float>(x) + du;
        const float ty = static_cast<float>(y) + dv;
        // Written so that every comparison with a NaN fails: a NaN flow is invalid.
        bool valid;
        if (in_frame) {
          valid = std::fabs(du) <= kFlowBound && std::fabs(dv) <= kFlowBound && tx >= 0.0f &&
                  tx <= last_x && ty >= 0.0f && ty <= last_y;
        } else {
          valid = std::isfinite(du) && std::isfinite(dv);
        }
        float weight = 1.0f;
        if (valid && wrow != nullptr) {
          weight = wrow[x];
          valid = std::isfinite(weight) && weight != 0.0f;
        }
        if (!valid) {
          out_x[x] = 0.0f;
          out_y[x] = 0.0f;
          out_t[x] = 0.0f;
          continue;
        }
        float s_dx, s_dy, s_val;
        if (shared_taps) {
          const BicubicAt at(tx, ty, sample_w, sample_h);
          s_dx = at.Sample(scratch.windows[0]);
          s_dy = at.Sample(scratch.windows[1]);
          s_val = at.Sample(scratch.windows[2]);
        } else {
          sample(in.second_dx, tx, ty, &s_dx);
          sample(in.second_dy, tx, ty, &s_dy);
          sample(in.second, tx, ty, &s_val);
        }
        float gx = (fdx[x] + s_dx) * 0.5f;
        float gy = (fdy[x] + s_dy) * 0.5f;
        float gt = s_val - f[x];
        if (opt.normalise) {
          float norm = std::sqrt(gx * gx + gy * gy);
          if (!(norm > kNormaliseFloor)) norm = kNormaliseFloor;
          gx /= norm;
          gy /= norm;
          gt /= norm;
        }
        if (wrow != nullptr) {
          gx /= weight;
          gy /= weight;
          gt /= weight;
        }
        out_x[x] = gx;
        out_y[x] = gy;
        out_t[x] = gt;
      }
    }
  });
}

// The six products of Ix, Iy, It into the slots of `term` (after the reshape), then the optional
// smoothing of each written slot.
void StoreTermTensors(const TermScratch& scratch, const TermOptions& opt, int term,
                      DataTermRecord& record) {
  cv::Mat ix = scratch.ix.Mat(), iy = scratch.iy.Mat(), it = scratch.it.Mat();
  if (opt.reshape != Reshape::kNone) {
    const cv::Size size = record.Slot[SlotOf(term, kJ11)].Mat().size();
    const int mode = opt.reshape == Reshape::kHalveArea ? cv::INTER_AREA : cv::INTER_CUBIC;
    // The spatial derivatives follow the change of pixel size; It is a value difference.
    const double scale = opt.reshape == Reshape::kHalveArea ? 2.0 : 0.5;
    cv::Mat rx, ry, rt;
    cv::resize(ix, rx, size, 0, 0, mode);
    cv::resize(iy, ry, size, 0, 0, mode);
    cv::resize(it, rt, size, 0, 0, mode);
    rx.convertTo(rx, CV_32F, scale);
    ry.convertTo(ry, CV_32F, scale);
    ix = rx;
    iy = ry;
    it = rt;
  }
  cv::multiply(ix, ix, record.Slot[SlotOf(term, kJ11)].Mat());
  cv::multiply(ix, iy, record.Slot[SlotOf(term, kJ12)].Mat());
  cv::multiply(iy, iy, record.Slot[SlotOf(term, kJ22)].Mat());
  cv::multiply(ix, it, record.Slot[SlotOf(term, kJ13)].Mat());
  cv::multiply(iy, it, record.Slot[SlotOf(term, kJ23)].Mat());
  cv::multiply(it, it, record.Slot[SlotOf(term, kJ33)].Mat());
  if (opt.sigma > 0.0f) {
    for (int e = kJ11; e <= kJ33; ++e) {
      cv::Mat& slot = record.Slot[SlotOf(term, e)].Mat();
      cv::GaussianBlur(slot, slot, cv::Size(0, 0), opt.sigma, opt.sigma, cv::BORDER_REPLICATE);
    }
  }
}

void LineariseTerm(const TermInputs& in, const ImageF& u, const ImageF& v, const TermOptions& opt,
                   int term, TermScratch& scratch, DataTermRecord& record) {
  FormTermDerivatives(in, u, v, opt, scratch);
  StoreTermTensors(scratch, opt, term, record);
}

// Terms 3 and 4: the two grey-gradient components of both frames.
void LineariseGreyGradientTerms(const ImageB& img1, const ImageB& img2, const ImageF& u,
                                const ImageF& v, const TermOptions& opt, TermScratch& scratch,
                                DataTermRecord& record) {
  ImageF first[2], second[2];
  GreyGradients(img1, img2, first, second);
  for (int c = 0; c < 2; ++c) {
    LineariseTerm(WithDerivatives(first[c], second[c]), u, v, opt, 3 + c, scratch, record);
  }
}

TermScratch MakeScratch(int w, int h) {
  TermScratch scratch;
  scratch.ix.EnsureSize(w, h);
  scratch.iy.EnsureSize(w, h);
  scratch.it.EnsureSize(w, h);
  return scratch;
}

// Frames checked against each other and against the flow.
bool CheckFramesAndFlow(const ImageB& img1, const ImageB& img2, const ImageF& u, const ImageF& v,
                        const char* caller) {
  if (!CheckLevelFrames(img1, img2, caller) || !CheckFlow(u, v, caller)) return false;
  if (u.Width() != img1.Width() || u.Height() != img1.Height()) {
    std::cerr << caller << ": the flow (" << u.Width() << "x" << u.Height() << ") and the frames ("
              << img1.Width() << "x" << img1.Height() << ") differ in size" << std::endl;
    return false;
  }
  return true;
}

// Shared body of the variants that build their channels from the frames with the level set-up's
// conversion: brightness channels at the flow's size, then (when `gradient`) the two grey-gradient
// components, optionally normalised.
void LineariseFromFrameChannels(SolverParams params, const ImageB& img1, const ImageB& img2,
                                const ImageF& u, const ImageF& v, bool gradient,
                                bool normalise_brightness, bool normalise_gradient, TermOptions opt,
                                DataTermRecord& record) {
  TermScratch scratch = MakeScratch(u.Width(), u.Height());
  if (params.BrightnessOn) {
    ImageF first[3], second[3];
    MakeDataChannels(img1, first);
    MakeDataChannels(img2, second);
    opt.normalise = normalise_brightness;
    for (int k = 0; k < img1.Channels(); ++k) {
      LineariseTerm(WithDerivatives(first[k], second[k]), u, v, opt, k, scratch, record);
    }
  }
  if (gradient && params.GradientOn) {
    opt.normalise = normalise_gradient;
    LineariseGreyGradientTerms(img1, img2, u, v, opt, scratch, record);
  }
}

}  // namespace

bool LineariseDataTerms(SolverParams params, const DerivativeSet& derivs, const ImageF& u,
                        const ImageF& v, DataTermRecord& record) {
  const char* caller = "LineariseDataTerms";
  if (!CheckFlow(u, v, caller)) return false;
  const int w = u.Width(), h = u.Height();
  const int channels = params.BrightnessOn ? derivs.ChannelCount : 0;
  if (channels < 0 || channels > 3) {
    std::cerr << caller << ": channel count " << channels << " outside 0..3" << std::endl;
    return false;
  }
  for (int k = 0; k < channels; ++k) {
    if (!CheckPlane(derivs.FirstChannel[k], w, h, caller, "a first-frame channel") ||
        !CheckPlane(derivs.SecondChannel[k], w, h, caller, "a second-frame channel") ||
        !CheckPlane(derivs.FirstChannelDx[k], w, h, caller, "a first-frame x-derivative") ||
        !CheckPlane(derivs.FirstChannelDy[k], w, h, caller, "a first-frame y-derivative") ||
        !CheckPlane(derivs.SecondChannelDx[k], w, h, caller, "a second-frame x-derivative") ||
        !CheckPlane(derivs.SecondChannelDy[k], w, h, caller, "a second-frame y-derivative")) {
      return false;
    }
  }
  if (params.GradientOn) {
    if (w < 3 || h < 3) {
      std::cerr << caller << ": the gradient term needs at least 3 x 3 pixels" << std::endl;
      return false;
    }
    if (!CheckPlane(derivs.FirstGrayDx, w, h, caller, "FirstGrayDx") ||
        !CheckPlane(derivs.FirstGrayDy, w, h, caller, "FirstGrayDy") ||
        !CheckPlane(derivs.SecondGrayDx, w, h, caller, "SecondGrayDx") ||
        !CheckPlane(derivs.SecondGrayDy, w, h, caller, "SecondGrayDy")) {
      return false;
    }
  }
  if (!CheckMotionSlots(record, channels, params.GradientOn != 0, w, h, caller)) return false;

  TermScratch scratch = MakeScratch(w, h);
  const TermOptions opt;  // bicubic, in-frame validity, no normalisation, no smoothing
  for (int k = 0; k < channels; ++k) {
    TermInputs in;
    in.first = derivs.FirstChannel[k];
    in.first_dx = derivs.FirstChannelDx[k];
    in.first_dy = derivs.FirstChannelDy[k];
    in.second = derivs.SecondChannel[k];
    in.second_dx = derivs.SecondChannelDx[k];
    in.second_dy = derivs.SecondChannelDy[k];
    LineariseTerm(in, u, v, opt, k, scratch, record);
  }
  if (params.GradientOn) {
    // Each grey-gradient component is linearised like a brightness channel of its own, so its
    // spatial derivatives are second derivatives of the grey frame.
    LineariseTerm(WithDerivatives(derivs.FirstGrayDx, derivs.SecondGrayDx), u, v, opt, 3, scratch,
                  record);
    LineariseTerm(WithDerivatives(derivs.FirstGrayDy, derivs.SecondGrayDy), u, v, opt, 4, scratch,
                  record);
  }
  return true;
}

bool LineariseDataTermsFromFrames(SolverParams params, const ImageB& img1, const ImageB& img2,
                                  const ImageF& u, const ImageF& v, DataTermRecord& record,
                                  float sigma, int normalise) {
  const char* caller = "LineariseDataTermsFromFrames";
  if (!CheckFramesAndFlow(img1, img2, u, v, caller)) return false;
  const int w = u.Width(), h = u.Height();
  const int channels = params.BrightnessOn ? img1.Channels() : 0;
  if (!CheckMotionSlots(record, channels, params.GradientOn != 0, w, h, caller)) return false;
  if (params.Anisotropic && !CheckStructureSlots(record, w, h, caller)) return false;

  TermOptions opt;
  opt.sigma = sigma;
  LineariseFromFrameChannels(params, img1, img2, u, v, true, false, normalise > 0, opt, record);
  if (params.Anisotropic) FillStructureTensor(img1, SteeringGradient::kMaxChannel, record);
  return true;
}

bool LineariseDataTermsFromFramesDebugWeighted(SolverParams params, const ImageB& img1,
                                               const ImageB& img2, const ImageF& u, const ImageF& v,
                                               DataTermRecord& record, float sigma,
                                               const std::string& debug_folder) {
  const char* caller = "LineariseDataTermsFromFramesDebugWeighted";
  if (!CheckFramesAndFlow(img1, img2, u, v, caller)) return false;
  const int w = u.Width(), h = u.Height(), n = img1.Channels();
  const int channels = params.BrightnessOn ? n : 0;
  if (!CheckMotionSlots(record, channels, params.GradientOn != 0, w, h, caller)) return false;
  if (params.Anisotropic && !CheckStructureSlots(record, w, h, caller)) return false;

  ImageF weight;
  if (params.BrightnessOn) {
    weight.EnsureSize(w, h);
    if (!ReadDebugWeightMap(debug_folder, weight)) return false;
  }

  TermScratch scratch = MakeScratch(w, h);
  TermOptions opt;
  opt.sampler = Sampler::kBilinear;
  opt.sigma = sigma;
  if (params.BrightnessOn) {
    // The stored bytes of channel k, differentiated as 8-bit pictures. The frame values are
    // sampled bilinearly from their exact float copies, which gives the byte sampler's values.
    TermOptions weighted = opt;
    weighted.weight = &weight;
    ImageB byte1(w, h), byte2(w, h);
    for (int k = 0; k < n; ++k) {
      cv::extractChannel(img1.Mat(), byte1.Mat(), k);
      cv::extractChannel(img2.Mat(), byte2.Mat(), k);
      TermInputs in;
      in.first.EnsureSize(w, h);
      in.second.EnsureSize(w, h);
      byte1.Mat().convertTo(in.first.Mat(), CV_32F);
      byte2.Mat().convertTo(in.second.Mat(), CV_32F);
      in.first_dx.EnsureSize(w, h);
      in.first_dy.EnsureSize(w, h);
      in.second_dx.EnsureSize(w, h);
      in.second_dy.EnsureSize(w, h);
      FivePointDerivative(byte1, in.first_dx, in.first_dy);
      FivePointDerivative(byte2, in.second_dx, in.second_dy);
      LineariseTerm(in, u, v, weighted, k, scratch, record);
    }
  }
  if (params.GradientOn) LineariseGreyGradientTerms(img1, img2, u, v, opt, scratch, record);
  if (params.Anisotropic) FillStructureTensor(img1, SteeringGradient::kGrey, record);
  return true;
}

bool LineariseDataTermsFromFramesBilinear(SolverParams params, const ImageB& img1,
                                          const ImageB& img2, const ImageF& u, const ImageF& v,
                                          DataTermRecord& record, float sigma) {
  const char* caller = "LineariseDataTermsFromFramesBilinear";
  if (!CheckFramesAndFlow(img1, img2, u, v, caller)) return false;
  if (img1.Channels() != 3) {
    std::cerr << caller << ": needs colour frames (3 channels)" << std::endl;
    return false;
  }
  const int w = u.Width(), h = u.Height();
  const int channels = params.BrightnessOn ? 3 : 0;
  if (!CheckMotionSlots(record, channels, params.GradientOn != 0, w, h, caller)) return false;
  if (params.Anisotropic && !CheckStructureSlots(record, w, h, caller)) return false;

  TermScratch scratch = MakeScratch(w, h);
  TermOptions opt;
  opt.sampler = Sampler::kBilinear;
  opt.validity = Validity::kAnyFinite;
  opt.sigma = sigma;
  if (params.BrightnessOn) {
    // Channels: library grey, (G - R) * 0.5, (G - B) * 0.5.
    ImageF first[3], second[3];
    const ImageB* frames[2] = {&img1, &img2};
    ImageF* outs[2] = {first, second};
    for (int f = 0; f < 2; ++f) {
      ImageF* ch = outs[f];
      for (int k = 0; k < 3; ++k) ch[k].EnsureSize(w, h);
      ImageB grey;
      MakeGreyFrame(*frames[f], grey);
      grey.Mat().convertTo(ch[0].Mat(), CV_32F);
      for (int y = 0; y < h; ++y) {
        const uint8_t* src = frames[f]->Row(y);
        float* gr = ch[1].Row(y);
        float* gb = ch[2].Row(y);
        for (int x = 0; x < w; ++x) {
          const int b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
          gr[x] = static_cast<float>((g - r) * 0.5);
          gb[x] = static_cast<float>((g - b) * 0.5);
        }
      }
    }
    for (int k = 0; k < 3; ++k) {
      LineariseTerm(WithDerivatives(first[k], second[k]), u, v, opt, k, scratch, record);
    }
  }
  if (params.GradientOn) LineariseGreyGradientTerms(img1, img2, u, v, opt, scratch, record);
  if (params.Anisotropic) FillStructureTensor(img1, SteeringGradient::kGrey, record);
  return true;
}

bool LineariseDataTermsFromFramesSupersampled(SolverParams params, const ImageB& img1_big,
                                              const ImageB& img2_big, const ImageB& img1_level,
                                              const ImageB& img2_level, const ImageF& u_big,
                                              const ImageF& v_big, int factor,
                                              DataTermRecord& record, float sigma, int normalise) {
  const char* caller = "LineariseDataTermsFromFramesSupersampled";
  if (!CheckFramesAndFlow(img1_big, img2_big, u_big, v_big, caller)) return false;
  const int w = u_big.Width() / 2, h = u_big.Height() / 2;
  const int channels = params.BrightnessOn ? img1_big.Channels() : 0;
  if (!CheckMotionSlots(record, channels, params.GradientOn != 0, w, h, caller)) return false;
  if (params.Anisotropic) {
    if (!CheckLevelFrames(img1_level, img1_level, caller)) return false;
    if (img1_level.Width() != w || img1_level.Height() != h) {
      std::cerr << caller << ": the level frame is not " << w << "x" << h << std::endl;
      return false;
    }
    if (!CheckStructureSlots(record, w, h, caller)) return false;
  }

  TermOptions opt;
  opt.reshape = Reshape::kHalveArea;
  opt.sigma = sigma;
  const bool norm = normalise > 0;
  LineariseFromFrameChannels(params, img1_big, img2_big, u_big, v_big, true, norm, norm, opt,
                             record);
  if (params.Anisotropic) FillStructureTensor(img1_level, SteeringGradient::kMaxChannel, record);
  return true;
}

bool LineariseDataTermsFromFramesAtSize(SolverParams params, const ImageB& img1, const ImageB& img2,
                                        const ImageF& u, const ImageF& v, DataTermRecord& record,
                                        float sigma) {
  const char* caller = "LineariseDataTermsFromFramesAtSize";
  if (!CheckFramesAndFlow(img1, img2, u, v, caller)) return false;
  const int channels = params.BrightnessOn ? img1.Channels() : 0;
  if (!CheckMotionSlots(record, channels, false, 2 * u.Width(), 2 * u.Height(), caller)) {
    return false;
  }
  TermOptions opt;
  opt.reshape = Reshape::kDoubleCubic;
  opt.sigma = sigma;
  LineariseFromFrameChannels(params, img1, img2, u, v, false, false, false, opt, record);
  return true;
}
