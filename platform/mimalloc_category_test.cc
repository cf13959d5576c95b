/*
 * Tests an allocator layer that charges a block's usable bytes to the category word of the thread
 * that asks for it. The tests set that word through a scope object, allocate and free, and compare
 * the totals of a heap walk with sums of their own. They share one process-wide heap, so the
 * counting tests use separate keys and give their blocks back before they end. Further tests cover
 * alignment, resizing, the two-step free, thread exit, options and page reuse.
 */
#include "platform/mimalloc_category.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/sanitizer_fiber.h"

#include <mimalloc.h>

namespace ZVT::platform {
namespace {

// Live bytes per key, from a heap walk.
std::map<uint32_t, size_t> walk() {
  std::map<uint32_t, size_t> bytes;
  // The callback has no captures, so the map travels through the context pointer. It assigns
  // instead of adding: a key reported twice in one walk would keep its last figure, not the sum.
  mi_category_visit_live_bytes_fast(
      [](uint32_t word, size_t live, void* context) {
        (*static_cast<std::map<uint32_t, size_t>*>(context))[word] = live;
      },
      &bytes);
  return bytes;
}

// A key without live bytes has no entry in the walk, so a missing key reads as 0 and callers can
// compare against 0 after their last free.
size_t liveBytes(uint32_t key) {
  auto all = walk();
  auto it = all.find(key);
  return it == all.end() ? 0 : it->second;
}

// Sets the calling thread's word for a scope.
class WordScope {
 public:
  explicit WordScope(uint32_t word) : previous_(mi_exchange_category(word)) {}
  ~WordScope() { mi_exchange_category(previous_); }

