/*
 * Implements the filtered fusion estimator as one level step run by the shared coarse-to-fine
 * plan. RunFilteredFusion checks the frames, computes the patch flow the finest level may use, and
 * hands FilteredLevelStep to RunCoarseToFine. Each level weighs the terms and runs warping passes.
 * On the finest level it then gathers candidates and fuses them through FuseFinestLevel. It runs
 * warping passes again and may end with a masked iteration. The positional entry point only packs
 * its arguments into FilteredFusionOptions.
 */
#include "estimator/filtered_fusion_estimator.h"

#include <filesystem>
#include <iostream>

#include "estimator/coarse_to_fine.h"
#include "foundation/flow_filters.h"
#include "foundation/flow_outputs.h"
#include "fusion/patch_flow.h"
#include "variational/level_setup.h"

namespace {

// A restore needs a flow spanning more than this many pixels.
constexpr float kRestoreMotionRange = 20;
constexpr char kFusedDump[] = "fuseflow.flo";
constexpr char kRestoredDump[] = "fuseflow_.flo";
// The dumps let the colour coder take its scale from the flow and use the colour wheel.
constexpr float kDumpMaxMotion = -1.0f;
constexpr int kDumpWheel = 1;

// These predicates decode the positional modes. For example, imode 5 turns on translations,
// refinement of every candidate and the patch flow, while imode 2 turns on only the patch flow.
bool UsesTranslations(int imode) { return imode == 1 || imode == 3 || imode == 4 || imode == 5; }
bool RefinesEvery(int imode) { return imode == 4 || imode == 5; }
bool UsesPatchFlow(int imode) { return imode == 2 || imode == 3 || imode == 5; }
bool FiltersOcclusions(int omode) { return omode == 1 || omode == 3; }
bool EndsWithMaskedIteration(int omode) { return omode == 2 || omode == 3; }

// The candidate rules of the finest level: the first pattern pair refined in place, corners
// refined with the full count and their (3, -6) rule, every candidate refined after the corners,
// the patch flow refined and appended on a pyramid of two or more levels.
LevelCandidateOptions FinestCandidates(const FilteredFusionOptions& o) {
  LevelCandidateOptions c;
  c.translations = UsesTranslations(o.imode);
  SetLevelWindow(DefaultedWindow({o.umin, o.umax, o.vmin, o.vmax}), 1, 1, 1, 1, c);
  c.refine_count = o.pass;
  c.median = o.median;
  c.pattern = PatternRule::kRefineOnly;
  c.refine_every = RefinesEvery(o.imode);
  c.refine_every_after_corners = true;
  c.corner_refine_count = o.pass;
  c.corner_pattern_translation = true;
  c.trace_corners = o.trace_corners;
  c.patch_flow = UsesPatchFlow(o.imode);
  c.patch = PatchCandidateRule::kRefinedOnFinest;
  return c;
}

// Writes a debug dump into `folder` (none when it is empty). A dump that cannot be written is
// reported by the writer and the estimation goes on.
void DumpFlow(const std::string& folder, const char* name, const ImageF& u, const ImageF& v) {
  if (folder.empty()) return;
  const std::string path = (std::filesystem::path(folder) / name).string();
  const bool written = WriteFlowWithPicture("DumpFlow", u, v, path, kDumpMaxMotion, kDumpWheel);
  static_cast<void>(written);
}

bool FilteredLevelStep(LevelView& view, const FilteredFusionOptions& o,
                       const FlowField& patch_flow) {
  LevelState level;
  SolverParams params;
  if (!StartLevel(view, o.eps, o.anisotropy, level, params)) return false;
  ImageF& u = view.u;
  ImageF& v = view.v;
  // The filter covers the two finest levels: with five levels, only counters 4 and 5 pass the test
  // counter > 3.
  const bool filter_level = FiltersOcclusions(o.omode) && view.counter > view.level_count - 2;

  level.Weigh(u, v, o.weights, /*with_fuse=*/false, /*scale_structure=*/o.anisotropy > 0);
  WarpingPassOptions passes;
  passes.count = o.pass;
  passes.filter = o.filter;
  // With filter_before_fusion, the pre-fusion median follows the occlusion mode (0 means no
  // median, being below 3). Otherwise the median always runs and handle_occlusions is not set
  // here.
  if (o.filter_before_fusion) {
    passes.handle_occlusions = filter_level;
    passes.median = FiltersOcclusions(o.omode) ? o.median : 0;
  } else {
    passes.median = o.median;
  }
  if (!RunWarpingPasses(level, params, u, v, o.weights, passes)) return false;

  // The second weighing adds the fusion term and leaves the structure unscaled before the
  // candidates are built.
  level.Weigh(u, v, o.weights, /*with_fuse=*/true, /*scale_structure=*/false);
  std::cout << std::endl << "        d. opt.";
  CandidateFlowList list;
  if (view.IsFinest()) {
    const LevelCandidateOptions candidates = FinestCandidates(o);
    if (!BuildLevelCandidates(level, params, patch_flow, u, v, candidates, list)) return false;
    if (candidates.translations) std::cout << std::endl;
  } else {
    list.Append(u, v);
  }

  // The pre-fusion flow is copied before anything changes u and v, because a later restore puts
  // this copy back.
  const PreFusionFlow pre = CopyPreFusionFlow(u, v);
  PrepareRestoreMask(level, u, v, o.restore);
  // imode 0 skips the fusion even on the finest level.
  if (o.imode > 0 && view.IsFinest()) FuseFinestLevel(level, list, pre, o, u, v);
  std::cout << std::endl << "        c. opt. ";

  // The post-fusion passes always reweigh, filter occlusions on the filter levels and apply the
  // full median.
  passes.reweigh = true;
  passes.handle_occlusions = filter_level;
  passes.median = o.median;
  if (!RunWarpingPasses(level, params, u, v, o.weights, passes)) return false;
  // Only omode 2 and 3 add the masked iteration, whose outcome then becomes the step's result.
  return !EndsWithMaskedIteration(o.omode) ||
         RunMaskedIteration(level, params, u, v, o.weights, /*selection=*/nullptr, o.median);
}

}  // namespace

