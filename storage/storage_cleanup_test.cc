// The cleanup thread: how large the store may grow, how far one cleanup
// trims it, and the thread keeping a store within its capacity while
// callers write.
#include "storage/storage_cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "base/tasks/tasks_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/event_codes.h"
#include "storage/file_cache.h"
#include "storage/sqlite_cache.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"
#include "storage/storage_utils.h"
#include "storage/zvt_storage.h"

namespace ZVT::ZvtStorage {
namespace {

using platform::testing::ScopedEnv;
using testutil::ScopedInt;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

struct CapacityCase {
  const char* name;
  int32_t fixedMB, highMB, lowMB;
  uint64_t available;
  uint64_t expected;
};

// Two cases one byte apart pin the threshold as inclusive: 16 GiB free gives the high limit, 16
// GiB - 1 the low one. The first two cases have 100 GiB free to show that the disk has no say
// there.
TEST(StorageCapacity, LimitFollowsTheFlagsAndTheFreeSpace) {
  const CapacityCase cases[] = {
      {"fixed wins whatever the disk", 100, 8192, 2048, 100 * kGiB, 100 * kMiB},
      {"high not above low gives low", 0, 1000, 2000, 100 * kGiB, 2000 * kMiB},
      {"large disk gives high", 0, 8192, 2048, 16 * kGiB, 8192 * kMiB},
      {"small disk gives low", 0, 8192, 2048, 16 * kGiB - 1, 2048 * kMiB},
      {"unknown space counts as large", 0, 8192, 2048, kUnknown, 8192 * kMiB},
  };
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedInt fixed(DFInt::ZvtStorageCapacityFixedMB, c.fixedMB);
    ScopedInt high(DFInt::ZvtStorageCapacityHighMB, c.highMB);
    ScopedInt low(DFInt::ZvtStorageCapacityLowMB, c.lowMB);
    EXPECT_EQ(capacityFromFlags(c.available), c.expected);
  }
  ScopedInt fixed(DFInt::ZvtStorageCapacityFixedMB, 100);
  // A fixed limit returns before the free space is measured, so this holds on any disk and doesn't
  // freeze a measurement for later tests in the process.
  EXPECT_EQ(ZvtStorage::maxCapacityBytes(), 100 * kMiB);
}

struct PlanCase {
  const char* name;
  uint64_t current, available, desired, capacity;
  bool needed;
  int32_t reason;
  uint64_t target;
};

// All cases use 90 percent and a 1 MiB minimum chunk. Over capacity, 3 GiB less 1 MiB is still
// above the clean target, so the target is 0.9 * 2147483648, cut to 1932735283 bytes. Short of
// disk only, the deficit is 1024 - 300 = 724 MiB, more than the 500 MiB stored, so the target is
// 0.
TEST(StorageCapacity, CleanupTargetsAsTable) {
  const uint64_t cap = 2048 * kMiB;
  const PlanCase cases[] = {
      {"at capacity is allowed", 2 * kGiB, 10 * kGiB, 1024 * kMiB, cap, false, 0, 0},
      {"over capacity", 3 * kGiB, 10 * kGiB, 1024 * kMiB, cap, true, 0, 1932735283},
      {"short of disk only", 500 * kMiB, 300 * kMiB, 1024 * kMiB, cap, true, 1, 0},
      {"both", 3 * kGiB, 300 * kMiB, 1024 * kMiB, cap, true, 2, 1932735283},
      {"short of disk, chunk smaller than the store", 1500 * kMiB, 1000 * kMiB, 1024 * kMiB, cap,
       true, 1, 1476 * kMiB},
      {"unknown free space is never short", 100 * kMiB, kUnknown, 1024 * kMiB, cap, false, 0, 0},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CleanupPlan plan = planCleanup(c.current, c.available, c.desired, c.capacity, 90, kMiB);
    EXPECT_EQ(plan.needed, c.needed);
    if (!c.needed) continue;
    EXPECT_EQ(plan.reason, c.reason);
    EXPECT_EQ(plan.target, c.target);
  }
}

// Puts the cache and data folders of each test into a temporary folder, and by default switches
// off both free-space triggers.
class CleanupThreadTest : public ::testing::Test {
 protected:
  CleanupThreadTest()
      : cache_("XDG_CACHE_HOME", folder_.child("cache")),
        data_("XDG_DATA_HOME", folder_.child("data")) {
    Flag::setFlagsLoaded();
  }

