/*
 * Closes and duplicates descriptors for ScopedFd, whose field changes before the close so that no
 * closed number stays held.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace ZVT::platform {

void ScopedFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Being given the same number again leaves it open and owned.
  if (old >= 0 && old != fd) {
    const int saved = errno;
    ::close(old);
    errno = saved;
  }
}

int ScopedFd::close() noexcept {
  const int old = std::exchange(fd_, -1);
  if (old < 0) return 0;
  return ::close(old);
}

ScopedFd duplicateFd(int fd) noexcept { return ScopedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace ZVT::platform
