/*
 * Implements the per-pixel kernels declared in point_kernels.h: negated finite differences, the
 * regularised inverse determinants of each pixel's 2x2 point system, red-black relaxation and the
 * operator/residual pass. Each public entry point maps a runtime enum onto an anonymous-namespace
 * template or helper, so all variants share one loop. All kernels read the record's coefficients
 * and its Alpha, Hx and Hy through WeightsOf. ComputeInverseDeterminant must run, with InvDet
 * already sized, before any sweep, because the sweep only reads InvDet. Sweeps update x in place;
 * the operator pass writes only into out.
 */
#include "multigrid_alt/point_kernels.h"

#include <cmath>
#include <opencv2/core.hpp>

#include "foundation/sampling.h"

namespace {

// Determinants of smaller magnitude than this single-precision constant (widened) are replaced
// by +-0.01 of the same constant.
constexpr double kSmallDeterminant = static_cast<double>(0.01f);

// Neighbour weights of a grid: wx = Alpha / Hx^2, wy = Alpha / Hy^2.
struct NeighbourWeights {
  double wx;
  double wy;
};
// Worked: Alpha 1, Hx 2, Hy 1 gives wx = 0.25 and wy = 1; the spacings are used as divisors
// without a check.
NeighbourWeights WeightsOf(const AltLevelRecord& record) {
  return {record.Alpha / (record.Hx * record.Hx), record.Alpha / (record.Hy * record.Hy)};
}

// The scheme's difference at a sample from its predecessor, itself and its successor.
double Difference(DifferenceScheme scheme, double before, double here, double after) {
  // Every enumerator returns inside the switch; the trailing 0.0 is reached only for a value
  // outside the enum.
  switch (scheme) {
    case DifferenceScheme::kCentral:
      return (after - before) * 0.5;
    case DifferenceScheme::kForwardNegated:
      return here - after;
    case DifferenceScheme::kBackwardNegated:
      return before - here;
  }
  return 0.0;
}

// Index range [first, last] of the samples the scheme computes along a line of n samples; the
// border samples outside it are copied afterwards from their neighbour.
struct DifferenceRange {
  int first;
  int last;
};
// For n = 6: central computes 1..4, forward-negated 0..4, backward-negated 1..5; the {0, -1}
// fallback is an empty range, so nothing is computed.
DifferenceRange RangeOf(DifferenceScheme scheme, int n) {
  switch (scheme) {
    case DifferenceScheme::kCentral:
      return {1, n - 2};
    case DifferenceScheme::kForwardNegated:
      return {0, n - 2};
    case DifferenceScheme::kBackwardNegated:
      return {1, n - 1};
  }
  return {0, -1};
}

void DifferenceRows(DifferenceScheme scheme, const ImageF& src, ImageF& out) {
  const int w = src.Width();
  const DifferenceRange range = RangeOf(scheme, w);
  for (int y = 0; y < src.Height(); ++y) {
    const float* s = src.Row(y);
    float* o = out.Row(y);
    for (int x = range.first; x <= range.last; ++x) {
      // Out-of-picture neighbours read as 0.0, but the scheme never uses them inside its range:
      // forward-negated ignores before and starts at 0, backward-negated ignores after and ends at
      // w-1.
      const double before = x > 0 ? s[x - 1] : 0.0;
      const double after = x < w - 1 ? s[x + 1] : 0.0;
      o[x] = static_cast<float>(Difference(scheme, before, s[x], after));
    }
    // The border copies run after the row's interior is written because they read o[1] and o[w-2],
    // which requires w of at least 2.
    if (range.first > 0) o[0] = o[1];
    if (range.last < w - 1) o[w - 1] = o[w - 2];
  }
}

// The column direction, evaluated row by row (every output sample is independent).
void DifferenceColumns(DifferenceScheme scheme, const ImageF& src, ImageF& out) {
  const int w = src.Width();
  const int h = src.Height();
  const DifferenceRange range = RangeOf(scheme, h);
  // Here the range restricts rows, and whole neighbour rows are fetched as pointers; null marks a
  // row outside the picture and reads as 0.0, which the scheme's range never uses.
  for (int y = range.first; y <= range.last; ++y) {
    const float* before = y > 0 ? src.Row(y - 1) : nullptr;
    const float* here = src.Row(y);
    const float* after = y < h - 1 ? src.Row(y + 1) : nullptr;
    float* o = out.Row(y);
    for (int x = 0; x < w; ++x) {
      o[x] = static_cast<float>(
          Difference(scheme, before ? before[x] : 0.0, here[x], after ? after[x] : 0.0));
    }
  }
  // Border rows are copied with OpenCV only after every computed row is done, so the copy takes a
  // finished row; for h = 5 and kCentral, row 0 takes row 1 and row 4 takes row 3.
  if (range.first > 0) out.Mat().row(1).copyTo(out.Mat().row(0));
  if (range.last < h - 1) out.Mat().row(h - 2).copyTo(out.Mat().row(h - 1));
}

// One red-black sweep of the form kForm. Accumulators are floats; the double weights promote
// each update, which is then rounded back to float (a11' += wx, s_U += wx U_n, ...).
template <RelaxForm kForm>
void RelaxSweep(const AltLevelRecord& record, const FlowField* flow, FlowField& x,
                const FlowField& r) {
  // The flow forms differ from kPlain only in the neighbour terms and, for kWithDivergence, the
  // divergence subtraction; if constexpr drops the unused branches, so kPlain never touches flow.
  constexpr bool kCoupled = kForm != RelaxForm::kPlain;
  const int w = x.U.Width();
  const int h = x.U.Height();
  const NeighbourWeights nw = WeightsOf(record);
  const double div_x = record.Alpha / record.Hx;
  const double div_y = record.Alpha / record.Hy;
  // Gauss-Seidel in place: pass 1 reads the values pass 0 has just written into x. Within a pass,
  // all four neighbours of a pixel have the other colour, so visiting order inside a pass does not
  // change the result.
  for (int pass = 0; pass < 2; ++pass) {
    int start = pass;
    // start flips each row, so row y begins at column (pass + y) mod 2; e.g. pass 0 visits
    // (0,0),(2,0) on row 0 and (1,1),(3,1) on row 1.
    for (int y = 0; y < h; ++y, start = 1 - start) {
      const float* a11_row = record.A11.Row(y);
      const float* a12_row = record.A12.Row(y);
      const float* a22_row = record.A22.Row(y);
      const float* inv_row = record.InvDet.Row(y);
      const float* ru_row = r.U.Row(y);
      const float* rv_row = r.V.Row(y);
      float* xu = x.U.Row(y);
      float* xv = x.V.Row(y);
      const float* xu_up = y > 0 ? x.U.Row(y - 1) : nullptr;
      const float* xv_up = y > 0 ? x.V.Row(y - 1) : nullptr;
      const float* xu_down = y < h - 1 ? x.U.Row(y + 1) : nullptr;
      const float* xv_down = y < h - 1 ? x.V.Row(y + 1) : nullptr;
      const float* fu = nullptr;
      const float* fv = nullptr;
      const float* fu_up = nullptr;
      const float* fv_up = nullptr;
      const float* fu_down = nullptr;
      const float* fv_down = nullptr;
      if constexpr (kCoupled) {
        fu = flow->U.Row(y);
        fv = flow->V.Row(y);
        fu_up = y > 0 ? flow->U.Row(y - 1) : nullptr;
        fv_up = y > 0 ? flow->V.Row(y - 1) : nullptr;
        fu_down = y < h - 1 ? flow->U.Row(y + 1) : nullptr;
        fv_down = y < h - 1 ? flow->V.Row(y + 1) : nullptr;
      }
      for (int c = start; c < w; c += 2) {
        float a11 = a11_row[c];
        float a22 = a22_row[c];
        float su = 0.0f;
        float sv = 0.0f;
        // Neighbour at column n of the rows (xu_n, xv_n, fu_n, fv_n), weight wn.
        auto neighbour = [&](double wn, const float* xu_n, const float* xv_n, const float* fu_n,
                             const float* fv_n, int n) {
          // a11' and a22' are rebuilt here as floats by adding each existing neighbour's weight,
          // the same neighbour count ComputeInverseDeterminant used for InvDet.
          a11 = static_cast<float>(a11 + wn);
          a22 = static_cast<float>(a22 + wn);
          if constexpr (kCoupled) {
            // Coupled form: the term is wn((X+F)_n - F_c); the centre's own U is left out because
            // it is the unknown and sits on the diagonal a11'.
            su = static_cast<float>(su + wn * ((xu_n[n] + fu_n[n]) - fu[c]));
            sv = static_cast<float>(sv + wn * ((xv_n[n] + fv_n[n]) - fv[c]));
          } else {
            su = static_cast<float>(su + wn * xu_n[n]);
            sv = static_cast<float>(sv + wn * xv_n[n]);
          }
        };
        // Horizontal neighbours lie on the same row, hence the centre row pointers with column c-1
        // or c+1; vertical ones use the upper or lower row at column c. Absent neighbours add
        // nothing to the sums or the diagonal.
        if (c > 0) neighbour(nw.wx, xu, xv, fu, fv, c - 1);
        if (c < w - 1) neighbour(nw.wx, xu, xv, fu, fv, c + 1);
        if (y > 0) neighbour(nw.wy, xu_up, xv_up, fu_up, fv_up, c);
        if (y < h - 1) neighbour(nw.wy, xu_down, xv_down, fu_down, fv_down, c);
        if constexpr (kForm == RelaxForm::kWithDivergence) {
          // s -= (Alpha / H) * backward-negated difference of the record's fields.
          if (c > 0) {
            const float* ux = record.FieldUx.Row(y);
            const float* vx = record.FieldVx.Row(y);
            // The first column and first row get no divergence term, matching a backward-negated
            // difference with no left or upper neighbour there.
            su = static_cast<float>(su - div_x * (ux[c - 1] - ux[c]));
            sv = static_cast<float>(sv - div_x * (vx[c - 1] - vx[c]));
          }
          if (y > 0) {
            const float* uy = record.FieldUy.Row(y);
            const float* uy_up = record.FieldUy.Row(y - 1);
            const float* vy = record.FieldVy.Row(y);
            const float* vy_up = record.FieldVy.Row(y - 1);
            su = static_cast<float>(su - div_y * (uy_up[c] - uy[c]));
            sv = static_cast<float>(sv - div_y * (vy_up[c] - vy[c]));
          }
        }
        // r_u and r_v are the right-hand sides of the point system: neighbour sum minus R.
        const float r_u = su - ru_row[c];
        const float r_v = sv - rv_row[c];
        const float a12 = a12_row[c];
        const float inv = inv_row[c];
        // Cramer's rule with the negated determinant: (a22' r_u - A12 r_v) / (a11' a22' - A12^2)
        // equals InvDet (A12 r_v - a22' r_u). xv does not read the just-written xu, so the two
        // lines are independent.
        xu[c] = inv * (a12 * r_v - a22 * r_u);
        xv[c] = inv * (a12 * r_u - a11 * r_v);
      }
    }
  }
}

// out = L(X) (plain) or L_F(X) (flow forms), then R - out for the residual forms. The neighbour
// sums are accumulated as floats with double weights, neighbours in the order left, right, up,
// down; the coefficient products use X.
template <OperatorOutput kOut>
void OperatorPass(const AltLevelRecord& record, const FlowField* flow, const FlowField& x,
                  const FlowField* r, FlowField& out) {
  // Each output pixel comes from x and s only, never from out, so this is a plain evaluation, not
  // an in-place update.
  const int w = x.U.Width();
  const int h = x.U.Height();
  const NeighbourWeights nw = WeightsOf(record);
  // S: the field whose neighbour differences enter the smoothness, X or X + F.
  FlowField s = x;
  // For the flow forms, s gets freshly allocated pictures holding x + flow; the residual form
  // keeps s equal to x, so flow is never read there.
  if constexpr (kOut != OperatorOutput::kResidual) {
    s.U = ImageF(w, h);
    s.V = ImageF(w, h);
    cv::add(x.U.Mat(), flow->U.Mat(), s.U.Mat());
    cv::add(x.V.Mat(), flow->V.Mat(), s.V.Mat());
  }
  for (int y = 0; y < h; ++y) {
    const float* a11 = record.A11.Row(y);
    const float* a12 = record.A12.Row(y);
    const float* a22 = record.A22.Row(y);
    const float* xu = x.U.Row(y);
    const float* xv = x.V.Row(y);
    const float* su = s.U.Row(y);
    const float* sv = s.V.Row(y);
    const float* su_up = y > 0 ? s.U.Row(y - 1) : nullptr;
    const float* sv_up = y > 0 ? s.V.Row(y - 1) : nullptr;
    const float* su_down = y < h - 1 ? s.U.Row(y + 1) : nullptr;
    const float* sv_down = y < h - 1 ? s.V.Row(y + 1) : nullptr;
    // r is null for kApplyWithFlow and is dereferenced only in the two residual forms.
    const float* ru = kOut == OperatorOutput::kApplyWithFlow ? nullptr : r->U.Row(y);
    const float* rv = kOut == OperatorOutput::kApplyWithFlow ? nullptr : r->V.Row(y);
    float* ou = out.U.Row(y);
    float* ov = out.V.Row(y);
    for (int c = 0; c < w; ++c) {
      float lu = 0.0f;
      float lv = 0.0f;
      auto neighbour = [&](double wn, const float* su_n, const float* sv_n, int n) {
        lu = static_cast<float>(lu + wn * (su_n[n] - su[c]));
        lv = static_cast<float>(lv + wn * (sv_n[n] - sv[c]));
      };
      if (c > 0) neighbour(nw.wx, su, sv, c - 1);
      if (c < w - 1) neighbour(nw.wx, su, sv, c + 1);
      if (y > 0) neighbour(nw.wy, su_up, sv_up, c);
      if (y < h - 1) neighbour(nw.wy, su_down, sv_down, c);
      // The coefficient products use x, not x + flow, so only the smoothness terms see the flow.
      lu -= a11[c] * xu[c] + a12[c] * xv[c];
      lv -= a12[c] * xu[c] + a22[c] * xv[c];
      if constexpr (kOut == OperatorOutput::kApplyWithFlow) {
        ou[c] = lu;
        ov[c] = lv;
      } else {
        // The residual forms return R - L; when R was made as L(X) for this X, the output is zero
        // up to float rounding.
        ou[c] = ru[c] - lu;
        ov[c] = rv[c] - lv;
      }
    }
  }
}

}  // namespace

