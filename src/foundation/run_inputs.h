// The run's inputs: the files a program reads (its frames, a harness's files, a dataset's frames
// and ground truth), registered as they are listed, so that no writer of the process replaces one
// and the clearing of what ended runs left never touches one, whatever its name (a file named like
// a temporary file of an output may be an input the user named).
#pragma once

#include <string>

#include "foundation/input_files.h"

// Adds `inputs` to the run's. FileGroup::Add refuses to stage a file at one ("it would replace
// the input <input>"). A program checks its outputs against its inputs before any work; this is
// the last guard behind that check.
void RegisterRunInputs(const InputFiles& inputs);

// The registered input that `path` names or reaches (InputFiles::FindStanding), or "".
std::string FindRunInput(const std::string& path);
