#include "variational/anisotropic_operator.h"

#include <algorithm>
#include <cmath>

#include "variational/anisotropic_operator_internal.h"

using variational_internal::RunOperator;

namespace {

using GridRow = AnisotropicSystemBuilder::GridRow;
using variational_internal::AnisotropicSmoothnessOf;
using variational_internal::HalfDifferenceOf;

// Lanes of a lane type: 1 for double, 4 for Pd4.
template <typename D>
constexpr int kLaneCount = 1;
#if defined(__SSE2__)
template <>
constexpr int kLaneCount<Pd4> = 4;
#endif

// Lane i of D: (rows[i]->*field)[columns[i]] widened to double.
template <typename D>
[[gnu::always_inline]] inline D LanesAt(const GridRow* const* rows, const float* GridRow::*field,
                                        const int* columns) {
  if constexpr (kLaneCount<D> == 1) {
    return (rows[0]->*field)[columns[0]];
  } else {
    return D::Widen((rows[0]->*field)[columns[0]], (rows[1]->*field)[columns[1]],
                    (rows[2]->*field)[columns[2]], (rows[3]->*field)[columns[3]]);
  }
}

// S at column xs[i] of row *rows[i] of a width x height grid, lane i of D.
template <typename D>
[[gnu::always_inline]] inline D SmoothnessOnRows(const GridRow* const* rows, const int* xs,
                                                 int width, int height) {
  constexpr int kLanes = kLaneCount<D>;
  D ux(0.0), vx(0.0), uy(0.0), vy(0.0);
  if (width > 1) {
    int lo[kLanes], hi[kLanes];
    for (int i = 0; i < kLanes; ++i) {
      lo[i] = xs[i] > 0 ? xs[i] - 1 : xs[i];
      hi[i] = xs[i] < width - 1 ? xs[i] + 1 : xs[i];
    }
    ux = HalfDifferenceOf(LanesAt<D>(rows, &GridRow::u, hi), LanesAt<D>(rows, &GridRow::du, hi),
                          LanesAt<D>(rows, &GridRow::u, lo), LanesAt<D>(rows, &GridRow::du, lo));
    vx = HalfDifferenceOf(LanesAt<D>(rows, &GridRow::v, hi), LanesAt<D>(rows, &GridRow::dv, hi),
                          LanesAt<D>(rows, &GridRow::v, lo), LanesAt<D>(rows, &GridRow::dv, lo));
  }
  if (height > 1) {
    uy = HalfDifferenceOf(
        LanesAt<D>(rows, &GridRow::u_hi, xs), LanesAt<D>(rows, &GridRow::du_hi, xs),
        LanesAt<D>(rows, &GridRow::u_lo, xs), LanesAt<D>(rows, &GridRow::du_lo, xs));
    vy = HalfDifferenceOf(
        LanesAt<D>(rows, &GridRow::v_hi, xs), LanesAt<D>(rows, &GridRow::dv_hi, xs),
        LanesAt<D>(rows, &GridRow::v_lo, xs), LanesAt<D>(rows, &GridRow::dv_lo, xs));
  }
  return AnisotropicSmoothnessOf(LanesAt<D>(rows, &GridRow::ixx, xs),
                                 LanesAt<D>(rows, &GridRow::iyy, xs),
                                 LanesAt<D>(rows, &GridRow::ixy, xs), ux, uy, vx, vy);
}

// S at column x of row `row` of a width x height grid.
[[gnu::always_inline]] inline float SmoothnessOnRow(const GridRow& row, int width, int height,
                                                    int x) {
  const GridRow* rows[1] = {&row};
  return static_cast<float>(SmoothnessOnRows<double>(rows, &x, width, height));
}

// The rows S(., r) reads, from row-step views of the flow, the increment and the structure
// tensor (the diffusion-tensor and psi pointers are left null).
GridRow SmoothnessRowsAt(const PlaneView& u, const PlaneView& v, const PlaneView& du,
                         const PlaneView& dv, const PlaneView& ixx, const PlaneView& iyy,
                         const PlaneView& ixy, int height, int r) {
  const int lo = r > 0 ? r - 1 : r;
  const int hi = r < height - 1 ? r + 1 : r;
  GridRow row = {};
  row.u = u.Row(r);
  row.v = v.Row(r);
  row.du = du.Row(r);
  row.dv = dv.Row(r);
  row.u_lo = u.Row(lo);
  row.v_lo = v.Row(lo);
  row.du_lo = du.Row(lo);
  row.dv_lo = dv.Row(lo);
  row.u_hi = u.Row(hi);
  row.v_hi = v.Row(hi);
  row.du_hi = du.Row(hi);
  row.dv_hi = dv.Row(hi);
  row.ixx = ixx.Row(r);
  row.iyy = iyy.Row(r);
  row.ixy = ixy.Row(r);
  return row;
}

inline void AddToDiagonal(PointSystem* system, float c) {
  system->A11 = static_cast<float>(system->A11 + static_cast<double>(c));
  system->A22 = static_cast<float>(system->A22 + static_cast<double>(c));
}

inline float AddProduct(float b, float c, double difference) {
  return static_cast<float>(b + static_cast<double>(c) * difference);
}

}  // namespace

