// The names of the hidden files the staged writer makes beside a target <folder>/<name>:
//   .<name>.<pid>.<n>.<hex>.part   the new file being written
//   .<name>.<pid>.<n>.<hex>.keep   the former file, kept while a group replaces its names
// <name> is cut to kMaxTemporaryStem bytes; <pid> is the writer's process id, <n> a per-process
// counter and <hex> a number from the clock, all three in their plain form (no sign, no leading
// zero; <hex> in lower case). ParseHiddenName accepts exactly these names, so that nothing else in
// a folder is ever taken for a leftover. For the staged writer's own sources.
#pragma once

#include <cstddef>
#include <string>

namespace staged_writes_internal {

// Longest part of the target's name kept in the hidden names beside it, so that a hidden name
// with its suffix stays within the usual 255-byte limit of a file name.
constexpr std::size_t kMaxTemporaryStem = 160;

// Endings of the hidden names beside a target: the new file being written, and the former file
// kept while a group replaces its names.
constexpr char kPartEnding[] = ".part";
constexpr char kKeepEnding[] = ".keep";

// A suffix "<pid>.<n>.<hex>" that is unlikely to be taken: the process and a per-process counter,
// mixed with the clock so that two runs of one process id differ too.
std::string TemporarySuffix();

// The name as it stands in the hidden names beside it: cut to kMaxTemporaryStem bytes.
std::string HiddenStem(std::string name);

// The hidden name beside `path` with `suffix` and `ending` (kPartEnding or kKeepEnding).
std::string HiddenPath(const std::string& path, const std::string& suffix, const char* ending);

// The longest hidden path the writer can make beside `path`.
std::string LongestHiddenPath(const std::string& path);

// The parts of a hidden name of the writer's form.
struct HiddenName {
  std::string stem;  // the target's name, cut to kMaxTemporaryStem bytes
  long pid = 0;
  bool keep = false;  // a kept former file (".keep"), else a new file being written (".part")
};

// True when `name` (an entry name, no folder) has exactly the form of a hidden name made by this
// writer; its parts in *hidden.
bool ParseHiddenName(const std::string& name, HiddenName* hidden);

}  // namespace staged_writes_internal
