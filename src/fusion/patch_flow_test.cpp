/*
 * Tests the patch flow from its bitmap conversions up to the full initial flow, including the
 * timed tuning's printed labels. The flow tests build frames with ShiftedPair, so the expected
 * flow is the constant (kShiftX, kShiftY), and FractionRecovered measures how much of an interior
 * box reached it. Every refusal case pre-fills its outputs and checks that the fill survives,
 * because the functions promise to write nothing when they refuse. Worked numbers in the cases
 * trace the clamps, thresholds and scales down to single pixels.
 */
#include "fusion/patch_flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "fusion/patch_flow_steps.h"
#include "fusion/patch_flow_variants.h"
#include "testing/fixtures.h"

namespace {

// A frame pair cut from one blurred random texture: the second frame is the first moved by
// (kShiftX, kShiftY), so the flow from the first into the second is that shift everywhere the
// content stays in view.
constexpr int kShiftX = 7;
constexpr int kShiftY = -4;

struct FramePair {
  ImageB first;
  ImageB second;
};

// The texture is (w + 32) x (h + 32). The first frame is the crop at (16, 16) and the second the
// crop at (16 - 7, 16 + 4) = (9, 20); both stay inside because the margin exceeds either shift.
// Content at first(x, y) therefore appears at second(x + 7, y - 4).
FramePair ShiftedPair(int w, int h, int channels, int seed) {
  const int margin = 16;
  cv::Mat texture = RandomTextureMat(w + 2 * margin, h + 2 * margin, 3, seed, 1.0);
  // One-channel frames send ComputePatchMatchFlow down the vector route, three-channel frames down
  // the colour route.
  if (channels == 1) {
    cv::Mat grey;
    cv::cvtColor(texture, grey, cv::COLOR_BGR2GRAY);
    // Stretch the grey contrast back to the full byte range.
    cv::normalize(grey, texture, 0, 255, cv::NORM_MINMAX);
  }
  // second(x, y) = first(x - kShiftX, y - kShiftY).
  FramePair pair;
  // clone gives each frame its own buffer instead of a view into the shared texture.
  pair.first.Attach(texture(cv::Rect(margin, margin, w, h)).clone());
  pair.second.Attach(texture(cv::Rect(margin - kShiftX, margin - kShiftY, w, h)).clone());
  return pair;
}

// Column x, row y, in cv::Mat's (row, column) order; the picture must be one-channel float.
float At(const ImageF& image, int x, int y) { return image.Mat().at<float>(y, x); }

// Fraction of the pixels of the box [x0, x1) x [y0, y1) whose flow is within `tolerance` of
// the shift.
double FractionRecovered(const ImageF& u, const ImageF& v, int x0, int y0, int x1, int y1,
                         float tolerance) {
  // A tolerance of 0 demands exact equality, which the colour route's whole-number displacements
  // can meet.
  int good = 0, total = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      ++total;
      if (std::fabs(At(u, x, y) - kShiftX) <= tolerance &&
          std::fabs(At(v, x, y) - kShiftY) <= tolerance) {
        ++good;
      }
    }
  }
  return static_cast<double>(good) / total;
}

TEST(PatchFlowBitmapsTest, PackedWordsAndByteVectorsKeepTheStoredChannelOrder) {
  ImageB colour(3, 2, 3);
  colour.Mat().at<cv::Vec3b>(1, 2) = cv::Vec3b(1, 2, 3);
  const auto packed = ImageToPackedBitmap(colour);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->w, 3);
  EXPECT_EQ(packed->h, 2);
  // (1 << 16) | (2 << 8) | 3 = 66051: the first stored channel lands in the top byte, so the
  // packing does not swap the channel order.
  EXPECT_EQ(packed->get(2, 1), (1 << 16) | (2 << 8) | 3);
  // A one-channel image has fewer than three channels, so packing gives null.
  EXPECT_FALSE(ImageToPackedBitmap(ImageB(3, 2, 1)));

  ImageB two(4, 3, 2);
  two.Mat().at<cv::Vec2b>(2, 3) = cv::Vec2b(9, 8);
  const auto vec = ImageToByteVectorBitmap(two);
  ASSERT_TRUE(vec);
  EXPECT_EQ(vec->n, 2);
  // Element (x, y, k) sits at (y * w + x) * n + k. For pixel (3, 2) in a 4-wide, two-channel
  // picture that is (2 * 4 + 3) * 2 = 22, then 23.
  EXPECT_EQ(vec->data[(2 * 4 + 3) * 2 + 0], 9);
  EXPECT_EQ(vec->data[(2 * 4 + 3) * 2 + 1], 8);
}

