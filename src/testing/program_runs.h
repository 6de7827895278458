// Running the built programs as child processes in tests: where they are, a run under a time
// limit with standard input from /dev/null and the output streams captured, and snapshots of
// folders to show that a run changed no input.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "foundation/process.h"

#ifndef STRAVELLE_BIN_DIR
#error "STRAVELLE_BIN_DIR names the folder of the built programs"
#endif

// A case's label as gtest takes it for a name: letters and digits kept, every other character
// '_', and nothing from the first `stop` on (when given).
inline std::string CaseNameOf(const std::string& label, char stop = '\0') {
  std::string name;
  for (const char c : label) {
    if (stop != '\0' && c == stop) break;
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

// True where the programs are built under the sanitizers (STRAVELLE_SANITIZE), whose runtime
// needs room of its own: AddressSanitizer reserves terabytes of shadow address space as a program
// starts, so under a limit of the address space (ulimit -v) the program cannot start, and the
// checks of UndefinedBehaviorSanitizer probe memory through a pipe, so under a tight limit of
// descriptors (ulimit -n) they report objects they cannot read as faults.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kProgramsUnderSanitizers = true;
#else
inline constexpr bool kProgramsUnderSanitizers = false;
#endif

// The built program `name` ("stravelle", "durnwell", "stravelle-lab", ...).
inline std::string ProgramPath(const std::string& name) {
  return std::string(STRAVELLE_BIN_DIR) + "/" + name;
}

// The whole of a file as bytes ("" when it cannot be read).
inline std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `dir` (hidden ones included, links not followed) with its bytes,
// keyed by its path relative to `dir`.
inline std::map<std::string, std::string> SnapshotFiles(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = ReadFileBytes(entry.path());
    }
  }
  return files;
}

// How a program run ended, with what it printed.
struct ProgramRun {
  ProcessStatus status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `args` under a time limit of `seconds` (through timeout(1): exit code 124
// means it hung), standard input from /dev/null; its output streams pass through the files
// "stdout.txt" and "stderr.txt" in `scratch`, which must exist.
inline ProgramRun RunProgramCapturing(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::filesystem::path& scratch, int seconds = 120) {
  std::vector<std::string> all = {std::to_string(seconds), program};
  all.insert(all.end(), args.begin(), args.end());
  const ProcessRedirect redirect{"/dev/null", (scratch / "stdout.txt").string(),
                                 (scratch / "stderr.txt").string()};
  ProgramRun run;
  run.status = RunProgram("timeout", all, redirect);
  run.out = ReadFileBytes(scratch / "stdout.txt");
  run.err = ReadFileBytes(scratch / "stderr.txt");
  return run;
}