void FuseFinestLevel(LevelState& level, const CandidateFlowList& list, const PreFusionFlow& pre,
                     const FilteredFusionOptions& o, ImageF& u, ImageF& v) {
  // The fusion runs without its own median, so the first dump shows the fused flow before any
  // median.
  FuseIntoCurrentFlow(level, list, u, v, o.anisotropy, /*median=*/0, /*out_of_frame=*/0);
  DumpFlow(o.dump_folder, kFusedDump, u, v);
  if (o.median >= 3) {
    MedianFilter(u, u, o.median);
    MedianFilter(v, v, o.median);
  }
  // The restore depends on the pre-fusion span: a span of 25 pixels restores, while exactly 20
  // does not.
  if (pre.motion_range > kRestoreMotionRange) {
    if (o.announce_restore) std::cout << "Processed!!!" << std::endl;
    RestorePreFusionFlow(level, pre, u, v);
  }
  // This dump is written whether or not a restore happened.
  DumpFlow(o.dump_folder, kRestoredDump, u, v);
}

bool RunFilteredFusion(const ImageB& img1, const ImageB& img2, const FilteredFusionOptions& o,
                       const char* name, ImageF& u, ImageF& v) {
  if (!CheckLevelFrames(img1, img2, name)) return false;
  // Patch flows of the first frame's size (the caller's handles may be empty).
  const int w = img1.Width();
  const int h = img1.Height();
  // The patch flow is allocated even when no mode uses it, because every level step receives it.
  FlowField patch_flow{ImageF(w, h, 1), ImageF(w, h, 1)};
  ImageF cost(w, h, 1);
  if (UsesPatchFlow(o.imode)) {
    // cost is a scratch output shared by both patch computations.
    if (!ComputePatchMatchFlow(img1, img2, patch_flow.U, patch_flow.V, cost)) return false;
    if (o.backward_patch_flow) {
      FlowField backward{ImageF(w, h, 1), ImageF(w, h, 1)};
      if (!ComputePatchMatchFlow(img2, img1, backward.U, backward.V, cost)) return false;
    }
  }
  // The minimum side of 16 and the open level lines style are fixed for this estimator.
  const CoarseToFineOptions pyramids{o.ratio, 16, ProgressStyle::kOpenLevelLines};
  // The step captures o and patch_flow by reference; both outlive RunCoarseToFine, which returns
  // before this function does.
  return RunCoarseToFine(
      img1, img2, pyramids, [&](LevelView& view) { return FilteredLevelStep(view, o, patch_flow); },
      u, v);
}

FilteredFusionOptions FilteredOptionsFromPositional(float ratio, float wt_color, float wt_grad,
                                                    float wt_smooth, float wt_fuse, int omode,
                                                    int imode, double eps_data, double eps_grad,
                                                    double eps_smooth, int ani, int pass, int med,
                                                    int umin, int umax, int vmin, int vmax) {
  FilteredFusionOptions o;
  o.ratio = ratio;
  o.weights = {wt_color, wt_grad, wt_smooth, wt_fuse};
  o.omode = omode;
  o.imode = imode;
  o.eps = {eps_data, eps_grad, eps_smooth};
  o.anisotropy = ani;
  o.pass = pass;
  o.median = med;
  o.umin = umin;
  o.umax = umax;
  o.vmin = vmin;
  o.vmax = vmax;
  return o;
}

bool EstimateFlowWithFusionFiltered(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                    float ratio, float wt_color, float wt_grad, float wt_smooth,
                                    float wt_fuse, int omode, int imode, double eps_data,
                                    double eps_grad, double eps_smooth, int ani, int pass, int med,
                                    int umin, int umax, int vmin, int vmax) {
  // The positional arguments are packed first, and the name passed on appears in refusal messages.
  const FilteredFusionOptions options = FilteredOptionsFromPositional(
      ratio, wt_color, wt_grad, wt_smooth, wt_fuse, omode, imode, eps_data, eps_grad, eps_smooth,
      ani, pass, med, umin, umax, vmin, vmax);
  return RunFilteredFusion(img1, img2, options, "EstimateFlowWithFusionFiltered", u, v);
}
