/*
 * Finds the pixels whose flow is unreliable and re-filters the flow there. Each test walks the
 * flow row by row and uses TargetOf to map a pixel to its landing point and rounded target pixel.
 * The tests are out-of-frame marking, a forward-mapping collision test in ForwardMappingCore
 * (shaped by ForwardMappingSettings), a divergence-and-colour weight, and a gradient-magnitude
 * boundary mask. HandleOcclusionsCore chains them: a collision stage run three times, then a
 * boundary stage, each feeding a weighted-median or bilateral re-filter. The re-filter rewrites u
 * and v in place, so every pass sees the flow the previous one left. Output maps go through
 * PrepareOutput first, which clears stale contents in the caller's existing picture.
 */
#include "variational/occlusion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/debug_display.h"
#include "foundation/flow_filters.h"
#include "foundation/sampling.h"
#include "foundation/warping.h"
#include "variational/occlusion_internal.h"

namespace {

using variational_internal::CollisionMeasure;
using variational_internal::DivergenceAndColourTerms;
using variational_internal::ForwardMappingCore;
using variational_internal::ForwardMappingSettings;
using variational_internal::GaussianSmooth;
using variational_internal::kCollisionCap;
using variational_internal::kCollisionThreshold;
using variational_internal::PrepareOutput;
using variational_internal::RefilterKind;
using variational_internal::Target;
using variational_internal::TargetOf;
using variational_internal::Threshold;

// Start values of the corner maps: a corner nobody reached keeps max = -1000 and min = 1000.
constexpr float kCornerMaxStart = -1000.0f;
constexpr float kCornerMinStart = 1000.0f;
// Start value of the best residual per target pixel (above any channel mean of bytes).
constexpr float kBestResidualStart = 100000.0f;
// Residuals closer than this count as equal (best-match test).
constexpr double kResidualTolerance = 0.0001;
// Floor of every weight handed to the weighted medians, so no sample is dropped entirely.
constexpr float kWeightFloor = 0.0001f;

// HandleOcclusions settings.
constexpr int kCollisionPasses = 3;
// Smoothing sigma of the collision weights; GaussianSmooth turns 3 into a kernel side of
// cvRound(25) | 1 = 25, reaching 12 pixels each way.
constexpr float kCollisionWeightSigma = 3.0f;
// Window side handed to both re-filters, so the weighted median and the bilateral filter look at
// the same neighbourhood size.
constexpr int kFilterWindow = 15;
constexpr double kUnusedMedianScale = 7.0;
constexpr float kMedianColourSigma = 7.0f;
constexpr float kBilateralSpatialSigma = 4.0f;
constexpr float kBilateralColourSigma = 12.0f;
// In ComputeDivergenceOcclusion these become sd = 2 * 0.3^2 = 0.18 and sc = 2 * 20^2 = 800.
constexpr float kDivergenceSigma = 0.3f;
constexpr float kColourSigma = 20.0f;
// Box size handed to the Canny boundary detector of the bilateral path only.
constexpr int kCannyBoxSize = 5;

// 3 x 3 median of a mask, written back into the mask's own picture.
void MedianInPlace(ImageF& mask) {
  ImageF filtered;
  MedianFilter(mask, filtered, 3);
  // The median goes into a separate picture first. copyTo into the mask's existing picture of the
  // same size and type writes over it rather than re-pointing the handle, so other handles sharing
  // the mask see the filtered values.
  filtered.Mat().copyTo(mask.Mat());
}

// Channel mean of the byte differences between frame1 and frame2 warped back along the flow:
//   out = (1/n) sum_c |d_c|     (squared = false)
//   out = (1/n) sum_c d_c^2     (squared = true)
void WarpedColourDifference(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                            const ImageF& v, bool squared, ImageF& out) {
  const int w = u.Width();
  const int h = u.Height();
  const int n = frame1.Channels();
  // Frames must match the flow's size and each other's channel count; a mismatch throws
  // cv::Exception before the warp runs. out is not resized here, so callers pass a w x h
  // one-channel picture.
  CV_Assert(frame1.Width() == w && frame1.Height() == h && frame2.Width() == w &&
            frame2.Height() == h && frame2.Channels() == n);
  ImageB warped(frame2.Width(), frame2.Height(), frame1.Channels());
  // frame2 is sampled at each pixel's target, so `warped` lines up with frame1 pixel for pixel.
  WarpImageBackward(u, v, frame2, warped);
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = frame1.Row(y);
    const uint8_t* b = warped.Row(y);
    float* o = out.Row(y);
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int c = 0; c < n; ++c) {
        // Bytes are widened to int before subtracting, giving d in [-255, 255] instead of an
        // unsigned wrap.
        const int d = static_cast<int>(a[x * n + c]) - static_cast<int>(b[x * n + c]);
        sum += squared ? d * d : std::abs(d);
      }
      // Example: three channels each differing by 20 give (400 + 400 + 400) / 3 = 400 when
      // squared, or 20 unsquared.
      o[x] = static_cast<float>(sum) / static_cast<float>(n);
    }
  }
}

