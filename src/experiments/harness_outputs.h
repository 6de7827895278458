// The checks a lab command makes of its output files before any work, so that no output replaces
// one of its inputs and no name is one the writer would refuse.
//
// Checks that refuse print one line per problem on standard error and return false.
#pragma once

#include <string>
#include <vector>

#include "foundation/flow_outputs.h"
#include "foundation/image.h"
#include "foundation/input_files.h"
#include "foundation/staged_writes.h"

// True when `path` can take a command's output file: its name is not empty, it does not end in
// '/', no folder stands at it, and it is not too long (CheckOutputPath). Otherwise prints
//   "<caller>: the output name is empty"
//   "<caller>: output <path> is a folder"
// (or CheckOutputPath's line) and returns false.
[[nodiscard]] bool CheckOutputName(const char* caller, const std::string& path);

// CheckOutputNotInput for every path of `outputs`, each collision reported; true when none
// replaces an input. The inputs are registered as the run's (RegisterRunInputs), so that no
// later write replaces one either.
[[nodiscard]] bool CheckOutputsNotInputs(const std::vector<std::string>& outputs,
                                         const InputFiles& inputs);

// The flow files `flows` and the colour picture of each: every name is checked with
// CheckOutputName (a flow's name also needs a picture name, FlowPictureProblem) and
// against `inputs` (which are registered as the run's); every problem is reported. True when all
// can be written.
[[nodiscard]] bool CheckFlowOutputs(const char* caller, const std::vector<std::string>& flows,
                                    const InputFiles& inputs);
