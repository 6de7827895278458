#include "foundation/staged_writes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/interrupts_internal.h"

using interrupts_internal::DeferInterrupts;
using interrupts_internal::ForgetTemporary;
using interrupts_internal::InterruptPending;
using interrupts_internal::RecordTemporary;
using interrupts_internal::RemoveTemporary;

namespace {

// A descriptor closed with its owner.
struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// ---------------------------------------------------------------------------------------------
// Hidden names

// A name for a temporary file that is unlikely to be taken: the process and a per-process
// counter, mixed with the clock so that two runs of one process id differ too.
std::string TemporarySuffix() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[64];
  std::snprintf(text, sizeof(text), "%ld.%u.%lx", static_cast<long>(getpid()), counter++,
                static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec));
  return text;
}

// Longest part of the target's name kept in the hidden names beside it, so that a hidden name
// with its suffix stays within the usual 255-byte limit of a file name.
constexpr std::size_t kMaxTemporaryStem = 160;

// Longest text TemporarySuffix can give: a 64-bit process id with its sign, a 32-bit counter
// and a 64-bit hexadecimal number, with their two dots.
constexpr std::size_t kMaxTemporarySuffix = 20 + 1 + 10 + 1 + 16;

// Endings of the hidden names beside a target: the new file being written, and the former file
// kept while a group replaces its names.
constexpr char kPartEnding[] = ".part";
constexpr char kKeepEnding[] = ".keep";

// The name as it stands in the hidden names beside it: cut to kMaxTemporaryStem bytes.
std::string HiddenStem(std::string name) {
  if (name.size() > kMaxTemporaryStem) name.resize(kMaxTemporaryStem);
  return name;
}

// The hidden name beside `path` with `suffix` and `ending`.
std::string HiddenPath(const std::string& path, const std::string& suffix, const char* ending) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  const std::string prefix = (path.find('/') == std::string::npos ? std::string() : folder + "/");
  return prefix + "." + HiddenStem(name) + "." + suffix + ending;
}

// The longest hidden path the writer can make beside `path`.
std::string LongestHiddenPath(const std::string& path) {
  const std::string suffix(kMaxTemporarySuffix, 'x');
  const std::string part = HiddenPath(path, suffix, kPartEnding);
  const std::string keep = HiddenPath(path, suffix, kKeepEnding);
  return part.size() >= keep.size() ? part : keep;
}

// The parts of a hidden name of the writer's form: "." stem "." pid "." counter "." hex ending.
struct HiddenName {
  std::string stem;  // the target's name, cut to kMaxTemporaryStem bytes
  long pid = 0;
  bool keep = false;  // a kept former file (".keep"), else a new file being written (".part")
};

// True when `text` is a number as printf writes it in `digits`: 1 to `longest` of them, with no
// leading zero ("0" itself allowed where `zero`).
bool PlainNumber(const std::string& text, const char* digits, size_t longest, bool zero) {
  if (text.empty() || text.size() > longest ||
      text.find_first_not_of(digits) != std::string::npos) {
    return false;
  }
  return text[0] != '0' || (zero && text.size() == 1);
}

// True when `name` has exactly the form of a hidden name made by this writer; its parts in
// *hidden.
bool ParseHiddenName(const std::string& name, HiddenName* hidden) {
  const size_t ending = sizeof(kPartEnding) - 1;
  if (name.size() < 1 + 1 + ending || name[0] != '.') return false;
  const std::string end = name.substr(name.size() - ending);
  if (end != kPartEnding && end != kKeepEnding) return false;
  std::string rest = name.substr(1, name.size() - 1 - ending);  // stem.pid.counter.hex
  std::string fields[3];                                        // hex, counter, pid
  for (std::string& field : fields) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos) return false;
    field = rest.substr(dot + 1);
    rest.resize(dot);
  }
  if (rest.empty() || rest.size() > kMaxTemporaryStem ||
      !PlainNumber(fields[0], "0123456789abcdef", 16, true) ||
      !PlainNumber(fields[1], "0123456789", 10, true) ||
      !PlainNumber(fields[2], "0123456789", 10, false)) {
    return false;
  }
  hidden->stem = rest;
  hidden->pid = std::strtol(fields[2].c_str(), nullptr, 10);
  hidden->keep = end == kKeepEnding;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Leftovers of ended runs

