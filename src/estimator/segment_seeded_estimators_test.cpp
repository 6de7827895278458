#include "estimator/segment_seeded_estimators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "estimator/fusion_experiment_estimator.h"
#include "estimator/plain_estimators.h"
#include "foundation/error_measures.h"
#include "foundation/random.h"
#include "testing/fixtures.h"

namespace {

// One region of a layered scene: a rectangle of the first frame (the first layer covers the whole
// plane) of one colour with a faint texture that moves with it, displaced by the affine flow
// u = a0 x + a1 y + a2, v = a3 x + a4 y + a5.
struct Layer {
  cv::Rect2f shape;
  cv::Vec3f colour;  // blue, green, red
  float a[6];
};

// A colour pair of layers (later layers in front) and the first frame's true flow.
struct AffineScene {
  ImageB frame1, frame2;
  ImageF gu, gv;

  AffineScene(int w, int h, const std::vector<Layer>& layers) {
    frame1 = ImageB(w, h, 3);
    frame2 = ImageB(w, h, 3);
    gu = ImageF(w, h, 1);
    gv = ImageF(w, h, 1);
    const int n = static_cast<int>(layers.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const cv::Point2f q(static_cast<float>(x), static_cast<float>(y));
        // First frame: the front-most layer holding the pixel.
        int l = n - 1;
        while (l > 0 && !layers[l].shape.contains(q)) --l;
        const float* a = layers[l].a;
        *gu.PixelPtr(x, y) = a[0] * q.x + a[1] * q.y + a[2];
        *gv.PixelPtr(x, y) = a[3] * q.x + a[4] * q.y + a[5];
        Paint(frame1, x, y, layers[l], q, l);
        // Second frame: the front-most layer whose moved rectangle holds the pixel, seen at the
        // point p of the first frame that moves to it, (I + A) p + t = q.
        for (l = n - 1; l >= 0; --l) {
          const float* b = layers[l].a;
          const float m00 = 1 + b[0], m01 = b[1], m10 = b[3], m11 = 1 + b[4];
          const float det = m00 * m11 - m01 * m10;
          const float rx = q.x - b[2], ry = q.y - b[5];
          const cv::Point2f p((m11 * rx - m01 * ry) / det, (m00 * ry - m10 * rx) / det);
          if (l == 0 || layers[l].shape.contains(p)) {
            Paint(frame2, x, y, layers[l], p, l);
            break;
          }
        }
      }
    }
  }

  static void Paint(const ImageB& frame, int x, int y, const Layer& layer, cv::Point2f p,
                    int index) {
    const float texture = 3.0f * std::sin(0.9f * p.x + 0.4f * p.y + index) +
                          2.0f * std::cos(0.5f * p.x - 1.1f * p.y + 2.0f * index);
    for (int c = 0; c < 3; ++c) {
      *frame.PixelPtr(x, y, c) = cv::saturate_cast<uint8_t>(layer.colour[c] + texture);
    }
  }
};

// A background moving right and down, a square turning and growing, and a bar moving left.
AffineScene ThreeRegionScene(int w, int h) {
  return AffineScene(
      w, h,
      {{cv::Rect2f(0, 0, 0, 0), {150, 110, 60}, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.5f}},
       {cv::Rect2f(12, 14, 40, 44),
        {60, 170, 90},
        {0.03f, -0.04f, 1.5f - 0.03f * 32 + 0.04f * 36, 0.04f, 0.03f,
         -1.0f - 0.04f * 32 - 0.03f * 36}},
       {cv::Rect2f(62, 20, 26, 50), {50, 70, 210}, {0.0f, 0.02f, -2.0f, -0.02f, 0.0f, 0.8f}}});
}

double Epe(const ImageF& u, const ImageF& v, const AffineScene& scene) {
  ImageF map(u.Width(), u.Height(), 1);
  return AverageEndpointError(u, v, scene.gu, scene.gv, map);
}

bool SameValues(const ImageF& a, const ImageF& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         cv::countNonZero(a.Mat() != b.Mat()) == 0;
}

