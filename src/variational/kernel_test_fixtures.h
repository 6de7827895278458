// Test-only helpers for the variational kernels: small grids with random, well-posed linearised
// problems (positive-definite motion tensors, a Nagel-Enkelmann diffusion tensor from a random
// structure tensor) and field utilities. Included by the kernel tests only.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "foundation/image.h"
#include "foundation/parallel_rows.h"
#include "testing/fixtures.h"
#include "variational/anisotropic_operator.h"
#include "variational/level_records.h"
#include "variational/point_solve.h"

namespace kernel_test {

inline FlowField MakeField(int width, int height, float u = 0.0f, float v = 0.0f) {
  FlowField field;
  field.U = ImageF(width, height);
  field.V = ImageF(width, height);
  field.U.Mat().setTo(u);
  field.V.Mat().setTo(v);
  return field;
}

inline void FillField(const FlowField& field, const std::function<float(int, int)>& u,
                      const std::function<float(int, int)>& v) {
  for (int y = 0; y < field.U.Height(); ++y)
    for (int x = 0; x < field.U.Width(); ++x) {
      field.U.Mat().at<float>(y, x) = u(x, y);
      field.V.Mat().at<float>(y, x) = v(x, y);
    }
}

inline double MaxAbsDifference(const ImageF& a, const ImageF& b) {
  return cv::norm(a.Mat(), b.Mat(), cv::NORM_INF);
}

// Bitwise equality of two fields (NaN and signed zeros included).
inline bool SameBits(const FlowField& a, const FlowField& b) {
  const cv::Mat* pairs[2][2] = {{&a.U.Mat(), &b.U.Mat()}, {&a.V.Mat(), &b.V.Mat()}};
  for (auto& pair : pairs) {
    if (pair[0]->size() != pair[1]->size()) return false;
    for (int y = 0; y < pair[0]->rows; ++y)
      if (std::memcmp(pair[0]->ptr(y), pair[1]->ptr(y), pair[0]->cols * sizeof(float)) != 0)
        return false;
  }
  return true;
}

// A grid with its record, parameters, weights and fields. The record's slots, the weights and
// the fields all have the grid's size.
struct Problem {
  int width = 0;
  int height = 0;
  DataTermRecord record;
  SolverParams params;
  WeightTriple weights;
  FlowField flow;
  FlowField increment;
  FlowField rhs;
  FlowField out;
};

// Fills slots 30-35 from a structure tensor given per pixel, with the diffusion-tensor formulas
//   D11 = (Iyy + 50) / T, D22 = (Ixx + 50) / T, 2 D12 = -2 Ixy / T, T = Ixx + Iyy + 100.
inline void SetSteering(DataTermRecord* record, int width, int height,
                        const std::function<void(int, int, float*, float*, float*)>& tensor) {
  for (int s = kSlotStructXX; s < kSlotCount; ++s) record->Slot[s] = ImageF(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float ixx, iyy, ixy;
      tensor(x, y, &ixx, &iyy, &ixy);
      const float t = ixx + iyy + 100.0f;
      record->Slot[kSlotStructXX].Mat().at<float>(y, x) = ixx;
      record->Slot[kSlotStructYY].Mat().at<float>(y, x) = iyy;
      record->Slot[kSlotStructXY].Mat().at<float>(y, x) = ixy;
      record->Slot[kSlotDiffusion11].Mat().at<float>(y, x) = (iyy + 50.0f) / t;
      record->Slot[kSlotDiffusion22].Mat().at<float>(y, x) = (ixx + 50.0f) / t;
      record->Slot[kSlotDiffusion12x2].Mat().at<float>(y, x) = -2.0f * ixy / t;
    }
}

// Zero-valued problem: all slots of both terms (ChannelCount channels) and of the steering
// sized and zero, both terms on, zero weights, main-road epsilons, zero fields.
inline Problem MakeZeroProblem(int width, int height, int channels = 1) {
  Problem p;
  p.width = width;
  p.height = height;
  p.record.ChannelCount = channels;
  for (int k = 0; k < channels; ++k)
    for (int e = 0; e < 6; ++e)
      p.record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), k)] = ImageF(width, height);
  for (int s = kSlotGradJ11; s < kSlotCount; ++s) p.record.Slot[s] = ImageF(width, height);
  SetSteering(&p.record, width, height,
              [](int, int, float* a, float* b, float* c) { *a = *b = *c = 0.0f; });
  p.params.DataWeight = p.params.GradientWeight = p.params.SmoothWeight = 0.0;
  p.params.BlendBeta = 0.0;
  p.params.EpsData = p.params.EpsGradient = static_cast<double>(0.1f);
  p.params.EpsSmooth = static_cast<double>(0.01f);
  p.params.BrightnessOn = p.params.GradientOn = 1;
  p.params.Anisotropic = 1;
  p.weights.DataWeight = ImageF(width, height);
  p.weights.GradientWeight = ImageF(width, height);
  p.weights.SmoothWeight = ImageF(width, height);
  p.flow = MakeField(width, height);
  p.increment = MakeField(width, height);
  p.rhs = MakeField(width, height);
  p.out = MakeField(width, height);
  return p;
}

