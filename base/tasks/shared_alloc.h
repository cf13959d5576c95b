// Shared objects of the scheduler, the timers and the pools come from the
// default arena once the fast flags are loaded, and from the global heap
// before that.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/runtime/arena.h"

namespace ZVT {

template <typename T>
struct DefaultArenaAllocator {
  using value_type = T;
  TVQ::Arena* arena;

  DefaultArenaAllocator() : arena(TVQ::Arena::getDefaultArena()) {}
  template <typename U>
  DefaultArenaAllocator(const DefaultArenaAllocator<U>& other) : arena(other.arena) {}

  T* allocate(size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) { arena->deallocate(p, n * sizeof(T), alignof(T)); }

  template <typename U>
  bool operator==(const DefaultArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
};

// One block for object and counts: the default arena when the flags are
// loaded, else the global heap.
template <typename T, typename... Args>
std::shared_ptr<T> makeSharedObject(Args&&... args) {
  if (Flag::areFlagsLoaded())
    return std::allocate_shared<T>(DefaultArenaAllocator<T>(), std::forward<Args>(args)...);
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace ZVT
