/*
 * Exercises the allocator's bookkeeping end to end and checks it through the public counters, the
 * captured log lines and the mimalloc options. The cases share process-wide state: two registered
 * categories, the walk time and snapshot, the flags, and the sampling switch. They therefore reset
 * the walk state, compare against counts taken beforehand, or put changed values back before they
 * end. Byte totals for heap memory move only when a walk runs, so those cases allocate, walk and
 * then read, while GPU totals change as soon as a report is recorded. The last cases step a small
 * character buffer through its growth.
 */
#include "base/runtime/heap.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/flags/flog.h"
#include "platform/mimalloc_category.h"

ZVT_DECLARE_DFINT(MemoryHeapSnapshotMaxAgeMs)
ZVT_DECLARE_DFINT(MemoryHeapWalkCooldownMs)
ZVT_DECLARE_DFINT(MemoryHeapWalkCooldownMsDuringExperienceLaunch)
ZVT_DECLARE_FLOG(Memory)
ZVT_DECLARE_DFLOG(Mimalloc)
ZVT_DECLARE_FINT(mi_option_max_errors)
ZVT_DECLARE_FINT(mi_option_show_stats)

namespace ZVT::Memory {
namespace {

// Registered during static initialization, before a test body runs. Totals under these ids carry
// over from one test to the next, so a test that leaves blocks live or GPU bytes unbalanced would
// disturb the exact comparisons elsewhere.
const uint32_t kGpuCategory = registerCategory("test/gpu", 0);
const uint32_t kWalkCategory = registerCategory("test/walk", 0);

using FLog::testing::LogCapture;

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(HeapWalk, CooldownLimitsRequestedWalks) {
  // Forgets walks made by other tests; otherwise the first request could fall inside their
  // cooldown and be refused.
  detail::resetHeapWalkState();
  EXPECT_TRUE(requestHeapWalk(true));
  EXPECT_FALSE(requestHeapWalk(true)) << "within the 250 ms cooldown";
  // No experience launch is active here, so passing false still selects the normal cooldown.
  EXPECT_FALSE(requestHeapWalk(false));

  // The experience-launch cooldown applies only without useNormalCooldown.
  DFInt::MemoryHeapWalkCooldownMs.value = 0;
  // With the normal cooldown at 0 the first request walks at once. The second asks for the launch
  // cooldown, which still covers the walk just made, and is refused. Once the launch ends, the
  // same call falls back to 0 and walks.
  setExperienceLaunchActive(true);
  EXPECT_TRUE(requestHeapWalk(true));
  EXPECT_FALSE(requestHeapWalk(false));
  setExperienceLaunchActive(false);
  EXPECT_TRUE(requestHeapWalk(false));
  DFInt::MemoryHeapWalkCooldownMs.value = 250;
}

TEST(HeapWalk, SnapshotFreshnessFollowsTheConfiguredAge) {
  detail::resetHeapWalkState();
  EXPECT_FALSE(isHeapSnapshotFresh(false)) << "no snapshot yet";
  heapWalkAndWait();
  struct Case {
    int32_t configuredAgeMs;
    bool useConfigured;
    bool fresh;
  };
  // The snapshot is only moments old, so the result depends on which limit is chosen. An age of 0
  // is not positive and leaves the 30 s limit in force; -1 answers false, but only when the
  // configured age is asked for; 60000 allows a full minute.
  const Case cases[] = {
      {0, false, true}, {0, true, true}, {-1, false, true}, {-1, true, false}, {60000, true, true},
  };
  for (const Case& c : cases) {
    DFInt::MemoryHeapSnapshotMaxAgeMs.value = c.configuredAgeMs;
    EXPECT_EQ(isHeapSnapshotFresh(c.useConfigured), c.fresh)
        << c.configuredAgeMs << " " << c.useConfigured;
  }
  DFInt::MemoryHeapSnapshotMaxAgeMs.value = 0;
}

TEST(HeapWalk, VisitorSeesSubCategoryAndFlagApart) {
  const uint32_t saved = getCurrentCategoryWord();
  // Builds a category word: the flag in bit 15, the sub-category from bit 10 up, the category in
  // the low ten bits. Sub-category 3 adds 0xC00, so the word is 0x8C00 plus the category id.
  exchangeCurrentCategoryWord(0x8000u | (3u << 10) | kWalkCategory);
  void* flagged = allocate(3000);
  exchangeCurrentCategoryWord(kWalkCategory);
  void* plain = allocate(1000);
  exchangeCurrentCategoryWord(saved);

  using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
  std::map<Key, uint64_t> seen;
  // A lambda without captures converts to the plain function pointer the visitor type needs, so
  // the map travels through the user pointer. Adding rather than assigning keeps the sum right if
  // a key is reported more than once.
  visitLiveBytes(
      [](uint32_t sub, uint32_t flag, uint32_t category, uint64_t bytes, void* user) {
        (*static_cast<std::map<Key, uint64_t>*>(user))[{sub, flag, category}] += bytes;
      },
      &seen);
  // Compares with the usable size because the allocator may round a request of 3000 up. Equality
  // also requires that no other block is live under the same word.
  EXPECT_EQ((seen[{3, 1, kWalkCategory}]), platform::mi_malloc_usable_size(flagged));
  EXPECT_EQ((seen[{0, 0, kWalkCategory}]), platform::mi_malloc_usable_size(plain));
  visitLiveBytes(nullptr, nullptr);

  // The walk folds both words into the category's heap total.
  heapWalkAndWait();
  EXPECT_EQ(getCategoryBytes(kWalkCategory, kMemoryTypeHeap),
            platform::mi_malloc_usable_size(flagged) + platform::mi_malloc_usable_size(plain));
  deallocate(flagged);
  deallocate(plain);
}

// Four threads make 80 calls in total. Each call either walks or waits for the walk in progress,
// so the joins would hang if a waiter were never released.
TEST(HeapWalk, ConcurrentWaitersShareWalks) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) heapWalkAndWait();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(isHeapSnapshotFresh(false));
}

