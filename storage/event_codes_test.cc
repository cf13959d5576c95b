/*
 * Checks the event counters and the slot that holds the statistics reporter. The counters live as
 * long as the process, so the cases read a starting value first and test the difference. The
 * threaded cases send one body through onThreads and compare the sums once the threads have
 * joined. The reporter slot can be emptied, so its case resets it at both ends.
 */
#include "storage/event_codes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/stats_reporter.h"
#include "storage/storage_test_util.h"
#include "storage/zvt_storage.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::RecordingReporter;
using testutil::ScopedInt;

// Gives each thread its own copy of the body and returns after the last join. What the body
// captured by reference therefore outlives the threads, and a relaxed counter read afterwards
// gives its final value.
template <typename Body>
void onThreads(int threads, Body body) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(body);
  for (auto& thread : running) thread.join();
}

// The counters are process-wide and never reset: every case works from the
// value it finds.
TEST(EventCodes, MissCounterStopsAtItsCap) {
  struct Case {
    int32_t capAbove;                // the cap, above the counter's current value; 0: no cap
    std::vector<uint32_t> returned;  // by five increments, above that value
  };
  // If the counter stands at 10, the first row sets the cap to 13: five increments return 11, 12,
  // 13, 13, 13, which less the start is 1, 2, 3, 3, 3.
  const Case cases[] = {{3, {1, 2, 3, 3, 3}}, {0, {1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capAbove);
    const uint32_t start = getEventCount(kEventExternalContentMissing);
    // The cap is an absolute counter value, so the start is added to it. 0 is passed as it is,
    // because there it means no cap.
    ScopedInt cap(DFInt::ZvtStorageSQLiteL2MissCap,
                  c.capAbove == 0 ? 0 : static_cast<int32_t>(start) + c.capAbove);
    std::vector<uint32_t> returned;
    for (int i = 0; i < 5; ++i)
      returned.push_back(incrementEventCounter(kEventExternalContentMissing) - start);
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(getEventCount(kEventExternalContentMissing), start + c.returned.back());
  }
}

TEST(EventCodes, OtherCodesIgnoreTheCap) {
  // Were this cap applied to the slow-read code, its counter could not rise by five.
  ScopedInt cap(DFInt::ZvtStorageSQLiteL2MissCap, 1);
  const uint32_t start = getEventCount(kEventSlowRead);
  for (int i = 0; i < 5; ++i) incrementEventCounter(kEventSlowRead);
  EXPECT_EQ(getEventCount(kEventSlowRead), start + 5);
}

TEST(EventCodes, ConcurrentIncrementsAllCount) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  const uint32_t start = getEventCount(kEventSlowStatement);
  const uint32_t total = getTotalEventCount();
  onThreads(kThreads, [] {
    for (int i = 0; i < kEach; ++i) incrementEventCounter(kEventSlowStatement);
  });
  // 8 threads of 20,000 make 160,000; one lost update would leave the sum short.
  EXPECT_EQ(getEventCount(kEventSlowStatement), start + kThreads * kEach);
  EXPECT_EQ(getTotalEventCount(), total + kThreads * kEach);
}

TEST(EventCodes, ConcurrentMissesNeverPassTheCap) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  const uint32_t start = getEventCount(kEventExternalContentMissing);
  const uint32_t capValue = start + 5000;  // below the 16,000 tries
  ScopedInt cap(DFInt::ZvtStorageSQLiteL2MissCap, static_cast<int32_t>(capValue));
  std::atomic<uint32_t> highest{0};
  std::atomic<int> atCap{0};
  onThreads(kThreads, [&] {
    for (int i = 0; i < kEach; ++i) {
      const uint32_t value = incrementEventCounter(kEventExternalContentMissing);
      uint32_t seen = highest.load();
      // Keeps a running maximum without a lock: a failed exchange reloads seen, and the loop ends
      // once another thread has stored a value at least as high.
      while (value > seen && !highest.compare_exchange_weak(seen, value)) {
      }
      // Of 16,000 tries, 4,999 return a lower value, one reaches the cap and 11,000 are turned
      // away at it, so 11,001 are counted here.
      atCap += value == capValue;
    }
  });
  EXPECT_EQ(highest.load(), capValue);
  EXPECT_EQ(getEventCount(kEventExternalContentMissing), capValue);
  // Every try after the counter reached the cap was told the cap.
  EXPECT_EQ(atCap.load(), kThreads * kEach - 5000 + 1);
}