// The largest process id this system gives (/proc/sys/kernel/pid_max), or the kernel's upper
// limit of it when that cannot be read.
long LargestProcessId() {
  static const long largest = [] {
    long value = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> value;
    return value > 0 ? value : 4194304L;
  }();
  return largest;
}

// True when process `pid` is one this system can give (process ids are below pid_max) and has
// ended. A hidden name holds the process id of its writer, and a process id is only reused once
// its process has ended. The judgement errs on the safe side: a reused id, or a process of
// another user (EPERM), counts as alive and its files stay; this process's own id counts as
// alive too. It is the second condition of a removal, behind the writer's lock on its temporary
// file (TakeWritersLock): a writer in another process id namespace, or on another machine
// sharing the folder, has an id that means nothing here.
bool ProcessHasEnded(long pid) {
  if (pid <= 0 || pid >= LargestProcessId() || pid == getpid()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// True when the entry `name` of the folder open as `folder_fd` is a file this user's writer can
// have made: a regular file (not followed through a link) owned by this user that its owner may
// write, with one link unless `any_links` (a kept former file is a second link of its name's file
// while the name still holds it).
bool MadeByThisUser(int folder_fd, const std::string& name, bool any_links) {
  struct stat info;
  return fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & S_IWUSR) != 0 &&
         (any_links || info.st_nlink == 1);
}

// True when this process may take the lock that the writer of the temporary file `name`, in the
// folder open as `folder_fd`, holds from the file's creation to its rename (CreateTemporaryBeside):
// that writer has ended, whatever process id namespace or machine it ran in. Returns the open file
// holding the lock in *held, after checking that it is the regular file standing at `name`.
bool TakeWritersLock(int folder_fd, const std::string& name, std::unique_ptr<Descriptor>* held) {
  const int fd =
      openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  *held = std::make_unique<Descriptor>(fd);
  struct stat opened, standing;
  return fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
         fstatat(folder_fd, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
         standing.st_dev == opened.st_dev && standing.st_ino == opened.st_ino;
}

// Hidden files of this process that it could not remove, by entry name: each is named once
// (SayLeftBehind), and a folder's scan does not name them again as an ended run's.
std::mutex g_left_behind_mutex;
std::set<std::string> g_left_behind;

// Names, once, a hidden file of this run that stays: "Leaving <hidden>: <what>". Best effort: it
// runs where a group is undone or ends, so it throws nothing.
void SayLeftBehind(const std::string& hidden, const std::string& what) noexcept {
  try {
    std::string folder, name;
    SplitPath(hidden, &folder, &name);
    const std::lock_guard<std::mutex> hold(g_left_behind_mutex);
    if (!g_left_behind.insert(name).second) return;
    std::cerr << "Leaving " << hidden << ": " << what << std::endl;
  } catch (...) {
  }
}

bool LeftBehindByThisRun(const std::string& name) {
  const std::lock_guard<std::mutex> hold(g_left_behind_mutex);
  return g_left_behind.count(name) != 0;
}

// Removes this run's temporary file `temporary` and its record; one that cannot be removed is
// named, `what_for` saying what it was made for.
void RemoveOwnTemporary(const std::string& temporary, int record, const std::string& what_for) {
  const int error = RemoveTemporary(temporary, record);
  if (error != 0) {
    SayLeftBehind(temporary, "a temporary file of this run " + what_for +
                                 " that it cannot remove (" + std::strerror(error) + ")");
  }
}

// The inputs that the clearing never touches (RegisterRunInputs).
std::mutex g_inputs_mutex;
std::vector<InputFiles> g_run_inputs;

// The registered input that `path` names or reaches, or "".
std::string FindRunInput(const std::string& path) {
  const std::lock_guard<std::mutex> hold(g_inputs_mutex);
  for (const InputFiles& inputs : g_run_inputs) {
    std::string input = inputs.FindStanding(path);
    if (!input.empty()) return input;
  }
  return std::string();
}

// What this process knows of a folder it has committed into: its temporary files left by ended
// runs, found when the first commit into it scanned it, that a commit of their name may remove.
// Folders are kept as spelled (not by identity: a folder removed and made again may get the
// inode number of the former one); another spelling of a folder only costs a second scan.
struct FolderState {
  std::vector<std::pair<std::string, HiddenName>> parts;  // entry name and its parts
};
std::mutex g_folders_mutex;
std::map<std::string, FolderState> g_folders;

// The first commit into the folder open as `folder_fd` (named `prefix` in messages, "" or ending
// in '/'), while it holds the folder's lock: notes its temporary files of ended runs for the
// commits of their names, and names every former file that a killed commit kept (which stays as
// it is). Kept files exist only while a commit holds the lock, so every one found here belongs to
// a commit that ended before it finished, whatever process its id names now.
void ScanFolder(int folder_fd, const std::string& prefix, FolderState* state) {
  const int listing = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  std::vector<std::pair<std::string, HiddenName>> found;
  try {
    while (const dirent* entry = readdir(dir)) {
      HiddenName hidden;
      if (ParseHiddenName(entry->d_name, &hidden)) found.emplace_back(entry->d_name, hidden);
    }
  } catch (...) {
    closedir(dir);
    throw;
  }
  closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, hidden] : found) {
    if (!MadeByThisUser(folder_fd, name, hidden.keep)) continue;
    if (!hidden.keep) {
      if (ProcessHasEnded(hidden.pid)) state->parts.emplace_back(name, hidden);
      continue;
    }
    // This run's own kept files that it could not remove are named already; an input named like
    // a kept file is none.
    if (LeftBehindByThisRun(name) || !FindRunInput(prefix + name).empty()) continue;
    const std::string target =
        prefix + hidden.stem + (hidden.stem.size() < kMaxTemporaryStem ? "" : "...");
    std::cerr << "Leaving " << prefix << name << ": it keeps the former " << target
              << " of process " << hidden.pid << ", which ended before its commit finished, so "
              << target << " and the files written with it may come from two runs" << std::endl;
  }
}

