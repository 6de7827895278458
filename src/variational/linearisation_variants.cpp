/*
 * Builds the linearised data terms of a variational flow solver from two 8-bit frames and a flow
 * field, in several variants that differ in how channels are formed, sampled, weighted and
 * resized; it also provides a border attenuation step and two readers for float maps stored on
 * disk. Each public variant first checks the frames, the flow and the record's motion slots. It
 * then fills brightness terms 0..channels-1 and grey-gradient terms 3 and 4 through LineariseTerm,
 * all sharing one scratch, and fills the structure-tensor slots when anisotropic. Both map readers
 * use ReadMapValues, which checks the file length against the header before reading values stored
 * in column order.
 */
#include "variational/linearisation_variants.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/sampling.h"
#include "variational/level_setup.h"
#include "variational/linearisation_internal.h"

namespace {

using variational_internal::CheckFlow;
using variational_internal::CheckMotionSlots;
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

// Largest side accepted from a debug map header (sanity bound before the length check).
constexpr int32_t kMaxDebugMapSide = 1 << 16;

// Reads `count` float32 values after the 8-byte header of an open file whose total length is
// `file_size`; false when the file is shorter than that.
bool ReadMapValues(std::FILE* file, std::uintmax_t file_size, int64_t count,
                   std::vector<float>& values) {
  // The 8 bytes are the two int32 header fields; a 4×3 map (count 12) needs 8 + 48 = 56 bytes,
  // computed in uintmax_t.
  const std::uintmax_t needed = 8u + static_cast<std::uintmax_t>(count) * sizeof(float);
  if (file_size < needed) return false;
  values.resize(static_cast<size_t>(count));
  // Reads from the current file position, so the caller must already have consumed the header.
  return std::fread(values.data(), sizeof(float), values.size(), file) == values.size();
}

// Requires every structure-tensor slot from kSlotStructXX through kSlotStructXY to be a w×h plane
// and reports the first one that is not; callers use it only when anisotropic steering is on.
bool CheckStructureSlots(const DataTermRecord& record, int w, int h, const char* caller) {
  for (int s = kSlotStructXX; s <= kSlotStructXY; ++s) {
    if (!IsPlane(record.Slot[s], w, h)) {
      std::cerr << caller << ": slot " << s << " is not sized to " << w << "x" << h << std::endl;
      return false;
    }
  }
  return true;
}

// The two grey-gradient components of both frames (x derivatives: component 0, y: component 1)
// from the five-point derivatives of the 8-bit grey frames.
void GreyGradients(const ImageB& img1, const ImageB& img2, ImageF first[2], ImageF second[2]) {
  // Sizes come from img1 alone; every caller has checked both frames with CheckLevelFrames first.
  const int w = img1.Width(), h = img1.Height();
  ImageB grey1, grey2;
  MakeGreyFrame(img1, grey1);
  MakeGreyFrame(img2, grey2);
  for (int c = 0; c < 2; ++c) {
    // The outputs are sized before FivePointDerivative writes into them.
    first[c].EnsureSize(w, h);
    second[c].EnsureSize(w, h);
  }
  FivePointDerivative(grey1, first[0], first[1]);
  FivePointDerivative(grey2, second[0], second[1]);
}

// Terms 3 and 4: the two grey-gradient components of both frames.
void LineariseGreyGradientTerms(const ImageB& img1, const ImageB& img2, const ImageF& u,
                                const ImageF& v, const TermOptions& opt, TermScratch& scratch,
                                DataTermRecord& record) {
  ImageF first[2], second[2];
  GreyGradients(img1, img2, first, second);
  for (int c = 0; c < 2; ++c) {
    // Component c goes to term 3 + c, so x-gradients fill term 3 and y-gradients term 4, after
    // brightness terms 0..2.
    LineariseTerm(WithDerivatives(first[c], second[c]), u, v, opt, 3 + c, scratch, record);
  }
}

// Frames checked against each other and against the flow.
bool CheckFramesAndFlow(const ImageB& img1, const ImageB& img2, const ImageF& u, const ImageF& v,
                        const char* caller) {
  if (!CheckLevelFrames(img1, img2, caller) || !CheckFlow(u, v, caller)) return false;
  // The flow must match the frames exactly, since terms are computed per pixel at the flow's size.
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
  // One scratch, sized to the flow, is reused by every term of this call.
  TermScratch scratch = MakeScratch(u.Width(), u.Height());
  if (params.BrightnessOn) {
    ImageF first[3], second[3];
    MakeDataChannels(img1, first);
    MakeDataChannels(img2, second);
    // opt is a by-value copy, so brightness and gradient terms can be normalised differently
    // without affecting the caller.
    opt.normalise = normalise_brightness;
    // Term count follows the frame's channels: a grey frame yields term 0 only, a colour frame
    // terms 0..2.
    for (int k = 0; k < img1.Channels(); ++k) {
      LineariseTerm(WithDerivatives(first[k], second[k]), u, v, opt, k, scratch, record);
    }
  }
  // `gradient` lets a variant leave out the gradient terms even when GradientOn is set.
  if (gradient && params.GradientOn) {
    opt.normalise = normalise_gradient;
    LineariseGreyGradientTerms(img1, img2, u, v, opt, scratch, record);
  }
}

}  // namespace