// Divergence term D = exp(-min(div, 0)^2 / sd), div = du/dx + dv/dy by central differences,
// one-sided in the first and last column and row.
void DivergenceTerm(const ImageF& u, const ImageF& v, float sd, ImageF& d) {
  const int w = u.Width();
  const int h = u.Height();
  CV_Assert(w >= 2 && h >= 2);  // the one-sided stencils need two columns and two rows
  for (int y = 0; y < h; ++y) {
    const float* ur = u.Row(y);
    // Rows are clamped at the top and bottom, so the first and last rows take a one-sided
    // difference of neighbouring rows, which is why those are not halved below.
    const float* v_up = v.Row(y > 0 ? y - 1 : y);
    const float* v_down = v.Row(y < h - 1 ? y + 1 : y);
    float* out = d.Row(y);
    for (int x = 0; x < w; ++x) {
      float ux;
      if (x == 0) {
        // Example: u = slope * x gives ux = slope in every column, interior and border alike.
        ux = ur[1] - ur[0];
      } else if (x == w - 1) {
        ux = ur[w - 1] - ur[w - 2];
      } else {
        ux = (ur[x + 1] - ur[x - 1]) / 2;
      }
      float vy;
      if (y == 0 || y == h - 1) {
        vy = v_down[x] - v_up[x];
      } else {
        vy = (v_down[x] - v_up[x]) / 2;
      }
      float div = ux + vy;
      // Only converging flow (negative divergence) is penalised; any positive divergence becomes 0
      // and yields D = 1. Example: div = -0.3 with sd = 0.18 gives exp(-0.09 / 0.18) = exp(-0.5),
      // about 0.61.
      if (div > 0) div = 0;
      out[x] = static_cast<float>(std::exp(static_cast<double>(-div * div / sd)));
    }
  }
}

// Colour term K = exp(-E / sc) in place over E.
void ColourTermInPlace(ImageF& e, float sc) {
  // Example: E = 400 with sc = 800 gives exp(-0.5); E = 0 gives 1, so identical colours leave the
  // weight untouched.
  for (int y = 0; y < e.Height(); ++y) {
    float* r = e.Row(y);
    for (int x = 0; x < e.Width(); ++x)
      r[x] = static_cast<float>(std::exp(static_cast<double>(-r[x] / sc)));
  }
}

// mask tells the chosen filter where to rewrite u and v, and weight how much each sample counts;
// kind only picks the filter and its fixed parameters.
void Refilter(RefilterKind kind, const ImageB& frame1, ImageF& u, ImageF& v, const ImageF& mask,
              const ImageF& weight) {
  if (kind == RefilterKind::kWeightedMedian) {
    WeightedMedianFilterFlow(u, v, frame1, mask, weight, kFilterWindow, kUnusedMedianScale,
                             kMedianColourSigma);
  } else {
    BilateralFilterFlow(u, v, frame1, mask, weight, kFilterWindow, kBilateralSpatialSigma,
                        kBilateralColourSigma);
  }
}

}  // namespace

