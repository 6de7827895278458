#include "estimator/stored_candidate_estimators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error_measures.h"
#include "foundation/flow_file.h"
#include "foundation/random.h"
#include "testing/fixtures.h"
#include "testing/test_data.h"

namespace fs = std::filesystem;

namespace {

// A 160 x 120 crop of a real pair with its ground truth (four pyramid levels at ratio 1.7).
struct RealCrop {
  ImageB frame1, frame2;
  ImageF gu, gv;
  bool loaded = false;

  RealCrop() {
    frame1 = ImageB(TestDataFile("RubberWhale/frame10.png"), kAsStored);
    frame2 = ImageB(TestDataFile("RubberWhale/frame11.png"), kAsStored);
    loaded = !frame1.Empty() && !frame2.Empty() &&
             ReadFlowFileUV(gu, gv, TestDataFile("RubberWhale/flow10.flo")) == 0;
  }
};

// The weight images of the extended-estimator run: brightness 0.5, gradient 0.5 / sqrt(2),
// smoothness 12, fusion 2.
struct Weights {
  ImageF data, grad, smooth, fuse;
  Weights(int w, int h)
      : data(FilledImage(w, h, 0.5f)),
        grad(FilledImage(w, h, 0.35355338f)),
        smooth(FilledImage(w, h, 12.0f)),
        fuse(FilledImage(w, h, 2.0f)) {}
};

bool AllFinite(const ImageF& image) { return cv::checkRange(image.Mat()); }

bool SameValues(const ImageF& a, const ImageF& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         cv::countNonZero(a.Mat() != b.Mat()) == 0;
}

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Lines of the fixed-point refinement: 50 dots and a line end each.
int DotLines(const std::string& text) { return Count(text, std::string(50, '.') + "\n"); }

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stored candidate files ("[svdml]flow*.flo") of a folder, by name, with their bytes.
std::map<std::string, std::string> StoredFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find("[svdml]flow") != std::string::npos && entry.path().extension() == ".flo") {
      files[name] = FileBytes(entry.path().string());
    }
  }
  return files;
}

struct Output {
  ImageF u, v;
  std::string out, err;
};

// Runs `call` on (u, v) from the generator's start state, capturing both streams.
Output Capture(const std::function<void(ImageF&, ImageF&)>& call, ImageF u = {}, ImageF v = {}) {
  SRand15(1);
  Output o{u, v, "", ""};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  call(o.u, o.v);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// The real crop, the weights of its size and a fresh folder for the files of a test.
class RealCropTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crop.loaded);
    ASSERT_TRUE(folder.Created());
  }
  const RealCrop crop;
  const Weights weights{160, 120};
  TempFolder folder{"stored_estimators_"};
};

// The harness call of each estimator (weights, epsilons 0.1, 0.1, 0.01, ani 1, count 3, mode 0,
// use_input 0, default window, out_flag 0); `prefix` for the stored-candidate ones.
void FixedPointFusion(const RealCrop& c, const Weights& w, ImageF& u, ImageF& v) {
  EstimateFlowFixedPointFusion(c.frame1, c.frame2, u, v, 1.7f, w.data, w.grad, w.smooth, w.fuse,
                               0.1, 0.1, 0.01, 0.0f, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0);
}
void Stored(const RealCrop& c, const Weights& w, const char* prefix, int use_input, ImageF& u,
            ImageF& v, int count = 3) {
  EstimateFlowWithStoredCandidates(c.frame1, c.frame2, u, v, 1.7f, w.data, w.grad, w.smooth, w.fuse,
                                   0.1, 0.1, 0.01, 0.0f, 1, 0, count, 0, use_input, 0, 0, 0, 0, 0,
                                   prefix);
}
// The traced estimator with the zero mask of its harness and one refinement step per stage: with
// a prefix it refines every candidate of every level on its own, which three steps make slow.
void Traced(const RealCrop& c, const Weights& w, const char* prefix, ImageF& u, ImageF& v) {
  const ImageF mask(c.frame1.Width(), c.frame1.Height(), 1);
  EstimateFlowWithStoredCandidatesTraced(c.frame1, c.frame2, u, v, mask, 1.7f, w.data, w.grad,
                                         w.smooth, w.fuse, 0.1, 0.1, 0.01, 0.0f, 1, 0, 1, 0, 0, 0,
                                         0, 0, 0, 0, prefix);
}
void Filtered(const RealCrop& c, const Weights& w, ImageF& u, ImageF& v) {
  EstimateFlowPatchMatchFiltered(c.frame1, c.frame2, u, v, 1.7f, w.data, w.grad, w.smooth, w.fuse,
                                 0.1, 0.1, 0.01, 0.0f, 1, 0, 4, 0, 0);
}

