#include "foundation/staged_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/descriptor.h"
#include "foundation/input_files.h"
#include "foundation/interrupts_internal.h"
#include "foundation/run_inputs.h"
#include "foundation/said_once.h"
#include "foundation/staged_names.h"
#include "foundation/staged_temporaries.h"

namespace staged_writes_internal {

namespace {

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
// while the name still holds it). Its identity in *info.
bool MadeByThisUser(int folder_fd, const std::string& name, bool any_links, struct stat* info) {
  return fstatat(folder_fd, name.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info->st_mode) && info->st_uid == geteuid() && (info->st_mode & S_IWUSR) != 0 &&
         (any_links || info->st_nlink == 1);
}

// Hidden files of this process that it could not remove, by entry name: each is named once
// (SayLeftBehind), and a folder's scan does not name them again as an ended run's.
SaidOnce g_left_behind;

bool LeftBehindByThisRun(const std::string& name) { return g_left_behind.Seen(name); }

// What this process knows of a folder it has committed into: its temporary files left by ended
// runs, found when the first commit into it scanned it, that a commit of their name may remove.
// Folders are kept as spelled (not by identity: a folder removed and made again may get the
// inode number of the former one); another spelling of a folder only costs a second scan.
struct FolderState {
  std::vector<std::pair<std::string, HiddenName>> parts;  // entry name and its parts
};
std::mutex g_folders_mutex;
std::map<std::string, FolderState> g_folders;

// Says once per folder that it could not be scanned, and what follows from it.
void SayUnscanned(const std::string& folder, int error, CommitLines* lines) {
  static SaidOnce said;
  if (!said.First(folder)) return;
  lines->Add(folder + " cannot be scanned for files left by ended runs (" + std::strerror(error) +
             "): a former file that a killed run kept there is not named, and temporary files of "
             "ended runs are not removed");
}

// The entry names of the hidden files of the writer's form in the folder open as `folder_fd`, in
// byte order, or false with errno set when the folder cannot be read.
bool ListHiddenNames(int folder_fd, std::vector<std::pair<std::string, HiddenName>>* found) {
  const int listing = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    const int error = errno;
    if (listing >= 0) close(listing);
    errno = error;
    return false;
  }
  int error = 0;
  try {
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(dir);
      if (entry == nullptr) {
        error = errno;  // 0 at the end of the folder
        break;
      }
      HiddenName hidden;
      if (ParseHiddenName(entry->d_name, &hidden)) found->emplace_back(entry->d_name, hidden);
    }
  } catch (...) {
    closedir(dir);
    throw;
  }
  closedir(dir);
  if (error != 0) {
    errno = error;
    return false;
  }
  std::sort(found->begin(), found->end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

// The first commit into a folder, while it holds the folder's lock: notes its temporary files of
// ended runs for the commits of their names, and names every former file that a killed commit
// kept (which stays as it is). Kept files exist only while a commit holds the lock, so every one
// found here belongs to a commit that ended before it finished, whatever process its id names
// now. False, said once, when the folder cannot be listed.
bool ScanFolder(int folder_fd, const std::string& folder, const std::string& prefix,
                FolderState* state, CommitLines* lines) {
  std::vector<std::pair<std::string, HiddenName>> found;
  if (!ListHiddenNames(folder_fd, &found)) {
    SayUnscanned(folder, errno, lines);
    return false;
  }
  for (const auto& [name, hidden] : found) {
    struct stat kept;
    if (!MadeByThisUser(folder_fd, name, hidden.keep, &kept)) continue;
    if (!hidden.keep) {
      if (ProcessHasEnded(hidden.pid)) state->parts.emplace_back(name, hidden);
      continue;
    }
    // This run's own kept files that it could not remove are named already; an input named like
    // a kept file is none.
    if (LeftBehindByThisRun(name) || !FindRunInput(prefix + name).empty()) continue;
    const bool whole = hidden.stem.size() < kMaxTemporaryStem;
    const std::string target = prefix + hidden.stem + (whole ? "" : "...");
    const std::string pid = std::to_string(hidden.pid);
    // A second link of the file that still stands at its name: that name was never replaced (its
    // commit failed to remove the link, or ended before that rename).
    struct stat standing;
    if (whole && kept.st_nlink > 1 &&
        fstatat(folder_fd, hidden.stem.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
        standing.st_dev == kept.st_dev && standing.st_ino == kept.st_ino) {
      lines->Add("Leaving " + prefix + name + ": a second link of " + target +
                 ", which holds that file still, left by process " + pid);
      continue;
    }
    lines->Add("Leaving " + prefix + name + ": it keeps the former " + target + " of process " +
               pid + ", which ended before its commit finished, so " + target +
               " and the files written with it may come from two runs");
  }
  return true;
}

// Removes the temporary files of ended runs noted for `name` in the folder open as `folder_fd`,
// each checked again first and removed only while this process holds its writer's lock, one line
// each; one that cannot be removed is named with the reason. Each noted file is tried once.
void ClearLeftoversOf(int folder_fd, const std::string& prefix, const std::string& name,
                      FolderState* state, CommitLines* lines) {
  const std::string stem = HiddenStem(name);
  auto& parts = state->parts;
  for (auto it = parts.begin(); it != parts.end();) {
    const auto& [entry, hidden] = *it;
    if (hidden.stem != stem) {
      ++it;
      continue;
    }
    const std::string path = prefix + entry;
    const std::string left_by =
        "a hidden file left by process " + std::to_string(hidden.pid) + ", which has ended";
    std::unique_ptr<Descriptor> writers_lock;
    struct stat info;
    if (ProcessHasEnded(hidden.pid) && MadeByThisUser(folder_fd, entry, false, &info) &&
        FindRunInput(path).empty() && TakeWritersLock(folder_fd, entry, &writers_lock)) {
      if (unlinkat(folder_fd, entry.c_str(), 0) == 0) {
        lines->Add("Removing " + path + ": " + left_by);
      } else if (errno != ENOENT) {
        lines->Add("Leaving " + path + ": " + left_by + ", that this run cannot remove (" +
                   std::strerror(errno) + ")");
      }
    }
    it = parts.erase(it);
  }
}

}  // namespace

void SayLeftBehind(const std::string& hidden, const std::string& what,
                   CommitLines* lines) noexcept {
  try {
    std::string folder, name;
    SplitPath(hidden, &folder, &name);
    if (!g_left_behind.First(name)) return;
    const std::string line = "Leaving " + hidden + ": " + what;
    if (lines != nullptr) {
      lines->Add(line);
    } else {
      std::cerr << line << std::endl;
    }
  } catch (...) {
  }
}

void RemoveOwnTemporary(const std::string& temporary, int record, const std::string& what_for,
                        CommitLines* lines) {
  const int error = interrupts_internal::RemoveTemporary(temporary, record);
  if (error != 0) {
    SayLeftBehind(temporary,
                  "a temporary file of this run " + what_for + " that it cannot remove (" +
                      std::strerror(error) + ")",
                  lines);
  }
}

void ClearFolderLeftovers(int folder_fd, const std::string& folder, const std::string& prefix,
                          const std::vector<std::string>& names, CommitLines* lines) {
  const std::lock_guard<std::mutex> hold(g_folders_mutex);
  const auto [state, first] = g_folders.try_emplace(folder);
  if (first) {
    bool scanned = false;
    try {
      scanned = ScanFolder(folder_fd, folder, prefix, &state->second, lines);
    } catch (...) {
      g_folders.erase(state);
      throw;
    }
    if (!scanned) {
      g_folders.erase(state);
      return;
    }
  }
  for (const std::string& name : names) {
    ClearLeftoversOf(folder_fd, prefix, name, &state->second, lines);
  }
}

}  // namespace staged_writes_internal
