// The extended estimator over a whole dataset: flows, colour pictures and warped frames, no
// scores.
#pragma once

#include <string>

#include "experiments/estimator_seams.h"

// Every pair of every sequence (the walk of harness_conventions.h, stage report
// "[reports_discrete]reports_error.txt" with its "Image" line, an empty line per pair and the
// running time; no score lines). Per pair, with the constant weight images brightness 0.5,
// gradient 0.5 / sqrt(2) (0.35355338), smoothness 12 and fusion 2:
//   estimate(frame k, frame k+1, u, v, 1.7, brightness, gradient, smoothness, fusion, 0.1, 0.1,
//            0.01, 0.0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0) on a zeroed frame-sized flow;
//   three RefineLevelFixedPoint passes (same weights and epsilons, anisotropic, one outer
//   iteration, no median, no clamp);
//   the flow to "/[Zenthar_Simple]flow_frm<k>.flo" with its picture, and frame k+1 warped back
//   by it to "/warp_<k>.ppm".
// An estimator or refinement that refuses abandons the pair's files (its message says why). True
// when every pair's files were written.
[[nodiscard]] bool RunExtendedEstimatorOnDataset(std::string image_root, std::string gt_root,
                                                 const FixedPointFusionEstimator& estimate);
