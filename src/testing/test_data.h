// Where tests find the real frame pairs with ground truth, and small synthetic fixtures.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef STRAVELLE_DATA_DIR
#define STRAVELLE_DATA_DIR "../shared/data"
#endif

// Folder of the shared data sets (`middlebury/...`, `yosemite`), or "" when it is absent.
inline std::string TestDataDir() {
  const std::string dir = STRAVELLE_DATA_DIR;
  return std::filesystem::is_directory(dir) ? dir : std::string();
}

// Skips the current test with a message when the shared data folder is absent.
#define SKIP_WITHOUT_TEST_DATA()                                                       \
  do {                                                                                 \
    if (TestDataDir().empty()) GTEST_SKIP() << "data folder absent: " STRAVELLE_DATA_DIR; \
  } while (0)
