/*
 * Checks ConnectionStatusMonitor by feeding it status codes under scoped flags and reading back
 * captured points, flush counts and telemetry fields. The fixture loads the flags, makes the
 * process-wide monitor and only then installs the capture. The gate test works on that
 * process-wide monitor and has to put its state back; the other tests use local monitors, which
 * start from the default state. Table-driven tests set up flags and monitor anew for each row, so
 * no row depends on the one before.
 */
#include "analytics/connection_status_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/client_phase_tracker.h"
#include "analytics/influx_points.h"
#include "analytics/points_capture_test_util.h"
#include "analytics/telemetry_test_gate.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"

namespace ZVT {
namespace {

using Analytics::TelemetryInformation;
using Analytics::testing::CapturedPoint;
using Analytics::testing::FlushCounter;
using Analytics::testing::PointsCapture;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using FLog::testing::ScopedString;

class ConnectionStatusMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Perf mode and the disconnection label both count as off until the flags are loaded, so
    // without this call the tests' scoped flags would not switch them on.
    Flag::setFlagsLoaded();
    // The process object, which every report asks, is made here with the
    // default flags, so that it labels nothing over the tests' own objects.
    ConnectionStatusMonitor::instance();
    capture_ = PointsCapture::install();
  }
  void TearDown() override { PointsCapture::uninstall(); }

  // The "TestEndedBy" reasons reported so far.
  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    // Reads through capture_, so a test that installs its own capture must store it there first.
    for (const CapturedPoint& p : capture_->points("Telemetry")) {
      EXPECT_EQ(p.sendType, 1);  // immediate
      out.push_back(p.record.get<std::string>("TestEndedBy"));
    }
    return out;
  }

  std::shared_ptr<PointsCapture> capture_;
  FlushCounter::Scope reporter_;
};

