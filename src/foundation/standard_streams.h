// The three standard streams as a robust command-line program treats them: descriptors 0, 1 and
// 2 are open before the program opens any file of its own, and the lines a commit says go to
// standard error without ever waiting for its reader.
#pragma once

#include <limits.h>

#include <cstddef>
#include <string>

#include "foundation/descriptor.h"

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (`prog 2>&-`), so that no file
// the program opens later takes its number: were descriptor 2 closed, the first file opened would
// become "standard error", and every message would be written into it. Runs by itself before any
// library's initialisation (the executable's pre-initialisation functions); calling it again does
// nothing more. Where /dev/null cannot be opened either, the descriptor is taken by a pipe's
// reading end, on which every write fails as on a closed stream.
void OpenStandardStreams();

// Writes to standard error that never wait for a reader. A commit writes its lines through it
// while it defers the signals, so no stream may hold it: a pipe shared with other writers, whose
// room another writer takes between a poll and a write, a terminal nobody reads, a socket, a file
// on a full disk. Each write is whole lines of at most PIPE_BUF bytes (a longer line alone), made
// without waiting:
// - a pipe with a write that does not wait (RWF_NOWAIT), which it takes whole or not at all; the
//   shared descriptor keeps its mode for every other writer;
// - a terminal, or a named FIFO (which refuses such writes, as every pipe does before Linux 5.8),
//   through a descriptor of its own opened anew without blocking (/proc/self/fd/2), kept only
//   where it leads to the very stream that descriptor 2 holds (the same file and, for a terminal,
//   the same terminal: /dev/tty opened under another controlling terminal leads elsewhere); a pty's
//   controlling side is never opened anew, for that makes a new pty;
// - a socket with a send that does not wait, of lines that a local socket takes whole or not at
//   all (half its send buffer less 64 bytes at most);
// - a regular file once its file system has reserved room for the write (fallocate), so that a
//   full disk or the file size limit refuses whole lines instead of cutting one; once a write is
//   refused, a line at a time, so that the lines that still fit are written. A file system that
//   reserves no room (fallocate unsupported, as on NFS before version 4.2) can still cut a line
//   on a full disk; the file size limit is checked before every write all the same;
// - anything else (a device, a pty's controlling side), or a terminal or named FIFO for which no
//   descriptor of its own can be had (a descriptor limit, a terminal of another user, /dev/tty of
//   another controlling terminal), on the shared descriptor once poll says it takes a write. There
//   a write can still wait: a terminal that takes fewer bytes than a write brings, a FIFO whose
//   room another writer took between the poll and the write.
// Lines that go unsaid are therefore cut at a line's end, except on a terminal, which may take
// part of a write, and on a full file system that reserves no room.
class StandardErrorWriter {
 public:
  StandardErrorWriter() noexcept;
  StandardErrorWriter(const StandardErrorWriter&) = delete;
  StandardErrorWriter& operator=(const StandardErrorWriter&) = delete;

  // Writes whole lines from the front of *text (lines ending in '\n') as far as standard error
  // takes them now, and erases what was written. A stream that fails for good (closed, broken,
  // full) takes nothing more: *text is then cleared.
  void WriteWhatFits(std::string* text) noexcept;

  // True when the last write ended inside a line, whose rest is now at the front of the text.
  bool InsideALine() const { return inside_a_line_; }

  // Waits up to `milliseconds` for standard error to take more, or less when a signal comes to
  // this thread.
  void WaitForRoom(int milliseconds) const noexcept;

 private:
  enum class Route { kFile, kSocket, kPipe, kOwnDescriptor, kShared };
  // Writes up to `size` bytes of `data` now: the count written, 0 when the stream takes nothing
  // now, -1 when it fails for good.
  long WriteNow(const char* data, unsigned long size) noexcept;
  // Takes the route through a descriptor of its own, or the shared one where none can be had.
  void OpenOwnDescriptor() noexcept;

  Route route_ = Route::kShared;
  Descriptor own_{-1};       // the descriptor of its own, where the route has one
  size_t chunk_ = PIPE_BUF;  // the most one write brings, in whole lines (or one longer line)
  bool inside_a_line_ = false;
};
