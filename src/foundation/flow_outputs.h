// A flow written as files: the ".flo" file with its colour picture beside it, staged as one group
// so that both names get their new files or neither changes, and the external colour coder. The
// picture's name is the flow file's name with its extension replaced by ".ppm"; a flow name
// without an extension, or whose picture would be the flow file itself, has no picture name and
// is refused before any work.
#pragma once

#include <string>

#include "foundation/image.h"
#include "foundation/staged_writes.h"

// The external program that colour-codes a ".flo" file: called as
//   <program> -quiet <flow file> <colour picture>
// Looked up on PATH when the name holds no '/'.
constexpr const char kExternalColorCodingProgram[] = "flow-code.exe";

// "" when `flow_path` has a picture name: its file name (after the last '/') has an extension,
// from a '.' that is not its first character, other than ".ppm". Otherwise why not, as a phrase
// that follows the name: "has no extension (a flow file is named like 'flow.flo'; its colour
// picture takes the name with the extension replaced by '.ppm')", or "ends in '.ppm', the name
// its colour picture would take".
std::string FlowPictureProblem(const std::string& flow_path);

// The colour picture's path beside the flow file `flow_path`: the file name's extension replaced
// by ".ppm" (for a name ending in ".flo", its last four characters). Meaningful only where
// FlowPictureProblem(flow_path) is "".
std::string FlowPicturePath(const std::string& flow_path);

// Adds `picture`, encoded by the extension of `path`, to `group` (FileGroup::AddBytes). False
// with *problem the reason when it cannot be encoded or staged.
[[nodiscard]] bool AddPictureToGroup(FileGroup* group, const std::string& path,
                                     const ImageB& picture, std::string* problem);

// Adds to `group` the flow file of (u, v) at `flow_path` and then its colour picture
// (ColorCodeFlowAs with `max_motion` and `wheel`) at `picture_path`, each made only once the one
// before is staged. False at the first that cannot be staged, with *failed_path its name and
// *problem the reason.
[[nodiscard]] bool AddFlowWithPicture(FileGroup* group, const ImageF& u, const ImageF& v,
                                      const std::string& flow_path, const std::string& picture_path,
                                      float max_motion, int wheel, std::string* failed_path,
                                      std::string* problem);

// Writes (u, v) to `path` as a flow file and its colour picture (ColorCodeFlowAs with
// `max_motion` and `wheel`) to FlowPicturePath(path), as one group. A name without a picture name
// (FlowPictureProblem) is refused; another extension than ".flo" is written with the warning
// "<caller>: filename '<path>' should have extension '.flo'". On failure prints
//   "<caller>: could not write <file> (<reason>), so neither <path> nor <picture> is written"
// (or which names hold what, when a former file could not be put back) and returns false.
// u and v must have one size.
[[nodiscard]] bool WriteFlowWithPicture(const char* caller, const ImageF& u, const ImageF& v,
                                        const std::string& path, float max_motion, int wheel);

// Writes (u, v) to `path` with WriteFlowFile, then runs `program` directly (no shell) as
//   program -quiet <stem>.flo <stem>.ppm
// and waits for it; <stem> is `path` without its last '.' and what follows (a stem that begins
// with '-' is prefixed with "./" so that the program cannot take it for an option). Returns
// true when the flow file was written and the program ran and exited with status 0; a failure to
// start or a non-zero exit is reported on standard error.
bool WriteFlowWithExternalColorCoding(const ImageF& u, const ImageF& v, const std::string& path,
                                      const std::string& program = kExternalColorCodingProgram);
