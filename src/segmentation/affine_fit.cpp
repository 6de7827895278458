/*
 * Fits a six-parameter affine motion to listed pixels of a dense flow and writes it back into that
 * flow. AffineCostFun keeps its own copies of u and v plus a point list. For each parameter vector
 * it first rounds the parameters into a_, then evaluates the squared-residual cost, its gradient,
 * or its Hessian, which does not depend on the parameters. FitAffineModelLM runs the global
 * Levenberg-Marquardt optimizer on that cost and copies the result into an AffineModel. The free
 * routines score a model (residual, inlier share), reject collinear three-point samples, and write
 * the model's flow at listed points, with an optional confidence gate. SetFlowImages and SetPoints
 * must both run before any evaluation.
 */
#include "segmentation/affine_fit.h"

#include <cmath>

namespace {

// The model's flow at (x, y), in float.
inline float ModelU(const float* a, float x, float y) { return a[0] * x + a[1] * y + a[2]; }
// Same form as ModelU, on parameters 3 to 5.
inline float ModelV(const float* a, float x, float y) { return a[3] * x + a[4] * y + a[5]; }

// sqrt(ru^2 + rv^2) at (x, y), all in float; the sum is rounded to float before the root.
inline float ResidualAt(const ImageF& u, const ImageF& v, const cv::Point& point,
                        const AffineModel& model) {
  const float x = static_cast<float>(point.x), y = static_cast<float>(point.y);
  // This residual is data minus model, the opposite sign of the cost's; the returned magnitude is
  // the same either way.
  const float ru = u.Row(point.y)[point.x] - ModelU(model.a, x, y);
  const float rv = v.Row(point.y)[point.x] - ModelV(model.a, x, y);
  const float squared = ru * ru + rv * rv;
  return std::sqrt(squared);
}

// The one write loop: the model's flow at every listed point, or only where the confidence is
// strictly below `threshold` when `confidence` is given.
void WriteModelFlow(const ImageF& u, const ImageF& v, const PointList& points,
                    const AffineModel& model, const ImageF* confidence, double threshold) {
  for (const cv::Point& p : points) {
    // Because the test is a negated `<`, a confidence equal to the threshold, or a NaN one, skips
    // the point.
    if (confidence != nullptr && !(static_cast<double>(confidence->Row(p.y)[p.x]) < threshold))
      continue;
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    // The writes go through Row() of the const-referenced images, so the caller's pixel data
    // changes.
    u.Row(p.y)[p.x] = ModelU(model.a, x, y);
    v.Row(p.y)[p.x] = ModelV(model.a, x, y);
  }
}

}  // namespace

namespace OpenCvExt {

void AffineCostFun::Init(const PointList& points, const ImageF& u, const ImageF& v) {
  SetFlowImages(u, v);
  SetPoints(points);
}

void AffineCostFun::SetFlowImages(const ImageF& u, const ImageF& v) {
  u_ = u.Clone();
  v_ = v.Clone();
}

void AffineCostFun::SetPoints(const PointList& points) { points_ = points; }

void AffineCostFun::SetParams(const OptVector& params) {
  // Only indices 0 to 5 are read. The rounded copy in a_ is what Value, Gradient and Params then
  // see, and each evaluation overwrites the previous one.
  for (int i = 0; i < 6; ++i) a_[i] = static_cast<float>(params.At(i));
}

double AffineCostFun::Value(const OptVector& params) {
  SetParams(params);
  double sum = 0.0;
  for (const cv::Point& p : points_) {
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    // ru and rv are float, and ru*ru + rv*rv is formed in float before it widens into the double
    // sum.
    const float ru = ModelU(a_, x, y) - u_.Row(p.y)[p.x];
    const float rv = ModelV(a_, x, y) - v_.Row(p.y)[p.x];
    sum += ru * ru + rv * rv;
  }
  return sum;
}

void AffineCostFun::Gradient(const OptVector& params, OptVector& out) {
  SetParams(params);
  double g[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (const cv::Point& p : points_) {
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    // The 2 comes from d(r^2)/dr. Each g entry is this weight times the model's partial in that
    // parameter: x, y or 1.
    const float wu = 2.0f * (ModelU(a_, x, y) - u_.Row(p.y)[p.x]);
    const float wv = 2.0f * (ModelV(a_, x, y) - v_.Row(p.y)[p.x]);
    g[0] += wu * x;
    g[1] += wu * y;
    g[2] += wu;
    g[3] += wv * x;
    g[4] += wv * y;
    g[5] += wv;
  }
  // out is replaced by a fresh 6-vector, so the size it had on entry does not matter.
  out = OptVector(6);
  for (int i = 0; i < 6; ++i) out.At(i) = g[i];
}

void AffineCostFun::Hessian(const OptVector& params, OptMatrix& out) {
  SetParams(params);
  double sxx = 0.0, sxy = 0.0, syy = 0.0, sx = 0.0, sy = 0.0;
  for (const cv::Point& p : points_) {
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    // These products are formed in float before they widen into the double sums.
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    sx += x;
    sy += y;
  }
  // n is the point count. With an empty list every block entry is 0.
  const double n = static_cast<double>(points_.size());
  const double block[3][3] = {
      {2 * sxx, 2 * sxy, 2 * sx}, {2 * sxy, 2 * syy, 2 * sy}, {2 * sx, 2 * sy, 2 * n}};
  // Only the two diagonal 3x3 blocks are assigned. ru depends only on a0 to a2 and rv only on a3
  // to a5, so the u and v parameters do not couple.
  out.Resize(6, 6);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      out.At(r, c) = block[r][c];
      out.At(r + 3, c + 3) = block[r][c];
    }
  }
}

}  // namespace OpenCvExt

