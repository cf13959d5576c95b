#include "platform/process/stop_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "platform/process/child_test_util.h"

namespace ZVT::platform {
namespace {

using testing::exitCodeOf;
using testing::forkChild;
using testing::waitChild;

// In a forked copy, so that the blocked mask and the signals stay there.
// Each exit code names the step that failed.
TEST(StopSignals, ABlockedStopSignalWaitsUntilTakenAndTheWaitIsBounded) {
  const int pid = forkChild([] {
    if (!blockStopSignals()) return 10;
    // Nothing pending: the wait ends at its bound.
    const auto before = std::chrono::steady_clock::now();
    if (waitForStopSignal(200) != 0) return 11;
    const auto waited = std::chrono::steady_clock::now() - before;
    if (waited < std::chrono::milliseconds(150) || waited > std::chrono::seconds(5)) return 12;
    // Sent while blocked, the signal stays pending instead of ending the
    // process, and each is taken once.
    if (::kill(::getpid(), SIGTERM) != 0) return 13;
    if (waitForStopSignal(5000) != SIGTERM) return 14;
    if (waitForStopSignal(0) != 0) return 15;
    if (::kill(::getpid(), SIGINT) != 0) return 16;
    if (waitForStopSignal(0) != SIGINT) return 17;
    return 0;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exitCodeOf(waitChild(pid, 30000)), 0);
}

}  // namespace
}  // namespace ZVT::platform
