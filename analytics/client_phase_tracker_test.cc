/*
 * Checks how phases travel from changePhase to the listeners, the percentile sink and the "scopes"
 * points. The fixture swaps the process-wide sink for one that records into a static list, and
 * puts the old sink back afterwards. Trackers are built after the flags are set, because the
 * constructor reads them. The scopes test works on the process-wide tracker instead of a local
 * one, since installPhaseScopesReport adds its listener there.
 */
#include "analytics/client_phase_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analytics/points_capture_test_util.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"

namespace ZVT {
namespace {

using Analytics::testing::CapturedPoint;
using Analytics::testing::FlushCounter;
using Analytics::testing::PointsCapture;
using FLog::testing::ScopedFlag;

// The phases the tracker hands to the percentile phase sink.
struct SunkPhase {
  uint32_t index;
  std::string name;
  bool framesReported;
};
// The sink is a plain function pointer and can carry no state, so what it sees has to go into a
// static list.
std::vector<SunkPhase>& sunkPhases() {
  static std::vector<SunkPhase> phases;
  return phases;
}
void recordSunkPhase(uint32_t index, const char* name, bool framesReported) {
  sunkPhases().push_back({index, name, framesReported});
}

class ClientPhaseTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this isTrackingEnabled stays false whatever the two tracking flags say.
    Flag::setFlagsLoaded();
    savedSink_ = getPercentilePhaseSink();
    setPercentilePhaseSink(&recordSunkPhase);
    sunkPhases().clear();
  }
  void TearDown() override {
    setPercentilePhaseSink(savedSink_);
    sunkPhases().clear();
  }

 private:
  PercentilePhaseSink savedSink_ = nullptr;
};

TEST_F(ClientPhaseTrackerTest, InertWithBothTrackingFlagsOff) {
  ScopedFlag phase(DFFlag::DebugEnablePhaseTracking, false);
  ScopedFlag client(DFFlag::DebugEnableClientPhaseTracking, false);
  KestrumClientPhaseTracker tracker;
  int calls = 0;
  tracker.addListener([&](uint32_t) { ++calls; });
  tracker.changePhase(kClientPhaseSteady);
  // Zero because both the constructor and addListener skipped their listener.
  EXPECT_EQ(tracker.listenerCount(), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sunkPhases().empty());
}

TEST_F(ClientPhaseTrackerTest, EitherFlagForwardsPhasesToThePercentileReport) {
  struct Case {
    uint32_t phase;
    bool forwarded;
    const char* name;
    bool framesReported;
  };
  // The table has five phases, so 5 is the first value past its end and 0xFFFFFFFF the largest a
  // uint32_t can hold.
  const Case cases[] = {
      {0, true, "Setup", false}, {1, true, "Joining", false},     {2, true, "Loading", false},
      {3, true, "Steady", true}, {4, true, "Disconnected", true}, {5, false, "", false},
      {7, false, "", false},     {0xFFFFFFFFu, false, "", false},
  };
  // Each pass turns on just one of the two flags, which shows that either is enough.
  for (bool viaClientFlag : {false, true}) {
    ScopedFlag phase(DFFlag::DebugEnablePhaseTracking, !viaClientFlag);
    ScopedFlag client(DFFlag::DebugEnableClientPhaseTracking, viaClientFlag);
    KestrumClientPhaseTracker tracker;
    // The one listener is the forwarder that the constructor adds.
    EXPECT_EQ(tracker.listenerCount(), 1u);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "phase " << c.phase << " client flag " << viaClientFlag);
      // Emptied for each case, so the size checked below counts this phase alone.
      sunkPhases().clear();
      tracker.changePhase(c.phase);
      ASSERT_EQ(sunkPhases().size(), c.forwarded ? 1u : 0u);
      if (!c.forwarded) continue;
      const SunkPhase& seen = sunkPhases().front();
      EXPECT_EQ(seen.index, c.phase);
      EXPECT_EQ(seen.name, c.name);
      EXPECT_EQ(seen.framesReported, c.framesReported);
    }
  }
}

