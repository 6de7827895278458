#include "foundation/memory_budget.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <opencv2/core.hpp>
#include <string>

namespace {

TEST(FrameChecksTest, SidesUnderThreePixelsAreRefused) {
  struct Case {
    int width, height;
    bool ok;
  } cases[] = {{3, 3, true},   {584, 388, true}, {1, 1, false}, {2, 2, false},
               {1, 60, false}, {80, 2, false},   {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckFrameSides(c.width, c.height, "frame a.png", "stravelle"), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.ok ? std::string()
                   : "stravelle: frames must be at least 3 x 3 pixels (frame a.png is " +
                         std::to_string(c.width) + "x" + std::to_string(c.height) + ")\n");
  }
}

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
