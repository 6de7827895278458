/*
 * Builds and solves the per-pixel 2 x 2 systems of a variational flow solver. DataTermRows holds
 * one plane view per tensor entry of each brightness channel and each gradient component, plus
 * optional weight maps. BindRow(y) turns these into row pointers before Accumulate reads column x.
 * The *At helpers wrap this for a single pixel, and SolvePointAt and GuardPivot map runtime enum
 * values to template instantiations. CheckKernelEntry validates record slots, weight maps, flow
 * sizes and aliasing before a kernel runs. The NaN trap reports and pauses under a named critical
 * section.
 */
#include "variational/point_solve.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/interaction.h"

namespace {

// Squared robustness epsilon: rounded to float first, squared in double.
double SquaredEpsilon(double eps) {
  const double eps_float = static_cast<float>(eps);
  return eps_float * eps_float;
}

// A picture passes only if it has exactly the grid size, one channel and 32-bit float depth.
bool IsGridPicture(const ImageF& image, int width, int height) {
  return !image.Empty() && image.Width() == width && image.Height() == height &&
         image.Channels() == 1 && image.Depth() == CV_32F;
}

void Reject(const char* kernel, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n", kernel, problem.c_str());
}

std::string SizeText(int width, int height) {
  return std::to_string(width) + " x " + std::to_string(height) + " one-channel float picture";
}

}  // namespace

// An empty image leaves the view unbound. The stride is counted in floats (step1), not bytes.
PlaneView::PlaneView(const ImageF& image) {
  if (image.Empty() || image.Mat().empty()) return;
  data_ = image.Row(0);
  stride_ = static_cast<std::ptrdiff_t>(image.Mat().step1());
}

// Brightness switched off sets channels_ to 0, so no brightness plane is bound or read.
DataTermRows::DataTermRows(const DataTermRecord& record, const SolverParams& params,
                           const WeightTriple* weights)
    : data_weight_(params.DataWeight),
      gradient_weight_(params.GradientWeight),
      blend_beta_(params.BlendBeta),
      channels_(params.BrightnessOn != 0 ? record.ChannelCount : 0),
      gradient_on_(params.GradientOn != 0),
      eps_data2_(SquaredEpsilon(params.EpsData)),
      eps_gradient2_(SquaredEpsilon(params.EpsGradient)) {
  for (int k = 0; k < channels_; ++k)
    for (int e = 0; e < 6; ++e)
      brightness_[k][e] = PlaneView(record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), k)]);
  if (gradient_on_)
    for (int c = 0; c < 2; ++c)
      for (int e = 0; e < 6; ++e)
        gradient_[c][e] = PlaneView(record.Slot[GradientSlot(static_cast<TensorEntry>(e), c)]);
  // Without weights, as in the scalar and blended forms, both maps stay unbound and BindRow yields
  // null weight rows.
  if (weights != nullptr) {
    if (channels_ > 0) data_weight_map_ = PlaneView(weights->DataWeight);
    if (gradient_on_) gradient_weight_map_ = PlaneView(weights->GradientWeight);
  }
}

// Must run for each row before Accumulate, because Accumulate reads through these row pointers.
void DataTermRows::BindRow(int y) {
  for (int k = 0; k < channels_; ++k)
    for (int e = 0; e < 6; ++e) brightness_row_[k][e] = brightness_[k][e].Row(y);
  if (gradient_on_)
    for (int c = 0; c < 2; ++c)
      for (int e = 0; e < 6; ++e) gradient_row_[c][e] = gradient_[c][e].Row(y);
  data_weight_row_ = data_weight_map_.Bound() ? data_weight_map_.Row(y) : nullptr;
  gradient_weight_row_ = gradient_weight_map_.Bound() ? gradient_weight_map_.Row(y) : nullptr;
}

void AccumulateDataTermsAt(const DataTermRecord& record, const SolverParams& params,
                           const WeightTriple& weights, int x, int y, float du, float dv,
                           PointSystem* system) {
  // A fresh DataTermRows is built on every call, so this path redoes all plane setup for each
  // pixel.
  DataTermRows rows(record, params, &weights);
  rows.BindRow(y);
  rows.Accumulate<DataTermForm::kPerPixel>(x, du, dv, system);
}

