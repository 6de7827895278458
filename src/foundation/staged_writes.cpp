#include "foundation/staged_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <memory>

#include "foundation/commit_lines.h"
#include "foundation/folder_locks.h"
#include "foundation/interrupts_internal.h"
#include "foundation/run_inputs.h"
#include "foundation/staged_leftovers.h"
#include "foundation/staged_names.h"
#include "foundation/staged_pause.h"
#include "foundation/staged_temporaries.h"

// The file group and the checks of a result folder and its output paths. The jobs behind them
// have files of their own: the hidden names (staged_names), the temporary files and their
// writer's lock (staged_temporaries), the folder locks (folder_locks), what ended runs leave
// behind (staged_leftovers), the lines a commit says (commit_lines) and the test seam
// (staged_pause).

using interrupts_internal::DeferInterrupts;
using interrupts_internal::ForgetTemporary;
using staged_writes_internal::CommitLines;
using staged_writes_internal::CreateTemporaryBeside;
using staged_writes_internal::FolderLocks;
using staged_writes_internal::HiddenPath;
using staged_writes_internal::kKeepEnding;
using staged_writes_internal::LongestHiddenPath;
using staged_writes_internal::PauseForTests;
using staged_writes_internal::RemoveOwnTemporary;
using staged_writes_internal::SayLeftBehind;
using staged_writes_internal::TemporarySuffix;

namespace {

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

FileGroup::~FileGroup() { RemoveStaged(nullptr); }

void FileGroup::RemoveStaged(CommitLines* lines) {
  for (const Staged& file : staged_) {
    if (!file.renamed) RemoveOwnTemporary(file.temporary, file.record, "for " + file.path, lines);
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

void FileGroup::Restore(std::vector<std::string>* unrestored, CommitLines* lines) {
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
        SayLeftBehind(file.backup,
                      "a second link of " + file.path +
                          ", which holds its former file still, that this run cannot remove (" +
                          std::strerror(errno) + ")",
                      lines);
      }
    } else if (file.former == Former::kMoved &&
               std::rename(file.backup.c_str(), file.path.c_str()) != 0) {
      unrestored->push_back("the former " + file.path + " is kept as " + file.backup);
    }
    file.former = Former::kNone;
  }
}

bool FileGroup::Commit(std::string* failed_path, std::string* problem,
                       std::vector<std::string>* unrestored,
                       const CommitFailureLine& failure_line) {
  if (unrestored != nullptr) unrestored->clear();
  // An exception (an allocation failure) at any step puts every name back, removes the
  // temporary files and passes on; the folders' locks go with it.
  try {
    std::vector<std::string> paths;
    for (const Staged& file : staged_) paths.push_back(file.path);
    if (staged_.size() > 1) PauseForTests(true);
    // From here on a signal waits until every name is replaced or put back: through the wait for
    // another run committing into these folders (which a signal ends at once, nothing having
    // been changed), the scan, and the renames. The commit's lines are written once the locks
    // are released, before the section closes, and never hold it open (commit_lines.h).
    DeferInterrupts defer;
    CommitLines lines;
    const FolderLocks locks(paths, defer, &lines);
    // `path` is taken by value: it names an entry of the group, which the clean-up below empties.
    const auto fail = [&](const std::string path, int error) {
      if (failed_path != nullptr) *failed_path = path;
      if (problem != nullptr) *problem = std::strerror(error);
      std::vector<std::string> not_put_back;
      Restore(&not_put_back, &lines);
      RemoveStaged(&lines);
      if (failure_line) {
        lines.AddReport(failure_line(path, std::strerror(error), JoinUnrestored(not_put_back)));
      }
      if (unrestored != nullptr) *unrestored = not_put_back;
      return false;
    };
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
      Restore(&ignored, &lines);
      throw;
    }
    for (const Staged& file : staged_) {
      if (file.former != Former::kNone && unlink(file.backup.c_str()) != 0 && errno != ENOENT) {
        SayLeftBehind(file.backup,
                      "it keeps the former " + file.path +
                          ", which this run replaced, and this run cannot remove it (" +
                          std::strerror(errno) + "); " + file.path +
                          " and the files written with it come from this run",
                      &lines);
      }
    }
    staged_.clear();
    return true;
  } catch (...) {
    RemoveStaged(nullptr);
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