TEST(EventCodes, TotalCoversEveryCodeAndUnknownCodesCountNothing) {
  // The first and last valid codes and one between; 71 below is the first invalid one.
  for (const uint32_t code : {0u, 46u, 70u}) {
    SCOPED_TRACE(code);
    const uint32_t total = getTotalEventCount();
    const uint32_t before = getEventCount(code);
    EXPECT_EQ(incrementEventCounter(code), before + 1);
    EXPECT_EQ(getTotalEventCount(), total + 1);
  }
  const uint32_t total = getTotalEventCount();
  for (const uint32_t code : {71u, 1000u, UINT32_MAX}) {
    EXPECT_EQ(incrementEventCounter(code), 0u);
    EXPECT_EQ(getEventCount(code), 0u);
  }
  EXPECT_EQ(getTotalEventCount(), total);
}

// The subsystem's forms are the same counters, not a second set.
TEST(EventCodes, TheSubsystemsFormsShareTheCounters) {
  const uint32_t total = getTotalEventCount();
  const uint32_t before = getEventCount(kEventSlowExec);
  // The two forms take turns, so each has to see the other's increment; separate counters would
  // both give before + 1.
  EXPECT_EQ(ZvtStorage::incrementEventCounter(kEventSlowExec), before + 1);
  EXPECT_EQ(incrementEventCounter(kEventSlowExec), before + 2);
  EXPECT_EQ(ZvtStorage::getEventCount(kEventSlowExec), before + 2);
  EXPECT_EQ(ZvtStorage::getTotalEventCount(), total + 2);
}

StorageErrorReport sampleReport(const std::string& message) {
  StorageErrorReport report;
  report.name = "FileCache";
  report.message = message;
  report.code = kEventWriteFailed;
  report.value = -1;
  report.count = 7;
  return report;
}

TEST(StatsReporterSlot, FirstInstallWinsAndErrorsReachOnlyAnInstalledReporter) {
  // The first install wins, so a reporter left by another test would keep this one out.
  resetStatsReporter();
  EXPECT_EQ(getStatsReporter(), nullptr);
  EXPECT_EQ(peekStatsReporter(), nullptr);
  reportStorageError(sampleReport("before any reporter"));  // goes nowhere

  auto first = std::make_shared<RecordingReporter>();
  auto second = std::make_shared<RecordingReporter>();
  setStatsReporter(first);
  setStatsReporter(second);
  setStatsReporter(nullptr);
  EXPECT_EQ(getStatsReporter(), first);
  EXPECT_EQ(peekStatsReporter(), first.get());
  EXPECT_EQ(second.use_count(), 1);  // the second was dropped, not kept

  reportStorageError(sampleReport("delivered"));
  // Stops the case here on failure, since the next lines index the first error.
  ASSERT_EQ(first->errors().size(), 1u);
  EXPECT_EQ(first->errors()[0].name, "FileCache");
  EXPECT_EQ(first->errors()[0].message, "delivered");
  EXPECT_EQ(first->errors()[0].code, static_cast<int32_t>(kEventWriteFailed));
  EXPECT_EQ(first->errors()[0].value, -1);
  EXPECT_EQ(first->errors()[0].count, 7u);
  EXPECT_TRUE(second->errors().empty());

  resetStatsReporter();
  reportStorageError(sampleReport("after the reset"));
  EXPECT_EQ(first->errors().size(), 1u);
  EXPECT_EQ(first.use_count(), 1);
}

}  // namespace
}  // namespace ZVT::ZvtStorage
