#include "foundation/parallel_rows.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <initializer_list>
#include <mutex>
#include <opencv2/core/utility.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Below this many pixels (a 64 x 64 grid) a grid is swept on the calling thread: a parallel region
// costs some microseconds, a relaxation of such a grid a few hundred.
constexpr long long kMinParallelPixels = 4096;
// Rows per thread at least: fewer leave the row pipeline waiting at its start and its end.
constexpr int kMinRowsPerThread = 8;
// Busy polls of a row's progress (some microseconds) before the waiting thread sleeps.
constexpr int kSpinsBeforeSleep = 200;

// Loops shorter than this are not measured: thread start-up dominates them on any machine.
constexpr double kMinMeasuredSeconds = 0.002;
// Share of the threads' time spent working (smoothed over the loops at one thread count) below
// which the next loops halve their threads, and above which they may double them again; a
// decision needs this many measured loops at the count.
constexpr double kLowWorkShare = 0.5;
constexpr double kHighWorkShare = 0.75;
constexpr int kLoopsPerDecision = 3;
// Weight of the newest loop in the smoothed share.
constexpr double kNewestShareWeight = 0.25;
// After halving, the loops measured at the new count before it may double again: the first time,
// then twice as many after every further halving (a busy machine makes every try costly).
constexpr int kFirstBackoffLoops = 16;
constexpr int kMaxBackoffLoops = 4096;
// While one thread is the limit, every this many loops tries two.
constexpr int kProbeInterval = 64;

// Thread limit of one kind of loop; no limit until a loop reports a low work share.
struct Governor {
  std::atomic<int> limit{INT_MAX};
  std::atomic<int> loops_at_one{0};
  std::mutex mutex;  // guards the measurements below
  int measured_threads = 0;
  int measured_loops = 0;
  double smoothed_share = 0.0;
  int backoff_loops = kFirstBackoffLoops;
  int blocked_loops = 0;  // measured loops still to go before the next doubling
};

Governor& GovernorOf(RowLoop kind) {
  static Governor governors[2];
  return governors[kind == RowLoop::kBands ? 0 : 1];
}

}  // namespace

void KeepCoresForRowLoops() { cv::setNumThreads(0); }

int RowThreads(int width, int height) {
  if (static_cast<long long>(width) * height < kMinParallelPixels) return 1;
  if (omp_in_parallel()) return 1;
  return std::max(1, std::min(omp_get_max_threads(), height / kMinRowsPerThread));
}

int RowLoopThreads(RowLoop kind, int width, int height) {
  const int threads = RowThreads(width, height);
  if (threads <= 1) return threads;
  Governor& governor = GovernorOf(kind);
  const int limit = governor.limit.load(std::memory_order_relaxed);
  if (limit > 1) return std::min(threads, limit);
  const int loops = governor.loops_at_one.fetch_add(1, std::memory_order_relaxed);
  return loops % kProbeInterval == kProbeInterval - 1 ? 2 : 1;
}

void ResetRowLoopLimits() {
  for (const RowLoop kind : {RowLoop::kBands, RowLoop::kPipeline}) {
    Governor& governor = GovernorOf(kind);
    const std::lock_guard<std::mutex> lock(governor.mutex);
    governor.limit.store(INT_MAX, std::memory_order_relaxed);
    governor.loops_at_one.store(0, std::memory_order_relaxed);
    governor.measured_threads = 0;
    governor.backoff_loops = kFirstBackoffLoops;
    governor.blocked_loops = 0;
  }
}

void ReportRowLoop(RowLoop kind, int threads, double busy, double wall) {
  if (wall < kMinMeasuredSeconds || threads <= 1) return;
  const double share = busy / (wall * threads);
  Governor& governor = GovernorOf(kind);
  const std::lock_guard<std::mutex> lock(governor.mutex);
  if (threads != governor.measured_threads) {
    governor.measured_threads = threads;
    governor.measured_loops = 1;
    governor.smoothed_share = share;
  } else {
    ++governor.measured_loops;
    governor.smoothed_share =
        (1.0 - kNewestShareWeight) * governor.smoothed_share + kNewestShareWeight * share;
  }
  const int limit = governor.limit.load(std::memory_order_relaxed);
  // Loops at the limit count towards the next doubling; at a limit of one, the probes do.
  if (governor.blocked_loops > 0 && threads == std::max(limit, 2)) --governor.blocked_loops;
  if (governor.measured_loops < kLoopsPerDecision) return;
  if (governor.smoothed_share < kLowWorkShare) {
    governor.limit.store(std::max(1, threads / 2), std::memory_order_relaxed);
    governor.measured_threads = 0;
    // One thread probes two now and then, which costs little: the probes may double at once.
    governor.blocked_loops = threads / 2 > 1 ? governor.backoff_loops : 0;
    governor.backoff_loops = std::min(2 * governor.backoff_loops, kMaxBackoffLoops);
  } else if (governor.smoothed_share > kHighWorkShare && limit != INT_MAX && threads >= limit &&
             governor.blocked_loops == 0) {
    governor.limit.store(threads * 2, std::memory_order_relaxed);
    governor.measured_threads = 0;
  }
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

double WaitForProgress(RowProgress* progress, int count) {
  if (progress->done.load(std::memory_order_acquire) >= count) return 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    if (progress->done.load(std::memory_order_acquire) >= count) return SecondsSince(start);
#if defined(__SSE2__)
    _mm_pause();
#endif
  }
  // Registered as a sleeper before reading `done` again: a Publish that stores after this read
  // sees the registration and wakes (both sides sequentially consistent).
  progress->sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (int done = progress->done.load(std::memory_order_seq_cst); done < count;
       done = progress->done.load(std::memory_order_seq_cst)) {
    FutexWait(&progress->done, done);
  }
  progress->sleepers.fetch_sub(1, std::memory_order_relaxed);
  return SecondsSince(start);
}

void PublishProgress(RowProgress* progress, int count) {
  progress->done.store(count, std::memory_order_seq_cst);
  if (progress->sleepers.load(std::memory_order_seq_cst) > 0) FutexWakeAll(&progress->done);
}

}  // namespace row_pipeline_detail
