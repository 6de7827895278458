#include "foundation/program_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names in `dir`, hidden ones included: a leftover temporary file shows here.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder this process cannot create files in. The super-user writes into any mode 0555
// folder, so it gets a folder of the process file system, which takes no new files at all.
class UnwritableFolder {
 public:
  UnwritableFolder() {
    if (geteuid() == 0) {
      path_ = "/proc/self";
    } else if (folder_.Created()) {
      path_ = folder_.Path("locked");
      fs::create_directory(path_);
      chmod(path_.c_str(), 0555);
    }
  }
  ~UnwritableFolder() {
    if (geteuid() != 0 && !path_.empty()) chmod(path_.c_str(), 0755);
  }
  const std::string& Path() const { return path_; }

 private:
  TempFolder folder_{"stravelle_locked_"};
  std::string path_;
};

// Lowers the file size limit of this process for one scope; a write beyond it fails with
// EFBIG (the signal it would raise is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(ParseNumberArgumentTest, AcceptsWholeNumbersInRangeAndNamesTheArgumentOtherwise) {
  const NumberArgument smooth{"smooth", NumberKind::kReal, 0.0, FLT_MAX};
  const NumberArgument occlusion{"occlusion", NumberKind::kInteger, 0, 3};
  const NumberArgument largemotion{"largemotion", NumberKind::kInteger, INT_MIN, INT_MAX};
  const NumberArgument offset{"offset", NumberKind::kReal, -FLT_MAX, 10.0};
  struct Case {
    const NumberArgument* spec;
    const char* text;
    bool ok;
    double value;         // when ok
    const char* problem;  // when not
  } cases[] = {
      {&smooth, "8", true, 8.0, ""},
      {&smooth, "12.5", true, 12.5, ""},
      {&smooth, " 3e1", true, 30.0, ""},
      {&smooth, "0", true, 0.0, ""},
      {&smooth, "abc", false, 0, "smooth: 'abc' is not a number"},
      {&smooth, "", false, 0, "smooth: '' is not a number"},
      {&smooth, "8x", false, 0, "smooth: '8x' is not a number"},
      {&smooth, "8 ", false, 0, "smooth: '8 ' is not a number"},
      {&smooth, "nan", false, 0, "smooth: 'nan' is not a number"},
      {&smooth, "-nan", false, 0, "smooth: '-nan' is not a number"},
      {&smooth, "inf", false, 0, "smooth: 'inf' is not a finite 32-bit number"},
      {&smooth, "1e39", false, 0, "smooth: '1e39' is not a finite 32-bit number"},
      {&smooth, "1e999", false, 0, "smooth: '1e999' is not a finite 32-bit number"},
      {&smooth, "-1", false, 0, "smooth: -1 is below 0"},
      {&offset, "11", false, 0, "offset: 11 is above 10"},
      {&occlusion, "3", true, 3.0, ""},
      {&occlusion, "4", false, 0, "occlusion: 4 is outside 0 to 3"},
      {&occlusion, "-1", false, 0, "occlusion: -1 is outside 0 to 3"},
      {&occlusion, "1.5", false, 0, "occlusion: '1.5' is not an integer"},
      {&occlusion, "nan", false, 0, "occlusion: 'nan' is not a number"},
      {&occlusion, "one", false, 0, "occlusion: 'one' is not a number"},
      {&largemotion, "7", true, 7.0, ""},
      {&largemotion, "-2147483648", true, -2147483648.0, ""},
      {&largemotion, "4294967297", false, 0, "largemotion: '4294967297' does not fit an integer"},
      {&largemotion, "99999999999999999999", false, 0,
       "largemotion: '99999999999999999999' does not fit an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec->name) + " '" + c.text + "'");
    double value = -123.0;
    std::string problem;
    EXPECT_EQ(ParseNumberArgument(c.text, *c.spec, &value, &problem), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem, c.problem);
      EXPECT_EQ(value, -123.0);
    }
  }

  float real = 0.0f;
  int integer = 0;
  std::string problem;
  ASSERT_TRUE(ParseRealArgument("0.1", "smooth", 0.0, FLT_MAX, &real, &problem));
  EXPECT_EQ(real, 0.1f);
  ASSERT_TRUE(ParseIntArgument("-3", "largemotion", INT_MIN, INT_MAX, &integer, &problem));
  EXPECT_EQ(integer, -3);
  EXPECT_FALSE(ParseIntArgument("2", "occlusion", 0, 1, &integer, &problem));
  EXPECT_EQ(problem, "occlusion: 2 is outside 0 to 1");
  EXPECT_EQ(integer, -3);
}

