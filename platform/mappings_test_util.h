// Test support: what the kernel says about the calling process's own
// mappings, and large read-only inputs of zero pages that cost no memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace ZVT::platform::testing {

// The protection that /proc/self/maps gives the mapping holding `address`
// ("rw-p", "---p", ...), or "" when nothing is mapped there. Reading the
// file allocates.
inline std::string protectionAt(const void* address) {
  const uintptr_t target = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 && target >= start &&
        target < end)
      return perms;
  }
  return "";
}

// Whether no mapping covers the page that holds `address`. Asks the kernel
// without allocating: an allocator may map new memory into the hole that an
// unmapped block leaves, and reading /proc/self/maps allocates.
inline bool isUnmapped(const void* address) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
  // msync fails with ENOMEM exactly when the page is not mapped.
  return ::msync(start, page, MS_ASYNC) != 0 && errno == ENOMEM;
}

// Maps `length` bytes of zero pages, read-only and without reserving swap,
// so that an input of gigabytes costs neither memory nor commit charge.
// Null on failure; unmapZeroPages gives them back.
inline const void* mapZeroPages(size_t length) {
  void* start =
      ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return start == MAP_FAILED ? nullptr : start;
}
inline void unmapZeroPages(const void* start, size_t length) {
  ::munmap(const_cast<void*>(start), length);
}

}  // namespace ZVT::platform::testing
