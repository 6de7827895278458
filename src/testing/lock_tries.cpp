// Preloaded into a program by the tests (LD_PRELOAD) to count its tries for a lock: every flock
// call appends one byte to the file that STRAVELLE_TEST_LOCK_TRIES names and then goes on to the
// C library's own flock. The file's size is the count so far, which a test reads while the program
// runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  static const char* const tries = std::getenv("STRAVELLE_TEST_LOCK_TRIES");
  if (tries != nullptr) {
    const int count = open(tries, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (count >= 0) {
      if (write(count, "", 1) != 1) {
        // A count that falls short shows fewer tries; the test bounds them from above.
      }
      close(count);
    }
  }
  return real(fd, operation);
}
