#include "fusion/feature_match_flow.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "foundation/debug_display.h"
#include "foundation/process.h"
#include "kits/sift/kdtree.h"

namespace {

using FeatureArray = std::unique_ptr<SiftFeature, SiftFeatureFree>;
using NeighbourArray = std::unique_ptr<SiftFeature*, SiftFeatureFree>;

constexpr int kNeighbours = 2;
constexpr int kMaxChecks = 200;
// Squared-distance ratio of the kd-tree matcher: 0.49 = 0.7^2.
constexpr double kKdRatio = 0.49;
// Starting distance and ratio factors of the exhaustive matcher: 36 / 100 = 0.6^2.
constexpr double kBruteForceStart = 1e8;
constexpr double kBruteForceSecondFactor = 36;
constexpr double kBruteForceBestFactor = 100;

// Match lines: magenta in B, G, R order, thin, 8-connected.
cv::Scalar MatchColour() { return cv::Scalar(255, 0, 255, 0); }
// Line ends beyond this are not drawn (cvRound needs values an int can hold).
constexpr double kDrawLimit = 1e6;

constexpr char kPictureName[] = "featimg.pgm";
constexpr char kKeyName[] = "featimg.key";

bool IsFrame(const ImageB& image) {
  return !image.Empty() && image.Depth() == CV_8U && image.Width() > 0 && image.Height() > 0;
}

// Line from the feature in the upper frame to its match in the lower one (y shifted by offset).
void DrawMatchLine(cv::Mat& canvas, const SiftFeature& f, const SiftFeature& m, int offset) {
  const bool drawable = std::fabs(f.x) < kDrawLimit && std::fabs(f.y) < kDrawLimit &&
                        std::fabs(m.x) < kDrawLimit && std::fabs(m.y) < kDrawLimit;
  if (canvas.empty() || !drawable) return;
  cv::line(canvas, cv::Point(cvRound(f.x), cvRound(f.y)),
           cv::Point(cvRound(m.x), cvRound(m.y) + offset), MatchColour(), 1, cv::LINE_8, 0);
}

// Shows the stacked picture in "Matches" for a second (nothing when debug windows are off).
void ShowMatches(const cv::Mat& stacked) {
  if (stacked.empty()) return;
  ImageB picture;
  picture.Attach(stacked);
  DebugWindow window("Matches", 0, 0, 0, stacked.cols, stacked.rows);
  window.Show(picture, 1.0f);
}

bool CoversOneChannelFloat(const ImageF& image, int width, int height) {
  return !image.Empty() && image.Depth() == CV_32F && image.Channels() == 1 &&
         image.Width() >= width && image.Height() >= height;
}

// A private temporary folder, removed with its contents when the object goes.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "stravelle-keys-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;  // created with mode 0700
  }
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  bool Created() const { return !path_.empty(); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

int FailExternal(const char* why, const std::string& detail, SiftFeature** features) {
  std::fprintf(stderr, "DetectFeaturesExternal: %s%s\n", why, detail.c_str());
  *features = nullptr;
  return -1;
}

}  // namespace

void WriteFeatureMatchFlow(const SiftFeature* features1, int count1, int width, int height,
                           float fill, ImageF& su, ImageF& sv) {
  if (width < 0 || height < 0 || !CoversOneChannelFloat(su, width, height) ||
      !CoversOneChannelFloat(sv, width, height)) {
    std::fprintf(stderr, "WriteFeatureMatchFlow: sparse flow pictures smaller than the frame\n");
    return;
  }
  su.Mat().setTo(0.0f);
  sv.Mat().setTo(0.0f);
  su.Mat()(cv::Rect(0, 0, width, height)).setTo(fill);
  sv.Mat()(cv::Rect(0, 0, width, height)).setTo(fill);

  for (int i = 0; i < count1; ++i) {
    const SiftFeature& f = features1[i];
    const SiftFeature* m = f.forward_match;
    if (m == nullptr) continue;
    // The pixel is (int)(x + 0.5), truncated toward zero: anything in (-1, width) lands inside.
    // Other positions (and NaN) are skipped rather than converted.
    const double px = f.x + 0.5;
    const double py = f.y + 0.5;
    if (!(px > -1.0 && px < width && py > -1.0 && py < height)) continue;
    const int x = static_cast<int>(px);
    const int y = static_cast<int>(py);
    su.Row(y)[x] = static_cast<float>(m->x - f.x);
    sv.Row(y)[x] = static_cast<float>(m->y - f.y);
  }
}

