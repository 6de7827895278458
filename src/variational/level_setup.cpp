/*
 * Turns two 8-bit frames of one pyramid level into the inputs of the variational kernels: float
 * data channels and their five-point derivatives, grey-gradient pictures, and, for anisotropic
 * smoothness, the structure and diffusion tensors of the first frame. SetUpLevelTerms is the entry
 * point: it validates the frames, fills the parameters, sizes the record's slots, and then calls
 * PrepareDataChannels and ComputeDiffusionTensor in that order. The order matters because
 * PrepareDataChannels refuses structure slots that are not yet sized, and the diffusion tensor is
 * read from the structure tensor that PrepareDataChannels writes. All results land in the caller's
 * DerivativeSet and DataTermRecord.
 */
#include "variational/level_setup.h"

#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>

#include "foundation/frame_sides.h"
#include "foundation/sampling.h"

namespace {

// Magnitude beyond which a colour steering-gradient component is scaled back.
constexpr float kSteeringClamp = 50.0f;

// Returns false for an empty or multi-channel picture as well as for a wrong size, so one call
// covers every precondition on a slot.
bool SameSize(const ImageF& a, int w, int h) {
  return !a.Empty() && a.Width() == w && a.Height() == h && a.Channels() == 1;
}

// gx, gy := the components of largest magnitude among the three channel derivatives (channel
// order, strictly larger wins), optionally clamped to magnitude 50.
inline float PickLargest(float b, float g, float r, bool clamp) {
  // Scans B, then G, then R, and each comparison is strict, so a tie keeps the earlier channel:
  // for -80, 60, 80 the result is -80.
  float best = b;
  if (std::fabs(g) > std::fabs(best)) best = g;
  if (std::fabs(r) > std::fabs(best)) best = r;
  // Formed in double so that the clamped value is exactly +-50.
  if (clamp && std::fabs(best) > kSteeringClamp) {
    // Scaling by 50 / |best| keeps the sign: -80 becomes -50, and 90 becomes 50.
    best = static_cast<float>(best * 50.0 / std::fabs(best));
  }
  return best;
}

// Slots 30-32 from one-channel gradient pictures gx, gy.
void StoreStructureTensor(const ImageF& gx, const ImageF& gy, DataTermRecord& record) {
  // Writes through Row(y) without sizing anything, so gy and slots 30-32 must already have gx's
  // size; the only caller passes pictures sized to the frame.
  const int w = gx.Width(), h = gx.Height();
  for (int y = 0; y < h; ++y) {
    const float* px = gx.Row(y);
    const float* py = gy.Row(y);
    float* sxx = record.Slot[kSlotStructXX].Row(y);
    float* syy = record.Slot[kSlotStructYY].Row(y);
    float* sxy = record.Slot[kSlotStructXY].Row(y);
    for (int x = 0; x < w; ++x) {
      // Each pixel uses only its own gradient; no neighbourhood smoothing is applied to the
      // products.
      sxx[x] = px[x] * px[x];
      syy[x] = py[x] * py[x];
      sxy[x] = px[x] * py[x];
    }
  }
}

}  // namespace

// Only the first failing check is reported; the empty check comes first, so the depth and channel
// tests never look at an empty image.
bool CheckLevelFrames(const ImageB& img1, const ImageB& img2, const char* caller) {
  auto describe = [](const ImageB& img) {
    if (img.Empty()) return std::string("empty");
    return std::to_string(img.Width()) + "x" + std::to_string(img.Height()) + ", " +
           std::to_string(img.Channels()) + " channel(s), depth " + std::to_string(img.Depth());
  };
  const char* problem = nullptr;
  if (img1.Empty() || img2.Empty()) {
    problem = "a frame is empty";
  } else if (img1.Depth() != CV_8U || img2.Depth() != CV_8U) {
    problem = "frames must be 8-bit";
  } else if (img1.Channels() != img2.Channels() || (img1.Channels() != 1 && img1.Channels() != 3)) {
    problem = "frames must both have 1 or both have 3 channels";
  } else if (img1.Width() != img2.Width() || img1.Height() != img2.Height()) {
    problem = "frames must have the same size";
  } else if (img1.Width() < kMinFrameSide || img1.Height() < kMinFrameSide) {
    problem = "frames must be at least 3 x 3 pixels";
  }
  if (problem == nullptr) return true;
  // The message names the caller and describes both frames, so the failing input can be identified
  // from standard error alone.
  std::cerr << caller << ": " << problem << " (first frame " << describe(img1) << "; second frame "
            << describe(img2) << ")" << std::endl;
  return false;
}

