#include "estimator/plain_estimators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "foundation/error_measures.h"
#include "foundation/flow_file.h"
#include "testing/fixtures.h"
#include "testing/test_data.h"
#include "variational/level_setup.h"
#include "variational/warping_iterations.h"

namespace {

// A call of one estimator on a pair; returns the estimator's result.
using Call = std::function<bool(const ImageB&, const ImageB&, ImageF&, ImageF&)>;

struct Result {
  bool ok = false;
  ImageF u, v;
  std::string out;  // what the call printed
};

Result RunCall(const Call& call, const ImageB& frame1, const ImageB& frame2) {
  Result r;
  testing::internal::CaptureStdout();
  r.ok = call(frame1, frame2, r.u, r.v);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

bool SameValues(const ImageF& a, const ImageF& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         cv::countNonZero(a.Mat() != b.Mat()) == 0;
}

bool SameFlow(const Result& a, const Result& b) {
  return SameValues(a.u, b.u) && SameValues(a.v, b.v);
}

// A colour texture and the same texture moved by (dx, dy): the flow of the first frame is
// (dx, dy) away from the border where the texture enters.
struct ShiftedPair {
  ImageB frame1, frame2;
  ShiftedPair(int w, int h, int dx, int dy, uint64_t seed = 7) {
    constexpr int kMargin = 8;
    const cv::Mat canvas = RandomTextureMat(w + 2 * kMargin, h + 2 * kMargin, 3, seed, 2.0);
    frame1.Attach(canvas(cv::Rect(kMargin, kMargin, w, h)).clone());
    frame2.Attach(canvas(cv::Rect(kMargin - dx, kMargin - dy, w, h)).clone());
  }
};

// The calls of the seven estimators with small counts, as a name and a call.
struct Estimator {
  const char* name;
  Call call;
};

const ImageF kWeight1 = FilledImage(10, 10, 1.0f);
const ImageF kWeight0 = FilledImage(10, 10, 0.0f);
const ImageF kWeight18 = FilledImage(10, 10, 18.0f);

std::vector<Estimator> SevenEstimators() {
  return {
      {"EstimateFlowCoarseToFine",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
         return EstimateFlowCoarseToFine(a, b, u, v, 1.7f, 1.0f, 1.0f, 12.0f, 0.1f, 0.1f, 0.01f, 1,
                                         3, 0);
       }},
      {"EstimateFlowBaseline",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
         return EstimateFlowBaseline(a, b, u, v, 1.7f, 1.0, 0.0, 18.0, 0.1, 0.1, 0.01, 0.0f, 1, 0,
                                     2, 0, -1, 0);
       }},
      {"EstimateFlowFixedPoint",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
         return EstimateFlowFixedPoint(a, b, u, v, 1.7f, kWeight1, kWeight0, kWeight18, 0.1, 0.1,
                                       0.01, 0.0f, 0, 0, 1, 0, 0);
       }},
      {"EstimateFlowCoarseToFineAltTerms",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
         return EstimateFlowCoarseToFineAltTerms(a, b, u, v, 1.7f, 1.0, 1.0, -1.0, 12.0, 0.1, 0.1,
                                                 0.01, 0.0f, 0, 0, 2, 0, -1);
       }},
      {"EstimateFlowAdaptiveSmoothness",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
         return EstimateFlowAdaptiveSmoothness(a, b, u, v, 1.7f, 1.0f, 1.0f, 12.0f, 0, 0.1, 0.1,
                                               0.01, 1, 3, 0, 1.0f);
       }},
      {"EstimateFlowBaselineFinalPass",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
         return EstimateFlowBaselineFinalPass(a, b, u, v, 1.7f, 1.0, 0.0, 18.0, 0.1, 0.1, 0.01,
                                              0.0f, 1, 0, 2);
       }},
      {"EstimateFlowContinuation",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
         return EstimateFlowContinuation(a, b, u, v, 1.7f, 1.0, 1.0, 12.0, 8.0, 0.1, 0.1, 0.01,
                                         0.0f, 0, 0, 1, 0, -1);
       }},
  };
}

