// The command lines of the seven estimator programs, run as built (child processes, standard
// input from /dev/null, a time limit against hangs): the usage text and its help requests,
// numbers outside their ranges, candidate windows that would not fit beside the frames, extra
// arguments, and accepted values of every class. Each run checks the exit status, the message and
// the files afterwards. (The usage's order against the reading order is checked in-process,
// front_ends_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

  // a.png and b.png, a texture (grey, or colour) moved right by `shift` pixels.
  void WriteFrames(int w, int h, int shift = 1, bool grey = false) const {
    const cv::Mat canvas =
        RandomTextureMat(w + std::max(8, shift + 4), h + 8, grey ? 1 : 3, 7, 1.5);
    ASSERT_TRUE(cv::imwrite((frames_ / "a.png").string(), canvas(cv::Rect(3 + shift, 4, w, h))));
    ASSERT_TRUE(cv::imwrite((frames_ / "b.png").string(), canvas(cv::Rect(3, 4, w, h))));
  }

  // Runs `program` with `args`, "{frames}" and "{out}" standing for the folders, and
  // `environment` ("NAME=value" each) added to its environment.
  ProgramRun Run(const std::string& program, std::vector<std::string> args,
                 const std::vector<std::string>& environment = {}) const {
    for (std::string& arg : args) {
      if (arg == "{frames}") arg = frames_.string();
      if (arg == "{out}") arg = out_.string();
    }
    if (environment.empty()) return RunProgramCapturing(ProgramPath(program), args, folder_.Dir());
    std::vector<std::string> with = environment;
    with.push_back(ProgramPath(program));
    with.insert(with.end(), args.begin(), args.end());
    return RunProgramCapturing("env", with, folder_.Dir());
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
  // One entry per argument, with what it means, takes and defaults to: one of each program's.
  const std::map<std::string, std::string> entry = {
      {"stravelle", "\nunused         A number that is read and ignored"},
      {"durnwell",
       "\npass           warping iterations per level\n"
       "               [Values: an integer, at most 100] [Default: 3]\n"},
      {"hollimere-v10",
       "\nmed            median window inside the iterations (below 3: none)\n"
       "               [Values: an integer, at most 46340] [Default: 0]\n"},
      {"hollimere-v11",
       "\nwt_smooth      weight of the smoothness\n"
       "               [Values: any finite 32-bit number] [Default: 13]\n"},
      {"brevikor",
       "\nimgtype        extension of the frames, compared exactly\n"
       "               [Values: '.' and then no other '.' or '/'] [Default: .png]\n"},
      {"zenthar-v12",
       "\nresultdir      existing, writable folder for the outputs\n"
       "               [Default: imgdir]\n"},
      {"zenthar-v13",
       "               [Values: a number, above -1 and at most 1e+06] [Default: 40]\n"},
  };
  WriteFrames(32, 24);
  const auto frames_before = SnapshotFiles(frames_);
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    const ProgramRun usage = Run(p.name, {});
    ASSERT_TRUE(usage.status.exited);
    EXPECT_EQ(usage.status.exit_code, 0);
    EXPECT_EQ(usage.err, "");
    EXPECT_NE(usage.out.find(ProgramPath(p.name) + " imgdir"), std::string::npos) << usage.out;
    EXPECT_NE(usage.out.find(entry.at(p.name)), std::string::npos) << usage.out;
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

// zenthar-v12's arguments with `imode` and `range`, the others as in V12("1", "3", "0", ...).
std::vector<std::string> V12Range(const char* imode, const char* range) {
  std::vector<std::string> args = V12("1", "3", "0", imode, "0");
  args[11] = range;
  return args;
}

// One run of a program with values at the edge of what it takes: numbers outside their ranges
// are refused before any frame is read (the message, the usage line, status 2, nothing written);
// a candidate window whose memory the machine cannot give beside the frames is refused before any
// pair (status 1); extra arguments are named on standard error and the run goes on; a value that
// is taken writes the pair (and, for some, zero motion only).
struct RunCase {
  const char* label;
  const char* program;
  std::vector<std::string> args;  // after "{frames}"
  int status;
  std::string message;  // expected in stderr; "" for silence
  int w = 32, h = 24;
  std::vector<std::string> zero_flows = {};   // flow files that hold zero motion only
  std::vector<std::string> environment = {};  // "NAME=value" added to the program's environment
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.program << ": " << c.label; }

class ArgumentRunTest : public ArgumentsTest, public testing::WithParamInterface<RunCase> {};

TEST_P(ArgumentRunTest, StatusMessageAndFiles) {
  const RunCase& c = GetParam();
  std::map<std::string, const char*> flow_of;
  for (const Program& p : kPrograms) flow_of[p.name] = p.pair_a_flow;
  WriteFrames(c.w, c.h);
  const auto frames_before = SnapshotFiles(frames_);
  std::vector<std::string> args = {"{frames}"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProgramRun run = Run(c.program, args, c.environment);
  ASSERT_TRUE(run.status.exited) << run.err;
  ASSERT_NE(run.status.exit_code, 124) << "timed out";
  EXPECT_EQ(run.status.exit_code, c.status) << run.err;
  const std::string path = ProgramPath(c.program);
  if (c.message.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    std::string message = c.message;
    for (size_t at = message.find("{out}"); at != std::string::npos;
         at = message.find("{out}", at + out_.string().size())) {
      message.replace(at, 5, out_.string());
    }
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  if (c.status == 2) {
    EXPECT_EQ(run.out, "");
    const bool usage_line = run.err.find("\nUsage: " + path + " imgdir") != std::string::npos ||
                            run.err.find("\nUSAGE: " + path + " imgdir") != std::string::npos;
    EXPECT_TRUE(usage_line) << run.err;
  }
  EXPECT_TRUE(SnapshotFiles(frames_) == frames_before);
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
}

const std::vector<std::string> kDurnwellDefaults = {".png", "-1", "1", "3", "1",
                                                    "1",    "12", "0", "0", "{out}"};

// durnwell's defaults with `value` at position `at` (1 for ".png").
std::vector<std::string> Durnwell(size_t at, const char* value) {
  std::vector<std::string> args = kDurnwellDefaults;
  args[at - 1] = value;
  return args;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentRunTest,
    testing::Values(
        // Median windows, iteration counts, switches and modes. From 46341 a window's area no
        // longer fits an int.
        RunCase{"med beyond an int's area", "durnwell", Durnwell(8, "46341"),
                2, "med: 46341 is above 46340\nUsage: "},
        RunCase{"med huge", "hollimere-v10", {".png", "-1", "1", "3", "1", "1", "12", "2147483647"},
                2, "med: 2147483647 is above 46340\nUsage: "},
        RunCase{"med as wide as an int's area allows", "durnwell", Durnwell(8, "46340"), 0, ""},
        RunCase{"pass huge", "durnwell", {".png", "-1", "1", "2147483647"},
                2, "pass: 2147483647 is above 100\n"},
        RunCase{"pass huge v10", "hollimere-v10", {".png", "-1", "1", "2147483647"},
                2, "pass: 2147483647 is above 100\n"},
        RunCase{"pass huge v12", "zenthar-v12", {".png", "-1", "1", "2147483647"},
                2, "pass: 2147483647 is above 100\n"},
        RunCase{"ani", "durnwell", {".png", "-1", "2147483648"},
                2, "ani: '2147483648' does not fit an integer\n"},
        RunCase{"maxflow", "hollimere-v10", {".png", "-1e39"},
                2, "maxflow: '-1e39' is not a finite 32-bit number\n"},
        RunCase{"omode", "zenthar-v12",
                {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "1", "1.5"},
                2, "omode: '1.5' is not an integer\n"},
        // Weights: any finite 32-bit number. From about 10^15 the flow may no longer be finite,
        // which the pair loop refuses to write.
        RunCase{"weight beyond a float", "durnwell", Durnwell(7, "3.5e38"),
                2, "wt_smooth: '3.5e38' is not a finite 32-bit number\n"},
        RunCase{"weight 3e38", "durnwell", Durnwell(7, "3e38"),
                1, "the flow holds values that are not finite, no outputs written"},
        RunCase{"weight 1e7", "hollimere-v11", {".png", "1e7", "{out}"}, 0, ""},
        RunCase{"weight -1e7", "brevikor", {".png", "-1e7", "{out}"}, 0, ""},
        RunCase{"fusion weight 1e7", "zenthar-v12",
                {".png", "-1", "1", "3", "0.1", "0.9", "6", "1e7", "0", "1", "0", "40", "{out}"},
                0, ""},
        RunCase{"weight 1e9", "zenthar-v13", {".png", "1e9", "40", "{out}"}, 0, ""},
        RunCase{"smoothness 1e8", "stravelle", {".png", "1e8", "1", "0", "0", "{out}"}, 0, ""},
        // `unused` and zenthar-v12's `med` take any finite number.
        RunCase{"unused beyond a double", "stravelle", {".png", "8", "1", "0", "1e999", "{out}"},
                2, "unused: '1e999' is not a finite number\nUSAGE: "},
        // The result folder at the position that stravelle's usage names `unused`.
        RunCase{"unused", "stravelle", {".png", "1", "8", "0", "{out}"},
                2, "unused: '{out}' is not a number ('{out}' is a folder: position 6 is unused, "
                "and the result folder comes last)\nUSAGE: "},
        // Motion ranges the candidate step would refuse.
        RunCase{"range negative", "zenthar-v12",
                {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "1", "0", "-1"},
                2, "range: -1 is below 0\n"},
        RunCase{"range v13 1e9", "zenthar-v13", {".png", "6", "1e9"},
                2, "range: 1e9 is above 1e+06; it must be above -1 and at most 1e+06\n"},
        RunCase{"range v13 -1", "zenthar-v13", {".png", "6", "-1"},
                2, "range: -1 is -1 or below; it must be above -1 and at most 1e+06\n"},
        // Candidate windows beside the frames, judged against this machine's memory: +-10^6
        // needs about 15 TB; the window is built only with translation candidates (zenthar-v12's
        // imode 1, 3 and 4, but for small pairs whose first frame is nearly grey; zenthar-v13's
        // pairs from 320 pixels on). zenthar-v12 judges it before any pair where every pair
        // builds it, else as each small pair comes (the pair refused, the run going on).
        RunCase{"window v12", "zenthar-v12", V12Range("1", "1e6"),
                1, "zenthar-v12: a candidate window of +-1e+06 pixels needs about ", 320, 24},
        RunCase{"window v12 1e9", "zenthar-v12", V12Range("3", "1e9"),
                1, "zenthar-v12: a candidate window of +-1e+09 pixels needs about ", 320, 24},
        RunCase{"window v12 of a small pair", "zenthar-v12", V12Range("1", "1e6"),
                1, "zenthar-v12: a candidate window of +-1e+06 pixels needs about ", 64, 48},
        RunCase{"window unused 2e6", "zenthar-v12", V12Range("0", "2e6"), 0, "", 320, 24},
        // Beyond 2^53 megabytes the figure has three digits; beyond a long long it stays true.
        RunCase{"window v12 1e12", "zenthar-v12", V12Range("1", "1e12"),
                1, "zenthar-v12: a candidate window of +-1e+12 pixels needs about 1.53e+19 MB, "
                "more than the ", 64, 48},
        RunCase{"window v12 3e38", "zenthar-v12", V12Range("4", "3e38"),
                1, "zenthar-v12: a candidate window of +-3e+38 pixels needs about 1.37e+72 MB, "
                "more than the ", 320, 24},
        // A need refused shows more than its room: the need rounded up, the room down. The
        // window needs 24008.66 MB; the machine, as the seam gives it, leaves 24008.30 MB.
        RunCase{"window v12 within a megabyte of its room", "zenthar-v12", V12Range("1", "39666"),
                1, "zenthar-v12: a candidate window of +-39666 pixels needs about 24009 MB, more "
                "than the 24008 MB that the estimate of the 160 x 120 frames leaves of the memory "
                "of this machine\n", 160, 120, {}, {"STRAVELLE_TEST_PHYSICAL_MEMORY_KB=24681910"}},
        RunCase{"range v13 a 32-bit -1", "zenthar-v13", {".png", "6", "-0.99999999"},
                2, "range: -0.99999999 (-1 as a 32-bit number) is -1 or below; it must be above "
                "-1 and at most 1e+06\n"},
        RunCase{"window v13", "zenthar-v13", {".png", "6", "1e6", "{out}"},
                1, "zenthar-v13: a candidate window of +-1e+06 pixels needs about ", 320, 24},
        RunCase{"window unused", "zenthar-v12",
                {".png", "-1", "1", "1", "0.1", "0.9", "6", "1", "0", "0", "0", "1e6", "{out}"},
                0, "", 64, 48},
        RunCase{"window small pair", "zenthar-v13", {".png", "6", "1e6", "{out}"}, 0, ""},
        RunCase{"window of +-5000", "zenthar-v12",
                {".png", "-1", "1", "1", "0.1", "0.9", "6", "1", "0", "1", "0", "5000", "{out}"},
                0, "", 96, 72},
        // Every program with its whole command line and two more arguments.
        RunCase{"extra", "stravelle", {".png", "8", "1", "0", "0", "{out}", "e1", "e2"},
                0, "stravelle: ignoring extra arguments: e1 e2\n"},
        RunCase{"extra", "durnwell",
                {".png", "-1", "1", "3", "1", "1", "12", "0", "0", "{out}", "e1", "e2"},
                0, "durnwell: ignoring extra arguments: e1 e2\n"},
        RunCase{"extra", "hollimere-v10",
                {".png", "-1", "1", "3", "0.2", "0.8", "13", "0", "1", "{out}", "e1", "e2"},
                0, "hollimere-v10: ignoring extra arguments: e1 e2\n"},
        RunCase{"extra", "hollimere-v11", {".png", "13", "{out}", "e1", "e2"},
                0, "hollimere-v11: ignoring extra arguments: e1 e2\n"},
        RunCase{"extra", "brevikor", {".png", "10", "{out}", "e1", "e2"},
                0, "brevikor: ignoring extra arguments: e1 e2\n"},
        RunCase{"extra", "zenthar-v12",
                {".png", "-1", "1", "3", "0.1", "0.9", "6", "1", "0", "0", "0", "40", "{out}",
                 "e1", "e2"},
                0, "zenthar-v12: ignoring extra arguments: e1 e2\n"},
        RunCase{"extra", "zenthar-v13", {".png", "6", "40", "{out}", "e1", "e2"},
                0, "zenthar-v13: ignoring extra arguments: e1 e2\n"},
        // No warping iteration (pass 0 or less): the levels only take the coarser flow (zero
        // here), and with fusion the candidate and fusion steps still run; a segment-seeded frame
        // wider than 350 pixels keeps its first flow with the affine fits written in (zero on a
        // zero flow).
        RunCase{"pass 0", "durnwell", Durnwell(4, "0"), 0, "", 32, 24, {"flow_a.flo"}},
        RunCase{"pass -1 over 350", "hollimere-v10",
                {".png", "-1", "1", "-1", "0.2", "0.8", "13", "0", "1", "{out}"},
                0, "", 360, 24, {"flow_a.flo", "flow_sa.flo"}},
        RunCase{"pass 0", "zenthar-v12", V12("1", "0", "0", "0", "0"),
                0, "", 32, 24, {"a_kelvane.flo"}},
        RunCase{"pass 0 with fusion", "zenthar-v12", V12("1", "0", "0", "3", "1"), 0, ""},
        RunCase{"maxflow 3e38", "durnwell", Durnwell(2, "3e38"), 0, ""}),
    [](const testing::TestParamInfo<RunCase>& info) {
      return CaseNameOf(std::string(info.param.program) + "_" + info.param.label);
    });
// clang-format on

// Values of one class do what their class does: each run's outputs equal, byte for byte, those of
// the class's reference run (run once), and the runs of other classes give other outputs.
struct ClassCase {
  const char* label;
  const char* program;
  std::vector<std::string> reference;  // after "{frames}"
  std::vector<std::vector<std::string>> same;
  std::vector<std::vector<std::string>> different;
  int w = 32, h = 24;
  int shift = 1;      // the motion between the frames, in pixels
  bool grey = false;  // grey frames
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.program << ": " << c.label; }

class ArgumentClassTest : public ArgumentsTest, public testing::WithParamInterface<ClassCase> {
 protected:
  // The outputs of `program` with `args` (after "{frames}"), which must succeed.
  std::map<std::string, std::string> Outputs(const char* program,
                                             const std::vector<std::string>& args) {
    for (const auto& entry : fs::directory_iterator(out_)) fs::remove(entry.path());
    std::vector<std::string> all = {"{frames}"};
    all.insert(all.end(), args.begin(), args.end());
    const ProgramRun run = Run(program, all);
    EXPECT_TRUE(run.status.Succeeded()) << run.err;
    EXPECT_EQ(run.err, "");
    return SnapshotFiles(out_);
  }
};

// The arguments as one line, for traces.
std::string Joined(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

TEST_P(ArgumentClassTest, SameClassSameOutputsOtherClassOther) {
  const ClassCase& c = GetParam();
  WriteFrames(c.w, c.h, c.shift, c.grey);
  const auto reference = Outputs(c.program, c.reference);
  ASSERT_FALSE(reference.empty());
  // Compared as a whole, so that a failure names the arguments and not the bytes.
  for (const auto& args : c.same) {
    EXPECT_TRUE(Outputs(c.program, args) == reference) << "differs:" << Joined(args);
  }
  for (const auto& args : c.different) {
    const auto outputs = Outputs(c.program, args);
    EXPECT_EQ(outputs.size(), reference.size()) << Joined(args);
    EXPECT_FALSE(outputs == reference) << "the same outputs:" << Joined(args);
  }
}

// zenthar-v13's arguments after the folder with the smoothness and range given.
std::vector<std::string> V13(const char* smooth, const char* range) {
  return {".png", smooth, range, "{out}"};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentClassTest,
    testing::Values(
        // durnwell: `ani` any value but 0 anisotropic, `vis` any value but 0 the colour wheel, a
        // `maxflow` of 0 or less the flow's own largest motion, a median window below 3 none,
        // weights of either sign taken as they stand (negating all three leaves the plain
        // estimator's equations, and its flow, as they were).
        ClassCase{"the defaults' classes", "durnwell", kDurnwellDefaults,
                  {Durnwell(3, "7"), Durnwell(3, "-3"), Durnwell(2, "-2e6"), Durnwell(8, "-5"),
                   Durnwell(8, "2"),
                   {".png", "-1", "1", "3", "-1", "-1", "-12", "0", "0", "{out}"}},
                  {Durnwell(3, "0"), Durnwell(8, "33"), Durnwell(2, "5")}},
        ClassCase{"vis", "durnwell", Durnwell(9, "1"), {Durnwell(9, "5"), Durnwell(9, "-1")},
                  {Durnwell(9, "0")}},
        // Warping iterations: 0 or less run none.
        ClassCase{"pass 0 or less", "durnwell", Durnwell(4, "0"),
                  {Durnwell(4, "-1"), Durnwell(4, "-2147483648")}, {Durnwell(4, "1")}},
        ClassCase{"pass 0 or less", "zenthar-v12", V12("1", "0", "0", "3", "0"),
                  {V12("1", "-1", "0", "3", "0"), V12("1", "-2147483648", "0", "3", "0")},
                  {V12("1", "1", "0", "3", "0")}},
        // zenthar-v12's tenth value is read and changes nothing.
        ClassCase{"med", "zenthar-v12", V12("1", "3", "0", "1", "0"),
                  {V12("1", "3", "32", "1", "0"), V12("1", "3", "-2.5", "1", "0"),
                   V12("1", "3", "1e39", "1", "0")},
                  {}},
        // zenthar-v12's `ani`: 2 or more act as 2, below 0 as -1, and 1, 2 and -1 differ (at
        // 64 x 48 with both kinds of candidates).
        ClassCase{"ani 2 or more", "zenthar-v12", V12("2", "3", "0", "3", "0"),
                  {V12("5", "3", "0", "3", "0")},
                  {V12("1", "3", "0", "3", "0"), V12("-1", "3", "0", "3", "0"),
                   V12("0", "3", "0", "3", "0")}, 64, 48},
        ClassCase{"ani below 0", "zenthar-v12", V12("-1", "3", "0", "3", "0"),
                  {V12("-4", "3", "0", "3", "0")}, {}, 64, 48},
        // zenthar-v12's modes by their classes: imode 0 or less no candidates, 6 or more the
        // patch flow computed and unused (no candidates either); omode 1 to 3 the occlusion
        // handlings, other values none.
        ClassCase{"imode", "zenthar-v12", V12("1", "3", "0", "0", "0"),
                  {V12("1", "3", "0", "-1", "0"), V12("1", "3", "0", "2147483647", "0")},
                  {V12("1", "3", "0", "1", "0"), V12("1", "3", "0", "3", "0")}, 64, 48},
        ClassCase{"omode", "zenthar-v12", V12("1", "3", "0", "1", "0"),
                  {V12("1", "3", "0", "1", "-1"), V12("1", "3", "0", "1", "4")},
                  {V12("1", "3", "0", "1", "1")}},
        // zenthar-v13: every smoothness below 1 is 1, with the fusion weight 1; a range above -1
        // and below 1 truncates to 0, the +-50 window (built for pairs from 320 pixels on).
        ClassCase{"smoothness below 1", "zenthar-v13", V13("1", "40"), {V13("-1", "40")},
                  {V13("6", "40")}},
        // On a 20-pixel motion the window's width matters: +-10 cannot hold it.
        ClassCase{"range truncated to 0", "zenthar-v13", V13("6", "50"),
                  {V13("6", "-0.5"), V13("6", "0.99")}, {V13("6", "10")}, 320, 24, 20},
        // A small pair whose first frame is nearly grey gets no candidates, so zenthar-v12 builds
        // no window for it, whatever the range: imode 1 runs as imode 0 does.
        ClassCase{"range unused on small grey frames", "zenthar-v12", V12Range("0", "40"),
                  {V12Range("1", "1e6"), V12Range("3", "3e38"), V12Range("0", "2e6")}, {}, 64,
                  48, 1, true},
        // stravelle: `unused` read and ignored; occlusion 1 to 3 the handlings, other values
        // none; a smoothness below 5 passes a negative fusion weight, as zenthar-v12 does with
        // the same values.
        ClassCase{"unused and occlusion", "stravelle", {".png", "8", "1", "0", "0", "{out}"},
                  {{".png", "8", "1", "0", "1e39", "{out}"}, {".png", "8", "1", "4", "0", "{out}"},
                   {".png", "8", "1", "-1", "0", "{out}"}},
                  {{".png", "8", "1", "1", "0", "{out}"}}}),
    [](const testing::TestParamInfo<ClassCase>& info) {
      return CaseNameOf(std::string(info.param.program) + "_" + info.param.label);
    });
// clang-format on

// stravelle's smoothness below 5 passes a negative fusion weight, as zenthar-v12 does with the
// same values: their outputs are the same bytes.
TEST_F(ArgumentsTest, StravelleSmoothnessBelowFiveIsZentharV12sNegativeFusionWeight) {
  WriteFrames(32, 24);
  ASSERT_TRUE(
      Run("stravelle", {"{frames}", ".png", "-3", "0", "0", "0", "{out}"}).status.Succeeded());
  const auto stravelle = SnapshotFiles(out_);
  for (const auto& entry : fs::directory_iterator(out_)) fs::remove(entry.path());
  ASSERT_TRUE(Run("zenthar-v12", {"{frames}", ".png", "-1", "1", "4", "0.1", "0.9", "-3", "-8", "0",
                                  "1", "0", "40", "{out}"})
                  .status.Succeeded());
  EXPECT_TRUE(SnapshotFiles(out_) == stravelle);
}

}  // namespace
