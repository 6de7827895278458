/*
 * Checks the occlusion tests and handlers on tiny synthetic flows whose expected measures can be
 * worked by hand. The inputs are constant or textured frames, blocks of uniform flow, and NaN,
 * infinite or huge displacements. Helpers read pixels in (x, y) order and compare whole pictures
 * exactly. Several tests keep a second handle to an output to check it was written in place. The
 * two drivers, HandleOcclusions and CombineOcclusionCuesCanny, share one table so both run through
 * the same mode sweeps.
 */
#include "variational/occlusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/fixtures.h"

namespace {

// Used for NaN flows; every comparison with it is false, so its target is never inside.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Smooth three-channel texture, different in every channel.
ImageB Texture(int w, int h) {
  ImageB image(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Values stay within 128 +/- 90, i.e. 38 to 218, so saturate_cast never clips; the texture
        // is deterministic, so two calls give identical frames.
        const double value = 128 + 60 * std::sin(0.7 * x + c) * std::cos(0.45 * y - c) +
                             30 * std::sin(0.23 * (x + 2 * y));
        image.Mat().at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uint8_t>(value);
      }
    }
  }
  return image;
}

// Accessors in (x, y) order, swapped into the (row, column) order of cv::Mat::at.
float At(const ImageF& image, int x, int y) { return image.Mat().at<float>(y, x); }
float& At(ImageF& image, int x, int y) { return image.Mat().at<float>(y, x); }

bool IsBinary(const ImageF& mask) {
  for (int y = 0; y < mask.Height(); ++y) {
    for (int x = 0; x < mask.Width(); ++x) {
      // Exact comparison: a mask must hold only 0 or 1, not merely values near them.
      const float m = At(mask, x, y);
      if (m != 0.0f && m != 1.0f) return false;
    }
  }
  return true;
}

bool AllEqual(const ImageF& image, float value) {
  // The comparison yields a byte mask of the pixels that differ, so no non-zero entry means every
  // pixel equals value.
  return cv::countNonZero(image.Mat() != value) == 0;
}

bool SameFlow(const ImageF& a, const ImageF& b) {
  return cv::countNonZero(a.Mat() != b.Mat()) == 0;
}

TEST(MarkOutOfImageTargetsTest, MarksTargetsOutsideTheClosedFrame) {
  const int w = 6, h = 5;
  struct Case {
    int x, y;
    float u, v;
    float expected;
  };
  // Every case uses a distinct pixel; all other pixels keep zero flow and stay inside, which the
  // final count checks.
  const Case cases[] = {
      {0, 0, -0.01f, 0, 1},      // just left of column 0
      {0, 1, 0, 0, 0},           // on column 0
      {w - 1, 1, 0, 0, 0},       // on the last column
      {w - 2, 2, 1.0f, 0, 0},    // exactly on w - 1
      {w - 2, 3, 1.01f, 0, 1},   // at w - 0.99
      {2, 0, 0, -0.5f, 1},       // above row 0
      {2, h - 1, 0, 0.001f, 1},  // below the last row
      {3, 2, kNaN, 0, 1},        // NaN never lies inside
      {1, 3, 0, 1e30f, 1},       // huge displacement
  };
  ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);
  for (const Case& c : cases) {
    At(u, c.x, c.y) = c.u;
    At(v, c.x, c.y) = c.v;
  }
  // Size and type already match, so PrepareOutput zeroes this picture in place rather than
  // replacing it, which the sharer check below relies on.
  ImageF mask = FilledImage(w, h, 7);  // stale contents are cleared
  ImageF sharer = mask;
  MarkOutOfImageTargets(u, v, mask);
  EXPECT_TRUE(mask.SharesWith(sharer));  // written in place
  int marked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.x << "," << c.y);
    EXPECT_EQ(At(mask, c.x, c.y), c.expected);
    marked += c.expected > 0.5f;
  }
  EXPECT_EQ(cv::countNonZero(mask.Mat()), marked);
}

TEST(MarkOutOfImageTargetsTest, FlowPushingTheBorderOut) {
  const int w = 7, h = 6;
  // Every pixel shifts right by 1 and up by 1, so only the last column (target x = w) and the
  // first row (target y = -1) leave.
  ImageF u = FilledImage(w, h, 1.0f), v = FilledImage(w, h, -1.0f);
  ImageF mask;  // an empty handle gets its picture
  MarkOutOfImageTargets(u, v, mask);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(At(mask, x, y), (x == w - 1 || y == 0) ? 1.0f : 0.0f) << x << "," << y;
    }
  }
}