// Field of w x h whose corner (c, r) matches (2c, 3r), i.e. holds the displacement (c, 2r), so
// the decoded flow tells which corner a pixel was given.
std::unique_ptr<PatchMatchBitmap> TracerField(int w, int h) {
  // Word (2c, 3r) at corner (c, r) decodes to the displacement (2c - c, 3r - r) = (c, 2r), so u
  // names the corner's column and v / 2 its row.
  auto field = std::make_unique<PatchMatchBitmap>(w, h);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) field->get(c, r) = PatchMatchFieldWord(2 * c, 3 * r);
  }
  return field;
}

TEST(DecodePatchMatchFieldTest, ColourLayoutTakesThePatchCentredOnEachPixel) {
  // With w = 24 and h = 18, re-centred corners are clamped to [0, 15] x [0, 9], and the valid box
  // is columns 0..17 by rows 0..11.
  const int w = 24, h = 18;
  auto field = TracerField(w, h);
  PatchMatchBitmap distances(w, h);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const bool valid = c <= w - kPatchFlowPatchWidth && r <= h - kPatchFlowPatchWidth;
      distances.get(c, r) = valid ? c + 100 * r : kPatchMatchFarDistance;
    }
  }
  // The worked word: x = 10, y = 20 at corner (4, 5).
  field->get(4, 5) = 81930;
  // 20 << 12 = 81920, plus 10 gives 81930.
  ASSERT_EQ(PatchMatchFieldX(81930), 10);
  ASSERT_EQ(PatchMatchFieldY(81930), 20);

  ImageF u(w, h, 1), v(w, h, 1), dist(w, h, 1);
  ASSERT_TRUE(
      DecodePatchMatchField(*field, distances, PatchFieldLayout::kPatchCorners, u, v, dist));
  // Pixel (7, 8) re-centres to corner (4, 5), so its flow is (10 - 4, 20 - 5) = (6, 15).
  EXPECT_EQ(At(u, 7, 8), 6.0f);
  EXPECT_EQ(At(v, 7, 8), 15.0f);

  struct Case {
    int x, y, corner_x, corner_y;
  };
  // Each case traces the clamp. Pixel (4, 2) takes corner (4 - 3, max(2 - 3, 0)) = (1, 0), and
  // (12, 10) takes (9, 7). Pixel (18, 12) = (w - 6, h - 6) is the first whose corner clamps to
  // (15, 9). No case maps to corner (4, 5), whose word was replaced.
  const Case cases[] = {
      {0, 0, 0, 0},
      {3, 3, 0, 0},
      {4, 2, 1, 0},
      {12, 10, 9, 7},
      {w - 7, h - 7, w - 10, h - 10},
      {w - 6, h - 6, w - 9, h - 9},  // first pixel past the clamp
      {w - 1, h - 1, w - 9, h - 9},  // corners w - 8 and w - 7 are never used
      {w - 1, 0, w - 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.x << "," << c.y);
    EXPECT_EQ(At(u, c.x, c.y), c.corner_x);
    EXPECT_EQ(At(v, c.x, c.y), 2 * c.corner_y);
  }
  // Distances are not re-centred; outside the valid box they read 2^31 as floats.
  EXPECT_EQ(At(dist, 3, 2), 203.0f);
  // Pixel (3, 2) reads its own entry, 3 + 100 * 2 = 203, not that of its re-centred corner (0, 0).
  // Columns 18..23 lie past the valid box, so in row 0 they read the far distance.
  EXPECT_EQ(At(dist, w - 7, h - 7), static_cast<float>(w - 7 + 100 * (h - 7)));
  for (int x = w - 6; x < w; ++x) EXPECT_EQ(At(dist, x, 0), 2147483648.0f) << x;
  for (int y = h - 6; y < h; ++y) EXPECT_EQ(At(dist, 0, y), 2147483648.0f) << y;
}

