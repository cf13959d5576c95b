/*
 * Drives a telemetry data object by hand on an overridden clock and checks what reaches its
 * digests and its record. The fixture starts the clock at 50.0, and each `frame` call moves that
 * time on, updates the clock and then samples, so a test decides the exact length of every frame.
 */
#include "profiler/telemetry/frame_statistics.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_test_util.h"
#include "profiler/telemetry/telemetry_test_util.h"

namespace ZVT::Profiler::testing {
namespace {

using FLog::testing::ScopedFlag;

// A data object alone on the process's frame clock, stepped by hand.
class FrameSamplingTest : public ::testing::Test {
 protected:
  // The override is set before the clock starts, else its first frame time would be measured from
  // another start.
  FrameSamplingTest() {
    clock_->setOverrideNow(now_);
    clock_->start();
    data_.start();
  }
  // The clock has to be updated before sampling, as `sampleFrame` reads the frame time that the
  // update stored.
  void frame(double seconds) {
    now_ += seconds;
    clock_->setOverrideNow(now_);
    clock_->update();
    data_.sampleFrame();
  }

  // The frames are the test's own (made first: it loads the flags).
  const bool schedulerFramesOut_ = (keepSchedulerFramesOut(), true);
  // Declared before the clock, so the override flag is on for as long as the clock member exists.
  ScopedFlag overrideNow_{DFFlag::DebugOverrideProfileFrameTimeNow, true};
  SubsystemHandle<ProfileFrameTime> clock_ = ProfileFrameTime::get();
  double now_ = 50.0;
  ProfileTelemetryDataPerfData data_;
};

TEST_F(FrameSamplingTest, FirstFrameRestartsTheWindowAndJitterStartsAtTheEleventh) {
  data_.setGraphicsQualityLevel(0);
  frame(0.5);
  EXPECT_EQ(data_.frameCounter(), 0);
  EXPECT_EQ(data_.getWindowStart(), now_) << "the first frame only restarts the window";
  EXPECT_EQ(data_.fpsDigest().getTotalWeight(), 0.0);
  // These frames have counters 0 to 9 and fill the ring of ten; the next has counter 10 and is
  // compared with 20 ms both one and ten frames back.
  for (int i = 0; i < 10; ++i) frame(0.020);
  EXPECT_EQ(data_.jitter1Digest().getTotalWeight(), 0.0) << "ten frames: no jitter yet";
  frame(0.030);
  EXPECT_EQ(data_.jitter1Digest().getTotalWeight(), 1.0);
  EXPECT_NEAR(data_.jitter1Digest().getMean(), 10.0, 1e-6);
  EXPECT_NEAR(data_.jitter10Digest().getMean(), 10.0, 1e-6);
  EXPECT_EQ(data_.qualityDigest().getTotalWeight(), 0.0) << "a level of 0 is never added";
  EXPECT_NEAR(data_.getAverageFps(), (10 * 50.0 + 1 / 0.030) / 11, 1e-6);
}

TEST_F(FrameSamplingTest, HeartbeatsStandForTheFrameRateWhileFresh) {
  ScopedFlag heartbeat(DFFlag::TelemetryFpsFromHeartbeat, true);
  frame(0.1);
  data_.recordHeartbeat(0.5);  // 2 per second
  // The digest holds just the heartbeat's sample, since these five frames run well within the
  // freshness limit of at least 5 s.
  for (int i = 0; i < 5; ++i) frame(0.010);
  EXPECT_EQ(data_.fpsDigest().getTotalWeight(), 1.0) << "frame rates wait for the heartbeat";
  data_.clearHeartbeat();
  frame(0.010);
  EXPECT_EQ(data_.fpsDigest().getTotalWeight(), 2.0);
}

// The short set has 8 keys. The session record adds 5 quality percentiles, 2 distances, 5 frame
// rate percentiles, 3 deviation or p75/p90 frame time values and 3 jitter values, plus the frame
// rate deviation: 27.
TEST_F(FrameSamplingTest, ImprovedPerformanceRecordsCarryTheShortSet) {
  ScopedFlag improvements(DFFlag::RenderingPerfTelemetryImprovements, true);
  data_.setFarthestInFrustum(0.0f);
  data_.setGraphicsQualityLevel(3);
  for (int i = 0; i < 3; ++i) frame(0.016);
  EXPECT_EQ(data_.farthestDigest().getTotalWeight() > 0, true) << "a distance of 0 is added";
  GraphicsSnapshot snapshot;
  TVQ::Mutex lock("GfxQualityFpsGuard");
  const struct {
    uint8_t sessionRecord;
    size_t keys;
  } cases[] = {{0, 8}, {1, 27}};
  for (const auto& c : cases) {
    auto record = std::make_unique<ProfileTelemetryRecord>();
    record->owner = &data_;
    record->sendNow = 1;
    record->sessionRecord = c.sessionRecord;
    buildFrameStatistics(*record, snapshot, lock);
    std::set<std::string> keys;
    for (const auto& v : record->doubles()) keys.emplace(v.name);
    EXPECT_EQ(keys.size(), c.keys) << "session record " << int{c.sessionRecord};
    EXPECT_EQ(keys.count("agg/gfx/farthestInFrustum_avg"), c.sessionRecord);
    EXPECT_EQ(keys.count("agg/fps_min"), 1u);
  }
}

}  // namespace
}  // namespace ZVT::Profiler::testing
