/*
 * Solves for a flow increment with a full approximation scheme multigrid over a stack of grids
 * built from the working data-term record. BuildMultigridHierarchy fills the parallel vectors of
 * MultigridHierarchy (records, weights, flows, increments, rhs, residuals, corrections). Index 0
 * is the coarsest grid and the last index is the working grid; each coarser grid is half the size
 * of the next, with its record, flow and weights restricted by area resampling. RunCycle recurses
 * from the top grid down: it relaxes, forms the coarse problem, corrects and relaxes again, and
 * the kernel family chosen by CycleSetup is dispatched in RelaxOnGrid and ApplyOperatorOnGrid.
 * SolveIncrement ties these together: it sizes the increment, builds the stack, zeroes every
 * increment and right-hand side, and makes one top-level cycle call with the generation's
 * smoothing counts.
 */
#include "variational/multigrid.h"

#include <cmath>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "foundation/sampling.h"
#include "variational/anisotropic_operator.h"
#include "variational/anisotropic_relaxation.h"
#include "variational/isotropic.h"
#include "variational/level_setup.h"
#include "variational/multigrid_internal.h"

using variational_internal::CycleKernels;
using variational_internal::CycleSetup;
using variational_internal::RunCycle;
using variational_internal::SolveIncrement;

namespace {

// Smoothing counts of the two generations (pre, post, cycles per visit).
constexpr int32_t kAnisotropicPre = 3;
constexpr int32_t kAnisotropicPost = 3;
constexpr int32_t kIsotropicPre = 2;
constexpr int32_t kIsotropicPost = 2;
// With two cycles per visit, each grid recurses twice into the next coarser one. A grid k steps
// below the top is therefore visited 2^k times per top-level call; for example, the coarsest of 8
// grids is visited 128 times.
constexpr int32_t kMainCycles = 2;
constexpr int32_t kSimplePre = 1;
constexpr int32_t kSimplePost = 1;
constexpr int32_t kSimpleCycles = 2;

// The isotropic kernels of the older generation: a blend factor > 0, or not a number, selects the
// blended data terms.
bool BlendSelected(const SolverParams& params) { return !(params.BlendBeta <= 0.0); }

// Slots of a record that exist for the given switches: brightness entries of every channel below
// channel_count, the gradient entries, the structure tensor.
std::vector<int> SlotsInUse(const SolverParams& params, int channel_count) {
  std::vector<int> slots;
  if (params.BrightnessOn != 0) {
    for (int k = 0; k < channel_count; ++k) {
      for (int entry = kJ11; entry <= kJ33; ++entry) {
        slots.push_back(BrightnessSlot(static_cast<TensorEntry>(entry), k));
      }
    }
  }
  if (params.GradientOn != 0) {
    // The gradient slots are taken as the contiguous range from kSlotGradJ11 up to, but not
    // including, kSlotStructXX, so the slot numbering must keep them adjacent.
    for (int slot = kSlotGradJ11; slot < kSlotStructXX; ++slot) slots.push_back(slot);
  }
  if (params.Anisotropic != 0) {
    slots.push_back(kSlotStructXX);
    slots.push_back(kSlotStructYY);
    slots.push_back(kSlotStructXY);
  }
  return slots;
}

// True only for a non-empty one-channel image of exactly width x height; a larger image fails just
// as a smaller one does.
bool HasSize(const ImageF& image, int width, int height) {
  return !image.Empty() && image.Width() == width && image.Height() == height &&
         image.Channels() == 1;
}

// Checks every input the hierarchy reads on the working grid; writes the reason to `why`.
bool WorkingInputsFit(const SolverParams& params, const WeightTriple* weights,
                      const DataTermRecord& record, const ImageF& u, const ImageF& v,
                      const FlowField& increment, int width, int height, std::string* why) {
  // The upper bound of 3 matches the channel loop of SlotsInUse; a count of 0 adds no brightness
  // slots to the checks below.
  if (record.ChannelCount < 0 || record.ChannelCount > 3) {
    *why = "record channel count outside 0..3";
    return false;
  }
  for (int slot : SlotsInUse(params, record.ChannelCount)) {
    if (!HasSize(record.Slot[slot], width, height)) {
      *why = "record slot " + std::to_string(slot) + " does not have the working size";
      return false;
    }
  }
  if (params.Anisotropic != 0) {
    // The diffusion slots are absent from SlotsInUse because coarse grids rebuild them with
    // ComputeDiffusionTensor rather than restricting them, so only the working grid needs them
    // from the caller.
    for (int slot = kSlotDiffusion11; slot <= kSlotDiffusion12x2; ++slot) {
      if (!HasSize(record.Slot[slot], width, height)) {
        *why = "the diffusion tensor (slot " + std::to_string(slot) +
               ") is not built at the working size";
        return false;
      }
    }
  }
  if (!HasSize(u, width, height) || !HasSize(v, width, height)) {
    *why = "flow does not have the working size";
    return false;
  }
  // Weights are checked only when given; the older generation passes nullptr, and its blended
  // kernels never read grids.weights.
  if (weights != nullptr && (!HasSize(weights->DataWeight, width, height) ||
                             !HasSize(weights->GradientWeight, width, height) ||
                             !HasSize(weights->SmoothWeight, width, height))) {
    *why = "weights do not have the working size";
    return false;
  }
  // The increment must already have the working size because it becomes the working grid's
  // increment as it is, without resizing.
  if (!HasSize(increment.U, width, height) || !HasSize(increment.V, width, height)) {
    *why = "increment does not have the working size";
    return false;
  }
  return true;
}

FlowField NewFlowField(int width, int height) {
  FlowField field;
  field.U = ImageF(width, height);
  field.V = ImageF(width, height);
  return field;
}

void ZeroFlowField(const FlowField& field) {
  field.U.Mat().setTo(0);
  field.V.Mat().setTo(0);
}

// A coarser record of width x height: channel count copied, spacing by the rule, the slots in use
// created and restricted from `finer`, and with Anisotropic the diffusion tensor built from the
// restricted structure tensor.
DataTermRecord MakeCoarseRecord(const SolverParams& params, const DataTermRecord& finer,
                                int finer_width, int finer_height, int width, int height,
                                CoarseSpacing spacing) {
  DataTermRecord coarse;
  coarse.ChannelCount = finer.ChannelCount;
  // kSizeRatio scales the spacing by finer size over coarse size, which is exactly 2 only for even
  // sizes; for example, a width of 101 halves to 50 and gives Hx * 101 / 50.
  if (spacing == CoarseSpacing::kDoubled) {
    coarse.Hx = finer.Hx * 2;
    coarse.Hy = finer.Hy * 2;
  } else {
    coarse.Hx = finer.Hx * finer_width / width;
    coarse.Hy = finer.Hy * finer_height / height;
  }
  for (int slot : SlotsInUse(params, coarse.ChannelCount)) {
    coarse.Slot[slot] = ImageF(width, height);
  }
  // RestrictDataTermRecord fills only the slots allocated just above, at the coarse size.
  RestrictDataTermRecord(params, finer, coarse);
  // The diffusion tensor is recomputed from the restricted structure tensor, so it is never itself
  // area-averaged.
  if (params.Anisotropic != 0) ComputeDiffusionTensor(coarse);
  return coarse;
}

// cv::subtract / cv::add of both components: out = a - b, out = a + b.
void SubtractFlowFields(const FlowField& a, const FlowField& b, const FlowField& out) {
  // RunCycle calls these with out being the same field as a or b, which works because cv::subtract
  // and cv::add go element by element.
  cv::subtract(a.U.Mat(), b.U.Mat(), out.U.Mat());
  cv::subtract(a.V.Mat(), b.V.Mat(), out.V.Mat());
}

void AddFlowFields(const FlowField& a, const FlowField& b, const FlowField& out) {
  cv::add(a.U.Mat(), b.U.Mat(), out.U.Mat());
  cv::add(a.V.Mat(), b.V.Mat(), out.V.Mat());
}

// One relaxation call on grid a.
void RelaxOnGrid(const CycleSetup& setup, const SolverParams& params, MultigridHierarchy& grids,
                 int a) {
  const DataTermRecord& record = grids.records[a];
  const FlowField& flow = grids.flows[a];
  FlowField& increment = grids.increments[a];
  const FlowField& rhs = grids.rhs[a];
  // Only the first two kernel families index grids.weights[a]. The blended families run without
  // weights, which lets the simple path leave grids.weights empty.
  switch (setup.kernels) {
    case CycleKernels::kIsotropic:
      RelaxIsotropic(record, params, grids.weights[a], flow, increment, rhs);
      break;
    case CycleKernels::kAnisotropic:
      RelaxAnisotropic(record, params, grids.weights[a], flow, increment, rhs);
      break;
    case CycleKernels::kIsotropicBlended:
      // This is the same BlendSelected test as in ApplyOperatorOnGrid, so relaxation and the
      // residual use matching operators.
      if (BlendSelected(params)) {
        RelaxIsotropicBlended(record, params, flow, increment, rhs, setup.axis);
      } else {
        RelaxIsotropicScalarWeights(record, params, flow, increment, rhs, setup.axis);
      }
      break;
    case CycleKernels::kAnisotropicBlended:
      RelaxAnisotropicBlended(record, params, flow, increment, rhs, setup.axis);
      break;
  }
}

// The operator of grid a applied to `input` into `out`.
void ApplyOperatorOnGrid(const CycleSetup& setup, const SolverParams& params,
                         MultigridHierarchy& grids, int a, const FlowField& input, FlowField& out) {
  const DataTermRecord& record = grids.records[a];
  const FlowField& flow = grids.flows[a];
  switch (setup.kernels) {
    case CycleKernels::kIsotropic:
      ApplyOperatorIsotropic(record, params, grids.weights[a], flow, input, out);
      break;
    case CycleKernels::kAnisotropic:
      ApplyOperatorAnisotropic(record, params, grids.weights[a], flow, input, out);
      break;
    case CycleKernels::kIsotropicBlended:
      if (BlendSelected(params)) {
        ApplyOperatorIsotropicBlended(record, params, flow, input, out);
      } else {
        ApplyOperatorIsotropicScalarWeights(record, params, flow, input, out);
      }
      break;
    case CycleKernels::kAnisotropicBlended:
      ApplyOperatorAnisotropicBlended(record, params, flow, input, out);
      break;
  }
}

}  // namespace

