// Constant-translation candidates for the fusion step, and the list they travel in.
//
// A translation candidate is one integer motion (a, b) applied to every pixel: a pair of
// one-channel float pictures of the flow's size holding (float)a and (float)b everywhere. The
// translations come from two sources: the sparse flow of feature matches (a picture that holds a
// marker value except at matched pixels) and the most frequent rounded motions of the current
// flow. Every rounding here is to the nearest integer with halves away from zero (RoundHalfAway).
#pragma once

#include <vector>

#include "foundation/image.h"

// The candidate flows offered to the fusion sweep: candidate i is (u[i], v[i]), both one-channel
// float pictures of the flow's size. The two lists always have the same length. Elements are
// handles: appending shares the picture, clearing releases the handles. Functions take the two
// lists as separate arguments (u list, v list).
struct CandidateFlowList {
  std::vector<ImageF> u;
  std::vector<ImageF> v;

  int Size() const { return static_cast<int>(u.size()); }
  void Clear() {
    u.clear();
    v.clear();
  }
  // Appends (shares) the pair.
  void Append(const ImageF& u_picture, const ImageF& v_picture) {
    u.push_back(u_picture);
    v.push_back(v_picture);
  }
};

// Proposes constant translations from the sparse match flow su = sparse_u, sv = sparse_v and the
// current flow cu = current_u, cv = current_v, all one-channel float pictures of one size w x h.
//
// Both lists are cleared, then receive, in this order: (0, 0) when RoundHalfAway(marker) is 0;
// each accepted match translation in the order the pixels are visited (rows top to bottom,
// columns left to right); the most frequent rounded current motion within the range, then the
// running histogram maximum met just before it (each only when not listed yet).
//
// The range is [floor(umin), ceil(umax)] x [floor(vmin), ceil(vmax)] (umin <= umax,
// vmin <= vmax). Pixels whose rounded current flow lies outside it add nothing and keep their
// sparse values. At every other pixel a match (|su - marker| or |sv - marker| >= 1e-5) rounds to
// (p, q) and is accepted unless (p, q) is the rounded marker in both components, lies outside the
// range, is listed already, or some current flow of the 5 x 5 window around the pixel (clipped)
// lies within distance 1 of the unrounded match. su and sv end holding the marker everywhere
// except at accepted matches and at the out-of-range pixels.
//
// Bad arguments (sizes that differ, an empty flow, a range that is not finite or inverted) get a
// message on standard error; the lists are then left empty and su, sv untouched.
void ProposeTranslationCandidates(const ImageF& current_u, const ImageF& current_v,
                                  ImageF& sparse_u, ImageF& sparse_v, float marker,
                                  std::vector<ImageF>& u_list, std::vector<ImageF>& v_list,
                                  float umin, float umax, float vmin, float vmax);

// Variant that keeps only matches confirmed by a second flow bu = second_u, bv = second_v: no
// histogram and no range test on the current flow; every pixel's match is examined (marker and
// range tests as above, rejected matches reset to the marker). Scanning the 5 x 5 window (rows,
// then columns), a current flow within distance 1 of the match rejects it at once (reset to the
// marker); a second-flow value within distance 2 confirms it. Confirmed translations are listed
// once, in the order of confirmation (a translation first seen unconfirmed is tentative and moves
// to the confirmed list when a later match confirms it); only they become constant candidates, and
// `count` receives their number. Bad arguments as above (count 0).
void ExtractDistinctMotions(const ImageF& current_u, const ImageF& current_v,
                            const ImageF& second_u, const ImageF& second_v, ImageF& sparse_u,
                            ImageF& sparse_v, float marker, std::vector<ImageF>& u_list,
                            std::vector<ImageF>& v_list, int& count, float umin, float umax,
                            float vmin, float vmax);
