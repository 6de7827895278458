#include "variational/anisotropic_relaxation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "variational/anisotropic_operator.h"
#include "variational/kernel_test_fixtures.h"

namespace {

using kernel_test::MakeField;
using kernel_test::MakeRandomProblem;
using kernel_test::MakeZeroProblem;
using kernel_test::Problem;
using kernel_test::SameBits;

const float kNan = std::numeric_limits<float>::quiet_NaN();

// A relaxation kernel with its operator partner. `partner_smooth_scale` multiplies the scalar
// smoothness weight for the operator: the direct relaxation uses twice its partner's direct
// weight, which the partner reproduces with a doubled smoothness weight (its mixed terms carry no
// smoothness weight).
struct Family {
  const char* name;
  std::function<void(Problem&, AxisMode)> relax;
  std::function<void(Problem&)> apply;
  double partner_smooth_scale;
};

std::vector<Family> AllFamilies() {
  return {
      {"RelaxAnisotropic",
       [](Problem& p, AxisMode) {
         RelaxAnisotropic(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
       },
       [](Problem& p) {
         ApplyOperatorAnisotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
       },
       1.0},
      {"RelaxAnisotropicSor",
       [](Problem& p, AxisMode) {
         RelaxAnisotropicSor(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
       },
       [](Problem& p) {
         ApplyOperatorAnisotropic(p.record, p.params, p.weights, p.flow, p.increment, p.out);
       },
       1.0},
      {"RelaxAnisotropicAlt",
       [](Problem& p, AxisMode) {
         RelaxAnisotropicAlt(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
       },
       [](Problem& p) {
         ApplyOperatorAnisotropicAlt(p.record, p.params, p.weights, p.flow, p.increment, p.out);
       },
       1.0},
      {"RelaxAnisotropicBlended",
       [](Problem& p, AxisMode axis) {
         RelaxAnisotropicBlended(p.record, p.params, p.flow, p.increment, p.rhs, axis);
       },
       [](Problem& p) {
         ApplyOperatorAnisotropicBlended(p.record, p.params, p.flow, p.increment, p.out);
       },
       1.0},
      {"RelaxAnisotropicBlendedDirect",
       [](Problem& p, AxisMode axis) {
         RelaxAnisotropicBlendedDirect(p.record, p.params, p.flow, p.increment, p.rhs, axis);
       },
       [](Problem& p) {
         ApplyOperatorAnisotropicBlendedDirect(p.record, p.params, p.flow, p.increment, p.out);
       },
       2.0},
  };
}

const Family& FamilyNamed(const std::string& name) {
  static const std::vector<Family> families = AllFamilies();
  for (const Family& f : families)
    if (name == f.name) return f;
  return families.front();
}

// |rhs - N(du)| per pixel, N the family's operator.
cv::Mat ResidualMagnitude(Problem& p, const Family& family) {
  const double sw = p.params.SmoothWeight;
  p.params.SmoothWeight = sw * family.partner_smooth_scale;
  family.apply(p);
  p.params.SmoothWeight = sw;
  return cv::abs(p.rhs.U.Mat() - p.out.U.Mat()) + cv::abs(p.rhs.V.Mat() - p.out.V.Mat());
}

std::string TrapText(const std::vector<std::pair<int, int>>& pixels) {
  std::ostringstream text;
  for (const auto& p : pixels)
    text << std::string(43, '#') << "\nxy" << p.first << " " << p.second << "\n";
  return text.str();
}

// Every pixel NaN and every weight 0: each visited pixel trips the trap, so the printed
// coordinates show the visiting order.
TEST(AnisotropicRelaxationTest, VisitingOrdersShowInTheTrapLines) {
  using Pixels = std::vector<std::pair<int, int>>;
  const Pixels lexicographic_2x2 = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  Pixels twice_2x2 = lexicographic_2x2;
  twice_2x2.insert(twice_2x2.end(), lexicographic_2x2.begin(), lexicographic_2x2.end());
  Pixels lexicographic_3x3;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) lexicographic_3x3.push_back({x, y});
  Pixels twice_3x3 = lexicographic_3x3;
  twice_3x3.insert(twice_3x3.end(), lexicographic_3x3.begin(), lexicographic_3x3.end());
  struct Case {
    const char* kernel;
    int width, height;
    Pixels order;
  };
  const Case cases[] = {
      {"RelaxAnisotropic", 2, 1, {{0, 0}, {1, 0}}},
      {"RelaxAnisotropic", 1, 2, {{0, 0}, {0, 1}}},
      {"RelaxAnisotropic", 2, 2, {{0, 0}, {1, 1}, {1, 0}, {0, 1}}},
      {"RelaxAnisotropic", 3, 2, {{0, 0}, {2, 0}, {1, 1}, {1, 0}, {0, 1}, {2, 1}}},
      {"RelaxAnisotropicSor", 2, 2, lexicographic_2x2},
      {"RelaxAnisotropicAlt", 2, 2, twice_2x2},
      {"RelaxAnisotropicBlended", 2, 2, twice_2x2},
      {"RelaxAnisotropicBlendedDirect", 3, 3, twice_3x3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kernel << " " << c.width << "x" << c.height);
    Problem p = MakeZeroProblem(c.width, c.height);
    p.increment = MakeField(c.width, c.height, kNan, kNan);
    testing::internal::CaptureStdout();
    FamilyNamed(c.kernel).relax(p, kAxisCoupled);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), TrapText(c.order));
  }
}

TEST(AnisotropicRelaxationTest, AllZeroSystemsUnderTheGuards) {
  struct Case {
    const char* kernel;
    bool keeps;  // SkipZero keeps the increment; ZeroToNegative writes -0
  };
  const Case cases[] = {{"RelaxAnisotropic", true},
                        {"RelaxAnisotropicSor", true},
                        {"RelaxAnisotropicAlt", false},
                        {"RelaxAnisotropicBlended", false},
                        {"RelaxAnisotropicBlendedDirect", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    Problem p = MakeRandomProblem(4, 3, 1, 4);
    p.weights.DataWeight.Mat().setTo(0.0f);
    p.weights.GradientWeight.Mat().setTo(0.0f);
    p.weights.SmoothWeight.Mat().setTo(0.0f);
    p.params.DataWeight = p.params.GradientWeight = p.params.SmoothWeight = 0.0;
    // The direct kernel's mixed terms carry no smoothness weight; without D12 they vanish too.
    p.record.Slot[kSlotDiffusion12x2].Mat().setTo(0.0f);
    p.rhs = MakeField(4, 3);
    const FlowField before = CloneField(p.increment);
    FamilyNamed(c.kernel).relax(p, kAxisCoupled);
    if (c.keeps) {
      EXPECT_TRUE(SameBits(p.increment, before));
    } else {
      EXPECT_TRUE(SameBits(p.increment, MakeField(4, 3, -0.0f, -0.0f)));
    }
  }
}

TEST(AnisotropicRelaxationTest, ConstantFlowWithoutDataOrRightSideStaysAtZero) {
  for (const Family& family : AllFamilies()) {
    SCOPED_TRACE(family.name);
    Problem p = MakeRandomProblem(5, 4, 1, 9);
    p.weights.DataWeight.Mat().setTo(0.0f);
    p.weights.GradientWeight.Mat().setTo(0.0f);
    p.params.DataWeight = p.params.GradientWeight = 0.0;
    p.flow = MakeField(5, 4, 3.0f, -1.0f);
    p.increment = MakeField(5, 4);
    p.rhs = MakeField(5, 4);
    family.relax(p, kAxisCoupled);
    EXPECT_EQ(MaxAbs(p.increment.U), 0.0);
    EXPECT_EQ(MaxAbs(p.increment.V), 0.0);
  }
}

TEST(AnisotropicRelaxationTest, AxisModesOfTheBlendedKernels) {
  for (const char* kernel : {"RelaxAnisotropicBlended", "RelaxAnisotropicBlendedDirect"}) {
    SCOPED_TRACE(kernel);
    Problem p = MakeRandomProblem(4, 4, 3, 6);
    FamilyNamed(kernel).relax(p, kAxisHorizontal);
    EXPECT_EQ(MaxAbs(p.increment.V), 0.0);
    EXPECT_GT(MaxAbs(p.increment.U), 0.0);

    p = MakeRandomProblem(4, 4, 3, 6);
    FamilyNamed(kernel).relax(p, kAxisVertical);
    EXPECT_EQ(MaxAbs(p.increment.U), 0.0);

    // No update, but the trap still runs: once per sweep at the one NaN pixel.
    p = MakeRandomProblem(4, 4, 3, 6);
    p.increment.U.Mat().at<float>(2, 1) = kNan;
    const FlowField before = CloneField(p.increment);
    testing::internal::CaptureStdout();
    FamilyNamed(kernel).relax(p, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), TrapText({{1, 2}, {1, 2}}));
    EXPECT_TRUE(SameBits(p.increment, before));
  }
}

// With huge epsilons the lagged weights are constant and every pixel solve is exact for the
// neighbour values it read. Gauss-Seidel in place then leaves a zero residual at pixels none of
// whose neighbours changed after their visit; a Jacobi sweep or another order would not.
TEST(AnisotropicRelaxationTest, InPlaceUpdatesFollowTheVisitingOrder) {
  auto linear_problem = [](double d12_scale) {
    Problem p = MakeRandomProblem(6, 5, 1, 17);
    p.params.EpsData = p.params.EpsGradient = p.params.EpsSmooth = 1e4;
    p.weights.DataWeight.Mat() *= 1e4;
    p.weights.GradientWeight.Mat() *= 1e4;
    p.weights.SmoothWeight.Mat() *= 1e4;
    p.params.DataWeight *= 1e4;
    p.params.GradientWeight *= 1e4;
    p.params.SmoothWeight *= 1e4;
    p.record.Slot[kSlotDiffusion12x2].Mat() *= d12_scale;
    return p;
  };

  // Red-black without mixed terms: every pixel of the second colour has only first-colour
  // direct neighbours, all final when it is solved. (At the border a clamped neighbour is the
  // pixel itself, whose old value damps the update, so only inner pixels are exact.)
  {
    Problem p = linear_problem(0.0);
    const Family& family = FamilyNamed("RelaxAnisotropic");
    family.relax(p, kAxisCoupled);
    const cv::Mat residual = ResidualMagnitude(p, family);
    double odd = 0.0, even = 0.0;
    for (int y = 1; y < 4; ++y)
      for (int x = 1; x < 5; ++x) {
        double& worst = (x + y) % 2 ? odd : even;
        worst = std::max(worst, static_cast<double>(residual.at<float>(y, x)));
      }
    EXPECT_LT(odd, 1e-4 * even);
  }
  // Lexicographic sweeps with mixed terms and mirrored borders: the last pixel of the last sweep
  // sees final values everywhere; the first pixel does not.
  for (const char* kernel :
       {"RelaxAnisotropicAlt", "RelaxAnisotropicBlended", "RelaxAnisotropicBlendedDirect"}) {
    SCOPED_TRACE(kernel);
    Problem p = linear_problem(1.0);
    const Family& family = FamilyNamed(kernel);
    family.relax(p, kAxisCoupled);
    const cv::Mat residual = ResidualMagnitude(p, family);
    EXPECT_LT(residual.at<float>(4, 5), 1e-4 * residual.at<float>(0, 0));
  }
}

// The relaxations and their operator partners agree: repeated relaxation of a random
// well-posed system drives the operator's residual rhs - N(du) to zero.
// Red-black relaxation with rows bound once per row: the same bits as relaxing pixel after
// pixel with the per-pixel formulas, psi re-evaluated from the increment as updated so far.
TEST(AnisotropicRelaxationTest, MainKernelMatchesThePerPixelFormulasBitForBit) {
  const struct {
    int w, h, channels;
  } cases[] = {{1, 1, 1}, {1, 6, 3}, {7, 1, 1}, {2, 2, 3}, {3, 4, 1}, {10, 7, 3}, {13, 12, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", " << c.channels << " channels");
    Problem p = MakeRandomProblem(c.w, c.h, c.channels, 7 * c.w + c.h);
    FlowField expected = CloneField(p.increment);
    for (int sweep = 0; sweep < 2; ++sweep) {
      RelaxAnisotropic(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
      for (int pass = 0; pass < 2; ++pass)
        for (int y = 0; y < c.h; ++y)
          for (int x = (pass + y) % 2; x < c.w; x += 2) {
            const PointSystem s =
                kernel_test::ReferenceMainAnisotropicSystem(p, expected, &p.rhs, x, y);
            SolvePointSystem(s, DeterminantGuard::SkipZero, kAxisCoupled, PointUpdate::kPlain,
                             expected, x, y);
          }
      ASSERT_TRUE(SameBits(p.increment, expected)) << "sweep " << sweep;
    }
  }
}

TEST(AnisotropicRelaxationTest, RelaxationConvergesToTheOperatorsSolution) {
  struct Case {
    const char* kernel;
    double blend;
    int calls;
  };
  const Case cases[] = {
      {"RelaxAnisotropic", -1.0, 60},
      {"RelaxAnisotropicSor", -1.0, 400},
      {"RelaxAnisotropicAlt", -1.0, 40},
      {"RelaxAnisotropicBlended", -1.0, 40},
      {"RelaxAnisotropicBlended", 0.2, 40},
      {"RelaxAnisotropicBlendedDirect", 0.0, 40},
      {"RelaxAnisotropicBlendedDirect", 0.2, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kernel << " blend " << c.blend);
    Problem p = MakeRandomProblem(9, 7, 3, 31);
    p.params.BlendBeta = c.blend;
    const Family& family = FamilyNamed(c.kernel);
    const double start = cv::norm(ResidualMagnitude(p, family), cv::NORM_INF);
    for (int i = 0; i < c.calls; ++i) family.relax(p, kAxisCoupled);
    const double end = cv::norm(ResidualMagnitude(p, family), cv::NORM_INF);
    EXPECT_LT(end, 1e-5 * start) << "start " << start << " end " << end;
  }
}

TEST(AnisotropicRelaxationTest, RejectsInputsOutsideTheContract) {
  struct Case {
    const char* kernel;
    std::function<void(Problem&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"RelaxAnisotropic", [](Problem& p) { p.rhs.U = ImageF(); },
       "RelaxAnisotropic: every flow field must be a pair of 4 x 4 one-channel float pictures\n"},
      {"RelaxAnisotropicSor", [](Problem& p) { p.record.Slot[kSlotStructXY] = ImageF(3, 4); },
       "RelaxAnisotropicSor: slot 32 must be a 4 x 4 one-channel float picture\n"},
      {"RelaxAnisotropicAlt", [](Problem& p) { p.rhs.V = p.increment.V; },
       "RelaxAnisotropicAlt: the written field shares a picture with an input field\n"},
      {"RelaxAnisotropicBlended",
       [](Problem& p) {
         p.params.BrightnessOn = 0;
         p.record.Slot[kSlotGradJ23 + 1].Release();
       },
       "RelaxAnisotropicBlended: slot 27 must be a 4 x 4 one-channel float picture\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    Problem p = MakeRandomProblem(4, 4, 1, 2);
    c.spoil(p);
    const FlowField before = CloneField(p.increment);
    testing::internal::CaptureStderr();
    FamilyNamed(c.kernel).relax(p, kAxisCoupled);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_TRUE(SameBits(p.increment, before));
  }
  // Both terms off: nothing happens, silently.
  Problem p = MakeRandomProblem(4, 4, 1, 2);
  p.params.BrightnessOn = p.params.GradientOn = 0;
  const FlowField before = CloneField(p.increment);
  RelaxAnisotropic(p.record, p.params, p.weights, p.flow, p.increment, p.rhs);
  EXPECT_TRUE(SameBits(p.increment, before));
}

// Grids large enough to be split over threads give the one-thread bits with any thread count.
TEST(AnisotropicRelaxationTest, ThreadCountChangesNoBit) {
  kernel_test::ExpectThreadCountChangesNoBit(AllFamilies());
}

}  // namespace