namespace variational_internal {

// The FAS cycle shared by the four public cycle entries.
void RunCycle(const CycleSetup& setup, int a, const SolverParams& params, MultigridHierarchy& grids,
              int32_t pre, int32_t post, int32_t cycles) {
  // Coarsest grid: there is no further recursion. The increment restarts at zero and gets pre +
  // post relaxations, for example 1 + 1 = 2 on the simple path.
  if (a == 0) {
    ZeroFlowField(grids.increments[0]);
    for (int32_t i = 0; i < pre + post; ++i) RelaxOnGrid(setup, params, grids, 0);
    return;
  }
  FlowField& increment = grids.increments[a];
  FlowField& residual = grids.residuals[a];
  // Increments of intermediate grids are not reset between visits. After SolveIncrement zeroes
  // them, each visit starts from what the previous visit left.
  FlowField& coarse_increment = grids.increments[a - 1];
  FlowField& coarse_rhs = grids.rhs[a - 1];
  FlowField& coarse_residual = grids.residuals[a - 1];
  FlowField& coarse_correction = grids.corrections[a - 1];
  for (int32_t cycle = 0; cycle < cycles; ++cycle) {
    for (int32_t i = 0; i < pre; ++i) RelaxOnGrid(setup, params, grids, a);
    // r = rhs - N(d)
    ApplyOperatorOnGrid(setup, params, grids, a, increment, residual);
    // residual holds N(d) from the line above and rhs - N(d) after this in-place subtraction.
    SubtractFlowFields(grids.rhs[a], residual, residual);
    // Coarse problem of the full approximation scheme: N'(d') = N'(R d) + R r.
    ResizeFlowFieldArea(residual, coarse_residual);
    ResizeFlowFieldArea(increment, coarse_correction);
    // coarse_rhs is overwritten with N'(R d) before R r is added, so anything left from an earlier
    // visit is discarded.
    ApplyOperatorOnGrid(setup, params, grids, a - 1, coarse_correction, coarse_rhs);
    AddFlowFields(coarse_residual, coarse_rhs, coarse_rhs);
    RunCycle(setup, a - 1, params, grids, pre, post, cycles);
    // Coarse-grid correction d' - R d, prolongated by area resampling and added to d.
    ResizeFlowFieldArea(increment, coarse_correction);
    SubtractFlowFields(coarse_increment, coarse_correction, coarse_correction);
    ResizeFlowFieldArea(coarse_correction, grids.corrections[a]);
    // d gains the prolongated d' - R d; post-smoothing on this grid follows.
    AddFlowFields(increment, grids.corrections[a], increment);
    for (int32_t i = 0; i < post; ++i) RelaxOnGrid(setup, params, grids, a);
  }
}

// Shared body of the two solvers. weights == nullptr selects the older generation.
bool SolveIncrement(const char* name, const SolverParams& params, const WeightTriple* weights,
                    const DataTermRecord& record, const ImageF& u, const ImageF& v,
                    FlowField& increment, AxisMode axis) {
  int width = 0;
  int height = 0;
  // With both data terms off, the increment is left as given and the call counts as success.
  if (params.BrightnessOn == 0 && params.GradientOn == 0) return true;
  if (!WorkingGridSize(params, record, &width, &height)) {
    std::cerr << name << ": the record's working slot is empty" << std::endl;
    return false;
  }
  // The increment is sized before the build, because WorkingInputsFit requires it at the working
  // size.
  increment.U.EnsureSize(width, height);
  increment.V.EnsureSize(width, height);
  // A null weights pointer selects the older generation: size-ratio spacing, blended kernels and
  // single smoothing steps. Given weights select doubled spacing and the weighted kernels.
  const bool simple = weights == nullptr;
  MultigridHierarchy grids;
  if (!BuildMultigridHierarchy(params, weights, record, u, v, increment,
                               simple ? CoarseSpacing::kSizeRatio : CoarseSpacing::kDoubled,
                               &grids)) {
    return false;
  }
  // Zeroing includes the working grid, so every solve starts from a zero increment and a zero
  // right-hand side, whatever the caller's increment held.
  for (int a = 0; a < grids.GridCount(); ++a) {
    ZeroFlowField(grids.increments[a]);
    ZeroFlowField(grids.rhs[a]);
  }
  const int top = grids.GridCount() - 1;
  const bool anisotropic = params.Anisotropic != 0;
  if (simple) {
    // The older generation prints one dot per call on standard output as progress.
    std::cout << "." << std::flush;
    if (anisotropic) {
      RunMultigridCycleAnisotropicBlended(top, params, grids, kSimplePre, kSimplePost,
                                          kSimpleCycles, axis);
    } else {
      RunMultigridCycleIsotropicBlended(top, params, grids, kSimplePre, kSimplePost, kSimpleCycles,
                                        axis);
    }
  } else if (anisotropic) {
    RunMultigridCycleAnisotropic(top, params, grids, kAnisotropicPre, kAnisotropicPost,
                                 kMainCycles);
  } else {
    RunMultigridCycleIsotropic(top, params, grids, kIsotropicPre, kIsotropicPost, kMainCycles);
  }
  return true;
}

}  // namespace variational_internal

