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

}  // namespace
}  // namespace ZVT::platform