TEST(DecodePatchMatchFieldTest, PixelLayoutAndSmallFrames) {
  {
    const int w = 12, h = 10;
    auto field = TracerField(w, h);
    PatchMatchBitmap distances(w, h);
    // Outputs larger than the field: only the field's region is written.
    ImageF u = FilledImage(w + 2, h + 1, -99), v = FilledImage(w + 2, h + 1, -99),
           dist(w + 2, h + 1, 1);
    ASSERT_TRUE(DecodePatchMatchField(*field, distances, PatchFieldLayout::kPixels, u, v, dist));
    // In the pixel layout each pixel takes its own entry: (11, 9) gets (11, 2 * 9) = (11, 18).
    // Column 12 and row 10 lie outside the 12 x 10 field and keep -99.
    EXPECT_EQ(At(u, 11, 9), 11.0f);
    EXPECT_EQ(At(v, 11, 9), 18.0f);
    EXPECT_EQ(At(u, 0, 0), 0.0f);
    EXPECT_EQ(At(u, 12, 0), -99.0f);
    EXPECT_EQ(At(v, 0, 10), -99.0f);
  }
  // Colour frames under 9 pixels in a side cannot be re-centred: zero flow.
  for (const cv::Size size : {cv::Size(8, 20), cv::Size(20, 8), cv::Size(3, 3)}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    // The tracer field is non-zero at most corners, so all-zero outputs show that the small-frame
    // branch overwrote the prefilled 5s instead of decoding.
    auto field = TracerField(size.width, size.height);
    PatchMatchBitmap distances(size.width, size.height);
    ImageF u = FilledImage(size.width, size.height, 5), v = FilledImage(size.width, size.height, 5);
    ImageF dist(size.width, size.height, 1);
    ASSERT_TRUE(
        DecodePatchMatchField(*field, distances, PatchFieldLayout::kPatchCorners, u, v, dist));
    EXPECT_EQ(cv::countNonZero(u.Mat()), 0);
    EXPECT_EQ(cv::countNonZero(v.Mat()), 0);
  }
}

TEST(DecodePatchMatchFieldTest, RefusesDistancesOrOutputsThatDoNotFit) {
  const int w = 12, h = 10;
  auto field = TracerField(w, h);
  PatchMatchBitmap distances(w, h), short_distances(w, h - 1);
  ImageF u = FilledImage(w, h, 4), v = FilledImage(w, h, 4), dist = FilledImage(w, h, 4);
  ImageF narrow = FilledImage(w - 1, h, 4);
  // Each refusal is tried under both layouts. The fill value 4 surviving in u and dist shows
  // nothing was written before the refusal.
  for (auto layout : {PatchFieldLayout::kPatchCorners, PatchFieldLayout::kPixels}) {
    EXPECT_FALSE(DecodePatchMatchField(*field, short_distances, layout, u, v, dist));
    EXPECT_FALSE(DecodePatchMatchField(*field, distances, layout, u, narrow, dist));
    ImageF empty;
    EXPECT_FALSE(DecodePatchMatchField(*field, distances, layout, u, v, empty));
    EXPECT_EQ(At(u, 5, 5), 4.0f);
    EXPECT_EQ(At(dist, 5, 5), 4.0f);
  }
}

