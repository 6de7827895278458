/*
 * Binds the filtered fusion estimator to the experiment settings. EstimateFlowFusionExperiment
 * converts its positional arguments with FilteredOptionsFromPositional and applies
 * ExperimentOptions' overrides. It then runs RunFilteredFusion under its own name, which prefixes
 * any refusal message.
 */
#include "estimator/fusion_experiment_estimator.h"

FilteredFusionOptions ExperimentOptions(FilteredFusionOptions options,
                                        const std::string& dump_folder) {
  // These overrides are applied after the positional conversion, so they replace whatever the
  // arguments set for these fields.
  options.filter = OcclusionFilter::kBoundariesThenCollisions;
  options.filter_before_fusion = false;
  options.backward_patch_flow = false;
  options.restore = RestoreMaskSource::kForwardMappingAlt;
  options.trace_corners = true;
  options.announce_restore = true;
  options.dump_folder = dump_folder;
  return options;
}

bool EstimateFlowFusionExperiment(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                  float ratio, float wt_color, float wt_grad, float wt_smooth,
                                  float wt_fuse, int omode, int imode, double eps_data,
                                  double eps_grad, double eps_smooth, int ani, int pass, int med,
                                  int umin, int umax, int vmin, int vmax,
                                  const std::string& dump_folder) {
  const FilteredFusionOptions options =
      ExperimentOptions(FilteredOptionsFromPositional(ratio, wt_color, wt_grad, wt_smooth, wt_fuse,
                                                      omode, imode, eps_data, eps_grad, eps_smooth,
                                                      ani, pass, med, umin, umax, vmin, vmax),
                        dump_folder);
  return RunFilteredFusion(img1, img2, options, "EstimateFlowFusionExperiment", u, v);
}