// Runs each row on a fresh monitor and compares the reasons, the final ended state and the number
// of flushes. In the row with code 3 expected and 7 ignored, status 5 ends the test as unexpected,
// 7 reopens it and 3 ends it again, which gives two reasons and three flushes.
TEST_F(ConnectionStatusMonitorTest, StatusSequences) {
  struct Case {
    const char* what;
    bool perfMode;
    int32_t expectedCode;
    int32_t ignoredCode;
    std::vector<int32_t> statuses;
    std::vector<std::string> reported;
    bool testEnded;
    // One flush for each non-zero status, whether or not it is reported: {5, 6, -1} gives 3
    // flushes and one reason.
    size_t flushes;
  };
  const std::string kExpected = "Disconnection";
  const std::string kUnexpected = "UnexpectedDisconnection";
  const Case cases[] = {
      {"connected only", true, -1, -1, {0}, {}, false, 0},
      {"the default expected code", true, -1, -1, {-1}, {kExpected}, true, 1},
      {"any other code", true, -1, -1, {5}, {kUnexpected}, true, 1},
      {"only the first end is reported", true, -1, -1, {5, 6, -1}, {kUnexpected}, true, 3},
      {"announced code", true, 3, -1, {0, 3, 0}, {kExpected}, true, 1},
      {"the ignored code", true, -1, 7, {7}, {}, false, 1},
      {"the ignored code reopens the test", true, -1, 7, {5, 7}, {kUnexpected}, false, 2},
      {"a reopened test ends again", true, 3, 7, {5, 7, 3}, {kUnexpected, kExpected}, true, 3},
      {"without perf mode nothing is reported", false, -1, -1, {5}, {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedFlag perf(DFFlag::DebugPerfMode, c.perfMode);
    auto capture = PointsCapture::install();
    // reasons() reads capture_, so it must point to this row's capture and not to the one from
    // SetUp.
    capture_ = capture;
    FlushCounter::Scope reporter;
    ConnectionStatusMonitor monitor;
    EXPECT_EQ(monitor.getConnectionStatus(), -1);
    monitor.setExpectedDisconnectionCode(c.expectedCode);
    monitor.setIgnoredStatusCode(c.ignoredCode);
    for (int32_t status : c.statuses) monitor.setConnectionStatus(status);
    EXPECT_EQ(monitor.getConnectionStatus(), c.statuses.back());
    EXPECT_EQ(reasons(), c.reported);
    EXPECT_EQ(monitor.isTestEnded(), c.testEnded);
    const std::vector<uint64_t> flushes = reporter.counter->flushes();
    EXPECT_EQ(flushes.size(), c.flushes);
    // kDisconnectionFlushMs is local to the .cc file, so its value is repeated here.
    for (uint64_t f : flushes) EXPECT_EQ(f, 5000u);
  }
}

// Follows the gate through one whole run: a point sent before the disconnection arrives, the end
// report still gets out, and a point sent after it is dropped.
TEST_F(ConnectionStatusMonitorTest, GateClosesAfterTheFirstReportedDisconnection) {
  ScopedFlag perf(DFFlag::DebugPerfMode, true);
  ScopedFlag gate(DFFlag::DebugDisableTelemetryAfterTest, true);
  // The process-wide object is needed here because it is the one that reports ask; ending the test
  // on a local monitor would leave the gate open.
  ConnectionStatusMonitor& monitor = ConnectionStatusMonitor::instance();
  monitor.setExpectedDisconnectionCode(-1);
  monitor.setIgnoredStatusCode(-1);

  Analytics::InfluxDb::Points before(-1, Analytics::InfluxDb::kPointEvent);
  before.addPoint("n", 1);
  before.report("DuringTest", 10000);
  // -1 equals the expected code set above, so the reason is "Disconnection" and the test is marked
  // as ended after that report.
  monitor.setConnectionStatus(-1);
  EXPECT_FALSE(monitor.isTelemetryAllowed());
  Analytics::InfluxDb::Points after(-1, Analytics::InfluxDb::kPointEvent);
  after.addPoint("n", 2);
  after.report("AfterTest", 10000);

  EXPECT_EQ(capture_->points("DuringTest").size(), 1u);
  // The test's own end is reported before the gate closes; nothing after it.
  EXPECT_EQ(reasons(), std::vector<std::string>{"Disconnection"});
  EXPECT_TRUE(capture_->points("AfterTest").empty());

  // The process-wide monitor outlives this test. Status 0 does not reopen the gate, so the ended
  // state has to be cleared explicitly for later tests.
  monitor.setConnectionStatus(0);
  monitor.setTestEnded(false);
  EXPECT_TRUE(monitor.isTelemetryAllowed());
}

// The flags are declared before the monitor and so are still set when its destructor runs, which
// needs them to take both labels off.
TEST_F(ConnectionStatusMonitorTest, LabelsPointsWithTheStatusAndTheOwners) {
  ScopedFlag perf(DFFlag::DebugPerfMode, true);
  ScopedFlag label(DFFlag::DebugEnableDisconnectionLabel, true);
  ScopedString owners(DFString::DebugKestrumTestOwners, "alice;bob");
  // Takes the service for the length of one call only, so between calls the monitor's handle alone
  // keeps the labels alive.
  auto fields = [] { return TelemetryInformation::get()->getPointFields(); };
  {
    ConnectionStatusMonitor monitor;
    // No other holder of the telemetry information: the labels must stay.
    EXPECT_EQ(fields()["connectionStatus"], "-1i");
    EXPECT_NE(fields()["Playtest_Owners"].find("alice;bob"), std::string::npos);
    monitor.setConnectionStatus(0);
    EXPECT_EQ(fields()["connectionStatus"], "0i");
    monitor.setConnectionStatus(42);
    EXPECT_EQ(fields()["connectionStatus"], "42i");
  }
  EXPECT_EQ(fields().count("connectionStatus"), 0u);
  EXPECT_EQ(fields().count("Playtest_Owners"), 0u);
}

TEST_F(ConnectionStatusMonitorTest, NoLabelsWithoutTheirFlags) {
  struct Case {
    bool perfMode;
    bool disconnectionLabel;
    const char* owners;
  };
  const Case cases[] = {
      {false, true, "alice"},  // labelling needs perf mode
      {true, false, ""},       // no status label asked, no owners to show
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.perfMode << c.disconnectionLabel << c.owners);
    ScopedFlag perf(DFFlag::DebugPerfMode, c.perfMode);
    ScopedFlag label(DFFlag::DebugEnableDisconnectionLabel, c.disconnectionLabel);
    ScopedString owners(DFString::DebugKestrumTestOwners, c.owners);
    // Held for the whole row, so a missing field means that no label was set and not that the
    // service went away with its last handle.
    SubsystemHandle<TelemetryInformation> information = TelemetryInformation::get();
    ConnectionStatusMonitor monitor;
    monitor.setConnectionStatus(3);
    const TelemetryInformation::TextMap fields = information->getPointFields();
    EXPECT_EQ(fields.count("connectionStatus"), 0u);
    EXPECT_EQ(fields.count("Playtest_Owners"), 0u);
  }
}

// Checks which setting fields are sent for each flag combination, by presence only;
// TestSettingsValues looks at the values.
TEST_F(ConnectionStatusMonitorTest, TestSettings) {
  struct Case {
    const char* what;
    int32_t headless;
    int32_t headed;
    bool phaseTracking;
    bool turnover;
    bool additionalTracking;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> kTurnover = {"RealisticTurnoverPattern", "PlayersToTurnover",
                                              "RealisticTurnoverInterval"};
  const Case cases[] = {
      {"defaults",
       -1,
       -1,
       false,
       false,
       false,
       {},
       {"ExpectedHeadlessBots", "ExpectedHeadedBots", "SteadyPhaseTargetedDuration"}},
      {"one bot count set",
       0,
       -1,
       false,
       false,
       false,
       {"ExpectedHeadlessBots", "ExpectedHeadedBots"},
       {"SteadyPhaseTargetedDuration"}},
      {"phase tracking",
       -1,
       -1,
       true,
       false,
       false,
       {"SteadyPhaseTargetedDuration", "RealisticTurnover", "NonStreamingSupport"},
       kTurnover},
      {"realistic turnover", -1, -1, true, true, false, kTurnover, {}},
      {"additional tracking counts as turnover", -1, -1, true, false, true, kTurnover, {}},
      {"turnover without phase tracking", -1, -1, false, true, false, {}, kTurnover},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto capture = PointsCapture::install();
    ScopedFlag perf(DFFlag::DebugPerfMode, true);
    ScopedInt headless(DFInt::DebugKestrumNumHeadlessBots, c.headless);
    ScopedInt headed(DFInt::DebugKestrumNumHeadedBots, c.headed);
    ScopedFlag tracking(DFFlag::DebugEnablePhaseTracking, c.phaseTracking);
    ScopedFlag turnover(FFlag::DebugEnableKestrumRealisticTurnover, c.turnover);
    ScopedFlag additional(FFlag::DebugAdditionalEnablePhaseTracking, c.additionalTracking);
    ConnectionStatusMonitor monitor;
    monitor.reportTestSettings();
    const std::vector<CapturedPoint> points = capture->points("Telemetry");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].sendType, 0);  // not immediate
    for (const std::string& key : c.present) EXPECT_NE(points[0].record.field(key), nullptr) << key;
    for (const std::string& key : c.absent) EXPECT_EQ(points[0].record.field(key), nullptr) << key;
  }
}

