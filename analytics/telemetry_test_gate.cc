/*
 * Closes the gate only when the flags are loaded, DebugDisableTelemetryAfterTest is on and the
 * test has ended; otherwise points pass.
 */
#include "analytics/telemetry_test_gate.h"

#include "base/flags/flags_loaded.h"

ZVT_DFFLAG(DebugDisableTelemetryAfterTest, false)

namespace ZVT {

ConnectionStatusMonitor& ConnectionStatusMonitor::instance() {
  static ConnectionStatusMonitor monitor;
  return monitor;
}

void ConnectionStatusMonitor::setTestEnded(bool ended) {
  testEnded_.store(ended, std::memory_order_release);
}

bool ConnectionStatusMonitor::isTelemetryAllowed() const {
  // Until the flags are loaded the flag is not read.
  return !(Flag::areFlagsLoaded() && DFFlag::DebugDisableTelemetryAfterTest.get() && isTestEnded());
}

}  // namespace ZVT
