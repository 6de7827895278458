// The locks a commit holds on the folders of its names: an exclusive advisory lock (flock) on
// each folder itself, opened for reading, so that two runs writing into one folder replace their
// groups one after the other; no lock file is made or left, and a lock goes with its descriptor,
// also when the process ends. While it holds a folder's lock a commit clears what ended runs left
// there at its names (staged_leftovers.h). For the staged writer's own sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/commit_lines.h"
#include "foundation/descriptor.h"
#include "foundation/interrupts_internal.h"

namespace staged_writes_internal {

// Exclusive locks on the folders of `paths`, held for the object's life (a commit), with each
// folder's leftovers of ended runs cleared for the names of `paths` in it. Built inside the
// commit's deferring section `defer`; a signal that comes while it waits for another run's lock
// ends the process there, nothing having been changed yet. Each folder is opened once, whatever
// its spellings (two descriptors of one folder would wait on each other), and the folders are
// locked in the order of their identities, so that groups spanning the same folders never wait on
// each other in a circle. The wait sleeps between its tries, from 2 ms doubling up to 100 ms,
// and a signal wakes it at once. A commit that has to wait says so once per folder and run
// ("Waiting for another run writing into <folder> to finish its commit"). A folder that cannot
// be opened for reading (a folder that only takes files), or whose file system has no such locks,
// is written unlocked and not cleared, which is said once per folder ("<folder> cannot be locked
// (<reason>): ..."). Lines go to `lines`.
class FolderLocks {
 public:
  FolderLocks(const std::vector<std::string>& paths, interrupts_internal::DeferInterrupts& defer,
              CommitLines* lines);

 private:
  std::vector<std::shared_ptr<Descriptor>> held_;
};

}  // namespace staged_writes_internal
