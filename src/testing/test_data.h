// Where tests find the real frame pairs with ground truth kept in the repository
// (src/testing/data).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef STRAVELLE_DATA_DIR
#error "STRAVELLE_DATA_DIR must name the test data folder (set by the top-level CMakeLists.txt)"
#endif

// Path of `name` (e.g. "RubberWhale/frame10.png") in the test data folder. A missing file fails
// the current test with a message naming it: the data is part of the repository, so its absence
// is a fault, never a reason to skip.
inline std::string TestDataFile(const std::string& name) {
  const std::string path = std::string(STRAVELLE_DATA_DIR) + "/" + name;
  if (!std::filesystem::is_regular_file(path)) ADD_FAILURE() << "test data file missing: " << path;
  return path;
}
