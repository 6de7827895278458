// How a run's commits end, through the programs themselves: signals in a commit or an estimate
// (the run ends by the signal itself, so that a shell loop stops on Ctrl-C), two runs into one
// folder, the leftovers of killed runs, folders that cannot be read, locked or emptied, standard
// streams that are closed, unread or shared (a pipe, a terminal), descriptor limits and writers in
// another process id namespace. Each case checks how the run ended, the lines on standard error
// and the files: every pair whole or untouched, nothing hidden left but what is named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program_test_fixtures.h"
#include "foundation/process.h"
#include "testing/fixtures.h"
#include "testing/program_runs.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

using namespace app_test;

// Interrupted and concurrent runs. A program started in the background is signalled at a chosen
// point: while the first pair's commit waits between its first two renames (the test seam
// STRAVELLE_TEST_COMMIT_PAUSE_MS, which appends the process id to the file named by
// STRAVELLE_TEST_COMMIT_PAUSE_MARKER as each wait begins), or once the first estimate has begun
// ("Total Levels: " on its standard output).

// Where a background run's standard streams go: each is a descriptor of ours passed on (a pipe's
// end, a terminal), left closed (kClosed), or, by default, input from /dev/null and output and
// error into `<name>.out` and `<name>.err` of the scratch folder.
constexpr int kDefault = -1, kClosed = -2;
struct RunStreams {
  int in = kDefault, out = kDefault, err = kDefault;
};

// Standard error to `fd`, the other two streams as by default.
RunStreams ErrorTo(int fd) { return {kDefault, kDefault, fd}; }

// A program run in the background: its standard streams as `streams` says, no other descriptor of
// ours, the signals the programs handle at their defaults (a test run from a shell's background
// job may have some ignored), `environment` added to ours.
class BackgroundRun {
 public:
  BackgroundRun(const std::string& program, const std::vector<std::string>& args,
                const fs::path& scratch, const std::string& name,
                const std::vector<std::string>& environment, const RunStreams& streams = {})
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
    const std::pair<int, const char*> defaults[] = {
        {streams.in, "/dev/null"}, {streams.out, out_.c_str()}, {streams.err, err_.c_str()}};
    for (int fd = 0; fd <= 2; ++fd) {
      const auto [given, path] = defaults[fd];
      if (given == kClosed) {
        posix_spawn_file_actions_addclose(&actions, fd);
      } else if (given >= 0) {
        posix_spawn_file_actions_adddup2(&actions, given, fd);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, path,
                                         fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
      }
    }
    // Nothing else of this process is passed on: the run has its three streams only, so that a
    // descriptor limit leaves it the same room wherever the tests run.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Every signal the programs handle starts at its default, whatever this process does with it
    // (a signal ignored at a program's start stays ignored).
    sigset_t defaults_set, none;
    sigemptyset(&defaults_set);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&defaults_set, signal);
    }
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults_set);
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

// A run that ended by `signal` itself, as a shell sees a program die by a signal (and shows 128 +
// the signal): not hung, not exited by itself.
void ExpectEndedBy(const ProcessStatus& status, int signal, const std::string& err) {
  ASSERT_FALSE(status.exited && status.exit_code == 124) << "hung\n" << err;
  EXPECT_FALSE(status.exited) << "exited with " << status.exit_code << "\n" << err;
  EXPECT_EQ(status.signal, signal) << err;
}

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

// The run ends by the signal. Interrupted in a commit, it finishes it: every file of the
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
  ExpectEndedBy(status, c.signal, run.Err());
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
    expected += &keep == &keeps[0]
                    ? "it keeps the former " + target + " of process " + std::to_string(pid) +
                          ", which ended before its commit finished, so " + target +
                          " and the files written with it may come from two runs\n"
                    : "a second link of " + target +
                          ", which holds that file still, left by process " + std::to_string(pid) +
                          "\n";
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
// file of the pair is new and no hidden file of the run stays; then the run ends by SIGPIPE.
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
                    ErrorTo(ends[1]));
  close(ends[1]);
  ASSERT_TRUE(run.Started());
  ExpectEndedBy(run.Wait(), SIGPIPE, "");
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

// The program's id on this side, as the child of process `parent` (unshare), or 0 before it has
// one.
pid_t ChildOf(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
  pid_t child = 0;
  return children >> child ? child : 0;
}

// As the first process of a process id namespace (a container started without an init), the
// program is one that the kernel lets no signal of its own end: SIGTERM raised again at its default
// action does nothing there. The run, its temporary files removed, exits with 128 + the signal
// instead, the status a shell shows for a death by that signal.
TEST(PidNamespaceTest, AsTheNamespacesFirstProcessARunEndsWith128AndTheSignal) {
  const TempFolder folder("stravelle_namespace_init_");
  ASSERT_TRUE(folder.Created());
  std::vector<std::string> namespaced = {"--user", "--map-root-user", "--pid", "--fork",
                                         "--mount-proc"};
  std::vector<std::string> probe_args = namespaced;
  probe_args.push_back("true");
  const ProgramRun probe = RunProgramCapturing("unshare", probe_args, folder.Dir(), 30);
  if (!probe.status.Succeeded()) {
    GTEST_SKIP() << "this machine does not let the tests make a user and process id namespace: "
                 << probe.err;
  }
  const Workspace space = FramesAndOut(folder);
  space.Frame("a.png", 0, 320, 240);
  space.Frame("b.png", 1, 320, 240);
  namespaced.push_back(ProgramPath("stravelle"));
  for (const std::string& arg : Bind(kGoodArgs, space.frames, space.out)) {
    namespaced.push_back(arg);
  }
  BackgroundRun run("/usr/bin/unshare", namespaced, folder.Dir(), "run", {});
  ASSERT_TRUE(run.Started());
  pid_t program = 0;
  const bool begun = WaitUntil([&] {
    program = ChildOf(run.Pid());
    return program > 0 && CatchesSignal(program, SIGTERM) &&
           run.Out().find("Total Levels: ") != std::string::npos;
  });
  if (begun) kill(program, SIGTERM);
  const ProcessStatus status = run.Wait();
  ASSERT_TRUE(begun) << run.Err();
  ASSERT_TRUE(status.exited) << "ended by signal " << status.signal << "\n" << run.Err();
  EXPECT_EQ(status.exit_code, 128 + SIGTERM) << run.Err();
  EXPECT_EQ(run.Err(), "");
  EXPECT_EQ(SnapshotFiles(space.out).size(), 0u);
  EXPECT_EQ(HiddenEntries(space.out), std::vector<std::string>());
}

