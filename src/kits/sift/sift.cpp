#include "kits/sift/sift.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <numeric>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

constexpr int kIntervalsPerOctave = 3;
constexpr double kInitialSigma = 1.6;
constexpr double kEdgeRatio = 10;
// The contrast threshold is a per-octave setting: a candidate extremum is dropped when its
// interpolated |D| (intensities scaled to [0, 1]) is below threshold / intervals, i.e. below
// 0.04 / 3 here. That is the usual convention for this setting (an absolute 0.04 on |D| would be
// stricter than the 0.03 of the published method). cv::SIFT applies its contrastThreshold the
// same way (it rejects |D| * nOctaveLayers < contrastThreshold, and pre-filters samples below
// 0.5 * contrastThreshold / nOctaveLayers), so the setting passes through unchanged. Were an
// absolute threshold t on |D| wanted instead, the parameter would be t * kIntervalsPerOctave.
constexpr double kContrastThreshold = 0.04;

// Positions beyond this many pixels are not drawn (cv::Point needs ints).
constexpr double kDrawLimit = 1e6;

bool SupportedPicture(const cv::Mat& image) {
  return !image.empty() && image.depth() == CV_8U &&
         (image.channels() == 1 || image.channels() == 3 || image.channels() == 4);
}

// Order of the detected features: row, column, scale, orientation, then detection index.
bool FeatureBefore(const SiftFeature& a, int ia, const SiftFeature& b, int ib) {
  if (a.y != b.y) return a.y < b.y;
  if (a.x != b.x) return a.x < b.x;
  if (a.scale != b.scale) return a.scale < b.scale;
  if (a.orientation != b.orientation) return a.orientation < b.orientation;
  return ia < ib;
}

// Reads one whitespace-separated number; false on a damaged or missing value.
template <typename T>
bool ReadNumber(std::istream& in, T& value) {
  in >> value;
  return static_cast<bool>(in);
}

int RefuseKeyFile(const std::string& path, const char* why, SiftFeature** features) {
  std::fprintf(stderr, "import_features: %s: %s\n", path.c_str(), why);
  *features = nullptr;
  return -1;
}

}  // namespace

int SiftDetectFeatures(const cv::Mat& image, SiftFeature** features) {
  *features = nullptr;
  if (!SupportedPicture(image)) {
    std::fprintf(stderr,
                 "SiftDetectFeatures: needs a non-empty 8-bit picture of 1, 3 or 4 "
                 "channels\n");
    return 0;
  }

  // nfeatures 0 keeps every feature. cv::SIFT always doubles the input before the first octave
  // when it detects key points itself.
  cv::Ptr<cv::SIFT> sift =
      cv::SIFT::create(0, kIntervalsPerOctave, kContrastThreshold, kEdgeRatio, kInitialSigma);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  sift->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
  const int n = static_cast<int>(keypoints.size());
  if (n == 0 || descriptors.rows != n || descriptors.cols != kSiftMaxDescriptorLength ||
      descriptors.type() != CV_32F) {
    return 0;
  }

  std::vector<SiftFeature> detected(n);
  for (int i = 0; i < n; ++i) {
    const cv::KeyPoint& kp = keypoints[i];
    SiftFeature& f = detected[i];
    f.x = kp.pt.x;
    f.y = kp.pt.y;
    f.scale = kp.size * 0.5;  // cv::KeyPoint's size is a diameter
    f.orientation = kp.angle * CV_PI / 180.0;
    f.descriptor_length = kSiftMaxDescriptorLength;
    const float* row = descriptors.ptr<float>(i);
    for (int d = 0; d < kSiftMaxDescriptorLength; ++d) f.descriptor[d] = row[d];
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return FeatureBefore(detected[a], a, detected[b], b); });

  auto* array = static_cast<SiftFeature*>(std::calloc(n, sizeof(SiftFeature)));
  if (array == nullptr) throw std::bad_alloc();
  for (int i = 0; i < n; ++i) array[i] = detected[order[i]];
  *features = array;
  return n;
}

double SiftDescriptorDistanceSquared(const SiftFeature& a, const SiftFeature& b) {
  if (a.descriptor_length != b.descriptor_length) return std::numeric_limits<double>::max();
  const int length = std::min(std::max(a.descriptor_length, 0), kSiftMaxDescriptorLength);
  double sum = 0;
  for (int i = 0; i < length; ++i) {
    const double d = a.descriptor[i] - b.descriptor[i];
    sum += d * d;
  }
  return sum;
}