TEST(ForwardMappingOcclusionTest, ZeroFlowGivesZeroMeasureAndMask) {
  const int w = 12, h = 10;
  ImageB f1 = Texture(w, h), f2 = Texture(w, h);
  ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);
  ImageF measure = FilledImage(w, h, 3), mask = FilledImage(w, h, 1);
  // Every target pixel is reached only by zero flows, so every spread is 0, below the threshold of
  // 3.
  ComputeForwardMappingOcclusion(f1, f2, u, v, measure, mask, 0, 3, 9);
  EXPECT_TRUE(AllEqual(measure, 0));
  EXPECT_TRUE(AllEqual(mask, 0));
}

// A 3 x 3 block of (3, 4) flow lands on zero-flow pixels. The block differs in colour from the
// second frame, so the zero-flow pixels are the best matches at the shared target pixels.
class TwoFlowsMeet : public testing::Test {
 protected:
  static constexpr int kW = 10, kH = 10;
  void SetUp() override {
    // Block pixels (1..3, 1..3) land on (4..6, 5..7) and touch corners up to (7, 8). The block's
    // frame1 colour 150 against frame2's 100 gives them residual 50, while zero-flow pixels have
    // residual 0.
    u_ = FilledImage(kW, kH, 0);
    v_ = FilledImage(kW, kH, 0);
    frame1_ = FilledBytes(kW, kH, 3, 100);
    frame2_ = FilledBytes(kW, kH, 3, 100);
    for (int y = 1; y <= 3; ++y) {
      for (int x = 1; x <= 3; ++x) {
        At(u_, x, y) = 3;
        At(v_, x, y) = 4;
        frame1_.Mat().at<cv::Vec3b>(y, x) = cv::Vec3b(150, 150, 150);
      }
    }
    measure_ = ImageF(kW, kH, 1);
    mask_ = ImageF(kW, kH, 1);
  }
  ImageF u_, v_, measure_, mask_;
  ImageB frame1_, frame2_;
};

TEST_F(TwoFlowsMeet, MeasureIsTheSpreadAndThresholdIsStrict) {
  ComputeForwardMappingOcclusion(frame1_, frame2_, u_, v_, measure_, mask_, 0, 5, 9);
  EXPECT_FLOAT_EQ(At(measure_, 2, 2), 5.0f);  // (0, 0) and (3, 4) meet at its target (5, 6)
  EXPECT_FLOAT_EQ(At(measure_, 5, 6), 5.0f);  // the zero-flow pixel landing there
  EXPECT_FLOAT_EQ(At(measure_, 0, 0), 0.0f);
  EXPECT_TRUE(AllEqual(mask_, 0));  // 5 is not greater than 5

  // With threshold 3 the block's measure of 5 is marked, while zero-flow pixels in the landing
  // area share the measure but are exempt as best matches. The median keeps the block's centre (2,
  // 2), where all nine neighbours are marked.
  ComputeForwardMappingOcclusion(frame1_, frame2_, u_, v_, measure_, mask_, 0, 3, 9);
  EXPECT_EQ(At(mask_, 2, 2), 1.0f);  // marked: not the best colour match at (5, 6)
  for (int y = 5; y <= 8; ++y) {
    for (int x = 4; x <= 7; ++x) {
      EXPECT_FLOAT_EQ(At(measure_, x, y), 5.0f) << x << "," << y;
      EXPECT_EQ(At(mask_, x, y), 0.0f) << x << "," << y;  // best matches are never marked
    }
  }
  EXPECT_TRUE(IsBinary(mask_));

  // Cap 4 is below the spread of 5, so the measure is clipped to the cap.
  ComputeForwardMappingOcclusion(frame1_, frame2_, u_, v_, measure_, mask_, 0, 3, 4);
  EXPECT_FLOAT_EQ(At(measure_, 2, 2), 4.0f);  // capped
}

TEST_F(TwoFlowsMeet, BlurRecomputesTheWholeMask) {
  // Sigma 1 gives a 9 x 9 kernel, spreading the measure of the block and the landing area over
  // their neighbours before the mask is recomputed.
  ComputeForwardMappingOcclusion(frame1_, frame2_, u_, v_, measure_, mask_, 1.0f, 3, 9);
  int marked = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      EXPECT_EQ(At(mask_, x, y), At(measure_, x, y) > 3 ? 1.0f : 0.0f) << x << "," << y;
      marked += At(mask_, x, y) > 0.5f;
    }
  }
  // Without the best-match exemption the landing area is marked too.
  EXPECT_EQ(At(mask_, 6, 7), 1.0f);
  EXPECT_GT(marked, 9);
}

