#include "base/runtime/read_whole_file.h"

#include "base/flags/flags_loaded.h"
#include "base/runtime/memory.h"
#include "platform/file_open.h"
#include "platform/pages.h"

ZVT_FFLAG(EnableMmapForFileReading, false)

namespace ZVT {

ReadOnlySharedBuffer::Ptr readWholeFile(FILE* file, size_t alignment) {
  if (!file) return nullptr;
  platform::FileInfo info;
  if (platform::describeOpenFile(::fileno(file), &info) != 0 ||
      info.kind != platform::FileKind::kRegular)
    return nullptr;
  const uint64_t length = static_cast<uint64_t>(info.size);
  if (length == 0) return ReadOnlySharedBuffer::emptyBuffer();

  if (Flag::areFlagsLoaded() && FFlag::EnableMmapForFileReading.get() &&
      length >= platform::pageSize())
    return ReadOnlySharedBuffer::fromMmap(mapFileReadOnly(file, length), 0, length);

  if (length > SIZE_MAX) return nullptr;
  const bool aligned = alignment > 1;
  void* block = aligned ? Memory::allocateAligned(length, alignment) : Memory::allocate(length);
  if (!block) return nullptr;
  const ReadOnlySharedBuffer::ReleaseFunction release =
      aligned ? &ReadOnlySharedBuffer::releaseAlignedAllocated
              : &ReadOnlySharedBuffer::releaseAllocated;
  if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(block, 1, length, file) != length) {
    release(block, length);
    return nullptr;
  }
  return ReadOnlySharedBuffer::fromMemory(block, length, release);
}

ReadOnlySharedBuffer::Ptr readWholeFile(const char* path, size_t alignment) {
  if (!path) return nullptr;
  FILE* file = std::fopen(path, "rb");
  if (!file) return nullptr;
  ReadOnlySharedBuffer::Ptr result;
  try {
    result = readWholeFile(file, alignment);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  return result;
}

ReadOnlySharedBuffer::Ptr readWholeFile(const std::string& path, size_t alignment) {
  return readWholeFile(path.c_str(), alignment);
}

}  // namespace ZVT
