/*
 * Runs correction-scheme and full-approximation multigrid cycles over parallel per-grid lists,
 * where index 0 is the coarsest grid. BuildAltMultigridLists must run first: it copies the finest
 * record and shares the caller's X, then inserts area-restricted coarser grids at the front of
 * every list together. RunCycleFrom does the work on each grid. It relaxes, forms the coarser
 * right-hand side, recurses, prolongs the coarse result into X and relaxes again. KindOnGrid makes
 * the flow-coupled kind plain below the grid a cycle starts on. The public entry points either
 * build their own lists or move caller-held vectors into a lists object and back.
 */
#include "multigrid_alt/linear_multigrid.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

namespace {

FlowField ZeroFlow(int w, int h) { return FlowField{ImageF(w, h), ImageF(w, h)}; }

void ZeroField(FlowField& f) {
  f.U.Mat().setTo(0.0f);
  f.V.Mat().setTo(0.0f);
}

// The relaxation of the cycle kind on grid a.
void Relax(AltCycleKind kind, AltMultigridLists& lists, int a) {
  if (kind == AltCycleKind::kCorrection) {
    // The plain kernel serves only kCorrection. The other two kinds relax with the flow-coupled
    // kernel, so lists.flows must hold an entry for every grid they reach.
    RelaxRedBlack(lists.records[a], lists.x[a], lists.r[a]);
  } else {
    RelaxRedBlackWithFlow(lists.records[a], lists.flows[a], lists.x[a], lists.r[a]);
  }
}

// Coarse-grid right-hand side of grid a - 1 from grid a.
void RestrictToCoarser(AltCycleKind kind, AltMultigridLists& lists, int a) {
  const AltLevelRecord& rec = lists.records[a];
  switch (kind) {
    case AltCycleKind::kCorrection:
      // residuals[a] is scratch that each visit overwrites. The coarser R is replaced on every
      // visit, so its build-time content is never read.
      ComputeLinearResidual(rec, lists.x[a], lists.r[a], lists.residuals[a]);
      ResizeFlowFieldAreaAlt(lists.residuals[a], lists.r[a - 1]);
      break;
    case AltCycleKind::kCorrectionWithFlow:
      // KindOnGrid lets this case run only on the grid the cycle started from.
      ComputeLinearResidualWithFlow(rec, lists.flows[a], lists.x[a], lists.r[a],
                                    lists.residuals[a]);
      ResizeFlowFieldAreaAlt(lists.residuals[a], lists.r[a - 1]);
      break;
    case AltCycleKind::kFullApproximation: {
      // residual[a] = R[a] - L_F(X[a]);  R[a-1] = L_F(restricted X[a]) + restricted residual.
      FlowField& res = lists.residuals[a];
      // res first holds L_F(X[a]) and is then turned in place into R[a] - L_F(X[a]). residuals[a -
      // 1] and corrections[a - 1] act as temporaries, so corrections must have been built
      // (with_corrections).
      ApplyLinearOperatorWithFlow(rec, lists.flows[a], lists.x[a], res);
      cv::subtract(lists.r[a].U.Mat(), res.U.Mat(), res.U.Mat());
      cv::subtract(lists.r[a].V.Mat(), res.V.Mat(), res.V.Mat());
      ResizeFlowFieldAreaAlt(res, lists.residuals[a - 1]);
      ResizeFlowFieldAreaAlt(lists.x[a], lists.corrections[a - 1]);
      // With an exact X the restricted residual is zero, so the coarse R becomes L_F of the
      // restricted X alone.
      ApplyLinearOperatorWithFlow(lists.records[a - 1], lists.flows[a - 1],
                                  lists.corrections[a - 1], lists.r[a - 1]);
      AddFlowFieldAlt(lists.residuals[a - 1], lists.r[a - 1]);
      break;
    }
  }
}

// Adds the coarse-grid correction of grid a - 1 to X[a].
void ProlongCorrection(AltCycleKind kind, AltMultigridLists& lists, int a) {
  if (kind == AltCycleKind::kFullApproximation) {
    // correction[a-1] = X[a-1] - restricted X[a], prolonged into correction[a].
    FlowField& coarse = lists.corrections[a - 1];
    // The temporary first holds the restricted X[a]. Subtracting it from the coarser X leaves the
    // difference, which is then prolonged into corrections[a] and added to X[a].
    ResizeFlowFieldAreaAlt(lists.x[a], coarse);
    cv::subtract(lists.x[a - 1].U.Mat(), coarse.U.Mat(), coarse.U.Mat());
    cv::subtract(lists.x[a - 1].V.Mat(), coarse.V.Mat(), coarse.V.Mat());
    ResizeFlowFieldAreaAlt(coarse, lists.corrections[a]);
    AddFlowFieldAlt(lists.corrections[a], lists.x[a]);
    return;
  }
  // The residual pictures of grid a serve as the prolongation temporary.
  ResizeFlowFieldAreaAlt(lists.x[a - 1], lists.residuals[a]);
  AddFlowFieldAlt(lists.residuals[a], lists.x[a]);
}

// The kind a grid runs. The coarser grids of the flow-coupled correction scheme solve for a
// correction e of the top grid's X, whose equation L(e) = r is linear: the flow's own smoothness
// force belongs to the top grid's equation alone. Relaxing L_F with the coarse flows there would
// add that force a second time and move a converged X away from the solution.
AltCycleKind KindOnGrid(AltCycleKind kind, int a, int top) {
  // For example, with top 2 and kCorrectionWithFlow, grid 2 relaxes with the flow while grids 1
  // and 0 run kCorrection. The other kinds are returned unchanged on every grid.
  return kind == AltCycleKind::kCorrectionWithFlow && a < top ? AltCycleKind::kCorrection : kind;
}

// One cycle from grid `level` down; `top` is the grid the cycle was started on.
void RunCycleFrom(int level, int top, const AltCycleOptions& options, AltMultigridLists& lists) {
  const AltCycleKind kind = KindOnGrid(options.kind, level, top);
  if (level == 0) {
    // Each visit of the coarsest grid starts from zero. With the default 1 + 1 that is two sweeps.
    // In a one-grid hierarchy grid 0 is the caller's X, so that X is discarded: a 3 x 40 grid is
    // zeroed and swept twice.
    ZeroField(lists.x[0]);
    for (int i = 0; i < options.pre + options.post; ++i) Relax(kind, lists, 0);
    return;
  }
  // With cycles = 2 each grid visits its coarser grid twice, so grid 0 is reached 2^level times
  // per call.
  for (int c = 0; c < options.cycles; ++c) {
    for (int i = 0; i < options.pre; ++i) Relax(kind, lists, level);
    RestrictToCoarser(kind, lists, level);
    RunCycleFrom(level - 1, top, options, lists);
    ProlongCorrection(kind, lists, level);
    for (int i = 0; i < options.post; ++i) Relax(kind, lists, level);
  }
}

// Runs the cycle `options` on caller-held lists (moved in and handed back).
void RunOnCallerLists(int level, const AltCycleOptions& options,
                      std::vector<AltLevelRecord>& records, std::vector<FlowField>& flows,
                      std::vector<FlowField>& x, std::vector<FlowField>& r,
                      std::vector<FlowField>& residuals, std::vector<FlowField>* corrections) {
  // The moves hand over the vectors without touching their images, so X still shares the caller's
  // pictures. The caller's vectors stay empty until they are moved back. Without a corrections
  // pointer lists.corrections stays empty, which only kFullApproximation would read.
  AltMultigridLists lists;
  lists.records = std::move(records);
  lists.flows = std::move(flows);
  lists.x = std::move(x);
  lists.r = std::move(r);
  lists.residuals = std::move(residuals);
  if (corrections != nullptr) lists.corrections = std::move(*corrections);
  RunAltMultigridCycle(level, options, lists);
  records = std::move(lists.records);
  flows = std::move(lists.flows);
  x = std::move(lists.x);
  r = std::move(lists.r);
  residuals = std::move(lists.residuals);
  if (corrections != nullptr) *corrections = std::move(lists.corrections);
}

}  // namespace

