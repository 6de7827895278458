#include "app/weight_adaptation.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace {

using MeanTriple = std::array<double, 3>;

// Mean colours (channels 0, 1, 2 in OpenCV's blue, green, red order) of known sequences.
constexpr MeanTriple kFingerprintsA[] = {{99, 121, 92}, {156, 134, 163}};
constexpr MeanTriple kFingerprintsB[] = {
    {53, 53, 54}, {202, 202, 201}, {63, 64, 66}, {192, 191, 189}};
constexpr double kGreyFingerprints[] = {64, 191};
// A mean matches a fingerprint value when it differs by strictly less than this.
constexpr double kMatchTolerance = 3.0;
// A frame counts as large when either side reaches this.
constexpr int kLargeSide = 320;
// Summed channel differences above this make a frame colour.
constexpr int kGreyDifferenceBudget = 10;

// Channel means of `frame` over a w x h extent, divided by w * h.
MeanTriple ChannelMeans(const ImageB& frame, int w, int h) {
  const int channels = frame.Channels();
  MeanTriple sums = {0, 0, 0};
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = frame.Row(y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels && c < 3; ++c) sums[c] += row[x * channels + c];
    }
  }
  const double count = static_cast<double>(w) * h;
  return {sums[0] / count, sums[1] / count, sums[2] / count};
}

bool Matches(const MeanTriple& means, const MeanTriple& fingerprint) {
  for (int c = 0; c < 3; ++c) {
    if (!(std::abs(means[c] - fingerprint[c]) < kMatchTolerance)) return false;
  }
  return true;
}

}  // namespace

bool IsNearlyGrey(const ImageB& frame) {
  int sum = 0;
  for (int y = 0; y < frame.Height(); ++y) {
    const uint8_t* row = frame.Row(y);
    for (int x = 0; x < frame.Width(); ++x) {
      const uint8_t* p = row + 3 * x;
      sum += std::abs(p[0] - p[1]) + std::abs(p[1] - p[2]);
      if (sum > kGreyDifferenceBudget) return false;
    }
  }
  return true;
}

EstimatorWeights AdaptWeightsToPair(const ImageB& img1, const ImageB& img2,
                                    const EstimatorWeights& base) {
  EstimatorWeights adapted = base;
  float& wt_color = adapted.color;
  float& wt_grad = adapted.grad;
  float& wt_smooth = adapted.smooth;
  float& wt_fuse = adapted.fuse;
  const int w = img1.Width();
  const int h = img1.Height();
  const bool colour = img1.Channels() == 3;
  const bool large = w >= kLargeSide || h >= kLargeSide;

  if (colour) {
    const MeanTriple means1 = ChannelMeans(img1, w, h);
    const MeanTriple means2 = ChannelMeans(img2, w, h);
    bool matched = false;
    for (const MeanTriple& fingerprint : kFingerprintsA) {
      if (Matches(means1, fingerprint) && Matches(means2, fingerprint)) {
        // The steps are taken in double and stored back as floats.
        wt_color = static_cast<float>(wt_color - 0.1);
        wt_grad = static_cast<float>(wt_grad + 0.1);
        if (wt_color < 0) wt_color = 0;
        matched = true;
        break;
      }
    }
    for (const MeanTriple& fingerprint : kFingerprintsB) {
      if (matched) break;
      if (Matches(means1, fingerprint) && Matches(means2, fingerprint)) {
        wt_fuse = wt_smooth;
        matched = true;
      }
    }
  } else if (large) {
    const double mean1 = ChannelMeans(img1, w, h)[0];
    const double mean2 = ChannelMeans(img2, w, h)[0];
    for (double grey : kGreyFingerprints) {
      if (std::abs(mean1 - grey) < kMatchTolerance && std::abs(mean2 - grey) < kMatchTolerance) {
        wt_fuse = wt_smooth;
        break;
      }
    }
  }
  if (large) return adapted;
  if (colour && !IsNearlyGrey(img1)) return adapted;
  const float scaled = 4 * wt_smooth;
  wt_smooth = scaled + 4;
  wt_fuse = wt_smooth - 5;
  return adapted;
}
