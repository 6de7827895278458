// Preloaded into a program by the tests (LD_PRELOAD) to stand for a file system whose files take
// no lock, as a network mount whose lock service cannot be reached: flock on a regular file fails
// with the error that STRAVELLE_TEST_NO_LOCKS names ("ENOLCK" or "EOPNOTSUPP"); where
// STRAVELLE_TEST_NO_LOCKS_ON is "everything", flock on a folder fails too. "EWOULDBLOCK_ONCE"
// stands for another process that holds the lock of the first regular file the program locks
// (a remover that came in between): that one call fails with EWOULDBLOCK. Every other call of
// the program is the C library's own.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int RealFlock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

bool Set(const char* name, const char* value) {
  const char* set = std::getenv(name);
  return set != nullptr && std::strcmp(set, value) == 0;
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  struct stat info;
  if (Set("STRAVELLE_TEST_NO_LOCKS", "EWOULDBLOCK_ONCE")) {
    static std::atomic<bool> failed{false};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && !failed.exchange(true)) {
      errno = EWOULDBLOCK;
      return -1;
    }
    return RealFlock(fd, operation);
  }
  if (fstat(fd, &info) == 0 &&
      (S_ISREG(info.st_mode) || Set("STRAVELLE_TEST_NO_LOCKS_ON", "everything"))) {
    errno = Set("STRAVELLE_TEST_NO_LOCKS", "EOPNOTSUPP") ? EOPNOTSUPP : ENOLCK;
    return -1;
  }
  return RealFlock(fd, operation);
}
