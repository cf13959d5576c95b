// The frame categories with the profiler's clock replaced by one the test
// sets, so that every sum is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"

ZVT_DECLARE_DFFLAG(EnablePerFrameSampling)

namespace ZVT::Profiler {
namespace {

std::atomic<int64_t> g_fakeNow{0};

// A clock of 1000 ticks a second: a tick is a millisecond.
struct FakeClock {
  FakeClock() {
    detail::EntryPoints entries = detail::defaultEntryPoints();
    entries.getTick = [] { return g_fakeNow.load(); };
    entries.ticksPerSecond = []() -> uint64_t { return 1000; };
    detail::installEntryPoints(entries);
    // Every buffer passes the readable place once and is cleared there.
    for (int i = 0; i < 3; ++i) {
      clearFrameCategories();
      rotateFrameCategories();
    }
  }
  ~FakeClock() { detail::installEntryPoints(detail::defaultEntryPoints()); }
  void at(int64_t tick) { g_fakeNow.store(tick); }
};

TEST(FrameCategories, NothingIsSummedUntilEnabledAndWhileTheFlagIsOff) {
  FakeClock clock;
  Flag::setFlagsLoaded();
  struct Case {
    const char* what;
    bool enable;
    bool flag;
    float expected;
  };
  // Enabling cannot be undone, so the cases run in this order.
  const Case cases[] = {
      {"not enabled", false, true, 0.0f},
      {"enabled, flag off", true, false, 0.0f},
      {"enabled, flag on", true, true, 4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FLog::testing::ScopedFlag flag(DFFlag::EnablePerFrameSampling, c.flag);
    if (c.enable) enableFrameCategories();
    clock.at(104);
    addFrameCategoryTime(100, 5);
    rotateFrameCategories();
    rotateFrameCategories();
    EXPECT_EQ(takeFrameCategoryTime(5), c.expected);
    EXPECT_EQ(takeFrameCategoryTime(5), 0.0f) << "a take zeroes the slot";
  }
}

// The readable buffer holds the frame before the last: each frame's sums
// come out two rotations after the frame began.
TEST(FrameCategories, ThreeBuffersRotateSoThatReadsSeeTheFrameBeforeTheLast) {
  FakeClock clock;
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag flag(DFFlag::EnablePerFrameSampling, true);
  enableFrameCategories();
  // Per frame: ticks added to category 0 and to category 10.
  const int64_t frames[][2] = {{3, 30}, {5, 50}, {7, 70}, {11, 110}};
  std::vector<float> seen0, seen10;
  int64_t now = 1000;
  for (const auto& frame : frames) {
    clock.at(now);
    {
      FrameCategoryTimer timer(0);
      clock.at(now + frame[0]);
    }
    addFrameCategoryTime(static_cast<uint64_t>(now + frame[0] - frame[1]), 10);
    addFrameCategoryTime(0, kFrameCategoryCount);  // no such category: ignored
    now += 1000;
    rotateFrameCategories();
    seen0.push_back(takeFrameCategoryTime(0));
    seen10.push_back(takeFrameCategoryTime(10));
  }
  EXPECT_EQ(seen0, (std::vector<float>{0, 3, 5, 7}));
  EXPECT_EQ(seen10, (std::vector<float>{0, 30, 50, 70}));

  // Clearing empties every slot of the readable buffer.
  rotateFrameCategories();  // the last frame's sums are readable now
  clearFrameCategories();
  EXPECT_EQ(takeFrameCategoryTime(0), 0.0f);
  EXPECT_EQ(takeFrameCategoryTime(10), 0.0f);
}

TEST(FrameCategories, ThreadsAddingAtOnceLoseNoTime) {
  FakeClock clock;
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag flag(DFFlag::EnablePerFrameSampling, true);
  enableFrameCategories();
  clock.at(2);
  constexpr int kThreads = 8;
  constexpr int kAdds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kAdds; ++i) addFrameCategoryTime(1, 7);
    });
  }
  for (std::thread& thread : threads) thread.join();
  rotateFrameCategories();
  rotateFrameCategories();
  EXPECT_EQ(takeFrameCategoryTime(7), static_cast<float>(kThreads * kAdds));
}

}  // namespace
}  // namespace ZVT::Profiler