TEST_F(ConnectionStatusMonitorTest, TestSettingsValues) {
  ScopedFlag perf(DFFlag::DebugPerfMode, true);
  ScopedFlag tracking(DFFlag::DebugEnablePhaseTracking, true);
  ScopedFlag turnover(FFlag::DebugEnableKestrumRealisticTurnover, true);
  ScopedInt headless(DFInt::DebugKestrumNumHeadlessBots, 4);
  ConnectionStatusMonitor monitor;
  monitor.reportTestSettings();
  const std::vector<CapturedPoint> points = capture_->points("Telemetry");
  ASSERT_EQ(points.size(), 1u);
  const auto& r = points[0].record;
  EXPECT_EQ(r.get<int64_t>("ExpectedHeadlessBots"), 4);
  EXPECT_EQ(r.get<int64_t>("ExpectedHeadedBots"), -1);
  // 600, the pattern and the two zeros below are the flag defaults from the .cc file, so changing
  // a default breaks this test.
  EXPECT_EQ(r.get<int64_t>("SteadyPhaseTargetedDuration"), 600);
  EXPECT_EQ(r.get<bool>("RealisticTurnover"), true);
  EXPECT_EQ(r.get<bool>("NonStreamingSupport"), true);
  EXPECT_EQ(r.get<std::string>("RealisticTurnoverPattern"), "2,1,1,5,1");
  EXPECT_EQ(r.get<int64_t>("PlayersToTurnover"), 0);
  EXPECT_EQ(r.get<int64_t>("RealisticTurnoverInterval"), 0);
}

TEST_F(ConnectionStatusMonitorTest, ReportsNothingWithoutPerfMode) {
  ScopedFlag perf(DFFlag::DebugPerfMode, false);
  ConnectionStatusMonitor monitor;
  monitor.reportTestSettings();
  // Called directly on a test that has not ended, so perf mode is the only thing that can hold the
  // report back.
  monitor.reportTestEnded("Disconnection");
  EXPECT_TRUE(capture_->points().empty());
}

}  // namespace
}  // namespace ZVT