// Worked: (2, 2) lands on (5, 6), where the zero-flow pixel (5, 6) is the best match with flow (0,
// 0), so |(3, 4) - (0, 0)| = 5; the best match itself measures 0.
TEST_F(TwoFlowsMeet, DebugVariantMeasuresAgainstTheBestMatch) {
  ComputeForwardMappingOcclusionDebug(frame1_, frame2_, u_, v_, measure_, mask_, 0, 3, 9);
  EXPECT_FLOAT_EQ(At(measure_, 2, 2), 5.0f);  // |(3, 4) - (0, 0)| stored at (5, 6)
  EXPECT_FLOAT_EQ(At(measure_, 5, 6), 0.0f);  // the best match itself
  // (0, 9) is the only pixel landing on itself, so it is its own best match.
  EXPECT_FLOAT_EQ(At(measure_, 0, 9), 0.0f);
  // The 3 x 3 marked block survives the median in its middle.
  EXPECT_EQ(At(mask_, 2, 2), 1.0f);
  EXPECT_EQ(At(mask_, 6, 7), 0.0f);
  EXPECT_TRUE(IsBinary(mask_));
}

TEST(ForwardMappingOcclusionTest, OutsideTargetsTakeTheirFlowLengthCapped) {
  const int w = 9, h = 8;
  // One frame serves as both, so every colour residual is 0.
  ImageB f = FilledBytes(w, h, 1, 80);
  ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);
  // 8 + 0.01 = 8.01 exceeds w - 1 = 8, so this pixel is outside and measured by its own length
  // 0.01.
  At(u, w - 1, 1) = 0.01f;  // at w - 0.99: outside
  At(u, 0, 4) = -6;         // length 10 ...
  // Target (-6, 12) is outside; the length sqrt(36 + 64) = 10 is capped to 9.
  At(v, 0, 4) = 8;          // ... capped to 9
  // Target x = 8 lies inside; its corners clamp to column 8, where the zero flow of (8, 6) meets
  // this flow of 1, so the spread is 1.
  At(u, w - 2, 6) = 1.0f;   // exactly on w - 1: inside, meets the zero flows there
  ImageF measure(w, h, 1), mask(w, h, 1);
  ComputeForwardMappingOcclusion(f, f, u, v, measure, mask, 0, 5, 9);
  EXPECT_FLOAT_EQ(At(measure, w - 1, 1), 0.01f);
  EXPECT_FLOAT_EQ(At(measure, 0, 4), 9.0f);
  EXPECT_FLOAT_EQ(At(measure, w - 2, 6), 1.0f);
}

TEST(ForwardMappingOcclusionAltTest, FixedThresholdNoExemptionAndShareBeyondCap) {
  const int w = 10, h = 10;
  ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);
  // Corners are (7, 9) and (8, 9), with the y + 1 corners clamped to row 9; the spread sqrt(36 +
  // 64) = 10 exceeds the cap.
  At(u, 1, 1) = 6;  // lands on (7, 9) among zero flows: spread 10
  At(v, 1, 1) = 8;
  ImageF measure(w, h, 1), mask(w, h, 1);
  float fraction = -1;
  ComputeForwardMappingOcclusionAlt(u, v, measure, mask, &fraction, 0);
  // (1, 1) and the zero-flow pixels at the two corners it touches, (7, 9) and (8, 9).
  EXPECT_FLOAT_EQ(fraction, 3.0f / 100);
  for (const cv::Point& p : {cv::Point(1, 1), cv::Point(7, 9), cv::Point(8, 9)}) {
    EXPECT_FLOAT_EQ(At(measure, p.x, p.y), 9.0f) << p;
    EXPECT_EQ(At(mask, p.x, p.y), 1.0f) << p;  // no median removes these isolated marks
  }
  EXPECT_EQ(cv::countNonZero(mask.Mat()), 3);

  // With zero flow nothing exceeds the cap, so the share is exactly 0.
  ComputeForwardMappingOcclusionAlt(FilledImage(w, h, 0), FilledImage(w, h, 0), measure, mask,
                                    &fraction, 2);
  EXPECT_EQ(fraction, 0.0f);
  EXPECT_TRUE(AllEqual(measure, 0));
  EXPECT_TRUE(AllEqual(mask, 0));
}

