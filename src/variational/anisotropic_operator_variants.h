// Anisotropic operators and helpers beside the main operator (anisotropic_operator.h), which the
// program does not run: the Alt, Blended and BlendedDirect operators, a neighbour stepper, the
// diffusion diagonal and a second name of the smoothness. Conventions as in anisotropic_operator.h.
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

// The eight neighbours of (x, y), y growing downwards: 0 below, 1 below right, 2 right, 3 above
// right, 4 above, 5 above left, 6 left, 7 below left. Writes the neighbour with each coordinate
// clamped into the grid and returns true when no clamping was needed. Other directions return
// false with both outputs -1.
bool StepToNeighbour(int direction, int width, int height, int x, int y, int* nx, int* ny);

// Diagonal of the diffusion tensor at (x, y): slots 33 and 34.
void GetDiffusionDiagonalAt(const DataTermRecord& record, int x, int y, float* d11, float* d22);

// ComputeAnisotropicSmoothnessAt under a second name.
float ComputeAnisotropicSmoothnessAtCopy(const DataTermRecord& record, const ImageF& u,
                                         const ImageF& v, const ImageF& du, const ImageF& dv, int x,
                                         int y);

// Mirrored variant; grid of at least 2 x 2.
void ApplyOperatorAnisotropicAlt(const DataTermRecord& record, const SolverParams& params,
                                 const WeightTriple& weights, const FlowField& flow,
                                 const FlowField& increment, FlowField& out);
// Scalar-weight variant of the older multigrid cycle; grid of at least 2 x 2.
void ApplyOperatorAnisotropicBlended(const DataTermRecord& record, const SolverParams& params,
                                     const FlowField& flow, const FlowField& increment,
                                     FlowField& out);
// Wide-stencil variant; grid of at least 3 x 3.
void ApplyOperatorAnisotropicBlendedDirect(const DataTermRecord& record, const SolverParams& params,
                                           const FlowField& flow, const FlowField& increment,
                                           FlowField& out);
