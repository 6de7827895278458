#include "foundation/error_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/fixtures.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A w x 1 float picture holding `values`.
ImageF Row(const std::vector<float>& values) {
  ImageF image(static_cast<int>(values.size()), 1);
  for (size_t x = 0; x < values.size(); ++x) image.Mat().at<float>(0, x) = values[x];
  return image;
}

struct Flow {
  ImageF u, v, gu, gv;
};

// Every measure applied to one pair: the four averages and the two plain maps.
struct Scores {
  double aae, epe, seq_aae, seq_epe;
  ImageF aae_map, epe_map, angle_map, endpoint_map;
  ImageB angle_picture, endpoint_picture;
};

Scores ScoreAll(const Flow& f, float map_fill = -7.0f, uint8_t picture_fill = 77) {
  const int w = f.u.Width();
  Scores s;
  s.aae_map = FilledImage(w, 1, map_fill);
  s.epe_map = FilledImage(w, 1, map_fill);
  s.angle_map = FilledImage(w, 1, map_fill);
  s.endpoint_map = FilledImage(w, 1, map_fill);
  s.aae = AverageAngularError(f.u, f.v, f.gu, f.gv, s.aae_map);
  s.epe = AverageEndpointError(f.u, f.v, f.gu, f.gv, s.epe_map);
  AngularErrorMap(f.u, f.v, f.gu, f.gv, s.angle_map);
  EndpointErrorMap(f.u, f.v, f.gu, f.gv, s.endpoint_map);
  std::vector<ImageB> angle_pictures = {FilledBytes(w, 1, 1, picture_fill)};
  std::vector<ImageB> endpoint_pictures = {FilledBytes(w, 1, 1, picture_fill)};
  s.seq_aae = SequenceAngularError({f.gu}, {f.gv}, {f.u}, {f.v}, angle_pictures);
  s.seq_epe = SequenceEndpointError({f.gu}, {f.gv}, {f.u}, {f.v}, endpoint_pictures);
  s.angle_picture = angle_pictures[0];
  s.endpoint_picture = endpoint_pictures[0];
  return s;
}

float At(const ImageF& image, int x) { return image.Mat().at<float>(0, x); }
int At(const ImageB& image, int x) { return image.Mat().at<uint8_t>(0, x); }

TEST(ErrorMeasuresTest, UnitMotionAgainstZeroIs45DegreesAndOnePixel) {
  const Flow flow{Row({1.0f}), Row({0.0f}), Row({0.0f}), Row({0.0f})};
  const Scores s = ScoreAll(flow);
  for (double angle : {s.aae, s.seq_aae, double(At(s.aae_map, 0)), double(At(s.angle_map, 0))}) {
    EXPECT_NEAR(angle, 45.0, 1e-5);
  }
  for (double error : {s.epe, s.seq_epe, double(At(s.epe_map, 0)), double(At(s.endpoint_map, 0))}) {
    EXPECT_EQ(error, 1.0);
  }
  EXPECT_EQ(At(s.angle_picture, 0), 255);  // 450 tenths of a degree, limited
  EXPECT_EQ(At(s.endpoint_picture, 0), 128);
}

TEST(ErrorMeasuresTest, ErrorsAreSymmetricAndCountBothComponents) {
  // (3, -4) against (0, 0): endpoint 5; angle acos(1 / sqrt(26)).
  const Flow flow{Row({0.0f}), Row({0.0f}), Row({3.0f}), Row({-4.0f})};
  const Scores s = ScoreAll(flow);
  EXPECT_EQ(s.epe, 5.0);
  EXPECT_NEAR(s.aae, std::acos(1.0 / std::sqrt(26.0)) * 180.0 / 3.141592653589793, 1e-9);
}

