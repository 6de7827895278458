/*
 * Checks that the three candidate estimators convert to their harness seam types and that a call
 * through each seam reaches the estimator. Each call is given one input it refuses, and captured
 * standard error is searched for the reason.
 */
#include "experiments/estimator_seams.h"

#include <gtest/gtest.h>

#include "estimator/stored_candidate_estimators.h"
#include "testing/fixtures.h"

namespace {

// The candidate estimators bind to the harnesses' seam types with their positional lists, and a
// call through a seam reaches the estimator: a refused call leaves both outputs empty.
TEST(EstimatorSeamsTest, CandidateEstimatorsBind) {
  const FixedPointFusionEstimator fixed_point_fusion = EstimateFlowFixedPointFusion;
  const StoredCandidateEstimator stored = EstimateFlowWithStoredCandidates;
  const TracedStoredCandidateEstimator traced = EstimateFlowWithStoredCandidatesTraced;

  const ImageB frame = FilledBytes(20, 20, 1, 9);
  const ImageF weight = FilledImage(20, 20, 1.0f);
  ImageF u = FilledImage(20, 20, 0.0f), v = FilledImage(20, 20, 0.0f);
  testing::internal::CaptureStderr();
  // The traced estimator refuses a null prefix, which the stored one below accepts.
  traced(frame, frame, u, v, weight, 1.7f, weight, weight, weight, weight, 0.1, 0.1, 0.01, 0.0f, 1,
         0, 3, 0, 0, 0, 0, 0, 0, 0, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the path prefix is null"),
            std::string::npos);
  EXPECT_TRUE(u.Empty() && v.Empty());

  // With u released, the next call, whose use_input is 1, is expected to refuse and name
  // use_input.
  u.Release();
  testing::internal::CaptureStderr();
  fixed_point_fusion(frame, frame, u, v, 1.7f, weight, weight, weight, weight, 0.1, 0.1, 0.01, 0.0f,
                     1, 0, 3, 0, 1, 0, 0, 0, 0, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("use_input"), std::string::npos);
  testing::internal::CaptureStderr();
  // A null prefix is allowed here (nothing is stored), so the empty fusion weight is what gets
  // refused.
  stored(frame, frame, u, v, 1.7f, weight, weight, weight, ImageF(), 0.1, 0.1, 0.01, 0.0f, 1, 0, 3,
         0, 0, 0, 0, 0, 0, 0, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the fusion weight"), std::string::npos);
  EXPECT_TRUE(u.Empty() && v.Empty());
}

}  // namespace
