// One file written whole or not at all: the narrow face of the staged writer (staged_writes.h,
// which implements it) for code that writes a single file and needs nothing of file groups.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// Writes a file so that `path` ends holding either its former contents or all of the new ones.
// `write` fills a stream on a new temporary file in the target folder (a hidden name beside the
// target, created exclusively with the usual permissions) and returns false when a write failed
// (errno as the failed call left it); the stream is then flushed, synced, closed and renamed
// over `path`. The rename replaces whatever entry stands at `path`: a planted symbolic link is
// replaced, never followed. On any failure the temporary file is removed, `path` is left as it
// was, false is returned and *problem (when given) holds the system's reason; nothing is
// printed, so that the caller reports the file once. The file is a group of one (staged_writes.h):
// its rename holds the folder's lock and clears what an ended run left at its name.
[[nodiscard]] bool WriteFileAtomically(const std::string& path,
                                       const std::function<bool(std::FILE*)>& write,
                                       std::string* problem = nullptr);

// WriteFileAtomically of a block of bytes.
[[nodiscard]] bool WriteBytesAtomically(const std::string& path, const void* data, size_t size,
                                        std::string* problem = nullptr);
