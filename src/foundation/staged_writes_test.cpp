#include "foundation/staged_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/interrupts.h"
#include "foundation/run_inputs.h"
#include "testing/fixtures.h"

// Allocations of this test program fail on request: FailingAllocation(n) makes the n-th operator
// new from now on throw std::bad_alloc, for its scope.
namespace {
std::atomic<long> g_allocations_to_failure{0};
}  // namespace

// The replacement pair takes its blocks from malloc, so free is their match (GCC cannot see that
// the two replace the library's pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (g_allocations_to_failure.load() > 0 && g_allocations_to_failure.fetch_sub(1) == 1) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

class FailingAllocation {
 public:
  explicit FailingAllocation(long n) { g_allocations_to_failure.store(n); }
  ~FailingAllocation() { g_allocations_to_failure.store(0); }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names in `dir`, hidden ones included: a leftover temporary file shows here.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder this process cannot create files in. The super-user writes into any mode 0555
// folder, so it gets a folder of the process file system, which takes no new files at all.
class UnwritableFolder {
 public:
  UnwritableFolder() {
    if (geteuid() == 0) {
      path_ = "/proc/self";
    } else if (folder_.Created()) {
      path_ = folder_.Path("locked");
      fs::create_directory(path_);
      chmod(path_.c_str(), 0555);
    }
  }
  ~UnwritableFolder() {
    if (geteuid() != 0 && !path_.empty()) chmod(path_.c_str(), 0755);
  }
  const std::string& Path() const { return path_; }

 private:
  TempFolder folder_{"stravelle_locked_"};
  std::string path_;
};

// Lowers the file size limit of this process for one scope; a write beyond it fails with
// EFBIG (the signal it would raise is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(CheckResultFolderTest, RefusesEmptyMissingNonFolderAndUnwritable) {
  const TempFolder folder("stravelle_result_");
  ASSERT_TRUE(folder.Created());
  WriteText(folder.Path("file"), "x");
  const UnwritableFolder locked;
  ASSERT_FALSE(locked.Path().empty());
  struct Case {
    std::string folder;
    std::string message;  // "" when accepted
  } cases[] = {
      {folder.Dir().string(), ""},
      {"", "CheckResultFolder: the result folder is an empty name\n"},
      {folder.Path("missing"),
       "CheckResultFolder: result folder " + folder.Path("missing") + " does not exist\n"},
      {folder.Path("file/below"),
       "CheckResultFolder: result folder " + folder.Path("file/below") + " does not exist\n"},
      {folder.Path("file"),
       "CheckResultFolder: result folder " + folder.Path("file") + " is not a folder\n"},
      {locked.Path(), "CheckResultFolder: result folder " + locked.Path() + " is not writable ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.folder + "'");
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckResultFolder(c.folder), c.message.empty());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.substr(0, c.message.size()), c.message);
    EXPECT_EQ(printed.empty(), c.message.empty());
  }
  // The probe leaves nothing behind.
  EXPECT_EQ(Entries(folder.Dir()), std::vector<std::string>{"file"});
}

TEST(CheckOutputPathTest, NamesAndPathsBeyondTheFolderLimitsAreRefused) {
  const TempFolder folder("stravelle_output_path_");
  ASSERT_TRUE(folder.Created());
  const long name_max = pathconf(folder.Dir().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 0);
  const std::string longest = folder.Path(std::string(name_max, 'n'));
  const std::string too_long = longest + "n";
  // Nine folders of 255 bytes: a path of more than 2300 bytes, under 4096.
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += "/" + std::string(255, 'd');
  const std::string too_deep = deep + deep + "/f.flo";  // over 4600 bytes
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckOutputPath(longest));
  EXPECT_TRUE(CheckOutputPath(deep + "/f.flo"));
  EXPECT_FALSE(CheckOutputPath(too_long));
  EXPECT_FALSE(CheckOutputPath(too_deep));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string name_line = "CheckOutputPath: output " + too_long + " has a name of " +
                                std::to_string(name_max + 1) + " bytes, more than the " +
                                std::to_string(name_max) + " of a file name in " +
                                folder.Dir().string() + "\n";
  EXPECT_EQ(err.substr(0, name_line.size()), name_line);
  const std::string path_line = "CheckOutputPath: output " + too_deep + " is " +
                                std::to_string(too_deep.size()) + " bytes long, more than the ";
  EXPECT_EQ(err.find(path_line), name_line.size());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  // A file of the longest name is really made, through its temporary file.
  EXPECT_TRUE(WriteBytesAtomically(longest, "x", 1));
}

