// Reading and writing dense flows in the ".flo" file layout.
//
// Layout (little-endian, no padding, exactly 12 + 8 * width * height bytes):
//   offset 0   4 bytes   tag "PIEH" (202021.25 when read as a float32)
//   offset 4   int32     width  (the reader accepts 1 to 99999)
//   offset 8   int32     height (the reader accepts 1 to 99999)
//   offset 12  float32   (u, v) per pixel, rows top to bottom, pixels left to right
// u is the horizontal and v the vertical displacement in pixels. Huge values mark unknown flow;
// the file code stores them like any other value.
//
// In memory a flow is a two-channel float picture: channel 0 is u, channel 1 is v. Rows are read
// and written one at a time through the row step.
//
// All messages go to standard error, each one line ending in a line end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/image.h"

// The most pixels the reader takes: 10^8 (10000 x 10000, 800 MB of samples), far above any real
// frame (an 8K frame has 33 million) and below what a header can make it allocate otherwise.
constexpr std::int64_t kMaxFlowPixels = 100000000;

// Reads a ".flo" file into `flow`, sized with EnsureSize(width, height, 2) (an output of that
// size keeps its picture and has its samples overwritten). Returns 0 on success and -1 after any
// failed check, each with its message: empty path, extension other than ".flo", open failure,
// a path that is no regular file (a FIFO or device is never read), short header, wrong tag,
// width or height outside 1 to 99999, a file shorter than its header promises or a flow of
// more than kMaxFlowPixels pixels (both checked before anything is allocated; `flow` is left
// untouched), an allocation failure, or a file longer than promised (all rows are read into
// `flow`). Failures
// before the data leave `flow` untouched. The file is closed before the function returns.
int ReadFlowFile(ImageF& flow, const std::string& path);

// Reads a ".flo" file and splits it into one-channel u and v pictures sized with EnsureSize.
// Returns ReadFlowFile's result (or -1 when u and v cannot be allocated); on -1 `u` and `v` are
// left as they were.
int ReadFlowFileUV(ImageF& u, ImageF& v, const std::string& path);

// Tolerant reader: a wrong extension or a wrong tag is reported and reading goes on; a file
// longer than promised is reported after all rows are read (the rows stay in `flow`). It stops,
// after its message, at an empty path, a path without '.', an open failure, a path that is no
// regular file, a short header, an illegal size, a file shorter than promised or the pixel limit
// (then `flow` is left untouched), or an allocation failure. Returns 0 when
// it read all rows, -1 when it stopped.
int ReadFlowFileTolerant(ImageF& flow, const std::string& path);

// Splitter over the tolerant reader: fills u and v from whatever it read; nothing after a stop.
void ReadFlowFileUVTolerant(ImageF& u, ImageF& v, const std::string& path);

// Writes `flow` (two-channel float picture) to `path`, replacing an existing file atomically:
// the bytes go to a temporary file in the target folder that is renamed over `path` once
// complete, so `path` holds the former file or the whole new one, never a part, and a symbolic
// link standing at `path` is replaced rather than followed.
//   - empty path, or a path without '.': message, nothing written;
//   - an extension other than ".flo": warning, the file is still written;
//   - a picture that is empty or not two-channel: warning, the file is still written with the
//     picture's own channel count per pixel (an empty picture gives a 0 x 0 header, no data);
//   - the temporary file cannot be made: "could not open", nothing written; a failed write,
//     sync, close or rename: "problem writing header" or "problem writing data", once, and
//     nothing written; each with the system's reason in parentheses, e.g.
//     "WriteFlowFile(out.flo): problem writing data (No space left on device)".
// Returns true only when a complete two-channel flow file was written and closed without error.
bool WriteFlowFile(const ImageF& flow, const std::string& path);

// Writes the layout above for `flow` (its own channel count per pixel) to `file`: the header,
// then the rows. Returns false at the first failed write, with errno as that write left it and
// *header_written (when given) telling whether the whole header went out.
bool WriteFlowToStream(const ImageF& flow, std::FILE* file, bool* header_written = nullptr);
