#include "experiments/lab_commands.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <optional>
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
#include "foundation/flow_outputs.h"
#include "foundation/memory_budget.h"
#include "multigrid_alt/alt_estimator.h"

namespace {

// How a number argument's text was read.
enum class Parsed {
  kNumber,      // a number of the argument's type
  kNotNumber,   // not a number of that kind at all
  kOutOfRange,  // a number, beyond what the argument's type holds
};

Parsed ParseArgument(const std::string& text, std::string* value) {
  *value = text;
  return Parsed::kNumber;
}

// Strict decimal integer: the whole text; no blanks, no '+'.
Parsed ParseArgument(const std::string& text, int* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  if (text.empty() || stop != end) return Parsed::kNotNumber;
  return error == std::errc() ? Parsed::kNumber : Parsed::kOutOfRange;
}

// Strict real, fixed or exponent notation: the whole text; no blanks, no '+'. A number too large
// for the type is out of range; one too small for it rounds to zero or a subnormal value, as the
// compiler rounds a literal.
template <typename Real, typename = std::enable_if_t<std::is_floating_point_v<Real>>>
Parsed ParseArgument(const std::string& text, Real* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  if (text.empty() || stop != end) return Parsed::kNotNumber;
  if (error == std::errc()) return std::isfinite(*value) ? Parsed::kNumber : Parsed::kNotNumber;
  // Out of range: the text has a number's form; its size decides between overflow and underflow.
  const long double wide = std::strtold(text.c_str(), nullptr);
  if (std::fabs(wide) > static_cast<long double>(std::numeric_limits<Real>::max())) {
    return Parsed::kOutOfRange;
  }
  *value = static_cast<Real>(wide);
  return Parsed::kNumber;
}

// What a refused argument must be.
template <typename T>
const char* Expected(const T*) {
  return std::is_integral_v<T> ? "an integer" : "a number";
}

std::string FormatBound(double bound) {
  std::ostringstream text;
  text << std::setprecision(10) << bound;
  return text.str();
}

// One argument of a table row: its name and, for a number, the values it admits beyond its
// type's own range: a lower bound (included, or excluded where `above`), an upper bound
// (included), or both.
struct LabArg {
  LabArg(const char* arg_name) : name(arg_name) {}  // NOLINT: a plain name converts implicitly

  std::string name;
  std::optional<double> lo, hi;
  bool above = false;        // lo itself excluded
  bool flow_output = false;  // a flow file to write: its name must give a picture name

  // A flow file the harness writes with its colour picture (FlowPictureProblem).
  LabArg& FlowOutput() {
    flow_output = true;
    return *this;
  }

  LabArg& AtLeast(double bound) {
    lo = bound;
    return *this;
  }
  LabArg& Above(double bound) {
    lo = bound;
    above = true;
    return *this;
  }
  LabArg& AtMost(double bound) {
    hi = bound;
    return *this;
  }

  // The bounds are compared in the argument's own type, so that a float argument admits the
  // float nearest to its bound (1.01f lies just below 1.01).
  template <typename T>
  bool Admits(const T& value) const {
    if constexpr (std::is_arithmetic_v<T>) {
      if (lo && (above ? !(value > static_cast<T>(*lo)) : !(value >= static_cast<T>(*lo)))) {
        return false;
      }
      if (hi && !(value <= static_cast<T>(*hi))) return false;
    }
    return true;
  }

  // The values admitted, e.g. "at most 100", "above 0 and at most 65535"; with `whole` both
  // ends, the type's own limits where the argument sets none (for a number beyond them).
  template <typename T>
  std::string RangeText(bool whole) const {
    if constexpr (!std::is_arithmetic_v<T>) {
      return "";
    } else {
      const std::string low = FormatBound(lo.value_or(std::numeric_limits<T>::lowest()));
      const std::string high = FormatBound(hi.value_or(std::numeric_limits<T>::max()));
      if (above) return "above " + low + " and at most " + high;
      if (whole || (lo && hi)) return "from " + low + " to " + high;
      if (lo) return "at least " + low;
      if (hi) return "at most " + high;
      return "";
    }
  }

