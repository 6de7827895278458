// Refinement steps beside the warping iterations (warping_iterations.h): self-contained drivers
// that set up their own record from two frames and refine the flow of one level, with scalar or
// per-pixel weights, on the level's grid, at a multiple of its size, or without multigrid. The
// program runs none of them; experiments and the stored-candidate estimators do.
//
// Flow, increment clamp and median filter as in warping_iterations.h.
//
// Term switches of the scalar-weight drivers: a term is on exactly when its weight is greater
// than 0.01f (the single-precision constant, 0.009999999776482582 as a double), so a weight of
// 0.01 keeps its term on.
//
// Drivers whose inputs do not fit (frames not 8-bit of one size with 1 or 3 channels, pictures of
// other sizes) stop with a message from the callee on standard error and a false result; the flow
// keeps the values of the iterations completed before.
#pragma once

#include <cstdint>

#include "foundation/image.h"
#include "variational/point_solve.h"

// One level without multigrid. Sets up per-pixel weights (both terms on, the three epsilons,
// Anisotropic = anisotropic) and a record of the first frame's size with spacings 1, prepares the
// data channels (and the diffusion tensor when anisotropic), then per outer iteration: linearise at
// the current flow, 50 in-place relaxation sweeps (RelaxAnisotropic or RelaxIsotropic) of a zeroed
// increment against a zero right-hand side, each followed by "." on standard output and the
// fiftieth by an end of line; the optional clamp; u += du, v += dv; the median filter when
// median > 2.
bool RefineLevelFixedPoint(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                           const ImageF& data_weight, const ImageF& gradient_weight,
                           const ImageF& smooth_weight, double eps_data, double eps_gradient,
                           double eps_smooth, int32_t ignored1, int32_t anisotropic,
                           int32_t ignored2, int32_t outer_iterations, int32_t median,
                           int32_t clamp);

// Self-contained multigrid refinement with scalar weights (BlendBeta -1; terms switched by their
// weights) over SolveIncrementMultigridSimple with `axis`. Record of the first frame's size,
// channels prepared once (and the diffusion tensor when anisotropic); then `iterations` times:
// linearise, solve, clamp to [-1, 1] always, add, and the median filter when median > 2.
bool RefineFlowStep(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                    double data_weight, double gradient_weight, double smooth_weight,
                    double eps_data, double eps_gradient, double eps_smooth, float ignored_float,
                    int32_t anisotropic, int32_t ignored_int, AxisMode axis, int32_t iterations,
                    int32_t median);

// The single-step variants below each run one linearisation and one solve and add the increment;
// none clamps and none filters. With the anisotropy flag they build the diffusion tensor of the
// working record from its structure-tensor slots after the linearisation, as RefineFlowStep does.

// One coupled step at k times the level's size with scalar weights: record and increment of
// kW x kH; the flow resized to it (cv::INTER_CUBIC) and scaled by kW/W (u), kH/H (v); data terms
// from LineariseDataTermsFromFramesAtSize (which needs k = 2: any other factor is rejected by the
// linearisation and the flow is left unchanged); SolveIncrementMultigridSimple with the coupled
// axis mode; the refined flow resized back into u, v (cv::INTER_CUBIC) and scaled by W/kW, H/kH.
// That linearisation fills brightness slots only: with the anisotropy flag the structure tensor
// stays zero and the diffusion tensor built from it is the isotropic D11 = D22 = 0.5.
bool RefineFlowStepAtSize(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                          int32_t factor, double data_weight, double gradient_weight,
                          double smooth_weight, double eps_data, double eps_gradient,
                          double eps_smooth, float sigma, int32_t anisotropic, int32_t ignored);

// One step with per-pixel weights (both terms on) over SolveIncrementMultigrid: the frames
// enlarged to 2W x 2H (8-bit, cv::INTER_CUBIC) and the flow enlarged to 2W x 2H
// (cv::INTER_LINEAR, values doubled) are linearised by LineariseDataTermsFromFramesSupersampled
// into a W x H record (sigma and normalise passed on).
bool RefineFlowStepWeighted(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                            const ImageF& data_weight, const ImageF& gradient_weight,
                            const ImageF& smooth_weight, double eps_data, double eps_gradient,
                            double eps_smooth, float sigma, int32_t anisotropic, int32_t normalise);

// As RefineFlowStepWeighted with scalar weights (BlendBeta -1; terms switched by their weights)
// over SolveIncrementMultigridSimple with `axis`.
bool RefineFlowStepWeightedSimple(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                  double data_weight, double gradient_weight, double smooth_weight,
                                  double eps_data, double eps_gradient, double eps_smooth,
                                  float sigma, int32_t anisotropic, int32_t normalise,
                                  AxisMode axis);

// One step with scalar weights and the blend factor `blend_beta` (terms switched by their
// weights): LineariseDataTermsFromFrames (sigma and normalise passed on) into a W x H record,
// SolveIncrementMultigridSimple with `axis`.
bool RefineFlowStepFromFrames(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                              double data_weight, double gradient_weight, double blend_beta,
                              double smooth_weight, double eps_data, double eps_gradient,
                              double eps_smooth, float sigma, int32_t anisotropic,
                              int32_t normalise, AxisMode axis);
