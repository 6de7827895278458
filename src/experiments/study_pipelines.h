// The data-term study pipelines: dataset harnesses that estimate, read back and refine a chain of
// stage flows per frame pair and score them (harness_conventions.h gives the walk, the file names
// and the report lines they share).
//
// Hand-offs. Several pipelines read, by stage name, flows that another one wrote into the sequence
// folder (folder + "/[label]flow_frm" + k + ".flo"):
//   RunCombinationPipeline, RunAllStagesPipeline  write [combine_left], [combine_right], [mid_i],
//                                                  [mid_g], [robust_dataterm]
//   RunAllStagesPipeline, RunMethod2Pipeline       write [cvpr10][svdml],
//                                                  [cvpr][Method2][robust_continuous]
//   RunContinuousDiscretePipeline                  writes [robust_continuous_discrete]
// RunMethod1Pipeline, RunMethod2OcclusionPipeline, RunContinuousDiscretePipeline,
// RunSparseMatchPipeline and RunBackgroundStudyPipeline read them. A stored flow that is missing
// or unreadable gets one message naming it; its flows keep what they held (zero, or the flow of
// the stage before), nothing is scored under its label, the stages that compute their own flows
// run from that, and the pipeline reports the refusal. A stored flow of another size than the
// frames abandons that pair (later pairs still run). RunCombinationPipeline writes at twice the
// frame size, so its flows serve none of the readers; RunAllStagesPipeline's do.
//
// Each pipeline reads or processes only the sequence at a fixed position (from 0) of the image
// root's sequence folders in byte order (RunSparseMatchPipeline and RunCombinationPipeline: every
// sequence); a root with too few sequences gets a message. A pipeline that scores names the pairs
// past the end of a shorter ground-truth list and reports the refusal (their flows are written,
// their score lines are missing). Estimators come in as the callable types of estimator_seams.h; a
// pipeline whose estimator is missing from StudyEstimators refuses to run with a message. Each
// pipeline returns true when it did all its work (RunDatasetHarness).
#pragma once

#include <string>

#include "experiments/estimator_seams.h"
#include "experiments/harness_conventions.h"

// The estimators the pipelines run. Each pipeline needs only some of them (see its comment).
struct StudyEstimators {
  BaselineEstimator baseline;                               // EstimateFlowBaseline
  FixedPointEstimator fixed_point;                          // EstimateFlowFixedPoint
  StoredCandidateEstimator stored_candidates;               // EstimateFlowWithStoredCandidates
  TracedStoredCandidateEstimator stored_candidates_traced;  // ...WithStoredCandidatesTraced
};

// --- Pipelines (image root, ground-truth root) -------------------------------------------------

// Every sequence, frames enlarged to twice their size (cubic) with the "##########" lines around
// it; five estimates per pair: [combine_left], [combine_right], [mid_i], [mid_g] (baseline) and
// [robust_dataterm] (fixed point with per-pixel weights chosen from the single-term costs).
// Scores, after cubic reduction to the frame size with the values halved, go to
// "[reports_imageup_final2]reports_error.txt": COMBINED, INTENSITY, GRADIENT, ROBUSTDATA (angular).
// Needs baseline and fixed_point.
[[nodiscard]] bool RunCombinationPipeline(std::string image_root, std::string gt_root,
                                          const StudyEstimators& estimators);

// Sequence 6 (position 5): replays the stored combination flows and a stored discrete flow
// "[Method1_SINGLE_FINAL2][robust_discrete]", chooses one data term per pair, and refines the
// discrete flow three times ([cvpr][Method1][robust_continuous], CONTI) and three times more
// with occluded pixels' data weights removed ([cvpr][Method1][OCCL], FINAL). Report
// "[reports_discrete]reports_error.txt".
[[nodiscard]] bool RunMethod1Pipeline(std::string image_root, std::string gt_root);

// The first sequence: [mid_i] and [mid_g] (baseline), the data-term choice, the traced
// stored-candidate estimate [cvpr10][svdml] (candidates under the sequence's "proposals/" folder,
// made when missing), the blending-weight picture "[alphamap].jpg", three refinements
// [cvpr][Method2][robust_continuous] and the warped frame "warp_<k>_final_noocc_intensity.ppm".
// Report "[reports_discrete]reports_error.txt". Needs baseline and stored_candidates_traced.
[[nodiscard]] bool RunMethod2Pipeline(std::string image_root, std::string gt_root,
                                      const StudyEstimators& estimators);

