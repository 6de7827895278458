/*
 * Checks the affine fit routines against flows built exactly from a known model. AffineFlow fills
 * a whole frame with a model's flow. Each test then fits, scores or writes listed pixels of that
 * frame and compares the results with hand-computed values: recovered parameters, gradient and
 * Hessian entries, strict thresholds and byte masking. Tests share only the constant kModel, and
 * each builds its own images.
 */
#include "segmentation/affine_fit.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/fixtures.h"

namespace {

// Small slopes and offsets keep the flow over a 40 x 30 frame within a few pixels.
constexpr AffineModel kModel = {{0.02f, -0.015f, 1.25f, 0.01f, 0.03f, -0.75f}};

// u, v of w x h holding the model's flow.
void AffineFlow(int w, int h, const AffineModel& m, ImageF& u, ImageF& v) {
  u = ImageF(w, h);
  v = ImageF(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // This is the same float expression as the fit's ModelU, so a model reproduces these values
      // exactly.
      u.Row(y)[x] = m.a[0] * x + m.a[1] * y + m.a[2];
      v.Row(y)[x] = m.a[3] * x + m.a[4] * y + m.a[5];
    }
  }
}

void ExpectModelNear(const AffineModel& got, const AffineModel& want, float tolerance) {
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got.a[i], want.a[i], tolerance) << "a" << i;
}

// Exact affine flow over three non-collinear points or over a block gives the model back; a
// constant flow gives zero slopes.
TEST(AffineFitTest, FitRecoversTheModel) {
  ImageF u, v;
  AffineFlow(40, 30, kModel, u, v);
  const PointList three = {{3, 4}, {30, 6}, {12, 25}};
  PointList block;
  // The pointer to block is taken before the loop fills it, so it still sees the finished 25 x 20
  // = 500 points.
  const PointList* lists[] = {&three, &block};
  for (int y = 5; y < 25; ++y) {
    for (int x = 10; x < 35; ++x) block.emplace_back(x, y);
  }
  for (const PointList* points : lists) {
    OpenCvExt::AffineCostFun cost;
    cost.Init(*points, u, v);
    AffineModel model;
    const double final_cost = FitAffineModelLM(cost, model);
    ExpectModelNear(model, kModel, 1e-5f);
    // For both lists the fit must be exact to 1e-5 per parameter and leave a cost below 1e-8.
    EXPECT_LT(final_cost, 1e-8);
  }
  // A constant flow, with zero slopes and offsets -2.5 and 4.0.
  const AffineModel constant = {{0, 0, -2.5f, 0, 0, 4.0f}};
  AffineFlow(40, 30, constant, u, v);
  OpenCvExt::AffineCostFun cost;
  cost.Init(block, u, v);
  AffineModel model;
  FitAffineModelLM(cost, model);
  ExpectModelNear(model, constant, 1e-5f);
}

// An empty list fits the zero model at zero cost; one point or collinear points stay finite.
TEST(AffineFitTest, UnderdeterminedFitsStayFinite) {
  ImageF u, v;
  AffineFlow(10, 10, kModel, u, v);
  // The cases are an empty list, one point, and three collinear points. The last two leave the
  // Hessian blocks singular, so only finiteness is required of them.
  for (const PointList& points :
       {PointList{}, PointList{{2, 3}}, PointList{{1, 1}, {2, 2}, {3, 3}}}) {
    SCOPED_TRACE(points.size());
    OpenCvExt::AffineCostFun cost;
    cost.Init(points, u, v);
    AffineModel model;
    const double final_cost = FitAffineModelLM(cost, model);
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(std::isfinite(model.a[i]));
      if (points.empty()) {
        EXPECT_EQ(model.a[i], 0.0f);
      }
    }
    if (points.empty()) {
      EXPECT_EQ(final_cost, 0.0);
    }
  }
}

TEST(AffineFitTest, CostKeepsItsOwnCopyAndRoundsParameters) {
  ImageF u = FilledImage(5, 5, 1.0f), v = FilledImage(5, 5, 0.0f);
  OpenCvExt::AffineCostFun cost;
  cost.SetFlowImages(u, v);
  cost.SetPoints({{1, 1}, {2, 3}});
  OptVector zero(6);
  // Each point has ru = 0 - 1 = -1 and rv = 0, so the cost is 2 x 1 = 2.
  EXPECT_EQ(cost.Value(zero), 2.0);
  u.Mat().setTo(5.0f);
  // The caller's u is now 5, but the cost still reads its own copy holding 1.0.
  EXPECT_EQ(cost.Value(zero), 2.0);
  OptVector p(6);
  p.At(2) = 0.1;  // rounded to 0.1f before use
  cost.Value(p);
  EXPECT_EQ(cost.Params()[2], 0.1f);
  OptVector g;
  cost.Gradient(zero, g);  // ru = -1 at both points
  ASSERT_EQ(g.Count(), 6);
  // g0 = 2 x (-1) x (1 + 2) = -6. g1 uses the y values instead: 2 x (-1) x (1 + 3) = -8.
  EXPECT_EQ(g.At(0), -2.0 * (1 + 2));
  EXPECT_EQ(g.At(1), -2.0 * (1 + 3));
  EXPECT_EQ(g.At(2), -4.0);
  EXPECT_EQ(g.At(5), 0.0);
  OptMatrix h;
  cost.Hessian(zero, h);
  ASSERT_EQ(h.Rows(), 6);
  // h(0,0) = 2 x (1*1 + 2*2) = 10. h(4,3) is the v block's Sxy, 2 x (1*1 + 2*3) = 14. h(5,5) = 2N
  // = 4. h(0,3) lies between the blocks, so it is 0.
  EXPECT_EQ(h.At(0, 0), 2.0 * (1 + 4));
  EXPECT_EQ(h.At(4, 3), 2.0 * (1 + 6));
  EXPECT_EQ(h.At(5, 5), 2.0 * 2);
  EXPECT_EQ(h.At(0, 3), 0.0);
}