void RestrictAltLevelRecord(const AltLevelRecord& source, AltLevelRecord& destination) {
  auto restrict_image = [](const ImageF& from, ImageF& into) {
    // The destination's preallocated size sets the coarse size. For example, the row pair 10, 20
    // over 30, 40 of a 4 x 2 image averages to 25 in a 2 x 1 image.
    cv::resize(from.Mat(), into.Mat(), into.Mat().size(), 0, 0, cv::INTER_AREA);
  };
  restrict_image(source.A11, destination.A11);
  restrict_image(source.A12, destination.A12);
  restrict_image(source.A22, destination.A22);
  // The field images are restricted only when the source has them, and only into destinations that
  // already hold images.
  if (source.FieldUx.Width() > 0 && source.FieldUx.Height() > 0) {
    restrict_image(source.FieldUx, destination.FieldUx);
    restrict_image(source.FieldUy, destination.FieldUy);
    restrict_image(source.FieldVx, destination.FieldVx);
    restrict_image(source.FieldVy, destination.FieldVy);
  }
}

void BuildAltMultigridLists(const AltLevelRecord& finest, const FlowField* flow, FlowField& x,
                            const FlowField& r, bool with_corrections, AltMultigridLists* lists) {
  // Only the finest size comes from X. Each coarser size comes from the A11 of the current front
  // record.
  const int w = x.U.Width();
  const int h = x.U.Height();
  *lists = AltMultigridLists();
  // The copy shares its images with `finest`, so the closing ComputeInverseDeterminant rewrites
  // the caller's InvDet.
  lists->records.push_back(finest);
  lists->x.push_back(x);
  lists->r.push_back(r);
  lists->residuals.push_back(ZeroFlow(w, h));
  if (with_corrections) lists->corrections.push_back(ZeroFlow(w, h));
  if (flow != nullptr) {
    FlowField copy = ZeroFlow(flow->U.Width(), flow->U.Height());
    // The flow is converted into a separate float copy, so restrictions and relaxation never write
    // into the caller's u and v.
    flow->U.Mat().convertTo(copy.U.Mat(), CV_32F, 1.0);
    flow->V.Mat().convertTo(copy.V.Mat(), CV_32F, 1.0);
    lists->flows.push_back(copy);
  }
  // Coarser grids are inserted at the front, each restricted from the front grid.
  for (;;) {
    const AltLevelRecord& finer = lists->records.front();
    const int wc = finer.A11.Width();
    const int hc = finer.A11.Height();
    // Truncating halving: for 17 x 9 this gives 8 x 4 with Hx 17/8 = 2.125 and Hy 9/4 = 2.25. The
    // next grid is 4 x 2 with Hx 4.25 and Hy 4.5. A 2 x 1 grid would fail the test below, so the
    // hierarchy ends there.
    const int cw = static_cast<int>(0.5 * wc);
    const int ch = static_cast<int>(0.5 * hc);
    if (cw < 2 || ch < 2) break;
    AltLevelRecord coarse;
    coarse.A11 = ImageF(cw, ch);
    coarse.A12 = ImageF(cw, ch);
    coarse.A22 = ImageF(cw, ch);
    // InvDet gets its values in the final loop, after every grid exists.
    coarse.InvDet = ImageF(cw, ch);
    coarse.Alpha = finer.Alpha;
    coarse.Hx = wc * finer.Hx / cw;
    coarse.Hy = hc * finer.Hy / ch;
    RestrictAltLevelRecord(finer, coarse);
    FlowField coarse_r = ZeroFlow(cw, ch);
    ResizeFlowFieldAreaAlt(lists->r.front(), coarse_r);
    if (flow != nullptr) {
      FlowField coarse_flow = ZeroFlow(cw, ch);
      ResizeFlowFieldAreaAlt(lists->flows.front(), coarse_flow);
      lists->flows.insert(lists->flows.begin(), coarse_flow);
    }
    // Every list gets its front entry in the same pass, so one index names the same grid in all of
    // them.
    if (with_corrections) lists->corrections.insert(lists->corrections.begin(), ZeroFlow(cw, ch));
    lists->records.insert(lists->records.begin(), coarse);
    lists->r.insert(lists->r.begin(), coarse_r);
    lists->x.insert(lists->x.begin(), ZeroFlow(cw, ch));
    lists->residuals.insert(lists->residuals.begin(), ZeroFlow(cw, ch));
  }
  // Runs on the coarsest record first and the finest last.
  for (AltLevelRecord& record : lists->records) ComputeInverseDeterminant(record);
}

