/*
 * Checks allocation counting at three levels: single records, the process-wide table that gathers
 * them, and the tracker that picks events to time and informs listeners. The record tests feed
 * hand-picked sizes and durations into local objects, so their expectations are exact. The table
 * tests allocate on short-lived threads and read shared totals, so they compare differences or
 * bounds instead. The tracker is shared too: each sampling request added in this process is
 * withdrawn again, because the sampling tests count on starting from mode 0.
 */
#include "base/runtime/allocation_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ZVT::Memory {
namespace {

TEST(AllocationStats, RecordsPeaksAndLargest) {
  AllocationStats stats{};
  stats.recordAllocation(100, 0);
  // Live bytes are held in units of 16, rounded up: 100 / 16 = 6.25 becomes 7.
  EXPECT_EQ(stats.peakLive16, 7u);
  stats.recordAllocation(20, 0);
  EXPECT_EQ(stats.peakLive16, 8u) << "120 bytes round up to 128";
  EXPECT_EQ(stats.largest, 100u);
  stats.recordFree(100, 0);
  stats.recordFree(20, 0);
  // Frees lower the live count but leave the peak, which still reads 8 units, or 8 * 16 = 128
  // bytes.
  EXPECT_EQ(stats.peakLive16, 8u);
  EXPECT_EQ(stats.getPeakLiveBytes(), 128u);
  EXPECT_EQ(stats.getLiveBytes(), 0u);
  EXPECT_EQ(stats.getLiveCount(), 0u);
  EXPECT_EQ(stats.getAllocationCount(), 2u);
  EXPECT_EQ(stats.getFreedBytes(), 120u);

  // Sizes above 32 bits compare by their low 32 bits.
  stats.recordAllocation((uint64_t{1} << 32) + 5, 0);
  // The low half of this size is 5, which is below 100, so the maximum stays.
  EXPECT_EQ(stats.largest, 100u);

  AllocationStats timed{};
  timed.recordAllocation(8, 0.000001);
  // Times are kept in units of 16 ns with the remainder dropped: 1000 / 16 = 62.5 is stored as 62
  // and reads back as 992 ns.
  EXPECT_EQ(timed.allocationTime, 62u) << "1000 ns >> 4";
  timed.recordFree(8, 0.000002);
  EXPECT_EQ(timed.freeTime, 125u);
  EXPECT_NEAR(timed.getAllocationSeconds(), 62 * 16e-9, 1e-15);
}

TEST(AllocationStats, MergeAddsPeaks) {
  AllocationStats a{};
  AllocationStats b{};
  a.recordAllocation(100, 0);  // peak 7
  b.recordAllocation(80, 0);   // peak 5
  b.recordAllocation(300, 0);
  b.recordFree(300, 0);
  // The 300-byte block had lifted the peak to 380 bytes, or 24 units. Setting it back to 5 gives
  // the merge a known sum, 7 + 5 = 12.
  b.peakLive16 = 5;
  a.merge(b);
  EXPECT_EQ(a.peakLive16, 12u);
  EXPECT_EQ(a.allocations, 3u);
  EXPECT_EQ(a.frees, 1u);
  // Byte totals add up, 100 + 80 + 300, while the largest size is the maximum of both records.
  EXPECT_EQ(a.allocatedBytes, 480u);
  EXPECT_EQ(a.largest, 300u);
  a.reset();
  EXPECT_EQ(a.allocations, 0u);
  EXPECT_EQ(a.peakLive16, 0u);
}

TEST(AllocationStats, KindNames) {
  const char* const names[] = {
      "Allocate", "Reallocate",           "AllocateAligned",     "ReallocateAligned",
      "Unknown",  "ExternalAllocateHeap", "ExternalAllocateGPU", "ErrorUndefinedAllocator"};
  for (uint32_t kind = 0; kind < 8; ++kind) {
    EXPECT_STREQ(getAllocatorTypeName(kind), names[kind]);
    EXPECT_EQ(isExternalAllocatorType(kind), kind == 5 || kind == 6);
  }
  // Kinds past the end of the name list share the last name.
  EXPECT_STREQ(getAllocatorTypeName(200), "ErrorUndefinedAllocator");
}

TEST(AllocationStatsTable, EndedThreadsAreMergedIntoSnapshots) {
  AllocationStatsTable& table = getGlobalAllocationStats();
  // Earlier tests have already counted into this table, so only the growth between two snapshots
  // says anything.
  const AllocationStats before = snapshotAllocationStats(table);
  std::thread([] {
    for (int i = 0; i < 100; ++i) deallocate(allocate(64));
  }).join();
  const AllocationStats after = snapshotAllocationStats(table);
  // Lower bounds leave room for other allocations recorded in between; the thread's own share is
  // 100 blocks of 64 bytes, 6400 in total.
  EXPECT_GE(after.allocations - before.allocations, 100u);
  EXPECT_GE(after.frees - before.frees, 100u);
  EXPECT_GE(after.allocatedBytes - before.allocatedBytes, 6400u);
}

// A take hands over what was counted and starts the table again, so that
// consecutive takes count every allocation once.
TEST(AllocationStatsTable, ATakeCountsEachAllocationOnce) {
  AllocationStatsTable& table = getGlobalAllocationStats();
  // This result is dropped on purpose: it clears what earlier tests left in the table.
  takeAllocationStats(table);
  std::thread([] {
    for (int i = 0; i < 100; ++i) deallocate(allocate(64));
  }).join();
  const AllocationStats first = takeAllocationStats(table);
  EXPECT_GE(first.allocations, 100u);
  EXPECT_GE(first.allocatedBytes, 6400u);
  const AllocationStats second = takeAllocationStats(table);
  // A few stray allocations between the takes are tolerated, but a repeat of the first take would
  // bring at least 100.
  EXPECT_LT(second.allocations, 100u) << "the first take's allocations counted again";
}

TEST(AllocationStatsTable, ThreadsBeyondTheSlotsKeepLocalRecords) {
  // 140 threads alive at once: at most 128 records come from the table.
  constexpr int kThreads = 140;
  AllocationStatsTable& table = getGlobalAllocationStats();
  std::mutex mutex;
  std::condition_variable cv;
  int ready = 0;
  bool release = false;
  // Atomic because the threads add to it before they take the mutex.
  std::atomic<int> inTable{0};
  // A record whose address lies inside the table object occupies a slot; an address outside it
  // means the thread uses a record of its own.
  const auto* begin = reinterpret_cast<const char*>(&table);
  const auto* end = begin + sizeof(AllocationStatsTable);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      deallocate(allocate(32));
      const auto* record = reinterpret_cast<const char*>(getCurrentAllocationStats());
      if (record >= begin && record < end) inTable.fetch_add(1);
      std::unique_lock<std::mutex> lock(mutex);
      ++ready;
      // Workers and the main thread wait on the same condition variable for different things, so
      // waking a single waiter could pick the wrong one.
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // No worker may leave before all 140 have looked up their record; otherwise a freed slot could
    // be used twice and the count could pass 128.
    cv.wait(lock, [&] { return ready == kThreads; });
    release = true;
    cv.notify_all();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(inTable.load(), AllocationStatsTable::kSlots);
  EXPECT_GT(inTable.load(), 0) << "free slots are used";

  // All slots come back once their threads have ended.
  std::thread([&] {
    const auto* record = reinterpret_cast<const char*>(getCurrentAllocationStats());
    EXPECT_TRUE(record >= begin && record < end);
  }).join();
}

TEST(AllocationTracker, SamplingModeFollowsRequests) {
  AllocationTracker& tracker = AllocationTracker::get();
  // The expected modes below are absolute, so the test stops here if a request is still
  // outstanding.
  ASSERT_EQ(tracker.getSamplingMode(), 0);
  tracker.addSamplingRequest(true);
  tracker.addTimedSamplingRequest(true);
  // With both kinds of request open the timed one wins; withdrawing it falls back to mode 1, not
  // to 0.
  EXPECT_EQ(tracker.getSamplingMode(), 2);
  tracker.addTimedSamplingRequest(false);
  EXPECT_EQ(tracker.getSamplingMode(), 1);
  EXPECT_TRUE(isAllocationSamplingActive());
  tracker.addSamplingRequest(false);
  EXPECT_EQ(tracker.getSamplingMode(), 0);
  EXPECT_FALSE(isAllocationSamplingActive());
}

class CountingListener : public IAllocationListener {
 public:
  void onAttach(const AllocationStats&) override { ++attached; }
  void onAllocateBegin(const AllocationEvent&) override { ++allocateBegins; }
  void onAllocateEnd(const AllocationEvent&, uint64_t size, double seconds) override {
    lastSize = size;
    lastSeconds = seconds;
  }
  void onFreeBegin(const AllocationEvent&) override { ++freeBegins; }
  void onFreeEnd(const AllocationEvent&, uint64_t, double) override {}

