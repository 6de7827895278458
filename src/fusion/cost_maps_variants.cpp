/*
 * Computes the raw-frame matching-cost maps: colour and gradient costs taken straight from two
 * 8-bit frames under a flow (u, v), with or without a mask, either at frame size or on a grid
 * twice the flow's size. Each public function is a thin wrapper that passes its own name for error
 * messages and forwards to RawColourCost or RawGradientCost. Those validate the inputs, build a
 * CostSpec of paired planes and hand it to AccumulateMatchingCost. CostMapsAtScale runs both
 * costs, first resampling frames and flow upward when doubled is set and then shrinking the
 * results back. The candidate forms add the smoothness map afterwards, at the frames' size.
 */
#include "fusion/cost_maps_variants.h"

#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/sampling.h"
#include "fusion/cost_maps.h"
#include "fusion/cost_maps_internal.h"
#include "variational/level_setup.h"

using fusion_internal::AccumulateMatchingCost;
using fusion_internal::CostSpec;
using fusion_internal::CoversGrid;
using fusion_internal::FlowAndMapOk;
using fusion_internal::GreyGradients;
using fusion_internal::GridHasPixels;
using fusion_internal::OutsideRule;
using fusion_internal::Sampler;
using fusion_internal::SumForm;

namespace {

// Raw frames: one size, one channel count of 1 or 3 (the colour conversions know no other).
bool RawFramesOk(const char* name, const ImageB& frame1, const ImageB& frame2) {
  // An empty second frame passes this check; the size and pixel checks that the callers run next
  // deal with it.
  if (frame2.Empty()) return true;
  const int n = frame2.Channels();
  if (n != 1 && n != 3) {
    std::cerr << name << ": frames must have 1 or 3 channels, not " << n << "; nothing computed"
              << std::endl;
    return false;
  }
  // Frame2 is the reference: frame1 must match its width, its height and the channel count just
  // accepted, so a colour frame paired with a grey one is rejected.
  if (frame1.Width() != frame2.Width() || frame1.Height() != frame2.Height() ||
      frame1.Channels() != n) {
    std::cerr << name << ": the two frames differ in size or channel count; nothing computed"
              << std::endl;
    return false;
  }
  return true;
}

bool MaskOk(const char* name, const ImageF& mask, int w, int h, int shift) {
  // The mask is checked against the grid divided by 2^shift, rounded up. For shift 1 and a doubled
  // width of 640, ((640 - 1) >> 1) + 1 = 320, so a mask of the flow's size covers every x >> 1
  // lookup. For shift 0 the mask must simply cover w x h.
  if (CoversGrid(mask, ((w - 1) >> shift) + 1, ((h - 1) >> shift) + 1)) return true;
  std::cerr << name << ": the mask must be one-channel float covering the frame; nothing computed"
            << std::endl;
  return false;
}

// Picks how a target outside the frame is handled. With out_of_frame <= 0 the target is sampled
// with the clamp. Otherwise the plain form skips it, and the masked form skips it only where the
// mask says so.
OutsideRule RawRule(int out_of_frame, bool masked) {
  if (out_of_frame <= 0) return OutsideRule::kSampleClamped;
  return masked ? OutsideRule::kSkipWhereMasked : OutsideRule::kSkip;
}

// Colour cost of the raw-frame family; mask null for the plain form.
double RawColourCost(const char* name, const ImageF& u, const ImageF& v, const ImageB& frame1,
                     const ImageB& frame2, const ImageF* mask, int mask_shift, ImageF& map,
                     int out_of_frame) {
  const int w = frame2.Width();
  const int h = frame2.Height();
  // Each check prints its own message. Any failure returns 0.0 before map is written.
  if (!RawFramesOk(name, frame1, frame2) || !FlowAndMapOk(name, u, v, w, h, map)) return 0.0;
  if (!GridHasPixels(w, h, map)) return 0.0;
  if (mask != nullptr && !MaskOk(name, *mask, w, h, mask_shift)) return 0.0;
  // Three slots are enough because RawFramesOk admits only 1 or 3 channels; only the first
  // plane_count slots are paired below.
  ImageF first[3];
  ImageF second[3];
  MakeDataChannels(frame1, first);
  MakeDataChannels(frame2, second);
  CostSpec spec;
  spec.plane_count = frame2.Channels();
  for (int k = 0; k < spec.plane_count; ++k) spec.planes[k] = {&first[k], &second[k]};
  // The rule depends on out_of_frame and on whether a mask was given, so the plain form never gets
  // the masked rule.
  spec.rule = RawRule(out_of_frame, mask != nullptr);
  spec.mask = mask;
  spec.mask_shift = mask_shift;
  return AccumulateMatchingCost(u, v, w, h, spec, map);
}

// Gradient cost of the raw-frame family (bicubic, the variant's rule) and of
// ComputeGrayGradientCost (bilinear, outside always skipped).
double RawGradientCost(const char* name, const ImageF& u, const ImageF& v, const ImageB& frame1,
                       const ImageB& frame2, const ImageF* mask, int mask_shift, ImageF& map,
                       Sampler sampler, OutsideRule rule) {
  const int w = frame2.Width();
  const int h = frame2.Height();
  if (!RawFramesOk(name, frame1, frame2) || !FlowAndMapOk(name, u, v, w, h, map)) return 0.0;
  if (!GridHasPixels(w, h, map)) return 0.0;
  if (mask != nullptr && !MaskOk(name, *mask, w, h, mask_shift)) return 0.0;
  // Gradients come from the grey version of each frame, so a colour frame contributes two planes
  // here, just as a grey one does.
  ImageF first_dx, first_dy, second_dx, second_dy;
  GreyGradients(frame1, first_dx, first_dy);
  GreyGradients(frame2, second_dx, second_dy);
  CostSpec spec;
  spec.plane_count = 2;
  spec.planes[0] = {&first_dx, &second_dx};
  spec.planes[1] = {&first_dy, &second_dy};
  spec.sampler = sampler;
  spec.sum_form = SumForm::kPair;
  spec.rule = rule;
  spec.mask = mask;
  spec.mask_shift = mask_shift;
  return AccumulateMatchingCost(u, v, w, h, spec, map);
}

// The colour and gradient forms (plain when mask is null, masked otherwise) at frame size or on
// the doubled grid (see ComputeCostMapsFromImages).
void CostMapsAtScale(const char* name, const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                     const ImageF& v, const ImageF* mask, ImageF& colour_map, ImageF& gradient_map,
                     int doubled, int out_of_frame) {
  const char* colour_name =
      mask ? "ComputeBrightnessCostMapMasked" : "ComputeBrightnessCostMapFromImages";
  const char* gradient_name =
      mask ? "ComputeGradientCostMapMasked" : "ComputeGradientCostMapFromImages";
  // Computed once so that both scales use the same gradient rule; RawColourCost derives the
  // matching colour rule itself.
  const OutsideRule gradient_rule = RawRule(out_of_frame, mask != nullptr);
  // With doubled == 0, both costs run on the frames' own grid and the function returns; their sums
  // are discarded.
  if (doubled == 0) {
    RawColourCost(colour_name, u, v, frame1, frame2, mask, 0, colour_map, out_of_frame);
    RawGradientCost(gradient_name, u, v, frame1, frame2, mask, 0, gradient_map, Sampler::kBicubic,
                    gradient_rule);
    return;
  }
  // On the doubled path the flow sets the grid, not the frames: w x h is the flow's size, and both
  // frames are stretched to 2w x 2h whatever their own size.
  const int w = u.Width();
  const int h = u.Height();
  if (w == 0 || h == 0 || frame1.Empty() || frame2.Empty()) {
    std::cerr << name << ": empty flow or frame at twice the size; nothing computed" << std::endl;
    return;
  }
  if (!RawFramesOk(name, frame1, frame2)) return;
  // The maps only have to cover 1 x 1 here, because ResizeImageArea reduces the doubled result
  // into whatever map it is given.
  if (!CoversGrid(u, w, h) || !CoversGrid(v, w, h) || !CoversGrid(colour_map, 1, 1) ||
      !CoversGrid(gradient_map, 1, 1)) {
    std::cerr << name << ": needs a one-channel float flow (u and v of one size) and two maps; "
              << "nothing computed" << std::endl;
    return;
  }
  const int channels = frame1.Channels();
  ImageB big1(2 * w, 2 * h, channels);
  ImageB big2(2 * w, 2 * h, channels);
  cv::resize(frame1.Mat(), big1.Mat(), big1.Mat().size(), 0, 0, cv::INTER_CUBIC);
  cv::resize(frame2.Mat(), big2.Mat(), big2.Mat().size(), 0, 0, cv::INTER_CUBIC);
  ImageF big_u(2 * w, 2 * h);
  ImageF big_v(2 * w, 2 * h);
  // The ROI limits the source to the top-left w x h region of u, so any surplus in a larger u
  // buffer is ignored; v is cut to the same w x h.
  cv::resize(u.Mat()(cv::Rect(0, 0, w, h)), big_u.Mat(), big_u.Mat().size(), 0, 0,
             cv::INTER_LINEAR);
  cv::resize(v.Mat()(cv::Rect(0, 0, w, h)), big_v.Mat(), big_v.Mat().size(), 0, 0,
             cv::INTER_LINEAR);
  // Displacements are in pixels, so doubling the grid doubles them: a flow of 1.5 around (x, y)
  // becomes about 3.0 around (2x, 2y).
  big_u.Mat().convertTo(big_u.Mat(), CV_32F, 2.0);
  big_v.Mat().convertTo(big_v.Mat(), CV_32F, 2.0);
  ImageF big_colour(2 * w, 2 * h);
  ImageF big_gradient(2 * w, 2 * h);
  // mask_shift 1 makes pixel (x, y) of the doubled grid consult mask(x >> 1, y >> 1), so the mask
  // stays at the flow's size.
  RawColourCost(colour_name, big_u, big_v, big1, big2, mask, 1, big_colour, out_of_frame);
  RawGradientCost(gradient_name, big_u, big_v, big1, big2, mask, 1, big_gradient, Sampler::kBicubic,
                  gradient_rule);
  // Area reduction brings each doubled map back into the caller's map; for a w x h map each pixel
  // gets the mean of its 2 x 2 block.
  ResizeImageArea(big_colour, colour_map);
  ResizeImageArea(big_gradient, gradient_map);
}

}  // namespace