// ---------------------------------------------------------------------------------------------
// How a commit can end where the machine is against it: a file system whose files take no lock,
// a standard error nobody reads, a tight descriptor limit, a folder that lets no entry go, another
// run stopped while it holds the folder's lock. Each row is one scenario of whole program runs.

struct CommitEnding {
  const char* label;
  std::function<void(const TempFolder&)> scenario;
};

void PrintTo(const CommitEnding& c, std::ostream* os) { *os << c.label; }

// A stravelle run of `args` in the background, its standard streams as `streams` says.
struct Stravelle : BackgroundRun {
  Stravelle(const std::vector<std::string>& args, const TempFolder& folder, const std::string& name,
            const std::vector<std::string>& environment = {}, const RunStreams& streams = {})
      : BackgroundRun(ProgramPath("stravelle"), args, folder.Dir(), name, environment, streams) {}
};

// The good sequence in "frames", with the outputs of an undisturbed run in "reference".
Workspace SequenceWithReference(const TempFolder& folder,
                                std::map<std::string, std::string>* files) {
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const fs::path reference = folder.Dir() / "reference";
  fs::create_directory(reference);
  const ProgramRun whole = RunProgramCapturing(
      ProgramPath("stravelle"), Bind(kGoodArgs, space.frames, reference), folder.Dir());
  EXPECT_TRUE(whole.status.Succeeded()) << whole.err;
  *files = SnapshotFiles(reference);
  return space;
}

// A run that ended on its own with `status` (not hung, not killed).
void ExpectExit(const ProcessStatus& status, int code, const std::string& err) {
  ASSERT_TRUE(status.exited) << "ended by signal " << status.signal << "\n" << err;
  ASSERT_NE(status.exit_code, 124) << "hung\n" << err;
  EXPECT_EQ(status.exit_code, code) << err;
}

// The regular files of `out` that do not start with '.', with their bytes.
std::map<std::string, std::string> VisibleFiles(const fs::path& out) {
  std::map<std::string, std::string> visible;
  for (const auto& [name, bytes] : SnapshotFiles(out)) {
    if (name[0] != '.') visible[name] = bytes;
  }
  return visible;
}

// The regular files of `out` that do not start with '.' equal `expected`.
void ExpectOutputs(const fs::path& out, const std::map<std::string, std::string>& expected) {
  const std::map<std::string, std::string> visible = VisibleFiles(out);
  EXPECT_EQ(visible.size(), expected.size());
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(visible.count(name) == 1 && visible.at(name) == bytes) << name;
  }
}

// The environment that preloads the test library `library` (src/testing/<library>.cpp) with
// `setting` ("NAME=value").
std::vector<std::string> Preloading(const std::string& library, const std::string& setting) {
  // A sanitizer's runtime wants to be loaded first; the preloaded library comes before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + std::string(STRAVELLE_BIN_DIR) + "/../lib/stravelle_" + library + ".so",
          setting,
          "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
}

// The environment that preloads a flock failing as on a file system without locks, with `error`
// ("ENOLCK", "EOPNOTSUPP"), on regular files or `everything`.
std::vector<std::string> NoLocks(const std::string& error, bool everything) {
  std::vector<std::string> environment =
      Preloading("no_file_locks", "STRAVELLE_TEST_NO_LOCKS=" + error);
  if (everything) environment.push_back("STRAVELLE_TEST_NO_LOCKS_ON=everything");
  return environment;
}

// Where files take no lock, the pairs are written as they would be elsewhere, what is written
// unlocked is said once, and an ended run's temporary file, whose lock cannot be taken either,
// stays.
void NoFileLocks(const TempFolder& folder, const std::string& error, const char* reason,
                 bool everything) {
  std::map<std::string, std::string> reference;
  const Workspace space = SequenceWithReference(folder, &reference);
  const std::string left = ".a_kelvane.flo." + std::to_string(EndedProcessId()) + ".0.1.part";
  std::ofstream(space.out / left) << "left by a killed run";
  Stravelle run(Bind(kGoodArgs, space.frames, space.out), folder, "run",
                NoLocks(error, everything));
  ExpectExit(run.Wait(), 0, run.Err());
  std::string expected = "Temporary files in " + space.out.string() + " cannot be locked (" +
                         reason +
                         "): a run writing into it from another machine or container may take "
                         "them for an ended run's and remove them\n";
  if (everything) {
    expected += space.out.string() + " cannot be locked (" + reason +
                "): its files are written without waiting for other runs, so two runs writing "
                "into it at once can mix a pair's files, and files left there by ended runs are "
                "not cleared\n";
  }
  EXPECT_EQ(run.Err(), expected);
  ExpectOutputs(space.out, reference);
  EXPECT_EQ(HiddenEntries(space.out), std::vector<std::string>{left});
}

// A new temporary file whose lock another process holds (a remover that took it for an ended
// run's): the writer does not wait for it, gives the name up and writes under a new one, leaving
// nothing behind.
void NewFileLockedByAnother(const TempFolder& folder) {
  std::map<std::string, std::string> reference;
  const Workspace space = SequenceWithReference(folder, &reference);
  Stravelle run(Bind(kGoodArgs, space.frames, space.out), folder, "run",
                NoLocks("EWOULDBLOCK_ONCE", false));
  ExpectExit(run.Wait(), 0, run.Err());
  EXPECT_EQ(run.Err(), "");
  ExpectOutputs(space.out, reference);
  EXPECT_EQ(HiddenEntries(space.out), std::vector<std::string>());
}

