// Fusion experiments beside the main fusion path: two-flow fusions and a binary labelling solved
// directly by QPBO or by max-flow, drivers that fuse grids of constant proposals (made on the fly
// or read from flow files), an occlusion-aware labelling and a colour-weighted filling of occluded
// flow. The experiment harnesses call FuseConstantProposalsLine, FuseStoredProposalsGrid,
// FillOccludedFlow and FuseFlowWithProposalOcclusionAware; the main road calls none of them.
//
// Conventions shared by every function here:
//   - Flows, cost maps, labels and masks are one-channel float pictures of one size w x h; frames
//     are 8-bit with 1 or 3 channels. Label maps are outputs sized with EnsureSize and zeroed
//     before they are written; they hold 0 or 1.
//   - Graphs: pixel (x, y) is node y * w + x. Neighbours are the four pixels left, right, above
//     and below inside the picture, visited in that order, and every neighbour pair is entered
//     twice, once from each end (so each pair carries its term twice).
//   - Proposal counts along an axis from `first` to `last` in steps of `step`:
//       n = (int)(ceil((last - first) / step) + 1)
//     e.g. 0 .. 10 by 2.5 and 0 .. 10 by 3 both give 5 (the last proposal may overshoot `last`).
//     A step that is not > 0 (0, negative, NaN), a range that gives no proposal, or a grid of more
//     than kMaxGridProposals proposals is refused.
//   - A function that can refuse its arguments returns false after one line "Function: problem"
//     on standard error, with its outputs and the flow untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/image.h"

// Largest number of proposals a grid may hold (both axes together).
constexpr int kMaxGridProposals = 1 << 20;

// Binary labelling of P by max-flow: label 1 costs a * P(x, y), label 0 costs a * max(1 - P, 0),
// and every neighbour pair with different labels costs 2b (b from each end). So with b = 0 a
// pixel is labelled 1 where P < 0.5 and 0 where P > 0.5. A b below 0 is taken as 0 by the graph
// layer (a negative price cannot be cut). Refused: P not a one-channel float picture.
[[nodiscard]] bool LabelBinaryGraphCut(const ImageF& p, float a, float b, ImageF& labels);

// Fusion of two flows f0 = (u, v) and f1 = (pu, pv) into a label map (0: keep f0, 1: take f1),
// minimising
//   E = sum_p D_l(p)(p) + sum_p sum_(q neighbour of p) g * |f_l(p)(p) - f_l(q)(q)|
// with D0 = wg * cg0 + wc * cc0, D1 = wg * cg1 + wc * cc1 (floats), g = float(ws * 0.5) and the
// Euclidean length of the vector difference (its squared length held as a float before the root).
// No robust penalty and no edge weight. s0 and s1 are not read. The flows are not changed.
//
// FuseFlowPairQpbo solves by QPBO with weak persistencies; a node it leaves unlabelled prints
// "Unlabled Data!" on a line of standard output and gets label 1.
//
// FuseFlowPairGraphCut solves the same energy by one minimum cut (label 1 = source segment). Each
// pair term (E00, E01, E10, E11) is written as E00 + (E10 - E00) x_p + (E11 - E10) x_q +
// lambda (1 - x_p) x_q with lambda = E01 + E10 - E00 - E11: the linear parts go to the terminal
// capacities and lambda to the arc q -> p. The energy is submodular (lambda >= 0) wherever one of
// the two flows is constant over the pair, by the triangle inequality, and the cut is then a
// minimiser of E. A pair with lambda < 0 has no graph: its lambda is dropped, which raises that
// term's E01 to E00 + E11 - E10, and the cut minimises that upper bound of E.
//
// Refused: the four flow pictures and four cost maps not one-channel float of one size.
[[nodiscard]] bool FuseFlowPairQpbo(const ImageF& u, const ImageF& v, const ImageF& pu,
                                    const ImageF& pv, const ImageF& cc0, const ImageF& cg0,
                                    const ImageF& s0, const ImageF& cc1, const ImageF& cg1,
                                    const ImageF& s1, float wc, float wg, float ws, ImageF& labels);
