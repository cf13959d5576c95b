/*
 * Hands out small blocks from three sources in turn: blocks given back earlier, then the part of
 * the array not used yet, then the general allocator. Giving back goes by address, so a block
 * returns to where it came from whatever its size was. The free functions at the end wrap one
 * shared pool and switch the memory category around each call.
 */
#include "net/cache/wslay_pool.h"

#include "base/runtime/memory.h"

ZVT_FINT(HttpWslayPoolSize, 12)

namespace ZVT {
namespace {

const uint32_t g_wslayCategory = Memory::registerCategory("http/wslay", 0);

}  // namespace

uint32_t wslayMemoryCategory() { return g_wslayCategory; }

WslayPool::WslayPool(uint32_t count) {
  if (count == 0) return;
  storage_ = static_cast<char*>(Memory::allocateAligned(size_t{count} * kBlockSize, 8));
  if (storage_ != nullptr) count_ = count;
}

WslayPool::~WslayPool() { Memory::deallocateAligned(storage_); }

bool WslayPool::owns(const void* block) const {
  const char* p = static_cast<const char*>(block);
  return storage_ != nullptr && p >= storage_ && p < storage_ + size_t{count_} * kBlockSize;
}

void* WslayPool::allocate(size_t size) {
  if (size <= kBlockSize && count_ != 0) {
    uint64_t head = freeHead_.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(head) != kNone) {
      const uint32_t index = static_cast<uint32_t>(head);
      // Another thread may take this block first and write into it: the
      // read is atomic, and the tag makes a head read so fail the swap.
      const uint64_t next = nextOf(index).load(std::memory_order_relaxed);
      // Keeps the tag and replaces only the index. The tag moves on release alone, which is enough
      // to make a swap with an outdated head fail.
      const uint64_t replacement = (head & 0xFFFFFFFF00000000ull) | (next & 0xFFFFFFFFull);
      if (freeHead_.compare_exchange_weak(head, replacement, std::memory_order_acquire,
                                          std::memory_order_acquire))
        return blockAt(index);
    }
    uint32_t unused = nextUnused_.load(std::memory_order_relaxed);
    // A compare-and-swap instead of a plain add keeps the counter from passing count_, however
    // many threads find the array used up.
    while (unused < count_) {
      if (nextUnused_.compare_exchange_weak(unused, unused + 1, std::memory_order_relaxed))
        return blockAt(unused);
    }
  }
  return Memory::allocate(size);
}

void WslayPool::release(void* block) {
  if (block == nullptr) return;
  if (!owns(block)) {
    Memory::deallocate(block);
    return;
  }
  const uint32_t index = static_cast<uint32_t>((static_cast<char*>(block) - storage_) /
                                               static_cast<ptrdiff_t>(kBlockSize));
  uint64_t head = freeHead_.load(std::memory_order_relaxed);
  while (true) {
    nextOf(index).store(head & 0xFFFFFFFFull, std::memory_order_relaxed);
    // Releasing block 2 while the head is tag 4, index 7 stores 7 in block 2 and makes the head
    // tag 5, index 2.
    const uint64_t tag = (head >> 32) + 1;
    const uint64_t replacement = (tag << 32) | index;
    if (freeHead_.compare_exchange_weak(head, replacement, std::memory_order_release,
                                        std::memory_order_relaxed))
      return;
  }
}

WslayPool& wslayPool() {
  // Never destroyed: blocks may be given back while the process ends.
  static WslayPool* const pool = [] {
    const Memory::CategoryScope category(g_wslayCategory);
    const int32_t size = FInt::HttpWslayPoolSize.get();
    // A flag of zero or less gives a pool without blocks, and everything then goes to the general
    // allocator.
    return new WslayPool(size > 0 ? static_cast<uint32_t>(size) : 0);
  }();
  return *pool;
}

void* wslayMalloc(size_t size) {
  const Memory::CategoryScope category(g_wslayCategory);
  return wslayPool().allocate(size);
}

void wslayFree(void* block) {
  const Memory::CategoryScope category(g_wslayCategory);
  wslayPool().release(block);
}

}  // namespace ZVT
