// Shared mappings of open files: what is written through a writable
// mapping is the file's content, and a mapping stays valid after its
// descriptor is closed and after the file is removed. Unmap with
// platform::unmap (pages.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZVT::platform {

enum class MappingAccess {
  kReadOnly,   // reserves no swap: the pages come from the file alone
  kReadWrite,  // the descriptor must be open for reading and writing
};

// Maps the first `length` bytes of the file open as `fd`, shared. Null
// with errno set on failure (EINVAL for 0 bytes).
void* mapFile(int fd, uint64_t length, MappingAccess access);

// A private copy of the file open as `fd` to read, as one block: its first
// `length` bytes, then `tail` bytes of zeros, all writable. What is written
// into the block stays in it: the file never changes, and the pages of the
// file that are not written are read from it as needed. The file must keep
// its length while the block is mapped. Unmap all `length + tail` bytes.
// Null with errno set on failure (EINVAL for no bytes at all).
void* mapFileWithTail(int fd, uint64_t length, size_t tail);

// Writes the changed pages of [start, start + length) to the file and
// waits until they are written (msync, MS_SYNC). 0, or the errno (ENOMEM
// when part of the range is not mapped, EINVAL for a start off a page
// boundary).
int syncMapping(void* start, size_t length);

// Tells the kernel that [start, start + length) will be read soon, so that
// it reads the pages ahead (madvise, MADV_WILLNEED). `start` is
// page-aligned. 0, or the errno.
int adviseWillNeed(void* start, size_t length);

}  // namespace ZVT::platform
