#include "foundation/commit_lines.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "foundation/interrupts_internal.h"

namespace staged_writes_internal {

namespace {

// How long one wait for standard error lasts before the pending signals are looked at again.
constexpr int kWaitMilliseconds = 50;

// True when standard error takes a write now (or the write would fail at once: a closed or
// broken stream), waiting up to `milliseconds`.
bool StandardErrorReady(int milliseconds) {
  pollfd error{STDERR_FILENO, POLLOUT, 0};
  return poll(&error, 1, milliseconds) == 1 && error.revents != 0;
}

}  // namespace

CommitLines::~CommitLines() { WriteUnlessInterrupted(); }

void CommitLines::Add(const std::string& line) noexcept {
  try {
    pending_ += line;
    pending_ += '\n';
  } catch (...) {
    // Out of memory: the line goes unsaid rather than the commit failing.
  }
}

// A pipe that polls writable has room for PIPE_BUF bytes at least, and a write of up to PIPE_BUF
// bytes into it never waits; a terminal or a file takes them too.
void CommitLines::WriteWhatFits() noexcept {
  if (pending_.empty()) return;
  std::cerr.flush();  // what the program wrote before the commit's lines goes first
  size_t written = 0;
  while (written < pending_.size() && StandardErrorReady(0)) {
    const size_t chunk = std::min<size_t>(pending_.size() - written, PIPE_BUF);
    const ssize_t n = write(STDERR_FILENO, pending_.data() + written, chunk);
    if (n < 0 && errno == EINTR) continue;
    // A stream that another process made non-blocking and that is full: the rest waits.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // A closed or failing standard error: nothing of it will be read.
      written = pending_.size();
      break;
    }
    written += static_cast<size_t>(n);
  }
  pending_.erase(0, written);
}

void CommitLines::WriteUnlessInterrupted() noexcept {
  for (;;) {
    WriteWhatFits();
    if (pending_.empty() || interrupts_internal::InterruptPending()) break;
    StandardErrorReady(kWaitMilliseconds);
  }
  pending_.clear();
}

}  // namespace staged_writes_internal