bool WorkingGridSize(const SolverParams& params, const DataTermRecord& record, int* width,
                     int* height) {
  // When brightness is on, slot J11 decides the size, otherwise the gradient slot does. The result
  // is false when both terms are off or the deciding slot is empty.
  const ImageF* slot = nullptr;
  if (params.BrightnessOn != 0) {
    slot = &record.Slot[kSlotJ11];
  } else if (params.GradientOn != 0) {
    slot = &record.Slot[kSlotGradJ11];
  }
  if (slot == nullptr || slot->Empty()) return false;
  *width = slot->Width();
  *height = slot->Height();
  return true;
}

bool BuildMultigridHierarchy(const SolverParams& params, const WeightTriple* weights,
                             const DataTermRecord& record, const ImageF& u, const ImageF& v,
                             const FlowField& increment, CoarseSpacing spacing,
                             MultigridHierarchy* grids) {
  *grids = MultigridHierarchy();
  int width = 0;
  int height = 0;
  if (!WorkingGridSize(params, record, &width, &height)) {
    std::cerr << "BuildMultigridHierarchy: both data terms off or the working slot is empty"
              << std::endl;
    return false;
  }
  std::string why;
  if (!WorkingInputsFit(params, weights, record, u, v, increment, width, height, &why)) {
    std::cerr << "BuildMultigridHierarchy: " << why << std::endl;
    return false;
  }

  // Working grid: the caller's record, weights and increment shared, the flow copied.
  grids->records.push_back(record);
  if (weights != nullptr) grids->weights.push_back(*weights);
  FlowField flow;
  flow.U = ImageF(width, height);
  flow.V = ImageF(width, height);
  // The working flow is converted into newly allocated CV_32F buffers, and the coarser flows are
  // area-resampled from this grid's flow.
  u.Mat().convertTo(flow.U.Mat(), CV_32F, 1, 0);
  v.Mat().convertTo(flow.V.Mat(), CV_32F, 1, 0);
  grids->flows.push_back(flow);
  grids->increments.push_back(increment);
  grids->rhs.push_back(NewFlowField(width, height));
  grids->residuals.push_back(NewFlowField(width, height));
  grids->corrections.push_back(NewFlowField(width, height));

  // Coarser grids, inserted at the front: the working grid ends up last.
  for (;;) {
    // Truncating halves: for example, 640x480 goes 320x240, ..., 5x3, then stops because 2x1 has a
    // side below 2, which gives 8 grids.
    const int coarse_width = static_cast<int>(0.5f * width);
    const int coarse_height = static_cast<int>(0.5f * height);
    if (coarse_width < 2 || coarse_height < 2) break;
    // front_record refers into the vector and a front insertion can invalidate it, so the coarse
    // record is made before any insert below.
    const DataTermRecord& front_record = grids->records.front();
    DataTermRecord coarse_record =
        MakeCoarseRecord(params, front_record, width, height, coarse_width, coarse_height, spacing);
    FlowField coarse_flow = NewFlowField(coarse_width, coarse_height);
    ResizeFlowFieldArea(grids->flows.front(), coarse_flow);
    if (weights != nullptr) {
      WeightTriple coarse_weights;
      coarse_weights.DataWeight = ImageF(coarse_width, coarse_height);
      coarse_weights.GradientWeight = ImageF(coarse_width, coarse_height);
      coarse_weights.SmoothWeight = ImageF(coarse_width, coarse_height);
      // The weights are restricted from the current front, which is the next finer grid, before
      // the new grid is placed in front of it.
      RestrictWeightTriple(grids->weights.front(), coarse_weights);
      grids->weights.insert(grids->weights.begin(), coarse_weights);
    }
    grids->records.insert(grids->records.begin(), coarse_record);
    grids->flows.insert(grids->flows.begin(), coarse_flow);
    grids->increments.insert(grids->increments.begin(), NewFlowField(coarse_width, coarse_height));
    grids->rhs.insert(grids->rhs.begin(), NewFlowField(coarse_width, coarse_height));
    grids->residuals.insert(grids->residuals.begin(), NewFlowField(coarse_width, coarse_height));
    grids->corrections.insert(grids->corrections.begin(),
                              NewFlowField(coarse_width, coarse_height));
    width = coarse_width;
    height = coarse_height;
  }
  return true;
}

