#include "platform/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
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

ScopedFd openFile(const char* path, OpenMode mode, Links links) {
  int flags = O_CLOEXEC;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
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

WholeFile readWholeFile(int fd, size_t limit) {
  WholeFile file;
  auto fail = [&file](WholeFileStatus status, int error) {
    file.status = status;
    file.error = error;
    file.content.clear();
    file.content.shrink_to_fit();
    errno = error;
    return std::move(file);
  };
  // The size is only a hint for the first block: the file may change while
  // it is read, and the kernel's own files give 0.
  constexpr size_t kChunk = 16384;
  struct stat status;
  size_t want = kChunk;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
      static_cast<uint64_t>(status.st_size) < limit)
    want = static_cast<size_t>(status.st_size) + 1;
  for (;;) {
    const size_t used = file.content.size();
    // One byte past the limit tells a file of exactly `limit` bytes from a
    // longer one.
    const size_t room = limit - used < SIZE_MAX ? limit - used + 1 : SIZE_MAX;
    const size_t ask = want < room ? want : room;
    file.content.resize(used + ask);
    const int64_t n = readSome(fd, file.content.data() + used, ask);
    if (n < 0) return fail(WholeFileStatus::kReadFailed, errno);
    file.content.resize(used + static_cast<size_t>(n));
    if (n == 0) return file;
    if (file.content.size() > limit) return fail(WholeFileStatus::kTooLarge, EFBIG);
    want = kChunk;
  }
}

WholeFile readWholeFile(const char* path, size_t limit, Links links) {
  const ScopedFd fd = openFile(path, OpenMode::kRead, links);
  if (!fd) {
    WholeFile file;
    file.status = WholeFileStatus::kOpenFailed;
    file.error = errno;
    return file;
  }
  return readWholeFile(fd.get(), limit);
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
