// Numbers read from the command line, by every program and by the lab's harnesses alike: the
// whole text must be one number of the argument's kind (leading blanks and a sign allowed,
// nothing after it), finite in the argument's type and within its range; anything else is refused
// with one line that names the argument, so that the program can print it beside its usage line.
#pragma once

#include <string>

enum class NumberKind {
  kReal,     // a decimal (or hexadecimal) number, finite as a 32-bit float, held as one
  kDouble,   // the same, finite as a 64-bit double
  kInteger,  // a decimal integer that fits an int
};

// What one value must be: its name in messages, its kind and its range. A bound at or beyond the
// type's own limit is no bound. The lower bound is excluded where `min_excluded`. Bounds are
// compared in the argument's own type, so that a 32-bit argument admits the float nearest to its
// bound.
struct NumberArgument {
  std::string name;
  NumberKind kind;
  double min;
  double max;
  bool min_excluded = false;
};

// The type's own limits of `kind`, as bounds that mean "no bound".
double LowestOf(NumberKind kind);
double HighestOf(NumberKind kind);

// Reads the whole of `text` as `spec` requires. On success stores the number (as its type holds
// it) in *value and returns true; otherwise returns false and sets *problem to one line without a
// line end that names the argument:
//   "smooth: 'abc' is not a number"          "occlusion: '1.5' is not an integer"
//   "largemotion: '4294967297' does not fit an integer"
//   "smooth: '1e39' is not a finite 32-bit number"   ("... finite number" for a double)
//   "pass: 101 is above 100"   "out_width: 0 is below 1"   "ratio: 1 is not above 1"
//   "occlusion: 4 is above 3; it must be from 0 to 3"
//   "scale: 0 is 0 or below; it must be above 0 and at most 65535"
//   "ratio: 1.00000001 (1 as a 32-bit number) is not above 1"   (a value its 32-bit reading
//   puts out of range says what it reads as)
// NaN and infinities are refused.
[[nodiscard]] bool ParseNumberArgument(const std::string& text, const NumberArgument& spec,
                                       double* value, std::string* problem);

// What `spec` takes, in the words of a help text: "an integer", "any finite 32-bit number" (a
// real without bounds), "any finite number" (a double without bounds), "an integer, at most 100",
// "a number, above 1", "a number, above 0 and at most 65535", "a number, from -1 to 1".
std::string NumberArgumentAccepts(const NumberArgument& spec);
