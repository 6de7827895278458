// Single-sequence weight sweeps, and the disparity fusion test.
//
// A weight sweep estimates every pair of one sequence (picked by its position among the image
// root's sequence names) with one fixed weight setting and logs it in the layout of the sweep
// reports, in the sequence folder:
//   "/[base][intensity]_reports_error.txt"   per scored run "<n>\t\t<AAE>\t\t<EPE>", then
//       "Minimal AAE:<aae>  EPE: <epe>  wtGrad:<g>  wtSmooth<s>"; without a pooled AAE below 100
//       degrees the line shows 100, 100, 0 and 0;
//   "/[base][intensity]_reports_energy.txt"  per scored run
//       "<n>\t\t0\t\t<Fd>\t\t<Fg>\t\t<Ft>\t\t0\t\t<Gd>\t\t<Gg>\t\t<Gt>": the data energy, gradient
//       cost and total variation of pair 0's estimate (F) and of its ground truth (G);
// where <n> is the sweep's smoothness number. Every flow is written with its colour picture. A run
// is scored (pooled angular and endpoint errors, with their error images) when the sequence has
// a pair and its ground truth can give the score (ScoreAgainstGroundTruth). Ground truth that
// cannot (none, not one flow per pair, unreadable, of another size) is named on standard error;
// the error report then holds only the final line and the energy report is empty, and the sweep
// is not done. A pair whose frame is unread or of another size than the first is refused before
// its estimate (no flow); a sequence without all its flows writes no report, so that an earlier
// pair of reports stays as it was. Each harness returns true when it did all its work.
#pragma once

#include <string>

#include "experiments/estimator_seams.h"

// The fourth sequence (position 3) with the alternative solver: per pair
//   estimate(frame k, frame k+1, u, v, 1.7, 0.1, 0.5, 2.0, 0.1, 0.1, 0.01, 0.0, 0, 0, 3, 0, 0),
// "Running Time: <seconds>" on standard output, the flow to
// "/[my_tv_ori_noani][nonlinear][intensity]flow12_<k>.flo". Number 12; error images under
// "AAE [base][intensity][iter]12" and "EPE [base][intensity][iter]12"; a second energy line with
// the gradient costs times 0.0 and the total variations times 12.0.
[[nodiscard]] bool SweepTvVariantWeights(std::string image_root, std::string gt_root,
                                         const AltMultigridEstimator& estimate);

// The ninth sequence (position 8) with the baseline: per pair
//   estimate(frame k, frame k+1, u, v, 1.7, 1.0, 0.0, 15.0, 0.1, 0.1, 0.01, 0.0, 0, 0, 1, 0, -1,
//            0),
// the flow to "/[base][intensity]flow15_<k>.flo". Number 15; error images under
// "AAE [base][intensity][iter]15" and "EPE [base][intensity][iter]15"; one energy line.
[[nodiscard]] bool SweepDataTermWeights(std::string image_root, std::string gt_root,
                                        const BaselineEstimator& estimate);

// The first pair of the third sequence (position 2; a sequence of one frame is skipped with a
// message): sixteen constant proposals u = -16 .. -1, v = 0, unrefined, fused with the weights
// 1.0, 0.0, 5.0 (FuseConstantProposalsLine, which seeds the fusion order from the clock), and u
// saved as "/[fuse]disp5.pgm", each byte the low eight bits of (int)(-16 u + 0.5). The two sweep
// reports are created empty.
[[nodiscard]] bool RunDisparityFusionTest(std::string image_root, std::string gt_root);
