// Running an external program directly, without a shell.
//
// The program is started with posix_spawnp (searched on PATH when the name holds no '/') and
// receives exactly the given argument vector: no text is ever interpreted by a command
// interpreter, so file names with blanks, quotes or semicolons reach the program unchanged.
// The caller waits until the program ends.
#pragma once

#include <string>
#include <vector>

// Optional redirections of the child's standard streams; an empty path keeps the parent's
// stream. Input files are opened for reading; output files are created or truncated (mode 0644).
struct ProcessRedirect {
  std::string stdin_path;
  std::string stdout_path;
  std::string stderr_path;
};

// How a run ended.
struct ProcessStatus {
  bool started = false;  // false: a redirection could not be opened or the program not started
  bool exited = false;   // true: the program ended by itself; exit_code holds its status
  int exit_code = -1;
  int signal = 0;  // the signal that ended the program when it did not exit by itself

  bool Succeeded() const { return started && exited && exit_code == 0; }
};

// Runs `program` with `arguments` (argv[1...]; argv[0] is `program` itself), redirected as
// asked, and waits for it. A failure to open a redirection file or to start the program prints
// a message on standard error and gives started == false; the exit status is returned, not
// judged. Standard output and error of this process are flushed first so that lines keep their
// order.
ProcessStatus RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessRedirect& redirect = ProcessRedirect());
