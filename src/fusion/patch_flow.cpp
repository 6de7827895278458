/*
 * Computes a dense initial optical flow between two 8-bit frames from PatchMatch nearest-neighbour
 * fields. ComputePatchMatchFlow takes the colour route (packed three-channel bitmaps, a field per
 * patch corner) or the vector route (byte vectors, a field per pixel), and DecodePatchMatchField
 * turns field words into displacements. InitialFlowCore runs it forward and backward, zeroes
 * pixels failing CheckForwardBackward, median-filters, refills them with
 * FillRejectedFlowBilateral, filters again and refines with one variational warping iteration. The
 * caller's flow handles are assigned only when every step has succeeded.
 */
#include "fusion/patch_flow.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iostream>

#include "foundation/debug_display.h"
#include "foundation/flow_filters.h"
#include "foundation/random.h"
#include "foundation/timer.h"
#include "fusion/bilateral_smoothing.h"
#include "fusion/patch_flow_internal.h"
#include "fusion/patch_flow_steps.h"
#include "variational/level_records.h"
#include "variational/level_setup.h"
#include "variational/warping_iterations.h"

namespace {

using fusion_internal::InitialFlowCore;
using fusion_internal::InitialFlowTuning;

// For an odd patch width 2k + 1 this is k, the step from a patch's top-left corner to its centre
// pixel.
constexpr int kHalfPatch = kPatchFlowPatchWidth / 2;

// Epsilons of the refinement pass: data, gradient, smoothness.
constexpr double kRefineEpsData = 0.1;
constexpr double kRefineEpsGradient = 0.1;
constexpr double kRefineEpsSmooth = 0.01;

// 7/255 narrowed to single precision, handed on as a double.
constexpr double kRangeScale = static_cast<double>(7.0f / 255.0f);

// The kit's defaults with the settings of this flow: algorithm 0, 7 x 7 patches, one core.
PatchMatchParams MakeParams() {
  PatchMatchParams params;
  params.algorithm = 0;
  params.patch_w = kPatchFlowPatchWidth;
  // Both routes hand params.cores to the search, so it runs on one core.
  params.cores = 1;
  return params;
}

bool IsEightBit(const ImageB& image) { return !image.Empty() && image.Depth() == CV_8U; }

// Gives `out` a fresh one-channel float picture of w x h unless it already is one-channel float
// and at least that large.
void EnsureAtLeast(ImageF& out, int w, int h) {
  // A larger picture is kept as it is; DecodePatchMatchField writes only its top-left w x h.
  if (out.Empty() || out.Depth() != CV_32F || out.Channels() != 1 || out.Width() < w ||
      out.Height() < h) {
    out.EnsureSize(w, h);
  }
}

// Colour route: packed bitmaps, random field in B's valid box, its distances, the search.
bool ColourRouteField(const ImageB& a, const ImageB& b, std::unique_ptr<PatchMatchBitmap>& field,
                      std::unique_ptr<PatchMatchBitmap>& distances) {
  const PatchMatchParams params = MakeParams();
  const std::unique_ptr<PatchMatchBitmap> packed_a = ImageToPackedBitmap(a);
  const std::unique_ptr<PatchMatchBitmap> packed_b = ImageToPackedBitmap(b);
  // Packing returns null for a picture that is not 8-bit with at least three channels.
  if (!packed_a || !packed_b) return false;
  PatchMatchPinThreadsOnce();
  field = init_nn(params, *packed_a, *packed_b, nullptr, nullptr, 1);
  if (!field) return false;
  distances = PatchMatchInitDistances(params, *packed_a, *packed_b, *field, nullptr);
  if (!distances) return false;
  return PatchMatchSearch(params, *packed_a, *packed_b, *field, *distances, nullptr, nullptr,
                          params.cores);
}

// Vector route: byte-vector bitmaps, random field over all of B, vector distances, the search
// (random choices from Rand15), and the plain distance bitmap.
bool VectorRouteField(const ImageB& a, const ImageB& b, std::unique_ptr<PatchMatchBitmap>& field,
                      std::unique_ptr<PatchMatchBitmap>& distances) {
  PatchMatchParams params = MakeParams();
  const std::unique_ptr<PatchMatchVecBitmap> vec_a = ImageToByteVectorBitmap(a);
  const std::unique_ptr<PatchMatchVecBitmap> vec_b = ImageToByteVectorBitmap(b);
  if (!vec_a || !vec_b) return false;
  // The vector length is the channel count of A; callers have already required B to have the same
  // count.
  params.vec_len = vec_a->n;
  PatchMatchPinThreadsOnce();
  field = PatchMatchVecInitField(params, *vec_a, *vec_b);
  if (!field) return false;
  const std::unique_ptr<PatchMatchVecDistances> vec_distances =
      PatchMatchVecInitDistances(params, *vec_a, *vec_b, *field);
  if (!vec_distances) return false;
  if (!vec_nn(params, *vec_a, *vec_b, *field, *vec_distances, nullptr, params.cores, &Rand15)) {
    return false;
  }
  // Converting to the plain bitmap lets both routes hand DecodePatchMatchField the same pair of
  // types.
  distances = PatchMatchVecDistancesToBitmap(*vec_distances);
  return distances != nullptr;
}

// Frames the initial flow accepts: 8-bit, one size, the same channel count of 1 or 3, addressable
// by a field word.
bool CheckInitialFlowFrames(const ImageB& img1, const ImageB& img2, const char* caller) {
  // Checks run in this order and only the first failure is reported, prefixed by the caller's
  // name.
  if (!IsEightBit(img1) || !IsEightBit(img2)) {
    std::fprintf(stderr, "%s: the frames must be non-empty 8-bit pictures\n", caller);
    return false;
  }
  if (img1.Width() != img2.Width() || img1.Height() != img2.Height() ||
      img1.Channels() != img2.Channels()) {
    std::fprintf(stderr, "%s: the frames differ in size or channel count (%dx%dx%d, %dx%dx%d)\n",
                 caller, img1.Width(), img1.Height(), img1.Channels(), img2.Width(), img2.Height(),
                 img2.Channels());
    return false;
  }
  if (img1.Channels() != 1 && img1.Channels() != 3) {
    std::fprintf(stderr, "%s: the frames must have one or three channels, not %d\n", caller,
                 img1.Channels());
    return false;
  }
  // Only img1's width is tested, as the check above has already made both widths equal.
  if (img1.Width() > kPatchMatchMaxWidth) {
    std::fprintf(stderr, "%s: frames wider than %d pixels are not supported (width %d)\n", caller,
                 kPatchMatchMaxWidth, img1.Width());
    return false;
  }
  return true;
}

void PrintTime(const char* label, double seconds) {
  std::cout << label << static_cast<float>(seconds) << "s" << std::endl;
}

}  // namespace

