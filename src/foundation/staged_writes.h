// Staged writing of a program's outputs: each file is written whole to a hidden temporary file
// beside its name and renamed over the name only once the file (or every file of its group) is
// complete, so that a name holds its former file or the whole new one, and a group's names are
// replaced together or not at all, whatever ends the run. A commit holds a lock on each target
// folder, so that two runs never mix a group, and clears what an ended run left at its names.
//
// Hidden files. The writer makes, beside a target <folder>/<name>, only these:
//   .<name>.<pid>.<n>.<hex>.part   the new file being written (renamed over <name>, or removed)
//   .<name>.<pid>.<n>.<hex>.keep   the former file, kept while a group replaces its names
// where <name> is cut to 160 bytes, <pid> is the writer's process id, <n> a per-process counter
// and <hex> a number from the clock, all three in their plain form (no sign, no leading zero).
// The writer holds a lock (flock) on each ".part" file from its creation to its rename or removal
// (where the file system takes no lock on files, it writes them unlocked and says so once per
// folder). A run that ends normally, fails, or is ended by a handled signal leaves none of them,
// but for a file it cannot remove (a folder that only takes new entries), which it names once:
// "Leaving <hidden path>: ...". A run that is killed outright (SIGKILL, the out-of-memory killer,
// a power cut) can leave either kind:
//  - A ".part" file is removed by a later commit that writes a name whose first 160 bytes are its
//    <name>, in that folder, and only when all of this holds: the name has exactly the form above,
//    its process id is below the system's limit (pid_max) and that process has ended, it is a
//    regular file of this user with one link and its owner may write it, it is none of the run's
//    inputs (RegisterRunInputs, run_inputs.h), and its writer's lock is free (so a live writer in
//    another process id namespace keeps its files, whatever its process id names here). Each
//    removal is one line "Removing <path>: a hidden file left by process <pid>, which has ended";
//    one that fails is named with the reason ("Leaving <path>: a hidden file left by process <pid>,
//    which has ended, that this run cannot remove (<reason>)").
//  - A ".keep" file holds a former output: it is never removed or renamed. The first commit into a
//    folder names each one (of this user, a regular file, none of the run's inputs; a commit holds
//    the folder's lock while it scans, so each belongs to a commit that ended before it finished,
//    whatever process its id names now). One that is a second link of the file still standing at
//    its name is "Leaving <hidden path>: a second link of <path>, which holds that file still, left
//    by process <pid>"; any other holds the only copy of a former output, and its name's pair may
//    now be a mix of two runs: "Leaving <hidden path>: it keeps the former <path> of process <pid>,
//    which ended before its commit finished, so <path> and the files written with it may come
//    from two runs". A folder that cannot be scanned is said once per folder and scanned again
//    by the next commit into it.
// Nothing else in a folder is touched. The jobs behind this module have files of their own:
// staged_names (the hidden names), staged_temporaries (temporary files and the writer's lock),
// folder_locks, staged_leftovers, commit_lines (what a commit says, and when) and staged_pause
// (the test seam).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/input_files.h"
#include "foundation/staged_pause.h"
#include "foundation/whole_file_writes.h"

namespace staged_writes_internal {
class CommitLines;
}

// True when `folder` names an existing folder in which this process can create files (tried
// with an unnamed or at once removed temporary file, so that permissions, read-only mounts and
// the super-user are all judged as a write would judge them). Otherwise prints one of
//   "CheckResultFolder: the result folder is an empty name"
//   "CheckResultFolder: result folder <folder> does not exist"
//   "CheckResultFolder: result folder <folder> is not a folder"
//   "CheckResultFolder: result folder <folder> is not writable (<reason>)"
// and returns false.
[[nodiscard]] bool CheckResultFolder(const std::string& folder);

// True when `path` can be created: its last component is no longer than the file name limit
// of its folder (NAME_MAX), and neither `path` nor the temporary file written beside it on the
// way (WriteFileAtomically) exceeds the path limit (PATH_MAX). Otherwise prints
//   "CheckOutputPath: output <path> has a name of <n> bytes, more than the <m> of a file name
//    in <folder>"
//   "CheckOutputPath: output <path> is <n> bytes long, more than the <m> of a path"
// (<m> being the path limit less the room its temporary file needs) and returns false. Meant to
// be asked before the work whose result goes to `path`.
[[nodiscard]] bool CheckOutputPath(const std::string& path);

