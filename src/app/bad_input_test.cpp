// Bad input through the program itself: the built stravelle runs as a child process (standard
// input from /dev/null, a time limit against hangs) on folders prepared per case, and each case
// checks the exit status, the message and the files afterwards: no input changed, no partial
// or temporary file, the good pairs written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/memory_budget.h"
#include "foundation/process.h"
#include "testing/fixtures.h"
#include "testing/program_runs.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int kW = 32, kH = 24;

// One prepared run: `frames` holds the sequence, `out` the default result folder.
struct Workspace {
  fs::path root, frames, out;

  // Colour frame `name` of a textured sequence, moved by (i, 0).
  void Frame(const std::string& name, int i, int w = kW, int h = kH) const {
    const cv::Mat canvas = RandomTextureMat(w + 8, h + 8, 3, 5, 1.5);
    ASSERT_TRUE(cv::imwrite((frames / name).string(), canvas(cv::Rect(4 - i, 4, w, h))));
  }
  // a.png, b.png, c.png.
  void Sequence() const {
    for (int i = 0; i < 3; ++i) Frame(std::string(1, static_cast<char>('a' + i)) + ".png", i);
  }
};

struct Case {
  const char* label;
  std::function<void(const Workspace&)> prepare;
  // Arguments after the program name; "{frames}" and "{out}" stand for the folders, "{locked}"
  // for a folder that takes no files.
  std::vector<std::string> args;
  int status;
  std::string message;               // expected in stderr ("" for silence)
  std::vector<std::string> written;  // files that must exist afterwards (relative to root)
  std::vector<std::string> not_written;
  int pairs_estimated = -1;  // "Running Time" lines expected on standard output, when >= 0
  // Run under `ulimit <limit>` ("-f 6": six blocks of file size), when not empty.
  std::string limit{};
  const char* program = "stravelle";
  // "NAME=value" added to the program's environment, when not empty.
  std::string environment{};
};

// The case run by another of the estimator programs.
Case OnProgram(const char* program, Case c) {
  c.program = program;
  return c;
}

// The case run with `environment` added to the program's environment.
Case WithEnvironment(const char* environment, Case c) {
  c.environment = environment;
  return c;
}

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Placeholders such as "{frames}" and what stands in their place.
using Placeholders = std::vector<std::pair<std::string, std::string>>;

// `text` with every placeholder of `values` replaced.
std::string FillIn(std::string text, const Placeholders& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Runs `program` with `args` under a time limit, standard input from /dev/null; returns how it
// ended, with its standard error in *err.
ProcessStatus RunProgramChecked(const std::string& program, const std::vector<std::string>& args,
                                const fs::path& root, std::string* err) {
  const ProgramRun run = RunProgramCapturing(program, args, root);
  *err = run.err;
  return run.status;
}

// Every file of `dir` that is a regular file once links are followed, with its bytes: a frame
// that is a link shows the file it reaches (a link that reaches none is passed over).
std::map<std::string, std::string> SnapshotThroughLinks(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code unreachable;
    if (fs::is_regular_file(entry.path(), unreachable)) {
      files[entry.path().filename().string()] = ReadFileBytes(entry.path());
    }
  }
  return files;
}

// How many "Running Time" lines (one per estimated pair) `out` holds.
int CountEstimatedPairs(const std::string& out) {
  int count = 0;
  for (size_t at = out.find("Running Time: "); at != std::string::npos;
       at = out.find("Running Time: ", at + 1)) {
    ++count;
  }
  return count;
}

ProcessStatus RunStravelle(const std::vector<std::string>& args, const fs::path& root,
                           std::string* err) {
  return RunProgramChecked(ProgramPath("stravelle"), args, root, err);
}

class BadInputTest : public testing::TestWithParam<Case> {};

TEST_P(BadInputTest, ExitStatusMessageAndFiles) {
  const Case& c = GetParam();
  const TempFolder folder("stravelle_bad_input_");
  ASSERT_TRUE(folder.Created());
  Workspace space{folder.Dir(), folder.Dir() / "frames", folder.Dir() / "out"};
  fs::create_directory(space.frames);
  fs::create_directory(space.out);
  c.prepare(space);
  const auto before = SnapshotThroughLinks(space.frames);
  // A folder that takes no files: mode 0555, or for the super-user (who writes into any mode)
  // a folder of the process file system.
  std::string locked = "/proc/self";
  if (geteuid() != 0) {
    locked = (space.root / "locked").string();
    fs::create_directory(locked);
    chmod(locked.c_str(), 0555);
  }

  // The folders in place of their placeholders, in the arguments and the expected message.
  const Placeholders folders = {
      {"{frames}", space.frames.string()}, {"{out}", space.out.string()}, {"{locked}", locked}};
  const auto fill_in = [&](const std::string& text) { return FillIn(text, folders); };
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(fill_in(arg));
  const std::string message = fill_in(c.message);
  std::string program = ProgramPath(c.program);
  if (!c.limit.empty()) {
    args.insert(args.begin(), {"-c", "ulimit " + c.limit + " && exec \"$0\" \"$@\"", program});
    program = "sh";
  }
  if (!c.environment.empty()) {
    args.insert(args.begin(), {c.environment, program});
    program = "env";
  }
  const ProgramRun ran = RunProgramCapturing(program, args, space.root);
  const ProcessStatus& run = ran.status;
  const std::string& err = ran.err;
  ASSERT_TRUE(run.exited) << "ended by signal " << run.signal << "\n" << err;
  ASSERT_NE(run.exit_code, 124) << "timed out (a hang)\n" << err;
  EXPECT_EQ(run.exit_code, c.status) << err;
  if (message.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }
  if (!err.empty()) {
    EXPECT_EQ(err.back(), '\n');  // messages end their lines
  }
  if (c.pairs_estimated >= 0) {
    EXPECT_EQ(CountEstimatedPairs(ran.out), c.pairs_estimated) << ran.out;
  }

  // No input changed (a linked frame compared by the file it reaches) and nothing half
  // written or left over.
  const auto after = SnapshotThroughLinks(space.frames);
  for (const auto& [name, bytes] : before) {
    SCOPED_TRACE(name);
    ASSERT_EQ(after.count(name), 1u);
    EXPECT_EQ(after.at(name), bytes);
  }
  for (const fs::path& dir : {space.frames, space.out}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
  for (const std::string& name : c.written) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(space.root / name))) << name;
  }
  for (const std::string& name : c.not_written) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(space.root / name))) << name;
  }
  if (geteuid() != 0) chmod(locked.c_str(), 0755);
}

const std::vector<std::string> kPairA = {"out/a_kelvane.flo", "out/a_kelvane.ppm",
                                         "out/a_tolvarwarp.ppm"};

// The good three-frame sequence a.png, b.png, c.png.
void Good(const Workspace& s) { s.Sequence(); }

const std::vector<std::string> kGoodArgs = {"{frames}", ".png", "8", "1", "0", "0", "{out}"};

