// The block pool of the WebSocket framing layer: wslay's small allocations
// (its queue and message nodes, 40 bytes or less) taken from a fixed array
// of 40-byte blocks without a lock, the rest from the general allocator.
// Everything it allocates is charged to the memory category "http/wslay".
//
// Debian's wslay 1.1.1 has no allocator hook, so wslay itself allocates with
// malloc; wslayMalloc and wslayFree are what it would call.
//
// Threads: any; allocate and release are lock-free (a compare-and-swap on
// the next-unused index or on a tagged free-list head, whose tag, bumped by
// every release, keeps a stale head from being put back).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_FINT(HttpWslayPoolSize)

namespace ZVT {

// The memory category "http/wslay", registered at start-up.
uint32_t wslayMemoryCategory();

class WslayPool {
 public:
  static constexpr size_t kBlockSize = 40;

  // `count` blocks; none when their storage cannot be had (every request
  // then goes to the general allocator).
  explicit WslayPool(uint32_t count);
  ~WslayPool();
  WslayPool(const WslayPool&) = delete;
  WslayPool& operator=(const WslayPool&) = delete;

  // A block for `size` bytes: from the pool when the size is at most
  // kBlockSize and a block is free, else from the general allocator. Null
  // only when the general allocator has nothing either.
  void* allocate(size_t size);
  // Gives back what allocate returned (null does nothing).
  void release(void* block);
  // The block lies inside the pool's storage.
  bool owns(const void* block) const;
  uint32_t capacity() const { return count_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  char* blockAt(uint32_t index) const { return storage_ + size_t{index} * kBlockSize; }
  // The index of the next free block, kept in a free block's first bytes.
  std::atomic_ref<uint64_t> nextOf(uint32_t index) const {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(blockAt(index)));
  }

  char* storage_ = nullptr;
  uint32_t count_ = 0;
  std::atomic<uint32_t> nextUnused_{0};
  // Low 32 bits: the first free block (kNone: none); high 32 bits: a tag.
  std::atomic<uint64_t> freeHead_{kNone};
};

// The process's pool, made on the first call with HttpWslayPoolSize blocks
// (read once) and never freed.
WslayPool& wslayPool();

// wslay's allocator: the process's pool, in the category "http/wslay" (the
// caller's category restored on return).
void* wslayMalloc(size_t size);
void wslayFree(void* block);

}  // namespace ZVT
