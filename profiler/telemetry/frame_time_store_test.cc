/*
 * Checks, through the process's single store, from which report on values are appended and which
 * of them a record gets. The slots, entries and report count live on from one test to the next, so
 * the first test has to make the store's first reports. Both tests keep scheduler frames out,
 * since a report from elsewhere would rotate the slots and shift the count.
 */
#include "profiler/telemetry/frame_time_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "analytics/profile_telemetry_record.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/scheduler.h"
#include "profiler/telemetry/telemetry_test_util.h"

ZVT_DECLARE_DFFLAG(PerfDataExcludeDoubleCountedTimers)

namespace ZVT::Profiler {
namespace {

// Builds a record that is due for sending, so a test varies just the two fields that choose its
// content: (1, 1) gets timers and composites, (0, 1) composites alone, (0, 0) nothing.
std::unique_ptr<ProfileTelemetryRecord> sendingRecord(int32_t sampledIn, uint8_t includeTimers) {
  auto made = std::make_unique<ProfileTelemetryRecord>();
  ProfileTelemetryRecord& r = *made;
  r.sampledIn = sampledIn;
  r.sendNow = 1;
  r.periodComplete = 1;
  r.includeTimers = includeTimers;
  return made;
}

TEST(FrameTimeStore, ThirdReportAppendsTimersAndComposites) {
  // Reports come from this test alone, not from a service that a running
  // task scheduler steps.
  testing::keepSchedulerFramesOut();
  FrameTimeStore& store = FrameTimeStore::instance();
  store.enable();
  const MicroProfileTimerToken simulation = getToken("Jobs", "Simulation", -1, 255);
  const MicroProfileTimerToken stepped = getToken("Physics", "game Stepped", -1, 255);
  ProfileFrameTime::addTimer(simulation);
  ProfileFrameTime::addTimer(simulation);
  ProfileFrameTime::addTimer(stepped);
  store.registerCompositeTimers();
  size_t simulations = 0;
  bool blanksReplaced = false;
  for (const FrameTimeEntry& e : store.timerEntries()) {
    simulations += e.key == "prof/Jobs/Simulation";
    blanksReplaced |=
        e.key == "prof/Physics/game_Stepped" && e.maxKey == "prof/Physics/game_Stepped_max";
  }
  EXPECT_EQ(simulations, 1u) << "registering twice keeps one entry";
  EXPECT_TRUE(blanksReplaced);

  for (int i = 0; i < 2; ++i) {
    auto r = sendingRecord(1, 1);
    store.report(*r);
    EXPECT_FALSE(r->findDouble("prof/total/physics")) << "report " << i << " only rotates";
  }
  // Ticks of the interval that the third report closes.
  store.addTicks(simulation & 0x3fff, 1000000);
  // The 1000000 ticks went into the write slot after the second report; this report's rotation
  // makes that slot the read slot, so they show up here.
  auto third = sendingRecord(1, 1);
  store.report(*third);
  ASSERT_TRUE(third->findDouble("prof/Jobs/Simulation"));
  EXPECT_GT(*third->findDouble("prof/Jobs/Simulation"), 0.0);
  // Equal because Jobs/Simulation alone was handed ticks, so no other term changes the composite.
  EXPECT_EQ(third->findDouble("prof/total/physics"), third->findDouble("prof/Jobs/Simulation"));
  EXPECT_TRUE(third->findDouble("prof/Input_max"));

  // Summary mode: composites only; session record: nothing.
  auto summary = sendingRecord(0, 1);
  store.report(*summary);
  EXPECT_FALSE(summary->findDouble("prof/Jobs/Simulation"));
  EXPECT_TRUE(summary->findDouble("prof/total/physics"));
  auto session = sendingRecord(0, 0);
  store.report(*session);
  EXPECT_TRUE(session->doubles().empty());
}

TEST(FrameTimeStore, AServiceMadeAgainKeepsTwelveCompositesAndSendsEachOnce) {
  testing::keepSchedulerFramesOut();
  FrameTimeStore& store = FrameTimeStore::instance();
  store.enable();
  // Two services made one after the other in the process.
  store.registerCompositeTimers();
  store.registerCompositeTimers();
  ASSERT_EQ(store.compositeTimers().size(), 12u);
  // Two reports go first so that the next one appends values even when this test runs alone in the
  // process.
  for (int i = 0; i < 2; ++i) {
    auto rotate = sendingRecord(1, 1);
    store.report(*rotate);
  }
  auto r = sendingRecord(1, 1);
  store.report(*r);
  for (const char* key : {"prof/total/physics", "prof/Input_max"}) {
    size_t seen = 0;
    for (const auto& v : r->doubles()) seen += v.name == key;
    EXPECT_EQ(seen, 1u) << key;
  }
}

}  // namespace
}  // namespace ZVT::Profiler
