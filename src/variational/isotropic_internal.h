// Pieces of the isotropic kernels shared by the kernels the program runs (isotropic.cpp) and the
// variants beside them (isotropic_variants.cpp). Internal to the variational folder: include it
// from nowhere else. Conventions as in isotropic.h.
#pragma once

#include <cmath>
#include <vector>

#include "foundation/image.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

namespace variational_internal {

// Half-difference ((a + da)(hi) - (a + da)(lo)) * 0.5, rounded to float.
inline float HalfDifference(double a_hi, double da_hi, double a_lo, double da_lo) {
  return static_cast<float>(((a_hi + da_hi) - (a_lo + da_lo)) * 0.5);
}

// Row pointers of one grid row r: flow and increment of row r and of its clamped neighbour rows
// (what S(x, r) reads), and psi of row r when cached.
struct GridRow {
  const float *u, *v, *du, *dv;
  const float *u_lo, *v_lo, *du_lo, *dv_lo;  // row max(r - 1, 0)
  const float *u_hi, *v_hi, *du_hi, *dv_hi;  // row min(r + 1, H - 1)
  const float* psi;
};

inline GridRow RowAt(const PlaneView& u, const PlaneView& v, const PlaneView& du,
                     const PlaneView& dv, int height, int r) {
  const int lo = r > 0 ? r - 1 : r;
  const int hi = r < height - 1 ? r + 1 : r;
  return {u.Row(r),   v.Row(r),  du.Row(r), dv.Row(r),  u.Row(lo),  v.Row(lo), du.Row(lo),
          dv.Row(lo), u.Row(hi), v.Row(hi), du.Row(hi), dv.Row(hi), nullptr};
}

// S at column x of `row` in a grid `width` wide.
[[gnu::always_inline]] inline float SmoothnessOnRow(const GridRow& row, int width, int x) {
  const int xl = x > 0 ? x - 1 : x;
  const int xr = x < width - 1 ? x + 1 : x;
  const float ux = HalfDifference(row.u[xr], row.du[xr], row.u[xl], row.du[xl]);
  const float vx = HalfDifference(row.v[xr], row.dv[xr], row.v[xl], row.dv[xl]);
  const float uy = HalfDifference(row.u_hi[x], row.du_hi[x], row.u_lo[x], row.du_lo[x]);
  const float vy = HalfDifference(row.v_hi[x], row.dv_hi[x], row.v_lo[x], row.dv_lo[x]);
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

  // Evaluates psi at every pixel once, for BuildAt with kCachedPsi (operators only: the increment
  // must not change afterwards).
  void CacheDiffusivity() {
    psi_cache_.assign(static_cast<size_t>(width_) * height_, 0.0f);
    ForEachRowBand(width_, height_, [&](int y_begin, int y_end) {
      for (int y = y_begin; y < y_end; ++y) {
        const GridRow row = RowAt(u_, v_, du_, dv_, height_, y);
        float* psi = psi_cache_.data() + static_cast<size_t>(y) * width_;
        for (int x = 0; x < width_; ++x) psi[x] = DiffusivityAt<false>(row, x);
      }
    });
  }

  // Binds row y and its clamped neighbour rows.
  void BindRow(int y) {
    data_.BindRow(y);
    rhs_u_row_ = rhs_u_.Bound() ? rhs_u_.Row(y) : nullptr;
    rhs_v_row_ = rhs_v_.Bound() ? rhs_v_.Row(y) : nullptr;
    smooth_weight_row_ = smooth_weight_.Bound() ? smooth_weight_.Row(y) : nullptr;
    const int rows[3] = {y > 0 ? y - 1 : y, y, y < height_ - 1 ? y + 1 : y};
    for (int k = 0; k < 3; ++k) {
      rows_[k] = RowAt(u_, v_, du_, dv_, height_, rows[k]);
      if (!psi_cache_.empty())
        rows_[k].psi = psi_cache_.data() + static_cast<size_t>(rows[k]) * width_;
    }
  }

  // The system of (x, y) of the bound row from the current increment: data terms, right side
  // (relaxations), then the four neighbours left, right, above, below.
  template <IsotropicVariant V, bool kCachedPsi>
  PointSystem BuildAt(int x, int y) const {
    PointSystem system;
    const GridRow& centre = rows_[1];
    const float du = centre.du[x];
    const float dv = centre.dv[x];
    data_.Accumulate<FormOf(V)>(x, du, dv, &system);
    if (rhs_u_row_ != nullptr) {
      system.B1 = static_cast<float>(system.B1 + static_cast<double>(rhs_u_row_[x]));
      system.B2 = static_cast<float>(system.B2 + static_cast<double>(rhs_v_row_[x]));
    }
    const float psi_c = DiffusivityAt<kCachedPsi>(centre, x);
    const double uc = centre.u[x];
    const double vc = centre.v[x];

    auto couple = [&](const GridRow& row, int tx, float c) {
      system.A11 = static_cast<float>(system.A11 + static_cast<double>(c));
      system.A22 = static_cast<float>(system.A22 + static_cast<double>(c));
      system.B1 =
          static_cast<float>(system.B1 + c * ((static_cast<double>(row.u[tx]) + row.du[tx]) - uc));
      system.B2 =
          static_cast<float>(system.B2 + c * ((static_cast<double>(row.v[tx]) + row.dv[tx]) - vc));
    };
    // Neighbours left, right, above, below: row (0 above, 1 this row, 2 below) and column.
    const GridRow* neighbour_row[4] = {&rows_[1], &rows_[1], &rows_[0], &rows_[2]};
    if (UsesWeightTriple(V)) {
      // Clamped index; SW of the centre pixel for all four neighbours.
      const double sw = smooth_weight_row_[x];
      const int neighbour_x[4] = {x > 0 ? x - 1 : x, x < width_ - 1 ? x + 1 : x, x, x};
      for (int n = 0; n < 4; ++n) {
        const double f = n < 2 ? fx_ : fy_;
        const float psi_t = DiffusivityAt<kCachedPsi>(*neighbour_row[n], neighbour_x[n]);
        couple(*neighbour_row[n], neighbour_x[n],
               static_cast<float>(sw * f * (static_cast<double>(psi_t) + psi_c)));
      }
    } else {
      // A neighbour outside the grid is not evaluated: c = f (2 psi_c), and the coupling term
      // reduces to c du(x, y).
      const int neighbour_x[4] = {x - 1, x + 1, x, x};
      const bool inside[4] = {x > 0, x<width_ - 1, y> 0, y < height_ - 1};
      for (int n = 0; n < 4; ++n) {
        const double f = n < 2 ? fx_ : fy_;
        if (inside[n]) {
          const float psi_t = DiffusivityAt<kCachedPsi>(*neighbour_row[n], neighbour_x[n]);
          couple(*neighbour_row[n], neighbour_x[n],
                 static_cast<float>(f * (static_cast<double>(psi_c) + psi_t)));
        } else {
          const float c = static_cast<float>(f * (2.0 * psi_c));
          system.A11 = static_cast<float>(system.A11 + static_cast<double>(c));
          system.A22 = static_cast<float>(system.A22 + static_cast<double>(c));
          system.B1 = static_cast<float>(system.B1 + static_cast<double>(c) * du);
          system.B2 = static_cast<float>(system.B2 + static_cast<double>(c) * dv);
        }
      }
    }
    return system;
  }

 private:
  // Evaluated five times per relaxed pixel: compiled in place.
  template <bool kCachedPsi>
  [[gnu::always_inline]] float DiffusivityAt(const GridRow& row, int x) const {
    if (kCachedPsi) return row.psi[x];
    return SmoothnessDiffusivity(SmoothnessOnRow(row, width_, x), eps_smooth2_);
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
  std::vector<float> psi_cache_;  // W x H, row-major, filled by CacheDiffusivity
  GridRow rows_[3] = {};          // rows max(y - 1, 0), y, min(y + 1, H - 1) of the bound row y
  const float* rhs_u_row_ = nullptr;
  const float* rhs_v_row_ = nullptr;
  const float* smooth_weight_row_ = nullptr;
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
  // A pixel's system reads two columns to either side (psi of its left and right neighbours) and
  // two rows up and down: threads sweep as a row pipeline, which keeps the lexicographic result.
  constexpr int kStencilReach = 2;
  for (int sweep = 0; sweep < kSettings.sweeps; ++sweep) {
    RunRowPipeline(width, height, kStencilReach, kernel,
                   [&](IsotropicKernel& worker, int y, int begin, int end) {
                     if (begin == 0) worker.BindRow(y);
                     float* du_row = increment.U.Row(y);
                     float* dv_row = increment.V.Row(y);
                     for (int x = begin; x < end; ++x) {
                       const PointSystem system = worker.BuildAt<V, /*kCachedPsi=*/false>(x, y);
                       SolvePointAs<kSettings.guard, kSettings.update>(system, axis, &du_row[x],
                                                                       &dv_row[x]);
                       TrapNanAt(du_row[x], x, y, /*with_coordinates=*/false);
                     }
                   });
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
  // The operators only read the increment, so psi of a pixel is the same at each of its uses.
  kernel.CacheDiffusivity();
  ApplyPointSystemsByRows<V, true>(kernel, width, height, increment, out);
}

}  // namespace variational_internal
