// SIFT kit: scale-invariant feature detection and description, key-file import, drawing.
//
// Detection and the 128-value descriptors come from cv::SIFT with fixed settings: 3 intervals per
// octave, initial sigma 1.6, contrast threshold 0.04, edge (curvature) ratio 10, the input
// doubled before the scale space is built, descriptors of 4 x 4 cells with 8 orientation bins.
// Feature arrays are plain records allocated with calloc in one block; the caller frees them with
// std::free (SiftFeatureFree does that for a unique_ptr). Nearest-neighbour search over the
// descriptors lives in kits/sift/kdtree.h.
//
// Positions are in pixels of the image the feature was detected in, with pixel centres at
// integer coordinates: the feature nearest pixel (i, j) has x ~ i, y ~ j.
//
// An allocation failure throws std::bad_alloc (cv::SIFT's own may throw OpenCV's out-of-memory
// cv::Exception) out of the kit's operations, the detector and the kd-tree search included: the
// program carries allocation failures as exceptions to the loop over frame pairs, which skips the
// pair. Refusals of input are reported as each operation says and never throw. The key-file
// reader reports a file too large for the memory as a refusal.
#pragma once

#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>

constexpr int kSiftMaxDescriptorLength = 128;

// One detected (or imported) feature.
struct SiftFeature {
  double x = 0;            // column, pixels
  double y = 0;            // row, pixels
  double scale = 0;        // detection scale (sigma), pixels
  double orientation = 0;  // dominant gradient direction, radians
  int descriptor_length = 0;
  double descriptor[kSiftMaxDescriptorLength] = {};
  // The matched feature of the other frame's array, or null. Set by the matchers.
  SiftFeature* forward_match = nullptr;
};

// Deleter for feature arrays handed out by the kit.
struct SiftFeatureFree {
  void operator()(void* p) const { std::free(p); }
};

// Detects features in an 8-bit picture of 1, 3 or 4 channels (colour pictures are turned grey,
// B, G, R order). Returns the number n of features and sets *features to a new calloc'd array of
// n records (null when n is 0), every one with descriptor_length 128 and no forward match. The
// array is ordered by row, then column, then scale and orientation, so a run repeats exactly.
// An empty or unsupported picture gets a message on standard error and gives 0.
int SiftDetectFeatures(const cv::Mat& image, SiftFeature** features);

// Squared Euclidean distance of the two descriptors, sum over i of (a_i - b_i)^2 in double
// precision; the largest double when the descriptor lengths differ.
double SiftDescriptorDistanceSquared(const SiftFeature& a, const SiftFeature& b);

// New picture with `top` above `bottom`: width max of the two, height their sum, `top`'s type,
// black where neither reaches. A bottom picture of another channel count is converted (grey to
// colour or colour to grey) first. Both must be 8-bit with 1, 3 or 4 channels; otherwise the
// result is empty (with a message).
cv::Mat SiftStackImages(const cv::Mat& top, const cv::Mat& bottom);

// Draws every feature onto `image` (8-bit, any channel count): a circle of radius 3 * scale
// (at least 2 pixels) around the position and a radius along the orientation, in white with a
// black outline so it shows on any texture. Positions that are not finite or lie far outside the
// picture are skipped.
void draw_features(cv::Mat& image, const SiftFeature* features, int n);

// Type code of the key-file format that import_features reads.
constexpr int kSiftKeyFileType = 1;

// Reads a key file written by an external key-point detector. The format is plain text, all
// numbers separated by white space (line breaks anywhere):
//   <count> <descriptor length>
//   then per feature: <row y> <column x> <scale> <orientation in radians>
//                     followed by <descriptor length> descriptor values.
// The count must lie in 0..kSiftMaxKeyFileFeatures, the descriptor length in
// 1..kSiftMaxDescriptorLength, every number must be finite. Returns the count and sets *features
// to a new calloc'd array (null when the count is 0). Any other type code, a file that cannot be
// opened, a count or length out of bounds, a value that is not a finite number, or a file that
// ends early gives a message on standard error, -1 and *features = null; nothing is allocated
// beyond what the file actually holds.
constexpr int kSiftMaxKeyFileFeatures = 1000000;
int import_features(const std::string& path, int type, SiftFeature** features);