TEST(ComputePatchMatchFlowTest, RecoversAShiftedTexture) {
  for (int channels : {3, 1}) {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    const FramePair pair = ShiftedPair(96, 80, channels, 11);
    ImageF u, v, dist;
    ASSERT_TRUE(ComputePatchMatchFlow(pair.first, pair.second, u, v, dist));
    ASSERT_EQ(u.Width(), 96);
    ASSERT_EQ(dist.Height(), 80);
    // The box starts at y = 7 because pixel y's corner, y - 3, matches corner y - 7 in the second
    // frame, which must not lie above row 0. The upper ends, w - 6 - 7 and h - 6, keep corners
    // below the clamp and, once shifted by 7, inside B.
    if (channels == 3) {
      // Pixels whose centred patch stays in view in the second frame.
      EXPECT_GT(FractionRecovered(u, v, 3, 7, 96 - 6 - kShiftX, 80 - 6, 0.0f), 0.97);
      // Exact matches have zero distance; corners past the valid box read 2^31.
      EXPECT_EQ(At(dist, 20, 20), 0.0f);
      // Pixel (20, 20)'s corner matches exactly, so its distance is 0. Pixel (90, 10) reads its
      // own corner, 90, which is past the last valid corner 96 - 7 = 89; row 79 is likewise past
      // 80 - 7 = 73.
      EXPECT_EQ(At(dist, 96 - 6, 10), 2147483648.0f);
      EXPECT_EQ(At(dist, 10, 80 - 1), 2147483648.0f);
    } else {
      // Single positions compared by the squared byte difference: each distance is that of the
      // match it stands beside, the matches are close in value, and they stay inside the frame.
      double sum = 0;
      for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 96; ++x) {
          // Decoded displacements are whole numbers, so the int cast gives the matched pixel
          // exactly.
          const int tx = x + static_cast<int>(At(u, x, y));
          const int ty = y + static_cast<int>(At(v, x, y));
          ASSERT_TRUE(tx >= 0 && tx < 96 && ty >= 0 && ty < 80) << x << "," << y;
          const int diff =
              pair.first.Mat().at<uint8_t>(y, x) - pair.second.Mat().at<uint8_t>(ty, tx);
          ASSERT_EQ(At(dist, x, y), static_cast<float>(diff * diff)) << x << "," << y;
          sum += std::sqrt(At(dist, x, y));
        }
      }
      // The square root of each squared byte difference is the absolute difference, so this
      // requires a mean absolute difference under one grey level.
      EXPECT_LT(sum / (96 * 80), 1.0);
    }
  }
}

