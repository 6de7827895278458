/*
 * Measures how strongly two frames vary in intensity and in their derivatives, and turns per-pixel
 * colour and gradient matching costs into weights in the range 0 to 1. The Measure functions check
 * frames with FramesOk and maps with MapsOk, then fill per-pixel maps and mean values.
 * DerivativeMaps holds the steps the two derivative measures share, using AddMeanGradientMagnitude
 * to accumulate into a map. The flow-normalised measure also divides those maps by the local
 * gradient norm of the flow. ComputeDataTermSelectionWeights blurs the two cost maps and passes
 * their scaled difference through a logistic function.
 */
#include "fusion/data_term_selection.h"

#include <cmath>
#include <initializer_list>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/sampling.h"
#include "fusion/cost_maps.h"
#include "fusion/cost_maps_internal.h"
#include "variational/level_setup.h"

using fusion_internal::CoversGrid;
using fusion_internal::GreyGradients;

namespace {

// Frames of one size and channel count (1 or 3), at least 3 x 3 for the five-point derivatives.
bool FramesOk(const char* name, const ImageB& img1, const ImageB& img2) {
  const int n = img2.Channels();
  // Any one failing condition rejects the pair with the same message. Frame2 is the reference
  // whose size and channel count frame1 must match.
  if (img2.Empty() || img2.Width() < 3 || img2.Height() < 3 || (n != 1 && n != 3) ||
      img1.Width() != img2.Width() || img1.Height() != img2.Height() || img1.Channels() != n) {
    std::cerr << name << ": frames must share one size of at least 3 x 3 and have 1 or 3 "
              << "channels; nothing computed" << std::endl;
    return false;
  }
  return true;
}

// Checks each listed map against w x h and stops at the first that fails, so the message reports
// the size required.
bool MapsOk(const char* name, std::initializer_list<const ImageF*> maps, int w, int h) {
  for (const ImageF* map : maps) {
    if (!CoversGrid(*map, w, h)) {
      std::cerr << name << ": maps must be one-channel float of at least " << w << " x " << h
                << "; nothing computed" << std::endl;
      return false;
    }
  }
  return true;
}

// map(x, y) += m and the returned sum adds m, m = (|grad a| + |grad b|) * 0.5 with the gradients
// the five-point float derivatives of a and b.
double AddMeanGradientMagnitude(const ImageF& a, const ImageF& b, ImageF& map) {
  // The four derivative images take a's size, so callers must pass b and map covering at least a's
  // w x h; rows of both are read up to a's width.
  const int w = a.Width();
  const int h = a.Height();
  ImageF ax(w, h), ay(w, h), bx(w, h), by(w, h);
  FivePointDerivativeFloat(a, ax, ay);
  FivePointDerivativeFloat(b, bx, by);
  double sum = 0.0;
  for (int y = 0; y < h; ++y) {
    const float* ax_row = ax.Row(y);
    const float* ay_row = ay.Row(y);
    const float* bx_row = bx.Row(y);
    const float* by_row = by.Row(y);
    float* map_row = map.Row(y);
    for (int x = 0; x < w; ++x) {
      const float g1 = std::sqrt(ax_row[x] * ax_row[x] + ay_row[x] * ay_row[x]);
      const float g2 = std::sqrt(bx_row[x] * bx_row[x] + by_row[x] * by_row[x]);
      // Example: gradient lengths of 3 in a and 5 in b give m = 4, which is added both to map and
      // to the returned sum.
      const float m = (g1 + g2) * 0.5f;
      sum += m;
      map_row[x] += m;
    }
  }
  return sum;
}

// Steps shared by both derivative measures: the two maps and their unnormalised sums.
void DerivativeMaps(const ImageB& img1, const ImageB& img2, double& sum_first, double& sum_second,
                    ImageF& first_map, ImageF& second_map) {
  ImageF first[3], second[3];
  MakeDataChannels(img1, first);
  MakeDataChannels(img2, second);
  // Both sums and both maps are reset here, so the caller's earlier contents never leak in.
  sum_first = 0.0;
  sum_second = 0.0;
  first_map.Mat().setTo(0);
  // First measure: for each data channel, the mean gradient magnitude of that channel over the two
  // frames, summed across channels into first_map. A colour frame therefore adds three terms per
  // pixel.
  for (int c = 0; c < img2.Channels(); ++c) {
    sum_first += AddMeanGradientMagnitude(first[c], second[c], first_map);
  }
  // Second measure: the grey gradients are differentiated again, so second_map holds the mean
  // magnitude of the derivatives of dx plus that of dy, a second-order measure.
  ImageF g1x, g1y, g2x, g2y;
  GreyGradients(img1, g1x, g1y);
  GreyGradients(img2, g2x, g2y);
  second_map.Mat().setTo(0);
  sum_second += AddMeanGradientMagnitude(g1x, g2x, second_map);
  sum_second += AddMeanGradientMagnitude(g1y, g2y, second_map);
}

}  // namespace

