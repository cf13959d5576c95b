#include "base/tasks/profiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/allocation_stats.h"

namespace ZVT::Profiler {
namespace {

TEST(ProfilerCounters, OneTokenPerPathAndValuesKeptWhileTheProfilerIsOff) {
  const MicroProfileCounterToken total = getCounterToken("test/counters/total");
  const MicroProfileCounterToken other = getCounterToken("test/counters/other");
  EXPECT_NE(total, 0u);
  EXPECT_NE(total, other);
  EXPECT_EQ(getCounterToken("test/counters/total"), total);

  setCounter(total, 42);
  setCounter(other, -7);
  EXPECT_FALSE(isProfilerEnabled());
  EXPECT_EQ(getCounter(total), 0) << "the on-screen profiler is off";
  int64_t value = 0;
  ASSERT_TRUE(readCounterForTest("test/counters/total", &value));
  EXPECT_EQ(value, 42);
  ASSERT_TRUE(readCounterForTest("test/counters/other", &value));
  EXPECT_EQ(value, -7);
  EXPECT_FALSE(readCounterForTest("test/counters/never", &value));

  // Tokens never handed out are ignored.
  setCounter(0, 1);
  setCounter(~uint64_t{0}, 1);
  bool listed = false;
  for (const auto& [path, v] : countersForTest()) {
    if (path == "test/counters/total") listed = v == 42;
  }
  EXPECT_TRUE(listed);
}

TEST(ProfilerCounters, ThreadsMakingTheSamePathsAgreeOnTheirTokens) {
  constexpr int kThreads = 4;
  constexpr int kPaths = 3000;  // more than one chunk of counters
  std::vector<std::vector<MicroProfileCounterToken>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kPaths; ++i) {
        const int path = (i * (t + 1)) % kPaths;
        const std::string name = "test/threads/" + std::to_string(path);
        const MicroProfileCounterToken token = getCounterToken(name.c_str());
        setCounter(token, path);
        seen[t].push_back(token);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kPaths; ++i) {
    const std::string name = "test/threads/" + std::to_string(i);
    const MicroProfileCounterToken token = getCounterToken(name.c_str());
    EXPECT_EQ(seen[0][i], token);
    int64_t value = -1;
    ASSERT_TRUE(readCounterForTest(name.c_str(), &value));
    EXPECT_EQ(value, i);
  }
}

TEST(ProfilerCounters, NoFrameAddsNoAllocationFigures) {
  Memory::AllocationStats stats{};
  stats.recordAllocation(64, 0);
  MicroProfileAddLastFrameAllocationStats(&stats);
  EXPECT_EQ(stats.getAllocationCount(), 1u);
  EXPECT_EQ(stats.getAllocatedBytes(), 64u);
}

}  // namespace
}  // namespace ZVT::Profiler
