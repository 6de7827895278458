// Multigrid solver for the flow increment of one warping iteration.
//
// The increment (du, dv) solves the lagged-diffusivity equations N(du) = 0 of the linearised
// energy on the working grid. The solver builds a hierarchy of ever coarser grids from the working
// grid's data-term record, weights and flow and runs recursive full-approximation-scheme (FAS)
// W-cycles of relaxation sweeps and coarse-grid corrections on it.
//
// The hierarchy holds one entry per grid, index 0 the coarsest grid and the last index the
// working grid. Working grid: the caller's record and weights (shared handles), the caller's
// increment (shared: every write of the solver lands in the caller's pictures), a copy of the
// flow, and new zeroed right-hand side, residual and correction. Each coarser grid has
// W' = (int)(0.5f * W), H' = (int)(0.5f * H) of the grid in front of it; coarsening stops when
// W' < 2 or H' < 2 (640 x 480 gives 8 grids, the coarsest 5 x 3). Coarser records, weights and
// flows are area restrictions (cv::INTER_AREA) of the finer ones; flow values stay in pixels of the
// working grid on every grid, the grid spacing carries the scale into the smoothness weights. The
// structure tensor is restricted, the diffusion tensor of every coarser grid is recomputed from it.
// Every picture of the hierarchy is allocated once per solve.
//
// Two generations:
//   - SolveIncrementMultigrid (main road): per-pixel WeightTriple, coarse spacing exactly twice
//     the finer one, anisotropic cycles with 3 pre- and 3 post-relaxations, isotropic with 2 and
//     2, two cycles per visit (W-cycle). Prints nothing.
//   - SolveIncrementMultigridSimple (older): scalar weights of SolverParams, coarse spacing the
//     true size ratio (Hx * W / W'), 1 pre-, 1 post-relaxation and 2 cycles, an AxisMode passed to
//     every relaxation, and "." (no end of line) on standard output just before the cycle.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/image.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

// The grid hierarchy of one solve: parallel lists, index 0 the coarsest grid, the last index the
// working grid. `weights` is empty in the scalar-weight generation.
struct MultigridHierarchy {
  std::vector<DataTermRecord> records;
  std::vector<WeightTriple> weights;
  std::vector<FlowField> flows;
  std::vector<FlowField> increments;
  std::vector<FlowField> rhs;
  std::vector<FlowField> residuals;
  std::vector<FlowField> corrections;

  int GridCount() const { return static_cast<int>(records.size()); }
};

// How the spacing of a coarser record follows from the finer one.
enum class CoarseSpacing {
  kDoubled,    // Hx' = 2 Hx, Hy' = 2 Hy (exactly, also for odd sizes)
  kSizeRatio,  // Hx' = Hx * W / W', Hy' = Hy * H / H' (2.5 for W = 5)
};

// Working grid size: the size of the record's slot 0 with BrightnessOn, else of slot 18 with
// GradientOn. False when both terms are off or that slot is empty.
bool WorkingGridSize(const SolverParams& params, const DataTermRecord& record, int* width,
                     int* height);

// Builds the hierarchy for one solve (set-up steps of both solvers): the working grid from the
// caller's record, weights (nullptr for the scalar-weight generation), flow copy and increment,
// then the coarser grids, each restricted from the grid in front of it. Increments and right-hand
// sides are left as created (the caller's increment untouched). The caller's increment must
// already have the working size. False with a message on standard error, and `grids` cleared,
// when both terms are off or an input does not have the working size (record slots in use,
// diffusion-tensor slots with Anisotropic, u, v, weights, increment).
bool BuildMultigridHierarchy(const SolverParams& params, const WeightTriple* weights,
                             const DataTermRecord& record, const ImageF& u, const ImageF& v,
                             const FlowField& increment, CoarseSpacing spacing,
                             MultigridHierarchy* grids);

// Main-road solve. params, weights and record describe the working grid (record linearised at
// (u, v); with Anisotropic its diffusion tensor, slots 33-35, already built). `increment` is
// overwritten with the solution; an empty increment is first given zeroed pictures of the working
// size. `ignored` is not read (callers pass 2). Both data terms off: returns true at once and the
// increment keeps its values. False with a message on standard error, increment untouched, when
// the inputs do not have the working size.
bool SolveIncrementMultigrid(const SolverParams& params, const WeightTriple& weights,
                             const DataTermRecord& record, const ImageF& u, const ImageF& v,
                             FlowField& increment, int32_t ignored);

// One recursive FAS cycle at grid `level` of `grids` (main generation, per-pixel weights):
//   level 0: increment zeroed, then pre + post relaxations;
//   level a > 0, `cycles` times: pre relaxations; r = rhs - N(d); coarse r' = R r, R d;
//     coarse rhs = N'(R d) + R r; cycle at a - 1; correction = d' - R d, prolongated (area
//     resampling) and added to d; post relaxations.
// The coarse increment is not reset before the recursion: it holds the coarse solution of the
// previous visit (zero at the first). Relaxation: RelaxIsotropic / RelaxAnisotropic; operator:
// ApplyOperatorIsotropic / ApplyOperatorAnisotropic.
void RunMultigridCycleIsotropic(int level, const SolverParams& params, MultigridHierarchy& grids,
                                int32_t pre, int32_t post, int32_t cycles);
void RunMultigridCycleAnisotropic(int level, const SolverParams& params, MultigridHierarchy& grids,
                                  int32_t pre, int32_t post, int32_t cycles);

// Area restriction (cv::INTER_AREA) of the slots in use from `finer` into `coarser`, whose slots
// must already have the coarse size: the six brightness slots of every channel below finer's
// ChannelCount with BrightnessOn, slots 18-29 with GradientOn, the structure tensor 30-32 with
// Anisotropic. The diffusion tensor is not restricted.
void RestrictDataTermRecord(const SolverParams& params, const DataTermRecord& finer,
                            DataTermRecord& coarser);

// Area restriction of the three weight pictures into the coarser triple's sized pictures.
void RestrictWeightTriple(const WeightTriple& finer, WeightTriple& coarser);

// Area resampling of u and of v into the destination's sized pictures (values unscaled).
void ResizeFlowFieldArea(const FlowField& source, FlowField& destination);

// The older generation of the solver beside the main road, still reached through this header by
// its callers.
#include "variational/multigrid_variants.h"  // IWYU pragma: export
