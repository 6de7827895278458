#include "variational/multigrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "testing/fixtures.h"
#include "variational/anisotropic_relaxation.h"
#include "variational/isotropic.h"
#include "variational/level_setup.h"

namespace {

float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }

ImageF Uniform(cv::RNG& rng, int w, int h, float lo, float hi) {
  ImageF img(w, h);
  rng.fill(img.Mat(), cv::RNG::UNIFORM, lo, hi);
  return img;
}

FlowField ZeroField(int w, int h) {
  FlowField f;
  f.U = ImageF(w, h);
  f.V = ImageF(w, h);
  return f;
}

double MaxAbsDiff(const ImageF& a, const ImageF& b) {
  return cv::norm(a.Mat(), b.Mat(), cv::NORM_INF);
}

// Which solver generation a system is set up for.
enum class Generation { kMain, kSimple };

// A linearised level: one brightness channel and both gradient components, each a rank-one motion
// tensor of a gradient (Ix, Iy, It), a random structure tensor with its diffusion tensor, weights
// and flow.
struct TestSystem {
  SolverParams params;
  DataTermRecord record;
  WeightTriple weights;
  ImageF u;
  ImageF v;
};

// Writes the motion tensor of (ix, iy, it) into the six slots of one term.
void WriteTensor(DataTermRecord& record, const int slots[6], const ImageF& ix, const ImageF& iy,
                 const ImageF& it) {
  const ImageF* factors[6][2] = {{&ix, &ix}, {&ix, &iy}, {&iy, &iy},
                                 {&ix, &it}, {&iy, &it}, {&it, &it}};
  for (int e = 0; e < 6; ++e) {
    ImageF& slot = record.Slot[slots[e]];
    slot = ImageF(ix.Width(), ix.Height());
    cv::multiply(factors[e][0]->Mat(), factors[e][1]->Mat(), slot.Mat());
  }
}

// Smooth random field of w x h with maximum magnitude `amplitude` (blurred uniform noise).
ImageF SmoothField(cv::RNG& rng, int w, int h, float amplitude) {
  ImageF img = Uniform(rng, w, h, -1, 1);
  cv::GaussianBlur(img.Mat(), img.Mat(), cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REPLICATE);
  img.Mat() *= amplitude / cv::norm(img.Mat(), cv::NORM_INF);
  return img;
}

// Random well-posed system of w x h: every term has smooth random derivatives Ix, Iy (up to 20)
// and It = -(Ix a + Iy b), so the increment (a, b) has zero data residual. With `constant` set,
// (a, b) is that constant and the flow is constant, so (a, b) solves the equations exactly (a
// constant increment adds no smoothness); otherwise a, b are smooth random fields (up to 2) on a
// smooth random flow, and the smoothness term moves the solution slightly off them.
TestSystem MakeSystem(int w, int h, bool anisotropic, Generation generation, uint64_t seed,
                      const cv::Point2f* constant = nullptr) {
  cv::RNG rng(seed);
  TestSystem s;
  s.params.EpsData = 0.1f;
  s.params.EpsGradient = 0.1f;
  s.params.EpsSmooth = 0.01f;
  s.params.BrightnessOn = 1;
  s.params.GradientOn = 1;
  s.params.Anisotropic = anisotropic ? 1 : 0;
  if (generation == Generation::kMain) {
    s.params.DataWeight = s.params.GradientWeight = s.params.SmoothWeight = -1;
  } else {
    s.params.DataWeight = 0.5;
    s.params.GradientWeight = 0.5;
    s.params.SmoothWeight = 1.0;
    s.params.BlendBeta = -1;
  }
  ImageF a = constant ? FilledImage(w, h, constant->x) : SmoothField(rng, w, h, 2);
  ImageF b = constant ? FilledImage(w, h, constant->y) : SmoothField(rng, w, h, 2);
  s.record.ChannelCount = 1;
  s.record.Hx = s.record.Hy = 1.0;
  for (int term = 0; term < 3; ++term) {
    int slots[6];
    for (int e = 0; e < 6; ++e) {
      slots[e] = term == 0 ? BrightnessSlot(static_cast<TensorEntry>(e), 0)
                           : GradientSlot(static_cast<TensorEntry>(e), term - 1);
    }
    const ImageF ix = SmoothField(rng, w, h, 20);
    const ImageF iy = SmoothField(rng, w, h, 20);
    ImageF it(w, h);
    it.Mat() = -(ix.Mat().mul(a.Mat()) + iy.Mat().mul(b.Mat()));
    WriteTensor(s.record, slots, ix, iy, it);
  }
  if (anisotropic) {
    const ImageF gx = Uniform(rng, w, h, -30, 30);
    const ImageF gy = Uniform(rng, w, h, -30, 30);
    for (int slot : {kSlotStructXX, kSlotStructYY, kSlotStructXY}) {
      s.record.Slot[slot] = ImageF(w, h);
    }
    cv::multiply(gx.Mat(), gx.Mat(), s.record.Slot[kSlotStructXX].Mat());
    cv::multiply(gy.Mat(), gy.Mat(), s.record.Slot[kSlotStructYY].Mat());
    cv::multiply(gx.Mat(), gy.Mat(), s.record.Slot[kSlotStructXY].Mat());
    EXPECT_TRUE(ComputeDiffusionTensor(s.record));
  }
  s.weights.DataWeight = Uniform(rng, w, h, 0.3f, 0.7f);
  s.weights.GradientWeight = Uniform(rng, w, h, 0.3f, 0.7f);
  s.weights.SmoothWeight = Uniform(rng, w, h, 0.5f, 2.0f);
  if (constant != nullptr) {
    s.u = FilledImage(w, h, 0.25f);
    s.v = FilledImage(w, h, -0.5f);
  } else {
    s.u = SmoothField(rng, w, h, 1);
    s.v = SmoothField(rng, w, h, 1);
  }
  return s;
}

