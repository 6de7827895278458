#include "app/front_ends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/main_entry.h"
#include "estimator/filtered_fusion_estimator.h"
#include "estimator/plain_estimators.h"
#include "foundation/error_measures.h"
#include "foundation/flow_file.h"
#include "foundation/flow_outputs.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;

namespace {

// What the stand-in estimators saw: the values after the images, per call, in order.
struct Recorder {
  std::vector<std::vector<double>> calls;
};

// Fills a flow with a constant motion (the stand-ins' result).
void Fill(ImageF& u, ImageF& v, float du, float dv) {
  u.Mat().setTo(du);
  v.Mat().setTo(dv);
}

// Runs each front-end with a recording stand-in of its estimator: flows (1, 0.5) and, for the
// segment-seeded ones, (-2, 1) as the seeded flow.
using Program = int (*)(int argc, const char* const* argv, Recorder& rec);

int Durnwell(int argc, const char* const* argv, Recorder& rec) {
  return DurnwellFrontEnd(
      argc, argv,
      [&](const ImageB&, const ImageB&, ImageF& u, ImageF& v, float ratio, float c, float g,
          float s, double e1, double e2, double e3, int ani, int pass, int med) {
        rec.calls.push_back({ratio, c, g, s, e1, e2, e3, double(ani), double(pass), double(med)});
        Fill(u, v, 1.0f, 0.5f);
        return true;
      });
}

bool SegmentSeededStub(Recorder& rec, ImageF& u, ImageF& v, ImageF& su, ImageF& sv, float ratio,
                       float c, float g, float s, double e1, double e2, double e3, int ani,
                       int pass, int med) {
  rec.calls.push_back({ratio, c, g, s, e1, e2, e3, double(ani), double(pass), double(med)});
  Fill(u, v, 1.0f, 0.5f);
  Fill(su, sv, -2.0f, 1.0f);
  return true;
}

int HollimereV10(int argc, const char* const* argv, Recorder& rec) {
  return HollimereFrontEndV10(
      argc, argv,
      [&](const ImageB&, const ImageB&, ImageF& u, ImageF& v, ImageF& su, ImageF& sv, float ratio,
          float c, float g, float s, double e1, double e2, double e3, int ani, int pass, int med) {
        return SegmentSeededStub(rec, u, v, su, sv, ratio, c, g, s, e1, e2, e3, ani, pass, med);
      });
}

int HollimereV11(int argc, const char* const* argv, Recorder& rec) {
  return HollimereFrontEndV11(
      argc, argv,
      [&](const ImageB&, const ImageB&, ImageF& u, ImageF& v, ImageF& su, ImageF& sv, float ratio,
          float c, float g, float s, double e1, double e2, double e3, int ani, int pass, int med) {
        return SegmentSeededStub(rec, u, v, su, sv, ratio, c, g, s, e1, e2, e3, ani, pass, med);
      });
}

int Brevikor(int argc, const char* const* argv, Recorder& rec) {
  return BrevikorFrontEnd(
      argc, argv,
      [&](const ImageB&, const ImageB&, ImageF& u, ImageF& v, float c, float g, float s) {
        rec.calls.push_back({c, g, s});
        Fill(u, v, 1.0f, 0.5f);
        return true;
      });
}

int ZentharV12(int argc, const char* const* argv, Recorder& rec) {
  return ZentharFrontEndV12(
      argc, argv,
      [&](const ImageB&, const ImageB&, ImageF& u, ImageF& v, float c, float g, float s, float f,
          int before, int after, int imode, int omode, int corners, int ani, float range,
          int spare) {
        rec.calls.push_back({c, g, s, f, double(before), double(after), double(imode),
                             double(omode), double(corners), double(ani), range, double(spare)});
        Fill(u, v, 1.0f, 0.5f);
        return true;
      });
}

int ZentharV13(int argc, const char* const* argv, Recorder& rec) {
  return ZentharFrontEndV13(
      argc, argv,
      [&](const ImageB&, const ImageB&, ImageF& u, ImageF& v, float ratio, float c, float g,
          float s, float f, int omode, int imode, double e1, double e2, double e3, int ani,
          int pass, int med, int umin, int umax, int vmin, int vmax) {
        rec.calls.push_back({ratio, c, g, s, f, double(omode), double(imode), e1, e2, e3,
                             double(ani), double(pass), double(med), double(umin), double(umax),
                             double(vmin), double(vmax)});
        Fill(u, v, 1.0f, 0.5f);
        return true;
      });
}

// stravelle's main entry under the same list, with a stand-in estimator.
int Stravelle(int argc, const char* const* argv, Recorder& rec) {
  return RunMainEntry(
      argc, argv,
      [&](const ImageB& img1, const ImageB&, const FusionEstimatorOptions&, ImageF& u, ImageF& v) {
        rec.calls.push_back({});
        u = FilledImage(img1.Width(), img1.Height(), 1.0f);
        v = FilledImage(img1.Width(), img1.Height(), 0.5f);
        return true;
      });
}

class FrontEndsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }

  // A colour (or grey-valued colour) frame of w x h under `name`.
  void WriteFrame(const std::string& name, int w, int h, bool grey = false, uint64_t seed = 5) {
    cv::Mat frame = RandomTextureMat(w, h, grey ? 1 : 3, seed, 1.0);
    ASSERT_TRUE(cv::imwrite((dir_ / name).string(), frame));
  }

  // Runs `program` with `args` after the invocation name, capturing both streams.
  int Run(Program program, const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all = {name};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& a : all) argv.push_back(a.c_str());
    rec_ = Recorder();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = program(static_cast<int>(argv.size()), argv.data(), rec_);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return status;
  }

  std::vector<std::string> FilesInFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder folder_{"stravelle_front_ends_"};
  const fs::path dir_ = folder_.Dir();
  Recorder rec_;
  std::string out_, err_;
};