// With a result folder in place of "{out}".
std::vector<std::string> ArgsWithResult(const std::string& result) {
  std::vector<std::string> args = kGoodArgs;
  args.back() = result;
  return args;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    testing::Values(
        Case{"good run", Good, kGoodArgs, 0, "",
             {"out/a_kelvane.flo", "out/b_kelvane.flo", "out/b_tolvarwarp.ppm"}, {}},
        Case{"tiny first frame: its pair refused, the others run",
             [](const Workspace& s) { s.Sequence(); s.Frame("0.png", 0, 2, 2); },
             kGoodArgs, 1, "frames must be at least 3 x 3 pixels", kPairA, {"out/0_kelvane.flo"}},
        Case{"tiny frames only",
             [](const Workspace& s) { s.Frame("a.png", 0, 1, 60); s.Frame("b.png", 0, 1, 60); },
             kGoodArgs, 1, "frames must be at least 3 x 3 pixels", {}, {"out/a_kelvane.flo"}},
        Case{"frame named like an output: left out of the frames",
             [](const Workspace& s) {
               s.Frame("a.ppm", 0);
               s.Frame("a_kelvane.ppm", 1);
               s.Frame("b.ppm", 2);
             },
             {"{frames}", ".ppm", "8", "1", "0", "0", "{out}"}, 0,
             "a_kelvane.ppm: named like an output, not taken as a frame\n",
             {"out/a_kelvane.flo", "out/a_tolvarwarp.ppm"}, {"out/a_kelvane_kelvane.flo"}, 1},
        Case{"frame linked to a file at an output's name",
             [](const Workspace& s) {
               s.Frame("a.png", 0);
               s.Frame("../out/a_kelvane.ppm", 1);
               fs::create_symlink(s.out / "a_kelvane.ppm", s.frames / "b.png");
               s.Frame("c.png", 2);
             },
             kGoodArgs, 1, "/out/a_kelvane.ppm would replace the input",
             {"out/b_kelvane.flo", "out/b_tolvarwarp.ppm"},
             {"out/a_kelvane.flo", "out/a_tolvarwarp.ppm"}, 1},
        Case{"file size limit: the pair's outputs fail together and the run goes on",
             // A 32 x 24 flow file takes 6156 bytes and its pictures 2319 each; 6 blocks are 3072
             // or 6144 bytes (the shell's block is 512 or 1024 bytes).
             Good, kGoodArgs, 1,
             "/a_kelvane.flo (File too large), no outputs written for the pair", {},
             {"out/a_kelvane.flo", "out/a_kelvane.ppm", "out/a_tolvarwarp.ppm",
              "out/b_kelvane.flo", "out/b_kelvane.ppm", "out/b_tolvarwarp.ppm"},
             2, "-f 6"},
        Case{"folder at an output name: none of the pair's outputs written",
             [](const Workspace& s) {
               s.Sequence();
               fs::create_directory(s.out / "a_tolvarwarp.ppm");
             },
             kGoodArgs, 1, "/a_tolvarwarp.ppm (Is a directory), no outputs written for the pair",
             {"out/b_kelvane.flo", "out/b_tolvarwarp.ppm"},
             {"out/a_kelvane.flo", "out/a_kelvane.ppm"}, 2},
        // The test seam fails the process's third max-flow graph as the engine fails when out
        // of memory. The pair (a, b) of 96 x 64 frames makes three graphs, one per pyramid level;
        // the finest level's is made by a fusion move whose solver runs inside a parallel region,
        // beside the pricing of the next proposal, when there is more than one thread.
        WithEnvironment("STRAVELLE_TEST_FAILING_GRAPH=3",
             Case{"allocation failure in the max-flow: that pair skipped, the next pair estimated",
                  [](const Workspace& s) {
                    for (int i = 0; i < 3; ++i) {
                      s.Frame(std::string(1, static_cast<char>('a' + i)) + ".png", i, 96, 64);
                    }
                  },
                  kGoodArgs, 1, "out of memory while estimating the flow of ",
                  {"out/b_kelvane.flo", "out/b_kelvane.ppm", "out/b_tolvarwarp.ppm"},
                  {"out/a_kelvane.flo", "out/a_kelvane.ppm", "out/a_tolvarwarp.ppm"}, 1}),
        Case{"output name too long: found before the estimate",
             [](const Workspace& s) {
               s.Sequence();
               s.Frame("b" + std::string(244, 'x') + ".png", 1);  // its outputs' names: 257+
             },
             kGoodArgs, 1, "_tolvarwarp.ppm has a name of 260 bytes, more than the ",
             {"out/a_kelvane.flo", "out/b_kelvane.flo"}, {}, 2},
        // The decoder allocates a frame's picture (here 900 MB) before reading its data: under a
        // 600 MB limit of the address space that allocation fails, and the message says so
        // rather than blaming the frame. The next pair runs.
        Case{"memory running out while a frame is decoded",
             [](const Workspace& s) {
               std::ofstream(s.frames / "a.pgm") << "P5\n30000 30000\n255\n" << std::string(64, 'x');
               for (const char* name : {"b.pgm", "c.pgm"}) {
                 ASSERT_TRUE(cv::imwrite((s.frames / name).string(), RandomTextureMat(kW, kH, 1, 5)));
               }
             },
             {"{frames}", ".pgm", "8", "1", "0", "0", "{out}"}, 1,
             "Out of memory while reading frame {frames}/a.pgm, skipping its pairs\n",
             {"out/b_kelvane.flo", "out/b_tolvarwarp.pgm"}, {"out/a_kelvane.flo"}, 1, "-v 614400"},
        Case{"planted symlink at an output",
             [](const Workspace& s) {
               s.Sequence();
               std::ofstream(s.frames / "victim.txt") << "keep";  // compared after the run
               fs::create_symlink(s.frames / "victim.txt", s.out / "a_kelvane.flo");
             },
             kGoodArgs, 0, "", kPairA, {}},
        Case{"missing result folder", Good, ArgsWithResult("{out}/missing"), 1, "does not exist",
             {}, {"out/missing"}},
        Case{"result folder is a file",
             [](const Workspace& s) { s.Sequence(); std::ofstream(s.out / "file") << "x"; },
             ArgsWithResult("{out}/file"), 1, "is not a folder", {}, {}},
        Case{"read-only result folder", Good, ArgsWithResult("{locked}"), 1, "is not writable",
             {}, {}},
        Case{"empty result folder", Good, ArgsWithResult(""), 1, "empty name", {}, {}},
        Case{"FIFO named like a frame",
             [](const Workspace& s) {
               s.Sequence();
               ASSERT_EQ(mkfifo((s.frames / "bb.png").c_str(), 0644), 0);
             },
             kGoodArgs, 1, "not a regular file", kPairA,
             {"out/b_kelvane.flo", "out/bb_kelvane.flo"}},
        Case{"smooth is no number", Good, {"{frames}", ".png", "abc"}, 2,
             "smooth: 'abc' is not a number", {}, {"frames/a_kelvane.flo"}},
        Case{"smooth is NaN", Good, {"{frames}", ".png", "nan"}, 2,
             "smooth: 'nan' is not a number", {}, {}},
        Case{"smooth is infinite", Good, {"{frames}", ".png", "inf"}, 2, "smooth: 'inf'", {}, {}},
        Case{"smooth beyond a float", Good, {"{frames}", ".png", "-3.5e38"}, 2,
             "smooth: '-3.5e38' is not a finite 32-bit number", {}, {}},
        Case{"largemotion does not fit", Good, {"{frames}", ".png", "8", "4294967297"}, 2,
             "largemotion: '4294967297' does not fit", {}, {}},
        Case{"occlusion is no integer", Good, {"{frames}", ".png", "8", "1", "1.5"}, 2,
             "occlusion: '1.5' is not an integer", {}, {}},
        Case{"extension without its dot", Good, {"{frames}", "png"}, 2,
             "imgtype: 'png' can never match: a frame's extension is its name from its last '.' "
             "on, compared exactly, dot and case included, so it starts with '.'; use '.png'\n"
             "USAGE: ", {}, {"frames/a_kelvane.flo"}, 0},
        Case{"extension in the wrong case", Good, {"{frames}", ".PNG"}, 1,
             "ends in '.PNG' (a frame's extension is its name from its last '.' on, compared "
             "exactly, dot and case included); files there end in '.png', which differs only in "
             "case\n", {}, {}},
        Case{"the result folder in the extension's place", Good, {"{frames}", "{out}"}, 2,
             "imgtype: '{out}' can never match: a file name holds no '/' ('{out}' is a folder: "
             "position 2 is the frames' extension, and the result folder comes last)\n", {}, {}},
        Case{"a result folder not yet made in the extension's place", Good,
             {"{frames}", "{out}/new"}, 2,
             "imgtype: '{out}/new' can never match: a file name holds no '/' ('{out}/new' reads "
             "as a path: position 2 is the frames' extension, and the result folder, which must "
             "exist, comes last)\n", {}, {"out/new"}},
        // Options, as other tools take them: the programs read by position alone.
        Case{"an option in the extension's place", Good, {"{frames}", "--out", "{out}"}, 2,
             "imgtype: '--out' can never match: no options are taken, every argument is read by "
             "its position (position 2 is the frames' extension, and the result folder comes "
             "last)\n", {}, {}},
        OnProgram("brevikor",
             Case{"a help request after the folder", Good, {"{frames}", "-h"}, 2,
                  "imgtype: '-h' can never match: no options are taken, every argument is read by "
                  "its position (position 2 is the frames' extension, and the result folder "
                  "comes last)\n", {}, {}}),
        Case{"frames numbered without zero padding: paired in byte order, said once",
             [](const Workspace& s) { s.Frame("yos9.png", 0); s.Frame("yos10.png", 1); },
             kGoodArgs, 0,
             "{frames}: frames are paired in byte order of their names, so yos10.png comes "
             "before yos9.png (numeric order would put yos9.png first); to pair them in numeric "
             "order, name frames with zero-padded numbers of one width, e.g. yos09.png\n",
             {"out/yos10_kelvane.flo", "out/yos10_tolvarwarp.ppm"}, {"out/yos9_kelvane.flo"}, 1},
        Case{"extension with two dots: refused before any frame is read",
             [](const Workspace& s) { s.Frame("a.left.png", 0); s.Frame("b.left.png", 1); },
             {"{frames}", ".left.png", "8", "1", "0", "0", "{out}"}, 2,
             "stravelle: imgtype: '.left.png' can never match: a frame's extension is its name "
             "from its last '.' on, compared exactly, dot and case included, so it holds no '.' "
             "after its first character; use '.png'\nUSAGE: ",
             {}, {"out/a.left_kelvane.flo", "out/a_kelvane.flo"}, 0},
        OnProgram("durnwell",
             Case{"extension with a slash: refused by the front-ends too", Good,
                  {"{frames}", ".png/"}, 2,
                  "durnwell: imgtype: '.png/' can never match: a file name holds no '/' ('.png/' "
                  "reads as a path: position 2 is the frames' extension, and the result folder, "
                  "which must exist, comes last)\nUsage: ",
                  {}, {"frames/flow_a.flo"}, 0}),
        Case{"frame that is a loop of symbolic links",
             [](const Workspace& s) {
               s.Sequence();
               fs::create_symlink("bb.png", s.frames / "bb.png");
             },
             kGoodArgs, 1,
             "Frame {frames}/bb.png cannot be examined (Too many levels of symbolic links), "
             "skipping its pairs\n",
             kPairA, {"out/b_kelvane.flo", "out/bb_kelvane.flo"}, 1},
        OnProgram("hollimere-v10",
             Case{"output names that two pairs share: the later pair refused, naming both",
                  [](const Workspace& s) {
                    s.Frame("sx.png", 0);
                    s.Frame("x.png", 1);
                    s.Frame("y.png", 2);
                  },
                  {"{frames}", ".png", "-1", "1", "3", "0.2", "0.8", "13", "0", "1", "{out}"}, 1,
                  "Skipping the pair {frames}/x.png, {frames}/y.png: its output {out}/flow_sx.flo "
                  "is also an output of the pair {frames}/sx.png, {frames}/x.png, which keeps "
                  "it\n",
                  {"out/flow_sx.flo", "out/flow_sx.ppm", "out/warp_sx.ppm", "out/flow_ssx.flo",
                   "out/flow_ssx.ppm", "out/warp_ssx.ppm"},
                  {"out/flow_x.flo", "out/flow_x.ppm", "out/warp_x.ppm"}, 1}),
        Case{"one frame", [](const Workspace& s) { s.Frame("a.png", 0); }, {"{frames}"}, 0,
             "{frames} holds one frame with the extension .png: no pair to estimate\n", {},
             {"frames/a_kelvane.flo"}}),
    [](const testing::TestParamInfo<Case>& info) { return CaseNameOf(info.param.label, ':'); });
