// The staged writer's temporary files and the writer's lock on them. A temporary file (".part",
// staged_names.h) is created exclusively beside its target and locked (flock) by its writer from
// its creation to its rename or removal; a later run takes a leftover for an ended run's only
// when it can take that lock at once, so that a live writer keeps its files whatever its process
// id names to that run (another process id namespace, another machine sharing the folder). On a
// file system whose files take no lock (ENOLCK, EOPNOTSUPP: a network mount whose lock service
// cannot be reached) the file is written unlocked; no later run can take its lock there either,
// so none removes it. For the staged writer's own sources.
#pragma once

#include <memory>
#include <string>

#include "foundation/descriptor.h"

namespace staged_writes_internal {

// Opens a new temporary file beside `path` (exclusively, mode 0666 less the umask), takes the
// writer's lock on it without waiting, and records it for removal on an interruption. Returns the
// descriptor (which holds the lock while it or a duplicate stays open), its path and its record
// (-1 when unrecorded), or -1 with errno set. A name whose lock another process holds (a remover
// that came in between), or that no longer leads to the file once it is locked, is given up and a
// new one tried. Where the file system takes no lock on files, the file is written unlocked,
// which is said once per folder: "Temporary files in <folder> cannot be locked (<reason>): a run
// writing into it from another machine or container may take them for an ended run's and remove
// them".
int CreateTemporaryBeside(const std::string& path, std::string* temporary, int* record);

// True when this process may take the lock that the writer of the temporary file `name`, in the
// folder open as `folder_fd`, holds from the file's creation to its rename: that writer has ended,
// whatever process id namespace or machine it ran in. Returns the open file holding the lock in
// *held, after checking that it is the regular file standing at `name`.
bool TakeWritersLock(int folder_fd, const std::string& name, std::unique_ptr<Descriptor>* held);

}  // namespace staged_writes_internal
