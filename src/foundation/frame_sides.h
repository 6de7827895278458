// The smallest frame the estimator takes, as every program and harness checks it before any work.
#pragma once

#include <string>

// The smallest side of a frame the estimator can take (its five-point derivatives reach two
// pixels to each side).
constexpr int kMinFrameSide = 3;

// "" when both sides are at least kMinFrameSide, else "frames must be at least 3 x 3 pixels".
std::string FrameSidesProblem(int width, int height);

// True when both sides are at least kMinFrameSide. Otherwise prints
// "<caller>: frames must be at least 3 x 3 pixels (<what> is <w>x<h>)" and returns false.
[[nodiscard]] bool CheckFrameSides(int width, int height, const std::string& what,
                                   const char* caller);