// --- Raw-frame family ----------------------------------------------------------------------------

double ComputeBrightnessCostMapFromImages(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                          const ImageB& frame2, ImageF& map, int out_of_frame) {
  return RawColourCost("ComputeBrightnessCostMapFromImages", u, v, frame1, frame2, nullptr, 0, map,
                       out_of_frame);
}

double ComputeBrightnessCostMapMasked(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                      const ImageB& frame2, const ImageF& mask, ImageF& map,
                                      int out_of_frame) {
  return RawColourCost("ComputeBrightnessCostMapMasked", u, v, frame1, frame2, &mask, 0, map,
                       out_of_frame);
}

double ComputeGradientCostMapFromImages(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                        const ImageB& frame2, ImageF& map, int out_of_frame) {
  // Plain form: no mask, shift 0, bicubic sampling and the rule RawRule picks for an unmasked
  // call.
  return RawGradientCost("ComputeGradientCostMapFromImages", u, v, frame1, frame2, nullptr, 0, map,
                         Sampler::kBicubic, RawRule(out_of_frame, false));
}

double ComputeGradientCostMapMasked(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                    const ImageB& frame2, const ImageF& mask, ImageF& map,
                                    int out_of_frame) {
  return RawGradientCost("ComputeGradientCostMapMasked", u, v, frame1, frame2, &mask, 0, map,
                         Sampler::kBicubic, RawRule(out_of_frame, true));
}

