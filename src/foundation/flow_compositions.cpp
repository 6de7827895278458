/*
 * Composes dense flows and measures how well forward and backward flows agree. ComposeCore gives
 * three composition variants one loop: it follows each pixel's flow to an unclamped target and
 * hands it to a lambda that adds a sample of the second flow (bilinear, colour-weighted or
 * bilateral) to copies of u and v. The forward-backward maps share ForwardBackwardCore, which
 * samples the backward flow at each forward target and turns the pair into an error length or an
 * angle. ComposeFlowsBicubic, the forward-backward maps and ChainedRoundTripResidual write into
 * outputs that must already have the flow's size.
 */
#include "foundation/flow_compositions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/sampling.h"
#include "foundation/warping_internal.h"

namespace {

using foundation_internal::BilinearCorner;
using foundation_internal::Channel0;
using foundation_internal::ClampNanToZero;
using foundation_internal::Corner;

// The taps of the compositions: the target clamped to [0, w - 2] x [0, h - 2], so x1 = x0 + 1
// and y1 = y0 + 1 always lie inside.
inline Corner ComposeCorner(float X, float Y, int w, int h) {
  // Clamping to w - 2 rather than w - 1 keeps x1 = x0 + 1 inside, so the taps never need a border
  // rule.
  return BilinearCorner(ClampNanToZero(X, static_cast<float>(w - 2)),
                        ClampNanToZero(Y, static_cast<float>(h - 2)), w - 1, h - 1);
}

// fx (1 - fy) s(x1, y0) + (1 - fx)(1 - fy) s(x0, y0) + (1 - fx) fy s(x0, y1) + fx fy s(x1, y1),
// summed in this order.
inline float ComposeBilinear(const ImageF& s, const Corner& c) {
  const int ch = s.Channels();
  const float* r0 = s.Row(c.y0);
  const float* r1 = s.Row(c.y1);
  // Example: fx = 0.25, fy = 0 puts weight 0.75 on (x0, y0) and 0.25 on (x1, y0); the y1 terms
  // vanish. Only channel 0 of each tap is read.
  return c.fx * (1 - c.fy) * r0[c.x1 * ch] + (1 - c.fx) * (1 - c.fy) * r0[c.x0 * ch] +
         (1 - c.fx) * c.fy * r1[c.x0 * ch] + c.fx * c.fy * r1[c.x1 * ch];
}

// Shared frame of the compositions that add a sample of (su, sv) to the flow: for every pixel
// of a w x h picture, add(x, y, X, Y, out_u, out_v) adds to the pixel's copies of u and v, (X, Y)
// being its unclamped target. The results are built apart and assigned last, so that an output
// handle may also be one of the inputs.
template <typename AddSample>
void ComposeCore(const ImageF& u, const ImageF& v, int w, int h, ImageF& out_u, ImageF& out_v,
                 AddSample add) {
  // At least 2 keeps w - 2 and h - 2 non-negative for ComposeCorner.
  CV_Assert(w >= 2 && h >= 2);
  // The clones start each output at the flow itself, so the lambda's += yields flow plus sample;
  // only channel 0 is updated, other channels keep u's and v's values.
  ImageF result_u = u.Clone();
  ImageF result_v = v.Clone();
  const int uc = u.Channels();
  const int vc = v.Channels();
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    float* ou = result_u.Row(y);
    float* ov = result_v.Row(y);
    for (int x = 0; x < w; ++x) {
      // The target x + u, y + v is passed unclamped so the bilateral variant can recognise far or
      // NaN targets.
      add(x, y, Channel0(u_row, uc, x) + static_cast<float>(x),
          Channel0(v_row, vc, x) + static_cast<float>(y), ou[x * uc], ov[x * vc]);
    }
  }
  out_u = result_u;
  out_v = result_v;
}

// Channel 0 of a sampler's output; `scratch` grows to the picture's channel count once.
using Sampler = void (*)(const ImageF&, float, float, float*);
inline float SampleChannel0(Sampler sampler, const ImageF& image, float x, float y,
                            std::vector<float>& scratch) {
  // The sampler writes every channel, so the buffer must hold the channel count; it only grows, so
  // one buffer serves pictures of different channel counts.
  if (scratch.size() < static_cast<size_t>(image.Channels())) scratch.resize(image.Channels());
  sampler(image, x, y, scratch.data());
  return scratch[0];
}

