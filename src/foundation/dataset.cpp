#include "foundation/dataset.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <utility>

#include "foundation/flow_file.h"
#include "foundation/input_files.h"

namespace {

// Sorted names of `folder` that do not begin with '.' and pass `keep`; a folder that cannot be
// opened ends the process, or gives no name where it is not `fatal`. std::string compares through
// char_traits<char>, which orders bytes as unsigned characters with a prefix first.
template <typename Keep>
std::vector<std::string> ListNames(const std::string& folder, Keep keep, bool fatal = true) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr && !fatal) return {};
  if (dir == nullptr) ExitUnableToOpenDirectory(folder, "");
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (keep(name)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A name cut into the pieces the numeric order compares: runs of decimal digits and single
// other bytes.
using NamePieces = std::vector<std::string>;

NamePieces CutIntoPieces(const std::string& name) {
  NamePieces pieces;
  for (size_t at = 0; at < name.size();) {
    size_t end = at + 1;
    if (IsDigit(name[at])) {
      while (end < name.size() && IsDigit(name[end])) ++end;
    }
    pieces.push_back(name.substr(at, end - at));
    at = end;
  }
  return pieces;
}

// Negative, zero or positive as piece `a` comes before, with or after `b`: two digit runs by
// their numbers, then by their digits ("01" before "1", as in byte order); anything else by the
// first bytes as unsigned characters (a digit run never meets another byte's equal).
int ComparePieces(const std::string& a, const std::string& b) {
  if (IsDigit(a[0]) && IsDigit(b[0])) {
    const size_t a_zeros = std::min(a.find_first_not_of('0'), a.size());
    const size_t b_zeros = std::min(b.find_first_not_of('0'), b.size());
    const size_t a_digits = a.size() - a_zeros;
    const size_t b_digits = b.size() - b_zeros;
    if (a_digits != b_digits) return a_digits < b_digits ? -1 : 1;
    const int by_number = a.compare(a_zeros, a_digits, b, b_zeros, b_digits);
    return by_number != 0 ? by_number : a.compare(b);
  }
  const unsigned char x = a[0], y = b[0];
  return x == y ? 0 : (x < y ? -1 : 1);
}

// The index of the first piece where `a` and `b` differ (the shorter one's size when one is a
// prefix of the other).
size_t FirstDifferentPiece(const NamePieces& a, const NamePieces& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && ComparePieces(a[i], b[i]) == 0) ++i;
  return i;
}

bool NumericLess(const NamePieces& a, const NamePieces& b) {
  const size_t i = FirstDifferentPiece(a, b);
  if (i < a.size() && i < b.size()) return ComparePieces(a[i], b[i]) < 0;
  return a.size() < b.size();
}

}  // namespace

std::vector<std::string> ListFilesWithExtension(std::string folder, const std::string& extension) {
  return ListNames(folder, [&extension](const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, extension) == 0;
  });
}

void ExitUnableToOpenDirectory(const std::string& folder, const std::string& hint) {
  std::fprintf(stderr, "Unable to open directory: %s\n", folder.c_str());
  if (!hint.empty()) std::fprintf(stderr, "%s\n", hint.c_str());
  std::exit(1);
}

std::vector<std::string> FileExtensionsInFolder(const std::string& folder) {
  std::set<std::string> found;
  const auto every_name = [](const std::string&) { return true; };
  for (const std::string& name : ListNames(folder, every_name, /*fatal=*/false)) {
    const std::size_t dot = name.rfind('.');
    struct stat info;
    if (dot == std::string::npos || stat((folder + "/" + name).c_str(), &info) != 0 ||
        S_ISDIR(info.st_mode)) {
      continue;
    }
    found.insert(name.substr(dot));
  }
  return std::vector<std::string>(found.begin(), found.end());
}

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `texts` quoted and joined: "'a'", "'a', 'b'", ... ("'a' or 'b'" where `last_with_or`), eight at
// most, then "and <n> more".
std::string QuotedList(const std::vector<std::string>& texts, bool last_with_or = false) {
  constexpr size_t kMostNamed = 8;
  std::string list;
  for (size_t i = 0; i < texts.size() && i < kMostNamed; ++i) {
    if (i > 0) list += last_with_or && i + 1 == texts.size() ? " or " : ", ";
    list += "'" + texts[i] + "'";
  }
  if (texts.size() > kMostNamed) {
    list += " and " + std::to_string(texts.size() - kMostNamed) + " more";
  }
  return list;
}

}  // namespace

