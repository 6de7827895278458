/*
 * Table-driven test of AdaptWeightsToPair. Each case pairs two uniform frames with input and
 * expected weights, and one loop runs every case and compares all four weight fields exactly. The
 * cases cover both fingerprint groups, the match tolerance, the 320 size threshold, the grey
 * fingerprints and the small-frame rescaling.
 */
#include "app/weight_adaptation.h"

#include <gtest/gtest.h>

namespace {

ImageB Uniform(int w, int h, int channels, cv::Scalar value) {
  ImageB image(w, h, channels);
  // setTo fills every channel from the scalar, so a one-channel frame takes only the scalar's
  // first value.
  image.Mat().setTo(value);
  return image;
}

using Weights = EstimatorWeights;

// The name feeds SCOPED_TRACE, so a failing comparison reports which case it came from.
struct AdaptCase {
  const char* name;
  ImageB img1, img2;
  Weights in, expected;
};

TEST(WeightAdaptationTest, FingerprintsAndSmallGreyFrames) {
  // Channel means (B, G, R) are uniform values; one pixel breaks greyness where needed.
  ImageB small_colour = Uniform(316, 252, 3, {10, 20, 30});
  ImageB small_nearly_grey = Uniform(316, 252, 3, {77, 77, 77});
  ImageB small_one_colour_pixel = Uniform(316, 252, 3, {77, 77, 77});
  // The channel differences |10 - 20| + |20 - 30| = 20 exceed the budget of 10, so this frame
  // counts as colour and skips the small-frame rescaling.
  small_one_colour_pixel.Mat().at<cv::Vec3b>(100, 100) = cv::Vec3b(10, 20, 30);
  // Small grey frames map smooth 8 to 4 * 8 + 4 = 36 and fuse to 36 - 5 = 31. In the two
  // mismatched cases each frame lies within 3 of a fingerprint, but not of the same one, so the
  // weights stay unchanged.
  const AdaptCase cases[] = {
      {"group A match",
       Uniform(640, 480, 3, {100, 120, 93}),
       Uniform(640, 480, 3, {100, 120, 93}),
       {0.5f, 0.5f, 8, 3},
       {0.4f, 0.6f, 8, 3}},
      {"frames matching different triples",
       Uniform(640, 480, 3, {100, 120, 93}),
       Uniform(640, 480, 3, {155, 135, 162}),
       {0.05f, 0.5f, 8, 3},
       {0.05f, 0.5f, 8, 3}},
      {"group A floors colour at 0",
       Uniform(640, 480, 3, {155, 135, 162}),
       Uniform(640, 480, 3, {157, 133, 164}),
       {0.05f, 0.5f, 8, 3},
       {0, 0.6f, 8, 3}},
      {"group B",
       Uniform(640, 480, 3, {53, 53, 54}),
       Uniform(640, 480, 3, {54, 52, 55}),
       {0.5f, 0.5f, 8, 3},
       {0.5f, 0.5f, 8, 8}},
      {"group B second frame 4 away",
       Uniform(640, 480, 3, {53, 53, 54}),
       Uniform(640, 480, 3, {53, 53, 58}),
       {0.5f, 0.5f, 8, 3},
       {0.5f, 0.5f, 8, 3}},
      {"width 320 is large",
       Uniform(320, 240, 3, {77, 77, 77}),
       Uniform(320, 240, 3, {77, 77, 77}),
       {0.5f, 0.5f, 8, 3},
       {0.5f, 0.5f, 8, 3}},
      {"large grey fingerprint",
       Uniform(640, 480, 1, {65}),
       Uniform(640, 480, 1, {190}),
       {0.5f, 0.5f, 8, 3},
       {0.5f, 0.5f, 8, 3}},
      {"large grey fingerprint both",
       Uniform(640, 480, 1, {190}),
       Uniform(640, 480, 1, {193}),
       {0.5f, 0.5f, 8, 3},
       {0.5f, 0.5f, 8, 8}},
      {"small one-channel frame",
       Uniform(316, 252, 1, {90}),
       Uniform(316, 252, 1, {90}),
       {0.5f, 0.5f, 8, 3},
       {0.5f, 0.5f, 36, 31}},
      {"small grey three-channel frame",
       small_nearly_grey,
       small_nearly_grey,
       {0.5f, 0.5f, 8, 3},
       {0.5f, 0.5f, 36, 31}},
      {"small frame with one colour pixel",
       small_one_colour_pixel,
       small_one_colour_pixel,
       {0.5f, 0.5f, 8, 3},
       {0.5f, 0.5f, 8, 3}},
      {"small colour frame", small_colour, small_colour, {0.5f, 0.5f, 8, 3}, {0.5f, 0.5f, 8, 3}},
  };
  for (const AdaptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EstimatorWeights w = AdaptWeightsToPair(c.img1, c.img2, c.in);
    EXPECT_EQ(w.color, c.expected.color);
    EXPECT_EQ(w.grad, c.expected.grad);
    EXPECT_EQ(w.smooth, c.expected.smooth);
    EXPECT_EQ(w.fuse, c.expected.fuse);
  }
}

}  // namespace