TEST(CheckResultFolderTest, RefusesEmptyMissingNonFolderAndUnwritable) {
  const TempFolder folder("stravelle_result_");
  ASSERT_TRUE(folder.Created());
  WriteText(folder.Path("file"), "x");
  const UnwritableFolder locked;
  ASSERT_FALSE(locked.Path().empty());
  struct Case {
    std::string folder;
    std::string message;  // "" when accepted
  } cases[] = {
      {folder.Dir().string(), ""},
      {"", "CheckResultFolder: the result folder is an empty name\n"},
      {folder.Path("missing"),
       "CheckResultFolder: result folder " + folder.Path("missing") + " does not exist\n"},
      {folder.Path("file/below"),
       "CheckResultFolder: result folder " + folder.Path("file/below") + " does not exist\n"},
      {folder.Path("file"),
       "CheckResultFolder: result folder " + folder.Path("file") + " is not a folder\n"},
      {locked.Path(), "CheckResultFolder: result folder " + locked.Path() + " is not writable ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.folder + "'");
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckResultFolder(c.folder), c.message.empty());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.substr(0, c.message.size()), c.message);
    EXPECT_EQ(printed.empty(), c.message.empty());
  }
  // The probe leaves nothing behind.
  EXPECT_EQ(Entries(folder.Dir()), std::vector<std::string>{"file"});
}

