#include "experiments/lab_commands.h"

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "estimator/plain_estimators.h"
#include "estimator/stored_candidate_estimators.h"
#include "experiments/batch_folder_tools.h"
#include "experiments/evaluation_tools.h"
#include "experiments/extended_estimator_run.h"
#include "experiments/study_pipelines.h"
#include "experiments/weight_sweeps.h"
#include "experiments/wrapper_file_forms.h"
#include "foundation/command_line_numbers.h"
#include "foundation/dataset.h"
#include "foundation/flow_outputs.h"
#include "foundation/input_files.h"
#include "foundation/memory_budget.h"
#include "multigrid_alt/alt_estimator.h"

namespace {

// The kind of number a harness parameter of type T is read as.
template <typename T>
constexpr NumberKind KindOf() {
  if constexpr (std::is_integral_v<T>) return NumberKind::kInteger;
  if constexpr (std::is_same_v<T, float>) return NumberKind::kReal;
  return NumberKind::kDouble;
}

// One argument of a table row: its name, what it means (for the help; "" where the name says
// enough) and, for a number, the values it admits beyond its type's own range: a lower bound
// (included, or excluded where `above`), an upper bound (included), or both. A flow file to write
// must also give its picture a name. The help states what it takes from this row too, so that an
// argument's rule and meaning stand in one place.
struct LabArg {
  LabArg(const char* arg_name) : name(arg_name) {}  // NOLINT: a plain name converts implicitly

  std::string name;
  std::string meaning;
  std::optional<double> lo, hi;
  bool above = false;  // lo itself excluded
  // For a text: why the text cannot be taken, as a phrase that quotes it, or "".
  std::string (*text_problem)(const std::string& text) = nullptr;