// Writes the tensor g g' + h h' + k k' (positive semi-definite, 2 x 2 block positive definite for
// random g, h, k) into the six slots of one term at (x, y).
inline void SetRandomTensor(DataTermRecord* record, const int slots[6], int x, int y,
                            std::mt19937* rng, float scale) {
  std::normal_distribution<float> normal(0.0f, scale);
  double j[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const double ix = normal(*rng), iy = normal(*rng), it = normal(*rng);
    j[kJ11] += ix * ix;
    j[kJ12] += ix * iy;
    j[kJ22] += iy * iy;
    j[kJ13] += ix * it;
    j[kJ23] += iy * it;
    j[kJ33] += it * it;
  }
  for (int e = 0; e < 6; ++e)
    record->Slot[slots[e]].Mat().at<float>(y, x) = static_cast<float>(j[e]);
}

// Random well-posed problem: random positive-definite motion tensors for every channel and
// gradient component, a random structure tensor (and its diffusion tensor), random positive
// weight maps, a smooth random flow, a small random increment and a random right side.
inline Problem MakeRandomProblem(int width, int height, int channels, unsigned seed) {
  Problem p = MakeZeroProblem(width, height, channels);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < channels; ++k) {
        int slots[6];
        for (int e = 0; e < 6; ++e) slots[e] = BrightnessSlot(static_cast<TensorEntry>(e), k);
        SetRandomTensor(&p.record, slots, x, y, &rng, 1.0f);
      }
      for (int c = 0; c < 2; ++c) {
        int slots[6];
        for (int e = 0; e < 6; ++e) slots[e] = GradientSlot(static_cast<TensorEntry>(e), c);
        SetRandomTensor(&p.record, slots, x, y, &rng, 1.0f);
      }
      p.weights.DataWeight.Mat().at<float>(y, x) = 0.5f + unit(rng);
      p.weights.GradientWeight.Mat().at<float>(y, x) = 0.5f + unit(rng);
      p.weights.SmoothWeight.Mat().at<float>(y, x) = 1.0f + unit(rng);
    }
  SetSteering(&p.record, width, height, [&](int, int, float* ixx, float* iyy, float* ixy) {
    const float gx = 10.0f * normal(rng), gy = 10.0f * normal(rng);
    *ixx = gx * gx;
    *iyy = gy * gy;
    *ixy = gx * gy;
  });
  p.params.DataWeight = 1.0;
  p.params.GradientWeight = 0.7;
  p.params.SmoothWeight = 1.5;
  const float phase = unit(rng) * 6.0f;
  FillField(
      p.flow, [&](int x, int y) { return 2.0f * std::sin(0.4f * x + phase) + 0.3f * y; },
      [&](int x, int y) { return std::cos(0.3f * y + phase) - 0.2f * x; });
  FillField(
      p.increment, [&](int, int) { return 0.1f * normal(rng); },
      [&](int, int) { return 0.1f * normal(rng); });
  FillField(
      p.rhs, [&](int, int) { return normal(rng); }, [&](int, int) { return normal(rng); });
  return p;
}

// MakeRandomProblem(width, height, 3, seed) after `kernel` ran on it with `threads` OpenMP threads
// and fresh row-loop limits (the process-wide count is restored afterwards).
inline Problem RunWithThreads(int threads, int width, int height, unsigned seed,
                              const std::function<void(Problem&)>& kernel) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  ResetRowLoopLimits();
  Problem p = MakeRandomProblem(width, height, 3, seed);
  kernel(p);
  omp_set_num_threads(saved);
  return p;
}

// For every kernel family (fields `name`, `relax(Problem&, AxisMode)`, `apply(Problem&)`), its
// relaxation and its operator on a grid large enough to be split over threads (relaxations as a
// row pipeline, operators in bands of rows) give the one-thread bits with 2, 4 and 7 threads.
template <typename Family>
void ExpectThreadCountChangesNoBit(const std::vector<Family>& families) {
  for (const Family& family : families) {
    for (const bool relax : {true, false}) {
      auto kernel = [&](Problem& p) {
        if (relax) {
          family.relax(p, kAxisCoupled);
        } else {
          family.apply(p);
        }
      };
      const Problem one = RunWithThreads(1, 203, 131, 5, kernel);
      for (const int threads : {2, 4, 7}) {
        const Problem many = RunWithThreads(threads, 203, 131, 5, kernel);
        EXPECT_TRUE(SameBits(one.increment, many.increment) && SameBits(one.out, many.out))
            << family.name << (relax ? " relaxation" : " operator") << ", " << threads
            << " threads";
      }
    }
  }
}

