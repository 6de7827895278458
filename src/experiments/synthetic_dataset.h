// A tiny dataset on disk for the harness tests: an image root and a ground-truth root, each
// with one folder per sequence, frames of 64 x 48 showing a smooth random texture moved by a
// whole-pixel shift per frame, and the exact flow of every pair as ".flo" ground truth.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "experiments/harness_conventions.h"
#include "foundation/flow_file.h"
#include "foundation/image.h"
#include "testing/fixtures.h"

constexpr int kSyntheticWidth = 64;
constexpr int kSyntheticHeight = 48;

struct SyntheticSequence {
  SyntheticSequence(std::string name_, int dx_ = 2, int dy_ = 1, int frames_ = 3,
                    int gt_flows_ = -1, std::string gt_name_ = "", bool gt_folder_ = true)
      : name(std::move(name_)),
        dx(dx_),
        dy(dy_),
        frames(frames_),
        gt_flows(gt_flows_),
        gt_name(std::move(gt_name_)),
        gt_folder(gt_folder_) {}

  std::string name;
  int dx, dy;           // motion of every pair, in pixels
  int frames;           // "frame0.png", "frame1.png", ...
  int gt_flows;         // ground-truth files "flow0.flo", ...; -1: one per pair
  std::string gt_name;  // name of the ground-truth folder; empty: `name`
  bool gt_folder;       // false: no ground-truth folder at all
};

// (u, v) as a ".flo" file; true when written.
inline bool WriteTestFlow(const ImageF& u, const ImageF& v, const std::string& path) {
  ImageF flow;
  cv::Mat merged;
  cv::merge(std::vector<cv::Mat>{u.Mat(), v.Mat()}, merged);
  flow.Attach(merged);
  return WriteFlowFile(flow, path);
}

// A w x h ".flo" file holding (u, v) at every pixel.
inline bool WriteConstantFlow(int w, int h, float u, float v, const std::string& path) {
  return WriteTestFlow(FilledImage(w, h, u), FilledImage(w, h, v), path);
}

// Stored combination flows of a w x h pair in `folder` that agree everywhere (the backward flow
// cancels the forward one): u = -u_far on row 20 to u_far on row h - 21 (the rows a motion range
// reads), v = 0; `constant` gives u = u_far on every row. The averaged flow's motion range is then
// u = -u_far .. u_far (u_far .. u_far), v = 0 .. 0. True when both files were written.
inline bool WriteAgreeingRowFlows(const std::string& folder, int w, int h, float u_far,
                                  bool constant) {
  ImageF forward(w, h), backward(w, h);
  for (int y = 0; y < h; ++y) {
    const float t = std::min(1.0f, std::max(0.0f, (y - 20.0f) / (h - 41.0f)));
    const float u = constant ? u_far : -u_far + 2.0f * u_far * t;
    forward.Mat().row(y).setTo(u);
    backward.Mat().row(y).setTo(-u);
  }
  const ImageF zero(w, h);
  return WriteTestFlow(forward, zero, folder + "/[combine_left]flow_frm0.flo") &&
         WriteTestFlow(backward, zero, folder + "/[combine_right]flow_frm0.flo");
}

class SyntheticDataset {
 public:
  explicit SyntheticDataset(const std::vector<SyntheticSequence>& sequences) {
    if (!folder_.Created()) return;
    namespace fs = std::filesystem;
    fs::create_directory(ImageRoot());
    fs::create_directory(GtRoot());
    unsigned seed = 11;
    for (const SyntheticSequence& s : sequences) {
      const std::string folder = SequenceFolder(s.name);
      fs::create_directory(folder);
      // Frame i shows the canvas moved by i * (dx, dy): content at (x, y) of frame i is at
      // (x + dx, y + dy) in frame i + 1.
      const int margin = std::max(0, s.frames - 1) * (std::abs(s.dx) + std::abs(s.dy));
      const cv::Mat canvas = RandomTextureMat(kSyntheticWidth + 2 * margin,
                                              kSyntheticHeight + 2 * margin, 3, seed++, 2.0);
      for (int i = 0; i < s.frames; ++i) {
        const cv::Rect window(margin - i * s.dx, margin - i * s.dy, kSyntheticWidth,
                              kSyntheticHeight);
        if (!cv::imwrite(folder + "/frame" + std::to_string(i) + ".png", canvas(window))) return;
      }
      if (!s.gt_folder) continue;
      const std::string gt_folder = GtRoot() + "/" + (s.gt_name.empty() ? s.name : s.gt_name);
      fs::create_directory(gt_folder);
      const int flows = s.gt_flows < 0 ? s.frames - 1 : s.gt_flows;
      for (int k = 0; k < flows; ++k) {
        if (!WriteConstantFlow(kSyntheticWidth, kSyntheticHeight, static_cast<float>(s.dx),
                               static_cast<float>(s.dy),
                               gt_folder + "/flow" + std::to_string(k) + ".flo")) {
          return;
        }
      }
    }
    created_ = true;
  }

  // True when every folder and file was written.
  bool Created() const { return created_; }
  std::string ImageRoot() const { return folder_.Path("images"); }
  std::string GtRoot() const { return folder_.Path("gt"); }
  std::string SequenceFolder(const std::string& name) const { return ImageRoot() + "/" + name; }

 private:
  TempFolder folder_{"stravelle_dataset_"};
  bool created_ = false;
};

// A whole-pixel translation estimate: the shift in [-4, 4]^2 with the least squared difference
// over the interior. Enough to find the synthetic dataset's motion exactly.
inline FlowField EstimateWholePixelShift(const ImageB& frame1, const ImageB& frame2) {
  const int w = frame1.Width(), h = frame1.Height();
  double best = std::numeric_limits<double>::max();
  int best_dx = 0, best_dy = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      double ssd = 0.0;
      for (int y = 4; y < h - 4; ++y) {
        for (int x = 4; x < w - 4; ++x) {
          for (int c = 0; c < 3; ++c) {
            const double d = frame1.PixelAt(x, y, c) - frame2.PixelAt(x + dx, y + dy, c);
            ssd += d * d;
          }
        }
      }
      if (ssd < best) {
        best = ssd;
        best_dx = dx;
        best_dy = dy;
      }
    }
  }
  return {FilledImage(w, h, static_cast<float>(best_dx)),
          FilledImage(w, h, static_cast<float>(best_dy))};
}

struct WalkOutput {
  std::string out, err;
  bool done = false;  // what RunDatasetHarness returned
};

// RunDatasetHarness over the dataset with standard output and standard error captured.
inline WalkOutput CaptureWalk(const SyntheticDataset& data, const DatasetHarness& harness) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  WalkOutput output;
  output.done = RunDatasetHarness(data.ImageRoot(), data.GtRoot(), harness);
  output.err = testing::internal::GetCapturedStderr();
  output.out = testing::internal::GetCapturedStdout();
  return output;
}

// The whole content of a text file ("" when it cannot be read).
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names of the regular files of a folder.
inline std::set<std::string> FileNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  }
  return names;
}

// Makes `folder` the current folder for the life of the object (tools that write "./" files).
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

 private:
  std::filesystem::path previous_;
};