// Writes only the first one or three entries; with a one-channel frame, channels[1] and
// channels[2] stay as they were.
void MakeDataChannels(const ImageB& frame, ImageF channels[3]) {
  const int w = frame.Width(), h = frame.Height();
  if (frame.Channels() == 3) {
    for (int k = 0; k < 3; ++k) channels[k].EnsureSize(w, h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = frame.Row(y);
      float* grey = channels[0].Row(y);
      float* gb = channels[1].Row(y);
      float* gr = channels[2].Row(y);
      for (int x = 0; x < w; ++x) {
        // The differences are taken on integers and then scaled, so they come out exact. Example:
        // B = 10, G = 100, R = 200 gives channel 1 = 22.5 and channel 2 = -25.
        const int b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
        grey[x] = static_cast<float>(0.114 * b + 0.587 * g + 0.2989 * r);
        gb[x] = static_cast<float>((g - b) * 0.25);
        gr[x] = static_cast<float>((g - r) * 0.25);
      }
    }
  } else {
    channels[0].EnsureSize(w, h);
    // convertTo writes into the picture sized on the line above, turning each byte into the float
    // of the same value.
    frame.Mat().convertTo(channels[0].Mat(), CV_32F);
  }
}

// Unlike channel 0 of MakeDataChannels, the library conversion rounds back to 8 bits, so the
// grey-gradient input is an integer picture.
void MakeGreyFrame(const ImageB& frame, ImageB& grey) {
  grey.EnsureSize(frame.Width(), frame.Height());
  if (frame.Channels() == 3) {
    cv::cvtColor(frame.Mat(), grey.Mat(), cv::COLOR_BGR2GRAY);
  } else {
    frame.Mat().copyTo(grey.Mat());
  }
}

// gx and gy are local pictures of the frame's size; only their products reach the record.
void FillStructureTensor(const ImageB& frame, SteeringGradient mode, DataTermRecord& record) {
  const int w = frame.Width(), h = frame.Height();
  ImageF gx(w, h), gy(w, h);
  // In the colour path the channels are the raw B, G, R bytes as floats, without the grey weights
  // or the colour differences used by the data channels.
  if (frame.Channels() == 3 && mode != SteeringGradient::kGrey) {
    // The stored B, G, R bytes as float pictures and their derivatives.
    ImageF channel[3], dx[3], dy[3];
    for (int k = 0; k < 3; ++k) {
      channel[k].EnsureSize(w, h);
      dx[k].EnsureSize(w, h);
      dy[k].EnsureSize(w, h);
    }
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = frame.Row(y);
      float* c0 = channel[0].Row(y);
      float* c1 = channel[1].Row(y);
      float* c2 = channel[2].Row(y);
      for (int x = 0; x < w; ++x) {
        c0[x] = src[3 * x];
        c1[x] = src[3 * x + 1];
        c2[x] = src[3 * x + 2];
      }
    }
    for (int k = 0; k < 3; ++k) FivePointDerivativeFloat(channel[k], dx[k], dy[k]);
    // Only kMaxChannelClamped clamps; kMaxChannel takes the same largest-magnitude choice without
    // the clamp.
    const bool clamp = mode == SteeringGradient::kMaxChannelClamped;
    for (int y = 0; y < h; ++y) {
      const float* bx = dx[0].Row(y);
      const float* gx_row = dx[1].Row(y);
      const float* rx = dx[2].Row(y);
      const float* by = dy[0].Row(y);
      const float* gy_row = dy[1].Row(y);
      const float* ry = dy[2].Row(y);
      float* out_x = gx.Row(y);
      float* out_y = gy.Row(y);
      for (int x = 0; x < w; ++x) {
        out_x[x] = PickLargest(bx[x], gx_row[x], rx[x], clamp);
        out_y[x] = PickLargest(by[x], gy_row[x], ry[x], clamp);
      }
    }
  } else {
    // Used by kGrey and by every one-channel frame, whatever the mode, so a one-channel frame is
    // never clamped.
    ImageB grey;
    MakeGreyFrame(frame, grey);
    FivePointDerivative(grey, gx, gy);
  }
  StoreStructureTensor(gx, gy, record);
}