// Bytes waiting in the pipe whose reading end is `fd`.
int BytesInPipe(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

// 1,500 former files that a killed run kept at one of the first pair's names, planted in `out`:
// the first commit names them all, which is more than a pipe holds. Their names, sorted.
std::vector<std::string> PlantManyKeptFiles(const fs::path& out) {
  const std::string ended = std::to_string(EndedProcessId());
  std::vector<std::string> kept;
  for (int i = 0; i < 1500; ++i) {
    kept.push_back(".a_kelvane.flo." + ended + "." + std::to_string(i) + ".77f.keep");
    std::ofstream(out / kept.back()) << "former";
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// The hidden entries of `out`, sorted.
std::vector<std::string> SortedHiddenEntries(const fs::path& out) {
  std::vector<std::string> hidden = HiddenEntries(out);
  std::sort(hidden.begin(), hidden.end());
  return hidden;
}

// A run whose standard error is a pipe that nobody reads, and whose first commit has more to say
// than the pipe holds (1,500 kept files of a killed run at one of its names): once the pipe is
// full the run waits for a reader, yet it holds no lock then, so a second run into the folder
// goes through at once, and SIGTERM ends it with its pair whole.
void UnreadStandardError(const TempFolder& folder) {
  std::map<std::string, std::string> reference;
  const Workspace space = SequenceWithReference(folder, &reference);
  const std::vector<std::string> kept = PlantManyKeptFiles(space.out);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  int pipe_size = fcntl(ends[0], F_GETPIPE_SZ);
  ASSERT_GT(pipe_size, 0);
  Stravelle blocked(Bind(kGoodArgs, space.frames, space.out), folder, "blocked", {},
                    ErrorTo(ends[1]));
  close(ends[1]);
  ASSERT_TRUE(blocked.Started());
  const bool full = WaitUntil([&] { return BytesInPipe(ends[0]) > pipe_size - PIPE_BUF; });

  const ProgramRun second = RunProgramCapturing(
      ProgramPath("stravelle"), Bind(kGoodArgs, space.frames, space.out), folder.Dir());
  blocked.Signal(SIGTERM);
  const ProcessStatus status = blocked.Wait(60);
  close(ends[0]);
  ASSERT_TRUE(full) << "the pipe never filled";
  ExpectEndedBy(status, SIGTERM, "");
  ExpectExit(second.status, 0, second.err);
  EXPECT_EQ(second.err.find("Waiting"), std::string::npos) << second.err.substr(0, 500);
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1500);
  ExpectOutputs(space.out, reference);
  EXPECT_EQ(SortedHiddenEntries(space.out), kept);
}

// The system call that the main thread of process `pid` sleeps in, and its first argument; -1
// while the thread runs (or the call cannot be read).
std::pair<long, unsigned long long> SleepingCall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, first;
  if (!(in >> number >> first) || number == "running") return {-1, 0};
  return {std::strtol(number.c_str(), nullptr, 10), std::strtoull(first.c_str(), nullptr, 16)};
}

// True while process `pid` sits in a write on descriptor 2.
bool SitsInAWriteToStandardError(pid_t pid) {
  const auto [call, fd] = SleepingCall(pid);
  return call == SYS_write && fd == STDERR_FILENO;
}

// True while process `pid` waits for standard error to take its lines: in a write on descriptor 2,
// or in a poll for room.
bool WaitsForStandardError(pid_t pid) {
  const long call = SleepingCall(pid).first;
  return SitsInAWriteToStandardError(pid) || call == SYS_poll || call == SYS_ppoll;
}

// True when the pipe whose writing end is `fd` takes no write now.
bool PipeIsFull(int fd) {
  pollfd room{fd, POLLOUT, 0};
  return poll(&room, 1, 0) == 0;
}

// A run that has written its first pair and waits for standard error, taken by `SIGTERM` there:
// it ends by the signal at once, with the pair whole and every kept file still in place.
void EndWhileWaitingForStandardError(BackgroundRun& run, const fs::path& out,
                                     const std::map<std::string, std::string>& reference,
                                     const std::vector<std::string>& kept) {
  run.Signal(SIGTERM);
  // A run whose write no signal ends would be killed as hung once the bound has passed.
  ExpectEndedBy(run.Wait(10), SIGTERM, "");
  std::map<std::string, std::string> first_pair;
  for (const std::string& name : kStravellePairA) first_pair[name] = reference.at(name);
  ExpectOutputs(out, first_pair);
  EXPECT_EQ(SortedHiddenEntries(out), kept);
}

// True once the first pair's files stand in `out` and the run waits for standard error.
bool WaitingAfterTheFirstPair(const BackgroundRun& run, const fs::path& out) {
  return fs::exists(out / "a_tolvarwarp.ppm") && WaitsForStandardError(run.Pid());
}

// A run whose standard error is a pipe that another process also writes into, as fast as the
// pipe takes it. Each page freed goes to the first writer to take it: a run that polls for room
// and then writes can find the room taken and sit in a write that, restarted after a signal,
// never ends. Pages are freed one by one until the run sits in such a write (or 64 have gone);
// then SIGTERM must end it.
void SharedStandardError(const TempFolder& folder) {
  std::map<std::string, std::string> reference;
  const Workspace space = SequenceWithReference(folder, &reference);
  const std::vector<std::string> kept = PlantManyKeptFiles(space.out);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  BackgroundRun other("/bin/sh", {"-c", "exec cat /dev/zero >&2"}, folder.Dir(), "other", {},
                      ErrorTo(ends[1]));
  ASSERT_TRUE(WaitUntil([&] { return PipeIsFull(ends[1]); }));
  Stravelle run(Bind(kGoodArgs, space.frames, space.out), folder, "run", {}, ErrorTo(ends[1]));
  ASSERT_TRUE(WaitUntil([&] { return WaitingAfterTheFirstPair(run, space.out); }));
  char page[4096];
  for (int freed = 0; freed < 64 && !SitsInAWriteToStandardError(run.Pid()); ++freed) {
    ASSERT_GT(read(ends[0], page, sizeof page), 0);
    ASSERT_TRUE(WaitUntil([&] { return PipeIsFull(ends[1]) && WaitsForStandardError(run.Pid()); }));
  }
  EndWhileWaitingForStandardError(run, space.out, reference, kept);
  close(ends[1]);
  close(ends[0]);  // the other writer ends on its broken pipe
  other.Wait();
}

// A terminal of the test's own: its controlling side, which the test reads and types into, and the
// other side, which a run gets as its streams; both closed with the object.
struct Terminal {
  Terminal() {
    control = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (control >= 0 && grantpt(control) == 0 && unlockpt(control) == 0) {
      side = open(ptsname(control), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  ~Terminal() {
    CloseSide();
    if (control >= 0) close(control);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool Opened() const { return control >= 0 && side >= 0; }
  // Once the run has its copy: the terminal's other side then closes with the run.
  void CloseSide() {
    if (side >= 0) close(side);
    side = -1;
  }
  int control = -1, side = -1;
};

// A run whose standard error is a terminal that nobody reads: a terminal polls writable with room
// for fewer bytes than a write brings, and the write then waits for the rest. SIGTERM, sent while
// the run waits there, must end it.
void UnreadTerminal(const TempFolder& folder) {
  std::map<std::string, std::string> reference;
  const Workspace space = SequenceWithReference(folder, &reference);
  const std::vector<std::string> kept = PlantManyKeptFiles(space.out);
  Terminal terminal;
  ASSERT_TRUE(terminal.Opened()) << std::strerror(errno);
  Stravelle run(Bind(kGoodArgs, space.frames, space.out), folder, "run", {},
                ErrorTo(terminal.side));
  terminal.CloseSide();
  ASSERT_TRUE(WaitUntil([&] { return WaitingAfterTheFirstPair(run, space.out); }));
  EndWhileWaitingForStandardError(run, space.out, reference, kept);
}

// A run under a limit of `limit` descriptors (prlimit), started in `cwd` with `args`, holding a
// former file kept by a killed run at `kept` (a name in `cwd`'s folder `out`): the run says
// exactly `expected` (where "{out}" and "{frames}" stand for the folders) and ends with `status`.
void DescriptorLimit(const TempFolder& folder, const std::string& program,
                     const std::vector<std::string>& args, int limit, const std::string& expected,
                     int status) {
  if (kProgramsUnderSanitizers) {
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own: under a limit of "
                 << limit << " its checks fail";
  }
  std::map<std::string, std::string> reference;
  const Workspace space = SequenceWithReference(folder, &reference);
  // The lab writes its report into the folder it runs in: the result folder here.
  const fs::path out = space.out;
  const fs::path flow = folder.Dir() / "reference" / "a_kelvane.flo";
  const std::string kept_name = program == "stravelle" ? "a_kelvane.flo" : "compare.txt";
  const std::string ended = std::to_string(EndedProcessId());
  const std::string kept = "." + kept_name + "." + ended + ".1.77f.keep";
  std::ofstream(out / kept) << "former";
  const Placeholders values = {{"{frames}", space.frames.string()}, {"{out}", out.string()},
                               {"{flow}", flow.string()},           {"{kept_name}", kept},
                               {"{kept}", (out / kept).string()},   {"{ended}", ended}};
  std::vector<std::string> limited = {"-c",
                                      "cd \"$0\" && exec \"$@\"",
                                      out.string(),
                                      "prlimit",
                                      "--nofile=" + std::to_string(limit),
                                      "--",
                                      ProgramPath(program)};
  for (const std::string& arg : args) limited.push_back(FillIn(arg, values));
  BackgroundRun run("/bin/sh", limited, folder.Dir(), "run", {});
  ExpectExit(run.Wait(), status, run.Err());
  EXPECT_EQ(run.Err(), FillIn(expected, values));
  EXPECT_TRUE(fs::exists(out / kept));  // never removed
}

// The line of a kept former file that a commit into `folder` names.
const char kKeepNamed[] =
    "Leaving {kept}: it keeps the former {out}/a_kelvane.flo of process {ended}, which ended "
    "before its commit finished, so {out}/a_kelvane.flo and the files written with it may come "
    "from two runs\n";

bool SetAppendOnly(const fs::path& path, bool append_only) {
  return SetAttribute(path, FS_APPEND_FL, append_only);
}

// The hidden files of `left` whose process id is `pid`.
std::vector<std::string> OfProcess(const std::vector<std::string>& left, pid_t pid) {
  std::vector<std::string> of;
  for (const std::string& name : left) {
    if (name.find("." + std::to_string(pid) + ".") != std::string::npos) of.push_back(name);
  }
  return of;
}

// The target path of a hidden name in `out`.
std::string TargetOf(const fs::path& out, const std::string& name) {
  return (out / name.substr(1, name.find('.', name.find('.', 1) + 1) - 1)).string();
}

// A result folder that takes new entries but lets none go (append-only), run into twice: every
// pair fails, each hidden file a run made and cannot remove is named once, with the reason; the
// second run names the first one's kept files for what they are (second links of the files still
// in place: nothing was renamed) and every temporary file of the first that it cannot remove. The
// former files stay as they were.
void AppendOnlyTwice(const TempFolder& folder) {
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  for (const char* name : {"a_kelvane.flo", "a_kelvane.ppm", "a_tolvarwarp.ppm"}) {
    std::ofstream(space.out / name) << "former " << name;
  }
  const auto before = SnapshotFiles(space.out);
  if (!SetAppendOnly(space.out, true)) {
    const int error = errno;
    ASSERT_TRUE(error == EPERM || error == ENOTTY || error == EOPNOTSUPP || error == EINVAL)
        << std::strerror(error);
    GTEST_SKIP() << "this machine cannot make a folder append-only: " << std::strerror(error);
  }
  pid_t pids[2];
  std::string errs[2];
  for (int r = 0; r < 2; ++r) {
    Stravelle run(Bind(kGoodArgs, space.frames, space.out), folder, "run" + std::to_string(r));
    pids[r] = run.Pid();
    const ProcessStatus status = run.Wait();
    errs[r] = run.Err();
    ExpectExit(status, 1, errs[r]);
  }
  ASSERT_TRUE(SetAppendOnly(space.out, false));
  const std::vector<std::string> left = HiddenEntries(space.out);
  EXPECT_EQ(left.size(), 16u);  // a run's three new files a pair, and its two kept ones
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    std::vector<std::string> lines;
    for (const std::string& name : OfProcess(left, pids[r])) {
      const std::string path = (space.out / name).string();
      const bool part = name.compare(name.size() - 5, 5, ".part") == 0;
      lines.push_back("Leaving " + path +
                      (part ? ": a temporary file of this run for " + TargetOf(space.out, name) +
                                  " that it cannot remove (Operation not permitted)\n"
                            : ": a second link of " + TargetOf(space.out, name) +
                                  ", which holds its former file still, that this run cannot "
                                  "remove (Operation not permitted)\n"));
    }
    if (r == 1) {
      const std::string first = std::to_string(pids[0]);
      for (const std::string& name : OfProcess(left, pids[0])) {
        const std::string path = (space.out / name).string();
        const bool part = name.compare(name.size() - 5, 5, ".part") == 0;
        lines.push_back("Leaving " + path +
                        (part ? ": a hidden file left by process " + first +
                                    ", which has ended, that this run cannot remove (Operation "
                                    "not permitted)\n"
                              : ": a second link of " + TargetOf(space.out, name) +
                                    ", which holds that file still, left by process " + first +
                                    "\n"));
      }
    }
    for (const std::string& line : lines) {
      const size_t at = errs[r].find(line);
      EXPECT_NE(at, std::string::npos) << line << "\nin\n" << errs[r];
      if (at != std::string::npos) {
        EXPECT_EQ(errs[r].find(line, at + 1), std::string::npos) << line;
      }
    }
    EXPECT_EQ(errs[r].find("two runs"), std::string::npos) << errs[r];
    // Besides those, one line a pair says it was not written.
    EXPECT_EQ(std::count(errs[r].begin(), errs[r].end(), '\n'), lines.size() + 2) << errs[r];
  }
  auto after = SnapshotFiles(space.out);
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after[name] == bytes) << name;
}

// A commit that fails and cannot put a name back, while a signal ends the program: the folder
// becomes append-only after the first rename (held there by the test seam), so the second rename
// and the removal of the first name both fail. The line that says what the names now hold is
// said, first, before the program ends by the signal.
void FailedCommitCutByASignal(const TempFolder& folder) {
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const fs::path marker = folder.Dir() / "marker";
  Stravelle run(Bind(kGoodArgs, space.frames, space.out), folder, "run",
                CommitPause(120000, marker));
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(marker).empty(); })) << run.Err();
  const bool append_only = SetAppendOnly(space.out, true);
  const int error = errno;
  run.Signal(SIGTERM);
  const ProcessStatus status = run.Wait();
  if (!append_only) {
    ASSERT_TRUE(error == EPERM || error == ENOTTY || error == EOPNOTSUPP || error == EINVAL)
        << std::strerror(error);
    GTEST_SKIP() << "this machine cannot make a folder append-only: " << std::strerror(error);
  }
  ASSERT_TRUE(SetAppendOnly(space.out, false));
  ExpectEndedBy(status, SIGTERM, run.Err());
  const std::string out = space.out.string();
  std::string expected = "Unable to write " + out +
                         "/a_kelvane.ppm (Operation not permitted), and not every name could be "
                         "put back as it was: " +
                         out + "/a_kelvane.flo holds its new file; for the pair " +
                         space.frames.string() + "/a.png, " + space.frames.string() + "/b.png\n";
  for (const std::string& name : SortedHiddenEntries(space.out)) {
    expected += "Leaving " + out + "/" + name + ": a temporary file of this run for " +
                TargetOf(space.out, name) + " that it cannot remove (Operation not permitted)\n";
  }
  EXPECT_EQ(run.Err(), expected);
  EXPECT_EQ(HiddenEntries(space.out).size(), 2u);
  EXPECT_TRUE(fs::exists(space.out / "a_kelvane.flo"));
  EXPECT_FALSE(fs::exists(space.out / "a_kelvane.ppm"));
}

