// The runtime's memory layer: the program's global allocation functions, a
// family of C-style allocation functions, and the memory categories.
//
// Every allocation goes to the allocator's category layer
// (platform/mimalloc_category.h) and is charged to the calling OS thread's
// category word:
//   bits 0-9   category index (0 = "default"), bits 10-14 sub-category,
//   bit 15     flag bit, bits 16-31 untouched by the runtime.
// Callers set a category around a component's work and restore the previous
// one (see CategoryScope). Up to 1024 named categories are registered at
// static initialisation. Every allocation and free also feeds the calling
// thread's allocation statistics (allocation_stats.h).
//
// Byte totals per category are not kept here per allocation: heap bytes come
// from heap walks (heap.h), GPU bytes from reports of external memory.
//
// Sizes of 2^64 - 9 or more are refused (null); the OrDie variants never
// return null: they end in the fatal path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/tasks/function.h"

namespace ZVT::Memory {

inline constexpr uint32_t kMaxCategories = 1024;
inline constexpr uint32_t kCategoryMask = 0x3FF;
inline constexpr uint32_t kSubCategoryMask = 0x7C00;
inline constexpr uint32_t kCategoryFlagMask = 0x8000;
// The smallest refused size: 2^64 - 9.
inline constexpr size_t kFirstInvalidSize = 0xFFFFFFFFFFFFFFF7ull;
inline constexpr int kAllocationShards = 8;

// Kinds of memory a category total counts.
enum MemoryType : uint8_t {
  kMemoryTypeHeap = 0,
  kMemoryTypeGpu = 1,
};
inline constexpr int kMemoryTypeCount = 2;

// A registered category: its name (a string literal, not owned) and flags
// (stored and returned unchanged).
struct CategoryInfo {
  const char* name;
  uint32_t flags;
};

// --- Allocation ----------------------------------------------------------------
// Each plain function returns null on failure (and for refused sizes). The
// *Nothrow twins are second entry points with identical behaviour.

void* allocate(size_t size);
void* allocateNothrow(size_t size);
void* allocateOrDie(size_t size);
// `alignment` must be a power of two.
void* allocateAligned(size_t size, size_t alignment);
void* allocateAlignedNothrow(size_t size, size_t alignment);
void* allocateOrDieAligned(size_t size, size_t alignment);
// Null `block` allocates. On failure the old block stays valid.
void* reallocate(void* block, size_t size);
void* reallocateOrDie(void* block, size_t size);
void* reallocateAligned(void* block, size_t size, size_t alignment);
void* reallocateOrDieAligned(void* block, size_t size, size_t alignment);
// count x elementSize zero bytes; null when either is 0 or the product
// overflows.
void* allocateZeroed(size_t count, size_t elementSize);
void* allocateZeroedOrDie(size_t count, size_t elementSize);
void* allocateZeroedAligned(size_t count, size_t elementSize, size_t alignment);
void* allocateZeroedOrDieAligned(size_t count, size_t elementSize, size_t alignment);
// Null does nothing.
void deallocate(void* block);
void deallocateAligned(void* block);

// The global operators chosen by alignment: the plain ones for 16 or less,
// the aligned ones above.
void* allocateWithAlignment(size_t size, size_t alignment);
void deallocateWithAlignment(void* block, size_t size, size_t alignment);

// --- Category word of the calling thread ------------------------------------------

uint32_t getCurrentCategory();
// Returns the previous category; an index of 1024 or more is an invalid
// category: 0 is returned and nothing changes.
uint32_t setCurrentCategory(uint32_t index);
uint32_t getCurrentSubCategory();
// Stores the low 5 bits; returns the previous sub-category.
uint32_t setCurrentSubCategory(uint32_t value);
uint32_t getCurrentCategoryFlag();
// Stores the low bit; returns the previous flag bit.
uint32_t setCurrentCategoryFlag(uint32_t bit);
uint32_t getCurrentCategoryWord();
// Replaces the whole word; returns the previous one.
uint32_t exchangeCurrentCategoryWord(uint32_t word);

// Sets a category for its lifetime and restores the previous one.
class CategoryScope {
 public:
  explicit CategoryScope(uint32_t index) : previous_(setCurrentCategory(index)) {}
  ~CategoryScope() { setCurrentCategory(previous_); }
  CategoryScope(const CategoryScope&) = delete;
  CategoryScope& operator=(const CategoryScope&) = delete;

