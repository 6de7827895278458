// Test entry shared by every test executable: debug windows and operator pauses are switched off
// before any test runs, so the suite never touches a display or waits for input; the threads are
// set up as the programs set them up.
#include <gtest/gtest.h>

#include "foundation/interaction.h"
#include "foundation/parallel_rows.h"

int main(int argc, char** argv) {
  SetDebugWindowsEnabled(false);
  SetOperatorPauseEnabled(false);
  KeepCoresForRowLoops();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
