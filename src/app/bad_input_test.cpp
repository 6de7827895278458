// Bad input through the program itself: the built stravelle runs as a child process (standard
// input from /dev/null, a time limit against hangs) on folders prepared per case, and each case
// checks the exit status, the message and the files afterwards: no input changed, no partial
// or temporary file, the good pairs written.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/program_test_fixtures.h"
#include "foundation/memory_budget.h"
#include "foundation/process.h"
#include "testing/fixtures.h"
#include "testing/program_runs.h"

namespace fs = std::filesystem;

namespace {

using namespace app_test;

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
  // Run from the workspace's root, where "out" names the result folder, instead of the test's
  // own folder.
  bool from_root = false;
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

// The case run from the workspace's root.
Case FromRoot(Case c) {
  c.from_root = true;
  return c;
}

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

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
  if (kProgramsUnderSanitizers && c.limit.rfind("-v", 0) == 0) {
    GTEST_SKIP() << "a program under AddressSanitizer cannot start within a limit of its address "
                    "space (its shadow memory does not fit)";
  }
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
  if (c.from_root) {
    args.insert(args.begin(),
                {"-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", program, space.root.string()});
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
        Case{"a result folder's bare name in the extension's place", Good, {"{frames}", "results"},
             2,
             "imgtype: 'results' can never match: a frame's extension is its name from its last "
             "'.' on, compared exactly, dot and case included, so it starts with '.'; use "
             "'.results' ('results' may name a folder: position 2 is the frames' extension, and "
             "the result folder, which must exist, comes last)\n", {}, {}},
        // An empty word (an unset shell variable) names no folder: no hint of one.
        Case{"an empty extension", Good, {"{frames}", ""}, 2,
             "imgtype: '' can never match: a frame's extension is its name from its last '.' on, "
             "compared exactly, dot and case included, so it starts with '.'\nUSAGE: ", {}, {}},
        Case{"the result folder in a number's place", Good, {"{frames}", ".png", "{out}"}, 2,
             "smooth: '{out}' is not a number ('{out}' is a folder: position 3 is smooth, and the "
             "result folder comes last)\nUSAGE: ", {}, {}},
        OnProgram("durnwell",
             Case{"the result folder in a front-end's number place", Good,
                  {"{frames}", ".png", "1", "1", "1", "{out}"}, 2,
                  "wt_color: '{out}' is not a number ('{out}' is a folder: position 6 is "
                  "wt_color, and the result folder comes last)\nUsage: ", {}, {}}),
        Case{"frames of another extension than imgtype",
             [](const Workspace& s) { s.Frame("a.ppm", 0); s.Frame("b.ppm", 1); },
             {"{frames}"}, 1,
             "No frames: no file in folder {frames} ends in '.png' (a frame's extension is its "
             "name from its last '.' on, compared exactly, dot and case included); files there "
             "end in '.ppm'\n", {}, {}},
        // Options, as other tools take them: the programs read by position alone.
        Case{"an option in the folder's place", Good, {"--version"}, 2,
             "imgdir: '--version' names no folder: no options are taken, every argument is read "
             "by its position (position 1 is the frames' folder, and the result folder comes "
             "last)\nUSAGE: ", {}, {}},
        Case{"an option before the folders", Good, {"-o", "{out}", "{frames}"}, 2,
             "imgdir: '-o' names no folder: no options are taken, every argument is read by its "
             "position (position 1 is the frames' folder, and the result folder comes "
             "last)\nUSAGE: ", {}, {}},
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
             {"frames/a_kelvane.flo"}},
        Case{"one entry of the extension, a folder: no frame",
             [](const Workspace& s) { fs::create_directory(s.frames / "sub.png"); }, {"{frames}"},
             0, "{frames} holds no frame with the extension .png, only {frames}/sub.png, which is "
             "a folder: no pair to estimate\n", {}, {}},
        // Frames named where the folder goes, as a shell's pattern gives them.
        Case{"the frames given by a shell's pattern", Good,
             {"{frames}/a.png", "{frames}/b.png", "{frames}/c.png"}, 2,
             "imgtype: '{frames}/b.png' can never match: a file name holds no '/' "
             "('{frames}/a.png' and '{frames}/b.png' are files: position 1 is the folder that "
             "holds the frames ({frames}), and position 2 their extension ('.png'))\nUSAGE: ",
             {}, {}},
        Case{"a frame in the folder's place", Good, {"{frames}/a.png"}, 1,
             "Unable to open directory: {frames}/a.png\n{frames}/a.png is a file: position 1 is "
             "the folder that holds the frames ({frames}), and position 2 their extension "
             "('.png')\n", {}, {"frames/a_kelvane.flo"}},
        Case{"a frame in the folder's place and an extension without its dot", Good,
             {"{frames}/a.png", "png"}, 2,
             "imgtype: 'png' can never match: a frame's extension is its name from its last '.' "
             "on, compared exactly, dot and case included, so it starts with '.'; use '.png' "
             "('{frames}/a.png' is a file: position 1 is the folder that holds the frames "
             "({frames}), and position 2 their extension ('.png'))\n", {}, {}},
        Case{"a frame in the extension's place", Good, {"{frames}", "{frames}/a.png"}, 2,
             "imgtype: '{frames}/a.png' can never match: a file name holds no '/' "
             "('{frames}/a.png' is a file: position 2 is the frames' extension ('.png'))\n", {},
             {}},
        Case{"an extension without its dot, in another case than the frames'", Good,
             {"{frames}", "PNG"}, 2,
             "imgtype: 'PNG' can never match: a frame's extension is its name from its last '.' "
             "on, compared exactly, dot and case included, so it starts with '.'; use '.png'\n",
             {}, {}},
        FromRoot(Case{"the result folder's bare name in the extension's place", Good,
             {"frames", "out"}, 2,
             "imgtype: 'out' can never match: a frame's extension is its name from its last '.' "
             "on, compared exactly, dot and case included, so it starts with '.' ('out' is a "
             "folder: position 2 is the frames' extension, and the result folder comes last)\n",
             {}, {}}),
        Case{"frames in another case beside other extensions",
             [](const Workspace& s) {
               s.Frame("a.PNG", 0);
               s.Frame("b.ppm", 1);
               std::ofstream(s.frames / "c.jpg") << "not read";
             },
             {"{frames}"}, 1,
             "files there end in '.PNG', which differs only in case, and in '.jpg', '.ppm'\n", {},
             {}}),
    [](const testing::TestParamInfo<Case>& info) { return CaseNameOf(info.param.label, ':'); });
// clang-format on

// A frame folder whose name starts with '-' is a folder, not an option: the run goes on.
TEST(BadInputOptionLikeFolderTest, AFolderNamedLikeAnOptionRuns) {
  const TempFolder folder("stravelle_option_like_");
  ASSERT_TRUE(folder.Created());
  const fs::path frames = folder.Dir() / "-x";
  fs::create_directory(frames);
  const Workspace space{folder.Dir(), frames, frames};
  space.Sequence();
  const ProgramRun run = RunProgramCapturing(
      "sh", {"-c", "cd \"$0\" && exec \"$1\" -x", folder.Dir().string(), ProgramPath("stravelle")},
      folder.Dir());
  ASSERT_TRUE(run.status.exited) << run.err;
  EXPECT_EQ(run.status.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_regular_file(frames / "b_kelvane.flo"));
}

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

}  // namespace