// clang-format on

// With ".ppm" frames and the outputs beside them, a second run leaves the first run's outputs out
// of the frames, one line each, and writes the same files again: nothing more, nothing else.
// Each program knows its own output names.
TEST(BadInputSecondRunTest, OutputsInTheFrameFolderAreNotTakenForFrames) {
  const struct {
    const char* name;
    std::vector<std::string> left_out;  // the first run's outputs with the frames' extension
  } programs[] = {
      {"stravelle", {"a_kelvane.ppm", "a_tolvarwarp.ppm", "b_kelvane.ppm", "b_tolvarwarp.ppm"}},
      {"durnwell", {"flow_a.ppm", "flow_b.ppm", "warp_a.ppm", "warp_b.ppm"}},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    const TempFolder folder("stravelle_second_run_");
    ASSERT_TRUE(folder.Created());
    const fs::path frames = folder.Dir() / "frames";
    fs::create_directory(frames);
    const Workspace space{folder.Dir(), frames, frames};
    for (int i = 0; i < 3; ++i) space.Frame(std::string(1, static_cast<char>('a' + i)) + ".ppm", i);
    const std::vector<std::string> args = {frames.string(), ".ppm"};

    ProgramRun run = RunProgramCapturing(ProgramPath(p.name), args, folder.Dir());
    ASSERT_TRUE(run.status.exited) << run.err;
    ASSERT_EQ(run.status.exit_code, 0) << run.err;
    ASSERT_EQ(run.err, "");
    const auto first = SnapshotFiles(frames);

    run = RunProgramCapturing(ProgramPath(p.name), args, folder.Dir());
    ASSERT_TRUE(run.status.exited) << run.err;
    EXPECT_EQ(run.status.exit_code, 0) << run.err;
    std::string expected;
    for (const std::string& name : p.left_out) {
      expected += "Leaving out " + frames.string() + "/" + name +
                  ": named like an output, not taken as a frame\n";
    }
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(CountEstimatedPairs(run.out), 2) << run.out;
    EXPECT_EQ(SnapshotFiles(frames), first);
  }
}

// Sets or clears the attribute `flag` (FS_IMMUTABLE_FL, FS_APPEND_FL) of the file or folder
// `path`; false where the file system or the process's rights do not allow it.
bool SetAttribute(const fs::path& path, int flag, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | flag) : (flags & ~flag);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

bool SetImmutable(const fs::path& path, bool immutable) {
  return SetAttribute(path, FS_IMMUTABLE_FL, immutable);
}