void DifferentiateAlt(DifferenceScheme scheme, const ImageF& src, ImageF& out_x, ImageF& out_y,
                      int type) {
  // type 1 runs only the rows, type 2 only the columns, and 0 or 7 run both; e.g. type 2 leaves
  // out_x untouched.
  if (type != 2) DifferenceRows(scheme, src, out_x);
  if (type != 1) DifferenceColumns(scheme, src, out_y);
}

void DifferentiateForwardNegated(const ImageF& src, ImageF& out_x, ImageF& out_y, int type) {
  DifferentiateAlt(DifferenceScheme::kForwardNegated, src, out_x, out_y, type);
}

void DifferentiateBackwardNegated(const ImageF& src, ImageF& out_x, ImageF& out_y, int type) {
  DifferentiateAlt(DifferenceScheme::kBackwardNegated, src, out_x, out_y, type);
}

// Sizes come from A11; A12, A22 and InvDet are indexed over the same range, so they must match it.
void ComputeInverseDeterminant(AltLevelRecord& record) {
  const int w = record.A11.Width();
  const int h = record.A11.Height();
  const NeighbourWeights nw = WeightsOf(record);
  for (int y = 0; y < h; ++y) {
    const float* a11_row = record.A11.Row(y);
    const float* a12_row = record.A12.Row(y);
    const float* a22_row = record.A22.Row(y);
    float* inv = record.InvDet.Row(y);
    for (int x = 0; x < w; ++x) {
      // Accumulated in double, unlike the sweep's float diagonal.
      double a11 = a11_row[x];
      double a22 = a22_row[x];
      // One weight per existing neighbour: left, right, up, down.
      auto add_neighbour = [&](bool present, double wn) {
        if (!present) return;
        a11 += wn;
        a22 += wn;
      };
      add_neighbour(x > 0, nw.wx);
      add_neighbour(x < w - 1, nw.wx);
      add_neighbour(y > 0, nw.wy);
      add_neighbour(y < h - 1, nw.wy);
      const double a12 = a12_row[x];
      // Worked: zero coefficients, Alpha 1, Hx 2, Hy 1, corner pixel: a11' = a22' = 0.25 + 1 =
      // 1.25, det = -1.5625, InvDet = -0.64. The centre of a 3 x 3 grid gets 2.5 and InvDet =
      // -0.16.
      double det = a12 * a12 - a11 * a22;
      // det 0.005 becomes +0.01 (InvDet 100); det 0 fails det > 0 and becomes -0.01 (InvDet -100);
      // det -0.02 is kept.
      if (std::fabs(det) < kSmallDeterminant)
        det = det > 0 ? kSmallDeterminant : -kSmallDeterminant;
      // Stored as float, so 1/det is rounded after the double division.
      inv[x] = static_cast<float>(1.0 / det);
    }
  }
}

