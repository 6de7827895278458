/*
 * Estimates the memory that flow estimation of a frame needs and compares it with the machine's
 * physical memory, printing the figures in whole megabytes when it does not fit. Physical memory
 * comes from sysconf unless a test sets it. A value of 0 means unknown and lets every check pass.
 */
#include "foundation/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <new>
#include <opencv2/core.hpp>
#include <sstream>

// Computed in double, so a large width times height does not overflow int.
double EstimateMemoryBytes(int width, int height) {
  return kEstimateBaseBytes +
         kEstimateBytesPerPixel * static_cast<double>(width) * static_cast<double>(height);
}

namespace {

// Set once before any thread starts; 0: the machine's own.
std::uint64_t g_physical_for_tests = 0;

constexpr double kMegabyte = 1024.0 * 1024.0;

// `megabytes`, whole, as MegabytesNeeded and MegabytesOfRoom write it.
std::string MegabyteFigure(double megabytes) {
  std::ostringstream text;
  // Below 2^53 every whole double is exact and fits in a long long, so it prints as an integer;
  // larger values print with three significant digits.
  if (megabytes < 9007199254740992.0) {
    text << static_cast<long long>(megabytes);
  } else {
    text << std::setprecision(3) << megabytes;
  }
  return text.str();
}

}  // namespace

void SetPhysicalMemoryForTests(std::uint64_t bytes) { g_physical_for_tests = bytes; }

// Need rounds up and room rounds down, so 1.5 MB needed prints 2 and 1.5 MB of room prints 1;
// negative room prints 0.
std::string MegabytesNeeded(double bytes) { return MegabyteFigure(std::ceil(bytes / kMegabyte)); }

std::string MegabytesOfRoom(double bytes) {
  return MegabyteFigure(std::floor(std::max(0.0, bytes) / kMegabyte));
}

std::uint64_t PhysicalMemoryBytes() {
  if (g_physical_for_tests > 0) return g_physical_for_tests;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

bool CheckEstimateMemory(int width, int height, const char* caller) {
  const std::uint64_t physical = PhysicalMemoryBytes();
  const double needed = EstimateMemoryBytes(width, height);
  if (physical == 0 || needed <= static_cast<double>(physical)) return true;
  std::cerr << caller << ": a " << width << " x " << height << " frame needs about "
            << MegabytesNeeded(needed) << " MB to estimate, more than the "
            << MegabytesOfRoom(static_cast<double>(physical)) << " MB of memory of this machine"
            << std::endl;
  return false;
}

bool CheckFlowOutputMemory(int out_w, int out_h, int frame_w, int frame_h, const char* caller) {
  const double physical = static_cast<double>(PhysicalMemoryBytes());
  const double output =
      kFlowOutputBytesPerPixel * static_cast<double>(out_w) * static_cast<double>(out_h);
  const double estimate = EstimateMemoryBytes(frame_w, frame_h);
  // The output must fit in what the frame estimate leaves. When the estimate is above physical
  // memory, that room is negative and every output fails.
  if (physical <= 0 || output <= physical - estimate) return true;
  std::cerr << caller << ": a " << out_w << " x " << out_h << " flow with its picture needs about "
            << MegabytesNeeded(output) << " MB, more than the "
            << MegabytesOfRoom(physical - estimate) << " MB that the estimate of the " << frame_w
            << " x " << frame_h << " frames leaves of the memory of this machine" << std::endl;
  return false;
}

bool RunCatchingAllocationFailures(const std::function<void()>& work, const std::string& what,
                                   const char* caller) {
  // Only bad_alloc and cv::Exception are caught. An OpenCV StsNoMem reads as out of memory, any
  // other OpenCV error prints its message, and other exceptions propagate.
  try {
    work();
    return true;
  } catch (const std::bad_alloc&) {
    std::cerr << caller << ": out of memory while " << what << std::endl;
  } catch (const cv::Exception& error) {
    if (error.code == cv::Error::StsNoMem) {
      std::cerr << caller << ": out of memory while " << what << std::endl;
    } else {
      std::cerr << caller << ": " << what << " failed: " << error.err << std::endl;
    }
  }
  return false;
}
