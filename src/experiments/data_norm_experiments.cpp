// The data-norm experiments: data-term weights from derivative magnitudes, zero-flow matching
// costs and energy maps of the first frame pair.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>

#include "experiments/study_pipelines.h"
#include "experiments/study_stages.h"
#include "foundation/interaction.h"
#include "fusion/cost_maps.h"
#include "fusion/data_term_selection.h"
#include "fusion/flow_energies.h"

namespace {

// The smoothness weight's text in the flow names.
constexpr char kSmoothnessText[] = "12";

struct DataNorm {
  double mean_first = 0.0, mean_second = 0.0;
};

// Mean first- and second-derivative magnitudes of frames 0 and 1, printed as the datanorm line;
// the maps go to first_map and second_map (frame size).
DataNorm PrintDataNorm(const DatasetSequence& seq, ImageF& first_map, ImageF& second_map) {
  double mean_first = 0.0, mean_second = 0.0;
  first_map = ImageF(seq.width, seq.height);
  second_map = ImageF(seq.width, seq.height);
  MeasureDerivativeMagnitudes(seq.frames[0], seq.frames[1], mean_first, mean_second, first_map,
                              second_map);
  std::cout << "@@@@@@@@@@@@ datanorm @@@@@@@ " << mean_first << " @@@@@@@@@ " << mean_second
            << "\n";
  return {mean_first, mean_second};
}

// Sum over the pixels of min(map, cap), accumulated in T.
template <typename T>
T ClampedSum(const ImageF& map, T cap) {
  T sum = 0;
  for (int y = 0; y < map.Height(); ++y) {
    const float* row = map.Row(y);
    for (int x = 0; x < map.Width(); ++x) sum += std::min(static_cast<T>(row[x]), cap);
  }
  return sum;
}

struct EnergyFigures {
  double max = 0.0, mean = 0.0, half_mean_square = 0.0;
};

EnergyFigures FiguresOf(const ImageF& map) {
  EnergyFigures f;
  double sum = 0.0, sum_square = 0.0;
  for (int y = 0; y < map.Height(); ++y) {
    const float* row = map.Row(y);
    for (int x = 0; x < map.Width(); ++x) {
      const double value = row[x];
      f.max = std::max(f.max, value);
      sum += value;
      sum_square += value * value;
    }
  }
  const double n = static_cast<double>(map.Width()) * map.Height();
  f.mean = sum / n;
  f.half_mean_square = 0.5 * (sum_square / n);
  return f;
}

// Stops the study on this sequence: its reports are not written.
void StopSequence(DatasetSequence& seq, const char* why) {
  std::fprintf(stderr, "RunDataNormMeanDataStudy: sequence %s stopped: %s\n", seq.name.c_str(),
               why);
  seq.stopped = true;
}

// The first pair estimated again with per-pixel weights chosen from its own flow: the energy
// maps of the data and gradient terms are printed with their largest value, mean and half mean
// square, smoothed by a 5 x 5 box mean, and each pixel takes the term whose map is smaller
// relative to its mean (weight 1 / mean, the other term 0) with a smoothness weight of 12 times
// that; three fixed-point iterations with those weights give the flow written as
// "[base][testgt]flow.flo".
void ReestimateFirstPair(const StudyEstimators& e, DatasetSequence& seq, FlowField& flow) {
  const int w = seq.width, h = seq.height;
  double data_energy = 0.0, gradient_energy = 0.0, total_variation = 0.0;
  ImageF data_map(w, h), gradient_map(w, h);
  EvaluateFlowEnergyTerms(data_energy, gradient_energy, total_variation, seq.frames[0],
                          seq.frames[1], flow.U, flow.V, data_map, gradient_map);
  std::cout << "######" << data_energy << "###############" << gradient_energy << "\n";
  const EnergyFigures d = FiguresOf(data_map), g = FiguresOf(gradient_map);
  std::cout << "######" << d.max << "###############" << g.max << "\n";
  std::cout << "######" << d.mean << "###############" << g.mean << "\n";
  std::cout << "######" << d.half_mean_square << "###############" << g.half_mean_square << "\n";
  if (!(d.mean > 0.0) || !(g.mean > 0.0)) {
    StopSequence(seq, "a mean energy of the first pair is 0, so its weights would be infinite");
    return;
  }
  BoxMean5(data_map);
  BoxMean5(gradient_map);
  ImageF data_weight(w, h), gradient_weight(w, h), smooth_weight(w, h);
  for (int y = 0; y < h; ++y) {
    const float* md = data_map.Row(y);
    const float* mg = gradient_map.Row(y);
    float* dw = data_weight.Row(y);
    float* gw = gradient_weight.Row(y);
    float* sw = smooth_weight.Row(y);
    for (int x = 0; x < w; ++x) {
      const double choice = (mg[x] / g.mean < md[x] / d.mean) ? 0.0 : 1.0;
      dw[x] = static_cast<float>(choice / d.mean);
      gw[x] = static_cast<float>((1.0 - choice) / g.mean);
      sw[x] = static_cast<float>(12.0 * (choice / d.mean + (1.0 - choice) / g.mean));
    }
  }
  RunStudyFixedPoint(e, seq.frames[0], seq.frames[1], flow, data_weight, gradient_weight,
                     smooth_weight, 3, 0);
  seq.NoteRefusal(WriteHarnessFlow(flow.U, flow.V, seq.folder + "/[base][testgt]flow.flo"));
}

void MeanDataStudy(const StudyEstimators& e, DatasetSequence& seq) {
  const int w = seq.width, h = seq.height;
  const double n = static_cast<double>(w) * h;
  const ImageB& frame0 = seq.frames[0];
  const ImageB& frame1 = seq.frames[1];

  // The means of the maps as measured (before the box mean) bound the clamped sums.
  ImageF first_map, second_map;
  const DataNorm norm = PrintDataNorm(seq, first_map, second_map);
  BoxMean5(first_map);
  BoxMean5(second_map);
  const double first_sum = ClampedSum(first_map, 2.0 * norm.mean_first);
  const double second_sum = ClampedSum(second_map, 2.0 * norm.mean_second);
  std::cout << "@@@@@@@@@@@@ meandata @@@@@@@ " << first_sum / n << " @@@@@@@@@ " << second_sum / n
            << "\n";
  OperatorPause();

  ImageF zero(w, h), brightness(w, h), gradient(w, h), smoothness(w, h);
  ComputeCandidateCostMapsFromImages(frame0, frame1, zero, zero, brightness, gradient, smoothness,
                                     0, 0);
  float zd = ClampedSum(brightness, std::numeric_limits<float>::infinity());
  float zg = ClampedSum(gradient, std::numeric_limits<float>::infinity());
  std::cout << "$$$$$$ zdata " << zd << "$$$$$ zgrad " << zg << "\n";
  const float pixels = static_cast<float>(w * h);
  zd = zd / pixels;
  zg = zg / pixels;
  std::cout << "$$$$$$ zdata " << zd << "$$$$$ zgrad " << zg << "\n";
  OperatorPause();
  const float zmd = ClampedSum(brightness, 2.0f * zd) / pixels;
  const float zmg = ClampedSum(gradient, 2.0f * zg) / pixels;
  std::cout << "$$$$$$ zmeandata " << zmd << "$$$$$ zmeangrad " << zmg << "\n";
  if (!(zmd > 0.0f) || !(zmg > 0.0f)) {
    StopSequence(seq,
                 "a mean matching cost of the zero flow is 0, so its weight would be infinite");
    return;
  }
  const float data_weight = 1.0f / zmd, gradient_weight = 1.0f / zmg;
  const float smooth_weight = 12.0f * std::max(data_weight, gradient_weight);

  std::vector<FlowField> flows(seq.PairCount());
  for (int k = 0; k < seq.PairCount(); ++k) {
    if (!PairFramesUsable("RunDataNormMeanDataStudy", seq, k)) {
      seq.NoteRefusal();
      continue;
    }
    const ImageB& a = seq.frames[k];
    const ImageB& b = seq.frames[k + 1];
    flows[k] = {ImageF(w, h), ImageF(w, h)};
    RunStudyBaseline(e, a, b, flows[k], data_weight, gradient_weight, smooth_weight, 3, 0);
    seq.NoteRefusal(WriteHarnessFlow(
        flows[k].U, flows[k].V,
        seq.folder + "/[base][combine]flow" + kSmoothnessText + "_" + std::to_string(k) + ".flo"));
  }
  if (flows.size() == seq.gt_u.size() && flows.size() == seq.gt_v.size() && !flows.empty()) {
    ReestimateFirstPair(e, seq, flows[0]);
  }
  // The study scores nothing: the best AAE keeps its start value and the other figures are 0.
  seq.Report(0) << "Minimal AAE:" << 100.0f << "  EPE: " << 0.0f << "  wtGrad:" << 0.0f
                << "  wtSmooth" << 0.0f << "\n";
}

}  // namespace