namespace fusion_internal {

bool InitialFlowCore(const ImageB& img1, const ImageB& img2, ImageF& u_out, ImageF& v_out,
                     float data_weight, float gradient_weight, float smooth_weight,
                     const InitialFlowTuning& tuning) {
  if (!CheckInitialFlowFrames(img1, img2, tuning.caller)) return false;
  const int w = img1.Width();
  const int h = img1.Height();
  // Frames with a side below kPatchFlowMinSide return success with fresh w x h outputs, without
  // running PatchMatch.
  if (w < kPatchFlowMinSide || h < kPatchFlowMinSide) {
    u_out = ImageF(w, h, 1);
    v_out = ImageF(w, h, 1);
    return true;
  }

  Timer timer;
  // Working pictures; the caller's handles are re-pointed only once everything has succeeded.
  const ImageB guide = img1.Clone();
  ImageF u(w, h, 1), v(w, h, 1), ub(w, h, 1), vb(w, h, 1), dist(w, h, 1), mask(w, h, 1);
  if (!ComputePatchMatchFlow(img1, img2, u, v, dist)) return false;
  // The backward field, from img2 to img1, is what the forward-backward check compares against.
  if (!ComputePatchMatchFlow(img2, img1, ub, vb, dist)) return false;
  if (tuning.report) {
    PrintTime("PM Time: ", timer.ElapsedSeconds());
    timer.Restart();
  }

  // Rejected pixels get mask 0 and flow 0, and their count steers the spatial scale below.
  const int rejected = CheckForwardBackward(u, v, ub, vb, tuning.max_error, mask);
  MedianFilter(u, u, 3);
  MedianFilter(v, v, 3);
  if (tuning.report) {
    PrintTime("MED Time: ", timer.ElapsedSeconds());
    timer.Restart();
    ShowColorCodedFlow(u, v, -1.0f);
  }

  // The adaptive scale grows with frame size only when many pixels were rejected; see
  // PatchFlowSpatialScale.
  const double sigma_space =
      tuning.adaptive_scale ? PatchFlowSpatialScale(w, h, rejected) : tuning.fixed_space;
  // Refills only the pixels the forward-backward check rejected, weighting kept neighbours by
  // closeness in space and in the colours of the first frame.
  if (!FillRejectedFlowBilateral(guide, mask, sigma_space, tuning.sigma_range, u, v)) return false;
  MedianFilter(u, u, 3);
  MedianFilter(v, v, 3);
  if (tuning.report) {
    const double filter_seconds = timer.ElapsedSeconds();
    ShowColorCodedFlow(u, v, -1.0f);
    PrintTime("Filter Time: ", filter_seconds);
    timer.Restart();
  }

  // One warping iteration of the isotropic model at full resolution, without out-of-frame
  // weighting.
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  if (!SetUpLevelTerms(img1, img2, kRefineEpsData, kRefineEpsGradient, kRefineEpsSmooth, 0, params,
                       derivs, record)) {
    return false;
  }
  if (tuning.report) PrintTime("PreFlow Time: ", timer.ElapsedSeconds());
  // The scalar weights become constant per-pixel maps, since the warping iterations take a weight
  // picture per term.
  ImageF data_w(w, h, 1), grad_w(w, h, 1), smooth_w(w, h, 1);
  data_w.Mat().setTo(data_weight);
  grad_w.Mat().setTo(gradient_weight);
  smooth_w.Mat().setTo(smooth_weight);
  if (!RunWarpingIterations(params, record, derivs, u, v, data_w, grad_w, smooth_w, 1, 0, 3)) {
    return false;
  }
  if (tuning.report) {
    PrintTime("Flow Time: ", timer.ElapsedSeconds());
    ShowColorCodedFlow(u, v, -1.0f);
  }

  // Any earlier return of false leaves u_out and v_out as they were.
  u_out = u;
  v_out = v;
  return true;
}

}  // namespace fusion_internal