TEST(HeapWalk, PeaksFollowWalksWhileSamplingIsActive) {
  requestAllocationSampling(true);
  // Drops any peak left by earlier walks, so the value read below comes from this block.
  resetCategoryPeaks(kWalkCategory);
  void* block = nullptr;
  {
    // The scope ends before the walk, so only this one allocation is charged to the category.
    CategoryScope scope(kWalkCategory);
    block = allocate(64000);
  }
  heapWalkAndWait();
  const uint64_t peak = getCategoryPeakBytes(kWalkCategory, kMemoryTypeHeap);
  EXPECT_GE(peak, 64000u);
  // Freeing alone does not change the stored total; the second walk brings it to 0 and leaves the
  // peak where it was.
  deallocate(block);
  heapWalkAndWait();
  EXPECT_EQ(getCategoryBytes(kWalkCategory, kMemoryTypeHeap), 0u);
  EXPECT_EQ(getCategoryPeakBytes(kWalkCategory, kMemoryTypeHeap), peak) << "peaks only rise";
  resetCategoryPeak(kWalkCategory, kMemoryTypeHeap);
  EXPECT_EQ(getCategoryPeakBytes(kWalkCategory, kMemoryTypeHeap), 0u);
  requestAllocationSampling(false);
}

TEST(ExternalMemory, GpuTotalsPeaksAndUnderflow) {
  LogCapture capture;
  requestAllocationSampling(true);
  // The allocation count is cumulative, so the check uses the difference from this starting value.
  const uint64_t countBefore = getCategoryAllocationCount(kGpuCategory, kMemoryTypeGpu);
  recordExternalAllocation(kGpuCategory, kMemoryTypeGpu, 7, 40);
  EXPECT_EQ(getCategoryBytes(kGpuCategory, kMemoryTypeGpu), 40u);
  EXPECT_EQ(getCategoryPeakBytes(kGpuCategory, kMemoryTypeGpu), 40u);
  EXPECT_EQ(getCategoryAllocationCount(kGpuCategory, kMemoryTypeGpu) - countBefore, 1u);
  EXPECT_EQ(getCategoryTotal(kGpuCategory), 40u);

  // A free of 100 against 40: logged; the total then reads 0.
  recordExternalFree(kGpuCategory, kMemoryTypeGpu, 7, 100);
  EXPECT_EQ(getCategoryBytes(kGpuCategory, kMemoryTypeGpu), 0u);
  EXPECT_TRUE(anyLineContains(
      capture.all(),
      "[FLog::Memory] Deallocate: category total error. category test/gpu total 40 size 100"));
  // The stored total is 40 - 100 = -60. Adding 30 gives -30, which still reads 0, and adding 40
  // more gives 10.
  recordExternalAllocation(kGpuCategory, kMemoryTypeGpu, 7, 30);
  EXPECT_EQ(getCategoryBytes(kGpuCategory, kMemoryTypeGpu), 0u) << "still below zero";
  recordExternalAllocation(kGpuCategory, kMemoryTypeGpu, 7, 40);
  EXPECT_EQ(getCategoryBytes(kGpuCategory, kMemoryTypeGpu), 10u);

  // Heap reports change no byte total; both kinds are counted.
  const AllocationStats before = *getCurrentAllocationStats();
  recordExternalAllocation(kGpuCategory, kMemoryTypeHeap, 1, 5000);
  recordExternalFree(kGpuCategory, kMemoryTypeHeap, 1, 5000);
  EXPECT_EQ(getCurrentAllocationStats()->allocatedBytes - before.allocatedBytes, 5000u);
  EXPECT_EQ(getCurrentAllocationStats()->freedBytes - before.freedBytes, 5000u);
  // Returns the remaining 10 bytes, so the category is back at 0 for the next test.
  recordExternalFree(kGpuCategory, kMemoryTypeGpu, 7, 10);
  recordExternalAllocation(5000, kMemoryTypeGpu, 0, 10);  // invalid: nothing
  requestAllocationSampling(false);
}

