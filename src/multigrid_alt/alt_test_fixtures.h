// Random linear systems and small helpers shared by the tests of this folder.
#pragma once

#include <cmath>
#include <opencv2/core.hpp>

#include "foundation/image.h"
#include "multigrid_alt/alt_data_terms.h"
#include "multigrid_alt/point_kernels.h"
#include "testing/fixtures.h"

namespace alt_test {

inline float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }

inline ImageF Uniform(cv::RNG& rng, int w, int h, float lo, float hi) {
  ImageF img(w, h);
  rng.fill(img.Mat(), cv::RNG::UNIFORM, lo, hi);
  return img;
}

inline FlowField ZeroField(int w, int h) {
  FlowField f;
  f.U = ImageF(w, h);
  f.V = ImageF(w, h);
  return f;
}

inline FlowField UniformField(cv::RNG& rng, int w, int h, float lo, float hi) {
  FlowField f;
  f.U = Uniform(rng, w, h, lo, hi);
  f.V = Uniform(rng, w, h, lo, hi);
  return f;
}

inline double MaxAbsDiff(const FlowField& a, const FlowField& b) {
  return std::max(cv::norm(a.U.Mat(), b.U.Mat(), cv::NORM_INF),
                  cv::norm(a.V.Mat(), b.V.Mat(), cv::NORM_INF));
}

// A record of w x h whose point systems are rank-one data tensors (Ix, Iy) (Ix, Iy)^T of random
// gradients up to `gradient` plus `floor` on the diagonal, with smoothness weight alpha and
// spacings 1; InvDet allocated and computed.
inline AltLevelRecord RandomRecord(cv::RNG& rng, int w, int h, double alpha, float gradient = 3.0f,
                                   float floor = 0.01f) {
  AltLevelRecord record;
  const ImageF ix = Uniform(rng, w, h, -gradient, gradient);
  const ImageF iy = Uniform(rng, w, h, -gradient, gradient);
  record.A11 = ImageF(w, h);
  record.A12 = ImageF(w, h);
  record.A22 = ImageF(w, h);
  record.InvDet = ImageF(w, h);
  cv::multiply(ix.Mat(), ix.Mat(), record.A11.Mat());
  cv::multiply(ix.Mat(), iy.Mat(), record.A12.Mat());
  cv::multiply(iy.Mat(), iy.Mat(), record.A22.Mat());
  record.A11.Mat() += floor;
  record.A22.Mat() += floor;
  record.Alpha = alpha;
  record.Hx = 1.0;
  record.Hy = 1.0;
  ComputeInverseDeterminant(record);
  return record;
}

// L_F(X) of the record evaluated pixel by pixel in double straight from the operator's formula
// (F = nullptr: L(X)).
inline FlowField ReferenceOperator(const AltLevelRecord& rec, const FlowField* flow,
                                   const FlowField& x) {
  const int w = x.U.Width();
  const int h = x.U.Height();
  const double wx = rec.Alpha / (rec.Hx * rec.Hx);
  const double wy = rec.Alpha / (rec.Hy * rec.Hy);
  FlowField out = ZeroField(w, h);
  auto s = [&](const ImageF& xi, const ImageF* fi, int px, int py) {
    return static_cast<double>(At(xi, px, py)) + (fi ? At(*fi, px, py) : 0.0);
  };
  for (int y = 0; y < h; ++y) {
    for (int c = 0; c < w; ++c) {
      const int dx[4] = {-1, 1, 0, 0};
      const int dy[4] = {0, 0, -1, 1};
      double lu = 0, lv = 0;
      for (int k = 0; k < 4; ++k) {
        const int nx = c + dx[k];
        const int ny = y + dy[k];
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
        const double wn = dx[k] != 0 ? wx : wy;
        lu += wn *
              (s(x.U, flow ? &flow->U : nullptr, nx, ny) - s(x.U, flow ? &flow->U : nullptr, c, y));
        lv += wn *
              (s(x.V, flow ? &flow->V : nullptr, nx, ny) - s(x.V, flow ? &flow->V : nullptr, c, y));
      }
      const double u = At(x.U, c, y);
      const double v = At(x.V, c, y);
      lu -= At(rec.A11, c, y) * u + At(rec.A12, c, y) * v;
      lv -= At(rec.A12, c, y) * u + At(rec.A22, c, y) * v;
      out.U.Mat().at<float>(y, c) = static_cast<float>(lu);
      out.V.Mat().at<float>(y, c) = static_cast<float>(lv);
    }
  }
  return out;
}

// A term record whose data terms all vanish at the constant increment (a, b): every term is the
// rank-one tensor of (Ix, Iy, It) with It = -(Ix a + Iy b).
inline AltDataTermRecord ConsistentTerms(cv::RNG& rng, int w, int h, float a, float b) {
  AltDataTermRecord terms;
  terms.ChannelCount = 1;
  auto fill = [&](ImageF* maps) {
    const ImageF ix = Uniform(rng, w, h, -3, 3);
    const ImageF iy = Uniform(rng, w, h, -3, 3);
    ImageF it(w, h);
    it.Mat() = -(ix.Mat() * a + iy.Mat() * b);
    maps[kAltIx] = ix;
    maps[kAltIy] = iy;
    maps[kAltIt] = it;
    const ImageF* f[6][2] = {{&ix, &ix}, {&ix, &iy}, {&iy, &iy},
                             {&ix, &it}, {&iy, &it}, {&it, &it}};
    for (int e = 0; e < 6; ++e) {
      maps[e] = ImageF(w, h);
      cv::multiply(f[e][0]->Mat(), f[e][1]->Mat(), maps[e].Mat());
    }
  };
  ImageF channel[kAltMapCount];
  fill(channel);
  for (int m = 0; m < kAltMapCount; ++m) terms.ChannelMaps[m][0] = channel[m];
  for (int k = 0; k < 2; ++k) {
    ImageF component[kAltMapCount];
    fill(component);
    for (int m = 0; m < kAltMapCount; ++m) terms.GradientMaps[m][k] = component[m];
  }
  return terms;
}

}  // namespace alt_test