// A group's names are replaced together or not at all, and no temporary file outlives it.
TEST(FileGroupTest, NamesAreReplacedTogetherOrNotAtAll) {
  const TempFolder folder("stravelle_file_group_");
  ASSERT_TRUE(folder.Created());
  const std::string a = folder.Path("a.flo");
  const std::string b = folder.Path("b.ppm");
  WriteText(a, "old a");
  WriteText(b, "old b");
  std::string problem;
  std::string failed;
  {
    // The second file's write fails: the first is never renamed.
    FileGroup group;
    ASSERT_TRUE(group.AddBytes(a, "new a", 5, &problem));
    EXPECT_FALSE(group.Add(
        b,
        [](std::FILE*) {
          errno = ENOSPC;
          return false;
        },
        &problem));
    EXPECT_EQ(problem, std::strerror(ENOSPC));
  }
  {
    // A group never committed leaves nothing.
    FileGroup group;
    ASSERT_TRUE(group.AddBytes(a, "new a", 5));
  }
  EXPECT_EQ(ReadText(a), "old a");
  EXPECT_EQ(ReadText(b), "old b");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm"}));

  // A folder at the last name is found before the first name is replaced.
  fs::create_directory(folder.Path("c.ppm"));
  {
    FileGroup group;
    ASSERT_TRUE(group.AddBytes(a, "new a", 5));
    ASSERT_TRUE(group.AddBytes(folder.Path("c.ppm"), "c", 1));
    EXPECT_FALSE(group.Commit(&failed, &problem));
    EXPECT_EQ(failed, folder.Path("c.ppm"));
    EXPECT_EQ(problem, std::strerror(EISDIR));
  }
  EXPECT_EQ(ReadText(a), "old a");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm", "c.ppm"}));

  FileGroup group;
  ASSERT_TRUE(group.AddBytes(a, "new a", 5));
  ASSERT_TRUE(group.AddBytes(b, "new b", 5));
  EXPECT_TRUE(group.Commit(&failed, &problem));
  EXPECT_EQ(ReadText(a), "new a");
  EXPECT_EQ(ReadText(b), "new b");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm", "c.ppm"}));
}

// A rename failing after others succeeded puts every name back: a former file returns, a name
// that had none is removed, and no hidden file stays. The third file's temporary is removed
// before the commit (as another process could), so that its rename fails.
TEST(FileGroupTest, FailedRenamePutsTheReplacedNamesBack) {
  const TempFolder folder("stravelle_file_group_rollback_");
  ASSERT_TRUE(folder.Created());
  const std::string a = folder.Path("a.flo");
  const std::string b = folder.Path("b.ppm");
  const std::string c = folder.Path("c.ppm");
  WriteText(a, "old a");
  WriteText(c, "old c");
  FileGroup group;
  ASSERT_TRUE(group.AddBytes(a, "new a", 5));
  ASSERT_TRUE(group.AddBytes(b, "new b", 5));
  ASSERT_TRUE(group.AddBytes(c, "new c", 5));
  for (const std::string& name : Entries(folder.Dir())) {
    if (name.rfind(".c.ppm.", 0) == 0) fs::remove(folder.Dir() / name);
  }
  std::string failed, problem;
  std::vector<std::string> unrestored = {"stale"};
  EXPECT_FALSE(group.Commit(&failed, &problem, &unrestored));
  EXPECT_EQ(failed, c);
  EXPECT_EQ(problem, std::strerror(ENOENT));
  EXPECT_TRUE(unrestored.empty());
  EXPECT_EQ(ReadText(a), "old a");
  EXPECT_EQ(ReadText(c), "old c");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "c.ppm"}));

  // The same group made again replaces all three and keeps nothing hidden.
  ASSERT_TRUE(group.AddBytes(a, "new a", 5));
  ASSERT_TRUE(group.AddBytes(b, "new b", 5));
  ASSERT_TRUE(group.AddBytes(c, "new c", 5));
  EXPECT_TRUE(group.Commit(&failed, &problem, &unrestored));
  EXPECT_EQ(ReadText(a) + ReadText(b) + ReadText(c), "new anew bnew c");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm", "c.ppm"}));
}

// A write that throws leaves no temporary file behind; the exception reaches the caller.
TEST(FileGroupTest, ThrowingWriteLeavesNothing) {
  const TempFolder folder("stravelle_file_group_throw_");
  ASSERT_TRUE(folder.Created());
  FileGroup group;
  EXPECT_THROW((void)group.Add(folder.Path("a.flo"),
                               [](std::FILE* stream) -> bool {
                                 std::fputs("half", stream);
                                 throw std::bad_alloc();
                               }),
               std::bad_alloc);
  EXPECT_TRUE(Entries(folder.Dir()).empty());
}