// L1 colour distance between two pixels, integer differences summed in float.
inline float ColorDistanceL1(const uint8_t* p, const uint8_t* q, int ch) {
  float d = 0.0f;
  // Example: p = (10, 200), q = (30, 180) gives 20 + 20 = 40.
  for (int c = 0; c < ch; ++c) d += static_cast<float>(std::abs(int{p[c]} - int{q[c]}));
  return d;
}

enum class ConsistencyMeasure { kErrorBicubic, kErrorBilinear, kAngleBilinear };

// Forward-backward maps: the backward flow sampled at each target, then one of three measures.
void ForwardBackwardCore(const ImageF& u, const ImageF& v, const ImageF& ub, const ImageF& vb,
                         ImageF& out, ConsistencyMeasure measure) {
  constexpr double kPi = 3.141592653589793;
  const int w = u.Width();
  const int h = u.Height();
  const int uc = u.Channels();
  const int vc = v.Channels();
  const int oc = out.Channels();
  // Only the bicubic error map samples bicubically; the other two measures sample bilinearly.
  const Sampler sampler =
      measure == ConsistencyMeasure::kErrorBicubic ? &SampleBicubic : &SampleBilinear;
  std::vector<float> scratch(1);
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    float* o = out.Row(y);
    for (int x = 0; x < w; ++x) {
      const float fu = Channel0(u_row, uc, x);
      const float fv = Channel0(v_row, vc, x);
      const float X = static_cast<float>(x) + fu;
      const float Y = static_cast<float>(y) + fv;
      const float bu = SampleChannel0(sampler, ub, X, Y, scratch);
      const float bv = SampleChannel0(sampler, vb, X, Y, scratch);
      float value;
      switch (measure) {
        case ConsistencyMeasure::kErrorBicubic:
          // A consistent pair has b = -f at the target; f = (2, 0), b = (-1.5, 0) gives error 0.5.
          value = std::sqrt((bu + fu) * (bu + fu) + (bv + fv) * (bv + fv));
          break;
        case ConsistencyMeasure::kErrorBilinear: {
          // The same residual f + b as the bicubic case, formed through positions, so it differs
          // only by float rounding.
          const float rx = (X + bu) - static_cast<float>(x);
          const float ry = (Y + bv) - static_cast<float>(y);
          value = std::sqrt(rx * rx + ry * ry);
          break;
        }
        case ConsistencyMeasure::kAngleBilinear:
        default: {
          //   cos = (1 - (bv v + bu u)) / sqrt((bu^2 + bv^2 + 1) (v^2 + u^2 + 1)), not clamped.
          const float dot = 1 - (bv * fv + bu * fu);
          const double norms =
              std::sqrt(static_cast<double>((bu * bu + bv * bv + 1) * (fv * fv + fu * fu + 1)));
          value = static_cast<float>(std::fabs(std::acos(dot / norms) * 180.0 / kPi));
          break;
        }
      }
      // Channel 0 of out; its size is not checked, and w and h come from u.
      o[x * oc] = value;
    }
  }
}

}  // namespace

// u plus su sampled bilinearly at the clamped target; e.g. u = 1, v = 0 at (3, y) with su = 2 at
// (4, y) gives 3.
void ComposeFlows(const ImageF& u, const ImageF& v, const ImageF& su, const ImageF& sv,
                  ImageF& out_u, ImageF& out_v) {
  const int w = u.Width();
  const int h = u.Height();
  ComposeCore(u, v, w, h, out_u, out_v, [&](int, int, float X, float Y, float& ou, float& ov) {
    const Corner c = ComposeCorner(X, Y, w, h);
    ou += ComposeBilinear(su, c);
    ov += ComposeBilinear(sv, c);
  });
}

