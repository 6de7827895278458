#include "foundation/flow_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/input_files.h"
#include "foundation/staged_writes.h"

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

// Sizes every picture with EnsureSize; an allocation failure is reported (one line) and gives
// false, with the pictures already sized kept.
bool SizeFlowPictures(std::initializer_list<ImageF*> pictures, int width, int height, int channels,
                      const char* name) {
  try {
    for (ImageF* picture : pictures) picture->EnsureSize(width, height, channels);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const cv::Exception&) {
  }
  std::fprintf(stderr, "ReadFlowFile(%s): out of memory for a %d x %d flow\n", name, width, height);
  return false;
}

// One reader for both forms. The strict form stops with -1 at every failed check; the tolerant
// form only reports a wrong extension, a wrong tag and a file that is too long.
int ReadFlowCore(ImageF& flow, const std::string& path, bool tolerant) {
  const char* name = path.c_str();
  if (path.empty()) {
    std::fprintf(stderr, "ReadFlowFile: empty filename\n");
    return -1;
  }
  const std::string extension = Extension(path);
  if (extension != ".flo") {
    std::fprintf(stderr, "ReadFlowFile (%s): extension .flo expected\n", name);
    if (!tolerant || extension.empty()) return -1;
  }

  // Only a regular file is read: a FIFO or device would block or stream without end.
  std::string problem;
  bool not_regular = false;
  std::FILE* file = OpenRegularFileForReading(path, &problem, &not_regular);
  if (file == nullptr) {
    if (not_regular) {
      std::fprintf(stderr, "ReadFlowFile(%s): not a regular file\n", name);
    } else {
      std::fprintf(stderr, "ReadFlowFile: could not open %s\n", name);
    }
    return -1;
  }
  FileCloser closer(file);

  float tag = 0.0f;
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (std::fread(&tag, sizeof(tag), 1, file) != 1 ||
      std::fread(&width, sizeof(width), 1, file) != 1 ||
      std::fread(&height, sizeof(height), 1, file) != 1) {
    std::fprintf(stderr, "ReadFlowFile: problem reading file %s\n", name);
    return -1;
  }
  if (tag != kFlowTag) {
    std::fprintf(stderr, "ReadFlowFile(%s): wrong tag (possibly due to big-endian machine?)\n",
                 name);
    if (!tolerant) return -1;
  }
  if (width < 1 || width > kMaxFlowSide) {
    std::fprintf(stderr, "ReadFlowFile(%s): illegal width %d\n", name, width);
    return -1;
  }
  if (height < 1 || height > kMaxFlowSide) {
    std::fprintf(stderr, "ReadFlowFile(%s): illegal height %d\n", name, height);
    return -1;
  }

  // The header steers the allocation: the file must really hold the promised samples before
  // the output is sized (64-bit arithmetic: 8 * 99999 * 99999 exceeds 32 bits), and since a
  // sparse file can hold 80 GB of promised zeros in a few bytes of disk, a flow beyond the
  // reader's pixel limit is refused too.
  const std::int64_t pixels = std::int64_t{width} * height;
  if (RemainingBytes(file, kHeaderBytes) < 8 * pixels) {
    std::fprintf(stderr, "ReadFlowFile(%s): file is too short\n", name);
    return -1;
  }
  if (pixels > kMaxFlowPixels) {
    std::fprintf(stderr,
                 "ReadFlowFile(%s): a %d x %d flow exceeds the limit of %lld pixels of the "
                 "reader\n",
                 name, width, height, static_cast<long long>(kMaxFlowPixels));
    return -1;
  }

  if (!SizeFlowPictures({&flow}, width, height, 2, name)) return -1;
  const std::size_t row_floats = static_cast<std::size_t>(width) * 2;
  for (int y = 0; y < height; ++y) {
    if (std::fread(flow.Row(y), sizeof(float), row_floats, file) != row_floats) {
      std::fprintf(stderr, "ReadFlowFile(%s): file is too short\n", name);
      return -1;
    }
  }
  if (std::fgetc(file) != EOF) {
    std::fprintf(stderr, "ReadFlowFile(%s): file is too long\n", name);
    if (!tolerant) return -1;
  }
  return 0;
}