TEST(DivergenceOcclusionTest, DivergenceAndColourTerms) {
  const int w = 8, h = 7;
  struct Case {
    float slope;      // u = slope * x, so du/dx = slope everywhere
    int colour_step;  // frame2 = frame1 + step
    float expected;
  };
  // Worked values: slope -0.3 gives div -0.3 and D = exp(-0.5); slope -3 gives exp(-9 / 0.18) =
  // exp(-50), far below the floor; a colour step of 20 in all three channels gives E = 400.
  const Case cases[] = {
      {-0.3f, 0, std::exp(-0.5f)},   // converging: D = exp(-0.09 / 0.18)
      {0.3f, 0, 1.0f},               // diverging flow is not penalised
      {0.0f, 20, std::exp(-0.5f)},   // E = 400, K = exp(-400 / 800)
      {-0.3f, 20, std::exp(-1.0f)},  // product of the two
      {-3.0f, 0, 0.0001f},           // floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slope " << c.slope << " step " << c.colour_step);
    ImageF u(w, h, 1), v = FilledImage(w, h, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) At(u, x, y) = c.slope * x;
    }
    ImageB f1 = FilledBytes(w, h, 3, 100), f2 = FilledBytes(w, h, 3, 100 + c.colour_step);
    ImageF weight(w, h, 1);
    // sigma_divergence 0.3 and sigma_colour 20 give the scales 0.18 and 800 used in the table.
    ComputeDivergenceOcclusion(f1, f2, u, v, weight, 0.3f, 20, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) ASSERT_NEAR(At(weight, x, y), c.expected, 1e-6) << x << "," << y;
    }
  }
}

TEST(DivergenceOcclusionTest, RefusesMismatchedFramesAndTooNarrowFlows) {
  ImageF weight;
  // Widths 8 and 9 differ, so the frame-size check in the colour difference throws.
  EXPECT_THROW(
      ComputeDivergenceOcclusion(FilledBytes(8, 7, 3, 0), FilledBytes(9, 7, 3, 0),
                                 FilledImage(8, 7, 0), FilledImage(8, 7, 0), weight, 0.3f, 20, 0),
      cv::Exception);
  // A single column leaves no neighbour for the one-sided stencil, so the divergence check throws.
  EXPECT_THROW(
      ComputeDivergenceOcclusion(FilledBytes(1, 7, 1, 0), FilledBytes(1, 7, 1, 0),
                                 FilledImage(1, 7, 0), FilledImage(1, 7, 0), weight, 0.3f, 20, 0),
      cv::Exception);
}

TEST(MotionBoundaryTest, ConstantFlowHasNoBoundaries) {
  ImageF u = FilledImage(16, 12, 2.5f), v = FilledImage(16, 12, -1.0f);
  ImageF mask = FilledImage(16, 12, 1);
  // Constant flow has zero derivatives, so g and its mean are 0 and the strict test marks nothing;
  // the same holds after smoothing.
  DetectMotionBoundaries(u, v, mask, 0);
  EXPECT_TRUE(AllEqual(mask, 0));
  mask = FilledImage(16, 12, 1);
  DetectMotionBoundaries(u, v, mask, 1.5f);
  EXPECT_TRUE(AllEqual(mask, 0));
  mask = FilledImage(16, 12, 1);
  DetectMotionBoundariesCanny(u, v, mask, 5);
  EXPECT_TRUE(AllEqual(mask, 0));
}

TEST(MotionBoundaryTest, StepInTheFlowIsMarkedNearTheStepOnly) {
  const int w = 16, h = 12;
  ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);
  for (int y = 0; y < h; ++y) {
    // A vertical step from u = 0 to u = 4 between columns 7 and 8.
    for (int x = w / 2; x < w; ++x) At(u, x, y) = 4;
  }
  ImageF mask(w, h, 1), canny(w, h, 1), wide(w, h, 1);
  DetectMotionBoundaries(u, v, mask, 0);
  DetectMotionBoundariesCanny(u, v, canny, 0);
  DetectMotionBoundariesCanny(u, v, wide, 5);
  // Only the two columns at the step and the columns at least four away are pinned; columns 4 to 6
  // and 9 to 11 are left free.
  for (int y = 0; y < h; ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(At(mask, 7, y), 1.0f);
    EXPECT_EQ(At(mask, 8, y), 1.0f);
    EXPECT_EQ(At(canny, 7, y) + At(canny, 8, y), 1.0f);  // one thin edge
    // The box of 5 widens the edge by two columns on each side.
    const int edge = At(canny, 7, y) > 0.5f ? 7 : 8;
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(At(wide, x, y), std::abs(x - edge) <= 2 ? 1.0f : 0.0f) << x;
    }
    for (int x : {0, 1, 2, 3, 12, 13, 14, 15}) {
      EXPECT_EQ(At(mask, x, y), 0.0f) << x;
      EXPECT_EQ(At(canny, x, y), 0.0f) << x;
    }
  }
  EXPECT_TRUE(IsBinary(mask));
  EXPECT_TRUE(IsBinary(wide));
}

