/*
 * Turns connection status codes into point labels, end-of-test reports and the test-ended state.
 * Each status enters through setConnectionStatus, which stores and labels it, compares a non-zero
 * code with the expected and then the ignored one, reports the end before marking it, and flushes
 * the points reporter last. Reports and labels need perf mode with loaded flags, while the
 * test-ended state changes whatever the flags say.
 */
#include "analytics/connection_status_monitor.h"

#include "analytics/client_phase_tracker.h"
#include "analytics/influx_points.h"
#include "analytics/influx_points_text.h"
#include "analytics/points_reporter.h"
#include "analytics/telemetry_test_gate.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"

ZVT_DFFLAG(DebugEnableDisconnectionLabel, false)
ZVT_DFSTRING(DebugKestrumTestOwners, "")
ZVT_DFINT(DebugKestrumNumHeadlessBots, -1)
ZVT_DFINT(DebugKestrumNumHeadedBots, -1)
ZVT_DFINT(DebugPhaseChangeSteadyStateDurationSeconds, 600)
ZVT_FFLAG(DebugEnableKestrumRealisticTurnover, false)
ZVT_FFLAG(DebugAdditionalEnablePhaseTracking, false)
ZVT_DFSTRING(DebugKestrumPlayerTurnoverPattern, "2,1,1,5,1")
ZVT_DFINT(DebugPhaseChangePlayersToTurnOver, 0)
ZVT_DFINT(DebugKestrumPlayerTurnoverIntervalMs, 0)
ZVT_DFLOG(ConnectionStatusMonitor, 0, 3)

namespace ZVT {

namespace {

using Analytics::InfluxDb::Points;

// Flags count as off until they are loaded.
bool perfMode() { return Flag::areFlagsLoaded() && Analytics::InfluxDb::isDebugPerfMode(); }
bool disconnectionLabel() {
  return Flag::areFlagsLoaded() && DFFlag::DebugEnableDisconnectionLabel.get();
}
// The perf mode check comes first, so the owners string is not read before the flags are loaded.
bool ownersLabelled() { return perfMode() && !DFString::DebugKestrumTestOwners.empty(); }

// The points reporter's wait for a flush after a disconnection, in ms.
constexpr uint64_t kDisconnectionFlushMs = 5000;

}  // namespace

// status_ is already -1 from its initializer, so a monitor that has had no status yet labels
// points with -1.
ConnectionStatusMonitor::ConnectionStatusMonitor() {
  if (disconnectionLabel()) labelConnectionStatus();
  if (perfMode()) labelPlaytestOwners();
}

// The flags are read anew here, so they must still hold the values they had at labelling for the
// labels to come off.
ConnectionStatusMonitor::~ConnectionStatusMonitor() {
  if (disconnectionLabel()) removeConnectionStatusLabel();
  if (perfMode()) removePlaytestOwnersLabel();
}

Analytics::TelemetryInformation* ConnectionStatusMonitor::labels() {
  if (!information_) information_ = Analytics::TelemetryInformation::get();
  return information_.get();
}

void ConnectionStatusMonitor::setConnectionStatus(int32_t status) {
  status_ = status;
  if (disconnectionLabel()) labelConnectionStatus();
  // A zero status neither flushes nor reopens the test: after the codes 3 and 0 with 3 expected,
  // the test stays ended.
  if (status == 0) return;
  // The expected code is compared first and so wins if both codes are equal; with the defaults,
  // status -1 counts as expected.
  if (status == expectedDisconnectionCode_) {
    // The report has to come before setTestEnded(true), because reportTestEnded returns early once
    // the test is ended.
    reportTestEnded("Disconnection");
    setTestEnded(true);
  } else if (status == ignoredStatusCode_) {
    setTestEnded(false);
  } else {
    reportTestEnded("UnexpectedDisconnection");
    setTestEnded(true);
  }
  Analytics::InfluxDb::PointsReporter::flush(kDisconnectionFlushMs);
}

void ConnectionStatusMonitor::reportTestEnded(const std::string& reason) {
  // The ended state is only read here, so a second disconnection stays silent because the caller
  // has marked the first.
  if (!perfMode() || isTestEnded()) return;
  Points point(-1, Analytics::InfluxDb::kPointStatistic);
  point.addPoint("TestEndedBy", reason);
  point.report("Telemetry", 10000, true);
}

void ConnectionStatusMonitor::reportTestSettings() {
  if (!perfMode()) return;
  Points point(-1, Analytics::InfluxDb::kPointStatistic);
  const int32_t headless = DFInt::DebugKestrumNumHeadlessBots.get();
  const int32_t headed = DFInt::DebugKestrumNumHeadedBots.get();
  // One count of 0 or more sends both, so 4 headless bots with headed unset go out as 4 and -1.
  if (headless >= 0 || headed >= 0) {
    point.addPoint("ExpectedHeadlessBots", headless);
    point.addPoint("ExpectedHeadedBots", headed);
  }
  if (DFFlag::DebugEnablePhaseTracking.get()) {
    const bool turnover = FFlag::DebugEnableKestrumRealisticTurnover.get() ||
                          FFlag::DebugAdditionalEnablePhaseTracking.get();
    point.addPoint("SteadyPhaseTargetedDuration",
                   DFInt::DebugPhaseChangeSteadyStateDurationSeconds.get());
    point.addPoint("RealisticTurnover", turnover);
    point.addPoint("NonStreamingSupport", true);
    if (turnover) {
      point.addPoint("RealisticTurnoverPattern",
                     DFString::DebugKestrumPlayerTurnoverPattern.value());
      point.addPoint("PlayersToTurnover", DFInt::DebugPhaseChangePlayersToTurnOver.get());
      point.addPoint("RealisticTurnoverInterval",
                     DFInt::DebugKestrumPlayerTurnoverIntervalMs.get());
    }
  }
  point.report("Telemetry", 10000, false);
}

void ConnectionStatusMonitor::labelConnectionStatus() {
  if (!perfMode()) return;
  FLog::logPrintf(DFLog::ConnectionStatusMonitor.value, DFLog::ConnectionStatusMonitor.name,
                  "[DFLog::ConnectionStatusMonitor] Labeling connection status %d", status_);
  labels()->setPointField("connectionStatus", static_cast<int>(status_));
}

void ConnectionStatusMonitor::removeConnectionStatusLabel() {
  if (!perfMode()) return;
  FLog::logPrintf(DFLog::ConnectionStatusMonitor.value, DFLog::ConnectionStatusMonitor.name,
                  "[DFLog::ConnectionStatusMonitor] Removing connection status label");
  labels()->removePointField("connectionStatus");
}

void ConnectionStatusMonitor::labelPlaytestOwners() {
  if (!ownersLabelled()) return;
  labels()->setPointField("Playtest_Owners", DFString::DebugKestrumTestOwners.value());
}

void ConnectionStatusMonitor::removePlaytestOwnersLabel() {
  if (!ownersLabelled()) return;
  labels()->removePointField("Playtest_Owners");
}

}  // namespace ZVT
