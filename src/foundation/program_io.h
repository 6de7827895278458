// Safety of the programs' input and output, shared by every front-end: strict numeric
// command-line values, the result folder, outputs that must not replace an input, atomic file
// writing, regular-file checks, the memory a pair's estimate needs, and the smallest frame.
//
// Checks that refuse print one line "Function: problem" on standard error and return false;
// the parsers of command-line values return the problem instead, so that the program can print
// it beside its usage line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Numeric command-line values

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

// The two kinds as the callers hold them: a 32-bit float and an int.
[[nodiscard]] bool ParseRealArgument(const std::string& text, const char* name, double min,
                                     double max, float* value, std::string* problem);
[[nodiscard]] bool ParseIntArgument(const std::string& text, const char* name, int min, int max,
                                    int* value, std::string* problem);

// ---------------------------------------------------------------------------------------------
// Folders and files

// True when `folder` names an existing folder in which this process can create files (tried
// with an unnamed or at once removed temporary file, so that permissions, read-only mounts and
// the super-user are all judged as a write would judge them). Otherwise prints one of
//   "CheckResultFolder: the result folder is an empty name"
//   "CheckResultFolder: result folder <folder> does not exist"
//   "CheckResultFolder: result folder <folder> is not a folder"
//   "CheckResultFolder: result folder <folder> is not writable (<reason>)"
// and returns false.
[[nodiscard]] bool CheckResultFolder(const std::string& folder);

// True when `path` (symbolic links followed) is a regular file. Otherwise false, with *problem
// (when given) set to a phrase that follows the path in a message: "does not exist", "is a
// folder", "is not a regular file" or "cannot be examined (<the system's reason>)". Never opens
// the file, so a FIFO or device cannot block it.
bool IsRegularFile(const std::string& path, std::string* problem = nullptr);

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

  std::vector<Entry> entries_;
};

// True when the output `path` names none of `inputs`. Otherwise prints
// "CheckOutputNotInput: output <path> would replace the input <input>" and returns false.
[[nodiscard]] bool CheckOutputNotInput(const std::string& path, const InputFiles& inputs);

// True when `path` can be created: its last component is no longer than the file name limit
// of its folder (NAME_MAX), and neither `path` nor the temporary file written beside it on the
// way (WriteFileAtomically) exceeds the path limit (PATH_MAX). Otherwise prints
//   "CheckOutputPath: output <path> has a name of <n> bytes, more than the <m> of a file name
//    in <folder>"
//   "CheckOutputPath: output <path> is <n> bytes long, more than the <m> of a path"
// (<m> being the path limit less the room its temporary file needs) and returns false. Meant to
// be asked before the work whose result goes to `path`.
[[nodiscard]] bool CheckOutputPath(const std::string& path);

// Ignores the signal that a write beyond the process's file size limit raises (its default
// ends the process, leaving the half-written temporary file behind), so that the write fails
// with EFBIG instead and its file is removed and reported like any other failed write.
void IgnoreFileSizeLimitSignal();

// From now on SIGINT and SIGTERM end the program cleanly, whichever thread receives them: a file
// group being committed is finished first (a commit is a few renames), every temporary file of
// the process is removed, and the process exits with 128 + the signal's number (130, 143). A
// signal that was ignored when the program started (a job put in the background by a shell)
// stays ignored. Call once at the start of a program, before its threads and its first file.
//
// Also reads the test seam STRAVELLE_TEST_COMMIT_PAUSE_MS: when it holds a number of
// milliseconds (1 to 60000), every commit of two or more files waits that long after its first
// rename, so that a test can signal a run, or start a second one, while a group is half
// replaced. When STRAVELLE_TEST_COMMIT_PAUSE_MARKER names a file as well, a line with the
// process id is appended to that file as each wait begins, so that the test knows when it is.
void HandleInterruptions();

// Files written as one group: each is first written whole to a hidden temporary file beside its
// name (as WriteFileAtomically writes), and only when every one of them is complete are they
// renamed over their names, in the order they were added. Until every rename has succeeded the
// former file of each name but the last is kept under a hidden name beside it, so that a failure
// at any step puts every name back as it was. Hidden files not needed any more are removed when the
// group commits or ends.
//
// The hidden names are "." + the name (cut to 160 bytes) + "." + the writer's process id + "." +
// two numbers + ".part" (a new file) or ".keep" (a former file). A commit holds an exclusive
// advisory lock (flock) on the folder of each of its names, so that two processes writing the
// same names replace them one group after the other; the lock is taken on the folder itself, no
// lock file is made. The first time a process commits into a folder it also removes the hidden
// files of that form whose process has ended (left by a run that was killed), printing
// "Removing <path>: a hidden file left by process <pid>, which has ended" for each; a kept former
// file whose name stands empty is put back at it instead ("Putting back <path> from <hidden
// path>, kept by process <pid>, which has ended"). Hidden files of a live process are left alone.
class FileGroup {
 public:
  FileGroup() = default;
  FileGroup(const FileGroup&) = delete;
  FileGroup& operator=(const FileGroup&) = delete;
  ~FileGroup();

