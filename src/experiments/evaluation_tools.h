// Tools that score or check flows and datasets without estimating anything.
#pragma once

#include <string>

// Scores the flow file `est_path` against the flow file `gt_path` (the second file decides which
// pixels are known: |u| <= 1000). Prints "<width> <height>" of the second file and
// "Minimal AAE:<aae>  EPE: <epe>"; writes "\t\t<aae>\t\t<epe>" to "./compare.txt" (emptied
// first). A file that cannot be read, or two flows of different sizes, print a message and no
// score, and leave "./compare.txt" alone.
void CompareFlowFiles(std::string est_path, std::string gt_path);

// For every sequence folder of `gt_root`, the last ground-truth flow at half size (each side
// (int)(side * 0.5 + 0.5)), values divided by the size ratios, unknown pixels (|u| or |v| of 1000
// or more after resizing) set to the u of the last unknown pixel of the first flow (or 0),
// written as "<gt_root>/<name>/gtflow_0_2.0.flo" with its colour picture. A sequence folder
// without a readable ground-truth flow is skipped with a message.
void HalveGroundTruthFlows(std::string gt_root);

// Scores one external flow file, taken as the flow of every pair, against every sequence of a
// dataset: per pair a copy "[pami]flow32_<k>.flo" (with colour picture) in the sequence folder,
// and when the sequence has one ground-truth flow per pair the pooled scores with their error
// images ("ErrImg_AAE[Zenthar]32<i>.pgm", "ErrImg_EPE[Zenthar]32<i>.pgm"); the report
// "[zenthar]reports_error.txt" gets "Minimal AAE:<aae>  EPE: <epe>  wtSmooth<w>", where a
// sequence without a score below 100 degrees shows 100, 100 and 0. An external file that cannot
// be read ends the tool with a message before the walk; a sequence whose frames are of another
// size than the external flow is skipped with a message.
void ScoreExternalFlows(std::string image_root, std::string gt_root, std::string external_flow);

// Walks a dataset, loading every sequence's frames and ground truth, as a check that it can be
// read: the walk's console lines, and "./reports.txt" emptied.
void ListDatasetPairs(std::string image_root, std::string gt_root);