bool SolveIncrementMultigrid(const SolverParams& params, const WeightTriple& weights,
                             const DataTermRecord& record, const ImageF& u, const ImageF& v,
                             FlowField& increment, int32_t /*ignored*/) {
  // The trailing argument is ignored; this entry always passes the weights and couples both axes.
  return SolveIncrement("SolveIncrementMultigrid", params, &weights, record, u, v, increment,
                        kAxisCoupled);
}

void RunMultigridCycleIsotropic(int level, const SolverParams& params, MultigridHierarchy& grids,
                                int32_t pre, int32_t post, int32_t cycles) {
  // level is a grid index; SolveIncrement passes GridCount() - 1, the working grid.
  RunCycle({CycleKernels::kIsotropic, kAxisCoupled}, level, params, grids, pre, post, cycles);
}

void RunMultigridCycleAnisotropic(int level, const SolverParams& params, MultigridHierarchy& grids,
                                  int32_t pre, int32_t post, int32_t cycles) {
  RunCycle({CycleKernels::kAnisotropic, kAxisCoupled}, level, params, grids, pre, post, cycles);
}

void RestrictDataTermRecord(const SolverParams& params, const DataTermRecord& finer,
                            DataTermRecord& coarser) {
  // Uses finer's channel count; the coarser slots must already exist at the coarse size. The
  // diffusion slots are left to ComputeDiffusionTensor.
  for (int slot : SlotsInUse(params, finer.ChannelCount)) {
    ResizeImageArea(finer.Slot[slot], coarser.Slot[slot]);
  }
}

void RestrictWeightTriple(const WeightTriple& finer, WeightTriple& coarser) {
  ResizeImageArea(finer.DataWeight, coarser.DataWeight);
  ResizeImageArea(finer.GradientWeight, coarser.GradientWeight);
  ResizeImageArea(finer.SmoothWeight, coarser.SmoothWeight);
}

void ResizeFlowFieldArea(const FlowField& source, FlowField& destination) {
  // Both components are area-resampled into destination's fields; the caller allocates them at the
  // target grid's size.
  ResizeImageArea(source.U, destination.U);
  ResizeImageArea(source.V, destination.V);
}