// A run that waits for the lock of a folder whose holder is stopped (SIGSTOP in its commit) asks
// for it again only after a sleep that doubles from 2 ms to a tenth of a second, so that a long
// wait costs next to nothing; a signal ends it with nothing of it left, and the holder, let go,
// commits its pair. The tries are counted by a preloaded flock: a loaded machine can only make
// the sleeps longer, so their number in a window is bounded whatever the load, where asking every
// 2 ms would make hundreds a second.
void WaitBehindAStoppedHolder(const TempFolder& folder) {
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const fs::path marker = folder.Dir() / "marker";
  const fs::path release = folder.Dir() / "release";
  const fs::path tries = folder.Dir() / "tries";
  Stravelle holder(Bind(kGoodArgs, space.frames, space.out), folder, "holder",
                   CommitPause(120000, marker, release));
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(marker).empty(); })) << holder.Err();
  holder.Signal(SIGSTOP);
  Stravelle waiter(Bind(kGoodArgs, space.frames, space.out), folder, "waiter",
                   Preloading("lock_tries", "STRAVELLE_TEST_LOCK_TRIES=" + tries.string()));
  const std::string waits =
      "Waiting for another run writing into " + space.out.string() + " to finish its commit\n";
  ASSERT_TRUE(WaitUntil([&] { return waiter.Err() == waits; })) << waiter.Err();
  const auto from = std::chrono::steady_clock::now();
  const size_t tries_from = ReadFileBytes(tries).size();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t tries_to = ReadFileBytes(tries).size();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  // At most one try a tenth of a second, besides the six of the sleeps' doubling and the one
  // under way as the window opens.
  EXPECT_LE(static_cast<double>(tries_to - tries_from), 10 * seconds + 7)
      << tries_to - tries_from << " tries in " << seconds << " s";
  waiter.Signal(SIGTERM);
  ExpectEndedBy(waiter.Wait(60), SIGTERM, waiter.Err());
  EXPECT_EQ(waiter.Err(), waits);

  holder.Signal(SIGCONT);
  std::ofstream(release).put('\n');
  ExpectExit(holder.Wait(), 0, holder.Err());
  EXPECT_EQ(HiddenEntries(space.out), std::vector<std::string>());
  EXPECT_TRUE(fs::exists(space.out / "b_tolvarwarp.ppm"));
}

