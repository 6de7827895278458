// Feature-match tools beside ComputeFeatureMatchFlow (feature_match_flow.h), which the program does
// not run: showing and drawing matched features, and a second route that detects key points with
// an external program and matches them by exhaustive search. They take the SIFT kit's feature
// arrays (see feature_match_steps.h); used by the fusion folder and its tests only.
#pragma once

#include <string>

#include "foundation/image.h"
#include "kits/sift/sift.h"

// Shows the stacked frames with a line for every feature that has a forward match, for a second
// in the debug window "Matches".
void ShowFeatureMatches(const ImageB& img1, const SiftFeature* features, int n, const ImageB& img2);

// Draws the features onto `image` (its picture changes for every sharer).
void DrawSiftFeatures(const ImageB& image, const SiftFeature* features, int n);

// --- External key-point route -------------------------------------------------------------------

// Default name of the external key-point program (searched on PATH).
constexpr char kExternalKeypointProgram[] = "siftWin32.exe";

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
