// Shared objects whose owners and weak references may live on any thread:
// the object and its counts sit in one block, taken from the default arena
// once the fast flags are loaded (so that the arena's accounting sees it)
// and from the global heap before that, when the arena's settings are not
// known yet.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/runtime/arena.h"

namespace TVQ {

// A standard allocator over an arena, the default one unless told.
template <typename T>
struct DefaultArenaAllocator {
  using value_type = T;
  Arena* arena;

  DefaultArenaAllocator() : arena(Arena::getDefaultArena()) {}
  explicit DefaultArenaAllocator(Arena* from) : arena(from) {}
  template <typename U>
  DefaultArenaAllocator(const DefaultArenaAllocator<U>& other) : arena(other.arena) {}

  T* allocate(size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) { arena->deallocate(p, n * sizeof(T), alignof(T)); }

  template <typename U>
  bool operator==(const DefaultArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
};

// One block for the object and its counts: the default arena when the
// flags are loaded, else the global heap. The block goes back where it came
// from when the last weak reference is gone.
template <typename T, typename... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
  if (Flag::areFlagsLoaded())
    return std::allocate_shared<T>(DefaultArenaAllocator<T>(), std::forward<Args>(args)...);
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace TVQ
