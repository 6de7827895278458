#include "variational/isotropic.h"

#include <cmath>

namespace {

// Half-difference ((a + da)(hi) - (a + da)(lo)) * 0.5, rounded to float.
inline float HalfDifference(double a_hi, double da_hi, double a_lo, double da_lo) {
  return static_cast<float>(((a_hi + da_hi) - (a_lo + da_lo)) * 0.5);
}

inline float SmoothnessOnViews(const PlaneView& u, const PlaneView& v, const PlaneView& du,
                               const PlaneView& dv, int width, int height, int x, int y) {
  const int xl = x > 0 ? x - 1 : x;
  const int xr = x < width - 1 ? x + 1 : x;
  const int ya = y > 0 ? y - 1 : y;
  const int yb = y < height - 1 ? y + 1 : y;
  const float ux = HalfDifference(u(xr, y), du(xr, y), u(xl, y), du(xl, y));
  const float vx = HalfDifference(v(xr, y), dv(xr, y), v(xl, y), dv(xl, y));
  const float uy = HalfDifference(u(x, yb), du(x, yb), u(x, ya), du(x, ya));
  const float vy = HalfDifference(v(x, yb), dv(x, yb), v(x, ya), dv(x, ya));
  // S = Ux^2 + Vx^2 + Uy^2 + Vy^2 in float, in this order.
  float s = ux * ux;
  s = s + vx * vx;
  s = s + uy * uy;
  s = s + vy * vy;
  return s;
}

enum class IsotropicVariant { kMain, kSor, kBlended, kScalarWeights };

constexpr bool UsesWeightTriple(IsotropicVariant v) {
  return v == IsotropicVariant::kMain || v == IsotropicVariant::kSor;
}

constexpr DataTermForm FormOf(IsotropicVariant v) {
  return UsesWeightTriple(v)               ? DataTermForm::kPerPixel
         : v == IsotropicVariant::kBlended ? DataTermForm::kBlended
                                           : DataTermForm::kScalar;
}

// The per-call state of one isotropic kernel.
class IsotropicKernel {
 public:
  IsotropicKernel(const DataTermRecord& record, const SolverParams& params,
                  const WeightTriple* weights, const FlowField& flow, const FlowField& increment,
                  const FlowField* rhs, int width, int height)
      : data_(record, params, weights),
        width_(width),
        height_(height),
        u_(flow.U),
        v_(flow.V),
        du_(increment.U),
        dv_(increment.V) {
    const double eps_smooth = static_cast<float>(params.EpsSmooth);
    eps_smooth2_ = eps_smooth * eps_smooth;
    const double sw = weights != nullptr ? 1.0 : params.SmoothWeight;
    fx_ = static_cast<float>(sw / (2.0 * record.Hx * record.Hx));
    fy_ = static_cast<float>(sw / (2.0 * record.Hy * record.Hy));
    if (weights != nullptr) smooth_weight_ = PlaneView(weights->SmoothWeight);
    if (rhs != nullptr) {
      rhs_u_ = PlaneView(rhs->U);
      rhs_v_ = PlaneView(rhs->V);
    }
  }

  void BindRow(int y) { data_.BindRow(y); }

