// The test seam of the staged writer (SetCommitPauseForTests, staged_writes.h): a commit of two
// or more files waits at the place a test chose, so that the test can signal the run, or start a
// second one, at a known step. No good run sets it. For the staged writer's own sources.
#pragma once

namespace staged_writes_internal {

// The seam's wait, when it is set for the place `before_lock` names: with the group's files
// staged, before the folders' locks (true), or after the group's first rename (false). The wait
// ends after the seam's time, as soon as its release file exists, or once a signal has come.
void PauseForTests(bool before_lock);

}  // namespace staged_writes_internal