[[nodiscard]] bool FuseFlowPairGraphCut(const ImageF& u, const ImageF& v, const ImageF& pu,
                                        const ImageF& pv, const ImageF& cc0, const ImageF& cg0,
                                        const ImageF& s0, const ImageF& cc1, const ImageF& cg1,
                                        const ImageF& s1, float wc, float wg, float ws,
                                        ImageF& labels);

// Fuses constant horizontal proposals into (u, v): proposal i < n (count from first, last, step as
// above) has u = float(first + i * step) and v = 0 at every pixel, frame1's size. Unless no_refine
// is nonzero each proposal is refined by RefineFlowStep (frame1, frame2, the proposal, wc, wg, ws,
// epsilons 0.1, 0.1, 0.01, edge_aware as the anisotropy flag, horizontal axis only, one iteration,
// no median filter). Then FuseCandidateFlowsSeeded (weights as floats, edge_aware, trace on,
// keep_current, 2 sweeps) fuses them; it seeds the 15-bit generator from the clock.
// Refused as well: frames not 8-bit of one size with one channel count of 1 or 3, and, with
// keep_current != 0, a flow that is not one-channel float of the frames' size. A failed
// refinement returns false with the flow untouched.
[[nodiscard]] bool FuseConstantProposalsLine(const ImageB& frame1, const ImageB& frame2, ImageF& u,
                                             ImageF& v, int first, int last, double step, double wc,
                                             double wg, double ws, int edge_aware, int no_refine,
                                             int keep_current);

// As the line driver over a grid: prints "####" and nu * nv on a line of standard output;
// proposal k = iu + iv * nu has u = ua + iu * ustep, v = va + iv * vstep; the refinement (unless
// no_refine) is coupled in both axes. Every proposal k (refined) is written with
// WriteFlowWithPicture (maximum motion -1, HSL colours) to output_prefix + "flow" + k + ".flo",
// its colour picture beside it; the prefix names a folder and the start of the file names (e.g.
// "out/grid_"; the empty prefix writes into the working folder). The fusion runs even when a file
// cannot be written; the result is then false.
[[nodiscard]] bool FuseConstantProposalsGrid(const ImageB& frame1, const ImageB& frame2, ImageF& u,
                                             ImageF& v, int ua, int ub, double ustep, int va,
                                             int vb, double vstep, double wc, double wg, double ws,
                                             int edge_aware, int no_refine, int keep_current,
                                             const std::string& output_prefix);

// The range of a proposal grid: nu proposals u = ua + iu * ustep (counted as above), nv
// proposals v = va + iv * vstep.
struct ProposalGridRange {
  int ua = 0;
  int ub = 0;
  double ustep = 1.0;
  int va = 0;
  int vb = 0;
  double vstep = 1.0;
};

// Fuses one block of proposals (u list, v list) into the caller's flow, fusing into the current
// flow when keep_current != 0 and starting from one of the proposals otherwise.
using ProposalBlockFuseFn = std::function<void(const std::vector<ImageF>& us,
                                               const std::vector<ImageF>& vs, int keep_current)>;

// The shared core of the stored-proposal drivers:
//   1. nu, nv as above; prints "####" and nu * nv on a line of standard output.
//   2. SRand15(seed, or the calendar time in seconds when unset); DrawFusionOrder(nu) gives the
//      order of the u positions, then DrawFusionOrder(nv) that of the v positions.
//   3. Blocks: Bu = Bv = 1; while ceil(nu / Bu) * ceil(nv / Bv) > 256, double Bu, then Bv,
//      alternately. A u block covers ceil(nu / Bu) consecutive positions of the u order (the last
//      is cut at nu), likewise v; blocks past the end (more blocks than positions) are skipped.
//   4. For every u block bu (outer) and v block bv (inner): proposal k of the block (u positions
//      outer) has u = ustep * orderU[iu] + ua, v = vstep * orderV[iv] + va as w x h constant
//      pictures; with a path prefix, it is then read from prefix + "[sv]flow" + bu + "_" + bv +
//      "_" + k + ".flo" (ReadFlowFileUV). A file that cannot be read, or holds a flow of another
//      size than w x h, leaves the constant proposal (with a message).
//   5. fuse_block(lists, keep_current); after a block fused with keep_current 0, keep_current
//      becomes 1, so every later block fuses into the flow accumulated so far.
// Refused: w or h below 1, and the counts above. `caller` prefixes the messages.
[[nodiscard]] bool FuseProposalGridInBlocks(const char* caller, int w, int h,
                                            const ProposalGridRange& range, int keep_current,
                                            const char* path_prefix, std::optional<uint32_t> seed,
                                            const ProposalBlockFuseFn& fuse_block);

