/*
 * Serves memory requests through one call, resize, which allocates when the old size is 0, frees
 * when the new size is 0 and otherwise moves a block. The bump arena takes space by moving a
 * shared cursor and turns to its parent when a request does not fit. The telemetry arena passes
 * the call on first and then updates its counters from the status that comes back.
 */
#include "base/tasks/atomic_bump_arena.h"

#include <algorithm>

namespace TVQ {

AtomicBumpArena::AtomicBumpArena(Arena* parent, void* begin, size_t size)
    : parent_(parent),
      cursor_(reinterpret_cast<uintptr_t>(begin)),
      begin_(reinterpret_cast<uintptr_t>(begin)),
      end_(reinterpret_cast<uintptr_t>(begin) + size) {}

uint32_t AtomicBumpArena::resize(void** slot, Layout oldLayout, Layout newLayout,
                                 Relocator relocator) {
  void* block = nullptr;
  uint32_t error = kArenaOk;
  if (newLayout.size != 0) {
    const uint64_t alignment = newLayout.alignment == 0 ? 1 : newLayout.alignment;
    uintptr_t c = cursor_.load(std::memory_order_relaxed);
    for (;;) {
      // The mask needs a power-of-two alignment. With c = 0x1004 and alignment 16, rem is 4, pad
      // is 12 and the block starts at 0x1010.
      const uintptr_t rem = c & (alignment - 1);
      const uintptr_t pad = rem != 0 ? alignment - rem : 0;
      // Compared as remaining room so that a huge request cannot wrap.
      if (c > end_ || pad > end_ - c || newLayout.size > end_ - c - pad) break;
      // A failed exchange reloads c, so padding and room are worked out again for the new cursor.
      // Relaxed order is enough because the cursor only divides addresses and publishes no data.
      if (cursor_.compare_exchange_weak(c, c + pad + newLayout.size, std::memory_order_relaxed)) {
        block = reinterpret_cast<void*>(c + pad);
        break;
      }
    }
    if (block == nullptr) {
      void* fresh = nullptr;
      // The parent sees a plain allocation with an empty old layout, since the old block may lie
      // in the region and be unknown to it.
      error = parent_->resize(&fresh, Layout{}, newLayout, Detail::getMemmoveRelocator());
      block = fresh;
    }
  }
  void* old = *slot;
  if (old != nullptr && oldLayout.size != 0 && error == kArenaOk) {
    if (block != nullptr)
      relocator(block, old, static_cast<size_t>(std::min(oldLayout.size, newLayout.size)));
    // A block of the region has nothing to give back here; its bytes stay taken until reset().
    if (!contains(old)) {
      void* parentSlot = old;
      error = parent_->resize(&parentSlot, oldLayout, Layout{}, Detail::getMemmoveRelocator());
    }
  }
  *slot = block;
  return error;
}

uint32_t TelemetryArena::resize(void** slot, Layout oldLayout, Layout newLayout,
                                Relocator relocator) {
  const uint32_t error = inner_->resize(slot, oldLayout, newLayout, relocator);
  switch (error) {
    case kArenaOk:
      if (newLayout.size != 0) statistics_.allocations.fetch_add(1, std::memory_order_relaxed);
      if (oldLayout.size != 0) statistics_.frees.fetch_add(1, std::memory_order_relaxed);
      statistics_.bytesAllocated.fetch_add(newLayout.size, std::memory_order_relaxed);
      statistics_.bytesFreed.fetch_add(oldLayout.size, std::memory_order_relaxed);
      // Both sizes become signed before the subtraction, so shrinking from 300 to 100 adds -200.
      statistics_.netBytes.fetch_add(
          static_cast<int64_t>(newLayout.size) - static_cast<int64_t>(oldLayout.size),
          std::memory_order_relaxed);
      break;
    case kArenaOutOfMemory:
      statistics_.outOfMemoryFailures.fetch_add(1, std::memory_order_relaxed);
      break;
    case kPoolArenaWrongSize:
    case kAtomicPoolArenaWrongSize:
      statistics_.wrongSizeFailures.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      // Another arena's own failure: nothing was taken or given back.
      break;
  }
  return error;
}

// The counters are cleared one by one, not as a single step, so they agree with each other only if
// no resize runs meanwhile.
void TelemetryArena::clearStatistics() {
  statistics_.allocations.store(0, std::memory_order_relaxed);
  statistics_.frees.store(0, std::memory_order_relaxed);
  statistics_.bytesAllocated.store(0, std::memory_order_relaxed);
  statistics_.bytesFreed.store(0, std::memory_order_relaxed);
  statistics_.outOfMemoryFailures.store(0, std::memory_order_relaxed);
  statistics_.wrongSizeFailures.store(0, std::memory_order_relaxed);
  statistics_.netBytes.store(0, std::memory_order_relaxed);
}

}  // namespace TVQ
