#include "foundation/error_measures.h"

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>

namespace {

constexpr double kPi = 3.141592653589793;

// Ground truth beyond this magnitude marks a pixel without a true flow (only gu is tested), as
// do ground-truth values that are not finite.
constexpr float kUnknownFlow = 1000.0f;

bool IsUnknown(float gu, float gv) {
  return std::fabs(gu) > kUnknownFlow || !std::isfinite(gu) || !std::isfinite(gv);
}

// acos is NaN outside [-1, 1]. Equal vectors can produce a cosine one rounding step above 1, so
// it is clamped; a NaN cosine (NaN in the flow) is passed through on purpose.
double ClampCosine(double c) {
  if (c > 1.0) return 1.0;
  if (c < -1.0) return -1.0;
  return c;
}

// Angle between (u, v, 1) and (gu, gv, 1) in radians, in double precision:
//   cos = (gv v + gu u + 1) / sqrt((u^2 + v^2 + 1) (gu^2 + gv^2 + 1))
double AngleRadians(float u, float v, float gu, float gv) {
  const double q = static_cast<double>(u) * u + static_cast<double>(v) * v + 1.0;
  const double g = static_cast<double>(gu) * gu + static_cast<double>(gv) * gv + 1.0;
  const double dot = static_cast<double>(gv) * v + static_cast<double>(gu) * u + 1.0;
  return std::acos(ClampCosine(dot / std::sqrt(q * g)));
}

// The same angle with q g, its root and the cosine rounded to single precision (the error map).
float AngleRadiansSingle(float u, float v, float gu, float gv) {
  const double q = static_cast<double>(u) * u + static_cast<double>(v) * v + 1.0;
  const double g = static_cast<double>(gu) * gu + static_cast<double>(gv) * gv + 1.0;
  const double dot = static_cast<double>(gv) * v + static_cast<double>(gu) * u + 1.0;
  const float qg = static_cast<float>(q * g);
  const float root = std::sqrt(qg);
  const float cosine = static_cast<float>(dot / root);
  return static_cast<float>(std::acos(ClampCosine(cosine)));
}

// sqrt((gv - v)^2 + (gu - u)^2) with the sum rounded to single precision before the root.
float EndpointError(float u, float v, float gu, float gv) {
  const double du = static_cast<double>(gu) - u;
  const double dv = static_cast<double>(gv) - v;
  const float sum = static_cast<float>(dv * dv + du * du);
  return std::sqrt(sum);
}

enum class Measure { kAngle, kEndpoint };

// Angle in radians or endpoint error in pixels.
double PixelError(Measure measure, float u, float v, float gu, float gv) {
  return measure == Measure::kAngle ? AngleRadians(u, v, gu, gv) : EndpointError(u, v, gu, gv);
}

// Integer part of `level`, limited to 0..255. The range test comes before the conversion, so NaN
// (stored as 0) and huge errors never reach an out-of-range int conversion.
uint8_t GreyLevel(double level) {
  if (!(level >= 0.0)) return 0;
  if (level >= 255.0) return 255;
  return static_cast<uint8_t>(static_cast<int>(level));
}

struct ErrorSum {
  double sum = 0.0;
  long count = 0;
};

// Visits the known pixels of a w x h pair row by row, hands each pixel's error to
// store(x, y, error) and accumulates the errors.
template <typename Store>
ErrorSum AccumulateKnown(Measure measure, const ImageF& u, const ImageF& v, const ImageF& gu,
                         const ImageF& gv, int w, int h, Store store) {
  ErrorSum total;
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    const float* gu_row = gu.Row(y);
    const float* gv_row = gv.Row(y);
    for (int x = 0; x < w; ++x) {
      if (IsUnknown(gu_row[x], gv_row[x])) continue;
      const double error = PixelError(measure, u_row[x], v_row[x], gu_row[x], gv_row[x]);
      store(x, y, error);
      total.sum += error;
      ++total.count;
    }
  }
  return total;
}

double Degrees(double radians) { return std::fabs(radians * 180.0 / kPi); }

