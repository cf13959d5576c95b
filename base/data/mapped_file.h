// ZVT::MappedFileUnix keeps a file on disk as a shared, writable mapping,
// so that a blob can be rewritten in place cheaply and stays in the file
// even when the process ends abruptly.
//
// The file is created (or truncated) at a given size with its space
// reserved up front; every write replaces the content from offset 0. The
// user resizes it to exact sizes; a resize keeps the file and its content
// and only changes the length, so a failed resize leaves the object mapped
// as it was. Failures are logged on FLog::Error and reported as
// "mappedFileErrors" points; nothing throws. One owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZVT {

class MappedFileUnix {
 public:
  MappedFileUnix() = default;
  ~MappedFileUnix();
  MappedFileUnix(const MappedFileUnix&) = delete;
  MappedFileUnix& operator=(const MappedFileUnix&) = delete;

  static bool isSupported() { return true; }

  // Creates or truncates the file (0600), reserves and sets `size` bytes and
  // maps them. A symbolic link at `path` is refused, never written through. On failure the object
  // is untouched and the file stays in whatever state it reached. Only on an unmapped object.
  bool open(const std::string& path, uint64_t size);
  // Changes the file's and the mapping's size to `newSize`, keeping the
  // content (cut at `newSize`); bytes beyond the old size read zero. On
  // failure the old mapping, size and content remain.
  bool resize(uint64_t newSize);
  // Copies `length` bytes to the start of the mapping; bytes the previous,
  // longer write left behind become zero. A write longer than the mapping,
  // or on an unmapped object, changes nothing.
  void write(const void* data, uint64_t length);
  // msync of the whole mapping (MS_SYNC).
  bool flush();
  // The mapping, or kUnmapped.
  void* data() const { return address_; }
  // Unmaps (when mapped) and forgets sizes and path.
  void unmap();

  uint64_t mappedSize() const { return mappedSize_; }
  uint64_t usedSize() const { return usedSize_; }
  const std::string& path() const { return path_; }

  // The mapping-failure value: no mapping.
  static inline void* const kUnmapped = reinterpret_cast<void*>(~uintptr_t{0});

 private:
  std::string path_;
  uint64_t mappedSize_ = 0;
  uint64_t usedSize_ = 0;
  void* address_ = kUnmapped;
};

}  // namespace ZVT
