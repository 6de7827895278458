// Older coarse-to-fine estimators that the study harnesses run: fixed-point refinement of every
// level with per-pixel weight images, constant-translation candidates from feature matches fused
// into the flow with the image-cost fusion drivers, and a variant without candidates that
// re-filters the flow at motion boundaries and occlusions.
//
// Common plan (RunCoarseToFine): Gaussian pyramids of both frames (ratio `ratio`, levels of at
// least 16 x 16), levels G = 1 (coarsest) .. L, level index h = L - G (0 = full size), each level
// starting from the coarser flow propagated to it; the outputs share the finest level's flow.
//
// Weight images and the fusion mask are one-channel float pictures of any size: every level uses
// them resized to its own size (the weights by ResizeWeightImage, the mask by OpenCV's area
// interpolation); a level of their size shares them.
//
// Stored candidates are keyed by prefix, translation and level index only: a prefix serves one
// frame pair with one set of weights, and files under it are reused by every later run.
//
// Errors: the cores return false after one line "Function: problem" on standard error and leave
// the outputs untouched; the positional entry points return nothing and leave both outputs empty
// after a refusal, so that a harness never takes the caller's incoming flow for an estimate.
#pragma once

#include <optional>
#include <string>

#include "foundation/image.h"

// The variational terms of one refinement step, shared by all four estimators.
struct FixedPointTerms {
  ImageF data_weight;      // per-pixel weight of the brightness term (refinement and fusion)
  ImageF gradient_weight;  // per-pixel weight of the gradient term (refinement and fusion)
  ImageF smooth_weight;    // per-pixel smoothness weight of the refinement
  double eps_data = 0.1;
  double eps_gradient = 0.1;
  double eps_smooth = 0.01;
  float solver_f = 0.0f;  // handed unchanged to the refinement's float argument
  int anisotropic = 1;    // anisotropy of the refinement; also the fusion's edge-aware switch
  int solver_i = 0;       // handed unchanged to the refinement's last integer argument
};

// What one refinement step of a level (or of a candidate) runs.
enum class LevelRefinement {
  kFixedPoint,    // RefineLevelFixedPoint, one outer iteration, no median, no clamp
  kWeightedStep,  // RefineFlowStepWeighted
  kNone,          // nothing
};

// The positional `mode` of the stored-candidate estimators: 0 fixed point, above 0 the weighted
// step, below 0 no refinement.
LevelRefinement LevelRefinementFromMode(int mode);

// What a level does with its translation candidates.
enum class CandidateStage {
  // All translations are offered as proposed; around the fusion the console shows
  // "discrete optimization (<n>)" and "continuous optimization", and `count` refinement steps
  // follow the fusion.
  kFuseThenRefine,
  // "### <n>" and one "ucands:<u>vcands: <v>" line per candidate; on the coarsest level the zero
  // translation is dropped; with a store prefix every translation is refined on its own `count`
  // times, or read back from its file when an earlier run stored it. Nothing follows the fusion.
  kRefineEachCandidate,
};

enum class CandidateFusionDriver {
  kImageCosts,  // FuseCandidateFlowsImageCosts: continues the process-wide 15-bit sequence
  kTraced,      // FuseCandidateFlowsTraced with the fusion mask: seeds the generator from the clock
};

// Full-size window of the translation candidates; all four 0 selects -50 .. 50 in both
// components. Each level scales it by its size over the full size.
struct CandidateWindow {
  int umin = 0;
  int umax = 0;
  int vmin = 0;
  int vmax = 0;
};

// The window a level of w x h (frames full_w x full_h) hands to ProposeTranslationCandidates:
// (umin sx, umax sx, vmin sy, vmax sy) with sx = (float)w / full_w, sy = (float)h / full_h, after
// the default above. Any non-zero bound keeps all four as given.
struct LevelWindow {
  float umin, umax, vmin, vmax;
};
LevelWindow CandidateWindowAtLevel(const CandidateWindow& window, int w, int h, int full_w,
                                   int full_h);

// A weight image at w x h (both at least 1) by area means: every target pixel covers a
// rectangle of source pixels, those it covers in part count with the covered fraction (so a
// non-integer factor, larger or smaller, works too), and the weighted sum divided by the
// rectangle's area is computed in double and rounded to float once. A constant image stays
// exactly that constant, and the result stays within the range of the weights. `weight` is a
// non-empty one-channel float picture; it is not changed.
ImageF ResizeWeightImage(const ImageF& weight, int w, int h);

// The file a stored candidate of translation (u, v) on level index h is kept in:
// prefix + "[svdml]flow" + U + "_" + V + "_" + h + ".flo", U and V truncated to integers.
std::string StoredCandidatePath(const std::string& prefix, float u, float v, int h);