// Targets are not clamped here but handed to SampleBicubic as they are, and results go straight
// into out_u and out_v rather than through ComposeCore.
void ComposeFlowsBicubic(const ImageF& u, const ImageF& v, const ImageF& su, const ImageF& sv,
                         ImageF& out_u, ImageF& out_v) {
  const int w = u.Width();
  const int h = u.Height();
  const int uc = u.Channels();
  const int vc = v.Channels();
  const int ouc = out_u.Channels();
  const int ovc = out_v.Channels();
  std::vector<float> scratch(1);
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    float* ou = out_u.Row(y);
    float* ov = out_v.Row(y);
    for (int x = 0; x < w; ++x) {
      const float fu = Channel0(u_row, uc, x);
      const float fv = Channel0(v_row, vc, x);
      const float X = fu + static_cast<float>(x);
      const float Y = fv + static_cast<float>(y);
      ou[x * ouc] = SampleChannel0(&SampleBicubic, su, X, Y, scratch) + fu;
      ov[x * ovc] = SampleChannel0(&SampleBicubic, sv, X, Y, scratch) + fv;
    }
  }
}

// Bilinear composition whose taps are also weighted by how close frame2's colour at each tap is to
// frame1's colour at the pixel, then renormalised; the number of pixels that fell back to plain
// weights is printed at the end.
void ComposeFlowsColorWeighted(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                               const ImageF& v, const ImageF& su, const ImageF& sv, ImageF& out_u,
                               ImageF& out_v) {
  const int w = frame1.Width();
  const int h = frame1.Height();
  const int ch = frame1.Channels();
  const int suc = su.Channels();
  const int svc = sv.Channels();
  int low_weight_count = 0;
  ComposeCore(u, v, w, h, out_u, out_v, [&](int x, int y, float X, float Y, float& ou, float& ov) {
    const Corner c = ComposeCorner(X, Y, w, h);
    const uint8_t* centre = frame1.Row(y) + x * ch;
    // Colour weight of a tap: exp(-d / 3 * 0.5) = exp(-d / 6), d the L1 distance.
    auto color_weight = [&](int xx, int yy) {
      const float d = ColorDistanceL1(centre, frame2.Row(yy) + xx * ch, ch);
      // The divisor is 3 whatever the channel count. d = 0 gives 1 and d = 30 gives exp(-5), about
      // 0.0067; a large d underflows to 0 in float.
      return static_cast<float>(std::exp(static_cast<double>(-d / 3.0f) * 0.5));
    };
    float c00 = color_weight(c.x0, c.y0);
    float c10 = color_weight(c.x1, c.y0);
    float c01 = color_weight(c.x0, c.y1);
    float c11 = color_weight(c.x1, c.y1);
    // Four taps each 30 away sum to about 0.027, below 0.1, so colour is ignored and the taps keep
    // plain bilinear weights. The sum includes taps whose bilinear weight is 0.
    if (c00 + c10 + c01 + c11 < 0.1f) {
      ++low_weight_count;
      c00 = c10 = c01 = c11 = 1.0f;
    }
    float a00 = (1 - c.fy) * ((1 - c.fx) * c00);
    float a10 = (1 - c.fy) * (c.fx * c10);
    float a01 = c.fy * ((1 - c.fx) * c01);
    float a11 = c.fy * (c.fx * c11);
    // k turns the products into a weighted mean of su; the nested sum fixes the order of the float
    // additions.
    float k = 1.0f / (a11 + (a01 + (a00 + a10)));
    if (!std::isfinite(k)) {
      // Every tap with bilinear weight has a vanishing colour weight (e.g. an integer target on
      // a pixel of very different colour): the colour-weighted mean is undefined, so the taps
      // keep their plain bilinear weights.
      a00 = (1 - c.fy) * (1 - c.fx);
      a10 = (1 - c.fy) * c.fx;
      a01 = c.fy * (1 - c.fx);
      a11 = c.fy * c.fx;
      k = 1.0f / (a11 + (a01 + (a00 + a10)));
    }
    const float* su0 = su.Row(c.y0);
    const float* su1 = su.Row(c.y1);
    const float* sv0 = sv.Row(c.y0);
    const float* sv1 = sv.Row(c.y1);
    ou += (a00 * su0[c.x0 * suc] + a10 * su0[c.x1 * suc] + a01 * su1[c.x0 * suc] +
           a11 * su1[c.x1 * suc]) *
          k;
    ov += (a00 * sv0[c.x0 * svc] + a10 * sv0[c.x1 * svc] + a01 * sv1[c.x0 * svc] +
           a11 * sv1[c.x1 * svc]) *
          k;
    // Debug output with the pixel and its colour weights when the result is not a number.
    if (std::isnan(ou)) {
      std::printf("%d, %d, %f,%f,%f,%f\n", x, y, c00, c10, c01, c11);
      std::printf("Error!!!!!!!!!!!!!!!!!!!! %f\n", k);
    }
  });
  std::printf("count: %d\n", low_weight_count);
}