TEST_F(ClientPhaseTrackerTest, CallsListenersInTheOrderAdded) {
  ScopedFlag phase(DFFlag::DebugEnablePhaseTracking, true);
  KestrumClientPhaseTracker tracker;
  std::vector<std::pair<int, uint32_t>> calls;
  tracker.addListener([&](uint32_t p) { calls.emplace_back(1, p); });
  tracker.addListener([&](uint32_t p) { calls.emplace_back(2, p); });
  tracker.changePhase(kClientPhaseLoading);
  tracker.changePhase(kClientPhaseSteady);
  // Both listeners finish with phase 2 before either sees phase 3.
  const std::vector<std::pair<int, uint32_t>> expected = {{1, 2}, {2, 2}, {1, 3}, {2, 3}};
  EXPECT_EQ(calls, expected);
  // The default listener forwarded both phases as well.
  ASSERT_EQ(sunkPhases().size(), 2u);
  EXPECT_EQ(sunkPhases().back().index, kClientPhaseSteady);
}

TEST_F(ClientPhaseTrackerTest, ListenerWithoutCallableThrows) {
  ScopedFlag phase(DFFlag::DebugEnablePhaseTracking, true);
  KestrumClientPhaseTracker tracker;
  // addListener takes an empty function without complaint; the failure shows when changePhase
  // calls it.
  tracker.addListener(KestrumClientPhaseTracker::Listener());
  EXPECT_THROW(tracker.changePhase(kClientPhaseSteady), std::bad_function_call);
}

TEST_F(ClientPhaseTrackerTest, ScopesReportSendsEachRecordOncePerNewPhaseAndFlushes) {
  // The flag must be on before the first installation, because addListener drops the listener
  // otherwise and later installations do not add it again.
  ScopedFlag phase(DFFlag::DebugEnablePhaseTracking, true);
  auto capture = PointsCapture::install();
  FlushCounter::Scope reporter;
  SubsystemHandle<KestrumClientPhaseTracker> tracker = KestrumClientPhaseTracker::get();

  installPhaseScopesReport();
  // Counted after the first installation, so the check below concerns the second one alone.
  const size_t listeners = tracker->listenerCount();
  // A second installation replaces the report but adds no second listener.
  installPhaseScopesReport();
  EXPECT_EQ(tracker->listenerCount(), listeners);

  // Phase 0 is the report's starting phase: nothing, not even a flush.
  tracker->changePhase(kClientPhaseSetup);
  EXPECT_EQ(reporter.counter->flushNows(), 0);
  // No records: no points, but the reporter is still flushed.
  tracker->changePhase(kClientPhaseJoining);
  EXPECT_TRUE(capture->points("scopes").empty());
  EXPECT_EQ(reporter.counter->flushNows(), 1);

  // These figures are exact in binary, so they can be compared for equality after the conversion
  // from float to double.
  addPhaseScopeRecord({"Render", "Frame", 12, 1.5f, 4.25f});
  addPhaseScopeRecord({"Physics", "Step", 3, 0.5f, 2.0f});
  tracker->changePhase(kClientPhaseSteady);
  tracker->changePhase(kClientPhaseSteady);  // the same phase again: nothing
  // Joining gave the first flush and Steady the second; the repeated Steady equals lastPhase and
  // returns early.
  EXPECT_EQ(reporter.counter->flushNows(), 2);
  const std::vector<CapturedPoint> points = capture->points("scopes");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].record.get<std::string>("scope"), "Render");
  EXPECT_EQ(points[0].record.get<std::string>("group"), "Frame");
  EXPECT_EQ(points[0].record.get<int64_t>("count"), 12);
  EXPECT_EQ(points[0].record.get<double>("average"), 1.5);
  EXPECT_EQ(points[0].record.get<double>("max"), 4.25);
  EXPECT_EQ(points[1].record.get<std::string>("scope"), "Physics");
  EXPECT_EQ(points[0].throttle, 10000);
  EXPECT_EQ(points[0].sendType, 0);  // not immediate

  // A new installation starts empty and at phase 0 again.
  installPhaseScopesReport();
  tracker->changePhase(kClientPhaseDisconnected);
  // Still the two points sent at Steady: the old records went with the old report. Phase 4 differs
  // from the new report's 0, so the reporter is flushed a third time.
  EXPECT_EQ(capture->points("scopes").size(), 2u);
  EXPECT_EQ(reporter.counter->flushNows(), 3);
  PointsCapture::uninstall();
}

}  // namespace
}  // namespace ZVT
