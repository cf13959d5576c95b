// The whole-file reader: a file's entire content as one shared read-only
// buffer, either read into memory or, when FFlag::EnableMmapForFileReading
// is on (flags loaded) and the file spans at least one page, mapped.
//
// Results: absent when the file cannot be opened, its status cannot be
// read, it is not a regular file, memory cannot be had, the mapping fails
// or fewer bytes than its size can be read; the shared empty buffer for a
// file of length 0; otherwise a buffer of all its bytes. An alignment above
// 1 aligns the memory copy; a copy of a page or more is 64-byte aligned at
// least, which the kernel's copy into it needs to run at full speed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"

ZVT_DECLARE_FFLAG(EnableMmapForFileReading)

namespace ZVT {

// Opens the path for reading (closed on exec) and closes it before
// returning.
ReadOnlySharedBuffer::Ptr readWholeFile(const std::string& path, size_t alignment);
ReadOnlySharedBuffer::Ptr readWholeFile(const char* path, size_t alignment);
// The whole file behind an open stream, from its first byte whatever the
// stream's position; the stream stays open and belongs to the caller.
ReadOnlySharedBuffer::Ptr readWholeFile(FILE* file, size_t alignment);

}  // namespace ZVT