// A few flat-colour regions, each moving by its own affine motion: the segments' affine motions
// bring the flow closer to the truth than the coarse-to-fine flow, which u, v hand back unchanged
// while the segment-seeded flow lives in pictures of its own.
TEST(EstimateFlowSegmentSeededTest, AffineRegionsBeatTheCoarseToFineFlow) {
  const AffineScene scene = ThreeRegionScene(100, 84);
  // The segment-seeded front-ends' values.
  constexpr float kRatio = 1.7f, kColor = 0.2f, kGrad = 0.8f, kSmooth = 13.0f;
  constexpr double kEpsData = 0.1f, kEpsGrad = 0.1f, kEpsSmooth = 0.01f;
  constexpr int kAni = 1, kPass = 3, kMed = 0;
  ImageF u, v, out_u, out_v;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(EstimateFlowSegmentSeeded(scene.frame1, scene.frame2, u, v, out_u, out_v, kRatio,
                                        kColor, kGrad, kSmooth, kEpsData, kEpsGrad, kEpsSmooth,
                                        kAni, kPass, kMed, /*seed=*/7));
  // The coarse-to-fine dots (levels 100, 59, 35 and 20 wide), then one RANSAC mark per 100
  // segments.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Processing .....");
  const double first = Epe(u, v, scene);
  const double seeded = Epe(out_u, out_v, scene);
  RecordProperty("coarse_to_fine_epe", std::to_string(first));
  RecordProperty("segment_seeded_epe", std::to_string(seeded));
  EXPECT_LT(seeded, first) << "coarse-to-fine " << first << ", segment-seeded " << seeded;

  ImageF first_u, first_v;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(EstimateFlowCoarseToFine(scene.frame1, scene.frame2, first_u, first_v, kRatio, kColor,
                                       kGrad, kSmooth, kEpsData, kEpsGrad, kEpsSmooth, kAni, kPass,
                                       kMed));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(SameValues(u, first_u));
  EXPECT_TRUE(SameValues(v, first_v));
  EXPECT_FALSE(out_u.SharesWith(u));
  EXPECT_FALSE(out_v.SharesWith(v));
  out_u.Mat().setTo(100.0f);
  out_v.Mat().setTo(100.0f);
  EXPECT_TRUE(SameValues(u, first_u));
  EXPECT_TRUE(SameValues(v, first_v));
}

// Frames of at most 350 x 350 pixels get twice the smoothness and one final iteration; larger
// ones the given weight and iterations. Fine colour noise splits the frame into segments below 200
// pixels (and any affine fit keeps the zero first flow), so the final stage starts from zero.
// Isotropic smoothness and one iteration keep the test short.
TEST(EstimateFlowSegmentSeededTest, SmallFramesDoubleTheSmoothnessWithOneIteration) {
  struct Case {
    int w, h;
    bool small;
  } cases[] = {{350, 350, true}, {351, 350, false}, {350, 351, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const cv::Mat texture = RandomTextureMat(c.w + 1, c.h, 3, 31, 0.5);
    ImageB frame1, frame2;
    frame1.Attach(texture(cv::Rect(1, 0, c.w, c.h)).clone());
    frame2.Attach(texture(cv::Rect(0, 0, c.w, c.h)).clone());
    const SegmentSeededOptions options =
        SegmentSeededPositionalOptions(0.2f, 0.8f, 13.0f, 0.1f, 0.1f, 0.01f, /*ani=*/0,
                                       /*pass=*/1, /*med=*/0, /*seed=*/3);
    ImageF u, v, out_u, out_v;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(EstimateFlowSegmentSeeded(
        frame1, frame2,
        [&](ImageF& fu, ImageF& fv) {
          fu = ImageF(c.w, c.h, 1);
          fv = ImageF(c.w, c.h, 1);
          return true;
        },
        options, u, v, out_u, out_v));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cv::countNonZero(u.Mat()), 0);

    PlainEstimatorOptions stage = options.refinement;
    if (c.small) stage.wt_smooth = 26.0;
    LevelView expected;
    expected.counter = expected.level_count = 1;
    expected.frame1 = frame1;
    expected.frame2 = frame2;
    expected.u = ImageF(c.w, c.h, 1);
    expected.v = ImageF(c.w, c.h, 1);
    ASSERT_TRUE(RunPlainLevelStep(expected, stage));
    EXPECT_GT(cv::countNonZero(expected.u.Mat()), 0);
    EXPECT_TRUE(SameValues(out_u, expected.u));
    EXPECT_TRUE(SameValues(out_v, expected.v));
  }
}

