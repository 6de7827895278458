#include "segmentation/affine_ransac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "testing/fixtures.h"

namespace {

constexpr AffineModel kModel = {{0.02f, -0.015f, 1.25f, 0.01f, 0.03f, -0.75f}};
constexpr int kW = 40, kH = 50;  // 2000 pixels: room for the largest lists

float ModelU(const AffineModel& m, int x, int y) { return m.a[0] * x + m.a[1] * y + m.a[2]; }
float ModelV(const AffineModel& m, int x, int y) { return m.a[3] * x + m.a[4] * y + m.a[5]; }

// The first `count` pixels of the kW x kH frame in raster order.
PointList RasterPoints(int count) {
  PointList points;
  for (int i = 0; i < count; ++i) points.emplace_back(i % kW, i / kW);
  return points;
}

struct Flow {
  ImageF u, v;
};

// The model's flow everywhere, except `outliers` of the listed points (every k-th from the
// start, k = points / outliers) which move on top by irregular amounts of 5 pixels and more.
Flow AffineFlowWithOutliers(const PointList& points, int outliers) {
  Flow f{ImageF(kW, kH), ImageF(kW, kH)};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      f.u.Row(y)[x] = ModelU(kModel, x, y);
      f.v.Row(y)[x] = ModelV(kModel, x, y);
    }
  }
  const int step = outliers > 0 ? static_cast<int>(points.size()) / outliers : 0;
  for (int k = 0; k < outliers; ++k) {
    const cv::Point p = points[k * step];
    f.u.Row(p.y)[p.x] += 5.0f + (k * 37) % 11;
    f.v.Row(p.y)[p.x] -= 5.0f + (k * 53) % 7;
  }
  return f;
}

bool SameFlow(const Flow& a, const Flow& b) {
  return cv::countNonZero(a.u.Mat() != b.u.Mat()) == 0 &&
         cv::countNonZero(a.v.Mat() != b.v.Mat()) == 0;
}

// Every listed point holds the model's flow, to float precision.
void ExpectModelFlow(const Flow& f, const PointList& points, const AffineModel& m) {
  for (const cv::Point& p : points) {
    ASSERT_NEAR(f.u.Row(p.y)[p.x], ModelU(m, p.x, p.y), 1e-4f) << p;
    ASSERT_NEAR(f.v.Row(p.y)[p.x], ModelV(m, p.x, p.y), 1e-4f) << p;
  }
}

const ImageF kLowConfidence = FilledImage(kW, kH, -2.0f);

// With a third of the points moved far off, a seeded run finds the model (all six values) and
// writes it at every point, outliers included.
TEST(AffineRansacTest, FindsTheModelDespiteOutliers) {
  const PointList points = RasterPoints(600);
  const Flow flow = AffineFlowWithOutliers(points, 200);
  SeedAffineRansac(12345u);
  AffineModel model;
  RansacAffineFitParams(flow.u, flow.v, points, kLowConfidence, model, 0.5f, false, 200, 0.3f,
                        0.6f);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(model.a[i], kModel.a[i], 1e-5f) << "a" << i;
  ExpectModelFlow(flow, points, kModel);
  EXPECT_EQ(flow.u.Row(kH - 1)[kW - 1], ModelU(kModel, kW - 1, kH - 1));  // not listed, kept
}

// Lists below the minimum are left alone; an exactly affine list of 200 is rewritten with its
// own values.
TEST(AffineRansacTest, MinimumSize) {
  for (const int n : {199, 200}) {
    SCOPED_TRACE(n);
    const PointList points = RasterPoints(n);
    Flow flow = AffineFlowWithOutliers(points, 0);
    const Flow before{flow.u.Clone(), flow.v.Clone()};
    flow.u.Row(0)[0] = 40.0f;  // a single outlier: rewritten only when the list is fitted
    RansacAffineFit(flow.u, flow.v, points, kLowConfidence, 0.5f, false, 50, 0.3f, 0.6f);
    EXPECT_EQ(flow.u.Row(0)[0], n == 200 ? before.u.Row(0)[0] : 40.0f);
    PointList rest = RasterPoints(n);
    rest.erase(rest.begin());
    ExpectModelFlow(flow, rest, kModel);
  }
}