int DetectSiftFeatures(const ImageB& image, SiftFeature** features) {
  *features = nullptr;
  if (image.Empty()) return 0;
  // The kit works on a copy of its own, so the frame is never touched.
  const ImageB copy = image.CloneSameDepth();
  return SiftDetectFeatures(copy.Mat(), features);
}

void MatchSiftFeatures(const ImageB& img1, SiftFeature* features1, int count1, const ImageB& img2,
                       SiftFeature* features2, int count2, int show) {
  cv::Mat stacked;
  if (show > 0 && IsFrame(img1) && IsFrame(img2)) stacked = SiftStackImages(img1.Mat(), img2.Mat());
  const int offset = img1.Height();

  const std::unique_ptr<SiftKdTree> tree = SiftKdTreeBuild(features2, count2);
  for (int i = 0; i < count1; ++i) {
    SiftFeature& f = features1[i];
    f.forward_match = nullptr;
    SiftFeature** raw = nullptr;
    const int found = SiftKdTreeBbfKnn(tree.get(), f, kNeighbours, &raw, kMaxChecks);
    const NeighbourArray neighbours(raw);  // freed whatever the number found
    if (found != kNeighbours) continue;
    const double d0 = SiftDescriptorDistanceSquared(f, *raw[0]);
    const double d1 = SiftDescriptorDistanceSquared(f, *raw[1]);
    if (kKdRatio * d1 > d0) {
      f.forward_match = raw[0];
      if (show > 0) DrawMatchLine(stacked, f, *raw[0], offset);
    }
  }
  if (show > 0) ShowMatches(stacked);
}

void ComputeFeatureMatchFlow(const ImageB& img1, const ImageB& img2, ImageF& su, ImageF& sv,
                             float fill, int show) {
  if (!IsFrame(img1) || !IsFrame(img2) || !CoversOneChannelFloat(su, img1.Width(), img1.Height()) ||
      !CoversOneChannelFloat(sv, img1.Width(), img1.Height())) {
    std::fprintf(stderr,
                 "ComputeFeatureMatchFlow: needs two 8-bit frames and sparse flow pictures of at "
                 "least the first frame's size\n");
    return;
  }
  SiftFeature* raw1 = nullptr;
  SiftFeature* raw2 = nullptr;
  const int count1 = DetectSiftFeatures(img1, &raw1);
  const FeatureArray features1(raw1);
  const int count2 = DetectSiftFeatures(img2, &raw2);
  const FeatureArray features2(raw2);

  MatchSiftFeatures(img1, features1.get(), count1, img2, features2.get(), count2, show);
  WriteFeatureMatchFlow(features1.get(), count1, img1.Width(), img1.Height(), fill, su, sv);
}

void ShowFeatureMatches(const ImageB& img1, const SiftFeature* features, int n,
                        const ImageB& img2) {
  if (!IsFrame(img1) || !IsFrame(img2)) return;
  cv::Mat stacked = SiftStackImages(img1.Mat(), img2.Mat());
  for (int i = 0; i < n; ++i) {
    if (features[i].forward_match != nullptr) {
      DrawMatchLine(stacked, features[i], *features[i].forward_match, img1.Height());
    }
  }
  ShowMatches(stacked);
}

void DrawSiftFeatures(const ImageB& image, const SiftFeature* features, int n) {
  if (image.Empty()) return;
  draw_features(image.Mat(), features, n);
}

