// Six-parameter affine motion of a set of pixels: its least-squares cost against a dense flow,
// its fit by the Levenberg-Marquardt optimizer, and the small routines the RANSAC drivers use.
//
// The model of pixel (x, y): u = a0 x + a1 y + a2, v = a3 x + a4 y + a5 (flow in pixels).
// Flow and confidence images are one-channel float pictures of one size; pixel (x, y) is row y,
// column x. Point lists are not bounds-tested: every listed position must lie inside the images.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "foundation/image.h"
#include "segmentation/optimizer_lm.h"
#include "segmentation/point_list.h"

struct AffineModel {
  float a[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
};

namespace OpenCvExt {

// cost(a) = sum over the points of ru^2 + rv^2, ru = a0 x + a1 y + a2 - u(x, y),
// rv = a3 x + a4 y + a5 - v(x, y). Every evaluation first rounds its six parameters to float (kept
// in the object) and evaluates in float per point; sums are accumulated in double. The cost holds
// private copies of the flow, so later changes of the caller's images do not reach it.
class AffineCostFun : public ZAnyScaleFunction {
 public:
  // SetFlowImages(u, v), then SetPoints(points).
  void Init(const PointList& points, const ImageF& u, const ImageF& v);
  // Stores deep copies of u and v.
  void SetFlowImages(const ImageF& u, const ImageF& v);
  // Replaces the point list by a copy of `points`.
  void SetPoints(const PointList& points);
  // Copies the first six parameters, rounded to float.
  void SetParams(const OptVector& params);
  const float* Params() const { return a_; }

  // 0 for an empty list.
  double Value(const OptVector& params) override;
  // out = (sum 2ru x, sum 2ru y, sum 2ru, sum 2rv x, sum 2rv y, sum 2rv).
  void Gradient(const OptVector& params, OptVector& out) override;
  // 6 x 6: two equal blocks 2 [Sxx Sxy Sx; Sxy Syy Sy; Sx Sy N] on the diagonal (u block rows and
  // columns 0-2, v block 3-5), zeros elsewhere. Depends on the points only.
  void Hessian(const OptVector& params, OptMatrix& out) override;

 private:
  PointList points_;
  ImageF u_;
  ImageF v_;
  float a_[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
};

}  // namespace OpenCvExt

// Fits from six zero parameters with GlobalOptimizerLM; writes the result (as floats) into
// `model` and returns the final cost.
double FitAffineModelLM(OpenCvExt::AffineCostFun& cost, AffineModel& model);

// sqrt(ru^2 + rv^2) with ru = u(x, y) - (a0 x + a1 y + a2), rv = v(x, y) - (a3 x + a4 y + a5),
// all in float.
float AffineResidual(const ImageF& u, const ImageF& v, const cv::Point& point,
                     const AffineModel& model);

// inliers = the points (in list order) whose residual is strictly below `threshold`; returns
// their share of the list as a float (NaN for an empty list).
float CollectAffineInliers(const ImageF& u, const ImageF& v, const PointList& points,
                           const AffineModel& model, PointList& inliers, float threshold);

// True when the three listed points are collinear (a repeated index included):
// |(x0 - x1)(y1 - y2) - (x1 - x2)(y0 - y1)| <= 0.01.
bool IsDegenerateSample(const PointList& points, const int indices[3]);

// Writes the model's flow at every listed point.
void WriteAffineFlow(const ImageF& u, const ImageF& v, const PointList& points,
                     const AffineModel& model);

// Writes the model's flow at the listed points whose confidence is strictly below `threshold`.
void WriteAffineFlowBelowConfidence(const ImageF& u, const ImageF& v, const PointList& points,
                                    const AffineModel& model, const ImageF& confidence,
                                    double threshold);

// Fits a model to all the points (no RANSAC) and writes it below the confidence threshold.
void FitAffineToPointsAndWrite(const ImageF& u, const ImageF& v, const PointList& points,
                               const ImageF& confidence, float threshold, AffineModel& model);

// Writes the low bytes of colour's three components into channels 0, 1, 2 of an 8-bit picture of
// at least three channels at every listed point.
void PaintPointList(const ImageB& image, const PointList& points, const cv::Vec3i& colour);
