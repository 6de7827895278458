// A family of fusion estimators driven by a forward-splatting occlusion map: the data weights
// blended by a selection picture, translations and the patch flow offered and fused on every
// level (with the fusion's out-of-frame term), the smoothness halved for small search windows
// until a measured motion class restores it, and a weighted median after every post-fusion
// iteration. The members differ only in the fields of OcclusionMapRules.
#pragma once

#include "estimator/filtered_fusion_estimator.h"
#include "foundation/image.h"

// How the restore after the fusion is decided.
enum class RestoreDecision {
  // omode above 0 and motion class 3, or class 2 below the finest level.
  kMotionClass,
  // Only after a fusion, whatever omode: motion range above 20, or above 10 below the finest
  // level.
  kMotionRange,
};

// Where the post-fusion weighted median takes its occlusion map from.
enum class OcclusionMapSource {
  // The splat map with omode above 0, else the out-of-frame mask.
  kSplatOrOutOfFrame,
  // The out-of-frame mask with omode below 1, the splat map with omode 1 or with omode 2 on the
  // finest level; otherwise the map of the iteration before, blurred and inverted again.
  kByModeAndLevel,
};

// The differences between the members. The defaults are EstimateFlowFusionWarping's.
struct OcclusionMapRules {
  // Smoothness weights halved while max(umax, vmax) <= 55 until the motion class restores them.
  bool halve_small_window_weights = true;
  // imode as sets (1, 3, 4, 5 translations; 4, 5 every candidate refined; 2, 3, 5 patch flow
  // computed and offered; no fixed translation); otherwise as thresholds (1 or more
  // translations, 2 or more every candidate refined, patch flow always, a fixed (4, -6)
  // candidate in motion class 1).
  bool imode_sets = false;
  // The fusion runs when imode >= min_fusion_imode.
  int min_fusion_imode = -2147483647 - 1;
  // The fusion's data weights are the unblended ones.
  bool unblended_fusion_weights = false;
  RestoreDecision restore = RestoreDecision::kMotionClass;
  OcclusionMapSource occlusion_map = OcclusionMapSource::kSplatOrOutOfFrame;
  // The post-fusion median mask is the blurred occlusion map above 0.5 (else the restore mask).
  bool mask_from_occlusion_map = false;
  // The post-fusion weighted median only with omode 1 or 3.
  bool weighted_median_needs_occlusion_mode = false;
  // With omode 2 or 3 one more iteration with data weights lowered at masked pixels.
  bool final_masked_iteration = false;
  // The selection picture from ComputeDataTermSelectionWeights (else 0.5 everywhere), remade
  // before every weighting; the first weighting then leaves the structure tensor alone.
  bool adaptive_selection = false;
};

// The motion class of a motion range D: F = floor(D / 10 + 0.5) in single precision; class 1 up
// to F = 1, 2 at F = 2, else 3.
int MotionClass(float range);

// Runs the family's plan with the positional values of `values` (only those are read) and the
// member's `rules`. Contract as RunFilteredFusion; every level prints exactly three lines.
[[nodiscard]] bool RunOcclusionMapFusion(const ImageB& img1, const ImageB& img2,
                                         const FilteredFusionOptions& values,
                                         const OcclusionMapRules& rules, const char* name,
                                         ImageF& u, ImageF& v);

// The members under the filtered estimator's positional parameter list. The occlusion-map
// member exists twice, as its two callers knew it; both behave the same.
[[nodiscard]] bool EstimateFlowFusionWarping(const ImageB& img1, const ImageB& img2, ImageF& u,
                                             ImageF& v, float ratio, float wt_color, float wt_grad,
                                             float wt_smooth, float wt_fuse, int omode, int imode,
                                             double eps_data, double eps_grad, double eps_smooth,
                                             int ani, int pass, int med, int umin, int umax,
                                             int vmin, int vmax);
[[nodiscard]] bool EstimateFlowFusionWarping2(const ImageB& img1, const ImageB& img2, ImageF& u,
                                              ImageF& v, float ratio, float wt_color, float wt_grad,
                                              float wt_smooth, float wt_fuse, int omode, int imode,
                                              double eps_data, double eps_grad, double eps_smooth,
                                              int ani, int pass, int med, int umin, int umax,
                                              int vmin, int vmax);
[[nodiscard]] bool EstimateFlowFusionOcclusionMap(const ImageB& img1, const ImageB& img2, ImageF& u,
                                                  ImageF& v, float ratio, float wt_color,
                                                  float wt_grad, float wt_smooth, float wt_fuse,
                                                  int omode, int imode, double eps_data,
                                                  double eps_grad, double eps_smooth, int ani,
                                                  int pass, int med, int umin, int umax, int vmin,
                                                  int vmax);
[[nodiscard]] bool EstimateFlowFusionOcclusionMapCopy(const ImageB& img1, const ImageB& img2,
                                                      ImageF& u, ImageF& v, float ratio,
                                                      float wt_color, float wt_grad,
                                                      float wt_smooth, float wt_fuse, int omode,
                                                      int imode, double eps_data, double eps_grad,
                                                      double eps_smooth, int ani, int pass, int med,
                                                      int umin, int umax, int vmin, int vmax);
[[nodiscard]] bool EstimateFlowFusionAdaptiveWeights(const ImageB& img1, const ImageB& img2,
                                                     ImageF& u, ImageF& v, float ratio,
                                                     float wt_color, float wt_grad, float wt_smooth,
                                                     float wt_fuse, int omode, int imode,
                                                     double eps_data, double eps_grad,
                                                     double eps_smooth, int ani, int pass, int med,
                                                     int umin, int umax, int vmin, int vmax);

// The rules of each member.
OcclusionMapRules FusionWarpingRules();
OcclusionMapRules FusionWarping2Rules();
OcclusionMapRules FusionOcclusionMapRules();
OcclusionMapRules FusionAdaptiveWeightsRules();
