#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "foundation/command_line_numbers.h"
#include "foundation/dataset.h"
#include "foundation/input_files.h"

namespace {

// True when `word` (no '.', no '/') is an extension of a picture format that frames often have,
// in any case: "png" is an extension without its dot, "results" more likely a result folder.
bool PictureExtensionWord(std::string word) {
  static const char* const kWords[] = {"png",  "jpg", "jpeg", "jpe", "bmp", "dib", "ppm",
                                       "pgm",  "pbm", "pnm",  "pxm", "pfm", "tif", "tiff",
                                       "webp", "exr", "hdr",  "pic", "jp2", "sr",  "ras"};
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// A number position of a table as the command-line reader takes it.
NumberArgument AsNumberArgument(const ArgumentDescription& a) {
  const NumberKind kind = a.kind == ArgumentKind::kReal     ? NumberKind::kReal
                          : a.kind == ArgumentKind::kDouble ? NumberKind::kDouble
                                                            : NumberKind::kInteger;
  return {a.name, kind, a.min, a.max, a.min_excluded};
}

// The hint for a folder named where something else stands: " ('<folder>' is a folder: <place>
// comes last)".
std::string FolderHint(const std::string& folder, const std::string& place) {
  return " ('" + folder + "' is a folder: " + place + " comes last)";
}

// The extension of the file `path` as the frame listing takes it, quoted in parentheses after a
// blank (" ('.png')"), or "" where its name has none that can match.
std::string QuotedExtensionOf(const std::string& path) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || !ExtensionRuleProblem(name.substr(dot)).empty()) return "";
  return " ('" + name.substr(dot) + "')";
}

// What goes where the frame file `frame` was named: "position 1 is the folder that holds the
// frames (<its folder>), and position 2 their extension ('<its extension>')".
std::string WhereTheFramesGo(const std::string& frame) {
  std::string folder, name;
  SplitPath(frame, &folder, &name);
  return "position 1 is the folder that holds the frames (" + folder +
         "), and position 2 their extension" + QuotedExtensionOf(frame);
}

}  // namespace

std::string FrameFileInTheFoldersPlace(const std::string& imgdir) {
  if (!IsRegularFile(imgdir)) return "";
  return imgdir + " is a file: " + WhereTheFramesGo(imgdir);
}

