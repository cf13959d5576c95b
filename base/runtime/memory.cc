/*
 * Serves the program's global new and delete and the explicit allocation calls from a
 * category-aware mimalloc, and keeps figures per memory category. An allocation takes a short
 * direct path when allocator and thread are ready, else a full one; both record the usable size in
 * the statistics, count the block for its category and feed an optional volume callback. Counts
 * are spread over per-thread counters and shared shards, which readers add up under one lock. Byte
 * totals and peaks are separate tables, changed through the detail functions and the peak resets.
 */
#include "base/runtime/memory.h"

#include "base/flags/flags_loaded.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/flags/crash.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/allocation_stats.h"
#include "base/runtime/heap.h"
#include "platform/mimalloc_category.h"
#include "platform/os_thread.h"

// While this is off, an index out of range only makes a call return its fallback, such as 0 or
// null. While it is on, the same index crashes the process, once the flags are loaded.
ZVT_DFFLAG(MemoryCrashOnCategoryOverflow, false)
ZVT_DFFLAG(DisableMemoryHeapWalkForTelemetry, false)

namespace ZVT::Memory {
namespace {

namespace mi = ZVT::platform;

// --- Category table ------------------------------------------------------------

constinit std::atomic<uint32_t> g_categoryCount{0};
// These tables are constinit because operator new can run from static constructors of other files,
// before this file's own would have run. Index 0 is not handed out by registration and reads as
// "default".
constinit CategoryInfo g_categories[kMaxCategories] = {};
constinit std::atomic<uint64_t> g_totals[kMaxCategories][kMemoryTypeCount] = {};
constinit std::atomic<uint64_t> g_peaks[kMaxCategories][kMemoryTypeCount] = {};

// The alignment keeps two shards off one cache line, so threads on different shards do not slow
// each other down.
struct alignas(64) Shard {
  std::atomic<uint32_t> counts[kMaxCategories][kMemoryTypeCount];
};
constinit Shard g_shards[kAllocationShards] = {};

// Shard + 1 of the calling thread (0 = not chosen yet).
constinit thread_local uint32_t t_shardPlusOne = 0;
constinit std::atomic<uint32_t> g_nextShard{0};

// Heap allocation counts of a live thread. The allocation path counts into
// the calling thread's own counters (a plain load and store, no atomic
// read-modify-write, which the allocation path would otherwise pay on every
// call); a reader sums the shards and the counters of every live thread; a
// thread's counts move into its shard when it ends. A reset sets the shards
// to 0 and each live thread's base to its current count, so that counting
// never has to write another thread's counters.
struct ThreadAllocationCounts {
  // Atomic although one thread writes it, because readers on other threads load it while the owner
  // goes on counting.
  std::atomic<uint32_t> counts[kMaxCategories];  // written only by the owning thread
  uint32_t base[kMaxCategories];                 // under g_countsLock
  ThreadAllocationCounts* next;
  ThreadAllocationCounts* prev;
};
// Address 1 is no real block. Null and this mark both fail the one test "counts >
// kCountsUnavailable", so the fast path needs a single comparison for both cases.
ThreadAllocationCounts* const kCountsUnavailable =
    reinterpret_cast<ThreadAllocationCounts*>(uintptr_t{1});
// Null until the thread's first allocation; kCountsUnavailable once torn
// down (or when they could not be made): the thread then counts into its
// shard.
constinit thread_local ThreadAllocationCounts* t_counts = nullptr;
constinit std::mutex g_countsLock;
constinit ThreadAllocationCounts* g_countThreads = nullptr;
constinit std::once_flag g_countsKeyOnce;
constinit platform::ThreadKey g_countsKey = {};
constinit bool g_countsKeyMade = false;

// --- Allocation-volume callback -----------------------------------------------------

TVQ::function<void()> g_callback;
constinit uint64_t g_callbackThreshold = 0;
constinit std::atomic<uint64_t> g_accumulated{0};
// 1 while the callback is set and idle; 0 when there is none or while one thread is running it.
constinit std::atomic<uint8_t> g_armed{0};

// A total that reads 2^63 or more is a negative value after an over-large
// subtraction.
inline uint64_t readTotal(const std::atomic<uint64_t>& cell) {
  // Taking 150 from a total of 100 leaves 2^64 - 50, whose top bit is set, so it reads as 0. The
  // cell itself is not corrected, and later additions bring it back to the right value.
  const uint64_t value = cell.load(std::memory_order_relaxed);
  return value >> 63 ? 0 : value;
}

inline bool validIndex(uint32_t index) {
  if (index < kMaxCategories) return true;
  detail::invalidCategory();
  return false;
}

inline bool heapWalkDisabled() { return DFFlag::DisableMemoryHeapWalkForTelemetry.get(); }

inline void noteAllocatedFast(uint64_t bytes) {
  if (g_armed.load(std::memory_order_relaxed) == 1) detail::noteAllocated(bytes);
}

inline void noteFreedFast(uint64_t bytes) {
  if (g_armed.load(std::memory_order_relaxed) == 1) detail::noteFreed(bytes);
}

void countAllocationSlow(uint32_t category);

inline void countAllocation(uint32_t category) {
  ThreadAllocationCounts* counts = t_counts;
  if (__builtin_expect(counts > kCountsUnavailable, 1)) {
    std::atomic<uint32_t>& cell = counts->counts[category];
    cell.store(cell.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  countAllocationSlow(category);
}

// Steps after a successful allocation of `block`.
__attribute__((always_inline)) inline void finishAllocation(void* block, uint8_t kind) {
  // The usable size is recorded, not the requested one, because a release can ask the allocator
  // for the same number and so needs no record of the request.
  const size_t usable = mi::mi_malloc_usable_size(block);
  const AllocationEvent event(kind, usable);
  recordAllocationUntimed(event, usable);
  countAllocation(event.category);
  noteAllocatedFast(usable);
}

__attribute__((always_inline)) inline void releaseBlock(void* block, uint8_t kind) {
  if (block == nullptr) return;
  mi::mi_free_record record;
  size_t usable = 0;
  // When the preparation fails, nothing is counted and the second step is skipped, so count and
  // release stay together.
  if (!mi::mi_free_prepare(block, &record, &usable, 0)) return;
  noteFreedFast(usable);
  // Recorded before the release so that the release is the last call of
  // the path; nothing can observe the difference.
  const AllocationEvent event(kind, usable);
  recordFreeUntimed(event, usable);
  mi::mi_free_prepared(block, &record);
}

// Counts the old block of a reallocation as freed.
inline void releaseForReallocation(void* block, uint8_t kind) {
  if (block == nullptr) return;
  // Has to run before the reallocation, while the old block's size can still be asked for.
  const size_t usable = mi::mi_malloc_usable_size(block);
  AllocationEvent event(kind, usable);
  // The category comes from the block itself, since the thread's current one may have changed
  // after the block was made.
  event.category = mi::mi_resolve_category(block) & kCategoryMask;
  recordFreeUntimed(event, usable);
  noteFreedFast(usable);
}

[[noreturn]] void dieInvalidSize(size_t elementSize, size_t count) {
  // The message is built on the stack, as the heap may be unable to serve a request at this point.
  // One byte is held back for the terminator.
  char text[160];
  auto end = fmt::format_to_n(
      text, sizeof text - 1,
      "Failed to allocate memory because of invalid size request: {}, num: {}", elementSize, count);
  *end.out = '\0';
  ZVT::crash(ZVT::CrashType::FatalRuntimeError, text);
}

[[noreturn]] void dieOutOfMemory(size_t size) {
  char text[96];
  auto end = fmt::format_to_n(text, sizeof text - 1, "Failed to allocate memory of size: {}", size);
  *end.out = '\0';
  ZVT::crash(ZVT::CrashType::OutOfMemory, text);
}

// The byte count of a zeroed request, or 0 when refused.
inline size_t zeroedSize(size_t count, size_t elementSize) {
  // 0 can stand for a refusal because a zero count or element size is refused as well. 2^33
  // elements of 2^31 bytes make 2^64, which overflows and is refused too.
  size_t product = 0;
  if (count == 0 || elementSize == 0 || __builtin_mul_overflow(count, elementSize, &product))
    return 0;
  return product;
}

inline size_t zeroedSizeOrDie(size_t count, size_t elementSize) {
  size_t product = 0;
  if (count == 0 || elementSize == 0 || __builtin_mul_overflow(count, elementSize, &product) ||
      product == 0) {
    dieInvalidSize(elementSize, count);
  }
  // A product that fits but is too large is reported as one size with a count of 1; the failures
  // above are reported with both factors.
  if (product >= kFirstInvalidSize) dieInvalidSize(product, 1);
  return product;
}

// The global operators' paths. Every condition of the direct path is tested
// once up front; anything else (a thread's first allocation, a word with a
// sub-category or flag bit, an armed volume callback on release, the
// sanitizer build) goes to one out-of-line function that takes the whole
// path.
__attribute__((noinline)) void* allocateFull(size_t size) {
  // Sizes of 2^64 - 9 and more lie above the largest request the category
  // layer takes; it refuses them with null, so they need no test here.
  static_assert(mi::detail::kMaxRequest < kFirstInvalidSize);
  void* block = mi::mi_malloc(size);
  if (__builtin_expect(block == nullptr, 0)) return nullptr;
  finishAllocation(block, kAllocatorAllocate);
  return block;
}

__attribute__((noinline)) void* allocateFullOrThrow(size_t size) {
  void* block = allocateFull(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

__attribute__((noinline)) void releaseFull(void* block) { releaseBlock(block, kAllocatorAllocate); }

// The direct path's allocator call failed: nothing to retry.
[[noreturn]] __attribute__((noinline, cold)) void throwBadAlloc() { throw std::bad_alloc(); }

}  // namespace

namespace detail {
// kThrow decides how a failure shows: operator new passes true and gets std::bad_alloc, `allocate`
// passes false and gets null.
template <bool kThrow>
__attribute__((always_inline)) inline void* allocateInline(size_t size) {
  // All of this must hold before the block is taken, because the lines below use t_currentStats
  // and t_counts without another test. A thread's first allocation fails on t_counts and goes to
  // `allocateFull`, where `countAllocation` tries to make the counters; later ones can then go
  // direct.
  if (__builtin_expect(mi::mi_direct_ready() && detail::t_currentStats != nullptr &&
                           t_counts > kCountsUnavailable &&
                           mi::mi_direct_key(mi::mi_get_category() & mi::kCategoryKeyMask) &&
                           mi::mi_direct_size(size),
                       1)) {
    void* const block = mi::mi_malloc_direct(size);
    if (__builtin_expect(block != nullptr, 1)) {
      const size_t usable = mi::mi_malloc_usable_size(block);
      detail::t_currentStats->recordAllocation(usable, 0);
      std::atomic<uint32_t>& cell = t_counts->counts[mi::mi_get_category() & kCategoryMask];
      cell.store(cell.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      noteAllocatedFast(usable);
      return block;
    }
    if (kThrow) throwBadAlloc();
    return nullptr;
  }
  return kThrow ? allocateFullOrThrow(size) : allocateFull(size);
}

__attribute__((always_inline)) inline void deallocateInline(void* block) {
  mi::mi_free_record record;
  size_t usable = 0;
  if (__builtin_expect(mi::mi_direct_ready() && block != nullptr, 1)) {
    AllocationStats* const stats = detail::t_currentStats;
    // The record gives the key that the next test needs. If the direct release does not apply,
    // `releaseFull` prepares the block again from the start.
    mi::mi_free_prepare(block, &record, &usable, 0);
    // An armed callback rules this path out, because it does not call `noteFreedFast`.
    if (__builtin_expect(stats != nullptr && mi::mi_direct_key(record.key) &&
                             g_armed.load(std::memory_order_relaxed) != 1,
                         1)) {
      stats->recordFree(usable, 0);
      mi::mi_free_prepared_direct(block, &record);
      return;
    }
  }
  releaseFull(block);
}
}  // namespace detail

// --- Allocation ----------------------------------------------------------------------

void* allocate(size_t size) { return detail::allocateInline<false>(size); }

void* allocateNothrow(size_t size) { return allocate(size); }

void* allocateOrDie(size_t size) {
  // Tested ahead of the call, so that an impossible size is reported as an invalid request and not
  // as a lack of memory.
  if (size >= kFirstInvalidSize) dieInvalidSize(size, 1);
  void* block = allocate(size);
  if (block == nullptr) dieOutOfMemory(size);
  return block;
}

void* allocateAligned(size_t size, size_t alignment) {
  if (size >= kFirstInvalidSize) return nullptr;
  void* block = mi::mi_malloc_aligned(size, alignment);
  if (block == nullptr) return nullptr;
  finishAllocation(block, kAllocatorAllocateAligned);
  return block;
}

void* allocateAlignedNothrow(size_t size, size_t alignment) {
  return allocateAligned(size, alignment);
}

void* allocateOrDieAligned(size_t size, size_t alignment) {
  if (size >= kFirstInvalidSize) dieInvalidSize(size, 1);
  void* block = allocateAligned(size, alignment);
  if (block == nullptr) dieOutOfMemory(size);
  return block;
}

void* reallocate(void* block, size_t size) {
  // Refused before the old block is counted as freed, so that block stays valid and its figures
  // unchanged.
  if (size >= kFirstInvalidSize) return nullptr;
  releaseForReallocation(block, kAllocatorReallocate);
  void* fresh = mi::mi_realloc(block, size);
  if (fresh == nullptr) return nullptr;
  // The result counts as a new allocation even if the block kept its address; this balances the
  // release counted for the old one.
  finishAllocation(fresh, kAllocatorReallocate);
  return fresh;
}

void* reallocateOrDie(void* block, size_t size) {
  if (size >= kFirstInvalidSize) dieInvalidSize(size, 1);
  void* fresh = reallocate(block, size);
  if (fresh == nullptr) dieOutOfMemory(size);
  return fresh;
}

void* reallocateAligned(void* block, size_t size, size_t alignment) {
  if (size >= kFirstInvalidSize) return nullptr;
  releaseForReallocation(block, kAllocatorReallocateAligned);
  void* fresh = mi::mi_realloc_aligned(block, size, alignment);
  if (fresh == nullptr) return nullptr;
  finishAllocation(fresh, kAllocatorReallocateAligned);
  return fresh;
}

void* reallocateOrDieAligned(void* block, size_t size, size_t alignment) {
  if (size >= kFirstInvalidSize) dieInvalidSize(size, 1);
  void* fresh = reallocateAligned(block, size, alignment);
  if (fresh == nullptr) dieOutOfMemory(size);
  return fresh;
}

void* allocateZeroed(size_t count, size_t elementSize) {
  const size_t size = zeroedSize(count, elementSize);
  if (size == 0) return nullptr;
  void* block = allocate(size);
  // `allocate` does not promise cleared memory.
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void* allocateZeroedOrDie(size_t count, size_t elementSize) {
  const size_t size = zeroedSizeOrDie(count, elementSize);
  void* block = allocate(size);
  if (block == nullptr) dieOutOfMemory(size);
  std::memset(block, 0, size);
  return block;
}

void* allocateZeroedAligned(size_t count, size_t elementSize, size_t alignment) {
  const size_t size = zeroedSize(count, elementSize);
  if (size == 0) return nullptr;
  void* block = allocateAligned(size, alignment);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void* allocateZeroedOrDieAligned(size_t count, size_t elementSize, size_t alignment) {
  const size_t size = zeroedSizeOrDie(count, elementSize);
  void* block = allocateAligned(size, alignment);
  if (block == nullptr) dieOutOfMemory(size);
  std::memset(block, 0, size);
  return block;
}

void deallocate(void* block) { detail::deallocateInline(block); }

// Blocks from `allocateAligned` belong here: the kind passed is the one under which they were
// recorded.
void deallocateAligned(void* block) { releaseBlock(block, kAllocatorAllocateAligned); }

void* allocateWithAlignment(size_t size, size_t alignment) {
  // Up to 16 the plain operator is used, above that the aligned one: 16 goes to the first, 32 to
  // the second. The two record different kinds, so `deallocateWithAlignment` must use the same
  // limit and be given the same alignment.
  if (alignment <= 16) return ::operator new(size);
  return ::operator new(size, std::align_val_t(alignment));
}

void deallocateWithAlignment(void* block, size_t size, size_t alignment) {
  if (alignment <= 16) {
    ::operator delete(block, size);
  } else {
    ::operator delete(block, size, std::align_val_t(alignment));
  }
}

// --- Category word ---------------------------------------------------------------------

uint32_t getCurrentCategory() { return mi::mi_get_category() & kCategoryMask; }

uint32_t setCurrentCategory(uint32_t index) {
  if (!validIndex(index)) return 0;
  // Only the category bits change; sub-category and flag stay. The former category is returned so
  // that a caller can put it back.
  return mi::mi_exchange_category_masked(index, kCategoryMask) & kCategoryMask;
}

uint32_t getCurrentSubCategory() { return (mi::mi_get_category() & kSubCategoryMask) >> 10; }

uint32_t setCurrentSubCategory(uint32_t value) {
  // The sub-category lies from bit 10 up: the value 3 is stored as 0xC00, and the old value is
  // shifted back down on return.
  return (mi::mi_exchange_category_masked(value << 10, kSubCategoryMask) & kSubCategoryMask) >> 10;
}

uint32_t getCurrentCategoryFlag() { return (mi::mi_get_category() & kCategoryFlagMask) >> 15; }

uint32_t setCurrentCategoryFlag(uint32_t bit) {
  return (mi::mi_exchange_category_masked(bit << 15, kCategoryFlagMask) & kCategoryFlagMask) >> 15;
}

uint32_t getCurrentCategoryWord() { return mi::mi_get_category(); }

uint32_t exchangeCurrentCategoryWord(uint32_t word) { return mi::mi_exchange_category(word); }

// --- Registry ------------------------------------------------------------------------------

uint32_t registerCategory(const char* name, uint32_t flags) {
  // The count is also the highest index handed out. With 4 registered, this thread tries for 5; if
  // another takes 5 first, the exchange fails and leaves 5 in `expected`, and the next try is for
  // 6. A spurious failure leaves 4 there and tries 5 again.
  uint32_t next = g_categoryCount.load(std::memory_order_acquire) + 1;
  while (next < kMaxCategories) {
    uint32_t expected = next - 1;
    if (g_categoryCount.compare_exchange_weak(expected, next, std::memory_order_acq_rel)) {
      // Only the pointer is kept, so the name must stay valid for the rest of the process.
      g_categories[next].name = name;
      g_categories[next].flags = flags;
      return next;
    }
    next = expected + 1;
  }
  // The table is full. 0 is also the index of the default category, so a caller that uses it
  // regardless still has a valid index.
  return 0;
}

// One more than the registered ones, because index 0 counts too.
uint32_t getCategoryCount() { return g_categoryCount.load(std::memory_order_acquire) + 1; }

const char* getCategoryName(uint32_t index) {
  if (!validIndex(index)) return "invalid";
  const char* name = g_categories[index].name;
  return name != nullptr ? name : "default";
}

uint32_t getCategoryFlags(uint32_t index) {
  if (!validIndex(index)) return 0;
  return g_categories[index].flags;
}

const CategoryInfo* getCategoryInfo(uint32_t index) {
  if (!validIndex(index)) return nullptr;
  return &g_categories[index];
}

uint64_t getCategoryBytes(uint32_t index, MemoryType type) {
  if (!validIndex(index) || type >= kMemoryTypeCount) return 0;
  // With the heap walk disabled, a heap total reads as 0 instead of whatever was stored last.
  if (type == kMemoryTypeHeap && heapWalkDisabled()) return 0;
  return readTotal(g_totals[index][type]);
}

uint64_t getCategoryTotal(uint32_t index) {
  if (!validIndex(index)) return 0;
  return getCategoryBytes(index, kMemoryTypeHeap) + getCategoryBytes(index, kMemoryTypeGpu);
}

uint64_t getCategoryBytesChecked(uint32_t index, MemoryType type, bool walkDisabled,
                                 bool requireFresh) {
  if (!validIndex(index) || type >= kMemoryTypeCount) return 0;
  // A disabled walk hides the heap total unless the caller asks for a fresh one and the snapshot
  // is fresh. With requireFresh false the snapshot is not even looked at.
  if (type == kMemoryTypeHeap && walkDisabled && !(requireFresh && isHeapSnapshotFresh(true))) {
    return 0;
  }
  return readTotal(g_totals[index][type]);
}

uint64_t getCategoryCounter(uint32_t index, MemoryType type) {
  return getCategoryBytesChecked(index, type, heapWalkDisabled(), true);
}

uint64_t getCategoryTotalChecked(uint32_t index) {
  return getCategoryCounter(index, kMemoryTypeHeap) + getCategoryCounter(index, kMemoryTypeGpu);
}

uint64_t getCategoryAllocationCount(uint32_t index, MemoryType type) {
  if (!validIndex(index) || type >= kMemoryTypeCount) return 0;
  const std::lock_guard<std::mutex> lock(g_countsLock);
  uint64_t sum = 0;
  for (const Shard& shard : g_shards)
    sum += shard.counts[index][type].load(std::memory_order_relaxed);
  if (type == kMemoryTypeHeap) {
    for (ThreadAllocationCounts* t = g_countThreads; t != nullptr; t = t->next) {
      // The difference is taken in 32 bits, so it survives a counter that has wrapped: a base of
      // 4294967290 and a count of 3 give 9. Widening to 64 bits first would give a huge number.
      sum +=
          static_cast<uint32_t>(t->counts[index].load(std::memory_order_relaxed) - t->base[index]);
    }
  }
  return sum;
}

void resetCategoryAllocationCount(uint32_t index, MemoryType type) {
  if (!validIndex(index) || type >= kMemoryTypeCount) return;
  const std::lock_guard<std::mutex> lock(g_countsLock);
  for (Shard& shard : g_shards) shard.counts[index][type].store(0, std::memory_order_relaxed);
  if (type == kMemoryTypeHeap) {
    for (ThreadAllocationCounts* t = g_countThreads; t != nullptr; t = t->next) {
      t->base[index] = t->counts[index].load(std::memory_order_relaxed);
    }
  }
}

uint64_t getCategoryPeakBytes(uint32_t index, MemoryType type) {
  if (!validIndex(index) || type >= kMemoryTypeCount) return 0;
  if (type == kMemoryTypeHeap && heapWalkDisabled()) return 0;
  return readTotal(g_peaks[index][type]);
}

uint64_t getCategoryPeak(uint32_t index) {
  if (!validIndex(index)) return 0;
  return getCategoryPeakBytes(index, kMemoryTypeHeap) + getCategoryPeakBytes(index, kMemoryTypeGpu);
}

uint64_t getTotalPeak(MemoryType type) {
  if (type >= kMemoryTypeCount) return 0;
  // The peaks may come from different moments, so the sum can exceed what was ever in use at once:
  // 100 in one category, then 80 in another after the first fell to 0, gives 180.
  uint64_t sum = 0;
  const uint32_t highest = detail::highestCategory();
  for (uint32_t i = 0; i <= highest; ++i) sum += readTotal(g_peaks[i][type]);
  return sum;
}

void updatePeaks(MemoryType type) {
  if (type >= kMemoryTypeCount) return;
  // Adding to a total does not raise its peak; that takes a call such as this one, so a high
  // between two calls can go unseen.
  for (uint32_t i = 0; i < kMaxCategories; ++i)
    detail::raisePeak(i, type, readTotal(g_totals[i][type]));
}

void resetAllPeaks() {
  for (uint32_t i = 0; i < kMaxCategories; ++i) {
    for (int type = 0; type < kMemoryTypeCount; ++type) {
      // A reset peak starts from the current total and not from 0, since that much is in use
      // already.
      g_peaks[i][type].store(readTotal(g_totals[i][type]), std::memory_order_relaxed);
    }
  }
}

void resetCategoryPeaks(uint32_t index) {
  if (!validIndex(index)) return;
  for (int type = 0; type < kMemoryTypeCount; ++type) {
    g_peaks[index][type].store(readTotal(g_totals[index][type]), std::memory_order_relaxed);
  }
}

void resetCategoryPeak(uint32_t index, MemoryType type) {
  if (!validIndex(index) || type >= kMemoryTypeCount) return;
  g_peaks[index][type].store(readTotal(g_totals[index][type]), std::memory_order_relaxed);
}

uint64_t getTotal() {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kMaxCategories; ++i) {
    if (!heapWalkDisabled()) sum += readTotal(g_totals[i][kMemoryTypeHeap]);
    sum += readTotal(g_totals[i][kMemoryTypeGpu]);
  }
  return sum;
}

uint64_t getTotalForKind(MemoryType type) {
  if (type >= kMemoryTypeCount) return 0;
  if (type == kMemoryTypeHeap && heapWalkDisabled()) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kMaxCategories; ++i) sum += readTotal(g_totals[i][type]);
  return sum;
}

// --- Allocation-volume callback ------------------------------------------------------------

namespace {
// Takes the armed flag from 1 to 0, waiting out a running invocation.
void disarm() {
  // The flag is 0 while the callback runs, so this spins until the run is over. It may be called
  // only when a callback is set, and not from inside that callback: in both cases the flag would
  // stay 0 and the loop would not end.
  for (;;) {
    uint8_t expected = 1;
    if (g_armed.compare_exchange_weak(expected, 0, std::memory_order_acq_rel)) return;
  }
}
}  // namespace

void setAllocationCallback(TVQ::function<void()> callback, uint64_t thresholdBytes) {
  if (g_callback) {
    disarm();
    g_callback = nullptr;
  }
  if (!callback) return;
  g_callback = std::move(callback);
  g_callbackThreshold = thresholdBytes;
  g_accumulated.store(0, std::memory_order_relaxed);
  // Stored last and with release order, so that a thread which takes the flag finds the new
  // callback in place.
  g_armed.store(1, std::memory_order_release);
}

void clearAllocationCallback() {
  if (!g_callback) return;
  disarm();
  g_callback = nullptr;
}

namespace detail {

void noteAllocated(uint64_t bytes) {
  if (g_armed.load(std::memory_order_relaxed) != 1) return;
  // The sum includes this block as well as what other threads have added. With a threshold of 1000
  // and 900 noted so far, a block of 150 reaches 1050 and fires.
  const uint64_t sum = g_accumulated.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (sum < g_callbackThreshold) return;
  uint8_t expected = 1;
  // Of several threads over the threshold, one changes the flag and the others return. While it is
  // 0, allocations made by the callback are not noted, so the callback may allocate without
  // calling itself.
  if (!g_armed.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  g_callback();
  // Cleared before the flag is set again, or the next small block would fire on the old sum.
  g_accumulated.store(0, std::memory_order_relaxed);
  g_armed.store(1, std::memory_order_release);
}

void noteFreed(uint64_t bytes) {
  if (g_armed.load(std::memory_order_relaxed) != 1) return;
  // A release as large as the sum or larger is left out, which keeps the sum from wrapping below
  // 0: with 500 noted, freeing 200 leaves 300, while freeing 600 leaves 500.
  if (bytes < g_accumulated.load(std::memory_order_relaxed)) {
    g_accumulated.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

void invalidCategory() {
  // The flags are tested for being loaded first, since allocation code can run before that.
  if (flagsLoaded() && DFFlag::MemoryCrashOnCategoryOverflow.get()) {
    ZVT::crash(ZVT::CrashType::HardAssert, "invalid memory category");
  }
}

bool flagsLoaded() { return Flag::areFlagsLoaded(); }

uint32_t currentShard() {
  uint32_t plusOne = t_shardPlusOne;
  if (__builtin_expect(plusOne == 0, 0)) {
    // Threads take the shards in turn rather than by a hash of their
    // handle: a hash puts two of eight threads on one shard more often than
    // not, and every allocation of both then contends for its counters.
    plusOne = (g_nextShard.fetch_add(1, std::memory_order_relaxed) % kAllocationShards) + 1;
    t_shardPlusOne = plusOne;
  }
  return plusOne - 1;
}

}  // namespace detail

namespace {

void tearDownAllocationCounts(void* value) {
  auto* counts = static_cast<ThreadAllocationCounts*>(value);
  // Allocations of later thread-exit work count into the shard.
  t_counts = kCountsUnavailable;
  const uint32_t shard = detail::currentShard();
  {
    // The counts move to the shard and the thread leaves the list under one lock, which readers
    // take too. A reader therefore finds these counts in one place or the other, not in both and
    // not in neither.
    const std::lock_guard<std::mutex> lock(g_countsLock);
    for (uint32_t i = 0; i < kMaxCategories; ++i) {
      const uint32_t n = counts->counts[i].load(std::memory_order_relaxed) - counts->base[i];
      if (n != 0)
        g_shards[shard].counts[i][kMemoryTypeHeap].fetch_add(n, std::memory_order_relaxed);
    }
    // No predecessor means this thread was the head of the list.
    if (counts->prev != nullptr) {
      counts->prev->next = counts->next;
    } else {
      g_countThreads = counts->next;
    }
    if (counts->next != nullptr) counts->next->prev = counts->prev;
  }
  // Matches the calloc that made the counters; they do not pass through the category layer.
  std::free(counts);
}

void makeCountsKey() {
  g_countsKeyMade = platform::createThreadKey(&tearDownAllocationCounts, &g_countsKey) == 0;
}

// First allocation of a thread: makes and publishes its counters (from the
// C library's heap, which does not come back here). Without them, or once
// they are torn down, the thread counts into its shard.
__attribute__((noinline)) void countAllocationSlow(uint32_t category) {
  if (t_counts == nullptr) {
    // Marked before anything else: should the key's creation allocate on this thread, that
    // allocation finds the mark and counts into the shard instead of coming back to this setup.
    t_counts = kCountsUnavailable;
    std::call_once(g_countsKeyOnce, &makeCountsKey);
    auto* counts =
        g_countsKeyMade
            ? static_cast<ThreadAllocationCounts*>(std::calloc(1, sizeof(ThreadAllocationCounts)))
            : nullptr;
    // The stored key value is what makes the tear-down run when the thread ends. Without it the
    // list would keep counters of a finished thread, so they are given up here.
    if (counts != nullptr && platform::setThreadKeyValue(g_countsKey, counts) != 0) {
      std::free(counts);
      counts = nullptr;
    }
    if (counts != nullptr) {
      {
        const std::lock_guard<std::mutex> lock(g_countsLock);
        counts->next = g_countThreads;
        if (g_countThreads != nullptr) g_countThreads->prev = counts;
        g_countThreads = counts;
      }
      // Set once the counters are in the list, so a reader can find what is counted there; the
      // call below then takes the fast path.
      t_counts = counts;
      countAllocation(category);
      return;
    }
  }
  // Several threads can share a shard, so this has to be a true atomic addition.
  g_shards[detail::currentShard()].counts[category][kMemoryTypeHeap].fetch_add(
      1, std::memory_order_relaxed);
}

}  // namespace

namespace detail {

void addAllocationCount(uint32_t index, MemoryType type) {
  // The functions of this group do not test the index or the type; the caller must pass valid
  // ones.
  g_shards[currentShard()].counts[index][type].fetch_add(1, std::memory_order_relaxed);
}

uint64_t fetchAddTotal(uint32_t index, MemoryType type, uint64_t bytes) {
  return g_totals[index][type].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t fetchSubTotal(uint32_t index, MemoryType type, uint64_t bytes) {
  // Returns the total before the subtraction. Taking more than the cell holds wraps it, which the
  // readers show as 0.
  return g_totals[index][type].fetch_sub(bytes, std::memory_order_relaxed);
}

void storeTotal(uint32_t index, MemoryType type, uint64_t bytes) {
  g_totals[index][type].store(bytes, std::memory_order_relaxed);
}

void raisePeak(uint32_t index, MemoryType type, uint64_t bytes) {
  std::atomic<uint64_t>& peak = g_peaks[index][type];
  // A failed exchange reloads `current`, so the loop ends when `bytes` is stored or when another
  // thread has stored a peak at least as high.
  uint64_t current = peak.load(std::memory_order_relaxed);
  // A peak cell that reads as negative counts as 0.
  while ((current >> 63 || current < bytes) &&
         !peak.compare_exchange_weak(current, bytes, std::memory_order_relaxed)) {
  }
}

// 0 when nothing is registered, so a loop up to and including it still visits the default
// category.
uint32_t highestCategory() { return g_categoryCount.load(std::memory_order_acquire); }

}  // namespace detail
}  // namespace ZVT::Memory

// --- The program's global allocation functions ------------------------------------------------

void* operator new(std::size_t size) { return ZVT::Memory::detail::allocateInline<true>(size); }

void* operator new[](std::size_t size) { return ZVT::Memory::detail::allocateInline<true>(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return ZVT::Memory::allocateNothrow(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ZVT::Memory::allocateNothrow(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  void* block = ZVT::Memory::allocateAligned(size, static_cast<size_t>(alignment));
  // `allocateAligned` reports failure with null, which this form of new must not return.
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  void* block = ZVT::Memory::allocateAligned(size, static_cast<size_t>(alignment));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return ZVT::Memory::allocateAlignedNothrow(size, static_cast<size_t>(alignment));
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return ZVT::Memory::allocateAlignedNothrow(size, static_cast<size_t>(alignment));
}

void operator delete(void* block) noexcept { ZVT::Memory::detail::deallocateInline(block); }
void operator delete[](void* block) noexcept { ZVT::Memory::detail::deallocateInline(block); }
// The size is not needed: the allocator finds it from the block.
void operator delete(void* block, std::size_t) noexcept {
  ZVT::Memory::detail::deallocateInline(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  ZVT::Memory::detail::deallocateInline(block);
}
// The language calls this form when a constructor throws after a nothrow new, so it must release
// just as the plain one does.
void operator delete(void* block, const std::nothrow_t&) noexcept {
  ZVT::Memory::deallocate(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  ZVT::Memory::deallocate(block);
}

// The alignment value is not used, but the choice of overload matters: it leads to the kind that
// the aligned new recorded.
void operator delete(void* block, std::align_val_t) noexcept {
  ZVT::Memory::deallocateAligned(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  ZVT::Memory::deallocateAligned(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  ZVT::Memory::deallocateAligned(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  ZVT::Memory::deallocateAligned(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  ZVT::Memory::deallocateAligned(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  ZVT::Memory::deallocateAligned(block);
}
