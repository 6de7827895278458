// The alternative front-ends: complete entry procedures of other editions, each with its own
// usage text, positional arguments, estimator call, timing line and output names, all on the
// main entry's pair loop (RunFrontEnd). Each takes its estimator as a callable with the
// estimator's positional parameter list, so that the program binds the real function and tests
// a recording stand-in.
//
// Common to all six: the usage text on standard output with no argument or with "-h" or "--help"
// first (status 0; the invocation name is argv[0]); positions 1 `imgdir` and 2 `imgtype`, the
// others as listed per front-end (in the usage line's order), each read only if present, by its
// row of the front-end's argument table (front_ends.cpp: kind, range, default and meaning, from
// which the usage line and its help lines are made). A value that is not a number of its kind
// and range prints the problem, naming the value, and the usage line on standard error and gives
// status 2.
// Arguments beyond the result folder are named in one line on standard error and ignored. Frames
// always loaded as three-channel colour; warped pictures always ".ppm"; no per-pair weight
// adaptation. A translation-candidate window is checked with the frames' memory where it is
// built: when its histogram ((2 ceil(range) + 1)^2 floats) and the frames' own estimate together
// would need more than the machine holds, a message, before any pair where every pair builds the
// window (status 1), else as a pair that builds one comes (the pair refused). Exit status
// otherwise as RunFrontEnd.
#pragma once

#include <functional>

#include "foundation/image.h"

// EstimateFlowCoarseToFine: ratio, wt_color, wt_grad, wt_smooth, eps_data, eps_grad, eps_smooth,
// ani, pass, med.
using CoarseToFineCall =
    std::function<bool(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float ratio,
                       float wt_color, float wt_grad, float wt_smooth, double eps_data,
                       double eps_grad, double eps_smooth, int ani, int pass, int med)>;

// EstimateFlowSegmentSeeded: (u, v) receive the plain coarse-to-fine flow, (seg_u, seg_v) the
// segment-seeded one; then the values of CoarseToFineCall.
using SegmentSeededCall = std::function<bool(
    const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, ImageF& seg_u, ImageF& seg_v,
    float ratio, float wt_color, float wt_grad, float wt_smooth, double eps_data, double eps_grad,
    double eps_smooth, int ani, int pass, int med)>;

// EstimateFlowSegmentSeeded itself under this list (its RANSAC sampling seeded from the clock).
SegmentSeededCall SegmentSeededEstimator();

// ComputePatchMatchInitialFlow: data, gradient and smoothness weights.
using PatchFlowCall =
    std::function<bool(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float wt_color,
                       float wt_grad, float wt_smooth)>;

// EstimateFlowWithFusion under its positional list.
using FusionCall = std::function<bool(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                      float wt_color, float wt_grad, float wt_smooth, float wt_fuse,
                                      int pass_before, int pass_after, int imode, int omode,
                                      int corners, int ani, float range, int spare)>;

// EstimateFlowWithFusionFiltered: ratio, wt_color, wt_grad, wt_smooth, wt_fuse, omode, imode,
// eps_data, eps_grad, eps_smooth, ani, pass, med, umin, umax, vmin, vmax.
using FilteredFusionCall =
    std::function<bool(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float ratio,
                       float wt_color, float wt_grad, float wt_smooth, float wt_fuse, int omode,
                       int imode, double eps_data, double eps_grad, double eps_smooth, int ani,
                       int pass, int med, int umin, int umax, int vmin, int vmax)>;

// Plain coarse-to-fine flow. Positions 3 maxflow, 4 ani, 5 pass, 6 wt_color, 7 wt_grad,
// 8 wt_smooth, 9 med, 10 vis, 11 resultdir.
// "flow_<stem>.flo" (+ ".ppm"), "warp_<stem>.ppm"; "Running Time: <whole seconds>s".
int DurnwellFrontEnd(int argc, const char* const* argv, const CoarseToFineCall& estimate);

// Segment-seeded flow, both flows written. Durnwell's positions, with defaults of its own.
// "flow_<stem>.flo", "flow_s<stem>.flo" (each + ".ppm"),
// "warp_<stem>.ppm", "warp_s<stem>.ppm".
int HollimereFrontEndV10(int argc, const char* const* argv, const SegmentSeededCall& estimate);

// Segment-seeded flow alone. Positions 3 wt_smooth, 4 resultdir. "<stem>_hollin.flo"
// (+ ".ppm"), "<stem>_hollinwarp.ppm".
int HollimereFrontEndV11(int argc, const char* const* argv, const SegmentSeededCall& estimate);

// Patch nearest-neighbour flow alone. Positions 3 smooth, 4 resultdir. "<stem>_brevan.flo"
// (+ ".ppm"), "<stem>_brevanwarp.ppm".
int BrevikorFrontEnd(int argc, const char* const* argv, const PatchFlowCall& estimate);

// Fusion estimator. Positions 3 maxflow, 4 ani, 5 pass, 6 wt_color, 7 wt_grad, 8 wt_smooth,
// 9 wt_fuse, 10 med (read, unused), 11 imode, 12 omode, 13 range, 14 resultdir; `ani`, `imode`
// and `omode` go to the estimator as given, which reads them by classes (CandidateModeFromInt,
// OcclusionModeFromInt; `ani` 0 isotropic, any other value anisotropic, above 0 also the
// structure weakened where motion leaves the frame, exactly 1 also the edge-aware fusion).
// Pairs under 320 x 320 whose first frame is nearly grey run with imode 0. "<stem>_kelvane.flo"
// (+ ".ppm"), "<stem>_tolvarwarp.ppm".
int ZentharFrontEndV12(int argc, const char* const* argv, const FusionCall& estimate);

// Filtered fusion estimator. Positions 3 wt_smooth (below 1 becomes 1; the fusion weight is
// wt_smooth - 5 from 6 on, else 1), 4 range (the window is +-(int)range, and +-50 for a range
// that truncates to 0), 5 resultdir. Pairs under 320 x 320 run with three times the
// parsed smoothness and candidate mode 0, others with the parsed smoothness and mode 1. Outputs
// as ZentharFrontEndV12.
int ZentharFrontEndV13(int argc, const char* const* argv, const FilteredFusionCall& estimate);
