/*
 * Checks that both frame sides reach kMinFrameSide and, when one falls short, reports it on
 * standard error with the caller's name and the actual size.
 */
#include "foundation/frame_sides.h"

#include <iostream>

std::string FrameSidesProblem(int width, int height) {
  // One short side is enough to fail: 80 x 2 fails on its height alone, and 0 or negative sides
  // fail too.
  if (width >= kMinFrameSide && height >= kMinFrameSide) return std::string();
  return "frames must be at least " + std::to_string(kMinFrameSide) + " x " +
         std::to_string(kMinFrameSide) + " pixels";
}

bool CheckFrameSides(int width, int height, const std::string& what, const char* caller) {
  const std::string problem = FrameSidesProblem(width, height);
  if (problem.empty()) return true;
  std::cerr << caller << ": " << problem << " (" << what << " is " << width << "x" << height << ")"
            << std::endl;
  return false;
}