ImageB ConvertToGray8(const ImageB& image) {
  if (!IsFrame(image) || image.Channels() == 2 || image.Channels() > 4) {
    std::fprintf(stderr, "ConvertToGray8: needs an 8-bit picture of 1, 3 or 4 channels\n");
    return ImageB();
  }
  if (image.Channels() == 1) return image.Clone();
  ImageB grey(image.Width(), image.Height(), 1);
  cv::cvtColor(image.Mat(), grey.Mat(),
               image.Channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
  return grey;
}

bool WritePgmFile(const std::string& path, const ImageB& image) {
  if (!IsFrame(image)) {
    std::fprintf(stderr, "WritePgmFile: no 8-bit picture to write to %s\n", path.c_str());
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "WritePgmFile: could not open %s\n", path.c_str());
    return false;
  }
  const int width = image.Width();
  bool ok = std::fprintf(file, "P5\n%d %d\n255\n", width, image.Height()) > 0;
  for (int y = 0; ok && y < image.Height(); ++y) {
    ok = std::fwrite(image.Row(y), 1, width, file) == static_cast<size_t>(width);
  }
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) std::fprintf(stderr, "WritePgmFile: could not write %s\n", path.c_str());
  return ok;
}

int DetectFeaturesExternal(const ImageB& image, SiftFeature** features,
                           const std::string& program) {
  *features = nullptr;
  const ImageB grey = ConvertToGray8(image);
  if (grey.Empty()) return FailExternal("no grey picture to detect in", "", features);

  const PrivateFolder folder;
  if (!folder.Created()) return FailExternal("could not create a temporary folder", "", features);
  const std::string picture_path = folder.File(kPictureName);
  const std::string key_path = folder.File(kKeyName);
  if (!WritePgmFile(picture_path, grey)) {
    return FailExternal("could not write the picture for ", program, features);
  }

  ProcessRedirect redirect;
  redirect.stdin_path = picture_path;
  redirect.stdout_path = key_path;
  const ProcessStatus status = RunProgram(program, {}, redirect);
  if (!status.started) return FailExternal("could not run ", program, features);
  if (!status.Succeeded()) {
    const std::string detail =
        program + (status.exited ? " exited with status " + std::to_string(status.exit_code)
                                 : " ended by signal " + std::to_string(status.signal));
    return FailExternal("", detail, features);
  }
  return import_features(key_path, kSiftKeyFileType, features);
}

double DescriptorDistanceSquared(const SiftFeature& f, const SiftFeature& g) {
  const int length = std::min(std::max(f.descriptor_length, 0), kSiftMaxDescriptorLength);
  double sum = 0;
  for (int i = 0; i < length; ++i) {
    const double d = f.descriptor[i] - g.descriptor[i];
    sum += d * d;
  }
  return sum;
}

SiftFeature* FindBestMatchByRatio(const SiftFeature& f, SiftFeature* features, int n) {
  double best = kBruteForceStart;
  double second = kBruteForceStart;
  SiftFeature* best_feature = nullptr;
  for (int i = 0; i < n; ++i) {
    const double d = DescriptorDistanceSquared(f, features[i]);
    if (d < best) {
      second = best;
      best = d;
      best_feature = &features[i];
    } else if (d < second) {
      second = d;
    }
  }
  return kBruteForceSecondFactor * second > kBruteForceBestFactor * best ? best_feature : nullptr;
}

void MatchFeaturesBruteForce(const ImageB* display, int offset, SiftFeature* features1, int count1,
                             SiftFeature* features2, int count2) {
  cv::Mat canvas;
  if (display != nullptr && !display->Empty()) canvas = display->Mat();
  for (int i = 0; i < count1; ++i) {
    SiftFeature* match = FindBestMatchByRatio(features1[i], features2, count2);
    if (match == nullptr) continue;
    features1[i].forward_match = match;
    DrawMatchLine(canvas, features1[i], *match, offset);
  }
}