// Scales, in place, the motion-tensor entries of each channel at pixels in the border band by a
// weight that falls as the flow magnitude grows; interior pixels are left untouched.
bool AttenuateBorderDataTerms(DataTermRecord& record, const ImageF& u, const ImageF& v) {
  const char* caller = "AttenuateBorderDataTerms";
  if (!CheckFlow(u, v, caller)) return false;
  const int w = u.Width(), h = u.Height(), n = record.ChannelCount;
  // Capping n at 3 keeps 6 * n within the 18 row pointers below.
  if (n < 0 || n > 3) {
    std::cerr << caller << ": channel count " << n << " outside 0..3" << std::endl;
    return false;
  }
  if (!CheckMotionSlots(record, n, false, w, h, caller)) return false;

  // The band: 20 columns on the left, 19 on the right, 20 rows at the top, 19 at the bottom.
  constexpr int kBand = 20;
  const int slot_count = 6 * n;
  float* rows[18];
  for (int y = 0; y < h; ++y) {
    const float* pu = u.Row(y);
    const float* pv = v.Row(y);
    for (int k = 0; k < n; ++k) {
      // Row pointers are gathered once per image row; the six entries kJ11..kJ33 of channel k land
      // at 6k + e, which the slot_count loop walks.
      for (int e = kJ11; e <= kJ33; ++e) rows[6 * k + e] = record.Slot[SlotOf(k, e)].Row(y);
    }
    // With h = 100 the band rows are 0..19 and 81..99.
    const bool band_row = y < kBand || y > h - kBand;
    for (int x = 0; x < w; ++x) {
      if (!band_row && x >= kBand && x <= w - kBand) continue;
      const float m = std::sqrt(pu[x] * pu[x] + pv[x] * pv[x]);
      // A logistic in the flow magnitude, squared: m = 0 gives g ≈ 0.818 and f ≈ 0.668, m = 0.5
      // gives f = 0.25, and m = 2 gives g ≈ 0.011 and f ≈ 0.0001, so fast border motion all but
      // removes the data term.
      const double g = 1.0 / (1.0 + std::exp(3.0 * (m - 0.5)));
      const float f = static_cast<float>(g * g);
      for (int s = 0; s < slot_count; ++s) rows[s][x] *= f;
    }
  }
  return true;
}

// Loads the map from a fixed file name inside `folder` and resamples it to the size `out` already
// has, so `out` must be sized by the caller.
bool ReadDebugWeightMap(const std::string& folder, ImageF& out) {
  const char* caller = "ReadDebugWeightMap";
  if (out.Empty() || out.Depth() != CV_32F || out.Channels() != 1) {
    std::cerr << caller << ": the output must be a sized one-channel float picture" << std::endl;
    return false;
  }
  const std::string path = folder + "/" + "[Weight][Venus].bin";
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
  // A failed file_size call yields a null handle without calling fopen, so a missing file and a
  // failed open share one error.
  std::FILE* file = ec ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::cerr << caller << ": cannot open \"" << path << "\"" << std::endl;
    return false;
  }
  int32_t rows = 0, cols = 0;
  std::vector<float> values;
  // Header: two int32 values in the machine's byte order, rows then cols.
  bool ok = std::fread(&rows, sizeof(rows), 1, file) == 1 &&
            std::fread(&cols, sizeof(cols), 1, file) == 1;
  // The side bound keeps rows * cols within 2^32, which the int64 product below holds without
  // overflow.
  if (ok && (rows < 1 || cols < 1 || rows > kMaxDebugMapSide || cols > kMaxDebugMapSide)) {
    std::cerr << caller << ": implausible map size " << cols << "x" << rows << " in \"" << path
              << "\"" << std::endl;
    std::fclose(file);
    return false;
  }
  // When the header read failed, ok is already false and the "shorter than its header" message
  // covers that case too.
  ok = ok && ReadMapValues(file, file_size, static_cast<int64_t>(rows) * cols, values);
  std::fclose(file);
  if (!ok) {
    std::cerr << caller << ": \"" << path << "\" is shorter than its header says" << std::endl;
    return false;
  }
  // Column order: value (row, col) at col * rows + row.
  cv::Mat map(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y) {
    float* dst = map.ptr<float>(y);
    // With rows = 2, value (1, 3) is read from index 3 * 2 + 1 = 7.
    for (int x = 0; x < cols; ++x) dst[x] = values[static_cast<size_t>(x) * rows + y];
  }
  // INTER_AREA averages source cells when shrinking, so the map may have any size relative to
  // `out`.
  cv::resize(map, out.Mat(), out.Mat().size(), 0, 0, cv::INTER_AREA);
  return true;
}

