// The records of heap scopes (Scope::create): a fixed pool of 256 entries
// of 120 bytes that every thread shares without a lock, and the general
// allocator beyond it; both in the memory category "profiler". Also the
// registrations the profiler interface makes at start-up: the timers the
// on-screen profiler times its own drawing with, and that category.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/tasks/profiler.h"

namespace ZVT::Profiler {

// A lock-free pool of fixed entries. Entries are handed out from fresh
// storage until it is used up, and from then on only from the free list of
// returned ones. The free list's head word carries a push counter above the
// index of its first entry, so a head that was popped and pushed again in
// between never compares equal to the old one (no ABA). The list's links
// are kept beside the entries, not in them: a popping thread may read the
// link of an entry that another thread has just won and is filling, and
// that read must not touch the new owner's bytes.
class ScopeEntryPool {
 public:
  static constexpr uint32_t kEntries = 256;
  static constexpr size_t kEntryBytes = 120;
  // The index of an empty free list (any index of 256 and more reads so).
  static constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

  // An empty pool (nothing handed out, empty free list). Zero-filled
  // storage besides the head word, so that a static pool is ready before
  // any initialiser runs.
  constexpr ScopeEntryPool() = default;
  ScopeEntryPool(const ScopeEntryPool&) = delete;
  ScopeEntryPool& operator=(const ScopeEntryPool&) = delete;

  // An entry of kEntryBytes bytes, aligned to 8; null when all are in use.
  void* take();
  // Returns an entry `take` handed out (contains(entry) must hold).
  void give(void* entry);
  // Whether `address` is an entry of this pool.
  bool contains(const void* address) const;

  // For tests: entries handed out from fresh storage, and the head word.
  uint32_t bumpCount() const { return bump_.load(std::memory_order_seq_cst); }
  uint64_t headWord() const { return head_.load(std::memory_order_seq_cst); }

 private:
  void* pop();
  uint32_t indexOf(const void* address) const;
  unsigned char* entry(uint32_t index) { return &storage_[0][0] + size_t{index} * kEntryBytes; }

  std::atomic<uint32_t> bump_{0};
  std::atomic<uint64_t> head_{kNoEntry};
  // Per entry while it is free: the index of the next free entry (kNoEntry
  // at the end of the list).
  std::atomic<uint32_t> next_[kEntries] = {};
  alignas(16) unsigned char storage_[kEntries][kEntryBytes] = {};
};

// The process-wide pool of heap scopes.
ScopeEntryPool& scopeEntryPool();

// A record of `size` bytes for the scope interface: from the pool when it
// fits one entry and one is free, else from ZVT::Memory::allocate; in the
// category "profiler". Null only when the general allocator fails.
void* allocateScopeRecord(size_t size);
// Frees a record of allocateScopeRecord (or of the general allocator):
// back to the pool when it is a pool entry of at most 120 bytes aligned to
// at most 8, else to ZVT::Memory::deallocate (deallocateAligned above an
// alignment of 16); in the category "profiler".
void freeScopeRecord(void* record, size_t size, size_t alignment);

// The memory category "profiler" (registered at start-up).
uint32_t profilerMemoryCategory();

// The on-screen profiler's own timers, in group "MicroProfiler".
struct ProfilerUiTimers {
  MicroProfileTimerToken detailedView = 0;  // "Detailed View"
  MicroProfileTimerToken drawGraph = 0;     // "Draw Graph"
  MicroProfileTimerToken drawBarView = 0;   // "DrawBarView"
  MicroProfileTimerToken draw = 0;          // "Draw"
};
const ProfilerUiTimers& profilerUiTimers();

// Scope::create and Scope::destroy past their inline tests (the entry
// points the profiler installs).
Scope* createPoolScope(MicroProfileTimerToken token);
void destroyPoolScope(MicroProfileTimerToken token, Scope* scope);

}  // namespace ZVT::Profiler