void MeasureIntensityAndGradientMagnitudes(const ImageB& img1, const ImageB& img2,
                                           double& mean_intensity, double& mean_gradient) {
  // The outputs are zeroed first, so a rejected call leaves both means at 0.
  mean_intensity = 0.0;
  mean_gradient = 0.0;
  if (!FramesOk("MeasureIntensityAndGradientMagnitudes", img1, img2)) return;
  const int w = img2.Width();
  const int h = img2.Height();
  const int n = img2.Channels();
  ImageF first[3], second[3];
  MakeDataChannels(img1, first);
  MakeDataChannels(img2, second);
  ImageF g1x, g1y, g2x, g2y;
  GreyGradients(img1, g1x, g1y);
  GreyGradients(img2, g2x, g2y);
  double intensity = 0.0;
  double gradient = 0.0;
  for (int y = 0; y < h; ++y) {
    const float* a[3];
    const float* b[3];
    for (int c = 0; c < n; ++c) {
      a[c] = first[c].Row(y);
      b[c] = second[c].Row(y);
    }
    // The x and y grey gradients of both frames each add their absolute value per pixel.
    const float* rows[4] = {g1x.Row(y), g1y.Row(y), g2x.Row(y), g2y.Row(y)};
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < n; ++c) {
        intensity += std::fabs(a[c][x]);
        intensity += std::fabs(b[c][x]);
      }
      for (const float* row : rows) gradient += std::fabs(row[x]);
    }
  }
  // Both frames are counted, so the divisor is 2wh. Intensity becomes the per-frame sum of
  // |channel| over channels, averaged over pixels; gradient becomes the per-frame |dx| + |dy|,
  // averaged the same way. Example: two 3 x 3 grey frames of constant value 10 give (90 + 90) / 18
  // = 10.
  const int count = 2 * w * h;
  mean_intensity = intensity / count;
  mean_gradient = gradient / count;
}

void MeasureDerivativeMagnitudes(const ImageB& img1, const ImageB& img2, double& mean_first,
                                 double& mean_second, ImageF& first_map, ImageF& second_map) {
  constexpr const char* kName = "MeasureDerivativeMagnitudes";
  mean_first = 0.0;
  mean_second = 0.0;
  if (!FramesOk(kName, img1, img2)) return;
  const int w = img2.Width();
  const int h = img2.Height();
  // The maps are checked only after the frames, because their required size comes from frame2.
  if (!MapsOk(kName, {&first_map, &second_map}, w, h)) return;
  DerivativeMaps(img1, img2, mean_first, mean_second, first_map, second_map);
  // DerivativeMaps returns raw sums; dividing by the pixel count, formed in double, turns them
  // into per-pixel means.
  mean_first /= static_cast<double>(w) * h;
  mean_second /= static_cast<double>(w) * h;
}