  // The system of (x, y) from the current increment: data terms, right side (relaxations),
  // then the four neighbours left, right, above, below.
  template <IsotropicVariant V>
  void BuildAt(int x, int y, PointSystem* system) const {
    const float du = du_(x, y);
    const float dv = dv_(x, y);
    data_.Accumulate<FormOf(V)>(x, du, dv, system);
    if (rhs_u_.Bound()) {
      system->B1 = static_cast<float>(system->B1 + static_cast<double>(rhs_u_(x, y)));
      system->B2 = static_cast<float>(system->B2 + static_cast<double>(rhs_v_(x, y)));
    }
    const float psi_c = DiffusivityAt(x, y);
    const double uc = u_(x, y);
    const double vc = v_(x, y);

    auto couple = [&](int tx, int ty, float c) {
      system->A11 = static_cast<float>(system->A11 + static_cast<double>(c));
      system->A22 = static_cast<float>(system->A22 + static_cast<double>(c));
      system->B1 = static_cast<float>(system->B1 +
                                      c * ((static_cast<double>(u_(tx, ty)) + du_(tx, ty)) - uc));
      system->B2 = static_cast<float>(system->B2 +
                                      c * ((static_cast<double>(v_(tx, ty)) + dv_(tx, ty)) - vc));
    };
    const int neighbour_x[4] = {x - 1, x + 1, x, x};
    const int neighbour_y[4] = {y, y, y - 1, y + 1};
    if (UsesWeightTriple(V)) {
      // Clamped index; SW of the centre pixel for all four neighbours.
      const double sw = smooth_weight_(x, y);
      for (int n = 0; n < 4; ++n) {
        const int tx = Clamp(neighbour_x[n], width_);
        const int ty = Clamp(neighbour_y[n], height_);
        const double f = n < 2 ? fx_ : fy_;
        const float psi_t = DiffusivityAt(tx, ty);
        couple(tx, ty, static_cast<float>(sw * f * (static_cast<double>(psi_t) + psi_c)));
      }
    } else {
      // A neighbour outside the grid is not evaluated: c = f (2 psi_c), and the coupling term
      // reduces to c du(x, y).
      for (int n = 0; n < 4; ++n) {
        const int tx = neighbour_x[n];
        const int ty = neighbour_y[n];
        const double f = n < 2 ? fx_ : fy_;
        if (tx >= 0 && tx < width_ && ty >= 0 && ty < height_) {
          const float psi_t = DiffusivityAt(tx, ty);
          couple(tx, ty, static_cast<float>(f * (static_cast<double>(psi_c) + psi_t)));
        } else {
          const float c = static_cast<float>(f * (2.0 * psi_c));
          system->A11 = static_cast<float>(system->A11 + static_cast<double>(c));
          system->A22 = static_cast<float>(system->A22 + static_cast<double>(c));
          system->B1 = static_cast<float>(system->B1 + static_cast<double>(c) * du);
          system->B2 = static_cast<float>(system->B2 + static_cast<double>(c) * dv);
        }
      }
    }
  }