// A pair's output that cannot be replaced (an immutable file) fails the whole pair: every name
// of the pair keeps its former file, whether the refusal comes before the first rename (the
// colour picture) or after two names were already replaced (the warped picture, renamed last).
TEST(BadInputReplaceTest, AnOutputThatCannotBeReplacedKeepsThePairsFormerFiles) {
  for (const char* stuck : {"a_kelvane.ppm", "a_tolvarwarp.ppm"}) {
    SCOPED_TRACE(stuck);
    const TempFolder folder("stravelle_bad_replace_");
    ASSERT_TRUE(folder.Created());
    const Workspace space{folder.Dir(), folder.Dir() / "frames", folder.Dir() / "out"};
    fs::create_directory(space.frames);
    fs::create_directory(space.out);
    space.Sequence();
    for (const char* name : {"a_kelvane.flo", "a_kelvane.ppm", "a_tolvarwarp.ppm"}) {
      std::ofstream(space.out / name) << "former " << name;
    }
    const auto before = SnapshotFiles(space.out);
    if (!SetImmutable(space.out / stuck, true)) {
      // Only a machine that cannot make a file immutable (no right to, or a file system without
      // the flag) passes over this case; any other failure is a fault of the test's own.
      const int error = errno;
      ASSERT_TRUE(error == EPERM || error == ENOTTY || error == EOPNOTSUPP || error == EINVAL)
          << std::strerror(error);
      GTEST_SKIP() << "this machine cannot make a file immutable: " << std::strerror(error);
    }
    const ProgramRun run = RunProgramCapturing(
        ProgramPath("stravelle"),
        {space.frames.string(), ".png", "8", "1", "0", "0", space.out.string()}, space.root);
    ASSERT_TRUE(SetImmutable(space.out / stuck, false));
    ASSERT_TRUE(run.status.exited) << run.err;
    EXPECT_EQ(run.status.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("Unable to write " + (space.out / stuck).string() +
                           " (Operation not permitted), no outputs written for the pair"),
              std::string::npos)
        << run.err;
    auto after = SnapshotFiles(space.out);
    for (const auto& [name, bytes] : before) EXPECT_TRUE(after[name] == bytes) << name;
    for (const auto& [name, bytes] : after) EXPECT_NE(name[0], '.') << name;
    EXPECT_TRUE(after.count("b_kelvane.flo"));  // the next pair still written
  }
}

// Frames whose estimate needs more than the machine's memory are refused before any pair runs,
// with the frame size and both amounts. The frames are made just large enough for this machine.
TEST(BadInputMemoryTest, SequenceBeyondPhysicalMemoryIsRefusedUpFront) {
  const double pixels = static_cast<double>(PhysicalMemoryBytes()) / kEstimateBytesPerPixel;
  const int side = static_cast<int>(std::ceil(std::sqrt(pixels))) + 16;
  if (PhysicalMemoryBytes() == 0 || static_cast<double>(side) * side > (1 << 30)) {
    GTEST_SKIP() << "the frames this machine needs are too large to decode";
  }
  const TempFolder folder("stravelle_bad_memory_");
  ASSERT_TRUE(folder.Created());
  const cv::Mat flat(side, side, CV_8UC1, cv::Scalar(90));
  for (const char* name : {"a.png", "b.png"}) {
    ASSERT_TRUE(cv::imwrite(folder.Path(name), flat));
  }
  std::string err;
  const ProcessStatus run = RunStravelle({folder.Dir().string()}, folder.Dir(), &err);
  ASSERT_TRUE(run.exited) << err;
  EXPECT_EQ(run.exit_code, 1) << err;
  const std::string size = std::to_string(side) + " x " + std::to_string(side);
  EXPECT_NE(err.find("a " + size + " frame needs about "), std::string::npos) << err;
  EXPECT_NE(err.find(" MB of memory of this machine\n"), std::string::npos) << err;
  EXPECT_EQ(ReadFileBytes(folder.Dir() / "stdout.txt"), "");  // no pair ran
  EXPECT_FALSE(fs::exists(folder.Dir() / "a_kelvane.flo"));
}

// The alternative front-ends share the checks: a bad number, a FIFO among the frames and a
// missing result folder, through each built program.
TEST(BadInputFrontEndTest, FrontEndsShareTheChecks) {
  struct Program {
    const char* name;
    const char* pair_a_flow;  // the flow file of pair (a, b)
    int resultdir_position;
  } programs[] = {{"brevikor", "a_brevan.flo", 4},      {"durnwell", "flow_a.flo", 11},
                  {"hollimere-v10", "flow_a.flo", 11},  {"hollimere-v11", "a_hollin.flo", 4},
                  {"zenthar-v12", "a_kelvane.flo", 14}, {"zenthar-v13", "a_kelvane.flo", 5}};
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    const std::string program = ProgramPath(p.name);
    const TempFolder folder("stravelle_bad_front_end_");
    ASSERT_TRUE(folder.Created());
    const Workspace space{folder.Dir(), folder.Dir(), folder.Dir()};
    space.Sequence();
    ASSERT_EQ(mkfifo(folder.Path("bb.png").c_str(), 0644), 0);
    std::string err;

    ProcessStatus run =
        RunProgramChecked(program, {folder.Path(""), ".png", "nan"}, space.root, &err);
    ASSERT_TRUE(run.exited) << err;
    EXPECT_EQ(run.exit_code, 2) << err;
    EXPECT_NE(err.find(": 'nan' is not a number\nUsage: " + program), std::string::npos) << err;

    // Every number before the result folder 1, in range for every front-end.
    std::vector<std::string> args = {folder.Dir().string(), ".png"};
    args.resize(p.resultdir_position - 1, "1");
    args.push_back(folder.Path("missing"));
    run = RunProgramChecked(program, args, space.root, &err);
    ASSERT_TRUE(run.exited) << err;
    EXPECT_EQ(run.exit_code, 1) << err;
    EXPECT_NE(err.find("result folder " + folder.Path("missing") + " does not exist"),
              std::string::npos)
        << err;

    run = RunProgramChecked(program, {folder.Dir().string()}, space.root, &err);
    ASSERT_TRUE(run.exited) << err;
    ASSERT_NE(run.exit_code, 124) << "timed out (a hang)";
    EXPECT_EQ(run.exit_code, 1) << err;
    EXPECT_NE(err.find("bb.png is not a regular file"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file(folder.Path(p.pair_a_flow))) << err;
  }
}

// ---------------------------------------------------------------------------------------------
// Interrupted and concurrent runs. A program started in the background is signalled at a chosen
// point: while the first pair's commit waits between its first two renames (the test seam
// STRAVELLE_TEST_COMMIT_PAUSE_MS, which appends the process id to the file named by
// STRAVELLE_TEST_COMMIT_PAUSE_MARKER as each wait begins), or once the first estimate has begun
// ("Total Levels: " on its standard output).

// A program run in the background: standard input from /dev/null, its output streams in
// `<name>.out` and `<name>.err` of the scratch folder, the signals the programs handle at their
// defaults (a test run from a shell's background job may have some ignored), `environment` added
// to ours.
class BackgroundRun {
 public:
  // Standard error goes to `err_fd` when it is not -1 (a pipe's end, say), else to a file.
  BackgroundRun(const std::string& program, const std::vector<std::string>& args,
                const fs::path& scratch, const std::string& name,
                const std::vector<std::string>& environment, int err_fd = -1)
      : out_(scratch / (name + ".out")), err_(scratch / (name + ".err")) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables(environment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
      variables.push_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Every signal the programs handle starts at its default, whatever this process does with it
    // (a signal ignored at a program's start stays ignored).
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&defaults, signal);
    }
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BackgroundRun() {
    if (pid_ > 0) Wait(0);
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int signal) const { kill(pid_, signal); }
  std::string Out() const { return ReadFileBytes(out_); }
  std::string Err() const { return ReadFileBytes(err_); }

  // Waits up to `seconds` for the run to end. A run still going then is killed and reported as
  // hung, with exit code 124 as timeout(1) gives.
  ProcessStatus Wait(int seconds = 120) {
    ProcessStatus status;
    status.started = pid_ > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int raw = 0;
    while (pid_ > 0 && waitpid(pid_, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &raw, 0);
        status.exited = true;
        status.exit_code = 124;
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0) {
      status.exited = WIFEXITED(raw);
      status.exit_code = status.exited ? WEXITSTATUS(raw) : -1;
      status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    }
    pid_ = -1;
    return status;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// True when process `pid` has a handler for `signal` (its mask of caught signals in /proc).
bool CatchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
  }
  return false;
}

