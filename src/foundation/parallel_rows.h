// Row-parallel loops of the per-pixel kernels, on OpenMP threads.
//
// The thread count is OpenMP's (omp_get_max_threads(): the machine's cores unless
// OMP_NUM_THREADS or omp_set_num_threads says otherwise). Grids too small to pay for a parallel
// region run on the calling thread. Neither loop changes a result: ForEachRowBand is for work
// whose pixels are independent, RunRowPipeline keeps every dependency of an in-place sweep.
//
// On a machine busy with other work the threads get a fraction of the cores each, and loops that
// wait for their slowest thread (the pipeline above all) can take longer than one thread would.
// Each kind of loop therefore measures the share of its threads' time that went into work,
// smoothed over a few loops; when that falls below half, later loops of the kind use half the
// threads (down to one, with a probe of two threads now and then), and when it is high again they
// go back up. The thread count changes the time only, never a result.
//
// An exception thrown by a loop's body (an allocation failure above all) ends that loop: the
// threads stop at their next band or tile, and the first exception is rethrown on the calling
// thread once the parallel region is over. An exception may not leave an OpenMP region itself:
// that would end the process.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

// Leaves the cores to the row loops: OpenCV's own worker pool is switched off for the process, so
// that the OpenCV calls run on the calling thread. Its workers keep spinning for a while after
// every parallel OpenCV call, and on the cores they take the row pipelines' threads get
// preempted and hold up every band below them. Programs call it once at start; no result changes.
void KeepCoresForRowLoops();

// Threads worth using on a width x height grid: 1 for small grids, else at most one per 8 rows.
int RowThreads(int width, int height);

// The two kinds of loop below, measured apart.
enum class RowLoop { kBands, kPipeline };

// RowThreads, limited by what recent loops of the kind made of their threads (see the top).
int RowLoopThreads(RowLoop kind, int width, int height);
// Reports one parallel loop: `threads` threads, `busy` seconds of work summed over them, `wall`
// seconds from its start to its end.
void ReportRowLoop(RowLoop kind, int threads, double busy, double wall);
// Forgets the measurements: the next loops use every thread again (tests that compare thread
// counts call it first).
void ResetRowLoopLimits();

// Carries exceptions out of an OpenMP parallel region: each thread runs its work through Run,
// which keeps the first exception of any thread instead of letting it leave the region, and the
// calling thread calls RethrowIfFailed after the region.
class ParallelFailure {
 public:
  // Runs work(); false when it threw (the exception is kept when it is the first).
  template <typename Work>
  bool Run(Work work) {
    try {
      work();
      return true;
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
      return false;
    }
  }
  // True once some thread's work threw: the other threads may stop early.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // Rethrows the first exception kept; call outside the parallel region.
  void RethrowIfFailed() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
};

