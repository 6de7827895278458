#include "experiments/weight_sweeps.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <vector>

#include "experiments/evaluation_tools.h"
#include "experiments/harness_conventions.h"
#include "foundation/flow_color.h"
#include "foundation/timer.h"
#include "fusion/flow_energies.h"
#include "fusion/fusion_experiments.h"

namespace {

constexpr char kSweepKind[] = "[intensity]";

// The two sweep reports of a sequence folder, in the order the harnesses open them.
std::vector<std::string> SweepReports() {
  return {std::string("/[base]") + kSweepKind + "_reports_error.txt",
          std::string("/[base]") + kSweepKind + "_reports_energy.txt"};
}

// Estimates pair (img1, img2) into (u, v), which hold zeroed frame-sized pictures.
using PairEstimate =
    std::function<void(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v)>;

// What one weight sweep is: the rest of the harness is shared.
struct WeightSweep {
  const char* name;
  int position;          // of the sequence among the image root's names
  int number;            // the smoothness weight as it appears in names and reports
  double grad_weight;    // the fixed setting the final line and the weighted energy line show
  std::string piece;     // flow files: folder + piece + number + "_" + k + ".flo"
  bool print_time;       // "Running Time: <seconds>" after every estimate
  bool weighted_energy;  // a second energy line: gradient costs x grad_weight, TVs x number
  PairEstimate estimate;
};

struct EnergyTerms {
  double data = 0.0, gradient = 0.0, tv = 0.0;
};

EnergyTerms FlowEnergyTerms(const DatasetSequence& seq, const ImageF& u, const ImageF& v) {
  ImageF data_map(seq.width, seq.height), gradient_map(seq.width, seq.height);
  EnergyTerms terms;
  EvaluateFlowEnergyTerms(terms.data, terms.gradient, terms.tv, seq.frames[0], seq.frames[1], u, v,
                          data_map, gradient_map);
  return terms;
}

void WriteEnergyLine(std::ostream& report, int number, const EnergyTerms& flow,
                     const EnergyTerms& truth, double gradient_scale, double tv_scale) {
  report << number;
  for (const EnergyTerms* terms : {&flow, &truth}) {
    report << "\t\t" << 0.0 << "\t\t" << terms->data << "\t\t" << terms->gradient * gradient_scale
           << "\t\t" << terms->tv * tv_scale;
  }
  report << "\n";
}

// The sweep on its sequence; false when the sequence's flows were all written but could not be
// fully scored (the report then still is).
bool RunSweepOnSequence(const WeightSweep& sweep, const std::string& gt_root,
                        DatasetSequence& seq) {
  const std::string number = std::to_string(sweep.number);

  const int pairs = seq.PairCount();
  std::vector<ImageF> us(pairs), vs(pairs);
  for (int k = 0; k < pairs; ++k) {
    // An estimate of an unread or other-size frame would be a zero flow scored as a result.
    if (!PairFramesUsable(sweep.name, seq, k)) {
      seq.NoteRefusal();
      continue;
    }
    us[k].EnsureSize(seq.width, seq.height);
    vs[k].EnsureSize(seq.width, seq.height);
    const Timer timer;
    sweep.estimate(seq.frames[k], seq.frames[k + 1], us[k], vs[k]);
    if (sweep.print_time) std::cout << "Running Time: " << timer.ElapsedSeconds() << "\n";
    seq.NoteRefusal(WriteHarnessFlow(
        us[k], vs[k], seq.folder + sweep.piece + number + "_" + std::to_string(k) + ".flo"));
  }
  // A pair without its flow: a report would score a sweep that did not run, so the walk keeps
  // the reports unwritten.
  if (seq.refusals > 0) return true;

  // A sequence of one frame has nothing to score, and is done without a score.
  const std::string labels = std::string(" [base]") + kSweepKind + "[iter]" + number;
  return FinishPooledReport(
      sweep.name, gt_root, seq, us, vs, "AAE" + labels, "EPE" + labels,
      {{"  wtGrad:", static_cast<float>(sweep.grad_weight)},
       {"  wtSmooth", static_cast<float>(sweep.number)}},
      [&](const PooledScores& scores) {
        const EnergyTerms flow = FlowEnergyTerms(seq, us[0], vs[0]);
        const EnergyTerms truth = FlowEnergyTerms(seq, seq.gt_u[0], seq.gt_v[0]);
        seq.Report(0) << sweep.number << "\t\t" << scores.aae << "\t\t" << scores.epe << "\n";
        WriteEnergyLine(seq.Report(1), sweep.number, flow, truth, 1.0, 1.0);
        if (sweep.weighted_energy) {
          WriteEnergyLine(seq.Report(1), sweep.number, flow, truth, sweep.grad_weight,
                          sweep.number);
        }
      });
}

// The walk over the sweep's one sequence, with its two reports and no stage lines.
DatasetHarness SingleSequenceHarness(const char* name, int position) {
  DatasetHarness harness;
  harness.name = name;
  harness.sequence_position = position;
  harness.reports = SweepReports();
  harness.stage_report = false;
  harness.timed = false;
  return harness;
}

bool RunWeightSweep(std::string image_root, std::string gt_root, const WeightSweep& sweep) {
  DatasetHarness harness = SingleSequenceHarness(sweep.name, sweep.position);
  // The sequence's own loop names missing ground truth and still writes the reports, whose last
  // line then says that nothing was scored; such a sequence counts as not done.
  bool complete = true;
  harness.sequence_work = [&](DatasetSequence& seq) {
    complete &= RunSweepOnSequence(sweep, gt_root, seq);
  };
  const bool walked = RunDatasetHarness(std::move(image_root), gt_root, harness);
  return walked && complete;
}

}  // namespace

