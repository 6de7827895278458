/*
 * Implements the common sweep driver and the main-path driver built on it. RunFusionSweeps checks
 * the lists, optionally seeds, draws the whole visiting order at once, picks the start flow and
 * keeps a deep copy of it. It then runs sweeps of fusion moves until a sweep changes nothing or
 * the limit is reached, telling the workspace before each move which proposal follows.
 * FuseCandidateFlows only binds FuseFlowWithProposal into the move.
 */
#include "fusion/fusion_sweeps.h"

#include <ctime>
#include <iostream>
#include <limits>
#include <utility>

#include "foundation/random.h"
#include "fusion/cost_maps.h"
#include "fusion/fusion_move.h"

// The end slots of each range are half as likely as the inner ones (the + 0.5), and every draw is
// in 0 .. 32767 so idx <= k.
std::vector<int> DrawFusionOrder(int n) {
  std::vector<int> slots(n);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) slots[i] = i;
  for (int j = 0; j < n; ++j) {
    const int k = n - 1 - j;
    const int r = Rand15();
    // For n = 3 and j = 0 (k = 2): r = 0 gives 0, r = 16384 gives 1.50003 → 1, and r = 32767 gives
    // 2.5 → 2. When k = 0 the draw is still made, which keeps the count at exactly n.
    const int idx = static_cast<int>(r / static_cast<double>(kRand15Max) * k + 0.5);
    // After the swap, slots 0 .. k - 1 hold the indices not yet placed and slot k is never drawn
    // again, so each index lands in `order` exactly once.
    std::swap(slots[k], slots[idx]);
    order[j] = slots[k];
  }
  return order;
}

void RunFusionSweeps(const char* caller, const std::vector<ImageF>& us,
                     const std::vector<ImageF>& vs, ImageF& u, ImageF& v, int keep_current,
                     int max_sweeps, bool seed_from_clock, bool end_line, const FusionMoveFn& move,
                     const FlowEnergyFn* energy, FusionMoveWorkspace* workspace) {
  if (us.size() != vs.size()) {
    std::cerr << caller << ": the u and v candidate lists differ in length (" << us.size()
              << " and " << vs.size() << "); nothing fused" << std::endl;
    return;
  }
  // Both checks return before any seeding or draw, so the process-wide sequence and the flow stay
  // untouched.
  if (us.empty() && keep_current == 0) {
    std::cerr << caller
              << ": no candidate to start from (empty lists with keepCurrent 0); nothing fused"
              << std::endl;
    return;
  }
  const int n = static_cast<int>(us.size());

  if (seed_from_clock) SRand15(static_cast<uint32_t>(std::time(nullptr)));
  const std::vector<int> order = DrawFusionOrder(n);

  if (keep_current == 0) {
    u = us[order[0]].Clone();
    v = vs[order[0]].Clone();
  }
  // Deep copies, so the in-place moves on u and v never alter them. They are offered again at the
  // start of every later sweep.
  const ImageF kept_u = u.Clone();
  const ImageF kept_v = v.Clone();

  double previous = 0.0;
  // The start flow's energy, so the first candidate's mark compares against it.
  if (energy != nullptr) previous = (*energy)();

  // Tells the workspace which proposal follows the move about to run: the next candidate, or at
  // the end of a sweep the kept copy that opens the next sweep (should there be one).
  const int first = keep_current != 0 ? 0 : 1;
  auto announce = [&](int s, int next) {
    if (workspace == nullptr) return;
    if (next < n) {
      workspace->AnnounceProposal(us[order[next]], vs[order[next]]);
    } else if (s + 1 < max_sweeps) {
      workspace->AnnounceProposal(kept_u, kept_v);
    } else {
      // Empty pictures tell the workspace that no proposal follows the last move of the final
      // allowed sweep.
      workspace->AnnounceProposal(ImageF(), ImageF());
    }
  };

  // Starting at 1 lets sweep 0 run whenever max_sweeps > 0; with max_sweeps <= 0 no move runs.
  int changed = 1;
  for (int s = 0; s < max_sweeps && changed != 0; ++s) {
    changed = 0;
    if (s > 0) {
      announce(s, first);
      // Assigned rather than added: the kept copy's result opens this sweep's count after the
      // reset.
      changed = move(kept_u, kept_v);
    }
    for (int j = first; j < n; ++j) {
      announce(s, j + 1);
      changed += move(us[order[j]], vs[order[j]]);
      if (energy != nullptr) {
        const double current = (*energy)();
        std::cout << (current <= previous ? "*" : "-");
        previous = current;
      }
    }
  }
  if (end_line) std::cout << std::endl;
}

void FuseCandidateFlows(const ImageB& frame1, const ImageB& frame2, const DerivativeSet& set,
                        const ImageF& wc, const ImageF& wg, const ImageF& ws,
                        const std::vector<ImageF>& us, const std::vector<ImageF>& vs, ImageF& u,
                        ImageF& v, int edge_aware, int /*unused*/, int keep_current, int max_sweeps,
                        int out_of_frame) {
  // One workspace for the call, announced to by RunFusionSweeps before every move.
  FusionMoveWorkspace workspace;
  const FusionMoveFn move = [&](const ImageF& pu, const ImageF& pv) {
    return FuseFlowWithProposal(frame1, frame2, set, u, v, pu, pv, wc, wg, ws, edge_aware,
                                out_of_frame, &workspace);
  };
  RunFusionSweeps("FuseCandidateFlows", us, vs, u, v, keep_current, max_sweeps, false, false, move,
                  nullptr, &workspace);
}