namespace variational_internal {

// Shared body of the four operators: entry check, binding, data-term form resolved once.
void RunOperator(const char* name, AnisotropicStencil stencil, const DataTermRecord& record,
                 const SolverParams& params, const WeightTriple* weights, const FlowField& flow,
                 const FlowField& increment, FlowField& out) {
  const int min_side = stencil == AnisotropicStencil::kMain            ? 1
                       : stencil == AnisotropicStencil::kBlendedDirect ? 3
                                                                       : 2;
  int width = 0, height = 0;
  if (CheckKernelEntry(name, record, params, weights, /*steering=*/true, {&flow, &increment, &out},
                       &out, {&flow, &increment}, min_side, &width, &height) != KernelEntry::kRun)
    return;
  AnisotropicSystemBuilder builder(record, params, weights, flow, increment, nullptr,
                                   /*direct_divisor=*/2.0, stencil, width, height);
  // The operators only read the increment, so psi of a pixel is the same at each of its uses.
  builder.CacheDiffusivity();
  const bool blended = UsesBlendedDataTerms(params);
  switch (stencil) {
    case AnisotropicStencil::kMain:
      ApplyPointSystemsByRows<AnisotropicStencil::kMain, DataTermForm::kPerPixel, true>(
          builder, width, height, increment, out);
      break;
    case AnisotropicStencil::kAlt:
      ApplyPointSystemsByRows<AnisotropicStencil::kAlt, DataTermForm::kPerPixel, true>(
          builder, width, height, increment, out);
      break;
    case AnisotropicStencil::kBlended:
      if (blended)
        ApplyPointSystemsByRows<AnisotropicStencil::kBlended, DataTermForm::kBlended, true>(
            builder, width, height, increment, out);
      else
        ApplyPointSystemsByRows<AnisotropicStencil::kBlended, DataTermForm::kScalar, true>(
            builder, width, height, increment, out);
      break;
    case AnisotropicStencil::kBlendedDirect:
      if (blended)
        ApplyPointSystemsByRows<AnisotropicStencil::kBlendedDirect, DataTermForm::kBlended, true>(
            builder, width, height, increment, out);
      else
        ApplyPointSystemsByRows<AnisotropicStencil::kBlendedDirect, DataTermForm::kScalar, true>(
            builder, width, height, increment, out);
      break;
  }
}

}  // namespace variational_internal

float ComputeAnisotropicSmoothnessAt(const DataTermRecord& record, const ImageF& u, const ImageF& v,
                                     const ImageF& du, const ImageF& dv, int x, int y) {
  const GridRow row =
      SmoothnessRowsAt(PlaneView(u), PlaneView(v), PlaneView(du), PlaneView(dv),
                       PlaneView(record.Slot[kSlotStructXX]), PlaneView(record.Slot[kSlotStructYY]),
                       PlaneView(record.Slot[kSlotStructXY]), u.Height(), y);
  return SmoothnessOnRow(row, u.Width(), u.Height(), x);
}