namespace variational_internal {

void DivergenceAndColourTerms(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                              const ImageF& v, float sd, float sc, ImageF& d, ImageF& k) {
  const int w = u.Width();
  const int h = u.Height();
  // d and k are assigned fresh pictures, so whatever the caller's handles pointed to before is
  // left untouched.
  d = ImageF(w, h, 1);
  DivergenceTerm(u, v, sd, d);
  k = ImageF(w, h, 1);
  // The colour term uses squared differences, unlike the absolute residual of the collision test.
  WarpedColourDifference(frame1, frame2, u, v, /*squared=*/true, k);
  ColourTermInPlace(k, sc);
}

// Works in several sweeps over the flow. The forward pass gathers, per target pixel, the flow
// extremes at bilinear corners and the smallest colour residual. The next sweep builds the raw
// measure. A third caps and thresholds it into the mask, followed by the best-match exemption, the
// optional median and the optional blur. Each later sweep indexes maps filled by the forward pass,
// so the order matters.
void ForwardMappingCore(const ImageB* frame1, const ImageB* frame2, const ImageF& u,
                        const ImageF& v, ImageF& measure, ImageF& mask, float blur_sigma,
                        float threshold, float cap, const ForwardMappingSettings& settings,
                        float* fraction) {
  const int w = u.Width();
  const int h = u.Height();
  PrepareOutput(measure, w, h);
  PrepareOutput(mask, w, h);

  // Colour residual R and the smallest residual landing on each target pixel.
  ImageF residual;
  ImageF best_residual;
  // The residual is the absolute channel mean; the best residual starts at 100000, above the
  // largest possible mean of 255, so the first inside pixel landing anywhere always replaces it.
  if (settings.colour) {
    residual = ImageF(w, h, 1);
    WarpedColourDifference(*frame1, *frame2, u, v, /*squared=*/false, residual);
    best_residual = FilledImage(w, h, kBestResidualStart);
  }

  const bool spread = settings.measure == CollisionMeasure::kCornerSpread;
  ImageF max_u, max_v, min_u, min_v;
  // Corner maps start at -1000 for max and 1000 for min, so the first flow reaching a pixel sets
  // both extremes at once.
  if (spread) {
    max_u = FilledImage(w, h, kCornerMaxStart);
    max_v = FilledImage(w, h, kCornerMaxStart);
    min_u = FilledImage(w, h, kCornerMinStart);
    min_v = FilledImage(w, h, kCornerMinStart);
  }

  // Forward pass: corner extremes of the flow and the best residual per target pixel.
  for (int y = 0; y < h; ++y) {
    const float* ur = u.Row(y);
    const float* vr = v.Row(y);
    const float* rr = settings.colour ? residual.Row(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      const float fu = ur[x];
      const float fv = vr[x];
      const Target t = TargetOf(x, y, fu, fv, w, h);
      // Pixels whose target leaves the frame touch no corner and no best residual; they are
      // measured later by their own flow length.
      if (!t.inside) continue;
      if (spread) {
        // Inside targets are non-negative, so truncation is the floor.
        const int x0 = static_cast<int>(static_cast<float>(x) + fu);
        const int y0 = static_cast<int>(static_cast<float>(y) + fv);
        // Clamping keeps a target on the last column or row in bounds; the duplicate corner this
        // produces only repeats the same max and min update. Example: (2, 2) with flow (3, 4)
        // lands on (5, 6) and touches (5, 6), (6, 6), (5, 7), (6, 7).
        const int x1 = std::min(x0 + 1, w - 1);
        const int y1 = std::min(y0 + 1, h - 1);
        const int cx[4] = {x0, x1, x0, x1};
        const int cy[4] = {y0, y0, y1, y1};
        for (int k = 0; k < 4; ++k) {
          float& mxu = max_u.Row(cy[k])[cx[k]];
          float& mnu = min_u.Row(cy[k])[cx[k]];
          float& mxv = max_v.Row(cy[k])[cx[k]];
          float& mnv = min_v.Row(cy[k])[cx[k]];
          if (fu > mxu) mxu = fu;
          if (fu < mnu) mnu = fu;
          if (fv > mxv) mxv = fv;
          if (fv < mnv) mnv = fv;
        }
      }
      // The best residual is kept at the rounded target pixel, not at the four corners.
      if (settings.colour) {
        float& best = best_residual.Row(t.ty)[t.tx];
        if (rr[x] < best) best = rr[x];
      }
    }
  }

  // Raw measure, before capping.
  if (spread) {
    // Spread S per target pixel; 0 where no flow arrived.
    ImageF s(w, h, 1);
    for (int y = 0; y < h; ++y) {
      const float* mxu = max_u.Row(y);
      const float* mnu = min_u.Row(y);
      const float* mxv = max_v.Row(y);
      const float* mnv = min_v.Row(y);
      float* sr = s.Row(y);
      for (int x = 0; x < w; ++x) {
        // A pixel counts as reached once its max maps moved away from -1000; unreached pixels keep
        // S = 0 from the fresh picture. Example: flows (0, 0) and (3, 4) meeting give du = 3, dv =
        // 4, S = 5.
        if (std::fabs(mxu[x] - kCornerMaxStart) >= settings.reached_tolerance &&
            std::fabs(mxv[x] - kCornerMaxStart) >= settings.reached_tolerance) {
          const float du = mxu[x] - mnu[x];
          const float dv = mxv[x] - mnv[x];
          sr[x] = std::sqrt(du * du + dv * dv);
        }
      }
    }
    for (int y = 0; y < h; ++y) {
      const float* ur = u.Row(y);
      const float* vr = v.Row(y);
      float* m = measure.Row(y);
      for (int x = 0; x < w; ++x) {
        const Target t = TargetOf(x, y, ur[x], vr[x], w, h);
        // Each pixel reads the spread at its own rounded target pixel, while spreads were
        // collected at bilinear corners, so the measure includes every flow whose corners touched
        // that pixel.
        m[x] = t.inside ? s.Row(t.ty)[t.tx] : std::sqrt(ur[x] * ur[x] + vr[x] * vr[x]);
      }
    }
  } else {
    // Second forward pass: mark the best matches and store their flow at their target pixel.
    ImageF stored_u(w, h, 1);
    ImageF stored_v(w, h, 1);
    ImageB best_match(w, h, 1);
    for (int y = 0; y < h; ++y) {
      const float* ur = u.Row(y);
      const float* vr = v.Row(y);
      const float* rr = residual.Row(y);
      uint8_t* bm = best_match.Row(y);
      for (int x = 0; x < w; ++x) {
        const Target t = TargetOf(x, y, ur[x], vr[x], w, h);
        if (!t.inside) continue;
        // Every reached target pixel has at least one match, since its best residual is the
        // minimum of the residuals landing there; when several tie, the last one in row order
        // leaves its flow stored.
        if (std::fabs(rr[x] - best_residual.Row(t.ty)[t.tx]) < kResidualTolerance) {
          bm[x] = 1;
          stored_u.Row(t.ty)[t.tx] = ur[x];
          stored_v.Row(t.ty)[t.tx] = vr[x];
        }
      }
    }
    for (int y = 0; y < h; ++y) {
      const float* ur = u.Row(y);
      const float* vr = v.Row(y);
      const uint8_t* bm = best_match.Row(y);
      float* m = measure.Row(y);
      for (int x = 0; x < w; ++x) {
        // measure was zeroed by PrepareOutput, so skipping leaves 0.
        if (bm[x]) continue;  // best matches measure 0
        const Target t = TargetOf(x, y, ur[x], vr[x], w, h);
        float du = ur[x];
        float dv = vr[x];
        // Example: (2, 2) with flow (3, 4) against the stored (0, 0) at (5, 6) gives 5; outside
        // targets fall back to their own flow length.
        if (t.inside) {
          du -= stored_u.Row(t.ty)[t.tx];
          dv -= stored_v.Row(t.ty)[t.tx];
        }
        m[x] = std::sqrt(du * du + dv * dv);
      }
    }
  }

  // Cap and threshold (strict), counting the pixels beyond the cap first when asked.
  long beyond_cap = 0;
  for (int y = 0; y < h; ++y) {
    float* m = measure.Row(y);
    float* k = mask.Row(y);
    for (int x = 0; x < w; ++x) {
      if (m[x] > cap) {
        ++beyond_cap;
        m[x] = cap;
      }
      k[x] = m[x] > threshold ? 1.0f : 0.0f;
    }
  }
  if (fraction != nullptr) {
    *fraction = static_cast<float>(beyond_cap) / static_cast<float>(w * h);
  }

  // Best-match exemption: the best colour match(es) of a target pixel are never marked.
  if (spread && settings.colour) {
    for (int y = 0; y < h; ++y) {
      const float* ur = u.Row(y);
      const float* vr = v.Row(y);
      const float* rr = residual.Row(y);
      float* k = mask.Row(y);
      for (int x = 0; x < w; ++x) {
        const Target t = TargetOf(x, y, ur[x], vr[x], w, h);
        if (t.inside && std::fabs(rr[x] - best_residual.Row(t.ty)[t.tx]) < kResidualTolerance) {
          k[x] = 0.0f;
        }
      }
    }
  }

  if (settings.median) MedianInPlace(mask);
  if (settings.show_mask) ShowFloatImageAlt(mask, 200.0f);

  // Threshold writes every mask pixel, so the exemption, median and shown mask above no longer
  // affect the result.
  if (blur_sigma > 0) {
    GaussianSmooth(measure, blur_sigma);
    Threshold(measure, threshold, mask);
  }
}

void HandleOcclusionsCore(RefilterKind kind, const ImageB& frame1, const ImageB& frame2, ImageF& u,
                          ImageF& v, int mode, ImageF& a, ImageF& b) {
  // Mode 1 runs both stages, 2 only the boundary stage, 3 only the collision stage; any other
  // value returns before the work maps are touched.
  const bool collision = mode == 1 || mode == 3;
  const bool boundary = mode == 1 || mode == 2;
  if (!collision && !boundary) return;
  const int w = frame1.Width();
  const int h = frame1.Height();
  PrepareOutput(a, w, h);
  PrepareOutput(b, w, h);

  if (collision) {
    for (int pass = 0; pass < kCollisionPasses; ++pass) {
      // Blur 0, threshold 5 and cap 9: a receives the capped measure and b the mask, both
      // recomputed from the flow the previous pass left.
      ComputeForwardMappingOcclusion(frame1, frame2, u, v, a, b, 0.0f, kCollisionThreshold,
                                     kCollisionCap);
      // weight = (cap - measure) / cap: 1 where nothing collides, the floor at the cap.
      for (int y = 0; y < h; ++y) {
        float* r = a.Row(y);
        for (int x = 0; x < w; ++x) {
          // Example: measure 0 gives weight 1, 4.5 gives 0.5, and the cap 9 gives 0, which is
          // raised to 0.0001 so the filter never sees a zero weight.
          r[x] = (kCollisionCap - r[x]) / kCollisionCap;
          if (r[x] < kWeightFloor) r[x] = kWeightFloor;
        }
      }
      GaussianSmooth(a, kCollisionWeightSigma);
      // b is the mask of pixels to re-filter and a their weights; u and v change in place, so the
      // next pass measures the filtered flow.
      Refilter(kind, frame1, u, v, b, a);
    }
  }

  if (boundary) {
    if (kind == RefilterKind::kWeightedMedian) {
      // b is overwritten with the motion boundaries, replacing the last collision mask, and a with
      // the divergence weights below; both come from the flow the collision stage left.
      DetectMotionBoundaries(u, v, b, 0.0f);
    } else {
      DetectMotionBoundariesCanny(u, v, b, kCannyBoxSize);
    }
    ComputeDivergenceOcclusion(frame1, frame2, u, v, a, kDivergenceSigma, kColourSigma, 0.0f);
    Refilter(kind, frame1, u, v, b, a);
  }
}

}  // namespace variational_internal