// Removes the temporary files of ended runs noted for `name` in the folder open as `folder_fd`,
// each checked again first and removed only while this process holds its writer's lock, one line
// each.
void ClearLeftoversOf(int folder_fd, const std::string& prefix, const std::string& name,
                      FolderState* state) {
  const std::string stem = HiddenStem(name);
  auto& parts = state->parts;
  for (auto it = parts.begin(); it != parts.end();) {
    const auto& [entry, hidden] = *it;
    if (hidden.stem != stem) {
      ++it;
      continue;
    }
    const std::string path = prefix + entry;
    std::unique_ptr<Descriptor> writers_lock;
    if (ProcessHasEnded(hidden.pid) && MadeByThisUser(folder_fd, entry, false) &&
        FindRunInput(path).empty() && TakeWritersLock(folder_fd, entry, &writers_lock) &&
        unlinkat(folder_fd, entry.c_str(), 0) == 0) {
      std::cerr << "Removing " << path << ": a hidden file left by process " << hidden.pid
                << ", which has ended" << std::endl;
    }
    it = parts.erase(it);
  }
}

// The test seam (SetCommitPauseForTests), set once before any thread starts.
CommitPauseForTests g_commit_pause;

// The test seam's wait, at the place `before_lock` selects.
void PauseForTests(bool before_lock) {
  if (g_commit_pause.milliseconds <= 0 || g_commit_pause.before_lock != before_lock) return;
  if (!g_commit_pause.marker.empty()) {
    const int fd =
        open(g_commit_pause.marker.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string line = std::to_string(getpid()) + "\n";
      if (write(fd, line.data(), line.size()) < 0) {
        // The marker is only a convenience for tests; the wait happens all the same.
      }
      close(fd);
    }
  }
  // Ends early once the release file exists, or a signal has come (the commit then ends sooner).
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_commit_pause.milliseconds);
  while (std::chrono::steady_clock::now() < end && !InterruptPending() &&
         (g_commit_pause.release.empty() || access(g_commit_pause.release.c_str(), F_OK) != 0)) {
    const timespec tick{0, 5000000L};
    nanosleep(&tick, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Folder locks

// Exclusive advisory locks on the folders of a group's names, held for the object's life (a
// commit), with each folder's leftovers of ended runs cleared for the group's names. The lock
// (flock) is taken on the folder itself, opened for reading, so no lock file is made or left; it
// goes with the descriptor, also when the process ends or anything here throws. Built inside the
// commit's deferring section `defer`; a signal that comes while it waits for another run's lock
// ends the process there, nothing having been changed yet. Each folder is
// opened once, whatever its spellings (two descriptors of one folder would wait on each other),
// and the folders are locked in the order of their identities, so that groups spanning the same
// folders never wait on each other in a circle. A folder that cannot be opened for reading (a
// folder that only takes files), or whose file system has no such locks, is written unlocked and
// not cleared, which is said once per folder.
class FolderLocks {
 public:
  FolderLocks(const std::vector<std::string>& paths, DeferInterrupts& defer) {
    struct Folder {
      std::pair<dev_t, ino_t> identity;
      std::shared_ptr<Descriptor> descriptor;
      std::string spelling;
      std::string prefix;
      std::vector<std::string> names;  // the group's names in it
    };
    std::vector<Folder> folders;
    for (const std::string& path : paths) {
      std::string folder, name;
      SplitPath(path, &folder, &name);
      const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int error = errno;
      std::shared_ptr<Descriptor> descriptor;
      try {
        descriptor = std::make_shared<Descriptor>(fd);
      } catch (...) {
        if (fd >= 0) close(fd);
        throw;
      }
      struct stat info;
      if (fd < 0 || fstat(fd, &info) != 0) {
        SayUnlocked(folder, fd < 0 ? error : errno);
        continue;
      }
      const std::pair<dev_t, ino_t> identity(info.st_dev, info.st_ino);
      const auto seen = std::find_if(folders.begin(), folders.end(),
                                     [&](const Folder& f) { return f.identity == identity; });
      if (seen != folders.end()) {
        seen->names.push_back(name);
        continue;
      }
      const bool bare = path.find('/') == std::string::npos;
      folders.push_back({identity,
                         descriptor,
                         folder,
                         bare                   ? ""
                         : folder.back() == '/' ? folder
                                                : folder + "/",
                         {name}});
    }
    std::sort(folders.begin(), folders.end(),
              [](const Folder& a, const Folder& b) { return a.identity < b.identity; });
    held_.reserve(folders.size());
    for (const Folder& folder : folders) held_.push_back(folder.descriptor);
    for (const Folder& folder : folders) {
      if (!Lock(folder.descriptor->fd, folder.spelling, defer)) {
        SayUnlocked(folder.spelling, errno);
        continue;
      }
      const std::lock_guard<std::mutex> hold(g_folders_mutex);
      const auto [state, first] = g_folders.try_emplace(folder.spelling);
      if (first) ScanFolder(folder.descriptor->fd, folder.prefix, &state->second);
      for (const std::string& name : folder.names) {
        ClearLeftoversOf(folder.descriptor->fd, folder.prefix, name, &state->second);
      }
    }
  }

 private:
  // Takes the lock, waiting for another process's commit while it holds it (said once per
  // folder and run). The wait asks for the lock every few milliseconds rather than blocking, so
  // that a signal ends it at once. False with errno set when the folder cannot be locked.
  static bool Lock(int fd, const std::string& folder, DeferInterrupts& defer) {
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (errno == EWOULDBLOCK) SayWaiting(folder);
      defer.EndIfInterrupted();
      const timespec tick{0, 2000000L};
      nanosleep(&tick, nullptr);
    }
  }

  // Says once per folder that this run waits for another one's commit.
  static void SayWaiting(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> said;
    const std::lock_guard<std::mutex> hold(mutex);
    if (!said.insert(folder).second) return;
    std::cerr << "Waiting for another run writing into " << folder << " to finish its commit"
              << std::endl;
  }

  // Says once per folder that it is written unlocked, and what follows from it.
  static void SayUnlocked(const std::string& folder, int error) {
    static std::mutex mutex;
    static std::set<std::string> said;
    const std::lock_guard<std::mutex> hold(mutex);
    if (!said.insert(folder).second) return;
    std::cerr << folder << " cannot be locked (" << std::strerror(error)
              << "): its files are written without waiting for other runs, so two runs writing "
                 "into it at once can mix a pair's files, and files left there by ended runs are "
                 "not cleared"
              << std::endl;
  }

  std::vector<std::shared_ptr<Descriptor>> held_;
};

// Opens a new temporary file beside `path` (exclusively, mode 0666 less the umask), takes the
// writer's lock on it (flock, held while the descriptor or a duplicate of it stays open: a later
// run removes a temporary file only when it can take that lock, TakeWritersLock) and records it
// for removal on an interruption. Returns the descriptor, its path and its record (-1 when
// unrecorded), or -1 with errno set. Should another run remove the file between its creation and
// the lock, the name no longer leads to it and a new name is tried.
int CreateTemporaryBeside(const std::string& path, std::string* temporary, int* record) {
  const DeferInterrupts defer;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = HiddenPath(path, TemporarySuffix(), kPartEnding);
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    struct stat opened, standing;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &opened) != 0) {
      const int error = errno;
      unlink(temporary->c_str());
      close(fd);
      errno = error;
      return -1;
    }
    if (lstat(temporary->c_str(), &standing) != 0 || standing.st_dev != opened.st_dev ||
        standing.st_ino != opened.st_ino) {
      close(fd);
      continue;
    }
    *record = RecordTemporary(*temporary);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// The limit `pathconf` gives for `folder`, or `fallback` when it gives none.
