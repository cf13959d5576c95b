// TVQ::Detail::Allocator: the standard-library allocator over a TVQ::Arena,
// the default arena unless told. Blocks are taken and given back through the
// arena's resize primitive with the memmove relocator, so that the arena's
// accounting sees every block; a refused block raises std::bad_alloc, as a
// standard allocator must, instead of the arena's panic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "base/runtime/arena.h"

namespace TVQ {
namespace Detail {

template <typename T>
struct Allocator {
  using value_type = T;
  ::TVQ::Arena* arena;

  Allocator() noexcept : arena(::TVQ::Arena::getDefaultArena()) {}
  explicit Allocator(::TVQ::Arena* from) noexcept : arena(from) {}
  template <typename U>
  Allocator(const Allocator<U>& other) noexcept : arena(other.arena) {}

  // Room for `n` objects. std::bad_alloc when the size does not fit or the
  // arena refuses.
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* block = nullptr;
    if (n == 0) return nullptr;
    const uint32_t error = arena->resize(&block, Layout{0, 0}, layoutOf(n), getMemmoveRelocator());
    if (error != kArenaOk || block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  // Gives back a block of `allocate(n)`. A release cannot fail in a way the
  // caller could act on, so its result is not looked at.
  void deallocate(T* p, size_t n) noexcept {
    if (p == nullptr || n == 0) return;
    void* block = p;
    (void)arena->resize(&block, layoutOf(n), Layout{0, 0}, getMemmoveRelocator());
  }

  template <typename U>
  bool operator==(const Allocator<U>& other) const noexcept {
    return arena == other.arena;
  }

 private:
  static Layout layoutOf(size_t n) { return Layout{n * sizeof(T), alignof(T)}; }
};

}  // namespace Detail
}  // namespace TVQ
