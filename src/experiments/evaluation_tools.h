// Tools that score or check flows and datasets without estimating anything.
#pragma once

#include <string>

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
// written as "<gt_root>/<name>/gtflow_0_2.0.flo" with its colour picture. That file is never read
// as ground truth, so a second run writes the same file. A sequence folder without a readable
// ground-truth flow is skipped with a message; an unreadable flow among readable ones is left
// out (the reader reports it) and counts as a refusal.
[[nodiscard]] bool HalveGroundTruthFlows(std::string gt_root);

// Scores one external flow file, taken as the flow of every pair, against every sequence of a
// dataset: per pair a copy "[pami]flow32_<k>.flo" (with colour picture) in the sequence folder,
// and when the sequence has one ground-truth flow per pair the pooled scores with their error
// images ("ErrImg_AAE[Zenthar]32<i>.pgm", "ErrImg_EPE[Zenthar]32<i>.pgm"); the report
// "[zenthar]reports_error.txt" gets "Minimal AAE:<aae>  EPE: <epe>  wtSmooth<w>", where a
// sequence without a score below 100 degrees shows 100, 100 and 0. An external file that cannot
// be read ends the tool with a message before the walk; a sequence whose frames are of another
// size than the external flow is skipped with a message, one without any ground truth is
// reported by the walk, and one without one ground-truth flow per pair is reported as not
// scored; in these cases the flows are written but not the report.
[[nodiscard]] bool ScoreExternalFlows(std::string image_root, std::string gt_root,
                                      std::string external_flow);

// Walks a dataset, loading every sequence's frames and ground truth, as a check that it can be
// read: the walk's console lines, and "./reports.txt" emptied.
[[nodiscard]] bool ListDatasetPairs(std::string image_root, std::string gt_root);