long FolderLimit(const std::string& folder, int name, long fallback) {
  errno = 0;
  const long limit = pathconf(folder.c_str(), name);
  return limit > 0 ? limit : fallback;
}

// True when the folder accepts a new file: an unnamed temporary file where the file system
// offers one, else a named one removed at once.
bool FolderTakesFiles(const std::string& folder, int* error) {
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *error = errno;
    return false;
  }
  std::string probe;
  int record = -1;
  fd = CreateTemporaryBeside(folder + "/probe", &probe, &record);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  RemoveOwnTemporary(probe, record, "made to see that the folder takes files");
  close(fd);
  return true;
}

}  // namespace

void RegisterRunInputs(const InputFiles& inputs) {
  const std::lock_guard<std::mutex> hold(g_inputs_mutex);
  g_run_inputs.push_back(inputs);
}

void SetCommitPauseForTests(const CommitPauseForTests& pause) { g_commit_pause = pause; }

bool CheckResultFolder(const std::string& folder) {
  const char* caller = "CheckResultFolder";
  if (folder.empty()) {
    std::cerr << caller << ": the result folder is an empty name" << std::endl;
    return false;
  }
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) {
    const int error = errno;
    std::cerr << caller << ": result folder " << folder << " " << PathProblem(error) << std::endl;
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    std::cerr << caller << ": result folder " << folder << " is not a folder" << std::endl;
    return false;
  }
  int error = 0;
  if (!FolderTakesFiles(folder, &error)) {
    std::cerr << caller << ": result folder " << folder << " is not writable ("
              << std::strerror(error) << ")" << std::endl;
    return false;
  }
  return true;
}
bool CheckOutputPath(const std::string& path) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  const long name_max = FolderLimit(folder, _PC_NAME_MAX, NAME_MAX);
  // The hidden files made beside `path` on the way need their names and paths to fit as well.
  const std::string hidden = LongestHiddenPath(path);
  std::string hidden_folder, hidden_name;
  SplitPath(hidden, &hidden_folder, &hidden_name);
  // PATH_MAX counts the terminating null byte.
  const long longest_path =
      FolderLimit(folder, _PC_PATH_MAX, PATH_MAX) - 1 -
      static_cast<long>(hidden.size() > path.size() ? hidden.size() - path.size() : 0);
  std::string problem;
  if (static_cast<long>(name.size()) > name_max) {
    problem = "has a name of " + std::to_string(name.size()) + " bytes, more than the " +
              std::to_string(name_max) + " of a file name in " + folder;
  } else if (static_cast<long>(hidden_name.size()) > name_max) {
    problem = "needs a temporary name of " + std::to_string(hidden_name.size()) +
              " bytes beside it, more than the " + std::to_string(name_max) +
              " of a file name in " + folder;
  } else if (static_cast<long>(path.size()) > longest_path) {
    problem = "is " + std::to_string(path.size()) + " bytes long, more than the " +
              std::to_string(longest_path) + " of a path";
  }
  if (problem.empty()) return true;
  std::cerr << "CheckOutputPath: output " << path << " " << problem << std::endl;
  return false;
}
FileGroup::~FileGroup() { RemoveStaged(); }