// Every check runs before the first write, so a false result leaves derivs and record as they
// were.
bool PrepareDataChannels(SolverParams params, const ImageB& img1, const ImageB& img2,
                         DerivativeSet& derivs, DataTermRecord& record) {
  if (!CheckLevelFrames(img1, img2, "PrepareDataChannels")) return false;
  const int w = img1.Width(), h = img1.Height(), n = img1.Channels();
  if (params.Anisotropic) {
    for (int s = kSlotStructXX; s <= kSlotStructXY; ++s) {
      if (!SameSize(record.Slot[s], w, h)) {
        std::cerr << "PrepareDataChannels: structure-tensor slot " << s
                  << " is not sized to the frames (" << w << "x" << h << ")" << std::endl;
        return false;
      }
    }
  }
  // Set even when the brightness term is off, so the count reflects the frames rather than the
  // filled pictures.
  derivs.ChannelCount = n;

  if (params.BrightnessOn) {
    MakeDataChannels(img1, derivs.FirstChannel);
    MakeDataChannels(img2, derivs.SecondChannel);
    // Runs only up to the frame's channel count, so for grey frames the derivative pictures of
    // channels 1 and 2 are never sized.
    for (int k = 0; k < n; ++k) {
      derivs.FirstChannelDx[k].EnsureSize(w, h);
      derivs.FirstChannelDy[k].EnsureSize(w, h);
      derivs.SecondChannelDx[k].EnsureSize(w, h);
      derivs.SecondChannelDy[k].EnsureSize(w, h);
      FivePointDerivativeFloat(derivs.FirstChannel[k], derivs.FirstChannelDx[k],
                               derivs.FirstChannelDy[k]);
      FivePointDerivativeFloat(derivs.SecondChannel[k], derivs.SecondChannelDx[k],
                               derivs.SecondChannelDy[k]);
    }
  }

  if (params.GradientOn) {
    derivs.FirstGrayDx.EnsureSize(w, h);
    derivs.FirstGrayDy.EnsureSize(w, h);
    derivs.SecondGrayDx.EnsureSize(w, h);
    derivs.SecondGrayDy.EnsureSize(w, h);
    ImageB grey1, grey2;
    MakeGreyFrame(img1, grey1);
    MakeGreyFrame(img2, grey2);
    FivePointDerivative(grey1, derivs.FirstGrayDx, derivs.FirstGrayDy);
    FivePointDerivative(grey2, derivs.SecondGrayDx, derivs.SecondGrayDy);
  }

  if (params.Anisotropic) {
    // The mode is fixed to the clamped one here; the slots were checked above because
    // StoreStructureTensor writes into them without sizing them.
    FillStructureTensor(img1, SteeringGradient::kMaxChannelClamped, record);
  }
  return true;
}

