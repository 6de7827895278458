// The command lines of the seven estimator programs, run as built (child processes, standard
// input from /dev/null, a time limit against hangs): the usage text and its help requests,
// numbers outside their ranges, candidate windows that would not fit beside the frames, and
// extra arguments. Each run checks the exit status, the message and the files afterwards. (The
// usage's order against the reading order is checked in-process, front_ends_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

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

// Runs of every program with values at the edge of what it takes: numbers outside their ranges
// are refused before any frame is read (the message, the usage line, status 2, nothing written);
// a candidate window whose memory would exceed the frames' own estimate is refused before any
// pair (status 1); extra arguments are named on standard error and the run goes on.
TEST_F(ArgumentsTest, BoundedNumbersWindowsAndExtraArguments) {
  // clang-format off
  struct Case {
    const char* label;
    const char* program;
    std::vector<std::string> args;  // after "{frames}"
    int status;
    std::string message;  // expected in stderr; "" for silence
    int w = 32, h = 24;
  } cases[] = {
      // Median windows, iteration counts, switches and modes.
      {"med huge", "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "2147483647", "0", "{out}"},
       2, "med: 2147483647 is outside 0 to 31\nUsage: "},
      {"med wide", "hollimere-v10", {".png", "-1", "1", "3", "1", "1", "12", "23170"},
       2, "med: 23170 is outside 0 to 31\nUsage: "},
      {"pass huge", "durnwell", {".png", "-1", "1", "2147483647"},
       2, "pass: 2147483647 is outside 1 to 100\n"},
      {"pass zero", "durnwell", {".png", "-1", "1", "0"}, 2, "pass: 0 is outside 1 to 100\n"},
      {"pass negative", "hollimere-v10", {".png", "-1", "1", "-1"},
       2, "pass: -1 is outside 1 to 100\n"},
      {"pass huge v10", "hollimere-v10", {".png", "-1", "1", "2147483647"},
       2, "pass: 2147483647 is outside 1 to 100\n"},
      {"pass huge v12", "zenthar-v12", {".png", "-1", "1", "2147483647"},
       2, "pass: 2147483647 is outside 1 to 100\n"},
      {"ani", "durnwell", {".png", "-1", "2"}, 2, "ani: 2 is outside 0 to 1\n"},
      {"ani v12", "zenthar-v12", {".png", "-1", "3"}, 2, "ani: 3 is outside -1 to 2\n"},
      {"vis", "durnwell", {".png", "-1", "1", "3", "1", "1", "12", "0", "2"},
       2, "vis: 2 is outside 0 to 1\n"},
      {"maxflow", "hollimere-v10", {".png", "-2e6"}, 2, "maxflow: -2e6 is outside -1e+06 to 1e+06\n"},
      {"imode", "zenthar-v12", {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "7"},
       2, "imode: 7 is outside 0 to 6\n"},
      {"omode", "zenthar-v12", {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "1", "4"},
       2, "omode: 4 is outside 0 to 3\n"},
      // Weights.
      {"weight 3e38", "durnwell", {".png", "-1", "1", "3", "1", "1", "3e38", "0", "0", "{out}"},
       2, "wt_smooth: 3e38 is outside 0 to 1e+06\n"},
      {"weight negative", "durnwell", {".png", "-1", "1", "3", "-1"},
       2, "wt_color: -1 is outside 0 to 1e+06\n"},
      {"weight v11", "hollimere-v11", {".png", "3e38"},
       2, "wt_smooth: 3e38 is outside 0 to 1e+06\n"},
      {"weight brevikor", "brevikor", {".png", "2e6"}, 2, "smooth: 2e6 is outside 0 to 1e+06\n"},
      {"fusion weight", "zenthar-v12", {".png", "-1", "1", "3", "0.1", "0.9", "6", "-0.5"},
       2, "wt_fuse: -0.5 is outside 0 to 1e+06\n"},
      {"weight v13", "zenthar-v13", {".png", "3e38"}, 2, "wt_smooth: 3e38 is outside 0 to 1e+06\n"},
      {"weight stravelle", "stravelle", {".png", "3e38"},
       2, "smooth: 3e38 is outside 0 to 1e+06\n"},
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
       2, "range: 1e9 is outside 0 to 1e+06\n"},
      {"range v13 negative", "zenthar-v13", {".png", "6", "-0.5"},
       2, "range: -0.5 is outside 0 to 1e+06\n"},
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
  }
}

}  // namespace