// One relaxation call of the kernel the solver of `generation` smooths with.
void RelaxOnce(const TestSystem& s, Generation generation, const FlowField& flow,
               FlowField& increment, const FlowField& rhs) {
  const bool aniso = s.params.Anisotropic != 0;
  if (generation == Generation::kMain) {
    if (aniso) {
      RelaxAnisotropic(s.record, s.params, s.weights, flow, increment, rhs);
    } else {
      RelaxIsotropic(s.record, s.params, s.weights, flow, increment, rhs);
    }
  } else if (aniso) {
    RelaxAnisotropicBlended(s.record, s.params, flow, increment, rhs, kAxisCoupled);
  } else {
    RelaxIsotropicScalarWeights(s.record, s.params, flow, increment, rhs, kAxisCoupled);
  }
}

// `calls` relaxation calls from a zero increment against a zero right-hand side; returns the
// largest change of the last call.
double Relax(const TestSystem& s, Generation generation, int calls, FlowField& increment) {
  const int w = s.u.Width(), h = s.u.Height();
  const FlowField flow{s.u, s.v};
  const FlowField rhs = ZeroField(w, h);
  increment = ZeroField(w, h);
  FlowField before = ZeroField(w, h);
  double change = 0;
  for (int call = 0; call < calls; ++call) {
    increment.U.Mat().copyTo(before.U.Mat());
    increment.V.Mat().copyTo(before.V.Mat());
    RelaxOnce(s, generation, flow, increment, rhs);
    change = std::max(MaxAbsDiff(before.U, increment.U), MaxAbsDiff(before.V, increment.V));
  }
  return change;
}

double Distance(const FlowField& a, const FlowField& b) {
  return std::max(MaxAbsDiff(a.U, b.U), MaxAbsDiff(a.V, b.V));
}

bool Solve(const TestSystem& s, Generation generation, FlowField& increment) {
  if (generation == Generation::kMain) {
    return SolveIncrementMultigrid(s.params, s.weights, s.record, s.u, s.v, increment, 2);
  }
  testing::internal::CaptureStdout();
  const bool ok =
      SolveIncrementMultigridSimple(s.params, s.record, s.u, s.v, increment, 2, kAxisCoupled);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ".");
  return ok;
}

struct SolverCase {
  const char* name;
  bool anisotropic;
  Generation generation;
};

const SolverCase kSolverCases[] = {
    {"main isotropic", false, Generation::kMain},
    {"main anisotropic", true, Generation::kMain},
    {"simple isotropic", false, Generation::kSimple},
    {"simple anisotropic", true, Generation::kSimple},
};

