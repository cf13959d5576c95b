/*
 * Checks how the crash path's deadline bounds a wait budget on the test's own thread, first with
 * no report phase active and then inside phases with different hold deadlines. Each case opens the
 * phase before the guard, because the guard reads the phase in its constructor. Once the guard has
 * gone, the thread's former deadline must be back.
 */
#include "crashhandler/crash_path_deadline.h"

#include <gtest/gtest.h>

#include "crashreport/hold_deadline.h"
#include "telemetry/batch_manager.h"

namespace ZVT {
namespace {

TEST(CrashPathDeadlineTest, OutsideAReportsSourcesNothingChanges) {
  {
    const ScopedCrashPathDeadline deadline;
    EXPECT_EQ(Telemetry::getTelemetryWaitDeadline(), 0);
    EXPECT_EQ(crashPathWaitMs(5000), 5000);
  }
  EXPECT_EQ(crashPathWaitMs(-3), 0);
}

TEST(CrashPathDeadlineTest, TheEarlierOfTenSecondsAndTheHoldDeadlineEndsAWait) {
  struct Case {
    const char* name;
    crashpad::HoldDeadline hold;
    int32_t budgetMs;
    int32_t atLeastMs;
    int32_t atMostMs;
  };
  // The 9000 floor allows a second for time that passes before the wait is computed: of 60000
  // asked for, about 10000 is left.
  const Case cases[] = {
      {"a budget under the deadline stays whole", crashpad::HoldDeadline::Never(), 5000, 5000,
       5000},
      {"ten seconds cut a longer budget", crashpad::HoldDeadline::Never(), 60000, 9000,
       kCrashPathDeadlineMs},
      {"a hold deadline before them cuts it", crashpad::HoldDeadline::FromNow(300), 5000, 1, 300},
      {"a passed hold deadline leaves nothing", crashpad::HoldDeadline::FromNow(0), 5000, 0, 0},
  };
  for (const Case& c : cases) {
    const crashpad::ScopedUserStreamPhase phase(c.hold);
    {
      const ScopedCrashPathDeadline deadline;
      const int32_t waitMs = crashPathWaitMs(c.budgetMs);
      EXPECT_GE(waitMs, c.atLeastMs) << c.name;
      EXPECT_LE(waitMs, c.atMostMs) << c.name;
      EXPECT_NE(Telemetry::getTelemetryWaitDeadline(), 0) << c.name;
    }
    EXPECT_EQ(Telemetry::getTelemetryWaitDeadline(), 0) << c.name << ": not restored";
  }
}

}  // namespace
}  // namespace ZVT
