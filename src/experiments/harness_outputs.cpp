#include "experiments/harness_outputs.h"

#include <sys/stat.h>

#include <cstdio>

#include "foundation/flow_color.h"
#include "foundation/flow_file.h"

namespace {

// Text from the last '.' to the end, or "" without a '.': the extension as the flow writer takes
// it (WriteFlowFile), which needs one and expects ".flo".
std::string Extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

}  // namespace

bool WriteFlowWithPicture(const char* caller, const ImageF& u, const ImageF& v,
                          const std::string& path) {
  const std::string picture_path = FlowPicturePath(path);
  if (Extension(path).empty()) {
    std::fprintf(stderr, "%s: %s not written: a flow file's name needs an extension ('.flo')\n",
                 caller, path.c_str());
    return false;
  }
  if (u.Empty() || v.Width() != u.Width() || v.Height() != u.Height()) {
    std::fprintf(stderr, "%s: %s not written: u and v are not two pictures of one size\n", caller,
                 path.c_str());
    return false;
  }
  if (Extension(path) != ".flo") {
    std::fprintf(stderr, "%s: filename '%s' should have extension '.flo'\n", caller, path.c_str());
  }
  FileGroup group;
  std::string failed_path, problem;
  std::vector<std::string> unrestored;
  const bool staged = AddFlowAndColorImageToGroup(&group, u, v, path, picture_path, -1.0f, 0,
                                                  &failed_path, &problem);
  if (staged && group.Commit(&failed_path, &problem, &unrestored)) return true;
  if (unrestored.empty()) {
    std::fprintf(stderr, "%s: could not write %s (%s), so neither %s nor %s is written\n", caller,
                 failed_path.c_str(), problem.c_str(), path.c_str(), picture_path.c_str());
  } else {
    // Only when putting a former file back failed too: say what the names now hold.
    std::string names;
    for (const std::string& text : unrestored) names += (names.empty() ? "" : "; ") + text;
    std::fprintf(stderr, "%s: could not write %s (%s), and not every name could be put back: %s\n",
                 caller, failed_path.c_str(), problem.c_str(), names.c_str());
  }
  return false;
}

bool CheckOutputName(const char* caller, const std::string& path) {
  if (path.empty()) {
    std::fprintf(stderr, "%s: the output name is empty\n", caller);
    return false;
  }
  struct stat info;
  if (path.back() == '/' || (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    std::fprintf(stderr, "%s: output %s is a folder\n", caller, path.c_str());
    return false;
  }
  return CheckOutputPath(path);
}

bool CheckOutputsNotInputs(const std::vector<std::string>& outputs, const InputFiles& inputs) {
  bool none = true;
  for (const std::string& path : outputs) none &= CheckOutputNotInput(path, inputs);
  return none;
}

bool CheckFlowOutputs(const char* caller, const std::vector<std::string>& flows,
                      const InputFiles& inputs) {
  bool usable = true;
  for (const std::string& flow : flows) {
    if (!CheckOutputName(caller, flow)) {
      usable = false;
      continue;
    }
    if (Extension(flow).empty()) {
      std::fprintf(stderr,
                   "%s: output %s has no extension (a flow file's name needs one, '.flo')\n",
                   caller, flow.c_str());
      usable = false;
    }
    const std::string picture = FlowPicturePath(flow);
    usable &= CheckOutputName(caller, picture);
    usable &= CheckOutputsNotInputs({flow, picture}, inputs);
  }
  return usable;
}