TEST(ErrorMeasuresTest, UnknownGroundTruthTestsOnlyGuAndLeavesEntriesUntouched) {
  // Pixel 0: gu = 1e9 (unknown); pixel 1: gu = -1001 (unknown); pixel 2: gu = 1000 exactly
  // (known, the test is strict); pixel 3: gv = 1e9 alone (known).
  const Flow flow{Row({0.0f, 0.0f, 1000.0f, 0.0f}), Row({0.0f, 0.0f, 1.0f, 1e9f}),
                  Row({1e9f, -1001.0f, 1000.0f, 0.0f}), Row({5.0f, 5.0f, 0.0f, 1e9f})};
  const Scores s = ScoreAll(flow);
  for (int x : {0, 1}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(At(s.aae_map, x), -7.0f);
    EXPECT_EQ(At(s.epe_map, x), -7.0f);
    EXPECT_EQ(At(s.angle_picture, x), 77);
    EXPECT_EQ(At(s.endpoint_picture, x), 77);
    // The plain maps have no unknown test.
    EXPECT_NE(At(s.angle_map, x), -7.0f);
    EXPECT_GT(At(s.endpoint_map, x), 1000.0f);
  }
  // Known pixels: endpoint errors 1 and 0, so the mean is 0.5 over two pixels.
  EXPECT_EQ(At(s.epe_map, 2), 1.0f);
  EXPECT_EQ(At(s.epe_map, 3), 0.0f);
  EXPECT_EQ(s.epe, 0.5);
  EXPECT_EQ(s.seq_epe, 0.5);
  EXPECT_EQ(At(s.endpoint_picture, 2), 128);
  EXPECT_NEAR(s.aae, (At(s.aae_map, 2) + At(s.aae_map, 3)) / 2.0, 1e-7);
  EXPECT_GT(s.aae, 0.01);
}

// Ground truth that is not finite is unknown like 1e9, in either component: only the last pixel
// (endpoint error 1) counts, and the unknown ones keep their map entries.
TEST(ErrorMeasuresTest, NonFiniteGroundTruthIsUnknown) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Flow flow{Row({0.0f, 0.0f, 0.0f, 1.0f}), Row({0.0f, 0.0f, 0.0f, 0.0f}),
                  Row({nan, -inf, 0.0f, 0.0f}), Row({0.0f, 0.0f, nan, 0.0f})};
  const Scores s = ScoreAll(flow);
  for (int x : {0, 1, 2}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(At(s.epe_map, x), -7.0f);
    EXPECT_EQ(At(s.endpoint_picture, x), 77);
  }
  EXPECT_EQ(s.epe, 1.0);
  EXPECT_EQ(s.seq_epe, 1.0);
  EXPECT_FALSE(std::isnan(s.aae));
  EXPECT_FALSE(std::isnan(s.seq_aae));
}

TEST(ErrorMeasuresTest, NoKnownPixelGivesNaN) {
  const Flow flow{Row({0.0f}), Row({0.0f}), Row({2000.0f}), Row({0.0f})};
  const Scores s = ScoreAll(flow);
  EXPECT_TRUE(std::isnan(s.aae));
  EXPECT_TRUE(std::isnan(s.epe));
  EXPECT_TRUE(std::isnan(s.seq_aae));
  EXPECT_TRUE(std::isnan(s.seq_epe));
}

TEST(ErrorMeasuresTest, SequenceAngleIsPooledOverPixelsAndEndpointIsMeanOfPairMeans) {
  // Pair A: one known pixel (angle 45, endpoint 1) and one unknown; pair B: two exact pixels.
  const Flow a{Row({1.0f, 0.0f}), Row({0.0f, 0.0f}), Row({0.0f, 5000.0f}), Row({0.0f, 0.0f})};
  const Flow b{Row({0.5f, 0.5f}), Row({0.0f, 0.0f}), Row({0.5f, 0.5f}), Row({0.0f, 0.0f})};
  std::vector<ImageB> pictures = {FilledBytes(2, 1, 1, 0), FilledBytes(2, 1, 1, 0)};
  // Pooled: (45 + 0 + 0) / 3 = 15, not the mean of pair means (22.5).
  EXPECT_NEAR(SequenceAngularError({a.gu, b.gu}, {a.gv, b.gv}, {a.u, b.u}, {a.v, b.v}, pictures),
              15.0, 1e-5);

  // Endpoint: pair A mean 1 over one pixel, pair C mean 3 over two pixels: 2, not 7 / 3.
  const Flow c{Row({3.0f, 0.0f}), Row({0.0f, 3.0f}), Row({0.0f, 0.0f}), Row({0.0f, 0.0f})};
  EXPECT_EQ(SequenceEndpointError({a.gu, c.gu}, {a.gv, c.gv}, {a.u, c.u}, {a.v, c.v}, pictures),
            2.0);
  EXPECT_EQ(At(pictures[1], 0), 255);  // 3 * 128 limited
}

