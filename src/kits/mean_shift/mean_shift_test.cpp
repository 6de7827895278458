#include "kits/mean_shift/mean_shift.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <map>
#include <opencv2/core.hpp>
#include <set>
#include <vector>

namespace {

// Interleaved RGB bytes of a w x h picture whose pixel (x, y) has the colour of region
// region(x, y) from `colours`, plus uniform noise in [-noise, noise] per channel (fixed seed).
template <typename Region>
std::vector<uint8_t> RegionPicture(int w, int h, const std::vector<cv::Vec3b>& colours,
                                   Region region, int noise, std::vector<int>* truth) {
  cv::RNG rng(7);
  std::vector<uint8_t> rgb(3 * static_cast<size_t>(w) * h);
  if (truth != nullptr) truth->resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int r = region(x, y);
      if (truth != nullptr) (*truth)[y * w + x] = r;
      for (int c = 0; c < 3; ++c) {
        const int value = colours[r][c] + (noise > 0 ? rng.uniform(-noise, noise + 1) : 0);
        rgb[3 * (y * w + x) + c] = cv::saturate_cast<uint8_t>(value);
      }
    }
  }
  return rgb;
}

bool Segment(MeanShiftSegmenter& kit, const std::vector<uint8_t>& rgb, int w, int h,
             int min_region) {
  return kit.SetInputImage(rgb.data(), true, h, w) &&
         kit.FilterImage(7, 6.5f, MeanShiftSpeedUp::kMedium) && kit.FuseRegions(6.5f, min_region);
}

// Labels lie in [0, RegionCount()), every label is used, and they come in the raster order of
// their first pixel.
void ExpectConsecutiveRasterLabels(const MeanShiftSegmenter& kit) {
  const std::vector<int32_t>& labels = kit.Labels();
  ASSERT_EQ(labels.size(), static_cast<size_t>(kit.Width()) * kit.Height());
  int next = 0;
  for (const int32_t label : labels) {
    ASSERT_GE(label, 0);
    ASSERT_LT(label, kit.Width() * kit.Height());
    ASSERT_LE(label, next);
    if (label == next) ++next;
  }
  EXPECT_EQ(next, kit.RegionCount());
}

// Four flat colour areas with noise of +-4 per channel come out as exactly those four regions,
// for either speed-up level.
TEST(MeanShiftTest, FlatRegionsWithNoiseGiveThoseRegions) {
  const int w = 64, h = 48;
  const std::vector<cv::Vec3b> colours = {
      {200, 40, 40}, {40, 160, 60}, {50, 60, 190}, {128, 128, 128}};
  std::vector<int> truth;
  const std::vector<uint8_t> rgb = RegionPicture(
      w, h, colours,
      [](int x, int y) {
        if (y < 20) return x < 30 ? 0 : 1;
        return (x - 10) * (x - 10) + (y - 34) * (y - 34) < 64 ? 3 : 2;
      },
      4, &truth);
  for (const MeanShiftSpeedUp speed_up : {MeanShiftSpeedUp::kNone, MeanShiftSpeedUp::kMedium}) {
    SCOPED_TRACE(static_cast<int>(speed_up));
    MeanShiftSegmenter kit;
    ASSERT_TRUE(kit.SetInputImage(rgb.data(), true, h, w));
    ASSERT_TRUE(kit.FilterImage(7, 6.5f, speed_up));
    ASSERT_TRUE(kit.FuseRegions(6.5f, 20));
    ASSERT_EQ(kit.RegionCount(), 4);
    ExpectConsecutiveRasterLabels(kit);
    std::map<int, int> label_of_region;
    for (size_t p = 0; p < truth.size(); ++p) {
      const auto found = label_of_region.emplace(truth[p], kit.Labels()[p]).first;
      ASSERT_EQ(found->second, kit.Labels()[p]) << "pixel " << p;
    }
    EXPECT_EQ(label_of_region.size(), 4u);
  }
}

