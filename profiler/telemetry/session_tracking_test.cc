/*
 * Runs simulated frames through a real service and checks what the session aggregate leaves
 * behind. One test follows the data to a session file and reads it back with a separate Python
 * program; the other steps through the phases and then uses a storage that never accepts values.
 * Both run longer than the 10 s default update interval, since a shorter run would make no
 * aggregate.
 */
#include "profiler/telemetry/session_tracking.h"

#include <gtest/gtest.h>

#include <string>

#include "analytics/client_session_tracker.h"
#include "analytics/mem_prof_storage.h"
#include "analytics/session_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/telemetry/telemetry_test_util.h"

namespace ZVT::Profiler::testing {
namespace {

class SessionTrackingTest : public ProfileTelemetryTest {
 protected:
  SessionTrackingTest() {
    // The session aggregates need event fields that can be read back.
    Telemetry::TelemetryFactorySlots slots = Telemetry::ZorvatTelemetryFactory::getSlots();
    // Only the creator for events that go to both backends is replaced; the other slots stay as
    // they were.
    slots.bothEvent = telemetryModuleCreators().bothEvent;
    Telemetry::ZorvatTelemetryFactory::setSlots(std::move(slots));
  }
  ~SessionTrackingTest() override {
    ClientSessionTracker::setMetricStorage(nullptr);
    Telemetry::ZorvatTelemetryFactory::setSlots(saved_);
  }
  // Initialised before the constructor's body runs, so it holds the slots from before the
  // replacement.
  const Telemetry::TelemetryFactorySlots saved_ = Telemetry::ZorvatTelemetryFactory::getSlots();
};

TEST_F(SessionTrackingTest, PlaySessionStoresItsAggregateInTheSessionFile) {
  const ZVT::test::TempFolder folder("zvt-perf-aggregate");
  const std::string path = folder.path() + "/session.json";
  ASSERT_TRUE(platform::testing::writeTextFile(path, "{}"));
  std::shared_ptr<MemProfStorage> storage = MemProfStorage::createWithPath(path);
  // Loading has to finish first, because an aggregate is stored only when the storage is no longer
  // pending.
  ASSERT_TRUE(ZVT::test::loadedWithin(*storage));
  ClientSessionTracker::setMetricStorage(storage);

  ProfileTelemetryService& service = makeService();
  service.setGraphicsQualityLevel(12);
  service.onPlaySessionStart();
  // 720 frames at 60 per second are 12 s: past one 10 s interval, short of a second.
  frames(12 * 60);
  service.onPlaySessionEnd();
  EXPECT_EQ(storage->flushBlocking(), IClientSessionMetricStorage::FlushResult::Written);

  const auto read = platform::testing::runProgram(
      {"python3", "-c",
       "import json, sys\n"
       "d = json.load(open(sys.argv[1]))\n"
       "agg = dict(kv.split('=', 1) for kv in d['PerfAggregate'].split(',') if kv)\n"
       "print(d['PerfdataEnabled'])\n"
       "print(agg['fps'])\n"
       "print(agg['agg/gfx/qualityLevel_p50'])\n"
       "print(agg['summary'])\n",
       path},
      "", 20000);
  ASSERT_EQ(read.exitCode, 0) << read.errors;
  std::istringstream lines(read.output);
  std::string enabled, fps, quality, summary;
  std::getline(lines, enabled);
  std::getline(lines, fps);
  std::getline(lines, quality);
  std::getline(lines, summary);
  EXPECT_EQ(enabled, "1");
  EXPECT_NEAR(std::stod(fps), 60.0, 0.5) << fps;
  // The raw level 12 is expected, not the fraction that the service derives from it.
  EXPECT_NEAR(std::stod(quality), 12.0, 0.01) << quality;
  // The script splits each pair at its first "=", so a text value keeps its quotes.
  EXPECT_EQ(summary, "\"true\"");
}

TEST_F(SessionTrackingTest, PhasesAndNullStorage) {
  ProfileTelemetryService& service = makeService();
  // The cast is unchecked and relies on the service keeping its tracking object last in its list.
  auto* tracking = static_cast<ProfileTelemetryDataSessionTracking*>(service.getSessionTracking());
  service.onPlaySessionStart();
  EXPECT_EQ(tracking->phase(), ProfileTelemetryDataSessionTracking::kPlaySession);
  service.onAppSessionStart();
  EXPECT_EQ(tracking->phase(), ProfileTelemetryDataSessionTracking::kAppSession);
  // The app session has replaced the play session, so this late end must change nothing.
  service.onPlaySessionEnd();
  EXPECT_EQ(tracking->phase(), ProfileTelemetryDataSessionTracking::kAppSession);
  service.onAppSessionEnd();
  EXPECT_EQ(tracking->phase(), ProfileTelemetryDataSessionTracking::kNoSession);

  // The null storage is always pending: a whole update interval stores nothing.
  ClientSessionTracker::setMetricStorage(std::make_shared<NullClientSessionMetricStorage>());
  service.onPlaySessionStart();
  // 660 frames are 11 s, so an aggregate falls due and the empty item below is down to the
  // storage.
  frames(11 * 60);
  EXPECT_EQ(ClientSessionTracker::getMetricStorage()->getItem("PerfAggregate"), "");
  GraphicsSnapshot snapshot;
  service.getGraphicsSnapshot(snapshot);
  ASSERT_EQ(snapshot.fpsPercentiles.size(), 5u);
  // Index 2 is the median, from the order 10, 25, 50, 75, 90.
  EXPECT_NEAR(snapshot.fpsPercentiles[2], 60.0, 0.5);
  EXPECT_NEAR(snapshot.meanFps, 60.0, 0.5);
}

}  // namespace
}  // namespace ZVT::Profiler::testing
