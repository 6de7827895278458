#include "foundation/program_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <set>
#include <utility>

namespace {

// Bounds written in messages: integers as integers, reals in the shortest usual form.
std::string FormatBound(double value, NumberKind kind) {
  if (kind == NumberKind::kInteger) return std::to_string(static_cast<long long>(value));
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

// "<name>: <why>" into *problem; always false, for `return Refuse(...)`.
bool Refuse(const NumberArgument& spec, const std::string& why, std::string* problem) {
  *problem = std::string(spec.name) + ": " + why;
  return false;
}

// True when all of `text` is a floating-point number as strtod reads it.
bool ReadsAsReal(const std::string& text, double* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(begin, &end);
  return end != begin && *end == '\0';
}

// The folder part of `path` ("." when it has none) and its last component.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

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

// The hidden name beside `path` with `suffix` and `ending`.
std::string HiddenPath(const std::string& path, const std::string& suffix, const char* ending) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  if (name.size() > kMaxTemporaryStem) name.resize(kMaxTemporaryStem);
  const std::string prefix = (path.find('/') == std::string::npos ? std::string() : folder + "/");
  return prefix + "." + name + "." + suffix + ending;
}

// The longest hidden path the writer can make beside `path`.
std::string LongestHiddenPath(const std::string& path) {
  const std::string suffix(kMaxTemporarySuffix, 'x');
  const std::string part = HiddenPath(path, suffix, kPartEnding);
  const std::string keep = HiddenPath(path, suffix, kKeepEnding);
  return part.size() >= keep.size() ? part : keep;
}

// ---------------------------------------------------------------------------------------------
// Interruptions
//
// SIGINT and SIGTERM run OnInterrupt, on whichever thread the kernel picks (the row loops' worker
// threads included), at any moment. It touches only what is below: lock-free atomics, fixed
// storage, unlink() and _exit(); no allocation, no stream. Blocking the two signals around a
// commit would not do: a signal mask is per thread, and the kernel hands a process's signal to
// any thread that does not block it. Instead, a commit (and the making of a temporary file with
// its record) is a deferring section: a signal arriving while any section is open only records
// itself, and the thread that closes the last open section exits in the handler's place, right
// after its renames. The handler stores the signal before it reads the count of open sections;
// a section is counted before the signal is read. Both atomics being sequentially consistent, at
// least one side sees the other: either the handler exits at once, or the section's owner does
// when it closes; a section opened after the signal ends its process before doing anything.

// The state of a record of a temporary file.
enum : int { kRecordFree = 0, kRecordFilling = 1, kRecordHeld = 2 };

// A temporary file that exists and is to be removed when the process is interrupted.
struct TemporaryRecord {
  std::atomic<int> state{kRecordFree};
  char path[PATH_MAX];
};

// More than the temporary files a process has at once (a pair's group holds up to six). Were
// they all taken, a further temporary file goes unrecorded and is left to the next run's sweep.
constexpr int kTemporaryRecords = 64;
TemporaryRecord g_temporaries[kTemporaryRecords];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
std::atomic<int> g_interrupt{0};      // the first SIGINT or SIGTERM received, 0 before any
std::atomic<int> g_open_sections{0};  // deferring sections open on all threads

// The test seam (see HandleInterruptions), set once before any thread starts.
long g_commit_pause_ms = 0;
std::string g_commit_pause_marker;

// Removes every recorded temporary file and ends the process with 128 + the signal.
[[noreturn]] void ExitForInterrupt() {
  for (TemporaryRecord& record : g_temporaries) {
    if (record.state.load() == kRecordHeld) unlink(record.path);
  }
  _exit(128 + g_interrupt.load());
}

void OnInterrupt(int signal) {
  int none = 0;
  g_interrupt.compare_exchange_strong(none, signal);
  if (g_open_sections.load() == 0) ExitForInterrupt();
}

// A deferring section, open for the object's life (see above).
class DeferInterrupts {
 public:
  DeferInterrupts() {
    g_open_sections.fetch_add(1);
    if (g_interrupt.load() == 0) return;
    // Interrupted already: nothing more is done. Another thread's section may still be open;
    // its owner then ends the process as it closes it.
    Close();
    for (;;) pause();
  }
  ~DeferInterrupts() { Close(); }
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;

