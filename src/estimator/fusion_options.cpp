/*
 * Turns positional integers into candidate and occlusion modes, answers which work each candidate
 * mode needs, and builds the two presets from one smoothness weight.
 */
#include "estimator/fusion_options.h"

namespace {

FusionEstimatorOptions Preset(float wt_color, float wt_grad, float wt_smooth, CandidateMode mode,
                              float range) {
  FusionEstimatorOptions options;
  // Computed in double, then narrowed; wt_smooth 8 gives 3, which is the default fuse weight.
  options.weights = {wt_color, wt_grad, wt_smooth, static_cast<float>(wt_smooth - 5.0)};
  options.candidates = mode;
  options.range = range;
  return options;
}

}  // namespace

CandidateMode CandidateModeFromInt(int imode) {
  // Clamps out-of-range values: -1 and 0 give kNone, while 6 and 40 give kPatchFlowUnused; 1 to 5
  // are cast directly.
  if (imode <= 0) return CandidateMode::kNone;
  if (imode >= 6) return CandidateMode::kPatchFlowUnused;
  return static_cast<CandidateMode>(imode);
}

bool ComputesPatchFlow(CandidateMode mode) {
  return mode != CandidateMode::kNone && mode != CandidateMode::kTranslations;
}

bool UsesTranslations(CandidateMode mode) {
  return mode == CandidateMode::kTranslations || mode == CandidateMode::kTranslationsAndPatchFlow ||
         mode == CandidateMode::kTranslationsAllRefined;
}

bool UsesPatchFlowCandidate(CandidateMode mode) {
  return mode == CandidateMode::kPatchFlow || mode == CandidateMode::kTranslationsAndPatchFlow;
}

bool RefinesEveryCandidate(CandidateMode mode) {
  return mode == CandidateMode::kTranslationsAllRefined;
}

OcclusionMode OcclusionModeFromInt(int omode) {
  // Only non-positive values are clamped; 4 or more are cast unchanged.
  return omode > 0 ? static_cast<OcclusionMode>(omode) : OcclusionMode::kNone;
}

FusionEstimatorOptions LargeMotionPreset(float wt_smooth) {
  return Preset(0.5f, 0.5f, wt_smooth, CandidateMode::kTranslationsAndPatchFlow, 100.0f);
}

FusionEstimatorOptions SmallMotionPreset(float wt_smooth) {
  return Preset(0.1f, 0.9f, wt_smooth, CandidateMode::kTranslations, 40.0f);
}
