// Point kernels of the second solver family: the record of one grid and the per-pixel routines
// that the linear multigrid and the increment solvers are built from.
//
// Conventions of this family (they differ from the variational folder's kernels):
//   - Finite differences are negated: the "forward" difference is f(x) - f(x+1) and the
//     "backward" one f(x-1) - f(x). Away from the borders the two are adjoint up to sign
//     (G^T = -N), so a gradient G is paired with the divergence N.
//   - The linear operator of a grid, with wx = Alpha / Hx^2, wy = Alpha / Hy^2 (double) and N(p)
//     the existing 4-neighbours of p (left/right weighted wx, up/down wy; outside ones absent):
//       L(X)_U = sum_n w_n (U_n - U) - A11 U - A12 V
//       L(X)_V = sum_n w_n (V_n - V) - A12 U - A22 V
//     and its flow-coupled form L_F, whose neighbour differences act on X + F:
//       L_F(X)_U = sum_n w_n ((U + F_U)_n - (U + F_U)) - A11 U - A12 V   (likewise V).
//   - The point system of a pixel, a11' = A11 + sum w_n, a22' = A22 + sum w_n:
//       a11' U + A12 V = sum w_n U_n - R_U,   A12 U + a22' V = sum w_n V_n - R_V
//     with the determinant taken as det = A12^2 - a11' a22' (the negative of the usual one);
//     |det| < 0.01f becomes +0.01 when det > 0 and -0.01 otherwise (so 0 gives -0.01).
//
// All images are one-channel float pictures of one size (the first argument's); every side must
// be at least 2 pixels. Nothing here tests sizes: the entry points of the folder check their
// inputs once. Outputs are written into the caller's pictures (every sharer sees them).
#pragma once

#include "foundation/image.h"

// The record of one grid: the coefficients of the point systems, the smoothness weight and grid
// spacings, and 1/det per pixel. The field images feed only RelaxRedBlackWithDivergence and stay
// empty on every other path. Copying shares the images and copies the doubles. Members are
// destroyed in reverse order: InvDet first, then the seven coefficient images from the last.
struct AltLevelRecord {
  ImageF A11;
  ImageF A12;
  ImageF A22;
  ImageF FieldUx;  // x component of the field whose divergence enters the u equation
  ImageF FieldUy;
  ImageF FieldVx;  // x component for the v equation
  ImageF FieldVy;
  double Alpha = 0.0;  // smoothness weight of the grid (every creator sets it)
  double Hx = 1.0;     // horizontal grid spacing
  double Hy = 1.0;     // vertical grid spacing
  ImageF InvDet;       // 1 / det per pixel, filled by ComputeInverseDeterminant
};

// --- Finite differences --------------------------------------------------------------------------
//
// `type` selects the direction: 1 the x differences only (into out_x), 2 the y differences only
// (into out_y), any other value both; the output not selected is left as it is. Values are formed
// in double and stored as float; the x part runs before the y part.

enum class DifferenceScheme {
  kCentral,          // (f(x+1) - f(x-1)) * 0.5; first and last column copied from their neighbour
  kForwardNegated,   // f(x) - f(x+1); the last column copied from the one before it
  kBackwardNegated,  // f(x-1) - f(x); the first column copied from the second
};
// The one routine behind the three named differences (the same rule down the columns).
void DifferentiateAlt(DifferenceScheme scheme, const ImageF& src, ImageF& out_x, ImageF& out_y,
                      int type);

void DifferentiateCentral(const ImageF& src, ImageF& out_x, ImageF& out_y, int type);
void DifferentiateForwardNegated(const ImageF& src, ImageF& out_x, ImageF& out_y, int type);
void DifferentiateBackwardNegated(const ImageF& src, ImageF& out_x, ImageF& out_y, int type);

// --- Point systems -------------------------------------------------------------------------------

// InvDet(x, y) = 1 / det of the pixel's point system, det formed in double, regularised by the
// +-0.01 rule above and stored as float. InvDet must already have A11's size.
void ComputeInverseDeterminant(AltLevelRecord& record);

// Which equation a red-black sweep solves.
enum class RelaxForm {
  kPlain,           // L(X) = R
  kWithFlow,        // L_F(X) = R: the smoothness acts on F + X
  kWithDivergence,  // L_F(X) = R, the backward-negated divergence of the record's fields
                    // (weighted Alpha / Hx, Alpha / Hy) subtracted from the neighbour sums
};
// One red-black sweep: pass 0 updates the pixels with x + y even, pass 1 those with x + y odd,
// row by row. Per pixel (single-precision accumulators, double weights):
//   U = InvDet (A12 r_V - a22' r_U),  V = InvDet (A12 r_U - a11' r_V)
// InvDet is read from the record, never recomputed. `flow` is read only by the flow forms (pass
// nullptr for kPlain).
void RelaxRedBlackAlt(RelaxForm form, const AltLevelRecord& record, const FlowField* flow,
                      FlowField& x, const FlowField& r);

void RelaxRedBlack(const AltLevelRecord& record, FlowField& x, const FlowField& r);
void RelaxRedBlackWithFlow(const AltLevelRecord& record, const FlowField& flow, FlowField& x,
                           const FlowField& r);
void RelaxRedBlackWithDivergence(const AltLevelRecord& record, const FlowField& flow, FlowField& x,
                                 const FlowField& r);

// What the operator routine writes.
enum class OperatorOutput {
  kResidual,          // out = R - L(X)
  kResidualWithFlow,  // out = R - L_F(X)
  kApplyWithFlow,     // out = L_F(X)   (R not read)
};
// The one routine behind the residual and operator kernels. The flow forms form S = X + F once
// per call in two temporaries. `flow` and `r` may be nullptr where they are not read.
void ApplyLinearOperatorAlt(OperatorOutput output, const AltLevelRecord& record,
                            const FlowField* flow, const FlowField& x, const FlowField* r,
                            FlowField& out);

void ComputeLinearResidual(const AltLevelRecord& record, const FlowField& x, const FlowField& r,
                           FlowField& out);
void ComputeLinearResidualWithFlow(const AltLevelRecord& record, const FlowField& flow,
                                   const FlowField& x, const FlowField& r, FlowField& out);
void ApplyLinearOperatorWithFlow(const AltLevelRecord& record, const FlowField& flow,
                                 const FlowField& x, FlowField& out);

// --- Whole-picture helpers -----------------------------------------------------------------------

// b.U += a.U, b.V += a.V.
void AddFlowFieldAlt(const FlowField& a, FlowField& b);

// Area resampling (cv::INTER_AREA) of src into dst's present size. The copies are the same
// routine under further names.
void ResizeImageAreaAlt(const ImageF& src, ImageF& dst);
void ResizeImageAreaAltCopy(const ImageF& src, ImageF& dst);
// Both components of src into dst's present size.
void ResizeFlowFieldAreaAlt(const FlowField& src, FlowField& dst);
void ResizeFlowFieldAreaAltCopy(const FlowField& src, FlowField& dst);
void ResizeFlowFieldAreaAltCopy2(const FlowField& src, FlowField& dst);
