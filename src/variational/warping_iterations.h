// Warping iterations: refine the flow (u, v) of one pyramid level by linearising the data terms at
// the current flow, solving for the increment (du, dv) and adding it.
//
// Flow: one-channel float pictures of the level's size, in pixels, updated in place through the
// caller's handles (the increment is added into their pictures with cv::add; a median filter
// re-points the handles to the filtered pictures). Increments are created per call and released
// at its end.
//
// Increment clamp (where a driver has it): each component limited to [-1, 1] pixel before it is
// added; a NaN passes unchanged.
//
// Median filter: MedianFilter with an m x m window over u, then over v, only when m >= 3.
//
// A driver whose record or weights do not fit stops with a message from the callee on standard
// error and a false result; the flow keeps the values of the iterations completed before.
#pragma once

#include <cstdint>

#include "foundation/image.h"
#include "variational/level_records.h"

// Solves the increment of the record's linearisation at (u, v) with SolveIncrementMultigrid over a
// WeightTriple that shares the three weight pictures, clamps it when clamp > 0, and adds it to u
// and v. derivs is not read. All pictures have the level's size.
bool SolveIncrementAndUpdate(const SolverParams& params, const DataTermRecord& record,
                             const DerivativeSet& derivs, ImageF& u, ImageF& v,
                             const ImageF& data_weight, const ImageF& gradient_weight,
                             const ImageF& smooth_weight, int32_t clamp);

// `count` warping iterations (none when count <= 0), each: LineariseDataTerms at the current flow,
// SolveIncrementAndUpdate, and the median filter of u and v with a median x median window when
// median >= 3. The record and derivs come from SetUpLevelTerms for the frames of the level.
bool RunWarpingIterations(const SolverParams& params, DataTermRecord& record,
                          const DerivativeSet& derivs, ImageF& u, ImageF& v,
                          const ImageF& data_weight, const ImageF& gradient_weight,
                          const ImageF& smooth_weight, int32_t count, int32_t clamp,
                          int32_t median);

// The refinement steps beside the warping iterations (refine_steps.h), still reached through this
// header by their callers.
#include "variational/refine_steps.h"  // IWYU pragma: export