void RelaxRedBlackAlt(RelaxForm form, const AltLevelRecord& record, const FlowField* flow,
                      FlowField& x, const FlowField& r) {
  switch (form) {
    case RelaxForm::kPlain:
      // The flow argument is dropped for kPlain, so a caller may pass null there.
      RelaxSweep<RelaxForm::kPlain>(record, nullptr, x, r);
      break;
    case RelaxForm::kWithFlow:
      RelaxSweep<RelaxForm::kWithFlow>(record, flow, x, r);
      break;
    case RelaxForm::kWithDivergence:
      RelaxSweep<RelaxForm::kWithDivergence>(record, flow, x, r);
      break;
  }
}

void RelaxRedBlack(const AltLevelRecord& record, FlowField& x, const FlowField& r) {
  RelaxRedBlackAlt(RelaxForm::kPlain, record, nullptr, x, r);
}

void ApplyLinearOperatorAlt(OperatorOutput output, const AltLevelRecord& record,
                            const FlowField* flow, const FlowField& x, const FlowField* r,
                            FlowField& out) {
  switch (output) {
    case OperatorOutput::kResidual:
      // Null flow is passed because the residual form keeps s = x and never reads flow.
      OperatorPass<OperatorOutput::kResidual>(record, nullptr, x, r, out);
      break;
    case OperatorOutput::kResidualWithFlow:
      OperatorPass<OperatorOutput::kResidualWithFlow>(record, flow, x, r, out);
      break;
    case OperatorOutput::kApplyWithFlow:
      OperatorPass<OperatorOutput::kApplyWithFlow>(record, flow, x, nullptr, out);
      break;
  }
}

void ComputeLinearResidual(const AltLevelRecord& record, const FlowField& x, const FlowField& r,
                           FlowField& out) {
  // r is passed by address because the shared routine takes it as optional.
  ApplyLinearOperatorAlt(OperatorOutput::kResidual, record, nullptr, x, &r, out);
}

void AddFlowFieldAlt(const FlowField& a, FlowField& b) { AddFlowField(a, b); }

void ResizeImageAreaAlt(const ImageF& src, ImageF& dst) { ResizeImageArea(src, dst); }

// Each component is resampled into its own present size, so dst.U and dst.V set the output sizes
// separately.
void ResizeFlowFieldAreaAlt(const FlowField& src, FlowField& dst) {
  ResizeImageAreaAlt(src.U, dst.U);
  ResizeImageAreaAlt(src.V, dst.V);
}