std::unique_ptr<PatchMatchBitmap> ImageToPackedBitmap(const ImageB& image) {
  // An empty picture gives an empty 0 x 0 bitmap, not a failure.
  if (image.Empty()) return std::make_unique<PatchMatchBitmap>(0, 0);
  // Pictures of more than three channels are accepted; only the first three channels of each pixel
  // are packed.
  if (image.Depth() != CV_8U || image.Channels() < 3) {
    std::fprintf(stderr, "ImageToPackedBitmap: needs an 8-bit picture of three channels\n");
    return nullptr;
  }
  const int w = image.Width();
  const int h = image.Height();
  const int channels = image.Channels();
  auto bitmap = std::make_unique<PatchMatchBitmap>(w, h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = image.Row(y);
    int* dst = bitmap->Row(y);
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = src + x * channels;
      dst[x] = PatchMatchPackColour(p[0], p[1], p[2]);
    }
  }
  return bitmap;
}

std::unique_ptr<PatchMatchVecBitmap> ImageToByteVectorBitmap(const ImageB& image) {
  // As with packing, an empty picture gives an empty bitmap rather than failure.
  if (image.Empty()) return std::make_unique<PatchMatchVecBitmap>(0, 0, 0);
  if (image.Depth() != CV_8U) {
    std::fprintf(stderr, "ImageToByteVectorBitmap: needs an 8-bit picture\n");
    return nullptr;
  }
  const int w = image.Width();
  const int h = image.Height();
  const int n = image.Channels();
  auto bitmap = std::make_unique<PatchMatchVecBitmap>(w, h, n);
  for (int y = 0; y < h; ++y) {
    // Each row's w * n interleaved bytes are copied as one run, into a bitmap row that starts at
    // get(0, y).
    std::copy(image.Row(y), image.Row(y) + static_cast<size_t>(w) * n, bitmap->get(0, y));
  }
  return bitmap;
}

