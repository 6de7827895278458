#include "experiments/lab_commands.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <utility>

#include "estimator/plain_estimators.h"
#include "estimator/stored_candidate_estimators.h"
#include "experiments/batch_folder_tools.h"
#include "experiments/evaluation_tools.h"
#include "experiments/extended_estimator_run.h"
#include "experiments/lab_help.h"
#include "experiments/study_pipelines.h"
#include "experiments/weight_sweeps.h"
#include "experiments/wrapper_file_forms.h"
#include "foundation/parallel_rows.h"
#include "foundation/program_io.h"
#include "multigrid_alt/alt_estimator.h"

namespace {

bool ParseArgument(const std::string& text, std::string* value) {
  *value = text;
  return true;
}

// Strict decimal integer: the whole text, in the int range; no blanks, no '+'.
bool ParseArgument(const std::string& text, int* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && stop == end;
}

// Strict finite real, fixed or exponent notation: the whole text; no blanks, no '+'.
template <typename Real, typename = std::enable_if_t<std::is_floating_point_v<Real>>>
bool ParseArgument(const std::string& text, Real* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && stop == end && std::isfinite(*value);
}

// What a refused argument must be.
template <typename T>
const char* Expected(const T*) {
  return std::is_integral_v<T> ? "an integer" : "a number";
}

// One argument of a table row: its name and, for a number, the inclusive range it must lie in.
struct LabArg {
  LabArg(const char* arg_name) : name(arg_name) {}  // NOLINT: a plain name converts implicitly
  LabArg(const char* arg_name, double low, double high)
      : name(arg_name), ranged(true), lo(low), hi(high) {}

  std::string name;
  bool ranged = false;
  double lo = 0.0, hi = 0.0;

