#include "variational/anisotropic_operator.h"

#include <algorithm>
#include <cmath>

namespace {

// Half-difference 0.5 * ((a + da)(hi) - a(lo) - da(lo)) along one axis, where (lo, hi) is
// (x - 1, x + 1) inside the grid and the pixel itself replaces the missing side at the border;
// 0 on a grid one pixel long.
inline float HalfDifference(double a_hi, double da_hi, double a_lo, double da_lo) {
  return static_cast<float>(0.5 * ((a_hi + da_hi) - a_lo - da_lo));
}

// S from the half-differences and the structure tensor at the pixel.
inline float AnisotropicSmoothness(double ixx, double iyy, double ixy, double ux, double uy,
                                   double vx, double vy) {
  const double t = ixx + iyy + 100.0;
  const float eu = static_cast<float>(
      (ux * ux * (iyy + 50.0) + uy * uy * (ixx + 50.0) - 2.0 * ixy * ux * uy) / t);
  const float e = static_cast<float>(
      (vx * vx * (iyy + 50.0) + vy * vy * (ixx + 50.0) - 2.0 * ixy * vx * vy) / t + eu);
  return e < 0.0f ? 0.0f : e;
}

// S at (x, y) over row-step views; u, v, du, dv are W x H.
inline float SmoothnessOnViews(const PlaneView& u, const PlaneView& v, const PlaneView& du,
                               const PlaneView& dv, const PlaneView& ixx, const PlaneView& iyy,
                               const PlaneView& ixy, int width, int height, int x, int y) {
  float ux = 0.0f, vx = 0.0f, uy = 0.0f, vy = 0.0f;
  if (width > 1) {
    const int lo = x > 0 ? x - 1 : x;
    const int hi = x < width - 1 ? x + 1 : x;
    ux = HalfDifference(u(hi, y), du(hi, y), u(lo, y), du(lo, y));
    vx = HalfDifference(v(hi, y), dv(hi, y), v(lo, y), dv(lo, y));
  }
  if (height > 1) {
    const int lo = y > 0 ? y - 1 : y;
    const int hi = y < height - 1 ? y + 1 : y;
    uy = HalfDifference(u(x, hi), du(x, hi), u(x, lo), du(x, lo));
    vy = HalfDifference(v(x, hi), dv(x, hi), v(x, lo), dv(x, lo));
  }
  return AnisotropicSmoothness(ixx(x, y), iyy(x, y), ixy(x, y), ux, uy, vx, vy);
}

inline void AddToDiagonal(PointSystem* system, float c) {
  system->A11 = static_cast<float>(system->A11 + static_cast<double>(c));
  system->A22 = static_cast<float>(system->A22 + static_cast<double>(c));
}

inline float AddProduct(float b, float c, double difference) {
  return static_cast<float>(b + static_cast<double>(c) * difference);
}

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
                                   /*direct_divisor=*/2.0, width, height);
  const bool blended = UsesBlendedDataTerms(params);
  switch (stencil) {
    case AnisotropicStencil::kMain:
      ApplyPointSystemsByRows<AnisotropicStencil::kMain, DataTermForm::kPerPixel>(
          builder, width, height, increment, out);
      break;
    case AnisotropicStencil::kAlt:
      ApplyPointSystemsByRows<AnisotropicStencil::kAlt, DataTermForm::kPerPixel>(
          builder, width, height, increment, out);
      break;
    case AnisotropicStencil::kBlended:
      if (blended)
        ApplyPointSystemsByRows<AnisotropicStencil::kBlended, DataTermForm::kBlended>(
            builder, width, height, increment, out);
      else
        ApplyPointSystemsByRows<AnisotropicStencil::kBlended, DataTermForm::kScalar>(
            builder, width, height, increment, out);
      break;
    case AnisotropicStencil::kBlendedDirect:
      if (blended)
        ApplyPointSystemsByRows<AnisotropicStencil::kBlendedDirect, DataTermForm::kBlended>(
            builder, width, height, increment, out);
      else
        ApplyPointSystemsByRows<AnisotropicStencil::kBlendedDirect, DataTermForm::kScalar>(
            builder, width, height, increment, out);
      break;
  }
}

}  // namespace

