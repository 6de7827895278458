#include "foundation/parallel_rows.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Below this many pixels a grid is swept on the calling thread.
constexpr long long kMinParallelPixels = 16384;
// Rows per thread at least: fewer leave the row pipeline waiting at its start and its end.
constexpr int kMinRowsPerThread = 8;
// Busy polls of a row's progress (some microseconds) before the waiting thread sleeps.
constexpr int kSpinsBeforeSleep = 200;

}  // namespace

int RowThreads(int width, int height) {
  if (static_cast<long long>(width) * height < kMinParallelPixels) return 1;
  if (omp_in_parallel()) return 1;
  return std::max(1, std::min(omp_get_max_threads(), height / kMinRowsPerThread));
}

namespace row_pipeline_detail {

namespace {

// The kernel's wait queue on the word of `value`.
void FutexWait(std::atomic<int>* value, int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(value), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
          0);
}

void FutexWakeAll(std::atomic<int>* value) {
  syscall(SYS_futex, reinterpret_cast<int*>(value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
          0);
}

}  // namespace

void WaitForColumns(RowProgress* progress, int columns) {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    if (progress->done.load(std::memory_order_acquire) >= columns) return;
#if defined(__SSE2__)
    _mm_pause();
#endif
  }
  // Registered as a sleeper before reading `done` again: a Publish that stores after this read
  // sees the registration and wakes (both sides sequentially consistent).
  progress->sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (int done = progress->done.load(std::memory_order_seq_cst); done < columns;
       done = progress->done.load(std::memory_order_seq_cst)) {
    FutexWait(&progress->done, done);
  }
  progress->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void PublishColumns(RowProgress* progress, int columns) {
  progress->done.store(columns, std::memory_order_seq_cst);
  if (progress->sleepers.load(std::memory_order_seq_cst) > 0) FutexWakeAll(&progress->done);
}

}  // namespace row_pipeline_detail
