// Files through plain descriptors: opening by name, reading, and setting a
// file's length and the disk space reserved for it. Unless told otherwise,
// these open a name the way open(2) does, a symbolic link followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace ZVT::platform {

// What openFile does with the name. Every descriptor is closed on exec.
enum class OpenMode {
  kRead,            // an existing file, for reading
  kReadWrite,       // an existing file, for reading and writing
  kReadWriteEmpty,  // for reading and writing: a new file (0600), or an
                    // existing one emptied (its mode left as it was)
};

// Whether a symbolic link as the last component of a name is followed or
// refused (ELOOP; a file made from it is never made through it).
enum class Links { kFollow, kRefuse };

// Opens `path`; an empty owner with errno set on failure.
ScopedFd openFile(const char* path, OpenMode mode, Links links = Links::kFollow);

// Reads up to `length` bytes at the file position, again after a signal
// interrupted the read: the count read, 0 at the end of the file, or -1
// with errno set.
int64_t readSome(int fd, void* buffer, size_t length);

// What readWholeFile made of a file.
enum class WholeFileStatus {
  kRead,        // `content` holds every byte to the end of the file
  kOpenFailed,  // the file could not be opened (`error`: ENOENT when it is missing)
  kTooLarge,    // it holds more than the limit (`error` is EFBIG)
  kReadFailed,  // a read failed (`error`: EISDIR for a folder, EIO, ...)
};

struct WholeFile {
  WholeFileStatus status = WholeFileStatus::kRead;
  int error = 0;        // the errno of a failure, 0 when read
  std::string content;  // empty unless read
  bool ok() const { return status == WholeFileStatus::kRead; }
};

// The whole file at `path` (opened as openFile's kRead does), at most `limit` bytes of it. The file
// is read to its end rather than to the size its status gives, so that a /proc or /sys file, whose
// size reads 0, and a file that grows while it is read come whole. On failure errno is also set to
// `error`. With Links::kRefuse a link at `path` fails to open (ELOOP).
WholeFile readWholeFile(const char* path, size_t limit, Links links = Links::kFollow);
// The same for the file open as `fd`, from its position to its end; the
// descriptor stays the caller's.
WholeFile readWholeFile(int fd, size_t limit);

// Writes all `length` bytes, going on after short writes and interruptions;
// false (errno set) when a write fails.
bool writeAll(int fd, const void* data, size_t length);

// Sets the length of the file open for writing as `fd` (ftruncate): bytes
// beyond a new end are gone, a longer file reads zero past the old end.
// 0, or the errno (EINVAL for a length beyond the largest file offset).
int setFileLength(int fd, uint64_t length);

// Reserves disk space for the first `length` bytes of the file open as
// `fd` (posix_fallocate), so that later writes there cannot fail for want
// of space; a file shorter than `length` grows to it. 0, or the error
// (EINVAL for 0 bytes or a length beyond the largest file offset, ENOSPC).
int reserveFileSpace(int fd, uint64_t length);

}  // namespace ZVT::platform
