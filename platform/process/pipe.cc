#include "platform/process/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ZVT::platform {

namespace {

void setError(std::string* error, const char* step) {
  if (error) *error = std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

PipeEnds makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {ScopedFd(ends[0]), ScopedFd(ends[1])};
}

ScopedFd makeFilledPipe(std::string_view bytes, std::string* error) {
  PipeEnds ends = makePipe();
  if (!ends.read) {
    setError(error, "pipe2");
    return ScopedFd();
  }
  ScopedFd& write = ends.write;
  // Only the write end is made non-blocking (the reader waits as usual):
  // with nobody reading yet, a write that does not fit would wait for good.
  const int writeFlags = ::fcntl(write.get(), F_GETFL);
  if (writeFlags < 0 || ::fcntl(write.get(), F_SETFL, writeFlags | O_NONBLOCK) != 0) {
    setError(error, "fcntl");
    return ScopedFd();
  }
  // A user over the kernel's soft limit of pipe pages gets pipes of a page
  // or two; ask for room when the bytes would not fit.
  const int capacity = ::fcntl(write.get(), F_GETPIPE_SZ);
  if (capacity >= 0 && static_cast<size_t>(capacity) < bytes.size())
    ::fcntl(write.get(), F_SETPIPE_SZ, static_cast<int>(bytes.size()));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(write.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EAGAIN;
      setError(error, errno == EAGAIN ? "the pipe cannot hold the bytes" : "write");
      return ScopedFd();
    }
    done += static_cast<size_t>(n);
  }
  if (write.close() != 0) {
    setError(error, "close");
    return ScopedFd();
  }
  return std::move(ends.read);
}

}  // namespace ZVT::platform
