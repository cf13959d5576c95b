/*
 * Wraps the POSIX shared-memory calls: resizing and unlinking return 0 or the errno value, while a
 * failed mapping gives null and leaves the reason in errno.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace ZVT::platform {

ScopedFd openSharedMemory(const char* name, SharedMemoryOpen mode) {
  int flags = O_RDWR | O_CLOEXEC;
  if (mode == SharedMemoryOpen::kCreateExclusive) flags |= O_CREAT | O_EXCL;
  return ScopedFd(retryOnEintr([&] { return ::shm_open(name, flags, 0600); }));
}

// A newly created object is zero bytes long, so it needs a size before its mapping is touched.
int resizeSharedMemory(int fd, uint64_t size) {
  return retryOnEintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0 ? 0 : errno;
}

void* mapSharedMemory(int fd, size_t length) {
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return mapping == MAP_FAILED ? nullptr : mapping;
}

int unlinkSharedMemory(const char* name) { return ::shm_unlink(name) == 0 ? 0 : errno; }

}  // namespace ZVT::platform
