#include "fusion/feature_match_flow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fusion/feature_match_steps.h"
#include "fusion/feature_match_variants.h"

namespace {

using FeatureArray = std::unique_ptr<SiftFeature, SiftFeatureFree>;

// A random texture blurred a little; `first` and `second` show it with the content of the
// second moved by (du, dv) pixels.
void ShiftedPair(int w, int h, int du, int dv, ImageB& first, ImageB& second) {
  const int margin = 20;
  cv::Mat noise(h + 2 * margin, w + 2 * margin, CV_8UC1);
  cv::RNG rng(4242);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat base;
  cv::GaussianBlur(noise, base, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
  // second(x + du, y + dv) = first(x, y)
  first.Attach(base(cv::Rect(margin, margin, w, h)).clone());
  second.Attach(base(cv::Rect(margin - du, margin - dv, w, h)).clone());
}

// The sparse flow of a frame pair moved by (7, -4) is (7, -4) at nearly every matched pixel and
// the fill value elsewhere.
TEST(ComputeFeatureMatchFlow, RecoversAShiftAtMatchedPixels) {
  ImageB first, second;
  ShiftedPair(160, 120, 7, -4, first, second);
  const float fill = 10000;
  ImageF su(160, 120), sv(160, 120);
  ComputeFeatureMatchFlow(first, second, su, sv, fill, 1);  // show 1: windows are off in tests
  int matched = 0, right = 0;
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 160; ++x) {
      const float u = su.Mat().at<float>(y, x);
      const float v = sv.Mat().at<float>(y, x);
      if (u == fill && v == fill) continue;
      ++matched;
      if (std::fabs(u - 7) < 0.25f && std::fabs(v + 4) < 0.25f) ++right;
    }
  }
  EXPECT_GE(matched, 20);
  EXPECT_GE(right, matched * 9 / 10) << right << " of " << matched;

  // Frames without texture give no features: the fill value everywhere, zero beyond the frame.
  ImageB flat(40, 30, 1);
  flat.Mat().setTo(77);
  ImageF wide_u(43, 30), wide_v(43, 30);
  wide_u.Mat().setTo(-1);
  ComputeFeatureMatchFlow(flat, flat, wide_u, wide_v, 5, 0);
  EXPECT_EQ(cv::countNonZero(wide_u.Mat()(cv::Rect(0, 0, 40, 30)) != 5), 0);
  EXPECT_EQ(cv::countNonZero(wide_u.Mat()(cv::Rect(40, 0, 3, 30))), 0);
  EXPECT_EQ(cv::countNonZero(wide_v.Mat()(cv::Rect(0, 0, 40, 30)) != 5), 0);

  // Sparse pictures smaller than the frame are refused untouched.
  ImageF small(20, 30);
  small.Mat().setTo(3);
  ComputeFeatureMatchFlow(flat, flat, small, wide_v, 5, 0);
  EXPECT_EQ(cv::countNonZero(small.Mat() != 3), 0);
}

SiftFeature At(double x, double y, SiftFeature* match) {
  SiftFeature f;
  f.x = x;
  f.y = y;
  f.forward_match = match;
  return f;
}

// Writing the sparse flow: (int)(x + 0.5) with truncation toward zero, later features winning,
// unmatched features and positions outside the frame skipped.
TEST(WriteFeatureMatchFlow, WritesMatchedPixelsAndSkipsPositionsOutsideTheFrame) {
  SiftFeature target = At(20.0, 15.0, nullptr);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<SiftFeature> features = {
      At(10.5, 12.49, &target),  // pixel (11, 12)
      At(-0.7, 3, &target),      // (int)(-0.2) = 0: pixel (0, 3)
      At(4, 4, nullptr),         // unmatched
      At(15.5, 2, &target),      // x + 0.5 = 16: outside a 16-wide frame
      At(5, -1.6, &target),      // y + 0.5 = -1.1: outside
      At(nan, 5, &target),      At(1e300, 5, &target),
      At(5, -1e300, &target),   At(2.2, 7.9, &target),  // pixel (2, 8) ...
      At(1.6, 8.3, &target),                            // ... written again by this later feature
  };
  ImageF su(18, 13), sv(18, 13);
  WriteFeatureMatchFlow(features.data(), static_cast<int>(features.size()), 16, 13, -7, su, sv);
  const cv::Mat u = su.Mat(), v = sv.Mat();
  EXPECT_FLOAT_EQ(u.at<float>(12, 11), static_cast<float>(20.0 - 10.5));
  EXPECT_FLOAT_EQ(v.at<float>(12, 11), static_cast<float>(15.0 - 12.49));
  EXPECT_FLOAT_EQ(u.at<float>(3, 0), 20.7f);
  EXPECT_FLOAT_EQ(u.at<float>(8, 2), 18.4f);
  EXPECT_FLOAT_EQ(v.at<float>(8, 2), 6.7f);
  EXPECT_EQ(u.at<float>(4, 4), -7);
  EXPECT_EQ(cv::countNonZero(u(cv::Rect(0, 0, 16, 13)) != -7), 3);
  EXPECT_EQ(cv::countNonZero(u(cv::Rect(16, 0, 2, 13))), 0);  // beyond the frame: zero
}

