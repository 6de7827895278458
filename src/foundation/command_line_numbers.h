// Numbers read from the command line: the whole text must be one number of the argument's kind,
// finite, and within the argument's inclusive range; anything else is refused with one line that
// names the argument, so that the program can print it beside its usage line.
#pragma once

#include <string>

enum class NumberKind {
  kReal,     // a decimal (or hexadecimal) floating-point number, finite as a 32-bit float
  kInteger,  // a decimal integer that fits an int
};

// What one positional value must be: its name in messages, its kind and its inclusive range.
struct NumberArgument {
  const char* name;
  NumberKind kind;
  double min;
  double max;
};

// Reads the whole of `text` (leading blanks allowed, nothing after the number) as `spec`
// requires. On success stores the number in *value and returns true; otherwise returns false
// and sets *problem to one line without a line end that names the argument, e.g.
// "smooth: 'abc' is not a number", "occlusion: 4 is outside 0 to 3",
// "largemotion: '4294967297' does not fit an integer". NaN and infinities are refused.
[[nodiscard]] bool ParseNumberArgument(const std::string& text, const NumberArgument& spec,
                                       double* value, std::string* problem);
