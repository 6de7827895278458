// The steps of every sub-pixel sampler, as one inline definition: the NaN-safe position clamp,
// the bicubic taps, and the Catmull-Rom cubic with its exact roundings. SampleBicubic and
// SampleBilinear (sampling.h) are built from them, and so are the kernels that sample several
// pictures at one position (the cost maps, the linearisation), which form the clamp and the taps
// once per position; being one definition, every path gives the same bits.
#pragma once

#include <algorithm>

// A clamped sample position: integer corner and fractional offsets.
struct SamplePosition {
  int ix;
  int iy;
  float fx;
  float fy;
};

// Clamps (x, y) into [0, w-1] x [0, h-1] before any conversion to int:
//   X = x; X < 0 (or NaN) -> 0; X >= w - 1 -> w - 1.   Y likewise with h.
//   ix = (int)X, iy = (int)Y, fx = X - ix, fy = Y - iy (floats).
// The lower test is written negated so that a NaN lands on 0 instead of reaching an index; +-inf
// fall on the bounds like any other out-of-range value. Needs w, h >= 1.
inline SamplePosition ClampSamplePosition(float x, float y, int w, int h) {
  float cx = x;
  if (!(cx >= 0)) cx = 0;
  if (cx >= static_cast<float>(w - 1)) cx = static_cast<float>(w - 1);
  float cy = y;
  if (!(cy >= 0)) cy = 0;
  if (cy >= static_cast<float>(h - 1)) cy = static_cast<float>(h - 1);
  SamplePosition p;
  p.ix = static_cast<int>(cx);
  p.iy = static_cast<int>(cy);
  p.fx = cx - static_cast<float>(p.ix);
  p.fy = cy - static_cast<float>(p.iy);
  return p;
}

// The taps of a bicubic sample at a clamped position: columns max(ix-1,0), ix, min(ix+1,w-1),
// min(ix+2,w-1), rows likewise (border taps repeat), with the fractional offsets.
struct BicubicTaps {
  float fx;
  float fy;
  int cols[4];
  int rows[4];
};

inline BicubicTaps BicubicTapsAt(float x, float y, int w, int h) {
  const SamplePosition p = ClampSamplePosition(x, y, w, h);
  return {p.fx,
          p.fy,
          {std::max(p.ix - 1, 0), p.ix, std::min(p.ix + 1, w - 1), std::min(p.ix + 2, w - 1)},
          {std::max(p.iy - 1, 0), p.iy, std::min(p.iy + 1, h - 1), std::min(p.iy + 2, h - 1)}};
}

// The Catmull-Rom cubic through four taps p0..p3, as its coefficients (each rounded to float):
//   a = 2 p0 - 5 p1 + 4 p2 - p3,  d = p2 - p0,  e = 2 p1,  b = 3 p1 - p0 - 3 p2 + p3.
struct CubicWindow {
  float a, d, e, b;
};

inline CubicWindow WindowOf(float p0, float p1, float p2, float p3) {
  CubicWindow c;
  c.a = static_cast<float>(2.0 * p0 - 5.0 * p1 + 4.0 * p2 - static_cast<double>(p3));
  c.d = static_cast<float>(static_cast<double>(p2) - p0);
  c.e = static_cast<float>(2.0 * p1);
  c.b = static_cast<float>(3.0 * p1 - p0 - 3.0 * p2 + static_cast<double>(p3));
  return c;
}

// t, t * t and t * t * t in double, as the cubic takes them.
inline void CubicPowers(float t, double powers[3]) {
  const double tt = t;
  powers[0] = tt;
  powers[1] = tt * tt;
  powers[2] = tt * tt * tt;
}

// float(0.5 * (((d t + e) + a t^2) + b t^3)), summed in that order.
inline float EvaluateCubic(const CubicWindow& c, const double t[3]) {
  return static_cast<float>(0.5 * (((c.d * t[0] + c.e) + c.a * t[1]) + c.b * t[2]));
}

// The Catmull-Rom cubic through p0..p3 at t.
inline float CatmullRom(float t, float p0, float p1, float p2, float p3) {
  double powers[3];
  CubicPowers(t, powers);
  return EvaluateCubic(WindowOf(p0, p1, p2, p3), powers);
}