 private:
  static void Close() {
    if (g_open_sections.fetch_sub(1) == 1 && g_interrupt.load() != 0) ExitForInterrupt();
  }
};

// Records `path` for removal on an interruption; the record's index, or -1 when none is free
// (or the path does not fit one). Called inside a deferring section, so that the handler never
// reads a record being filled.
int RecordTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTemporaryRecords; ++i) {
    int expected = kRecordFree;
    if (!g_temporaries[i].state.compare_exchange_strong(expected, kRecordFilling)) continue;
    std::memcpy(g_temporaries[i].path, path.c_str(), path.size() + 1);
    g_temporaries[i].state.store(kRecordHeld);
    return i;
  }
  return -1;
}

// Drops a record once its file is renamed or removed. Its bytes stay as they are until the
// record is filled again, which only happens inside a deferring section, so that a handler
// reading it meanwhile unlinks a name that no longer exists, at worst.
void ForgetTemporary(int record) {
  if (record >= 0) g_temporaries[record].state.store(kRecordFree);
}

// Removes a temporary file and then its record, in that order, so that an interruption in
// between finds the record and unlinks a name already gone.
void RemoveTemporary(const std::string& temporary, int record) {
  unlink(temporary.c_str());
  ForgetTemporary(record);
}

// The test seam's wait, between a commit's first two renames.
void PauseForTests() {
  if (g_commit_pause_ms <= 0) return;
  if (!g_commit_pause_marker.empty()) {
    const int fd =
        open(g_commit_pause_marker.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string line = std::to_string(getpid()) + "\n";
      if (write(fd, line.data(), line.size()) < 0) {
        // The marker is only a convenience for tests; the wait happens all the same.
      }
      close(fd);
    }
  }
  const timespec wait{g_commit_pause_ms / 1000, (g_commit_pause_ms % 1000) * 1000000L};
  nanosleep(&wait, nullptr);  // cut short by a signal: the commit then ends sooner
}

// ---------------------------------------------------------------------------------------------
// Hidden files left by ended processes

// The parts of a hidden name of the writer's form: "." stem "." pid "." counter "." hex ending.
struct HiddenName {
  std::string stem;  // the target's name, cut to kMaxTemporaryStem bytes
  long pid = 0;
  bool keep = false;  // a kept former file (".keep"), else a new file being written (".part")
};

// True when `text` is 1 to `longest` characters, each one of `digits`.
bool MadeOf(const std::string& text, const char* digits, size_t longest) {
  return !text.empty() && text.size() <= longest &&
         text.find_first_not_of(digits) == std::string::npos;
}

// True when `name` has the form of a hidden name made by this writer; its parts in *hidden.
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
  if (rest.empty() || !MadeOf(fields[0], "0123456789abcdef", 16) ||
      !MadeOf(fields[1], "0123456789", 10) || !MadeOf(fields[2], "0123456789", 18)) {
    return false;
  }
  hidden->stem = rest;
  hidden->pid = std::strtol(fields[2].c_str(), nullptr, 10);
  hidden->keep = end == kKeepEnding;
  return hidden->pid > 0;
}