// Polls `done` every 5 ms for up to a minute; true once it holds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The environment of a run whose commits wait up to `milliseconds` after their first rename (or,
// `at` being "staged", with every file staged before the folder's lock), with the marker file
// `marker`, and ending the wait once `release` exists, when given.
std::vector<std::string> CommitPause(int milliseconds, const fs::path& marker,
                                     const fs::path& release = {}, const std::string& at = {}) {
  std::vector<std::string> environment = {
      "STRAVELLE_TEST_COMMIT_PAUSE_MS=" + std::to_string(milliseconds),
      "STRAVELLE_TEST_COMMIT_PAUSE_MARKER=" + marker.string()};
  if (!release.empty()) {
    environment.push_back("STRAVELLE_TEST_COMMIT_PAUSE_RELEASE=" + release.string());
  }
  if (!at.empty()) environment.push_back("STRAVELLE_TEST_COMMIT_PAUSE_AT=" + at);
  return environment;
}

// Hidden names in `dir`: a temporary or kept former file left behind shows here.
std::vector<std::string> HiddenEntries(const fs::path& dir) {
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

// The folders "frames" and "out", made in `folder`.
Workspace FramesAndOut(const TempFolder& folder) {
  const Workspace space{folder.Dir(), folder.Dir() / "frames", folder.Dir() / "out"};
  fs::create_directory(space.frames);
  fs::create_directory(space.out);
  return space;
}

// `args` with "{frames}" and "{out}" replaced.
std::vector<std::string> Bind(std::vector<std::string> args, const fs::path& frames,
                              const fs::path& out) {
  for (std::string& arg : args) {
    if (arg == "{frames}") arg = frames.string();
    if (arg == "{out}") arg = out.string();
  }
  return args;
}

struct InterruptCase {
  const char* label;
  const char* program;
  std::vector<std::string> args;  // "{frames}" and "{out}" stand for the folders
  int signal;
  // Signalled while the first pair's commit waits; otherwise once the first estimate has begun
  // (on a larger pair, so that the estimate lasts).
  bool in_commit;
  bool former_files;                // the result folder holds files at the first pair's names
  std::vector<std::string> pair_a;  // the first pair's files in the result folder
  // Out of a commit: the text on standard output that shows the estimate has begun, or "" for a
  // program that prints nothing before its estimate ends; the signal then comes as soon as the
  // program handles it.
  const char* estimate_begun = "Total Levels: ";
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.label; }

class InterruptedRunTest : public testing::TestWithParam<InterruptCase> {};

// The run ends with 128 + the signal. Interrupted in a commit, it finishes it: every file of the
// pair is new (the bytes of an uninterrupted run), and nothing of the next pair is written.
// Interrupted in an estimate, it writes nothing. Either way no hidden file stays and no frame
// changes.
TEST_P(InterruptedRunTest, EndsWithTheSignalAndLeavesEachPairWholeOrUntouched) {
  const InterruptCase& c = GetParam();
  const TempFolder folder("stravelle_interrupted_");
  ASSERT_TRUE(folder.Created());
  const Workspace space = FramesAndOut(folder);
  const fs::path reference = folder.Dir() / "reference";
  fs::create_directory(reference);
  if (c.in_commit) {
    space.Sequence();
  } else {
    space.Frame("a.png", 0, 320, 240);
    space.Frame("b.png", 1, 320, 240);
  }
  const std::string program = ProgramPath(c.program);
  if (c.in_commit) {
    const ProgramRun whole =
        RunProgramCapturing(program, Bind(c.args, space.frames, reference), folder.Dir());
    ASSERT_TRUE(whole.status.Succeeded()) << whole.err;
  }
  if (c.former_files) {
    for (const std::string& name : c.pair_a) std::ofstream(space.out / name) << "former " << name;
  }
  const auto frames_before = SnapshotFiles(space.frames);
  const auto out_before = SnapshotFiles(space.out);

  const fs::path marker = folder.Dir() / "marker";
  BackgroundRun run(program, Bind(c.args, space.frames, space.out), folder.Dir(), "run",
                    CommitPause(60000, marker));
  ASSERT_TRUE(run.Started());
  const bool reached = WaitUntil([&] {
    if (c.in_commit) return !ReadFileBytes(marker).empty();
    return CatchesSignal(run.Pid(), c.signal) &&
           run.Out().find(c.estimate_begun) != std::string::npos;
  });
  run.Signal(c.signal);
  const ProcessStatus status = run.Wait();
  ASSERT_TRUE(reached) << run.Err();
  ASSERT_TRUE(status.exited) << "ended by signal " << status.signal << "\n" << run.Err();
  EXPECT_EQ(status.exit_code, 128 + c.signal) << run.Err();
  EXPECT_EQ(run.Err(), "");

  EXPECT_EQ(SnapshotFiles(space.frames), frames_before);
  EXPECT_EQ(HiddenEntries(space.out), std::vector<std::string>());
  auto expected = out_before;
  if (c.in_commit) {
    const auto whole = SnapshotFiles(reference);
    for (const std::string& name : c.pair_a) {
      ASSERT_EQ(whole.count(name), 1u) << name;
      expected[name] = whole.at(name);
    }
  }
  const auto after = SnapshotFiles(space.out);
  EXPECT_EQ(after.size(), expected.size());
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes) << name;
  }
}

const std::vector<std::string> kStravellePairA = {"a_kelvane.flo", "a_kelvane.ppm",
                                                  "a_tolvarwarp.ppm"};
const std::vector<std::string> kDurnwellArgs = {"{frames}", ".png", "1", "1", "1",    "1",
                                                "1",        "1",    "1", "0", "{out}"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedRunTest,
    testing::Values(
        InterruptCase{"SIGTERM in a commit", "stravelle", kGoodArgs, SIGTERM, true, false,
                      kStravellePairA},
        InterruptCase{"SIGINT in a commit replacing former files", "stravelle", kGoodArgs, SIGINT,
                      true, true, kStravellePairA},
        InterruptCase{"SIGTERM in a durnwell commit replacing former files", "durnwell",
                      kDurnwellArgs, SIGTERM, true, true,
                      {"flow_a.flo", "flow_a.ppm", "warp_a.ppm"}},
        InterruptCase{"SIGINT in a hollimere v10 commit of two outputs", "hollimere-v10",
                      kDurnwellArgs, SIGINT, true, false,
                      {"flow_a.flo", "flow_a.ppm", "warp_a.ppm", "flow_sa.flo", "flow_sa.ppm",
                       "warp_sa.ppm"}},
        InterruptCase{"SIGHUP in a commit replacing former files", "stravelle", kGoodArgs,
                      SIGHUP, true, true, kStravellePairA},
        InterruptCase{"SIGQUIT in a durnwell commit", "durnwell", kDurnwellArgs, SIGQUIT, true,
                      false, {"flow_a.flo", "flow_a.ppm", "warp_a.ppm"}},
        InterruptCase{"SIGHUP in a zenthar v12 commit replacing former files", "zenthar-v12",
                      {"{frames}", ".png", "0", "1", "1", "1", "1", "1", "1", "0", "0", "0", "4",
                       "{out}"},
                      SIGHUP, true, true, kStravellePairA},
        // Every other signal whose default ends a process waits for the commit as well.
        InterruptCase{"SIGUSR1 in a commit replacing former files", "stravelle", kGoodArgs,
                      SIGUSR1, true, true, kStravellePairA},
        InterruptCase{"SIGUSR2 in a commit", "stravelle", kGoodArgs, SIGUSR2, true, false,
                      kStravellePairA},
        InterruptCase{"SIGALRM in a commit", "stravelle", kGoodArgs, SIGALRM, true, false,
                      kStravellePairA},
        InterruptCase{"SIGVTALRM in a commit", "stravelle", kGoodArgs, SIGVTALRM, true, false,
                      kStravellePairA},
        InterruptCase{"SIGPROF in a commit", "stravelle", kGoodArgs, SIGPROF, true, false,
                      kStravellePairA},
        InterruptCase{"SIGPIPE in a commit replacing former files", "stravelle", kGoodArgs,
                      SIGPIPE, true, true, kStravellePairA},
        InterruptCase{"SIGXCPU in a durnwell commit", "durnwell", kDurnwellArgs, SIGXCPU, true,
                      false, {"flow_a.flo", "flow_a.ppm", "warp_a.ppm"}},
        InterruptCase{"SIGINT in an estimate", "stravelle", kGoodArgs, SIGINT, false, true,
                      kStravellePairA},
        InterruptCase{"SIGQUIT in an estimate", "stravelle", kGoodArgs, SIGQUIT, false, true,
                      kStravellePairA},
        InterruptCase{"SIGTERM as durnwell begins", "durnwell", kDurnwellArgs, SIGTERM,
                      false, false, {}, ""},
        InterruptCase{"SIGTERM in an estimate of the lab", "stravelle-lab",
                      {"BatchEstimateFolder", "{frames}", ".png"}, SIGTERM, false, false, {}},
        InterruptCase{"SIGHUP in an estimate of the lab", "stravelle-lab",
                      {"BatchEstimateFolder", "{frames}", ".png"}, SIGHUP, false, false, {}}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return CaseNameOf(info.param.label); });