// FuseProposalGridInBlocks seeded from the clock, over frame1's size, with blocks fused by
// FuseCandidateFlowsSeeded (frame1, frame2, wc, wg, ws as floats, the block's lists, (u, v),
// edge_aware, trace on, keep_current, 2 sweeps). path_prefix null: constant proposals only.
// `unused` is not read. Refused as well: frames and flow as for the line driver.
[[nodiscard]] bool FuseStoredProposalsGrid(const ImageB& frame1, const ImageB& frame2, ImageF& u,
                                           ImageF& v, int ua, int ub, double ustep, int va, int vb,
                                           double vstep, double wc, double wg, double ws,
                                           int edge_aware, int unused, int keep_current,
                                           const char* path_prefix);

// The same with blocks fused by FuseCandidateFlowsImageCosts (frame1, frame2, the three weight
// pictures, the lists, (u, v), edge_aware, recompute 1, keep_current, 2 sweeps, doubled 0,
// out_of_frame). Refused as well: weight pictures that are not one-channel float of the frames'
// size.
[[nodiscard]] bool FuseStoredProposalsGridAlt(const ImageB& frame1, const ImageB& frame2, ImageF& u,
                                              ImageF& v, int ua, int ub, double ustep, int va,
                                              int vb, double vstep, const ImageF& wc,
                                              const ImageF& wg, const ImageF& ws, int edge_aware,
                                              int keep_current, int out_of_frame,
                                              const char* path_prefix);

// Fills the flow at occluded pixels (occlusion > 0.5) from visible ones (<= 0.5), in passes:
//   weight of a visible q in the 5 x 5 window around an occluded p (inside the frame):
//     w = K(q - p) * exp(-|G(q) - G(p)| / 255 / 0.1),  K(r, c) = exp(-0.5 sqrt(r^2 + c^2))
//   (floats; G the 8-bit grey frame1). Where the sum of weights exceeds the threshold t, p takes
//   the weighted mean of the flow and counts as visible from the next pass on. Every pixel of a
//   pass is decided from the flow and mask at the pass start. Passes repeat while one fills
//   anything; t is 0.6 until a pass fills nothing, then 0.001 until a pass fills nothing.
// So a region fills from its border inwards; a lone visible neighbour of the same grey at offset
// (1, 0) weighs exp(-0.5) = 0.607 and fills in the first stage. Pixels with no visible pixel
// ever in reach keep their flow. u and v are re-pointed to new pictures (other sharers of the old
// ones keep them); the mask is not changed. Refused: frame1 not 8-bit with 1 or 3 channels, or
// u, v, occlusion not one-channel float of its size.
[[nodiscard]] bool FillOccludedFlow(const ImageB& frame1, ImageF& u, ImageF& v,
                                    const ImageF& occlusion);

// Label map from the forward-mapping holes of (pu, pv), by QPBO: with occlusion > 0,
// T = SplatForwardCount(pu, pv) and A = 1 - min(T, 1), else A = 0; unary terms (A, |1 - A|) per
// pixel, no pair terms (they carry no energy). labels = 1 where QPBO gives 1, else 0: with
// occlusion on, 1 where less than half a unit of the splat lands and 0 where more than half does
// (where exactly half lands the solver chooses). Size from u; frame1, frame2, v and the four
// trailing arguments are not read. Refused: u, pu, pv not one-channel float of one size.
[[nodiscard]] bool FuseFlowWithProposalOcclusionAware(const ImageB& frame1, const ImageB& frame2,
                                                      const ImageF& u, const ImageF& v,
                                                      const ImageF& pu, const ImageF& pv,
                                                      ImageF& labels, int occlusion, float unused1,
                                                      float unused2, float unused3, int unused4);
