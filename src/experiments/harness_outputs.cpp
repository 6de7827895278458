/*
 * Checks a command's output names before any work and prints one stderr line for each problem it
 * finds. CheckOutputName tests a single name. CheckOutputsNotInputs registers the run's inputs and
 * compares each output with them. CheckFlowOutputs applies both checks to every flow file and to
 * the colour picture derived from its name.
 */
#include "experiments/harness_outputs.h"

#include <sys/stat.h>

#include <cstdio>

#include "foundation/flow_outputs.h"
#include "foundation/run_inputs.h"

bool CheckOutputName(const char* caller, const std::string& path) {
  if (path.empty()) {
    std::fprintf(stderr, "%s: the output name is empty\n", caller);
    return false;
  }
  struct stat info;
  // A trailing '/' is refused even when nothing exists there. A failed stat means no entry exists,
  // so the name goes on to CheckOutputPath.
  if (path.back() == '/' || (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    std::fprintf(stderr, "%s: output %s is a folder\n", caller, path.c_str());
    return false;
  }
  return CheckOutputPath(path);
}

bool CheckOutputsNotInputs(const std::vector<std::string>& outputs, const InputFiles& inputs) {
  RegisterRunInputs(inputs);
  bool none = true;
  // The &= does not short-circuit, so every colliding output gets its own report, not only the
  // first.
  for (const std::string& path : outputs) none &= CheckOutputNotInput(path, inputs);
  return none;
}

bool CheckFlowOutputs(const char* caller, const std::vector<std::string>& flows,
                      const InputFiles& inputs) {
  RegisterRunInputs(inputs);
  bool usable = true;
  for (const std::string& flow : flows) {
    if (!CheckOutputName(caller, flow)) {
      usable = false;
      continue;
    }
    const std::string name_problem = FlowPictureProblem(flow);
    if (!name_problem.empty()) {
      std::fprintf(stderr, "%s: output %s %s\n", caller, flow.c_str(), name_problem.c_str());
      usable = false;
      continue;
    }
    const std::string picture = FlowPicturePath(flow);
    // Both of these checks always run, so a bad picture name and an input collision are each
    // reported.
    usable &= CheckOutputName(caller, picture);
    usable &= CheckOutputsNotInputs({flow, picture}, inputs);
  }
  return usable;
}