// True when process `pid` has ended. A hidden name holds the process id of its writer, and a
// process id is only reused once its process has ended, so a file whose process is gone belongs
// to nobody. The judgement errs on the safe side: a reused id, or a process of another user
// (EPERM), counts as alive and its files stay; this process's own id counts as alive too. Only
// processes of this machine (and process id namespace) can be judged: a folder shared with
// another machine could lose a live run's temporary file, whose commit would then fail and say so.
bool ProcessHasEnded(long pid) {
  if (pid <= 0 || pid != static_cast<pid_t>(pid) || pid == getpid()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes from the folder open as `folder_fd` (named `prefix` in messages, "" or ending in '/')
// the hidden files of the writer's form whose process has ended, one line each. A kept former
// file whose name stands empty (its process ended after moving it aside) goes back to the name.
// Called with the folder's commit lock held, so that no cooperating run renames in it meanwhile.
void RemoveLeftovers(int folder_fd, const std::string& prefix) {
  const int listing = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  std::vector<std::pair<std::string, HiddenName>> found;
  while (const dirent* entry = readdir(dir)) {
    HiddenName hidden;
    if (ParseHiddenName(entry->d_name, &hidden)) found.emplace_back(entry->d_name, hidden);
  }
  closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, hidden] : found) {
    if (!ProcessHasEnded(hidden.pid)) continue;
    struct stat info;
    if (fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(info.st_mode)) {
      continue;
    }
    const std::string pid = std::to_string(hidden.pid);
    // The name is known only when the stem was not cut.
    const bool name_known = hidden.keep && hidden.stem.size() < kMaxTemporaryStem;
    if (name_known && fstatat(folder_fd, hidden.stem.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT && renameat(folder_fd, name.c_str(), folder_fd, hidden.stem.c_str()) == 0) {
      std::cerr << "Putting back " << prefix << hidden.stem << " from " << prefix << name
                << ", kept by process " << pid << ", which has ended" << std::endl;
    } else if (unlinkat(folder_fd, name.c_str(), 0) == 0) {
      std::cerr << "Removing " << prefix << name << ": a hidden file left by process " << pid
                << ", which has ended" << std::endl;
    }
  }
}

// The folders this process has rid of leftovers, as spelled (not by identity: a folder removed
// and made again may get the inode number of the former one). Another spelling of a folder only
// costs a second look.
std::mutex g_swept_mutex;
std::set<std::string> g_swept_folders;

// Exclusive advisory locks on the folders of a group's names, held for the object's life (a
// commit). The lock (flock) is taken on the folder itself, opened for reading, so no lock file is
// made or left; it goes with the descriptor, also when the process ends. Each folder is opened
// once, whatever its spellings (two descriptors of one folder would wait on each other), and the
// folders are locked in the order of their identities, so that groups spanning the same folders
// never wait on each other in a circle. A folder that cannot be opened for reading (a folder
// that only takes files), or whose file system has no such locks, is written unlocked, as
// before. The first time this process locks a folder it also clears it of leftovers.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<std::string>& paths) {
    struct Folder {
      std::pair<dev_t, ino_t> identity;
      int fd;
      std::string spelling;
      std::string prefix;
    };
    std::vector<Folder> folders;
    for (const std::string& path : paths) {
      std::string folder, name;
      SplitPath(path, &folder, &name);
      const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat info;
      if (fd < 0) continue;
      if (fstat(fd, &info) != 0) {
        close(fd);
        continue;
      }
      const std::pair<dev_t, ino_t> identity(info.st_dev, info.st_ino);
      const bool seen = std::any_of(folders.begin(), folders.end(),
                                    [&](const Folder& f) { return f.identity == identity; });
      if (seen) {
        close(fd);
        continue;
      }
      const bool bare = path.find('/') == std::string::npos;
      folders.push_back({identity, fd, folder,
                         bare                   ? ""
                         : folder.back() == '/' ? folder
                                                : folder + "/"});
    }
    std::sort(folders.begin(), folders.end(),
              [](const Folder& a, const Folder& b) { return a.identity < b.identity; });
    for (const Folder& folder : folders) {
      fds_.push_back(folder.fd);
      int locked;
      do {
        locked = flock(folder.fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) continue;
      bool first;
      {
        const std::lock_guard<std::mutex> hold(g_swept_mutex);
        first = g_swept_folders.insert(folder.spelling).second;
      }
      if (first) RemoveLeftovers(folder.fd, folder.prefix);
    }
  }
  ~FolderLocks() {
    for (const int fd : fds_) close(fd);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// Opens a new temporary file beside `path` (exclusively, mode 0666 less the umask) and records
// it for removal on an interruption. Returns the descriptor, its path and its record (-1 when
// unrecorded), or -1 with errno set.
int CreateTemporaryBeside(const std::string& path, std::string* temporary, int* record) {
  const DeferInterrupts defer;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = HiddenPath(path, TemporarySuffix(), kPartEnding);
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) *record = RecordTemporary(*temporary);
    if (fd >= 0 || errno != EEXIST) return fd;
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

// Describes why a path is no regular file from its stat result.
std::string KindProblem(const struct stat& info) {
  return S_ISDIR(info.st_mode) ? "is a folder" : "is not a regular file";
}

// Describes why a path could not be examined (`action` "examined") or opened ("opened") from the
// system's error, as a phrase that follows the path: "does not exist", or "cannot be examined
// (Too many levels of symbolic links)".
std::string PathProblem(int error, const char* action = "examined") {
  return error == ENOENT || error == ENOTDIR
             ? std::string("does not exist")
             : "cannot be " + std::string(action) + " (" + std::strerror(error) + ")";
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
  close(fd);
  RemoveTemporary(probe, record);
  return true;
}

}  // namespace

bool ParseNumberArgument(const std::string& text, const NumberArgument& spec, double* value,
                         std::string* problem) {
  const std::string quoted = "'" + text + "'";
  double number = 0.0;
  if (spec.kind == NumberKind::kInteger) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0') {
      double real = 0.0;
      return Refuse(spec,
                    quoted + (ReadsAsReal(text, &real) && !std::isnan(real) ? " is not an integer"
                                                                            : " is not a number"),
                    problem);
    }
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
      return Refuse(spec, quoted + " does not fit an integer", problem);
    }
    number = static_cast<double>(parsed);
  } else {
    if (!ReadsAsReal(text, &number) || std::isnan(number)) {
      return Refuse(spec, quoted + " is not a number", problem);
    }
    if (!std::isfinite(number) || std::fabs(number) > FLT_MAX) {
      return Refuse(spec, quoted + " is not a finite 32-bit number", problem);
    }
  }
  if (number < spec.min || number > spec.max) {
    const std::string low = FormatBound(spec.min, spec.kind);
    const std::string high = FormatBound(spec.max, spec.kind);
    std::string why;
    if (spec.max >= FLT_MAX || (spec.kind == NumberKind::kInteger && spec.max >= INT_MAX)) {
      why = " is below " + low;
    } else if (spec.min <= -FLT_MAX || (spec.kind == NumberKind::kInteger && spec.min <= INT_MIN)) {
      why = " is above " + high;
    } else {
      why = " is outside " + low + " to " + high;
    }
    return Refuse(spec, text + why, problem);
  }
  *value = number;
  return true;
}

