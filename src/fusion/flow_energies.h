// Energies of a flow: numbers to compare flows, or parameter settings, with one another.
//
// Two groups:
//   - the robust energy of the linearised variational model, term by term over a DataTermRecord
//     linearised at the flow being measured, and two drivers that build that record from the
//     frames and a set of weights;
//   - plain L1 measures from the raw 8-bit frames: colour matching cost with bilinear sampling,
//     grey-gradient matching cost (ComputeGrayGradientCost of the cost maps) and total variation.
//
// Record energies. For a motion tensor J at the increment (du, dv), in float:
//   Q = J11 du^2 + 2 J12 du dv + J22 dv^2 + 2 J13 du + 2 J23 dv + J33
// (Q = J33, the squared data residual, at a zero increment), and
//   psi = float(sqrt(max(Q, 0) + EpsData^2))
// for every brightness channel k < ChannelCount (slots k, 3+k, ..., 15+k) and for both
// grey-gradient components (slots 18+c, ..., 28+c); both terms use EpsData (EpsGradient is not
// read). The smoothness value is
//   s = float(sqrt(S + EpsSmooth^2))
// with S = ComputeAnisotropicSmoothnessAt(record, u, v, du, dv) when params.Anisotropic is set
// (slots 30-32 needed), else ComputeIsotropicSmoothnessAt(u, v, du, dv); a pixel enters a
// smoothness sum only where s < 1000. Terms are rounded to float before they are added to the
// double sums. The grid is the size of slot 0 when BrightnessOn, else of slot 18 when GradientOn;
// with both terms off every energy is 0 and no pixel is visited. Pixels are visited row by row.
// Slots, flow, increment and map must cover the grid (checked: a message on standard error and a
// zero result otherwise).
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"

// Sum over pixels of DataWeight * psi over the brightness channels (BrightnessOn), GradientWeight *
// psi over the two gradient components (GradientOn) and SmoothWeight * s where s < 1000.
double ComputeFlowEnergy(const DataTermRecord& record, const SolverParams& params,
                         const FlowField& flow, const FlowField& increment);
// Unweighted sum of psi over pixels and brightness channels; 0 with the brightness term off.
// The flow is not read.
double ComputeBrightnessEnergy(const DataTermRecord& record, const SolverParams& params,
                               const FlowField& flow, const FlowField& increment);
// Unweighted sum of psi over pixels and both gradient components; 0 with the gradient term off.
// The flow is not read.
double ComputeGradientEnergy(const DataTermRecord& record, const SolverParams& params,
                             const FlowField& flow, const FlowField& increment);
// Unweighted sum of s over the pixels where s < 1000.
double ComputeSmoothnessEnergy(const DataTermRecord& record, const SolverParams& params,
                               const FlowField& flow, const FlowField& increment);
// Zeroes map (one-channel float, at least the grid; caller allocated) and adds psi of every
// brightness channel to map(x, y); returns the sum of those values. The flow is not read.
double ComputeDataEnergyMap(const DataTermRecord& record, const SolverParams& params,
                            const FlowField& flow, const FlowField& increment, ImageF& map);

// Drivers: params from the six weights and epsilons (BrightnessOn when data_weight > 0.01f,
// GradientOn when gradient_weight > 0.01f, compared in double; Anisotropic = aniso); a record of
// frame1's size (spacings 1, ChannelCount = frame1's channels with the brightness term on, else 0;
// the motion-tensor slots of the terms on and, with aniso, slots 30-32) linearised at (u, v) by
// LineariseDataTermsFromFrames with sigma and no normalisation; then the energies of the flow with
// a zero increment. Frames: 8-bit, one size equal to the flow's, 1 or 3 channels. When the record
// cannot be built the outputs are 0 (message from the linearisation).

// total, brightness, gradient, smoothness receive ComputeFlowEnergy, ComputeBrightnessEnergy,
// ComputeGradientEnergy and ComputeSmoothnessEnergy of the flow.
void EvaluateFlowEnergies(double& total, double& brightness, double& gradient, double& smoothness,
                          const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                          const ImageF& v, double data_weight, double gradient_weight,
                          double smooth_weight, double eps_data, double eps_gradient,
                          double eps_smooth, float sigma, int aniso);
// map receives ComputeDataEnergyMap of the flow (the sum is dropped); map must be one-channel
// float of at least frame1's size.
void EvaluateDataEnergyMap(ImageF& map, const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                           const ImageF& v, double data_weight, double gradient_weight,
                           double smooth_weight, double eps_data, double eps_gradient,
                           double eps_smooth, float sigma, int aniso);

// Colour matching cost with bilinear sampling, from the frames' data channels (3 channels: grey
// 0.587 G + 0.114 B + 0.2989 R, (G - B) * 0.25, (G - R) * 0.25; 1 channel: the byte value).
// Grid from frame2. A pixel is skipped when u >= 1000 or v >= 1000 (or NaN) and when its target
// leaves the frame (always, there is no switch). Otherwise x0 = (int)X, y0 = (int)Y,
// x1 = min(x0 + 1, w - 1), y1 = min(y0 + 1, h - 1), fx = X - x0, fy = Y - y0 (float), weights
// (1-fx)(1-fy), fx(1-fy), (1-fx)fy, fx fy in double; |value - frame1 channel| in double is added
// to map(x, y) (zeroed first; one-channel float covering the grid) and to the returned sum.
// Frames: 8-bit of one size with 1 or 3 channels (others refused with a message).
double ComputeBrightnessCostBilinear(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                     const ImageB& frame2, ImageF& map);

// Sum over the pixels of frame2's grid with u < 1000 and v < 1000 of sqrtf(S), S the isotropic
// smoothness of the flow where S <= 1000: the sum ComputeSmoothnessCostMap returns, without a map.
// frame1 is not read.
double ComputeTotalVariation(const ImageF& u, const ImageF& v, const ImageB& frame1,
                             const ImageB& frame2);

// In this order: data_out = ComputeBrightnessCostBilinear(u, v, frame1, frame2, data_map),
// gradient_out = ComputeGrayGradientCost(u, v, frame1, frame2, gradient_map),
// tv_out = ComputeTotalVariation(u, v, frame1, frame2).
void EvaluateFlowEnergyTerms(double& data_out, double& gradient_out, double& tv_out,
                             const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                             const ImageF& v, ImageF& data_map, ImageF& gradient_map);