TEST(ComputePatchMatchFlowTest, RefusesMismatchedOrUnaddressableFrames) {
  const ImageB colour(20, 16, 3);
  struct Case {
    ImageB a, b;
    const char* what;
  };
  // 4097 x 9 meets the 9-pixel minimum side, so width alone causes that refusal: a field word
  // addresses at most 4096 columns.
  const Case cases[] = {
      {colour, ImageB(21, 16, 3), "colour frames of different widths"},
      {colour, ImageB(20, 15, 3), "colour frames of different heights"},
      {colour, ImageB(20, 16, 1), "grey second frame on the colour route"},
      {ImageB(20, 16, 1), ImageB(20, 16, 3), "vector frames of different channel counts"},
      {ImageB(4097, 9, 3), ImageB(4097, 9, 3), "wider than a field word can address"},
      {ImageB(4097, 2, 1), ImageB(4097, 2, 1), "wider than 4096 on the vector route"},
      {ImageB(), colour, "empty first frame"},
      {colour, ImageB(), "empty second frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageF u = FilledImage(20, 16, 3), v = FilledImage(20, 16, 3), dist = FilledImage(20, 16, 3);
    EXPECT_FALSE(ComputePatchMatchFlow(c.a, c.b, u, v, dist));
    // Outputs prefilled with 3 must keep that value, since refusals write nothing.
    EXPECT_EQ(At(u, 1, 1), 3.0f);
    EXPECT_EQ(At(v, 19, 15), 3.0f);
    EXPECT_EQ(At(dist, 5, 5), 3.0f);
  }
}

TEST(CheckForwardBackwardTest, TargetsTruncateTowardZeroAndTheThresholdIsKept) {
  const int w = 12, h = 10, y = 2;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int x;
    float u, v;
    int tx;  // column of row y where the backward flow is planted (none when < 0)
    float ub, vb;
    bool kept;
    const char* what;
  };
  // First case: the target column is (int)(5 + 3 + 0.5) = 8 in row 2, du = 3 + 4 = 7 and dv = 0,
  // so e = 7 equals maxError and passes. Planted backward values never exceed 7 at their own
  // pixels, which have zero forward flow. Only pixel (c.x, 2) can be rejected, so the count is 0
  // or 1.
  const Case cases[] = {
      {5, 3.0f, 0.0f, 8, 4.0f, 0.0f, true, "error exactly 7 passes"},
      {5, 3.0f, 0.0f, 8, 4.001f, 0.0f, false, "error above 7 rejects"},
      {5, 3.0f, 4.0f, 8, 0.0f, 0.0f, true, "3-4-5: error 5"},
      {0, -0.9f, 0.0f, 0, 0.9f, 0.0f, true, "x + u + 0.5 = -0.4 truncates to column 0"},
      {0, -1.6f, 0.0f, -1, 0, 0, false, "x + u + 0.5 = -1.1 is outside"},
      {w - 1, 0.4f, 0.0f, w - 1, -0.4f, 0.0f, true, "last column + 0.9 stays inside"},
      {w - 1, 0.6f, 0.0f, -1, 0, 0, false, "last column + 1.1 is outside"},
      {5, 0.0f, -2.6f, -1, 0, 0, true, "row 2 - 2.6 + 0.5 = -0.1 truncates to row 0: error 2.6"},
      {5, 0.0f, -3.6f, -1, 0, 0, false, "row 2 - 3.6 + 0.5 = -1.1 is outside"},
      {5, nan, 0.0f, -1, 0, 0, false, "NaN target"},
      {5, 1e30f, 0.0f, -1, 0, 0, false, "huge target"},
      {5, 0.0f, -1e30f, -1, 0, 0, false, "huge negative target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageF u(w, h, 1), v(w, h, 1), ub(w, h, 1), vb(w, h, 1), mask;
    u.Mat().at<float>(y, c.x) = c.u;
    v.Mat().at<float>(y, c.x) = c.v;
    if (c.tx >= 0) {
      ub.Mat().at<float>(y, c.tx) = c.ub;
      vb.Mat().at<float>(y, c.tx) = c.vb;
    }
    const bool kept = c.kept;
    const int rejected = CheckForwardBackward(u, v, ub, vb, 7.0f, mask);
    EXPECT_EQ(rejected, kept ? 0 : 1);
    EXPECT_EQ(At(mask, c.x, y), kept ? 1.0f : 0.0f);
    if (!kept) {
      EXPECT_EQ(At(u, c.x, y), 0.0f);
      EXPECT_EQ(At(v, c.x, y), 0.0f);
    }
    // Kept pixels get mask 1, so the non-zero mask entries plus the rejections account for all w *
    // h pixels.
    EXPECT_EQ(cv::countNonZero(mask.Mat()), w * h - rejected);
  }
  // A tighter threshold rejects the 3-4-5 match.
  ImageF u(w, h, 1), v(w, h, 1), ub(w, h, 1), vb(w, h, 1), mask;
  // With maxError 3, this pixel's error, sqrt(3^2 + 4^2) = 5, rejects it.
  u.Mat().at<float>(y, 5) = 3.0f;
  v.Mat().at<float>(y, 5) = 4.0f;
  EXPECT_EQ(CheckForwardBackward(u, v, ub, vb, 3.0f, mask), 1);
  // A backward field one column wider is refused with -1 before any pixel is tested.
  EXPECT_EQ(CheckForwardBackward(u, v, ImageF(w + 1, h, 1), vb, 3.0f, mask), -1);
}

TEST(PatchFlowSpatialScaleTest, NineUnlessAFifthOfThePixelsWereRejected) {
  struct Case {
    int w, h, rejected;
    double expected;
  };
  // For 640 x 480 the minimum side gives 480 * 0.0625 = 30. 20% is 61440 of 307200 pixels, which
  // is not below the threshold, so the result is 30; one pixel fewer gives 9. 2000 x 160 gives 160
  // * 0.0625 = 10.
  const Case cases[] = {
      {640, 480, 640 * 480 / 10, 9.0},  // 10% rejected
      {640, 480, 640 * 480 * 3 / 10, 30.0},
      {640, 480, 640 * 480 / 5, 30.0},  // exactly 20% is not below 0.2
      {640, 480, 640 * 480 / 5 - 1, 9.0},
      {100, 100, 5000, 9.0},  // min side / 16 = 6.25 < 9
      {96, 200, 20000, 9.0},  // 96 / 16 = 6
      {2000, 160, 2000 * 160, 10.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(PatchFlowSpatialScale(c.w, c.h, c.rejected), c.expected)
        << c.w << "x" << c.h << " rejected " << c.rejected;
  }
}

TEST(FillRejectedFlowBilateralTest, HolesTakeSimilarColouredNeighboursAndKeptPixelsStay) {
  // Columns 0..31 and 32..63 carry two very different colours. The hole spans columns 27..36 and
  // rows 12..27, straddling that edge.
  const int w = 64, h = 40, edge = 32;
  ImageB guide(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guide.Mat().at<cv::Vec3b>(y, x) = x < edge ? cv::Vec3b(30, 60, 20) : cv::Vec3b(200, 180, 240);
    }
  }
  ImageF u(w, h, 1), v(w, h, 1), mask(w, h, 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool hole = x >= edge - 5 && x < edge + 5 && y >= 12 && y < 28;
      mask.Mat().at<float>(y, x) = hole ? 0.0f : 1.0f;
      // Kept pixels carry the region's flow plus a small ripple that must survive untouched.
      const float ripple = 0.01f * static_cast<float>((x * 7 + y * 3) % 5);
      u.Mat().at<float>(y, x) = hole ? 0.0f : (x < edge ? 6.0f : -3.0f) + ripple;
      v.Mat().at<float>(y, x) = hole ? 0.0f : (x < edge ? -1.0f : 2.0f) + ripple;
    }
  }
  const ImageF u_before = u.Clone(), v_before = v.Clone();
  ASSERT_TRUE(FillRejectedFlowBilateral(guide, mask, 9.0, 0.027450980618596077, u, v));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Kept pixels must come out bit for bit unchanged.
      if (At(mask, x, y) > 0.5f) {
        ASSERT_EQ(At(u, x, y), At(u_before, x, y));
        ASSERT_EQ(At(v, x, y), At(v_before, x, y));
      } else {
        // Expected hole values are the region's flow plus 0.02, the mean of the ripple values 0,
        // 0.01, ..., 0.04. The test expects each hole pixel to draw only from its own side of the
        // colour edge, because the regions' flows differ by 9 in u.
        EXPECT_NEAR(At(u, x, y), x < edge ? 6.02f : -2.98f, 0.03f) << x << "," << y;
        EXPECT_NEAR(At(v, x, y), x < edge ? -0.98f : 2.02f, 0.03f) << x << "," << y;
      }
    }
  }

  // Nothing accepted anywhere: the smoothed mask is 0 and every value stays as it was.
  ImageF none(w, h, 1);
  // With an all-zero mask, Fm is 0 everywhere, so no pixel meets the Fm > 0 condition for filling.
  ImageF u2 = FilledImage(w, h, 1.5f), v2 = FilledImage(w, h, -0.5f);
  ASSERT_TRUE(FillRejectedFlowBilateral(guide, none, 9.0, 0.027450980618596077, u2, v2));
  EXPECT_EQ(At(u2, 10, 10), 1.5f);
  EXPECT_EQ(At(v2, 50, 30), -0.5f);
}

