// Tools that score or check flows and datasets without estimating anything.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "experiments/harness_conventions.h"

// Each returns true when it did all its work: false when anything was refused, skipped or not
// written (each such case prints why).

// Scores the flow file `est_path` against the flow file `gt_path` (the second file decides which
// pixels are known: |u| <= 1000). Prints "<width> <height>" of the second file and
// "Minimal AAE:<aae>  EPE: <epe>"; writes "\t\t<aae>\t\t<epe>" as the whole of "./compare.txt".
// A file that cannot be read, two flows of different sizes, or a score that is not a number (no
// known pixel, or non-finite estimated values at known pixels) print a message and no score, and
// leave "./compare.txt" alone; so does a "./compare.txt" that is one of the two flow files
// (refused before reading, by CheckOutputNotInput). Non-finite ground-truth values count as
// unknown.
[[nodiscard]] bool CompareFlowFiles(std::string est_path, std::string gt_path);

// For every sequence folder of `gt_root`, the last ground-truth flow at half size (each side
// (int)(side * 0.5 + 0.5)), values divided by the size ratios, unknown pixels (|u| or |v| of 1000
// or more after resizing) set to the u of the last unknown pixel of the first flow (or 0),
// written as "<gt_root>/<name>/gtflow_0_2.0.flo" (kHalvedGroundTruthName) with its colour
// picture. The flows are listed by LoadFlowsOfFolder, which leaves that file out, so a second run
// writes the same file and the scoring harnesses still find one flow per pair. A sequence folder
// without a readable ground-truth flow is skipped with a message; an unreadable flow among
// readable ones is left out (the reader reports it) and counts as a refusal.
[[nodiscard]] bool HalveGroundTruthFlows(std::string gt_root);

// Scores one external flow file, taken as the flow of every pair, against every sequence of a
// dataset: per pair a copy "[pami]flow32_<k>.flo" (with colour picture) in the sequence folder,
// and when the sequence has one ground-truth flow per pair the pooled scores with their error
// images ("ErrImg_AAE[Zenthar]32<i>.pgm", "ErrImg_EPE[Zenthar]32<i>.pgm"); the report
// "[zenthar]reports_error.txt" gets "Minimal AAE:<aae>  EPE: <epe>  wtSmooth<w>", where a
// sequence without a score below 100 degrees shows 100, 100 and 0. An external file that cannot
// be read ends the tool with a message before the walk. A sequence whose frames are of another
// size than the external flow is skipped with a message (no copy, no report). A sequence whose
// ground truth cannot give a score (ScoreAgainstGroundTruth) gets its copies and the report's
// one line with 100, 100 and 0, and counts as not done; so does a sequence whose error images
// are not all written. A copy that is not written keeps the report unwritten.
[[nodiscard]] bool ScoreExternalFlows(std::string image_root, std::string gt_root,
                                      std::string external_flow);

// Walks a dataset, loading every sequence's frames and ground truth, as a check that it can be
// read: the walk's console lines, and "./reports.txt" emptied. A frame or a ground-truth flow
// that cannot be read, and a frame of another size than the sequence's first, is named on
// standard error and makes the check fail.
[[nodiscard]] bool ListDatasetPairs(std::string image_root, std::string gt_root);

// --- Shared with the weight sweeps ----------------------------------------------------------

// For the harnesses whose own loop pools the scores of a sequence (the weight sweeps and
// ScoreExternalFlows), once every pair has its flow in (us, vs): ScoreSequencePooled with its
// error images under the two labels, after checking that the ground truth can give the score.
// True with `scores` filled when the sequence was scored. False when the ground truth does not
// allow it: none at all, not one flow per pair, a flow that cannot be read or is not of the frame
// size, or no pixel with known motion; what is missing is named on standard error, beginning with
// `caller`, and the caller's report then holds only its last line.
[[nodiscard]] bool ScoreAgainstGroundTruth(const std::string& caller, const std::string& gt_root,
                                           const DatasetSequence& seq,
                                           const std::vector<ImageF>& us,
                                           const std::vector<ImageF>& vs,
                                           const std::string& aae_label,
                                           const std::string& epe_label, PooledScores* scores);

// The end of the report of such a harness. ScoreAgainstGroundTruth of the sequence's flows under
// the two labels (nothing for a sequence without a pair), then the report's final line
//   "Minimal AAE:<aae>  EPE: <epe>" followed by "<label><value>" for each of `weights`
// (e.g. {{"  wtGrad:", 0.8f}, {"  wtSmooth", 15}}), where a sequence without a score below 100
// degrees shows 100, 100 and 0 for every weight. `scored`, called with the scores before the
// final line, writes what the harness adds for a sequence that was scored. True when the sequence
// was scored with its error images, or had nothing to score.
[[nodiscard]] bool FinishPooledReport(
    const std::string& caller, const std::string& gt_root, DatasetSequence& seq,
    const std::vector<ImageF>& us, const std::vector<ImageF>& vs, const std::string& aae_label,
    const std::string& epe_label, const std::vector<std::pair<const char*, float>>& weights,
    const std::function<void(const PooledScores&)>& scored = nullptr);
