// Gauss-Seidel relaxation of the anisotropic equations of one grid (the smoothers of the
// anisotropic multigrid cycles and of the fixed-point level solver).
//
// A call visits the pixels in the kernel's fixed order and, at each, builds the pixel's system as
// its operator partner (anisotropic_operator.h) does, adds the right side `rhs` right after the
// data terms, and solves it in place (point_solve.h). Neighbour increments and every diffusivity
// are read from the current contents of the increment, so values updated earlier in the same
// call enter at once: the visiting order is part of the result.
//
//   kernel                          order                      stencil        guard           axis
//   RelaxAnisotropic                red-black, 2 colour passes main           SkipZero        -
//   RelaxAnisotropicSor             1 lexicographic sweep      main           SkipZero, omega 1.98
//   RelaxAnisotropicAlt             2 lexicographic sweeps     Alt            ZeroToNegative  -
//   RelaxAnisotropicBlended         2 lexicographic sweeps     Blended        ZeroToNegative  arg
//   RelaxAnisotropicBlendedDirect   2 lexicographic sweeps     BlendedDirect  ZeroToNegative  arg
// The direct relaxation uses twice its operator partner's direct weight (fx = SW / Hx^2).
// Red-black: pass 0 visits the pixels with x + y even, pass 1 those with x + y odd, each row
// from left to right, rows from top to bottom.
//
// After every visited pixel a NaN du(x, y) prints a line of 43 '#', then "xy<x> <y>", and pauses
// (OperatorPause: waits only when standard input is a terminal).
//
// Inputs as for the operators: one-channel float pictures of the grid's size, slots 30-35
// present; grids of at least 1 x 1 (main, Sor), 2 x 2 (Alt, Blended), 3 x 3 (BlendedDirect). A
// violation prints "<kernel>: <problem>" on standard error and leaves the increment untouched;
// so do both data terms being off (silently). The flow and rhs are read only.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

void RelaxAnisotropic(const DataTermRecord& record, const SolverParams& params,
                      const WeightTriple& weights, const FlowField& flow, FlowField& increment,
                      const FlowField& rhs);

// The relaxations beside the main one, still reached through this header by their callers.
#include "variational/anisotropic_relaxation_variants.h"  // IWYU pragma: export
