/*
 * Tests for the ".flo" reader and writer. Each test works in a fresh temporary folder, writes
 * either raw byte images (built with FlowBytes and Append) or flow pictures (built with MakeFlow),
 * then calls the readers or writers. It checks the return codes, the exact standard-error lines
 * captured through gtest, the file bytes, and, with SharesWith, whether an output kept its
 * picture. Failure tests check that a refused read leaves its output untouched. Several tests rely
 * on POSIX features: FIFOs, symbolic links, file size limits with SIGXFSZ, and sparse files made
 * with resize_file.
 */
#include "foundation/flow_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/test_data.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class FlowFileTest : public testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs, so no test body works without its
  // folder.
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }

  std::string Path(const std::string& name) const { return folder_.Path(name); }

  // folder_ is declared before dir_ because members initialise in declaration order, and dir_
  // reads folder_.Dir().
  TempFolder folder_{"stravelle_flow_file_"};
  const fs::path dir_ = folder_.Dir();
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, because its
// unopened buffer reports end of input at once.
std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file, so a name reused from an earlier case gets only the new bytes.
void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies the host's bytes of `value`; the reader asserts a little-endian host, so these match the
// .flo layout.
template <typename T>
void Append(std::vector<char>& bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// A ".flo" image of the given header followed by `samples` floats (0.5, 1.5, ...).
std::vector<char> FlowBytes(const char tag[4], int32_t width, int32_t height, int samples) {
  // Layout is 4 tag bytes, then width, then height, then the samples. For example FlowBytes(kTag,
  // 3, 2, 11) gives 12 + 44 = 56 bytes, one float short of the 3 * 2 * 2 = 12 floats its header
  // promises.
  std::vector<char> bytes(tag, tag + 4);
  Append(bytes, width);
  Append(bytes, height);
  for (int i = 0; i < samples; ++i) Append(bytes, i + 0.5f);
  return bytes;
}

// x indexes floats across the row, not pixels, so every channel gets its own value: row 0, float 3
// (pixel 1, v) is 0.25 * 3 + 0.125 = 0.875. All values are exact binary fractions, so ASSERT_EQ
// can compare them exactly.
ImageF MakeFlow(int width, int height, int channels = 2) {
  ImageF flow(width, height, channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * channels; ++x) flow.Row(y)[x] = 0.25f * x - 3.0f * y + 0.125f;
  }
  return flow;
}

// The comparison is exact because reading and writing only copy float bytes. ASSERT stops at the
// first mismatch instead of flooding the log.
void ExpectSameSamples(const ImageF& a, const ImageF& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  ASSERT_EQ(a.Channels(), b.Channels());
  for (int y = 0; y < a.Height(); ++y) {
    for (int x = 0; x < a.Width() * a.Channels(); ++x) {
      ASSERT_EQ(a.Row(y)[x], b.Row(y)[x]) << "x " << x << " y " << y;
    }
  }
}

TEST_F(FlowFileTest, RoundTripKeepsLayoutAndValues) {
  ImageF flow = MakeFlow(2, 1);
  // Float 3 of row 0 is v at pixel (1, 0); the check below reads it back through ReadFlowFileUV.
  flow.Row(0)[3] = 1e10f;  // unknown-flow marker passes through untouched
  const std::string path = Path("small.flo");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(WriteFlowFile(flow, path));
  ImageF back;
  EXPECT_EQ(ReadFlowFile(back, path), 0);
  // Empty captured output shows that a valid write and read print no warnings at all.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const std::vector<char> bytes = ReadBytes(path);
  // 12 header bytes plus 2 pixels * 2 floats * 4 bytes = 28.
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(std::string(bytes.data(), 4), "PIEH");
  int32_t width, height;
  std::memcpy(&width, bytes.data() + 4, 4);
  std::memcpy(&height, bytes.data() + 8, 4);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  ExpectSameSamples(flow, back);

  ImageF u, v;
  EXPECT_EQ(ReadFlowFileUV(u, v, path), 0);
  ASSERT_EQ(u.Channels(), 1);
  ASSERT_EQ(v.Width(), 2);
  EXPECT_EQ(u.PixelAt(1, 0), flow.PixelAt(1, 0, 0));
  EXPECT_EQ(v.PixelAt(1, 0), 1e10f);
}

