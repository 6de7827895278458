// Applying a dense flow to pictures: backward warping, the one warp the program runs. Forward
// splatting, hit counts and masks live in forward_splatting.h; flow composition, forward-backward
// consistency maps and moving points in flow_compositions.h. Both follow the conventions below.
//
// Conventions shared by every operation here and in those two headers:
//   - A flow is a pair of one-channel float pictures u, v of one size, in pixels. The target of
//     pixel (x, y) is the real position (x + u(x, y), y + v(x, y)), each sum a 32-bit float.
//     u and v are read at channel 0 with their own row steps.
//   - All pictures passed together have one width w and height h, taken from the first flow
//     except where an operation says otherwise.
//   - "Caller-allocated" outputs must already hold a picture of that size; "handle" outputs are
//     re-pointed to new pictures (other sharers of the old ones keep their values).
//   - A NaN target never reaches an index: where a target is clamped, NaN lands on 0; where
//     targets outside the picture are skipped, NaN is skipped too. Out-of-range targets are
//     tested as floats before any conversion to int, so huge displacements are safe.
//   - Masks hold 0 or 1 (tests on them ask > 0.5).
#pragma once

#include "foundation/image.h"

// dst(x, y, c) = (int)(bilinear sample of src at the clamped target + 0.5). The target is clamped
// into [0, w - 1] x [0, h - 1] (outside targets take the nearest border colour; no validity mask).
// Size from src; dst caller-allocated with src's size and channels; u, v at least that size.
void WarpImageBackward(const ImageF& u, const ImageF& v, const ImageB& src, ImageB& dst);

// The operations beside backward warping, still reached through this header by their callers.
#include "foundation/flow_compositions.h"  // IWYU pragma: export
#include "foundation/forward_splatting.h"  // IWYU pragma: export
