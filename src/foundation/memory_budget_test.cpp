#include "foundation/memory_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <opencv2/core.hpp>
#include <string>

namespace {

TEST(FrameChecksTest, MemoryRefusalComparesTheMeasuredNeedWithPhysicalMemory) {
  ASSERT_GT(PhysicalMemoryBytes(), 0u);
  EXPECT_GT(EstimateMemoryBytes(584, 388), EstimateMemoryBytes(320, 240));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckEstimateMemory(584, 388, "stravelle"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Ten billion pixels need terabytes: refused with the size and both amounts.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckEstimateMemory(100000, 100000, "stravelle"));
  const std::string printed = testing::internal::GetCapturedStderr();
  const long long megabytes = static_cast<long long>(PhysicalMemoryBytes() / (1024 * 1024));
  EXPECT_EQ(printed.rfind("stravelle: a 100000 x 100000 frame needs about ", 0), 0u) << printed;
  EXPECT_NE(printed.find(" MB to estimate, more than the " + std::to_string(megabytes) +
                         " MB of memory of this machine\n"),
            std::string::npos)
      << printed;
}

// A flow made at a size of its own is judged by what a flow and its picture need, beside the
// estimate at the frames' size: a size whose estimate would not fit the machine can still be an
// output, and one beyond the memory is refused with both sizes and amounts.
TEST(FrameChecksTest, OutputMemoryIsJudgedAsAFlowBesideTheEstimate) {
  const double physical = static_cast<double>(PhysicalMemoryBytes());
  ASSERT_GT(physical, 0.0);
  // The side whose estimate just exceeds the machine, and one whose flow alone does.
  const int beyond_estimate =
      static_cast<int>(std::ceil(std::sqrt(physical / kEstimateBytesPerPixel))) + 1;
  const int beyond_output =
      static_cast<int>(std::ceil(std::sqrt(physical / kFlowOutputBytesPerPixel))) + 1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckEstimateMemory(beyond_estimate, beyond_estimate, "EstimateAtSize"));
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckFlowOutputMemory(beyond_estimate, beyond_estimate, 320, 240, "EstimateAtSize"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckFlowOutputMemory(beyond_output, beyond_output, 320, 240, "EstimateAtSize"));
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string side = std::to_string(beyond_output);
  EXPECT_EQ(
      printed.rfind(
          "EstimateAtSize: a " + side + " x " + side + " flow with its picture needs about ", 0),
      0u)
      << printed;
  EXPECT_NE(printed.find(" MB that the estimate of the 320 x 240 frames leaves of the memory of "
                         "this machine\n"),
            std::string::npos)
      << printed;
}

TEST(FrameChecksTest, AllocationFailuresAreCaughtAndReported) {
  struct Case {
    const char* label;
    std::function<void()> work;
    bool ok;
    std::string message;
  } cases[] = {
      {"returns", [] {}, true, ""},
      {"bad_alloc", [] { throw std::bad_alloc(); }, false,
       "stravelle: out of memory while estimating a.png\n"},
      {"OpenCV out of memory",
       [] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "f", "f.cpp", 1); },
       false, "stravelle: out of memory while estimating a.png\n"},
      {"other OpenCV error",
       [] { throw cv::Exception(cv::Error::StsBadArg, "bad size", "f", "f.cpp", 1); }, false,
       "stravelle: estimating a.png failed: bad size\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunCatchingAllocationFailures(c.work, "estimating a.png", "stravelle"), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

}  // namespace
