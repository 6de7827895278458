#include "app/main_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/flow_file.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Records the smoothness weight each pair received and returns a constant flow (1.5, -0.5).
struct StubEstimator {
  // One entry per estimator call, in call order; an empty vector proves the estimator never ran.
  std::vector<float> smooth_seen;
  // The returned lambda captures this, so the stub must outlive every copy of it. Each call
  // replaces u and v with single-channel images of img1's size (24 x 20 here) and always reports
  // success.
  PairEstimator Get() {
    return [this](const ImageB& img1, const ImageB&, const FusionEstimatorOptions& options,
                  ImageF& u, ImageF& v) {
      smooth_seen.push_back(options.weights.smooth);
      u = ImageF(img1.Width(), img1.Height(), 1);
      v = ImageF(img1.Width(), img1.Height(), 1);
      u.Mat().setTo(1.5f);
      v.Mat().setTo(-0.5f);
      return true;
    };
  }
};

// Uniform values in 0..255 per channel, so CV_8UC3 frames are not grey and CV_8UC1 frames are; the
// ASSERT only returns from this helper, not from the calling test.
void WriteRandomFrame(const fs::path& path, int w, int h, int type) {
  cv::Mat frame(h, w, type);
  cv::randu(frame, 0, 255);
  ASSERT_TRUE(cv::imwrite(path.string(), frame));
}

class MainEntryTest : public testing::Test {
 protected:
  // Every test writes into this folder, so a failed creation stops the test before any frame is
  // written.
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }

  void WriteFrame(const std::string& name, int w, int h, int type) {
    WriteRandomFrame(dir_ / name, w, h, type);
  }

  // Runs the main entry on argv, capturing stdout and stderr.
  int Run(std::vector<std::string> args, StubEstimator& stub) {
    // The pointers refer to the strings of args, which stays alive for the whole call because it
    // is held by value in this frame.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunMainEntry(static_cast<int>(argv.size()), argv.data(), stub.Get());
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return status;
  }

  // The front end prints one such line per estimated pair, so the count equals the number of pairs
  // that ran; the number may be in scientific notation.
  int CountRunningTimeLines() const {
    const std::regex line("Running Time: [0-9.e+-]+s\n");
    return static_cast<int>(std::distance(std::sregex_iterator(out_.begin(), out_.end(), line),
                                          std::sregex_iterator()));
  }

  // folder_ is declared before dir_, so it is constructed first and dir_ is read from the created
  // folder; swapping the two declarations would read Dir() from an unconstructed member.
  TempFolder folder_{"stravelle_main_entry_"};
  const fs::path dir_ = folder_.Dir();
  std::string out_, err_;
};