// On a random well-posed 40 x 28 system, on grids 40x28, 20x14, 10x7 and 5x3, the multigrid
// increment agrees with Gauss-Seidel run to convergence (400 calls, by then a call changes nothing
// beyond float noise of ~1e-5; |du| reaches 2). Measured distances to that reference (main iso,
// main aniso, simple iso, simple aniso):
//   25 top-level cycles, same counts: 2.2e-5, 6.7e-6, 2.0e-5, 5.9e-5   (bound 2e-4)
//   one solve (two W-cycles):         8.8e-2, 3.7e-2, 1.8e-2, 6.8e-2   (bound 0.15)
// so the cycle's fixed point is the fine-grid solution; one solve is a few per cent off (0.6 to
// 7.6 per cent of max |du| over seeds 1 to 7) and, on the main road, at most half as far as ten
// Gauss-Seidel calls.
TEST(MultigridTest, AgreesWithGaussSeidelToConvergence) {
  const int w = 40, h = 28;
  for (const SolverCase& c : kSolverCases) {
    SCOPED_TRACE(c.name);
    const TestSystem s = MakeSystem(w, h, c.anisotropic, c.generation, 7);
    FlowField reference;
    ASSERT_LT(Relax(s, c.generation, 400, reference), 1e-4) << "Gauss-Seidel did not settle";
    ASSERT_GT(std::max(MaxAbs(reference.U), MaxAbs(reference.V)), 1.5);

    FlowField increment = ZeroField(w, h);
    ASSERT_TRUE(Solve(s, c.generation, increment));
    EXPECT_LT(Distance(increment, reference), 0.15);
    const bool main = c.generation == Generation::kMain;
    if (main) {
      FlowField ten_calls;
      Relax(s, c.generation, 10, ten_calls);
      EXPECT_LT(Distance(increment, reference), 0.5 * Distance(ten_calls, reference));
    }

    // Repeated cycles on one hierarchy.
    MultigridHierarchy grids;
    FlowField work = ZeroField(w, h);
    ASSERT_TRUE(BuildMultigridHierarchy(
        s.params, main ? &s.weights : nullptr, s.record, s.u, s.v, work,
        main ? CoarseSpacing::kDoubled : CoarseSpacing::kSizeRatio, &grids));
    ASSERT_EQ(grids.GridCount(), 4);
    const int top = grids.GridCount() - 1;
    for (int cycle = 0; cycle < 25; ++cycle) {
      if (main && c.anisotropic) RunMultigridCycleAnisotropic(top, s.params, grids, 3, 3, 2);
      if (main && !c.anisotropic) RunMultigridCycleIsotropic(top, s.params, grids, 2, 2, 2);
      if (!main && c.anisotropic) {
        RunMultigridCycleAnisotropicBlended(top, s.params, grids, 1, 1, 2, kAxisCoupled);
      }
      if (!main && !c.anisotropic) {
        RunMultigridCycleIsotropicBlended(top, s.params, grids, 1, 1, 2, kAxisCoupled);
      }
    }
    EXPECT_LT(Distance(work, reference), 2e-4);
  }
}

// A system whose exact solution is the constant increment (1.7, -3): one solve finds it, and a
// caller's increment full of stale values is cleared before the cycle.
TEST(MultigridTest, FindsKnownConstantIncrementAndClearsStaleValues) {
  const cv::Point2f solution(1.7f, -3.0f);
  for (const SolverCase& c : kSolverCases) {
    SCOPED_TRACE(c.name);
    const TestSystem s = MakeSystem(33, 21, c.anisotropic, c.generation, 11, &solution);
    FlowField fresh = ZeroField(33, 21);
    ASSERT_TRUE(Solve(s, c.generation, fresh));
    // Measured: at most 4.8e-3 (older anisotropic generation), 1.4e-3 on the main road.
    EXPECT_LT(cv::norm(fresh.U.Mat() - solution.x, cv::NORM_INF), 1e-2);
    EXPECT_LT(cv::norm(fresh.V.Mat() - solution.y, cv::NORM_INF), 1e-2);

    FlowField stale = {FilledImage(33, 21, 40.0f), FilledImage(33, 21, -9.0f)};
    const FlowField caller = stale;  // the caller's handles see the solution
    ASSERT_TRUE(Solve(s, c.generation, stale));
    EXPECT_EQ(MaxAbsDiff(caller.U, fresh.U), 0.0);
    EXPECT_EQ(MaxAbsDiff(caller.V, fresh.V), 0.0);
  }
}