bool StepToNeighbour(int direction, int width, int height, int x, int y, int* nx, int* ny) {
  static const int kStepX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  static const int kStepY[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  if (direction < 0 || direction > 7) {
    *nx = -1;
    *ny = -1;
    return false;
  }
  const int px = x + kStepX[direction];
  const int py = y + kStepY[direction];
  *nx = std::min(std::max(px, 0), width - 1);
  *ny = std::min(std::max(py, 0), height - 1);
  return *nx == px && *ny == py;
}

void GetDiffusionDiagonalAt(const DataTermRecord& record, int x, int y, float* d11, float* d22) {
  *d11 = record.Slot[kSlotDiffusion11].PixelAt(x, y);
  *d22 = record.Slot[kSlotDiffusion22].PixelAt(x, y);
}

float ComputeAnisotropicSmoothnessAt(const DataTermRecord& record, const ImageF& u, const ImageF& v,
                                     const ImageF& du, const ImageF& dv, int x, int y) {
  return SmoothnessOnViews(PlaneView(u), PlaneView(v), PlaneView(du), PlaneView(dv),
                           PlaneView(record.Slot[kSlotStructXX]),
                           PlaneView(record.Slot[kSlotStructYY]),
                           PlaneView(record.Slot[kSlotStructXY]), u.Width(), u.Height(), x, y);
}

float ComputeAnisotropicSmoothnessAtCopy(const DataTermRecord& record, const ImageF& u,
                                         const ImageF& v, const ImageF& du, const ImageF& dv, int x,
                                         int y) {
  return ComputeAnisotropicSmoothnessAt(record, u, v, du, dv, x, y);
}

AnisotropicSystemBuilder::AnisotropicSystemBuilder(const DataTermRecord& record,
                                                   const SolverParams& params,
                                                   const WeightTriple* weights,
                                                   const FlowField& flow,
                                                   const FlowField& increment, const FlowField* rhs,
                                                   double direct_divisor, int width, int height)
    : data_(record, params, weights),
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

float AnisotropicSystemBuilder::SmoothnessAt(int x, int y) const {
  return SmoothnessOnViews(u_, v_, du_, dv_, ixx_, iyy_, ixy_, width_, height_, x, y);
}

float AnisotropicSystemBuilder::DiffusivityAt(int x, int y) const {
  return SmoothnessDiffusivity(SmoothnessAt(x, y), eps_smooth2_);
}

template <AnisotropicStencil S, DataTermForm F>
void AnisotropicSystemBuilder::BuildAt(int x, int y, PointSystem* system) const {
  constexpr bool kPerPixelSmoothWeight =
      S == AnisotropicStencil::kMain || S == AnisotropicStencil::kAlt;
  const float du = du_(x, y);
  const float dv = dv_(x, y);
  data_.Accumulate<F>(x, du, dv, system);
  if (rhs_u_.Bound()) {
    system->B1 = static_cast<float>(system->B1 + static_cast<double>(rhs_u_(x, y)));
    system->B2 = static_cast<float>(system->B2 + static_cast<double>(rhs_v_(x, y)));
  }

  const double sw = kPerPixelSmoothWeight ? smooth_weight_(x, y) : 1.0;
  const double uc = u_(x, y);
  const double vc = v_(x, y);
  const float psi_c = DiffusivityAt(x, y);
  const double d11c = d11_(x, y);
  const double d22c = d22_(x, y);
  // D12 is half the stored doubled off-diagonal entry.
  const float d12c = static_cast<float>(0.5 * d12x2_(x, y));

  // Direct coupling to neighbour (nx, ny) with weight c:
  //   A11 += c, A22 += c, B1 += c ((u + du)(n) - u(x, y)), B2 likewise.
  auto couple = [&](int nx, int ny, float c) {
    AddToDiagonal(system, c);
    system->B1 = AddProduct(system->B1, c, (static_cast<double>(u_(nx, ny)) + du_(nx, ny)) - uc);
    system->B2 = AddProduct(system->B2, c, (static_cast<double>(v_(nx, ny)) + dv_(nx, ny)) - vc);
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
    const int ya = y > 0 ? y - 1 : y;
    const int yb = y < height_ - 1 ? y + 1 : y;
    // psi is a pure function of the increment, which does not change while one pixel's system
    // is built: one evaluation per position serves both the direct and the mixed weights.
    const float psi_l = DiffusivityAt(xl, y);
    const float psi_r = DiffusivityAt(xr, y);
    const float psi_a = DiffusivityAt(x, ya);
    const float psi_b = DiffusivityAt(x, yb);
    auto direct = [&](float f, float psi_n, double dn, double dc) {
      return static_cast<float>(sw * f * (static_cast<double>(psi_n) + psi_c) * ((dn + dc) * 0.5));
    };
    couple(xl, y, direct(fx_, psi_l, d11_(xl, y), d11c));
    couple(xr, y, direct(fx_, psi_r, d11_(xr, y), d11c));
    couple(x, ya, direct(fy_, psi_a, d22_(x, ya), d22c));
    couple(x, yb, direct(fy_, psi_b, d22_(x, yb), d22c));

    // Samples in StepToNeighbour order: below, below right, right, above right, above, above
    // left, left, below left (clamped).
    const int sx[8] = {x, xr, xr, xr, x, xl, xl, xl};
    const int sy[8] = {yb, yb, y, ya, ya, ya, y, yb};
    float su[8], sv[8];
    for (int k = 0; k < 8; ++k) {
      su[k] = SumU(sx[k], sy[k]);
      sv[k] = SumV(sx[k], sy[k]);
    }
    auto mixed = [&](float psi_n, int nx, int ny) {
      const float d12n = static_cast<float>(0.5 * d12x2_(nx, ny));
      return static_cast<float>(0.5 * sw * fxy_ * (static_cast<double>(psi_n) + psi_c) *
                                (static_cast<double>(d12n) + d12c));
    };
    const float wl = mixed(psi_l, xl, y);
    const float wr = mixed(psi_r, xr, y);
    const float wa = mixed(psi_a, x, ya);
    const float wb = mixed(psi_b, x, yb);
    add_mixed(su, wl, wr, wa, wb, &system->B1);
    add_mixed(sv, wl, wr, wa, wb, &system->B2);
  } else if (S == AnisotropicStencil::kAlt || S == AnisotropicStencil::kBlended) {
    // Mirrored neighbours; sum of products c = SW f (D_n psi_n + D_c psi_c).
    const int xl = MirrorX(x - 1);
    const int xr = MirrorX(x + 1);
    const int ya = MirrorY(y - 1);
    const int yb = MirrorY(y + 1);
    const float psi_l = DiffusivityAt(xl, y);
    const float psi_r = DiffusivityAt(xr, y);
    const float psi_a = DiffusivityAt(x, ya);
    const float psi_b = DiffusivityAt(x, yb);
    const double d11c_psi = d11c * psi_c;
    const double d22c_psi = d22c * psi_c;
    couple(xl, y,
           static_cast<float>(sw * fx_ * (d11_(xl, y) * static_cast<double>(psi_l) + d11c_psi)));
    couple(xr, y,
           static_cast<float>(sw * fx_ * (d11_(xr, y) * static_cast<double>(psi_r) + d11c_psi)));
    couple(x, ya,
           static_cast<float>(sw * fy_ * (d22_(x, ya) * static_cast<double>(psi_a) + d22c_psi)));
    couple(x, yb,
           static_cast<float>(sw * fy_ * (d22_(x, yb) * static_cast<double>(psi_b) + d22c_psi)));

    // Mixed terms only where all eight neighbours lie inside the grid (there mirrored and
    // unmirrored neighbours coincide).
    if (x >= 1 && x <= width_ - 2 && y >= 1 && y <= height_ - 2) {
      const int sx[8] = {x, x + 1, x + 1, x + 1, x, x - 1, x - 1, x - 1};
      const int sy[8] = {y + 1, y + 1, y, y - 1, y - 1, y - 1, y, y + 1};
      float su[8], sv[8];
      for (int k = 0; k < 8; ++k) {
        su[k] = SumU(sx[k], sy[k]);
        sv[k] = SumV(sx[k], sy[k]);
      }
      const double d12c_psi = static_cast<double>(d12c) * psi_c;
      auto mixed = [&](float psi_n, int nx, int ny) {
        const float d12n = static_cast<float>(0.5 * d12x2_(nx, ny));
        return static_cast<float>(sw * fxy_ * (static_cast<double>(d12n) * psi_n + d12c_psi));
      };
      const float wl = mixed(psi_l, x - 1, y);
      const float wr = mixed(psi_r, x + 1, y);
      const float wa = mixed(psi_a, x, y - 1);
      const float wb = mixed(psi_b, x, y + 1);
      add_mixed(su, wl, wr, wa, wb, &system->B1);
      add_mixed(sv, wl, wr, wa, wb, &system->B2);
    }
  } else {
    // kBlendedDirect: neighbours at +-2 (mirrored), c = f (D_n psi_n + D_c psi_c) / 8, with D11,
    // D22 read from slots 33 and 34.
    const int xl = MirrorX(x - 2);
    const int xr = MirrorX(x + 2);
    const int ya = MirrorY(y - 2);
    const int yb = MirrorY(y + 2);
    const double d11c_psi = d11c * psi_c;
    const double d22c_psi = d22c * psi_c;
    auto direct = [&](float f, double dn, float psi_n, double dc_psi) {
      return static_cast<float>(f * (dn * static_cast<double>(psi_n) + dc_psi) * 0.125);
    };
    couple(xl, y, direct(fx_, d11_(xl, y), DiffusivityAt(xl, y), d11c_psi));
    couple(xr, y, direct(fx_, d11_(xr, y), DiffusivityAt(xr, y), d11c_psi));
    couple(x, ya, direct(fy_, d22_(x, ya), DiffusivityAt(x, ya), d22c_psi));
    couple(x, yb, direct(fy_, d22_(x, yb), DiffusivityAt(x, yb), d22c_psi));

    // Mixed terms from the four diagonal neighbours (mirrored), weighted by the centre's D12 only:
    //   k = D12c / 8
    //   B += k ((U(-,-) - U(+,-)) (psi(+,-) + psi(-,-)) + (U(+,+) - U(-,+)) (psi(+,+) + psi(-,+)))
    //   B += k ((psi(-,+) + psi(-,-)) (U(-,-) - U(-,+)) + (U(+,+) - U(+,-)) (psi(+,-) + psi(+,+)))
    const int xm = MirrorX(x - 1);
    const int xp = MirrorX(x + 1);
    const int ym = MirrorY(y - 1);
    const int yp = MirrorY(y + 1);
    const float k = static_cast<float>(d12c * 0.5 * 0.25);
    const double psi_mm = DiffusivityAt(xm, ym);
    const double psi_pm = DiffusivityAt(xp, ym);
    const double psi_pp = DiffusivityAt(xp, yp);
    const double psi_mp = DiffusivityAt(xm, yp);
    auto add_diagonal = [&](double mm, double pm, double pp, double mp, float* b) {
      *b = static_cast<float>(*b +
                              k * ((mm - pm) * (psi_pm + psi_mm) + (pp - mp) * (psi_pp + psi_mp)));
      *b = static_cast<float>(*b +
                              k * ((psi_mp + psi_mm) * (mm - mp) + (pp - pm) * (psi_pm + psi_pp)));
    };
    add_diagonal(SumU(xm, ym), SumU(xp, ym), SumU(xp, yp), SumU(xm, yp), &system->B1);
    add_diagonal(SumV(xm, ym), SumV(xp, ym), SumV(xp, yp), SumV(xm, yp), &system->B2);
  }
}

// The stencil and data-term form pairs the kernels use.
template void AnisotropicSystemBuilder::BuildAt<AnisotropicStencil::kMain, DataTermForm::kPerPixel>(
    int, int, PointSystem*) const;
template void AnisotropicSystemBuilder::BuildAt<AnisotropicStencil::kAlt, DataTermForm::kPerPixel>(
    int, int, PointSystem*) const;
template void AnisotropicSystemBuilder::BuildAt<AnisotropicStencil::kBlended,
                                                DataTermForm::kScalar>(int, int,
                                                                       PointSystem*) const;
template void AnisotropicSystemBuilder::BuildAt<AnisotropicStencil::kBlended,
                                                DataTermForm::kBlended>(int, int,
                                                                        PointSystem*) const;
template void AnisotropicSystemBuilder::BuildAt<AnisotropicStencil::kBlendedDirect,
                                                DataTermForm::kScalar>(int, int,
                                                                       PointSystem*) const;
template void AnisotropicSystemBuilder::BuildAt<AnisotropicStencil::kBlendedDirect,
                                                DataTermForm::kBlended>(int, int,
                                                                        PointSystem*) const;

void ApplyOperatorAnisotropic(const DataTermRecord& record, const SolverParams& params,
                              const WeightTriple& weights, const FlowField& flow,
                              const FlowField& increment, FlowField& out) {
  RunOperator("ApplyOperatorAnisotropic", AnisotropicStencil::kMain, record, params, &weights, flow,
              increment, out);
}

void ApplyOperatorAnisotropicAlt(const DataTermRecord& record, const SolverParams& params,
                                 const WeightTriple& weights, const FlowField& flow,
                                 const FlowField& increment, FlowField& out) {
  RunOperator("ApplyOperatorAnisotropicAlt", AnisotropicStencil::kAlt, record, params, &weights,
              flow, increment, out);
}

void ApplyOperatorAnisotropicBlended(const DataTermRecord& record, const SolverParams& params,
                                     const FlowField& flow, const FlowField& increment,
                                     FlowField& out) {
  RunOperator("ApplyOperatorAnisotropicBlended", AnisotropicStencil::kBlended, record, params,
              nullptr, flow, increment, out);
}

void ApplyOperatorAnisotropicBlendedDirect(const DataTermRecord& record, const SolverParams& params,
                                           const FlowField& flow, const FlowField& increment,
                                           FlowField& out) {
  RunOperator("ApplyOperatorAnisotropicBlendedDirect", AnisotropicStencil::kBlendedDirect, record,
              params, nullptr, flow, increment, out);
}