// The second sequence: RunMethod2Pipeline's stages with [mid_i], [mid_g], [cvpr10][svdml] and
// [cvpr][Method2][robust_continuous] read back, then the occlusion stage [cvpr][Method2][OCCL]
// (FINAL) and "warp_<k>_final_occ_intensity.ppm".
[[nodiscard]] bool RunMethod2OcclusionPipeline(std::string image_root, std::string gt_root);

// The third sequence: from the stored [combine_left] and [combine_right] flows the averaged flow
// [avgflow] and its motion range; the pair's flow by fusion of every constant proposal of that
// range, [robust_continuous_discrete], with its angular (x10) and endpoint (x128) error pictures
// "[AAE][robust_continuous_discrete]flow_frm<k>.pgm" and "[EPE]...". No report, no timing.
// The proposals are those of the range that keep a pixel inside the frame (u within +-(w - 1),
// v within +-(h - 1); a cut is said on standard error); a pair whose range lies wholly outside,
// or whose proposals times pixels exceed 100 million (about 4 minutes of fusion), is abandoned
// with a message. Missing ground truth (no error pictures) is named and counts as a refusal.
[[nodiscard]] bool RunContinuousDiscretePipeline(std::string image_root, std::string gt_root);

// The first sequence at its own size, every stage in one chain: the combination stages (pass 3),
// then the Method2 stages from the chosen-weights flow, the occlusion stage and both warped
// frames. Report "[reports_discrete]reports_error.txt". Needs baseline, fixed_point and
// stored_candidates_traced.
[[nodiscard]] bool RunAllStagesPipeline(std::string image_root, std::string gt_root,
                                        const StudyEstimators& estimators);

// Every sequence: re-scores the five stored combination flows, rebuilds the chosen weights, runs
// the stored-candidate estimator over the averaged flow's motion range ([svdml], SVDML) and three
// refinements of it ([svdml_continuous], not scored). Report "[reports_discrete]reports_error.txt".
// Needs stored_candidates.
[[nodiscard]] bool RunSparseMatchPipeline(std::string image_root, std::string gt_root,
                                          const StudyEstimators& estimators);

// Sequence 7 (position 6): stored [combine_left]/[combine_right], "[dml]flow_frm<k>_dml.flo",
// [meanfield] and [robust_continuous_discrete] flows scored beside new [mid_i], [mid_g],
// [robust_dataterm], [fill_occlusion] and [svdml] estimates. Angular scores only, report
// "[reports_all_bg]reports_error.txt", no running-time line. Needs baseline, fixed_point and
// stored_candidates.
[[nodiscard]] bool RunBackgroundStudyPipeline(std::string image_root, std::string gt_root,
                                              const StudyEstimators& estimators);

// Sequence 5 (position 4): prints the first pair's derivative magnitudes once per pair and writes
// every pair's baseline estimate as "[base]flow12_<k>.flo". No report. Needs baseline.
[[nodiscard]] bool RunDataNormExperiment(std::string image_root, std::string gt_root,
                                         const StudyEstimators& estimators);

// The first sequence (at least two frames): measures of the first pair (derivative magnitudes,
// zero-flow matching costs) with two operator pauses, data-term weights from them, every pair
// estimated with those weights ("[base][combine]flow12_<k>.flo"), and with full ground truth the
// first pair re-estimated with per-pixel weights from its energy maps ("[base][testgt]flow.flo").
// Reports "[base][combine]_reports_error.txt" and "[base][combine]_reports_energy.txt". A zero
// mean cost or energy would give infinite weights: the study then stops at that step with a
// message. Needs baseline and fixed_point.
[[nodiscard]] bool RunDataNormMeanDataStudy(std::string image_root, std::string gt_root,
                                            const StudyEstimators& estimators);

// --- The pipelines as harness descriptions -----------------------------------------------------
// What the functions above hand to RunDatasetHarness (with their sequence positions set), for
// callers that run a pipeline on another sequence of a root. The estimators are copied.

DatasetHarness CombinationHarness(const StudyEstimators& estimators);
DatasetHarness Method1Harness();
DatasetHarness Method2Harness(const StudyEstimators& estimators);
DatasetHarness Method2OcclusionHarness();
DatasetHarness ContinuousDiscreteHarness();
DatasetHarness AllStagesHarness(const StudyEstimators& estimators);
DatasetHarness SparseMatchHarness(const StudyEstimators& estimators);
DatasetHarness BackgroundStudyHarness(const StudyEstimators& estimators);
DatasetHarness DataNormExperimentHarness(const StudyEstimators& estimators);
DatasetHarness DataNormMeanDataStudyHarness(const StudyEstimators& estimators);
