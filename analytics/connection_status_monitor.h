// The client's connection status during automated benchmark and test runs.
//
// One process-wide object keeps the last status reported by the client,
// labels points with it, tells an expected disconnection (the code the test
// announced) from an unexpected one and, at the first disconnection, records
// that the test has ended, so that the telemetry gate (telemetry_test_gate.h)
// can stop the points that would only distort the results. Everything is
// steered by debug flags and is inert with the defaults.
//
// The monitor is meant for the client's main thread; only the gate
// (`isTelemetryAllowed`, `setTestEnded`) is read and written from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "analytics/telemetry_information.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/subsystem.h"

ZVT_DECLARE_DFFLAG(DebugPerfMode)
ZVT_DECLARE_DFFLAG(DebugEnableDisconnectionLabel)
ZVT_DECLARE_DFSTRING(DebugKestrumTestOwners)
ZVT_DECLARE_DFINT(DebugKestrumNumHeadlessBots)
ZVT_DECLARE_DFINT(DebugKestrumNumHeadedBots)
ZVT_DECLARE_DFINT(DebugPhaseChangeSteadyStateDurationSeconds)
ZVT_DECLARE_FFLAG(DebugEnableKestrumRealisticTurnover)
ZVT_DECLARE_FFLAG(DebugAdditionalEnablePhaseTracking)
ZVT_DECLARE_DFSTRING(DebugKestrumPlayerTurnoverPattern)
ZVT_DECLARE_DFINT(DebugPhaseChangePlayersToTurnOver)
ZVT_DECLARE_DFINT(DebugKestrumPlayerTurnoverIntervalMs)
ZVT_DECLARE_DFLOG(ConnectionStatusMonitor)

namespace ZVT {

class ConnectionStatusMonitor {
 public:
  // The process-wide object, made on first use and destroyed at exit.
  static ConnectionStatusMonitor& instance();

  // Status -1, both codes -1, the test not ended; labels the points as the
  // flags say. Tests make their own objects; the process uses `instance`.
  ConnectionStatusMonitor();
  // Takes the labels off again (with the same flags).
  ~ConnectionStatusMonitor();
  ConnectionStatusMonitor(const ConnectionStatusMonitor&) = delete;
  ConnectionStatusMonitor& operator=(const ConnectionStatusMonitor&) = delete;

  // --- The gate ------------------------------------------------------------------
  void setTestEnded(bool ended);
  bool isTestEnded() const { return testEnded_.load(std::memory_order_acquire); }
  // False only when the flags are loaded, DFFlag::DebugDisableTelemetryAfterTest
  // is on and the test has ended.
  bool isTelemetryAllowed() const;

  // --- The status ----------------------------------------------------------------
  // Stores the status (relabelling the points with it when asked to); a
  // non-zero status is a disconnection: the expected code ends the test
  // with "Disconnection", the ignored code reopens it, any other ends it
  // with "UnexpectedDisconnection"; then the points reporter is flushed.
  void setConnectionStatus(int32_t status);
  int32_t getConnectionStatus() const { return status_; }
  void setExpectedDisconnectionCode(int32_t code) { expectedDisconnectionCode_ = code; }
  void setIgnoredStatusCode(int32_t code) { ignoredStatusCode_ = code; }
  int32_t getExpectedDisconnectionCode() const { return expectedDisconnectionCode_; }
  int32_t getIgnoredStatusCode() const { return ignoredStatusCode_; }

  // A "Telemetry" point with "TestEndedBy" = reason, sent at once, for the
  // first end of a test only (with DFFlag::DebugPerfMode).
  void reportTestEnded(const std::string& reason);
  // A "Telemetry" point with the run's settings (with DFFlag::DebugPerfMode).
  void reportTestSettings();

  // The point fields "connectionStatus" and "Playtest_Owners" of the
  // telemetry information service.
  void labelConnectionStatus();
  void removeConnectionStatusLabel();
  void labelPlaytestOwners();
  void removePlaytestOwnersLabel();

 private:
  // The service that carries the labels, held from the first label on: a
  // service that dies with its last handle would otherwise drop a label as
  // soon as it is set.
  Analytics::TelemetryInformation* labels();

  std::atomic<bool> testEnded_{false};
  int32_t status_ = -1;
  int32_t expectedDisconnectionCode_ = -1;
  int32_t ignoredStatusCode_ = -1;
  SubsystemHandle<Analytics::TelemetryInformation> information_;
};

}  // namespace ZVT
