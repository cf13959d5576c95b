// Named POSIX shared-memory objects (files under /dev/shm that no path
// names): opened or created owner-only, sized, mapped shared, and their
// names removed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fd.h"

namespace ZVT::platform {

// How openSharedMemory treats the name.
enum class SharedMemoryOpen {
  kExisting,         // only an object that exists (ENOENT otherwise)
  kCreateExclusive,  // only a new one, empty and 0600 (EEXIST when one exists)
};

// Opens the object `name` (shm_open's form: one leading "/" at most, no
// other slash) for reading and writing; the descriptor is closed on exec.
// An empty owner with errno set on failure. An object that existed keeps
// its owner and mode: check them (describeOpenFile) before trusting it.
ScopedFd openSharedMemory(const char* name, SharedMemoryOpen mode);

// Sets the size of the object open as `fd`; bytes added read as zero.
// 0, or the errno.
int resizeSharedMemory(int fd, uint64_t size);

// Maps the first `length` bytes of the object open as `fd`, readable,
// writable and shared with every other mapping of the object, in this
// process or another. The mapping stays when `fd` is closed; unmap() of
// pages.h ends it. Null with errno set on failure.
void* mapSharedMemory(int fd, size_t length);

// Removes the name: mappings and open descriptors stay valid, and the next
// open of the name finds no object. 0, or the errno.
int unlinkSharedMemory(const char* name);

}  // namespace ZVT::platform