double ComputeGrayGradientCost(const ImageF& u, const ImageF& v, const ImageB& frame1,
                               const ImageB& frame2, ImageF& map) {
  // Unlike the other gradient forms this one takes no out_of_frame: outside targets are always
  // skipped and sampling is bilinear.
  return RawGradientCost("ComputeGrayGradientCost", u, v, frame1, frame2, nullptr, 0, map,
                         Sampler::kBilinear, OutsideRule::kSkip);
}

void ComputeCostMapsFromImages(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                               const ImageF& v, ImageF& colour_map, ImageF& gradient_map,
                               int doubled, int out_of_frame) {
  CostMapsAtScale("ComputeCostMapsFromImages", frame1, frame2, u, v, nullptr, colour_map,
                  gradient_map, doubled, out_of_frame);
}

void ComputeCostMapsWithMask(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                             const ImageF& v, const ImageF& mask, ImageF& colour_map,
                             ImageF& gradient_map, int doubled, int out_of_frame) {
  // Passing the mask's address makes CostMapsAtScale choose the masked names and rules.
  CostMapsAtScale("ComputeCostMapsWithMask", frame1, frame2, u, v, &mask, colour_map, gradient_map,
                  doubled, out_of_frame);
}

void ComputeCandidateCostMapsFromImages(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                        const ImageF& v, ImageF& colour_map, ImageF& gradient_map,
                                        ImageF& smooth_map, int doubled, int out_of_frame) {
  ComputeCostMapsFromImages(frame1, frame2, u, v, colour_map, gradient_map, doubled, out_of_frame);
  // The smoothness map uses u, v and the original frames, never the doubled grid. It runs even
  // when the cost maps above failed their checks, since that call returns nothing to test.
  ComputeSmoothnessCostMap(u, v, frame1, frame2, smooth_map);
}

void ComputeCandidateCostMapsWithMask(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                      const ImageF& v, const ImageF& mask, ImageF& colour_map,
                                      ImageF& gradient_map, ImageF& smooth_map, int doubled,
                                      int out_of_frame) {
  ComputeCostMapsWithMask(frame1, frame2, u, v, mask, colour_map, gradient_map, doubled,
                          out_of_frame);
  // As in the plain form, the smoothness step runs whatever happened to the masked cost maps.
  ComputeSmoothnessCostMap(u, v, frame1, frame2, smooth_map);
}
