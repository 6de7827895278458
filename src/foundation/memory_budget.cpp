#include "foundation/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <new>
#include <opencv2/core.hpp>

double EstimateMemoryBytes(int width, int height) {
  return kEstimateBaseBytes +
         kEstimateBytesPerPixel * static_cast<double>(width) * static_cast<double>(height);
}

std::uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

bool CheckEstimateMemory(int width, int height, const char* caller) {
  const std::uint64_t physical = PhysicalMemoryBytes();
  const double needed = EstimateMemoryBytes(width, height);
  if (physical == 0 || needed <= static_cast<double>(physical)) return true;
  constexpr double kMegabyte = 1024.0 * 1024.0;
  std::cerr << caller << ": a " << width << " x " << height << " frame needs about "
            << static_cast<long long>(std::ceil(needed / kMegabyte))
            << " MB to estimate, more than the "
            << static_cast<long long>(static_cast<double>(physical) / kMegabyte)
            << " MB of memory of this machine" << std::endl;
  return false;
}

bool CheckFlowOutputMemory(int out_w, int out_h, int frame_w, int frame_h, const char* caller) {
  const double physical = static_cast<double>(PhysicalMemoryBytes());
  const double output =
      kFlowOutputBytesPerPixel * static_cast<double>(out_w) * static_cast<double>(out_h);
  const double estimate = EstimateMemoryBytes(frame_w, frame_h);
  if (physical <= 0 || output <= physical - estimate) return true;
  const auto megabytes = [](double bytes) {
    return static_cast<long long>(std::ceil(bytes / (1024.0 * 1024.0)));
  };
  std::cerr << caller << ": a " << out_w << " x " << out_h << " flow with its picture needs about "
            << megabytes(output) << " MB, more than the "
            << megabytes(std::max(0.0, physical - estimate)) << " MB that the estimate of the "
            << frame_w << " x " << frame_h << " frames leaves of the memory of this machine"
            << std::endl;
  return false;
}

bool RunCatchingAllocationFailures(const std::function<void()>& work, const std::string& what,
                                   const char* caller) {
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