void AccumulateScalarDataTermsAt(const DataTermRecord& record, const SolverParams& params, int x,
                                 int y, float du, float dv, PointSystem* system) {
  DataTermRows rows(record, params, nullptr);
  rows.BindRow(y);
  rows.Accumulate<DataTermForm::kScalar>(x, du, dv, system);
}

void AccumulateBlendedDataTermsAt(const DataTermRecord& record, const SolverParams& params, int x,
                                  int y, float du, float dv, float* a11, float* a12, float* a22,
                                  float* b1, float* b2) {
  DataTermRows rows(record, params, nullptr);
  rows.BindRow(y);
  PointSystem system;
  // The caller's current values seed the system, and the result is written back through the same
  // pointers.
  system.A11 = *a11;
  system.A12 = *a12;
  system.A22 = *a22;
  system.B1 = *b1;
  system.B2 = *b2;
  rows.Accumulate<DataTermForm::kBlended>(x, du, dv, &system);
  *a11 = system.A11;
  *a12 = system.A12;
  *a22 = system.A22;
  *b1 = system.B1;
  *b2 = system.B2;
}

bool UsesBlendedDataTerms(const SolverParams& params) {
  // NaN also selects blending, because NaN > 0 is false.
  return params.BlendBeta > 0.0 || std::isnan(params.BlendBeta);
}

// SkipZero and any value outside the enum both fall through to the SkipZero instantiation.
bool GuardPivot(DeterminantGuard guard, float* pivot) {
  switch (guard) {
    case DeterminantGuard::ZeroToPositive:
      return GuardPivotAs<DeterminantGuard::ZeroToPositive>(pivot);
    case DeterminantGuard::ZeroToNegative:
      return GuardPivotAs<DeterminantGuard::ZeroToNegative>(pivot);
    case DeterminantGuard::SkipZero:
      break;
  }
  return GuardPivotAs<DeterminantGuard::SkipZero>(pivot);
}

namespace {

template <DeterminantGuard G>
void SolvePointWithGuard(const PointSystem& s, AxisMode axis, PointUpdate update, float* du,
                         float* dv) {
  // Any update other than kPlain takes the over-relaxed form.
  if (update == PointUpdate::kPlain) {
    SolvePointAs<G, PointUpdate::kPlain>(s, axis, du, dv);
  } else {
    SolvePointAs<G, PointUpdate::kOverRelaxed>(s, axis, du, dv);
  }
}

}  // namespace

void SolvePointAt(const PointSystem& s, DeterminantGuard guard, AxisMode axis, PointUpdate update,
                  float* du, float* dv) {
  // A guard value outside the enum matches no case, so du and dv are left untouched.
  switch (guard) {
    case DeterminantGuard::ZeroToPositive:
      SolvePointWithGuard<DeterminantGuard::ZeroToPositive>(s, axis, update, du, dv);
      return;
    case DeterminantGuard::ZeroToNegative:
      SolvePointWithGuard<DeterminantGuard::ZeroToNegative>(s, axis, update, du, dv);
      return;
    case DeterminantGuard::SkipZero:
      SolvePointWithGuard<DeterminantGuard::SkipZero>(s, axis, update, du, dv);
      return;
  }
}

void SolvePointSystem(const PointSystem& system, DeterminantGuard guard, AxisMode axis,
                      PointUpdate update, const FlowField& increment, int x, int y) {
  // The solution is written straight into the increment field at (x, y).
  SolvePointAt(system, guard, axis, update, increment.U.PixelPtr(x, y), increment.V.PixelPtr(x, y));
}

void ReportNanIncrement(int x, int y, bool with_coordinates) {
  // Relaxations run on several threads: one report at a time.
#pragma omp critical(stravelle_nan_report)
  {
    std::fputs("###########################################\n", stdout);
    if (with_coordinates) std::printf("xy%d %d\n", x, y);
    std::fflush(stdout);
    // The pause happens inside the critical section, so other threads that report wait until it
    // returns.
    OperatorPause();
  }
}

bool TrapNanIncrement(const FlowField& increment, int x, int y, bool with_coordinates) {
  const float du = increment.U.PixelAt(x, y);
  // Both comparisons are false only for NaN. Only the U component is tested.
  if (du >= 0.0f || du < 0.0f) return false;
  ReportNanIncrement(x, y, with_coordinates);
  return true;
}