// clang-format on

// What a run finds in its result folder of the hidden kind its writer makes. `{ended}` stands
// for a process that has ended, `{live}` for this one, `{beyond}` for a number above the largest
// process id, `{pidmax}` for the system's limit of process ids (no process id), `{out}` for the
// result folder.
struct LeftoverCase {
  const char* label;
  std::vector<std::string> frames;  // of a.png, b.png, c.png
  bool result_in_frames;            // the result folder is the frame folder
  std::vector<std::string> files;   // regular files planted in the result folder
  std::string expected_err;
  std::vector<std::string> removed;  // of `files`
  std::vector<std::string> absent;   // names that must not appear
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.label; }

class LeftoverTest : public testing::TestWithParam<LeftoverCase> {};

// A run removes only the temporary files of ended runs at the names it writes, never renames
// anything, and names the former files that ended runs kept; everything else in the folder stays
// as it was, byte for byte, whatever its name looks like. The odd kinds planted at an output's
// temporary names stay too: a symbolic link, a FIFO, a read-only file and a second link.
TEST_P(LeftoverTest, OnlyAnEndedRunsTemporaryFilesOfItsOwnNamesGo) {
  const LeftoverCase& c = GetParam();
  const TempFolder folder("stravelle_leftovers_");
  ASSERT_TRUE(folder.Created());
  const Workspace space = FramesAndOut(folder);
  for (const std::string& name : c.frames) space.Frame(name, name[0] - 'a');
  const fs::path out = c.result_in_frames ? space.frames : space.out;
  long largest = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> largest;
  ASSERT_GT(largest, 0);
  const std::string ended = std::to_string(EndedProcessId());
  const Placeholders values = {{"{ended}", ended},
                               {"{live}", std::to_string(getpid())},
                               {"{beyond}", std::to_string(largest + 1)},
                               {"{pidmax}", std::to_string(largest)},
                               {"{out}", out.string()}};
  const auto fill_in = [&](const std::string& text) { return FillIn(text, values); };
  for (const std::string& name : c.files) std::ofstream(out / fill_in(name)) << fill_in(name);
  // The odd kinds, at temporary names of this run's outputs.
  const std::string link = fill_in(".a_kelvane.flo.{ended}.7.1.part");
  const std::string fifo = fill_in(".a_kelvane.ppm.{ended}.8.1.part");
  const std::string read_only = fill_in(".a_tolvarwarp.ppm.{ended}.9.1.part");
  const std::string linked = fill_in(".b_kelvane.flo.{ended}.10.1.part");
  fs::create_symlink("a.png", out / link);
  ASSERT_EQ(mkfifo((out / fifo).c_str(), 0644), 0);
  std::ofstream(out / read_only) << "read-only";
  chmod((out / read_only).c_str(), 0444);
  std::ofstream(out / linked) << "linked";
  fs::create_hard_link(out / linked, out / "second link");
  auto expected = SnapshotFiles(out);
  for (const std::string& name : c.removed) expected.erase(fill_in(name));

  std::vector<std::string> args = Bind(kGoodArgs, space.frames, out);
  const ProgramRun run = RunProgramCapturing(ProgramPath("stravelle"), args, folder.Dir());
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, fill_in(c.expected_err));

  auto after = SnapshotFiles(out);
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes) << name;
  }
  for (const std::string& name : c.removed) EXPECT_EQ(after.count(fill_in(name)), 0u) << name;
  for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(out / name)) << name;
  EXPECT_TRUE(fs::is_symlink(out / link));
  EXPECT_EQ(fs::status(out / fifo).type(), fs::file_type::fifo);
}

const std::vector<std::string> kAllFrames = {"a.png", "b.png", "c.png"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LeftoverTest,
    testing::Values(
        LeftoverCase{"a user's hidden files in the frame folder", kAllFrames, true,
                     {".backup.2023.12.31.part", ".config.2024.06.01.keep",
                      ".a_kelvane.flo.{beyond}.0.1.part", ".a_kelvane.flo.{pidmax}.0.1.part",
                      ".a_kelvane.flo.{ended}.01.1.part",
                      ".a_kelvane.flo.{live}.0.1.part"},
                     "", {}, {"config", "backup"}},
        LeftoverCase{"an ended run's temporary files at this run's names", kAllFrames, false,
                     {".a_kelvane.flo.{ended}.0.5d2e.part", ".b_kelvane.ppm.{ended}.3.0.part",
                      ".c_kelvane.flo.{ended}.0.5d2e.part"},
                     "Removing {out}/.a_kelvane.flo.{ended}.0.5d2e.part: a hidden file left by "
                     "process {ended}, which has ended\n"
                     "Removing {out}/.b_kelvane.ppm.{ended}.3.0.part: a hidden file left by "
                     "process {ended}, which has ended\n",
                     {".a_kelvane.flo.{ended}.0.5d2e.part", ".b_kelvane.ppm.{ended}.3.0.part"},
                     {}},
        LeftoverCase{"a former file kept by an ended run, its name deleted since",
                     {"b.png", "c.png"}, false, {".a_kelvane.flo.{ended}.1.77f.keep"},
                     "Leaving {out}/.a_kelvane.flo.{ended}.1.77f.keep: it keeps the former "
                     "{out}/a_kelvane.flo of process {ended}, which ended before its commit "
                     "finished, so {out}/a_kelvane.flo and the files written with it may come "
                     "from two runs\n",
                     {}, {"a_kelvane.flo"}},
        // A commit scans under the folder's lock, so a kept file's commit has ended, whatever
        // process its id names now.
        LeftoverCase{"a former file kept by a killed commit whose id a live process has now",
                     kAllFrames, false, {".a_kelvane.flo.{live}.1.77f.keep"},
                     "Leaving {out}/.a_kelvane.flo.{live}.1.77f.keep: it keeps the former "
                     "{out}/a_kelvane.flo of process {live}, which ended before its commit "
                     "finished, so {out}/a_kelvane.flo and the files written with it may come "
                     "from two runs\n",
                     {}, {}}),
    [](const testing::TestParamInfo<LeftoverCase>& info) { return CaseNameOf(info.param.label); });
// clang-format on