void FileGroup::RemoveStaged() {
  for (const Staged& file : staged_) {
    if (!file.renamed) RemoveOwnTemporary(file.temporary, file.record, "for " + file.path);
  }
  staged_.clear();
}

bool FileGroup::Add(const std::string& path, const std::function<bool(std::FILE*)>& write,
                    std::string* problem) {
  auto fail = [problem](int error) {
    if (problem != nullptr) *problem = std::strerror(error);
    return false;
  };
  if (path.empty()) return fail(ENOENT);
  if (path.back() == '/') return fail(EISDIR);
  // The last guard of every writer: whatever a caller checked before, no input is replaced.
  const std::string input = FindRunInput(path);
  if (!input.empty()) {
    if (problem != nullptr) *problem = "it would replace the input " + input;
    return false;
  }
  std::string temporary;
  int record = -1;
  const int fd = CreateTemporaryBeside(path, &temporary, &record);
  if (fd < 0) return fail(errno);
  const std::string what_for = "for " + path;
  // The stream gets a duplicate of the descriptor; the original stays open with the group,
  // holding the writer's lock until the file is renamed or removed.
  std::shared_ptr<Descriptor> lock;
  try {
    lock = std::make_shared<Descriptor>(fd);
  } catch (...) {
    close(fd);
    RemoveOwnTemporary(temporary, record, what_for);
    throw;
  }
  const int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::FILE* stream = stream_fd < 0 ? nullptr : fdopen(stream_fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    if (stream_fd >= 0) close(stream_fd);
    RemoveOwnTemporary(temporary, record, what_for);
    return fail(error);
  }
  int error = 0;
  errno = 0;
  try {
    if (!write(stream)) error = errno != 0 ? errno : EIO;
  } catch (...) {
    std::fclose(stream);
    RemoveOwnTemporary(temporary, record, what_for);
    throw;
  }
  if (error == 0 && std::fflush(stream) != 0) error = errno;
  // Synced before the rename, so that after a crash the name holds the old or the new bytes.
  if (error == 0 && fsync(fileno(stream)) != 0) error = errno;
  if (std::fclose(stream) != 0 && error == 0) error = errno;
  if (error != 0) {
    RemoveOwnTemporary(temporary, record, what_for);
    return fail(error);
  }
  Staged file;
  file.temporary = temporary;
  file.record = record;
  file.lock = lock;
  file.path = path;
  staged_.push_back(file);
  return true;
}

