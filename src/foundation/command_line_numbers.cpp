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

// "<name>: <why>" into *problem; always false, for `return Refuse(...)`.
bool Refuse(const NumberArgument& spec, const std::string& why, std::string* problem) {
  *problem = std::string(spec.name) + ": " + why;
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

}  // namespace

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
      return Refuse(spec,
                    quoted + (ReadsAsReal(text, &real) && !std::isnan(real) ? " is not an integer"
                                                                            : " is not a number"),
                    problem);
    }
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
      return Refuse(spec, quoted + " does not fit an integer", problem);
    }
    number = static_cast<double>(parsed);
  } else {
    if (!ReadsAsReal(text, &number) || std::isnan(number)) {
      return Refuse(spec, quoted + " is not a number", problem);
    }
    if (!std::isfinite(number) || std::fabs(number) > FLT_MAX) {
      return Refuse(spec, quoted + " is not a finite 32-bit number", problem);
    }
  }
  if (number < spec.min || number > spec.max) {
    const std::string low = FormatBound(spec.min, spec.kind);
    const std::string high = FormatBound(spec.max, spec.kind);
    std::string why;
    if (spec.max >= FLT_MAX || (spec.kind == NumberKind::kInteger && spec.max >= INT_MAX)) {
      why = " is below " + low;
    } else if (spec.min <= -FLT_MAX || (spec.kind == NumberKind::kInteger && spec.min <= INT_MIN)) {
      why = " is above " + high;
    } else {
      why = " is outside " + low + " to " + high;
    }
    return Refuse(spec, text + why, problem);
  }
  *value = number;
  return true;
}