// A run killed outright (SIGKILL) in the middle of a commit leaves its pair mixed, with the former
// files it kept. The next run into the folder, on other frames, touches none of it: the pair's
// files and the kept former flow stay byte for byte, and it names where each former file is kept,
// saying which of them may belong to a mixed pair.
TEST(LeftoverKilledCommitTest, TheNextRunLeavesTheMixedPairAndNamesIt) {
  const TempFolder folder("stravelle_killed_commit_");
  ASSERT_TRUE(folder.Created());
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const std::string program = ProgramPath("stravelle");
  std::vector<std::string> args = Bind(kGoodArgs, space.frames, space.out);
  const ProgramRun first = RunProgramCapturing(program, args, folder.Dir());
  ASSERT_TRUE(first.status.Succeeded()) << first.err;
  const auto former = SnapshotFiles(space.out);

  // A second run with another weight, killed after its first rename of pair a.
  args[2] = "40";
  const fs::path marker = folder.Dir() / "marker";
  BackgroundRun killed(program, args, folder.Dir(), "killed", CommitPause(60000, marker));
  ASSERT_TRUE(killed.Started());
  EXPECT_TRUE(WaitUntil([&] { return !ReadFileBytes(marker).empty(); }));
  killed.Signal(SIGKILL);
  const pid_t pid = killed.Pid();
  ASSERT_EQ(killed.Wait().signal, SIGKILL);
  const auto mixed = SnapshotFiles(space.out);
  ASSERT_NE(mixed.at("a_kelvane.flo"), former.at("a_kelvane.flo"));
  ASSERT_EQ(mixed.at("a_kelvane.ppm"), former.at("a_kelvane.ppm"));
  std::vector<std::string> keeps;
  for (const auto& [name, bytes] : mixed) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".keep") == 0) keeps.push_back(name);
  }
  ASSERT_EQ(keeps.size(), 2u);  // the flow's and the colour picture's former files
  EXPECT_EQ(mixed.at(keeps[0]), former.at("a_kelvane.flo"));

  // The next run, on frames b and c only.
  fs::remove(space.frames / "a.png");
  args[2] = "8";
  const ProgramRun next = RunProgramCapturing(program, args, folder.Dir());
  ASSERT_TRUE(next.status.exited) << next.err;
  EXPECT_EQ(next.status.exit_code, 0) << next.err;
  // The flow was replaced, so its kept former file may belong to a mixed pair; the colour
  // picture was not, and its kept file is a second link of the file still at its name.
  std::string expected;
  for (const std::string& keep : keeps) {
    const std::string target =
        (space.out / keep.substr(1, keep.find("." + std::to_string(pid)) - 1)).string();
    expected += "Leaving " + (space.out / keep).string() + ": ";
    expected += &keep == &keeps[0] ? "it keeps the former " + target + " of process " +
                                         std::to_string(pid) +
                                         ", which ended before its commit finished, so " + target +
                                         " and the files written with it may come from two runs\n"
                                   : "a second link of " + target +
                                         ", which holds that file still, left by process " +
                                         std::to_string(pid) + "\n";
  }
  EXPECT_EQ(next.err, expected);
  const auto after = SnapshotFiles(space.out);
  for (const auto& [name, bytes] : mixed) {
    if (name[0] == '.' || name[0] == 'a') {
      EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes) << name;
    }
  }
}

// A result folder that takes files but cannot be read (mode 0300, for a user other than its
// owner's super-user) cannot be locked: the run writes its pairs and says once what follows from
// it. Run as "nobody" (through setpriv) when the tests run as the super-user, who reads any folder;
// the program is copied beside the frames so that nobody can reach it wherever the build lies.
TEST(UnlockableFolderTest, AFolderThatCannotBeReadIsWrittenWithOneWord) {
  const TempFolder folder("stravelle_unlockable_");
  ASSERT_TRUE(folder.Created());
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const bool root = geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  const fs::path program = folder.Dir() / "stravelle";
  fs::copy_file(ProgramPath("stravelle"), program);
  for (const fs::path& path : {folder.Dir(), space.frames}) chmod(path.c_str(), 0755);
  if (root) {
    ASSERT_EQ(chown(space.out.c_str(), kNobody, kNobody), 0);
  }
  chmod(space.out.c_str(), 0300);
  std::vector<std::string> args = Bind(kGoodArgs, space.frames, space.out);
  std::string runner = program.string();
  if (root) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", runner});
    runner = "setpriv";
  }
  const ProgramRun run = RunProgramCapturing(runner, args, folder.Dir());
  chmod(space.out.c_str(), 0755);
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, space.out.string() +
                         " cannot be locked (Permission denied): its files are written without "
                         "waiting for other runs, so two runs writing into it at once can mix a "
                         "pair's files, and files left there by ended runs are not cleared\n");
  for (const char* name : {"a_kelvane.flo", "b_kelvane.flo", "b_tolvarwarp.ppm"}) {
    EXPECT_TRUE(fs::is_regular_file(space.out / name)) << name;
  }
}

// Two runs with different weights into one result folder, the first one's commit held open by
// the test seam after its first rename until the second run, committing the same pair, has said
// that it waits: the second run's commit waits for the first one's, so every pair's files come
// from one run, and both succeed. (Without that wait the second run would replace the pair's three
// names inside the first one's pause, and the first would then put its own pictures beside the
// second's flow.) The second run says it waits once, whatever the number of its waits.
TEST(ConcurrentRunTest, EachPairsFilesComeFromOneRun) {
  const TempFolder folder("stravelle_concurrent_");
  ASSERT_TRUE(folder.Created());
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const std::string program = ProgramPath("stravelle");
  const std::vector<std::string> smooth = {"1", "40"};
  std::map<std::string, std::string> alone[2];  // each run's files, written alone
  std::vector<std::string> args[2];
  for (int r = 0; r < 2; ++r) {
    args[r] = Bind(kGoodArgs, space.frames, space.out);
    args[r][2] = smooth[r];
    const fs::path own = folder.Dir() / ("alone" + std::to_string(r));
    fs::create_directory(own);
    std::vector<std::string> own_args = args[r];
    own_args.back() = own.string();
    const ProgramRun run = RunProgramCapturing(program, own_args, folder.Dir());
    ASSERT_TRUE(run.status.Succeeded()) << run.err;
    alone[r] = SnapshotFiles(own);
  }
  for (const char* stem : {"a", "b"}) {
    // The weights give each run pictures of its own, so that a mix would show.
    for (const std::string suffix : {"_kelvane.flo", "_kelvane.ppm"}) {
      ASSERT_NE(alone[0][stem + suffix], alone[1][stem + suffix]) << stem << suffix;
    }
  }

  // The second run starts while the first holds its first commit open, which it does until the
  // second has said that it waits (or a minute has passed: the test then fails).
  const fs::path marker = folder.Dir() / "marker";
  const fs::path release = folder.Dir() / "release";
  BackgroundRun first(program, args[0], folder.Dir(), "first",
                      CommitPause(120000, marker, release));
  ASSERT_TRUE(first.Started());
  EXPECT_TRUE(WaitUntil([&] { return !ReadFileBytes(marker).empty(); }));
  BackgroundRun second(program, args[1], folder.Dir(), "second", {});
  ASSERT_TRUE(second.Started());
  const std::string waits =
      "Waiting for another run writing into " + space.out.string() + " to finish its commit\n";
  EXPECT_TRUE(WaitUntil([&] { return second.Err().find(waits) != std::string::npos; }))
      << "the second run waited unsaid";
  std::ofstream(release).put('\n');
  for (BackgroundRun* run : {&first, &second}) {
    const ProcessStatus status = run->Wait();
    ASSERT_TRUE(status.exited) << run->Err();
    EXPECT_EQ(status.exit_code, 0) << run->Err();
    // Nothing but the line that says a commit waits for the other run's.
    std::string err = run->Err();
    for (auto at = err.find(waits); at != std::string::npos; at = err.find(waits)) {
      err.erase(at, waits.size());
    }
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(second.Err(), waits);

  const auto after = SnapshotFiles(space.out);
  EXPECT_EQ(after.size(), alone[0].size());
  for (const char* stem : {"a", "b"}) {
    SCOPED_TRACE(stem);
    bool from[2] = {true, true};
    for (const std::string suffix : {"_kelvane.flo", "_kelvane.ppm", "_tolvarwarp.ppm"}) {
      const std::string name = stem + suffix;
      ASSERT_EQ(after.count(name), 1u) << name;
      for (int r = 0; r < 2; ++r) from[r] = from[r] && after.at(name) == alone[r].at(name);
    }
    EXPECT_TRUE(from[0] || from[1]) << "the pair's files come from both runs";
  }
}

// A run whose standard error is a pipe closed at its reader's end (`stravelle ... 2>&1 >/dev/null
// | true`), with a former file kept by a killed commit in its result folder: the line naming that
// file, written inside the first pair's commit, raises SIGPIPE there. The commit finishes, every
// file of the pair is new and no hidden file of the run stays; then the run ends with 128 +
// SIGPIPE.
TEST(ClosedPipeTest, ALineInACommitToAClosedPipeLeavesThePairWhole) {
  const TempFolder folder("stravelle_closed_pipe_");
  ASSERT_TRUE(folder.Created());
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const fs::path reference = folder.Dir() / "reference";
  fs::create_directory(reference);
  const std::string program = ProgramPath("stravelle");
  const ProgramRun whole =
      RunProgramCapturing(program, Bind(kGoodArgs, space.frames, reference), folder.Dir());
  ASSERT_TRUE(whole.status.Succeeded()) << whole.err;
  const std::string kept = ".a_kelvane.flo." + std::to_string(EndedProcessId()) + ".1.77f.keep";
  std::ofstream(space.out / kept) << "a former flow";

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);  // nobody reads
  BackgroundRun run(program, Bind(kGoodArgs, space.frames, space.out), folder.Dir(), "run", {},
                    ends[1]);
  close(ends[1]);
  ASSERT_TRUE(run.Started());
  const ProcessStatus status = run.Wait();
  ASSERT_TRUE(status.exited) << "ended by signal " << status.signal;
  EXPECT_EQ(status.exit_code, 128 + SIGPIPE);
  EXPECT_EQ(HiddenEntries(space.out), std::vector<std::string>{kept});
  const auto expected = SnapshotFiles(reference);
  const auto after = SnapshotFiles(space.out);
  EXPECT_EQ(after.size(), kStravellePairA.size() + 1);
  for (const std::string& name : kStravellePairA) {
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == expected.at(name)) << name;
  }
}

