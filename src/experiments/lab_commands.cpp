#include "experiments/lab_commands.h"

#include <charconv>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "experiments/batch_folder_tools.h"
#include "experiments/evaluation_tools.h"
#include "foundation/program_io.h"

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

template <typename... Params, std::size_t... I>
bool ConvertAndCall(const std::string& name, const std::vector<std::string>& arg_names,
                    void (*harness)(Params...), const std::vector<std::string>& args,
                    std::ostream& err, std::index_sequence<I...>) {
  std::tuple<std::decay_t<Params>...> values;
  bool converted = true;
  const auto convert = [&](const std::string& text, auto* value, const std::string& arg_name) {
    if (!converted || ParseArgument(text, value)) return;
    err << "stravelle-lab: " << name << ": " << arg_name << " must be an integer, not '" << text
        << "'\n";
    converted = false;
  };
  (convert(args[I], &std::get<I>(values), arg_names[I]), ...);
  if (converted) harness(std::get<I>(values)...);
  return converted;
}

// A table row for a harness taking texts and integers.
template <typename... Params>
LabCommand Bind(std::string name, std::vector<std::string> arg_names, void (*harness)(Params...)) {
  LabCommand command{name, arg_names, nullptr};
  command.run = [name, arg_names, harness](const std::vector<std::string>& args,
                                           std::ostream& err) {
    return ConvertAndCall(name, arg_names, harness, args, err,
                          std::index_sequence_for<Params...>());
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
  };
  return commands;
}

int RunLab(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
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
    bool converted = false;
    if (!RunCatchingAllocationFailures([&] { converted = command.run(args, err); },
                                       "running " + name, "stravelle-lab")) {
      return 1;
    }
    return converted ? 0 : 2;
  }
  err << "stravelle-lab: unknown harness '" << name << "' (run without arguments for the list)\n";
  return 2;
}
