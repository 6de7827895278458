// Energies for the QPBO kit's tests and its timings (bench/move_timings.cpp): grids of fusion-move
// size solved by the kit, with the time each solve took.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "foundation/timer.h"
#include "kits/qpbo/qpbo.h"

// A uniform float in [low, high).
inline float Uniform(std::mt19937& rng, float low, float high) {
  return std::uniform_real_distribution<float>(low, high)(rng);
}

// Energy of a fusion move on a w x h image with 8 neighbours, built like the fusion code builds
// it: data costs per pixel, and per ordered pair of neighbours g * phi(|f_a(p) - f_b(q)| / d)
// for two random flows f_0 and f_1; a fraction of the terms is non-submodular.
struct GridEnergy {
  int width, height;
  std::vector<float> d0, d1;
  std::vector<int> pi, pj;
  std::vector<float> e;  // four per term
};

inline float Penalty(float x) {
  const float t = 3.0f;
  if (x < t) return x;
  return std::log(1.0f + x * x * (std::exp(t) - 1.0f) / (t * t));
}

inline GridEnergy FusionLikeEnergy(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  GridEnergy g;
  g.width = width;
  g.height = height;
  const int n = width * height;
  std::vector<float> u0(n), v0(n), u1(n), v1(n);
  for (int p = 0; p < n; ++p) {
    const int x = p % width;
    const int y = p / width;
    // Current flow: a smooth field with noise; proposal: a constant with a little noise.
    u0[p] = 2.0f * std::sin(x * 0.02f) + Uniform(rng, -0.8f, 0.8f);
    v0[p] = 1.0f * std::cos(y * 0.03f) + Uniform(rng, -0.8f, 0.8f);
    u1[p] = 1.5f + Uniform(rng, -0.2f, 0.2f);
    v1[p] = -0.5f + Uniform(rng, -0.2f, 0.2f);
    g.d0.push_back(Uniform(rng, 0.0f, 4.0f));
    g.d1.push_back(Uniform(rng, 0.0f, 4.0f));
  }
  const int dx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
  const int dy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
  const float weight = 1.0f / (2.0f * (1.0f + 1.0f / std::sqrt(2.0f)));
  g.pi.reserve(8 * n);
  g.pj.reserve(8 * n);
  g.e.reserve(32 * n);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int p = y * width + x;
      for (int k = 0; k < 8; ++k) {
        const int qx = x + dx[k];
        const int qy = y + dy[k];
        if (qx < 0 || qx >= width || qy < 0 || qy >= height) continue;
        const int q = qy * width + qx;
        const float d = k < 4 ? 1.0f : std::sqrt(2.0f);
        g.pi.push_back(p);
        g.pj.push_back(q);
        const float* fu[2] = {u0.data(), u1.data()};
        const float* fv[2] = {v0.data(), v1.data()};
        for (int a = 0; a < 2; ++a) {
          for (int b = 0; b < 2; ++b) {
            const float du = fu[a][p] - fu[b][q];
            const float dv = fv[a][p] - fv[b][q];
            g.e.push_back(weight * Penalty(std::sqrt(du * du + dv * dv) / d));
          }
        }
      }
    }
  }
  return g;
}

struct GridRun {
  std::vector<int> labels;
  double lower_bound;
  double seconds;
};

// Solves with a new solver, or with `reused` after a Reset.
inline GridRun SolveGrid(const GridEnergy& g, Qpbo* reused = nullptr) {
  Timer timer;
  const int n = g.width * g.height;
  Qpbo* qpbo = reused != nullptr ? reused : QpboCreate(n, 4 * n, nullptr);
  if (reused != nullptr) QpboReset(qpbo);
  QpboAddNode(qpbo, n);
  for (int p = 0; p < n; ++p) QpboAddUnaryTerm(qpbo, p, g.d0[p], g.d1[p]);
  for (size_t k = 0; k < g.pi.size(); ++k) {
    const float* e = &g.e[4 * k];
    QpboAddPairwiseTerm(qpbo, g.pi[k], g.pj[k], e[0], e[1], e[2], e[3]);
  }
  QpboSolve(qpbo);
  QpboComputeWeakPersistencies(qpbo);
  GridRun run;
  for (int p = 0; p < n; ++p) run.labels.push_back(QpboGetLabel(qpbo, p));
  run.lower_bound = qpbo->LowerBound();
  if (reused == nullptr) QpboDestroy(qpbo);
  run.seconds = timer.ElapsedSeconds();
  return run;
}
