// Lane types for the kernels' per-position formulas, so that one template body serves one position
// (double for the double steps, float for the float ones) and four positions side by side (Pd4,
// Ps4: SSE2, which every x86-64 processor has). Each packed operation is the IEEE operation of its
// scalar form in every lane, rounded the same way, so a lane holds the bits the scalar formula
// gives for that position as long as the template keeps the scalar code's order of operations.
// Pd4 and Ps4 exist only with SSE2 (__SSE2__); without it the kernels run the one-position form
// for each lane.
//
// The operations a template may use on a double-step type D and its float-step type:
//   D(c), a + b, a - b, a * b, a / b     (double steps)
//   RoundToFloat(D)                      rounded to float, widened back (double(float(x)))
//   NarrowToFloat(D)                     rounded to float, as the float-step type
//   ClampNegativeToZero(D)               x < 0 ? +0 : x (NaN and -0 pass)
//   SqrtAsFloat, ReciprocalAsFloat       float root and 1 / x (point_solve.h for float)
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline double RoundToFloat(double x) { return static_cast<float>(x); }
inline float NarrowToFloat(double x) { return static_cast<float>(x); }
inline double ClampNegativeToZero(double x) { return x < 0.0 ? 0.0 : x; }

#if defined(__SSE2__)

// Four doubles: lanes 0 and 1 in `lo`, lanes 2 and 3 in `hi`.
struct Pd4 {
  Pd4(__m128d lo_lanes, __m128d hi_lanes) : lo(lo_lanes), hi(hi_lanes) {}
  explicit Pd4(double c) : lo(_mm_set1_pd(c)), hi(_mm_set1_pd(c)) {}
  static Pd4 Widen(const float (&lanes)[4]) {
    return Widen(lanes[0], lanes[1], lanes[2], lanes[3]);
  }
  // The four floats widened to double.
  static Pd4 Widen(float l0, float l1, float l2, float l3) {
    return Pd4(_mm_set_pd(l1, l0), _mm_set_pd(l3, l2));
  }
  __m128d lo, hi;
};

// Four floats.
struct Ps4 {
  explicit Ps4(__m128 lanes) : v(lanes) {}
  void Store(float out[4]) const { _mm_storeu_ps(out, v); }
  __m128 v;
};

inline Pd4 operator+(Pd4 a, Pd4 b) { return Pd4(_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)); }
inline Pd4 operator-(Pd4 a, Pd4 b) { return Pd4(_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)); }
inline Pd4 operator*(Pd4 a, Pd4 b) { return Pd4(_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)); }
inline Pd4 operator/(Pd4 a, Pd4 b) { return Pd4(_mm_div_pd(a.lo, b.lo), _mm_div_pd(a.hi, b.hi)); }

inline Ps4 NarrowToFloat(Pd4 x) {
  return Ps4(_mm_movelh_ps(_mm_cvtpd_ps(x.lo), _mm_cvtpd_ps(x.hi)));
}
inline Pd4 RoundToFloat(Pd4 x) {
  return Pd4(_mm_cvtps_pd(_mm_cvtpd_ps(x.lo)), _mm_cvtps_pd(_mm_cvtpd_ps(x.hi)));
}
// The compare is false for NaN and -0, which keep their bits; negative lanes become all-zero bits.
inline Pd4 ClampNegativeToZero(Pd4 x) {
  const __m128d zero = _mm_setzero_pd();
  return Pd4(_mm_andnot_pd(_mm_cmplt_pd(x.lo, zero), x.lo),
             _mm_andnot_pd(_mm_cmplt_pd(x.hi, zero), x.hi));
}
inline Ps4 SqrtAsFloat(Ps4 x) { return Ps4(_mm_sqrt_ps(x.v)); }
inline Ps4 ReciprocalAsFloat(Ps4 x) { return Ps4(_mm_div_ps(_mm_set1_ps(1.0f), x.v)); }
#endif
