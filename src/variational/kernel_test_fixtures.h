// Test-only helpers for the variational kernels: small grids with random, well-posed linearised
// problems (positive-definite motion tensors, a Nagel-Enkelmann diffusion tensor from a random
// structure tensor) and field utilities. Included by the kernel tests only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "foundation/image.h"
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

inline FlowField CloneField(const FlowField& field) { return {field.U.Clone(), field.V.Clone()}; }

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

inline double MaxAbs(const ImageF& a) { return cv::norm(a.Mat(), cv::NORM_INF); }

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

}  // namespace kernel_test