// The system of pixel (x, y) of ApplyOperatorAnisotropic / RelaxAnisotropic, formed one pixel at
// a time from the public pieces and the formulas of anisotropic_operator.h, with the kernels'
// roundings and orders of summation: data terms (per-pixel weights), `rhs` when given, the four
// clamped direct neighbours, the mixed terms from the StepToNeighbour samples. psi is evaluated
// from ComputeAnisotropicSmoothnessAt at every use. Bit-exact reference for the kernels' fast
// paths (bound rows, cached psi).
inline PointSystem ReferenceMainAnisotropicSystem(const Problem& p, const FlowField& increment,
                                                  const FlowField* rhs, int x, int y) {
  const int w = p.width, h = p.height;
  const double eps = static_cast<float>(p.params.EpsSmooth);
  auto psi = [&](int px, int py) {
    const float s = ComputeAnisotropicSmoothnessAt(p.record, p.flow.U, p.flow.V, increment.U,
                                                   increment.V, px, py);
    return 1.0f / std::sqrt(static_cast<float>(s + eps * eps));
  };
  auto u = [&](int px, int py) { return p.flow.U.PixelAt(px, py); };
  auto v = [&](int px, int py) { return p.flow.V.PixelAt(px, py); };
  auto du = [&](int px, int py) { return increment.U.PixelAt(px, py); };
  auto dv = [&](int px, int py) { return increment.V.PixelAt(px, py); };
  auto d12 = [&](int px, int py) {
    return static_cast<float>(0.5 * p.record.Slot[kSlotDiffusion12x2].PixelAt(px, py));
  };
  PointSystem s;
  AccumulateDataTermsAt(p.record, p.params, p.weights, x, y, du(x, y), dv(x, y), &s);
  if (rhs != nullptr) {
    s.B1 = static_cast<float>(s.B1 + static_cast<double>(rhs->U.PixelAt(x, y)));
    s.B2 = static_cast<float>(s.B2 + static_cast<double>(rhs->V.PixelAt(x, y)));
  }
  const double sw = p.weights.SmoothWeight.PixelAt(x, y);
  const float fx = static_cast<float>(1.0 / (2.0 * p.record.Hx * p.record.Hx));
  const float fy = static_cast<float>(1.0 / (2.0 * p.record.Hy * p.record.Hy));
  const float fxy = static_cast<float>(1.0 / (2.0 * p.record.Hx * p.record.Hy));
  const float psi_c = psi(x, y);
  float d11c, d22c;
  GetDiffusionDiagonalAt(p.record, x, y, &d11c, &d22c);
  const float d12c = d12(x, y);
  // Left, right, above, below, clamped.
  const int nx[4] = {std::max(x - 1, 0), std::min(x + 1, w - 1), x, x};
  const int ny[4] = {y, y, std::max(y - 1, 0), std::min(y + 1, h - 1)};
  float psi_n[4];
  for (int n = 0; n < 4; ++n) {
    psi_n[n] = psi(nx[n], ny[n]);
    float d11n, d22n;
    GetDiffusionDiagonalAt(p.record, nx[n], ny[n], &d11n, &d22n);
    const double f = n < 2 ? fx : fy;
    const double dn = n < 2 ? d11n : d22n;
    const double dc = n < 2 ? d11c : d22c;
    const float c =
        static_cast<float>(sw * f * (static_cast<double>(psi_n[n]) + psi_c) * ((dn + dc) * 0.5));
    s.A11 = static_cast<float>(s.A11 + static_cast<double>(c));
    s.A22 = static_cast<float>(s.A22 + static_cast<double>(c));
    s.B1 = static_cast<float>(
        s.B1 + static_cast<double>(c) *
                   ((static_cast<double>(u(nx[n], ny[n])) + du(nx[n], ny[n])) - u(x, y)));
    s.B2 = static_cast<float>(
        s.B2 + static_cast<double>(c) *
                   ((static_cast<double>(v(nx[n], ny[n])) + dv(nx[n], ny[n])) - v(x, y)));
  }
  double su[8], sv[8];
  for (int k = 0; k < 8; ++k) {
    int sx, sy;
    StepToNeighbour(k, w, h, x, y, &sx, &sy);
    su[k] = u(sx, sy) + du(sx, sy);
    sv[k] = v(sx, sy) + dv(sx, sy);
  }
  float wm[4];  // left, right, above, below
  for (int n = 0; n < 4; ++n) {
    wm[n] = static_cast<float>(0.5 * sw * fxy * (static_cast<double>(psi_n[n]) + psi_c) *
                               (static_cast<double>(d12(nx[n], ny[n])) + d12c));
  }
  auto mixed = [&](const double(&t)[8], float* b) {
    *b = static_cast<float>(
        *b + 0.25 * (wm[1] * (t[1] + t[0] - t[3] - t[4]) - wm[0] * (t[0] + t[7] - t[5] - t[4])));
    *b = static_cast<float>(
        *b + 0.25 * (wm[3] * (t[1] + t[2] - t[7] - t[6]) - wm[2] * (t[3] + t[2] - t[5] - t[6])));
  };
  mixed(su, &s.B1);
  mixed(sv, &s.B2);
  return s;
}

}  // namespace kernel_test