 private:
  static int Clamp(int i, int n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

  float DiffusivityAt(int x, int y) const {
    return SmoothnessDiffusivity(SmoothnessOnViews(u_, v_, du_, dv_, width_, height_, x, y),
                                 eps_smooth2_);
  }

  DataTermRows data_;
  int width_;
  int height_;
  double eps_smooth2_ = 0.0;
  float fx_ = 0.0f;
  float fy_ = 0.0f;
  PlaneView u_, v_, du_, dv_;
  PlaneView rhs_u_, rhs_v_;
  PlaneView smooth_weight_;
};

struct RelaxationSettings {
  int sweeps;
  DeterminantGuard guard;
  PointUpdate update;
};

constexpr RelaxationSettings SettingsOf(IsotropicVariant v) {
  return v == IsotropicVariant::kMain
             ? RelaxationSettings{1, DeterminantGuard::ZeroToPositive, PointUpdate::kPlain}
         : v == IsotropicVariant::kSor
             ? RelaxationSettings{2, DeterminantGuard::ZeroToPositive, PointUpdate::kOverRelaxed}
             : RelaxationSettings{2, DeterminantGuard::ZeroToNegative, PointUpdate::kPlain};
}

template <IsotropicVariant V>
void Relax(const char* name, const DataTermRecord& record, const SolverParams& params,
           const WeightTriple* weights, const FlowField& flow, FlowField& increment,
           const FlowField& rhs, AxisMode axis) {
  int width = 0, height = 0;
  if (CheckKernelEntry(name, record, params, weights, /*steering=*/false, {&flow, &increment, &rhs},
                       &increment, {&flow, &rhs}, 1, &width, &height) != KernelEntry::kRun)
    return;
  IsotropicKernel kernel(record, params, weights, flow, increment, &rhs, width, height);
  constexpr RelaxationSettings kSettings = SettingsOf(V);
  for (int sweep = 0; sweep < kSettings.sweeps; ++sweep) {
    for (int y = 0; y < height; ++y) {
      kernel.BindRow(y);
      float* du_row = increment.U.Row(y);
      float* dv_row = increment.V.Row(y);
      for (int x = 0; x < width; ++x) {
        PointSystem system;
        kernel.BuildAt<V>(x, y, &system);
        SolvePointAt(system, kSettings.guard, axis, kSettings.update, &du_row[x], &dv_row[x]);
        TrapNanAt(du_row[x], x, y, /*with_coordinates=*/false);
      }
    }
  }
}

template <IsotropicVariant V>
void Apply(const char* name, const DataTermRecord& record, const SolverParams& params,
           const WeightTriple* weights, const FlowField& flow, const FlowField& increment,
           FlowField& out) {
  int width = 0, height = 0;
  if (CheckKernelEntry(name, record, params, weights, /*steering=*/false, {&flow, &increment, &out},
                       &out, {&flow, &increment}, 1, &width, &height) != KernelEntry::kRun)
    return;
  IsotropicKernel kernel(record, params, weights, flow, increment, nullptr, width, height);
  ApplyPointSystemsByRows<V>(kernel, width, height, increment, out);
}

}  // namespace

float ComputeIsotropicSmoothnessAt(const ImageF& u, const ImageF& v, const ImageF& du,
                                   const ImageF& dv, int x, int y) {
  return SmoothnessOnViews(PlaneView(u), PlaneView(v), PlaneView(du), PlaneView(dv), u.Width(),
                           u.Height(), x, y);
}

void RelaxIsotropic(const DataTermRecord& record, const SolverParams& params,
                    const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                    const FlowField& rhs) {
  Relax<IsotropicVariant::kMain>("RelaxIsotropic", record, params, &weights, flow, increment, rhs,
                                 kAxisCoupled);
}

void ApplyOperatorIsotropic(const DataTermRecord& record, const SolverParams& params,
                            const WeightTriple& weights, const FlowField& flow,
                            const FlowField& increment, FlowField& out) {
  Apply<IsotropicVariant::kMain>("ApplyOperatorIsotropic", record, params, &weights, flow,
                                 increment, out);
}

void RelaxIsotropicSor(const DataTermRecord& record, const SolverParams& params,
                       const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                       const FlowField& rhs) {
  Relax<IsotropicVariant::kSor>("RelaxIsotropicSor", record, params, &weights, flow, increment, rhs,
                                kAxisCoupled);
}

void RelaxIsotropicBlended(const DataTermRecord& record, const SolverParams& params,
                           const FlowField& flow, FlowField& increment, const FlowField& rhs,
                           AxisMode axis) {
  Relax<IsotropicVariant::kBlended>("RelaxIsotropicBlended", record, params, nullptr, flow,
                                    increment, rhs, axis);
}

void RelaxIsotropicScalarWeights(const DataTermRecord& record, const SolverParams& params,
                                 const FlowField& flow, FlowField& increment, const FlowField& rhs,
                                 AxisMode axis) {
  Relax<IsotropicVariant::kScalarWeights>("RelaxIsotropicScalarWeights", record, params, nullptr,
                                          flow, increment, rhs, axis);
}

void ApplyOperatorIsotropicBlended(const DataTermRecord& record, const SolverParams& params,
                                   const FlowField& flow, const FlowField& increment,
                                   FlowField& out) {
  Apply<IsotropicVariant::kBlended>("ApplyOperatorIsotropicBlended", record, params, nullptr, flow,
                                    increment, out);
}

void ApplyOperatorIsotropicScalarWeights(const DataTermRecord& record, const SolverParams& params,
                                         const FlowField& flow, const FlowField& increment,
                                         FlowField& out) {
  Apply<IsotropicVariant::kScalarWeights>("ApplyOperatorIsotropicScalarWeights", record, params,
                                          nullptr, flow, increment, out);
}