// Usage, outputs and timing line of every program: no argument prints the usage text with the
// invocation name; a two-frame folder gives exactly the listed files and one timing line of the
// listed form; a one-frame folder prints nothing and exits 0.
TEST_F(FrontEndsTest, UsageOutputsAndTimingOfEveryProgram) {
  struct Case {
    const char* name;
    Program program;
    std::string usage;
    std::vector<std::string> outputs;  // besides a.png and b.png, sorted
    const char* timing;  // the whole standard output of one pair (stand-ins print nothing)
  } cases[] = {
      {"durnwell",
       Durnwell,
       "Durnwell Flow Estimation V1.1\nLast Update: 2011-10\nUsage: durnwell imgdir [imgtype] "
       "[maxflow] [ani] [pass] [wt_color] [wt_grad] [wt_smooth] [med] [vis] [resultdir]\n",
       {"flow_a.flo", "flow_a.ppm", "warp_a.ppm"},
       "Running Time: [0-9]+s\n"},
      {"hollimere-v10",
       HollimereV10,
       "Hollimere\nInternal version 1.0\nLast Update: 13/3/2009\nUsage: hollimere-v10 imgdir "
       "[imgtype] [maxflow] [ani] [pass] [wt_color] [wt_grad] [wt_smooth] [med] [vis] "
       "[resultdir]\nExample: hollimere-v10 ./car .png -1 1 3 0.2 0.8 13 0 1 ./car\n",
       {"flow_a.flo", "flow_a.ppm", "flow_sa.flo", "flow_sa.ppm", "warp_a.ppm", "warp_sa.ppm"},
       "\nRunning Time: [0-9]+s\n"},
      {"hollimere-v11",
       HollimereV11,
       "Hollimere\nVersion 1.1\nLast Update: 13/3/2009\nUsage: hollimere-v11 imgdir [imgtype] "
       "[wt_smooth] [resultdir]\nExample: hollimere-v11 ./car .png 13 ./car\n",
       {"a_hollin.flo", "a_hollin.ppm", "a_hollinwarp.ppm"},
       "\nRunning Time: [0-9]+s\n"},
      {"brevikor",
       Brevikor,
       "Brevikor V1.0\nUsage: brevikor imgdir [imgtype] [smooth] [resultdir]\n",
       {"a_brevan.flo", "a_brevan.ppm", "a_brevanwarp.ppm"},
       "\nRunning Time: [0-9.]+(e-[0-9]+)?s\n"},
      {"zenthar-v12",
       ZentharV12,
       "Zenthar Flow Estimation V1.2\nLast Update: 2012-3\nUsage: zenthar-v12 imgdir [imgtype] "
       "[maxflow] [ani] [pass] [wt_color] [wt_grad] [wt_smooth] [wt_fuse] [med] [imode] [omode] "
       "[range] [resultdir]\n",
       {"a_kelvane.flo", "a_kelvane.ppm", "a_tolvarwarp.ppm"},
       "Running Time: [0-9.]+(e-[0-9]+)?s\n"},
      {"zenthar-v13",
       ZentharV13,
       "Zenthar Flow Estimation V1.3\nUsage: zenthar-v13 imgdir [imgtype] [wt_smooth] [range] "
       "[resultdir]\n",
       {"a_kelvane.flo", "a_kelvane.ppm", "a_tolvarwarp.ppm"},
       "\nRunning Time: [0-9]+s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.program, c.name, {}), 0);
    // The banner, usage line and example, then a line per argument.
    EXPECT_EQ(out_.substr(0, c.usage.size()), c.usage);
    EXPECT_EQ(out_.substr(c.usage.size(), 25), "\nimgdir         folder of");

    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    WriteFrame("a.png", 40, 30);
    EXPECT_EQ(Run(c.program, c.name, {dir_.string()}), 0);
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(rec_.calls.empty());

    WriteFrame("b.png", 40, 30, false, 6);
    EXPECT_EQ(Run(c.program, c.name, {dir_.string()}), 0) << err_;
    EXPECT_TRUE(std::regex_match(out_, std::regex(c.timing))) << out_;
    EXPECT_EQ(rec_.calls.size(), 1u);
    std::vector<std::string> expected = {"a.png", "b.png"};
    expected.insert(expected.end(), c.outputs.begin(), c.outputs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesInFolder(), expected);
  }
}

// The names of the usage line after the invocation name, brackets removed.
std::vector<std::string> UsageNames(const std::string& usage, const std::string& program) {
  const size_t at = usage.find(program + " imgdir");
  if (at == std::string::npos) return {};
  const size_t begin = at + program.size();
  std::istringstream line(usage.substr(begin, usage.find('\n', at) - begin));
  std::vector<std::string> names;
  for (std::string word; line >> word;) {
    if (word.front() == '[' && word.back() == ']') word = word.substr(1, word.size() - 2);
    names.push_back(word);
  }
  return names;
}

// The usage line of every program names the positions in the order in which it reads them: a
// value that is not a number at position p (every number before it 1, which each program takes)
// is refused under the usage's p-th name, and the last name is the result folder. stravelle's
// help lines follow the same order.
TEST_F(FrontEndsTest, UsageListsTheArgumentsInReadingOrder) {
  WriteFrame("a.png", 40, 30);
  WriteFrame("b.png", 40, 30, false, 6);
  const std::pair<const char*, Program> programs[] = {
      {"stravelle", Stravelle},        {"durnwell", Durnwell}, {"hollimere-v10", HollimereV10},
      {"hollimere-v11", HollimereV11}, {"brevikor", Brevikor}, {"zenthar-v12", ZentharV12},
      {"zenthar-v13", ZentharV13}};
  for (const auto& [name, program] : programs) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Run(program, name, {}), 0);
    const std::string usage = out_;
    const std::vector<std::string> names = UsageNames(usage, name);
    ASSERT_GE(names.size(), 4u) << usage;
    EXPECT_EQ(names[0], "imgdir");
    EXPECT_EQ(names[1], "imgtype");
    EXPECT_EQ(names.back(), "resultdir");
    std::vector<std::string> args = {dir_.string(), ".png"};
    for (size_t position = 3; position < names.size(); ++position) {
      SCOPED_TRACE(names[position - 1]);
      std::vector<std::string> bad = args;
      bad.push_back("x");
      EXPECT_EQ(Run(program, name, bad), 2);
      EXPECT_EQ(
          err_.rfind(std::string(name) + ": " + names[position - 1] + ": 'x' is not a number\n", 0),
          0u)
          << err_;
      args.push_back("1");
    }
    const std::string missing = (dir_ / "missing").string();
    args.push_back(missing);
    EXPECT_EQ(Run(program, name, args), 1);
    EXPECT_NE(err_.find("result folder " + missing + " does not exist"), std::string::npos) << err_;
    EXPECT_TRUE(rec_.calls.empty());

    if (std::string(name) == "stravelle") {
      std::vector<std::string> help_names;
      std::istringstream lines(usage.substr(usage.find("\n\n", usage.find(name)) + 2));
      for (std::string line; std::getline(lines, line) && line != "OUTPUT:";) {
        if (!line.empty() && line[0] != ' ') help_names.push_back(line.substr(0, line.find(' ')));
      }
      EXPECT_EQ(help_names, names);
    }
  }
}

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Durnwell with only the folder: weights 1, 1, 12, ani 1, pass 3, med 0, the front-ends' ratio
// and epsilons, and the HSL colour coding with the automatic radius (vis 0, maxflow -1). Every
// position read overrides its default, the result folder at position 11.
TEST_F(FrontEndsTest, DurnwellDefaultsAndPositions) {
  WriteFrame("a.png", 40, 30);
  WriteFrame("b.png", 40, 30, false, 6);
  ASSERT_EQ(Run(Durnwell, "durnwell", {dir_.string()}), 0);
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(rec_.calls[0], (std::vector<double>{1.7f, 1, 1, 12, 0.1f, 0.1f, 0.01f, 1, 3, 0}));
  const ImageF u = FilledImage(40, 30, 1.0f), v = FilledImage(40, 30, 0.5f);
  TempFolder reference("stravelle_front_ends_ref_");
  ASSERT_TRUE(WriteFlowWithPicture("test", u, v, (reference.Dir() / "hsl.flo").string(), -1.0f, 0));
  EXPECT_EQ(FileBytes(dir_ / "flow_a.ppm"), FileBytes(reference.Dir() / "hsl.ppm"));

  TempFolder results("stravelle_front_ends_out_");
  ASSERT_EQ(Run(Durnwell, "durnwell",
                {dir_.string(), ".png", "5", "0", "2", "0.3", "0.7", "20", "3", "1",
                 results.Dir().string()}),
            0);
  EXPECT_EQ(rec_.calls[0], (std::vector<double>{1.7f, 0.3f, 0.7f, 20, 0.1f, 0.1f, 0.01f, 0, 2, 3}));
  EXPECT_TRUE(fs::exists(results.Dir() / "flow_a.flo"));
  ASSERT_TRUE(
      WriteFlowWithPicture("test", u, v, (reference.Dir() / "wheel.flo").string(), 5.0f, 1));
  EXPECT_EQ(FileBytes(results.Dir() / "flow_a.ppm"), FileBytes(reference.Dir() / "wheel.ppm"));
}

