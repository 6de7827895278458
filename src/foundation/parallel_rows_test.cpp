#include "foundation/parallel_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

// Restores the process-wide thread count and the loop limits when a test ends.
class ParallelRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRowLoopLimits(); }
  void TearDown() override {
    omp_set_num_threads(saved_threads_);
    ResetRowLoopLimits();
  }

 private:
  int saved_threads_ = omp_get_max_threads();
};

TEST_F(ParallelRowsTest, BandsCoverEveryRowOnce) {
  for (const int height : {1, 7, 200, 1001}) {
    omp_set_num_threads(5);
    std::vector<int> visits(height, 0);
    ForEachRowBand(300, height, [&](int begin, int end) {
      for (int y = begin; y < end; ++y) ++visits[y];
    });
    EXPECT_EQ(visits, std::vector<int>(height, 1)) << height << " rows";
  }
}

// An in-place sweep whose every value depends on values already updated above and to the right
// (up to the reach) and on old values below: the pipeline must give the one-thread numbers
// exactly, on grids of whole and partial bands and tiles, wide and narrow.
TEST_F(ParallelRowsTest, PipelineKeepsTheOneThreadSweep) {
  struct Grid {
    int width, height, reach;
  };
  for (const Grid g : {Grid{333, 150, 2}, Grid{584, 97, 2}, Grid{257, 131, 1}, Grid{400, 62, 5},
                       Grid{130, 300, 2}}) {
    auto sweep = [&](int threads) {
      omp_set_num_threads(threads);
      ResetRowLoopLimits();
      std::vector<double> grid(static_cast<size_t>(g.width) * g.height);
      for (size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<double>(i % 97) * 0.01;
      auto at = [&](int x, int y) -> double& {
        x = std::min(std::max(x, 0), g.width - 1);
        y = std::min(std::max(y, 0), g.height - 1);
        return grid[static_cast<size_t>(y) * g.width + x];
      };
      const int r = g.reach;
      RunRowPipeline(g.width, g.height, r, 0, [&](int&, int y, int begin, int end) {
        for (int x = begin; x < end; ++x)
          at(x, y) = 0.3 * at(x, y) + 0.2 * at(x + r, y - 1) + 0.2 * at(x - r, y + 1) +
                     0.2 * at(x - 1, y) + 0.05 * at(x + r, y - 2) + 0.05 * at(x - r, y + 2) +
                     0.1 * at(x + 1, y + 2);
      });
      return grid;
    };
    const std::vector<double> one = sweep(1);
    for (const int threads : {2, 3, 8}) {
      EXPECT_EQ(sweep(threads), one)
          << g.width << " x " << g.height << ", reach " << g.reach << ", " << threads << " threads";
    }
  }
}

// Every row is visited in pieces that cover it once, left to right, the first at column 0 (the
// workers bind their row there).
TEST_F(ParallelRowsTest, PipelinePiecesCoverEachRowInOrder) {
  omp_set_num_threads(6);
  constexpr int kWidth = 301, kHeight = 203;
  std::vector<int> next(kHeight, 0);
  std::vector<int> bound(kHeight, -1);
  RunRowPipeline(kWidth, kHeight, 2, -1, [&](int& worker, int y, int begin, int end) {
    if (begin == 0) worker = y;
    EXPECT_EQ(worker, y);
    EXPECT_EQ(begin, next[y]);
    next[y] = end;
  });
  EXPECT_EQ(next, std::vector<int>(kHeight, kWidth));
}

// An exception thrown in a loop's body (here std::bad_alloc, from the band or the piece that
// holds row `row`, or from the copy of the pipeline's worker) comes out of the loop on the
// calling thread, on one thread or many, at the first row, in the middle and at the last; no
// thread is left waiting, and the next loop runs whole.
TEST_F(ParallelRowsTest, AnExceptionInALoopReachesTheCaller) {
  constexpr int kWidth = 300, kHeight = 203;
  // A worker whose copy throws once copies are counted down to zero.
  struct Worker {
    std::atomic<int>* copies_left;
    Worker(std::atomic<int>* left) : copies_left(left) {}
    Worker(const Worker& other) : copies_left(other.copies_left) {
      if (copies_left->fetch_sub(1) <= 0) throw std::bad_alloc();
    }
  };
  for (const int threads : {1, 6}) {
    for (const int row : {0, 101, kHeight - 1}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, row " + std::to_string(row));
      omp_set_num_threads(threads);
      ResetRowLoopLimits();
      EXPECT_THROW(ForEachRowBand(kWidth, kHeight,
                                  [&](int begin, int end) {
                                    if (begin <= row && row < end) throw std::bad_alloc();
                                  }),
                   std::bad_alloc);
      std::atomic<int> copies(1000);
      EXPECT_THROW(RunRowPipeline(kWidth, kHeight, 2, Worker(&copies),
                                  [&](Worker&, int y, int, int) {
                                    if (y == row) throw std::bad_alloc();
                                  }),
                   std::bad_alloc);
      copies = 0;
      EXPECT_THROW(
          RunRowPipeline(kWidth, kHeight, 2, Worker(&copies), [](Worker&, int, int, int) {}),
          std::bad_alloc);
      std::vector<int> visits(kHeight, 0);
      copies = 1000;
      RunRowPipeline(kWidth, kHeight, 2, Worker(&copies),
                     [&](Worker&, int y, int begin, int) { visits[y] += begin == 0; });
      EXPECT_EQ(visits, std::vector<int>(kHeight, 1));
    }
  }
}

TEST_F(ParallelRowsTest, LoopsThatWaitForTheirThreadsUseFewer) {
  omp_set_num_threads(8);
  constexpr int kW = 600, kH = 400;
  // `loops` loops of `wall` seconds with `threads` threads working `share` of their time.
  auto report = [](RowLoop kind, int threads, double share, int loops = 3, double wall = 0.01) {
    for (int i = 0; i < loops; ++i) ReportRowLoop(kind, threads, threads * wall * share, wall);
  };
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 8);
  EXPECT_EQ(RowLoopThreads(RowLoop::kBands, 60, 60), 1);  // too small to split
  ReportRowLoop(RowLoop::kPipeline, 8, 8 * 0.01 * 0.3, 0.01);
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 8);  // one loop decides nothing
  report(RowLoop::kPipeline, 8, 0.3);
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 4);
  EXPECT_EQ(RowLoopThreads(RowLoop::kBands, kW, kH), 8);  // measured apart
  report(RowLoop::kPipeline, 4, 0.6);                     // worth keeping
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 4);
  report(RowLoop::kPipeline, 4, 0.9, 12);  // not yet: a halving holds the count for 16 loops
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 4);
  report(RowLoop::kPipeline, 4, 0.9, 1);
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 8);
  report(RowLoop::kPipeline, 8, 0.1, 3, 0.001);  // too short to judge
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 8);
  report(RowLoop::kPipeline, 8, 0.3);
  report(RowLoop::kPipeline, 4, 0.3);
  report(RowLoop::kPipeline, 2, 0.3);  // down to one thread
  int probes = 0;
  for (int i = 0; i < 128; ++i) probes += RowLoopThreads(RowLoop::kPipeline, kW, kH) == 2;
  EXPECT_EQ(probes, 2);
  report(RowLoop::kPipeline, 2, 0.9);  // probes that work well bring the threads back
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 4);
  ResetRowLoopLimits();
  EXPECT_EQ(RowLoopThreads(RowLoop::kPipeline, kW, kH), 8);
}

}  // namespace