// Files written as one group: each is first written whole to a hidden temporary file beside its
// name (as WriteFileAtomically writes), and only when every one of them is complete are they
// renamed over their names, in the order they were added. Until every rename has succeeded the
// former file of each name but the last is kept under a hidden name beside it, so that a failure
// at any step (an allocation failure included) puts every name back as it was. Hidden files not
// needed any more are removed when the group commits or ends.
//
// A commit holds an exclusive advisory lock (flock) on the folder of each of its names, so that
// two processes writing the same names replace them one group after the other; the lock is taken
// on the folder itself, no lock file is made. A commit that has to wait for another process's
// lock says so on standard error, once per folder and run ("Waiting for another run writing into
// <folder> to finish its commit"); the wait costs next to nothing, and a signal ends it at once.
// A folder that cannot be opened for reading cannot be locked, which is said once per folder
// ("<folder> cannot be locked (<reason>): ..."). Leftovers of ended runs are cleared as described
// at the top of this file. The lines a commit says are written once its locks are released, and
// never keep a signal waiting (a full pipe on standard error that nobody reads).
// The line a caller says of a failed commit, from the name that failed, the system's reason and
// the names that could not be put back (JoinUnrestored's text; "" when every name was).
using CommitFailureLine = std::function<std::string(
    const std::string& failed_path, const std::string& problem, const std::string& unrestored)>;

class FileGroup {
 public:
  FileGroup() = default;
  FileGroup(const FileGroup&) = delete;
  FileGroup& operator=(const FileGroup&) = delete;
  ~FileGroup();

  // Writes the temporary file of `path` with `write` (see WriteFileAtomically). On failure
  // returns false with *problem (when given) holding the system's reason; nothing is printed.
  // An exception thrown by `write` passes through, its temporary file removed.
  [[nodiscard]] bool Add(const std::string& path, const std::function<bool(std::FILE*)>& write,
                         std::string* problem = nullptr);
  [[nodiscard]] bool AddBytes(const std::string& path, const void* data, size_t size,
                              std::string* problem = nullptr);

  // Replaces every added name with its file. On failure returns false with *failed_path (when
  // given) the name concerned and *problem (when given) the reason, after putting each name
  // back: a former file is renamed back over its name, a name that had none is removed.
  // *unrestored (when given) is then empty, unless a step of that putting back failed too: it
  // then holds one text per name left otherwise, e.g. "<path> holds its new file (the former one
  // is kept as <hidden path>)". Where `failure_line` is given, the line it makes of the failure is
  // said as the commit's own last line, so that it is said (as far as standard error takes it at
  // once) even when a signal ends the program as the commit closes. Empties the group.
  [[nodiscard]] bool Commit(std::string* failed_path = nullptr, std::string* problem = nullptr,
                            std::vector<std::string>* unrestored = nullptr,
                            const CommitFailureLine& failure_line = nullptr);

 private:
  // What stood at a name before the group replaced it: nothing, a file kept under a second
  // hard link, or a file moved aside (where hard links cannot be made).
  enum class Former { kNone, kLinked, kMoved };
  struct Staged {
    std::string temporary;
    int record = -1;  // where the temporary file is recorded for removal on an interruption
    std::string path;
    std::string backup;  // the hidden name of the former file
    Former former = Former::kNone;
    bool renamed = false;  // the temporary file now stands at `path`
    // The descriptor that holds the writer's lock on the temporary file, closed with the entry.
    std::shared_ptr<Descriptor> lock;
  };
  // Keeps the file standing at file->path under a hidden name; false with errno set when it
  // cannot be kept (a folder at the name gives EISDIR).
  static bool KeepFormer(Staged* file);
  // Undoes the steps taken: renamed names get their former files back (or are removed), former
  // files moved aside return, spare links go. Appends a text per name it could not put back.
  // Lines go to `lines` (a commit's), or to standard error where it is null.
  void Restore(std::vector<std::string>* unrestored, staged_writes_internal::CommitLines* lines);
  void RemoveStaged(staged_writes_internal::CommitLines* lines);

  std::vector<Staged> staged_;
};

// The texts of a failed commit's names that could not be put back (FileGroup::Commit's
// *unrestored), joined with "; " as the reports list them.
std::string JoinUnrestored(const std::vector<std::string>& unrestored);
