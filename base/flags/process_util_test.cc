/*
 * Checks the architecture names, thread handles, process id and sleep against the real process and
 * clock.
 */
#include "base/flags/process_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

TEST(ProcessUtil, ArchitectureNames) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{1, "x86"},    {2, "x86_64"},  {3, "arm64"},   {4, "armv7"},
               {5, "wasm32"}, {0, "unknown"}, {6, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(ZVT::getArchitectureName(c.code), c.name) << c.code;
}

TEST(ProcessUtil, ThreadHandlesAreStablePerThreadAndDistinctAcrossThreads) {
  const uint64_t mine = ZVT::getCurrentThreadHandle();
  EXPECT_EQ(ZVT::getCurrentThreadHandle(), mine);
  std::set<uint64_t> others;
  std::thread a([&] { others.insert(ZVT::getCurrentThreadHandle()); });
  // Joining before the next thread starts means `others` is never written by two threads at once.
  // The second thread may get the first one's handle again, so only `mine` is looked up.
  a.join();
  std::thread b([&] { others.insert(ZVT::getCurrentThreadHandle()); });
  b.join();
  EXPECT_EQ(others.count(mine), 0u);
  EXPECT_GT(ZVT::getProcessId(), 0);
  EXPECT_FALSE(ZVT::isDebuggerAttached());
}

TEST(ProcessUtil, SleepMillisecondsSleepsAboutThatLong) {
  const auto start = std::chrono::steady_clock::now();
  ZVT::sleepMilliseconds(30);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // One millisecond below the request leaves room for rounding; the upper bound is wide so that a
  // loaded machine passes.
  EXPECT_GE(elapsed, std::chrono::milliseconds(29));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  const auto before = std::chrono::steady_clock::now();
  ZVT::sleepMilliseconds(0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

}  // namespace