// Replaces the bilinear sample by a mean of su and sv over a 4 x 4 window around the target,
// weighting each pixel by its distance to the target and its colour distance to frame1's pixel;
// weak or empty windows take the bilinear sample instead, and their count is printed.
void ComposeFlowsBilateral(const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                           const ImageF& v, const ImageF& su, const ImageF& sv, ImageF& out_u,
                           ImageF& out_v) {
  const int w = frame1.Width();
  const int h = frame1.Height();
  const int ch = frame1.Channels();
  const int suc = su.Channels();
  const int svc = sv.Channels();
  int fallback_count = 0;
  ComposeCore(u, v, w, h, out_u, out_v, [&](int x, int y, float X, float Y, float& ou, float& ov) {
    const uint8_t* centre = frame1.Row(y) + x * ch;
    double sum = 0.0, sum_u = 0.0, sum_v = 0.0;
    // The window (ix - 1 .. ix + 2) x (iy - 1 .. iy + 2) can touch the picture only when
    // -4 < X < w + 4 and likewise Y; testing that first keeps NaN and huge targets away from
    // the int conversion (they have no window and fall back below).
    if (X > -4.0f && X < static_cast<float>(w + 4) && Y > -4.0f && Y < static_cast<float>(h + 4)) {
      // Truncation goes toward zero, so for -1 < X < 0 ix is 0; the loops below clip the window to
      // the picture.
      const int ix = static_cast<int>(X);
      const int iy = static_cast<int>(Y);
      for (int j = std::max(iy - 1, 0); j <= std::min(iy + 2, h - 1); ++j) {
        const uint8_t* f2 = frame2.Row(j);
        const float* su_row = su.Row(j);
        const float* sv_row = sv.Row(j);
        for (int i = std::max(ix - 1, 0); i <= std::min(ix + 2, w - 1); ++i) {
          //   g = exp(((i - X)^2 + (j - Y)^2) / -6.25),  e = exp(-d / ch * 0.5)
          const float dx = static_cast<float>(i) - X;
          const float dy = static_cast<float>(j) - Y;
          // Distance 1 gives exp(-0.16), about 0.85; distance 2 gives exp(-0.64), about 0.53.
          const double g = std::exp((dx * dx + dy * dy) / -6.25);
          const float d = ColorDistanceL1(centre, f2 + i * ch, ch);
          // Here d is divided by the channel count; d = 0 gives 1.
          const double e = std::exp(-static_cast<double>(d) / ch * 0.5);
          const double s = e * g;
          sum += s;
          sum_u += s * su_row[i * suc];
          sum_v += s * sv_row[i * svc];
        }
      }
    }
    // Covers empty windows (sum 0, as for NaN or far targets) as well as windows whose weights are
    // all small.
    if (sum < 0.1) {
      ++fallback_count;
      const Corner c = ComposeCorner(X, Y, w, h);
      ou += ComposeBilinear(su, c);
      ov += ComposeBilinear(sv, c);
    } else {
      ou += static_cast<float>(sum_u / sum);
      ov += static_cast<float>(sum_v / sum);
    }
    if (std::isnan(ou)) std::printf("Error!!!!!!!!!!!!!!!!!!!! %f\n", sum);
  });
  std::printf("count: %d\n", fallback_count);
}

