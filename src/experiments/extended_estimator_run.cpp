#include "experiments/extended_estimator_run.h"

#include <cmath>

#include "experiments/harness_conventions.h"
#include "variational/warping_iterations.h"

bool RunExtendedEstimatorOnDataset(std::string image_root, std::string gt_root,
                                   const FixedPointFusionEstimator& estimate) {
  DatasetHarness harness;
  harness.name = "RunExtendedEstimatorOnDataset";
  harness.reports = {"[reports_discrete]reports_error.txt"};
  const HarnessStage stage{
      [&estimate](const PairContext& pair, FlowField& flow) {
        const int w = pair.seq.width, h = pair.seq.height;
        // The gradient weight is 0.5 over the single-precision square root of 2, divided in
        // double and stored as float.
        const float root2 = std::sqrt(2.0f);
        const ImageF brightness = FilledImage(w, h, 0.5f);
        const ImageF gradient = FilledImage(w, h, static_cast<float>(0.5 / root2));
        const ImageF smoothness = FilledImage(w, h, 12.0f);
        const ImageF fusion = FilledImage(w, h, 2.0f);
        flow = {ImageF(w, h), ImageF(w, h)};
        // Three refinement steps around each level's fusion; the incoming zero flow is not a
        // candidate, and the zero window bounds select the estimator's default window.
        estimate(pair.Frame1(), pair.Frame2(), flow.U, flow.V, 1.7f, brightness, gradient,
                 smoothness, fusion, 0.1, 0.1, 0.01, 0.0f, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0);
        // A refusing estimator leaves the flow empty (after its message).
        if (flow.U.Empty() || flow.V.Empty()) return false;
        for (int pass = 0; pass < 3; ++pass) {
          if (!RefineLevelFixedPoint(pair.Frame1(), pair.Frame2(), flow.U, flow.V, brightness,
                                     gradient, smoothness, 0.1, 0.1, 0.01, 0, 1, 0, 1, 0, 0)) {
            return false;
          }
        }
        pair.seq.NoteRefusal(WriteWarpedFrame(pair.seq, pair.k, flow.U, flow.V));
        return true;
      },
      StagePiece("Zenthar_Simple"), "", StageScore::kNone};
  harness.stages = {stage};
  return RunDatasetHarness(std::move(image_root), std::move(gt_root), harness);
}