// Refused frames and a failing or wrong-sized first estimator: false, one message naming the
// estimator, and all four handles untouched.
TEST(EstimateFlowSegmentSeededTest, RefusesWithHandlesUntouched) {
  const ImageB frame = RandomTexture(40, 30, 3, 5);
  const ImageB other_size = RandomTexture(41, 30, 3, 5);
  struct Case {
    const char* name;
    const ImageB& frame2;
    int first_w;  // width of the first flow; 0: the first estimator fails
    const char* message;
  } cases[] = {
      {"frames of two sizes", other_size, 40, "EstimateFlowSegmentSeeded: frames must have"},
      {"first estimator fails", frame, 0, ""},
      {"first flow of another size", frame, 39,
       "EstimateFlowSegmentSeeded: the first estimator returned no flow of the frames' size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageF u = FilledImage(2, 2, 1.0f), v = FilledImage(2, 2, 2.0f);
    ImageF out_u = FilledImage(2, 2, 3.0f), out_v = FilledImage(2, 2, 4.0f);
    const ImageF old[] = {u, v, out_u, out_v};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(EstimateFlowSegmentSeeded(
        frame, c.frame2,
        [&](ImageF& fu, ImageF& fv) {
          if (c.first_w == 0) return false;
          fu = ImageF(c.first_w, 30, 1);
          fv = ImageF(c.first_w, 30, 1);
          return true;
        },
        SegmentSeededOptions(), u, v, out_u, out_v));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(c.message, 0), 0u);
    EXPECT_TRUE(u.SharesWith(old[0]) && v.SharesWith(old[1]));
    EXPECT_TRUE(out_u.SharesWith(old[2]) && out_v.SharesWith(old[3]));
  }
}

// The fusion variant: the experiment estimator's flow (its arguments and dump folder passed on)
// in u, v, and the segment-seeded flow beside it, closer to the truth.
TEST(EstimateFlowSegmentSeededFusionTest, FirstFlowFromTheExperimentEstimator) {
  const AffineScene scene = ThreeRegionScene(100, 84);
  TempFolder dumps("segment_seeded_dumps");
  ASSERT_TRUE(dumps.Created());
  ImageF u, v, out_u, out_v;
  SRand15(1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(EstimateFlowSegmentSeededFusion(
      scene.frame1, scene.frame2, u, v, out_u, out_v, 1.7f, 0.2f, 0.8f, 13.0f, 1.0f, /*omode=*/0,
      /*imode=*/1, 0.1f, 0.1f, 0.01f, /*ani=*/1, /*pass=*/3, /*med=*/0, 0, 0, 0, 0, /*seed=*/7,
      dumps.Dir().string()));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::filesystem::exists(dumps.Path("fuseflow.flo")));
  const double first = Epe(u, v, scene);
  const double seeded = Epe(out_u, out_v, scene);
  RecordProperty("experiment_epe", std::to_string(first));
  RecordProperty("segment_seeded_epe", std::to_string(seeded));
  EXPECT_LT(seeded, first) << "experiment estimator " << first << ", segment-seeded " << seeded;
  EXPECT_FALSE(out_u.SharesWith(u));
  EXPECT_FALSE(out_v.SharesWith(v));

  ImageF first_u, first_v;
  SRand15(1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(EstimateFlowFusionExperiment(scene.frame1, scene.frame2, first_u, first_v, 1.7f, 0.2f,
                                           0.8f, 13.0f, 1.0f, 0, 1, 0.1f, 0.1f, 0.01f, 1, 3, 0, 0,
                                           0, 0, 0));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(SameValues(u, first_u));
  EXPECT_TRUE(SameValues(v, first_v));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(EstimateFlowSegmentSeededFusion(scene.frame1, RandomTexture(99, 84, 3, 1), u, v,
                                               out_u, out_v, 1.7f, 0.2f, 0.8f, 13.0f, 1.0f, 0, 1,
                                               0.1f, 0.1f, 0.01f, 1, 3, 0, 0, 0, 0, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("EstimateFlowSegmentSeededFusion: ", 0),
            0u);
}

}  // namespace