DatasetHarness DataNormExperimentHarness(const StudyEstimators& estimators) {
  DatasetHarness harness = StudyHarness("RunDataNormExperiment", 4, {}, false);
  harness.stages = {StudyStage([estimators](const PairContext& pair, FlowField&) {
    ImageF first_map, second_map;
    PrintDataNorm(pair.seq, first_map, second_map);
    FlowField flow{ImageF(pair.seq.width, pair.seq.height),
                   ImageF(pair.seq.width, pair.seq.height)};
    RunStudyBaseline(estimators, pair.Frame1(), pair.Frame2(), flow, 1.0, 0.0, 12.0, 3, 0);
    pair.seq.NoteRefusal(WriteHarnessFlow(
        flow.U, flow.V,
        pair.seq.folder + "/[base]flow" + kSmoothnessText + "_" + std::to_string(pair.k) + ".flo"));
    return true;
  })};
  return harness;
}

DatasetHarness DataNormMeanDataStudyHarness(const StudyEstimators& estimators) {
  DatasetHarness harness = StudyHarness(
      "RunDataNormMeanDataStudy", 0,
      {"/[base][combine]_reports_error.txt", "/[base][combine]_reports_energy.txt"}, false);
  harness.stage_report = false;
  harness.prepare = [](DatasetSequence& seq) {
    const ImageB& second = seq.frames.size() > 1 ? seq.frames[1] : ImageB();
    if (second.Empty() || second.Width() != seq.frames[0].Width() ||
        second.Height() != seq.frames[0].Height()) {
      StopSequence(seq, "the study needs two frames of one size");
      return false;
    }
    return true;
  };
  harness.sequence_work = [estimators](DatasetSequence& seq) { MeanDataStudy(estimators, seq); };
  return harness;
}

bool RunDataNormExperiment(std::string image_root, std::string gt_root,
                           const StudyEstimators& estimators) {
  if (!HasStudyEstimators("RunDataNormExperiment", estimators, true, false, false, false)) {
    return false;
  }
  return RunDatasetHarness(image_root, gt_root, DataNormExperimentHarness(estimators));
}

bool RunDataNormMeanDataStudy(std::string image_root, std::string gt_root,
                              const StudyEstimators& estimators) {
  if (!HasStudyEstimators("RunDataNormMeanDataStudy", estimators, true, true, false, false)) {
    return false;
  }
  return RunDatasetHarness(image_root, gt_root, DataNormMeanDataStudyHarness(estimators));
}
