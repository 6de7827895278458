#include "variational/point_solve.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/interaction.h"

namespace {

// Smallest pivot magnitude the guards let through (the float constant 0.01f).
constexpr float kMinPivot = 0.01f;
// Over-relaxation factor and factor minus one: the floats 1.98f and 0.98f widened to double, kept
// as two separate constants.
constexpr double kOmega = static_cast<double>(1.98f);
constexpr double kOmegaMinusOne = static_cast<double>(0.98f);

// Squared robustness epsilon: rounded to float first, squared in double.
double SquaredEpsilon(double eps) {
  const double eps_float = static_cast<float>(eps);
  return eps_float * eps_float;
}

// Q of one tensor at (du, dv), rounded to float and clamped at 0 (NaN passes).
//   Q = J11 du^2 + J22 dv^2 + J33 + 2 (J13 du + J23 dv + J12 du dv)
inline float QuadraticForm(const float* const rows[6], int x, double du, double dv) {
  const double j11 = rows[kJ11][x];
  const double j12 = rows[kJ12][x];
  const double j22 = rows[kJ22][x];
  const double j13 = rows[kJ13][x];
  const double j23 = rows[kJ23][x];
  const double j33 = rows[kJ33][x];
  float q = static_cast<float>(j11 * du * du + j22 * dv * dv + j33 +
                               2.0 * (j13 * du + j23 * dv + j12 * du * dv));
  if (q < 0.0f) q = 0.0f;
  return q;
}

// psi' = w / sqrt(Q + eps^2) with the float roundings s, r, p and psi'.
inline float RobustWeight(float q, double eps2, double w) {
  const float s = static_cast<float>(q + eps2);
  const float r = SqrtAsFloat(s);
  const float p = ReciprocalAsFloat(r);
  return static_cast<float>(p * w);
}

// Adds psi' * J of one tensor to the five sums.
inline void AddTensor(const float* const rows[6], int x, float psi, PointSystem* sums) {
  const double p = psi;
  sums->A11 = static_cast<float>(sums->A11 + p * rows[kJ11][x]);
  sums->A12 = static_cast<float>(sums->A12 + p * rows[kJ12][x]);
  sums->A22 = static_cast<float>(sums->A22 + p * rows[kJ22][x]);
  sums->B1 = static_cast<float>(sums->B1 - p * rows[kJ13][x]);
  sums->B2 = static_cast<float>(sums->B2 - p * rows[kJ23][x]);
}

inline float AddScaled(float out, float factor, float sum) {
  return static_cast<float>(out + static_cast<double>(factor) * sum);
}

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

PlaneView::PlaneView(const ImageF& image) {
  if (image.Empty() || image.Mat().empty()) return;
  data_ = image.Row(0);
  stride_ = static_cast<std::ptrdiff_t>(image.Mat().step1());
}

DataTermRows::DataTermRows(const DataTermRecord& record, const SolverParams& params,
                           const WeightTriple* weights)
    : params_(params),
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
  if (weights != nullptr) {
    if (channels_ > 0) data_weight_ = PlaneView(weights->DataWeight);
    if (gradient_on_) gradient_weight_ = PlaneView(weights->GradientWeight);
  }
}

void DataTermRows::BindRow(int y) {
  for (int k = 0; k < channels_; ++k)
    for (int e = 0; e < 6; ++e) brightness_row_[k][e] = brightness_[k][e].Row(y);
  if (gradient_on_)
    for (int c = 0; c < 2; ++c)
      for (int e = 0; e < 6; ++e) gradient_row_[c][e] = gradient_[c][e].Row(y);
  data_weight_row_ = data_weight_.Bound() ? data_weight_.Row(y) : nullptr;
  gradient_weight_row_ = gradient_weight_.Bound() ? gradient_weight_.Row(y) : nullptr;
}