// Copies channels 0 and 1 of `flow` into one-channel u and v sized with EnsureSize. Both are
// sized through handles of their own first, so that an allocation failure (reported, false)
// leaves u and v as they were.
bool SplitFlow(const ImageF& flow, ImageF& u, ImageF& v, const char* name) {
  const int width = flow.Width();
  const int height = flow.Height();
  ImageF sized_u = u;
  ImageF sized_v = v;
  if (!SizeFlowPictures({&sized_u, &sized_v}, width, height, 1, name)) return false;
  u = sized_u;
  v = sized_v;
  for (int y = 0; y < height; ++y) {
    const float* src = flow.Row(y);
    float* u_row = u.Row(y);
    float* v_row = v.Row(y);
    for (int x = 0; x < width; ++x) {
      u_row[x] = src[2 * x];
      v_row[x] = src[2 * x + 1];
    }
  }
  return true;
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
  return SplitFlow(flow, u, v, path.c_str()) ? 0 : -1;
}

void ReadFlowFileUVTolerant(ImageF& u, ImageF& v, const std::string& path) {
  ImageF flow;
  ReadFlowFileTolerant(flow, path);
  if (!flow.Empty()) static_cast<void>(SplitFlow(flow, u, v, path.c_str()));
}

bool WriteFlowToStream(const ImageF& flow, std::FILE* file, bool* header_written) {
  if (header_written != nullptr) *header_written = false;
  const std::int32_t width = flow.Width();
  const std::int32_t height = flow.Height();
  if (std::fwrite(kFlowTagBytes, 1, sizeof(kFlowTagBytes), file) != sizeof(kFlowTagBytes) ||
      std::fwrite(&width, sizeof(width), 1, file) != 1 ||
      std::fwrite(&height, sizeof(height), 1, file) != 1) {
    return false;
  }
  if (header_written != nullptr) *header_written = true;
  const std::size_t row_floats = static_cast<std::size_t>(width) * flow.Channels();
  for (int y = 0; y < height; ++y) {
    if (std::fwrite(flow.Row(y), sizeof(float), row_floats, file) != row_floats) return false;
  }
  return true;
}

bool WriteFlowFile(const ImageF& flow, const std::string& path) {
  const char* name = path.c_str();
  if (path.empty()) {
    std::fprintf(stderr, "WriteFlowFile: empty filename\n");
    return false;
  }
  const std::string extension = Extension(path);
  if (extension.empty()) {
    std::fprintf(stderr, "WriteFlowFile: extension required in filename '%s'\n", name);
    return false;
  }
  if (extension != ".flo") {
    std::fprintf(stderr, "WriteFlowFile: filename '%s' should have extension '.flo'\n", name);
  }
  bool two_bands = true;
  if (flow.Empty() || flow.Channels() != 2) {
    std::fprintf(stderr, "WriteFlowFile(%s): image must have 2 bands\n", name);
    two_bands = false;
  }

  // Written to a temporary file renamed over the name: a failed write leaves the former file
  // (or none) and a link planted at the name is replaced, not followed. The first failure ends
  // the writing and is reported once, with the system's reason.
  bool opened = false;
  bool header_written = false;
  std::string problem;
  const bool written = WriteFileAtomically(
      path,
      [&](std::FILE* file) {
        opened = true;
        return WriteFlowToStream(flow, file, &header_written);
      },
      &problem);
  if (!written) {
    if (!opened) {
      std::fprintf(stderr, "WriteFlowFile: could not open %s (%s)\n", name, problem.c_str());
    } else if (!header_written) {
      std::fprintf(stderr, "WriteFlowFile(%s): problem writing header (%s)\n", name,
                   problem.c_str());
    } else {
      std::fprintf(stderr, "WriteFlowFile(%s): problem writing data (%s)\n", name, problem.c_str());
    }
    return false;
  }
  return two_bands;
}