AnisotropicSystemBuilder::AnisotropicSystemBuilder(
    const DataTermRecord& record, const SolverParams& params, const WeightTriple* weights,
    const FlowField& flow, const FlowField& increment, const FlowField* rhs, double direct_divisor,
    AnisotropicStencil stencil, int width, int height)
    : data_(record, params, weights),
      stencil_(stencil),
      width_(width),
      height_(height),
      u_(flow.U),
      v_(flow.V),
      du_(increment.U),
      dv_(increment.V),
      ixx_(record.Slot[kSlotStructXX]),
      iyy_(record.Slot[kSlotStructYY]),
      ixy_(record.Slot[kSlotStructXY]),
      d11_(record.Slot[kSlotDiffusion11]),
      d22_(record.Slot[kSlotDiffusion22]),
      d12x2_(record.Slot[kSlotDiffusion12x2]) {
  const double eps_smooth = static_cast<float>(params.EpsSmooth);
  eps_smooth2_ = eps_smooth * eps_smooth;
  // Per-pixel kernels multiply by SW(x, y) at the centre; the scalar ones fold SWs in here.
  const double sw = weights != nullptr ? 1.0 : params.SmoothWeight;
  if (weights != nullptr) smooth_weight_ = PlaneView(weights->SmoothWeight);
  fx_ = static_cast<float>(sw / (direct_divisor * record.Hx * record.Hx));
  fy_ = static_cast<float>(sw / (direct_divisor * record.Hy * record.Hy));
  fxy_ = static_cast<float>(sw / (2.0 * record.Hx * record.Hy));
  if (rhs != nullptr) {
    rhs_u_ = PlaneView(rhs->U);
    rhs_v_ = PlaneView(rhs->V);
  }
}

AnisotropicSystemBuilder::GridRow AnisotropicSystemBuilder::RowAt(int r) const {
  GridRow row = SmoothnessRowsAt(u_, v_, du_, dv_, ixx_, iyy_, ixy_, height_, r);
  row.d11 = d11_.Row(r);
  row.d22 = d22_.Row(r);
  row.d12x2 = d12x2_.Row(r);
  row.psi = psi_cache_.empty() ? nullptr : psi_cache_.data() + static_cast<size_t>(r) * width_;
  return row;
}

void AnisotropicSystemBuilder::CacheDiffusivity() {
  psi_cache_.assign(static_cast<size_t>(width_) * height_, 0.0f);
  ForEachRowBand(width_, height_, [&](int y_begin, int y_end) {
    for (int y = y_begin; y < y_end; ++y) {
      const GridRow row = SmoothnessRowsAt(u_, v_, du_, dv_, ixx_, iyy_, ixy_, height_, y);
      float* psi = psi_cache_.data() + static_cast<size_t>(y) * width_;
      int x = 0;
      for (; x + 4 <= width_; x += 4) {
        float psi4[4];
        DiffusivitiesAt<false>({&row, &row, &row, &row}, {x, x + 1, x + 2, x + 3}, psi4);
        std::copy(psi4, psi4 + 4, psi + x);
      }
      for (; x < width_; ++x) psi[x] = DiffusivityAt<false>(row, x);
    }
  });
}

void AnisotropicSystemBuilder::BindRow(int y) {
  data_.BindRow(y);
  rhs_u_row_ = rhs_u_.Bound() ? rhs_u_.Row(y) : nullptr;
  rhs_v_row_ = rhs_v_.Bound() ? rhs_v_.Row(y) : nullptr;
  smooth_weight_row_ = smooth_weight_.Bound() ? smooth_weight_.Row(y) : nullptr;
  rows_[2] = RowAt(y);
  if (stencil_ == AnisotropicStencil::kMain) {
    rows_[1] = RowAt(y > 0 ? y - 1 : y);
    rows_[3] = RowAt(y < height_ - 1 ? y + 1 : y);
  } else {
    rows_[1] = RowAt(MirrorY(y - 1));
    rows_[3] = RowAt(MirrorY(y + 1));
    if (stencil_ == AnisotropicStencil::kBlendedDirect) {
      rows_[0] = RowAt(MirrorY(y - 2));
      rows_[4] = RowAt(MirrorY(y + 2));
    }
  }
}