TEST(RegularFileTest, OnlyRegularFilesAreOpenedAndAFifoNeverBlocks) {
  const TempFolder folder("stravelle_regular_");
  ASSERT_TRUE(folder.Created());
  WriteText(folder.Path("frame.png"), "bytes");
  fs::create_symlink(folder.Path("frame.png"), folder.Path("link.png"));
  ASSERT_EQ(mkfifo(folder.Path("fifo.png").c_str(), 0644), 0);
  fs::create_directory(folder.Path("dir.png"));
  fs::create_symlink("loop.png", folder.Path("loop.png"));
  struct Case {
    std::string path;
    bool regular;
    std::string problem;
    std::string open_problem = "";  // when opening says otherwise
  } cases[] = {
      {folder.Path("frame.png"), true, ""},
      {folder.Path("link.png"), true, ""},
      {folder.Path("fifo.png"), false, "is not a regular file"},
      {"/dev/null", false, "is not a regular file"},
      {folder.Path("dir.png"), false, "is a folder"},
      {folder.Path("missing.png"), false, "does not exist"},
      {folder.Path("loop.png"), false, "cannot be examined (Too many levels of symbolic links)",
       "cannot be opened (Too many levels of symbolic links)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string problem;
    EXPECT_EQ(IsRegularFile(c.path, &problem), c.regular);
    EXPECT_EQ(problem, c.problem);
    problem.clear();
    bool not_regular = true;
    std::FILE* file = OpenRegularFileForReading(c.path, &problem, &not_regular);
    EXPECT_EQ(file != nullptr, c.regular);
    EXPECT_EQ(problem, c.open_problem.empty() ? c.problem : c.open_problem);
    EXPECT_EQ(not_regular, c.problem == "is not a regular file" || c.problem == "is a folder");
    if (file != nullptr) {
      char text[8] = {};
      EXPECT_EQ(std::fread(text, 1, sizeof(text), file), 5u);  // blocking reads work as usual
      EXPECT_EQ(std::string(text), "bytes");
      std::fclose(file);
    }
  }
}

TEST(InputFilesTest, AnOutputNamingAListedInputIsFoundWhateverTheSpelling) {
  const TempFolder folder("stravelle_inputs_");
  ASSERT_TRUE(folder.Created());
  fs::create_directory(folder.Path("frames"));
  fs::create_directory(folder.Path("out"));
  fs::create_directory_symlink(folder.Path("frames"), folder.Path("alias"));
  const std::string frames = folder.Path("frames");
  const InputFiles inputs({frames + "/a_kelvane.ppm", frames + "/b.ppm"});
  struct Case {
    std::string output;
    std::string input;  // "" when the output names no input
  } cases[] = {
      {frames + "/a_kelvane.ppm", frames + "/a_kelvane.ppm"},
      {frames + "/./a_kelvane.ppm", frames + "/a_kelvane.ppm"},
      {frames + "//b.ppm", frames + "/b.ppm"},
      {folder.Path("out/../frames/b.ppm"), frames + "/b.ppm"},
      {folder.Path("alias/b.ppm"), frames + "/b.ppm"},
      {frames + "/a_kelvane.flo", ""},
      {folder.Path("out/a_kelvane.ppm"), ""},
      {folder.Path("missing/b.ppm"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(inputs.Find(c.output), c.input);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckOutputNotInput(c.output, inputs), c.input.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.input.empty() ? std::string()
                              : "CheckOutputNotInput: output " + c.output +
                                    " would replace the input " + c.input + "\n");
  }

  // A relative spelling from the working folder names the same entry.
  const fs::path previous = fs::current_path();
  fs::current_path(frames);
  EXPECT_EQ(inputs.Find("b.ppm"), frames + "/b.ppm");
  const InputFiles relative({"b.ppm"});
  EXPECT_EQ(relative.Find(frames + "/b.ppm"), "b.ppm");
  fs::current_path(previous);
}

// The brief's hostile forms: a frame that is a link to a file at an output's name, an output
// that is a hard or symbolic link to a frame, and a dangling frame link named by the output.
TEST(InputFilesTest, AnOutputReachingAListedInputsFileIsFound) {
  const TempFolder folder("stravelle_input_files_");
  ASSERT_TRUE(folder.Created());
  fs::create_directory(folder.Path("frames"));
  fs::create_directory(folder.Path("out"));
  const std::string frames = folder.Path("frames");
  const std::string out = folder.Path("out");
  WriteText(frames + "/a.ppm", "a");
  WriteText(out + "/a_kelvane.ppm", "b");
  fs::create_symlink(out + "/a_kelvane.ppm", frames + "/b.ppm");
  fs::create_symlink(frames + "/missing.ppm", frames + "/dangling.ppm");
  const InputFiles inputs({frames + "/a.ppm", frames + "/b.ppm", frames + "/dangling.ppm"});
  fs::create_hard_link(frames + "/a.ppm", out + "/hard.ppm");
  fs::create_symlink(frames + "/a.ppm", out + "/soft.ppm");
  WriteText(out + "/copy.ppm", "a");
  struct Case {
    std::string output;
    std::string input;
  } cases[] = {
      {out + "/a_kelvane.ppm", frames + "/b.ppm"},
      {out + "/hard.ppm", frames + "/a.ppm"},
      {out + "/soft.ppm", frames + "/a.ppm"},
      {frames + "/dangling.ppm", frames + "/dangling.ppm"},
      {out + "/copy.ppm", ""},
      {out + "/new.ppm", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(inputs.Find(c.output), c.input);
  }
}

TEST(CheckOutputPathTest, NamesAndPathsBeyondTheFolderLimitsAreRefused) {
  const TempFolder folder("stravelle_output_path_");
  ASSERT_TRUE(folder.Created());
  const long name_max = pathconf(folder.Dir().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 0);
  const std::string longest = folder.Path(std::string(name_max, 'n'));
  const std::string too_long = longest + "n";
  // Nine folders of 255 bytes: a path of more than 2300 bytes, under 4096.
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += "/" + std::string(255, 'd');
  const std::string too_deep = deep + deep + "/f.flo";  // over 4600 bytes
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckOutputPath(longest));
  EXPECT_TRUE(CheckOutputPath(deep + "/f.flo"));
  EXPECT_FALSE(CheckOutputPath(too_long));
  EXPECT_FALSE(CheckOutputPath(too_deep));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string name_line = "CheckOutputPath: output " + too_long + " has a name of " +
                                std::to_string(name_max + 1) + " bytes, more than the " +
                                std::to_string(name_max) + " of a file name in " +
                                folder.Dir().string() + "\n";
  EXPECT_EQ(err.substr(0, name_line.size()), name_line);
  const std::string path_line = "CheckOutputPath: output " + too_deep + " is " +
                                std::to_string(too_deep.size()) + " bytes long, more than the ";
  EXPECT_EQ(err.find(path_line), name_line.size());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  // A file of the longest name is really made, through its temporary file.
  EXPECT_TRUE(WriteBytesAtomically(longest, "x", 1));
}

// A group's names are replaced together or not at all, and no temporary file outlives it.
TEST(FileGroupTest, NamesAreReplacedTogetherOrNotAtAll) {
  const TempFolder folder("stravelle_file_group_");
  ASSERT_TRUE(folder.Created());
  const std::string a = folder.Path("a.flo");
  const std::string b = folder.Path("b.ppm");
  WriteText(a, "old a");
  WriteText(b, "old b");
  std::string problem;
  std::string failed;
  {
    // The second file's write fails: the first is never renamed.
    FileGroup group;
    ASSERT_TRUE(group.AddBytes(a, "new a", 5, &problem));
    EXPECT_FALSE(group.Add(
        b,
        [](std::FILE*) {
          errno = ENOSPC;
          return false;
        },
        &problem));
    EXPECT_EQ(problem, std::strerror(ENOSPC));
  }
  {
    // A group never committed leaves nothing.
    FileGroup group;
    ASSERT_TRUE(group.AddBytes(a, "new a", 5));
  }
  EXPECT_EQ(ReadText(a), "old a");
  EXPECT_EQ(ReadText(b), "old b");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm"}));

  // A folder at the last name is found before the first name is replaced.
  fs::create_directory(folder.Path("c.ppm"));
  {
    FileGroup group;
    ASSERT_TRUE(group.AddBytes(a, "new a", 5));
    ASSERT_TRUE(group.AddBytes(folder.Path("c.ppm"), "c", 1));
    EXPECT_FALSE(group.Commit(&failed, &problem));
    EXPECT_EQ(failed, folder.Path("c.ppm"));
    EXPECT_EQ(problem, std::strerror(EISDIR));
  }
  EXPECT_EQ(ReadText(a), "old a");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm", "c.ppm"}));

  FileGroup group;
  ASSERT_TRUE(group.AddBytes(a, "new a", 5));
  ASSERT_TRUE(group.AddBytes(b, "new b", 5));
  EXPECT_TRUE(group.Commit(&failed, &problem));
  EXPECT_EQ(ReadText(a), "new a");
  EXPECT_EQ(ReadText(b), "new b");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm", "c.ppm"}));
}

// A rename failing after others succeeded puts every name back: a former file returns, a name
// that had none is removed, and no hidden file stays. The third file's temporary is removed
// before the commit (as another process could), so that its rename fails.
TEST(FileGroupTest, FailedRenamePutsTheReplacedNamesBack) {
  const TempFolder folder("stravelle_file_group_rollback_");
  ASSERT_TRUE(folder.Created());
  const std::string a = folder.Path("a.flo");
  const std::string b = folder.Path("b.ppm");
  const std::string c = folder.Path("c.ppm");
  WriteText(a, "old a");
  WriteText(c, "old c");
  FileGroup group;
  ASSERT_TRUE(group.AddBytes(a, "new a", 5));
  ASSERT_TRUE(group.AddBytes(b, "new b", 5));
  ASSERT_TRUE(group.AddBytes(c, "new c", 5));
  for (const std::string& name : Entries(folder.Dir())) {
    if (name.rfind(".c.ppm.", 0) == 0) fs::remove(folder.Dir() / name);
  }
  std::string failed, problem;
  std::vector<std::string> unrestored = {"stale"};
  EXPECT_FALSE(group.Commit(&failed, &problem, &unrestored));
  EXPECT_EQ(failed, c);
  EXPECT_EQ(problem, std::strerror(ENOENT));
  EXPECT_TRUE(unrestored.empty());
  EXPECT_EQ(ReadText(a), "old a");
  EXPECT_EQ(ReadText(c), "old c");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "c.ppm"}));

  // The same group made again replaces all three and keeps nothing hidden.
  ASSERT_TRUE(group.AddBytes(a, "new a", 5));
  ASSERT_TRUE(group.AddBytes(b, "new b", 5));
  ASSERT_TRUE(group.AddBytes(c, "new c", 5));
  EXPECT_TRUE(group.Commit(&failed, &problem, &unrestored));
  EXPECT_EQ(ReadText(a) + ReadText(b) + ReadText(c), "new anew bnew c");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm", "c.ppm"}));
}

