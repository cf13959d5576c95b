#include "platform/tick_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/cpu.h"

namespace ZVT::platform {
namespace {

uint64_t rawNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Puts the source the process decided on back after a test forced one.
class TickClock : public ::testing::Test {
 protected:
  void SetUp() override { decided_ = tickSource(); }
  void TearDown() override { forceTickSourceForTest(decided_); }
  TickSource decided_ = TickSource::kMonotonicRaw;
};

TEST_F(TickClock, TheCounterIsChosenOnlyWhenItIsInvariant) {
  if (!hasInvariantTsc()) {
    EXPECT_EQ(tickSource(), TickSource::kMonotonicRaw);
    EXPECT_FALSE(forceTickSourceForTest(TickSource::kTsc));
    EXPECT_EQ(tickSource(), TickSource::kMonotonicRaw);
  }
  EXPECT_TRUE(forceTickSourceForTest(TickSource::kMonotonicRaw));
  EXPECT_EQ(tickSource(), TickSource::kMonotonicRaw);
  EXPECT_EQ(ticksPerSecond(), 1000000000u);
}

// Each source, read on several threads at once, never goes back on any of
// them, and moves on over a sleep.
TEST_F(TickClock, EverySourceIsMonotonic) {
  for (const TickSource source : {TickSource::kTsc, TickSource::kMonotonicRaw}) {
    if (!forceTickSourceForTest(source)) continue;
    SCOPED_TRACE(static_cast<int>(source));
    std::vector<std::thread> readers;
    std::vector<int> backwards(4, 0);
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        uint64_t last = readTick();
        for (int i = 0; i < 200000; ++i) {
          const uint64_t now = readTick();
          if (now < last) ++backwards[t];
          last = now;
        }
      });
    }
    for (auto& reader : readers) reader.join();
    for (int count : backwards) EXPECT_EQ(count, 0);
    const uint64_t before = readTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t after = readTick();
    EXPECT_GT(after, before);
    // 2 ms of sleep is at least 2 ms of ticks.
    EXPECT_GE(after - before, ticksPerSecond() / 500);
  }
}

// The counter's measured rate converts an interval of it into the same
// time CLOCK_MONOTONIC_RAW gives, within 1 %.
TEST_F(TickClock, TheCounterRateAgreesWithTheRawClock) {
  if (!forceTickSourceForTest(TickSource::kTsc)) {
    GTEST_SKIP() << "no invariant time-stamp counter the kernel keeps time with";
  }
  const uint64_t rate = ticksPerSecond();
  ASSERT_GT(rate, 100'000'000u);
  EXPECT_EQ(ticksPerSecond(), rate);  // measured once
  const uint64_t nanos0 = rawNanos();
  const uint64_t ticks0 = readTick();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t ticks1 = readTick();
  const uint64_t nanos1 = rawNanos();
  const double byTicks = static_cast<double>(ticks1 - ticks0) / static_cast<double>(rate);
  const double byClock = static_cast<double>(nanos1 - nanos0) / 1e9;
  EXPECT_NEAR(byTicks / byClock, 1.0, 0.01) << byTicks << " s by ticks, " << byClock << " s";
}

}  // namespace
}  // namespace ZVT::platform