bool FileGroup::AddBytes(const std::string& path, const void* data, size_t size,
                         std::string* problem) {
  return Add(
      path, [data, size](std::FILE* stream) { return std::fwrite(data, 1, size, stream) == size; },
      problem);
}

bool FileGroup::KeepFormer(Staged* file) {
  struct stat info;
  if (lstat(file->path.c_str(), &info) != 0) {
    if (errno != ENOENT) return false;
    file->former = Former::kNone;
    return true;
  }
  // rename() refuses to replace a folder; moving one aside would hide it instead.
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    file->backup = HiddenPath(file->path, TemporarySuffix(), kKeepEnding);
    // A second link leaves the name holding its file until the new one replaces it at once.
    if (link(file->path.c_str(), file->backup.c_str()) == 0) {
      file->former = Former::kLinked;
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) {
      file->former = Former::kNone;
      return true;
    }
    // No hard links here (or none allowed): the former file is moved aside instead.
    struct stat taken;
    if (lstat(file->backup.c_str(), &taken) == 0) continue;
    if (std::rename(file->path.c_str(), file->backup.c_str()) == 0) {
      file->former = Former::kMoved;
      return true;
    }
    return false;
  }
  errno = EEXIST;
  return false;
}

void FileGroup::Restore(std::vector<std::string>* unrestored) {
  for (Staged& file : staged_) {
    const bool kept = file.former != Former::kNone;
    if (file.renamed) {
      // The name holds its new file: the former one goes back over it, or the name goes.
      const bool undone = kept ? std::rename(file.backup.c_str(), file.path.c_str()) == 0
                               : unlink(file.path.c_str()) == 0;
      if (!undone) {
        unrestored->push_back(file.path + " holds its new file" +
                              (kept ? " (the former one is kept as " + file.backup + ")" : ""));
      }
    } else if (file.former == Former::kLinked) {
      // The name still holds its former file; only the second link goes.
      if (unlink(file.backup.c_str()) != 0 && errno != ENOENT) {
        SayLeftBehind(file.backup, "a second link of " + file.path +
                                       ", which holds its former file still, that this run "
                                       "cannot remove (" +
                                       std::strerror(errno) + ")");
      }
    } else if (file.former == Former::kMoved &&
               std::rename(file.backup.c_str(), file.path.c_str()) != 0) {
      unrestored->push_back("the former " + file.path + " is kept as " + file.backup);
    }
    file.former = Former::kNone;
  }
}

