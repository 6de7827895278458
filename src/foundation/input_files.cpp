/*
 * Examines paths before they are read, and records the identity of a program's inputs so that an
 * output can be matched against them. InputFiles turns each listed path into an Entry once,
 * through MakeEntry. An Entry holds its folder's device and inode with the last component, and the
 * named file's device and inode. Find and FindStanding build an Entry for the queried path the
 * same way, and FindEntry returns the first recorded path that matches it.
 */
#include "foundation/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace {

// Describes why a path is no regular file from its stat result.
std::string KindProblem(const struct stat& info) {
  return S_ISDIR(info.st_mode) ? "is a folder" : "is not a regular file";
}

}  // namespace

// Splits at the last slash: "a/b" gives "a" and "b", "/b" gives "/" and "b", "b" gives "." and
// "b", and "a/" gives "a" and an empty name.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

std::string PathProblem(int error, const char* action) {
  return error == ENOENT || error == ENOTDIR
             ? std::string("does not exist")
             : "cannot be " + std::string(action) + " (" + std::strerror(error) + ")";
}

bool IsRegularFile(const std::string& path, std::string* problem) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (problem != nullptr) *problem = PathProblem(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    if (problem != nullptr) *problem = KindProblem(info);
    return false;
  }
  return true;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::FILE* OpenRegularFileForReading(const std::string& path, std::string* problem,
                                     bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  // O_NONBLOCK makes open return at once on a FIFO with no writer, instead of waiting for one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = PathProblem(errno, "opened");
    return nullptr;
  }
  struct stat info;
  const bool examined = fstat(fd, &info) == 0;
  if (!examined || !S_ISREG(info.st_mode)) {
    *problem = examined ? KindProblem(info) : PathProblem(errno);
    if (not_regular != nullptr) *not_regular = examined;
    close(fd);
    return nullptr;
  }
  // Clears O_NONBLOCK again so that the stream reads the regular file with blocking reads; a
  // failing fcntl or fdopen reports its errno.
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* file =
      flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "rb");
  if (file == nullptr) {
    *problem = PathProblem(errno, "opened");
    close(fd);
  }
  return file;
}

InputFiles::InputFiles(const std::vector<std::string>& paths) {
  entries_.reserve(paths.size());
  for (const std::string& path : paths) Add(path);
}

InputFiles::Entry InputFiles::MakeEntry(const std::string& path) {
  Entry entry;
  entry.path = path;
  std::string folder;
  SplitPath(path, &folder, &entry.name);
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) {
    entry.folder = {true, info.st_dev, info.st_ino};
  } else {
    // The folder cannot be examined, so folder.known stays false and the whole normalised absolute
    // path stands as the name.
    std::error_code ignored;
    entry.name = std::filesystem::absolute(path, ignored).lexically_normal().string();
  }
  // stat follows links, so a dangling link leaves file unknown, and the entry can then be matched
  // only by its folder and name.
  if (stat(path.c_str(), &info) == 0) entry.file = {true, info.st_dev, info.st_ino};
  return entry;
}

void InputFiles::Add(const std::string& path) { entries_.push_back(MakeEntry(path)); }

std::string InputFiles::FindEntry(const Entry& wanted, bool standing) const {
  for (const Entry& entry : entries_) {
    const bool same_entry = entry.name == wanted.name &&
                            entry.folder.known == wanted.folder.known &&
                            (!entry.folder.known || entry.folder.Same(wanted.folder));
    // A recorded entry matches when it has the same folder identity and name (or, when both
    // folders are unknown, the same normalised text), or else when the two share a known file
    // identity.
    if (!same_entry && !entry.file.Same(wanted.file)) continue;
    if (standing) {
      // Re-examines the recorded input now; any change in its folder's or file's identity, or in
      // whether each is known, means it no longer stands, and it is skipped.
      const Entry now = MakeEntry(entry.path);
      if (now.folder.known != entry.folder.known ||
          (entry.folder.known && !now.folder.Same(entry.folder)) ||
          now.file.known != entry.file.known || (entry.file.known && !now.file.Same(entry.file))) {
        continue;
      }
    }
    return entry.path;
  }
  return std::string();
}

std::string InputFiles::Find(const std::string& path) const {
  return FindEntry(MakeEntry(path), false);
}

std::string InputFiles::FindStanding(const std::string& path) const {
  return FindEntry(MakeEntry(path), true);
}

bool CheckOutputNotInput(const std::string& path, const InputFiles& inputs) {
  const std::string input = inputs.Find(path);
  if (input.empty()) return true;
  std::cerr << "CheckOutputNotInput: output " << path << " would replace the input " << input
            << std::endl;
  return false;
}
