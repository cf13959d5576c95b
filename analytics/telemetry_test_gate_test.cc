/*
 * Runs the gate through the combinations of flag and test end, then through reopening, unloaded
 * flags and use from another thread. Most cases use a local monitor, so that they leave the
 * process-wide object alone; the last one needs that object and reopens it. Loading the flags
 * cannot be undone, so the test of the unloaded state skips itself if they are already loaded.
 */
#include "analytics/telemetry_test_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"

namespace ZVT {
namespace {

using FLog::testing::ScopedFlag;

TEST(TelemetryTestGate, FollowsTheFlagAndTheTestsEnd) {
  Flag::setFlagsLoaded();
  struct Case {
    bool disableAfterTest;
    bool testEnded;
    bool allowed;
  };
  const Case cases[] = {
      {false, false, true},
      {false, true, true},  // the default flag lets points through whatever the test did
      {true, false, true},
      {true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flag " << c.disableAfterTest << " ended " << c.testEnded);
    ScopedFlag flag(DFFlag::DebugDisableTelemetryAfterTest, c.disableAfterTest);
    // A new monitor for each row, so no row inherits the end set by the one before.
    ConnectionStatusMonitor monitor;
    monitor.setTestEnded(c.testEnded);
    EXPECT_EQ(monitor.isTelemetryAllowed(), c.allowed);
  }
}

TEST(TelemetryTestGate, OpensAgainWhenTheTestIsReopened) {
  Flag::setFlagsLoaded();
  ScopedFlag flag(DFFlag::DebugDisableTelemetryAfterTest, true);
  ConnectionStatusMonitor monitor;
  EXPECT_TRUE(monitor.isTelemetryAllowed());
  monitor.setTestEnded(true);
  EXPECT_FALSE(monitor.isTelemetryAllowed());
  monitor.setTestEnded(false);
  EXPECT_TRUE(monitor.isTelemetryAllowed());
}

TEST(TelemetryTestGate, StaysOpenUntilTheFlagsAreLoaded) {
  // The loaded state cannot be undone; ctest runs every test in a process
  // of its own, where this one sees the flags unloaded.
  if (Flag::areFlagsLoaded()) GTEST_SKIP() << "flags already loaded in this process";
  ScopedFlag flag(DFFlag::DebugDisableTelemetryAfterTest, true);
  ConnectionStatusMonitor monitor;
  // Flag and test end would both close the gate, so only the unloaded flags can keep it open.
  monitor.setTestEnded(true);
  EXPECT_TRUE(monitor.isTelemetryAllowed());
}

TEST(TelemetryTestGate, ProcessObjectIsOneAndReadFromAnyThread) {
  Flag::setFlagsLoaded();
  ScopedFlag flag(DFFlag::DebugDisableTelemetryAfterTest, true);
  ConnectionStatusMonitor& monitor = ConnectionStatusMonitor::instance();
  EXPECT_EQ(&monitor, &ConnectionStatusMonitor::instance());
  monitor.setTestEnded(true);
  // Starts as true, so the false expected below must come from the reader; join makes reading it
  // here free of a race.
  bool seen = true;
  std::thread reader([&] { seen = ConnectionStatusMonitor::instance().isTelemetryAllowed(); });
  reader.join();
  monitor.setTestEnded(false);
  EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace ZVT