std::string NoFramesProblem(const std::string& folder, const std::string& extension) {
  std::string problem =
      "no file in folder " + folder + " ends in '" + extension + "' (" + kFrameExtensionRule + ")";
  // A frame extension of another case is the likeliest slip, named first as such; then the
  // folder's other extensions (frames of another format, .ppm where .png is the default).
  std::vector<std::string> in_case, others;
  for (const std::string& own : FileExtensionsInFolder(folder)) {
    (Lower(own) == Lower(extension) ? in_case : others).push_back(own);
  }
  if (!in_case.empty()) {
    problem += "; files there end in " + QuotedList(in_case) + ", which differ" +
               (in_case.size() == 1 ? "s" : "") + " only in case";
    if (!others.empty()) problem += ", and in " + QuotedList(others);
  } else if (!others.empty()) {
    problem += "; files there end in " + QuotedList(others);
  }
  return problem;
}

std::string SingleFrameProblem(const std::string& folder, const std::string& name,
                               const std::string& extension) {
  const std::string path = folder + "/" + name;
  std::string what;
  if (IsRegularFile(path, &what)) {
    return folder + " holds one frame with the extension " + extension;
  }
  return folder + " holds no frame with the extension " + extension + ", only " + path +
         ", which " + what;
}

std::string ExtensionRuleProblem(const std::string& extension) {
  const std::string quoted = "'" + extension + "'";
  if (extension.find('/') != std::string::npos) {
    return quoted + " can never match: a file name holds no '/'";
  }
  const bool leading_dot = !extension.empty() && extension[0] == '.';
  if (leading_dot && extension.find('.', 1) == std::string::npos) return "";
  return quoted + " can never match: " + kFrameExtensionRule +
         (leading_dot ? ", so it holds no '.' after its first character"
                      : ", so it starts with '.'");
}

std::string ExtensionProblem(const std::string& extension, const std::string& folder) {
  const std::string problem = ExtensionRuleProblem(extension);
  if (problem.empty() || extension.find('/') != std::string::npos) return problem;
  // The one form of it that the rule can match: from its last '.' on, or with the '.' added.
  const size_t dot = extension.rfind('.');
  const std::string form = dot == std::string::npos
                               ? (extension.empty() ? std::string() : "." + extension)
                               : extension.substr(dot);
  if (form.size() <= 1) return problem;
  // Where the frames' folder holds files of that form in another case only, one of those is
  // meant.
  std::vector<std::string> in_case;
  if (!folder.empty()) {
    for (const std::string& own : FileExtensionsInFolder(folder)) {
      if (own == form) {
        in_case.clear();
        break;
      }
      if (Lower(own) == Lower(form)) in_case.push_back(own);
    }
  }
  return problem + "; use " + (in_case.empty() ? "'" + form + "'" : QuotedList(in_case, true));
}

bool FindNameOrderDifference(const std::vector<std::string>& names,
                             NameOrderDifference* difference) {
  std::vector<NamePieces> pieces;
  pieces.reserve(names.size());
  for (const std::string& name : names) pieces.push_back(CutIntoPieces(name));
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&pieces](size_t i, size_t j) { return NumericLess(pieces[i], pieces[j]); });
  for (size_t k = 0; k < order.size(); ++k) {
    if (order[k] == k) continue;
    const NamePieces& byte_first = pieces[k];
    NamePieces numeric_first = pieces[order[k]];
    // The two differ first in a pair of digit runs: any other first difference orders bytes and
    // numbers alike.
    const size_t at = FirstDifferentPiece(byte_first, numeric_first);
    size_t width = 0;
    for (const NamePieces& p : pieces) {
      if (at < p.size() && IsDigit(p[at][0])) width = std::max(width, p[at].size());
    }
    if (at < numeric_first.size() && IsDigit(numeric_first[at][0])) {
      numeric_first[at].insert(0, width - numeric_first[at].size(), '0');
    }
    difference->byte_first = names[k];
    difference->numeric_first = names[order[k]];
    difference->padded.clear();
    for (const std::string& piece : numeric_first) difference->padded += piece;
    return true;
  }
  return false;
}

void NoteFrameNameOrder(const std::string& folder, const std::vector<std::string>& names) {
  NameOrderDifference d;
  if (!FindNameOrderDifference(names, &d)) return;
  std::fprintf(stderr,
               "%s: frames are paired in byte order of their names, so %s comes before %s "
               "(numeric order would put %s first); to pair them in numeric order, name frames "
               "with zero-padded numbers of one width, e.g. %s\n",
               folder.c_str(), d.byte_first.c_str(), d.numeric_first.c_str(),
               d.numeric_first.c_str(), d.padded.c_str());
}

