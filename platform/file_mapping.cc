/*
 * Wraps shared file mappings: the access asked for picks protection and flags, and failures come
 * back as null or an errno value.
 */
#include "platform/file_mapping.h"

#include <sys/mman.h>

#include <cerrno>

namespace ZVT::platform {

void* mapFile(int fd, uint64_t length, MappingAccess access) {
  const bool writable = access == MappingAccess::kReadWrite;
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  const int flags = writable ? MAP_SHARED : MAP_SHARED | MAP_NORESERVE;
  // A length of 0 is refused with EINVAL, so the caller gets null.
  void* start = ::mmap(nullptr, length, protection, flags, fd, 0);
  return start == MAP_FAILED ? nullptr : start;
}

int syncMapping(void* start, size_t length) {
  return ::msync(start, length, MS_SYNC) == 0 ? 0 : errno;
}

int adviseWillNeed(void* start, size_t length) {
  return ::madvise(start, length, MADV_WILLNEED) == 0 ? 0 : errno;
}

}  // namespace ZVT::platform
