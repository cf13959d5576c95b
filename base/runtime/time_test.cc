/*
 * Tests the wall clock, the monotonic clock and sleep against the standard library's clocks. Upper
 * bounds are generous so that a busy machine does not fail them, while lower bounds sit just under
 * the exact duration. The clock's start tick is shared by the whole process, so no test assumes
 * that its own first call starts the clock.
 */
#include "base/runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/tasks/thread.h"

ZVT_DECLARE_FFLAG(FasterPreciseTime)

namespace {

using namespace ZVT::Time;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

TEST(Clocks, WallClockUnitsAgree) {
  const int64_t micros = nowUnixMicroseconds();
  const int64_t millis = nowUnixMilliseconds();
  const int64_t seconds = nowUnixSeconds();
  const int64_t nanos = nowUnixNanoseconds();
  EXPECT_GT(seconds, 1700000000);
  // The clocks are read one after the other, so the values may differ by the time between the
  // calls.
  EXPECT_NEAR(static_cast<double>(millis), static_cast<double>(micros / 1000), 1000.0);
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(micros / 1000000), 1.0);
  // Nanoseconds are microseconds times 1000, so the last three digits are zero.
  EXPECT_EQ(nanos % 1000, 0);
  EXPECT_NEAR(static_cast<double>(nanos / 1000), static_cast<double>(micros), 1e6);
  const auto system = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(millis), static_cast<double>(system), 1000.0);
}

TEST(Clocks, MonotonicSecondsAdvanceWithRealTime) {
  EXPECT_NE(getStartTicks(), 0u);
  EXPECT_EQ(getStartTicks(), getStartTicks());
  EXPECT_DOUBLE_EQ(getTimebaseFactor(), 1e-9);
  double ticksPerMicrosecond = 0;
  int64_t base = -1;
  bool valid = false;
  getTimerInfo(&ticksPerMicrosecond, &base, &valid);
  // 1e-6 divided by the factor 1e-9 gives 1000 ticks.
  EXPECT_DOUBLE_EQ(ticksPerMicrosecond, 1000.0);
  EXPECT_EQ(base, 0);
  EXPECT_TRUE(valid);

  const double first = nowPrecise();
  EXPECT_GE(first, 0.0);
  double previous = first;
  for (int i = 0; i < 10000; ++i) {
    const double t = now();
    ASSERT_GE(t, previous);
    previous = t;
  }
  const auto start = SteadyClock::now();
  const double before = nowPrecise();
  while (secondsSince(start) < 0.02) {
  }
  const double elapsed = nowPrecise() - before;
  // The loop measures from a moment slightly before the first precise reading, so the elapsed time
  // can fall just short of 0.02.
  EXPECT_GE(elapsed, 0.019);
  EXPECT_LT(elapsed, 1.0);
  // The raw ticks run at the factor's rate.
  const uint64_t ticks = getRawTicks();
  EXPECT_NEAR(getTimebaseFactor() * static_cast<double>(ticks - getStartTicks()), nowPrecise(),
              0.5);
}

TEST(Clocks, FasterPreciseTimeKeepsTheSameClock) {
  const double guarded = nowPrecise();
  // The flag is read on every call, so the branch changes at once. The start tick was taken by the
  // call above, and both branches subtract it, which keeps the readings comparable.
  FFlag::FasterPreciseTime.word = 1;
  const double fast = nowPrecise();
  // Put back so that later tests run the default branch.
  FFlag::FasterPreciseTime.word = 0;
  const double again = nowPrecise();
  EXPECT_GE(fast, guarded);
  EXPECT_GE(again, fast);
  EXPECT_LT(again - guarded, 0.5);
}

TEST(Clocks, LocalEpochSecondsAdvanceWithTheMonotonicClock) {
  const double a = nowLocalEpochSeconds();
  const double b = nowLocalEpochSeconds();
  EXPECT_GE(b, a);
  // The allowance of 14 hours keeps the check valid where local time is behind UTC.
  EXPECT_GT(a, 1.7e9 - 14 * 3600.0);
}

TEST(Sleep, WaitsAtLeastTheDuration) {
  const auto start = SteadyClock::now();
  ZVT::Time::sleep(0.05);
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.049);
  EXPECT_LT(elapsed, 5.0);
}

TEST(Sleep, OddDurationsReturnAtOnce) {
  const auto start = SteadyClock::now();
  // The first four fail the greater-than-zero test; 1e-9 s is 0.001 microseconds, which truncates
  // to a zero time-out.
  for (double d : {0.0, -1.0, -1e300, std::nan(""), 1e-9}) ZVT::Time::sleep(d);
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST(Sleep, ParksRoutinesNotWorkers) {
  // Sixteen sleeping kernel threads on at most a few workers: if a sleep
  // held its worker they would need several rounds of 0.2 s.
  const int workers = TVQ::getWorkerCount();
  ASSERT_GT(workers, 0);
  constexpr int kThreads = 16;
  std::atomic<int> done{0};
  const auto start = SteadyClock::now();
  {
    // The count after this block relies on the threads' destruction waiting for their bodies.
    std::vector<std::unique_ptr<TVQ::Thread>> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.push_back(std::make_unique<TVQ::Thread>("SleepTest", [&done] {
        ZVT::Time::sleep(0.2);
        done.fetch_add(1);
      }));
    }
  }
  const double elapsed = secondsSince(start);
  EXPECT_EQ(done.load(), kThreads);
  EXPECT_GE(elapsed, 0.19);
  // With 4 workers, held workers would need 4 rounds or 0.8 s, and the limit is 0.6 s. From 8
  // workers on, two rounds or fewer would be too close to a single sleep to tell apart.
  if (workers * 2 < kThreads) {
    EXPECT_LT(elapsed, 0.2 * kThreads / workers * 0.75);
  }
}

}  // namespace