  template <typename T>
  bool Admits(const T& value) const {
    if constexpr (std::is_arithmetic_v<T>) {
      if (ranged) return value >= lo && value <= hi;
    }
    return true;
  }
  std::string RangeText() const {
    std::ostringstream text;
    text << std::setprecision(10) << "from " << lo << " to " << hi;
    return text.str();
  }
};

// The ranges of the numbers the lab reads, as the front-ends bound theirs. Weights and robustness
// epsilons: far below the values whose products leave the float range (an estimate with a
// smoothness weight of 3e38 is NaN everywhere). Warping iterations per level: 100 already take
// minutes on small frames. Pyramid ratio: 1 or less never shrinks a level (no pyramid ends), and
// just above 1 the levels multiply (1.0001 would build thousands of nearly full-size levels), so
// from 1.1; above 10 the pyramid has a single level whatever the frames.
constexpr double kMaxWeight = 1e6;
constexpr int kMaxPasses = 100;
constexpr double kMinRatio = 1.1;
constexpr double kMaxRatio = 10.0;
LabArg Weight(const char* name) { return {name, 0.0, kMaxWeight}; }
LabArg Epsilon(const char* name) { return {name, 0.0, kMaxWeight}; }
LabArg Passes() { return {"pass", 1, kMaxPasses}; }
LabArg Ratio() { return {"ratio", kMinRatio, kMaxRatio}; }

// What a harness's result means for the lab.
LabOutcome OutcomeOf(bool done) { return done ? LabOutcome::kDone : LabOutcome::kRefused; }

// Converts the texts into the harness's first parameters, gives the bound values (the estimators
// a harness runs) to the parameters after them, and calls it.
template <typename... Params, typename... Bound, std::size_t... I, std::size_t... B>
LabOutcome ConvertAndCall(const std::string& name, bool (*harness)(Params...),
                          const std::tuple<Bound...>& bound, const std::vector<LabArg>& specs,
                          const std::vector<std::string>& args, std::ostream& err,
                          std::index_sequence<I...>, std::index_sequence<B...>) {
  std::tuple<std::decay_t<Params>...> values;
  bool converted = true;
  const auto convert = [&](const std::string& text, auto* value, const LabArg& spec) {
    if (!converted) return;
    if (!ParseArgument(text, value)) {
      err << "stravelle-lab: " << name << ": " << spec.name << " must be " << Expected(value)
          << ", not '" << text << "'\n";
      converted = false;
    } else if (!spec.Admits(*value)) {
      err << "stravelle-lab: " << name << ": " << spec.name << " must be " << spec.RangeText()
          << ", not '" << text << "'\n";
      converted = false;
    }
  };
  (convert(args[I], &std::get<I>(values), specs[I]), ...);
  ((std::get<sizeof...(I) + B>(values) = std::get<B>(bound)), ...);
  if (!converted) return LabOutcome::kNotConverted;
  return OutcomeOf(std::apply(harness, values));
}

// A table row for a harness taking texts and numbers, then the bound values (none for most).
template <typename... Params, typename... Bound>
LabCommand Bind(std::string name, std::vector<LabArg> specs, bool (*harness)(Params...),
                Bound... bound) {
  static_assert(sizeof...(Bound) <= sizeof...(Params), "more bound values than parameters");
  constexpr std::size_t kTexts = sizeof...(Params) - sizeof...(Bound);
  LabCommand command{name, {}, nullptr};
  for (const LabArg& spec : specs) command.arg_names.push_back(spec.name);
  if (specs.size() != kTexts) {
    // A table row that names its arguments wrongly refuses every run instead of misreading them.
    command.run = [name](const std::vector<std::string>&, std::ostream& err) {
      err << "stravelle-lab: " << name << ": the table row names the wrong number of arguments\n";
      return LabOutcome::kNotConverted;
    };
    return command;
  }
  command.run = [name, specs, harness, bound = std::make_tuple(bound...)](
                    const std::vector<std::string>& args, std::ostream& err) {
    return ConvertAndCall(name, harness, bound, specs, args, err,
                          std::make_index_sequence<kTexts>(), std::index_sequence_for<Bound...>());
  };
  return command;
}

void PrintList(std::ostream& out) {
  out << "usage: stravelle-lab NAME ARG...\n\nharnesses:\n";
  for (const LabCommand& command : LabCommands()) {
    out << "  " << command.name;
    for (const std::string& arg : command.arg_names) out << " " << arg;
    out << "\n";
  }
}

// The estimators the study pipelines run.
StudyEstimators LabStudyEstimators() {
  StudyEstimators e;
  e.baseline = EstimateFlowBaseline;
  e.fixed_point = EstimateFlowFixedPoint;
  e.stored_candidates = EstimateFlowWithStoredCandidates;
  e.stored_candidates_traced = EstimateFlowWithStoredCandidatesTraced;
  return e;
}

// A row for a study pipeline: image root and ground-truth root, run with the lab's estimators.
LabCommand BindStudy(std::string name,
                     bool (*pipeline)(std::string, std::string, const StudyEstimators&)) {
  LabCommand command{std::move(name), {"image_root", "gt_root"}, nullptr};
  command.run = [pipeline](const std::vector<std::string>& args, std::ostream&) {
    return OutcomeOf(pipeline(args[0], args[1], LabStudyEstimators()));
  };
  return command;
}

}  // namespace