// With only the program name, the usage text is printed to stdout and the status is 0; the text is
// compared byte for byte, spacing included.
TEST_F(MainEntryTest, UsageTextByteForByte) {
  StubEstimator stub;
  EXPECT_EQ(Run({"./stravelle"}, stub), 0);
  EXPECT_EQ(out_,
            "Stravelle Optical Flow Estimation\n"
            "VERSION: 2.0\n"
            "\n"
            "USAGE:\n"
            "./stravelle imgdir [imgtype] [smooth] [largemotion] [occlusion] [unused] "
            "[resultdir]\n"
            "\n"
            "imgdir         Specifies the directory containing images for flow estimation.\n"
            "imgtype        Specifies the image file extensions to be processed.\n"
            "               [Values: .png, .bmp, .jpg, .ppm] [Default: .png]\n"
            "smooth         Controls the regularization strength for flow estimation.\n"
            "               [Values: any finite 32-bit number, either sign] [Default:8]\n"
            "largemotion    Indicates whether large motion (>50pixels) is presented.\n"
            "               [Values: 0 or less-small motion, 1 or more-large motion] [Default: 1]\n"
            "occlusion      Indicates whether occlusion handling is applied.\n"
            "               [Values: 0-no handling, 1-both tests, 2-divergence and motion "
            "boundaries,\n"
            "               3-forward mapping, other values-no handling] [Default:0]\n"
            "unused         A number that is read and ignored (resultdir comes after it).\n"
            "               [Values: any finite number]\n"
            "resultdir      Specifies the directory to save the optical flow output.\n"
            "               [Default:imgdir]\n"
            "OUTPUT:\n"
            "filename_kelvane.flo         A standard optical flow format.\n"
            "filename_kelvane.ppm         Color coded flow (see Middlebury Flow Dataset). \n"
            "filename_tolvarwarp.ppm       A backward warping result.\n"
            "\n");
  // Printing the usage never reaches the estimator.
  EXPECT_TRUE(stub.smooth_seen.empty());
  // An argument list without a program name falls back to a fixed name.
  testing::internal::CaptureStdout();
  // argc 0 with a null argv must not be dereferenced; the usage line then begins with "stravelle"
  // without the "./" seen above.
  EXPECT_EQ(RunMainEntry(0, nullptr, stub.Get()), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\nstravelle imgdir"), std::string::npos);
}

// The expected fuse weight is the smoothness minus 5 in every row: 8 gives 3, 12 gives 7, 3 gives
// -2, 0 gives -5 and -3 gives -8. A largemotion of 1 selects colour 0.5, gradient 0.5, range 100
// and patch-flow candidates; 0 or -1 selects 0.1, 0.9, 40 and translations only. In the fourth
// row, "out" is the eighth argument, after the ignored seventh.
TEST(MainSettingsTest, PositionsPresetsAndFusionWeight) {
  struct Case {
    std::vector<const char*> argv;
    std::string imgtype, resultdir;
    float smooth, color, grad, range, fuse;
    CandidateMode candidates;
    OcclusionMode occlusion;
  } cases[] = {
      {{"p", "dir"},
       ".png",
       "dir",
       8,
       0.5f,
       0.5f,
       100,
       3,
       CandidateMode::kTranslationsAndPatchFlow,
       OcclusionMode::kNone},
      {{"p", "dir", ".jpg", "12", "0"},
       ".jpg",
       "dir",
       12,
       0.1f,
       0.9f,
       40,
       7,
       CandidateMode::kTranslations,
       OcclusionMode::kNone},
      {{"p", "dir", ".png", "3", "1", "2", "9"},
       ".png",
       "dir",
       3,
       0.5f,
       0.5f,
       100,
       -2,
       CandidateMode::kTranslationsAndPatchFlow,
       OcclusionMode::kDivergenceBoundaries},
      {{"p", "dir", ".png", "0", "-1", "0", "0", "out"},
       ".png",
       "out",
       0,
       0.1f,
       0.9f,
       40,
       -5,
       CandidateMode::kTranslations,
       OcclusionMode::kNone},
      // A negative smoothness stands as given; an occlusion value below 1 handles nothing.
      {{"p", "dir", ".png", "-3", "0", "-1"},
       ".png",
       "dir",
       -3,
       0.1f,
       0.9f,
       40,
       -8,
       CandidateMode::kTranslations,
       OcclusionMode::kNone},
  };
  for (const Case& c : cases) {
    // The argument counts 2, 5, 7, 8 and 6 differ between rows, so the trace identifies the
    // failing case.
    SCOPED_TRACE(c.argv.size());
    MainSettings s;
    std::string problem;
    ASSERT_TRUE(ParseMainSettings(static_cast<int>(c.argv.size()), c.argv.data(), &s, &problem))
        << problem;
    EXPECT_EQ(s.imgdir, "dir");
    EXPECT_EQ(s.imgtype, c.imgtype);
    EXPECT_EQ(s.resultdir, c.resultdir);
    const FusionEstimatorOptions& o = s.estimator;
    EXPECT_EQ(o.weights.smooth, c.smooth);
    EXPECT_EQ(o.weights.color, c.color);
    EXPECT_EQ(o.weights.grad, c.grad);
    EXPECT_EQ(o.range, c.range);
    EXPECT_EQ(o.weights.fuse, c.fuse);
    EXPECT_EQ(o.candidates, c.candidates);
    EXPECT_EQ(o.occlusion, c.occlusion);
    // Fixed for every pair of the main entry.
    EXPECT_EQ(o.pass_before, 4);
    EXPECT_EQ(o.pass_after, 4);
    EXPECT_TRUE(o.corners);
    EXPECT_EQ(o.anisotropy, 1);
  }
}

// Each rejected number yields a message naming the argument, and the settings stay as they were.
// smooth must be finite and fit a 32-bit float, so -3e38 passes and 3.5e38 or -inf fail. unused
// only needs to be finite, so 1e39 passes and 1e999 fails. Integer arguments must be whole and fit
// int: 2147483647 passes, and 4294967297 and 1.5 fail.
TEST(MainSettingsTest, NumbersAreReadStrictlyAndLargeMotionKeepsItsMapping) {
  struct Case {
    std::vector<const char*> argv;
    std::string problem;  // "" when accepted
  } cases[] = {
      {{"p", "dir", ".png", "8", "7", "3", "-2.5e3"}, ""},  // 7 means large motion, as 1 does
      {{"p", "dir", ".png", "1e6"}, ""},
      {{"p", "dir", ".png", "abc"}, "smooth: 'abc' is not a number"},
      {{"p", "dir", ".png", "nan"}, "smooth: 'nan' is not a number"},
      {{"p", "dir", ".png", "-inf"}, "smooth: '-inf' is not a finite 32-bit number"},
      {{"p", "dir", ".png", "-1e6"}, ""},
      {{"p", "dir", ".png", "-3e38"}, ""},
      {{"p", "dir", ".png", "3.5e38"}, "smooth: '3.5e38' is not a finite 32-bit number"},
      {{"p", "dir", ".png", "8", "1", "0", "1e39"}, ""},
      {{"p", "dir", ".png", "8", "1", "0", "1e999"}, "unused: '1e999' is not a finite number"},
      {{"p", "dir", ".png", "8", "4294967297"},
       "largemotion: '4294967297' does not fit an integer"},
      {{"p", "dir", ".png", "8", "1", "2147483647"}, ""},
      {{"p", "dir", ".png", "8", "1", "1.5"}, "occlusion: '1.5' is not an integer"},
      {{"p", "dir", ".png", "8", "1", "0", "out"}, "unused: 'out' is not a number"},
  };
  for (const Case& c : cases) {
    // Every row ends in a different argument, so the trace identifies it.
    SCOPED_TRACE(c.argv.back());
    MainSettings s;
    // A sentinel value that only survives if a failed parse writes nothing into the settings.
    s.imgdir = "untouched";
    std::string problem;
    EXPECT_EQ(ParseMainSettings(static_cast<int>(c.argv.size()), c.argv.data(), &s, &problem),
              c.problem.empty());
    EXPECT_EQ(problem, c.problem);
    if (c.problem.empty()) {
      // Every accepted row has largemotion absent or at least 1, including 7, so all of them
      // select patch-flow candidates.
      EXPECT_EQ(s.estimator.candidates, CandidateMode::kTranslationsAndPatchFlow);
    } else {
      EXPECT_EQ(s.imgdir, "untouched");
    }
  }
}

// The default type .png lists a, b and seq.01 in that order, giving the pairs (a, b) and (b,
// seq.01). Outputs are named after each pair's first frame, so the last frame seq.01 gets none.
// The .jpg frame is not part of the sequence.
TEST_F(MainEntryTest, ThreeFramesGiveTwoPairsOfOutputs) {
  // Small colour frames: the adaptation quadruples the smoothness of grey frames only, so
  // random colour frames keep 8 for both pairs.
  for (const char* name : {"a.png", "b.png", "seq.01.png"}) WriteFrame(name, 24, 20, CV_8UC3);
  WriteFrame("ignored.jpg", 24, 20, CV_8UC3);
  StubEstimator stub;
  EXPECT_EQ(Run({"stravelle", dir_.string()}, stub), 0) << err_;
  EXPECT_EQ(CountRunningTimeLines(), 2) << out_;
  EXPECT_EQ(stub.smooth_seen, (std::vector<float>{8, 8}));
  for (const char* stem : {"a", "b"}) {
    SCOPED_TRACE(stem);
    for (const std::string suffix : {"_kelvane.flo", "_kelvane.ppm", "_tolvarwarp.ppm"}) {
      EXPECT_TRUE(fs::exists(dir_ / (stem + suffix))) << suffix;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "seq.01_kelvane.flo"));
  ImageF u, v;
  // The stub's flow is constant, so any pixel of b's file must read back as (1.5, -0.5).
  ASSERT_EQ(ReadFlowFileUV(u, v, (dir_ / "b_kelvane.flo").string()), 0);
  EXPECT_EQ(u.PixelAt(3, 4), 1.5f);
  EXPECT_EQ(v.PixelAt(3, 4), -0.5f);
}

// Grey frames give a grey backward warp, written as .pgm instead of .ppm.
TEST_F(MainEntryTest, GreyFramesGivePgmAndWeightsAreRestoredPerPair) {
  for (const char* name : {"a.png", "b.png", "c.png"}) WriteFrame(name, 24, 20, CV_8UC1);
  StubEstimator stub;
  EXPECT_EQ(Run({"stravelle", dir_.string(), ".png", "8", "0"}, stub), 0) << err_;
  // Each small grey pair starts from the command line's 8, not from the previous pair's 36.
  EXPECT_EQ(stub.smooth_seen, (std::vector<float>{36, 36}));
  EXPECT_TRUE(fs::exists(dir_ / "a_tolvarwarp.pgm"));
  EXPECT_TRUE(fs::exists(dir_ / "b_tolvarwarp.pgm"));
}

// A single frame forms no pair, so the folder ends with just the frame (one entry) and stdout
// stays empty, yet the status is 0.
TEST_F(MainEntryTest, OneFrameProducesNothing) {
  WriteFrame("a.png", 24, 20, CV_8UC3);
  StubEstimator stub;
  EXPECT_EQ(Run({"stravelle", dir_.string()}, stub), 0);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// In each case only c.png is bad among a to e. The size and channel checks compare against a.png,
// the sequence's first frame.
TEST_F(MainEntryTest, BadFramesAreReportedAndTheirPairsSkipped) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& c_png)> make_c;
    const char* message;
  } cases[] = {
      {"damaged frame", [](const fs::path& c_png) { std::ofstream(c_png) << "not a picture"; },
       "Unable to read frame"},
      {"frame of another size",
       [](const fs::path& c_png) { WriteRandomFrame(c_png, 30, 20, CV_8UC3); },
       "unlike the sequence's first frame"},
      {"frame with another channel count",
       [](const fs::path& c_png) { WriteRandomFrame(c_png, 24, 20, CV_8UC1); },
       "unlike the sequence's first frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the folder each case keeps outputs of the previous case from satisfying the
    // existence checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"a.png", "b.png", "d.png", "e.png"}) WriteFrame(name, 24, 20, CV_8UC3);
    c.make_c(dir_ / "c.png");
    StubEstimator stub;
    EXPECT_EQ(Run({"stravelle", dir_.string()}, stub), 1);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_NE(err_.find((dir_ / "c.png").string()), std::string::npos) << err_;
    // Pairs (a, b) and (d, e) run; (b, c) and (c, d) are skipped.
    EXPECT_EQ(CountRunningTimeLines(), 2);
    EXPECT_TRUE(fs::exists(dir_ / "a_kelvane.flo"));
    EXPECT_TRUE(fs::exists(dir_ / "d_kelvane.flo"));
    EXPECT_FALSE(fs::exists(dir_ / "b_kelvane.flo"));
    EXPECT_FALSE(fs::exists(dir_ / "c_kelvane.flo"));
  }
}

