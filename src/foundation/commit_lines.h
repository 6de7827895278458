// The lines a commit says on standard error. A commit holds its folders' locks and defers the
// handled signals, so it must never wait for a reader of standard error: were standard error a
// full pipe that nobody reads, a blocking write would keep the folders locked for every later run
// and the signals deferred for good. So a commit gathers its lines here and writes them once its
// locks are released, before its deferring section closes, waiting for standard error only until
// a signal comes; a line it says while it waits (that it waits for another run) is written as far
// as standard error takes it at once, the rest later. For the staged writer's own sources.
#pragma once

#include <string>

namespace staged_writes_internal {

class CommitLines {
 public:
  CommitLines() = default;
  CommitLines(const CommitLines&) = delete;
  CommitLines& operator=(const CommitLines&) = delete;
  // Writes what is left (WriteUnlessInterrupted).
  ~CommitLines();

  // Adds `line` (without its newline) to what is to be written.
  void Add(const std::string& line) noexcept;
  // Writes as much of the gathered text as standard error takes without waiting.
  void WriteWhatFits() noexcept;
  // Writes the gathered text, waiting for standard error to take it only as long as no handled
  // signal has come; what is left once one has come is dropped (the process is about to end).
  void WriteUnlessInterrupted() noexcept;

 private:
  std::string pending_;
};

}  // namespace staged_writes_internal
