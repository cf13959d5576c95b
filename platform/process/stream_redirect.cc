/*
 * Puts an open descriptor in a standard stream's place with dup2, tried again when a signal
 * interrupts it.
 */
#include "platform/process/stream_redirect.h"

#include <unistd.h>

#include <cerrno>

namespace ZVT::platform {

int redirectStream(StandardStream stream, int fd) {
  const int target = static_cast<int>(stream);
  if (fd == target) return 0;
  return retryOnEintr([&] { return dup2(fd, target); }) < 0 ? errno : 0;
}

}  // namespace ZVT::platform
