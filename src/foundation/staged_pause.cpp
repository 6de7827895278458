#include "foundation/staged_pause.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "foundation/interrupts_internal.h"

namespace {

// Set once before any thread starts.
CommitPauseForTests g_commit_pause;

// Appends a line with the process id to the seam's marker file, so that the test knows the wait
// has begun.
void MarkWait() {
  const int fd =
      open(g_commit_pause.marker.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::to_string(getpid()) + "\n";
  if (write(fd, line.data(), line.size()) < 0) {
    // The marker is only a convenience for tests; the wait happens all the same.
  }
  close(fd);
}

}  // namespace

void SetCommitPauseForTests(const CommitPauseForTests& pause) { g_commit_pause = pause; }

namespace staged_writes_internal {

void PauseForTests(bool before_lock) {
  if (g_commit_pause.milliseconds <= 0 || g_commit_pause.before_lock != before_lock) return;
  if (!g_commit_pause.marker.empty()) MarkWait();
  // Ends early once the release file exists, or a signal has come (the commit then ends sooner).
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_commit_pause.milliseconds);
  while (std::chrono::steady_clock::now() < end && !interrupts_internal::InterruptPending() &&
         (g_commit_pause.release.empty() || access(g_commit_pause.release.c_str(), F_OK) != 0)) {
    interrupts_internal::WaitForInterrupt(5);
  }
}

}  // namespace staged_writes_internal