inline float AnisotropicSystemBuilder::SmoothnessAt(const GridRow& row, int x) const {
  return SmoothnessOnRow(row, width_, height_, x);
}

template <bool kCachedPsi>
inline float AnisotropicSystemBuilder::DiffusivityAt(const GridRow& row, int x) const {
  if (kCachedPsi) return row.psi[x];
  return SmoothnessDiffusivity(SmoothnessAt(row, x), eps_smooth2_);
}

template <bool kCachedPsi>
inline void AnisotropicSystemBuilder::DiffusivitiesAt(const GridRow* const (&rows)[4],
                                                      const int (&xs)[4], float (&psi)[4]) const {
#if defined(__SSE2__)
  if (!kCachedPsi) {
    SmoothnessDiffusivityOf(SmoothnessOnRows<Pd4>(rows, xs, width_, height_), Pd4(eps_smooth2_))
        .Store(psi);
    return;
  }
#endif
  for (int i = 0; i < 4; ++i) psi[i] = DiffusivityAt<kCachedPsi>(*rows[i], xs[i]);
}

template <AnisotropicStencil S, DataTermForm F, bool kCachedPsi>
PointSystem AnisotropicSystemBuilder::BuildAt(int x, int y) const {
  constexpr bool kPerPixelSmoothWeight =
      S == AnisotropicStencil::kMain || S == AnisotropicStencil::kAlt;
  // The system is summed in a local so that its running sums can stay in registers: the stores
  // of a caller's system could alias the float rows read here.
  PointSystem system;
  const GridRow& centre = rows_[2];
  const float du = centre.du[x];
  const float dv = centre.dv[x];
  data_.Accumulate<F>(x, du, dv, &system);
  if (rhs_u_row_ != nullptr) {
    system.B1 = static_cast<float>(system.B1 + static_cast<double>(rhs_u_row_[x]));
    system.B2 = static_cast<float>(system.B2 + static_cast<double>(rhs_v_row_[x]));
  }

  const double sw = kPerPixelSmoothWeight ? smooth_weight_row_[x] : 1.0;
  const double uc = centre.u[x];
  const double vc = centre.v[x];
  const float psi_c = DiffusivityAt<kCachedPsi>(centre, x);
  const double d11c = centre.d11[x];
  const double d22c = centre.d22[x];
  // D12 is half the stored doubled off-diagonal entry.
  const float d12c = static_cast<float>(0.5 * centre.d12x2[x]);

  // u + du (v + dv) at column n of a bound row, rounded to float.
  auto sum_u = [](const GridRow& row, int n) { return row.u[n] + row.du[n]; };
  auto sum_v = [](const GridRow& row, int n) { return row.v[n] + row.dv[n]; };
  // Direct coupling to neighbour n (column nx of `row`) with weight c:
  //   A11 += c, A22 += c, B1 += c ((u + du)(n) - u(x, y)), B2 likewise.
  auto couple = [&](const GridRow& row, int nx, float c) {
    AddToDiagonal(&system, c);
    system.B1 = AddProduct(system.B1, c, (static_cast<double>(row.u[nx]) + row.du[nx]) - uc);
    system.B2 = AddProduct(system.B2, c, (static_cast<double>(row.v[nx]) + row.dv[nx]) - vc);
  };
  // Mixed terms, from the eight neighbour samples U0..U7 (StepToNeighbour numbering) and the
  // weights of the half-grid points left, right, above, below:
  //   B += 0.25 (wR (U1 + U0 - U3 - U4) - wL (U0 + U7 - U5 - U4))   d/dx of D12 dU/dy
  //   B += 0.25 (wB (U1 + U2 - U7 - U6) - wA (U3 + U2 - U5 - U6))   d/dy of D12 dU/dx
  auto add_mixed = [&](const float(&s)[8], float wl, float wr, float wa, float wb, float* b) {
    *b = static_cast<float>(*b + 0.25 * (wr * (static_cast<double>(s[1]) + s[0] - s[3] - s[4]) -
                                         wl * (static_cast<double>(s[0]) + s[7] - s[5] - s[4])));
    *b = static_cast<float>(*b + 0.25 * (wb * (static_cast<double>(s[1]) + s[2] - s[7] - s[6]) -
                                         wa * (static_cast<double>(s[3]) + s[2] - s[5] - s[6])));
  };

  if (S == AnisotropicStencil::kMain) {
    // Clamped neighbours; diffusivity and tensor averaged onto the half-grid points:
    //   c = SW f (psi_n + psi_c) (D_n + D_c) / 2.
    const int xl = x > 0 ? x - 1 : x;
    const int xr = x < width_ - 1 ? x + 1 : x;
    const GridRow& above = rows_[1];  // row max(y - 1, 0)
    const GridRow& below = rows_[3];  // row min(y + 1, H - 1)
    // psi is a pure function of the increment, which does not change while one pixel's system
    // is built: one evaluation per position serves both the direct and the mixed weights.
    float psi4[4];
    DiffusivitiesAt<kCachedPsi>({&centre, &centre, &above, &below}, {xl, xr, x, x}, psi4);
    // Direct and mixed weights of the neighbours left, right, above, below, for one neighbour
    // (D = double) or all four side by side (D = Pd4):
    //   c = SW f (psi_n + psi_c) (D_n + D_c) / 2,  w = SW fxy (psi_n + psi_c) (D12_n + D12_c) / 2.
    auto direct = [&](auto f, auto psi_n, auto dn, auto dc) {
      using D = decltype(dn);
      return NarrowToFloat(D(sw) * f * (psi_n + D(psi_c)) * ((dn + dc) * D(0.5)));
    };
    auto mixed = [&](auto psi_n, auto d12x2_n) {
      using D = decltype(d12x2_n);
      const D d12n = RoundToFloat(D(0.5) * d12x2_n);
      return NarrowToFloat(D(0.5) * D(sw) * D(fxy_) * (psi_n + D(psi_c)) * (d12n + D(d12c)));
    };
    const float f4[4] = {fx_, fx_, fy_, fy_};
    const float dn4[4] = {centre.d11[xl], centre.d11[xr], above.d22[x], below.d22[x]};
    const float dc4[4] = {centre.d11[x], centre.d11[x], centre.d22[x], centre.d22[x]};
    const float d12x2_4[4] = {centre.d12x2[xl], centre.d12x2[xr], above.d12x2[x], below.d12x2[x]};
    float c[4], w[4];
#if defined(__SSE2__)
    const Pd4 psi_n = Pd4::Widen(psi4);
    direct(Pd4::Widen(f4), psi_n, Pd4::Widen(dn4), Pd4::Widen(dc4)).Store(c);
    mixed(psi_n, Pd4::Widen(d12x2_4)).Store(w);
#else
    for (int i = 0; i < 4; ++i) {
      c[i] = direct(double{f4[i]}, double{psi4[i]}, double{dn4[i]}, double{dc4[i]});
      w[i] = mixed(double{psi4[i]}, double{d12x2_4[i]});
    }
#endif
    couple(centre, xl, c[0]);
    couple(centre, xr, c[1]);
    couple(above, x, c[2]);
    couple(below, x, c[3]);

    // Samples in StepToNeighbour order: below, below right, right, above right, above, above
    // left, left, below left (clamped).
    const float su[8] = {sum_u(below, x), sum_u(below, xr), sum_u(centre, xr), sum_u(above, xr),
                         sum_u(above, x), sum_u(above, xl), sum_u(centre, xl), sum_u(below, xl)};
    const float sv[8] = {sum_v(below, x), sum_v(below, xr), sum_v(centre, xr), sum_v(above, xr),
                         sum_v(above, x), sum_v(above, xl), sum_v(centre, xl), sum_v(below, xl)};
    const float wl = w[0], wr = w[1], wa = w[2], wb = w[3];
    add_mixed(su, wl, wr, wa, wb, &system.B1);
    add_mixed(sv, wl, wr, wa, wb, &system.B2);
  } else if (S == AnisotropicStencil::kAlt || S == AnisotropicStencil::kBlended) {
    // Mirrored neighbours; sum of products c = SW f (D_n psi_n + D_c psi_c).
    const int xl = MirrorX(x - 1);
    const int xr = MirrorX(x + 1);
    const GridRow& above = rows_[1];  // row y - 1, mirrored
    const GridRow& below = rows_[3];  // row y + 1, mirrored
    float psi4[4];
    DiffusivitiesAt<kCachedPsi>({&centre, &centre, &above, &below}, {xl, xr, x, x}, psi4);
    const float psi_l = psi4[0], psi_r = psi4[1], psi_a = psi4[2], psi_b = psi4[3];
    const double d11c_psi = d11c * psi_c;
    const double d22c_psi = d22c * psi_c;
    couple(centre, xl,
           static_cast<float>(sw * fx_ * (centre.d11[xl] * static_cast<double>(psi_l) + d11c_psi)));
    couple(centre, xr,
           static_cast<float>(sw * fx_ * (centre.d11[xr] * static_cast<double>(psi_r) + d11c_psi)));
    couple(above, x,
           static_cast<float>(sw * fy_ * (above.d22[x] * static_cast<double>(psi_a) + d22c_psi)));
    couple(below, x,
           static_cast<float>(sw * fy_ * (below.d22[x] * static_cast<double>(psi_b) + d22c_psi)));

    // Mixed terms only where all eight neighbours lie inside the grid (there mirrored and
    // unmirrored neighbours coincide).
    if (x >= 1 && x <= width_ - 2 && y >= 1 && y <= height_ - 2) {
      const float su[8] = {sum_u(below, x),      sum_u(below, x + 1), sum_u(centre, x + 1),
                           sum_u(above, x + 1),  sum_u(above, x),     sum_u(above, x - 1),
                           sum_u(centre, x - 1), sum_u(below, x - 1)};
      const float sv[8] = {sum_v(below, x),      sum_v(below, x + 1), sum_v(centre, x + 1),
                           sum_v(above, x + 1),  sum_v(above, x),     sum_v(above, x - 1),
                           sum_v(centre, x - 1), sum_v(below, x - 1)};
      const double d12c_psi = static_cast<double>(d12c) * psi_c;
      auto mixed = [&](float psi_n, float d12x2_n) {
        const float d12n = static_cast<float>(0.5 * d12x2_n);
        return static_cast<float>(sw * fxy_ * (static_cast<double>(d12n) * psi_n + d12c_psi));
      };
      const float wl = mixed(psi_l, centre.d12x2[x - 1]);
      const float wr = mixed(psi_r, centre.d12x2[x + 1]);
      const float wa = mixed(psi_a, above.d12x2[x]);
      const float wb = mixed(psi_b, below.d12x2[x]);
      add_mixed(su, wl, wr, wa, wb, &system.B1);
      add_mixed(sv, wl, wr, wa, wb, &system.B2);
    }
  } else {
    // kBlendedDirect: neighbours at +-2 (mirrored), c = f (D_n psi_n + D_c psi_c) / 8, with D11,
    // D22 read from slots 33 and 34.
    const int xl = MirrorX(x - 2);
    const int xr = MirrorX(x + 2);
    const GridRow& above2 = rows_[0];  // row y - 2, mirrored
    const GridRow& below2 = rows_[4];  // row y + 2, mirrored
    const double d11c_psi = d11c * psi_c;
    const double d22c_psi = d22c * psi_c;
    auto direct = [&](float f, double dn, float psi_n, double dc_psi) {
      return static_cast<float>(f * (dn * static_cast<double>(psi_n) + dc_psi) * 0.125);
    };
    float psi4[4];
    DiffusivitiesAt<kCachedPsi>({&centre, &centre, &above2, &below2}, {xl, xr, x, x}, psi4);
    couple(centre, xl, direct(fx_, centre.d11[xl], psi4[0], d11c_psi));
    couple(centre, xr, direct(fx_, centre.d11[xr], psi4[1], d11c_psi));
    couple(above2, x, direct(fy_, above2.d22[x], psi4[2], d22c_psi));
    couple(below2, x, direct(fy_, below2.d22[x], psi4[3], d22c_psi));

    // Mixed terms from the four diagonal neighbours (mirrored), weighted by the centre's D12 only:
    //   k = D12c / 8
    //   B += k ((U(-,-) - U(+,-)) (psi(+,-) + psi(-,-)) + (U(+,+) - U(-,+)) (psi(+,+) + psi(-,+)))
    //   B += k ((psi(-,+) + psi(-,-)) (U(-,-) - U(-,+)) + (U(+,+) - U(+,-)) (psi(+,-) + psi(+,+)))
    const int xm = MirrorX(x - 1);
    const int xp = MirrorX(x + 1);
    const GridRow& above = rows_[1];  // row y - 1, mirrored
    const GridRow& below = rows_[3];  // row y + 1, mirrored
    const float k = static_cast<float>(d12c * 0.5 * 0.25);
    float psi_diagonal[4];
    DiffusivitiesAt<kCachedPsi>({&above, &above, &below, &below}, {xm, xp, xp, xm}, psi_diagonal);
    const double psi_mm = psi_diagonal[0];
    const double psi_pm = psi_diagonal[1];
    const double psi_pp = psi_diagonal[2];
    const double psi_mp = psi_diagonal[3];
    auto add_diagonal = [&](double mm, double pm, double pp, double mp, float* b) {
      *b = static_cast<float>(*b +
                              k * ((mm - pm) * (psi_pm + psi_mm) + (pp - mp) * (psi_pp + psi_mp)));
      *b = static_cast<float>(*b +
                              k * ((psi_mp + psi_mm) * (mm - mp) + (pp - pm) * (psi_pm + psi_pp)));
    };
    add_diagonal(sum_u(above, xm), sum_u(above, xp), sum_u(below, xp), sum_u(below, xm),
                 &system.B1);
    add_diagonal(sum_v(above, xm), sum_v(above, xp), sum_v(below, xp), sum_v(below, xm),
                 &system.B2);
  }
  return system;
}