// A write that throws leaves no temporary file behind; the exception reaches the caller.
TEST(FileGroupTest, ThrowingWriteLeavesNothing) {
  const TempFolder folder("stravelle_file_group_throw_");
  ASSERT_TRUE(folder.Created());
  FileGroup group;
  EXPECT_THROW((void)group.Add(folder.Path("a.flo"),
                               [](std::FILE* stream) -> bool {
                                 std::fputs("half", stream);
                                 throw std::bad_alloc();
                               }),
               std::bad_alloc);
  EXPECT_TRUE(Entries(folder.Dir()).empty());
}

TEST(WriteFileAtomicallyTest, ReplacesTheNameWholeOrNotAtAll) {
  const TempFolder folder("stravelle_atomic_");
  ASSERT_TRUE(folder.Created());
  const fs::path& dir = folder.Dir();
  const std::string path = folder.Path("out.ppm");
  const std::string text(5000, 'n');

  // A new file gets the usual permissions (0666 less the umask), not a temporary file's 0600.
  ASSERT_TRUE(WriteBytesAtomically(path, text.data(), text.size()));
  EXPECT_EQ(ReadText(path), text);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~mask));

  // A link planted at the name is replaced; its target keeps its bytes.
  WriteText(folder.Path("victim.png"), "frame");
  fs::remove(path);
  fs::create_symlink(folder.Path("victim.png"), path);
  ASSERT_TRUE(WriteBytesAtomically(path, text.data(), text.size()));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadText(path), text);
  EXPECT_EQ(ReadText(folder.Path("victim.png")), "frame");

  // Failed writes leave the former file and no temporary file.
  std::string problem;
  EXPECT_FALSE(WriteFileAtomically(
      path,
      [](std::FILE* file) {
        std::fputs("partial", file);
        errno = ENOSPC;
        return false;
      },
      &problem));
  EXPECT_EQ(problem, std::strerror(ENOSPC));
  {
    const FileSizeLimit limit(1000);
    EXPECT_FALSE(WriteBytesAtomically(path, text.data(), text.size(), &problem));
  }
  EXPECT_EQ(problem, std::strerror(EFBIG));
  EXPECT_EQ(ReadText(path), text);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"out.ppm", "victim.png"}));

  // A folder at the name, a missing folder, an empty name: refused, nothing made.
  fs::create_directory(folder.Path("taken.ppm"));
  EXPECT_FALSE(WriteBytesAtomically(folder.Path("taken.ppm"), "x", 1, &problem));
  EXPECT_TRUE(fs::is_directory(folder.Path("taken.ppm")));
  EXPECT_FALSE(WriteBytesAtomically(folder.Path("missing/a.ppm"), "x", 1, &problem));
  EXPECT_EQ(problem, std::strerror(ENOENT));
  EXPECT_FALSE(WriteBytesAtomically("", "x", 1, &problem));
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"out.ppm", "taken.ppm", "victim.png"}));

  // A name too long for a file name with a suffix still gets a temporary file of its own.
  const std::string long_name = folder.Path(std::string(250, 'l') + ".ppm");
  EXPECT_TRUE(WriteBytesAtomically(long_name, "x", 1));
  EXPECT_EQ(ReadText(long_name), "x");
}

