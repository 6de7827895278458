// The test seam of the staged writer: a commit of two or more files waits at the place a test
// chose, so that the test can signal the run, or start a second one, at a known step. No good run
// sets it. SetCommitPauseForTests is the writer's public face (staged_writes.h includes this
// header); PauseForTests is for the staged writer's own sources.
#pragma once

#include <string>

// Where every commit of two or more files waits. Set once at program start, before any thread.
struct CommitPauseForTests {
  long milliseconds = 0;     // the longest wait; 0: no commit waits
  std::string marker;        // when not empty, a line with the process id is appended to this
                             // file as each wait begins, so that the test knows when it is
  std::string release;       // when not empty, a wait ends as soon as this file exists
  bool before_lock = false;  // wait with every file staged, before the folders' locks are
                             // taken; else while the group is half replaced, after its first
                             // rename
};
void SetCommitPauseForTests(const CommitPauseForTests& pause);

namespace staged_writes_internal {

// The seam's wait, when it is set for the place `before_lock` names: with the group's files
// staged, before the folders' locks (true), or after the group's first rename (false). The wait
// ends after the seam's time, as soon as its release file exists, or once a signal has come.
void PauseForTests(bool before_lock);

}  // namespace staged_writes_internal
