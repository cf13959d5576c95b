#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace ZVT::platform {
namespace {

uint64_t rawMicrosDirect() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

TEST(RawMonotonicClock, CountsMicrosecondsOfTheRawClock) {
  const uint64_t before = rawMicrosDirect();
  const uint64_t first = rawMonotonicMicros();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t second = rawMonotonicMicros();
  const uint64_t after = rawMicrosDirect();
  EXPECT_LE(before, first);
  EXPECT_LE(second, after);
  // At least the sleep, in microseconds (not nanoseconds or milliseconds).
  EXPECT_GE(second - first, 5000u);
  EXPECT_LT(second - first, after - before + 1);
}

// A thread's processor time grows while it computes and hardly while it
// sleeps, and counts that thread alone.
TEST(ThreadCpuClock, CountsTheCallingThreadsWorkOnly) {
  const uint64_t start = threadCpuMicros();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t slept = threadCpuMicros() - start;
  EXPECT_LT(slept, 100000u) << "a sleep costs no processor time";

  std::thread busy([] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < end) {
    }
  });
  busy.join();
  EXPECT_LT(threadCpuMicros() - start, 100000u) << "another thread's work is not counted";

  const uint64_t before = threadCpuMicros();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  while (std::chrono::steady_clock::now() < end) {
  }
  // Wall time bounds it from above; a loaded machine may take the processor
  // away for part of the spin.
  const uint64_t spun = threadCpuMicros() - before;
  EXPECT_GT(spun, 10000u);
  EXPECT_LE(spun, 1000000u);
}

}  // namespace
}  // namespace ZVT::platform
