#include "platform/files/file_mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

#include "platform/pages.h"

namespace ZVT::platform {

void* mapFile(int fd, uint64_t length, MappingAccess access) {
  const bool writable = access == MappingAccess::kReadWrite;
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  const int flags = writable ? MAP_SHARED : MAP_SHARED | MAP_NORESERVE;
  void* start = ::mmap(nullptr, length, protection, flags, fd, 0);
  return start == MAP_FAILED ? nullptr : start;
}

void* mapFileWithTail(int fd, uint64_t length, size_t tail) {
  if (length == 0 && tail == 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (length > std::numeric_limits<size_t>::max() - tail) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t total = static_cast<size_t>(length) + tail;
  // The whole block first, zeros; then the file over its start. The file's
  // last page reads as zeros past the file's end, and the pages after it
  // stay the block's own.
  void* block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  if (length > 0) {
    const size_t page = pageSize();
    const size_t filePart = (static_cast<size_t>(length) + page - 1) / page * page;
    if (::mmap(block, filePart, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) ==
        MAP_FAILED) {
      const int error = errno;
      ::munmap(block, total);
      errno = error;
      return nullptr;
    }
  }
  return block;
}

int syncMapping(void* start, size_t length) {
  return ::msync(start, length, MS_SYNC) == 0 ? 0 : errno;
}

int adviseWillNeed(void* start, size_t length) {
  return ::madvise(start, length, MADV_WILLNEED) == 0 ? 0 : errno;
}

}  // namespace ZVT::platform