// calls counts every pair. On the second call, the pair (b, c), the && stops before the stub runs
// and false is returned; the other calls delegate to the stub.
TEST_F(MainEntryTest, RefusedPairIsNamedWritesNothingAndExitsOne) {
  // The estimator refuses the pair (b, c) only; the pairs around it are written.
  WriteFrame("a.png", 24, 20, CV_8UC3);
  WriteFrame("b.png", 24, 20, CV_8UC3);
  WriteFrame("c.png", 24, 20, CV_8UC3);
  StubEstimator stub;
  int calls = 0;
  const PairEstimator refuse_second =
      [&](const ImageB& img1, const ImageB& img2, const FusionEstimatorOptions& options, ImageF& u,
          ImageF& v) { return ++calls != 2 && stub.Get()(img1, img2, options, u, v); };
  std::vector<const char*> argv = {"stravelle", dir_.c_str()};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunMainEntry(2, argv.data(), refuse_second), 1);
  // The captured stdout is discarded, but it must be fetched to end the capture started above.
  testing::internal::GetCapturedStdout();
  err_ = testing::internal::GetCapturedStderr();
  EXPECT_NE(err_.find("Unable to estimate the flow of " + (dir_ / "b.png").string() + " into " +
                      (dir_ / "c.png").string()),
            std::string::npos)
      << err_;
  EXPECT_TRUE(fs::exists(dir_ / "a_kelvane.flo"));
  EXPECT_FALSE(fs::exists(dir_ / "b_kelvane.flo"));
  EXPECT_FALSE(fs::exists(dir_ / "b_tolvarwarp.ppm"));
}

