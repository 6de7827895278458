/*
 * Builds the feature-match tools that sit beside the main flow: a picture of two stacked frames
 * with a line per matched feature, grey conversion and grey-map writing, an external key-point
 * route and an exhaustive ratio-test matcher. DetectFeaturesExternal chains the pieces in order:
 * ConvertToGray8, a PrivateFolder, WritePgmFile, RunProgram with redirected standard streams, then
 * import_features on the key file before the folder is removed. FindBestMatchByRatio rests on
 * DescriptorDistanceSquared, and MatchFeaturesBruteForce runs it for every feature of the first
 * array. Matches are kept as forward_match pointers into the second array, so that array must
 * outlive any use of them.
 */
#include "fusion/feature_match_variants.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "foundation/process.h"
#include "fusion/feature_match_internal.h"
#include "fusion/feature_match_steps.h"

namespace {

using fusion_internal::DrawMatchLine;
using fusion_internal::IsFrame;
using fusion_internal::ShowMatches;

// Starting distance and ratio factors of the exhaustive matcher: 36 / 100 = 0.6^2.
constexpr double kBruteForceStart = 1e8;
// A worked case: best 30 and second 100 give 3600 > 3000, so the match is kept; best 40 gives 3600
// < 4000, so it is dropped. With a single candidate at 50, second stays at the start value and the
// match is kept; with no candidates 3.6e9 > 1e10 fails and the result is null.
constexpr double kBruteForceSecondFactor = 36;
constexpr double kBruteForceBestFactor = 100;

// Fixed names are enough because every call gets its own new folder.
constexpr char kPictureName[] = "featimg.pgm";
constexpr char kKeyName[] = "featimg.key";

// A private temporary folder, removed with its contents when the object goes.
class PrivateFolder {
 public:
  // Falls back to /tmp when the system temp path cannot be found. mkdtemp replaces the X's inside
  // the string's own buffer; on failure path_ stays empty and Created() reports false.
  PrivateFolder() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "stravelle-keys-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;  // created with mode 0700
  }
  // Errors go into error_code, so the destructor never throws and a folder that cannot be removed
  // is left in place.
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  // Copying is deleted so that no two objects ever remove the same folder.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  bool Created() const { return !path_.empty(); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Prints the prefix and detail together, nulls *features and returns -1, so a caller can hand the
// result straight back.
int FailExternal(const char* why, const std::string& detail, SiftFeature** features) {
  std::fprintf(stderr, "DetectFeaturesExternal: %s%s\n", why, detail.c_str());
  *features = nullptr;
  return -1;
}

}  // namespace

ImageB StackFeatureMatches(const ImageB& img1, const SiftFeature* features, int n,
                           const ImageB& img2) {
  ImageB picture;
  // An empty handle is returned before any stacking when either frame is not an 8-bit picture.
  if (!IsFrame(img1) || !IsFrame(img2)) return picture;
  cv::Mat stacked = SiftStackImages(img1.Mat(), img2.Mat());
  for (int i = 0; i < n; ++i) {
    if (features[i].forward_match != nullptr) {
      // The offset of img1's height moves the match's end point into the lower frame.
      DrawMatchLine(stacked, features[i], *features[i].forward_match, img1.Height());
    }
  }
  picture.Attach(stacked);
  return picture;
}

void ShowFeatureMatches(const ImageB& img1, const SiftFeature* features, int n,
                        const ImageB& img2) {
  const ImageB stacked = StackFeatureMatches(img1, features, n, img2);
  if (!stacked.Empty()) ShowMatches(stacked.Mat());
}

void DrawSiftFeatures(const ImageB& image, const SiftFeature* features, int n) {
  if (image.Empty()) return;
  draw_features(image.Mat(), features, n);
}

ImageB ConvertToGray8(const ImageB& image) {
  // Accepts only non-empty 8-bit pictures of 1, 3 or 4 channels.
  if (!IsFrame(image) || image.Channels() == 2 || image.Channels() > 4) {
    std::fprintf(stderr, "ConvertToGray8: needs an 8-bit picture of 1, 3 or 4 channels\n");
    return ImageB();
  }
  // One channel is cloned, so the result never shares pixels with the caller's picture.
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
  // Writing stops at the first short row. fclose stands on the left of && so that it runs even
  // after a failed write, and a failing close also makes the result false.
  bool ok = std::fprintf(file, "P5\n%d %d\n255\n", width, image.Height()) > 0;
  for (int y = 0; ok && y < image.Height(); ++y) {
    // Only `width` bytes of each row are written, so any padding at the end of a row never reaches
    // the file.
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

  // The folder lives until the function returns, so the key file still exists when import_features
  // reads it; the folder is removed afterwards.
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
  // The message gives the exit status for a normal exit and the signal number otherwise.
  if (!status.Succeeded()) {
    const std::string detail =
        program + (status.exited ? " exited with status " + std::to_string(status.exit_code)
                                 : " ended by signal " + std::to_string(status.signal));
    return FailExternal("", detail, features);
  }
  return import_features(key_path, kSiftKeyFileType, features);
}

double DescriptorDistanceSquared(const SiftFeature& f, const SiftFeature& g) {
  // The length comes from f alone and is clamped to [0, kSiftMaxDescriptorLength]; g's descriptor
  // is read at the same indices.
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
    // Strict < sends a tie with the best into the else branch. For example, two candidates both at
    // 25 leave best 25 and second 25, and 900 > 2500 fails, so no match is kept.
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
  // Assigning a cv::Mat shares its pixel buffer, so lines drawn on canvas land in *display.
  if (display != nullptr && !display->Empty()) canvas = display->Mat();
  for (int i = 0; i < count1; ++i) {
    SiftFeature* match = FindBestMatchByRatio(features1[i], features2, count2);
    // A feature without a match keeps whatever forward_match it already had.
    if (match == nullptr) continue;
    features1[i].forward_match = match;
    DrawMatchLine(canvas, features1[i], *match, offset);
  }
}