  // Must stay ahead of the two environment overrides: members are built in declaration order, and
  // both take their paths from this folder.
  test::TempFolder folder_{"zvt-cleanup"};
  ScopedEnv cache_;
  ScopedEnv data_;
  // Only the capacity decides, not the free space of the test machine.
  ScopedInt trigger_{DFInt::ZvtStorageAvailableDiskSpaceTriggerMB, 0};
  // mib(0) is 0, and no unsigned size is below 0, so the emergency removal can't fire.
  ScopedInt emergency_{DFInt::ZvtStorageMinAvailableSpaceBeforeCleanupThresholdMB, 0};
};

// Writes 8 * 25 * 256 KiB = 50 MiB against a capacity of 20 MiB, with a pass due every second,
// then waits for the cleanup thread to bring the total down.
TEST_F(CleanupThreadTest, StoreFallsWithinCapacityWhileEightThreadsWrite) {
  ScopedInt capacity(DFInt::ZvtStorageCapacityFixedMB, 20);
  ScopedInt period(DFInt::ZvtStoragePeriodicCleanupIntervalSec, 1);
  auto reporter = std::make_shared<testutil::RecordingReporter>();
  setStatsReporter(reporter);
  StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->isGood());

  // 8 writers, 50 MiB in all, 256 KiB a blob. Each stops at the deadline,
  // so that a store that blocks its writers fails here instead of at the
  // test's timeout.
  constexpr int kThreads = 8;
  constexpr uint32_t kBlob = 256 * 1024;
  constexpr int kPerThread = 25;
  constexpr double kWriteSeconds = 60;
  const double writeDeadline = Time::now() + kWriteSeconds;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  std::atomic<int> late{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      const std::string bytes(kBlob, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        if (Time::now() > writeDeadline) {
          // Counts every write this thread didn't get to: giving up at i = 20 adds 5.
          late.fetch_add(kPerThread - i);
          return;
        }
        const StorageKey key("blob-" + std::to_string(t) + "-" + std::to_string(i),
                             StorageCategory::ZvtStorageInternalLow);
        if (!store->set(key, bytes.data(), kBlob)) failures.fetch_add(1);
      }
    });
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(late.load(), 0) << "writes left undone after " << kWriteSeconds << " s";
  EXPECT_EQ(failures.load(), 0);

  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ASSERT_TRUE(handle);
  // The total falls when the eviction commits, before that iteration sends
  // its cleanup report and, after the statistics of the first counted
  // iteration, counts itself: the wait is for all three.
  constexpr double kCleanupSeconds = 30;
  uint64_t total = 0;
  const bool settled = test::waitFor(
      [&] {
        total = store->totalSize(true);
        return total <= 20 * kMiB && !reporter->cleanups().empty() && handle->iterationCount() >= 1;
      },
      kCleanupSeconds);
  EXPECT_TRUE(settled) << "not within capacity, reported and counted after " << kCleanupSeconds
                       << " s";
  EXPECT_LE(total, 20 * kMiB);
  EXPECT_GE(handle->iterationCount(), 1u);
  const std::vector<CleanupStats> cleanups = reporter->cleanups();
  ASSERT_FALSE(cleanups.empty());
  EXPECT_EQ(cleanups.front().reason, 0);
  // The report names the capacity and, apart from it, the target the
  // store was trimmed to.
  EXPECT_EQ(cleanups.front().maxCapacityBytes, 20 * kMiB);
  // With the default of 90 percent the clean target is 18 MiB. The test asks only for a target
  // strictly between 0 and the capacity, so it doesn't depend on that exact percentage.
  EXPECT_GT(uint64_t(cleanups.front().targetBytes), 0u);
  EXPECT_LT(uint64_t(cleanups.front().targetBytes), 20 * kMiB);
  handle.reset();
  ZvtStorage::shutdown();
}

// With a period of an hour the timer can't start a pass, so the one counted below has to come from
// the shutdown. Six blobs of 512 KiB make 3 MiB against a capacity of 1 MiB, enough to need a
// trim.
TEST_F(CleanupThreadTest, StopRunsOneLastIterationWithoutEmergencyOrReport) {
  ScopedInt period(DFInt::ZvtStoragePeriodicCleanupIntervalSec, 3600);
  ScopedInt capacity(DFInt::ZvtStorageCapacityFixedMB, 1);
  // Would fire on every volume, if the last iteration ran it.
  ScopedInt emergency(DFInt::ZvtStorageMinAvailableSpaceBeforeCleanupThresholdMB,
                      std::numeric_limits<int32_t>::max() >> 1);
  const auto oldLog = DFLog::ZvtStorage.value;
  // The line counted below is logged as Verbose, so the channel's level is changed for this test
  // and put back at its end.
  DFLog::ZvtStorage.value = 6 | (6 << 8);
  auto reporter = std::make_shared<testutil::RecordingReporter>();
  setStatsReporter(reporter);
  FLog::testing::LogCapture log;
  StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
  ASSERT_NE(store, nullptr);
  const std::string bytes(512 * 1024, 'z');
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(
        store->set(StorageKey("big-" + std::to_string(i), StorageCategory::ZvtStorageInternalLow),
                   bytes.data(), uint32_t(bytes.size())));
  const std::string root = getFileCacheDirectory();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log.count("ZvtStorage::cleanupOnce [BEGIN]"), 0u);

  ZvtStorage::shutdown();
  // Exactly 1: none would mean that the stop cut off the last pass, two that the loop went round
  // again.
  EXPECT_EQ(log.count("ZvtStorage::cleanupOnce [BEGIN]"), 1u);
  EXPECT_EQ(getEventCount(kEventEmergencyRemoval), 0u);
  EXPECT_TRUE(reporter->cleanups().empty());
  // The last iteration still trimmed the store.
  FileCache files(root, "temp", false, false);
  // The store is gone by now, so a separate file cache reloads the folder and sums what is left
  // there.
  files.reloadStats(true, true, false, false);
  EXPECT_LE(files.totalSize(true), kMiB);
  DFLog::ZvtStorage.value = oldLog;
}

}  // namespace
}  // namespace ZVT::ZvtStorage

