// Accuracy of the estimator variants on a real crop.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "estimator/estimator_test_support.h"
#include "estimator/fusion_variants_table.h"

namespace {

// Each variant recovers the motion of a 160 x 120 crop of RubberWhale (frames 10 and 11, at
// (200, 140)) with its front-end values. Bounds: the measured error (in the comment) plus a
// margin.
struct AccuracyCase {
  // Looked up by name with Find; an unknown name fails the case there.
  const char* variant;
  // Passed to the variant as its imode and omode arguments.
  int imode, omode;
  // Upper bound on the endpoint error in pixels; the comparison is strict.
  double bound;
};

class RealCropAccuracyTest : public testing::TestWithParam<AccuracyCase> {};

TEST_P(RealCropAccuracyTest, RecoversTheMotion) {
  // Ends this case before any run when the crop did not load.
  const RealCrop crop = RubberWhaleCrop();
  ASSERT_TRUE(crop.loaded);
  const AccuracyCase& c = GetParam();
  ImageF u, v;
  // The timing covers the capture and the run; it is printed, not checked.
  const auto start = std::chrono::steady_clock::now();
  // The console output is captured and dropped. A false return is a non-fatal failure, and the
  // error is still measured afterwards.
  CaptureRun(
      [&] { EXPECT_TRUE(Find(c.variant).run(crop.frame1, crop.frame2, u, v, c.imode, c.omode)); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double epe = EndpointError(u, v, crop);
  std::cout << c.variant << " imode " << c.imode << " omode " << c.omode << ": EPE " << epe
            << " px, " << seconds << " s\n";
  EXPECT_LT(epe, c.bound);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RealCropAccuracyTest,
    testing::Values(AccuracyCase{"EstimateFlowWithFusionFiltered", 1, 1, 0.1},    // 0.0728
                    AccuracyCase{"EstimateFlowFusionExperiment", 1, 1, 0.1},      // 0.0722
                    AccuracyCase{"EstimateFlowWithFusionEx", 1, 1, 0.1},          // 0.0728
                    AccuracyCase{"EstimateFlowMatchSeeded", 3, 1, 0.1},           // 0.0728
                    AccuracyCase{"EstimateFlowFusionWarping", 1, 1, 0.1},         // 0.0742
                    AccuracyCase{"EstimateFlowFusionWarping2", 1, 1, 0.1},        // 0.0740
                    AccuracyCase{"EstimateFlowFusionOcclusionMap", 1, 1, 0.1},    // 0.0737
                    AccuracyCase{"EstimateFlowFusionAdaptiveWeights", 1, 1, 0.1}  // 0.0752
                    ),
    [](const testing::TestParamInfo<AccuracyCase>& info) {
      // Drops the common prefix to form the case name, so EstimateFlowMatchSeeded becomes
      // MatchSeeded. Every variant name must start with EstimateFlow and the results must stay
      // unique.
      return std::string(info.param.variant).substr(std::string("EstimateFlow").size());
    });

}  // namespace
