// Writes to standard error that never wait: whatever the stream (a pipe, a socket, a file under a
// size limit), what it does not take now goes unsaid from a line's end on, never from the middle
// of a line. Each case writes from a child process whose descriptor 2 is the stream.
#include "foundation/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "testing/fixtures.h"

namespace {

// 1,000 lines of 150 bytes, each naming a path: more than a pipe or a small socket holds.
std::string ManyLines() {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "Leaving /tmp/out/.a_kelvane.flo.4242." + std::to_string(i) + ".77f.keep: ";
    line.resize(149, 'x');
    text += line + '\n';
  }
  return text;
}

// Runs StandardErrorWriter::WriteWhatFits on `text` in a child process whose standard error is
// `stream` (set up by `prepare` in the child first); true when the child got through.
bool WriteFromChild(int stream, const std::string& text, const std::function<void()>& prepare) {
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(stream, STDERR_FILENO) < 0) _exit(2);
    prepare();
    std::string rest = text;
    StandardErrorWriter writer;
    writer.WriteWhatFits(&rest);
    _exit(0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// `said` is a part of `text` from its start that ends at a line's end, and not all of it.
void ExpectCutAtALinesEnd(const std::string& said, const std::string& text) {
  ASSERT_FALSE(said.empty());
  EXPECT_LT(said.size(), text.size());
  EXPECT_EQ(said.back(), '\n') << said.size() << " bytes said";
  EXPECT_EQ(text.compare(0, said.size(), said), 0);
}

TEST(StandardErrorWriterTest, APipeThatIsFullCutsAtALinesEnd) {
  const std::string text = ManyLines();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Nobody reads while the child writes: the pipe takes what fits in its 64 KiB.
  ASSERT_TRUE(WriteFromChild(ends[1], text, [] {}));
  close(ends[1]);
  ExpectCutAtALinesEnd(ReadAvailable(ends[0]), text);
  close(ends[0]);
}

TEST(StandardErrorWriterTest, ASocketThatIsFullCutsAtALinesEnd) {
  const std::string text = ManyLines();
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(WriteFromChild(ends[1], text, [] {}));
  close(ends[1]);
  ExpectCutAtALinesEnd(ReadAvailable(ends[0]), text);
  close(ends[0]);
}

// A file that reaches the process's file size limit (as a full disk would refuse it) takes whole
// lines up to the limit and no part of the next.
TEST(StandardErrorWriterTest, AFileAtItsSizeLimitCutsAtALinesEnd) {
  const TempFolder folder("stravelle_standard_streams_");
  ASSERT_TRUE(folder.Created());
  const std::string path = folder.Path("errors.txt");
  const std::string text = ManyLines();
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_TRUE(WriteFromChild(file, text, [] {
    std::signal(SIGXFSZ, SIG_IGN);  // as the programs do: a write past the limit fails instead
    const rlimit limit{10000, 10000};
    setrlimit(RLIMIT_FSIZE, &limit);
  }));
  close(file);
  std::ifstream in(path, std::ios::binary);
  const std::string said((std::istreambuf_iterator<char>(in)), {});
  ExpectCutAtALinesEnd(said, text);
  EXPECT_GT(said.size(), 10000u - 150u);
}

}  // namespace