double FitAffineModelLM(OpenCvExt::AffineCostFun& cost, AffineModel& model) {
  OptVector params(6);
  double final_cost = 0.0;
  // The optimizer starts from params as constructed, leaves its optimum in params, and its cost in
  // final_cost.
  GlobalOptimizerLM.Optimize(cost, params, final_cost);
  for (int i = 0; i < 6; ++i) model.a[i] = static_cast<float>(params.At(i));
  return final_cost;
}

float AffineResidual(const ImageF& u, const ImageF& v, const cv::Point& point,
                     const AffineModel& model) {
  return ResidualAt(u, v, point, model);
}

float CollectAffineInliers(const ImageF& u, const ImageF& v, const PointList& points,
                           const AffineModel& model, PointList& inliers, float threshold) {
  inliers.clear();
  for (const cv::Point& p : points) {
    if (ResidualAt(u, v, p, model) < threshold) inliers.push_back(p);
  }
  // For example, 2 inliers of 4 give 0.5f; an empty list divides 0 by 0.
  return static_cast<float>(inliers.size()) / static_cast<float>(points.size());
}

bool IsDegenerateSample(const PointList& points, const int indices[3]) {
  const cv::Point& p0 = points[indices[0]];
  const cv::Point& p1 = points[indices[1]];
  const cv::Point& p2 = points[indices[2]];
  // Twice the signed area of the triangle; zero for collinear integer positions.
  const int32_t c = (p0.x - p1.x) * (p1.y - p2.y) - (p1.x - p2.x) * (p0.y - p1.y);
  // c is an integer, so the 0.01 tolerance accepts only c == 0.
  return std::fabs(static_cast<float>(c)) <= 0.01f;
}

void WriteAffineFlow(const ImageF& u, const ImageF& v, const PointList& points,
                     const AffineModel& model) {
  WriteModelFlow(u, v, points, model, nullptr, 0.0);
}

void WriteAffineFlowBelowConfidence(const ImageF& u, const ImageF& v, const PointList& points,
                                    const AffineModel& model, const ImageF& confidence,
                                    double threshold) {
  WriteModelFlow(u, v, points, model, &confidence, threshold);
}

void FitAffineToPointsAndWrite(const ImageF& u, const ImageF& v, const PointList& points,
                               const ImageF& confidence, float threshold, AffineModel& model) {
  OpenCvExt::AffineCostFun cost;
  cost.SetFlowImages(u, v);
  // FitAffineModelLM starts from its own zero parameters and overwrites all six entries, so the
  // value passed in never reaches the fit.
  model = AffineModel();
  cost.SetPoints(points);
  // The final cost is not used here.
  FitAffineModelLM(cost, model);
  WriteAffineFlowBelowConfidence(u, v, points, model, confidence, threshold);
}

void PaintPointList(const ImageB& image, const PointList& points, const cv::Vec3i& colour) {
  for (const cv::Point& p : points) {
    uint8_t* pixel = image.PixelPtr(p.x, p.y);
    // The mask keeps the low byte: 263 becomes 7 and -1 becomes 255.
    for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint8_t>(colour[c] & 0xff);
  }
}