// The first estimator call throws, either std::bad_alloc or OpenCV's StsNoMem exception. Each is
// expected to produce exactly one stderr line naming the pair and status 1, without writing (a,
// b)'s outputs, while (b, c) still runs.
TEST_F(MainEntryTest, AllocationFailureEndsOnlyItsPair) {
  for (const char* name : {"a.png", "b.png", "c.png"}) WriteFrame(name, 24, 20, CV_8UC3);
  struct Case {
    const char* label;
    std::function<void()> fail;
  } cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"OpenCV out of memory",
       [] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "f", "f.cpp", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the two .flo files checked below are removed between cases; other outputs from the
    // previous case remain but are not examined.
    fs::remove(dir_ / "a_kelvane.flo");
    fs::remove(dir_ / "b_kelvane.flo");
    StubEstimator stub;
    const PairEstimator inner = stub.Get();
    int calls = 0;
    const PairEstimator failing_first = [&](const ImageB& img1, const ImageB& img2,
                                            const FusionEstimatorOptions& options, ImageF& u,
                                            ImageF& v) {
      // calls++ == 0 holds only on the first call, so only the pair (a, b) throws, and inner is
      // not reached for it.
      if (calls++ == 0) c.fail();
      return inner(img1, img2, options, u, v);
    };
    std::vector<const char*> argv = {"stravelle", dir_.c_str()};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunMainEntry(2, argv.data(), failing_first), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "stravelle: out of memory while estimating the flow of " + (dir_ / "a.png").string() +
                  " into " + (dir_ / "b.png").string() + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "a_kelvane.flo"));
    EXPECT_TRUE(fs::exists(dir_ / "b_kelvane.flo"));
  }
}

