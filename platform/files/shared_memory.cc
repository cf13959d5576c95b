#include "platform/files/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

#include "platform/files/file_io.h"
#include "platform/files/file_mapping.h"

namespace ZVT::platform {

ScopedFd openSharedMemory(const char* name, SharedMemoryOpen mode) {
  int flags = O_RDWR | O_CLOEXEC;
  if (mode == SharedMemoryOpen::kCreateExclusive) flags |= O_CREAT | O_EXCL;
  return ScopedFd(retryOnEintr([&] { return ::shm_open(name, flags, 0600); }));
}

// An object is a file of its own file system: it is sized and mapped as
// any file is.
int resizeSharedMemory(int fd, uint64_t size) { return setFileLength(fd, size); }

void* mapSharedMemory(int fd, size_t length) {
  return mapFile(fd, length, MappingAccess::kReadWrite);
}

int unlinkSharedMemory(const char* name) { return ::shm_unlink(name) == 0 ? 0 : errno; }

}  // namespace ZVT::platform
