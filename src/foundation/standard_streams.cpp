#include "foundation/standard_streams.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// Runs OpenStandardStreams before the initialisation of every shared library: some of them open
// files as they start (the OpenMP runtime reads /proc/self/status), and one opened on a closed
// descriptor 2 would take standard error's place for as long as it stays open.
void OpenStandardStreamsFirst(int, char**, char**) { OpenStandardStreams(); }

__attribute__((used, section(".preinit_array"))) void (*const kOpenStandardStreamsFirst)(
    int, char**, char**) = OpenStandardStreamsFirst;

// The longest run of whole lines at text[from...] of at most `limit` bytes, or the first line alone
// where it is longer (its rest, where the last write ended inside it).
size_t ChunkAt(const std::string& text, size_t from, size_t limit) {
  size_t end = from;
  while (end < text.size()) {
    const size_t newline = text.find('\n', end);
    const size_t line_end = newline == std::string::npos ? text.size() : newline + 1;
    if (line_end - from > limit) return (end > from ? end : line_end) - from;
    end = line_end;
  }
  return end - from;
}

// The most a send to the socket `fd` that does not wait takes whole or not at all: a local stream
// socket queues a send in pieces of half its send buffer less 64 bytes, and a send that does not
// wait stops after the last piece that found room. At most PIPE_BUF.
size_t SocketChunk(int fd) {
  int buffer = 0;
  socklen_t size = sizeof buffer;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 || buffer / 2 - 64 <= 0) {
    return PIPE_BUF;
  }
  return std::min<size_t>(PIPE_BUF, buffer / 2 - 64);
}

// True for the errors of a write refused for want of room (a full disk, a quota, the file size
// limit), after which a shorter write may still fit.
bool RefusedForRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// False when the file system, or the file size limit, refuses room for `size` more bytes where
// the next write to the regular file open as `fd` lands (errno then says why); true where it
// cannot tell, so that the write itself says.
bool FileHasRoom(int fd, size_t size) {
  const int flags = fcntl(fd, F_GETFL);
  off_t at = -1;
  struct stat info;
  if (flags >= 0 && (flags & O_APPEND) != 0) {
    if (fstat(fd, &info) == 0) at = info.st_size;
  } else {
    at = lseek(fd, 0, SEEK_CUR);
  }
  if (at < 0) return true;
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(at) + size > limit.rlim_cur) {
    errno = EFBIG;
    return false;
  }
  // The room stays reserved for the write that follows; the file's size does not change.
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(size)) == 0) return true;
  return errno != ENOSPC && errno != EDQUOT;
}

// True when descriptors `a` and `b` write into one stream: the same file, standing for the same
// device, and where they are terminals, the same terminal. A terminal's device number tells the
// last apart: /dev/tty is one file for every process but leads each to its own controlling
// terminal, and a pty's controlling side (/dev/ptmx) is one file for every pty.
bool SameStream(int a, int b) {
  struct stat a_info, b_info;
  if (fstat(a, &a_info) != 0 || fstat(b, &b_info) != 0 || a_info.st_dev != b_info.st_dev ||
      a_info.st_ino != b_info.st_ino || a_info.st_rdev != b_info.st_rdev) {
    return false;
  }
  unsigned int a_terminal = 0, b_terminal = 0;
  const bool a_is_terminal = ioctl(a, TIOCGDEV, &a_terminal) == 0;
  const bool b_is_terminal = ioctl(b, TIOCGDEV, &b_terminal) == 0;
  return a_is_terminal == b_is_terminal && a_terminal == b_terminal;
}

}  // namespace

void OpenStandardStreams() {
  const int saved = errno;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open, so the lowest free number, which open and pipe take, is fd.
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) >= 0) continue;
    int ends[2];
    if (pipe(ends) == 0) close(ends[1]);
  }
  errno = saved;
}

StandardErrorWriter::StandardErrorWriter() noexcept {
  struct stat info;
  if (fstat(STDERR_FILENO, &info) != 0) return;
  if (S_ISREG(info.st_mode)) {
    route_ = Route::kFile;
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    route_ = Route::kSocket;
    chunk_ = SocketChunk(STDERR_FILENO);
    return;
  }
  if (S_ISFIFO(info.st_mode)) {
    route_ = Route::kPipe;
  } else if (isatty(STDERR_FILENO)) {
    OpenOwnDescriptor();
  }
}

void StandardErrorWriter::OpenOwnDescriptor() noexcept {
  route_ = Route::kShared;
  // Opened anew only where descriptor 2 is open for writing: the new descriptor must not write
  // where the shared one cannot.
  const int mode = fcntl(STDERR_FILENO, F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) return;
  // A pty's controlling side opened anew is the controlling side of a new pty, which nobody reads.
  unsigned int pty = 0;
  if (ioctl(STDERR_FILENO, TIOCGPTN, &pty) == 0) return;
  // The link is resolved anew, so it may lead elsewhere: /dev/tty opened by a process with another
  // controlling terminal leads to this process's own. The descriptor is kept only where it writes
  // where 2 does.
  Descriptor opened(open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (opened.fd < 0 || !SameStream(STDERR_FILENO, opened.fd)) return;
  std::swap(own_.fd, opened.fd);
  route_ = Route::kOwnDescriptor;
}

long StandardErrorWriter::WriteNow(const char* data, unsigned long size) noexcept {
  ssize_t written = -1;
  switch (route_) {
    case Route::kPipe: {
      iovec piece{const_cast<char*>(data), size};
      written = pwritev2(STDERR_FILENO, &piece, 1, -1, RWF_NOWAIT);
      if (written < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
        // A named FIFO, which takes no write that does not wait (nor does any pipe before Linux
        // 5.8).
        OpenOwnDescriptor();
        return WriteNow(data, size);
      }
      break;
    }
    case Route::kFile:
      if (!FileHasRoom(STDERR_FILENO, size)) return -1;
      written = write(STDERR_FILENO, data, size);
      break;
    case Route::kSocket:
      written = send(STDERR_FILENO, data, size, MSG_DONTWAIT);
      break;
    case Route::kOwnDescriptor:
      written = write(own_.fd, data, size);
      break;
    case Route::kShared: {
      // A closed or broken stream polls ready too: its write then fails.
      pollfd error{STDERR_FILENO, POLLOUT, 0};
      if (poll(&error, 1, 0) != 1) return 0;
      written = write(STDERR_FILENO, data, size);
      break;
    }
  }
  if (written >= 0) return written;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void StandardErrorWriter::WriteWhatFits(std::string* text) noexcept {
  size_t written = 0;
  while (written < text->size()) {
    const size_t chunk = ChunkAt(*text, written, chunk_);
    const long n = WriteNow(text->data() + written, chunk);
    if (n < 0 && RefusedForRoom(errno) && chunk_ > 1) {
      chunk_ = 1;  // a line at a time from here on: the lines that still fit go
      continue;
    }
    if (n < 0) {
      // Nothing of it will be read (a closed or broken stream), or no more fits (a full disk).
      text->clear();
      inside_a_line_ = false;
      return;
    }
    if (n == 0) break;
    written += static_cast<size_t>(n);
    inside_a_line_ = (*text)[written - 1] != '\n';
    if (static_cast<size_t>(n) < chunk) break;  // the stream is full for now
  }
  text->erase(0, written);
}

void StandardErrorWriter::WaitForRoom(int milliseconds) const noexcept {
  pollfd error{own_.fd >= 0 ? own_.fd : STDERR_FILENO, POLLOUT, 0};
  poll(&error, 1, milliseconds);
}