// The first commit into a folder removes the hidden files an ended process left there, one line
// each, and puts a kept former file back where its name stands empty; a live process's hidden
// files and names of other forms stay.
TEST(FileGroupTest, FirstCommitIntoAFolderRemovesWhatEndedProcessesLeft) {
  const TempFolder folder("stravelle_leftovers_");
  ASSERT_TRUE(folder.Created());
  const std::string ended = std::to_string(EndedProcessId());
  const std::string live = std::to_string(getppid());
  const std::vector<std::string> removed = {
      ".a.flo." + ended + ".0.1f.part",       // a new file of an ended run
      ".a.ppm." + ended + ".1.2e.keep",       // a former file whose name holds a file again
      ".x.y.flo." + ended + ".12.abc.part"};  // dots in the name
  const std::vector<std::string> kept = {".b.flo." + live + ".0.1f.part",      // a live run's
                                         ".b.ppm." + live + ".1.2e.keep",      // a live run's
                                         ".c.flo." + ended + ".0.1F.part",     // not hexadecimal
                                         ".c.flo." + ended + ".1f.part",       // a field short
                                         "." + ended + ".0.1f.part",           // no name
                                         ".c.flo." + ended + ".0.1f.partial",  // another ending
                                         "c.flo." + ended + ".0.1f.part"};     // not hidden
  for (const auto* names : {&removed, &kept}) {
    for (const std::string& name : *names) WriteText(folder.Path(name), name);
  }
  WriteText(folder.Path("a.ppm"), "a.ppm now");
  WriteText(folder.Path(".d.flo." + ended + ".3.4.keep"), "former d.flo");  // d.flo stands empty

  testing::internal::CaptureStderr();
  ASSERT_TRUE(WriteBytesAtomically(folder.Path("e.flo"), "e", 1));
  const std::string err = testing::internal::GetCapturedStderr();

  std::string expected;
  std::vector<std::string> sorted = removed;
  sorted.push_back(".d.flo." + ended + ".3.4.keep");
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    if (name[1] == 'd') {
      expected += "Putting back " + folder.Path("d.flo") + " from " + folder.Path(name) +
                  ", kept by process " + ended + ", which has ended\n";
    } else {
      expected += "Removing " + folder.Path(name) + ": a hidden file left by process " + ended +
                  ", which has ended\n";
    }
  }
  EXPECT_EQ(err, expected);
  std::vector<std::string> left = kept;
  for (const char* name : {"a.ppm", "d.flo", "e.flo"}) left.push_back(name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Entries(folder.Dir()), left);
  EXPECT_EQ(ReadText(folder.Path("d.flo")), "former d.flo");
  EXPECT_EQ(ReadText(folder.Path("a.ppm")), "a.ppm now");
}

