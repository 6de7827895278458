// The command lines of the seven estimator programs, run as built (child processes, standard
// input from /dev/null, a time limit against hangs): the usage text and its help requests,
// numbers outside their ranges, candidate windows that would not fit beside the frames, extra
// arguments, and accepted values of every class. Each run checks the exit status, the message and
// the files afterwards. (The usage's order against the reading order is checked in-process,
// front_ends_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "foundation/flow_file.h"
#include "testing/fixtures.h"
#include "testing/program_runs.h"

namespace fs = std::filesystem;

namespace {

// Every estimator program with the flow file its pair (a, b) writes.
struct Program {
  const char* name;
  const char* pair_a_flow;
};
const Program kPrograms[] = {
    {"stravelle", "a_kelvane.flo"},   {"durnwell", "flow_a.flo"},
    {"hollimere-v10", "flow_a.flo"},  {"hollimere-v11", "a_hollin.flo"},
    {"brevikor", "a_brevan.flo"},     {"zenthar-v12", "a_kelvane.flo"},
    {"zenthar-v13", "a_kelvane.flo"},
};

// A folder with the frames a.png and b.png (a texture moved by one pixel) in "frames" and an
// empty result folder "out"; the programs' output streams pass through files in the root.
class ArgumentsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Created());
    fs::create_directory(frames_);
    fs::create_directory(out_);
  }

  void WriteFrames(int w, int h) const {
    const cv::Mat canvas = RandomTextureMat(w + 8, h + 8, 3, 7, 1.5);
    ASSERT_TRUE(cv::imwrite((frames_ / "a.png").string(), canvas(cv::Rect(4, 4, w, h))));
    ASSERT_TRUE(cv::imwrite((frames_ / "b.png").string(), canvas(cv::Rect(3, 4, w, h))));
  }

  // Runs `program` with `args`, "{frames}" and "{out}" standing for the folders.
  ProgramRun Run(const std::string& program, std::vector<std::string> args) const {
    for (std::string& arg : args) {
      if (arg == "{frames}") arg = frames_.string();
      if (arg == "{out}") arg = out_.string();
    }
    return RunProgramCapturing(ProgramPath(program), args, folder_.Dir());
  }

  std::vector<std::string> OutputFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempFolder folder_{"stravelle_arguments_"};
  const fs::path frames_ = folder_.Dir() / "frames";
  const fs::path out_ = folder_.Dir() / "out";
};

// No argument, "-h" and "--help" print the same usage text on standard output, with status 0,
// nothing on standard error and no file written; "-h" is not taken for a folder.
TEST_F(ArgumentsTest, UsageAndHelpRequests) {
  WriteFrames(32, 24);
  const auto frames_before = SnapshotFiles(frames_);
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    const ProgramRun usage = Run(p.name, {});
    ASSERT_TRUE(usage.status.exited);
    EXPECT_EQ(usage.status.exit_code, 0);
    EXPECT_EQ(usage.err, "");
    EXPECT_NE(usage.out.find(ProgramPath(p.name) + " imgdir"), std::string::npos) << usage.out;
    for (const char* help : {"-h", "--help"}) {
      SCOPED_TRACE(help);
      const ProgramRun run = Run(p.name, {help, "{frames}"});
      ASSERT_TRUE(run.status.exited);
      EXPECT_EQ(run.status.exit_code, 0);
      EXPECT_EQ(run.out, usage.out);
      EXPECT_EQ(run.err, "");
    }
  }
  EXPECT_EQ(SnapshotFiles(frames_), frames_before);
  EXPECT_TRUE(OutputFiles().empty());
}

// zenthar-v12's arguments after the folder, with the given `ani`, `pass`, `med`, `imode` and
// `omode`: maxflow -1, weights 0.1, 0.9, 6 and 1, range 40, the result folder "{out}".
std::vector<std::string> V12(const char* ani, const char* pass, const char* med, const char* imode,
                             const char* omode) {
  return {".png", "-1", ani, pass, "0.1", "0.9", "6", "1", med, imode, omode, "40", "{out}"};
}

