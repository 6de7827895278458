// The steps of ComputePatchMatchFlow (patch_flow.h) that handle the PatchMatch kit's bitmaps
// (kits/patch_match/patch_match.h). Internal to the fusion folder and its tests: the kit's types
// stay out of the public headers.
//
// Field conventions (the kit's): the match of the patch whose top-left corner is (col, row) in A
// is the corner (x, y) in B, stored as the word x | (y << 12); the patch distance is the sum of
// squared byte differences over the patch (all three components), kPatchMatchFarDistance outside
// the kit's valid box.
#pragma once

#include <memory>

#include "foundation/image.h"
#include "kits/patch_match/patch_match.h"

// New packed colour bitmap of the image's size: per pixel channel 0 in bits 16-23, channel 1 in
// bits 8-15, channel 2 in bits 0-7. Needs an 8-bit image with at least three channels (the first
// three are packed); otherwise a message on standard error and null. An empty image gives a
// 0 x 0 bitmap.
std::unique_ptr<PatchMatchBitmap> ImageToPackedBitmap(const ImageB& image);

// New byte-vector bitmap of the image's width, height and channel count: element (x, y, k) holds
// channel k of pixel (x, y). Needs an 8-bit image (message and null otherwise); an empty image
// gives an empty bitmap.
std::unique_ptr<PatchMatchVecBitmap> ImageToByteVectorBitmap(const ImageB& image);

// How a field is laid over the frame's pixels.
enum class PatchFieldLayout {
  // Colour route: entries are patch corners; pixel (x, y) takes the entry of corner
  // (clamp(x - 3, 0, w - 9), clamp(y - 3, 0, h - 9)), the patch centred on it. Pixels within 3 of
  // the left or top border take the border patch; pixels past column w - 6 or row h - 6 take the
  // patch at corner w - 9 or h - 9 (not the last valid corner w - 7). Frames under 9 pixels in a
  // side give a zero flow.
  kPatchCorners,
  // Vector route: entries are pixels; pixel (x, y) takes its own entry.
  kPixels,
};

// Decodes a field (and its distances, of the field's size) over the field's w x h into the
// outputs, which must be one-channel float pictures of at least that size (only the w x h region
// is written):
//   d(col, row) = (x(word) - col, y(word) - row),   outDist(col, row) = distance as a float
// (no re-centring of distances: entries outside the valid box read 2147483648.0); outU, outV
// then receive d laid out as `layout` says. Returns false after a message, writing nothing, when
// the distances or the outputs do not fit the field.
bool DecodePatchMatchField(const PatchMatchBitmap& field, const PatchMatchBitmap& distances,
                           PatchFieldLayout layout, ImageF& outU, ImageF& outV, ImageF& outDist);
