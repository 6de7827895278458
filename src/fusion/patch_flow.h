// Dense flow from PatchMatch nearest-neighbour fields, for large motions.
//
// ComputePatchMatchFlow matches every 7 x 7 patch of frame A to the most similar patch of frame
// B with the PatchMatch kit and turns the field into per-pixel displacements from A into B.
// ComputePatchMatchInitialFlow runs it in both directions, keeps the forward matches that the
// backward field confirms, fills the rejected pixels by joint bilateral smoothing guided by the
// first frame, median-filters, and refines the result with one warping iteration of the
// isotropic variational model.
//
// Two routes, chosen by A's channel count:
//   - Colour route (three channels): 7 x 7 patches; each pixel takes the displacement of the patch
//     centred on it (see DecodePatchMatchField in patch_flow_steps.h).
//     A and B must have one size and three channels.
//   - Vector route (any other channel count): single positions are compared as byte vectors; the
//     field is per pixel and is written straight into the outputs. A and B must have one channel
//     count. The search draws from the process-wide Rand15, so running it shifts that sequence.
// Pictures wider than kPatchMatchMaxWidth (4096) pixels cannot be addressed by a field word and
// are refused.
//
// Randomness: the random fields and the colour search draw from the kit's own generator, which
// starts from a fixed state and is never reseeded: a run repeats exactly, and a second call in
// the process continues the sequence (and may give a different field for the same frames).
// Every call pins the kit to one thread (PatchMatchPinThreadsOnce acts on the first call only).
//
// The steps that handle the kit's bitmaps are declared in patch_flow_steps.h; an earlier, timed
// tuning of the initial flow, which the program does not run, in patch_flow_variants.h.
#pragma once

#include "foundation/image.h"

// Patch side of the colour route.
constexpr int kPatchFlowPatchWidth = 7;
// Smallest side the colour route's re-centring supports (its upper clamp is side - 9).
constexpr int kPatchFlowMinSide = kPatchFlowPatchWidth + 2;

// Flow (outU, outV) from A into B and the patch distances (outDist), by the route A's channel
// count selects. Outputs that are empty, not one-channel float or smaller than A get a fresh
// picture of A's size; only A's region is written. Returns false after a message on standard
// error, with every output untouched, when the frames are refused (empty, not 8-bit, wider than
// 4096 pixels, colour frames of different sizes or a B without three channels, vector frames of
// different channel counts) or the kit refuses them.
bool ComputePatchMatchFlow(const ImageB& A, const ImageB& B, ImageF& outU, ImageF& outV,
                           ImageF& outDist);

// Forward-backward consistency test. For every pixel, row by row:
//   x' = (int)(x + u + 0.5), y' = (int)(y + v + 0.5)     (truncation: -1 < value < 0 gives 0)
//   rejected when the target (x', y') lies outside the frame, else when
//   e = sqrt(du^2 + dv^2) > maxError with du = u(x, y) + ub(x', y'), dv = v(x, y) + vb(x', y')
//   (32-bit floats; an error of exactly maxError passes). A non-finite target is rejected.
// mask receives 1 for kept pixels and 0 for rejected ones, whose u and v are set to 0 (in place).
// u, v, ub, vb must have one size; mask gets a fresh picture of that size unless it has it.
// Returns the number of rejected pixels, or -1 after a message (nothing written) when u, v, ub and
// vb differ in size.
int CheckForwardBackward(ImageF& u, ImageF& v, const ImageF& ub, const ImageF& vb, float maxError,
                         ImageF& mask);

// Spatial scale of the hole filling: max(9, min(w, h) * 0.0625), but 9 when fewer than 20% of
// the w * h pixels were rejected.
double PatchFlowSpatialScale(int w, int h, int rejectedCount);

// Fills rejected pixels (mask < 0.5) from the joint bilateral smoothing of u, v and the mask
// guided by `guide` (SmoothFlowComponentBilateral, early division on):
//   u = Fu / Fm,  v = Fv / Fm   where mask < 0.5 and Fm > 0 (float division);
// other pixels keep their values. u and v are written in place. Returns false (nothing written)
// when the smoothing refuses its arguments.
bool FillRejectedFlowBilateral(const ImageB& guide, const ImageF& mask, double sigmaSpace,
                               double sigmaRange, ImageF& u, ImageF& v);

// The initial flow of a frame pair (8-bit, one size, one or three channels each, the same count)
// into u and v (re-pointed to one-channel float pictures of img1's size):
//   1. forward and backward patch flows (ComputePatchMatchFlow);
//   2. forward-backward test with maxError 7.0 (CheckForwardBackward);
//   3. 3 x 3 median of u, then of v;
//   4. hole filling with sigmaSpace = PatchFlowSpatialScale and sigmaRange 7/255 narrowed to
//      float (0.027450980618596077), guided by a copy of img1;
//   5. 3 x 3 median of u and v;
//   6. one warping iteration of the isotropic model at full resolution (epsilons 0.1, 0.1, 0.01;
//      uniform weights dataWeight, gradientWeight, smoothWeight; no increment clamp; 3 x 3 median).
// Frames under 9 pixels in a side give a zero flow. Returns false after a message on standard
// error, leaving u and v untouched, when the frames are refused (see above, and wider than 4096).
bool ComputePatchMatchInitialFlow(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                  float dataWeight, float gradientWeight, float smoothWeight);
