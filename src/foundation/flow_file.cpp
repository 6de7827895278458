#include "foundation/flow_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// The flow samples are read and written as the host's float32 bytes.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .flo layout is little-endian");

namespace {

constexpr float kFlowTag = 202021.25f;  // the bytes "PIEH" read as a little-endian float32
constexpr char kFlowTagBytes[4] = {'P', 'I', 'E', 'H'};
constexpr int kMaxFlowSide = 99999;
constexpr std::int64_t kHeaderBytes = 12;

// Text from the last '.' to the end, or "" when there is no '.'.
std::string Extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

// Closes the file on every return path.
class FileCloser {
 public:
  explicit FileCloser(std::FILE* file) : file_(file) {}
  ~FileCloser() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  std::FILE* file_;
};

// Bytes of the open file from the current position to its end; 0 when unknown (not a regular
// file), so that such a stream counts as too short rather than steering an allocation.
std::int64_t RemainingBytes(std::FILE* file, std::int64_t position) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  const std::int64_t size = static_cast<std::int64_t>(info.st_size);
  return size > position ? size - position : 0;
}

// One reader for both forms. The strict form stops with -1 at every failed check; the tolerant
// form only reports a wrong extension, a wrong tag and a file that is too long.
int ReadFlowCore(ImageF& flow, const std::string& path, bool tolerant) {
  const char* name = path.c_str();
  if (path.empty()) {
    std::fprintf(stderr, "ReadFlowFile: empty filename");
    return -1;
  }
  const std::string extension = Extension(path);
  if (extension != ".flo") {
    std::fprintf(stderr, "ReadFlowFile (%s): extension .flo expected", name);
    if (!tolerant || extension.empty()) return -1;
  }

  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "ReadFlowFile: could not open %s", name);
    return -1;
  }
  FileCloser closer(file);

  float tag = 0.0f;
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (std::fread(&tag, sizeof(tag), 1, file) != 1 ||
      std::fread(&width, sizeof(width), 1, file) != 1 ||
      std::fread(&height, sizeof(height), 1, file) != 1) {
    std::fprintf(stderr, "ReadFlowFile: problem reading file %s", name);
    return -1;
  }
  if (tag != kFlowTag) {
    std::fprintf(stderr, "ReadFlowFile(%s): wrong tag (possibly due to big-endian machine?)", name);
    if (!tolerant) return -1;
  }
  if (width < 1 || width > kMaxFlowSide) {
    std::fprintf(stderr, "ReadFlowFile(%s): illegal width %d", name, width);
    return -1;
  }
  if (height < 1 || height > kMaxFlowSide) {
    std::fprintf(stderr, "ReadFlowFile(%s): illegal height %d", name, height);
    return -1;
  }

  // The header steers the allocation: make sure the file really holds the promised samples
  // before sizing the output (64-bit arithmetic: 8 * 99999 * 99999 exceeds 32 bits).
  const std::int64_t promised = std::int64_t{8} * width * height;
  if (RemainingBytes(file, kHeaderBytes) < promised) {
    std::fprintf(stderr, "ReadFlowFile(%s): file is too short", name);
    return -1;
  }

  flow.EnsureSize(width, height, 2);
  const std::size_t row_floats = static_cast<std::size_t>(width) * 2;
  for (int y = 0; y < height; ++y) {
    if (std::fread(flow.Row(y), sizeof(float), row_floats, file) != row_floats) {
      std::fprintf(stderr, "ReadFlowFile(%s): file is too short", name);
      return -1;
    }
  }
  if (std::fgetc(file) != EOF) {
    std::fprintf(stderr, "ReadFlowFile(%s): file is too long", name);
    if (!tolerant) return -1;
  }
  return 0;
}

// Copies channels 0 and 1 of `flow` into one-channel u and v sized with EnsureSize.
void SplitFlow(const ImageF& flow, ImageF& u, ImageF& v) {
  const int width = flow.Width();
  const int height = flow.Height();
  u.EnsureSize(width, height, 1);
  v.EnsureSize(width, height, 1);
  for (int y = 0; y < height; ++y) {
    const float* src = flow.Row(y);
    float* u_row = u.Row(y);
    float* v_row = v.Row(y);
    for (int x = 0; x < width; ++x) {
      u_row[x] = src[2 * x];
      v_row[x] = src[2 * x + 1];
    }
  }
}

}  // namespace

int ReadFlowFile(ImageF& flow, const std::string& path) {
  return ReadFlowCore(flow, path, /*tolerant=*/false);
}

int ReadFlowFileTolerant(ImageF& flow, const std::string& path) {
  return ReadFlowCore(flow, path, /*tolerant=*/true);
}

int ReadFlowFileUV(ImageF& u, ImageF& v, const std::string& path) {
  ImageF flow;
  if (ReadFlowFile(flow, path) == -1) return -1;
  SplitFlow(flow, u, v);
  return 0;
}

void ReadFlowFileUVTolerant(ImageF& u, ImageF& v, const std::string& path) {
  ImageF flow;
  ReadFlowFileTolerant(flow, path);
  if (!flow.Empty()) SplitFlow(flow, u, v);
}

bool WriteFlowFile(const ImageF& flow, const std::string& path) {
  const char* name = path.c_str();
  if (path.empty()) {
    std::fprintf(stderr, "WriteFlowFile: empty filename");
    return false;
  }
  const std::string extension = Extension(path);
  if (extension.empty()) {
    std::fprintf(stderr, "WriteFlowFile: extension required in filename '%s'", name);
    return false;
  }
  if (extension != ".flo") {
    std::fprintf(stderr, "WriteFlowFile: filename '%s' should have extension '.flo'", name);
  }
  bool complete = true;
  if (flow.Empty() || flow.Channels() != 2) {
    std::fprintf(stderr, "WriteFlowFile(%s): image must have 2 bands", name);
    complete = false;
  }

  std::FILE* file = std::fopen(name, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "WriteFlowFile: could not open %s", name);
    return false;
  }
  const std::int32_t width = flow.Width();
  const std::int32_t height = flow.Height();
  const std::size_t row_floats = static_cast<std::size_t>(width) * flow.Channels();
  std::fwrite(kFlowTagBytes, 1, sizeof(kFlowTagBytes), file);
  if (std::fwrite(&width, sizeof(width), 1, file) != 1 ||
      std::fwrite(&height, sizeof(height), 1, file) != 1) {
    std::fprintf(stderr, "WriteFlowFile(%s): problem writing header", name);
    complete = false;
  }
  for (int y = 0; y < height; ++y) {
    if (std::fwrite(flow.Row(y), sizeof(float), row_floats, file) != row_floats) {
      std::fprintf(stderr, "WriteFlowFile(%s): problem writing data", name);
      complete = false;
    }
  }
  // Buffered bytes reach the disk only at the close; a failure there loses data too.
  if (std::fclose(file) != 0) {
    std::fprintf(stderr, "WriteFlowFile(%s): problem writing data", name);
    complete = false;
  }
  return complete;
}