bool HasPrefixAndSuffix(const std::string& name, const std::string& prefix,
                        const std::string& suffix) {
  return name.size() > prefix.size() + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> ListFramesLeavingOutOutputs(
    const std::string& folder, const std::string& extension,
    const std::function<bool(const std::string& name)>& is_output) {
  std::vector<std::string> frames;
  for (const std::string& name : ListFilesWithExtension(folder, extension)) {
    if (is_output(name)) {
      std::fprintf(stderr, "Leaving out %s/%s: named like an output, not taken as a frame\n",
                   folder.c_str(), name.c_str());
    } else {
      frames.push_back(name);
    }
  }
  NoteFrameNameOrder(folder, frames);
  return frames;
}

std::vector<std::string> ListSubfolders(std::string folder) {
  // A sequence is a folder (links followed, as opening it would follow them) whose name holds no
  // '.': a README beside the sequences is no sequence, and neither is a folder "s0.v2", so that a
  // dataset's positions stay as its sequences give them.
  std::vector<std::string> folders;
  for (const std::string& name : ListNames(folder, [](const std::string&) { return true; })) {
    const std::string path = folder + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      std::fprintf(stderr, "Leaving out %s: cannot be examined (%s), not taken as a sequence\n",
                   path.c_str(), std::strerror(errno));
    } else if (!S_ISDIR(info.st_mode)) {
      std::fprintf(stderr, "Leaving out %s: not a folder, not taken as a sequence\n", path.c_str());
    } else if (name.find('.') != std::string::npos) {
      std::fprintf(stderr,
                   "Leaving out %s: its name holds a '.', not taken as a sequence (sequences are "
                   "named without '.')\n",
                   path.c_str());
    } else {
      folders.push_back(name);
    }
  }
  return folders;
}

std::vector<ImageB> LoadImagesOfFolder(std::string folder, const std::string& extension) {
  const std::vector<std::string> names = ListFilesWithExtension(folder, extension);
  NoteFrameNameOrder(folder, names);
  std::vector<ImageB> images;
  for (const std::string& name : names) images.emplace_back(folder + "/" + name, kColor);
  return images;
}

namespace {

// The ".flo" names of `folder` less kHalvedGroundTruthName and, with `ground_truth`, less the
// harnesses' own flows, each left out with a line.
std::vector<std::string> FlowNamesOfFolder(const std::string& folder, bool ground_truth) {
  std::vector<std::string> names;
  for (std::string& name : ListFilesWithExtension(folder, ".flo")) {
    if (name == kHalvedGroundTruthName) {
      std::fprintf(stderr,
                   "Leaving out %s/%s: named like an output of HalveGroundTruthFlows, not taken "
                   "as a flow\n",
                   folder.c_str(), name.c_str());
    } else if (ground_truth && name[0] == '[') {
      std::fprintf(stderr,
                   "Leaving out %s/%s: named like an output of the lab's harnesses, not taken as "
                   "ground truth\n",
                   folder.c_str(), name.c_str());
    } else {
      names.push_back(std::move(name));
    }
  }
  return names;
}

void LoadFlowsNamed(const std::string& folder, const std::vector<std::string>& names,
                    std::vector<ImageF>& us, std::vector<ImageF>& vs) {
  us.resize(names.size());
  vs.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ReadFlowFileUV(us[i], vs[i], folder + "/" + names[i]);
  }
}

}  // namespace

void LoadFlowsOfFolder(std::string folder, std::vector<ImageF>& us, std::vector<ImageF>& vs) {
  LoadFlowsNamed(folder, FlowNamesOfFolder(folder, false), us, vs);
}

void LoadGroundTruthOfFolder(const std::string& folder, std::vector<ImageF>& us,
                             std::vector<ImageF>& vs, std::vector<std::string>* paths) {
  const std::vector<std::string> names = FlowNamesOfFolder(folder, true);
  LoadFlowsNamed(folder, names, us, vs);
  if (paths == nullptr) return;
  for (const std::string& name : names) paths->push_back(folder + "/" + name);
}

void MakeImageList(std::vector<ImageB>& list, int n, int width, int height, int channels) {
  list.clear();
  for (int i = 0; i < n; ++i) list.emplace_back(width, height, channels);
}
