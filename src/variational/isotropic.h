// Isotropic smoothness term: its value at a pixel, its relaxation kernels and its operators.
//
// The regulariser penalises sqrt(S + eps_s^2) with S = |grad(u + du)|^2 + |grad(v + dv)|^2,
// discretised with half-differences (central inside the grid, half the one-sided difference at
// the border, 0 along a side one pixel long). Each pixel couples to its four direct neighbours t
// with the lagged diffusivities psi = 1 / sqrt(S + eps_s^2) of both ends:
//   c = SW fx (psi_t + psi_c),  A11 += c,  A22 += c,  B1 += c ((u + du)(t) - u(x, y)),  B2 alike
// with fx = 1 / (2 Hx^2) (fy with Hy). The equations at (x, y):
//   sum_data psi' (J11 du + J12 dv + J13) + sum_t c ((u + du)(x, y) - (u + du)(t)) = rhs.u
// and likewise for v. Relaxations solve them in place, visiting rows top to bottom and each row
// left to right (lexicographic Gauss-Seidel: left and upper neighbours already carry this sweep's
// values); operators write out = left side minus the data/smoothness right side, N(du).
//
//   kernel                        sweeps  weights          data terms  border     guard
//   RelaxIsotropic                1       WeightTriple     per pixel   clamped    ZeroToPositive
//   RelaxIsotropicSor             2       WeightTriple     per pixel   clamped    ZeroToPositive,
//                                                                                 omega 1.98
//   RelaxIsotropicBlended         2       SolverParams     blended     self       ZeroToNegative
//   RelaxIsotropicScalarWeights   2       SolverParams     scalar      self       ZeroToNegative
// The scalar-weight kernels fold SolverParams::SmoothWeight into fx and fy and take an AxisMode.
// "clamped": the neighbour index is clamped into the grid (at the border the pixel itself);
// "self": a neighbour outside the grid is not evaluated, it counts with c = fx (2 psi_c) and adds
// c du(x, y), c dv(x, y) to B1, B2. After every relaxed pixel a NaN du(x, y) prints a line of 43
// '#' and pauses (OperatorPause: waits only when standard input is a terminal).
//
// Whole-grid kernels check their inputs once at entry (one-channel float pictures of the grid's
// size, taken from slot 0 or 18); a violation prints "<kernel>: <problem>" on standard error and
// writes nothing; both data terms off returns silently. The operators, which only read the
// increment, evaluate psi once per pixel into one W x H float buffer per call; the relaxations
// evaluate it at every use and allocate nothing.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

// S(x, y) of (u + du, v + dv), W and H those of u. Each half-difference, each square and the
// running sum after each addition are rounded to float. The caller guarantees matching sizes and
// (x, y) inside the grid.
float ComputeIsotropicSmoothnessAt(const ImageF& u, const ImageF& v, const ImageF& du,
                                   const ImageF& dv, int x, int y);

void RelaxIsotropic(const DataTermRecord& record, const SolverParams& params,
                    const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                    const FlowField& rhs);
void ApplyOperatorIsotropic(const DataTermRecord& record, const SolverParams& params,
                            const WeightTriple& weights, const FlowField& flow,
                            const FlowField& increment, FlowField& out);

// The kernels beside the main ones, still reached through this header by their callers.
#include "variational/isotropic_variants.h"  // IWYU pragma: export
