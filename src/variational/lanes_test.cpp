#include "variational/lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "variational/anisotropic_operator_internal.h"
#include "variational/point_solve.h"

#if defined(__SSE2__)

namespace {

using variational_internal::AnisotropicSmoothnessOf;
using variational_internal::HalfDifferenceOf;

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kMax = std::numeric_limits<float>::max();
const float kDenormal = std::numeric_limits<float>::denorm_min();

// Same bits, or both NaN: which NaN payload an operation with two NaN operands keeps depends on
// the operand order the compiler picks for commutative operations, in either form.
bool SameFloat(float a, float b) {
  uint32_t ba, bb;
  std::memcpy(&ba, &a, 4);
  std::memcpy(&bb, &b, 4);
  return ba == bb || (std::isnan(a) && std::isnan(b));
}

float Lane(const Pd4& d, int i) {
  double lanes[4];
  _mm_storeu_pd(lanes, d.lo);
  _mm_storeu_pd(lanes + 2, d.hi);
  return static_cast<float>(lanes[i]);
}

// Runs `packed` on four cases at a time, each case in every lane once (the others hold the next
// cases of the table), and compares lane i with `scalar` of its case.
template <typename Case, typename Packed, typename Scalar>
void ExpectLanesMatchScalar(const std::vector<Case>& cases, const Packed& packed,
                            const Scalar& scalar) {
  const int n = static_cast<int>(cases.size());
  for (int first = 0; first < n; ++first) {
    const Case* lanes[4];
    for (int i = 0; i < 4; ++i) lanes[i] = &cases[(first + i) % n];
    float out[4];
    packed(lanes, out);
    for (int i = 0; i < 4; ++i) {
      const float expected = scalar(*lanes[i]);
      EXPECT_TRUE(SameFloat(out[i], expected))
          << "case " << (first + i) % n << " in lane " << i << ": " << out[i] << " vs " << expected;
    }
  }
}

TEST(PackedLanesTest, HalfDifferenceAndSmoothnessGiveTheScalarBits) {
  struct Case {
    float ixx, iyy, ixy, u_hi, du_hi, u_lo, du_lo, vx, uy, vy;
  };
  // Ordinary values, zeros of both signs, negative S (|Ixy| beyond the diagonal), NaN and
  // infinite inputs, float overflow of the products, denormals and cancellation in the sums.
  const std::vector<Case> cases = {
      {1.0f, 2.0f, 0.5f, 3.25f, 0.125f, -1.5f, 0.01f, 0.3f, -0.7f, 1.1f},
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
      {-0.0f, 0.0f, -0.0f, -0.0f, 0.0f, 0.0f, -0.0f, -0.0f, 0.0f, -0.0f},
      {-50.0f, -50.0f, 1e6f, 1.0f, 0.0f, -1.0f, 0.0f, 1.0f, 1.0f, 1.0f},
      {-49.0f, 10.0f, 200.0f, 2.0f, 1.0f, 0.0f, -1.0f, 3.0f, 4.0f, -5.0f},
      {kNan, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
      {1.0f, 1.0f, 0.0f, kNan, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
      {1.0f, 1.0f, 0.0f, kInf, 0.0f, kInf, 0.0f, 0.0f, 0.0f, 0.0f},
      {1.0f, 1.0f, 0.0f, kInf, 1.0f, -kInf, 0.0f, 0.0f, 0.0f, 0.0f},
      {kMax, kMax, kMax, kMax, kMax, -kMax, -kMax, kMax, kMax, kMax},
      {-100.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f},
      {kDenormal, kDenormal, kDenormal, kDenormal, kDenormal, -kDenormal, kDenormal, kDenormal,
       -kDenormal, kDenormal},
      {1e-30f, 3e-30f, 1e-30f, 1e-20f, 3e-21f, -2e-20f, 1e-38f, 1e-19f, -1e-19f, 2e-38f},
      {1e30f, 1e30f, -1e30f, 1e19f, 1e19f, -1e19f, 1e-19f, 1e19f, 1e19f, -1e19f},
      {3.0f, 7.0f, -2.0f, 16777216.0f, 1.0f, 16777215.0f, 1.0f, 0.1f, 0.2f, 0.3f},
  };
  auto widen = [](const Case* const(&c)[4], float Case::*field) {
    return Pd4::Widen(c[0]->*field, c[1]->*field, c[2]->*field, c[3]->*field);
  };
  // S with ux from the half-difference, the other derivatives as given.
  ExpectLanesMatchScalar(
      cases,
      [&](const Case* const(&c)[4], float(&out)[4]) {
        const Pd4 ux = HalfDifferenceOf(widen(c, &Case::u_hi), widen(c, &Case::du_hi),
                                        widen(c, &Case::u_lo), widen(c, &Case::du_lo));
        const Pd4 s = AnisotropicSmoothnessOf(widen(c, &Case::ixx), widen(c, &Case::iyy),
                                              widen(c, &Case::ixy), ux, widen(c, &Case::uy),
                                              widen(c, &Case::vx), widen(c, &Case::vy));
        for (int i = 0; i < 4; ++i) out[i] = Lane(s, i);
      },
      [](const Case& c) {
        const double ux = HalfDifferenceOf<double>(c.u_hi, c.du_hi, c.u_lo, c.du_lo);
        return static_cast<float>(
            AnisotropicSmoothnessOf<double>(c.ixx, c.iyy, c.ixy, ux, c.uy, c.vx, c.vy));
      });
}

TEST(PackedLanesTest, DiffusivityGivesTheScalarBits) {
  struct Case {
    float s;
    double eps2;
  };
  std::vector<Case> cases;
  // S = 0 with eps = 0 divides by a zero root; negative S (never formed by S itself, but the
  // formula has to agree) gives a NaN root; huge S overflows the float sum.
  for (const float s : {0.0f, -0.0f, 1.0f, 0.25f, 3.0e-7f, -1.0f, -1e-3f, kNan, kInf, kMax,
                        kDenormal, 1.17549435e-38f, 123456.789f})
    for (const double eps2 : {0.0, 1e-6, 0.001 * 0.001, 1.0, 1e300}) cases.push_back({s, eps2});
  ExpectLanesMatchScalar(
      cases,
      [](const Case* const(&c)[4], float(&out)[4]) {
        // Each lane has its own eps^2: the kernels broadcast one, but lanes must not mix.
        const Pd4 eps2(_mm_set_pd(c[1]->eps2, c[0]->eps2), _mm_set_pd(c[3]->eps2, c[2]->eps2));
        SmoothnessDiffusivityOf(Pd4::Widen(c[0]->s, c[1]->s, c[2]->s, c[3]->s), eps2).Store(out);
      },
      [](const Case& c) { return SmoothnessDiffusivity(c.s, c.eps2); });
}

}  // namespace

#endif  // defined(__SSE2__)