// A writer in another process id namespace, held after staging its pair's files (before its
// commit takes the folder's lock), whose process id there is free on this side: a run here into
// the same folder leaves its temporary files alone, for their writer holds their locks, and once
// let go the writer commits its pair whole.
TEST(PidNamespaceTest, AWritersStagedFilesStayWhateverItsProcessIdNamesHere) {
  const TempFolder folder("stravelle_pid_namespace_");
  ASSERT_TRUE(folder.Created());
  const ProgramRun probe =
      RunProgramCapturing("unshare", {"--pid", "--fork", "--mount-proc", "true"}, folder.Dir(), 30);
  if (!probe.status.Succeeded()) {
    GTEST_SKIP() << "this machine does not let the tests make a process id namespace: "
                 << probe.err;
  }
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const std::string program = ProgramPath("stravelle");
  const fs::path alone = folder.Dir() / "alone";
  fs::create_directory(alone);
  std::vector<std::string> args = Bind(kGoodArgs, space.frames, alone);
  args[2] = "40";
  ASSERT_TRUE(RunProgramCapturing(program, args, folder.Dir()).status.Succeeded());
  args.back() = space.out.string();

  // Inside the namespace the program gets the id after `previous`, one of a process that has
  // ended on this side.
  const pid_t inner = EndedProcessId();
  const std::string script =
      "echo " + std::to_string(inner - 1) + " > /proc/sys/kernel/ns_last_pid && \"$@\"; exit $?";
  std::vector<std::string> namespaced = {"--pid", "--fork", "--mount-proc", "sh",
                                         "-c",    script,   "sh",           program};
  namespaced.insert(namespaced.end(), args.begin(), args.end());
  const fs::path marker = folder.Dir() / "marker";
  const fs::path release = folder.Dir() / "release";
  BackgroundRun writer("/usr/bin/unshare", namespaced, folder.Dir(), "writer",
                       CommitPause(120000, marker, release, "staged"));
  ASSERT_TRUE(writer.Started());
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(marker).empty(); })) << writer.Err();
  EXPECT_EQ(ReadFileBytes(marker), std::to_string(inner) + "\n");
  const std::vector<std::string> staged = HiddenEntries(space.out);
  ASSERT_EQ(staged.size(), kStravellePairA.size());

  const ProgramRun here =
      RunProgramCapturing(program, Bind(kGoodArgs, space.frames, space.out), folder.Dir());
  EXPECT_TRUE(here.status.Succeeded()) << here.err;
  EXPECT_EQ(here.err, "");
  EXPECT_EQ(HiddenEntries(space.out), staged);

  std::ofstream(release).put('\n');
  const ProcessStatus status = writer.Wait();
  ASSERT_TRUE(status.exited) << writer.Err();
  EXPECT_EQ(status.exit_code, 0) << writer.Err();
  EXPECT_EQ(HiddenEntries(space.out), std::vector<std::string>());
  const auto written = SnapshotFiles(alone);
  const auto after = SnapshotFiles(space.out);
  for (const std::string& name : kStravellePairA) {
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == written.at(name)) << name;
  }
}

bool SetAppendOnly(const fs::path& path, bool append_only) {
  return SetAttribute(path, FS_APPEND_FL, append_only);
}

// A result folder that takes new entries but lets none go (append-only): every pair fails, and
// each hidden file that the run made and cannot remove is named once, with the reason; the
// former files stay as they were.
TEST(AppendOnlyFolderTest, EachHiddenFileARunCannotRemoveIsNamedOnce) {
  const TempFolder folder("stravelle_append_only_");
  ASSERT_TRUE(folder.Created());
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  for (const std::string& name : kStravellePairA) {
    std::ofstream(space.out / name) << "former " << name;
  }
  const auto before = SnapshotFiles(space.out);
  if (!SetAppendOnly(space.out, true)) {
    const int error = errno;
    ASSERT_TRUE(error == EPERM || error == ENOTTY || error == EOPNOTSUPP || error == EINVAL)
        << std::strerror(error);
    GTEST_SKIP() << "this machine cannot make a folder append-only: " << std::strerror(error);
  }
  const ProgramRun run = RunProgramCapturing(
      ProgramPath("stravelle"), Bind(kGoodArgs, space.frames, space.out), folder.Dir());
  ASSERT_TRUE(SetAppendOnly(space.out, false));
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.exit_code, 1) << run.err;
  const std::vector<std::string> left = HiddenEntries(space.out);
  EXPECT_EQ(left.size(), 8u);  // three new files a pair, and the first pair's two kept ones
  for (const std::string& name : left) {
    const std::string path = (space.out / name).string();
    const std::string ending = name.substr(name.size() - 5);
    const std::string target =
        (space.out / name.substr(1, name.find('.', name.find('.', 1) + 1) - 1)).string();
    const std::string line =
        ending == ".part" ? "Leaving " + path + ": a temporary file of this run for " + target +
                                " that it cannot remove (Operation not permitted)\n"
                          : "Leaving " + path + ": a second link of " + target +
                                ", which holds its former file still, that this run cannot remove "
                                "(Operation not permitted)\n";
    const size_t at = run.err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\nin\n" << run.err;
    if (at != std::string::npos) {
      EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << line;
    }
  }
  auto after = SnapshotFiles(space.out);
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after[name] == bytes) << name;
}

}  // namespace
