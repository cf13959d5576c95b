#include "base/runtime/read_whole_file.h"

#include "base/flags/flags_loaded.h"
#include "base/runtime/memory.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "platform/pages.h"

ZVT_FFLAG(EnableMmapForFileReading, false)

namespace ZVT {

namespace {

constexpr size_t kReadAlignment = 64;

// The whole file open as `descriptor`: its size from the descriptor's
// status, then a mapping or a block of that size that `fill(block, length)`
// must fill completely.
template <typename Fill>
ReadOnlySharedBuffer::Ptr readWholeOpenFile(int descriptor, size_t alignment, Fill&& fill) {
  platform::FileInfo info;
  if (platform::describeOpenFile(descriptor, &info) != 0 ||
      info.kind != platform::FileKind::kRegular)
    return nullptr;
  const uint64_t length = static_cast<uint64_t>(info.size);
  if (length == 0) return ReadOnlySharedBuffer::emptyBuffer();

  if (Flag::areFlagsLoaded() && FFlag::EnableMmapForFileReading.get() &&
      length >= platform::pageSize())
    return ReadOnlySharedBuffer::fromMmap(mapDescriptorReadOnly(descriptor, length), 0, length);

  if (length > SIZE_MAX) return nullptr;
  // The kernel's copy into a block that starts a few bytes past a cache
  // line (where the allocator's 16-byte header puts a plain block) runs at
  // a fraction of its speed on some processors: a 1 MiB read from tmpfs
  // took 700 us into such a block and 90 us into a line-aligned one. A
  // file of a page or more is therefore read into a line-aligned block.
  if (alignment <= 1 && length >= platform::pageSize()) alignment = kReadAlignment;
  const bool aligned = alignment > 1;
  void* block = aligned ? Memory::allocateAligned(length, alignment) : Memory::allocate(length);
  if (!block) return nullptr;
  const ReadOnlySharedBuffer::ReleaseFunction release =
      aligned ? &ReadOnlySharedBuffer::releaseAlignedAllocated
              : &ReadOnlySharedBuffer::releaseAllocated;
  if (!fill(block, static_cast<size_t>(length))) {
    release(block, length);
    return nullptr;
  }
  return ReadOnlySharedBuffer::fromMemory(block, length, release);
}

}  // namespace

ReadOnlySharedBuffer::Ptr readWholeFile(FILE* file, size_t alignment) {
  if (!file) return nullptr;
  return readWholeOpenFile(::fileno(file), alignment, [file](void* block, size_t length) {
    return std::fseek(file, 0, SEEK_SET) == 0 && std::fread(block, 1, length, file) == length;
  });
}

// By descriptor rather than through a FILE: a stream would add a status
// call for its buffer and a seek, which cost as much as the read itself
// for a small file.
ReadOnlySharedBuffer::Ptr readWholeFile(const char* path, size_t alignment) {
  if (!path) return nullptr;
  const platform::ScopedFd file = platform::openFile(path, platform::OpenMode::kRead);
  if (!file) return nullptr;
  return readWholeOpenFile(file.get(), alignment, [&file](void* block, size_t length) {
    uint8_t* at = static_cast<uint8_t*>(block);
    for (size_t left = length; left > 0;) {
      const int64_t n = platform::readSome(file.get(), at, left);
      if (n <= 0) return false;
      at += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  });
}

ReadOnlySharedBuffer::Ptr readWholeFile(const std::string& path, size_t alignment) {
  return readWholeFile(path.c_str(), alignment);
}

}  // namespace ZVT