// The accept test is a strict float comparison: 120 inliers of 200 (0.6f) are not enough, 121
// are; force writes whatever the share.
TEST(AffineRansacTest, AcceptRatioIsStrict) {
  const struct {
    int outliers;
    bool force;
    bool written;
  } cases[] = {{80, false, false}, {79, false, true}, {150, true, true}, {150, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.outliers << " outliers, force " << c.force);
    const PointList points = RasterPoints(200);
    const Flow flow = AffineFlowWithOutliers(points, c.outliers);
    const Flow before{flow.u.Clone(), flow.v.Clone()};
    SeedAffineRansac(7u);
    AffineModel model;
    RansacAffineFitParams(flow.u, flow.v, points, kLowConfidence, model, 0.5f, c.force, 300, 0.3f,
                          0.6f);
    EXPECT_EQ(!SameFlow(flow, before), c.written);
    if (c.written) ExpectModelFlow(flow, points, kModel);
  }
}

// Collinear lists, and lists whose points are all unconfident, never give a sample: "Degenerated"
// and nothing written, even when forced.
TEST(AffineRansacTest, DegeneratedWritesNothing) {
  PointList row;
  for (int x = 0; x < kW; ++x) {
    for (int y = 0; y < 6; ++y) row.emplace_back(x, 10);  // one row, repeated: 240 points
  }
  const PointList block = RasterPoints(300);
  const ImageF unconfident = FilledImage(kW, kH, 0.49f);
  const struct {
    const PointList* points;
    const ImageF* confidence;
  } cases[] = {{&row, &kLowConfidence}, {&block, &unconfident}};
  for (const auto& c : cases) {
    Flow flow = AffineFlowWithOutliers(*c.points, 30);
    const Flow before{flow.u.Clone(), flow.v.Clone()};
    testing::internal::CaptureStdout();
    RansacAffineFit(flow.u, flow.v, *c.points, *c.confidence, 0.5f, true, 100, 0.3f, 0.6f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Degenerated\n");
    EXPECT_TRUE(SameFlow(flow, before));
  }
}

// Confident points (|c| >= threshold) are sampled but not rewritten; unconfident ones are
// rewritten but never sampled.
TEST(AffineRansacTest, ConfidenceSplitsSamplingAndWriting) {
  const PointList points = RasterPoints(400);
  Flow flow = AffineFlowWithOutliers(points, 0);
  ImageF confidence = FilledImage(kW, kH, 0.0f);
  for (int i = 0; i < 200; ++i) {
    const bool even = i % 2 == 0;
    confidence.Row(i / kW)[i % kW] = even ? 0.5f : -0.7f;
    flow.u.Row(i / kW)[i % kW] += even ? 0.1f : -0.1f;
  }
  // The unconfident half carries a wrong flow as coherent as the right one: were it sampled, it
  // could win.
  for (int i = 200; i < 400; ++i) flow.u.Row(i / kW)[i % kW] += 3.0f;
  SeedAffineRansac(99u);
  AffineModel model;
  RansacAffineFitParams(flow.u, flow.v, points, confidence, model, 0.5f, true, 100, 0.3f, 0.6f);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(model.a[i], kModel.a[i], 0.02f);
  for (int i = 0; i < 400; ++i) {
    const int x = i % kW, y = i / kW;
    const float offset = (i < 200 && i % 2 == 0) ? 0.1f : 0.0f;  // kept where confident
    ASSERT_NEAR(flow.u.Row(y)[x], ModelU(kModel, x, y) + offset, 0.04f) << i;
  }
}

// The per-segment driver: reproducible with a seed, one "." per hundred patches, small patches
// kept.
TEST(AffineRansacTest, PerSegmentDriver) {
  SegPatchList patches;
  for (int i = 0; i < 201; ++i) patches.push_back(std::make_unique<Segmentation::SegPatch>());
  const PointList big = RasterPoints(600);
  for (const cv::Point& p : big) patches[0]->AddPixel(p.x, p.y);
  patches[5]->AddPixel(kW - 1, kH - 1);
  Flow first = AffineFlowWithOutliers(big, 150);
  first.u.Row(kH - 1)[kW - 1] = 9.0f;
  Flow second{first.u.Clone(), first.v.Clone()};
  testing::internal::CaptureStdout();
  FitAffineMotionPerSegment(patches, first.u, first.v, kLowConfidence, false, 3u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "...");
  ExpectModelFlow(first, big, kModel);
  EXPECT_EQ(first.u.Row(kH - 1)[kW - 1], 9.0f);
  testing::internal::CaptureStdout();
  FitAffineMotionPerSegment(patches, second.u, second.v, kLowConfidence, false, 3u);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(SameFlow(first, second));
}

TEST(AffineRansacTest, Variants) {
  const PointList points = RasterPoints(600);
  SegPatchList patches;
  patches.push_back(std::make_unique<Segmentation::SegPatch>());
  for (const cv::Point& p : points) patches[0]->AddPixel(p.x, p.y);

  // Inlier mask: 1.0 exactly at the inliers, the flow untouched; an empty list does nothing.
  Flow flow = AffineFlowWithOutliers(points, 100);
  const Flow before{flow.u.Clone(), flow.v.Clone()};
  ImageF mask = FilledImage(kW, kH, 0.5f);
  MarkAffineInliersPerRegion(patches, flow.u, flow.v, mask, 1u);
  EXPECT_TRUE(SameFlow(flow, before));
  EXPECT_EQ(cv::countNonZero(mask.Mat() == 1.0f), 500);
  EXPECT_EQ(cv::countNonZero(mask.Mat() == 0.0f), kW * kH - 500);
  RansacAffineInlierMask(flow.u, flow.v, {}, mask, 10, 0.3f, 0.6f);

  // Confidence-free RANSAC acts on lists of 2000 points or more only (see PerRegionFit).
  FitAffineMotionPerRegion(patches, flow.u, flow.v, true, 1u);
  EXPECT_TRUE(SameFlow(flow, before));

  // Plain fits per segment, stored and applied.
  AffineModel models[1];
  Flow clean = AffineFlowWithOutliers(points, 0);
  FitAffineParamsPerSegment(patches, clean.u, clean.v, kLowConfidence, models, 1u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(models[0].a[i], kModel.a[i], 1e-5f);
  ApplyAffineParamsPerRegion(patches, models, flow.u, flow.v);
  ExpectModelFlow(flow, points, kModel);
}

// The confidence-free fit: lists of 2000 points or more, every point written (outliers
// included) when the best share is above the accept ratio or when forced; a region of 1999
// pixels is left alone by the per-region driver.
TEST(AffineRansacTest, PerRegionFit) {
  const struct {
    const char* name;
    int points;
    int outliers;
    bool force;
    bool by_region;  // through FitAffineMotionPerRegion, else RansacAffineFitPoints directly
    bool written;
  } cases[] = {
      {"region of 2000, a quarter off", 2000, 500, false, true, true},
      {"region of 1999, a quarter off", 1999, 499, false, true, false},
      {"share of 0.4 unforced", 2000, 1200, false, false, false},
      {"share of 0.4 forced", 2000, 1200, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PointList points = RasterPoints(c.points);
    Flow flow = AffineFlowWithOutliers(points, c.outliers);
    const Flow before{flow.u.Clone(), flow.v.Clone()};
    if (c.by_region) {
      SegPatchList patches;
      patches.push_back(std::make_unique<Segmentation::SegPatch>());
      for (const cv::Point& p : points) patches[0]->AddPixel(p.x, p.y);
      FitAffineMotionPerRegion(patches, flow.u, flow.v, c.force, 5u);
    } else {
      SeedAffineRansac(5u);
      RansacAffineFitPoints(flow.u, flow.v, points, c.force, 100, 0.3f, 0.6f);
    }
    if (c.written) {
      ExpectModelFlow(flow, points, kModel);
    } else {
      EXPECT_TRUE(SameFlow(flow, before));
    }
  }

  // A list on one row never gives a sample.
  PointList row;
  for (int k = 0; k < 2000; ++k) row.emplace_back(k % kW, 7);
  Flow flow = AffineFlowWithOutliers(row, 100);
  const Flow before{flow.u.Clone(), flow.v.Clone()};
  testing::internal::CaptureStdout();
  RansacAffineFitPoints(flow.u, flow.v, row, true, 10, 0.3f, 0.6f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Degenerated\n");
  EXPECT_TRUE(SameFlow(flow, before));
}

}  // namespace