// What each estimator prints on a 40 x 30 pair (two levels): the driver's lines, the marks of
// the older multigrid solver (one "." per solve) and the fixed-point driver's 50 sweep marks.
TEST(PlainEstimatorsTest, ConsoleLines) {
  const std::map<std::string, std::string> expected = {
      {"EstimateFlowCoarseToFine", "Processing .."},
      {"EstimateFlowBaseline", "Total Levels: 2\nLevel 1/2 ..\nLevel 2/2 ..\n"},
      {"EstimateFlowFixedPoint", "Total Levels: 2\nLevel 1/2 " + std::string(50, '.') +
                                     "\n\nLevel 2/2 " + std::string(50, '.') + "\n\n"},
      {"EstimateFlowCoarseToFineAltTerms", "Total Levels: 2\nLevel 1/2 ..\nLevel 2/2 ..\n"},
      {"EstimateFlowAdaptiveSmoothness", "Total Levels: 2\nLevel 1/2\nLevel 2/2\n"},
      // Two single steps per level, then two steps at twice the size.
      {"EstimateFlowBaselineFinalPass", "......"},
      // The baseline stage with one iteration, then the stages A = 2 and A = 4.
      {"EstimateFlowContinuation", "Total Levels: 2\nLevel 1/2 .\nLevel 2/2 .\n.."},
  };
  const ShiftedPair pair(40, 30, 1, 1);
  for (const Estimator& e : SevenEstimators()) {
    SCOPED_TRACE(e.name);
    const Result r = RunCall(e.call, pair.frame1, pair.frame2);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, expected.at(e.name));
    ASSERT_EQ(r.u.Width(), 40);
    ASSERT_EQ(r.u.Height(), 30);
    EXPECT_EQ(r.u.RefCount(), 1);
    EXPECT_TRUE(cv::checkRange(r.u.Mat()) && cv::checkRange(r.v.Mat()));
  }
}

// Frames outside the contract are refused by every estimator with one line naming it, before
// anything is printed, and the output handles keep their pictures.
TEST(PlainEstimatorsTest, RefusedFrames) {
  const ShiftedPair pair(40, 30, 1, 1);
  const ShiftedPair wider(44, 30, 1, 1);
  const ImageB grey(40, 30, 1);
  for (const Estimator& e : SevenEstimators()) {
    for (const ImageB* second : {&wider.frame2, &grey}) {
      SCOPED_TRACE(e.name);
      ImageF u = FilledImage(3, 3, 7.0f), v = FilledImage(3, 3, 7.0f);
      const ImageF old_u = u;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(e.call(pair.frame1, *second, u, v));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(std::string(e.name) + ": ", 0), 0u);
      EXPECT_TRUE(u.SharesWith(old_u));
    }
  }
  // An empty weight image would have nothing to resize.
  ImageF u, v;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(EstimateFlowFixedPoint(pair.frame1, pair.frame2, u, v, 1.7f, kWeight1, ImageF(),
                                      kWeight18, 0.1, 0.1, 0.01, 0.0f, 0, 0, 1, 0, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("EstimateFlowFixedPoint: ", 0), 0u);
  EXPECT_TRUE(u.Empty());
}

// A median window of 2 is no median: the same flow as 0; 3 filters.
TEST(PlainEstimatorsTest, CoarseToFineMedianTwoIsNoMedian) {
  const ShiftedPair pair(48, 36, 2, 1);
  const auto with_median = [&](int med) {
    return RunCall(
        [med](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
          return EstimateFlowCoarseToFine(a, b, u, v, 1.7f, 1.0f, 1.0f, 12.0f, 0.1f, 0.1f, 0.01f, 1,
                                          2, med);
        },
        pair.frame1, pair.frame2);
  };
  const Result none = with_median(0);
  EXPECT_TRUE(SameFlow(with_median(2), none));
  EXPECT_FALSE(SameFlow(with_median(3), none));
}

// The coarse-to-fine level step divides the data weights only where the 9 x 9 blurred
// out-of-frame mask is above 0.9. A band of 8 columns whose targets leave the frame blurs to at
// most 8/9 (above the fusion estimators' 0.5): the weights stay undivided, so the step equals
// warping iterations with constant weight maps. A band of 9 reaches 1 and is divided.
TEST(PlainEstimatorsTest, OutOfFrameMaskBelowNineTenthsKeepsWeights) {
  constexpr int kW = 40, kH = 30;
  const ShiftedPair pair(kW, kH, 1, 0);
  PlainEstimatorOptions options;
  options.step = PlainLevelStep::kWarpingIterations;
  options.wt_color = 1.0;
  options.wt_grad = 1.0;
  options.wt_smooth = 12.0;
  options.iterations = 2;
  const auto band_flow = [&](int band) {
    ImageF u = FilledImage(kW, kH, 0.0f);
    u.Mat()(cv::Rect(16, 0, band, kH)).setTo(100.0f);  // x + 100 > kW - 1
    return u;
  };
  for (const int band : {8, 9}) {
    SCOPED_TRACE(band);
    LevelView view;
    view.counter = view.level_count = 1;
    view.frame1 = pair.frame1;
    view.frame2 = pair.frame2;
    view.u = band_flow(band);
    view.v = FilledImage(kW, kH, 0.0f);
    ASSERT_TRUE(RunPlainLevelStep(view, options));

    ImageF ru = band_flow(band), rv = FilledImage(kW, kH, 0.0f);
    SolverParams params;
    DerivativeSet derivs;
    DataTermRecord record;
    ASSERT_TRUE(
        SetUpLevelTerms(pair.frame1, pair.frame2, 0.1f, 0.1f, 0.01f, 0, params, derivs, record));
    ASSERT_TRUE(RunWarpingIterations(params, record, derivs, ru, rv, FilledImage(kW, kH, 1.0f),
                                     FilledImage(kW, kH, 1.0f), FilledImage(kW, kH, 12.0f), 2, 0,
                                     0));
    const bool undivided = SameValues(view.u, ru) && SameValues(view.v, rv);
    EXPECT_EQ(undivided, band == 8);
  }
}

