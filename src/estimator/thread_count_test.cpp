// The estimator's result does not depend on the number of threads its kernels run on.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "estimator/fusion_estimator.h"
#include "foundation/parallel_rows.h"
#include "foundation/random.h"
#include "kits/patch_match/patch_match.h"
#include "testing/test_data.h"

namespace {

struct Flow {
  ImageF u, v;
};

// A crop of a real pair, large enough for the kernels to split their grids over threads.
bool LoadCrop(const std::string& name, ImageB* image) {
  const cv::Mat crop = cv::imread(TestDataFile("RubberWhale/" + name), cv::IMREAD_COLOR);
  if (crop.empty()) return false;
  image->Attach(crop);
  return true;
}

// The large-motion preset (window 20) on the pair with `threads` OpenMP threads and fresh row-loop
// limits, from the start states of both generators; the process-wide thread count is restored
// afterwards.
Flow EstimateWithThreads(const ImageB& frame1, const ImageB& frame2, int threads) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  ResetRowLoopLimits();
  SRand15(1);
  PatchMatchResetGeneratorForTesting();
  Flow flow;
  FusionEstimatorOptions options = LargeMotionPreset(8.0f);
  options.range = 20.0f;
  testing::internal::CaptureStdout();
  const bool estimated = EstimateFlowWithFusion(frame1, frame2, options, flow.u, flow.v);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(estimated);
  omp_set_num_threads(saved);
  return flow;
}

bool SameBits(const ImageF& a, const ImageF& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), sizeof(float) * a.Width()) != 0) return false;
  return true;
}

TEST(ThreadCountTest, OneAndFourThreadsGiveTheSameFlowBitForBit) {
  ImageB frame1, frame2;
  ASSERT_TRUE(LoadCrop("frame10.png", &frame1));
  ASSERT_TRUE(LoadCrop("frame11.png", &frame2));
  const Flow one = EstimateWithThreads(frame1, frame2, 1);
  const Flow four = EstimateWithThreads(frame1, frame2, 4);
  ASSERT_FALSE(one.u.Empty());
  EXPECT_TRUE(SameBits(one.u, four.u));
  EXPECT_TRUE(SameBits(one.v, four.v));
}

}  // namespace
