// What the staged writer needs of the signal handling: deferring sections, inside which a signal
// only records itself and the process ends as the last section closes, and the records of the
// temporary files a signal removes. For the foundation's own sources.
#pragma once

#include <string>

namespace interrupts_internal {

// A deferring section, open for the object's life: a signal that arrives meanwhile ends the
// process only once every open section has closed. Opening one after a signal ends the process
// at once (or, while another thread's section is open, waits for its owner to end it). Sections
// nest on a thread: one opened inside another of its thread goes on, and the outer one ends the
// process as it closes.
class DeferInterrupts {
 public:
  DeferInterrupts();
  ~DeferInterrupts();
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;

  // For a section that waits before it changes anything (a commit waiting for another run's
  // lock): when a signal has come, closes the section and ends the process as its close would,
  // without returning.
  void EndIfInterrupted();
};

// True once a handled signal has come (while a section defers it).
bool InterruptPending();

// Sleeps up to `milliseconds`, or less: it returns at once when a handled signal has come or
// comes meanwhile, whichever thread the signal reaches. For waits inside a deferring section.
void WaitForInterrupt(long milliseconds);

// Records `path` for removal on an interruption; the record's index, or -1 when none is free
// (or the path does not fit one). Call inside a deferring section, so that the handler never
// reads a record being filled.
int RecordTemporary(const std::string& path);

// Drops a record once its file is renamed or removed (-1: nothing).
void ForgetTemporary(int record);

// Removes a temporary file and then its record, in that order, so that an interruption in
// between finds the record and unlinks a name already gone. Returns 0, or the reason (errno)
// the file could not be removed; a file already gone counts as removed.
int RemoveTemporary(const std::string& temporary, int record);

}  // namespace interrupts_internal
