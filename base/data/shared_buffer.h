// ZVT::ReadOnlySharedBuffer: an immutable run of bytes reached through
// shared, reference-counted handles, so that file contents, bodies and
// cache entries pass between components and threads without copies.
//
// A handle (std::shared_ptr) may be absent (null), which is distinct from
// an empty buffer (size 0). Behind the one interface sit bytes owned in a
// string, adopted memory with its release function, a read-only file
// mapping, a slice of another buffer, and one process-wide empty buffer
// that every zero-length result of fromMemory, fromMmap and slice shares.
//
// data() and size() never change during a buffer's life, so any number of
// threads may read a buffer and copy or drop handles at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime/unique_function.h"

namespace ZVT {

class ReadOnlySharedBuffer {
 public:
  using Ptr = std::shared_ptr<ReadOnlySharedBuffer>;
  using ReleaseFunction = void (*)(void* pointer, unsigned long length);
  using ReleaseCallable = ZVT::unique_function<void(void*, unsigned long), 24, 8, true>;

  // Where the bytes live.
  enum class Residency : uint8_t {
    Resident = 0,  // ordinary memory
    Mapped = 1,    // a file mapping; pages may still have to come from disk
    Unknown = 255,
  };

  ReadOnlySharedBuffer() = default;
  ReadOnlySharedBuffer(const ReadOnlySharedBuffer&) = delete;
  ReadOnlySharedBuffer& operator=(const ReadOnlySharedBuffer&) = delete;
  virtual ~ReadOnlySharedBuffer() = default;

  virtual uint64_t size() const = 0;
  // Valid also for a size of 0.
  virtual const uint8_t* data() const = 0;
  virtual Residency residency() const { return Residency::Unknown; }

  // The read-ahead hint: for mapped bytes madvise(MADV_WILLNEED) over this
  // buffer's range, returning 0 or -1; otherwise the residency value itself
  // (0 resident, 255 unknown) without a system call.
  int32_t prefetch() const;

  // --- Makers ---------------------------------------------------------------
  // None logs or throws, except the allocator's std::bad_alloc.

  // Owns the string (the caller's is left empty). Never absent; an empty
  // string gives a new buffer of size 0.
  static Ptr fromString(std::string&& bytes);
  // A copy of `length` bytes; a null pointer gives a new buffer of size 0.
  static Ptr fromBytes(const void* pointer, size_t length);
  // The bytes from the stream's position to its end. Absent when the stream
  // cannot tell its position or seek (a pipe), or delivers fewer bytes than
  // it measured; the stream's state then tells what went wrong.
  static Ptr fromStream(std::istream& stream);
  // Adopts memory when the pointer and the length are both non-zero.
  // Otherwise `release` (when set) is called at once with (pointer,
  // length), and the result is absent for a null pointer and the shared
  // empty buffer for a zero length.
  static Ptr fromMemory(void* pointer, size_t length, ReleaseFunction release);
  // The same with a callable, moved in only when the memory is adopted;
  // otherwise it is invoked (when it holds a target) and stays with the
  // caller.
  static Ptr fromMemory(void* pointer, size_t length, ReleaseCallable& release);
  // Adopts the read-only mapping of offset + length bytes at `base` and
  // exposes its last `length` bytes. A null base is absent (nothing is
  // unmapped); length 0 unmaps at once and gives the shared empty buffer.
  static Ptr fromMmap(void* base, uint64_t offset, uint64_t length);
  // `length` bytes of the parent from `offset`, clamped to its end, sharing
  // the parent. An absent parent is absent; an offset at or past the end
  // gives the shared empty buffer and leaves `parent` untouched.
  static Ptr slice(Ptr&& parent, uint64_t offset, uint64_t length);

  // The one empty buffer, made before main.
  static Ptr emptyBuffer();

  // The bytes as a view; empty for an absent handle.
  static std::string_view toStringView(const Ptr& buffer);
  static std::string_view toStringView(const ReadOnlySharedBuffer* buffer);

  // Release functions for fromMemory: blocks of ZVT::Memory::allocate, and
  // of ZVT::Memory::allocateAligned. The length is ignored.
  static void releaseAllocated(void* pointer, unsigned long length);
  static void releaseAlignedAllocated(void* pointer, unsigned long length);
};

// --- Implementations ----------------------------------------------------------

class EmptyImpl final : public ReadOnlySharedBuffer {
 public:
  uint64_t size() const override { return 0; }
  const uint8_t* data() const override;
  Residency residency() const override { return Residency::Resident; }
};

class StringSharedBufferImpl final : public ReadOnlySharedBuffer {
 public:
  explicit StringSharedBufferImpl(std::string&& bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  const uint8_t* data() const override { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
  Residency residency() const override { return Residency::Resident; }

 private:
  std::string bytes_;
};

// Adopted memory with its release.
template <typename Release>
class ReadOnlySharedBufferImpl;

template <>
class ReadOnlySharedBufferImpl<ReadOnlySharedBuffer::ReleaseFunction> final
    : public ReadOnlySharedBuffer {
 public:
  ReadOnlySharedBufferImpl(void* pointer, uint64_t length, ReleaseFunction release)
      : pointer_(pointer), length_(length), release_(release) {}
  ~ReadOnlySharedBufferImpl() override;
  uint64_t size() const override { return length_; }
  const uint8_t* data() const override { return static_cast<const uint8_t*>(pointer_); }

 private:
  void* pointer_;
  uint64_t length_;
  ReleaseFunction release_;
};

template <>
class ReadOnlySharedBufferImpl<ReadOnlySharedBuffer::ReleaseCallable> final
    : public ReadOnlySharedBuffer {
 public:
  ReadOnlySharedBufferImpl(void* pointer, uint64_t length, ReleaseCallable&& release)
      : pointer_(pointer), length_(length), release_(std::move(release)) {}
  ~ReadOnlySharedBufferImpl() override;
  uint64_t size() const override { return length_; }
  const uint8_t* data() const override { return static_cast<const uint8_t*>(pointer_); }

 private:
  void* pointer_;
  uint64_t length_;
  ReleaseCallable release_;
};

class FromMmapImpl final : public ReadOnlySharedBuffer {
 public:
  FromMmapImpl(void* base, uint64_t offset, uint64_t length)
      : base_(base), offset_(offset), length_(length) {}
  ~FromMmapImpl() override;
  uint64_t size() const override { return length_; }
  const uint8_t* data() const override { return static_cast<const uint8_t*>(base_) + offset_; }
  Residency residency() const override { return Residency::Mapped; }

 private:
  void* base_;
  uint64_t offset_;
  uint64_t length_;
};

class SliceImpl final : public ReadOnlySharedBuffer {
 public:
  SliceImpl(Ptr&& parent, uint64_t offset, uint64_t length)
      : parent_(std::move(parent)), offset_(offset), length_(length) {}
  uint64_t size() const override { return length_; }
  const uint8_t* data() const override { return parent_->data() + offset_; }
  Residency residency() const override { return parent_->residency(); }

 private:
  Ptr parent_;
  uint64_t offset_;
  uint64_t length_;
};

// --- Mapping helpers ----------------------------------------------------------

// A read-only shared mapping (MAP_NORESERVE, file offset 0) of `length`
// bytes of the file; null for a null file, a bad descriptor or a failed
// mapping.
void* mapFileReadOnly(FILE* file, uint64_t length);
void* mapDescriptorReadOnly(int descriptor, uint64_t length);
// munmap's result (0 or -1).
int unmapMemory(void* base, uint64_t length);

}  // namespace ZVT