  LabArg& Means(std::string text) {
    meaning = std::move(text);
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
  // A flow file the harness writes with its colour picture: its name must give the picture's
  // (FlowPictureProblem).
  LabArg& FlowOutput() {
    text_problem = [](const std::string& text) {
      const std::string problem = FlowPictureProblem(text);
      return problem.empty() ? problem : "'" + text + "' " + problem;
    };
    return *this;
  }
  // The extension of a folder's frames, which some frame name must be able to have.
  LabArg& FrameExtension() {
    text_problem = [](const std::string& text) { return ExtensionProblem(text); };
    return *this;
  }

  // The argument as the command-line reader takes it, for a parameter of type T.
  template <typename T>
  NumberArgument Number() const {
    constexpr NumberKind kind = KindOf<T>();
    return {name, kind, lo.value_or(LowestOf(kind)), hi.value_or(HighestOf(kind)), above};
  }

  // What the argument takes, for the help: "text", "an integer", "a number, above 1".
  template <typename T>
  std::string Accepts() const {
    if constexpr (std::is_arithmetic_v<T>) {
      return NumberArgumentAccepts(Number<T>());
    } else {
      return "text";
    }
  }
};

// The ranges of the numbers the lab reads. A value the estimators define is admitted and behaves
// as they define it; only values that would make a run exhaust the memory or run away are not.
//  - Weights and robustness epsilons: every finite value. A data weight of 0.009999999776482582
//    or less (0.01 as a 32-bit float, the term switch's threshold) turns its term off; values
//    whose products leave the float range give a flow that is not finite, which is refused when
//    written (nothing crashes or hangs).
//  - Warping iterations per level: 0 or less runs none (the flow stays zero); 100 already take
//    minutes on small frames.
//  - Pyramid ratio: 1 or less (as a float) never shrinks a level, so no pyramid ends. Any ratio
//    above 1 ends: each level's size is truncated, so it shrinks by at least a pixel, and there
//    are at most (shorter side - 15) levels. Close to 1 that takes long (320 x 240: ratio 1.005,
//    205 levels, 28 s; 1.0001, 29 s), and an allocation failure ends the run with a message.
constexpr double kMaxPasses = 100;
LabArg OutFlow() {
  return LabArg("out_flow")
      .FlowOutput()
      .Means(
          "the flow file written, e.g. out.flo, with its colour picture beside it (the file name's "
          "extension replaced by .ppm); a name without an extension or ending in .ppm is refused, "
          "and neither file may be an input, a folder or an empty name");
}
LabArg Extension() {
  return LabArg("extension")
      .FrameExtension()
      .Means(
          "the extension of the frames, e.g. .png: a frame's extension is its name from its last "
          "'.' on, compared exactly, dot and case included (png or .p/ng can never match and are "
          "refused)");
}

// The index arguments of the two list drivers.
LabArg First() { return LabArg("first").Means("0 (-1 in either index chains the whole list)"); }
LabArg End() {
  return LabArg("end").Means("the number of flows chained, at most those of flow_folder (-1: all)");
}

// The arguments of the two resizing estimates: out_flow, then `size` (where the estimate runs
// and what its `scale` does), then what goes to the baseline estimator.
std::vector<LabArg> EstimateArguments(std::vector<LabArg> size) {
  std::vector<LabArg> args = {"frame1", "frame2", OutFlow()};
  args.insert(args.end(), size.begin(), size.end());
  const char* const data_switch =
      " (0.009999999776482582 or less, 0.01 as a 32-bit float: the term is off; 0.0099999998 or "
      "0.01 keeps it on)";
  const std::vector<LabArg> estimator = {
      LabArg("ratio").Above(1).Means(
          "the pyramid ratio (each level is the frame shrunk by it, down to 16 pixels a side)"),
      LabArg("wt_color").Means(std::string("weight of the brightness term") + data_switch),
      LabArg("wt_grad").Means(std::string("weight of the gradient term") + data_switch),
      LabArg("wt_smooth").Means("weight of the smoothness term"),
      LabArg("eps_data").Means("robustness epsilon of the brightness term"),
      LabArg("eps_grad").Means("robustness epsilon of the gradient term"),
      LabArg("eps_smooth").Means("robustness epsilon of the smoothness term"),
      LabArg("passed_on").Means("handed to the estimator, whose level step does not use it"),
      LabArg("ani").Means("isotropic smoothness when 0, anisotropic (structure tensor) otherwise"),
      LabArg("ignored").Means("handed to the estimator, which does not use it"),
      LabArg("pass")
          .AtMost(kMaxPasses)
          .Means("warping iterations per level; 0 or less: none, so the flow stays zero")};
  args.insert(args.end(), estimator.begin(), estimator.end());
  return args;
}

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
  const auto convert = [&](const std::string& text, auto* value, std::size_t index) {
    using T = std::remove_pointer_t<decltype(value)>;
    const LabArg& spec = specs[index];
    if (!converted) return;
    std::string problem;
    if constexpr (std::is_arithmetic_v<T>) {
      double number = 0.0;
      if (ParseNumberArgument(text, spec.Number<T>(), &number, &problem)) {
        *value = static_cast<T>(number);
      } else if (IsFolder(text)) {
        // A folder given where a number stands: the arguments are read by position alone.
        std::string names;
        for (const LabArg& each : specs) names += " " + each.name;
        problem += " ('" + text + "' is a folder: argument " + std::to_string(index + 1) + " is " +
                   spec.name + "; every argument is read by its position: " + name + names + ")";
      }
    } else {
      *value = text;
      const std::string why = spec.text_problem != nullptr ? spec.text_problem(text) : "";
      if (!why.empty()) problem = spec.name + ": " + why;
    }
    if (!problem.empty()) {
      err << "stravelle-lab: " << name << ": " << problem << "\n";
      converted = false;
    }
  };
  (convert(args[I], &std::get<I>(values), I), ...);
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
  LabCommand command{name, {}, {}, {}, nullptr};
  for (const LabArg& spec : specs) {
    command.arg_names.push_back(spec.name);
    command.arg_meanings.push_back(spec.meaning);
  }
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
  LabCommand command{
      std::move(name), {"image_root", "gt_root"}, {"text", "text"}, {"", ""}, nullptr};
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
      Bind("BatchWriteFlowPairs", {"folder", Extension()}, BatchWriteFlowPairs),
      Bind("BatchOcclusionMaps", {"folder", Extension()}, BatchOcclusionMaps),
      Bind("BatchWriteFolderFlows", {"folder", Extension()}, BatchWriteFolderFlows),
      Bind("RestoreBackupFlows", {"folder", Extension()}, RestoreBackupFlows),
      Bind("BatchWarpFolder",
           {"folder",
            LabArg("image_name")
                .Means("the image's name inside folder (f0.png for folder/f0.png), not a path of "
                       "its own"),
            LabArg("direction")
                .Means("backward (from the last flow to the first) when 0, forward otherwise")},
           BatchWarpFolder),
      Bind("RunDisparityFusionTest", {"image_root", "gt_root"}, RunDisparityFusionTest),
      Bind("ForwardProjectFlowLists", {"frame_folder", "flow_folder", "out_prefix", First(), End()},
           ForwardProjectFlowListsFiles),
      Bind("ForwardWarpFlowLists", {"flow_folder", "out_prefix", First(), End()},
           ForwardWarpFlowListsFiles),
      Bind("SweepTvVariantWeights", {"image_root", "gt_root"}, SweepTvVariantWeights,
           AltMultigridEstimator(EstimateFlowAltMultigrid)),
      Bind("RunMethod1Pipeline", {"image_root", "gt_root"}, RunMethod1Pipeline),
      Bind("RunMethod2OcclusionPipeline", {"image_root", "gt_root"}, RunMethod2OcclusionPipeline),
      Bind("RunContinuousDiscretePipeline", {"image_root", "gt_root"},
           RunContinuousDiscretePipeline),
      Bind("RunExtendedEstimatorOnDataset", {"image_root", "gt_root"},
           RunExtendedEstimatorOnDataset, FixedPointFusionEstimator(EstimateFlowFixedPointFusion)),
      Bind("BatchEstimateFolder", {"folder", Extension()}, BatchEstimateFolder,
           BaselineEstimator(EstimateFlowBaseline)),
      Bind("BatchEstimateFolderOpt", {"folder", Extension()}, BatchEstimateFolderOpt,
           BaselineEstimator(EstimateFlowBaseline)),
      Bind("EstimateAtSize",
           EstimateArguments(
               {LabArg("out_width")
                    .AtLeast(1)
                    .Means("width of the flow written (u is scaled by out_width / frame width)"),
                LabArg("out_height")
                    .AtLeast(1)
                    .Means("height of the flow written (v is scaled by out_height / frame height)"),
                LabArg("scale").Means("read and not used")}),
           EstimateAtSizeFiles, BaselineEstimator(EstimateFlowBaseline)),
      // A scale of 0 or less enlarges no frame, and above 65535 every frame beyond the 65535
      // pixels a side the enlargement may have.
      Bind("EstimateUpscaled",
           EstimateArguments({LabArg("scale").Above(0).AtMost(65535).Means(
               "the enlargement: the estimate runs on frames of (int)(w x scale + 0.5) x "
               "(int)(h x scale + 0.5) pixels (at least 3 x 3), and the flow comes back at the "
               "frames' size")}),
           EstimateUpscaledFiles, BaselineEstimator(EstimateFlowBaseline)),
      Bind("EstimateWithDataTermSelection", {"frame1", "frame2", OutFlow()},
           EstimateWithDataTermSelectionFiles, BaselineEstimator(EstimateFlowBaseline),
           FixedPointEstimator(EstimateFlowFixedPoint)),
      Bind("RepeatRefineAndScore",
           {"frame1", "frame2", "start_flow",
            LabArg("end_flow")
                .FlowOutput()
                .Means("the tenth estimate, written with its colour picture beside it; neither may "
                       "be an "
                       "input, a folder or an empty name"),
            LabArg("unused1").Means("read and not used"),
            LabArg("unused2").Means("read and not used"), "gt_flow"},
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
  const std::string name = argv[1];
  for (const LabCommand& command : LabCommands()) {
    if (command.name != name) continue;
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (args.size() != command.arg_names.size()) {
      const size_t count = command.arg_names.size();
      err << "stravelle-lab: " << name << " takes " << count
          << (count == 1 ? " argument:" : " arguments:");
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
