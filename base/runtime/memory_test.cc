/*
 * Drives the memory layer through its public functions and checks the results against values
 * worked out in the tests. Most tests put a category on the calling thread, allocate under it, and
 * read back what was charged: counters and statistics straight away, heap totals after
 * heapWalkAndWait has taken a new walk. The category word belongs to a thread, whereas the
 * registry, the counters, the flag and the volume callback are shared by the process. Tests
 * therefore compare differences, use a category of their own, or put the shared state back before
 * they end.
 */
#include "base/runtime/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/allocation_stats.h"
#include "base/runtime/heap.h"
#include "platform/mimalloc_category.h"

// Declared here so that a test can switch the flag by writing its word.
ZVT_DECLARE_DFFLAG(DisableMemoryHeapWalkForTelemetry)

namespace ZVT::Memory {
namespace {

// Registered at static initialisation, as the owning units do.
const uint32_t kHttpCurl = registerCategory("http/curl", 0);
// A non-zero flags value, so the registry test can tell a stored value from a default of 0.
const uint32_t kHttpData = registerCategory("http/data", 1);
const uint32_t kTestCategory = registerCategory("test/memory", 0);

// The allocator may round a request up, and statistics, heap totals and the callback count the
// rounded size. Expected sums are built from this value, read while the block is still live.
uint64_t usableSize(const void* block) { return platform::mi_malloc_usable_size(block); }

// The word starts with bits 16-31 set and the low 16 clear, so a setter that disturbs the upper
// half shows up in the whole-word comparisons below.
TEST(MemoryCategoryWord, FieldsUpdateIndependently) {
  const uint32_t saved = exchangeCurrentCategoryWord(0xFFFF0000u);
  EXPECT_EQ(setCurrentCategory(5), 0u);
  EXPECT_EQ(setCurrentCategory(kTestCategory), 5u);
  EXPECT_EQ(getCurrentCategory(), kTestCategory);

  // 33 keeps its low 5 bits; index and flag bit stay as they are.
  EXPECT_EQ(setCurrentSubCategory(33), 0u);
  // 33 is binary 100001; its low five bits leave 1.
  EXPECT_EQ(getCurrentSubCategory(), 1u);
  EXPECT_EQ(setCurrentCategoryFlag(1), 0u);
  EXPECT_EQ(getCurrentCategoryFlag(), 1u);
  EXPECT_EQ(getCurrentCategory(), kTestCategory);
  EXPECT_EQ(getCurrentCategoryWord(), 0xFFFF0000u | 0x8000u | (1u << 10) | kTestCategory);

  // An invalid index changes nothing.
  EXPECT_EQ(setCurrentCategory(1024), 0u);
  // The 0 returned for an invalid index looks like a previous category of 0, so only reading the
  // category again shows that nothing changed.
  EXPECT_EQ(getCurrentCategory(), kTestCategory);

  // 0x8400 is the flag bit 0x8000 plus sub-category 1 shifted to bit 10 (0x400). The exchange also
  // gives the thread its original word back for later tests.
  EXPECT_EQ(exchangeCurrentCategoryWord(saved), 0xFFFF8400u | kTestCategory);
  {
    CategoryScope scope(kHttpCurl);
    EXPECT_EQ(getCurrentCategory(), kHttpCurl);
  }
  EXPECT_EQ(getCurrentCategoryWord(), saved);
}

TEST(MemoryCategoryRegistry, NamesFlagsAndLimits) {
  EXPECT_STREQ(getCategoryName(0), "default");
  EXPECT_STREQ(getCategoryName(1024), "invalid");
  EXPECT_STREQ(getCategoryName(kHttpCurl), "http/curl");
  EXPECT_EQ(getCategoryFlags(kHttpData), 1u);
  // Compares pointers, not text: both accessors must hand out the same stored name.
  EXPECT_EQ(getCategoryInfo(kHttpData)->name, getCategoryName(kHttpData));
  EXPECT_EQ(getCategoryInfo(4000), nullptr);
  // A lower bound, because other units linked into the program may register categories too.
  EXPECT_GE(getCategoryCount(), kTestCategory + 1);
  EXPECT_STREQ(getCategoryName(1023), "default") << "never registered";

  // Fill the table in a child process: the 1024th index does not exist.
  EXPECT_EXIT(
      {
        uint32_t last = 0;
        for (;;) {
          // Index 0 is the default category, so a returned 0 can only mean a full table. The child
          // process matters because later tests still register categories in this one.
          uint32_t index = registerCategory("filler", 0);
          if (index == 0) break;
          last = index;
        }
        std::_Exit(last == 1023 && getCategoryCount() == 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MemoryAllocation, RefusedSizesAndZeroedForms) {
  EXPECT_EQ(allocate(kFirstInvalidSize), nullptr);
  EXPECT_EQ(allocate(~size_t{0}), nullptr);
  EXPECT_EQ(allocateAligned(kFirstInvalidSize, 64), nullptr);
  EXPECT_EQ(reallocate(nullptr, kFirstInvalidSize), nullptr);
  EXPECT_EQ(allocateZeroed(0, 8), nullptr);
  EXPECT_EQ(allocateZeroed(8, 0), nullptr);
  // The product is 2^64, which wraps to 0 in 64 bits, so the overflow has to be caught before
  // multiplying plainly.
  EXPECT_EQ(allocateZeroed(size_t{1} << 32, size_t{1} << 32), nullptr);
  EXPECT_EQ(allocateZeroedAligned(3, 0, 64), nullptr);

  auto* zeroed = static_cast<unsigned char*>(allocateZeroed(100, 3));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zeroed[i], 0);
  deallocate(zeroed);
  auto* aligned = static_cast<unsigned char*>(allocateZeroedAligned(10, 10, 256));
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(aligned[i], 0);
  deallocateAligned(aligned);

  // Reallocation keeps the contents; a refused one leaves the block valid.
  auto* text = static_cast<char*>(allocate(6));
  std::memcpy(text, "hello", 6);
  text = static_cast<char*>(reallocate(text, 100000));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hello");
  // The result is not assigned to text: a refused reallocation returns null while the old block is
  // still owned here, and overwriting the pointer would leak it.
  EXPECT_EQ(reallocate(text, kFirstInvalidSize), nullptr);
  EXPECT_STREQ(text, "hello");
  // Shrinks from 100000 to 50 bytes and raises the alignment at once; the six bytes of text still
  // fit and must survive the move.
  text = static_cast<char*>(reallocateAligned(text, 50, 128));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(text) % 128, 0u);
  EXPECT_STREQ(text, "hello");
  deallocateAligned(text);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so these forks happen
// before other tests start threads.
TEST(MemoryAllocationDeathTest, OrDieVariantsEndInTheFatalPath) {
  EXPECT_DEATH(
      allocateOrDie(kFirstInvalidSize),
      "Failed to allocate memory because of invalid size request: 18446744073709551607, num: 1");
  // The message carries the two factors, element size first and then count, not their wrapped
  // product.
  EXPECT_DEATH(allocateZeroedOrDie(size_t{1} << 32, size_t{1} << 32),
               "invalid size request: 4294967296, num: 4294967296");
  EXPECT_DEATH(allocateZeroedOrDie(0, 8), "invalid size request: 8, num: 0");
  EXPECT_DEATH(allocateZeroedOrDieAligned(1, kFirstInvalidSize, 64),
               "invalid size request: 18446744073709551607, num: 1");
  // 2^62 lies below the refusal limit, so the request reaches the allocator and fails there. That
  // gives the out-of-memory message instead of the invalid-size one.
  EXPECT_DEATH(
      allocateOrDie(size_t{1} << 62),
      "ZVTCRASH: OutOfMemory \\(Failed to allocate memory of size: 4611686018427387904\\)");
}

TEST(MemoryAllocation, GlobalOperatorsGoThroughTheCategoryLayer) {
  struct alignas(128) Wide {
    char bytes[300];
  };
  CategoryScope scope(kTestCategory);
  auto* wide = new Wide();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 128, 0u);
  // The mask drops the sub-category and flag bits, leaving the index to compare.
  EXPECT_EQ(platform::mi_resolve_category(wide) & kCategoryMask, kTestCategory);
  delete wide;
  auto* array = new Wide[3];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(array) % 128, 0u);
  delete[] array;
  auto* plain = new std::string(100, 'x');
  EXPECT_TRUE(platform::mi_owns_block(plain));
  delete plain;

  // Again below the refusal limit: the nothrow forms must turn the failure into null, the ordinary
  // forms into std::bad_alloc.
  EXPECT_EQ(::operator new (size_t{1} << 62, std::nothrow), nullptr);
  EXPECT_EQ(::operator new (size_t{1} << 62, std::align_val_t(64), std::nothrow), nullptr);
  EXPECT_THROW((void)::operator new (size_t{1} << 62), std::bad_alloc);
  EXPECT_THROW((void)::operator new[](size_t{1} << 62, std::align_val_t(64)), std::bad_alloc);
}

// Blocks of the global operators, made under a category with and without a
// sub-category and released on another thread, leave nothing live under
// that category, and each release counts on the releasing thread.
TEST(MemoryAllocation, OperatorBlocksReleasedOnAnotherThreadLeaveNothingLive) {
  // A category no other test uses, so the live total can be expected to return to exactly 0.
  const uint32_t category = registerCategory("test/cross-thread", 0);
  struct Sum {
    uint32_t category;
    uint64_t bytes;
  };
  // The visitor is a captureless lambda, so the wanted category and the running sum travel through
  // the user pointer.
  const auto liveUnder = [category] {
    Sum sum{category, 0};
    visitLiveBytes(
        [](uint32_t, uint32_t, uint32_t c, uint64_t bytes, void* user) {
          auto* s = static_cast<Sum*>(user);
          if (c == s->category) s->bytes += bytes;
        },
        &sum);
    return sum.bytes;
  };
  std::vector<std::string*> blocks;
  // Growth inside the maker thread would charge the vector's own buffer to the test category, and
  // that buffer would still be live at the final check.
  blocks.reserve(200);  // made here, under the default category
  std::thread maker([&] {
    CategoryScope scope(category);
    for (int i = 0; i < 100; ++i) blocks.push_back(new std::string(200, 'x'));
    const uint32_t saved = setCurrentSubCategory(3);
    for (int i = 0; i < 100; ++i) blocks.push_back(new std::string(200, 'y'));
    setCurrentSubCategory(saved);
  });
  maker.join();
  // 200 strings of 200 characters give at least 40000 bytes; the string objects and rounding come
  // on top, hence a lower bound.
  EXPECT_GE(liveUnder(), 200u * 200u);
  std::thread releaser([&] {
    // Statistics belong to a thread, so the baseline is read on the thread that does the
    // releasing.
    const uint32_t before = getCurrentAllocationStats()->getFreeCount();
    // 200 characters do not fit inside a string object, so each delete frees two blocks: 2 x 200 =
    // 400.
    for (std::string* block : blocks) delete block;  // the text and the object
    EXPECT_EQ(getCurrentAllocationStats()->getFreeCount() - before, 400u);
  });
  releaser.join();
  EXPECT_EQ(liveUnder(), 0u);
}

TEST(MemoryAllocation, EveryAllocationIsCountedInItsCategory) {
  const uint64_t before = getCategoryAllocationCount(kHttpData, kMemoryTypeHeap);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      // A new thread does not inherit the test thread's category, so the scope is opened inside
      // it.
      CategoryScope scope(kHttpData);
      for (int i = 0; i < 1000; ++i) deallocate(allocate(40));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(getCategoryAllocationCount(kHttpData, kMemoryTypeHeap) - before, 3000u);
  resetCategoryAllocationCount(kHttpData, kMemoryTypeHeap);
  EXPECT_EQ(getCategoryAllocationCount(kHttpData, kMemoryTypeHeap), 0u);
  EXPECT_EQ(getCategoryAllocationCount(2000, kMemoryTypeHeap), 0u);
}

// A reset while a thread is counting: the thread's later allocations count,
// its earlier ones do not, and its counts stay right when it ends.
TEST(MemoryAllocation, ResetWhileAThreadCountsAndAfterItEnds) {
  const uint32_t category = registerCategory("test/reset-while-counting", 0);
  // Handshake between the threads: 1 = 500 counted, 2 = reset done, 3 = 70 more counted, 4 =
  // worker may end. The worker stays alive across the reset and the check at 3, so both see a
  // running thread's counts.
  std::atomic<int> phase{0};
  auto waitFor = [&](int value) {
    while (phase.load() != value) std::this_thread::yield();
  };
  std::thread worker([&] {
    CategoryScope scope(category);
    for (int i = 0; i < 500; ++i) deallocate(allocate(24));
    phase = 1;
    waitFor(2);
    for (int i = 0; i < 70; ++i) ::operator delete(::operator new(100));
    phase = 3;
    waitFor(4);
  });
  waitFor(1);
  EXPECT_EQ(getCategoryAllocationCount(category, kMemoryTypeHeap), 500u);
  resetCategoryAllocationCount(category, kMemoryTypeHeap);
  EXPECT_EQ(getCategoryAllocationCount(category, kMemoryTypeHeap), 0u);
  phase = 2;
  waitFor(3);
  EXPECT_EQ(getCategoryAllocationCount(category, kMemoryTypeHeap), 70u);
  phase = 4;
  worker.join();
  EXPECT_EQ(getCategoryAllocationCount(category, kMemoryTypeHeap), 70u)
      << "an ended thread's counts stay";
  {
    CategoryScope scope(category);
    deallocate(allocate(8));
  }
  EXPECT_EQ(getCategoryAllocationCount(category, kMemoryTypeHeap), 71u);
  resetCategoryAllocationCount(category, kMemoryTypeHeap);
  EXPECT_EQ(getCategoryAllocationCount(category, kMemoryTypeHeap), 0u);
}

// The proof of the memory layer: a million allocations under "http/curl"
// show in the category's heap total after a walk and leave it when freed.
TEST(MemoryAllocation, MillionAllocationsShowInTheirCategoryAfterAHeapWalk) {
  constexpr int kCount = 1000000;
  // Sized before the scope opens, so the pointer array is not charged to the category under test.
  std::vector<void*> blocks(kCount);
  uint64_t expected = 0;
  const uint64_t countBefore = getCategoryAllocationCount(kHttpCurl, kMemoryTypeHeap);
  {
    CategoryScope scope(kHttpCurl);
    for (int i = 0; i < kCount; ++i) {
      // Sizes run from 16 to 256 bytes (i % 241 gives 0 to 240), spreading the blocks over many
      // size classes.
      blocks[i] = ::operator new(16 + i % 241);
      expected += usableSize(blocks[i]);
    }
  }
  EXPECT_EQ(getCategoryAllocationCount(kHttpCurl, kMemoryTypeHeap) - countBefore, uint64_t{kCount});
  // The allocations alone do not move the byte total; the walk has to run first.
  heapWalkAndWait();
  EXPECT_EQ(getCategoryBytes(kHttpCurl, kMemoryTypeHeap), expected);
  EXPECT_GE(getTotalForKind(kMemoryTypeHeap), expected);
  EXPECT_TRUE(isHeapSnapshotFresh(false));

  for (void* block : blocks) ::operator delete(block);
  heapWalkAndWait();
  EXPECT_EQ(getCategoryBytes(kHttpCurl, kMemoryTypeHeap), 0u);
}

TEST(MemoryAllocation, HeapTotalsReadZeroWhileTheWalkIsDisabledForTelemetry) {
  void* block = nullptr;
  {
    CategoryScope scope(kTestCategory);
    block = allocate(5000);
  }
  heapWalkAndWait();
  const uint64_t bytes = getCategoryBytes(kTestCategory, kMemoryTypeHeap);
  EXPECT_GE(bytes, 5000u);
  DFFlag::DisableMemoryHeapWalkForTelemetry.word = 1;
  EXPECT_EQ(getCategoryBytes(kTestCategory, kMemoryTypeHeap), 0u);
  EXPECT_EQ(getCategoryTotal(kTestCategory), getCategoryBytes(kTestCategory, kMemoryTypeGpu));
  // The counter asks for a fresh snapshot, so the stored total shows despite the flag. The next
  // check passes requireFresh as false and reads 0 from the same snapshot.
  EXPECT_EQ(getCategoryCounter(kTestCategory, kMemoryTypeHeap), bytes) << "fresh snapshot";
  EXPECT_EQ(getCategoryBytesChecked(kTestCategory, kMemoryTypeHeap, true, false), 0u);
  detail::resetHeapWalkState();
  EXPECT_EQ(getCategoryCounter(kTestCategory, kMemoryTypeHeap), 0u) << "no snapshot";
  DFFlag::DisableMemoryHeapWalkForTelemetry.word = 0;
  // No walk has run since the reset, so the stored total itself survived; only its freshness was
  // lost.
  EXPECT_EQ(getCategoryBytes(kTestCategory, kMemoryTypeHeap), bytes);
  deallocate(block);
}

TEST(MemoryAllocation, FreesRecordTheirUsableSizeAndNullRecordsNothing) {
  AllocationStats* stats = getCurrentAllocationStats();
  // A copy, while stats keeps pointing at the live record. Any other allocation on this thread in
  // between would upset the exact differences.
  const AllocationStats before = *stats;
  deallocate(nullptr);
  deallocateAligned(nullptr);
  EXPECT_EQ(stats->frees, before.frees);
  void* block = allocate(1000);
  const uint64_t usable = usableSize(block);
  deallocate(block);
  EXPECT_EQ(stats->allocations - before.allocations, 1u);
  EXPECT_EQ(stats->frees - before.frees, 1u);
  EXPECT_EQ(stats->allocatedBytes - before.allocatedBytes, usable);
  EXPECT_EQ(stats->freedBytes - before.freedBytes, usable);
}

TEST(MemoryAllocationCallback, FiresOncePerThresholdOfUsableBytes) {
  constexpr uint64_t kThreshold = 1 << 20;
  static std::atomic<int> calls{0};
  calls = 0;
  std::vector<void*> blocks;
  // Reserved before the callback is armed, so growth of the vector adds nothing to the running
  // count.
  blocks.reserve(200);
  setAllocationCallback([] { calls.fetch_add(1); }, kThreshold);
  uint64_t accumulated = 0;
  int expected = 0;
  for (int i = 0; i < 200; ++i) {
    void* block = allocate(40000);
    blocks.push_back(block);
    accumulated += usableSize(block);
    // Mirrors the layer's count: reaching the threshold fires once and restarts from 0, dropping
    // the excess.
    if (accumulated >= kThreshold) {
      ++expected;
      accumulated = 0;
    }
  }
  EXPECT_EQ(calls.load(), expected);
  // At 40000 bytes or more per block, at most 27 blocks reach 1048576, so 200 blocks fire at least
  // 7 times.
  EXPECT_GE(expected, 7);

  // Frees lower the running count when they are smaller than it: with the
  // count restarted, a small block keeps it above every later free.
  setAllocationCallback([] { calls.fetch_add(1); }, kThreshold);
  void* small = allocate(100);
  void* probe = allocate(300000);
  const uint64_t large = usableSize(probe);
  ASSERT_LT(usableSize(small) + large, kThreshold);
  ASSERT_GE(5 * large, kThreshold) << "without the subtraction the count would pass the threshold";
  deallocate(probe);
  // The count rises from about 100 to about 300100 and falls back each round. Without the
  // subtraction, five rounds would add 1500000 and fire.
  for (int i = 0; i < 5; ++i) deallocate(allocate(300000));
  EXPECT_EQ(calls.load(), expected) << "each large block is freed again";
  deallocate(small);
  clearAllocationCallback();
  for (void* block : blocks) deallocate(block);
  // About 4000000 bytes, several thresholds' worth, show that the cleared callback stays silent.
  for (int i = 0; i < 100; ++i) deallocate(allocate(40000));
  EXPECT_EQ(calls.load(), expected);
}

TEST(MemoryAllocationCallback, AllocationsInsideTheCallbackDoNotReenterIt) {
  static std::atomic<int> calls{0};
  calls = 0;
  setAllocationCallback(
      [] {
        // The 3 MiB request below is three times the threshold, so re-entry would recurse without
        // end.
        calls.fetch_add(1);
        // Allocates over the threshold itself.
        deallocate(allocate(3 << 20));
      },
      1 << 20);
  deallocate(allocate(2 << 20));
  EXPECT_EQ(calls.load(), 1);
  // The callback is held for the whole process; left armed, it would fire during later
  // allocations.
  clearAllocationCallback();
}

}  // namespace
}  // namespace ZVT::Memory
