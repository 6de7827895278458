// The checks a program makes of the files it reads: that a path is a regular file (opened so
// that a FIFO or device never blocks), and the identity of every input, so that no output can
// replace one under another spelling or through a link.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

// The folder part of `path` ("." when it has none) and its last component.
void SplitPath(const std::string& path, std::string* folder, std::string* name);

// Why a path could not be examined (`action` "examined") or opened ("opened"), from the system's
// error, as a phrase that follows the path: "does not exist", or "cannot be examined (Too many
// levels of symbolic links)".
std::string PathProblem(int error, const char* action = "examined");

// True when `path` (symbolic links followed) is a regular file. Otherwise false, with *problem
// (when given) set to a phrase that follows the path in a message: "does not exist", "is a
// folder", "is not a regular file" or "cannot be examined (<the system's reason>)". Never opens
// the file, so a FIFO or device cannot block it.
bool IsRegularFile(const std::string& path, std::string* problem = nullptr);

// True when `path` (symbolic links followed) is an existing folder.
bool IsFolder(const std::string& path);

// Opens `path` for reading only when it is a regular file: the file is opened without waiting
// (a FIFO or device never blocks) and its kind checked on the open descriptor, so nothing can
// swap it in between. Returns a stream in blocking mode, or null with *problem set as for
// IsRegularFile (or "cannot be opened (<the system's reason>)" for a failed open) and
// *not_regular (when given) true when the path opened but is no regular file.
std::FILE* OpenRegularFileForReading(const std::string& path, std::string* problem,
                                     bool* not_regular = nullptr);

// The directory entries and files of a program's inputs, taken once when the inputs are listed.
// An entry is its folder's identity (device and inode, so that "a/", "./a" and a linked path to
// the same folder agree) and its name; a path whose folder cannot be examined is kept as its
// normalised absolute text. The file an input names (symbolic links followed) is recorded by its
// device and inode too, so that an output reaching it under another name or through a link is
// found as well.
class InputFiles {
 public:
  InputFiles() = default;
  explicit InputFiles(const std::vector<std::string>& paths);

  void Add(const std::string& path);
  // The recorded input whose directory entry `path` names, or whose file `path` (links
  // followed) is, or "" when none.
  std::string Find(const std::string& path) const;
  // As Find, counting only inputs that still stand where they were listed: an input removed since
  // may have left its identity to a new file, which is then no input.
  std::string FindStanding(const std::string& path) const;

 private:
  struct Identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    // Both known and equal.
    bool Same(const Identity& other) const {
      return known && other.known && device == other.device && inode == other.inode;
    }
  };
  struct Entry {
    Identity folder;
    Identity file;     // of the file the path names, when it exists
    std::string name;  // the file name, or the normalised path without a folder identity
    std::string path;  // as given
  };
  static Entry MakeEntry(const std::string& path);
  // The entry that `wanted` names or reaches, with `standing` only one that still stands.
  std::string FindEntry(const Entry& wanted, bool standing) const;

  std::vector<Entry> entries_;
};

// True when the output `path` names none of `inputs`. Otherwise prints
// "CheckOutputNotInput: output <path> would replace the input <input>" and returns false.
[[nodiscard]] bool CheckOutputNotInput(const std::string& path, const InputFiles& inputs);
