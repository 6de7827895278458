// The coarse-to-fine plan that every estimator shares: Gaussian pyramids of both frames, one flow
// pair per level, the coarser flow propagated to the next level, a level step, and the finest
// flow handed back by sharing. An estimator is a CoarseToFineOptions value plus a LevelStep.
#pragma once

#include <functional>

#include "foundation/image.h"

// The console lines of the plan. Level counters G run from 1 (coarsest) to L.
enum class ProgressStyle {
  kLevelLines,       // "Total Levels: L" line; "Level G/L" line before each step
  kOpenLevelLines,   // "Total Levels: L" line; "Level G/L" before each step, line end after it
  kOpenLevelSpaced,  // "Total Levels: L" line; "Level G/L " before each step, line end after it
  kLevelPrefix,      // "Total Levels: L" line; "Level G/L " before each step, which ends the line
  kDots,             // "Processing " once, "." before each step, no line end at all
  kSilent,           // nothing
};

struct CoarseToFineOptions {
  float ratio = 1.7f;  // pyramid ratio (single precision)
  int min_side = 16;   // minimum level width and height
  ProgressStyle progress = ProgressStyle::kLevelLines;
};

// One level as the driver hands it to the step: the level frames and the level's flow, already
// propagated (zero on the coarsest level). The step refines (u, v) in place.
struct LevelView {
  int counter = 0;      // G, 1 for the coarsest level
  int level_count = 0;  // L
  bool IsFinest() const { return counter == level_count; }
  bool IsCoarsest() const { return counter == 1; }

  ImageB frame1;
  ImageB frame2;
  ImageF u;  // the level flow; the handles the step leaves here become the level's flow
  ImageF v;
};

// Refines one level; false stops the plan (after the step's own message).
using LevelStep = std::function<bool(LevelView& level)>;

// Builds the two pyramids (img1's level count L), runs `step` on every level from the coarsest,
// each starting from the coarser level's flow propagated by PropagateFlow, and makes outU and outV
// share the finest level's pictures. Prints the progress lines of `options.progress`. Returns
// false, leaving outU and outV untouched, when a step fails.
[[nodiscard]] bool RunCoarseToFine(const ImageB& img1, const ImageB& img2,
                                   const CoarseToFineOptions& options, const LevelStep& step,
                                   ImageF& outU, ImageF& outV);

// Resizes the coarser flow (coarse_u, coarse_v) bilinearly into the pictures of (u, v), which keep
// their size, and scales u by width(u) / width(coarse_u) and v by height(v) / height(coarse_v),
// the ratio of the integer sizes taken in double and each product rounded once to float.
void PropagateFlow(const ImageF& coarse_u, const ImageF& coarse_v, ImageF& u, ImageF& v);
