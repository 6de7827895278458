// Increment solver of the second solver family: one warping step's flow increment (du, dv) for
// L1 data terms and the isotropic total variation of the whole flow u + du.
//
// Every active data term t (brightness channels, then the two grey-gradient components) is an L1
// penalty w_t |rho_t| of its linearised residual rho_t = Ix_t du + Iy_t dv + It_t; the smoothness
// is alpha |G(u + du)| with G the forward-negated gradient of both components under one square
// root. Both are split off with auxiliary variables:
//   Q_t = shrink(rho_t + B_t, w_t theta)                 (soft thresholding)
//   D   = isotropic shrink(G(u + du) + b, tau_s) - G(u)  (all four components at once)
// and the increment solves the quadratic problem that couples them,
//   L(du, dv) = (S13 + Alpha (Nx + Ny)(D - b) - sum_t (Q_t - B_t) Ix_t,  likewise with S23, Iy_t)
// with the record A = sum_t J_t (unit weights) and the linear multigrid of linear_multigrid.h.
// B and b are Bregman variables that accumulate the constraint errors. shrink(z, tau) =
// sign(z) max(|z| - tau, 0) with sign(0) = +1.
//
// The solver family is one core with options; the named solvers bind them:
//   SolveIncrementAlt (the one that runs): Bregman variables, ten outer iterations i with
//     thresholds halving (theta = 2^-i / c, tau_s = 2^-i, Alpha = alpha / c, c the smaller
//     active weight), at most five inner iterations ended by a relative-change test, one V-cycle
//     per solve, smoothness threshold times the edge weight when params.Anisotropic is set.
//   VariantA / VariantB: no Bregman variables, c = 1, forty inner iterations of two-cycle solves;
//     B adds the relative-change test.
//   Continuation: no Bregman variables, continuation in the data parameter lambda (x 1/4 per
//     outer iteration) and the smoothness parameter mu (x 1/2 per inner iteration), c the larger
//     weight, printing its iteration counts.
#pragma once

#include "foundation/image.h"
#include "multigrid_alt/alt_data_terms.h"
#include "variational/level_records.h"

// How the penalty parameters evolve.
enum class IncrementSchedule {
  // Outer i = 0..9, T = 2^i: theta = (1/T) / c, mu = (1/T) / alpha, a fixed inner count.
  kHalving,
  // Outer: lambda = 4^8 (0.1/c) down to 0.1/c (x 0.25); inner: mu = 2^10 (0.01/alpha) down to
  // 0.01/alpha (x 0.5 after each solve). theta = lambda.
  kContinuation,
};
// The normaliser c of the data parameter.
enum class IncrementNormaliser {
  kSmallerActiveWeight,  // 1 with no term on, the one active weight, or the smaller of the two
                         // (the gradient weight on a tie)
  kNone,                 // 1
  kLargerWeight,         // the larger of the two weights whatever the switches (gradient on a tie)
};
struct IncrementSolverOptions {
  bool bregman = true;        // Bregman variables B (data) and b (smoothness)
  bool edge_weighted = true;  // tau_s times terms.EdgeWeight when params.Anisotropic != 0
  IncrementSchedule schedule = IncrementSchedule::kHalving;
  IncrementNormaliser normaliser = IncrementNormaliser::kSmallerActiveWeight;
  int inner_iterations = 5;  // per outer iteration of the halving schedule
  // End the inner loop when sqrt(|du - du_before|^2 / |du|^2) < 0.005 and likewise for dv (a
  // zero increment, 0/0, never passes).
  bool stop_test = true;
  int multigrid_cycles = 1;    // 1 V-cycle, 2 W-cycle per solve
  bool report_counts = false;  // "Inner n" per outer iteration and "Outter n" at the end
};
// With every iteration of the options: per outer iteration the smoothness threshold
// tau_s = alpha mu and Alpha = theta / mu; per inner iteration (in this order) the siblings'
// residual variables and gradient, W += b, shrink, right-hand side, solve, stop test, and the
// Bregman updates. params: the weights, both term switches and Anisotropic are read; terms:
// maps of the active terms (and EdgeWeight when it is used) of u's size; increment: in/out, of
// u's size, zero on entry for the named solvers' callers.
void SolveIncrementAltWithOptions(const IncrementSolverOptions& options, const SolverParams& params,
                                  const AltDataTermRecord& terms, const ImageF& u, const ImageF& v,
                                  FlowField& increment);

// The increment solver that runs (options above). Writes only the increment.
void SolveIncrementAlt(const SolverParams& params, const AltDataTermRecord& terms, const ImageF& u,
                       const ImageF& v, FlowField& increment);

// Siblings without Bregman variables (no callers).
void SolveIncrementAltVariantA(const SolverParams& params, const AltDataTermRecord& terms,
                               const ImageF& u, const ImageF& v, FlowField& increment);
void SolveIncrementAltVariantB(const SolverParams& params, const AltDataTermRecord& terms,
                               const ImageF& u, const ImageF& v, FlowField& increment);
void SolveIncrementAltContinuation(const SolverParams& params, const AltDataTermRecord& terms,
                                   const ImageF& u, const ImageF& v, FlowField& increment);