// What a run meets besides its closed streams: another run's commit holding the result folder's
// lock, a file system whose files take no lock, a former file kept by a killed run, a frame of
// another size that refuses the second pair. Each makes the run say something on standard error
// while it has files open.
enum class Meeting { kLockHolder, kNoFileLocks, kKeptFile, kRefusedPair };

// True once process `pid` has staged its first pair's three files in `out` and sleeps in its
// commit's wait for the folder's lock.
bool WaitsForTheFolderLock(pid_t pid, const fs::path& out) {
  return HiddenEntries(out).size() == 3 && SleepingCall(pid).first == SYS_futex;
}

// A run with standard error, standard output, or all three streams closed writes the same files
// as one with every stream open, and ends with the same status: a closed stream is never taken
// by a file the run opens, so nothing it says lands inside an output.
void ClosedStreams(const TempFolder& folder, Meeting meeting) {
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  if (meeting == Meeting::kRefusedPair) space.Frame("c.png", 2, kW + 8, kH);
  std::vector<std::string> hidden;
  if (meeting == Meeting::kKeptFile) {
    hidden.push_back(".a_kelvane.flo." + std::to_string(EndedProcessId()) + ".1.77f.keep");
    std::ofstream(space.out / hidden.back()) << "former";
  }
  const std::vector<std::string> environment =
      meeting == Meeting::kNoFileLocks ? NoLocks("ENOLCK", false) : std::vector<std::string>{};
  struct Closing {
    const char* label;
    RunStreams streams;
  };
  const Closing closings[] = {{"every stream open", {}},
                              {"standard error closed", {kDefault, kDefault, kClosed}},
                              {"standard output closed", {kDefault, kClosed, kDefault}},
                              {"all three closed", {kClosed, kClosed, kClosed}}};
  std::map<std::string, std::string> open_outputs;
  int open_status = -1;
  for (const Closing& closing : closings) {
    SCOPED_TRACE(closing.label);
    for (const auto& [name, bytes] : VisibleFiles(space.out)) fs::remove(space.out / name);
    int holder = -1;
    if (meeting == Meeting::kLockHolder) {
      holder = open(space.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    Stravelle run(Bind(kGoodArgs, space.frames, space.out), folder, "run", environment,
                  closing.streams);
    if (holder >= 0) {
      const bool waited = WaitUntil([&] { return WaitsForTheFolderLock(run.Pid(), space.out); });
      close(holder);
      ASSERT_TRUE(waited) << "the run never waited for the folder's lock";
    }
    const ProcessStatus status = run.Wait();
    ASSERT_TRUE(status.exited && status.exit_code != 124)
        << "hung, or ended by signal " << status.signal << "\n"
        << run.Err();
    EXPECT_EQ(SortedHiddenEntries(space.out), hidden);
    if (open_status < 0) {
      open_status = status.exit_code;
      open_outputs = VisibleFiles(space.out);
      EXPECT_EQ(open_status, meeting == Meeting::kRefusedPair ? 1 : 0) << run.Err();
      continue;
    }
    EXPECT_EQ(status.exit_code, open_status);
    ExpectOutputs(space.out, open_outputs);
  }
}

// Reads what the terminal whose controlling side is `terminal` shows into *shown, until `done`
// holds, its last other side is closed, or a minute has passed; true once `done` holds.
bool ReadTerminalUntil(int terminal, std::string* shown, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  char buffer[4096];
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    pollfd input{terminal, POLLIN, 0};
    if (poll(&input, 1, 100) != 1) continue;
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO: nothing holds the other side any more
    shown->append(buffer, static_cast<size_t>(n));
  }
  return done();
}

// A shell loop of runs on a terminal, as a user types it, stopped by one Ctrl-C during the first
// run's estimate: the run ends by SIGINT itself, so the shell, which goes on with a loop when its
// child caught the signal and exited, ends the loop and itself by SIGINT too.
void CtrlCInAShellLoop(const TempFolder& folder) {
  const Workspace space = FramesAndOut(folder);
  space.Frame("a.png", 0, 320, 240);
  space.Frame("b.png", 1, 320, 240);
  Terminal terminal;
  ASSERT_TRUE(terminal.Opened()) << std::strerror(errno);
  const std::string loop =
      "for run in 1 2 3; do \"$0\" \"$@\"; echo \"run $run ended with $?\"; done; "
      "echo \"the loop went on\"";
  std::vector<std::string> args = {
      "--ctty", "/bin/bash", "--norc", "--noprofile", "-c", loop, ProgramPath("stravelle")};
  for (const std::string& arg : Bind(kGoodArgs, space.frames, space.out)) args.push_back(arg);
  // setsid gives the shell `terminal` as its controlling terminal: Ctrl-C there interrupts the
  // shell and the run it waits for.
  BackgroundRun shell("/usr/bin/setsid", args, folder.Dir(), "shell", {},
                      {terminal.side, terminal.side, terminal.side});
  terminal.CloseSide();
  std::string shown;
  const bool begun = ReadTerminalUntil(terminal.control, &shown,
                                       [&] { return shown.find("Level 1/") != std::string::npos; });
  if (begun) {
    EXPECT_EQ(write(terminal.control, "\x03", 1), 1);
  }
  ReadTerminalUntil(terminal.control, &shown,
                    [&] { return shown.find("ended with") != std::string::npos; });
  kill(-shell.Pid(), SIGKILL);  // a loop that went on: its shell and runs go
  const ProcessStatus status = shell.Wait(60);
  ASSERT_TRUE(begun) << shown;
  EXPECT_EQ(shown.find("ended with"), std::string::npos) << shown;
  ExpectEndedBy(status, SIGINT, shown);
}

// The descriptor-limit rows: stravelle's pairs (three staged files held open each, the folder's
// lock, the scan's listing) and the lab's report (one file).
CommitEnding Limited(const char* label, const char* program, std::vector<std::string> args,
                     int limit, std::string expected, int status) {
  return {label, [=](const TempFolder& folder) {
            DescriptorLimit(folder, program, args, limit, expected, status);
          }};
}

const std::vector<std::string> kLimitedStravelle = {"{frames}", ".png", "8",    "1",
                                                    "0",        "0",    "{out}"};
const char kUnscanned[] =
    " cannot be scanned for files left by ended runs (Too many open files): a former file that a "
    "killed run kept there is not named, and temporary files of ended runs are not removed\n";

std::string PairsUnwritten(const std::string& name) {
  return "Unable to write {out}/a_" + name +
         " (Too many open files), no outputs written for the pair {frames}/a.png, {frames}/b.png\n"
         "Unable to write {out}/b_" +
         name +
         " (Too many open files), no outputs written for the pair {frames}/b.png, {frames}/c.png\n";
}

class CommitEndingTest : public testing::TestWithParam<CommitEnding> {};

TEST_P(CommitEndingTest, PairsStayWholeAndEveryLineIsTrue) {
  const TempFolder folder("stravelle_commit_ending_");
  ASSERT_TRUE(folder.Created());
  GetParam().scenario(folder);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, CommitEndingTest,
    testing::Values(
        CommitEnding{"files that take no lock", [](const TempFolder& f) {
                       NoFileLocks(f, "ENOLCK", "No locks available", false); }},
        CommitEnding{"files and folders that take no lock", [](const TempFolder& f) {
                       NoFileLocks(f, "EOPNOTSUPP", "Operation not supported", true); }},
        CommitEnding{"a new file's lock held by another process", NewFileLockedByAnother},
        CommitEnding{"a standard error nobody reads", UnreadStandardError},
        Limited("five descriptors", "stravelle", kLimitedStravelle, 5,
                PairsUnwritten("kelvane.ppm"), 1),
        Limited("six descriptors", "stravelle", kLimitedStravelle, 6,
                PairsUnwritten("tolvarwarp.ppm"), 1),
        Limited("seven descriptors", "stravelle", kLimitedStravelle, 7,
                std::string("{out}") + kUnscanned, 0),
        Limited("eight descriptors", "stravelle", kLimitedStravelle, 8, kKeepNamed, 0),
        Limited("five descriptors for the lab's report", "stravelle-lab",
                {"CompareFlowFiles", "{flow}", "{flow}"}, 5, std::string(".") + kUnscanned, 0),
        Limited("six descriptors for the lab's report", "stravelle-lab",
                {"CompareFlowFiles", "{flow}", "{flow}"}, 6,
                "Leaving ./{kept_name}: it keeps the former ./compare.txt of process {ended}, "
                "which ended before its commit finished, so ./compare.txt and the files written "
                "with it may come from two runs\n", 0),
        CommitEnding{"a folder that lets no entry go, run into twice", AppendOnlyTwice},
        CommitEnding{"a wait behind a stopped holder", WaitBehindAStoppedHolder},
        CommitEnding{"a standard error shared with another writer", SharedStandardError},
        CommitEnding{"a terminal nobody reads", UnreadTerminal},
        CommitEnding{"a failed commit cut by a signal", FailedCommitCutByASignal},
        CommitEnding{"closed streams behind another run's lock", [](const TempFolder& f) {
                       ClosedStreams(f, Meeting::kLockHolder); }},
        CommitEnding{"closed streams where files take no lock", [](const TempFolder& f) {
                       ClosedStreams(f, Meeting::kNoFileLocks); }},
        CommitEnding{"closed streams and a kept former file", [](const TempFolder& f) {
                       ClosedStreams(f, Meeting::kKeptFile); }},
        CommitEnding{"closed streams and a pair refused mid-run", [](const TempFolder& f) {
                       ClosedStreams(f, Meeting::kRefusedPair); }},
        CommitEnding{"Ctrl-C in a shell loop on a terminal", CtrlCInAShellLoop}),
    [](const testing::TestParamInfo<CommitEnding>& info) { return CaseNameOf(info.param.label); });
// clang-format on

// ---------------------------------------------------------------------------------------------
// Where a run's standard error leads: each kind of stream, read at its other end, gets the lines a
// commit says (a former file kept by a killed run, a pair refused at a folder that stands at one of
// its names) and nothing goes elsewhere. A terminal, a named FIFO and /dev/tty take a descriptor of
// the run's own, opened anew; a pty's controlling side is never opened anew (that makes a new pty),
// and /dev/tty opened under another controlling terminal leads, opened anew, to the run's own.

// A stream for a run's standard error: `run_end` is given to the run, `read_end` is read by the
// test once the run has ended (every end stays open meanwhile, so that no terminal hangs up and
// drops what it holds). `controlling_terminal`, where set, is a terminal that the run gets as
// its controlling terminal (setsid), while its standard error is /dev/tty opened by a shell whose
// controlling terminal is `run_end`'s.
struct ErrorStream {
  int run_end = -1, read_end = -1;
  const Terminal* controlling_terminal = nullptr;
};

// Puts the terminal whose other side is `side` in raw mode: bytes pass as they are, both ways.
bool MakeRaw(int side) {
  termios mode;
  if (tcgetattr(side, &mode) != 0) return false;
  cfmakeraw(&mode);
  return tcsetattr(side, TCSANOW, &mode) == 0;
}

struct ErrorRoute {
  const char* label;
  // Makes the stream in `folder` from the test's terminals `first` and `second` or from
  // descriptors it opens, which it leaves in `held` (closed by the test).
  std::function<ErrorStream(const TempFolder& folder, std::vector<int>* held, Terminal* first,
                            Terminal* second)>
      make;
};

void PrintTo(const ErrorRoute& r, std::ostream* os) { *os << r.label; }

class ErrorRouteTest : public testing::TestWithParam<ErrorRoute> {};

TEST_P(ErrorRouteTest, TheLinesOfACommitReachTheStreamsOtherEnd) {
  const TempFolder folder("stravelle_error_route_");
  ASSERT_TRUE(folder.Created());
  const Workspace space = FramesAndOut(folder);
  space.Sequence();
  const std::string ended = std::to_string(EndedProcessId());
  const fs::path kept = space.out / (".a_kelvane.flo." + ended + ".1.77f.keep");
  std::ofstream(kept) << "former";
  fs::create_directory(space.out / "a_kelvane.ppm");
  std::vector<int> held;
  Terminal first, second;
  const ErrorStream stream = GetParam().make(folder, &held, &first, &second);
  ASSERT_TRUE(stream.run_end >= 0 && stream.read_end >= 0) << std::strerror(errno);
  const std::vector<std::string> args = Bind(kGoodArgs, space.frames, space.out);
  std::string program = ProgramPath("stravelle");
  std::vector<std::string> run_args = args;
  RunStreams streams = ErrorTo(stream.run_end);
  if (stream.controlling_terminal != nullptr) {
    // setsid makes `run_end`'s terminal the shell's; the shell opens /dev/tty there as standard
    // error, and setsid gives the run the other terminal as its controlling terminal.
    run_args = {"--ctty",
                "/bin/sh",
                "-c",
                "exec 2>/dev/tty; exec setsid --ctty --wait \"$@\" <\"$0\"",
                ptsname(stream.controlling_terminal->control),
                program};
    run_args.insert(run_args.end(), args.begin(), args.end());
    program = "/usr/bin/setsid";
    streams = {stream.run_end, kDefault, kDefault};
  }
  BackgroundRun run(program, run_args, folder.Dir(), "run", {}, streams);
  ASSERT_TRUE(run.Started());
  const ProcessStatus status = run.Wait();
  const std::string said = ReadAvailable(stream.read_end);
  const std::string elsewhere = stream.controlling_terminal != nullptr
                                    ? ReadAvailable(stream.controlling_terminal->control)
                                    : "";
  for (const int fd : held) close(fd);
  ExpectExit(status, 1, said);
  const std::string out = space.out.string(), frames = space.frames.string();
  EXPECT_EQ(said, "Leaving " + kept.string() + ": it keeps the former " + out +
                      "/a_kelvane.flo of process " + ended +
                      ", which ended before its commit finished, so " + out +
                      "/a_kelvane.flo and the files written with it may come from two runs\n"
                      "Unable to write " +
                      out + "/a_kelvane.ppm (Is a directory), no outputs written for the pair " +
                      frames + "/a.png, " + frames + "/b.png\n");
  EXPECT_EQ(elsewhere, "");
  EXPECT_TRUE(fs::exists(space.out / "b_tolvarwarp.ppm"));
}

// A terminal in raw mode, its side given to the run and its controlling side read (`to_side`), or
// the other way round.
ErrorStream OnTerminal(Terminal* terminal, bool to_side) {
  if (!terminal->Opened() || !MakeRaw(terminal->side)) return {};
  return to_side ? ErrorStream{terminal->side, terminal->control}
                 : ErrorStream{terminal->control, terminal->side};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorRouteTest,
    testing::Values(
        ErrorRoute{"a pipe", [](const TempFolder&, std::vector<int>* held, Terminal*, Terminal*) {
                     int ends[2];
                     if (pipe2(ends, O_CLOEXEC) != 0) return ErrorStream{};
                     held->assign(ends, ends + 2);
                     return ErrorStream{ends[1], ends[0]}; }},
        ErrorRoute{"a named FIFO", [](const TempFolder& f, std::vector<int>* held, Terminal*,
                                      Terminal*) {
                     const fs::path fifo = f.Dir() / "errors";
                     if (mkfifo(fifo.c_str(), 0600) != 0) return ErrorStream{};
                     const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                     const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                     held->assign({reader, writer});
                     return ErrorStream{writer, reader}; }},
        ErrorRoute{"a socket", [](const TempFolder&, std::vector<int>* held, Terminal*, Terminal*) {
                     int ends[2];
                     if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
                       return ErrorStream{};
                     }
                     held->assign(ends, ends + 2);
                     return ErrorStream{ends[1], ends[0]}; }},
        ErrorRoute{"a file", [](const TempFolder& f, std::vector<int>* held, Terminal*,
                                Terminal*) {
                     const fs::path file = f.Dir() / "errors";
                     const int writer =
                         open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                     const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                     held->assign({reader, writer});
                     return ErrorStream{writer, reader}; }},
        ErrorRoute{"a terminal", [](const TempFolder&, std::vector<int>*, Terminal* t, Terminal*) {
                     return OnTerminal(t, true); }},
        ErrorRoute{"a pty's controlling side",
                   [](const TempFolder&, std::vector<int>*, Terminal* t, Terminal*) {
                     return OnTerminal(t, false); }},
        ErrorRoute{"/dev/tty under another controlling terminal",
                   [](const TempFolder&, std::vector<int>*, Terminal* t, Terminal* other) {
                     ErrorStream stream = OnTerminal(t, true);
                     if (!other->Opened() || !MakeRaw(other->side)) return ErrorStream{};
                     stream.controlling_terminal = other;
                     return stream; }}),
    [](const testing::TestParamInfo<ErrorRoute>& info) { return CaseNameOf(info.param.label); });
// clang-format on

}  // namespace
