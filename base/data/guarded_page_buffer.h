// ZVT::GuardedPageBuffer: a reference-counted byte buffer in its own
// anonymous mapping, fenced by inaccessible guard pages, so that a stray
// access just before or just past the data faults at once.
//
// Layout in pages of the system page size P, n = ceil(size / P):
//   page 0 guard | page 1 header (size, reference count) | page 2 guard |
//   pages 3 .. 3 + n - 1 data (from the page boundary) | page 3 + n guard
// The tail of the last data page past the size is readable and writable.
//
// Handles copy (one more reference) and move like shared pointers; the
// count is atomic, so handles may be copied and dropped on any threads. The
// data itself is not synchronised.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ZVT {

class GuardedPageBuffer {
 public:
  // A mapping for `size` bytes with one reference. The alignment must be a
  // power of two no larger than a page (the data starts on a page). Throws
  // std::bad_alloc for a bad alignment, a size whose pages overflow, or a
  // failed mapping.
  static GuardedPageBuffer create(size_t size, size_t alignment);
  // The whole file at `path`, read straight into a new buffer. Throws
  // std::runtime_error when the file cannot be opened, sized or read in
  // full (a file that shrinks meanwhile included); nothing stays mapped.
  static GuardedPageBuffer load(const std::string& path);
  // As load, with an empty handle instead of a runtime error;
  // std::bad_alloc still propagates.
  static GuardedPageBuffer tryLoad(const std::string& path);

  GuardedPageBuffer() = default;
  GuardedPageBuffer(const GuardedPageBuffer& other) noexcept;
  GuardedPageBuffer& operator=(const GuardedPageBuffer& other) noexcept;
  GuardedPageBuffer(GuardedPageBuffer&& other) noexcept : base_(other.base_) {
    other.base_ = nullptr;
  }
  GuardedPageBuffer& operator=(GuardedPageBuffer&& other) noexcept;
  ~GuardedPageBuffer() { reset(); }

  // Drops the reference; the handle is empty afterwards.
  void reset() noexcept;
  void swap(GuardedPageBuffer& other) noexcept {
    uint8_t* base = base_;
    base_ = other.base_;
    other.base_ = base;
  }

  explicit operator bool() const noexcept { return base_ != nullptr; }

  // Only on a non-empty handle.
  uint8_t* data() const noexcept;
  size_t size() const noexcept;

  friend bool operator==(const GuardedPageBuffer& a, const GuardedPageBuffer& b) noexcept {
    return a.base_ == b.base_;
  }
  friend auto operator<=>(const GuardedPageBuffer& a, const GuardedPageBuffer& b) noexcept {
    return a.base_ <=> b.base_;
  }
  friend bool operator==(const GuardedPageBuffer& a, std::nullptr_t) noexcept {
    return a.base_ == nullptr;
  }

  // The base of the mapping (page 0), for diagnostics and tests.
  const void* mappingBase() const noexcept { return base_; }

 private:
  explicit GuardedPageBuffer(uint8_t* base) noexcept : base_(base) {}
  void addReference() const noexcept;

  uint8_t* base_ = nullptr;
};

namespace Memory {
// The memory system's in-launch byte, read by the heap-walk report.
void setInLaunch(bool inLaunch);
bool isInLaunch();
}  // namespace Memory

}  // namespace ZVT
