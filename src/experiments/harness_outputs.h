// The lab's output files: a flow written with its colour picture as one group, and the checks a
// command makes before any work, so that no output replaces one of its inputs and no name is one
// the writer would refuse.
//
// Checks that refuse print one line per problem on standard error and return false.
#pragma once

#include <string>
#include <vector>

#include "foundation/flow_color.h"
#include "foundation/image.h"
#include "foundation/input_files.h"
#include "foundation/staged_writes.h"

// Writes (u, v) to `path` as a flow file and its HSL colour picture (maximum motion -1) to
// FlowPicturePath(path), as one group (FileGroup): both names get their new files, or neither
// changes. A name without an extension ('.') is refused; another extension than ".flo" is
// written with a warning. On failure prints
//   "<caller>: could not write <file> (<reason>), so neither <path> nor <picture> is written"
// (or which names hold what, when a former file could not be put back) and returns false.
// u and v must have one size.
[[nodiscard]] bool WriteFlowWithPicture(const char* caller, const ImageF& u, const ImageF& v,
                                        const std::string& path);

// True when `path` can take a command's output file: its name is not empty, it does not end in
// '/', no folder stands at it, and it is not too long (CheckOutputPath). Otherwise prints
//   "<caller>: the output name is empty"
//   "<caller>: output <path> is a folder"
// (or CheckOutputPath's line) and returns false.
[[nodiscard]] bool CheckOutputName(const char* caller, const std::string& path);

// CheckOutputNotInput for every path of `outputs`, each collision reported; true when none
// replaces an input.
[[nodiscard]] bool CheckOutputsNotInputs(const std::vector<std::string>& outputs,
                                         const InputFiles& inputs);

// The flow files `flows` and the colour picture of each: every name is checked with
// CheckOutputName (a flow's name also needs an extension, as WriteFlowWithPicture requires) and
// against `inputs`; every problem is reported. True when all can be written.
[[nodiscard]] bool CheckFlowOutputs(const char* caller, const std::vector<std::string>& flows,
                                    const InputFiles& inputs);