  int attached = 0;
  int allocateBegins = 0;
  int freeBegins = 0;
  uint64_t lastSize = 0;
  // Starts negative so that a listener whose end callback never ran cannot pass the duration
  // check.
  double lastSeconds = -1;
};

// The child exits with 0 only if every step held. A null listener is refused, eight are accepted,
// and the ninth gets its attach call although it is then turned down, so it sees no later events.
// In timed mode an allocation has weight 1, and the 2 ms sleep between begin and end must show up
// in the reported seconds. The external GPU event keeps weight 0 but still reaches the listeners.
TEST(AllocationTrackerDeathTest, NinthListenerIsRefusedAfterItsAttach) {
  // Listeners stay registered for good: run in a child process.
  EXPECT_EXIT(
      {
        AllocationTracker& tracker = AllocationTracker::get();
        static CountingListener listeners[9];
        bool ok = !tracker.addListener(nullptr);
        for (int i = 0; i < 8; ++i) ok = ok && tracker.addListener(&listeners[i]);
        ok = ok && !tracker.addListener(&listeners[8]) && listeners[8].attached == 1;

        // The instrumented path, every allocation timed.
        tracker.addTimedSamplingRequest(true);
        AllocationEvent event(kAllocatorAllocate, 64);
        const uint32_t before = getCurrentAllocationStats()->allocationTime;
        tracker.beginAllocation(event);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        tracker.endAllocation(event, 64);
        ok = ok && event.timing.weight == 1 && listeners[0].allocateBegins == 1 &&
             listeners[7].lastSize == 64 && listeners[7].lastSeconds >= 0.002 &&
             listeners[8].allocateBegins == 0 &&
             getCurrentAllocationStats()->allocationTime > before;
        AllocationEvent untimed(kAllocatorExternalAllocateGpu, 8, kMemoryTypeGpu, true);
        tracker.beginFree(untimed);
        tracker.endFree(untimed, 8);
        ok = ok && untimed.timing.weight == 0 && listeners[3].freeBegins == 1;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AllocationTracker, SampledModeTimesOneAllocationInEveryFrequency) {
  AllocationTracker& tracker = AllocationTracker::get();
  tracker.addSamplingRequest(true);
  int timed = 0;
  // One event in 30 is timed and carries weight 30 to stand for the others, so 90 events in a row
  // hold three timed ones wherever the cycle begins.
  for (int i = 0; i < 90; ++i) {
    AllocationEvent event(kAllocatorAllocate, 16);
    tracker.beginAllocation(event);
    if (event.timing.weight > 0) {
      EXPECT_EQ(event.timing.weight, 30);
      ++timed;
    }
    tracker.endAllocation(event, 16);
  }
  EXPECT_EQ(timed, 3);
  tracker.addSamplingRequest(false);
}

}  // namespace
}  // namespace ZVT::Memory
