#include "platform/file_open.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ZVT::platform {

std::FILE* createFileExclusive(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // The file is new and ours; leave nothing behind.
    const int error = errno;
    ::close(fd);
    ::unlink(path);
    errno = error;
  }
  return file;
}

}  // namespace ZVT::platform