namespace ZVT::ZvtStorage {
namespace {

// The deepest byte of the calling routine's stack that was written since
// paintStack, as bytes used from the top.
constexpr unsigned char kPaint = 0xA5;

// Fills the unused part of the stack, from its low end up to just below this frame. It must not be
// inlined, so that the local marks this call's own depth. It writes outside its own objects, which
// the address sanitizer would otherwise report.
__attribute__((no_sanitize_address, noinline)) void paintStack(uintptr_t base) {
  volatile unsigned char here = 0;
  // Leaves 1 KiB below this frame alone.
  const uintptr_t stop = reinterpret_cast<uintptr_t>(&here) - 1024;
  for (uintptr_t p = base; p < stop; ++p) *reinterpret_cast<volatile unsigned char*>(p) = kPaint;
}

// Walks up from the low end to the first byte that lost its paint. On a stack of 65536 bytes whose
// first changed byte lies 40000 above the base, 25536 are used. A byte written with the paint
// value itself goes unnoticed.
__attribute__((no_sanitize_address)) size_t stackUsed(uintptr_t base, uintptr_t end) {
  uintptr_t p = base;
  while (p < end && *reinterpret_cast<volatile unsigned char*>(p) == kPaint) ++p;
  return end - p;
}

// Twelve blobs of 200 KiB make 2400 KiB against a capacity of 1 MiB, so the measured pass has
// eviction to do and doesn't return early.
TEST_F(CleanupThreadTest, CleanupPassFitsTheCleanupThreadStack) {
  ScopedInt capacity(DFInt::ZvtStorageCapacityFixedMB, 1);
  ScopedInt period(DFInt::ZvtStoragePeriodicCleanupIntervalSec, 3600);
  auto reporter = std::make_shared<testutil::RecordingReporter>();
  setStatsReporter(reporter);
  StorageInterface* store = ZvtStorage::getStorageInterface("http-write");
  ASSERT_NE(store, nullptr);
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ASSERT_TRUE(handle && handle->sqliteCache());
  const std::string bytes(200 * 1024, 'q');
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(
        store->set(StorageKey("deep-" + std::to_string(i), StorageCategory::ZvtStorageInternalLow),
                   bytes.data(), uint32_t(bytes.size())));
  for (int i = 0; i < 12; ++i)
    store->get(StorageKey("deep-" + std::to_string(i), StorageCategory::ZvtStorageInternalLow));

  // The same stack as the cleanup thread's: one whole pass (hit list,
  // checkpoints, orphan scan, eviction, rolling statistics with the
  // self-test) on a routine of that size.
  size_t used = 0;
  // Stays 0 when the probe isn't on a routine; the check after the join then fails instead of
  // passing without a measurement.
  size_t size = 0;
  TVQ::Thread probe(
      "StackProbe",
      [&] {
        uintptr_t base = 0, end = 0;
        if (!TVQ::this_thread::isRoutine(&base, &end)) return;
        size = end - base;
        // Keep painting, pass and measuring next to each other: anything else called in between
        // would leave its own traces in the paint.
        paintStack(base);
        handle->cleanupIteration(Time::now());
        used = stackUsed(base, end);
      },
      static_cast<size_t>(FInt::ZvtStorageCleanupThreadStackSizeBytes.get()), 1);
  probe.join();
  ASSERT_GT(size, 0u);
  std::printf("cleanup pass: %zu of %zu stack bytes used\n", used, size);
  // More than 4 KiB must stay free: of 65536 bytes, fewer than 61440 may be used.
  EXPECT_LT(used, size - 4096);
  // The probe's pass is the first counted one, and 0 % 15 is 0, so it collects the statistics
  // once. The store's own thread is meant to be in its hour-long wait all the while.
  EXPECT_EQ(reporter->rollingStats().size(), 1u);
  EXPECT_EQ(reporter->rollingStats().front()->selfTestResult, 0);
  handle.reset();
  ZvtStorage::shutdown();
}

}  // namespace
}  // namespace ZVT::ZvtStorage