// With the skip switch the level step never runs: the zero flow, with every level line.
TEST(PlainEstimatorsTest, AltTermsSkipSwitchGivesZeroFlow) {
  const ShiftedPair pair(40, 30, 1, 1);
  const Result r = RunCall(
      [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
        return EstimateFlowCoarseToFineAltTerms(a, b, u, v, 1.7f, 1.0, 1.0, -1.0, 12.0, 0.1, 0.1,
                                                0.01, 0.0f, 0, 0, 2, 1, -1);
      },
      pair.frame1, pair.frame2);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "Total Levels: 2\nLevel 1/2 \nLevel 2/2 \n");
  EXPECT_EQ(cv::countNonZero(r.u.Mat()), 0);
  EXPECT_EQ(cv::countNonZero(r.v.Mat()), 0);
}

// The continuation is the baseline (the step count as iterations, no median) followed by stages
// of full-resolution steps with blend factors 2, 4, ... below the limit; with a data weight of
// 0.001 or less only the baseline runs. A limit of 1 or less also gives the baseline alone (the
// call returns a flow rather than nothing).
TEST(PlainEstimatorsTest, ContinuationStages) {
  const ShiftedPair pair(48, 36, 2, 1);
  constexpr int kSteps = 2;
  struct Case {
    double wt_grad;
    double limit;
    std::vector<double> blends;
  } cases[] = {
      {1.0, 2.0, {}},   {1.0, 8.0, {2.0, 4.0}}, {1.0, 9.0, {2.0, 4.0, 8.0}},
      {0.001, 8.0, {}}, {1.0, 1.0, {}},         {1.0, 0.5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("wt_grad " + std::to_string(c.wt_grad) + " limit " + std::to_string(c.limit));
    const Result r = RunCall(
        [&](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
          return EstimateFlowContinuation(a, b, u, v, 1.7f, 1.0, c.wt_grad, 12.0, c.limit, 0.1, 0.1,
                                          0.01, 0.0f, 1, 0, kSteps, 0, -1);
        },
        pair.frame1, pair.frame2);
    ASSERT_TRUE(r.ok);
    Result expected = RunCall(
        [&](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
          return EstimateFlowBaseline(a, b, u, v, 1.7f, 1.0, c.wt_grad, 12.0, 0.1, 0.1, 0.01, 0.0f,
                                      1, 0, kSteps, 0, -1, 0);
        },
        pair.frame1, pair.frame2);
    for (const double blend : c.blends) {
      for (int step = 0; step < kSteps; ++step) {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RefineFlowStepFromFrames(pair.frame1, pair.frame2, expected.u, expected.v, 1.0,
                                             c.wt_grad, blend, 12.0, 0.1, 0.1, 0.01, 0.0f, 1, 0,
                                             -1));
        testing::internal::GetCapturedStdout();
      }
    }
    EXPECT_TRUE(SameFlow(r, expected));
  }
}

