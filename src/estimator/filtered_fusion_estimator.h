// The filtered fusion estimator of the newest alternative front-end and the core it shares with
// the experiment estimator: every tuning value is an argument, candidates are gathered and fused
// on the finest level only, occlusions are filtered by the estimator itself, and the occlusion
// modes 2 and 3 end every level with one iteration whose data weights are lowered at masked
// pixels.
#pragma once

#include <string>

#include "estimator/fusion_options.h"
#include "estimator/level_fusion.h"
#include "estimator/level_state.h"
#include "foundation/image.h"

// Everything the filtered estimators read besides the frames. The positional modes:
//   imode: 1, 3, 4, 5 finest-level translations and corners; 4, 5 every candidate refined;
//          2, 3, 5 the patch nearest-neighbour flow; above 0 the fusion.
//   omode: 1, 3 the occlusion filter on the two finest levels (and, where the variant says so,
//          the median of the pre-fusion iterations); 2, 3 the final masked iteration.
struct FilteredFusionOptions {
  float ratio = 1.7f;
  EstimatorWeights weights{0.1f, 0.9f, 8.0f, 3.0f};
  int omode = 1;
  int imode = 1;
  LevelEpsilons eps{0.1, 0.1, 0.01};  // data, gradient, smoothness
  int anisotropy = 1;
  int pass = 4;    // iterations before and after the fusion, and of every candidate refinement
  int median = 3;  // median window; no median below 3
  // Translation window; all four 0 means (-50, 50, -50, 50).
  int umin = 0, umax = 0, vmin = 0, vmax = 0;

  // Where the variants differ (defaults: the filtered estimator).
  OcclusionFilter filter = OcclusionFilter::kBothStagesOnLevelMaps;
  // The pre-fusion iterations filter occlusions and apply the median only in the occlusion modes
  // 1 and 3; off: they never filter and always apply the median.
  bool filter_before_fusion = true;
  // The backward patch flow is computed too (unused, but it advances the patch kit's generator,
  // on which later patch flows depend).
  bool backward_patch_flow = true;
  RestoreMaskSource restore = RestoreMaskSource::kForwardMapping;
  bool trace_corners = false;     // corner traces on the console
  bool announce_restore = false;  // "Processed!!!" before a restore
  // Folder of the two debug dumps of the fused flow ("fuseflow.flo" after the fusion,
  // "fuseflow_.flo" after the restore, each with its colour picture); empty: no dumps.
  std::string dump_folder;
};

// The finest level's fusion step: FuseIntoCurrentFlow without median (the fused flow dumped),
// the median of `options.median`, then, when the pre-fusion flow spans more than 20 pixels, the
// pre-fusion flow back where the restore mask is set ("Processed!!!" first when announced), and
// the result dumped.
void FuseFinestLevel(LevelState& level, const CandidateFlowList& list, const PreFusionFlow& pre,
                     const FilteredFusionOptions& options, ImageF& u, ImageF& v);

// Runs the filtered plan on the frames (8-bit, equal size and channel count, at least 3 x 3).
// On success u and v share the finest level's flow pictures. Prints "Total Levels: L" and per
// level "Level G/L", then on new lines "        d. opt." and "        c. opt. " (with an empty
// line between them on the finest level when translations are on). Returns false after a message
// naming `name`, leaving u and v untouched, when the frames are refused or a step fails.
[[nodiscard]] bool RunFilteredFusion(const ImageB& img1, const ImageB& img2,
                                     const FilteredFusionOptions& options, const char* name,
                                     ImageF& u, ImageF& v);

// The filtered fusion estimator under its positional parameter list.
[[nodiscard]] bool EstimateFlowWithFusionFiltered(const ImageB& img1, const ImageB& img2, ImageF& u,
                                                  ImageF& v, float ratio, float wt_color,
                                                  float wt_grad, float wt_smooth, float wt_fuse,
                                                  int omode, int imode, double eps_data,
                                                  double eps_grad, double eps_smooth, int ani,
                                                  int pass, int med, int umin, int umax, int vmin,
                                                  int vmax);

// The positional parameters of the filtered family as options (the variant fields at their
// defaults).
FilteredFusionOptions FilteredOptionsFromPositional(float ratio, float wt_color, float wt_grad,
                                                    float wt_smooth, float wt_fuse, int omode,
                                                    int imode, double eps_data, double eps_grad,
                                                    double eps_smooth, int ani, int pass, int med,
                                                    int umin, int umax, int vmin, int vmax);
