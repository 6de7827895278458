/*
 * Tests RunProgram against system programs, with each test using a fresh temporary folder.
 * ProcessTest fails a test at setup if that folder could not be made, and Path names files inside
 * it. ReadText returns a whole file as text. The cases cover exit codes 0 and 1, a missing
 * program, arguments passed without shell interpretation with stdout redirected, stdin
 * redirection, an unopenable input file, and a child ended by a signal.
 */
#include "foundation/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }

  std::string Path(const std::string& name) const { return folder_.Path(name); }

  TempFolder folder_{"stravelle_process_"};
  const fs::path dir_ = folder_.Dir();
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ProcessTest, ReportsExitStatusOfPrograms) {
  const ProcessStatus ok = RunProgram("/bin/true", {});
  EXPECT_TRUE(ok.started);
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_TRUE(ok.Succeeded());

  // The name has no slash, so posix_spawnp looks it up on PATH.
  const ProcessStatus failed = RunProgram("false", {});  // found on PATH
  EXPECT_TRUE(failed.started);
  EXPECT_TRUE(failed.exited);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(failed.Succeeded());
}

TEST_F(ProcessTest, MissingProgramIsReportedAsNotStarted) {
  // This name lies inside the test's folder, which the test never fills, so the spawn fails.
  const std::string missing = Path("no-such-program");
  testing::internal::CaptureStderr();
  const ProcessStatus status = RunProgram(missing, {"x"});
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(status.started);
  EXPECT_FALSE(status.Succeeded());
  EXPECT_NE(message.find("RunProgram: could not start " + missing), std::string::npos) << message;
}

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatimAndStdoutIsRedirected) {
  // Characters a shell would interpret must arrive unchanged, as single arguments.
  const std::string out = Path("out.txt");
  const ProcessStatus status =
      RunProgram("/bin/echo", {"a b", "$HOME;", "'q'", "*"}, ProcessRedirect{"", out, ""});
  EXPECT_TRUE(status.Succeeded());
  // $HOME and * come out literally, which shows that no shell expanded them.
  EXPECT_EQ(ReadText(out), "a b $HOME; 'q' *\n");
}

TEST_F(ProcessTest, StdinIsRedirectedAndUnopenableFilesAreReported) {
  const std::string in = Path("in.txt");
  const std::string out = Path("copy.txt");
  std::ofstream(in) << "line one\nline two\n";
  EXPECT_TRUE(RunProgram("/bin/cat", {}, ProcessRedirect{in, out, ""}).Succeeded());
  EXPECT_EQ(ReadText(out), "line one\nline two\n");

  testing::internal::CaptureStderr();
  const ProcessStatus status =
      RunProgram("/bin/cat", {}, ProcessRedirect{Path("missing.txt"), out, ""});
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(status.started);
  EXPECT_NE(message.find("RunProgram: could not open " + Path("missing.txt")), std::string::npos)
      << message;
}

TEST_F(ProcessTest, ProgramEndedBySignalHasNoExitCode) {
  // The shell sends SIGTERM to itself through $$, so waitpid reports a signal and not an exit.
  const ProcessStatus status = RunProgram("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_TRUE(status.started);
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_FALSE(status.Succeeded());
}

}  // namespace
