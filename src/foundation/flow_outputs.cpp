/*
 * Stages a flow file and its colour picture as one FileGroup and commits them together.
 * ExtensionStart finds the file name's extension, and from it FlowPictureProblem decides whether a
 * picture name exists while FlowPicturePath derives that name. AddFlowWithPicture stages the
 * merged (u, v) flow first and the colour-coded picture second. WriteFlowWithPicture checks the
 * name and sizes, stages both files, then commits and prints one line on failure.
 * WriteFlowWithExternalColorCoding writes the flow file directly and then hands it to an outside
 * program.
 */
#include "foundation/flow_outputs.h"

#include <cstdio>
#include <vector>

#include "foundation/flow_color.h"
#include "foundation/flow_file.h"
#include "foundation/process.h"

namespace {

// Two-channel flow picture (u in channel 0, v in channel 1) of u's size.
ImageF MergeFlow(const ImageF& u, const ImageF& v) {
  const int width = u.Width();
  const int height = u.Height();
  ImageF flow(width, height, 2);
  for (int y = 0; y < height; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    float* row = flow.Row(y);
    for (int x = 0; x < width; ++x) {
      row[2 * x] = u_row[x];
      row[2 * x + 1] = v_row[x];
    }
  }
  return flow;
}

// Where the extension of the file name of `path` begins, or npos when it has none.
std::size_t ExtensionStart(const std::string& path) {
  // Only a dot after the last '/' and past the name's first character counts. "x.d/dir/ab" has its
  // slash at 7 and its dot at 1, so it has no extension. "out/.flo" has its dot at the name's
  // start, 4, so it has none either.
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  return dot == std::string::npos || dot <= name ? std::string::npos : dot;
}

}  // namespace

std::string FlowPictureProblem(const std::string& flow_path) {
  const std::size_t dot = ExtensionStart(flow_path);
  if (dot == std::string::npos) {
    return "has no extension (a flow file is named like 'flow.flo'; its colour picture takes the "
           "name with the extension replaced by '.ppm')";
  }
  // The match is exact and case-sensitive, covering everything from the dot to the end; "o.ppm" is
  // refused because its picture would overwrite it.
  if (flow_path.compare(dot, std::string::npos, ".ppm") == 0) {
    return "ends in '.ppm', the name its colour picture would take";
  }
  return std::string();
}

std::string FlowPicturePath(const std::string& flow_path) {
  const std::size_t dot = ExtensionStart(flow_path);
  // "g.flow" becomes "g.ppm"; a name without an extension would simply get ".ppm" appended.
  return (dot == std::string::npos ? flow_path : flow_path.substr(0, dot)) + ".ppm";
}

bool AddPictureToGroup(FileGroup* group, const std::string& path, const ImageB& picture,
                       std::string* problem) {
  std::vector<unsigned char> bytes;
  // The picture is encoded in memory first, so an encoding failure stages nothing.
  if (!picture.Encode(path, &bytes)) {
    *problem = "the picture cannot be encoded";
    return false;
  }
  return group->AddBytes(path, bytes.data(), bytes.size(), problem);
}

bool AddFlowWithPicture(FileGroup* group, const ImageF& u, const ImageF& v,
                        const std::string& flow_path, const std::string& picture_path,
                        float max_motion, int wheel, std::string* failed_path,
                        std::string* problem) {
  *failed_path = flow_path;
  const ImageF flow = MergeFlow(u, v);
  if (!group->Add(
          flow_path, [&flow](std::FILE* file) { return WriteFlowToStream(flow, file); }, problem)) {
    return false;
  }
  *failed_path = picture_path;
  // The colour picture has u's size and 3 channels, the form ColorCodeFlowAs fills.
  ImageB color(u.Width(), u.Height(), 3);
  ColorCodeFlowAs(u, v, color, max_motion, wheel);
  return AddPictureToGroup(group, picture_path, color, problem);
}

bool WriteFlowWithPicture(const char* caller, const ImageF& u, const ImageF& v,
                          const std::string& path, float max_motion, int wheel) {
  const std::string name_problem = FlowPictureProblem(path);
  if (!name_problem.empty()) {
    std::fprintf(stderr, "%s: %s not written: it %s\n", caller, path.c_str(), name_problem.c_str());
    return false;
  }
  // This check runs before any staging, so mismatched or empty input leaves every name untouched.
  if (u.Empty() || v.Width() != u.Width() || v.Height() != u.Height()) {
    std::fprintf(stderr, "%s: %s not written: u and v are not two pictures of one size\n", caller,
                 path.c_str());
    return false;
  }
  // ExtensionStart cannot return npos here, because FlowPictureProblem has already accepted the
  // name; any extension other than ".flo" only brings a warning, and writing goes on.
  if (path.compare(ExtensionStart(path), std::string::npos, ".flo") != 0) {
    std::fprintf(stderr, "%s: filename '%s' should have extension '.flo'\n", caller, path.c_str());
  }
  const std::string picture_path = FlowPicturePath(path);
  FileGroup group;
  std::string failed_path, problem;
  // The same line builder serves a staging failure (with an empty third argument) and the commit,
  // so both report failures in one form.
  const auto failure_line = [&](const std::string& failed, const std::string& reason,
                                const std::string& unrestored) {
    // Only when putting a former file back failed too: say what the names now hold.
    return std::string(caller) + ": could not write " + failed + " (" + reason + "), " +
           (unrestored.empty() ? "so neither " + path + " nor " + picture_path + " is written"
                               : "and not every name could be put back: " + unrestored);
  };
  if (!AddFlowWithPicture(&group, u, v, path, picture_path, max_motion, wheel, &failed_path,
                          &problem)) {
    std::fprintf(stderr, "%s\n", failure_line(failed_path, problem, "").c_str());
    return false;
  }
  // A failed commit's line is one of the commit's own, said even when a signal ends the program
  // as the commit closes.
  return group.Commit(nullptr, nullptr, nullptr, failure_line);
}

bool WriteFlowWithExternalColorCoding(const ImageF& u, const ImageF& v, const std::string& path,
                                      const std::string& program) {
  // The flow file is written before the program runs, so it remains even when the program cannot
  // start or fails.
  if (!WriteFlowFile(MergeFlow(u, v), path)) return false;
  const std::size_t dot = path.rfind('.');
  // The stem is the path up to its last '.': "run.1/a.flo" gives "run.1/a".
  std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
  // A relative stem that begins with '-' names the same file as "./" + stem, which the program
  // cannot take for an option.
  if (!stem.empty() && stem[0] == '-') stem = "./" + stem;
  // The arguments go to the program as separate entries, so spaces or ';' in the path stay inside
  // one argument.
  const ProcessStatus status = RunProgram(program, {"-quiet", stem + ".flo", stem + ".ppm"});
  if (!status.started) return false;  // RunProgram has reported it
  if (!status.Succeeded()) {
    // A process that did not exit normally was ended by a signal, so each failure is reported
    // under its own cause.
    if (status.exited) {
      std::fprintf(stderr, "WriteFlowWithExternalColorCoding: %s ended with exit status %d\n",
                   program.c_str(), status.exit_code);
    } else {
      std::fprintf(stderr, "WriteFlowWithExternalColorCoding: %s ended by signal %d\n",
                   program.c_str(), status.signal);
    }
    return false;
  }
  return true;
}