// Sizes of the hierarchy and the spacings of both rules.
TEST(MultigridTest, GridHierarchySizesAndSpacings) {
  struct Case {
    int w, h;
    int grids;
    cv::Size coarsest;
  };
  const Case cases[] = {{640, 480, 8, {5, 3}}, {7, 100, 2, {3, 50}}, {3, 3, 1, {3, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    SolverParams params;
    params.BrightnessOn = 1;
    DataTermRecord record;
    record.ChannelCount = 1;
    record.Hx = record.Hy = 1.0;
    for (int e = 0; e < 6; ++e)
      record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), 0)] = ImageF(c.w, c.h);
    WeightTriple weights;
    weights.DataWeight = weights.GradientWeight = weights.SmoothWeight = ImageF(c.w, c.h);
    const ImageF u(c.w, c.h), v(c.w, c.h);
    const FlowField increment = ZeroField(c.w, c.h);
    for (CoarseSpacing rule : {CoarseSpacing::kDoubled, CoarseSpacing::kSizeRatio}) {
      MultigridHierarchy grids;
      ASSERT_TRUE(BuildMultigridHierarchy(params, &weights, record, u, v, increment, rule, &grids));
      ASSERT_EQ(grids.GridCount(), c.grids);
      EXPECT_EQ(grids.records[0].Slot[0].Mat().size(), c.coarsest);
      for (int a = 0; a + 1 < grids.GridCount(); ++a) {
        const cv::Size fine = grids.records[a + 1].Slot[0].Mat().size();
        const cv::Size coarse(static_cast<int>(0.5f * fine.width),
                              static_cast<int>(0.5f * fine.height));
        for (const FlowField* f : {&grids.flows[a], &grids.increments[a], &grids.rhs[a],
                                   &grids.residuals[a], &grids.corrections[a]}) {
          EXPECT_EQ(f->U.Mat().size(), coarse);
          EXPECT_EQ(f->V.Mat().size(), coarse);
        }
        EXPECT_EQ(grids.weights[a].SmoothWeight.Mat().size(), coarse);
      }
      // The working grid shares the caller's record, weights and increment.
      EXPECT_TRUE(grids.records.back().Slot[0].SharesWith(record.Slot[0]));
      EXPECT_TRUE(grids.weights.back().SmoothWeight.SharesWith(weights.SmoothWeight));
      EXPECT_TRUE(grids.increments.back().U.SharesWith(increment.U));
      EXPECT_FALSE(grids.flows.back().U.SharesWith(u));
      if (c.w == 640) {
        const DataTermRecord& coarsest = grids.records[0];
        if (rule == CoarseSpacing::kDoubled) {
          EXPECT_EQ(coarsest.Hx, 128.0);
          EXPECT_EQ(coarsest.Hy, 128.0);
        } else {
          EXPECT_EQ(coarsest.Hx, 128.0);
          EXPECT_NEAR(coarsest.Hy, 160.0, 1e-9);  // 2, 2, 2, 2, 2, 15/7, 7/3
          EXPECT_NEAR(grids.records[1].Hy, 480.0 / 7.0, 1e-9);
        }
      }
    }
  }
}

