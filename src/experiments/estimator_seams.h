// The estimators the harnesses run, as callable types with the estimators' positional parameter
// lists. A harness takes the estimator it runs as one of these, so that the lab program binds the
// real function and tests can bind a recording stand-in.
#pragma once

#include <functional>

#include "foundation/image.h"

// The plain coarse-to-fine baseline: ratio; wt_color, wt_grad, wt_smooth, eps_data, eps_grad,
// eps_smooth; a float passed on; ani; an int passed on; pass; an unread int; multigrid type; med.
using BaselineEstimator =
    std::function<void(const ImageB& img1, const ImageB& img2, ImageF& out_u, ImageF& out_v,
                       float ratio, double wt_color, double wt_grad, double wt_smooth,
                       double eps_data, double eps_grad, double eps_smooth, float passed_on,
                       int ani, int ignored, int pass, int unread, int multigrid_type, int med)>;

// The fixed-point coarse-to-fine estimator with per-pixel weight images (any size, resized per
// level): ratio; data, gradient and smoothness weights; the three epsilons; a float passed on;
// ani; an int passed on; outer iterations per level; an unread int; med.
using FixedPointEstimator = std::function<void(
    const ImageB& img1, const ImageB& img2, ImageF& out_u, ImageF& out_v, float ratio,
    const ImageF& data_weight, const ImageF& grad_weight, const ImageF& smooth_weight,
    double eps_data, double eps_grad, double eps_smooth, float passed_on, int ani, int ignored,
    int pass, int unread, int med)>;

// The alternative multigrid solver's estimator: ratio; data, gradient and smoothness weights;
// the three epsilons; tensor smoothing sigma; edge flag; normalise; iterations; skip; a last int.
using AltMultigridEstimator = std::function<void(
    const ImageB& img1, const ImageB& img2, ImageF& out_u, ImageF& out_v, float ratio,
    double data_weight, double gradient_weight, double smooth_weight, double eps_data,
    double eps_gradient, double eps_smooth, float sigma, int edge_flag, int normalise,
    int iterations, int skip, int last)>;

// The fixed-point estimator with translation candidates fused on every level. (u, v) carry the
// caller's flow in (a candidate when use_input >= 1) and the finest level's flow out.
using FixedPointFusionEstimator = std::function<void(
    const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float ratio,
    const ImageF& data_weight, const ImageF& grad_weight, const ImageF& smooth_weight,
    const ImageF& fuse_weight, double eps_data, double eps_grad, double eps_smooth, float solver_f,
    int ani, int solver_i, int count, int mode, int use_input, int umin, int umax, int vmin,
    int vmax, int out_flag)>;

// As FixedPointFusionEstimator, with candidates refined once and kept in ".flo" files under
// `prefix` (may be null: nothing stored).
using StoredCandidateEstimator = std::function<void(
    const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float ratio,
    const ImageF& data_weight, const ImageF& grad_weight, const ImageF& smooth_weight,
    const ImageF& fuse_weight, double eps_data, double eps_grad, double eps_smooth, float solver_f,
    int ani, int solver_i, int count, int mode, int use_input, int umin, int umax, int vmin,
    int vmax, int out_flag, const char* prefix)>;

// As StoredCandidateEstimator with a fusion mask after v and level dumps under `prefix`.
using TracedStoredCandidateEstimator = std::function<void(
    const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, const ImageF& mask, float ratio,
    const ImageF& data_weight, const ImageF& grad_weight, const ImageF& smooth_weight,
    const ImageF& fuse_weight, double eps_data, double eps_grad, double eps_smooth, float solver_f,
    int ani, int solver_i, int count, int mode, int use_input, int umin, int umax, int vmin,
    int vmax, int out_flag, const char* prefix)>;
