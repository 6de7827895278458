// What runs leave behind in a result folder, judged and cleared (the rules are stated in
// staged_writes.h): the temporary files an ended run left at the names a commit writes are
// removed, the former files a killed commit kept are named and left, and the hidden files this
// run cannot remove itself are named once. Nothing is removed that is not exactly a leftover of
// the writer's form (staged_names.h) of an ended run, of this user, no input of the run, and whose
// writer's lock is free. For the staged writer's own sources.
#pragma once

#include <string>
#include <vector>

#include "foundation/commit_lines.h"

namespace staged_writes_internal {

// Names, once per run, a hidden file of this run that stays: "Leaving <hidden>: <what>". The
// line goes to `lines` inside a commit, else to standard error. Best effort: it runs where a
// group is undone or ends, so it throws nothing.
void SayLeftBehind(const std::string& hidden, const std::string& what,
                   CommitLines* lines = nullptr) noexcept;

// Removes this run's temporary file `temporary` and its record; one that cannot be removed is
// named (SayLeftBehind), `what_for` saying what it was made for.
void RemoveOwnTemporary(const std::string& temporary, int record, const std::string& what_for,
                        CommitLines* lines = nullptr);

// While this process holds the lock of the folder open as `folder_fd` (called `folder` in
// messages; `prefix`, "" or ending in '/', goes before an entry name to make its path): on the
// first call for the folder, scans it, noting its temporary files of ended runs and naming each
// former file that a killed commit kept there; then removes the noted temporary files of `names`
// (entry names the commit writes). A folder that cannot be scanned is said once and scanned again
// by the next call. Lines go to `lines`.
void ClearFolderLeftovers(int folder_fd, const std::string& folder, const std::string& prefix,
                          const std::vector<std::string>& names, CommitLines* lines);

}  // namespace staged_writes_internal