 private:
  uint32_t previous_;
};

// --- Category registry and counters -----------------------------------------------
// Index arguments of 1024 or more are invalid categories: they yield 0 (or
// "invalid" for names).

// A new index, or 0 when the table is full. Called at static initialisation.
uint32_t registerCategory(const char* name, uint32_t flags);
// The highest registered index + 1.
uint32_t getCategoryCount();
// "default" for an index never registered.
const char* getCategoryName(uint32_t index);
uint32_t getCategoryFlags(uint32_t index);
// The name-and-flags entry (null for an invalid index).
const CategoryInfo* getCategoryInfo(uint32_t index);

// Heap total (0 while DisableMemoryHeapWalkForTelemetry is on) + GPU total.
uint64_t getCategoryTotal(uint32_t index);
// One total; the heap total reads 0 while DisableMemoryHeapWalkForTelemetry is on.
uint64_t getCategoryBytes(uint32_t index, MemoryType type);
// One total; a heap total with heapWalkDisabled reads 0 unless requireFresh
// and the last heap snapshot is fresh.
uint64_t getCategoryBytesChecked(uint32_t index, MemoryType type, bool heapWalkDisabled,
                                 bool requireFresh);
// getCategoryBytesChecked(index, type, DisableMemoryHeapWalkForTelemetry, true).
uint64_t getCategoryCounter(uint32_t index, MemoryType type);
uint64_t getCategoryTotalChecked(uint32_t index);
// Allocations made in the category (sum of the shards).
uint64_t getCategoryAllocationCount(uint32_t index, MemoryType type);
void resetCategoryAllocationCount(uint32_t index, MemoryType type);

// Peaks (the heap peak reads 0 while DisableMemoryHeapWalkForTelemetry is on).
uint64_t getCategoryPeak(uint32_t index);
uint64_t getCategoryPeakBytes(uint32_t index, MemoryType type);
// Sum of the peaks of one type over every registered index.
uint64_t getTotalPeak(MemoryType type);
// Raises every peak of `type` to its current total.
void updatePeaks(MemoryType type);
// Every peak of both types := its current total.
void resetAllPeaks();
void resetCategoryPeaks(uint32_t index);
void resetCategoryPeak(uint32_t index, MemoryType type);

// All categories, both types (heap skipped under the flag); one type.
uint64_t getTotal();
uint64_t getTotalForKind(MemoryType type);

// --- Allocation-volume callback ----------------------------------------------------

// Calls `callback` on an allocating thread each time about `thresholdBytes`
// usable bytes have been allocated (net of frees smaller than the running
// count). Replaces a held callback, waiting out a running invocation.
// Allocations made by the callback itself do not re-enter it.
void setAllocationCallback(TVQ::function<void()> callback, uint64_t thresholdBytes);
// Drops the callback (waiting out a running invocation).
void clearAllocationCallback();

namespace detail {
// Handles an invalid category index: fatal when flags are loaded and
// MemoryCrashOnCategoryOverflow is on, else returns.
void invalidCategory();
// Whether the flag bank has loaded the flags.
bool flagsLoaded();
// The calling thread's shard (0 to 7).
uint32_t currentShard();
// Counter and total cells, for the heap walks and external reports.
void addAllocationCount(uint32_t index, MemoryType type);
uint64_t fetchAddTotal(uint32_t index, MemoryType type, uint64_t bytes);
uint64_t fetchSubTotal(uint32_t index, MemoryType type, uint64_t bytes);
void storeTotal(uint32_t index, MemoryType type, uint64_t bytes);
void raisePeak(uint32_t index, MemoryType type, uint64_t bytes);
// The highest registered index.
uint32_t highestCategory();
// The allocation-volume step for `bytes` allocated, and the release of
// `bytes` freed (both nothing while no callback is armed).
void noteAllocated(uint64_t bytes);
void noteFreed(uint64_t bytes);
}  // namespace detail

}  // namespace ZVT::Memory