namespace row_pipeline_detail {

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace row_pipeline_detail

// Calls body(y_begin, y_end) on disjoint bands of consecutive rows that cover [0, height), the
// bands side by side on the threads. The body must only write what its rows own.
template <typename Body>
void ForEachRowBand(int width, int height, Body body) {
  const int threads = RowLoopThreads(RowLoop::kBands, width, height);
  if (threads <= 1) {
    if (height > 0) body(0, height);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  double busy = 0.0;
  ParallelFailure failure;
#pragma omp parallel num_threads(threads)
  {
    const auto band_start = std::chrono::steady_clock::now();
    const int count = omp_get_num_threads();
    const int index = omp_get_thread_num();
    const int begin = static_cast<int>(static_cast<long long>(height) * index / count);
    const int end = static_cast<int>(static_cast<long long>(height) * (index + 1) / count);
    if (begin < end) failure.Run([&] { body(begin, end); });
    const double band_busy = row_pipeline_detail::SecondsSince(band_start);
#pragma omp atomic
    busy += band_busy;
  }
  failure.RethrowIfFailed();
  ReportRowLoop(RowLoop::kBands, threads, busy, row_pipeline_detail::SecondsSince(start));
}

namespace row_pipeline_detail {

// Tiles of a band finished so far, and how many threads sleep until that grows; on a cache line
// of its own.
struct alignas(64) RowProgress {
  std::atomic<int> done{0};
  std::atomic<int> sleepers{0};
};

// Waits until progress->done >= count: a short busy wait, then asleep until PublishProgress wakes
// it (a busy wait alone stalls the pipeline when the machine has fewer free cores than threads).
// Returns the seconds waited (0 when there was nothing to wait for).
double WaitForProgress(RowProgress* progress, int count);
// Sets progress->done = count and wakes the threads waiting for it.
void PublishProgress(RowProgress* progress, int count);

}  // namespace row_pipeline_detail

// An in-place sweep over the rows from top to bottom, each row from left to right, where the
// update of (x, y) reads the grid only at rows y - 2 .. y + 2 and at columns x - reach .. x + reach
// (the results of earlier updates included). visit(worker, y, x_begin, x_end) updates columns
// [x_begin, x_end) of row y, in order; the first piece of every row starts at column 0. Each
// thread works on its own copies of `prototype`, one per row of a band, so a worker stays bound
// to its row.
//
// Threads sweep bands of kBandRows rows, each band in tiles that lean left by `reach` columns per
// row: tile j covers columns [j T - k reach, (j + 1) T - k reach) of the band's row k, T being the
// tile width (at least kBandRows * reach), rows in order within a tile. A band's tile j starts once
// the band above has finished its tiles up to j + 1. Then every value a tile reads above it is
// the updated one and every value below it the old one, exactly as in the one-thread sweep: the
// result does not depend on the thread count, and the threads meet once per tile rather than once
// per few pixels.
template <typename Worker, typename Visit>
void RunRowPipeline(int width, int height, int reach, const Worker& prototype, Visit visit) {
  constexpr int kBandRows = 4;
  // Narrow tiles let more bands run at once, wide ones make the meetings rarer.
  constexpr int kTileWidth = 8;
  const int tile = std::max(kTileWidth, kBandRows * reach);
  const int bands = (height + kBandRows - 1) / kBandRows;
  const int tiles = (width + (kBandRows - 1) * reach + tile - 1) / tile;
  // A band trails the one above by two tiles: a band of B tiles keeps at most B / 2 threads busy.
  const int threads =
      std::min({RowLoopThreads(RowLoop::kPipeline, width, height), std::max(1, tiles / 2), bands});
  if (threads <= 1) {
    Worker worker = prototype;
    for (int y = 0; y < height; ++y) visit(worker, y, 0, width);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  double busy = 0.0;
  std::unique_ptr<row_pipeline_detail::RowProgress[]> progress(
      new row_pipeline_detail::RowProgress[bands]);
  std::atomic<int> next_band{0};
  ParallelFailure failure;
#pragma omp parallel num_threads(threads)
  {
    const auto thread_start = std::chrono::steady_clock::now();
    double waited = 0.0;
    failure.Run([&] {
      // A worker per row of a band; the first piece of a row binds it (it starts at column 0).
      static_assert(kBandRows == 4, "one copy of the prototype per band row");
      Worker workers[kBandRows] = {prototype, prototype, prototype, prototype};
      // Bands are taken in order, so the band above is always taken (and progressing) first.
      for (int band = next_band.fetch_add(1); band < bands; band = next_band.fetch_add(1)) {
        const int y0 = band * kBandRows;
        const int rows = std::min(kBandRows, height - y0);
        failure.Run([&] {
          for (int j = 0; j < tiles && !failure.Failed(); ++j) {
            if (band > 0) {
              waited +=
                  row_pipeline_detail::WaitForProgress(&progress[band - 1], std::min(j + 2, tiles));
            }
            for (int k = 0; k < rows; ++k) {
              const int begin = std::max(0, j * tile - k * reach);
              const int end = std::min(width, (j + 1) * tile - k * reach);
              if (begin < end) visit(workers[k], y0 + k, begin, end);
            }
            row_pipeline_detail::PublishProgress(&progress[band], j + 1);
          }
        });
        if (failure.Failed()) {
          // The band is given up as done, so that no thread waits for it, and no band is taken.
          row_pipeline_detail::PublishProgress(&progress[band], tiles);
          break;
        }
      }
    });
    const double thread_busy = row_pipeline_detail::SecondsSince(thread_start) - waited;
#pragma omp atomic
    busy += thread_busy;
  }
  failure.RethrowIfFailed();
  ReportRowLoop(RowLoop::kPipeline, threads, busy, row_pipeline_detail::SecondsSince(start));
}
