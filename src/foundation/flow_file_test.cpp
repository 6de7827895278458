#include "foundation/flow_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/test_data.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class FlowFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }

  std::string Path(const std::string& name) const { return folder_.Path(name); }

  TempFolder folder_{"stravelle_flow_file_"};
  const fs::path dir_ = folder_.Dir();
};

std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void Append(std::vector<char>& bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// A ".flo" image of the given header followed by `samples` floats (0.5, 1.5, ...).
std::vector<char> FlowBytes(const char tag[4], int32_t width, int32_t height, int samples) {
  std::vector<char> bytes(tag, tag + 4);
  Append(bytes, width);
  Append(bytes, height);
  for (int i = 0; i < samples; ++i) Append(bytes, i + 0.5f);
  return bytes;
}

ImageF MakeFlow(int width, int height, int channels = 2) {
  ImageF flow(width, height, channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * channels; ++x) flow.Row(y)[x] = 0.25f * x - 3.0f * y + 0.125f;
  }
  return flow;
}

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
  flow.Row(0)[3] = 1e10f;  // unknown-flow marker passes through untouched
  const std::string path = Path("small.flo");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(WriteFlowFile(flow, path));
  ImageF back;
  EXPECT_EQ(ReadFlowFile(back, path), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const std::vector<char> bytes = ReadBytes(path);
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
  flow.Attach(wide.colRange(1, 6));
  ASSERT_GT(flow.Mat().step[0], 5u * 2 * sizeof(float));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 10; ++x) flow.Row(y)[x] = 10.0f * y + x;
  }
  const std::string path = Path("padded.flo");
  ASSERT_TRUE(WriteFlowFile(flow, path));
  EXPECT_EQ(ReadBytes(path).size(), 12u + 8u * 5 * 3);

  ImageF back(5, 3, 2);
  ImageF sharer = back;
  ASSERT_EQ(ReadFlowFile(back, path), 0);
  EXPECT_TRUE(back.SharesWith(sharer));  // an output of the file's size keeps its picture
  ExpectSameSamples(flow, back);
}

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
  std::vector<char> cut = FlowBytes(kTag, 3, 2, 11);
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
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.name.empty() ? std::string() : Path(c.name);
    if (c.create) WriteBytes(path, c.bytes);
    ImageF flow(2, 2, 2);
    *flow.PixelPtr(1, 1, 1) = 42.0f;
    ImageF u(4, 1, 1), v(4, 1, 1);
    ImageF u_before = u, v_before = v;

    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFlowFile(flow, path), -1);
    std::string expected = c.message;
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
    if (c.create) fs::remove(path);
  }
}

TEST_F(FlowFileTest, TooLongFileIsReportedAfterAllRowsAreRead) {
  const char kTag[4] = {'P', 'I', 'E', 'H'};
  std::vector<char> bytes = FlowBytes(kTag, 3, 2, 12);
  bytes.push_back('x');
  const std::string path = Path("long.flo");
  WriteBytes(path, bytes);

  ImageF flow;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadFlowFile(flow, path), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ReadFlowFile(" + path + "): file is too long");
  ASSERT_EQ(flow.Width(), 3);
  ASSERT_EQ(flow.Height(), 2);
  EXPECT_EQ(flow.PixelAt(2, 1, 1), 11.5f);
}

TEST_F(FlowFileTest, TolerantReaderReportsAndGoesOn) {
  const char kBadTag[4] = {'H', 'E', 'I', 'P'};
  std::vector<char> bytes = FlowBytes(kBadTag, 2, 1, 4);
  bytes.push_back('x');
  const std::string path = Path("odd.FLO");
  WriteBytes(path, bytes);

  ImageF u, v;
  testing::internal::CaptureStderr();
  ReadFlowFileUVTolerant(u, v, path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ReadFlowFile (" + path + "): extension .flo expected" + "ReadFlowFile(" + path +
                "): wrong tag (possibly due to big-endian machine?)" + "ReadFlowFile(" + path +
                "): file is too long");
  ASSERT_EQ(u.Width(), 2);
  EXPECT_EQ(u.PixelAt(1, 0), 2.5f);
  EXPECT_EQ(v.PixelAt(1, 0), 3.5f);

  // It still stops where nothing sensible can be read.
  const char kTag[4] = {'P', 'I', 'E', 'H'};
  const std::string cut = Path("cut.flo");
  WriteBytes(cut, FlowBytes(kTag, 2, 2, 7));
  ImageF flow;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadFlowFileTolerant(flow, cut), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ReadFlowFile(" + cut + "): file is too short");
  EXPECT_TRUE(flow.Empty());
}

TEST_F(FlowFileTest, WriterWarningsStillWriteTheFile) {
  ImageF flow = MakeFlow(2, 2);
  const std::string upper = Path("a.FLO");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(WriteFlowFile(flow, upper));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WriteFlowFile: filename '" + upper + "' should have extension '.flo'");
  EXPECT_EQ(ReadBytes(upper).size(), 12u + 8u * 4);

  ImageF three = MakeFlow(2, 2, 3);
  const std::string three_path = Path("three.flo");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowFile(three, three_path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WriteFlowFile(" + three_path + "): image must have 2 bands");
  EXPECT_EQ(ReadBytes(three_path).size(), 12u + 12u * 4);

  const std::string empty_path = Path("empty.flo");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowFile(ImageF(), empty_path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WriteFlowFile(" + empty_path + "): image must have 2 bands");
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
      {"", "WriteFlowFile: empty filename"},
      {Path("noext"), "WriteFlowFile: extension required in filename '" + Path("noext") + "'"},
      {Path("missing/a.flo"), "WriteFlowFile: could not open " + Path("missing/a.flo")},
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

TEST_F(FlowFileTest, WriterReportsDataLostAtTheClose) {
  // /dev/full accepts the buffered writes and fails when they are flushed at the close.
  const std::string path = Path("full.flo");
  fs::create_symlink("/dev/full", path);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowFile(MakeFlow(2, 1), path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WriteFlowFile(" + path + "): problem writing data");
}

TEST_F(FlowFileTest, ReadsAndRewritesARealGroundTruthFile) {
  SKIP_WITHOUT_TEST_DATA();
  const std::string source = TestDataDir() + "/middlebury/RubberWhale/flow10.flo";
  ImageF flow;
  ASSERT_EQ(ReadFlowFile(flow, source), 0);
  EXPECT_EQ(flow.Width(), 584);
  EXPECT_EQ(flow.Height(), 388);
  const std::string copy = Path("copy.flo");
  ASSERT_TRUE(WriteFlowFile(flow, copy));
  EXPECT_EQ(ReadBytes(copy), ReadBytes(source));
}

}  // namespace
