#include "foundation/command_line_numbers.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Bounds written in messages: integers as integers, reals in the shortest usual form.
std::string FormatBound(double value, NumberKind kind) {
  if (kind == NumberKind::kInteger) return std::to_string(static_cast<long long>(value));
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

// The shortest "%g" form that reads back as `value` in 32 bits.
std::string ShortestFloat(float value) {
  char text[32];
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof(text), "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return text;
}

// "<name>: <why>" into *problem; always false, for `return ArgumentProblem(...)`.
bool ArgumentProblem(const NumberArgument& spec, const std::string& why, std::string* problem) {
  *problem = spec.name + ": " + why;
  return false;
}

// True when all of `text` is a floating-point number as strtod reads it.
bool ReadsAsReal(const std::string& text, double* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(begin, &end);
  return end != begin && *end == '\0';
}

// `value` as the argument's type holds it.
double AsHeld(double value, NumberKind kind) {
  return kind == NumberKind::kReal ? static_cast<double>(static_cast<float>(value)) : value;
}

bool HasLowerBound(const NumberArgument& spec) { return spec.min > LowestOf(spec.kind); }
bool HasUpperBound(const NumberArgument& spec) { return spec.max < HighestOf(spec.kind); }

// The range of a bounded argument in words: "above 0 and at most 65535", "from 0 to 3",
// "at least 1", "at most 100", "above 1"; "" for no bound.
std::string RangeWords(const NumberArgument& spec) {
  const std::string from = FormatBound(spec.min, spec.kind);
  const std::string to = FormatBound(spec.max, spec.kind);
  const bool low = HasLowerBound(spec), high = HasUpperBound(spec);
  if (spec.min_excluded) return "above " + from + (high ? " and at most " + to : "");
  if (low && high) return "from " + from + " to " + to;
  if (low) return "at least " + from;
  if (high) return "at most " + to;
  return "";
}

}  // namespace

double LowestOf(NumberKind kind) {
  switch (kind) {
    case NumberKind::kReal:
      return -FLT_MAX;
    case NumberKind::kDouble:
      return -DBL_MAX;
    case NumberKind::kInteger:
      return INT_MIN;
  }
  return -DBL_MAX;
}

double HighestOf(NumberKind kind) {
  return kind == NumberKind::kInteger ? INT_MAX : -LowestOf(kind);
}

bool ParseNumberArgument(const std::string& text, const NumberArgument& spec, double* value,
                         std::string* problem) {
  const std::string quoted = "'" + text + "'";
  double number = 0.0;
  if (spec.kind == NumberKind::kInteger) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0') {
      double real = 0.0;
      return ArgumentProblem(
          spec,
          quoted + (ReadsAsReal(text, &real) && !std::isnan(real) ? " is not an integer"
                                                                  : " is not a number"),
          problem);
    }
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
      return ArgumentProblem(spec, quoted + " does not fit an integer", problem);
    }
    number = static_cast<double>(parsed);
  } else {
    if (!ReadsAsReal(text, &number) || std::isnan(number)) {
      return ArgumentProblem(spec, quoted + " is not a number", problem);
    }
    if (!std::isfinite(number) || std::fabs(number) > HighestOf(spec.kind)) {
      return ArgumentProblem(
          spec,
          quoted + (spec.kind == NumberKind::kReal ? " is not a finite 32-bit number"
                                                   : " is not a finite number"),
          problem);
    }
    number = AsHeld(number, spec.kind);
  }
  const double min = AsHeld(spec.min, spec.kind), max = AsHeld(spec.max, spec.kind);
  const auto below = [&](double x) { return spec.min_excluded ? !(x > min) : x < min; };
  const bool low = below(number);
  if (low || number > max) {
    const std::string from = FormatBound(spec.min, spec.kind);
    const std::string to = FormatBound(spec.max, spec.kind);
    std::string why;
    if (!low) {
      why = " is above " + to;
    } else if (spec.min_excluded) {
      why = HasUpperBound(spec) ? " is " + from + " or below" : " is not above " + from;
    } else {
      why = " is below " + from;
    }
    // With bounds on both sides, the whole range follows.
    if (HasLowerBound(spec) && HasUpperBound(spec)) why += "; it must be " + RangeWords(spec);
    // A value that only its 32-bit reading puts out of range says what it reads as:
    // -0.99999999 is -1 there.
    double typed = 0.0;
    const bool only_in_32_bits = spec.kind == NumberKind::kReal && ReadsAsReal(text, &typed) &&
                                 !below(typed) && !(typed > max);
    const std::string reading =
        only_in_32_bits ? " (" + ShortestFloat(static_cast<float>(number)) + " as a 32-bit number)"
                        : "";
    return ArgumentProblem(spec, text + reading + why, problem);
  }
  *value = number;
  return true;
}

std::string NumberArgumentAccepts(const NumberArgument& spec) {
  const std::string range = RangeWords(spec);
  if (spec.kind == NumberKind::kInteger)
    return range.empty() ? "an integer" : "an integer, " + range;
  if (!range.empty()) return "a number, " + range;
  return spec.kind == NumberKind::kReal ? "any finite 32-bit number" : "any finite number";
}