void RunAltMultigridCycle(int level, const AltCycleOptions& options, AltMultigridLists& lists) {
  // Passing `level` as top makes the starting grid the only one that uses the flow-coupled
  // kernels.
  RunCycleFrom(level, level, options, lists);
}

void SolveLinearMultigrid(AltLevelRecord& finest, FlowField& x, const FlowField& r, int cycles) {
  AltMultigridLists lists;
  BuildAltMultigridLists(finest, nullptr, x, r, false, &lists);
  // The options are kind, pre, post and cycles, starting from the finest index.
  RunAltMultigridCycle(lists.GridCount() - 1, {AltCycleKind::kCorrection, 1, 1, cycles}, lists);
}

void RunLinearMultigridCycle(int level, std::vector<AltLevelRecord>& records,
                             std::vector<FlowField>& x, std::vector<FlowField>& r,
                             std::vector<FlowField>& residuals, int pre, int post, int cycles) {
  // The list stays empty because kCorrection never reads flows.
  std::vector<FlowField> no_flows;
  RunOnCallerLists(level, {AltCycleKind::kCorrection, pre, post, cycles}, records, no_flows, x, r,
                   residuals, nullptr);
}

void RunLinearMultigridCycleWithFlow(int level, std::vector<AltLevelRecord>& records,
                                     std::vector<FlowField>& flows, std::vector<FlowField>& x,
                                     std::vector<FlowField>& r, std::vector<FlowField>& residuals,
                                     int pre, int post, int cycles) {
  RunOnCallerLists(level, {AltCycleKind::kCorrectionWithFlow, pre, post, cycles}, records, flows, x,
                   r, residuals, nullptr);
}

void RunLinearMultigridCycleWithFlowAlt(int level, std::vector<AltLevelRecord>& records,
                                        std::vector<FlowField>& flows, std::vector<FlowField>& x,
                                        std::vector<FlowField>& r,
                                        std::vector<FlowField>& residuals,
                                        std::vector<FlowField>& corrections, int pre, int post,
                                        int cycles) {
  // Only this kind receives corrections, because its restriction and prolongation use them as
  // temporaries.
  RunOnCallerLists(level, {AltCycleKind::kFullApproximation, pre, post, cycles}, records, flows, x,
                   r, residuals, &corrections);
}