// A commit waits while another holder has the folder's lock, and leaves no lock file.
TEST(FileGroupTest, CommitWaitsForTheFoldersLock) {
  const TempFolder folder("stravelle_folder_lock_");
  ASSERT_TRUE(folder.Created());
  const int fd = open(folder.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(WriteBytesAtomically(folder.Path("a.flo"), "a", 1));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(folder.Path("a.flo")));
  close(fd);  // releases the lock
  writer.join();
  EXPECT_EQ(ReadText(folder.Path("a.flo")), "a");
  EXPECT_EQ(Entries(folder.Dir()), std::vector<std::string>{"a.flo"});
}

// SIGTERM or SIGINT ends a process that handles interruptions with 128 + the signal: temporary
// files are removed at once, and a commit in progress (held by the test seam between its two
// renames, when a second thread sends the signal) is finished first. The signal comes to the
// whole process, so it may run on either thread.
TEST(HandleInterruptionsTest, SignalsFinishTheCommitAndRemoveTemporaries) {
  const TempFolder folder("stravelle_interrupt_");
  ASSERT_TRUE(folder.Created());
  const std::string a = folder.Path("a.flo");
  const std::string b = folder.Path("b.ppm");
  const std::string marker = folder.Path("marker");
  WriteText(a, "old a");
  WriteText(b, "old b");

  // Interrupted with two groups' temporary files written and nothing committed.
  const auto interrupted_before_commit = [&] {
    HandleInterruptions();
    FileGroup first, second;
    if (first.AddBytes(a, "new a", 5) && second.AddBytes(b, "new b", 5)) raise(SIGINT);
    _exit(1);
  };
  EXPECT_EXIT(interrupted_before_commit(), testing::ExitedWithCode(130), "");
  EXPECT_EQ(ReadText(a) + ReadText(b), "old aold b");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm"}));

  // Interrupted while the commit waits after renaming a.flo.
  const auto interrupted_in_commit = [&] {
    setenv("STRAVELLE_TEST_COMMIT_PAUSE_MS", "2000", 1);
    setenv("STRAVELLE_TEST_COMMIT_PAUSE_MARKER", marker.c_str(), 1);
    HandleInterruptions();
    std::thread signaller([&] {
      while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kill(getpid(), SIGTERM);
    });
    signaller.detach();
    FileGroup group;
    if (group.AddBytes(a, "new a", 5) && group.AddBytes(b, "new b", 5)) (void)group.Commit();
    _exit(1);  // not reached: the signal ends the process as the commit ends
  };
  EXPECT_EXIT(interrupted_in_commit(), testing::ExitedWithCode(143), "");
  EXPECT_EQ(ReadText(a) + ReadText(b), "new anew b");
  EXPECT_EQ(Entries(folder.Dir()), (std::vector<std::string>{"a.flo", "b.ppm", "marker"}));
}

