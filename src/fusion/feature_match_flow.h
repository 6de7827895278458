// Sparse flow from feature matches between two frames.
//
// Features of both frames are detected and described by the SIFT kit (kits/sift/sift.h); each
// feature of the first frame is matched to its nearest neighbour in the second frame's kd-tree
// when the nearest is clearly closer than the second nearest. The sparse flow holds a fill value
// everywhere except at the pixels of matched features, which hold the displacement to the match.
//
// Frames are 8-bit Images of 1 or 3 channels (4 also works). Feature arrays come from the kit and
// are freed with std::free; forward matches point into the second frame's array and are valid
// while that array lives.
//
// A second route, which nothing on the main road uses, detects key points with an external
// program and matches them by exhaustive search.
#pragma once

#include <string>

#include "foundation/image.h"
#include "kits/sift/sift.h"

// Default name of the external key-point program (searched on PATH).
constexpr char kExternalKeypointProgram[] = "siftWin32.exe";

// Sparse flow from img1 to img2 into su, sv (caller-allocated one-channel float pictures of at
// least img1's size). su and sv are zeroed, then set to `fill` over img1's width and height; at
// every matched feature f of img1 (match m in img2) the pixel ((int)(f.x + 0.5), (int)(f.y + 0.5))
// receives (float)(m.x - f.x), (float)(m.y - f.y); a later feature on the same pixel wins.
// show > 0 draws the matches on the two frames stacked and shows them for a second in the debug
// window "Matches" (when debug windows are on). Frames that are empty or not 8-bit, or sparse
// pictures smaller than img1, get a message on standard error and nothing is written.
void ComputeFeatureMatchFlow(const ImageB& img1, const ImageB& img2, ImageF& su, ImageF& sv,
                             float fill, int show);

// The writing step of ComputeFeatureMatchFlow: zeroes su and sv, sets them to `fill` over
// width x height, and writes the displacement of every feature of features1 that has a forward
// match. A feature whose pixel ((int)(x + 0.5), (int)(y + 0.5)) falls outside width x height
// (or whose position is not finite) is skipped. su, sv must hold at least width x height
// one-channel floats; otherwise a message and nothing is written.
void WriteFeatureMatchFlow(const SiftFeature* features1, int count1, int width, int height,
                           float fill, ImageF& su, ImageF& sv);

// Detects features in a copy of `image` with the SIFT kit. Returns their number and hands back
// the kit's array in *features (null when there are none); the caller frees it with std::free.
int DetectSiftFeatures(const ImageB& image, SiftFeature** features);

// For each of the count1 features of img1, in array order: clears its forward match, asks the
// kd-tree over features2 for the 2 nearest (at most 200 checks) and, when two were found with
// squared descriptor distances d0 <= d1 and 0.49 * d1 > d0 (plain distance ratio below 0.7),
// sets the forward match to the nearest. show > 0 draws every accepted match on the stacked
// frames (magenta, from (x, y) in img1 to (x, y + img1 height) in img2) and shows them in
// "Matches" for a second.
void MatchSiftFeatures(const ImageB& img1, SiftFeature* features1, int count1, const ImageB& img2,
                       SiftFeature* features2, int count2, int show);

// Shows the stacked frames with a line for every feature that has a forward match, for a second
// in the debug window "Matches".
void ShowFeatureMatches(const ImageB& img1, const SiftFeature* features, int n, const ImageB& img2);

// Draws the features onto `image` (its picture changes for every sharer).
void DrawSiftFeatures(const ImageB& image, const SiftFeature* features, int n);

// --- External key-point route
// ---------------------------------------------------------------------

// New one-channel 8-bit picture: a deep copy of a one-channel source, or the grey conversion
// (B, G, R weights) of a 3- or 4-channel one. Anything else gives an empty handle and a message.
ImageB ConvertToGray8(const ImageB& image);

// Writes a binary grey-map file: "P5\n<width> <height>\n255\n", then for every row, top to bottom,
// the first `width` bytes of the row (the grey values of a one-channel picture). Returns false,
// with a message on standard error, when the picture is empty or not 8-bit or the file cannot
// be written completely.
bool WritePgmFile(const std::string& path, const ImageB& image);

// Detects key points with an external program: the grey picture is written as "featimg.pgm" in a
// new private temporary folder (mode 0700), `program` runs without a shell with that file on its
// standard input and "featimg.key" of the same folder as its standard output, and the key file is
// read with import_features. The folder is removed afterwards. Returns the number of features and
// the new array in *features; on any failure (no grey picture, no folder, program not started or
// exiting with a non-zero status, damaged key file) a message on standard error, -1 and null.
int DetectFeaturesExternal(const ImageB& image, SiftFeature** features,
                           const std::string& program = kExternalKeypointProgram);

// Sum over f's descriptor length of (f_i - g_i)^2, in double precision.
double DescriptorDistanceSquared(const SiftFeature& f, const SiftFeature& g);

// Exhaustive nearest neighbour with a ratio test: over the n candidates, in order, tracks the
// smallest squared distance `best` (its feature) and the second smallest `second`, both starting
// at 1e8; a distance equal to the best only lowers `second`. Returns the best feature when
// 36 * second > 100 * best (plain distance ratio below 0.6), else null.
SiftFeature* FindBestMatchByRatio(const SiftFeature& f, SiftFeature* features, int n);

// Matches every feature of features1 against features2 with FindBestMatchByRatio. A found match
// becomes the forward match (and, when `display` is given and not empty, a magenta line to the
// match's position with `offset` added to its y); a feature without one keeps its forward match.
void MatchFeaturesBruteForce(const ImageB* display, int offset, SiftFeature* features1, int count1,
                             SiftFeature* features2, int count2);