TEST_F(FlowFileTest, PaddedRowsAreWrittenAndReadThroughTheRowStep) {
  // A picture whose rows are a view into a wider buffer: step exceeds width * 2 floats.
  cv::Mat wide(3, 9, CV_32FC2, cv::Scalar(-7.0f, -7.0f));
  ImageF flow;
  // colRange(1, 6) is a 5-column view of a 9-column buffer, so each row step is 9 * 2 floats (72
  // bytes) rather than 40. If the writer copied the step bytes, the -7 fill of the hidden columns
  // would reach the file.
  flow.Attach(wide.colRange(1, 6));
  ASSERT_GT(flow.Mat().step[0], 5u * 2 * sizeof(float));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 10; ++x) flow.Row(y)[x] = 10.0f * y + x;
  }
  const std::string path = Path("padded.flo");
  ASSERT_TRUE(WriteFlowFile(flow, path));
  // Only the 5 visible pixels per row are written: 12 + 8 * 5 * 3 = 132 bytes.
  EXPECT_EQ(ReadBytes(path).size(), 12u + 8u * 5 * 3);

  ImageF back(5, 3, 2);
  // A second handle to the same picture; if the reader reallocated `back`, the two would no longer
  // share.
  ImageF sharer = back;
  ASSERT_EQ(ReadFlowFile(back, path), 0);
  EXPECT_TRUE(back.SharesWith(sharer));  // an output of the file's size keeps its picture
  ExpectSameSamples(flow, back);
}

// One damaged-input case: `message` is the single line the reader must print, its "%s" replaced by
// the path.
struct DamagedCase {
  const char* label;
  std::string name;         // file name inside the test folder ("" for the empty path)
  std::vector<char> bytes;  // file contents; not created when `create` is false
  bool create;
  std::string message;  // "%s" stands for the path
};

TEST_F(FlowFileTest, DamagedFilesGiveTheirMessageAndLeaveTheOutputUntouched) {
  const char kTag[4] = {'P', 'I', 'E', 'H'};
  const char kBadTag[4] = {'H', 'E', 'I', 'P'};
  // A 3 x 2 flow needs 12 floats; 11 cut the last row short.
  std::vector<char> cut = FlowBytes(kTag, 3, 2, 11);
  // Tag and width only: 8 bytes, so the height read fails.
  std::vector<char> short_header(kTag, kTag + 4);
  Append(short_header, int32_t{3});
  const std::vector<DamagedCase> cases = {
      {"empty path", "", {}, false, "ReadFlowFile: empty filename"},
      {"upper-case extension", "a.FLO", FlowBytes(kTag, 1, 1, 2), true,
       "ReadFlowFile (%s): extension .flo expected"},
      {"no extension", "flo", FlowBytes(kTag, 1, 1, 2), true,
       "ReadFlowFile (%s): extension .flo expected"},
      {"missing file", "missing.flo", {}, false, "ReadFlowFile: could not open %s"},
      {"short header", "a.flo", short_header, true, "ReadFlowFile: problem reading file %s"},
      {"wrong tag", "a.flo", FlowBytes(kBadTag, 1, 1, 2), true,
       "ReadFlowFile(%s): wrong tag (possibly due to big-endian machine?)"},
      {"width 0", "a.flo", FlowBytes(kTag, 0, 1, 0), true, "ReadFlowFile(%s): illegal width 0"},
      {"width 0, height 0", "a.flo", FlowBytes(kTag, 0, 0, 0), true,
       "ReadFlowFile(%s): illegal width 0"},
      {"width 100000", "a.flo", FlowBytes(kTag, 100000, 1, 0), true,
       "ReadFlowFile(%s): illegal width 100000"},
      {"negative width", "a.flo", FlowBytes(kTag, -5, 1, 0), true,
       "ReadFlowFile(%s): illegal width -5"},
      {"height 0", "a.flo", FlowBytes(kTag, 1, 0, 0), true, "ReadFlowFile(%s): illegal height 0"},
      {"height 100000", "a.flo", FlowBytes(kTag, 1, 100000, 0), true,
       "ReadFlowFile(%s): illegal height 100000"},
      // 80 GB promised by a 12-byte file: refused before anything is allocated.
      {"huge header, no data", "a.flo", FlowBytes(kTag, 99999, 99999, 0), true,
       "ReadFlowFile(%s): file is too short"},
      {"cut inside the last row", "a.flo", cut, true, "ReadFlowFile(%s): file is too short"},
  };
  // Each case goes through ReadFlowFile and ReadFlowFileUV in turn, and both must print the same
  // single line. In "width 0, height 0" only the width is reported because it is checked first. In
  // "huge header, no data" the 99999 x 99999 header passes the side checks and is refused by the
  // length check, which comes before the pixel limit.
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.name.empty() ? std::string() : Path(c.name);
    if (c.create) WriteBytes(path, c.bytes);
    // The 42 at (1, 1, channel 1) is a marker: any write into `flow` or any resize would change it
    // or the width.
    ImageF flow(2, 2, 2);
    *flow.PixelPtr(1, 1, 1) = 42.0f;
    ImageF u(4, 1, 1), v(4, 1, 1);
    ImageF u_before = u, v_before = v;

    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFlowFile(flow, path), -1);
    std::string expected = c.message + "\n";
    // Only the first "%s" is replaced; each message names the path at most once.
    const std::size_t at = expected.find("%s");
    if (at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(flow.Width(), 2);
    EXPECT_EQ(flow.PixelAt(1, 1, 1), 42.0f);

    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFlowFileUV(u, v, path), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_TRUE(u.SharesWith(u_before));
    EXPECT_TRUE(v.SharesWith(v_before));
    // Removing the file keeps it from being found by a later case that expects no file at its
    // name.
    if (c.create) fs::remove(path);
  }
}