// The kd-tree matcher's ratio test on squared distances: 0.49 * d1 > d0, strictly.
TEST(MatchSiftFeatures, AcceptsOnlyAClearlyNearestNeighbour) {
  ASSERT_EQ(0.49 * 100.0, 49.0);  // the boundary case below is exact
  struct Case {
    const char* name;
    std::vector<std::vector<double>> second;  // descriptors of the second frame
    int expected;                             // index of the match, -1 for none
  };
  const Case cases[] = {
      {"d0 = 0.49 d1 exactly", {{50, 50}, {7, 0}, {0, 10}}, -1},
      {"d0 just below", {{50, 50}, {6.9, 0}, {0, 10}}, 1},
      {"equal distances", {{0, 10}, {10, 0}, {50, 50}}, -1},
      {"exact duplicate", {{3, 4}, {0, 0}, {50, 50}}, 1},
      {"single feature", {{0, 0}}, -1},
      {"no features", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SiftFeature> second(c.second.size());
    for (size_t i = 0; i < second.size(); ++i) {
      second[i].descriptor_length = 2;
      second[i].descriptor[0] = c.second[i][0];
      second[i].descriptor[1] = c.second[i][1];
    }
    SiftFeature query;
    query.descriptor_length = 2;
    SiftFeature stale;
    query.forward_match = &stale;  // cleared first
    MatchSiftFeatures(ImageB(), &query, 1, ImageB(), second.data(), static_cast<int>(second.size()),
                      0);
    EXPECT_EQ(query.forward_match, c.expected < 0 ? nullptr : &second[c.expected]);
  }
}

TEST(FindBestMatchByRatio, RatioTestTiesAndStartingDistance) {
  struct Case {
    const char* name;
    std::vector<double> distances;  // squared distance of each candidate (first component)
    int expected;
  };
  const Case cases[] = {
      {"36 second = 100 best: rejected", {100, 36}, -1},
      {"best 35: accepted", {100, 35}, 1},
      {"two at the smallest distance", {9, 9, 400}, -1},
      {"a lone candidate against the start 1e8", {1e6}, 0},
      {"a lone candidate too far", {0.5e8}, -1},
      {"none", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SiftFeature> candidates(c.distances.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      candidates[i].descriptor_length = 1;
      candidates[i].descriptor[0] = std::sqrt(c.distances[i]);
    }
    SiftFeature f;
    f.descriptor_length = 1;
    SiftFeature* found =
        FindBestMatchByRatio(f, candidates.data(), static_cast<int>(candidates.size()));
    EXPECT_EQ(found, c.expected < 0 ? nullptr : &candidates[c.expected]);
  }

  // The distance runs over the first feature's descriptor length.
  SiftFeature a, b;
  a.descriptor_length = 2;
  b.descriptor_length = 3;
  a.descriptor[0] = 1;
  b.descriptor[1] = 2;
  b.descriptor[2] = 100;
  EXPECT_EQ(DescriptorDistanceSquared(a, b), 5);
}

TEST(MatchFeaturesBruteForce, SetsFoundMatchesKeepsOthersAndDraws) {
  std::vector<SiftFeature> second(3);
  for (int i = 0; i < 3; ++i) {
    second[i].descriptor_length = 1;
    second[i].descriptor[0] = 100.0 * i;
    second[i].x = 10 + i;
    second[i].y = 2;
  }
  std::vector<SiftFeature> first(2);
  first[0].descriptor_length = first[1].descriptor_length = 1;
  first[0].descriptor[0] = 101;  // clearly nearest to second[1]
  first[0].x = 3;
  first[0].y = 1;
  first[1].descriptor[0] = 50;  // halfway: no match, keeps its old one
  first[1].forward_match = &second[2];
  ImageB display(20, 12, 3);
  MatchFeaturesBruteForce(&display, 6, first.data(), 2, second.data(), 3);
  EXPECT_EQ(first[0].forward_match, &second[1]);
  EXPECT_EQ(first[1].forward_match, &second[2]);
  EXPECT_EQ(display.Mat().at<cv::Vec3b>(8, 11), cv::Vec3b(255, 0, 255));  // line end, y + 6
  EXPECT_EQ(display.Mat().at<cv::Vec3b>(1, 3), cv::Vec3b(255, 0, 255));
  MatchFeaturesBruteForce(nullptr, 0, first.data(), 2, second.data(), 3);  // no display
}

// The match picture: the first frame above the second, a magenta line from every matched
// feature to its match (y shifted by the first frame's height), nothing for unmatched ones.
// Showing it with debug windows off (as in every test) draws and shows nothing else.
TEST(StackFeatureMatches, StacksTheFramesAndDrawsEveryForwardMatch) {
  ImageB top(20, 10, 3), bottom(16, 12, 3);
  top.Mat().setTo(cv::Scalar(10, 20, 30));
  bottom.Mat().setTo(cv::Scalar(40, 50, 60));
  std::vector<SiftFeature> second(1);
  second[0].x = 11;
  second[0].y = 2;
  std::vector<SiftFeature> first(2);
  first[0].x = 3;
  first[0].y = 1;
  first[0].forward_match = &second[0];
  first[1].x = 15;  // unmatched
  first[1].y = 5;

  const ImageB stacked = StackFeatureMatches(top, first.data(), 2, bottom);
  ASSERT_EQ(stacked.Width(), 20);
  ASSERT_EQ(stacked.Height(), 22);
  const cv::Vec3b magenta(255, 0, 255);
  cv::Mat marked;
  cv::inRange(stacked.Mat(), magenta, magenta, marked);
  std::vector<cv::Point> line;
  cv::findNonZero(marked, line);
  ASSERT_FALSE(line.empty());
  for (const cv::Point& p : line) {  // one 8-connected line from (3, 1) to (11, 12)
    EXPECT_GE(p.x, 3);
    EXPECT_LE(p.x, 11);
  }
  EXPECT_EQ(line.size(), 12u);
  EXPECT_EQ(stacked.Mat().at<cv::Vec3b>(1, 3), magenta);
  EXPECT_EQ(stacked.Mat().at<cv::Vec3b>(12, 11), magenta);
  EXPECT_EQ(stacked.Mat().at<cv::Vec3b>(5, 15), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(stacked.Mat().at<cv::Vec3b>(21, 0), cv::Vec3b(40, 50, 60));
  EXPECT_EQ(stacked.Mat().at<cv::Vec3b>(21, 19), cv::Vec3b(0, 0, 0));  // beyond the second frame

  EXPECT_TRUE(StackFeatureMatches(ImageB(), first.data(), 2, bottom).Empty());
  const ImageB top_before = top.Clone();
  ShowFeatureMatches(top, first.data(), 2, bottom);
  EXPECT_EQ(cv::norm(top.Mat(), top_before.Mat(), cv::NORM_INF), 0.0);  // the frames are only read
}

// The features are drawn into the picture itself (every sharer sees them), each as a circle of
// radius 3 * scale around its position with a radius along its orientation; the rest stays.
TEST(DrawSiftFeatures, DrawsEachFeatureIntoThePicture) {
  ImageB image(40, 40, 3);
  image.Mat().setTo(cv::Scalar::all(100));
  const ImageB sharer = image;
  std::vector<SiftFeature> features(1);
  features[0].x = 20;
  features[0].y = 20;
  features[0].scale = 2;  // radius 6
  features[0].orientation = 0;
  DrawSiftFeatures(image, features.data(), 1);
  // Anti-aliased white over a black outline: light on the radius, changes only around the circle.
  EXPECT_GT(sharer.Mat().at<cv::Vec3b>(20, 23)[0], 200);
  cv::Mat changed;
  cv::inRange(sharer.Mat(), cv::Scalar::all(100), cv::Scalar::all(100), changed);
  cv::bitwise_not(changed, changed);
  const cv::Rect drawn = cv::boundingRect(changed);
  EXPECT_GE(drawn.x, 20 - 6 - 4);
  EXPECT_LE(drawn.x + drawn.width, 20 + 6 + 5);
  EXPECT_GE(drawn.y, 20 - 6 - 4);
  EXPECT_LE(drawn.y + drawn.height, 20 + 6 + 5);
  EXPECT_GT(drawn.area(), 12 * 12);  // the whole circle, not a dot

  DrawSiftFeatures(ImageB(), features.data(), 1);  // no picture: nothing to draw
}

TEST(ConvertToGray8, CopiesGreyAndConvertsColour) {
  ImageB grey(5, 4, 1);
  grey.Mat().setTo(33);
  const ImageB copy = ConvertToGray8(grey);
  ASSERT_EQ(copy.Channels(), 1);
  EXPECT_FALSE(copy.SharesWith(grey));
  EXPECT_EQ(copy.Mat().at<uint8_t>(3, 4), 33);

  ImageB colour(5, 4, 3);
  colour.Mat().setTo(cv::Scalar(0, 0, 255));  // red in B, G, R
  const ImageB converted = ConvertToGray8(colour);
  ASSERT_EQ(converted.Channels(), 1);
  EXPECT_EQ(converted.Mat().at<uint8_t>(0, 0), 76);
  EXPECT_TRUE(ConvertToGray8(ImageB()).Empty());
}

class ExternalRouteTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "keyrouteXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A stand-in key-point program: keeps a copy of its standard input and the name of the file
  // behind it, prints `key_text` and exits with `status`.
  std::string Program(const std::string& key_text, int status) {
    const std::string key_path = folder_ + "/answer.key";
    std::ofstream(key_path) << key_text;
    const std::string path = folder_ + "/detector";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "readlink /proc/$$/fd/0 > '" << folder_ << "/input_name'\n"
                        << "cat > '" << folder_ << "/input.pgm'\n"
                        << "cat '" << key_path << "'\n"
                        << "exit " << status << "\n";
    chmod(path.c_str(), 0700);
    return path;
  }

  std::string Read(const std::string& name) {
    std::ifstream in(folder_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  int Detect(const ImageB& image, const std::string& program, FeatureArray& features) {
    SiftFeature* raw = nullptr;
    const int n = DetectFeaturesExternal(image, &raw, program);
    features.reset(raw);
    return n;
  }

  std::string folder_;
};

TEST_F(ExternalRouteTest, RunsTheProgramOnAPrivateGreyPictureAndReadsItsKeys) {
  ImageB colour(4, 3, 3);
  colour.Mat().setTo(cv::Scalar(0, 0, 255));
  const std::string program = Program("1 2\n7.5 3.25 2 0.5\n9 8\n", 0);
  FeatureArray features;
  ASSERT_EQ(Detect(colour, program, features), 1);
  EXPECT_EQ(features.get()[0].x, 3.25);
  EXPECT_EQ(features.get()[0].y, 7.5);
  EXPECT_EQ(features.get()[0].descriptor[1], 8);

  // The program read the grey picture through its standard input ...
  EXPECT_EQ(Read("input.pgm"), "P5\n4 3\n255\n" + std::string(12, static_cast<char>(76)));
  // ... from a file of a private folder, which is gone afterwards; nothing in the working folder.
  std::string input_name = Read("input_name");
  while (!input_name.empty() && input_name.back() == '\n') input_name.pop_back();
  const std::filesystem::path input_path(input_name);
  EXPECT_EQ(input_path.filename(), "featimg.pgm");
  EXPECT_NE(input_path.parent_path(), std::filesystem::current_path());
  EXPECT_FALSE(std::filesystem::exists(input_path.parent_path()));
  EXPECT_FALSE(std::filesystem::exists("featimg.pgm"));
  EXPECT_FALSE(std::filesystem::exists("featimg.key"));
}

TEST_F(ExternalRouteTest, FailuresGiveMinusOneAndNoArray) {
  ImageB grey(4, 3, 1);
  FeatureArray features;
  EXPECT_EQ(Detect(grey, Program("1 2\n1 2 3 4\n5 6\n", 3), features), -1);  // exit status 3
  EXPECT_EQ(features, nullptr);
  EXPECT_EQ(Detect(grey, Program("1 200\n1 2 3 4\n5 6\n", 0), features), -1);  // damaged keys
  EXPECT_EQ(Detect(grey, Program("3 2\n1 2 3 4\n5 6\n", 0), features), -1);    // short file
  EXPECT_EQ(Detect(grey, folder_ + "/no-such-program", features), -1);
  EXPECT_EQ(Detect(ImageB(), Program("0 2\n", 0), features), -1);  // no picture
  EXPECT_EQ(features, nullptr);
}

TEST_F(ExternalRouteTest, PgmWriterReportsFilesItCannotCreate) {
  ImageB grey(3, 2, 1);
  grey.Mat().at<uint8_t>(1, 2) = 200;
  ASSERT_TRUE(WritePgmFile(folder_ + "/out.pgm", grey));
  EXPECT_EQ(Read("out.pgm"), std::string("P5\n3 2\n255\n\0\0\0\0\0\xc8", 17));
  EXPECT_FALSE(WritePgmFile(folder_ + "/missing/out.pgm", grey));
  EXPECT_FALSE(WritePgmFile(folder_ + "/empty.pgm", ImageB()));
}

}  // namespace