// Returns -1 on any failure and otherwise the result of fclose (0 when closing succeeds); writes
// only the top-left w×h block of `out`, so a larger `out` keeps its other values.
int ReadDebugVarianceMap(const std::string& folder, const ImageB& img, ImageF& out) {
  const char* caller = "ReadDebugVarianceMap";
  const int w = img.Width(), h = img.Height();
  if (w < 1 || h < 1 || out.Empty() || out.Depth() != CV_32F || out.Channels() != 1 ||
      out.Width() < w || out.Height() < h) {
    std::cerr << caller << ": needs a picture and a one-channel float output at least as large"
              << std::endl;
    return -1;
  }
  // For w = 640 the path is folder/640/VarianceDime640.bin.
  const std::string path =
      folder + "/" + std::to_string(w) + "/" + "VarianceDime" + std::to_string(w) + ".bin";
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
  std::FILE* file = ec ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::cerr << caller << ": cannot open \"" << path << "\"" << std::endl;
    return -1;
  }
  int32_t rows = 0, cols = 0;
  if (std::fread(&rows, sizeof(rows), 1, file) != 1 ||
      std::fread(&cols, sizeof(cols), 1, file) != 1) {
    std::cerr << caller << ": \"" << path << "\" has no complete header" << std::endl;
    std::fclose(file);
    return -1;
  }
  // Unlike the weight map, this map is not resampled, so its header must match the picture
  // exactly; this message goes to standard output.
  if (rows != h || cols != w) {
    std::cout << "Error Read File!!" << std::endl;
    std::fclose(file);
    return -1;
  }
  std::vector<float> values;
  if (!ReadMapValues(file, file_size, static_cast<int64_t>(w) * h, values)) {
    std::cerr << caller << ": \"" << path << "\" is shorter than its header says" << std::endl;
    std::fclose(file);
    return -1;
  }
  for (int y = 0; y < h; ++y) {
    float* dst = out.Row(y);
    // Column order with stride h: value (y, x) is at x * h + y.
    for (int x = 0; x < w; ++x) dst[x] = values[static_cast<size_t>(x) * h + y];
  }
  return std::fclose(file);
}

bool LineariseDataTermsFromFrames(SolverParams params, const ImageB& img1, const ImageB& img2,
                                  const ImageF& u, const ImageF& v, DataTermRecord& record,
                                  float sigma, int normalise) {
  const char* caller = "LineariseDataTermsFromFrames";
  if (!CheckFramesAndFlow(img1, img2, u, v, caller)) return false;
  const int w = u.Width(), h = u.Height();
  // With brightness off no brightness slots are required.
  const int channels = params.BrightnessOn ? img1.Channels() : 0;
  if (!CheckMotionSlots(record, channels, params.GradientOn != 0, w, h, caller)) return false;
  if (params.Anisotropic && !CheckStructureSlots(record, w, h, caller)) return false;

  TermOptions opt;
  opt.sigma = sigma;
  // Brightness terms are never normalised here; gradient terms are normalised only when normalise
  // > 0.
  LineariseFromFrameChannels(params, img1, img2, u, v, true, false, normalise > 0, opt, record);
  // The structure tensor is steered by the first frame's largest channel gradient.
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

  // The weight map is needed only for brightness terms; a failed read returns before any slot is
  // written.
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
      // Channel k is copied into a byte plane so its derivatives are taken from the 8-bit values
      // rather than from the level set-up's channel conversion.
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
  // The colour channels below read three bytes per pixel, so other channel counts are rejected.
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
  // This validity rule and the bilinear sampler also apply to the gradient terms, which receive
  // the same opt.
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
          // Bytes are in B, G, R order; B = 10, G = 200, R = 100 gives gr = 50 and gb = 95.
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
  // The record is at half the flow's size, with integer division: a 101-wide flow gives w = 50.
  const int w = u_big.Width() / 2, h = u_big.Height() / 2;
  const int channels = params.BrightnessOn ? img1_big.Channels() : 0;
  if (!CheckMotionSlots(record, channels, params.GradientOn != 0, w, h, caller)) return false;
  if (params.Anisotropic) {
    // The level frame steers the structure tensor, so it must be valid and match the half-size
    // record.
    if (!CheckLevelFrames(img1_level, img1_level, caller)) return false;
    if (img1_level.Width() != w || img1_level.Height() != h) {
      std::cerr << caller << ": the level frame is not " << w << "x" << h << std::endl;
      return false;
    }
    if (!CheckStructureSlots(record, w, h, caller)) return false;
  }

  TermOptions opt;
  // Terms are computed on the large frames and flow, then reshaped by kHalveArea to fit the
  // half-size slots.
  opt.reshape = Reshape::kHalveArea;
  opt.sigma = sigma;
  const bool norm = normalise > 0;
  // The same normalisation setting is applied to both brightness and gradient terms.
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
  // The record is at twice the flow's size, and no gradient slots are required because this
  // variant never writes gradient terms.
  if (!CheckMotionSlots(record, channels, false, 2 * u.Width(), 2 * u.Height(), caller)) {
    return false;
  }
  TermOptions opt;
  opt.reshape = Reshape::kDoubleCubic;
  opt.sigma = sigma;
  // Only brightness terms are produced, reshaped by kDoubleCubic; no gradient terms or structure
  // tensor.
  LineariseFromFrameChannels(params, img1, img2, u, v, false, false, false, opt, record);
  return true;
}