TEST(AffineFitTest, DegenerateSamples) {
  // Points 0 to 2 lie on the diagonal; 3 and 4 lie off it.
  const PointList points = {{0, 0}, {1, 1}, {2, 2}, {1, 0}, {0, 1}};
  const struct {
    int indices[3];
    bool degenerate;
  } cases[] = {{{0, 1, 2}, true},
               {{0, 3, 4}, false},
               {{0, 0, 3}, true},
               {{3, 4, 4}, true},
               {{1, 3, 4}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.indices[0] << c.indices[1] << c.indices[2]);
    EXPECT_EQ(IsDegenerateSample(points, c.indices), c.degenerate);
  }
}

// Residual thresholds and confidence thresholds are both strict.
TEST(AffineFitTest, InliersAndConfidenceWritesAreStrict) {
  const AffineModel zero;
  ImageF u = FilledImage(4, 1, 0.0f), v = FilledImage(4, 1, 0.0f);
  u.Row(0)[1] = 0.3f;    // residual about 0.3
  u.Row(0)[2] = 0.25f;   // residual exactly 0.25
  v.Row(0)[3] = -0.24f;  // residual 0.24
  const PointList points = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  EXPECT_EQ(AffineResidual(u, v, points[2], zero), 0.25f);
  PointList inliers;
  // The residuals are 0, about 0.3, 0.25 and 0.24. Against 0.25, only points 0 and 3 are strictly
  // below, so the share is 2 of 4 = 0.5.
  const float ratio = CollectAffineInliers(u, v, points, zero, inliers, 0.25f);
  EXPECT_EQ(inliers, (PointList{{0, 0}, {3, 0}}));
  EXPECT_EQ(ratio, 0.5f);
  const float residual = AffineResidual(u, v, points[1], zero);
  // The threshold becomes point 1's own residual. Points 0, 2 and 3 fall below it, and point 1 is
  // equal to it.
  CollectAffineInliers(u, v, points, zero, inliers, residual);
  EXPECT_EQ(inliers.size(), 3u);  // the point at exactly the threshold is out
  // An empty list divides 0 by 0.
  EXPECT_TRUE(std::isnan(CollectAffineInliers(u, v, {}, zero, inliers, 0.3f)));

  ImageF confidence = FloatImageFromRows({{0.5f, 0.49f, -2.0f, 0.7f}});
  const AffineModel seven = {{0, 0, 7.0f, 0, 0, -7.0f}};
  // The confidences are 0.5, 0.49, -2 and 0.7 against 0.5, so only points 1 and 2 take the model's
  // 7 and -7.
  WriteAffineFlowBelowConfidence(u, v, points, seven, confidence, 0.5);
  EXPECT_EQ(u.Row(0)[0], 0.0f);
  EXPECT_EQ(u.Row(0)[1], 7.0f);
  EXPECT_EQ(v.Row(0)[2], -7.0f);
  EXPECT_EQ(u.Row(0)[3], 0.0f);
  WriteAffineFlow(u, v, {{3, 0}}, seven);
  EXPECT_EQ(u.Row(0)[3], 7.0f);
}

// The plain fit writes the model of all points at the points below the confidence threshold.
TEST(AffineFitTest, FitToPointsAndWrite) {
  ImageF u, v;
  AffineFlow(20, 20, kModel, u, v);
  // -2 everywhere puts every pixel below the 0.5 threshold, except the one set just after.
  ImageF confidence = FilledImage(20, 20, -2.0f);
  confidence.Row(7)[7] = 1.0f;  // fitted but not rewritten
  u.Row(7)[7] += 0.4f;
  const float kept = u.Row(7)[7];
  PointList points;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) points.emplace_back(x, y);
  }
  AffineModel model;
  model.a[0] = 123.0f;  // zeroed before the fit
  FitAffineToPointsAndWrite(u, v, points, confidence, 0.5f, model);
  ExpectModelNear(model, kModel, 0.01f);
  // One disturbed pixel of 400, moved by 0.4, shifts the fitted offset off kModel's but keeps it
  // within 0.01.
  EXPECT_NE(model.a[2], kModel.a[2]);  // the disturbance is part of the fit
  EXPECT_EQ(u.Row(7)[7], kept);
  // Exact equality holds because the write evaluates the same float expression on the fitted
  // model.
  EXPECT_EQ(u.Row(5)[6], model.a[0] * 6 + model.a[1] * 5 + model.a[2]);
  EXPECT_EQ(v.Row(5)[6], model.a[3] * 6 + model.a[4] * 5 + model.a[5]);
}

TEST(AffineFitTest, PaintPointListWritesLowBytes) {
  ImageB image = FilledBytes(3, 2, 3, 0);
  // 256 + 7 masks to 7, 255 stays 255, and -1 masks to 255.
  PaintPointList(image, {{2, 1}}, cv::Vec3i(256 + 7, 255, -1));
  EXPECT_EQ(image.PixelAt(2, 1, 0), 7);
  EXPECT_EQ(image.PixelAt(2, 1, 1), 255);
  EXPECT_EQ(image.PixelAt(2, 1, 2), 255);
  // A neighbouring pixel stays untouched.
  EXPECT_EQ(image.PixelAt(1, 1, 0), 0);
}

}  // namespace