TEST_F(FlowFileTest, TooLongFileIsReportedAfterAllRowsAreRead) {
  const char kTag[4] = {'P', 'I', 'E', 'H'};
  // 12 samples fill 3 x 2 exactly; the extra byte makes the strict reader fail only after every
  // row is stored.
  std::vector<char> bytes = FlowBytes(kTag, 3, 2, 12);
  bytes.push_back('x');
  const std::string path = Path("long.flo");
  WriteBytes(path, bytes);

  ImageF flow;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadFlowFile(flow, path), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ReadFlowFile(" + path + "): file is too long\n");
  ASSERT_EQ(flow.Width(), 3);
  ASSERT_EQ(flow.Height(), 2);
  // Row 1 holds floats 6 to 11, so v of pixel 2 is sample 11, that is 11 + 0.5.
  EXPECT_EQ(flow.PixelAt(2, 1, 1), 11.5f);
}

TEST_F(FlowFileTest, TolerantReaderReportsAndGoesOn) {
  const char kBadTag[4] = {'H', 'E', 'I', 'P'};
  // A wrong tag, an upper-case extension and a trailing byte each give one message, in the order
  // checked: extension, tag, length. The samples 0.5 to 3.5 still fill u = 2.5 and v = 3.5 at
  // pixel 1.
  std::vector<char> bytes = FlowBytes(kBadTag, 2, 1, 4);
  bytes.push_back('x');
  const std::string path = Path("odd.FLO");
  WriteBytes(path, bytes);

  ImageF u, v;
  testing::internal::CaptureStderr();
  ReadFlowFileUVTolerant(u, v, path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ReadFlowFile (" + path + "): extension .flo expected\n" + "ReadFlowFile(" + path +
                "): wrong tag (possibly due to big-endian machine?)\n" + "ReadFlowFile(" + path +
                "): file is too long\n");
  ASSERT_EQ(u.Width(), 2);
  EXPECT_EQ(u.PixelAt(1, 0), 2.5f);
  EXPECT_EQ(v.PixelAt(1, 0), 3.5f);

  // It still stops where nothing sensible can be read.
  const char kTag[4] = {'P', 'I', 'E', 'H'};
  const std::string cut = Path("cut.flo");
  // 2 x 2 needs 8 floats and 7 are given; even the tolerant reader refuses before sizing, so the
  // default `flow` stays empty.
  WriteBytes(cut, FlowBytes(kTag, 2, 2, 7));
  ImageF flow;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadFlowFileTolerant(flow, cut), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ReadFlowFile(" + cut + "): file is too short\n");
  EXPECT_TRUE(flow.Empty());
}

TEST_F(FlowFileTest, WriterWarningsStillWriteTheFile) {
  ImageF flow = MakeFlow(2, 2);
  const std::string upper = Path("a.FLO");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(WriteFlowFile(flow, upper));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WriteFlowFile: filename '" + upper + "' should have extension '.flo'\n");
  EXPECT_EQ(ReadBytes(upper).size(), 12u + 8u * 4);

  // Three channels are written as they are, 12 bytes per pixel: 12 + 12 * 4 = 60. WriteFlowFile
  // returns false because the flow is not two-channel.
  ImageF three = MakeFlow(2, 2, 3);
  const std::string three_path = Path("three.flo");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowFile(three, three_path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WriteFlowFile(" + three_path + "): image must have 2 bands\n");
  EXPECT_EQ(ReadBytes(three_path).size(), 12u + 12u * 4);

  const std::string empty_path = Path("empty.flo");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowFile(ImageF(), empty_path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WriteFlowFile(" + empty_path + "): image must have 2 bands\n");
  // An empty picture still gives a 12-byte header whose width and height bytes are all zero.
  const std::vector<char> header = ReadBytes(empty_path);
  ASSERT_EQ(header.size(), 12u);
  EXPECT_EQ(std::vector<char>(header.begin() + 4, header.end()), std::vector<char>(8, 0));
}

TEST_F(FlowFileTest, WriterFailuresWriteNothingAndReturnFalse) {
  ImageF flow = MakeFlow(2, 2);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "WriteFlowFile: empty filename\n"},
      {Path("noext"), "WriteFlowFile: extension required in filename '" + Path("noext") + "'\n"},
      {Path("missing/a.flo"), "WriteFlowFile: could not open " + Path("missing/a.flo") + " (" +
                                  std::strerror(ENOENT) + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteFlowFile(flow, c.path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    if (!c.path.empty()) {
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
}

TEST_F(FlowFileTest, WriterReplacesAPlantedLinkAndLeavesNoPartOfAFailedFile) {
  // A link at the output name is replaced by the flow; the file it pointed at keeps its bytes.
  const std::string path = Path("out.flo");
  // frame.png is the link's target; its 5 bytes must survive the write.
  WriteBytes(Path("frame.png"), {'f', 'r', 'a', 'm', 'e'});
  fs::create_symlink(Path("frame.png"), path);
  const ImageF flow = MakeFlow(64, 64);
  ASSERT_TRUE(WriteFlowFile(flow, path));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadBytes(path).size(), 12u + 8u * 64 * 64);
  EXPECT_EQ(ReadBytes(Path("frame.png")).size(), 5u);

  // A write that fails (here at a file size limit, as on a full disk) is reported once, on one
  // line, and leaves the former file whole and no temporary file beside it.
  const std::vector<char> before = ReadBytes(path);
  // The limit is lowered to 4096 bytes while a 128 x 64 flow needs 12 + 65536. Ignoring SIGXFSZ
  // turns the oversized write into an EFBIG failure instead of ending the process. Limit and
  // handler are restored before any EXPECT, so a failing check cannot leave them lowered.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 4096;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &lowered);
  testing::internal::CaptureStderr();
  const bool written = WriteFlowFile(MakeFlow(128, 64), path);
  const std::string printed = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(printed,
            "WriteFlowFile(" + path + "): problem writing data (" + std::strerror(EFBIG) + ")\n");
  // The earlier 64 x 64 file must be byte for byte unchanged.
  EXPECT_EQ(ReadBytes(path), before);
  std::vector<std::string> names;
  // A listing with only the two expected names shows no temporary file left behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frame.png", "out.flo"}));
}

TEST_F(FlowFileTest, NonRegularFilesAndFlowsBeyondThePixelLimitAreRefusedBeforeReading) {
  const char kTag[4] = {'P', 'I', 'E', 'H'};
  // A FIFO, a folder and a link to a device are all refused by the regular-file check before any
  // read.
  ASSERT_EQ(mkfifo(Path("fifo.flo").c_str(), 0644), 0);  // reading it would block for ever
  fs::create_directory(Path("dir.flo"));
  fs::create_symlink("/dev/zero", Path("zero.flo"));
  // Sparse files: a 12-byte header and a length that matches its promise, almost no disk.
  auto sparse = [&](const std::string& name, int32_t width, int32_t height) {
    WriteBytes(Path(name), FlowBytes(kTag, width, height, 0));
    fs::resize_file(Path(name), 12 + 8 * static_cast<std::uintmax_t>(width) * height);
    return Path(name);
  };
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {Path("fifo.flo"), "ReadFlowFile(" + Path("fifo.flo") + "): not a regular file\n"},
      {Path("dir.flo"), "ReadFlowFile(" + Path("dir.flo") + "): not a regular file\n"},
      {Path("zero.flo"), "ReadFlowFile(" + Path("zero.flo") + "): not a regular file\n"},
      {sparse("huge.flo", 99999, 99999),
       "ReadFlowFile(" + Path("huge.flo") +
           "): a 99999 x 99999 flow exceeds the limit of 100000000 pixels of the reader\n"},
      {sparse("wide.flo", 20000, 10000),
       "ReadFlowFile(" + Path("wide.flo") +
           "): a 20000 x 10000 flow exceeds the limit of 100000000 pixels of the reader\n"},
      {sparse("edge.flo", 10001, 10000),
       "ReadFlowFile(" + Path("edge.flo") +
           "): a 10001 x 10000 flow exceeds the limit of 100000000 pixels of the reader\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ImageF flow(2, 2, 2);
    ImageF u(4, 1, 1), v(4, 1, 1);
    ImageF u_before = u;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFlowFile(flow, c.path), -1);
    EXPECT_EQ(ReadFlowFileUV(u, v, c.path), -1);
    EXPECT_EQ(ReadFlowFileTolerant(flow, c.path), -1);
    // Each of the three readers prints the same single line, so the capture holds it three times.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + c.message + c.message);
    EXPECT_EQ(flow.Width(), 2);
    EXPECT_TRUE(u.SharesWith(u_before));
  }
}

// Flips, overwrites, cuts and extends a valid file in a few thousand seeded ways, including
// headers whose promise a sparse file keeps. Every read must return cleanly: 0 with a flow of
// the header's size, or -1 with the output untouched.
TEST_F(FlowFileTest, FuzzedFilesAreReadOrRefusedCleanly) {
  const char kTag[4] = {'P', 'I', 'E', 'H'};
  const std::vector<char> valid = FlowBytes(kTag, 5, 3, 30);
  const std::string path = Path("fuzz.flo");
  // The fixed seed makes every round reproducible from its printed round number.
  cv::RNG rng(20211);
  const int32_t kSides[] = {0,      1,     2,     3,     5,  7,         99999,
                            100000, 10000, 10001, 20000, -1, INT32_MIN, INT32_MAX};
  int read = 0, refused = 0, sparse_files = 0;
  testing::internal::CaptureStderr();  // the readers' messages; not examined
  for (int round = 0; round < 3000; ++round) {
    std::vector<char> bytes = valid;
    bool sparse = false;
    // uniform's upper bound is exclusive: 1 to 4 mutations, and cases 0 to 6 below, with 6 going
    // to default.
    const int mutations = 1 + rng.uniform(0, 4);
    for (int m = 0; m < mutations; ++m) {
      switch (rng.uniform(0, 7)) {
        case 0:  // flip a random bit
          if (!bytes.empty())
            bytes[rng.uniform(0, static_cast<int>(bytes.size()))] ^=
                static_cast<char>(1 << rng.uniform(0, 8));
          break;
        case 1:  // a width or height from the edges of the valid range
          if (bytes.size() >= 12) {
            const int32_t side = kSides[rng.uniform(0, static_cast<int>(std::size(kSides)))];
            std::memcpy(bytes.data() + (rng.uniform(0, 2) == 0 ? 4 : 8), &side, 4);
          }
          break;
        case 2:  // cut anywhere
          bytes.resize(rng.uniform(0, static_cast<int>(bytes.size()) + 1));
          break;
        case 3:  // extend by a few bytes
          bytes.resize(bytes.size() + rng.uniform(1, 16), static_cast<char>(rng.uniform(0, 256)));
          break;
        case 4:  // random header bytes
          for (int i = 0; i < 12 && i < static_cast<int>(bytes.size()); ++i) {
            if (rng.uniform(0, 3) == 0) bytes[i] = static_cast<char>(rng.uniform(0, 256));
          }
          break;
        case 5:  // random width and height
          if (bytes.size() >= 12) {
            const int32_t sides[2] = {static_cast<int32_t>(rng.next()),
                                      static_cast<int32_t>(rng.next())};
            std::memcpy(bytes.data() + 4, sides, 8);
          }
          break;
        default: {  // a big header kept by a sparse file of exactly the promised length
          // Indices 6 to 10 pick 99999, 100000, 10000, 10001 or 20000.
          const int32_t sides[2] = {kSides[rng.uniform(6, 11)], kSides[rng.uniform(6, 11)]};
          bytes.resize(12);
          std::memcpy(bytes.data(), kTag, 4);
          std::memcpy(bytes.data() + 4, sides, 8);
          sparse = true;
          break;
        }
      }
    }
    WriteBytes(path, bytes);
    int32_t header[2] = {0, 0};
    if (bytes.size() >= 12) std::memcpy(header, bytes.data() + 4, 8);
    // The sparse file keeps the final header's promise when that is beyond the pixel limit (a
    // promise within it would be read, 800 MB of zeros).
    const int64_t pixels = int64_t{header[0]} * header[1];
    // Later mutations may have rewritten the header. The file is grown only when its final header
    // is legal and beyond the limit; a legal header within the limit would make the reader
    // allocate and read up to 800 MB.
    if (sparse && header[0] > 0 && header[1] > 0 && header[0] <= 99999 && header[1] <= 99999 &&
        pixels > kMaxFlowPixels) {
      fs::resize_file(path, 12 + 8 * static_cast<std::uintmax_t>(pixels));
      ++sparse_files;
    }

    ImageF flow(2, 2, 2);
    ImageF u(3, 1, 1), v(3, 1, 1);
    ImageF u_before = u;
    const int result = ReadFlowFile(flow, path);
    const int uv_result = ReadFlowFileUV(u, v, path);
    ImageF tolerant;
    // The tolerant result is not checked; this call must only return without crashing.
    static_cast<void>(ReadFlowFileTolerant(tolerant, path));
    ASSERT_TRUE(result == 0 || result == -1) << "round " << round;
    // ReadFlowFileUV fails exactly when ReadFlowFile does, since it reads through it and the small
    // splits here do not run out of memory.
    ASSERT_EQ(uv_result, result) << "round " << round;
    if (result == 0) {
      ++read;
      ASSERT_EQ(flow.Width(), header[0]) << "round " << round;
      ASSERT_EQ(flow.Height(), header[1]) << "round " << round;
      ASSERT_EQ(u.Width(), header[0]) << "round " << round;
    } else {
      ++refused;
      // On refusal, u must still hold its original picture.
      ASSERT_TRUE(u.SharesWith(u_before)) << "round " << round;
    }
  }
  testing::internal::GetCapturedStderr();
  // Both outcomes and the sparse promises were exercised.
  EXPECT_GT(sparse_files, 0);
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(FlowFileTest, ReadsAndRewritesARealGroundTruthFile) {
  const std::string source = TestDataFile("RubberWhale/flow10.flo");
  ImageF flow;
  ASSERT_EQ(ReadFlowFile(flow, source), 0);
  EXPECT_EQ(flow.Width(), 160);
  EXPECT_EQ(flow.Height(), 120);
  const std::string copy = Path("copy.flo");
  ASSERT_TRUE(WriteFlowFile(flow, copy));
  // Byte-identical output shows that the writer reproduces the tag bytes, header and sample order
  // of a real file, with nothing extra.
  EXPECT_EQ(ReadBytes(copy), ReadBytes(source));
}

}  // namespace
