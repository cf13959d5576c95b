// Shared objects of the scheduler, the timers and the pools come from the
// default arena once the fast flags are loaded, and from the global heap
// before that.
#pragma once

#include <memory>
#include <utility>

#include "base/runtime/make_shared.h"

namespace ZVT {

template <typename T>
using DefaultArenaAllocator = TVQ::DefaultArenaAllocator<T>;

// The scheduler's name for TVQ::makeShared.
template <typename T, typename... Args>
std::shared_ptr<T> makeSharedObject(Args&&... args) {
  return TVQ::makeShared<T>(std::forward<Args>(args)...);
}

}  // namespace ZVT