void MeasureDerivativeMagnitudesFlowNormalised(const ImageB& img1, const ImageB& img2,
                                               const ImageF& u, const ImageF& v, double& mean_first,
                                               double& mean_second, ImageF& first_map,
                                               ImageF& second_map, ImageF& flow_map) {
  constexpr const char* kName = "MeasureDerivativeMagnitudesFlowNormalised";
  mean_first = 0.0;
  mean_second = 0.0;
  if (!FramesOk(kName, img1, img2)) return;
  const int w = img2.Width();
  const int h = img2.Height();
  if (!MapsOk(kName, {&first_map, &second_map, &flow_map}, w, h)) return;
  if (u.Empty() || v.Empty() || u.Channels() != 1 || v.Channels() != 1 || u.Width() != w ||
      u.Height() != h || v.Width() != w || v.Height() != h) {
    std::cerr << kName << ": the flow must be one-channel float of the frames' size; nothing "
              << "computed" << std::endl;
    return;
  }
  // The raw sums are not needed; the means below are recomputed from the maps after normalisation.
  double unused_first = 0.0, unused_second = 0.0;
  DerivativeMaps(img1, img2, unused_first, unused_second, first_map, second_map);

  ImageF ux(w, h), uy(w, h), vx(w, h), vy(w, h);
  CentralDifferenceGradient(u, ux, uy);
  CentralDifferenceGradient(v, vx, vy);
  // flow_map is zeroed and then added to, so each pixel ends up holding the square root of the
  // summed squares of the four central-difference derivatives of u and v.
  flow_map.Mat().setTo(0);
  for (int y = 0; y < h; ++y) {
    const float* ux_row = ux.Row(y);
    const float* uy_row = uy.Row(y);
    const float* vx_row = vx.Row(y);
    const float* vy_row = vy.Row(y);
    float* flow_row = flow_map.Row(y);
    for (int x = 0; x < w; ++x) {
      flow_row[x] += std::sqrt(ux_row[x] * ux_row[x] + uy_row[x] * uy_row[x] +
                               vx_row[x] * vx_row[x] + vy_row[x] * vy_row[x]);
    }
  }
  // A flow gradient below 0.1 (or NaN) normalises by 0.1.
  for (int y = 0; y < h; ++y) {
    const float* first_row = first_map.Row(y);
    const float* second_row = second_map.Row(y);
    const float* flow_row = flow_map.Row(y);
    for (int x = 0; x < w; ++x) {
      // Example: a flow norm of 0.05 is raised to 0.1, so a first-map value of 2 adds 20; a norm
      // of 4 makes the same value add 0.5.
      const double z = flow_row[x] > 0.1 ? static_cast<double>(flow_row[x]) : 0.1;
      mean_first += first_row[x] / z;
      mean_second += second_row[x] / z;
    }
  }
  mean_first /= static_cast<double>(w) * h;
  mean_second /= static_cast<double>(w) * h;
}

void ComputeDataTermSelectionWeights(const ImageB& img1, const ImageB& img2,
                                     const DerivativeSet& derivs, const ImageF& u, const ImageF& v,
                                     ImageF& out, float a, float b) {
  constexpr const char* kName = "ComputeDataTermSelectionWeights";
  const int w = img1.Width();
  const int h = img1.Height();
  // An empty first frame returns silently and leaves out unchanged; unlike the measures, this
  // function does not check channel counts.
  if (w == 0 || h == 0) return;
  if (img2.Width() != w || img2.Height() != h) {
    std::cerr << kName << ": the two frames differ in size; nothing computed" << std::endl;
    return;
  }
  if (!MapsOk(kName, {&out}, w, h)) return;
  ImageF cb(w, h), cg(w, h);
  // Both cost maps go into fresh w x h buffers, using the derivative set the caller supplied;
  // their returned sums are dropped.
  ComputeBrightnessCostMap(u, v, img1, img2, derivs, cb, 1);
  ComputeGradientCostMap(u, v, img1, img2, derivs, cg, 1);
  // Both costs are blurred with sigma 2 in each direction before they are compared; OpenCV derives
  // the kernel size from sigma, and border pixels are replicated.
  cv::GaussianBlur(cb.Mat(), cb.Mat(), cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REPLICATE);
  cv::GaussianBlur(cg.Mat(), cg.Mat(), cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REPLICATE);
  for (int y = 0; y < h; ++y) {
    const float* cb_row = cb.Row(y);
    const float* cg_row = cg.Row(y);
    float* out_row = out.Row(y);
    for (int x = 0; x < w; ++x) {
      // The weight is a logistic of t. Costs that are equal after dividing cg by a give 0.5, and
      // with b > 0 the weight falls as the colour cost exceeds cg / a. Example: cb = 1, cg = 4, a
      // = 2, b = 1 gives t = -1 and a weight of 1 / (e^-1 + 1), about 0.73.
      const float t = b * (cb_row[x] - cg_row[x] / a);
      // A large positive t drives exp toward infinity and the weight toward 0; a large negative t
      // drives it toward 1.
      out_row[x] = static_cast<float>(1.0 / (std::exp(static_cast<double>(t)) + 1.0));
    }
  }
}
