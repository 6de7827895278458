#include "foundation/staged_temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "foundation/input_files.h"
#include "foundation/interrupts_internal.h"
#include "foundation/said_once.h"
#include "foundation/staged_names.h"

namespace staged_writes_internal {

namespace {

// True when `fd` and `path` (not followed through a link) are one file.
bool SameFile(int fd, const std::string& path) {
  struct stat opened, standing;
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &standing) == 0 &&
         standing.st_dev == opened.st_dev && standing.st_ino == opened.st_ino;
}

// Gives up the new file open as `fd`: its name is removed only while it still leads to this file
// (a remover may have taken the name in between, and a file made since may stand there), and the
// descriptor is closed.
void GiveUp(int fd, const std::string& temporary) {
  if (SameFile(fd, temporary)) unlink(temporary.c_str());
  close(fd);
}

// CreateTemporaryBeside's work, inside a deferring section so that the record is filled before a
// signal can look at it. *unlocked: the file system takes no lock on files (its reason in
// *lock_error).
int CreateLockedTemporary(const std::string& path, std::string* temporary, int* record,
                          bool* unlocked, int* lock_error) {
  const interrupts_internal::DeferInterrupts defer;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = HiddenPath(path, TemporarySuffix(), kPartEnding);
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        // A remover took this new file for an ended run's (its process id names no process
        // where that remover runs) and holds its lock: the name is left to it.
        GiveUp(fd, *temporary);
        continue;
      }
      if (error != ENOLCK && error != EOPNOTSUPP) {
        GiveUp(fd, *temporary);
        errno = error;
        return -1;
      }
      *unlocked = true;
      *lock_error = error;
    }
    // A remover may have come in between the creation and the lock: the name must still lead
    // to this file.
    if (!SameFile(fd, *temporary)) {
      close(fd);
      continue;
    }
    *record = interrupts_internal::RecordTemporary(*temporary);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Says once per folder that its temporary files are written unlocked, and what follows from it.
void SayTemporariesUnlocked(const std::string& path, int error) {
  static SaidOnce said;
  std::string folder, name;
  SplitPath(path, &folder, &name);
  if (!said.First(folder)) return;
  std::cerr << "Temporary files in " << folder << " cannot be locked (" << std::strerror(error)
            << "): a run writing into it from another machine or container may take them for an "
               "ended run's and remove them"
            << std::endl;
}

}  // namespace

int CreateTemporaryBeside(const std::string& path, std::string* temporary, int* record) {
  bool unlocked = false;
  int lock_error = 0;
  const int fd = CreateLockedTemporary(path, temporary, record, &unlocked, &lock_error);
  if (fd >= 0 && unlocked) SayTemporariesUnlocked(path, lock_error);
  return fd;
}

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

}  // namespace staged_writes_internal