TEST(ExternalMemory, DeferredFreesWaitForTheirFlush) {
  recordExternalAllocation(kGpuCategory, kMemoryTypeGpu, 1, 300);
  deferExternalFree(kGpuCategory, kMemoryTypeGpu, 1, 100);
  // Tag 2 was never allocated, yet its 50 bytes count: tags are not matched. The flush gives 300 -
  // 100 - 50 = 150.
  deferExternalFree(kGpuCategory, kMemoryTypeGpu, 2, 50);
  EXPECT_EQ(getCategoryBytes(kGpuCategory, kMemoryTypeGpu), 300u);
  flushDeferredFrees(kGpuCategory);
  EXPECT_EQ(getCategoryBytes(kGpuCategory, kMemoryTypeGpu), 150u);
  flushDeferredFrees(kGpuCategory);
  EXPECT_EQ(getCategoryBytes(kGpuCategory, kMemoryTypeGpu), 150u) << "the list was emptied";
  deferExternalFree(kGpuCategory, kMemoryTypeGpu, 3, 150);
  flushDeferredFrees(900);  // beyond the lists: nothing
  flushAllDeferredFrees();
  EXPECT_EQ(getCategoryBytes(kGpuCategory, kMemoryTypeGpu), 0u);
}

TEST(ExternalMemoryDeathTest, UnknownMemoryTypeIsFatal) {
  // The fatal call runs in a child process, so the checks after it still execute here. The
  // parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH(externalAllocatorType(static_cast<MemoryType>(2)),
               "Unhandled MemoryType value in externalAllocatorType\\(\\)");
  EXPECT_EQ(externalAllocatorType(kMemoryTypeHeap), kAllocatorExternalAllocateHeap);
  EXPECT_EQ(externalAllocatorType(kMemoryTypeGpu), kAllocatorExternalAllocateGpu);
}

TEST(Collection, EveryPollerCollectsOncePerRequest) {
  LogCapture capture;
  // Starting from the current generation makes the first collect a no-op; a smaller starting value
  // would collect and log at once.
  uint64_t lastSeen = getCollectGeneration(nullptr);
  collect(lastSeen);
  EXPECT_FALSE(anyLineContains(capture.all(), "Calling mi_collect"));
  requestCollect();
  uint64_t generation = 0;
  EXPECT_EQ(getCollectGeneration(&generation), lastSeen + 1);
  EXPECT_EQ(generation, lastSeen + 1);
  collect(lastSeen);
  EXPECT_EQ(lastSeen, generation);
  EXPECT_TRUE(anyLineContains(capture.all(), "[FLog::Output] Calling mi_collect"));
  const size_t linesAfterFirst = capture.all().size();
  // lastSeen now equals the generation, so this call adds no log line.
  collectNoexcept(lastSeen);
  EXPECT_EQ(capture.all().size(), linesAfterFirst);
  collectIfEnabled();  // flags not loaded: nothing
}

