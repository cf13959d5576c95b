// ZVT::AppendOnlyBuffer: a byte sink that only grows. Bytes are appended,
// and at the end the content is taken out as a shared read-only buffer or,
// from a file-backed sink, as the path of its file.
//
// Back ends: a fixed-capacity heap block (Heap), a heap block that doubles
// up to 2 GiB (GrowableHeap) and a temporary file "aob-<n>" in a cache
// folder of the runtime core (File; created 0600, never over an existing
// file or through a link). The factory picks one, by request or by the
// expected size (Auto), and falls back from a file that cannot be made to
// the growing block.
//
// Failures come back as results (false, 0, absent, an empty path, null from
// the factory) with one line on DFLog::AppendOnlyBuffer. One owner, no lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/data/file_system.h"
#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFINT(AppendOnlyBufferSizeThresholdKiB)
ZVT_DECLARE_DFLOG(AppendOnlyBuffer)

namespace ZVT {

class AppendOnlyBuffer {
 public:
  enum class Backend : uint32_t {
    Auto = 0,
    File = 1,
    Heap = 2,
    GrowableHeap = 3,
  };

  // A new valid buffer, or null. Auto and Heap need a non-zero expected
  // size; Auto uses a file above AppendOnlyBufferSizeThresholdKiB KiB. The
  // file lies in the cache folder `subFolder` ("aob" when null or empty).
  static std::unique_ptr<AppendOnlyBuffer> create(Backend backend, uint64_t expectedSize,
                                                  const char* subFolder = nullptr);

  AppendOnlyBuffer() = default;
  AppendOnlyBuffer(const AppendOnlyBuffer&) = delete;
  AppendOnlyBuffer& operator=(const AppendOnlyBuffer&) = delete;
  virtual ~AppendOnlyBuffer() = default;

  // True when all bytes were taken; a null pointer or a length of 0 is false.
  virtual bool append(const void* pointer, size_t length) = 0;
  virtual uint64_t size() const = 0;
  virtual Backend backend() const = 0;
  // The content so far; the buffer stays usable.
  virtual ReadOnlySharedBuffer::Ptr getReadOnlySharedBuffer() = 0;
  // The content, taken out of the buffer.
  virtual ReadOnlySharedBuffer::Ptr extractReadOnlySharedBuffer() = 0;
  // The file holding the content, now the caller's; empty for heap back ends.
  virtual FileSystem::Path extractFilePath() = 0;
  // Whether the back end's storage exists.
  virtual bool isValid() const = 0;

  // A zero-terminated text without its terminator; null is false.
  bool append(const char* text);
  bool append(std::string_view bytes) { return append(bytes.data(), bytes.size()); }

  static constexpr const char* kFilePrefix = "aob-";
  static constexpr const char* kDefaultSubFolder = "aob";
};

// A fixed block of `capacity` bytes.
class HeapAppendOnlyBuffer final : public AppendOnlyBuffer {
 public:
  explicit HeapAppendOnlyBuffer(uint64_t capacity);
  ~HeapAppendOnlyBuffer() override;

  using AppendOnlyBuffer::append;
  bool append(const void* pointer, size_t length) override;
  uint64_t size() const override { return size_; }
  Backend backend() const override { return Backend::Heap; }
  ReadOnlySharedBuffer::Ptr getReadOnlySharedBuffer() override;
  ReadOnlySharedBuffer::Ptr extractReadOnlySharedBuffer() override;
  FileSystem::Path extractFilePath() override { return {}; }
  bool isValid() const override { return data_ != nullptr; }

  uint64_t capacity() const { return capacity_; }

 private:
  uint64_t capacity_;
  uint64_t size_ = 0;
  uint8_t* data_ = nullptr;
};

// A block that doubles as needed, up to kMaxCapacity.
class GrowableHeapAppendOnlyBuffer final : public AppendOnlyBuffer {
 public:
  static constexpr uint64_t kDefaultCapacity = 512;
  static constexpr uint64_t kMaxCapacity = 2147483648ull;

  // A capacity of 0 means kDefaultCapacity.
  explicit GrowableHeapAppendOnlyBuffer(uint64_t capacity);
  ~GrowableHeapAppendOnlyBuffer() override;

  using AppendOnlyBuffer::append;
  bool append(const void* pointer, size_t length) override;
  uint64_t size() const override { return size_; }
  Backend backend() const override { return Backend::GrowableHeap; }
  ReadOnlySharedBuffer::Ptr getReadOnlySharedBuffer() override;
  ReadOnlySharedBuffer::Ptr extractReadOnlySharedBuffer() override;
  FileSystem::Path extractFilePath() override { return {}; }
  bool isValid() const override { return data_ != nullptr; }

  uint64_t capacity() const { return capacity_; }

  // The capacity that growing from `capacity` to hold `needed` bytes picks:
  // doubling from `capacity` (512 for 0); past 1 GiB straight to the
  // maximum. Unchanged when it already holds `needed`.
  static uint64_t grownCapacity(uint64_t capacity, uint64_t needed);

 private:
  bool grow(uint64_t needed);

  uint64_t capacity_;
  uint64_t size_ = 0;
  uint8_t* data_ = nullptr;
};

// A new temporary file at `path`.
class FileAppendOnlyBuffer final : public AppendOnlyBuffer {
 public:
  explicit FileAppendOnlyBuffer(std::string&& path);
  ~FileAppendOnlyBuffer() override;

  using AppendOnlyBuffer::append;
  bool append(const void* pointer, size_t length) override;
  uint64_t size() const override;
  Backend backend() const override { return Backend::File; }
  ReadOnlySharedBuffer::Ptr getReadOnlySharedBuffer() override;
  ReadOnlySharedBuffer::Ptr extractReadOnlySharedBuffer() override;
  FileSystem::Path extractFilePath() override;
  bool isValid() const override { return file_ != nullptr; }

  const std::string& path() const { return path_; }

 private:
  bool close();
  void removeFile();

  FILE* file_ = nullptr;
  std::string path_;
};

}  // namespace ZVT
