#include "telemetry/blocking_send_waiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "base/runtime/time.h"
#include "telemetry/batch_manager.h"

namespace ZVT::Telemetry {
namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST(BlockingSendWaiter, WaitsForEveryCompletionWithinItsBound) {
  // Completions from another thread: sent and throttled both count as done;
  // a failed one (an aborted request) makes the send fail without waiting
  // out the bound.
  const struct {
    int second;
    bool want;
  } cases[] = {{kTelemetryThrottled, true}, {kTelemetryFailed, false}};
  for (const auto& c : cases) {
    BlockingSendWaiter waiter("TestGuard", "TestCondition");
    TelemetryCompletion a = waiter.completion();
    TelemetryCompletion b = waiter.completion();
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      a(kTelemetrySent);
      b(c.second);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.wait(5000), c.want) << c.second;
    EXPECT_LT(msSince(start), 2000.0);
    late.join();
  }
  // One that never comes: the wait ends by its bound; a completion after
  // the waiter is gone touches nothing that went with it.
  TelemetryCompletion survivor;
  {
    BlockingSendWaiter waiter("TestGuard", "TestCondition");
    survivor = waiter.completion();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter.wait(150));
    const double spent = msSince(start);
    EXPECT_GE(spent, 140.0);
    EXPECT_LT(spent, 2000.0);
  }
  survivor(0);
  // No callbacks handed out: nothing to wait for.
  BlockingSendWaiter none("TestGuard", "TestCondition");
  EXPECT_TRUE(none.wait(0));
}

// The process is being ended: a cut set while a send is waited for ends
// that wait, and every later one, at the cut; a completion that came
// before it still counts.
TEST(BlockingSendWaiter, TheProcesssCutEndsAWaitInProgress) {
  BlockingSendWaiter waiter("TestGuard", "TestCondition");
  TelemetryCompletion never = waiter.completion();
  std::thread ending([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setTelemetryWaitCut(Time::now() * 1000.0 + 100);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter.wait(20000));
  const double spent = msSince(start);
  ending.join();
  EXPECT_GE(spent, 150.0);
  EXPECT_LT(spent, 5000.0);

  const auto later = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter.wait(20000));
  EXPECT_LT(msSince(later), 1000.0);
  EXPECT_EQ(telemetryWaitCutLeftMs(), 0);

  BlockingSendWaiter done("TestGuard", "TestCondition");
  done.completion()(kTelemetrySent);
  EXPECT_TRUE(done.wait(20000));

  setTelemetryWaitCut(0);
  EXPECT_EQ(telemetryWaitCutLeftMs(), std::numeric_limits<int32_t>::max());
  never(kTelemetrySent);
}

}  // namespace
}  // namespace ZVT::Telemetry