const std::vector<LabCommand>& LabCommands() {
  static const std::vector<LabCommand> commands = {
      Bind("CompareFlowFiles", {"est_flow", "gt_flow"}, CompareFlowFiles),
      Bind("HalveGroundTruthFlows", {"gt_root"}, HalveGroundTruthFlows),
      Bind("ScoreExternalFlows", {"image_root", "gt_root", "external_flow"}, ScoreExternalFlows),
      Bind("ListDatasetPairs", {"image_root", "gt_root"}, ListDatasetPairs),
      Bind("BatchWriteFlowPairs", {"folder", "extension"}, BatchWriteFlowPairs),
      Bind("BatchOcclusionMaps", {"folder", "extension"}, BatchOcclusionMaps),
      Bind("BatchWriteFolderFlows", {"folder", "extension"}, BatchWriteFolderFlows),
      Bind("RestoreBackupFlows", {"folder", "extension"}, RestoreBackupFlows),
      Bind("BatchWarpFolder", {"folder", "image_name", "direction"}, BatchWarpFolder),
      Bind("RunDisparityFusionTest", {"image_root", "gt_root"}, RunDisparityFusionTest),
      Bind("ForwardProjectFlowLists", {"frame_folder", "flow_folder", "out_prefix", "first", "end"},
           ForwardProjectFlowListsFiles),
      Bind("ForwardWarpFlowLists", {"flow_folder", "out_prefix", "first", "end"},
           ForwardWarpFlowListsFiles),
      Bind("SweepTvVariantWeights", {"image_root", "gt_root"}, SweepTvVariantWeights,
           AltMultigridEstimator(EstimateFlowAltMultigrid)),
      Bind("RunMethod1Pipeline", {"image_root", "gt_root"}, RunMethod1Pipeline),
      Bind("RunMethod2OcclusionPipeline", {"image_root", "gt_root"}, RunMethod2OcclusionPipeline),
      Bind("RunContinuousDiscretePipeline", {"image_root", "gt_root"},
           RunContinuousDiscretePipeline),
      Bind("RunExtendedEstimatorOnDataset", {"image_root", "gt_root"},
           RunExtendedEstimatorOnDataset, FixedPointFusionEstimator(EstimateFlowFixedPointFusion)),
      Bind("BatchEstimateFolder", {"folder", "extension"}, BatchEstimateFolder,
           BaselineEstimator(EstimateFlowBaseline)),
      Bind("BatchEstimateFolderOpt", {"folder", "extension"}, BatchEstimateFolderOpt,
           BaselineEstimator(EstimateFlowBaseline)),
      Bind("EstimateAtSize",
           {"frame1", "frame2", "out_flow", "out_width", "out_height", "scale", Ratio(),
            Weight("wt_color"), Weight("wt_grad"), Weight("wt_smooth"), Epsilon("eps_data"),
            Epsilon("eps_grad"), Epsilon("eps_smooth"), "passed_on", "ani", "ignored", Passes()},
           EstimateAtSizeFiles, BaselineEstimator(EstimateFlowBaseline)),
      Bind("EstimateUpscaled",
           {"frame1", "frame2", "out_flow", "scale", Ratio(), Weight("wt_color"), Weight("wt_grad"),
            Weight("wt_smooth"), Epsilon("eps_data"), Epsilon("eps_grad"), Epsilon("eps_smooth"),
            "passed_on", "ani", "ignored", Passes()},
           EstimateUpscaledFiles, BaselineEstimator(EstimateFlowBaseline)),
      Bind("EstimateWithDataTermSelection", {"frame1", "frame2", "out_flow"},
           EstimateWithDataTermSelectionFiles, BaselineEstimator(EstimateFlowBaseline),
           FixedPointEstimator(EstimateFlowFixedPoint)),
      Bind("RepeatRefineAndScore",
           {"frame1", "frame2", "start_flow", "end_flow", "unused1", "unused2", "gt_flow"},
           RepeatRefineAndScoreFiles, FixedPointEstimator(EstimateFlowFixedPoint)),
      Bind("SweepDataTermWeights", {"image_root", "gt_root"}, SweepDataTermWeights,
           BaselineEstimator(EstimateFlowBaseline)),
      BindStudy("RunCombinationPipeline", RunCombinationPipeline),
      BindStudy("RunMethod2Pipeline", RunMethod2Pipeline),
      BindStudy("RunAllStagesPipeline", RunAllStagesPipeline),
      BindStudy("RunSparseMatchPipeline", RunSparseMatchPipeline),
      BindStudy("RunBackgroundStudyPipeline", RunBackgroundStudyPipeline),
      BindStudy("RunDataNormExperiment", RunDataNormExperiment),
      BindStudy("RunDataNormMeanDataStudy", RunDataNormMeanDataStudy),
  };
  return commands;
}

int RunLab(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  KeepCoresForRowLoops();
  IgnoreFileSizeLimitSignal();
  if (HandleLabHelp(argc, argv, PrintList, out)) return 0;
  if (argc < 2) {
    PrintList(out);
    return 0;
  }
  const std::string name = argv[1];
  for (const LabCommand& command : LabCommands()) {
    if (command.name != name) continue;
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (args.size() != command.arg_names.size()) {
      err << "stravelle-lab: " << name << " takes " << command.arg_names.size() << " arguments:";
      for (const std::string& arg : command.arg_names) err << " " << arg;
      err << "\n";
      return 2;
    }
    // An allocation failure inside a harness ends the run with a message, not an abort.
    LabOutcome outcome = LabOutcome::kRefused;
    if (!RunCatchingAllocationFailures([&] { outcome = command.run(args, err); }, "running " + name,
                                       "stravelle-lab")) {
      return 1;
    }
    switch (outcome) {
      case LabOutcome::kDone:
        return 0;
      case LabOutcome::kRefused:
        return 1;
      case LabOutcome::kNotConverted:
        break;
    }
    return 2;
  }
  err << "stravelle-lab: unknown harness '" << name << "' (run without arguments for the list)\n";
  return 2;
}
