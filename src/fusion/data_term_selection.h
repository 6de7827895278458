// Magnitude measures of a frame pair and the per-pixel data-term selection weight.
//
// These statistics tune the two data terms of the variational energy (brightness constancy and
// gradient constancy). They sit with the fusion code rather than with the variational solver
// because the selection weight is built from the matching-cost maps (cost_maps.h), and the solver
// library must not depend on the fusion library.
//
//   - Three measures report how strong the brightness signal and its derivatives are in a pair of
//     frames (mean magnitudes, two of them with per-pixel maps); experiment harnesses use them to
//     study how the data weights should scale with the image content.
//   - ComputeDataTermSelectionWeights turns the colour and gradient matching costs of a flow into
//     a per-pixel weight in [0, 1] for the brightness term (the gradient term getting the rest).
//
// Data channels of a frame: 3 channels (bytes B, G, R): grey 0.114 B + 0.587 G + 0.2989 R,
// (G - B) * 0.25, (G - R) * 0.25; 1 channel: the byte value. Grey-gradient pictures: five-point
// x and y derivatives of the 8-bit grey frame (cv::COLOR_BGR2GRAY for colour, a copy otherwise).
// Frames: 8-bit, one size and one channel count (1 or 3), at least 3 x 3; maps: one-channel float
// pictures of at least the frames' size, caller allocated. Arguments outside the contract get a
// message on standard error, zero means, and nothing is written. Pixel loops run row by row.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"

// mean_intensity = (sum over pixels and channels of |channel of img1| + |channel of img2|)
//                  / (2 w h);
// mean_gradient  = (sum over pixels of |G1x| + |G1y| + |G2x| + |G2y|) / (2 w h).
// Sums in double, each term a float absolute value.
void MeasureIntensityAndGradientMagnitudes(const ImageB& img1, const ImageB& img2,
                                           double& mean_intensity, double& mean_gradient);

// first_map(x, y) = sum over data channels of m, m = (g1 + g2) * 0.5 with g the float gradient
// magnitude sqrtf(dx^2 + dy^2) of that channel of each frame (five-point float derivatives);
// second_map the same over the two grey-gradient components (x-derivative pictures, then
// y-derivative pictures): the magnitude of the grey frame's second derivatives. mean_first and
// mean_second are the sums of the maps divided by w h (not by the channel count).
void MeasureDerivativeMagnitudes(const ImageB& img1, const ImageB& img2, double& mean_first,
                                 double& mean_second, ImageF& first_map, ImageF& second_map);

// The maps of MeasureDerivativeMagnitudes, and flow_map(x, y) = sqrtf(ux^2 + uy^2 + vx^2 + vy^2)
// from the central-difference gradients of u and v (one-channel float of the frames' size). The
// means are the averages over pixels of first_map / Z and second_map / Z with Z = flow_map where
// it exceeds 0.1, else 0.1.
void MeasureDerivativeMagnitudesFlowNormalised(const ImageB& img1, const ImageB& img2,
                                               const ImageF& u, const ImageF& v, double& mean_first,
                                               double& mean_second, ImageF& first_map,
                                               ImageF& second_map, ImageF& flow_map);

// Cb = ComputeBrightnessCostMap and Cg = ComputeGradientCostMap of the flow over the level's
// channel set (out-of-frame switch 1: 10 where the target leaves the frame), both Gaussian
// smoothed (standard deviation 2, replicated border); then per pixel, in float,
//   t = b * (Cb - Cg / a),   out = 1 / (exp(t) + 1).
// Equal scaled costs give 0.5; a clearly better colour match gives nearly 1. a scales the
// gradient cost against the colour cost, b sets the steepness. w, h from img1; out: one-channel
// float of at least that size. derivs must hold both terms' pictures (SetUpLevelTerms).
void ComputeDataTermSelectionWeights(const ImageB& img1, const ImageB& img2,
                                     const DerivativeSet& derivs, const ImageF& u, const ImageF& v,
                                     ImageF& out, float a, float b);