// The three maps differ only in the measure handed to the shared loop.
void ForwardBackwardErrorMap(const ImageF& u, const ImageF& v, const ImageF& ub, const ImageF& vb,
                             ImageF& out) {
  ForwardBackwardCore(u, v, ub, vb, out, ConsistencyMeasure::kErrorBicubic);
}

void ForwardBackwardErrorMapBilinear(const ImageF& u, const ImageF& v, const ImageF& ub,
                                     const ImageF& vb, ImageF& out) {
  ForwardBackwardCore(u, v, ub, vb, out, ConsistencyMeasure::kErrorBilinear);
}

void ForwardBackwardAngleMap(const ImageF& u, const ImageF& v, const ImageF& ub, const ImageF& vb,
                             ImageF& out) {
  ForwardBackwardCore(u, v, ub, vb, out, ConsistencyMeasure::kAngleBilinear);
}

void ChainedRoundTripResidual(const std::vector<ImageF>& forward_u,
                              const std::vector<ImageF>& forward_v,
                              const std::vector<ImageF>& backward_u,
                              const std::vector<ImageF>& backward_v, int start, int count,
                              ImageF& out_u, ImageF& out_v) {
  // Bad arguments leave the outputs unchanged. With count 0 no step is taken and the residual is
  // 0.
  if (forward_u.empty() || start < 0 || count < 0 ||
      forward_u.size() < static_cast<size_t>(start) + static_cast<size_t>(count)) {
    return;
  }
  // The size comes from the first forward flow whatever start is; out_u and out_v must have it.
  const int w = forward_u[0].Width();
  const int h = forward_u[0].Height();
  const int ouc = out_u.Channels();
  const int ovc = out_v.Channels();
  std::vector<float> scratch(1);
  for (int y = 0; y < h; ++y) {
    float* ou = out_u.Row(y);
    float* ov = out_v.Row(y);
    for (int x = 0; x < w; ++x) {
      float px = static_cast<float>(x);
      float py = static_cast<float>(y);
      // The point is carried through forward flows start .. start + count - 1 in turn, each
      // sampled at the point's current position.
      for (int j = start; j < start + count; ++j) {
        const float du = SampleChannel0(&SampleBilinear, forward_u[j], px, py, scratch);
        const float dv = SampleChannel0(&SampleBilinear, forward_v[j], px, py, scratch);
        px += du;
        py += dv;
      }
      // Then back through the backward flows in reverse order; a perfectly consistent chain
      // returns to (x, y).
      for (int j = start + count - 1; j >= start; --j) {
        const float du = SampleChannel0(&SampleBilinear, backward_u[j], px, py, scratch);
        const float dv = SampleChannel0(&SampleBilinear, backward_v[j], px, py, scratch);
        px += du;
        py += dv;
      }
      // Residual of the round trip: forward +1.5 then backward -1.25 in x gives 0.25.
      ou[x * ouc] = px - static_cast<float>(x);
      ov[x * ovc] = py - static_cast<float>(y);
    }
  }
}

// Moves each point by the flow at its pixel, clamps the target to [0, w - 2] x [0, h - 2] and
// rounds it.
int MovePointsAlongFlow(const std::vector<cv::Point>& points, const ImageF& u, const ImageF& v,
                        std::vector<cv::Point>& out) {
  const float x_max = static_cast<float>(u.Width() - 2);
  const float y_max = static_cast<float>(u.Height() - 2);
  std::vector<cv::Point> moved;
  moved.reserve(points.size());
  for (const cv::Point& p : points) {
    const float X = ClampNanToZero(u.PixelAt(p.x, p.y) + static_cast<float>(p.x), x_max);
    const float Y = ClampNanToZero(v.PixelAt(p.x, p.y) + static_cast<float>(p.y), y_max);
    // Clamped positions are non-negative, so + 0.5 then truncation rounds half up: (3, 4) with
    // flow (1.6, -0.2) gives 4.6 to 5 and 3.8 to 4.
    moved.emplace_back(static_cast<int>(X + 0.5), static_cast<int>(Y + 0.5));
  }
  const int n = static_cast<int>(points.size());
  // moved is built apart and swapped in, so out's earlier contents are dropped; the return value
  // is the number of points.
  out.swap(moved);
  return n;
}