TEST(WriteFileAtomicallyTest, ReplacesTheNameWholeOrNotAtAll) {
  const TempFolder folder("stravelle_atomic_");
  ASSERT_TRUE(folder.Created());
  const fs::path& dir = folder.Dir();
  const std::string path = folder.Path("out.ppm");
  const std::string text(5000, 'n');

  // A new file gets the usual permissions (0666 less the umask), not a temporary file's 0600.
  ASSERT_TRUE(WriteBytesAtomically(path, text.data(), text.size()));
  EXPECT_EQ(ReadText(path), text);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~mask));

  // A link planted at the name is replaced; its target keeps its bytes.
  WriteText(folder.Path("victim.png"), "frame");
  fs::remove(path);
  fs::create_symlink(folder.Path("victim.png"), path);
  ASSERT_TRUE(WriteBytesAtomically(path, text.data(), text.size()));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadText(path), text);
  EXPECT_EQ(ReadText(folder.Path("victim.png")), "frame");

  // Failed writes leave the former file and no temporary file.
  std::string problem;
  EXPECT_FALSE(WriteFileAtomically(
      path,
      [](std::FILE* file) {
        std::fputs("partial", file);
        errno = ENOSPC;
        return false;
      },
      &problem));
  EXPECT_EQ(problem, std::strerror(ENOSPC));
  {
    const FileSizeLimit limit(1000);
    EXPECT_FALSE(WriteBytesAtomically(path, text.data(), text.size(), &problem));
  }
  EXPECT_EQ(problem, std::strerror(EFBIG));
  EXPECT_EQ(ReadText(path), text);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"out.ppm", "victim.png"}));

  // A folder at the name, a missing folder, an empty name: refused, nothing made.
  fs::create_directory(folder.Path("taken.ppm"));
  EXPECT_FALSE(WriteBytesAtomically(folder.Path("taken.ppm"), "x", 1, &problem));
  EXPECT_TRUE(fs::is_directory(folder.Path("taken.ppm")));
  EXPECT_FALSE(WriteBytesAtomically(folder.Path("missing/a.ppm"), "x", 1, &problem));
  EXPECT_EQ(problem, std::strerror(ENOENT));
  EXPECT_FALSE(WriteBytesAtomically("", "x", 1, &problem));
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"out.ppm", "taken.ppm", "victim.png"}));

  // A name too long for a file name with a suffix still gets a temporary file of its own.
  const std::string long_name = folder.Path(std::string(250, 'l') + ".ppm");
  EXPECT_TRUE(WriteBytesAtomically(long_name, "x", 1));
  EXPECT_EQ(ReadText(long_name), "x");
}

