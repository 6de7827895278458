// Timings of one fusion move and of the QPBO kit alone at 640 x 480, the size of a fine pyramid
// level, on synthetic inputs: a frame pair moved by (5, -3) and a fusion-like grid energy.
//
//   move_timings
//
// Prints one line per timed step (seconds on the steady clock): the main move from a zero and
// from a noisy start, without and with the edge-aware weights; a series of eight moves without
// and with one workspace (which must end with the same flow: a mismatch makes the exit status 1);
// the kit solving the grid energy with a new solver per move and with one solver reset and
// reused. The machine's load shows in the figures: compare them within one run.

#include <chrono>
#include <cstdio>
#include <opencv2/core.hpp>

#include "fusion/fusion_move.h"
#include "fusion/fusion_test_fixtures.h"
#include "kits/qpbo/qpbo_test_energies.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

ImageF Random(int w, int h, float lo, float hi, cv::RNG& rng) {
  ImageF img(w, h);
  rng.fill(img.Mat(), cv::RNG::UNIFORM, lo, hi);
  return img;
}

// The main move from a zero and a noisy start, each without and with the edge-aware weights,
// then a series of moves without and with one workspace. False when the series' flows differ.
bool TimeFusionMoves() {
  const ShiftedPair pair(640, 480, 5, -3);
  if (!pair.ready) {
    std::fprintf(stderr, "move_timings: the channel set of the pair could not be prepared\n");
    return false;
  }
  const ImageF wc = FilledImage(pair.w, pair.h, 1.0f);
  const ImageF wg = FilledImage(pair.w, pair.h, 1.0f);
  const ImageF ws = FilledImage(pair.w, pair.h, 2.0f);
  cv::RNG rng(1);
  // The true translation offered to a zero flow, and to a rough (noisy) flow around it.
  const ImageF pu = FilledImage(pair.w, pair.h, 5.0f);
  const ImageF pv = FilledImage(pair.w, pair.h, -3.0f);
  const ImageF starts[2][2] = {
      {FilledImage(pair.w, pair.h, 0.0f), FilledImage(pair.w, pair.h, 0.0f)},
      {Random(pair.w, pair.h, 3.0f, 7.0f, rng), Random(pair.w, pair.h, -5.0f, -1.0f, rng)}};
  for (int start = 0; start < 2; ++start) {
    for (int edge_aware : {0, 1}) {
      ImageF u = starts[start][0].Clone(), v = starts[start][1].Clone();
      const auto begin = std::chrono::steady_clock::now();
      const int result = FuseFlowWithProposal(pair.frame1, pair.frame2, pair.set, u, v, pu, pv, wc,
                                              wg, ws, edge_aware, 0);
      std::printf("one move 640x480, %s start, edge_aware %d: %.3f s (result %d)\n",
                  start == 0 ? "zero" : "noisy", edge_aware, SecondsSince(begin), result);
    }
  }

  // A sweep's moves: the flow carried from move to move through proposals near the truth.
  const ImageF proposals[4][2] = {
      {Random(pair.w, pair.h, 4.0f, 6.0f, rng), Random(pair.w, pair.h, -4.0f, -2.0f, rng)},
      {pu, pv},
      {FilledImage(pair.w, pair.h, 4.5f), FilledImage(pair.w, pair.h, -3.0f)},
      {FilledImage(pair.w, pair.h, 5.0f), FilledImage(pair.w, pair.h, -2.5f)}};
  ImageF ends[2][2];
  for (int with_workspace = 0; with_workspace < 2; ++with_workspace) {
    FusionMoveWorkspace workspace;
    ImageF u = starts[1][0].Clone(), v = starts[1][1].Clone();
    const auto begin = std::chrono::steady_clock::now();
    for (int repeat = 0; repeat < 2; ++repeat) {
      for (const auto& proposal : proposals) {
        FuseFlowWithProposal(pair.frame1, pair.frame2, pair.set, u, v, proposal[0], proposal[1], wc,
                             wg, ws, 1, 0, with_workspace ? &workspace : nullptr);
      }
    }
    std::printf("eight moves %s workspace: %.3f s\n", with_workspace ? "with a" : "without a",
                SecondsSince(begin));
    ends[with_workspace][0] = u;
    ends[with_workspace][1] = v;
  }
  const bool same = cv::norm(ends[0][0].Mat(), ends[1][0].Mat(), cv::NORM_INF) == 0.0 &&
                    cv::norm(ends[0][1].Mat(), ends[1][1].Mat(), cv::NORM_INF) == 0.0;
  if (!same) std::fprintf(stderr, "move_timings: the workspace changed the series' flow\n");
  return same;
}

// The kit alone on a fusion-like energy: three solves with a new solver each, three with one
// solver reset and reused, as the fusion sweeps use it.
void TimeQpbo() {
  const GridEnergy g = FusionLikeEnergy(640, 480, 3);
  int non_submodular = 0;
  for (size_t k = 0; k < g.pi.size(); ++k) {
    const float* e = &g.e[4 * k];
    non_submodular += e[0] + e[3] > e[1] + e[2];
  }
  Qpbo reused(1, 1);
  for (int repeat = 0; repeat < 6; ++repeat) {
    const GridRun run = SolveGrid(g, repeat < 3 ? nullptr : &reused);
    int unlabelled = 0;
    for (int label : run.labels) unlabelled += label < 0;
    std::printf("QPBO 640x480, %zu terms (%d non-submodular), %s solver: %.3f s, %d unlabelled\n",
                g.pi.size(), non_submodular, repeat < 3 ? "new" : "reused", run.seconds,
                unlabelled);
  }
}

}  // namespace

int main() {
  const bool same = TimeFusionMoves();
  TimeQpbo();
  return same ? 0 : 1;
}
