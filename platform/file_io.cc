#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace ZVT::platform {

namespace {

// A length the file offset type cannot hold becomes negative, which the
// kernel refuses with EINVAL, as a plain cast at the call would.
off_t toOffset(uint64_t length) {
  constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return length > kLargest ? off_t{-1} : static_cast<off_t>(length);
}

}  // namespace

ScopedFd openFile(const char* path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::kReadWriteEmpty:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  return ScopedFd(retryOnEintr([&] { return ::open(path, flags, 0600); }));
}

int64_t readSome(int fd, void* buffer, size_t length) {
  return retryOnEintr([&] { return static_cast<int64_t>(::read(fd, buffer, length)); });
}

bool writeAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd, p, length); });
    if (n < 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int setFileLength(int fd, uint64_t length) {
  return retryOnEintr([&] { return ::ftruncate(fd, toOffset(length)); }) == 0 ? 0 : errno;
}

int reserveFileSpace(int fd, uint64_t length) {
  // posix_fallocate returns its error instead of setting errno.
  int error;
  do {
    error = ::posix_fallocate(fd, 0, toOffset(length));
  } while (error == EINTR);
  return error;
}

}  // namespace ZVT::platform