  // Writes the temporary file of `path` with `write` (see WriteFileAtomically). On failure
  // returns false with *problem (when given) holding the system's reason; nothing is printed.
  // An exception thrown by `write` passes through, its temporary file removed.
  [[nodiscard]] bool Add(const std::string& path, const std::function<bool(std::FILE*)>& write,
                         std::string* problem = nullptr);
  [[nodiscard]] bool AddBytes(const std::string& path, const void* data, size_t size,
                              std::string* problem = nullptr);

  // Replaces every added name with its file. On failure returns false with *failed_path (when
  // given) the name concerned and *problem (when given) the reason, after putting each name
  // back: a former file is renamed back over its name, a name that had none is removed.
  // *unrestored (when given) is then empty, unless a step of that putting back failed too: it
  // then holds one text per name left otherwise, e.g. "<path> holds its new file (the former one
  // is kept as <hidden path>)". Empties the group.
  [[nodiscard]] bool Commit(std::string* failed_path = nullptr, std::string* problem = nullptr,
                            std::vector<std::string>* unrestored = nullptr);

 private:
  // What stood at a name before the group replaced it: nothing, a file kept under a second
  // hard link, or a file moved aside (where hard links cannot be made).
  enum class Former { kNone, kLinked, kMoved };
  struct Staged {
    std::string temporary;
    int record = -1;  // where the temporary file is recorded for removal on an interruption
    std::string path;
    std::string backup;  // the hidden name of the former file
    Former former = Former::kNone;
    bool renamed = false;  // the temporary file now stands at `path`
  };
  // Keeps the file standing at file->path under a hidden name; false with errno set when it
  // cannot be kept (a folder at the name gives EISDIR).
  static bool KeepFormer(Staged* file);
  // Undoes the steps taken: renamed names get their former files back (or are removed), former
  // files moved aside return, spare links go. Appends a text per name it could not put back.
  void Restore(std::vector<std::string>* unrestored);
  void RemoveStaged();

  std::vector<Staged> staged_;
};

// Writes a file so that `path` ends holding either its former contents or all of the new ones.
// `write` fills a stream on a new temporary file in the target folder (a hidden name beside the
// target, created exclusively with the usual permissions) and returns false when a write failed
// (errno as the failed call left it); the stream is then flushed, synced, closed and renamed
// over `path`. The rename replaces whatever entry stands at `path`: a planted symbolic link is
// replaced, never followed. On any failure the temporary file is removed, `path` is left as it
// was, false is returned and *problem (when given) holds the system's reason; nothing is
// printed, so that the caller reports the file once. The file is a group of one (see FileGroup):
// its rename holds the folder's lock, and a first write into a folder clears it of what ended
// processes left.
[[nodiscard]] bool WriteFileAtomically(const std::string& path,
                                       const std::function<bool(std::FILE*)>& write,
                                       std::string* problem = nullptr);

// WriteFileAtomically of a block of bytes.
[[nodiscard]] bool WriteBytesAtomically(const std::string& path, const void* data, size_t size,
                                        std::string* problem = nullptr);

// ---------------------------------------------------------------------------------------------
// Frames

// The smallest side of a frame the estimator can take (its five-point derivatives reach two
// pixels to each side).
constexpr int kMinFrameSide = 3;

// "" when both sides are at least kMinFrameSide, else "frames must be at least 3 x 3 pixels".
std::string FrameSidesProblem(int width, int height);

// True when both sides are at least kMinFrameSide. Otherwise prints
// "<caller>: frames must be at least 3 x 3 pixels (<what> is <w>x<h>)" and returns false.
[[nodiscard]] bool CheckFrameSides(int width, int height, const std::string& what,
                                   const char* caller);

// Peak memory of one pair's estimate: kEstimateBytesPerPixel per pixel of the frame on top of
// kEstimateBaseBytes. Measured as the peak resident size of stravelle on colour pairs at its
// default settings (320 x 240: 181 MB, 584 x 388: 405 MB, 1168 x 776: 1499 MB; occlusion
// handling and the small-motion preset add about 1%): 1570 to 1690 bytes more per added pixel,
// rounded up so that the estimate lies above every measurement.
constexpr double kEstimateBytesPerPixel = 1700.0;
constexpr double kEstimateBaseBytes = 64.0 * 1024 * 1024;

// The bytes a w x h pair's estimate is expected to need at its peak.
double EstimateMemoryBytes(int width, int height);

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t PhysicalMemoryBytes();

// True when a w x h pair's estimate fits the physical memory (or the memory is unknown).
// Otherwise prints "<caller>: a <w> x <h> frame needs about <n> MB to estimate, more than the
// <m> MB of memory of this machine" and returns false.
[[nodiscard]] bool CheckEstimateMemory(int width, int height, const char* caller);

// Runs `work` and turns an allocation failure inside it (std::bad_alloc, or OpenCV's
// out-of-memory error) into false with the line "<caller>: out of memory while <what>"; any
// other OpenCV error gives "<caller>: <what> failed: <OpenCV's message>" and false. Returns
// true when `work` returned normally.
[[nodiscard]] bool RunCatchingAllocationFailures(const std::function<void()>& work,
                                                 const std::string& what, const char* caller);