// Runs of every program with values at the edge of what it takes: numbers outside their ranges
// are refused before any frame is read (the message, the usage line, status 2, nothing written);
// a candidate window whose memory would exceed the frames' own estimate is refused before any
// pair (status 1); extra arguments are named on standard error and the run goes on; values of
// every class the estimators define are taken and do what their class does.
TEST_F(ArgumentsTest, BoundedNumbersWindowsAndExtraArguments) {
  // clang-format off
  struct Case {
    const char* label;
    const char* program;
    std::vector<std::string> args;  // after "{frames}"
    int status;
    std::string message;  // expected in stderr; "" for silence
    int w = 32, h = 24;
    // What an accepted value does: the run (program and arguments after "{frames}") whose
    // outputs this run's equal byte for byte, and the flow files that hold zero motion only.
    const char* same_program = nullptr;
    std::vector<std::string> same_args = {};
    std::vector<std::string> zero_flows = {};
  } cases[] = {
      // Median windows, iteration counts, switches and modes.
      {"med huge", "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "2147483647", "0", "{out}"},
       2, "med: 2147483647 is above 31\nUsage: "},
      {"med wide", "hollimere-v10", {".png", "-1", "1", "3", "1", "1", "12", "23170"},
       2, "med: 23170 is above 31\nUsage: "},
      {"pass huge", "durnwell", {".png", "-1", "1", "2147483647"},
       2, "pass: 2147483647 is outside 0 to 100\n"},
      {"pass negative", "hollimere-v10", {".png", "-1", "1", "-1"},
       2, "pass: -1 is outside 0 to 100\n"},
      {"pass huge v10", "hollimere-v10", {".png", "-1", "1", "2147483647"},
       2, "pass: 2147483647 is outside 0 to 100\n"},
      {"pass huge v12", "zenthar-v12", {".png", "-1", "1", "2147483647"},
       2, "pass: 2147483647 is outside 0 to 100\n"},
      {"ani", "durnwell", {".png", "-1", "2147483648"},
       2, "ani: '2147483648' does not fit an integer\n"},
      {"maxflow", "hollimere-v10", {".png", "-1e39"},
       2, "maxflow: '-1e39' is not a finite 32-bit number\n"},
      {"omode", "zenthar-v12", {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "1", "1.5"},
       2, "omode: '1.5' is not an integer\n"},
      // Weights.
      {"weight 3e38", "durnwell", {".png", "-1", "1", "3", "1", "1", "3e38", "0", "0", "{out}"},
       2, "wt_smooth: 3e38 is outside -1e+06 to 1e+06\n"},
      {"weight negative", "durnwell", {".png", "-1", "1", "3", "-2e6"},
       2, "wt_color: -2e6 is outside -1e+06 to 1e+06\n"},
      {"weight v11", "hollimere-v11", {".png", "3e38"},
       2, "wt_smooth: 3e38 is outside -1e+06 to 1e+06\n"},
      {"weight brevikor", "brevikor", {".png", "2e6"},
       2, "smooth: 2e6 is outside -1e+06 to 1e+06\n"},
      {"fusion weight", "zenthar-v12", {".png", "-1", "1", "3", "0.1", "0.9", "6", "-1.5e6"},
       2, "wt_fuse: -1.5e6 is outside -1e+06 to 1e+06\n"},
      {"weight v13", "zenthar-v13", {".png", "3e38"}, 2, "wt_smooth: 3e38 is above 1e+06\n"},
      {"weight stravelle", "stravelle", {".png", "3e38"},
       2, "smooth: 3e38 is outside -1e+06 to 1e+06\n"},
      // The result folder at the position that stravelle's usage names `unused`.
      {"unused", "stravelle", {".png", "1", "8", "0", "{out}"},
       2, "unused: '{out}' is not a number\nUSAGE: "},
      // Motion ranges the candidate step would refuse.
      {"range 1e9", "zenthar-v12",
       {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "1", "0", "1e9", "{out}"},
       2, "range: 1e9 is outside 0 to 1e+06\n"},
      {"range negative", "zenthar-v12",
       {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "1", "0", "-1"},
       2, "range: -1 is outside 0 to 1e+06\n"},
      {"range v13 1e9", "zenthar-v13", {".png", "6", "1e9"},
       2, "range: 1e9 is outside -1 to 1e+06\n"},
      {"range v13 -1", "zenthar-v13", {".png", "6", "-1"}, 2, "range: -1 is -1 or below\n"},
      // Candidate windows beside the frames: +-10^4 needs 1.5 GB, far beyond what the frames'
      // estimate needs; the window is built only with translation candidates (zenthar-v12's
      // imode 1, zenthar-v13's pairs from 320 pixels on).
      {"window v12", "zenthar-v12",
       {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "1", "0", "1e4", "{out}"},
       1, "zenthar-v12: a candidate window of +-10000 pixels needs about 1527 MB, more than the ",
       64, 48},
      {"window v13", "zenthar-v13", {".png", "6", "1e4", "{out}"},
       1, "zenthar-v13: a candidate window of +-10000 pixels needs about 1527 MB, more than the ",
       320, 24},
      {"window unused", "zenthar-v12",
       {".png", "-1", "1", "1", "0.1", "0.9", "6", "1", "0", "0", "0", "1e4", "{out}"},
       0, "", 64, 48},
      {"window small pair", "zenthar-v13", {".png", "6", "1e4", "{out}"}, 0, ""},
      {"window large", "zenthar-v12",
       {".png", "-1", "1", "1", "0.1", "0.9", "6", "1", "0", "1", "0", "100", "{out}"}, 0, ""},
      // Every program with its whole command line and two more arguments.
      {"extra", "stravelle", {".png", "8", "1", "0", "0", "{out}", "e1", "e2"},
       0, "stravelle: ignoring extra arguments: e1 e2\n"},
      {"extra", "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "0", "{out}", "e1", "e2"},
       0, "durnwell: ignoring extra arguments: e1 e2\n"},
      {"extra", "hollimere-v10",
       {".png", "-1", "1", "3", "0.2", "0.8", "13", "0", "1", "{out}", "e1", "e2"},
       0, "hollimere-v10: ignoring extra arguments: e1 e2\n"},
      {"extra", "hollimere-v11", {".png", "13", "{out}", "e1", "e2"},
       0, "hollimere-v11: ignoring extra arguments: e1 e2\n"},
      {"extra", "brevikor", {".png", "10", "{out}", "e1", "e2"},
       0, "brevikor: ignoring extra arguments: e1 e2\n"},
      {"extra", "zenthar-v12",
       {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "0", "0", "40", "{out}", "e1", "e2"},
       0, "zenthar-v12: ignoring extra arguments: e1 e2\n"},
      {"extra", "zenthar-v13", {".png", "6", "40", "{out}", "e1", "e2"},
       0, "zenthar-v13: ignoring extra arguments: e1 e2\n"},
      // Values whose effect the estimators define, each run against a value of its class or
      // checked for its written effect.
      // No warping iteration: the levels only take the coarser flow (zero here), and with fusion
      // the candidate and fusion steps still run; a segment-seeded frame wider than 350 pixels
      // keeps its first flow with the affine fits written in (zero on a zero flow).
      {"pass 0", "durnwell", {".png", "-1", "1", "0", "1", "1", "12", "0", "0", "{out}"},
       0, "", 32, 24, nullptr, {}, {"flow_a.flo"}},
      {"pass 0 over 350", "hollimere-v10",
       {".png", "-1", "1", "0", "0.2", "0.8", "13", "0", "1", "{out}"},
       0, "", 360, 24, nullptr, {}, {"flow_a.flo", "flow_sa.flo"}},
      {"pass 0", "zenthar-v12", V12("1", "0", "0", "0", "0"),
       0, "", 32, 24, nullptr, {}, {"a_kelvane.flo"}},
      {"pass 0 with fusion", "zenthar-v12", V12("1", "0", "0", "3", "1"), 0, ""},
      // zenthar-v12's tenth value is read and changes nothing.
      {"med 32", "zenthar-v12", V12("1", "3", "32", "1", "0"),
       0, "", 32, 24, "zenthar-v12", V12("1", "3", "0", "1", "0")},
      {"med -2.5", "zenthar-v12", V12("1", "3", "-2.5", "1", "0"),
       0, "", 32, 24, "zenthar-v12", V12("1", "3", "0", "1", "0")},
      // zenthar-v13: every smoothness below 1 is 1, with the fusion weight 1; a range above -1
      // and below 1 truncates to 0, the +-50 window (built for pairs from 320 pixels on).
      {"smoothness -1", "zenthar-v13", {".png", "-1", "40", "{out}"},
       0, "", 32, 24, "zenthar-v13", {".png", "1", "40", "{out}"}},
      {"range -0.5", "zenthar-v13", {".png", "6", "-0.5", "{out}"},
       0, "", 320, 24, "zenthar-v13", {".png", "6", "50", "{out}"}},
      // zenthar-v12's modes by their classes: imode 0 or less no candidates, 6 or more the patch
      // flow computed and unused (no candidates either); omode 1 to 3 the occlusion handlings,
      // other values none.
      {"imode -1", "zenthar-v12", V12("1", "3", "0", "-1", "0"),
       0, "", 32, 24, "zenthar-v12", V12("1", "3", "0", "0", "0")},
      {"imode 2147483647", "zenthar-v12", V12("1", "3", "0", "2147483647", "0"),
       0, "", 32, 24, "zenthar-v12", V12("1", "3", "0", "0", "0")},
      {"omode -1", "zenthar-v12", V12("1", "3", "0", "1", "-1"),
       0, "", 32, 24, "zenthar-v12", V12("1", "3", "0", "1", "0")},
      {"omode 4", "zenthar-v12", V12("1", "3", "0", "1", "4"),
       0, "", 32, 24, "zenthar-v12", V12("1", "3", "0", "1", "0")},
      // `ani`: for durnwell any value but 0 is anisotropic; for zenthar-v12 2 or more acts as 2,
      // below 0 as -1 (anisotropic without edge-aware fusion, the latter without the weakened
      // structure where motion leaves the frame; at 64 x 48 with both kinds of candidates the
      // flows of 1, 2 and -1 all differ).
      {"ani 7", "durnwell", {".png", "-1", "7", "3", "1", "1", "12", "0", "0", "{out}"},
       0, "", 32, 24, "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "0", "{out}"}},
      {"ani -3", "durnwell", {".png", "-1", "-3", "3", "1", "1", "12", "0", "0", "{out}"},
       0, "", 32, 24, "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "0", "{out}"}},
      {"ani 5", "zenthar-v12", V12("5", "3", "0", "3", "0"),
       0, "", 64, 48, "zenthar-v12", V12("2", "3", "0", "3", "0")},
      {"ani -4", "zenthar-v12", V12("-4", "3", "0", "3", "0"),
       0, "", 64, 48, "zenthar-v12", V12("-1", "3", "0", "3", "0")},
      // Colour pictures: any `vis` but 0 is the colour wheel; a `maxflow` of 0 or less the flow's
      // own largest motion, any positive one the radius. A median window below 3 is none.
      {"vis 5", "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "5", "{out}"},
       0, "", 32, 24, "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "1", "{out}"}},
      {"maxflow -2e6", "durnwell", {".png", "-2e6", "1", "3", "1", "1", "12", "0", "0", "{out}"},
       0, "", 32, 24, "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "0", "{out}"}},
      {"maxflow 3e38", "durnwell", {".png", "3e38", "1", "3", "1", "1", "12", "0", "0", "{out}"},
       0, ""},
      {"med -5", "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "-5", "0", "{out}"},
       0, "", 32, 24, "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "0", "{out}"}},
      // Weights of either sign are taken as they stand: negating all three weights of the plain
      // estimator leaves its equations, and its flow, as they were; stravelle's smoothness below
      // 5 passes a negative fusion weight, as zenthar-v12 does with the same values.
      {"weights negated", "durnwell",
       {".png", "-1", "1", "3", "-1", "-1", "-12", "0", "0", "{out}"},
       0, "", 32, 24, "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "0", "{out}"}},
      {"smooth -3", "stravelle", {".png", "-3", "0", "0", "0", "{out}"},
       0, "", 32, 24, "zenthar-v12",
       {".png", "-1", "1", "4", "0.1", "0.9", "-3", "-8", "0", "1", "0", "40", "{out}"}},
      // stravelle's occlusion: 1 to 3 the handlings, other values none.
      {"occlusion 4", "stravelle", {".png", "8", "1", "4", "0", "{out}"},
       0, "", 32, 24, "stravelle", {".png", "8", "1", "0", "0", "{out}"}},
      {"occlusion -1", "stravelle", {".png", "8", "1", "-1", "0", "{out}"},
       0, "", 32, 24, "stravelle", {".png", "8", "1", "0", "0", "{out}"}},
  };
  // clang-format on
  std::map<std::string, const char*> flow_of;
  for (const Program& p : kPrograms) flow_of[p.name] = p.pair_a_flow;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.label);
    for (const fs::path& dir : {frames_, out_}) {
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    }
    WriteFrames(c.w, c.h);
    const auto frames_before = SnapshotFiles(frames_);
    std::vector<std::string> args = {"{frames}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = Run(c.program, args);
    ASSERT_TRUE(run.status.exited) << run.err;
    ASSERT_NE(run.status.exit_code, 124) << "timed out";
    EXPECT_EQ(run.status.exit_code, c.status) << run.err;
    const std::string path = ProgramPath(c.program);
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      std::string message = c.message;
      const size_t out_at = message.find("{out}");
      if (out_at != std::string::npos) message.replace(out_at, 5, out_.string());
      EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");
      const bool usage_line = run.err.find("\nUsage: " + path + " imgdir") != std::string::npos ||
                              run.err.find("\nUSAGE: " + path + " imgdir") != std::string::npos;
      EXPECT_TRUE(usage_line) << run.err;
    }
    EXPECT_EQ(SnapshotFiles(frames_), frames_before);
    if (c.status == 0) {
      EXPECT_TRUE(fs::is_regular_file(out_ / flow_of[c.program]));
    } else {
      EXPECT_TRUE(OutputFiles().empty());
    }
    for (const std::string& name : c.zero_flows) {
      SCOPED_TRACE(name);
      ImageF u, v;
      ASSERT_EQ(ReadFlowFileUV(u, v, (out_ / name).string()), 0);
      EXPECT_EQ(cv::countNonZero(u.Mat()) + cv::countNonZero(v.Mat()), 0);
    }
    if (c.same_program != nullptr) {
      SCOPED_TRACE(std::string("against ") + c.same_program);
      const auto outputs = SnapshotFiles(out_);
      for (const auto& entry : fs::directory_iterator(out_)) fs::remove(entry.path());
      std::vector<std::string> same_args = {"{frames}"};
      same_args.insert(same_args.end(), c.same_args.begin(), c.same_args.end());
      const ProgramRun same = Run(c.same_program, same_args);
      ASSERT_TRUE(same.status.exited) << same.err;
      EXPECT_EQ(same.status.exit_code, 0) << same.err;
      EXPECT_EQ(SnapshotFiles(out_), outputs);
    }
  }
}

}  // namespace