// Weight images of another size are resized to every level with cubic interpolation: on a
// one-level pyramid, 9 x 7 weights give the same flow as the same weights enlarged cubically to
// the frame size beforehand, and another flow than weights enlarged linearly.
TEST(PlainEstimatorsTest, FixedPointResizesWeightsCubically) {
  constexpr int kW = 27, kH = 26;  // one level
  const ShiftedPair pair(kW, kH, 1, 0);
  ImageF data(9, 7, 1), grad(9, 7, 1), smooth(9, 7, 1);
  cv::RNG rng(3);
  rng.fill(data.Mat(), cv::RNG::UNIFORM, 0.2, 2.0);
  rng.fill(grad.Mat(), cv::RNG::UNIFORM, 0.2, 2.0);
  rng.fill(smooth.Mat(), cv::RNG::UNIFORM, 5.0, 20.0);
  const auto enlarged = [&](const ImageF& w, int mode) {
    ImageF out(kW, kH, 1);
    cv::resize(w.Mat(), out.Mat(), out.Mat().size(), 0, 0, mode);
    return out;
  };
  const auto estimate = [&](const ImageF& d, const ImageF& g, const ImageF& s) {
    return RunCall(
        [&](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v) {
          return EstimateFlowFixedPoint(a, b, u, v, 1.7f, d, g, s, 0.1, 0.1, 0.01, 0.0f, 0, 0, 2, 0,
                                        0);
        },
        pair.frame1, pair.frame2);
  };
  const Result small = estimate(data, grad, smooth);
  ASSERT_TRUE(small.ok);
  EXPECT_TRUE(
      SameFlow(small, estimate(enlarged(data, cv::INTER_CUBIC), enlarged(grad, cv::INTER_CUBIC),
                               enlarged(smooth, cv::INTER_CUBIC))));
  EXPECT_FALSE(
      SameFlow(small, estimate(enlarged(data, cv::INTER_LINEAR), enlarged(grad, cv::INTER_LINEAR),
                               enlarged(smooth, cv::INTER_LINEAR))));
}

// Every estimator recovers the motion of the 160 x 120 crop of RubberWhale with the calls of
// SevenEstimators. Measured endpoint errors in the bounds' comments.
TEST(PlainEstimatorsTest, RubberWhaleCrop) {
  ImageB f1, f2;
  f1.Attach(cv::imread(TestDataFile("RubberWhale/frame10.png"), cv::IMREAD_COLOR));
  f2.Attach(cv::imread(TestDataFile("RubberWhale/frame11.png"), cv::IMREAD_COLOR));
  ImageF gu, gv;
  ASSERT_EQ(ReadFlowFileUV(gu, gv, TestDataFile("RubberWhale/flow10.flo")), 0);
  ImageF error_map(gu.Width(), gu.Height(), 1);
  const ImageF zero = FilledImage(gu.Width(), gu.Height(), 0.0f);
  const double zero_epe = AverageEndpointError(zero, zero, gu, gv, error_map);
  std::cout << "zero flow: EPE " << zero_epe << " px\n";
  // Measured (zero flow: 1.432): the fixed-point estimator runs one outer iteration of 50 plain
  // sweeps per level and is far from converged.
  const std::map<std::string, double> bounds = {
      {"EstimateFlowCoarseToFine", 0.11},          // 0.0846
      {"EstimateFlowBaseline", 0.12},              // 0.0921
      {"EstimateFlowFixedPoint", 0.8},             // 0.647
      {"EstimateFlowCoarseToFineAltTerms", 0.12},  // 0.0944
      {"EstimateFlowAdaptiveSmoothness", 0.1},     // 0.0778
      {"EstimateFlowBaselineFinalPass", 0.11},     // 0.0880
      {"EstimateFlowContinuation", 0.12},          // 0.0922
  };
  for (const Estimator& e : SevenEstimators()) {
    SCOPED_TRACE(e.name);
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunCall(e.call, f1, f2);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.ok);
    const double epe = AverageEndpointError(r.u, r.v, gu, gv, error_map);
    std::cout << e.name << ": EPE " << epe << " px, " << seconds << " s\n";
    EXPECT_LT(epe, bounds.at(e.name));
  }
}

// The Durnwell front-end's call on the 160 x 120 crop of Venus, whose motions (up to 6.3 px, three
// planes) are three times RubberWhale's. Measured: endpoint error 0.516 px (zero flow 3.05 px).
TEST(PlainEstimatorsTest, CoarseToFineOnVenus) {
  ImageB f1, f2;
  f1.Attach(cv::imread(TestDataFile("Venus/frame10.png"), cv::IMREAD_COLOR));
  f2.Attach(cv::imread(TestDataFile("Venus/frame11.png"), cv::IMREAD_COLOR));
  ImageF gu, gv;
  ASSERT_EQ(ReadFlowFileUV(gu, gv, TestDataFile("Venus/flow10.flo")), 0);
  const auto start = std::chrono::steady_clock::now();
  const Result r = RunCall(SevenEstimators()[0].call, f1, f2);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.ok);
  ImageF error_map(gu.Width(), gu.Height(), 1);
  const double epe = AverageEndpointError(r.u, r.v, gu, gv, error_map);
  std::cout << "EstimateFlowCoarseToFine on Venus: EPE " << epe << " px, " << seconds << " s\n";
  EXPECT_LT(epe, 0.65);
}

}  // namespace