TEST(ComputePatchMatchInitialFlowTest, RecoversAShiftedTextureInTheInterior) {
  for (int channels : {3, 1}) {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    const FramePair pair = ShiftedPair(96, 80, channels, 5);
    ImageF u(96, 80, 1), v(96, 80, 1);
    ASSERT_TRUE(ComputePatchMatchInitialFlow(pair.first, pair.second, u, v, 0.5f, 0.5f, 8.0f));
    ASSERT_EQ(u.Width(), 96);
    ASSERT_EQ(v.Height(), 80);
    // Refinement makes the values non-integer, hence the 0.25 tolerance; the 12-pixel margin keeps
    // the box away from the borders.
    EXPECT_GT(FractionRecovered(u, v, 12, 12, 96 - 12 - kShiftX, 80 - 12, 0.25f), 0.95);
  }
}

TEST(ComputePatchMatchInitialFlowTest, SmallFramesGiveZeroFlowAndBadPairsAreRefused) {
  // Any side under 9 gives zero flow, for both channel counts.
  for (const cv::Size size : {cv::Size(8, 30), cv::Size(30, 8), cv::Size(1, 1)}) {
    for (int channels : {3, 1}) {
      SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << "x" << channels);
      ImageB a(size.width, size.height, channels), b(size.width, size.height, channels);
      cv::randu(a.Mat(), 0, 256);
      cv::randu(b.Mat(), 0, 256);
      // The 2 x 2 outputs must be re-pointed to the frame's size even when the flow is zero.
      ImageF u = FilledImage(2, 2, 4), v = FilledImage(2, 2, 4);
      ASSERT_TRUE(ComputePatchMatchInitialFlow(a, b, u, v, 0.5f, 0.5f, 8.0f));
      ASSERT_EQ(u.Width(), size.width);
      ASSERT_EQ(v.Height(), size.height);
      EXPECT_EQ(cv::countNonZero(u.Mat()), 0);
      EXPECT_EQ(cv::countNonZero(v.Mat()), 0);
    }
  }
  struct Case {
    ImageB a, b;
    const char* what;
  };
  // Two-channel frames are refused here, although ComputePatchMatchFlow alone would take them on
  // the vector route. 4100 columns exceed 4096.
  const Case cases[] = {
      {ImageB(20, 16, 3), ImageB(20, 17, 3), "sizes differ"},
      {ImageB(20, 16, 3), ImageB(20, 16, 1), "channel counts differ"},
      {ImageB(20, 16, 2), ImageB(20, 16, 2), "two channels"},
      {ImageB(4100, 10, 1), ImageB(4100, 10, 1), "too wide"},
      {ImageB(), ImageB(), "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageF u = FilledImage(20, 16, 4), v = FilledImage(20, 16, 4);
    const ImageF caller_u = u;
    EXPECT_FALSE(ComputePatchMatchInitialFlow(c.a, c.b, u, v, 0.5f, 0.5f, 8.0f));
    // SharesWith checks that u was not re-pointed to a new picture on refusal.
    EXPECT_TRUE(u.SharesWith(caller_u));
    EXPECT_EQ(At(u, 3, 3), 4.0f);
    EXPECT_EQ(At(v, 3, 3), 4.0f);
  }
}

TEST(ComputePatchMatchInitialFlowTest, TimedTuningPrintsItsTimingsInOrder) {
  const FramePair pair = ShiftedPair(48, 40, 3, 9);
  ImageF u(48, 40, 1), v(48, 40, 1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ComputePatchMatchInitialFlowTimed(pair.first, pair.second, u, v, 0.5f, 0.5f, 8.0f));
  const std::string out = testing::internal::GetCapturedStdout();
  size_t at = 0;
  for (const char* label :
       {"PM Time: ", "MED Time: ", "Filter Time: ", "PreFlow Time: ", "Flow Time: "}) {
    // Each search starts at the previous label's line end, which enforces the order. The character
    // before each line end must be the 's' after the seconds.
    const size_t found = out.find(label, at);
    ASSERT_NE(found, std::string::npos) << label << " in\n" << out;
    const size_t line_end = out.find('\n', found);
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(out[line_end - 1], 's') << label;
    at = line_end;
  }
  // The bar is 0.9 over a box with a 10-pixel margin, taken from the smaller 48 x 40 pair.
  EXPECT_GT(FractionRecovered(u, v, 10, 10, 48 - 10 - kShiftX, 40 - 10, 0.25f), 0.9);
}

}  // namespace