struct CandidateEstimatorOptions {
  float ratio = 1.7f;
  FixedPointTerms terms;
  ImageF fuse_weight;  // per-pixel smoothness weight of the fusion
  int count = 3;       // refinement steps per stage (and per stored candidate)
  LevelRefinement refinement = LevelRefinement::kFixedPoint;
  CandidateStage stage = CandidateStage::kFuseThenRefine;
  CandidateFusionDriver fusion = CandidateFusionDriver::kImageCosts;
  int doubled = 0;       // first cost-map flag of the fusion
  int out_of_frame = 0;  // second cost-map flag of the fusion
  // The caller's flow (handed in as the outputs) is offered as a candidate on every level,
  // resized with area interpolation and scaled to the level. It must then have img1's size.
  bool use_input = false;
  CandidateWindow window;
  // kRefineEachCandidate: where translations are stored and read back; none: nothing is stored
  // and the translations stay unrefined. With `level_dumps` also the folder of the dumps.
  std::optional<std::string> prefix;
  // Writes the level's starting flow to prefix + "[level]flow" + G + ".flo" and the fused flow to
  // prefix + "[result]flow" + G + ".flo" (each with its colour picture); needs a prefix.
  bool level_dumps = false;
  int show_matches = 0;  // ComputeFeatureMatchFlow's display switch
  ImageF mask;           // fusion mask of the traced driver (any size; needed by kTraced)
};

// The candidate estimator's core. Per level, after "Level G/L ": the level dumps' first file,
// `count` refinement steps, sparse feature matches and their translation candidates within the
// level's window, the stage's candidate treatment, then the current flow and (with use_input)
// the caller's flow appended, fusion by the chosen driver (edge-aware = terms.anisotropic, at
// most 2 sweeps, starting from a random candidate), the second dump, and with kFuseThenRefine
// `count` steps more. u and v carry the caller's flow in (read only with use_input) and share the
// finest flow out.
[[nodiscard]] bool EstimateFlowWithCandidates(const ImageB& img1, const ImageB& img2,
                                              const CandidateEstimatorOptions& options, ImageF& u,
                                              ImageF& v);

// The named estimators with their positional parameter lists. `mode` is the fusion's first
// cost-map flag and, in the two stored-candidate estimators, also LevelRefinementFromMode;
// `use_input` >= 1 offers the incoming (u, v); `prefix` may be null in the untraced estimator.
void EstimateFlowFixedPointFusion(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                  float ratio, const ImageF& dataWeight, const ImageF& gradWeight,
                                  const ImageF& smoothWeight, const ImageF& fuseWeight,
                                  double eps_data, double eps_grad, double eps_smooth,
                                  float solver_f, int ani, int solver_i, int count, int mode,
                                  int use_input, int umin, int umax, int vmin, int vmax,
                                  int out_flag);

void EstimateFlowWithStoredCandidates(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                      float ratio, const ImageF& dataWeight,
                                      const ImageF& gradWeight, const ImageF& smoothWeight,
                                      const ImageF& fuseWeight, double eps_data, double eps_grad,
                                      double eps_smooth, float solver_f, int ani, int solver_i,
                                      int count, int mode, int use_input, int umin, int umax,
                                      int vmin, int vmax, int out_flag, const char* prefix);

// As above with the fusion mask, the traced fusion driver, the match display on and the level
// dumps; a null prefix is refused.
void EstimateFlowWithStoredCandidatesTraced(const ImageB& img1, const ImageB& img2, ImageF& u,
                                            ImageF& v, const ImageF& mask, float ratio,
                                            const ImageF& dataWeight, const ImageF& gradWeight,
                                            const ImageF& smoothWeight, const ImageF& fuseWeight,
                                            double eps_data, double eps_grad, double eps_smooth,
                                            float solver_f, int ani, int solver_i, int count,
                                            int mode, int use_input, int umin, int umax, int vmin,
                                            int vmax, int out_flag, const char* prefix);

struct FilteredFixedPointOptions {
  float ratio = 1.7f;
  FixedPointTerms terms;
  int iters = 2;   // each level runs iters / 2 filtered refinement passes
  int median = 0;  // median window of the refinements
};

// Per level, after a "Level G/L" line: "        c. opt. ", then n = iters - (int)(iters * 0.5 +
// 0.5) passes, each a clamped fixed-point step (median `median`) followed by a weighted median
// (window 15, colour sigma 15, weights 1 - splat occlusion, at least 0.001) at the pixels near
// strong flow gradients (squared Sobel magnitude >= 4 times its level mean) or splat occlusions
// (5 x 5 box mean of the two flags above 0.3), and a line end. The finest level ends with three
// isotropic outer iterations without clamp. u and v receive the finest flow.
[[nodiscard]] bool EstimateFlowFilteredFixedPoint(const ImageB& img1, const ImageB& img2,
                                                  const FilteredFixedPointOptions& options,
                                                  ImageF& u, ImageF& v);

// The positional list: `unusedWeight` and `unused` are not read; u and v are outputs only.
void EstimateFlowPatchMatchFiltered(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                    float ratio, const ImageF& dataWeight, const ImageF& gradWeight,
                                    const ImageF& smoothWeight, const ImageF& unusedWeight,
                                    double eps_data, double eps_grad, double eps_smooth,
                                    float solver_f, int ani, int solver_i, int iters, int med,
                                    int unused);
