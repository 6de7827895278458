/*
 * Runs each size through CheckFrameSides and compares the captured standard error with the exact
 * message, which must be empty for every accepted size.
 */
#include "foundation/frame_sides.h"

#include <gtest/gtest.h>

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
    // Capture starts before the call, so a case such as 80x2, failing on height only, must print
    // exactly one line ending in "(frame a.png is 80x2)".
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckFrameSides(c.width, c.height, "frame a.png", "stravelle"), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.ok ? std::string()
                   : "stravelle: frames must be at least 3 x 3 pixels (frame a.png is " +
                         std::to_string(c.width) + "x" + std::to_string(c.height) + ")\n");
  }
}

}  // namespace
