#include "variational/linearisation_variants.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "variational/linearisation_internal.h"

namespace {

using variational_internal::CheckFlow;
using variational_internal::CheckMotionSlots;
using variational_internal::SlotOf;

// Largest side accepted from a debug map header (sanity bound before the length check).
constexpr int32_t kMaxDebugMapSide = 1 << 16;

// Reads `count` float32 values after the 8-byte header of an open file whose total length is
// `file_size`; false when the file is shorter than that.
bool ReadMapValues(std::FILE* file, std::uintmax_t file_size, int64_t count,
                   std::vector<float>& values) {
  const std::uintmax_t needed = 8u + static_cast<std::uintmax_t>(count) * sizeof(float);
  if (file_size < needed) return false;
  values.resize(static_cast<size_t>(count));
  return std::fread(values.data(), sizeof(float), values.size(), file) == values.size();
}

}  // namespace

bool AttenuateBorderDataTerms(DataTermRecord& record, const ImageF& u, const ImageF& v) {
  const char* caller = "AttenuateBorderDataTerms";
  if (!CheckFlow(u, v, caller)) return false;
  const int w = u.Width(), h = u.Height(), n = record.ChannelCount;
  if (n < 0 || n > 3) {
    std::cerr << caller << ": channel count " << n << " outside 0..3" << std::endl;
    return false;
  }
  if (!CheckMotionSlots(record, n, false, w, h, caller)) return false;

  // The band: 20 columns on the left, 19 on the right, 20 rows at the top, 19 at the bottom.
  constexpr int kBand = 20;
  const int slot_count = 6 * n;
  float* rows[18];
  for (int y = 0; y < h; ++y) {
    const float* pu = u.Row(y);
    const float* pv = v.Row(y);
    for (int k = 0; k < n; ++k) {
      for (int e = kJ11; e <= kJ33; ++e) rows[6 * k + e] = record.Slot[SlotOf(k, e)].Row(y);
    }
    const bool band_row = y < kBand || y > h - kBand;
    for (int x = 0; x < w; ++x) {
      if (!band_row && x >= kBand && x <= w - kBand) continue;
      const float m = std::sqrt(pu[x] * pu[x] + pv[x] * pv[x]);
      const double g = 1.0 / (1.0 + std::exp(3.0 * (m - 0.5)));
      const float f = static_cast<float>(g * g);
      for (int s = 0; s < slot_count; ++s) rows[s][x] *= f;
    }
  }
  return true;
}

bool ReadDebugWeightMap(const std::string& folder, ImageF& out) {
  const char* caller = "ReadDebugWeightMap";
  if (out.Empty() || out.Depth() != CV_32F || out.Channels() != 1) {
    std::cerr << caller << ": the output must be a sized one-channel float picture" << std::endl;
    return false;
  }
  const std::string path = folder + "/" + "[Weight][Venus].bin";
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
  std::FILE* file = ec ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::cerr << caller << ": cannot open \"" << path << "\"" << std::endl;
    return false;
  }
  int32_t rows = 0, cols = 0;
  std::vector<float> values;
  bool ok = std::fread(&rows, sizeof(rows), 1, file) == 1 &&
            std::fread(&cols, sizeof(cols), 1, file) == 1;
  if (ok && (rows < 1 || cols < 1 || rows > kMaxDebugMapSide || cols > kMaxDebugMapSide)) {
    std::cerr << caller << ": implausible map size " << cols << "x" << rows << " in \"" << path
              << "\"" << std::endl;
    std::fclose(file);
    return false;
  }
  ok = ok && ReadMapValues(file, file_size, static_cast<int64_t>(rows) * cols, values);
  std::fclose(file);
  if (!ok) {
    std::cerr << caller << ": \"" << path << "\" is shorter than its header says" << std::endl;
    return false;
  }
  // Column order: value (row, col) at col * rows + row.
  cv::Mat map(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y) {
    float* dst = map.ptr<float>(y);
    for (int x = 0; x < cols; ++x) dst[x] = values[static_cast<size_t>(x) * rows + y];
  }
  cv::resize(map, out.Mat(), out.Mat().size(), 0, 0, cv::INTER_AREA);
  return true;
}

int ReadDebugVarianceMap(const std::string& folder, const ImageB& img, ImageF& out) {
  const char* caller = "ReadDebugVarianceMap";
  const int w = img.Width(), h = img.Height();
  if (w < 1 || h < 1 || out.Empty() || out.Depth() != CV_32F || out.Channels() != 1 ||
      out.Width() < w || out.Height() < h) {
    std::cerr << caller << ": needs a picture and a one-channel float output at least as large"
              << std::endl;
    return -1;
  }
  const std::string path =
      folder + "/" + std::to_string(w) + "/" + "VarianceDime" + std::to_string(w) + ".bin";
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
  std::FILE* file = ec ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::cerr << caller << ": cannot open \"" << path << "\"" << std::endl;
    return -1;
  }
  int32_t rows = 0, cols = 0;
  if (std::fread(&rows, sizeof(rows), 1, file) != 1 ||
      std::fread(&cols, sizeof(cols), 1, file) != 1) {
    std::cerr << caller << ": \"" << path << "\" has no complete header" << std::endl;
    std::fclose(file);
    return -1;
  }
  if (rows != h || cols != w) {
    std::cout << "Error Read File!!" << std::endl;
    std::fclose(file);
    return -1;
  }
  std::vector<float> values;
  if (!ReadMapValues(file, file_size, static_cast<int64_t>(w) * h, values)) {
    std::cerr << caller << ": \"" << path << "\" is shorter than its header says" << std::endl;
    std::fclose(file);
    return -1;
  }
  for (int y = 0; y < h; ++y) {
    float* dst = out.Row(y);
    for (int x = 0; x < w; ++x) dst[x] = values[static_cast<size_t>(x) * h + y];
  }
  return std::fclose(file);
}
