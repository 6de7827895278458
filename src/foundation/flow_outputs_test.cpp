/*
 * Tests the flow outputs inside a TempFolder fixture. ConstantFlow makes (u, v) pictures, and a
 * shell-script program records the arguments it is given. The checks cover the exact round trip of
 * both files for each wheel value and the derived picture names with their refusal phrases. They
 * also cover the all-or-nothing behaviour when staging or committing fails, and how the external
 * coder receives its arguments and reports failures.
 */
#include "foundation/flow_outputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "foundation/flow_color.h"
#include "foundation/flow_file.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;

// A flow of constant (fu, fv).
void ConstantFlow(int width, int height, float fu, float fv, ImageF& u, ImageF& v) {
  u = ImageF(width, height);
  v = ImageF(width, height);
  u.Mat().setTo(fu);
  v.Mat().setTo(fv);
}

class FlowOutputTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }

  std::string Path(const std::string& name) const { return folder_.Path(name); }

  // A stand-in colour-coding program: records its arguments, one a line, next to itself.
  std::string FakeProgram() const {
    const std::string program = Path("fake-code");
    // The script writes each argument on its own line to args.txt in its own folder, and the owner
    // permissions let it be executed.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  std::string RecordedArguments() const {
    std::ifstream in(Path("args.txt"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempFolder folder_{"stravelle_flow_color_"};
  // dir_ is declared after folder_, so it is initialised from a folder that already exists.
  const fs::path dir_ = folder_.Dir();
};

TEST_F(FlowOutputTest, WriteFlowWithPictureWritesBothFiles) {
  ImageF u, v;
  ConstantFlow(25, 22, 0.0f, 0.0f, u, v);
  // u runs from 0.3 * (0 - 12) = -3.6 to 3.6 and v from -2.2 to 2.0, so the picture holds many
  // different colours.
  for (int y = 0; y < 22; ++y) {
    for (int x = 0; x < 25; ++x) {
      *u.PixelPtr(x, y) = 0.3f * (x - 12);
      *v.PixelPtr(x, y) = 0.2f * (y - 11);
    }
  }
  // A non-zero wheel is checked against ColorCodeFlow and zero against ColorCodeFlowHsl.
  for (int wheel : {1, 0}) {
    SCOPED_TRACE(wheel);
    // The folder is created and removed on each pass, so the second pass starts without the first
    // pass's files.
    fs::create_directories(dir_ / "out");
    const std::string path = Path("out/a_kelvane.flo");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(WriteFlowWithPicture("test", u, v, path, -1.0f, wheel));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ImageF back_u, back_v;
    // The flow is compared exactly, which shows that the flow file keeps every float unchanged.
    ASSERT_EQ(ReadFlowFileUV(back_u, back_v, path), 0);
    EXPECT_EQ(cv::countNonZero(back_u.Mat() != u.Mat()), 0);
    EXPECT_EQ(cv::countNonZero(back_v.Mat() != v.Mat()), 0);

    const cv::Mat saved = cv::imread(Path("out/a_kelvane.ppm"), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(saved.empty());
    ImageB expected;
    if (wheel != 0) {
      ColorCodeFlow(u, v, expected, -1.0f);
    } else {
      ColorCodeFlowHsl(u, v, expected, -1.0f);
    }
    // reshape(1) compares every channel of the saved picture with the expected picture's channels.
    EXPECT_EQ(cv::countNonZero(saved.reshape(1) != expected.Mat().reshape(1)), 0);
    fs::remove_all(dir_ / "out");
  }
}

TEST_F(FlowOutputTest, WriteFlowWithPictureWritesNeitherOnFailure) {
  ImageF u, v;
  ConstantFlow(4, 4, 1.0f, 0.0f, u, v);
  // The folder does not exist, so staging fails with the system's reason text and nothing is
  // committed.
  const std::string path = Path("missing/a.flo");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowWithPicture("test", u, v, path, -1.0f, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "test: could not write " + path + " (No such file or directory), so neither " + path +
                " nor " + Path("missing/a.ppm") + " is written\n");
}

// The picture takes the file name with its extension replaced by ".ppm"; a name without an
// extension, or whose picture would be the flow file itself, is refused before anything is
// written. A folder's dots are no extension.
TEST_F(FlowOutputTest, APictureNameIsAnotherFileInTheFlowsFolder) {
  const std::string no_extension =
      "has no extension (a flow file is named like 'flow.flo'; its colour picture takes the name "
      "with the extension replaced by '.ppm')";
  const std::string ppm = "ends in '.ppm', the name its colour picture would take";
  struct Case {
    std::string flow;
    std::string picture;  // when accepted
    std::string problem;
  } cases[] = {
      {"out/a_kelvane.flo", "out/a_kelvane.ppm", ""},
      {"a.flo", "a.ppm", ""},
      {"g.flow", "g.ppm", ""},
      {"x.d/dir/ab", "", no_extension},
      {"out.d/flow", "", no_extension},
      {"out/.flo", "", no_extension},
      {"o.ppm", "", ppm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow);
    EXPECT_EQ(FlowPictureProblem(c.flow), c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(FlowPicturePath(c.flow), c.picture);
    }
  }
  ImageF u, v;
  ConstantFlow(4, 4, 1.0f, 0.0f, u, v);
  // The folder "x.d" has a dot that gives "ab" no extension; the check at 444 shows that the
  // refusal leaves the folder empty.
  fs::create_directories(dir_ / "x.d" / "dir");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowWithPicture("test", u, v, Path("x.d/dir/ab"), -1.0f, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "test: " + Path("x.d/dir/ab") + " not written: it " + no_extension + "\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "x.d" / "dir"));
}

TEST_F(FlowOutputTest, ExternalColorCodingRunsTheProgramWithTwoFileArguments) {
  ImageF u, v;
  ConstantFlow(3, 2, 1.0f, -1.0f, u, v);
  fs::create_directories(dir_ / "run.1");
  const std::string path = Path("run.1/a.flo");
  EXPECT_TRUE(WriteFlowWithExternalColorCoding(u, v, path, FakeProgram()));
  EXPECT_EQ(RecordedArguments(), "-quiet\n" + path + "\n" + Path("run.1/a.ppm") + "\n");
  ImageF flow;
  EXPECT_EQ(ReadFlowFile(flow, path), 0);

  // Text in the path stays inside the file arguments; a leading '-' cannot become an option.
  const fs::path previous = fs::current_path();
  // The working directory moves into the temporary folder so that the relative, hostile-looking
  // name is created there, and it is restored right after the call.
  fs::current_path(dir_);
  const bool ran = WriteFlowWithExternalColorCoding(u, v, "-x; rm *.flo", FakeProgram());
  fs::current_path(previous);
  EXPECT_TRUE(ran);
  // The leading '-' gains "./", and "; rm" stays as plain text inside the file arguments.
  EXPECT_EQ(RecordedArguments(), "-quiet\n./-x; rm *.flo\n./-x; rm *.ppm\n");
  EXPECT_TRUE(fs::exists(dir_ / "-x; rm *.flo"));
}

TEST_F(FlowOutputTest, ExternalColorCodingReportsProgramFailures) {
  ImageF u, v;
  ConstantFlow(3, 2, 1.0f, -1.0f, u, v);
  const std::string path = Path("a.flo");
  const std::string missing = Path("no-such-coder");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowWithExternalColorCoding(u, v, path, missing));
  // The "could not start" text comes from RunProgram.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not start " + missing),
            std::string::npos);
  EXPECT_TRUE(fs::exists(path));  // the flow file is written first

  testing::internal::CaptureStderr();
  // /bin/false exits with status 1, which gives the exit-status line rather than the signal line.
  EXPECT_FALSE(WriteFlowWithExternalColorCoding(u, v, path, "/bin/false"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WriteFlowWithExternalColorCoding: /bin/false ended with exit status 1\n");
}

// When the picture cannot take its name (a folder stands there), the flow file keeps its former
// bytes: one message, false, no hidden file left.
TEST_F(FlowOutputTest, NoFlowFileWithoutItsPicture) {
  const std::string flow = Path("a.flo");
  std::ofstream(flow) << "former";
  // A folder at the picture's name makes the picture's commit fail after the flow file has been
  // staged.
  fs::create_directory(Path("a.ppm"));
  ImageF u, v;
  ConstantFlow(9, 7, 1.0f, -0.5f, u, v);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowWithPicture("Test", u, v, flow, -1.0f, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind(..., 0) == 0 checks that the message begins with this prefix.
  EXPECT_EQ(err.rfind("Test: could not write " + Path("a.ppm") + " (", 0), 0u) << err;
  EXPECT_NE(err.find("), so neither " + flow + " nor " + Path("a.ppm") + " is written\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(flow).rdbuf()), {}), "former");
  // Exactly two entries, a.flo and the a.ppm folder, means that no staged file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::is_directory(Path("a.ppm")));
}

}  // namespace
