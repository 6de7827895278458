// The refusal of the library's functions that check their input: one line "<caller>: <problem>"
// on standard error, and false for the caller to return.
#pragma once

#include <cstdio>
#include <string>

// Prints "<caller>: <problem>" and returns false, for `return Refuse(caller, ...)`.
inline bool Refuse(const char* caller, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n", caller, problem.c_str());
  return false;
}