bool ReadArguments(int argc, const char* const* argv, const ArgumentTable& table,
                   ArgumentValues* values, std::string* problem) {
  ArgumentValues v;
  v.texts_.assign(table.size() + 1, "");
  v.numbers_.assign(table.size() + 1, 0.0);
  v.given_.assign(table.size() + 1, false);
  for (size_t position = 1; position <= table.size(); ++position) {
    const ArgumentDescription& a = table[position - 1];
    v.numbers_[position] = a.fallback;
    if (static_cast<size_t>(argc) <= position) continue;
    const std::string value = argv[position];
    v.texts_[position] = value;
    v.given_[position] = true;
    // Where the value stands, for the hints below: "position 3 is smooth, and the result folder"
    // (" comes last" or ", which must exist, comes last" follows).
    const std::string what = a.kind == ArgumentKind::kExtension ? "the frames' extension"
                             : position == 1                    ? "the frames' folder"
                                                                : a.name;
    const std::string place =
        "position " + std::to_string(position) + " is " + what + ", and the result folder";
    const std::string options =
        "no options are taken, every argument is read by its position (" + place + " comes last)";
    if (a.kind == ArgumentKind::kText) {
      // An option in the frames' folder's place (--version, -o), where no folder is named so.
      if (position == 1 && !value.empty() && value[0] == '-' && !IsFolder(value)) {
        *problem = std::string(a.name) + ": '" + value + "' names no folder: " + options;
        return false;
      }
      continue;
    }
    if (a.kind == ArgumentKind::kExtension) {
      const std::string why = ExtensionRuleProblem(value);
      if (why.empty()) continue;
      // An option in the extension's place: the programs take none.
      if (!value.empty() && value[0] == '-') {
        *problem = std::string(a.name) + ": '" + value + "' can never match: " + options;
        return false;
      }
      // A result folder given in the extension's place is the likeliest slip: the folder's hint
      // alone, no extension made of its name.
      if (IsFolder(value)) {
        *problem = std::string(a.name) + ": " + why + FolderHint(value, place);
        return false;
      }
      // The form that can match, in the case of the frames' folder (position 1) where it differs.
      *problem = std::string(a.name) + ": " + ExtensionProblem(value, position > 1 ? argv[1] : "");
      const std::string first = position == 2 ? argv[1] : "";
      const bool first_is_a_file = IsRegularFile(first);
      const bool value_is_a_file = IsRegularFile(value);
      if (value_is_a_file && first_is_a_file) {
        // Frames where the folder and the extension go, as a shell's frames/*.png gives them.
        *problem +=
            " ('" + first + "' and '" + value + "' are files: " + WhereTheFramesGo(first) + ")";
      } else if (first_is_a_file) {
        // A frame in the folder's place is the slip to mend first.
        *problem += " ('" + first + "' is a file: " + WhereTheFramesGo(first) + ")";
      } else if (value_is_a_file) {
        *problem += " ('" + value + "' is a file: position " + std::to_string(position) +
                    " is the frames' extension" + QuotedExtensionOf(value) + ")";
      } else if (value.find('/') != std::string::npos) {
        *problem +=
            " ('" + value + "' reads as a path: " + place + ", which must exist, comes last)";
      } else if (!value.empty() && value.find('.') == std::string::npos &&
                 !PictureExtensionWord(value)) {
        // A bare word may be a result folder not yet made; an empty one names nothing (an unset
        // shell variable, most often).
        *problem +=
            " ('" + value + "' may name a folder: " + place + ", which must exist, comes last)";
      }
      return false;
    }
    if (!ParseNumberArgument(value, AsNumberArgument(a), &v.numbers_[position], problem)) {
      if (IsFolder(value)) *problem += FolderHint(value, place);
      return false;
    }
  }
  *values = std::move(v);
  return true;
}

std::string UsageArguments(const ArgumentTable& table) {
  std::string line;
  for (size_t i = 0; i < table.size(); ++i) {
    line += i == 0 ? std::string(" ") + table[i].name : std::string(" [") + table[i].name + "]";
  }
  return line;
}

std::string ArgumentHelpLines(const ArgumentTable& table) {
  constexpr size_t kNameColumns = 15;
  std::string lines;
  for (size_t i = 0; i < table.size(); ++i) {
    const ArgumentDescription& a = table[i];
    std::string name = a.name;
    name.resize(std::max(name.size() + 1, kNameColumns), ' ');
    lines += name + a.help + "\n";
    std::string values;
    switch (a.kind) {
      case ArgumentKind::kText:
        if (i > 0) values = "[Default: imgdir]";
        break;
      case ArgumentKind::kExtension:
        values = "[Values: '.' and then no other '.' or '/'] [Default: .png]";
        break;
      default: {
        char fallback[32];
        std::snprintf(fallback, sizeof(fallback), "%g", a.fallback);
        values = "[Values: " + NumberArgumentAccepts(AsNumberArgument(a)) +
                 "] [Default: " + fallback + "]";
      }
    }
    if (!values.empty()) lines += std::string(kNameColumns, ' ') + values + "\n";
  }
  return lines;
}

bool IsHelpRequest(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return false;
  const std::string first = argv[1];
  return first == "-h" || first == "--help";
}

void NoteExtraArguments(int argc, const char* const* argv, const ArgumentTable& table,
                        const std::string& program) {
  if (static_cast<size_t>(argc) <= table.size() + 1) return;
  std::cerr << program << ": ignoring extra arguments:";
  for (int i = static_cast<int>(table.size()) + 1; i < argc; ++i) std::cerr << " " << argv[i];
  std::cerr << std::endl;
}
