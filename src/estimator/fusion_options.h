// Options of the fusion estimators: the pair's weights, the candidate and occlusion modes, and the
// command line's two named presets.
#pragma once

// The four weights of one frame pair.
struct EstimatorWeights {
  float color;   // brightness-constancy data term
  float grad;    // gradient-constancy data term
  float smooth;  // smoothness of the continuous refinement
  float fuse;    // smoothness of the discrete fusion
};

// Which candidate flows a level gathers (the positional `imode` values in brackets).
enum class CandidateMode {
  kNone,                      // (0 or less) plain coarse-to-fine refinement, no fusion
  kTranslations,              // (1) finest level: matches, histogram, pattern test, corners
  kPatchFlow,                 // (2) the initial patch flow on every level
  kTranslationsAndPatchFlow,  // (3) both of the above
  kTranslationsAllRefined,    // (4) translations, every candidate refined; patch flow unused
  kPatchFlowOnly,             // (5) the initial patch flow is the result; no pyramid
  kPatchFlowUnused,           // (6 or more) patch flow computed and unused; no candidates
};

// The positional `imode` value as a mode.
CandidateMode CandidateModeFromInt(int imode);

bool ComputesPatchFlow(CandidateMode mode);       // the initial patch flow is computed
bool UsesTranslations(CandidateMode mode);        // finest-level translation candidates
bool UsesPatchFlowCandidate(CandidateMode mode);  // the patch flow is a candidate per level
bool RefinesEveryCandidate(CandidateMode mode);   // every finest-level candidate is refined

// The occlusion handling of the warping iterations on the two finest levels; the value is the
// mode of HandleOcclusions (values of 4 or more are kept and change nothing there).
enum class OcclusionMode : int {
  kNone = 0,
  kBothTests = 1,  // forward mapping, then divergence and motion boundaries
  kDivergenceBoundaries = 2,
  kForwardMapping = 3,
};

// The positional `omode` value as a mode (0 or less: none).
OcclusionMode OcclusionModeFromInt(int omode);

// Everything the main fusion estimator reads besides the frames.
struct FusionEstimatorOptions {
  EstimatorWeights weights{0.5f, 0.5f, 8.0f, 3.0f};
  int pass_before = 4;  // warping iterations before the candidate step
  int pass_after = 4;   // after the fusion; also the count of the candidate refinements
  CandidateMode candidates = CandidateMode::kTranslationsAndPatchFlow;
  OcclusionMode occlusion = OcclusionMode::kNone;
  bool corners = true;  // corner candidates on the finest level
  // Non-zero: anisotropic smoothness; above 0 also weakens the structure tensor where targets
  // leave the level; exactly 1 also weakens the fusion smoothness across image edges.
  int anisotropy = 1;
  float range = 100.0f;  // half-width of the translation-candidate window
};

// The command line's presets for a smoothness weight: large motion (colour 0.5, gradient 0.5,
// translations and patch flow, range 100) or small motion (0.1, 0.9, translations, range 40);
// the fusion weight is `wt_smooth` - 5 (in double, stored as float).
FusionEstimatorOptions LargeMotionPreset(float wt_smooth);
FusionEstimatorOptions SmallMotionPreset(float wt_smooth);
