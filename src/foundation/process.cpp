/*
 * Runs an external program and waits for it to end. RunProgram first opens any requested
 * redirection files through a Redirections object, which closes them in the parent on every return
 * path. It then builds a null-terminated argv whose first entry is the program name and turns the
 * open descriptors into dup2 spawn actions. It flushes this process's streams, spawns the child
 * with the current environment and waits for it. The ProcessStatus fields are filled step by step,
 * so an early return leaves the later ones at their defaults.
 */
#include "foundation/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

extern char** environ;

namespace {

// File descriptors opened for the child; closed in the parent whatever happens.
class Redirections {
 public:
  Redirections() = default;
  Redirections(const Redirections&) = delete;
  Redirections& operator=(const Redirections&) = delete;
  ~Redirections() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  // Opens `path` for child stream `target` (0, 1 or 2); an empty path is no redirection.
  bool Open(const std::string& path, int target) {
    if (path.empty()) return true;
    // Only stream 0 is read from; streams 1 and 2 are created or emptied, so an existing output
    // file loses its old contents.
    const int flags = target == STDIN_FILENO ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "RunProgram: could not open %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return false;
    }
    fds_[target] = fd;
    return true;
  }

  // Adds dup2 actions that install the opened files as the child's streams. The originals
  // carry O_CLOEXEC, so the child keeps only the duplicates.
  void AddTo(posix_spawn_file_actions_t* actions) const {
    for (int target = 0; target < 3; ++target) {
      if (fds_[target] >= 0) posix_spawn_file_actions_adddup2(actions, fds_[target], target);
    }
  }

 private:
  int fds_[3] = {-1, -1, -1};
};

}  // namespace

ProcessStatus RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessRedirect& redirect) {
  ProcessStatus status;
  Redirections files;
  // The opens short-circuit: if stdin fails, stdout and stderr are never opened, and the
  // destructor closes whatever did open.
  if (!files.Open(redirect.stdin_path, STDIN_FILENO) ||
      !files.Open(redirect.stdout_path, STDOUT_FILENO) ||
      !files.Open(redirect.stderr_path, STDERR_FILENO)) {
    return status;
  }

  std::vector<char*> argv;
  // One slot for the program name and one for the null end, so 4 arguments take 6 slots.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  files.AddTo(&actions);

  // Flushed so that text this process buffered appears before the child's output on shared
  // streams.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, so the message formats
  // `error`.
  const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "RunProgram: could not start %s: %s\n", program.c_str(),
                 std::strerror(error));
    return status;
  }
  status.started = true;

  int wait_status = 0;
  pid_t waited;
  // Retried while a signal interrupts the wait; the child is still running and must be reaped.
  do {
    waited = waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    std::fprintf(stderr, "RunProgram: could not wait for %s: %s\n", program.c_str(),
                 std::strerror(errno));
    return status;
  }
  if (WIFEXITED(wait_status)) {
    status.exited = true;
    status.exit_code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
  }
  return status;
}