bool DecodePatchMatchField(const PatchMatchBitmap& field, const PatchMatchBitmap& distances,
                           PatchFieldLayout layout, ImageF& outU, ImageF& outV, ImageF& outDist) {
  // The field fixes the size; outputs may be larger, and only their top-left w x h is written.
  const int w = field.w;
  const int h = field.h;
  const auto fits = [w, h](const ImageF& out) {
    return !out.Empty() && out.Depth() == CV_32F && out.Channels() == 1 && out.Width() >= w &&
           out.Height() >= h;
  };
  const bool outputs_fit = fits(outU) && fits(outV) && fits(outDist);
  if (distances.w != w || distances.h != h || !outputs_fit) {
    std::fprintf(
        stderr, "DecodePatchMatchField: distances or outputs do not fit the %d x %d field\n", w, h);
    return false;
  }
  // In the per-pixel layout the word at (col, row) is the match of that pixel; in the corner
  // layout it is the match of the patch whose top-left corner lies there.
  const bool per_pixel = layout == PatchFieldLayout::kPixels;
  // Per-corner displacements go straight to the outputs for the per-pixel layout.
  ImageF corner_u = per_pixel ? outU : ImageF(w, h, 1);
  ImageF corner_v = per_pixel ? outV : ImageF(w, h, 1);
  for (int row = 0; row < h; ++row) {
    const int* words = field.Row(row);
    const int* d = distances.Row(row);
    float* du = corner_u.Row(row);
    float* dv = corner_v.Row(row);
    float* dd = outDist.Row(row);
    for (int col = 0; col < w; ++col) {
      // Displacement is the match minus the position: a word at column 10 whose x is 13 gives du =
      // 3.
      du[col] = static_cast<float>(PatchMatchFieldX(words[col]) - col);
      dv[col] = static_cast<float>(PatchMatchFieldY(words[col]) - row);
      dd[col] = static_cast<float>(d[col]);
    }
  }
  if (per_pixel) return true;

  // Fields too small for a patch get zero flow, though their distances have already been decoded
  // above.
  if (w < kPatchFlowMinSide || h < kPatchFlowMinSide) {
    for (int y = 0; y < h; ++y) {
      std::fill(outU.Row(y), outU.Row(y) + w, 0.0f);
      std::fill(outV.Row(y), outV.Row(y) + w, 0.0f);
    }
    return true;
  }
  // Each pixel takes the patch centred on it; the upper clamp is w - patch_w - 2.
  const int max_sx = w - kPatchFlowPatchWidth - 2;
  const int max_sy = h - kPatchFlowPatchWidth - 2;
  for (int y = 0; y < h; ++y) {
    const int sy = std::min(std::max(y - kHalfPatch, 0), max_sy);
    const float* su = corner_u.Row(sy);
    const float* sv = corner_v.Row(sy);
    float* ou = outU.Row(y);
    float* ov = outV.Row(y);
    for (int x = 0; x < w; ++x) {
      const int sx = std::min(std::max(x - kHalfPatch, 0), max_sx);
      ou[x] = su[sx];
      ov[x] = sv[sx];
    }
  }
  return true;
}

bool ComputePatchMatchFlow(const ImageB& A, const ImageB& B, ImageF& outU, ImageF& outV,
                           ImageF& outDist) {
  if (!IsEightBit(A) || !IsEightBit(B)) {
    std::fprintf(stderr, "ComputePatchMatchFlow: the frames must be non-empty 8-bit pictures\n");
    return false;
  }
  if (A.Width() > kPatchMatchMaxWidth || B.Width() > kPatchMatchMaxWidth) {
    std::fprintf(stderr,
                 "ComputePatchMatchFlow: frames wider than %d pixels are not supported (%d, %d)\n",
                 kPatchMatchMaxWidth, A.Width(), B.Width());
    return false;
  }
  // The colour route is taken exactly when A has three channels, and then B must match A in size
  // and channel count.
  const bool colour = A.Channels() == 3;
  if (colour && (B.Width() != A.Width() || B.Height() != A.Height() || B.Channels() != 3)) {
    std::fprintf(stderr,
                 "ComputePatchMatchFlow: the second frame (%dx%dx%d) does not match the first "
                 "(%dx%dx3)\n",
                 B.Width(), B.Height(), B.Channels(), A.Width(), A.Height());
    return false;
  }
  // For other channel counts only the counts must agree; frames of different sizes go on to the
  // vector route.
  if (!colour && B.Channels() != A.Channels()) {
    std::fprintf(stderr, "ComputePatchMatchFlow: the frames have %d and %d channels\n",
                 A.Channels(), B.Channels());
    return false;
  }

  std::unique_ptr<PatchMatchBitmap> field;
  std::unique_ptr<PatchMatchBitmap> distances;
  const bool found =
      colour ? ColourRouteField(A, B, field, distances) : VectorRouteField(A, B, field, distances);
  if (!found) {
    std::fprintf(stderr, "ComputePatchMatchFlow: the PatchMatch kit refused the frames\n");
    return false;
  }

  // Outputs are sized to A, and DecodePatchMatchField rejects the call if the field is larger.
  const int w = A.Width();
  const int h = A.Height();
  EnsureAtLeast(outU, w, h);
  EnsureAtLeast(outV, w, h);
  EnsureAtLeast(outDist, w, h);
  // The colour route's field is per patch corner, the vector route's per pixel.
  return DecodePatchMatchField(*field, *distances,
                               colour ? PatchFieldLayout::kPatchCorners : PatchFieldLayout::kPixels,
                               outU, outV, outDist);
}

