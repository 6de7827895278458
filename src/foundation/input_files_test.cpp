/*
 * Checks that the regular-file test and the opener give the same verdicts and phrases for a file,
 * a link, a FIFO, a device, a folder, a missing path and a link loop. It also checks that
 * InputFiles finds an output whatever its spelling or its link to a listed input. Each test sets
 * up files in a temporary folder, runs the lookups, and compares the returned path and the stderr
 * message.
 */
#include "foundation/input_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line runs.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RegularFileTest, OnlyRegularFilesAreOpenedAndAFifoNeverBlocks) {
  const TempFolder folder("stravelle_regular_");
  ASSERT_TRUE(folder.Created());
  WriteText(folder.Path("frame.png"), "bytes");
  fs::create_symlink(folder.Path("frame.png"), folder.Path("link.png"));
  ASSERT_EQ(mkfifo(folder.Path("fifo.png").c_str(), 0644), 0);
  fs::create_directory(folder.Path("dir.png"));
  // A relative link named after itself, so following it fails with ELOOP.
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
    // Preset to true so that the test sees the opener clear it on every failure that is not about
    // the file's kind.
    bool not_regular = true;
    std::FILE* file = OpenRegularFileForReading(c.path, &problem, &not_regular);
    EXPECT_EQ(file != nullptr, c.regular);
    EXPECT_EQ(problem, c.open_problem.empty() ? c.problem : c.open_problem);
    // Only the FIFO, /dev/null and the folder open and then fail the kind check; the missing path
    // and the loop fail at open.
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
  // The folder of alias/b.ppm stats to the device and inode of frames, so it matches the entry of
  // frames/b.ppm.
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
    // missing/b.ppm has a folder that cannot be examined, so its name is its absolute text, which
    // never equals a recorded plain name.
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
  // Relative paths resolve against the working folder: "b.ppm" splits to folder ".", which now
  // stats to frames.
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
  // The input b.ppm is a link to the output's file, so the output is found by file identity even
  // though its entry differs.
  fs::create_symlink(out + "/a_kelvane.ppm", frames + "/b.ppm");
  fs::create_symlink(frames + "/missing.ppm", frames + "/dangling.ppm");
  const InputFiles inputs({frames + "/a.ppm", frames + "/b.ppm", frames + "/dangling.ppm"});
  // Both links are made after the inputs are listed; the hard link shares the inode of a.ppm, and
  // stat follows the soft link to it.
  fs::create_hard_link(frames + "/a.ppm", out + "/hard.ppm");
  fs::create_symlink(frames + "/a.ppm", out + "/soft.ppm");
  // Same contents but a new inode, so the copy names no input.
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

}  // namespace
