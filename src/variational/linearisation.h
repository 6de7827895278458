// Linearisation of the two data terms around the current flow (u, v).
//
// For one data channel (or one grey-gradient component, treated as an image of its own) at pixel
// (x, y), with target tx = x + u, ty = y + v (floats):
//   Ix = (first dx at (x, y) + second dx sampled at (tx, ty)) * 0.5
//   Iy = (first dy at (x, y) + second dy sampled at (tx, ty)) * 0.5
//   It = second value sampled at (tx, ty) - first value at (x, y)
// stored as floats; the motion tensor entries J11 = Ix Ix, J12 = Ix Iy, J22 = Iy Iy, J13 = Ix It,
// J23 = Iy It, J33 = It It go into the record's slots (DataTermSlot layout).
//
// A pixel is valid when |u| <= 1000 and |v| <= 1000 and 0 <= tx <= w - 1 and 0 <= ty <= h - 1.
// A non-finite u or v is never valid. An invalid pixel gets Ix = Iy = It = 0, so all six
// entries are 0 and the pixel has no data term.
//
// Only the slots of the terms switched on in params are written; ChannelCount, the spacings and
// the diffusion-tensor slots are never touched. The record's slots must already be sized (see each
// operation). Inputs outside the contract (unsized slots, flow and frames of different sizes,
// frames that are not 8-bit with 1 or 3 channels) get a message on standard error, a false result,
// and the record is left as it was.
#pragma once

#include <string>

#include "foundation/image.h"
#include "variational/level_records.h"

// The linearisation of the main road, from the level's prepared channels (SetUpLevelTerms).
// Brightness: every channel k < derivs.ChannelCount, sampled bicubically. Gradient: component c
// (0: FirstGrayDx/SecondGrayDx, 1: the y pair) with its own five-point derivatives (second
// derivatives of the grey frame). u, v: one-channel float flow of the level's size; the slots of
// the switched-on terms must have that size.
bool LineariseDataTerms(SolverParams params, const DerivativeSet& derivs, const ImageF& u,
                        const ImageF& v, DataTermRecord& record);

// The linearisations from the frames and the data-term tools beside them, still reached through
// this header by their callers.
#include "variational/linearisation_variants.h"  // IWYU pragma: export
