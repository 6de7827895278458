#include "foundation/staged_names.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "foundation/input_files.h"

namespace staged_writes_internal {

namespace {

// Longest text TemporarySuffix can give: a 64-bit process id with its sign, a 32-bit counter
// and a 64-bit hexadecimal number, with their two dots.
constexpr std::size_t kMaxTemporarySuffix = 20 + 1 + 10 + 1 + 16;

// True when `text` is a number as printf writes it in `digits`: 1 to `longest` of them, with no
// leading zero ("0" itself allowed where `zero`).
bool PlainNumber(const std::string& text, const char* digits, size_t longest, bool zero) {
  if (text.empty() || text.size() > longest ||
      text.find_first_not_of(digits) != std::string::npos) {
    return false;
  }
  return text[0] != '0' || (zero && text.size() == 1);
}

}  // namespace

std::string TemporarySuffix() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[64];
  std::snprintf(text, sizeof(text), "%ld.%u.%lx", static_cast<long>(getpid()), counter++,
                static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec));
  return text;
}

std::string HiddenStem(std::string name) {
  if (name.size() > kMaxTemporaryStem) name.resize(kMaxTemporaryStem);
  return name;
}

std::string HiddenPath(const std::string& path, const std::string& suffix, const char* ending) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  const std::string prefix = (path.find('/') == std::string::npos ? std::string() : folder + "/");
  return prefix + "." + HiddenStem(name) + "." + suffix + ending;
}

std::string LongestHiddenPath(const std::string& path) {
  const std::string suffix(kMaxTemporarySuffix, 'x');
  const std::string part = HiddenPath(path, suffix, kPartEnding);
  const std::string keep = HiddenPath(path, suffix, kKeepEnding);
  return part.size() >= keep.size() ? part : keep;
}

bool ParseHiddenName(const std::string& name, HiddenName* hidden) {
  const size_t ending = sizeof(kPartEnding) - 1;
  if (name.size() < 1 + 1 + ending || name[0] != '.') return false;
  const std::string end = name.substr(name.size() - ending);
  if (end != kPartEnding && end != kKeepEnding) return false;
  std::string rest = name.substr(1, name.size() - 1 - ending);  // stem.pid.counter.hex
  std::string fields[3];                                        // hex, counter, pid
  for (std::string& field : fields) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos) return false;
    field = rest.substr(dot + 1);
    rest.resize(dot);
  }
  if (rest.empty() || rest.size() > kMaxTemporaryStem ||
      !PlainNumber(fields[0], "0123456789abcdef", 16, true) ||
      !PlainNumber(fields[1], "0123456789", 10, true) ||
      !PlainNumber(fields[2], "0123456789", 10, false)) {
    return false;
  }
  hidden->stem = rest;
  hidden->pid = std::strtol(fields[2].c_str(), nullptr, 10);
  hidden->keep = end == kKeepEnding;
  return true;
}

}  // namespace staged_writes_internal