// Coarse records: slots in use are area restrictions of the finer ones; the diffusion tensor is
// recomputed from the restricted structure tensor, not restricted; isotropic records have no
// tensor slots.
TEST(MultigridTest, CoarseRecordsRestrictTermsAndRebuildTheDiffusionTensor) {
  for (bool aniso : {true, false}) {
    SCOPED_TRACE(aniso ? "anisotropic" : "isotropic");
    const TestSystem s = MakeSystem(20, 14, aniso, Generation::kMain, 5);
    FlowField increment = ZeroField(20, 14);
    MultigridHierarchy grids;
    ASSERT_TRUE(BuildMultigridHierarchy(s.params, &s.weights, s.record, s.u, s.v, increment,
                                        CoarseSpacing::kDoubled, &grids));
    ASSERT_EQ(grids.GridCount(), 3);
    const DataTermRecord& coarse = grids.records[1];
    EXPECT_EQ(coarse.ChannelCount, 1);
    EXPECT_EQ(coarse.Hx, 2.0);
    cv::Mat expected;
    for (int slot : {0, 15, 25, 32}) {
      if (slot == kSlotStructXY && !aniso) continue;
      cv::resize(s.record.Slot[slot].Mat(), expected, cv::Size(10, 7), 0, 0, cv::INTER_AREA);
      EXPECT_EQ(cv::norm(expected, coarse.Slot[slot].Mat(), cv::NORM_INF), 0.0) << slot;
    }
    cv::resize(s.u.Mat(), expected, cv::Size(10, 7), 0, 0, cv::INTER_AREA);
    EXPECT_EQ(cv::norm(expected, grids.flows[1].U.Mat(), cv::NORM_INF), 0.0);
    cv::resize(s.weights.SmoothWeight.Mat(), expected, cv::Size(10, 7), 0, 0, cv::INTER_AREA);
    EXPECT_EQ(cv::norm(expected, grids.weights[1].SmoothWeight.Mat(), cv::NORM_INF), 0.0);
    EXPECT_TRUE(coarse.Slot[1].Empty());  // channel 1 does not exist
    if (aniso) {
      const float ixx = At(coarse.Slot[kSlotStructXX], 3, 4);
      const float iyy = At(coarse.Slot[kSlotStructYY], 3, 4);
      const float t = ixx + iyy + 100;
      EXPECT_FLOAT_EQ(At(coarse.Slot[kSlotDiffusion11], 3, 4), (iyy + 50) / t);
      cv::resize(s.record.Slot[kSlotDiffusion11].Mat(), expected, cv::Size(10, 7), 0, 0,
                 cv::INTER_AREA);
      EXPECT_GT(cv::norm(expected, coarse.Slot[kSlotDiffusion11].Mat(), cv::NORM_INF), 1e-3);
    } else {
      for (int slot = kSlotStructXX; slot < kSlotCount; ++slot)
        EXPECT_TRUE(coarse.Slot[slot].Empty());
    }
  }
}

// A working grid below 4 pixels on a side is its own coarsest grid: the solve zeroes the increment
// and relaxes pre + post times (6 anisotropic, 4 isotropic, 2 calls in the older generation).
TEST(MultigridTest, TinyGridOnlyRelaxesTheCoarsestCount) {
  const struct {
    SolverCase c;
    int calls;
  } cases[] = {
      {kSolverCases[0], 4}, {kSolverCases[1], 6}, {kSolverCases[2], 2}, {kSolverCases[3], 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.c.name);
    const TestSystem s = MakeSystem(3, 5, tc.c.anisotropic, tc.c.generation, 3);
    FlowField solved = {FilledImage(3, 5, 5.0f), FilledImage(3, 5, 5.0f)};
    ASSERT_TRUE(Solve(s, tc.c.generation, solved));
    FlowField manual;
    Relax(s, tc.c.generation, tc.calls, manual);
    EXPECT_EQ(Distance(solved, manual), 0.0);
    Relax(s, tc.c.generation, tc.calls + 1, manual);
    EXPECT_GT(Distance(solved, manual), 0.0);  // one call more is visible
  }
}

// Inputs the solver must not run on: both terms off returns at once and keeps the increment;
// a missing diffusion tensor or a flow of another size is refused without touching it.
TEST(MultigridTest, RefusesOrSkipsWithoutTouchingTheIncrement) {
  TestSystem s = MakeSystem(12, 10, true, Generation::kMain, 9);
  FlowField increment = {FilledImage(12, 10, 3.0f), FilledImage(12, 10, 4.0f)};
  auto untouched = [&] {
    return cv::norm(increment.U.Mat() - 3.0f, cv::NORM_INF) == 0 &&
           cv::norm(increment.V.Mat() - 4.0f, cv::NORM_INF) == 0;
  };

  SolverParams off = s.params;
  off.BrightnessOn = off.GradientOn = 0;
  EXPECT_TRUE(SolveIncrementMultigrid(off, s.weights, s.record, s.u, s.v, increment, 2));
  EXPECT_TRUE(untouched());

  testing::internal::CaptureStderr();
  const ImageF small_u(11, 10);
  EXPECT_FALSE(SolveIncrementMultigrid(s.params, s.weights, s.record, small_u, s.v, increment, 2));
  DataTermRecord no_tensor = s.record;
  no_tensor.Slot[kSlotDiffusion12x2] = ImageF();
  EXPECT_FALSE(SolveIncrementMultigrid(s.params, s.weights, no_tensor, s.u, s.v, increment, 2));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("flow"), std::string::npos);
  EXPECT_NE(errors.find("diffusion tensor"), std::string::npos);
  EXPECT_TRUE(untouched());
}

}  // namespace
