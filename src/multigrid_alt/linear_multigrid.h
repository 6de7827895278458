// Linear multigrid of the second solver family: correction-scheme cycles of red-black relaxation
// for the coupled 2 x 2 point systems L(X) = R of point_kernels.h.
//
// The hierarchy of one solve is a set of parallel lists, index 0 the coarsest grid and the last
// index the finest. The finest entries are the caller's record (a copy sharing its images), the
// caller's X (shared: every update lands in the caller's pictures), the caller's R and a zero
// residual. Each coarser grid has W = (int)(0.5 wc), H = (int)(0.5 hc) of the grid in front of
// it (wc x hc, taken from its A11); coarsening stops as soon as W < 2 or H < 2 (16 x 12 gives
// 16 x 12, 8 x 6, 4 x 3). A coarse grid's spacing is the true size ratio, Hx = wc Hx' / W and
// Hy = hc Hy' / H (17 x 9 -> 8 x 4 with Hx 2.125, Hy 2.25), so the smoothness weights follow the
// real grid geometry. Coarse coefficients and right-hand sides are area restrictions
// (cv::INTER_AREA) of the finer ones; corrections are prolonged with the same area resampler.
// All pictures are allocated once per solve; a cycle allocates nothing (the residual pictures of
// a grid double as its prolongation temporary).
#pragma once

#include <vector>

#include "foundation/image.h"
#include "multigrid_alt/alt_data_terms.h"
#include "multigrid_alt/point_kernels.h"
#include "variational/level_records.h"

// The lists of one solve (index 0 coarsest). `flows` exists only for the flow-coupled chain,
// `corrections` only for the full-approximation cycle.
struct AltMultigridLists {
  std::vector<AltLevelRecord> records;
  std::vector<FlowField> flows;
  std::vector<FlowField> x;
  std::vector<FlowField> r;
  std::vector<FlowField> residuals;
  std::vector<FlowField> corrections;

  int GridCount() const { return static_cast<int>(records.size()); }
};

// Builds the lists of a solve from the finest record (A11, A12, A22 and InvDet of X's size, field
// images empty or of the finest size with coarse destinations absent, Alpha, Hx, Hy set), the
// caller's X and R, and, when `flow` is given, a float copy of the flow on the finest grid and its
// area restrictions below. With `with_corrections` every grid also gets a zero correction. Then
// ComputeInverseDeterminant runs on every record, coarsest first (the finest record's InvDet,
// shared with the caller, is recomputed).
void BuildAltMultigridLists(const AltLevelRecord& finest, const FlowField* flow, FlowField& x,
                            const FlowField& r, bool with_corrections, AltMultigridLists* lists);

// The cycle that runs on the lists.
enum class AltCycleKind {
  // Correction scheme: RelaxRedBlack; residual R - L(X) restricted into the coarser R; the
  // coarser X prolonged and added.
  kCorrection,
  // The same with RelaxRedBlackWithFlow and ComputeLinearResidualWithFlow on the grid the cycle
  // starts from, so the smoothness acts on flow + X there; the coarser grids solve the (linear)
  // correction equation with the plain kernels.
  kCorrectionWithFlow,
  // Full approximation: the coarser right-hand side is L_F of the restricted X plus the
  // restricted residual, and the coarser X minus the restricted X is prolonged and added. The
  // coarser X is not started from the restricted X and the coarsest is zeroed, so the added
  // difference is a correction only where the coarse grids are solved exactly; with a few sweeps
  // there this cycle does not converge by itself (nothing runs it).
  kFullApproximation,
};
struct AltCycleOptions {
  AltCycleKind kind = AltCycleKind::kCorrection;
  int pre = 1;     // relaxation sweeps before the coarse-grid correction
  int post = 1;    // sweeps after it
  int cycles = 1;  // visits of the coarser grid per visit of a grid: 1 V-cycle, 2 W-cycle
};

// One recursive cycle from grid `level` down. On grid 0 (the coarsest) X is set to zero and gets
// pre + post sweeps; a finer grid repeats `cycles` times: pre sweeps, coarse-grid correction
// (recursion on level - 1), post sweeps. Intermediate grids start from what their X holds.
void RunAltMultigridCycle(int level, const AltCycleOptions& options, AltMultigridLists& lists);

// Improves X towards L(X) = R by one cycle pattern of `cycles` (1 V-cycle, 2 W-cycle) with one
// pre- and one post-sweep per grid, started from X's present content. finest: A11, A12, A22 and
// InvDet of X's size, field images empty, Alpha, Hx, Hy set; its InvDet is recomputed. A finest
// grid below 4 pixels on a side is solved on itself: X zeroed, then two sweeps.
void SolveLinearMultigrid(AltLevelRecord& finest, FlowField& x, const FlowField& r, int cycles);

// RunAltMultigridCycle with kCorrection on separate lists.
void RunLinearMultigridCycle(int level, std::vector<AltLevelRecord>& records,
                             std::vector<FlowField>& x, std::vector<FlowField>& r,
                             std::vector<FlowField>& residuals, int pre, int post, int cycles);

// Area restriction of A11, A12 and A22 into the destination's images of the coarse size; the four
// field images as well when the source's FieldUx exists.
void RestrictAltLevelRecord(const AltLevelRecord& source, AltLevelRecord& destination);

// --- Siblings that no running path reaches -------------------------------------------------------

// SolveLinearMultigrid on the flow-coupled operator L_F with F = (u, v): one V-cycle
// (kCorrectionWithFlow, pre 1, post 1) whatever `unused` says.
void SolveLinearMultigridWithFlow(AltLevelRecord& finest, const ImageF& u, const ImageF& v,
                                  FlowField& x, const FlowField& r, int unused);

// RunAltMultigridCycle with kCorrectionWithFlow / kFullApproximation on separate lists.
void RunLinearMultigridCycleWithFlow(int level, std::vector<AltLevelRecord>& records,
                                     std::vector<FlowField>& flows, std::vector<FlowField>& x,
                                     std::vector<FlowField>& r, std::vector<FlowField>& residuals,
                                     int pre, int post, int cycles);
void RunLinearMultigridCycleWithFlowAlt(int level, std::vector<AltLevelRecord>& records,
                                        std::vector<FlowField>& flows, std::vector<FlowField>& x,
                                        std::vector<FlowField>& r,
                                        std::vector<FlowField>& residuals,
                                        std::vector<FlowField>& corrections, int pre, int post,
                                        int cycles);

// A finest record of X's size from the term record with the scalar weights of `params`:
//   A11 = DataWeight sum_c J11_c + GradientWeight sum_k J11_k   (terms switched on), A12, A22
//   likewise, Alpha = SmoothWeight, Hx = Hy = 1, and R = (the same sums of J13, of J23);
// then SolveLinearMultigridWithFlow(record, u, v, X, R).
void SolveLinearMultigridFromCoefficients(const SolverParams& params,
                                          const AltDataTermRecord& terms, const ImageF& u,
                                          const ImageF& v, FlowField& x);

// The same finest record, R.U = sum of weighted J13 - Alpha sum_n (u_n - u) (R.V likewise with
// J23 and v), and 50 RelaxRedBlack sweeps on X; no coarser grids.
void SolveLinearSingleGrid(const SolverParams& params, const AltDataTermRecord& terms,
                           const ImageF& u, const ImageF& v, FlowField& x);