bool ComputeDiffusionTensor(DataTermRecord& record) {
  const ImageF& sxx = record.Slot[kSlotStructXX];
  const ImageF& syy = record.Slot[kSlotStructYY];
  const ImageF& sxy = record.Slot[kSlotStructXY];
  // The width comes from slot 30 and the height from slot 31; the SameSize checks below then
  // require all three slots to match that pair.
  const int w = sxx.Width(), h = syy.Height();
  if (w == 0 || h == 0 || !SameSize(sxx, w, h) || !SameSize(syy, w, h) || !SameSize(sxy, w, h)) {
    std::cerr << "ComputeDiffusionTensor: structure-tensor slots 30-32 are empty or of different "
                 "sizes"
              << std::endl;
    return false;
  }
  // EnsureSize leaves a picture that already has this size in place, so an earlier tensor is
  // overwritten pixel by pixel rather than reallocated.
  for (int s = kSlotDiffusion11; s <= kSlotDiffusion12x2; ++s) record.Slot[s].EnsureSize(w, h);
  for (int y = 0; y < h; ++y) {
    const float* ixx = sxx.Row(y);
    const float* iyy = syy.Row(y);
    const float* ixy = sxy.Row(y);
    float* d11 = record.Slot[kSlotDiffusion11].Row(y);
    float* d22 = record.Slot[kSlotDiffusion22].Row(y);
    float* d12x2 = record.Slot[kSlotDiffusion12x2].Row(y);
    for (int x = 0; x < w; ++x) {
      // T is held as a float; the numerators and quotients are formed in double and rounded once.
      const float t = static_cast<float>(ixx[x] + iyy[x] + 100.0);
      d11[x] = static_cast<float>((iyy[x] + 50.0) / t);
      d22[x] = static_cast<float>((ixx[x] + 50.0) / t);
      d12x2[x] = static_cast<float>(-(2.0 * ixy[x]) / t);
    }
  }
  return true;
}

bool SetUpLevelTerms(const ImageB& img1, const ImageB& img2, double epsData, double epsGradient,
                     double epsSmooth, int anisotropic, SolverParams& params, DerivativeSet& derivs,
                     DataTermRecord& record) {
  // This check runs before params is written, so rejected frames leave all three outputs
  // untouched.
  if (!CheckLevelFrames(img1, img2, "SetUpLevelTerms")) return false;
  const int w = img1.Width(), h = img1.Height(), n = img1.Channels();

  // -1 selects the per-pixel WeightTriple pictures in place of a scalar weight.
  params.DataWeight = -1;
  params.GradientWeight = -1;
  params.SmoothWeight = -1;
  params.BrightnessOn = 1;
  params.GradientOn = 1;
  params.EpsData = epsData;
  params.EpsGradient = epsGradient;
  params.EpsSmooth = epsSmooth;
  params.Anisotropic = anisotropic;

  record.ChannelCount = 0;
  record.Hx = 1.0;
  record.Hy = 1.0;
  // Both data terms are always on here.
  record.ChannelCount = n;
  // Only channels below n are sized, so a grey frame leaves slots 1, 2, 4, 5 and the other
  // channel-1 and channel-2 slots empty. A slot that already has this size keeps its picture and
  // its old contents.
  for (int k = 0; k < n; ++k) {
    for (int e = kJ11; e <= kJ33; ++e) {
      record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), k)].EnsureSize(w, h);
    }
  }
  for (int c = 0; c < 2; ++c) {
    for (int e = kJ11; e <= kJ33; ++e) {
      record.Slot[GradientSlot(static_cast<TensorEntry>(e), c)].EnsureSize(w, h);
    }
  }
  // The structure slots must be sized before PrepareDataChannels, whose anisotropic check refuses
  // unsized slots.
  if (anisotropic) {
    for (int s = kSlotStructXX; s <= kSlotStructXY; ++s) record.Slot[s].EnsureSize(w, h);
  }

  // Both term flags were set to 1 above, so the channel derivatives and the grey gradients are
  // both filled.
  PrepareDataChannels(params, img1, img2, derivs, record);
  // Runs after PrepareDataChannels because it reads the structure tensor that call writes into
  // slots 30-32.
  if (anisotropic) ComputeDiffusionTensor(record);
  return true;
}
