// Fusion sweep drivers: fuse a whole list of candidate flows into the current flow of a level.
//
// Candidates come as the two lists of a CandidateFlowList (translation_candidates.h), passed
// separately: candidate i is (us[i], vs[i]), one-channel float pictures of the flow's size. The
// drivers read the lists by index and never change them.
//
// Every driver runs the same steps:
//   1. (seeded drivers only) SRand15(calendar time in seconds).
//   2. Order: slots[i] = i; for j = 0 .. n - 1 with k = n - 1 - j:
//        idx = (int)(Rand15() / 32767.0 * k + 0.5);  swap(slots[k], slots[idx]);
//        order[j] = slots[k].
//      All n draws are made before any fusion. The unseeded drivers continue the process-wide
//      15-bit sequence, so a run of the program repeats its orders.
//   3. keep_current == 0: u and v are re-pointed to deep copies of candidate order[0] (other
//      sharers of the old pictures keep them); otherwise the flow stays.
//   4. Deep copies (Su, Sv) of the flow as it now is are kept for the whole call.
//   5. Sweeps s = 0, 1, ... while s < max_sweeps and the previous sweep changed something:
//      from s = 1 on, the kept copy is offered first; then candidates order[j] for
//      j = (keep_current ? 0 : 1) .. n - 1. The changed count is the sum of the moves' results.
//      With the trace on, after every candidate fusion (not the kept copy's) the energy E of the
//      current flow is compared with the previous one: "*" when E <= previous, else "-" (NaN),
//      printed without a line end.
//   6. (seeded drivers only) a line end on standard output, trace or not.
//
// The four named drivers (FuseCandidateFlows here, the three the program does not run in
// fusion_sweep_variants.h) give their moves one FusionMoveWorkspace (fusion_move.h) for the whole
// call, so that the solver's memory and the current flow's cost maps serve every move.
//
// Rejected with a message on standard error, before any draw and with the flow untouched: lists
// of unequal lengths, and empty lists with keep_current == 0 (nothing to start from).
// Empty lists with keep_current != 0 fuse nothing and leave the flow as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/image.h"
#include "variational/level_records.h"

class FusionMoveWorkspace;

// One fusion move of a driver: fuses the proposal (pu, pv) into the driver's current flow in
// place and returns 1 when any pixel took the proposal, else 0.
using FusionMoveFn = std::function<int(const ImageF& pu, const ImageF& pv)>;
// Energy of the driver's current flow, for the trace.
using FlowEnergyFn = std::function<double()>;

// Step 2 on its own: n draws from the process-wide 15-bit generator (no seeding) give a random
// order of 0 .. n - 1 (n >= 0).
std::vector<int> DrawFusionOrder(int n);

// The common driver. The move and the energy must act on the same handles u and v (capture them
// by reference): step 3 re-points them. `energy` null turns the trace off. seed_from_clock selects
// step 1, end_line step 6. `caller` prefixes the rejection messages. `workspace`, when the moves
// share one, is told before every move which proposal comes next (a hint that changes no result;
// see FusionMoveWorkspace::AnnounceProposal).
void RunFusionSweeps(const char* caller, const std::vector<ImageF>& us,
                     const std::vector<ImageF>& vs, ImageF& u, ImageF& v, int keep_current,
                     int max_sweeps, bool seed_from_clock, bool end_line, const FusionMoveFn& move,
                     const FlowEnergyFn* energy, FusionMoveWorkspace* workspace = nullptr);

// Main-path driver: moves by FuseFlowWithProposal(frame1, frame2, set, u, v, pu, pv, wc, wg, ws,
// edge_aware, out_of_frame); unseeded, no trace, nothing printed. `unused` is not read.
void FuseCandidateFlows(const ImageB& frame1, const ImageB& frame2, const DerivativeSet& set,
                        const ImageF& wc, const ImageF& wg, const ImageF& ws,
                        const std::vector<ImageF>& us, const std::vector<ImageF>& vs, ImageF& u,
                        ImageF& v, int edge_aware, int unused, int keep_current, int max_sweeps,
                        int out_of_frame);

// The drivers beside the main-path one, still reached through this header by their callers.
#include "fusion/fusion_sweep_variants.h"  // IWYU pragma: export