// Hollimere V1.0 writes the plain flow under flow_/warp_ and the seeded one under flow_s/warp_s;
// V1.1 writes the seeded flow alone, with its fixed call values.
TEST_F(FrontEndsTest, HollimereWritesWhichFlow) {
  WriteFrame("a.png", 40, 30);
  WriteFrame("b.png", 40, 30, false, 6);
  ImageF u, v;
  ASSERT_EQ(Run(HollimereV10, "hollimere-v10", {dir_.string()}), 0);
  EXPECT_EQ(rec_.calls[0], (std::vector<double>{1.7f, 0.2f, 0.8f, 13, 0.1f, 0.1f, 0.01f, 1, 3, 0}));
  ASSERT_EQ(ReadFlowFileUV(u, v, (dir_ / "flow_a.flo").string()), 0);
  EXPECT_EQ(u.PixelAt(5, 5), 1.0f);
  ASSERT_EQ(ReadFlowFileUV(u, v, (dir_ / "flow_sa.flo").string()), 0);
  EXPECT_EQ(u.PixelAt(5, 5), -2.0f);

  ASSERT_EQ(Run(HollimereV11, "hollimere-v11", {dir_.string(), ".png", "9"}), 0);
  EXPECT_EQ(rec_.calls[0], (std::vector<double>{1.7f, 0.2f, 0.8f, 9, 0.1f, 0.1f, 0.01f, 1, 3, 0}));
  ASSERT_EQ(ReadFlowFileUV(u, v, (dir_ / "a_hollin.flo").string()), 0);
  EXPECT_EQ(u.PixelAt(5, 5), -2.0f);
}