TEST(SplatOcclusionTest, CollisionsAndLeavingTargets) {
  const int w = 8, h = 6;
  ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);
  At(u, 2, 2) = 1;   // lands on (3, 2)
  At(u, 4, 2) = -1;  // lands on (3, 2): with (3, 2) itself, three hits there
  At(u, 2, 4) = 1;   // lands on (3, 4): two hits there
  At(v, 6, 0) = -2;  // leaves the frame

  ImageF mask = FilledImage(w, h, 5);
  int count = -1;
  MarkSplatCollisionOcclusion(u, v, mask, &count);
  EXPECT_EQ(count, 3);
  for (int x : {2, 3, 4}) EXPECT_EQ(At(mask, x, 2), 1.0f) << x;
  EXPECT_EQ(cv::countNonZero(mask.Mat()), 3);

  ImageF out = FilledImage(w, h, 5);
  ImageF old = out;
  ComputeSplatOcclusionMap(u, v, out);
  EXPECT_FALSE(out.SharesWith(old));  // a new picture; the old one keeps its values
  EXPECT_TRUE(AllEqual(old, 5));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool collides = (y == 2 && x >= 2 && x <= 4) || (y == 4 && (x == 2 || x == 3));
      const bool leaves = x == 6 && y == 0;
      EXPECT_EQ(At(out, x, y), (collides || leaves) ? 1.0f : 0.0f) << x << "," << y;
    }
  }
}

TEST(CombinedOcclusionLikelihoodTest, ZeroWhereNothingIsOccludedHighAtCollisions) {
  const int w = 30, h = 10;
  ImageB f = Texture(w, h);
  ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);
  ImageF out(w, h, 1);
  // Identical frames with zero flow give zero likelihood everywhere.
  ComputeCombinedOcclusionLikelihood(f, f, u, v, out);
  EXPECT_TRUE(AllEqual(out, 0));

  for (int y = 3; y <= 6; ++y) At(u, 24, y) = -2;  // a column of collisions at x = 22
  ComputeCombinedOcclusionLikelihood(f, f, u, v, out);
  // The collisions at x = 22 are 17 columns from x = 5, more than the 12-pixel reach of a sigma-3
  // kernel of side 25, so x = 5 stays 0.
  EXPECT_GT(At(out, 23, 4), 0.1f);
  // The sigma-3 kernel reaches 12 pixels: beyond that nothing is occluded.
  EXPECT_EQ(At(out, 5, 4), 0.0f);
}

// HandleOcclusions and its Canny sibling through one table.
using Refilter = void (*)(const ImageB&, const ImageB&, ImageF&, ImageF&, int);
struct Driver {
  const char* name;
  Refilter run;
};
// Storing HandleOcclusions in a pointer of the five-argument type selects that overload rather
// than the one with work maps.
const Driver kDrivers[] = {{"HandleOcclusions", HandleOcclusions},
                           {"CombineOcclusionCuesCanny", CombineOcclusionCuesCanny}};

TEST(HandleOcclusionsTest, ZeroFlowIsLeftUnchangedInEveryMode) {
  const int w = 24, h = 20;
  ImageB f1 = Texture(w, h);
  ImageB f2 = Texture(w, h);
  for (const Driver& driver : kDrivers) {
    // Modes 0 and 4 exercise the early return, 1 to 3 the stages themselves.
    for (int mode = 0; mode <= 4; ++mode) {
      SCOPED_TRACE(testing::Message() << driver.name << " mode " << mode);
      ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);
      driver.run(f1, f2, u, v, mode);
      EXPECT_TRUE(AllEqual(u, 0));
      EXPECT_TRUE(AllEqual(v, 0));
    }
  }
}