// The missing result folder is reported with its exact message before any frame is estimated, so
// stdout stays empty and the stub records nothing.
TEST_F(MainEntryTest, ResultFolderIsCheckedBeforeAnyPair) {
  for (const char* name : {"a.png", "b.png", "c.png"}) WriteFrame(name, 24, 20, CV_8UC3);
  StubEstimator stub;
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(Run({"stravelle", dir_.string(), ".png", "8", "1", "0", "0", missing}, stub), 1);
  EXPECT_EQ(err_, "CheckResultFolder: result folder " + missing + " does not exist\n");
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(stub.smooth_seen.empty());
}

// EXPECT_EXIT runs the call in a child process, because a missing image folder ends the process
// with code 1 instead of returning. The message is matched against the child's stderr.
TEST_F(MainEntryTest, MissingFolderExitsWithStatusOne) {
  StubEstimator stub;
  const std::string missing = (dir_ / "nowhere").string();
  std::vector<const char*> argv = {"stravelle", missing.c_str()};
  EXPECT_EXIT(RunMainEntry(2, argv.data(), stub.Get()), testing::ExitedWithCode(1),
              "Unable to open directory: " + missing);
}

// Whatever the estimator returns, a flow holding a NaN or an infinity is never written: its pair
// is named once and fails, and the next pair is written.
TEST(RunFrontEndTest, NonFiniteFlowIsReportedAndNeverWritten) {
  const TempFolder folder("stravelle_front_end_finite_");
  ASSERT_TRUE(folder.Created());
  const fs::path dir = folder.Dir();
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    WriteRandomFrame(dir / name, 24, 20, CV_8UC3);
  }
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    // The outputs of the previous bad value are deleted, so the absence checks below test this
    // iteration only.
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".png") fs::remove(entry.path());
    }
    int calls = 0;
    FrontEnd fe;
    fe.imgdir = dir.string();
    fe.resultdir = dir.string();
    // From the expected names, this entry writes flow 0 as stem + "_kelvane.flo", with a .ppm
    // colour image beside it, and the warp as stem + "_tolvarwarp" + ".ppm".
    fe.outputs = {{0, "", "_kelvane.flo", "", "_tolvarwarp"}};
    fe.estimate = [&](const ImageB&, const ImageB&, PairFlows& flows) {
      flows[0].U.Mat().setTo(1.0f);
      flows[0].V.Mat().setTo(0.0f);
      // Only the first call, the pair (a, b), gets one non-finite value at row 7, column 5. The
      // callback still returns true, so the front end itself must find the value.
      if (++calls == 1) flows[0].V.Mat().at<float>(7, 5) = bad;
      return true;
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunFrontEnd(fe), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to estimate the flow of " + (dir / "a.png").string() + " into " +
                  (dir / "b.png").string() +
                  ": the flow holds values that are not finite, no outputs written for the "
                  "pair\n");
    for (const char* name : {"a_kelvane.flo", "a_kelvane.ppm", "a_tolvarwarp.ppm"}) {
      EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    EXPECT_TRUE(fs::exists(dir / "b_kelvane.flo"));
  }
}

