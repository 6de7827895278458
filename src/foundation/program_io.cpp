#include "foundation/program_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
#include <new>
#include <opencv2/core.hpp>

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

// Opens a new temporary file beside `path` (exclusively, mode 0666 less the umask). Returns the
// descriptor and its path, or -1 with errno set.
int CreateTemporaryBeside(const std::string& path, std::string* temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = HiddenPath(path, TemporarySuffix(), kPartEnding);
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
  fd = CreateTemporaryBeside(folder + "/probe", &probe);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  close(fd);
  unlink(probe.c_str());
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

FileGroup::~FileGroup() { RemoveStaged(); }

void FileGroup::RemoveStaged() {
  for (const Staged& file : staged_) {
    if (!file.renamed) unlink(file.temporary.c_str());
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
  const int fd = CreateTemporaryBeside(path, &temporary);
  if (fd < 0) return fail(errno);
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    unlink(temporary.c_str());
    return fail(error);
  }
  int error = 0;
  errno = 0;
  try {
    if (!write(stream)) error = errno != 0 ? errno : EIO;
  } catch (...) {
    std::fclose(stream);
    unlink(temporary.c_str());
    throw;
  }
  if (error == 0 && std::fflush(stream) != 0) error = errno;
  // Synced before the rename, so that after a crash the name holds the old or the new bytes.
  if (error == 0 && fsync(fileno(stream)) != 0) error = errno;
  if (std::fclose(stream) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return fail(error);
  }
  Staged file;
  file.temporary = temporary;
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