cv::Mat SiftStackImages(const cv::Mat& top, const cv::Mat& bottom) {
  if (!SupportedPicture(top) || !SupportedPicture(bottom)) {
    std::fprintf(stderr, "SiftStackImages: needs 8-bit pictures of 1, 3 or 4 channels\n");
    return cv::Mat();
  }
  cv::Mat lower = bottom;
  if (bottom.channels() != top.channels()) {
    static const int kCodes[5][5] = {
        {},
        {0, -1, 0, cv::COLOR_GRAY2BGR, cv::COLOR_GRAY2BGRA},
        {},
        {0, cv::COLOR_BGR2GRAY, 0, -1, cv::COLOR_BGR2BGRA},
        {0, cv::COLOR_BGRA2GRAY, 0, cv::COLOR_BGRA2BGR, -1},
    };
    cv::cvtColor(bottom, lower, kCodes[bottom.channels()][top.channels()]);
  }
  cv::Mat stacked(top.rows + lower.rows, std::max(top.cols, lower.cols), top.type(),
                  cv::Scalar::all(0));
  top.copyTo(stacked(cv::Rect(0, 0, top.cols, top.rows)));
  lower.copyTo(stacked(cv::Rect(0, top.rows, lower.cols, lower.rows)));
  return stacked;
}

void draw_features(cv::Mat& image, const SiftFeature* features, int n) {
  if (image.empty() || image.depth() != CV_8U || features == nullptr) return;
  const cv::Scalar white = cv::Scalar::all(255);
  const cv::Scalar black = cv::Scalar::all(0);
  for (int i = 0; i < n; ++i) {
    const SiftFeature& f = features[i];
    const double radius = std::max(2.0, 3.0 * f.scale);
    if (!(std::fabs(f.x) < kDrawLimit && std::fabs(f.y) < kDrawLimit && radius < kDrawLimit &&
          std::isfinite(f.orientation))) {
      continue;
    }
    const cv::Point centre(cvRound(f.x), cvRound(f.y));
    const cv::Point tip(cvRound(f.x + radius * std::cos(f.orientation)),
                        cvRound(f.y + radius * std::sin(f.orientation)));
    const int r = cvRound(radius);
    cv::circle(image, centre, r, black, 3, cv::LINE_AA);
    cv::line(image, centre, tip, black, 3, cv::LINE_AA);
    cv::circle(image, centre, r, white, 1, cv::LINE_AA);
    cv::line(image, centre, tip, white, 1, cv::LINE_AA);
  }
}

int import_features(const std::string& path, int type, SiftFeature** features) {
  *features = nullptr;
  if (type != kSiftKeyFileType) return RefuseKeyFile(path, "unknown key-file type", features);
  std::ifstream in(path);
  if (!in) return RefuseKeyFile(path, "could not open", features);

  long long count = 0;
  long long length = 0;
  if (!ReadNumber(in, count) || !ReadNumber(in, length)) {
    return RefuseKeyFile(path, "damaged header", features);
  }
  if (count < 0 || count > kSiftMaxKeyFileFeatures) {
    return RefuseKeyFile(path, "feature count out of range", features);
  }
  if (length < 1 || length > kSiftMaxDescriptorLength) {
    return RefuseKeyFile(path, "descriptor length out of range", features);
  }

  // Grow with what the file really holds, so a large count in a short file costs nothing.
  std::vector<SiftFeature> read;
  for (long long i = 0; i < count; ++i) {
    SiftFeature f;
    if (!ReadNumber(in, f.y) || !ReadNumber(in, f.x) || !ReadNumber(in, f.scale) ||
        !ReadNumber(in, f.orientation)) {
      return RefuseKeyFile(path, "damaged or missing feature", features);
    }
    bool finite = std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.scale) &&
                  std::isfinite(f.orientation);
    f.descriptor_length = static_cast<int>(length);
    for (int d = 0; d < f.descriptor_length; ++d) {
      if (!ReadNumber(in, f.descriptor[d])) {
        return RefuseKeyFile(path, "damaged or missing descriptor value", features);
      }
      finite = finite && std::isfinite(f.descriptor[d]);
    }
    if (!finite) return RefuseKeyFile(path, "value that is not a finite number", features);
    read.push_back(f);
  }

  if (count == 0) return 0;
  auto* array = static_cast<SiftFeature*>(std::calloc(read.size(), sizeof(SiftFeature)));
  if (array == nullptr) return RefuseKeyFile(path, "out of memory", features);
  std::copy(read.begin(), read.end(), array);
  *features = array;
  return static_cast<int>(count);
}