// Zenthar V1.2: the tenth argument is read and changes nothing; a small nearly grey sequence runs
// with imode 0 whatever the eleventh argument says; at 320 wide the argument passes unchanged, as
// any int of `ani`, `imode` and `omode` and a `pass` of 0 do.
TEST_F(FrontEndsTest, ZentharV12ModeOfThePair) {
  struct Case {
    int w, h;
    bool grey;
    double imode_seen;
  } cases[] = {{300, 200, true, 0}, {320, 200, true, 3}, {300, 200, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + (c.grey ? " grey" : " colour"));
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    WriteFrame("a.png", c.w, c.h, c.grey);
    WriteFrame("b.png", c.w, c.h, c.grey, 6);
    const std::string folder = dir_.string();
    ASSERT_EQ(Run(ZentharV12, "zenthar-v12",
                  {folder, ".png", "-1", "1", "2", "0.1", "0.9", "6", "1", "0", "3", "1", "12"}),
              0);
    ASSERT_EQ(rec_.calls.size(), 1u);
    const std::vector<double> med0 = rec_.calls[0];
    EXPECT_EQ(med0, (std::vector<double>{0.1f, 0.9f, 6, 1, 2, 2, c.imode_seen, 1, 1, 1, 12, 0}));
    ASSERT_EQ(Run(ZentharV12, "zenthar-v12",
                  {folder, ".png", "-1", "1", "2", "0.1", "0.9", "6", "1", "9", "3", "1", "12"}),
              0);
    EXPECT_EQ(rec_.calls[0], med0);
    // Any int reaches the estimator as given, which reads `ani`, `imode` and `omode` by classes
    // (the small grey rule still applies); the weights keep their sign.
    ASSERT_EQ(Run(ZentharV12, "zenthar-v12",
                  {folder, ".png", "-1", "-9", "0", "-0.1", "0.9", "6", "-0.5", "-3.5",
                   "2147483647", "-7", "0"}),
              0);
    ASSERT_EQ(rec_.calls.size(), 1u);
    EXPECT_EQ(rec_.calls[0],
              (std::vector<double>{-0.1f, 0.9f, 6, -0.5f, 0, 0,
                                   c.imode_seen == 0 ? 0.0 : 2147483647.0, -7, 1, -9, 0, 0}));
  }
}