bool ParseRealArgument(const std::string& text, const char* name, double min, double max,
                       float* value, std::string* problem) {
  double number = 0.0;
  if (!ParseNumberArgument(text, {name, NumberKind::kReal, min, max}, &number, problem)) {
    return false;
  }
  *value = static_cast<float>(number);
  return true;
}

bool ParseIntArgument(const std::string& text, const char* name, int min, int max, int* value,
                      std::string* problem) {
  double number = 0.0;
  if (!ParseNumberArgument(
          text, {name, NumberKind::kInteger, static_cast<double>(min), static_cast<double>(max)},
          &number, problem)) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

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

bool IsRegularFile(const std::string& path, std::string* problem) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (problem != nullptr) *problem = PathProblem(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    if (problem != nullptr) *problem = KindProblem(info);
    return false;
  }
  return true;
}

std::FILE* OpenRegularFileForReading(const std::string& path, std::string* problem,
                                     bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = PathProblem(errno, "opened");
    return nullptr;
  }
  struct stat info;
  const bool examined = fstat(fd, &info) == 0;
  if (!examined || !S_ISREG(info.st_mode)) {
    *problem = examined ? KindProblem(info) : PathProblem(errno);
    if (not_regular != nullptr) *not_regular = examined;
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* file =
      flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "rb");
  if (file == nullptr) {
    *problem = PathProblem(errno, "opened");
    close(fd);
  }
  return file;
}

InputFiles::InputFiles(const std::vector<std::string>& paths) {
  entries_.reserve(paths.size());
  for (const std::string& path : paths) Add(path);
}

InputFiles::Entry InputFiles::MakeEntry(const std::string& path) {
  Entry entry;
  entry.path = path;
  std::string folder;
  SplitPath(path, &folder, &entry.name);
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) {
    entry.folder = {true, info.st_dev, info.st_ino};
  } else {
    std::error_code ignored;
    entry.name = std::filesystem::absolute(path, ignored).lexically_normal().string();
  }
  if (stat(path.c_str(), &info) == 0) entry.file = {true, info.st_dev, info.st_ino};
  return entry;
}

void InputFiles::Add(const std::string& path) { entries_.push_back(MakeEntry(path)); }

std::string InputFiles::Find(const std::string& path) const {
  const Entry wanted = MakeEntry(path);
  for (const Entry& entry : entries_) {
    const bool same_entry = entry.name == wanted.name &&
                            entry.folder.known == wanted.folder.known &&
                            (!entry.folder.known || entry.folder.Same(wanted.folder));
    if (same_entry || entry.file.Same(wanted.file)) return entry.path;
  }
  return std::string();
}