// Modifies u and v in place and writes mask; if the four components differ in size it returns -1
// and leaves u, v and mask untouched.
int CheckForwardBackward(ImageF& u, ImageF& v, const ImageF& ub, const ImageF& vb, float maxError,
                         ImageF& mask) {
  const int w = u.Width();
  const int h = u.Height();
  for (const ImageF* other : {static_cast<const ImageF*>(&v), &ub, &vb}) {
    if (other->Width() != w || other->Height() != h) {
      std::fprintf(stderr, "CheckForwardBackward: the four flow components differ in size\n");
      return -1;
    }
  }
  mask.EnsureSize(w, h);
  int rejected = 0;
  for (int y = 0; y < h; ++y) {
    float* pu = u.Row(y);
    float* pv = v.Row(y);
    float* pm = mask.Row(y);
    for (int x = 0; x < w; ++x) {
      pm[x] = 1.0f;
      // Targets are rounded by truncation toward zero, so (-1, w) and (-1, h) are the ranges
      // whose truncations land inside; testing the reals first keeps NaN and huge values out of
      // the int conversion.
      const double tx = static_cast<float>(x) + pu[x] + 0.5;
      const double ty = static_cast<float>(y) + pv[x] + 0.5;
      bool keep = tx > -1.0 && tx < w && ty > -1.0 && ty < h;
      if (keep) {
        const int xt = static_cast<int>(tx);
        const int yt = static_cast<int>(ty);
        // A consistent pair cancels: u = 3 here and ub = -3 at the target give du = 0.
        const float du = pu[x] + ub.Row(yt)[xt];
        const float dv = pv[x] + vb.Row(yt)[xt];
        const float e = static_cast<float>(std::sqrt(du * du + dv * dv));
        // A pixel is kept when its round-trip error is at most maxError.
        keep = !(e > maxError);
      }
      // Out-of-frame targets and large errors are rejected alike; the returned count includes
      // both.
      if (!keep) {
        pm[x] = 0.0f;
        pu[x] = 0.0f;
        pv[x] = 0.0f;
        ++rejected;
      }
    }
  }
  return rejected;
}

double PatchFlowSpatialScale(int w, int h, int rejectedCount) {
  // A sixteenth of the shorter side, at least 9: a 640 x 480 frame gives 30. With fewer than 20%
  // of pixels rejected the scale drops to 9, so 50,000 rejected of 307,200 (16%) gives 9 and
  // 100,000 (33%) keeps 30.
  const double shorter = std::min(w, h) * 0.0625;
  double sigma = shorter > 9 ? shorter : 9;
  if (static_cast<double>(rejectedCount) / (static_cast<double>(w) * h) < 0.2) sigma = 9;
  return sigma;
}

bool FillRejectedFlowBilateral(const ImageB& guide, const ImageF& mask, double sigmaSpace,
                               double sigmaRange, ImageF& u, ImageF& v) {
  ImageF fu, fv, fm;
  // Flow and mask are smoothed with the same guide and sigmas; since rejected pixels hold 0 in u,
  // v and mask, dividing smoothed flow by smoothed mask averages over kept pixels only.
  if (!SmoothFlowComponentBilateral(u, guide, fu, sigmaSpace, sigmaRange, 1) ||
      !SmoothFlowComponentBilateral(v, guide, fv, sigmaSpace, sigmaRange, 1) ||
      !SmoothFlowComponentBilateral(mask, guide, fm, sigmaSpace, sigmaRange, 1)) {
    return false;
  }
  const int w = u.Width();
  const int h = u.Height();
  for (int y = 0; y < h; ++y) {
    const float* pm = mask.Row(y);
    const float* pfu = fu.Row(y);
    const float* pfv = fv.Row(y);
    const float* pfm = fm.Row(y);
    float* pu = u.Row(y);
    float* pv = v.Row(y);
    for (int x = 0; x < w; ++x) {
      // Only rejected pixels change; one with no kept weight nearby (fm not above 0) keeps its
      // zero flow.
      if (pm[x] < 0.5f && pfm[x] > 0) {
        pu[x] = pfu[x] / pfm[x];
        pv[x] = pfv[x] / pfm[x];
      }
    }
  }
  return true;
}

bool ComputePatchMatchInitialFlow(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                  float dataWeight, float gradientWeight, float smoothWeight) {
  // The first field is the name that CheckInitialFlowFrames prefixes to its messages.
  const InitialFlowTuning tuning = {
      "ComputePatchMatchInitialFlow", 7.0f, true, 0.0, kRangeScale, false};
  return InitialFlowCore(img1, img2, u, v, dataWeight, gradientWeight, smoothWeight, tuning);
}