template <DataTermForm F>
void DataTermRows::Accumulate(int x, float du, float dv, PointSystem* system) const {
  if (F == DataTermForm::kBlended) {
    // Brightness and gradient sums apart, with the sums of the unsmoothed residuals sqrt(Q).
    PointSystem bright;
    PointSystem grad;
    float residual_bright = 0.0f;
    float residual_grad = 0.0f;
    for (int k = 0; k < channels_; ++k) {
      const float q = QuadraticForm(brightness_row_[k], x, du, dv);
      residual_bright = static_cast<float>(residual_bright + SqrtAsFloat(q));
      AddTensor(brightness_row_[k], x, RobustWeight(q, eps_data2_, params_.DataWeight), &bright);
    }
    if (gradient_on_) {
      for (int c = 0; c < 2; ++c) {
        const float q = QuadraticForm(gradient_row_[c], x, du, dv);
        residual_grad = static_cast<float>(residual_grad + SqrtAsFloat(q));
        AddTensor(gradient_row_[c], x, RobustWeight(q, eps_gradient2_, params_.GradientWeight),
                  &grad);
      }
    }
    // fb + fg = 2: the term with the larger total residual hands weight to the other.
    const float e = static_cast<float>(
        std::exp((static_cast<double>(residual_bright) - residual_grad) * params_.BlendBeta));
    const float fb = static_cast<float>(2.0 / (e + 1.0));
    const float fg = static_cast<float>(2.0 / (1.0 / e + 1.0));
    system->A11 = AddScaled(AddScaled(system->A11, fb, bright.A11), fg, grad.A11);
    system->A12 = AddScaled(AddScaled(system->A12, fb, bright.A12), fg, grad.A12);
    system->A22 = AddScaled(AddScaled(system->A22, fb, bright.A22), fg, grad.A22);
    system->B1 = AddScaled(AddScaled(system->B1, fb, bright.B1), fg, grad.B1);
    system->B2 = AddScaled(AddScaled(system->B2, fb, bright.B2), fg, grad.B2);
    return;
  }
  for (int k = 0; k < channels_; ++k) {
    const double w = F == DataTermForm::kPerPixel ? data_weight_row_[x] : params_.DataWeight;
    const float q = QuadraticForm(brightness_row_[k], x, du, dv);
    AddTensor(brightness_row_[k], x, RobustWeight(q, eps_data2_, w), system);
  }
  if (gradient_on_) {
    const double w =
        F == DataTermForm::kPerPixel ? gradient_weight_row_[x] : params_.GradientWeight;
    for (int c = 0; c < 2; ++c) {
      const float q = QuadraticForm(gradient_row_[c], x, du, dv);
      AddTensor(gradient_row_[c], x, RobustWeight(q, eps_gradient2_, w), system);
    }
  }
}

template void DataTermRows::Accumulate<DataTermForm::kPerPixel>(int, float, float,
                                                                PointSystem*) const;
template void DataTermRows::Accumulate<DataTermForm::kScalar>(int, float, float,
                                                              PointSystem*) const;
template void DataTermRows::Accumulate<DataTermForm::kBlended>(int, float, float,
                                                               PointSystem*) const;

void AccumulateDataTermsAt(const DataTermRecord& record, const SolverParams& params,
                           const WeightTriple& weights, int x, int y, float du, float dv,
                           PointSystem* system) {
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
  return params.BlendBeta > 0.0 || std::isnan(params.BlendBeta);
}

FlowValue ApplyPointSystem(const PointSystem& system, float du, float dv) {
  FlowValue out;
  out.u = static_cast<float>(static_cast<double>(system.A11) * du +
                             static_cast<double>(system.A12) * dv - system.B1);
  out.v = static_cast<float>(static_cast<double>(system.A12) * du +
                             static_cast<double>(system.A22) * dv - system.B2);
  return out;
}

bool GuardPivot(DeterminantGuard guard, float* pivot) {
  float x = *pivot;
  switch (guard) {
    case DeterminantGuard::ZeroToPositive:
      if (std::fabs(x) < kMinPivot) x = x >= 0.0f ? kMinPivot : -kMinPivot;
      break;
    case DeterminantGuard::ZeroToNegative:
      if (std::fabs(x) < kMinPivot) x = x > 0.0f ? kMinPivot : -kMinPivot;
      break;
    case DeterminantGuard::SkipZero:
      if (x == 0.0f || std::isnan(x)) return false;
      if (std::fabs(x) < kMinPivot) x = x > 0.0f ? kMinPivot : -kMinPivot;
      break;
  }
  *pivot = x;
  return true;
}

