/*
 * Supplies the memory of heap scopes and ties it to the calling thread's scope chain. Creation
 * takes a record from the shared pool or, failing that, the general allocator, then constructs the
 * scope and enters it; destruction leaves the scope, ends its lifetime and returns the record to
 * wherever its address says it came from. The pool is driven by two atomic words, a count of fresh
 * entries and a free-list head, each changed by compare-exchange. A static object at the end
 * triggers the registrations.
 */
#include "profiler/scope_pool.h"

#include <new>

#include "base/runtime/memory.h"
#include "profiler/core/profiler_state.h"

namespace ZVT::Profiler {

// A heap scope fills one entry.
static_assert(sizeof(Scope) <= ScopeEntryPool::kEntryBytes && alignof(Scope) <= 8);

bool ScopeEntryPool::contains(const void* address) const {
  const auto* bytes = static_cast<const unsigned char*>(address);
  const unsigned char* first = &storage_[0][0];
  if (bytes < first || bytes >= first + sizeof(storage_)) return false;
  // Only the start of an entry counts: offset 120 is entry 1, while offset 128 leaves a remainder
  // of 8 and is refused.
  return static_cast<size_t>(bytes - first) % kEntryBytes == 0;
}

uint32_t ScopeEntryPool::indexOf(const void* address) const {
  if (!contains(address)) return kNoEntry;
  const auto* bytes = static_cast<const unsigned char*>(address);
  return static_cast<uint32_t>(static_cast<size_t>(bytes - &storage_[0][0]) / kEntryBytes);
}

void* ScopeEntryPool::pop() {
  uint64_t head = head_.load(std::memory_order_seq_cst);
  for (;;) {
    const uint32_t index = static_cast<uint32_t>(head);
    if (index >= kEntries) return nullptr;
    // Stale when another thread popped this entry meanwhile; the exchange
    // below then fails, as the head moved on.
    uint32_t next = next_[index].load(std::memory_order_relaxed);
    if (next >= kEntries) next = kNoEntry;
    // Only the low half changes; the push counter stays. With head 0x0000000200000005 and next_[5]
    // equal to 7, the new head is 0x0000000200000007.
    const uint64_t popped = (head & 0xFFFFFFFF00000000ull) | next;
    if (head_.compare_exchange_weak(head, popped, std::memory_order_seq_cst)) return entry(index);
  }
}

void* ScopeEntryPool::take() {
  if (void* entry = pop()) return entry;
  uint32_t count = bump_.load(std::memory_order_seq_cst);
  while (count < kEntries) {
    // The thread that moves the count from n to n + 1 owns entry n. A failed exchange reloads
    // `count`, so the limit is tested again and the count never passes kEntries.
    if (bump_.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst))
      return entry(count);
  }
  return nullptr;
}

void ScopeEntryPool::give(void* returned) {
  const uint32_t index = indexOf(returned);
  if (index == kNoEntry) return;
  uint64_t head = head_.load(std::memory_order_seq_cst);
  for (;;) {
    const uint32_t first = static_cast<uint32_t>(head);
    // Written before the exchange that publishes the entry, and again on each retry, because a
    // failed exchange reloads `head` and the old link would be out of date.
    next_[index].store(first < kEntries ? first : kNoEntry, std::memory_order_relaxed);
    // Giving entry 3 to a new pool turns 0x00000000FFFFFFFF into 0x0000000100000003.
    const uint64_t pushed = (((head >> 32) + 1) << 32) | index;
    if (head_.compare_exchange_weak(head, pushed, std::memory_order_seq_cst)) return;
  }
}

ScopeEntryPool& scopeEntryPool() {
  // Constant-initialised: ready before any initialiser opens a scope.
  static constinit ScopeEntryPool pool;
  return pool;
}

uint32_t profilerMemoryCategory() {
  static const uint32_t index = Memory::registerCategory("profiler", 0);
  return index;
}

void* allocateScopeRecord(size_t size) {
  Memory::CategoryScope category(profilerMemoryCategory());
  if (size <= ScopeEntryPool::kEntryBytes) {
    if (void* entry = scopeEntryPool().take()) return entry;
  }
  return Memory::allocate(size);
}

void freeScopeRecord(void* record, size_t size, size_t alignment) {
  if (record == nullptr) return;
  Memory::CategoryScope category(profilerMemoryCategory());
  ScopeEntryPool& pool = scopeEntryPool();
  // Size alone can't tell the origin: a small record comes from the allocator when the pool is
  // used up, so the address decides.
  if (size <= ScopeEntryPool::kEntryBytes && alignment <= 8 && pool.contains(record)) {
    pool.give(record);
  } else if (alignment > 16) {
    Memory::deallocateAligned(record);
  } else {
    Memory::deallocate(record);
  }
}

const ProfilerUiTimers& profilerUiTimers() {
  static const ProfilerUiTimers timers = [] {
    constexpr const char* kGroup = "MicroProfiler";
    ProfilerUiTimers made;
    made.detailedView = MicroProfileGetToken(kGroup, "Detailed View", 0x8888000, Core::kCpu, 255);
    made.drawGraph = MicroProfileGetToken(kGroup, "Draw Graph", 0xff44ee00, Core::kCpu, 255);
    made.drawBarView = MicroProfileGetToken(kGroup, "DrawBarView", 0xdd77, Core::kCpu, 255);
    made.draw = MicroProfileGetToken(kGroup, "Draw", 0x737373, Core::kCpu, 255);
    return made;
  }();
  return timers;
}

Scope* createPoolScope(MicroProfileTimerToken token) {
  void* record = allocateScopeRecord(sizeof(Scope));
  if (record == nullptr) return Scope::noScope();
  Scope* scope = new (record) Scope;
  Scope::enter(scope, token, -1, 0, false);
  return scope;
}

void destroyPoolScope(MicroProfileTimerToken token, Scope* scope) {
  if (scope == nullptr) return;
  // Token 0 would read as "already left" and keep a freed record in the
  // thread's chain: it stands for the default timer, as at enter.
  scope->token = token != 0 ? token : detail::defaultToken();
  // Must come before the record is freed: once given back, another thread may take the entry and
  // overwrite it.
  Scope::leave(scope, -1, false);
  scope->~Scope();
  freeScopeRecord(scope, sizeof(Scope), alignof(Scope));
}

namespace {

// The start-up registrations: the category and the on-screen profiler's
// timers exist before the first frame.
struct StartupRegistrations {
  StartupRegistrations() {
    profilerMemoryCategory();
    profilerUiTimers();
  }
};
// Both calls go through function-local statics, so an initialiser that needed them earlier causes
// no second registration.
StartupRegistrations gStartupRegistrations;

}  // namespace

}  // namespace ZVT::Profiler