  // What the argument takes, for the help: "text", "an integer", "a number, at least 1.01".
  template <typename T>
  std::string Accepts() const {
    if constexpr (!std::is_arithmetic_v<T>) {
      return "text";
    } else {
      const std::string range = RangeText<T>(false);
      return std::string(Expected(static_cast<const T*>(nullptr))) +
             (range.empty() ? "" : ", " + range);
    }
  }
};

// The ranges of the numbers the lab reads. A value the estimators define is admitted and behaves
// as they define it; only values that would make a run exhaust the memory or run away are not.
//  - Weights and robustness epsilons: every finite value. A data weight of 0.01 or less turns its
//    term off; values whose products leave the float range give a flow that is not finite, which
//    is refused when written (nothing crashes or hangs).
//  - Warping iterations per level: 0 or less runs none (the flow stays zero); 100 already take
//    minutes on small frames.
//  - Pyramid ratio: 1 or less never shrinks a level (no pyramid ends). Just above 1 the levels
//    multiply: at 1.01 they hold about 50 times the frame's pixels (584 x 388, one iteration:
//    191 levels, 48 s and 264 MB against 6 levels, 1.7 s and 135 MB at 1.7); closer to 1 they
//    outgrow the memory an estimate of the frame is allowed (1.001: 373 levels, 180 s and 600 MB
//    at that size, growing with the cube of the side). A larger ratio gives fewer levels, down to
//    one.
constexpr double kMaxPasses = 100;
constexpr double kMinRatio = 1.01;
LabArg Passes() { return LabArg("pass").AtMost(kMaxPasses); }
LabArg OutFlow() { return LabArg("out_flow").FlowOutput(); }
LabArg Ratio() { return LabArg("ratio").AtLeast(kMinRatio); }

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
    using T = std::remove_pointer_t<decltype(value)>;
    if (!converted) return;
    if (spec.flow_output) {
      const std::string problem = FlowPictureProblem(text);
      if (!problem.empty()) {
        err << "stravelle-lab: " << name << ": " << spec.name << " '" << text << "' " << problem
            << "\n";
        converted = false;
        return;
      }
    }
    const Parsed parsed = ParseArgument(text, value);
    if (parsed == Parsed::kNotNumber) {
      err << "stravelle-lab: " << name << ": " << spec.name << " must be " << Expected(value)
          << ", not '" << text << "'\n";
      converted = false;
    } else if (parsed == Parsed::kOutOfRange || !spec.Admits(*value)) {
      err << "stravelle-lab: " << name << ": " << spec.name << " must be "
          << spec.RangeText<T>(parsed == Parsed::kOutOfRange) << ", not '" << text << "'\n";
      converted = false;
    }
  };
  (convert(args[I], &std::get<I>(values), specs[I]), ...);
  ((std::get<sizeof...(I) + B>(values) = std::get<B>(bound)), ...);
  if (!converted) return LabOutcome::kNotConverted;
  return OutcomeOf(std::apply(harness, values));
}

// What each of the first parameters takes, in the words of the help.
template <typename... Params, std::size_t... I>
std::vector<std::string> AcceptsTexts(const std::vector<LabArg>& specs, std::index_sequence<I...>) {
  using Types = std::tuple<Params...>;
  return {specs[I].template Accepts<std::tuple_element_t<I, Types>>()...};
}

// A table row for a harness taking texts and numbers, then the bound values (none for most).
template <typename... Params, typename... Bound>
LabCommand Bind(std::string name, std::vector<LabArg> specs, bool (*harness)(Params...),
                Bound... bound) {
  static_assert(sizeof...(Bound) <= sizeof...(Params), "more bound values than parameters");
  constexpr std::size_t kTexts = sizeof...(Params) - sizeof...(Bound);
  LabCommand command{name, {}, {}, nullptr};
  for (const LabArg& spec : specs) command.arg_names.push_back(spec.name);
  if (specs.size() != kTexts) {
    // A table row that names its arguments wrongly refuses every run instead of misreading them.
    command.arg_accepts.assign(specs.size(), "");
    command.run = [name](const std::vector<std::string>&, std::ostream& err) {
      err << "stravelle-lab: " << name << ": the table row names the wrong number of arguments\n";
      return LabOutcome::kNotConverted;
    };
    return command;
  }
  command.arg_accepts =
      AcceptsTexts<std::decay_t<Params>...>(specs, std::make_index_sequence<kTexts>());
  command.run = [name, specs, harness, bound = std::make_tuple(bound...)](
                    const std::vector<std::string>& args, std::ostream& err) {
    return ConvertAndCall(name, harness, bound, specs, args, err,
                          std::make_index_sequence<kTexts>(), std::index_sequence_for<Bound...>());
  };
  return command;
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
  LabCommand command{std::move(name), {"image_root", "gt_root"}, {"text", "text"}, nullptr};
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
           {"frame1", "frame2", OutFlow(), LabArg("out_width").AtLeast(1),
            LabArg("out_height").AtLeast(1), "scale", Ratio(), "wt_color", "wt_grad", "wt_smooth",
            "eps_data", "eps_grad", "eps_smooth", "passed_on", "ani", "ignored", Passes()},
           EstimateAtSizeFiles, BaselineEstimator(EstimateFlowBaseline)),
      // A scale of 0 or less enlarges no frame, and above 65535 every frame beyond the 65535
      // pixels a side the enlargement may have.
      Bind("EstimateUpscaled",
           {"frame1", "frame2", OutFlow(), LabArg("scale").Above(0).AtMost(65535), Ratio(),
            "wt_color", "wt_grad", "wt_smooth", "eps_data", "eps_grad", "eps_smooth", "passed_on",
            "ani", "ignored", Passes()},
           EstimateUpscaledFiles, BaselineEstimator(EstimateFlowBaseline)),
      Bind("EstimateWithDataTermSelection", {"frame1", "frame2", OutFlow()},
           EstimateWithDataTermSelectionFiles, BaselineEstimator(EstimateFlowBaseline),
           FixedPointEstimator(EstimateFlowFixedPoint)),
      Bind("RepeatRefineAndScore",
           {"frame1", "frame2", "start_flow", LabArg("end_flow").FlowOutput(), "unused1", "unused2",
            "gt_flow"},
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

void PrintLabList(std::ostream& out) {
  out << "usage: stravelle-lab NAME ARG...\n\nharnesses:\n";
  for (const LabCommand& command : LabCommands()) {
    out << "  " << command.name;
    for (const std::string& arg : command.arg_names) out << " " << arg;
    out << "\n";
  }
  out << "\nstravelle-lab NAME --help (or -h) tells what a harness works on, writes, scores and "
         "reads.\n";
}

int RunLab(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc < 2) {
    PrintLabList(out);
    return 0;
  }
  if (HandleLabHelp(argc, argv, out)) return 0;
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
