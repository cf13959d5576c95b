#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace ZVT::platform {

size_t pageSize() {
  // Racing first callers store the same value; relaxed is enough.
  static std::atomic<size_t> cached{0};
  size_t size = cached.load(std::memory_order_relaxed);
  if (size == 0) {
    long value = sysconf(_SC_PAGESIZE);
    size = value > 0 ? static_cast<size_t>(value) : 4096;
    cached.store(size, std::memory_order_relaxed);
  }
  return size;
}

void* mapWithGuard(size_t totalSize, size_t guardSize) {
  if (guardSize > totalSize) return nullptr;
  // Without a guard the block is mapped accessible in one step; with one, the
  // whole block is reserved inaccessible first so that the guard never is
  // accessible, not even for a moment.
  int prot = guardSize == 0 ? PROT_READ | PROT_WRITE : PROT_NONE;
  void* block = mmap(nullptr, totalSize, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  if (guardSize != 0 && totalSize != guardSize) {
    char* usable = static_cast<char*>(block) + guardSize;
    if (mprotect(usable, totalSize - guardSize, PROT_READ | PROT_WRITE) != 0) {
      munmap(block, totalSize);
      return nullptr;
    }
  }
  return block;
}

bool unmap(void* start, size_t size) { return munmap(start, size) == 0; }

bool makeReadWrite(void* start, size_t size) {
  return mprotect(start, size, PROT_READ | PROT_WRITE) == 0;
}

}  // namespace ZVT::platform