void SolvePointAt(const PointSystem& s, DeterminantGuard guard, AxisMode axis, PointUpdate update,
                  float* du, float* dv) {
  if (axis >= kAxisNoUpdate) return;
  if (axis == kAxisHorizontal) {
    float pivot = s.A11;
    if (!GuardPivot(guard, &pivot)) return;
    *du = static_cast<float>(static_cast<double>(s.B1) / pivot);
    *dv = 0.0f;
    return;
  }
  if (axis == kAxisVertical) {
    float pivot = s.A22;
    if (!GuardPivot(guard, &pivot)) return;
    *du = 0.0f;
    *dv = static_cast<float>(static_cast<double>(s.B2) / pivot);
    return;
  }
  // Negated determinant, so that du = (A12 B2 - A22 B1) / det.
  float det =
      static_cast<float>(static_cast<double>(s.A12) * s.A12 - static_cast<double>(s.A11) * s.A22);
  if (!GuardPivot(guard, &det)) return;
  const double num_u = static_cast<double>(s.A12) * s.B2 - static_cast<double>(s.A22) * s.B1;
  const double num_v = static_cast<double>(s.A12) * s.B1 - static_cast<double>(s.A11) * s.B2;
  if (update == PointUpdate::kPlain) {
    *du = static_cast<float>(num_u / det);
    *dv = static_cast<float>(num_v / det);
  } else {
    const double du_old = *du;
    const double dv_old = *dv;
    *du = static_cast<float>(kOmega * num_u / det - kOmegaMinusOne * du_old);
    *dv = static_cast<float>(kOmega * num_v / det - kOmegaMinusOne * dv_old);
  }
}

void SolvePointSystem(const PointSystem& system, DeterminantGuard guard, AxisMode axis,
                      PointUpdate update, const FlowField& increment, int x, int y) {
  SolvePointAt(system, guard, axis, update, increment.U.PixelPtr(x, y), increment.V.PixelPtr(x, y));
}

void ReportNanIncrement(int x, int y, bool with_coordinates) {
  std::fputs("###########################################\n", stdout);
  if (with_coordinates) std::printf("xy%d %d\n", x, y);
  std::fflush(stdout);
  OperatorPause();
}

bool TrapNanIncrement(const FlowField& increment, int x, int y, bool with_coordinates) {
  const float du = increment.U.PixelAt(x, y);
  if (du >= 0.0f || du < 0.0f) return false;
  ReportNanIncrement(x, y, with_coordinates);
  return true;
}

KernelEntry CheckKernelEntry(const char* kernel, const DataTermRecord& record,
                             const SolverParams& params, const WeightTriple* weights, bool steering,
                             std::initializer_list<const FlowField*> fields,
                             const FlowField* written,
                             std::initializer_list<const FlowField*> read_only, int min_side,
                             int* width, int* height) {
  const bool brightness = params.BrightnessOn != 0;
  const bool gradient = params.GradientOn != 0;
  if (!brightness && !gradient) return KernelEntry::kNothingToDo;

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
  if (gradient)
    for (int slot = kSlotGradJ11; slot < kSlotStructXX; ++slot)
      if (!check_slot(slot)) return KernelEntry::kRejected;
  if (steering)
    for (int slot = kSlotStructXX; slot < kSlotCount; ++slot)
      if (!check_slot(slot)) return KernelEntry::kRejected;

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
  for (const FlowField* field : fields) {
    if (!IsGridPicture(field->U, w, h) || !IsGridPicture(field->V, w, h)) {
      Reject(kernel, "every flow field must be a pair of " + SizeText(w, h) + "s");
      return KernelEntry::kRejected;
    }
  }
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