void MarkOutOfImageTargets(const ImageF& u, const ImageF& v, ImageF& mask) {
  const int w = u.Width();
  const int h = u.Height();
  PrepareOutput(mask, w, h);
  for (int y = 0; y < h; ++y) {
    const float* ur = u.Row(y);
    const float* vr = v.Row(y);
    float* m = mask.Row(y);
    for (int x = 0; x < w; ++x) {
      // Only out-of-frame pixels are written; every other pixel keeps the 0 from PrepareOutput.
      if (!TargetOf(x, y, ur[x], vr[x], w, h).inside) m[x] = 1.0f;
    }
  }
}

void ComputeForwardMappingOcclusion(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                    const ImageF& v, ImageF& measure, ImageF& mask,
                                    float blur_sigma, float threshold, float cap) {
  // Fixed settings: corner spread with colour residuals, best-match exemption and a 3 x 3 median,
  // no display, and no out-of-range share.
  const ForwardMappingSettings settings{CollisionMeasure::kCornerSpread, /*colour=*/true,
                                        /*reached_tolerance=*/0.0001, /*median=*/true,
                                        /*show_mask=*/false};
  ForwardMappingCore(&frame1, &frame2, u, v, measure, mask, blur_sigma, threshold, cap, settings,
                     nullptr);
}