 private:
  uint32_t previous_;
};

TEST(MimallocCategory, WordUpdatesKeepTheBitsOutsideTheMask) {
  WordScope scope(0xABCD0000u);
  EXPECT_EQ(mi_exchange_category_masked(0x3FF, 0x3FF), 0xABCD0000u);
  EXPECT_EQ(mi_get_category(), 0xABCD03FFu);
  // Of the all-ones value just the masked bits 10 to 14 are taken: 0xABCD03FF with 0x7C00 filled
  // in becomes 0xABCD7FFF, and bit 15 stays clear. The call returns the whole word from before the
  // change.
  EXPECT_EQ(mi_exchange_category_masked(0xFFFFFFFF, 0x7C00), 0xABCD03FFu);
  EXPECT_EQ(mi_get_category(), 0xABCD7FFFu);
  EXPECT_EQ(*mi_category_word_address(), 0xABCD7FFFu);
  uint32_t other = 0;
  std::thread([&] { other = mi_get_category(); }).join();
  EXPECT_EQ(other, 0u) << "the word is per thread";
}

TEST(MimallocCategory, BlocksAreChargedExactlyAndReleasedFromAnyThread) {
  // Keys in the direct range, and keys with sub-category and flag bits,
  // more of them than one thread keeps locally.
  std::vector<uint32_t> keys = {901, 902};
  // i << 10 reaches bit 15 at i = 32, which 0x8000 has already set, so i = 32 to 39 give the same
  // keys as 0 to 7 (0x8007 twice, for example). That leaves 32 distinct keys here, and the sums
  // below must add to `expected` instead of assigning.
  for (uint32_t i = 0; i < 40; ++i) keys.push_back(0x8000u | (i << 10) | 7u);
  std::vector<void*> blocks;
  std::map<uint32_t, size_t> expected;
  for (uint32_t key : keys) {
    WordScope scope(key | 0x12340000u);  // bits 16-31 do not key the counters
    for (size_t size : {1, 16, 100, 4000, 70000}) {
      void* block = mi_malloc(size);
      ASSERT_NE(block, nullptr);
      EXPECT_GE(mi_malloc_usable_size(block), size);
      EXPECT_EQ(mi_resolve_category(block), key | 0x12340000u);
      std::memset(block, 0x5A, size);
      expected[key] += mi_malloc_usable_size(block);
      blocks.push_back(block);
    }
  }
  auto live = walk();
  // operator[] turns a key the walk left out into 0, which shows as a mismatch. It also inserts
  // that key, so the absence check below needs the fresh walk.
  for (auto [key, bytes] : expected) EXPECT_EQ(live[key], bytes) << "key " << key;

  // Released by another thread (whose own table goes negative for them).
  std::thread([&] {
    for (void* block : blocks) mi_free(block);
  }).join();
  live = walk();
  for (uint32_t key : keys) EXPECT_EQ(live.count(key), 0u) << "key " << key;
}

TEST(MimallocCategory, CountsOfEndedThreadsSurviveTheirThread) {
  constexpr uint32_t kKey = 903;
  std::vector<void*> blocks(1000);
  size_t expected = 0;
  std::thread([&] {
    WordScope scope(kKey);
    for (void*& block : blocks) {
      block = mi_malloc(48);
      expected += mi_malloc_usable_size(block);
    }
  }).join();
  EXPECT_EQ(liveBytes(kKey), expected);
  // These frees run on a thread that did not allocate the blocks, so they must be set off against
  // counts left by a thread that is gone.
  for (void* block : blocks) mi_free(block);
  EXPECT_EQ(liveBytes(kKey), 0u);
}

TEST(MimallocCategory, ConcurrentThreadsKeepExactTotals) {
  constexpr uint32_t kKey = 904;
  constexpr int kThreads = 4;
  std::vector<std::vector<void*>> kept(kThreads);
  std::vector<size_t> expected(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      WordScope scope(kKey);
      for (int i = 0; i < 20000; ++i) {
        void* block = mi_malloc(16 + (i % 240));
        // Keeps one block in four: 5,000 per thread, 20,000 in total. A thread writes just its own
        // slot of `kept` and `expected`, both sized before the threads start, so no lock is
        // needed.
        if (i % 4 == 0) {
          kept[t].push_back(block);
          expected[t] += mi_malloc_usable_size(block);
        } else {
          mi_free(block);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  size_t total = 0;
  for (size_t bytes : expected) total += bytes;
  EXPECT_EQ(liveBytes(kKey), total);
  for (auto& list : kept) {
    for (void* block : list) mi_free(block);
  }
  EXPECT_EQ(liveBytes(kKey), 0u);
}

TEST(MimallocCategory, AlignedAndReallocatedBlocks) {
  constexpr uint32_t kKey = 905;
  constexpr uint32_t kOtherKey = 906;
  WordScope scope(kKey);
  for (size_t alignment : {1, 8, 16, 32, 64, 256, 4096, 65536}) {
    void* block = mi_malloc_aligned(100, alignment);
    ASSERT_NE(block, nullptr) << alignment;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (alignment < 16 ? 16 : alignment), 0u);
    EXPECT_GE(mi_malloc_usable_size(block), 100u);
    EXPECT_TRUE(mi_owns_block(block));
    EXPECT_EQ(liveBytes(kKey), mi_malloc_usable_size(block));

    std::memset(block, 0x33, 100);
    // The word changes before the resize, so a charge left on the old key would show up in the
    // checks after it.
    mi_exchange_category(kOtherKey);
    void* grown = mi_realloc_aligned(block, 5000, alignment);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % (alignment < 16 ? 16 : alignment), 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char*>(grown)[i], 0x33);
    EXPECT_EQ(mi_resolve_category(grown), kOtherKey)
        << "a reallocated block moves to the caller's word";
    EXPECT_EQ(liveBytes(kKey), 0u);
    EXPECT_EQ(liveBytes(kOtherKey), mi_malloc_usable_size(grown));
    mi_free(grown);
    mi_exchange_category(kKey);
    EXPECT_EQ(liveBytes(kOtherKey), 0u);
  }
  for (size_t alignment : {3, 24, 48}) EXPECT_EQ(mi_malloc_aligned(8, alignment), nullptr);
  void* fresh = mi_realloc(nullptr, 10);
  ASSERT_NE(fresh, nullptr);
  // 2^63 bytes is more than PTRDIFF_MAX on a 64-bit system, so neither a new block nor a resize
  // can succeed.
  EXPECT_EQ(mi_malloc(size_t{1} << 63), nullptr);
  EXPECT_EQ(mi_realloc(fresh, size_t{1} << 63), nullptr);
  EXPECT_EQ(mi_resolve_category(fresh), kKey) << "a failed resize leaves the block alone";
  mi_free(fresh);
  mi_free(nullptr);
  EXPECT_EQ(liveBytes(kKey), 0u);
}

TEST(MimallocCategory, UsableSizesAreReallyUsable) {
  // Takes the sizes up to 2048 one by one, then steps of 509, an odd number, so the larger sizes
  // fall on changing remainders modulo 16. Alignment 0 stands for the plain call.
  for (size_t size = 0; size < 70000; size += size < 2048 ? 1 : 509) {
    for (size_t alignment : {0, 64}) {
      void* block = alignment == 0 ? mi_malloc(size) : mi_malloc_aligned(size, alignment);
      ASSERT_NE(block, nullptr);
      const size_t usable = mi_malloc_usable_size(block);
      ASSERT_GE(usable, size);
      // At most 15 bytes of slack: a request of 100 may report 100 to 115.
      ASSERT_LT(usable, size + 16);
      if (categoryLayerUsesMimalloc()) {
        // Never more than mimalloc's own block holds past the header.
        ASSERT_LE(usable + 16, ::mi_usable_size(static_cast<char*>(block) - 16)) << size;
      }
      // Writable to the last usable byte (the sanitizer build checks this).
      if (usable != 0) static_cast<volatile char*>(block)[usable - 1] = 1;
      mi_free(block);
    }
  }
}

TEST(MimallocCategory, TwoStepFreeAndUsableSize) {
  constexpr uint32_t kKey = 907;
  WordScope scope(kKey);
  mi_free_record record;
  size_t usable = 0;
  EXPECT_FALSE(mi_free_prepare(nullptr, &record, &usable, 0));
  void* block = mi_malloc(200);
  ASSERT_TRUE(mi_free_prepare(block, &record, &usable, 0));
  EXPECT_EQ(usable, mi_malloc_usable_size(block));
  // The prepare step leaves the charge in place; the bytes go off the key with mi_free_prepared.
  EXPECT_EQ(liveBytes(kKey), usable);
  mi_free_prepared(block, &record);
  EXPECT_EQ(liveBytes(kKey), 0u);
}

TEST(MimallocCategory, ThreadDoneCallbackRunsOnExitingThreads) {
  static std::atomic<int> runs{0};
  mi_register_category_thread_done([] { runs.fetch_add(1); });
  std::thread([] { mi_free(mi_malloc(8)); }).join();
  EXPECT_GE(runs.load(), 1);
  mi_register_category_thread_done(nullptr);
}

TEST(MimallocCategory, TheCLibraryMallocIsNotReplaced) {
  void* plain = std::malloc(64);
  void* ours = mi_malloc(64);
  EXPECT_TRUE(mi_owns_block(ours));
  if (categoryLayerUsesMimalloc()) {
    EXPECT_FALSE(mi_is_in_heap_region(plain)) << "malloc must stay the C library's";
    EXPECT_TRUE(mi_is_in_heap_region(static_cast<char*>(ours) - 16));
  }
  std::free(plain);
  mi_free(ours);
}

TEST(MimallocCategory, OptionsAreForwardedByIndex) {
  ASSERT_GT(mi_option_count(), 20);
  const long before = mi_option_get(19);  // max_errors
  mi_option_set(19, 7);
  EXPECT_EQ(mi_option_get(19), 7);
  mi_option_set(19, before);
  EXPECT_EQ(mi_option_get(1000), 0);
  mi_option_set(-1, 5);  // ignored
  EXPECT_FALSE(mi_thread_is_in_threadpool());
  mi_thread_set_in_threadpool();
  EXPECT_TRUE(mi_thread_is_in_threadpool());
}

// Page faults served without disk input, counted for the whole process since it began, so callers
// take the difference of two readings.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A buffer that grows to megabytes in steps slower than mimalloc's own
// decommit delay (a pass on a busy machine) must find the pages that its
// earlier steps and passes freed still committed, not fault them in afresh.
TEST(MimallocCategory, SlowGrowthReusesCommittedPages) {
  if (!categoryLayerUsesMimalloc()) GTEST_SKIP() << "the sanitizer build has no mimalloc";
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") != nullptr) GTEST_SKIP() << "delay set by the user";
  const auto pass = [] {
    size_t touched = 0;
    void* block = nullptr;
    // Sizes go up by half: 64 KiB, 96 KiB, 144 KiB and so on, 13 steps, the last about 8.1 MiB. A
    // pass thus writes about 24 MiB and sleeps at least 390 ms.
    for (size_t size = size_t{64} << 10; size < (size_t{12} << 20); size += size / 2) {
      block = mi_realloc(block, size);
      EXPECT_NE(block, nullptr);
      if (block == nullptr) return touched;
      std::memset(block, 1, size);
      touched += size;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    mi_free(block);
    return touched;
  };
  // The first pass commits the pages and is not measured. The second writes about 6,195 pages of 4
  // KiB, so fewer than about 774 new faults are allowed; faulting them in afresh would give far
  // more.
  pass();
  const long before = minorFaults();
  const long pages = static_cast<long>(pass() / 4096);
  const long faulted = minorFaults() - before;
  EXPECT_LT(faulted, pages / 8) << "of " << pages << " pages touched";
}

TEST(MimallocCategoryDeathTest, UnderflowIntoTheHeaderIsReportedBySanitizer) {
  if (!kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer";
  // The statement runs in a child process that has to die. The volatile write keeps the compiler
  // from dropping a store nobody reads, and the pattern accepts either of two names
  // AddressSanitizer may give the error.
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile char*>(mi_malloc(32));
        block[-1] = 1;
      },
      "use-after-poison|heap-buffer-overflow");
}

}  // namespace
}  // namespace ZVT::platform