// out(x, y) = error(u, v, gu, gv) at every pixel of u's size (one-channel pictures).
template <typename PixelError>
void ErrorMapCore(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv, ImageF& out,
                  PixelError error) {
  for (int y = 0; y < u.Height(); ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    const float* gu_row = gu.Row(y);
    const float* gv_row = gv.Row(y);
    float* out_row = out.Row(y);
    for (int x = 0; x < u.Width(); ++x) {
      out_row[x] = error(u_row[x], v_row[x], gu_row[x], gv_row[x]);
    }
  }
}

}  // namespace

double AverageAngularError(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv,
                           ImageF& errMap) {
  const ErrorSum total = AccumulateKnown(
      Measure::kAngle, u, v, gu, gv, u.Width(), u.Height(),
      [&](int x, int y, double angle) { errMap.Row(y)[x] = static_cast<float>(Degrees(angle)); });
  return total.sum / static_cast<double>(total.count) * 180.0 / kPi;
}

double AverageEndpointError(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv,
                            ImageF& errMap) {
  const ErrorSum total = AccumulateKnown(
      Measure::kEndpoint, u, v, gu, gv, u.Width(), u.Height(),
      [&](int x, int y, double error) { errMap.Row(y)[x] = static_cast<float>(error); });
  return total.sum / static_cast<double>(total.count);
}

double SequenceAngularError(const std::vector<ImageF>& gus, const std::vector<ImageF>& gvs,
                            const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                            std::vector<ImageB>& errImages) {
  const int w = gus.empty() ? 0 : gus[0].Width();
  const int h = gus.empty() ? 0 : gus[0].Height();
  // Pooled over every known pixel of every pair: sum of all angles / number of all pixels.
  ErrorSum pooled;
  for (size_t i = 0; i < gus.size(); ++i) {
    const ImageB& picture = errImages[i];
    const ErrorSum pair = AccumulateKnown(
        Measure::kAngle, us[i], vs[i], gus[i], gvs[i], w, h, [&](int x, int y, double angle) {
          // One grey level per 0.1 degree.
          picture.Row(y)[x] = GreyLevel(Degrees(angle) * 10.0 + 0.5);
        });
    pooled.sum += pair.sum;
    pooled.count += pair.count;
  }
  return pooled.sum / static_cast<double>(pooled.count) * 180.0 / kPi;
}

double SequenceEndpointError(const std::vector<ImageF>& gus, const std::vector<ImageF>& gvs,
                             const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                             std::vector<ImageB>& errImages) {
  const int w = gus.empty() ? 0 : gus[0].Width();
  const int h = gus.empty() ? 0 : gus[0].Height();
  // Mean of the per-pair means: every pair weighs the same, whatever its count of known pixels.
  double total = 0.0;
  for (size_t i = 0; i < gus.size(); ++i) {
    const ImageB& picture = errImages[i];
    const ErrorSum pair = AccumulateKnown(Measure::kEndpoint, us[i], vs[i], gus[i], gvs[i], w, h,
                                          [&](int x, int y, double error) {
                                            // One grey level per 1/128 pixel.
                                            picture.Row(y)[x] = GreyLevel(error * 128.0 + 0.5);
                                          });
    total += pair.sum / static_cast<double>(pair.count);
  }
  return total / static_cast<double>(us.size());
}

void EndpointErrorMap(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv,
                      ImageF& out) {
  ErrorMapCore(u, v, gu, gv, out, [](float pu, float pv, float pgu, float pgv) {
    return EndpointError(pu, pv, pgu, pgv);
  });
}

void AngularErrorMap(const ImageF& u, const ImageF& v, const ImageF& gu, const ImageF& gv,
                     ImageF& out) {
  ErrorMapCore(u, v, gu, gv, out, [](float pu, float pv, float pgu, float pgv) {
    return static_cast<float>(Degrees(AngleRadiansSingle(pu, pv, pgu, pgv)));
  });
}

void SubtractFlows(const ImageF& ua, const ImageF& va, const ImageF& ub, const ImageF& vb,
                   ImageF& outU, ImageF& outV) {
  cv::subtract(ua.Mat(), ub.Mat(), outU.Mat());
  cv::subtract(va.Mat(), vb.Mat(), outV.Mat());
}