// Before the first pair, output names that two pairs would share are found from the frame names:
// the later pair is refused, naming both, and the earlier one keeps the name; a refused pair
// claims none of its names, so the pair after it runs. Outputs "flow_" + stem and "flow_s" +
// stem collide for the stems "ssx", "sx" and "sx", "x"; "x", "y" shares nothing with the pairs
// that run.
TEST(RunFrontEndTest, OutputNamesSharedByTwoPairsRefuseTheLaterPair) {
  // The frames sort as ssx, sx, x, y, giving the pairs (ssx, sx), (sx, x) and (x, y).
  const TempFolder folder("stravelle_front_end_shared_");
  ASSERT_TRUE(folder.Created());
  const fs::path dir = folder.Dir();
  for (const char* name : {"ssx.png", "sx.png", "x.png", "y.png"}) {
    WriteRandomFrame(dir / name, 24, 20, CV_8UC3);
  }
  FrontEnd fe;
  fe.imgdir = dir.string();
  fe.resultdir = dir.string();
  // Two flows per pair. Output 0 names flow 0 with prefix "flow_" and output 1 names flow 1 with
  // prefix "flow_s", so the pair whose first frame is ssx writes flow_ssx and flow_sssx.
  fe.flow_count = 2;
  fe.load_flags = kColor;
  fe.outputs = {{0, "flow_", ".flo", "warp_", ""}, {1, "flow_s", ".flo", "warp_s", ""}};
  int calls = 0;
  fe.estimate = [&](const ImageB&, const ImageB&, PairFlows& flows) {
    ++calls;
    for (FlowField& flow : flows) {
      flow.U.Mat().setTo(static_cast<float>(calls));
      flow.V.Mat().setTo(0.0f);
    }
    return true;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunFrontEnd(fe), 1);
  testing::internal::GetCapturedStdout();
  // The message joins folder and file name with "/", so the expected paths are built the same way.
  const std::string d = dir.string() + "/";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Skipping the pair " + d + "sx.png, " + d + "x.png: its output " + d +
                "flow_ssx.flo is also an output of the pair " + d + "ssx.png, " + d +
                "sx.png, which keeps it\n");
  // The refused pair (sx, x) is never estimated, so the callback runs twice: once for (ssx, sx)
  // with value 1 and once for (x, y) with value 2.
  EXPECT_EQ(calls, 2);
  // The names of the pair (ssx, sx) hold its flows (the first call's), those of (x, y) its own.
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, float>>{{"flow_ssx.flo", 1.0f},
                                                  {"flow_sssx.flo", 1.0f},
                                                  {"flow_x.flo", 2.0f},
                                                  {"flow_sx.flo", 2.0f}}) {
    SCOPED_TRACE(name);
    ImageF u, v;
    ASSERT_EQ(ReadFlowFileUV(u, v, d + name), 0);
    EXPECT_EQ(u.PixelAt(0, 0), value);
  }
  // The exact file set shows that nothing beyond these outputs and the frames was written,
  // including no output of the refused pair.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.insert(entry.path().filename());
  EXPECT_EQ(files,
            (std::set<std::string>{"ssx.png", "sx.png", "x.png", "y.png", "flow_ssx.flo",
                                   "flow_ssx.ppm", "flow_sssx.flo", "flow_sssx.ppm", "warp_ssx.ppm",
                                   "warp_sssx.ppm", "flow_x.flo", "flow_x.ppm", "flow_sx.flo",
                                   "flow_sx.ppm", "warp_x.ppm", "warp_sx.ppm"}));
}

}  // namespace
