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
using variational_internal::CubicWindowTable;
using variational_internal::IsPlane;
using variational_internal::LineariseTerm;
using variational_internal::MakeScratch;
using variational_internal::Reshape;
using variational_internal::Sampler;
using variational_internal::SlotOf;
using variational_internal::TermInputs;
using variational_internal::TermOptions;
using variational_internal::TermScratch;
using variational_internal::Validity;
using variational_internal::WithDerivatives;

// |u| and |v| above this are not trusted as motion.
constexpr float kFlowBound = 1000.0f;
// Floor of the gradient magnitude in the normalised gradient term.
constexpr float kNormaliseFloor = 0.001f;

// Bicubic (Catmull-Rom) sampling at one position of one-channel pictures of one size: the clamp,
// the taps and the powers of the fractional offsets (cubic_sampling.h, the steps of
// SampleBicubic itself) are formed once and serve every picture sampled there.
class BicubicAt {
 public:
  BicubicAt(float x, float y, int w, int h) : taps_(BicubicTapsAt(x, y, w, h)) {
    CubicPowers(taps_.fx, tx_);
    CubicPowers(taps_.fy, ty_);
  }

  // The sample of the picture whose row windows `table` holds.
  float Sample(const CubicWindowTable& table) const {
    float r[4];
    for (int k = 0; k < 4; ++k) r[k] = EvaluateCubic(table.At(taps_.rows[k], taps_.cols[1]), tx_);
    return EvaluateCubic(WindowOf(r[0], r[1], r[2], r[3]), ty_);
  }

 private:
  BicubicTaps taps_;
  double tx_[3];
  double ty_[3];
};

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

}  // namespace

namespace variational_internal {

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

void LineariseTerm(const TermInputs& in, const ImageF& u, const ImageF& v, const TermOptions& opt,
                   int term, TermScratch& scratch, DataTermRecord& record) {
  FormTermDerivatives(in, u, v, opt, scratch);
  StoreTermTensors(scratch, opt, term, record);
}

TermScratch MakeScratch(int w, int h) {
  TermScratch scratch;
  scratch.ix.EnsureSize(w, h);
  scratch.iy.EnsureSize(w, h);
  scratch.it.EnsureSize(w, h);
  return scratch;
}

}  // namespace variational_internal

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
