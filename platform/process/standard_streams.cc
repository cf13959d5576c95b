#include "platform/process/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace ZVT::platform {

int redirectToNullDevice(StandardStream stream) {
  const int target = static_cast<int>(stream);
  const int flags = stream == StandardStream::kInput ? O_RDONLY : O_WRONLY;
  ScopedFd null(retryOnEintr([&] { return ::open("/dev/null", flags | O_CLOEXEC); }));
  if (!null) return errno;
  // The stream was closed and the open took its number: only the
  // close-on-exec flag is to be dropped.
  if (null.get() == target) {
    const int fd = null.release();
    return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
  }
  // dup2 never leaves the new descriptor close-on-exec.
  return retryOnEintr([&] { return ::dup2(null.get(), target); }) >= 0 ? 0 : errno;
}

}  // namespace ZVT::platform