// A 3 x 3 blob of its own colour survives a minimum region of 9 pixels and is merged into its
// surroundings at 10; with two surroundings it goes to the one of closer colour.
TEST(MeanShiftTest, SmallRegionIsMergedIntoClosestNeighbour) {
  const int w = 40, h = 30;
  const std::vector<cv::Vec3b> colours = {{30, 30, 200}, {200, 200, 40}, {210, 120, 40}};
  std::vector<int> truth;
  // Left half blue, right half yellow; the blob (orange, closer to yellow) straddles the border.
  const std::vector<uint8_t> rgb = RegionPicture(
      w, h, colours,
      [](int x, int y) {
        if (x >= 19 && x <= 21 && y >= 10 && y <= 12) return 2;
        return x < 20 ? 0 : 1;
      },
      0, &truth);
  MeanShiftSegmenter kit;
  ASSERT_TRUE(Segment(kit, rgb, w, h, 9));
  EXPECT_EQ(kit.RegionCount(), 3);
  ASSERT_TRUE(kit.FuseRegions(6.5f, 10));
  ASSERT_EQ(kit.RegionCount(), 2);
  ExpectConsecutiveRasterLabels(kit);
  EXPECT_EQ(kit.Labels()[11 * w + 19], kit.Labels()[0 * w + 39]);  // the blob joined yellow
  EXPECT_NE(kit.Labels()[0], kit.Labels()[39]);
}

// On a textured picture every region but a lone one has at least min_region pixels, labels are
// consecutive, and the result is the same with one thread as with several.
TEST(MeanShiftTest, TexturedPictureRespectsContractWhateverTheThreads) {
  const int w = 80, h = 60;
  cv::Mat noise(h, w, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  const std::vector<uint8_t> rgb(noise.data, noise.data + noise.total() * 3);
  MeanShiftSegmenter many;
  ASSERT_TRUE(Segment(many, rgb, w, h, 20));
  ExpectConsecutiveRasterLabels(many);
  std::vector<int> sizes(many.RegionCount(), 0);
  for (const int32_t label : many.Labels()) ++sizes[label];
  for (const int size : sizes) EXPECT_GE(size, 20);

  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  MeanShiftSegmenter one;
  const bool ok = Segment(one, rgb, w, h, 20);
  omp_set_num_threads(threads);
  ASSERT_TRUE(ok);
  EXPECT_EQ(one.Labels(), many.Labels());
  EXPECT_EQ(one.Luv(), many.Luv());
}

// Grey input is taken as equal channels: a grey step gives two regions.
TEST(MeanShiftTest, GreyInput) {
  const int w = 20, h = 10;
  std::vector<uint8_t> grey(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) grey[y * w + x] = x < 8 ? 40 : 180;
  }
  MeanShiftSegmenter kit;
  ASSERT_TRUE(kit.SetInputImage(grey.data(), false, h, w));
  EXPECT_NEAR(kit.Luv()[1], 0.0f, 1e-3f);  // no chroma
  ASSERT_TRUE(kit.FilterImage(3, 6.5f, MeanShiftSpeedUp::kNone));
  ASSERT_TRUE(kit.FuseRegions(6.5f, 5));
  EXPECT_EQ(kit.RegionCount(), 2);
  EXPECT_EQ(kit.Labels()[7], 0);
  EXPECT_EQ(kit.Labels()[8], 1);
}

TEST(MeanShiftTest, RefusesBadCalls) {
  const std::vector<uint8_t> rgb(3 * 4 * 4, 100);
  MeanShiftSegmenter kit;
  EXPECT_FALSE(kit.SetInputImage(nullptr, true, 4, 4));
  EXPECT_FALSE(kit.SetInputImage(rgb.data(), true, 0, 4));
  EXPECT_FALSE(kit.FilterImage(7, 6.5f, MeanShiftSpeedUp::kNone));  // no input yet
  ASSERT_TRUE(kit.SetInputImage(rgb.data(), true, 4, 4));
  EXPECT_FALSE(kit.FuseRegions(6.5f, 20));  // not filtered yet
  EXPECT_FALSE(kit.FilterImage(0, 6.5f, MeanShiftSpeedUp::kNone));
  EXPECT_FALSE(kit.FilterImage(7, 0.0f, MeanShiftSpeedUp::kNone));
  ASSERT_TRUE(kit.FilterImage(7, 6.5f, MeanShiftSpeedUp::kNone));
  EXPECT_FALSE(kit.FuseRegions(6.5f, -1));
  ASSERT_TRUE(kit.FuseRegions(6.5f, 20));
  EXPECT_EQ(kit.RegionCount(), 1);
  EXPECT_EQ(kit.Labels(), std::vector<int32_t>(16, 0));
}

}  // namespace
