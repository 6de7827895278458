// Small synthetic pictures shared by the tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/image.h"

// A copy of both components of `field`, sharing nothing with it.
inline FlowField CloneField(const FlowField& field) { return {field.U.Clone(), field.V.Clone()}; }

// The largest magnitude of a picture, and of either component of a flow.
inline double MaxAbs(const ImageF& a) { return cv::norm(a.Mat(), cv::NORM_INF); }
inline double MaxAbs(const FlowField& f) { return std::max(MaxAbs(f.U), MaxAbs(f.V)); }

// 8-bit picture of w x h with `channels` channels holding `value` everywhere.
inline ImageB FilledBytes(int w, int h, int channels, int value) {
  ImageB image(w, h, channels);
  image.Mat().setTo(cv::Scalar::all(value));
  return image;
}

// w x h 8-bit picture with `channels` channels whose sample (x, y, c) is (uint8_t)f(x, y, c).
template <typename F>
ImageB MakeFrame(int w, int h, int channels, F f) {
  ImageB frame(w, h, channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c)
        *frame.PixelPtr(x, y, c) = static_cast<uint8_t>(f(x, y, c));
    }
  }
  return frame;
}

// One-channel float picture from rows of values (all rows of equal length).
inline ImageF FloatImageFromRows(const std::vector<std::vector<float>>& rows) {
  ImageF image(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 1);
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x) image.Mat().at<float>(y, x) = rows[y][x];
  }
  return image;
}

// Uniform random 8-bit noise blurred by a Gaussian of `sigma` (replicated borders): a texture
// with structure at several scales. Fixed `seed`, so a test sees the same picture every run.
inline cv::Mat RandomTextureMat(int w, int h, int channels, uint64_t seed, double sigma = 1.5) {
  cv::Mat noise(h, w, CV_8UC(channels));
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat blurred;
  cv::GaussianBlur(noise, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
  return blurred;
}

inline ImageB RandomTexture(int w, int h, int channels, uint64_t seed, double sigma = 1.5) {
  ImageB image;
  image.Attach(RandomTextureMat(w, h, channels, seed, sigma));
  return image;
}

// A private folder made afresh under the system's temporary folder (named prefix + six random
// characters) and removed with everything in it when the object goes. Created() is false when
// the folder could not be made; tests assert it before use.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool Created() const { return !dir_.empty(); }
  const std::filesystem::path& Dir() const { return dir_; }
  // The path of `name` inside the folder.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// The id of a process that has ended: a child made and waited for here. Its id stays free until
// the system hands out ids again from the start, far more processes later.
inline pid_t EndedProcessId() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Everything that can be read from `fd` now, without waiting (the descriptor is left
// non-blocking): what a pipe, socket or terminal holds, or a file from its offset on.
inline std::string ReadAvailable(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}