bool FileGroup::Commit(std::string* failed_path, std::string* problem,
                       std::vector<std::string>* unrestored) {
  std::vector<std::string> not_put_back;
  auto fail = [&](const std::string& path, int error) {
    if (failed_path != nullptr) *failed_path = path;
    if (problem != nullptr) *problem = std::strerror(error);
    Restore(&not_put_back);
    RemoveStaged();
    if (unrestored != nullptr) *unrestored = not_put_back;
    return false;
  };
  if (unrestored != nullptr) unrestored->clear();
  // An exception (an allocation failure) at any step puts every name back, removes the
  // temporary files and passes on; the folders' locks go with it.
  try {
    std::vector<std::string> paths;
    for (const Staged& file : staged_) paths.push_back(file.path);
    if (staged_.size() > 1) PauseForTests(true);
    // From here on a signal waits until every name is replaced or put back: through the wait for
    // another run committing into these folders (which a signal ends at once, nothing having
    // been changed), the scan and its lines, and the renames.
    DeferInterrupts defer;
    const FolderLocks locks(paths, defer);
    try {
      // rename() refuses to replace a folder: found before anything is touched.
      for (const Staged& file : staged_) {
        struct stat info;
        if (lstat(file.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
          return fail(file.path, EISDIR);
        }
      }
      // The last name needs no former file kept: when its rename fails it was never replaced.
      for (size_t i = 0; i + 1 < staged_.size(); ++i) {
        if (!KeepFormer(&staged_[i])) return fail(staged_[i].path, errno);
      }
      for (Staged& file : staged_) {
        if (std::rename(file.temporary.c_str(), file.path.c_str()) != 0) {
          return fail(file.path, errno);
        }
        file.renamed = true;
        ForgetTemporary(file.record);
        if (&file == &staged_.front() && staged_.size() > 1) PauseForTests(false);
      }
    } catch (...) {
      std::vector<std::string> ignored;
      Restore(&ignored);
      throw;
    }
    for (const Staged& file : staged_) {
      if (file.former != Former::kNone && unlink(file.backup.c_str()) != 0 && errno != ENOENT) {
        SayLeftBehind(file.backup, "it keeps the former " + file.path +
                                       ", which this run replaced, and this run cannot remove "
                                       "it (" +
                                       std::strerror(errno) + "); " + file.path +
                                       " and the files written with it come from this run");
      }
    }
    staged_.clear();
    return true;
  } catch (...) {
    RemoveStaged();
    throw;
  }
}

std::string JoinUnrestored(const std::vector<std::string>& unrestored) {
  std::string joined;
  for (const std::string& text : unrestored) joined += (joined.empty() ? "" : "; ") + text;
  return joined;
}

bool WriteFileAtomically(const std::string& path, const std::function<bool(std::FILE*)>& write,
                         std::string* problem) {
  FileGroup file;
  return file.Add(path, write, problem) && file.Commit(nullptr, problem);
}

bool WriteBytesAtomically(const std::string& path, const void* data, size_t size,
                          std::string* problem) {
  FileGroup file;
  return file.AddBytes(path, data, size, problem) && file.Commit(nullptr, problem);
}