bool SweepTvVariantWeights(std::string image_root, std::string gt_root,
                           const AltMultigridEstimator& estimate) {
  const WeightSweep sweep{
      "SweepTvVariantWeights",
      3,
      12,
      0.0,
      "/[my_tv_ori_noani][nonlinear][intensity]flow",
      true,
      true,
      [&estimate](const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v) {
        estimate(img1, img2, u, v, 1.7f, 0.1, 0.5, 2.0, 0.1, 0.1, 0.01, 0.0f, 0, 0, 3, 0, 0);
      }};
  return RunWeightSweep(std::move(image_root), std::move(gt_root), sweep);
}

bool SweepDataTermWeights(std::string image_root, std::string gt_root,
                          const BaselineEstimator& estimate) {
  const WeightSweep sweep{
      "SweepDataTermWeights",
      8,
      15,
      0.0,
      std::string("/[base]") + kSweepKind + "flow",
      false,
      false,
      [&estimate](const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v) {
        estimate(img1, img2, u, v, 1.7f, 1.0, 0.0, 15.0, 0.1, 0.1, 0.01, 0.0f, 0, 0, 1, 0, -1, 0);
      }};
  return RunWeightSweep(std::move(image_root), std::move(gt_root), sweep);
}

bool RunDisparityFusionTest(std::string image_root, std::string gt_root) {
  DatasetHarness harness = SingleSequenceHarness("RunDisparityFusionTest", 2);
  harness.prepare = [](DatasetSequence& seq) {
    if (seq.frames.size() >= 2) return true;
    std::fprintf(stderr, "RunDisparityFusionTest: sequence %s skipped: it has a single frame\n",
                 seq.name.c_str());
    return false;
  };
  harness.sequence_work = [](DatasetSequence& seq) {
    ImageF u(seq.width, seq.height), v(seq.width, seq.height);
    // Proposals u = -16, -15, ..., -1 (step 1), v = 0; colour 1.0, gradient 0.0, smoothness
    // 5.0; isotropic, not refined, not fused into the zero flow.
    if (!FuseConstantProposalsLine(seq.frames[0], seq.frames[1], u, v, -16, -1, 1.0, 1.0, 0.0, 5.0,
                                   0, 1, 0)) {
      seq.NoteRefusal();
      return;
    }
    seq.NoteRefusal(SaveMapAsPgm(u, v, seq.folder + "/[fuse]disp" + std::to_string(5), 0, -16, 0));
  };
  return RunDatasetHarness(std::move(image_root), std::move(gt_root), harness);
}