// A commit removes only the temporary files that an ended run of this writer left at the names it
// commits: exactly the writer's form, a process id below pid_max whose process has ended, a
// regular file of this user with one link that its owner may write, no input of the run, and a
// free writer's lock (a writer in another process id namespace may live on under an id that is
// free here). A former file that a killed commit kept is never removed or put back; the first
// commit into the folder names each one, whatever process its id names now.
TEST(FileGroupTest, ACommitClearsOnlyEndedRunsTemporaryFilesOfItsOwnNames) {
  const TempFolder folder("stravelle_leftovers_");
  ASSERT_TRUE(folder.Created());
  const std::string ended = std::to_string(EndedProcessId());
  const std::string live = std::to_string(getppid());
  long largest = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> largest;
  ASSERT_GT(largest, 0);
  const std::string beyond = std::to_string(largest + 1);
  const std::string pid_max = std::to_string(largest);
  const std::string self = std::to_string(getpid());
  const std::vector<std::string> removed = {
      ".a.flo." + ended + ".0.1f.part",    // a new file of an ended run at a committed name
      ".a.ppm." + ended + ".12.abc.part",  // the group's second name
      ".x.y.flo." + ended + ".0.0.part"};  // dots in the name
  const std::vector<std::string> kept = {
      ".b.flo." + ended + ".0.1f.part",       // a name this commit does not write
      ".a.flo." + live + ".1.1f.part",        // a live run's
      ".a.flo." + beyond + ".2.1f.part",      // beyond the largest process id
      ".a.flo." + pid_max + ".2.1f.part",     // pid_max itself, no process id
      ".a.flo." + ended + ".13.1f.part",      // its writer's lock still held
      ".a.flo." + ended + ".03.1f.part",      // a leading zero: not the writer's form
      ".a.flo." + ended + ".4.1F.part",       // not the writer's hexadecimal
      ".a.flo." + ended + ".1f.part",         // a field short
      ".a.flo." + ended + ".5.1f.partial",    // another ending
      "a.flo." + ended + ".6.1f.part",        // not hidden
      ".a.flo." + ended + ".7.1f.part",       // read-only
      ".a.flo." + ended + ".8.1f.part",       // a second link
      ".a.flo." + ended + ".8.1f.part.link",  //   (its other name)
      ".a.flo." + ended + ".9.1f.part",       // an input of the run
      ".a.flo." + ended + ".10.1f.keep",      // a kept former file
      ".a.flo." + live + ".14.1f.keep",       //   of an id that a live process has now
      ".a.flo." + self + ".15.1f.keep",       //   of this process's id
      ".d.flo." + ended + ".3.4.keep",        // a kept former file whose name stands empty
      ".config.2024.06.01.keep"};             // a user's file
  for (const auto* names : {&removed, &kept}) {
    for (const std::string& name : *names) WriteText(folder.Path(name), name);
  }
  chmod(folder.Path(".a.flo." + ended + ".7.1f.part").c_str(), 0444);
  fs::remove(folder.Path(".a.flo." + ended + ".8.1f.part.link"));
  fs::create_hard_link(folder.Path(".a.flo." + ended + ".8.1f.part"),
                       folder.Path(".a.flo." + ended + ".8.1f.part.link"));
  const std::vector<std::string> odd = {".a.flo." + ended + ".11.1f.part",   // a symbolic link
                                        ".a.flo." + ended + ".12.1f.part"};  // a FIFO
  fs::create_symlink(folder.Path("a.ppm"), folder.Path(odd[0]));
  ASSERT_EQ(mkfifo(folder.Path(odd[1]).c_str(), 0644), 0);
  RegisterRunInputs(InputFiles({folder.Path(".a.flo." + ended + ".9.1f.part")}));
  // A writer that lives on (here: this process, through a descriptor of its own) holds its lock.
  const int writer = open(folder.Path(".a.flo." + ended + ".13.1f.part").c_str(), O_RDONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  WriteText(folder.Path("a.ppm"), "a.ppm before");

  testing::internal::CaptureStderr();
  FileGroup group;
  ASSERT_TRUE(group.AddBytes(folder.Path("a.flo"), "a", 1));
  ASSERT_TRUE(group.AddBytes(folder.Path("a.ppm"), "p", 1));
  ASSERT_TRUE(group.AddBytes(folder.Path("x.y.flo"), "x", 1));
  ASSERT_TRUE(group.Commit());
  ASSERT_TRUE(WriteBytesAtomically(folder.Path("e.flo"), "e", 1));  // a second commit: no line
  const std::string err = testing::internal::GetCapturedStderr();

  close(writer);
  std::string expected;
  std::vector<std::pair<std::string, std::string>> named = {
      {".a.flo." + ended + ".10.1f.keep", ended},
      {".a.flo." + live + ".14.1f.keep", live},
      {".a.flo." + self + ".15.1f.keep", self},
      {".d.flo." + ended + ".3.4.keep", ended}};
  std::sort(named.begin(), named.end());  // in the order of the folder's scan
  for (const auto& [name, pid] : named) {
    const std::string target = folder.Path(name.substr(1, name.find("." + pid + ".") - 1));
    expected += "Leaving " + folder.Path(name) + ": it keeps the former " + target +
                " of process " + pid + ", which ended before its commit finished, so " + target +
                " and the files written with it may come from two runs\n";
  }
  for (const std::string& name : removed) {
    expected += "Removing " + folder.Path(name) + ": a hidden file left by process " + ended +
                ", which has ended\n";
  }
  EXPECT_EQ(err, expected);
  std::vector<std::string> left = kept;
  left.insert(left.end(), odd.begin(), odd.end());
  for (const char* name : {"a.flo", "a.ppm", "e.flo", "x.y.flo"}) left.push_back(name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Entries(folder.Dir()), left);
  for (const std::string& name : kept) {  // the second link reads as the file it links
    EXPECT_EQ(ReadText(folder.Path(name)), name.substr(0, name.rfind(".link"))) << name;
  }
  EXPECT_FALSE(fs::exists(folder.Path("d.flo")));
}

// The standard error of this process, read through a pipe for one scope.
class StderrPipe {
 public:
  StderrPipe() {
    std::fflush(stderr);
    if (pipe(ends_) != 0) return;
    saved_ = dup(2);
    dup2(ends_[1], 2);
  }
  ~StderrPipe() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(ends_[0]);
    close(ends_[1]);
  }
  // Reads until `text` has come; false at the end of the pipe, or when it has not come within
  // `seconds` (the test holds the pipe's write end itself, so a missing line must not block).
  bool WaitFor(const std::string& text, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char chunk[256];
    while (read_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{ends_[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      const ssize_t n = read(ends_[0], chunk, sizeof(chunk));
      if (n <= 0) return false;
      read_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
  std::string read_;
};

// A commit waits while another holder has the folder's lock, saying so once, and leaves no lock
// file.
TEST(FileGroupTest, CommitWaitsForTheFoldersLock) {
  const TempFolder folder("stravelle_folder_lock_");
  ASSERT_TRUE(folder.Created());
  const int fd = open(folder.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  StderrPipe err;
  std::thread writer([&] { EXPECT_TRUE(WriteBytesAtomically(folder.Path("a.flo"), "a", 1)); });
  const std::string line =
      "Waiting for another run writing into " + folder.Dir().string() + " to finish its commit\n";
  const bool waited = err.WaitFor(line);
  EXPECT_FALSE(fs::exists(folder.Path("a.flo")));
  close(fd);  // releases the lock
  writer.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(ReadText(folder.Path("a.flo")), "a");
  EXPECT_EQ(Entries(folder.Dir()), std::vector<std::string>{"a.flo"});
}

// An allocation failure at any point of a commit (the folder's first scan included) leaves both
// names as they were or both new, no hidden file, and the folder's lock free: the next commit
// into the folder neither waits nor fails.
TEST(FileGroupTest, AnAllocationFailureInACommitLeavesNothingHeld) {
  bool committed = false;
  for (long n = 1; n <= 200 && !committed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const TempFolder folder("stravelle_commit_oom_");
    ASSERT_TRUE(folder.Created());
    const std::string a = folder.Path("a.flo"), b = folder.Path("b.ppm");
    WriteText(a, "old a");
    WriteText(b, "old b");
    FileGroup group;
    ASSERT_TRUE(group.AddBytes(a, "new a", 5) && group.AddBytes(b, "new b", 5));
    bool threw = false;
    {
      const FailingAllocation failing(n);
      try {
        committed = group.Commit();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    ASSERT_TRUE(threw || committed);
    const std::string both = ReadText(a) + ReadText(b);
    EXPECT_EQ(both, committed ? "new anew b" : "old aold b");
    EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm"}));
    const int fd = open(folder.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the folder's lock is still held";
    close(fd);
  }
  EXPECT_TRUE(committed) << "every allocation of the commit was failed once";
}

// SIGTERM or SIGINT ends a process that handles interruptions by the signal itself: temporary
// files are removed at once, and a commit in progress (held by the test seam between its two
// renames, when a second thread sends the signal) is finished first. The signal comes to the
// whole process, so it may run on either thread.
TEST(HandleInterruptionsTest, SignalsFinishTheCommitAndRemoveTemporaries) {
  const TempFolder folder("stravelle_interrupt_");
  ASSERT_TRUE(folder.Created());
  const std::string a = folder.Path("a.flo");
  const std::string b = folder.Path("b.ppm");
  const std::string marker = folder.Path("marker");
  WriteText(a, "old a");
  WriteText(b, "old b");

  // Interrupted with two groups' temporary files written and nothing committed.
  const auto interrupted_before_commit = [&] {
    HandleInterruptions();
    FileGroup first, second;
    if (first.AddBytes(a, "new a", 5) && second.AddBytes(b, "new b", 5)) raise(SIGINT);
    _exit(1);
  };
  EXPECT_EXIT(interrupted_before_commit(), testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(ReadText(a) + ReadText(b), "old aold b");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm"}));

  // Interrupted while the commit waits after renaming a.flo. The signal ends the wait; its bound
  // only fails a commit that never gets the signal, however slow the machine.
  const auto interrupted_in_commit = [&] {
    SetCommitPauseForTests({60000, marker, "", false});
    HandleInterruptions();
    std::thread signaller([&] {
      while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kill(getpid(), SIGTERM);
    });
    signaller.detach();
    FileGroup group;
    if (group.AddBytes(a, "new a", 5) && group.AddBytes(b, "new b", 5)) (void)group.Commit();
    _exit(1);  // not reached: the signal ends the process as the commit ends
  };
  EXPECT_EXIT(interrupted_in_commit(), testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(ReadText(a) + ReadText(b), "new anew b");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm", "marker"}));
}

}  // namespace