// The relaxations' stencil and data-term form pairs; they evaluate psi from the increment they
// are updating. (The operators' cached-psi forms are instantiated by RunOperator above.)
using Stencil = AnisotropicStencil;
using Form = DataTermForm;
template PointSystem AnisotropicSystemBuilder::BuildAt<Stencil::kMain, Form::kPerPixel, false>(
    int, int) const;
template PointSystem AnisotropicSystemBuilder::BuildAt<Stencil::kAlt, Form::kPerPixel, false>(
    int, int) const;
template PointSystem AnisotropicSystemBuilder::BuildAt<Stencil::kBlended, Form::kScalar, false>(
    int, int) const;
template PointSystem AnisotropicSystemBuilder::BuildAt<Stencil::kBlended, Form::kBlended, false>(
    int, int) const;
template PointSystem
AnisotropicSystemBuilder::BuildAt<Stencil::kBlendedDirect, Form::kScalar, false>(int, int) const;
template PointSystem
AnisotropicSystemBuilder::BuildAt<Stencil::kBlendedDirect, Form::kBlended, false>(int, int) const;

void ApplyOperatorAnisotropic(const DataTermRecord& record, const SolverParams& params,
                              const WeightTriple& weights, const FlowField& flow,
                              const FlowField& increment, FlowField& out) {
  RunOperator("ApplyOperatorAnisotropic", AnisotropicStencil::kMain, record, params, &weights, flow,
              increment, out);
}
