// What the app's tests that run the built programs share: a prepared folder of frames and a
// result folder, the good command line with placeholders for both, and the setting of a file's
// attributes (immutable, append-only).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testing/fixtures.h"

namespace app_test {

namespace fs = std::filesystem;

// The frames' size.
constexpr int kW = 32, kH = 24;

// One prepared run: `frames` holds the sequence, `out` the default result folder.
struct Workspace {
  fs::path root, frames, out;

  // Colour frame `name` of a textured sequence, moved by (i, 0).
  void Frame(const std::string& name, int i, int w = kW, int h = kH) const {
    const cv::Mat canvas = RandomTextureMat(w + 8, h + 8, 3, 5, 1.5);
    ASSERT_TRUE(cv::imwrite((frames / name).string(), canvas(cv::Rect(4 - i, 4, w, h))));
  }
  // a.png, b.png, c.png.
  void Sequence() const {
    for (int i = 0; i < 3; ++i) Frame(std::string(1, static_cast<char>('a' + i)) + ".png", i);
  }
};

// Placeholders such as "{frames}" and what stands in their place.
using Placeholders = std::vector<std::pair<std::string, std::string>>;

// `text` with every placeholder of `values` replaced.
inline std::string FillIn(std::string text, const Placeholders& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// A good run of stravelle: the frames of `frames`, the defaults, the outputs into `out`.
inline const std::vector<std::string> kGoodArgs = {"{frames}", ".png", "8", "1", "0", "0", "{out}"};

// Sets or clears the attribute `flag` (FS_IMMUTABLE_FL, FS_APPEND_FL) of the file or folder
// `path`; false where the file system or the process's rights do not allow it.
inline bool SetAttribute(const fs::path& path, int flag, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | flag) : (flags & ~flag);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// The folders "frames" and "out", made in `folder`.
inline Workspace FramesAndOut(const TempFolder& folder) {
  const Workspace space{folder.Dir(), folder.Dir() / "frames", folder.Dir() / "out"};
  fs::create_directory(space.frames);
  fs::create_directory(space.out);
  return space;
}

// `args` with "{frames}" and "{out}" replaced.
inline std::vector<std::string> Bind(std::vector<std::string> args, const fs::path& frames,
                                     const fs::path& out) {
  for (std::string& arg : args) {
    if (arg == "{frames}") arg = frames.string();
    if (arg == "{out}") arg = out.string();
  }
  return args;
}

}  // namespace app_test