TEST(ErrorMeasuresTest, CosineRoundingAboveOneGivesZeroNotNaN) {
  // Nearly equal vectors whose double cosine rounds to 1 + 2^-52.
  const float u = 0.470058441f, v = 43.8849335f, gu = 0.470058471f, gv = v;
  const double q = double(u) * u + double(v) * v + 1.0;
  const double g = double(gu) * gu + double(gv) * gv + 1.0;
  ASSERT_GT((double(gv) * v + double(gu) * u + 1.0) / std::sqrt(q * g), 1.0);
  const Scores s = ScoreAll(Flow{Row({u}), Row({v}), Row({gu}), Row({gv})});
  EXPECT_EQ(s.aae, 0.0);
  EXPECT_EQ(s.seq_aae, 0.0);
  EXPECT_EQ(At(s.aae_map, 0), 0.0f);
  EXPECT_EQ(At(s.angle_picture, 0), 0);

  // Equal vectors whose single-precision cosine in the plain map rounds above 1.
  const float mu = 15.9099998f, mv = 4.73000002f;
  const double mq = double(mu) * mu + double(mv) * mv + 1.0;
  ASSERT_GT(static_cast<float>(mq / std::sqrt(static_cast<float>(mq * mq))), 1.0f);
  ImageF map = FilledImage(1, 1, -7.0f);
  AngularErrorMap(Row({mu}), Row({mv}), Row({mu}), Row({mv}), map);
  EXPECT_EQ(At(map, 0), 0.0f);
}

TEST(ErrorMeasuresTest, NaNFlowGivesNaNErrorButNoCrashAndBlackPicturePixel) {
  // Pixel 0 has a NaN estimate, pixel 1 an estimate far off (1e30), pixel 2 is exact.
  const Flow flow{Row({kNaN, 1e30f, 2.0f}), Row({0.0f, 0.0f, 1.0f}), Row({0.0f, 0.0f, 2.0f}),
                  Row({0.0f, 0.0f, 1.0f})};
  const Scores s = ScoreAll(flow);
  EXPECT_TRUE(std::isnan(s.aae));
  EXPECT_TRUE(std::isnan(s.epe));
  EXPECT_TRUE(std::isnan(At(s.aae_map, 0)));
  EXPECT_TRUE(std::isnan(At(s.endpoint_map, 0)));
  EXPECT_EQ(At(s.angle_picture, 0), 0);
  EXPECT_EQ(At(s.endpoint_picture, 0), 0);
  EXPECT_EQ(At(s.endpoint_picture, 1), 255);
  EXPECT_EQ(At(s.angle_picture, 2), 0);
  EXPECT_EQ(At(s.endpoint_picture, 2), 0);
}

TEST(ErrorMeasuresTest, PictureGreyLevelsRoundAndLimit) {
  const double kDegree = 3.141592653589793 / 180.0;
  struct Case {
    float u;
    int angle_level, endpoint_level;
  };
  // (u, 0, 1) against (0, 0, 1) makes the angle atan(u) and the endpoint error u.
  const Case cases[] = {
      {static_cast<float>(std::tan(0.06 * kDegree)), 1, 0},
      {static_cast<float>(std::tan(0.04 * kDegree)), 0, 0},
      {254.4f / 128.0f, 255, 254},
      {254.5f / 128.0f, 255, 255},
      {0.5f / 128.0f, 2, 1},  // 0.224 degrees
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    const Scores s = ScoreAll(Flow{Row({c.u}), Row({0.0f}), Row({0.0f}), Row({0.0f})});
    EXPECT_EQ(At(s.angle_picture, 0), c.angle_level);
    EXPECT_EQ(At(s.endpoint_picture, 0), c.endpoint_level);
  }
}

TEST(ErrorMeasuresTest, SubtractFlowsWritesComponentDifferences) {
  ImageF out_u = FilledImage(2, 1, 9.0f), out_v = FilledImage(2, 1, 9.0f);
  const ImageF keep_u = out_u;
  SubtractFlows(Row({3.0f, -1.0f}), Row({0.5f, 2.0f}), Row({1.0f, 1.0f}), Row({2.0f, -2.0f}), out_u,
                out_v);
  EXPECT_TRUE(out_u.SharesWith(keep_u));  // written in place
  EXPECT_EQ(At(out_u, 0), 2.0f);
  EXPECT_EQ(At(out_u, 1), -2.0f);
  EXPECT_EQ(At(out_v, 0), -1.5f);
  EXPECT_EQ(At(out_v, 1), 4.0f);
}

}  // namespace