// Every estimator gives a finite flow of the crop's size within its bound of the ground truth on
// average (the zero flow is 1.43 px off; measured errors in the bounds' comments); each prints
// its own level marks.
TEST_F(RealCropTest, EachEstimator) {
  const std::string prefix = folder.Path("");
  ImageF errors(160, 120, 1);
  const ImageF zero(160, 120, 1);
  const double zero_epe = AverageEndpointError(zero, zero, crop.gu, crop.gv, errors);
  const std::map<std::string, double> bounds = {
      {"EstimateFlowFixedPointFusion", 0.25},           // 0.187
      {"EstimateFlowWithStoredCandidates", 0.3},        // 0.240
      {"EstimateFlowWithStoredCandidatesTraced", 0.4},  // 0.313, one refinement step per stage
      {"EstimateFlowPatchMatchFiltered", 0.3},          // 0.245
  };

  struct Case {
    const char* name;
    std::function<void(ImageF&, ImageF&)> call;
    std::vector<std::pair<std::string, int>> marks;  // console piece, expected count
  };
  const Case cases[] = {
      {"EstimateFlowFixedPointFusion",
       [&](ImageF& u, ImageF& v) { FixedPointFusion(crop, weights, u, v); },
       {{"Total Levels: 4\n", 1},
        {"Level 4/4 ", 1},
        {"discrete optimization (", 4},
        {"continuous optimization\n", 4},
        {"###", 0}}},
      {"EstimateFlowWithStoredCandidates",
       [&](ImageF& u, ImageF& v) { Stored(crop, weights, nullptr, 0, u, v); },
       {{"Level 1/4 ", 1}, {"### ", 4}, {"discrete optimization", 0}}},
      {"EstimateFlowWithStoredCandidatesTraced",
       [&](ImageF& u, ImageF& v) { Traced(crop, weights, prefix.c_str(), u, v); },
       {{"Level 2/4 ", 1}, {"### ", 4}}},
      {"EstimateFlowPatchMatchFiltered",
       [&](ImageF& u, ImageF& v) { Filtered(crop, weights, u, v); },
       {{"Level 3/4\n", 1}, {"        c. opt. ", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Output o = Capture(c.call, FilledImage(4, 4, 7.0f), FilledImage(4, 4, 7.0f));
    ASSERT_EQ(o.u.Width(), 160);
    ASSERT_EQ(o.u.Height(), 120);
    ASSERT_EQ(o.v.Width(), 160);
    EXPECT_TRUE(AllFinite(o.u) && AllFinite(o.v));
    const double epe = AverageEndpointError(o.u, o.v, crop.gu, crop.gv, errors);
    std::printf("%s: endpoint error %.4f px (zero flow %.4f px)\n", c.name, epe, zero_epe);
    EXPECT_LT(epe, bounds.at(c.name));
    for (const auto& [piece, count] : c.marks) EXPECT_EQ(Count(o.out, piece), count) << piece;
  }

  // The traced estimator dumped every level's starting and fused flow, with colour pictures.
  for (int g = 1; g <= 4; ++g) {
    for (const std::string stem : {"[level]flow", "[result]flow"}) {
      const std::string path = folder.Path(stem + std::to_string(g));
      EXPECT_TRUE(fs::exists(path + ".flo")) << path;
      EXPECT_TRUE(fs::exists(path + ".ppm")) << path;
    }
  }
}

// The stored candidates: a first run refines and writes them; a second run reads them back
// (no candidate refinement) and gives the same flow; files that are short, of another size or
// not flow files at all are refined and written again, never trusted. One refinement step per
// stage keeps the test short.
TEST_F(RealCropTest, CandidateCache) {
  const std::string prefix = folder.Path("pair_");
  const auto run = [&](ImageF& u, ImageF& v) { Stored(crop, weights, prefix.c_str(), 0, u, v, 1); };

  const Output first = Capture(run);
  ASSERT_FALSE(first.u.Empty());
  // Every candidate is a cache miss on a fresh folder: expected, so nothing on standard error.
  EXPECT_EQ(first.err, "");
  const std::map<std::string, std::string> stored = StoredFiles(folder.Dir());
  // Zero translation on every level but the coarsest, at least.
  ASSERT_GE(stored.size(), 3u);
  for (const std::string stem : {"pair_[svdml]flow0_0_0", "pair_[svdml]flow0_0_2"}) {
    EXPECT_EQ(stored.count(stem + ".flo"), 1u) << stem;
    EXPECT_TRUE(fs::exists(folder.Path(stem + ".ppm"))) << stem;
  }
  EXPECT_EQ(stored.count("pair_[svdml]flow0_0_3.flo"), 0u);  // coarsest level: zero dropped
  const int candidate_lines = Count(first.out, "ucands:");
  EXPECT_EQ(static_cast<size_t>(candidate_lines), stored.size());
  // One level step per level plus one per candidate.
  EXPECT_EQ(DotLines(first.out), 4 + candidate_lines);

  const Output second = Capture(run);
  EXPECT_EQ(DotLines(second.out), 4);
  EXPECT_TRUE(SameValues(second.u, first.u) && SameValues(second.v, first.v));
  EXPECT_EQ(StoredFiles(folder.Dir()), stored);

  // Damage three files: cut short, replaced by a valid 4 x 4 flow, replaced by text.
  const std::string short_file = folder.Path("pair_[svdml]flow0_0_0.flo");
  const std::string resized_file = folder.Path("pair_[svdml]flow0_0_1.flo");
  const std::string text_file = folder.Path("pair_[svdml]flow0_0_2.flo");
  fs::resize_file(short_file, 100);
  ImageF small(4, 4, 2);
  ASSERT_TRUE(WriteFlowFile(small, resized_file));
  std::ofstream(text_file) << "not a flow";

  const Output third = Capture(run);
  EXPECT_EQ(DotLines(third.out), 4 + 3);
  EXPECT_TRUE(SameValues(third.u, first.u) && SameValues(third.v, first.v));
  EXPECT_EQ(StoredFiles(folder.Dir()), stored);
  EXPECT_NE(third.err.find("EstimateFlowWithStoredCandidates: stored candidate " + resized_file +
                           " is 4 x 4, the level 94 x 70; refined again"),
            std::string::npos)
      << third.err;
}

// With use_input the caller's flow is one more candidate on every level: the ground truth
// offered so lowers the error of the unrefined-candidate estimate.
TEST_F(RealCropTest, IncomingFlowIsACandidate) {
  // Unknown ground-truth pixels are offered as zero motion.
  ImageF gu = crop.gu.Clone(), gv = crop.gv.Clone();
  const cv::Mat unknown = cv::abs(gu.Mat()) > 1e9f;
  gu.Mat().setTo(0, unknown);
  gv.Mat().setTo(0, unknown);
  const ImageF gu_before = gu.Clone();
  const Output without =
      Capture([&](ImageF& u, ImageF& v) { Stored(crop, weights, nullptr, 0, u, v, 1); }, gu, gv);
  const Output with =
      Capture([&](ImageF& u, ImageF& v) { Stored(crop, weights, nullptr, 1, u, v, 1); }, gu, gv);
  ImageF errors(160, 120, 1);
  const double epe_without = AverageEndpointError(without.u, without.v, crop.gu, crop.gv, errors);
  const double epe_with = AverageEndpointError(with.u, with.v, crop.gu, crop.gv, errors);
  std::printf("stored candidates: endpoint error %.4f px, with the ground truth offered %.4f px\n",
              epe_without, epe_with);
  EXPECT_LT(epe_with, epe_without);
  // The incoming pictures themselves are read, never written.
  EXPECT_FALSE(with.u.SharesWith(gu));
  EXPECT_TRUE(SameValues(gu, gu_before));
}

// Refusals: a message on standard error and both outputs left empty by the positional entries.
TEST(StoredCandidateEstimatorsTest, Refusals) {
  const ImageB frame = RandomTexture(40, 30, 3, 5);
  const ImageB other = RandomTexture(41, 30, 3, 6);
  const Weights weights(40, 30);
  const ImageF mask(40, 30, 1);
  struct Case {
    const char* name;
    std::function<void(ImageF&, ImageF&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"traced, null prefix",
       [&](ImageF& u, ImageF& v) {
         EstimateFlowWithStoredCandidatesTraced(
             frame, frame, u, v, mask, 1.7f, weights.data, weights.grad, weights.smooth,
             weights.fuse, 0.1, 0.1, 0.01, 0.0f, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, nullptr);
       },
       "EstimateFlowWithStoredCandidatesTraced: the path prefix is null"},
      {"fixed-point fusion, use_input without u",
       [&](ImageF& u, ImageF& v) {
         u.Release();
         EstimateFlowFixedPointFusion(frame, frame, u, v, 1.7f, weights.data, weights.grad,
                                      weights.smooth, weights.fuse, 0.1, 0.1, 0.01, 0.0f, 1, 0, 3,
                                      0, 1, 0, 0, 0, 0, 0);
       },
       "EstimateFlowFixedPointFusion: use_input asks for the incoming flow, but u or v is empty"},
      {"stored, use_input with a flow of another size",
       [&](ImageF& u, ImageF& v) {
         u = FilledImage(20, 15, 1.0f);
         v = FilledImage(20, 15, 1.0f);
         EstimateFlowWithStoredCandidates(frame, frame, u, v, 1.7f, weights.data, weights.grad,
                                          weights.smooth, weights.fuse, 0.1, 0.1, 0.01, 0.0f, 1, 0,
                                          3, 0, 2, 0, 0, 0, 0, 0, nullptr);
       },
       "EstimateFlowWithStoredCandidates: the incoming flow is 20 x 15, the frames 40 x 30"},
      {"stored, frames of two sizes",
       [&](ImageF& u, ImageF& v) {
         EstimateFlowWithStoredCandidates(frame, other, u, v, 1.7f, weights.data, weights.grad,
                                          weights.smooth, weights.fuse, 0.1, 0.1, 0.01, 0.0f, 1, 0,
                                          3, 0, 0, 0, 0, 0, 0, 0, nullptr);
       },
       "EstimateFlowWithStoredCandidates: "},
      {"filtered, empty smoothness weight",
       [&](ImageF& u, ImageF& v) {
         EstimateFlowPatchMatchFiltered(frame, frame, u, v, 1.7f, weights.data, weights.grad,
                                        ImageF(), weights.fuse, 0.1, 0.1, 0.01, 0.0f, 1, 0, 2, 0,
                                        0);
       },
       "EstimateFlowPatchMatchFiltered: the smoothness weight must be a non-empty one-channel "
       "float picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Output o = Capture(c.call, FilledImage(40, 30, 1.0f), FilledImage(40, 30, 1.0f));
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(o.u.Empty() && o.v.Empty());
    EXPECT_EQ(o.out, "");
  }
}

// The filtered estimator's console on two levels (40 x 30 and 23 x 17): iters / 2 filtered
// passes per level (one refinement line and a line end each), three isotropic refinement lines
// on the finest level only.
TEST(StoredCandidateEstimatorsTest, FilteredPassesPerLevel) {
  const ImageB frame1 = RandomTexture(40, 30, 1, 8);
  const ImageB frame2 = RandomTexture(40, 30, 1, 9);
  const Weights weights(40, 30);
  const std::string dots = std::string(50, '.') + "\n";
  const std::string pass = dots + "\n";
  struct Case {
    int iters;
    std::string expected;
  };
  const Case cases[] = {
      {5, "Total Levels: 2\nLevel 1/2\n        c. opt. " + pass + pass + "Level 2/2\n" +
              "        c. opt. " + pass + pass + dots + dots + dots},
      {1, "Total Levels: 2\nLevel 1/2\n        c. opt. Level 2/2\n        c. opt. " + dots + dots +
              dots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iters);
    const Output o = Capture([&](ImageF& u, ImageF& v) {
      EstimateFlowPatchMatchFiltered(frame1, frame2, u, v, 1.7f, weights.data, weights.grad,
                                     weights.smooth, ImageF(), 0.1, 0.1, 0.01, 0.0f, 1, 0, c.iters,
                                     3, 0);
    });
    EXPECT_EQ(o.out, c.expected);
    EXPECT_TRUE(!o.u.Empty() && AllFinite(o.u) && AllFinite(o.v));
  }
}

// Weight images of any size serve every level, resized to it: full-size weights refine the
// coarser levels too (no kernel refuses them), and constant weights of another size give the
// same flow, bit for bit (the resized weights are exactly the constants).
TEST(StoredCandidateEstimatorsTest, WeightImagesOfAnySize) {
  const ImageB frame1 = RandomTexture(40, 30, 1, 8);
  const ImageB frame2 = RandomTexture(40, 30, 1, 9);
  const auto estimate = [&](int w, int h) {
    const Weights weights(w, h);
    return Capture([&](ImageF& u, ImageF& v) {
      EstimateFlowFixedPointFusion(frame1, frame2, u, v, 1.7f, weights.data, weights.grad,
                                   weights.smooth, weights.fuse, 0.1, 0.1, 0.01, 0.0f, 1, 0, 1, 0,
                                   0, 0, 0, 0, 0, 0);
    });
  };
  const Output full = estimate(40, 30);
  const Output small = estimate(9, 7);
  EXPECT_EQ(full.err, "");
  EXPECT_EQ(small.err, "");
  ASSERT_FALSE(full.u.Empty() || small.u.Empty());
  EXPECT_TRUE(SameValues(full.u, small.u));
  EXPECT_TRUE(SameValues(full.v, small.v));
  EXPECT_GT(cv::norm(full.u.Mat(), cv::NORM_INF), 0.0);
}

// Weights are resized by area means rounded once: a constant stays exactly the constant at every
// size, block means of a ramp are exact, and a non-integer factor weighs the source pixels by the
// share of them that a target pixel covers (as OpenCV's area interpolation does when shrinking).
TEST(StoredCandidateEstimatorsTest, ResizeWeightImage) {
  for (const float constant : {18.0f, 0.35355338f, 12.0f}) {
    const ImageF weight = FilledImage(40, 30, constant);
    for (const cv::Size size : {cv::Size(24, 18), cv::Size(14, 10), cv::Size(8, 6),
                                cv::Size(20, 15), cv::Size(57, 41), cv::Size(1, 1)}) {
      SCOPED_TRACE(testing::Message() << constant << " at " << size);
      const ImageF resized = ResizeWeightImage(weight, size.width, size.height);
      ASSERT_EQ(resized.Width(), size.width);
      ASSERT_EQ(resized.Height(), size.height);
      EXPECT_EQ(cv::countNonZero(resized.Mat() != constant), 0);
    }
  }

  // ramp(x, y) = x + 10 y.
  ImageF ramp(6, 4, 1);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) ramp.Row(y)[x] = static_cast<float>(x + 10 * y);
  }
  const ImageF halved = ResizeWeightImage(ramp, 3, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(halved.Row(y)[x], 2 * x + 0.5f + 10 * (2 * y + 0.5f)) << x << "," << y;
    }
  }
  // 6 -> 4 columns, 4 -> 3 rows: target column 0 covers [0, 1.5), row 1 covers [1.333, 2.667).
  const ImageF shrunk = ResizeWeightImage(ramp, 4, 3);
  const double column0 = (0 + 0.5 * 1) / 1.5;
  const double row1 = (10 * (2.0 / 3.0) + 20 * (2.0 / 3.0)) / (4.0 / 3.0);
  EXPECT_NEAR(shrunk.Row(1)[0], column0 + row1, 1e-5);
  ImageF by_opencv(4, 3, 1);
  cv::resize(ramp.Mat(), by_opencv.Mat(), by_opencv.Mat().size(), 0, 0, cv::INTER_AREA);
  EXPECT_LT(cv::norm(shrunk.Mat(), by_opencv.Mat(), cv::NORM_INF), 1e-4);
  // Growing 6 -> 4 -> 6 columns: a target pixel of the larger image lies in one source pixel
  // or straddles two.
  const ImageF grown = ResizeWeightImage(ResizeWeightImage(ramp, 4, 4), 6, 4);
  double min_value, max_value;
  cv::minMaxLoc(grown.Mat(), &min_value, &max_value);
  EXPECT_GE(min_value, 0.0);
  EXPECT_LE(max_value, 35.0);
  EXPECT_NEAR(grown.Row(0)[0], column0, 1e-5);  // [0, 0.667) of a 4-wide source's pixel 0
}

// All four bounds 0 select -50 .. 50; any other window is kept; each level scales it by its
// size over the full size in single precision.
TEST(StoredCandidateEstimatorsTest, CandidateWindowAtLevel) {
  struct Case {
    CandidateWindow window;
    int w, h;
    LevelWindow expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 160, 120, {-50.0f, 50.0f, -50.0f, 50.0f}},
      {{0, 0, 0, 0},
       94,
       70,
       {-50 * (94.0f / 160), 50 * (94.0f / 160), -50 * (70.0f / 120), 50 * (70.0f / 120)}},
      {{0, 0, 0, 3}, 160, 120, {0.0f, 0.0f, 0.0f, 3.0f}},
      {{-7, 2, -1, 0}, 80, 30, {-3.5f, 1.0f, -0.25f, 0.0f}},
  };
  for (const Case& c : cases) {
    const LevelWindow got = CandidateWindowAtLevel(c.window, c.w, c.h, 160, 120);
    EXPECT_EQ(got.umin, c.expected.umin);
    EXPECT_EQ(got.umax, c.expected.umax);
    EXPECT_EQ(got.vmin, c.expected.vmin);
    EXPECT_EQ(got.vmax, c.expected.vmax);
  }
}

// File names of stored candidates: translation truncated to integers, then the level index.
TEST(StoredCandidateEstimatorsTest, StoredCandidatePath) {
  EXPECT_EQ(StoredCandidatePath("dir/", -3.0f, 2.0f, 1), "dir/[svdml]flow-3_2_1.flo");
  EXPECT_EQ(StoredCandidatePath("", 2.7f, -0.5f, 0), "[svdml]flow2_0_0.flo");
}

}  // namespace
