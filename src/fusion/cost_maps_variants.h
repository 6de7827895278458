// The raw-frame family of the matching-cost maps (cost_maps.h), which the program does not run:
// colour and gradient costs computed from the 8-bit frames themselves, plain or masked, at the
// frames' size or on the doubled grid. Conventions and contract as in cost_maps.h.
#pragma once

#include "foundation/image.h"

// --- Raw-frame family (8-bit frames of one size, 1 or 3 channels) --------------------------------
//
// Channels of a frame: for 3 channels (bytes B, G, R) grey 0.587 G + 0.114 B + 0.2989 R,
// (G - B) * 0.25 and (G - R) * 0.25; for 1 channel the byte value. Gradients: five-point
// derivatives of the 8-bit grey frame (cv::COLOR_BGR2GRAY for colour, a copy otherwise).
// Out-of-frame rule (switch on): the plain forms skip an outside target (map 0, no penalty); the
// masked forms skip it only where mask(x, y) > 0.5 (the mask at the pixel, not at the target) and
// otherwise sample it with the clamp like an inside target.

double ComputeBrightnessCostMapFromImages(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                          const ImageB& frame2, ImageF& map, int out_of_frame);
double ComputeBrightnessCostMapMasked(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                      const ImageB& frame2, const ImageF& mask, ImageF& map,
                                      int out_of_frame);
double ComputeGradientCostMapFromImages(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                        const ImageB& frame2, ImageF& map, int out_of_frame);
double ComputeGradientCostMapMasked(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                    const ImageB& frame2, const ImageF& mask, ImageF& map,
                                    int out_of_frame);

// Gradient cost with bilinear sampling (SampleBilinear; the target is inside, so no clamp acts);
// targets outside the frame are always skipped. Returns the sum.
double ComputeGrayGradientCost(const ImageF& u, const ImageF& v, const ImageB& frame1,
                               const ImageB& frame2, ImageF& map);

// Colour then gradient cost (plain forms) into the two maps. doubled == 0: at the frames' size.
// doubled != 0: with w x h the flow's size, both frames are resized to 2w x 2h (cv::INTER_CUBIC),
// u and v to 2w x 2h (cv::INTER_LINEAR) and doubled in value, the two costs are taken on that grid
// and each doubled map is reduced into the caller's map (cv::INTER_AREA: the mean of each 2 x 2
// block for a w x h map). The sums are dropped.
void ComputeCostMapsFromImages(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                               const ImageF& v, ImageF& colour_map, ImageF& gradient_map,
                               int doubled, int out_of_frame);

// The same with the masked forms. The mask has the frames' size; at twice the size a pixel (x, y)
// of the doubled grid consults mask(x / 2, y / 2), so every lookup stays inside the mask.
void ComputeCostMapsWithMask(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                             const ImageF& v, const ImageF& mask, ImageF& colour_map,
                             ImageF& gradient_map, int doubled, int out_of_frame);

// ComputeCostMapsFromImages, then ComputeSmoothnessCostMap(u, v, frame1, frame2, smooth_map) at
// the frames' size.
void ComputeCandidateCostMapsFromImages(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                        const ImageF& v, ImageF& colour_map, ImageF& gradient_map,
                                        ImageF& smooth_map, int doubled, int out_of_frame);

// ComputeCostMapsWithMask, then ComputeSmoothnessCostMap at the frames' size.
void ComputeCandidateCostMapsWithMask(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                                      const ImageF& v, const ImageF& mask, ImageF& colour_map,
                                      ImageF& gradient_map, ImageF& smooth_map, int doubled,
                                      int out_of_frame);
