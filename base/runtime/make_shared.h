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
#include "base/runtime/allocator.h"
#include "base/runtime/arena.h"

namespace TVQ {

// The standard allocator over an arena (base/runtime/allocator.h), under
// the name its first callers gave it.
template <typename T>
using DefaultArenaAllocator = Detail::Allocator<T>;

// One block for the object and its counts: the default arena when the
// flags are loaded, else the global heap. The block goes back where it came
// from when the last weak reference is gone.
template <typename T, typename... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
  if (Flag::areFlagsLoaded())
    return std::allocate_shared<T>(Detail::Allocator<T>(), std::forward<Args>(args)...);
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace TVQ
