// The steps of ComputeFeatureMatchFlow (feature_match_flow.h) that handle the SIFT kit's feature
// arrays (kits/sift/sift.h). Internal to the fusion folder and its tests: the kit's types stay out
// of the public headers.
//
// Feature arrays come from the kit and are freed with std::free; forward matches point into the
// second frame's array and are valid while that array lives.
#pragma once

#include "foundation/image.h"
#include "kits/sift/sift.h"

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

// The picture ShowFeatureMatches shows: img1 above img2 (SiftStackImages) with a match line for
// every feature that has a forward match (magenta, from (x, y) in img1 to the match's (x, y +
// img1 height)). Empty when either frame is no 8-bit picture.
ImageB StackFeatureMatches(const ImageB& img1, const SiftFeature* features, int n,
                           const ImageB& img2);
