#include "foundation/folder_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/input_files.h"
#include "foundation/said_once.h"
#include "foundation/staged_leftovers.h"

namespace staged_writes_internal {

namespace {

// The waits between two tries for a folder's lock: the first, and the longest they double to.
// A wait costs next to nothing however long another run holds the lock, and the lock is taken at
// most a tenth of a second after it is released.
constexpr long kFirstWaitMilliseconds = 2;
constexpr long kLongestWaitMilliseconds = 100;

// Says once per folder and run that this run waits for another one's commit.
void SayWaiting(const std::string& folder, CommitLines* lines) {
  static SaidOnce said;
  if (!said.First(folder)) return;
  lines->Add("Waiting for another run writing into " + folder + " to finish its commit");
}

// Says once per folder that it is written unlocked, and what follows from it.
void SayUnlocked(const std::string& folder, int error, CommitLines* lines) {
  static SaidOnce said;
  if (!said.First(folder)) return;
  lines->Add(folder + " cannot be locked (" + std::strerror(error) +
             "): its files are written without waiting for other runs, so two runs writing into "
             "it at once can mix a pair's files, and files left there by ended runs are not "
             "cleared");
}

// Takes the lock, waiting for another process's commit while it holds it. The wait sleeps
// between tries rather than blocking in flock, so that a signal ends it at once; what the commit
// has to say meanwhile is written as far as standard error takes it. False with errno set when
// the folder cannot be locked.
bool Lock(int fd, const std::string& folder, interrupts_internal::DeferInterrupts& defer,
          CommitLines* lines) {
  long wait = kFirstWaitMilliseconds;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (errno == EWOULDBLOCK) SayWaiting(folder, lines);
    lines->WriteWhatFits();
    defer.EndIfInterrupted();
    interrupts_internal::WaitForInterrupt(wait);
    wait = std::min(2 * wait, kLongestWaitMilliseconds);
  }
}

}  // namespace

FolderLocks::FolderLocks(const std::vector<std::string>& paths,
                         interrupts_internal::DeferInterrupts& defer, CommitLines* lines) {
  struct Folder {
    std::pair<dev_t, ino_t> identity;
    std::shared_ptr<Descriptor> descriptor;
    std::string spelling;
    std::string prefix;
    std::vector<std::string> names;  // the group's names in it
  };
  std::vector<Folder> folders;
  // The folder already opened for `spelling`, or for the folder whose identity is `info`.
  const auto opened = [&folders](const std::string& spelling, const struct stat* info) {
    return std::find_if(folders.begin(), folders.end(), [&](const Folder& f) {
      return f.spelling == spelling ||
             (info != nullptr && f.identity == std::make_pair(info->st_dev, info->st_ino));
    });
  };
  for (const std::string& path : paths) {
    std::string folder, name;
    SplitPath(path, &folder, &name);
    // A folder is opened once: a second descriptor would cost one that a tight limit may lack.
    struct stat info;
    const bool known = stat(folder.c_str(), &info) == 0;
    auto seen = opened(folder, known ? &info : nullptr);
    if (seen != folders.end()) {
      seen->names.push_back(name);
      continue;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    std::shared_ptr<Descriptor> descriptor;
    try {
      descriptor = std::make_shared<Descriptor>(fd);
    } catch (...) {
      if (fd >= 0) close(fd);
      throw;
    }
    if (fd < 0 || fstat(fd, &info) != 0) {
      SayUnlocked(folder, fd < 0 ? error : errno, lines);
      continue;
    }
    seen = opened(folder, &info);
    if (seen != folders.end()) {
      seen->names.push_back(name);
      continue;
    }
    const bool bare = path.find('/') == std::string::npos;
    folders.push_back({std::make_pair(info.st_dev, info.st_ino),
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
    if (!Lock(folder.descriptor->fd, folder.spelling, defer, lines)) {
      SayUnlocked(folder.spelling, errno, lines);
      continue;
    }
    ClearFolderLeftovers(folder.descriptor->fd, folder.spelling, folder.prefix, folder.names,
                         lines);
  }
}

}  // namespace staged_writes_internal