void ComputeDivergenceOcclusion(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                const ImageF& v, ImageF& weight, float sigma_divergence,
                                float sigma_colour, float blur_sigma) {
  const int w = u.Width();
  const int h = u.Height();
  PrepareOutput(weight, w, h);
  // Example: sigma_divergence 0.3 and sigma_colour 20 give sd = 0.18 and sc = 800.
  const float sd = 2 * sigma_divergence * sigma_divergence;
  const float sc = 2 * sigma_colour * sigma_colour;
  ImageF d, k;
  DivergenceAndColourTerms(frame1, frame2, u, v, sd, sc, d, k);
  for (int y = 0; y < h; ++y) {
    const float* dr = d.Row(y);
    const float* kr = k.Row(y);
    float* out = weight.Row(y);
    for (int x = 0; x < w; ++x) {
      const float product = kr[x] * dr[x];
      // Example: a product below 0.0001, such as exp(-50) from a divergence of -3, is raised to
      // the floor.
      out[x] = product < kWeightFloor ? kWeightFloor : product;
    }
  }
  if (blur_sigma > 0) GaussianSmooth(weight, blur_sigma);
}

void DetectMotionBoundaries(const ImageF& u, const ImageF& v, ImageF& mask, float sigma) {
  const int w = u.Width();
  const int h = u.Height();
  PrepareOutput(mask, w, h);
  ImageF ux(w, h, 1), uy(w, h, 1), vx(w, h, 1), vy(w, h, 1);
  // Both components are differentiated in both directions; g is the root of the sum of all four
  // squares.
  FivePointDerivativeFloat(u, ux, uy);
  FivePointDerivativeFloat(v, vx, vy);
  for (int y = 0; y < h; ++y) {
    const float* a = ux.Row(y);
    const float* b = uy.Row(y);
    const float* c = vx.Row(y);
    const float* d = vy.Row(y);
    float* m = mask.Row(y);
    for (int x = 0; x < w; ++x) {
      m[x] = std::sqrt(a[x] * a[x] + b[x] * b[x] + c[x] * c[x] + d[x] * d[x]);
    }
  }
  if (sigma > 0) GaussianSmooth(mask, sigma);
  double sum = 0.0;
  for (int y = 0; y < h; ++y) {
    const float* m = mask.Row(y);
    for (int x = 0; x < w; ++x) sum += m[x];
  }
  // The threshold is the image's own mean, so constant flow gives g = 0 everywhere with mean 0,
  // and the strict test marks no pixel.
  const double mean = sum / (static_cast<double>(w) * h);
  for (int y = 0; y < h; ++y) {
    float* m = mask.Row(y);
    for (int x = 0; x < w; ++x) m[x] = m[x] > mean ? 1.0f : 0.0f;
  }
  MedianInPlace(mask);
}

void HandleOcclusions(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v, int mode) {
  // The work maps are local here, so only u and v carry results back to the caller.
  ImageF weight;
  ImageF mask;
  HandleOcclusionsCore(RefilterKind::kWeightedMedian, frame1, frame2, u, v, mode, weight, mask);
}

void HandleOcclusions(const ImageB& frame1, const ImageB& frame2, ImageF& u, ImageF& v, int mode,
                      ImageF& weight, ImageF& mask) {
  HandleOcclusionsCore(RefilterKind::kWeightedMedian, frame1, frame2, u, v, mode, weight, mask);
}
