// Fixtures shared by the estimator tests: a crop of a real pair with ground truth, captured
// console output and frames the estimators refuse.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "foundation/error_measures.h"
#include "foundation/flow_file.h"
#include "foundation/image.h"
#include "foundation/random.h"
#include "kits/patch_match/patch_match.h"
#include "testing/test_data.h"

// A crop of a real frame pair and its ground-truth flow.
struct RealCrop {
  ImageB frame1, frame2;
  ImageF gu, gv;
  bool loaded = false;
};

// The test data's crop `name` (frames 10 and 11, flow10.flo).
inline RealCrop LoadRealCrop(const std::string& name) {
  RealCrop crop;
  const cv::Mat f1 = cv::imread(TestDataFile(name + "/frame10.png"), cv::IMREAD_COLOR);
  const cv::Mat f2 = cv::imread(TestDataFile(name + "/frame11.png"), cv::IMREAD_COLOR);
  if (f1.empty() || f2.empty() ||
      ReadFlowFileUV(crop.gu, crop.gv, TestDataFile(name + "/flow10.flo")) != 0) {
    return crop;
  }
  crop.frame1.Attach(f1);
  crop.frame2.Attach(f2);
  crop.loaded = true;
  return crop;
}

// The 160 x 120 crop of RubberWhale (at (200, 140) in the whole frames) that the accuracy tests
// use.
inline RealCrop RubberWhaleCrop() { return LoadRealCrop("RubberWhale"); }

inline double EndpointError(const ImageF& u, const ImageF& v, const RealCrop& crop) {
  ImageF map(u.Width(), u.Height(), 1);
  return AverageEndpointError(u, v, crop.gu, crop.gv, map);
}

// Runs `call` from the start states of both generators and returns what it printed.
inline std::string CaptureRun(const std::function<void()>& call) {
  SRand15(1);
  PatchMatchResetGeneratorForTesting();
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}
