// The second solver family's record of linearised data terms and the routines that fill it.
//
// Two data terms: brightness constancy on up to three colour channels and gradient constancy on
// the two components of the grey gradient. For each channel or component the record holds the
// motion tensor of (Ix, Iy, It) at the warped position (maps 0-5) and the raw derivatives
// themselves (maps 6-8):
//   0 J11 = Ix Ix   1 J12 = Ix Iy   2 J22 = Iy Iy   3 J13 = Ix It   4 J23 = Iy It   5 J33 = It It
//   6 Ix            7 Iy            8 It
// All maps of a record are one-channel float pictures of the level's size; only the maps of the
// terms in use exist.
#pragma once

#include <cstdint>

#include "foundation/image.h"
#include "variational/level_records.h"

enum AltMap : int {
  kAltJ11 = 0,
  kAltJ12 = 1,
  kAltJ22 = 2,
  kAltJ13 = 3,
  kAltJ23 = 4,
  kAltJ33 = 5,
  kAltIx = 6,
  kAltIy = 7,
  kAltIt = 8,
  kAltMapCount = 9,
};

struct AltDataTermRecord {
  // Colour channels in use (0 when the brightness term is off).
  int32_t ChannelCount = 0;
  // ChannelMaps[map][channel]: brightness term of colour channel 0..2.
  ImageF ChannelMaps[kAltMapCount][3];
  // GradientMaps[map][component]: component 0 built from the x-derivative pictures of the grey
  // frames, 1 from the y-derivative pictures.
  ImageF GradientMaps[kAltMapCount][2];
  // Per-pixel edge weight of the first frame (ComputeEdgeWeightsAlt); empty unless the
  // edge-weighted smoothness threshold is in use.
  ImageF EdgeWeight;
  double Hx = 1.0;  // grid spacings
  double Hy = 1.0;
};

// Linearises the terms switched on in `params` (only BrightnessOn and GradientOn are read) at the
// flow (u, v) into `terms`: maps 0-5 of those terms are written in place (given frame1's size
// first when they do not have it), maps 6-8 are replaced by fresh pictures. frame1 and frame2:
// 8-bit, one size, 1 or 3 channels; u, v of that size.
//   Brightness channels: for 3 channels 0.587 G + 0.114 B + 0.2989 R, (G - B) 0.25, (G - R) 0.25;
//   otherwise the frame itself. Gradient components: the five-point x and y derivatives of the
//   8-bit grey frames.
// Per channel or component (P1 of frame 1, P2 of frame 2, five-point derivatives P1x .. P2y), at
// pixel (x, y) with target (x + u, y + v) (float): valid when |u| <= 1000, |v| <= 1000 and the
// target's 2 x 2 neighbourhood (floor and ceil of both coordinates) lies inside the frame; then
//   Ix = (P1x + P2x~) 0.5,  Iy = (P1y + P2y~) 0.5,  It = P2~ - P1     (~: bicubic at the target)
// and with normalise > 0 all three are divided by n = max(|(Ix, Iy)|, 0.001). Invalid pixels get
// zeros. With sigma > 0 the tensor maps 0-5 (not 6-8) are Gaussian-smoothed by sigma.
void LineariseDataTermsAlt(SolverParams params, const ImageB& frame1, const ImageB& frame2,
                           const ImageF& u, const ImageF& v, AltDataTermRecord& terms, float sigma,
                           int normalise);

// out(x, y) = max(exp(-sqrt(g / 255)), 1e-6) with g the magnitude of the five-point gradient of
// the 8-bit grey frame: 1 on flat regions, less on edges. `out` has the frame's size (caller-
// allocated).
void ComputeEdgeWeightsAlt(const ImageB& frame, ImageF& out);

// Area restriction (cv::INTER_AREA) of the tensor maps 0-5 of the terms switched on in `params`
// (brightness channels up to the source's ChannelCount) into the destination's maps of the same
// indices, which must exist at the coarse size.
void RestrictAltDataTermRecord(const SolverParams& params, const AltDataTermRecord& source,
                               AltDataTermRecord& destination);