TEST(AllocatorSetUp, OptionsAreAppliedFromFlagsAndDumped) {
  EXPECT_TRUE(isMimallocIntegrationDetected());
  size_t count = 0;
  const MimallocOption* options = getMimallocOptions(&count);
  // Stops the test on a wrong count, before entry 47, the last one, is read.
  ASSERT_EQ(count, 48u);
  EXPECT_STREQ(options[0].name, "show_errors");
  EXPECT_STREQ(options[13].name, "purge_delay");
  EXPECT_STREQ(options[47].name, "palette_drain_budget");

  LogCapture capture;
  const uint64_t savedChannel = DFLog::Mimalloc.value;
  DFLog::Mimalloc.value = 6 | (4 << 8);
  const long savedMaxErrors = platform::mi_option_get(19);
  FInt::mi_option_max_errors.value = 5;
  describeMimallocSettings();
  EXPECT_EQ(platform::mi_option_get(19), 5);
  const auto lines = capture.all();
  EXPECT_TRUE(anyLineContains(lines, "[DFLog::Mimalloc] Mimalloc integration detected, settings:"));
  EXPECT_TRUE(anyLineContains(lines, "[DFLog::Mimalloc] mi_option_max_errors=5"));
  EXPECT_TRUE(anyLineContains(lines, "[DFLog::Mimalloc] mi_option_show_stats=0"));
  EXPECT_FALSE(anyLineContains(lines, "mi_option_palette_drain_budget")) << "not in this mimalloc";
  // A flag of -1 means keep, so resetting it does not undo the 5 already applied; the library
  // option has to be restored separately.
  FInt::mi_option_max_errors.value = -1;
  platform::mi_option_set(19, savedMaxErrors);
  DFLog::Mimalloc.value = savedChannel;
}

TEST(ThreadCache, SetUpAndTearDownOnPlainThreads) {
  // A fresh thread has its own record, which starts uninitialized whatever other tests did on the
  // main thread.
  std::thread([] {
    EXPECT_EQ(getThreadCacheState()->initialized, 0);
    initializeThreadCache("worker");
    EXPECT_EQ(getThreadCacheState()->initialized, 1);
    destroyThreadCache("worker");
    EXPECT_EQ(getThreadCacheState()->initialized, 0);
  }).join();
  initializeThreadCacheMainThread();
  EXPECT_EQ(getThreadCacheState()->initialized, 1);
  EXPECT_GE(getPageSize(), 4096u);
  // A power of two shares no bits with the number below it: 4096 & 4095 is 0.
  EXPECT_EQ(getPageSize() & (getPageSize() - 1), 0u);
}

TEST(InlineCharBuffer, GrowsOffTheInlineBytes) {
  InlineCharBuffer<8> buffer;
  buffer.append("abc");
  buffer.append(nullptr);
  EXPECT_TRUE(buffer.isInline());
  // 3 + 13 = 16 characters no longer fit in 8 inline bytes, so the text moves to the heap.
  buffer.append("defghijklmnop");
  EXPECT_FALSE(buffer.isInline());
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), "abcdefghijklmnop");
  EXPECT_GE(buffer.capacity(), 16u);
}

// The buffer of the log sinks and the profiler, at its usual 32 inline
// bytes: where it stands after each step of building it.
TEST(InlineCharBuffer, GrowsByDoublingPlusOneOrToWhatIsNeeded) {
  struct Case {
    const char* what;
    const char* text;  // the constructor's text
    int pushes;        // then characters pushed ('a', 'b', ...)
    int appended;      // then characters appended at once ('x')
    size_t size;
    size_t capacity;
    bool isInline;
  };
  // Growth takes the larger of twice the capacity plus one and the size needed. From 32, a need of
  // 40 gives 65; from 65, a need of 133 exceeds 131 and gives exactly 133.
  const Case cases[] = {
      {"null text", nullptr, 0, 0, 0, 32, true},
      {"empty text", "", 0, 0, 0, 32, true},
      {"short text", "hello", 0, 0, 5, 32, true},
      {"32 pushes fill the inline bytes", nullptr, 32, 0, 32, 32, true},
      {"the 33rd push moves to 2 x 32 + 1", nullptr, 33, 0, 33, 65, false},
      {"then 100 more need 133, more than 131", nullptr, 33, 100, 133, 133, false},
      {"a long text takes what it needs", "0123456789012345678901234567890123456789", 0, 0, 40, 65,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InlineCharBuffer<32> buffer(c.text);
    std::string expected = c.text != nullptr ? c.text : "";
    for (int i = 0; i < c.pushes; ++i) {
      const char ch = static_cast<char>('a' + i % 26);
      // push_back returns the length before the character is added, so the comparison must come
      // before expected grows.
      EXPECT_EQ(buffer.push_back(ch), expected.size());
      expected.push_back(ch);
    }
    const std::string more(static_cast<size_t>(c.appended), 'x');
    // With nothing to append the range is empty and causes no growth, even at 32 of 32, so that
    // row stays inline.
    buffer.append(more.data(), more.data() + more.size());
    expected += more;
    EXPECT_EQ(buffer.size(), c.size);
    EXPECT_EQ(buffer.capacity(), c.capacity);
    EXPECT_EQ(buffer.isInline(), c.isInline);
    // The size is passed explicitly because the buffer stores no terminating null.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), expected);
  }
}

}  // namespace
}  // namespace ZVT::Memory