TEST(HandleOcclusionsTest, BoundaryStageRemovesAnOutlierBlockOnlyInModesOneAndTwo) {
  const int w = 24, h = 20;
  ImageB f = FilledBytes(w, h, 3, 120);
  ImageF u0 = FilledImage(w, h, 0), v0 = FilledImage(w, h, 0);
  // A 4 x 4 block of u = 5 inside zero flow, on a uniform frame so colour gives no cue.
  for (int y = 8; y < 12; ++y) {
    for (int x = 10; x < 14; ++x) At(u0, x, y) = 5;
  }
  for (int mode = 0; mode <= 4; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    // Clones give every mode the same start; sharer checks that filtering wrote into u's own
    // picture.
    ImageF u = u0.Clone(), v = v0.Clone();
    ImageF sharer = u;
    HandleOcclusions(f, f, u, v, mode);
    EXPECT_TRUE(u.SharesWith(sharer));  // filtered in place
    if (mode == 1 || mode == 2) {
      EXPECT_TRUE(AllEqual(u, 0));
    } else {
      EXPECT_TRUE(SameFlow(u, u0));
    }
    EXPECT_TRUE(AllEqual(v, 0));
  }
}

TEST(HandleOcclusionsTest, NaNAndHugeFlowsAreSafe) {
  const int w = 20, h = 16;
  ImageB f1 = Texture(w, h), f2 = Texture(w, h);
  ImageF u0 = FilledImage(w, h, 0.5f), v0 = FilledImage(w, h, -0.25f);
  for (int y = 5; y < 9; ++y) {
    for (int x = 4; x < 8; ++x) At(u0, x, y) = kNaN;
  }
  At(v0, 12, 3) = kNaN;
  At(u0, 15, 10) = 1e30f;
  At(v0, 16, 12) = -1e30f;
  At(u0, 3, 14) = std::numeric_limits<float>::infinity();

  // These calls reuse a and b as outputs; each call clears or replaces them, so every check reads
  // only the latest result.
  ImageF a(w, h, 1), b(w, h, 1);
  MarkOutOfImageTargets(u0, v0, b);
  EXPECT_EQ(At(b, 5, 6), 1.0f);
  EXPECT_EQ(At(b, 12, 3), 1.0f);
  EXPECT_EQ(At(b, 15, 10), 1.0f);
  ComputeForwardMappingOcclusion(f1, f2, u0, v0, a, b, 0, 5, 9);
  // NaN measures fail both the cap and the threshold comparisons, so NaN pixels end up 0 in the
  // mask rather than NaN.
  EXPECT_TRUE(IsBinary(b));
  // Target 15 + 1e30 is outside; its squared length overflows float to infinity, which the cap
  // turns into 9.
  EXPECT_FLOAT_EQ(At(a, 15, 10), 9.0f);
  ComputeForwardMappingOcclusion(f1, f2, u0, v0, a, b, 1.0f, 3, 9);
  ComputeForwardMappingOcclusionDebug(f1, f2, u0, v0, a, b, 1.0f, 3, 9);
  EXPECT_TRUE(IsBinary(b));
  float fraction = 0;
  ComputeForwardMappingOcclusionAlt(u0, v0, a, b, &fraction, 0);
  EXPECT_TRUE(IsBinary(b));
  ComputeDivergenceOcclusion(f1, f2, u0, v0, a, 0.3f, 20, 0);
  DetectMotionBoundaries(u0, v0, b, 0);
  EXPECT_TRUE(IsBinary(b));
  DetectMotionBoundariesCanny(u0, v0, b, 5);
  EXPECT_TRUE(IsBinary(b));
  int count = 0;
  MarkSplatCollisionOcclusion(u0, v0, b, &count);
  ComputeSplatOcclusionMap(u0, v0, a);
  EXPECT_EQ(At(a, 5, 6), 1.0f);  // a NaN target is not inside
  ComputeCombinedOcclusionLikelihood(f1, f2, u0, v0, a);

  for (const Driver& driver : kDrivers) {
    // For these inputs the check is only that the drivers return and keep the flow's size.
    for (int mode = 1; mode <= 3; ++mode) {
      SCOPED_TRACE(testing::Message() << driver.name << " mode " << mode);
      ImageF u = u0.Clone(), v = v0.Clone();
      driver.run(f1, f2, u, v, mode);
      EXPECT_EQ(u.Width(), w);
    }
  }
}

}  // namespace