// Checks run in a fixed order, and the first failure prints one message and returns kRejected.
// width and height are written only on kRun.
KernelEntry CheckKernelEntry(const char* kernel, const DataTermRecord& record,
                             const SolverParams& params, const WeightTriple* weights, bool steering,
                             std::initializer_list<const FlowField*> fields,
                             const FlowField* written,
                             std::initializer_list<const FlowField*> read_only, int min_side,
                             int* width, int* height) {
  const bool brightness = params.BrightnessOn != 0;
  const bool gradient = params.GradientOn != 0;
  // With both terms off, no slot is inspected and the outputs are not written.
  if (!brightness && !gradient) return KernelEntry::kNothingToDo;

  // The grid size comes from brightness slot 0, or from the first gradient slot when brightness is
  // off.
  const ImageF& first = record.Slot[brightness ? 0 : kSlotGradJ11];
  if (first.Empty()) {
    Reject(kernel, std::string("slot ") + (brightness ? "0" : "18") + " of the record is empty");
    return KernelEntry::kRejected;
  }
  const int w = first.Width();
  const int h = first.Height();
  if (w < min_side || h < min_side) {
    Reject(kernel, "the grid is " + std::to_string(w) + " x " + std::to_string(h) + ", at least " +
                       std::to_string(min_side) + " x " + std::to_string(min_side) + " is needed");
    return KernelEntry::kRejected;
  }
  // The channel count is checked only when brightness is on; otherwise it is ignored.
  if (brightness && (record.ChannelCount < 1 || record.ChannelCount > 3)) {
    Reject(kernel, "the record's channel count " + std::to_string(record.ChannelCount) +
                       " is not 1, 2 or 3");
    return KernelEntry::kRejected;
  }
  auto check_slot = [&](int slot) {
    if (IsGridPicture(record.Slot[slot], w, h)) return true;
    Reject(kernel, "slot " + std::to_string(slot) + " must be a " + SizeText(w, h));
    return false;
  };
  if (brightness)
    for (int k = 0; k < record.ChannelCount; ++k)
      for (int e = 0; e < 6; ++e)
        if (!check_slot(BrightnessSlot(static_cast<TensorEntry>(e), k)))
          return KernelEntry::kRejected;
  // Gradient slots are the contiguous range from kSlotGradJ11 up to kSlotStructXX. The steering
  // slots run from there to kSlotCount.
  if (gradient)
    for (int slot = kSlotGradJ11; slot < kSlotStructXX; ++slot)
      if (!check_slot(slot)) return KernelEntry::kRejected;
  if (steering)
    for (int slot = kSlotStructXX; slot < kSlotCount; ++slot)
      if (!check_slot(slot)) return KernelEntry::kRejected;

  // When weights are given, the smoothness weight is always checked. The data and gradient weights
  // are checked only if their term is on.
  if (weights != nullptr) {
    const struct {
      bool used;
      const ImageF* image;
      const char* name;
    } maps[] = {{brightness, &weights->DataWeight, "data weight"},
                {gradient, &weights->GradientWeight, "gradient weight"},
                {true, &weights->SmoothWeight, "smoothness weight"}};
    for (const auto& map : maps) {
      if (map.used && !IsGridPicture(*map.image, w, h)) {
        Reject(kernel, std::string("the ") + map.name + " must be a " + SizeText(w, h));
        return KernelEntry::kRejected;
      }
    }
  }
  // Each listed field is checked whether or not it is also the written field.
  for (const FlowField* field : fields) {
    if (!IsGridPicture(field->U, w, h) || !IsGridPicture(field->V, w, h)) {
      Reject(kernel, "every flow field must be a pair of " + SizeText(w, h) + "s");
      return KernelEntry::kRejected;
    }
  }
  // A written field is rejected if its two components share a picture, or if either shares one
  // with any read-only field, as SharesWith reports it.
  if (written != nullptr) {
    if (written->U.SharesWith(written->V)) {
      Reject(kernel, "the two components of the written field share one picture");
      return KernelEntry::kRejected;
    }
    for (const FlowField* other : read_only) {
      if (written->U.SharesWith(other->U) || written->U.SharesWith(other->V) ||
          written->V.SharesWith(other->U) || written->V.SharesWith(other->V)) {
        Reject(kernel, "the written field shares a picture with an input field");
        return KernelEntry::kRejected;
      }
    }
  }
  *width = w;
  *height = h;
  return KernelEntry::kRun;
}
