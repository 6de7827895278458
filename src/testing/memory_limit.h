// Running a piece of a test with little memory left: the process's address space is limited to
// what it has mapped plus a margin, so that a larger allocation fails as it does when the
// machine's memory runs out.
//
// Include this header in one file per test program: under AddressSanitizer it defines the
// sanitizer's defaults, so that a failed malloc hands back null as the C library's does (its
// operator new still ends the program instead of throwing: see kNewThrowsWhenOutOfMemory) and
// the blocks the max-flow engine forgets when it fails to grow (kits/maxflow_graph/flow_graph.h)
// are not reported as leaks.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxflow.so\n"; }
constexpr bool kNewThrowsWhenOutOfMemory = false;
#else
constexpr bool kNewThrowsWhenOutOfMemory = true;
#endif

// Bytes of address space the process has mapped now (0 when unknown).
inline size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs work() with the address space limited to what is mapped now plus `margin` bytes and puts
// the former limit back afterwards, also when work() throws. False, without running work(), when
// the limit cannot be set.
template <typename Work>
bool RunWithMemoryLimit(size_t margin, Work work) {
  rlimit former;
  const size_t mapped = MappedBytes();
  if (mapped == 0 || getrlimit(RLIMIT_AS, &former) != 0) return false;
  rlimit limited = former;
  limited.rlim_cur = mapped + margin;
  if (former.rlim_cur != RLIM_INFINITY && limited.rlim_cur > former.rlim_cur) return false;
  if (setrlimit(RLIMIT_AS, &limited) != 0) return false;
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_AS, &limit); }
  } restore{former};
  work();
  return true;
}

// True when work(), run with the address space limited as above, throws std::bad_alloc (caught
// here); false when it returns or when the limit cannot be set.
template <typename Work>
bool RunsOutOfMemory(size_t margin, Work work) {
  bool threw = false;
  const bool limited = RunWithMemoryLimit(margin, [&] {
    try {
      work();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  return limited && threw;
}