bool CheckOutputNotInput(const std::string& path, const InputFiles& inputs) {
  const std::string input = inputs.Find(path);
  if (input.empty()) return true;
  std::cerr << "CheckOutputNotInput: output " << path << " would replace the input " << input
            << std::endl;
  return false;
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

void IgnoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

void HandleInterruptions() {
  const char* pause = std::getenv("STRAVELLE_TEST_COMMIT_PAUSE_MS");
  double milliseconds = 0.0;
  std::string ignored;
  if (pause != nullptr && ParseNumberArgument(pause, {"pause", NumberKind::kInteger, 1, 60000},
                                              &milliseconds, &ignored)) {
    g_commit_pause_ms = static_cast<long>(milliseconds);
    const char* marker = std::getenv("STRAVELLE_TEST_COMMIT_PAUSE_MARKER");
    if (marker != nullptr) g_commit_pause_marker = marker;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction former {};
    if (sigaction(signal, nullptr, &former) == 0 && former.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

FileGroup::~FileGroup() { RemoveStaged(); }

void FileGroup::RemoveStaged() {
  for (const Staged& file : staged_) {
    if (!file.renamed) RemoveTemporary(file.temporary, file.record);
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
  std::string temporary;
  int record = -1;
  const int fd = CreateTemporaryBeside(path, &temporary, &record);
  if (fd < 0) return fail(errno);
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    RemoveTemporary(temporary, record);
    return fail(error);
  }
  int error = 0;
  errno = 0;
  try {
    if (!write(stream)) error = errno != 0 ? errno : EIO;
  } catch (...) {
    std::fclose(stream);
    RemoveTemporary(temporary, record);
    throw;
  }
  if (error == 0 && std::fflush(stream) != 0) error = errno;
  // Synced before the rename, so that after a crash the name holds the old or the new bytes.
  if (error == 0 && fsync(fileno(stream)) != 0) error = errno;
  if (std::fclose(stream) != 0 && error == 0) error = errno;
  if (error != 0) {
    RemoveTemporary(temporary, record);
    return fail(error);
  }
  Staged file;
  file.temporary = temporary;
  file.record = record;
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
      unlink(file.backup.c_str());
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
  // Another run committing into these folders finishes first (waiting here stays interruptible);
  // from then on an interruption waits until every name is replaced or put back.
  std::vector<std::string> paths;
  for (const Staged& file : staged_) paths.push_back(file.path);
  const FolderLocks locks(paths);
  const DeferInterrupts defer;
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
    if (std::rename(file.temporary.c_str(), file.path.c_str()) != 0) return fail(file.path, errno);
    file.renamed = true;
    ForgetTemporary(file.record);
    if (&file == &staged_.front() && staged_.size() > 1) PauseForTests();
  }
  for (const Staged& file : staged_) {
    if (file.former != Former::kNone) unlink(file.backup.c_str());
  }
  staged_.clear();
  return true;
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

std::string FrameSidesProblem(int width, int height) {
  if (width >= kMinFrameSide && height >= kMinFrameSide) return std::string();
  return "frames must be at least " + std::to_string(kMinFrameSide) + " x " +
         std::to_string(kMinFrameSide) + " pixels";
}

bool CheckFrameSides(int width, int height, const std::string& what, const char* caller) {
  const std::string problem = FrameSidesProblem(width, height);
  if (problem.empty()) return true;
  std::cerr << caller << ": " << problem << " (" << what << " is " << width << "x" << height << ")"
            << std::endl;
  return false;
}

double EstimateMemoryBytes(int width, int height) {
  return kEstimateBaseBytes +
         kEstimateBytesPerPixel * static_cast<double>(width) * static_cast<double>(height);
}

std::uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

bool CheckEstimateMemory(int width, int height, const char* caller) {
  const std::uint64_t physical = PhysicalMemoryBytes();
  const double needed = EstimateMemoryBytes(width, height);
  if (physical == 0 || needed <= static_cast<double>(physical)) return true;
  constexpr double kMegabyte = 1024.0 * 1024.0;
  std::cerr << caller << ": a " << width << " x " << height << " frame needs about "
            << static_cast<long long>(std::ceil(needed / kMegabyte))
            << " MB to estimate, more than the "
            << static_cast<long long>(static_cast<double>(physical) / kMegabyte)
            << " MB of memory of this machine" << std::endl;
  return false;
}

bool RunCatchingAllocationFailures(const std::function<void()>& work, const std::string& what,
                                   const char* caller) {
  try {
    work();
    return true;
  } catch (const std::bad_alloc&) {
    std::cerr << caller << ": out of memory while " << what << std::endl;
  } catch (const cv::Exception& error) {
    if (error.code == cv::Error::StsNoMem) {
      std::cerr << caller << ": out of memory while " << what << std::endl;
    } else {
      std::cerr << caller << ": " << what << " failed: " << error.err << std::endl;
    }
  }
  return false;
}