TEST(FrameChecksTest, SidesUnderThreePixelsAreRefused) {
  struct Case {
    int width, height;
    bool ok;
  } cases[] = {{3, 3, true},   {584, 388, true}, {1, 1, false}, {2, 2, false},
               {1, 60, false}, {80, 2, false},   {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckFrameSides(c.width, c.height, "frame a.png", "stravelle"), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.ok ? std::string()
                   : "stravelle: frames must be at least 3 x 3 pixels (frame a.png is " +
                         std::to_string(c.width) + "x" + std::to_string(c.height) + ")\n");
  }
}

TEST(FrameChecksTest, MemoryRefusalComparesTheMeasuredNeedWithPhysicalMemory) {
  ASSERT_GT(PhysicalMemoryBytes(), 0u);
  EXPECT_GT(EstimateMemoryBytes(584, 388), EstimateMemoryBytes(320, 240));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckEstimateMemory(584, 388, "stravelle"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Ten billion pixels need terabytes: refused with the size and both amounts.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckEstimateMemory(100000, 100000, "stravelle"));
  const std::string printed = testing::internal::GetCapturedStderr();
  const long long megabytes = static_cast<long long>(PhysicalMemoryBytes() / (1024 * 1024));
  EXPECT_EQ(printed.rfind("stravelle: a 100000 x 100000 frame needs about ", 0), 0u) << printed;
  EXPECT_NE(printed.find(" MB to estimate, more than the " + std::to_string(megabytes) +
                         " MB of memory of this machine\n"),
            std::string::npos)
      << printed;
}

TEST(FrameChecksTest, AllocationFailuresAreCaughtAndReported) {
  struct Case {
    const char* label;
    std::function<void()> work;
    bool ok;
    std::string message;
  } cases[] = {
      {"returns", [] {}, true, ""},
      {"bad_alloc", [] { throw std::bad_alloc(); }, false,
       "stravelle: out of memory while estimating a.png\n"},
      {"OpenCV out of memory",
       [] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "f", "f.cpp", 1); },
       false, "stravelle: out of memory while estimating a.png\n"},
      {"other OpenCV error",
       [] { throw cv::Exception(cv::Error::StsBadArg, "bad size", "f", "f.cpp", 1); }, false,
       "stravelle: estimating a.png failed: bad size\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunCatchingAllocationFailures(c.work, "estimating a.png", "stravelle"), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

}  // namespace
