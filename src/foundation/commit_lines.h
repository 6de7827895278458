// The lines a commit says on standard error. A commit holds its folders' locks and defers the
// handled signals, so it must never wait for a reader of standard error: were standard error a
// full pipe that nobody reads, a blocking write would keep the folders locked for every later run
// and the signals deferred for good. So a commit gathers its lines here and writes them once its
// locks are released, before its deferring section closes, each write one that never waits
// (StandardErrorWriter), waiting between writes for standard error to take more only until a
// signal comes; a line it says while it waits (that it waits for another run) is written as far as
// standard error takes it at once, the rest later. For the staged writer's own sources.
#pragma once

#include <optional>
#include <string>

#include "foundation/standard_streams.h"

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
  // Adds the line that reports the commit's failure. It follows the other lines; once a signal
  // has come, and the program is to end as the commit closes, it goes before them, so that what
  // the commit could not put back is said first while standard error takes anything.
  void AddReport(const std::string& line) noexcept;
  // Writes as much of the gathered text as standard error takes without waiting.
  void WriteWhatFits() noexcept;
  // Writes the gathered text, waiting for standard error to take it only as long as no handled
  // signal has come; once one has come, what standard error takes at once is written and the rest
  // dropped (the process is about to end), cut at a line's end.
  void WriteUnlessInterrupted() noexcept;

 private:
  std::string pending_;
  std::string report_;
  std::optional<StandardErrorWriter> writer_;  // opened with the first write
};

}  // namespace staged_writes_internal
