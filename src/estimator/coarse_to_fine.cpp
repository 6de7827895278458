/*
 * Runs the shared coarse-to-fine plan. Both frames go into Gaussian pyramids, and one flow pair
 * per level is allocated at the first pyramid's level sizes. The level step runs from the coarsest
 * level to the finest, and each level starts from the coarser result, resized and rescaled by
 * PropagateFlow. The print helpers are called in a fixed order: the opening once, then a start
 * line before each step and an end after it, so the open styles keep the step's output on the
 * level's line.
 */
#include "estimator/coarse_to_fine.h"

#include <iostream>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/pyramid.h"

namespace {

// The pyramid's fifth argument, accepted and not read.
constexpr int kPyramidUnused = 3;

// Multiplies every sample by `factor` in double and rounds each product once to float (a factor
// handed to convertTo would be rounded to float first).
void ScaleInPlace(ImageF& image, double factor) {
  for (int y = 0; y < image.Height(); ++y) {
    float* row = image.Row(y);
    // Each row holds Width * Channels interleaved samples, so every channel of a multichannel
    // picture is scaled.
    const int samples = image.Width() * image.Channels();
    for (int x = 0; x < samples; ++x) row[x] = static_cast<float>(row[x] * factor);
  }
}

void PrintOpening(ProgressStyle style, int levels) {
  switch (style) {
    case ProgressStyle::kLevelLines:
    case ProgressStyle::kOpenLevelLines:
    case ProgressStyle::kOpenLevelSpaced:
    case ProgressStyle::kLevelPrefix:
      std::cout << "Total Levels: " << levels << std::endl;
      break;
    case ProgressStyle::kDots:
      std::cout << "Processing ";
      break;
    case ProgressStyle::kSilent:
      break;
  }
}

void PrintLevelStart(ProgressStyle style, int counter, int levels) {
  switch (style) {
    case ProgressStyle::kLevelLines:
      std::cout << "Level " << counter << "/" << levels << std::endl;
      break;
    case ProgressStyle::kOpenLevelLines:
      std::cout << "Level " << counter << "/" << levels;
      break;
    case ProgressStyle::kOpenLevelSpaced:
    case ProgressStyle::kLevelPrefix:
      std::cout << "Level " << counter << "/" << levels << " ";
      break;
    case ProgressStyle::kDots:
      std::cout << ".";
      break;
    case ProgressStyle::kSilent:
      break;
  }
}

// Only the open styles end the line here; kLevelPrefix leaves the line to whatever the step
// prints.
void PrintLevelEnd(ProgressStyle style) {
  if (style == ProgressStyle::kOpenLevelLines || style == ProgressStyle::kOpenLevelSpaced) {
    std::cout << std::endl;
  }
}

}  // namespace

void PropagateFlow(const ImageF& coarse_u, const ImageF& coarse_v, ImageF& u, ImageF& v) {
  cv::resize(coarse_u.Mat(), u.Mat(), u.Mat().size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(coarse_v.Mat(), v.Mat(), v.Mat().size(), 0, 0, cv::INTER_LINEAR);
  // With a 27 x 20 coarse flow and a 47 x 35 level, u is scaled by 47 / 27 and v by 35 / 20 =
  // 1.75.
  ScaleInPlace(u, static_cast<double>(u.Width()) / coarse_u.Width());
  ScaleInPlace(v, static_cast<double>(v.Height()) / coarse_v.Height());
}

bool RunCoarseToFine(const ImageB& img1, const ImageB& img2, const CoarseToFineOptions& options,
                     const LevelStep& step, ImageF& outU, ImageF& outV) {
  const ImagePyramid pyramid1(img1, options.ratio, options.min_side, options.min_side,
                              kPyramidUnused);
  const ImagePyramid pyramid2(img2, options.ratio, options.min_side, options.min_side,
                              kPyramidUnused);
  // The level count comes from the first pyramid alone, and both pyramids are indexed by the same
  // h.
  const int levels = pyramid1.LevelCount;
  std::vector<FlowField> flows(levels);
  for (int h = 0; h < levels; ++h) {
    const ImageB level = pyramid1.Level(h);
    flows[h] = {ImageF(level.Width(), level.Height(), 1), ImageF(level.Width(), level.Height(), 1)};
  }
  PrintOpening(options.progress, levels);

  // g counts steps from the coarsest level, while h indexes the pyramid with 0 as the finest. With
  // three levels, g = 1, 2, 3 visits h = 2, 1, 0.
  for (int g = 1; g <= levels; ++g) {
    const int h = levels - g;
    LevelView level;
    level.counter = g;
    level.level_count = levels;
    level.frame1 = pyramid1.Level(h);
    level.frame2 = pyramid2.Level(h);
    level.u = flows[h].U;
    level.v = flows[h].V;
    if (g == 1) {
      level.u.Mat().setTo(0);
      level.v.Mat().setTo(0);
    } else {
      // flows[h + 1] is the coarser level, already stored after its own step.
      PropagateFlow(flows[h + 1].U, flows[h + 1].V, level.u, level.v);
    }
    PrintLevelStart(options.progress, g, levels);
    // Returning here leaves outU and outV untouched, since they are only assigned after the last
    // level.
    if (!step(level)) return false;
    // Filters and fusion may re-point the step's handles to new pictures.
    flows[h] = {level.u, level.v};
    PrintLevelEnd(options.progress);
  }
  outU = flows[0].U;
  outV = flows[0].V;
  return true;
}
