// Matching-cost maps of a flow, and the small per-pixel helpers of the fusion energies.
//
// A flow (u, v) is priced pixel by pixel against the two frames of a pyramid level:
//   colour cost     sum over data channels k of |I2_k(x + u, y + v) - I1_k(x, y)|
//   gradient cost   |G2x(x + u, y + v) - G1x(x, y)| + |G2y(x + u, y + v) - G1y(x, y)|
//                   (G: five-point derivatives of the 8-bit grey frames)
//   smoothness      |grad u|^2 + |grad v|^2 with the isotropic kernel's half-differences
// Samples at the target are bicubic (SampleBicubic) unless a function says otherwise.
//
// Two families:
//   - the main family reads the level's prepared channel set (DerivativeSet of the level set-up)
//     and allocates nothing, so the fusion move can price every proposal cheaply;
//   - the raw-frame family rebuilds channels, grey frames and derivatives from the 8-bit frames
//     on every call, and has wrappers that evaluate at twice the frame size.
//
// Conventions shared by every function here:
//   - Grid: w x h of frame2 (frame1 is read only by the raw-frame family, at the pixel itself).
//     The flow (one-channel float u and v), the maps and the mask must cover the grid.
//   - Maps are one-channel float pictures allocated by the caller. A function that fills a map
//     first sets the whole map to 0; a skipped pixel keeps 0. Nothing here resizes a caller map.
//   - Unknown flow: a pixel is skipped when u >= 1000 or v >= 1000. The test is one-sided (a large
//     negative component is priced like any other value); a NaN component is skipped as well.
//   - Target (X, Y) = (x + u, y + v) in float. It lies outside the frame when X < 0, X > w - 1,
//     Y < 0 or Y > h - 1; a target exactly on the last column or row is inside.
//   - out_of_frame > 0 switches the out-of-frame rule on; otherwise every target is sampled with
//     the sampler's clamp to the frame. What the rule does differs per function (see each).
//   - Totals: the functions filling one map return the sum of what they added (double); the
//     out-of-frame penalty never enters a sum. Differences are rounded to float before they are
//     added; a gradient pixel adds float(dx + dy) to its sum.
//   - Arguments outside the contract (maps, flow or channel pictures too small or not one-channel,
//     frames of different sizes, raw frames with other than 1 or 3 channels) get a message on
//     standard error, a zero result, and nothing is written.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"

// --- Main family (per-level channel set) -------------------------------------------------------

// Colour cost over the set's data channels k < set.ChannelCount (FirstChannel / SecondChannel).
// With the rule on, a target outside the frame gives the map exactly 10 and adds nothing to the
// sum. Returns the sum.
double ComputeBrightnessCostMap(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                const ImageB& frame2, const DerivativeSet& set, ImageF& map,
                                int out_of_frame);

// Gradient cost over the set's grey gradients (FirstGrayDx/Dy, SecondGrayDx/Dy); the penalty of
// an outside target is 10 once, not per component. Returns the sum.
double ComputeGradientCostMap(const ImageF& u, const ImageF& v, const ImageB& frame1,
                              const ImageB& frame2, const DerivativeSet& set, ImageF& map,
                              int out_of_frame);

// map(x, y) = S, the squared flow-gradient norm of ComputeIsotropicSmoothnessAt with a zero
// increment (central half-differences inside, half one-sided ones at the border), where S <= 1000;
// 0 where S > 1000 (or NaN) and at unknown-flow pixels (neighbours are not tested). Returns the
// sum of sqrtf(S) over the kept pixels: the map holds squared norms, the sum adds norms. Grid from
// frame2; u and v must have one size, at least the grid.
double ComputeSmoothnessCostMap(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                const ImageB& frame2, ImageF& map);

// ComputeBrightnessCostMap, ComputeGradientCostMap (both with out_of_frame) and
// ComputeSmoothnessCostMap, in this order; the sums are dropped.
void ComputeCandidateCostMaps(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                              const ImageF& v, const DerivativeSet& set, ImageF& colour_map,
                              ImageF& gradient_map, ImageF& smooth_map, int out_of_frame);

// The shared core of the smoothness map and of the total variation of the flow energies: visits
// the w x h grid, skips unknown flow, and where S <= 1000 writes S into *map (when map is not
// null) and adds sqrtf(S) to the returned sum. Does not zero the map. u and v must have one size,
// at least w x h (checked; a zero result otherwise).
double AccumulateSmoothnessCost(const ImageF& u, const ImageF& v, int w, int h, ImageF* map);

// --- Helpers of the fusion energies --------------------------------------------------------------

// Robust penalty phi_T: x below T; from T on (and for NaN)
//   e = float(exp(T)), c = float(T^2 / (2 (e - 1))), phi = float(log(1 + (x^2 / c) * 0.5))
// i.e. log(1 + x^2 (e^T - 1) / T^2), continuous at x = T with value T.
float RobustPenalty(float x, float T);

// Edge factor of a frame (8-bit, 1 or 3 channels): with dx, dy the five-point derivatives of the
// 8-bit grey frame and m = sqrtf(dx^2 + dy^2), out = exp(-(m / 255)^0.5), floored at 1e-6 (NaN
// kept). A flat region gives 1. out: one-channel float picture of at least the frame's size, caller
// allocated.
void ComputeEdgeWeights(const ImageB& image, ImageF& out);

// Forward differences of channel 0 of src:
//   out_right(x, y) = I(x, y) - I(x + 1, y), the last column copied from the one before;
//   out_down(x, y)  = I(x, y) - I(x, y + 1), the last row copied from the one before.
// A picture one pixel wide (high) has no horizontal (vertical) neighbour: that output is 0.
// Outputs: one-channel float pictures of at least src's size, caller allocated.
void ComputeNeighbourPairs(const ImageB& src, ImageF& out_right, ImageF& out_down);

// Backward differences of channel 0 of src:
//   out_left(x, y) = I(x, y) - I(x - 1, y), column 0 copied from column 1;
//   out_up(x, y)   = I(x, y) - I(x, y - 1), row 0 copied from row 1.
// One pixel wide (high): that output is 0.
void ComputeBackwardDifferences(const ImageB& src, ImageF& out_left, ImageF& out_up);

// +1 when d >= 0, -1 when d < 0 or NaN.
int SignOf(double d);

// The raw-frame family beside the main one, still reached through this header by its callers.
#include "fusion/cost_maps_variants.h"  // IWYU pragma: export
