// The experiment twin of the filtered fusion estimator: its own occlusion filter and restore
// mask, console traces of the corner candidates and optional debug dumps of the fused flow.
#pragma once

#include <string>

#include "estimator/filtered_fusion_estimator.h"
#include "foundation/image.h"

// The filtered options bound to the experiment's differences: no backward patch flow; the
// pre-fusion iterations always apply the median and never filter occlusions; the restore mask
// from the alternative forward-mapping measure; the occlusion filter of motion boundaries, then
// collisions (kBoundariesThenCollisions); corner traces; "Processed!!!" before a restore; dumps
// into `dump_folder` (empty: none).
FilteredFusionOptions ExperimentOptions(FilteredFusionOptions options,
                                        const std::string& dump_folder);

// The experiment estimator under the filtered estimator's positional parameters, plus the folder
// of its debug dumps "fuseflow.flo" and "fuseflow_.flo" (default: no dumps). Contract and console
// lines as RunFilteredFusion, with the traces of FilteredFusionOptions.
[[nodiscard]] bool EstimateFlowFusionExperiment(const ImageB& img1, const ImageB& img2, ImageF& u,
                                                ImageF& v, float ratio, float wt_color,
                                                float wt_grad, float wt_smooth, float wt_fuse,
                                                int omode, int imode, double eps_data,
                                                double eps_grad, double eps_smooth, int ani,
                                                int pass, int med, int umin, int umax, int vmin,
                                                int vmax, const std::string& dump_folder = "");