// Zenthar V1.3: the smoothness argument sets both weights; the range truncates to the window
// bounds; every small pair runs with three times the parsed smoothness (not a growing product).
TEST_F(FrontEndsTest, ZentharV13WeightsWindowAndSmallPairs) {
  WriteFrame("a.png", 320, 240);
  WriteFrame("b.png", 320, 240, false, 6);
  struct Case {
    std::vector<std::string> args;
    double smooth, fuse, bound;
  } cases[] = {
      {{".png", "0.5"}, 1, 1, 40},
      {{".png", "3"}, 3, 1, 40},
      {{".png", "10", "12.7"}, 10, 5, 12},
      // Any value below 1 is 1; a range above -1 that truncates to 0 hands over the bounds 0,
      // which the estimator takes for its +-50 window.
      {{".png", "-1e6", "-0.5"}, 1, 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {dir_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(Run(ZentharV13, "zenthar-v13", args), 0);
    ASSERT_EQ(rec_.calls.size(), 1u);
    EXPECT_EQ(rec_.calls[0],
              (std::vector<double>{1.7f, 0.1f, 0.9f, c.smooth, c.fuse, 1, 1, 0.1f, 0.1f, 0.01f, 1,
                                   4, 3, -c.bound, c.bound, -c.bound, c.bound}));
  }

  TempFolder small("stravelle_front_ends_small_");
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
    ASSERT_TRUE(cv::imwrite((small.Dir() / name).string(), RandomTextureMat(64, 48, 3, 9, 1.0)));
  }
  ASSERT_EQ(Run(ZentharV13, "zenthar-v13", {small.Dir().string(), ".png", "10"}), 0);
  ASSERT_EQ(rec_.calls.size(), 3u);
  for (const std::vector<double>& call : rec_.calls) {
    EXPECT_EQ(call[3], 30);  // smoothness
    EXPECT_EQ(call[4], 5);   // fusion weight, from the parsed value
    EXPECT_EQ(call[6], 0);   // candidate mode
  }
}

// Frames that cannot be read or differ in size are reported and their pairs skipped, with exit
// status 1, as in stravelle.
TEST_F(FrontEndsTest, BadFramesAreReportedWithStatusOne) {
  WriteFrame("a.png", 40, 30);
  WriteFrame("b.png", 44, 30, false, 6);
  std::ofstream(dir_ / "c.png") << "not a picture";
  EXPECT_EQ(Run(Brevikor, "brevikor", {dir_.string()}), 1);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_NE(err_.find("b.png"), std::string::npos);
  EXPECT_NE(err_.find("c.png"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "a_brevan.flo"));
}

// The programs' bindings of the estimators that only they call: each recovers a shift of (2, 1)
// of a 64 x 48 texture (measured endpoint errors 0.0005 to 0.0012). Durnwell's progress ends on
// its timing line (whatever the seconds).
TEST_F(FrontEndsTest, BoundEstimatorsRecoverAShift) {
  constexpr int kW = 64, kH = 48, kMargin = 8;
  const cv::Mat canvas = RandomTextureMat(kW + 2 * kMargin, kH + 2 * kMargin, 3, 31, 2.0);
  ASSERT_TRUE(cv::imwrite((dir_ / "a.png").string(), canvas(cv::Rect(kMargin, kMargin, kW, kH))));
  ASSERT_TRUE(
      cv::imwrite((dir_ / "b.png").string(), canvas(cv::Rect(kMargin - 2, kMargin - 1, kW, kH))));
  struct Case {
    const char* name;
    std::function<int(int, const char* const*)> program;
    const char* flow_file;
  } cases[] = {
      {"durnwell",
       [](int argc, const char* const* argv) {
         return DurnwellFrontEnd(argc, argv, EstimateFlowCoarseToFine);
       },
       "flow_a.flo"},
      {"hollimere-v11",
       [](int argc, const char* const* argv) {
         return HollimereFrontEndV11(argc, argv, SegmentSeededEstimator());
       },
       "a_hollin.flo"},
      {"zenthar-v13",
       [](int argc, const char* const* argv) {
         return ZentharFrontEndV13(argc, argv, EstimateFlowWithFusionFiltered);
       },
       "a_kelvane.flo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* argv[] = {c.name, dir_.c_str()};
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.program(2, argv), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    if (std::string(c.name) == "durnwell") {
      EXPECT_TRUE(std::regex_match(out, std::regex("Processing \\.+Running Time: [0-9]+s\n")))
          << out;
    }
    ImageF u, v;
    ASSERT_EQ(ReadFlowFileUV(u, v, (dir_ / c.flow_file).string()), 0);
    ImageF error_map(kW, kH, 1);
    const double epe =
        AverageEndpointError(u, v, FilledImage(kW, kH, 2.0f), FilledImage(kW, kH, 1.0f), error_map);
    EXPECT_LT(epe, 0.05);
  }
}

}  // namespace
