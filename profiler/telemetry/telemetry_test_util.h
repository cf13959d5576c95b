// What the profile telemetry tests share: a fixture with a recording
// telemetry factory, flags that sample the process in, a frame clock
// stepped by hand through its override flag, and the service made fresh.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "analytics/profile_telemetry.h"
#include "analytics/telemetry_information.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "base/flags/telemetry_factory.h"
#include "net/http/client/engine_batch_test_util.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"
#include "profiler/telemetry/frame_time_store.h"
#include "profiler/telemetry/perf_sampling.h"
#include "profiler/telemetry/profile_telemetry_service.h"

ZVT_DECLARE_DFFLAG(DebugOverrideProfileFrameTimeNow)

namespace ZVT::Profiler::testing {

// Waits, bounded, for `done`.
template <class F>
bool waitFor(F&& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The program's frames are its tests' own: the scheduler's step thread
// would otherwise flip profile frames, reading flags and sampling the
// running service, between the tests and on into the process's exit, while
// static objects (the flags' texts among them) are destroyed. Once a test
// made the scheduler, the frame update stays off for the rest of the
// program (a test never needs the scheduler's frames back), and the
// program stops the scheduler before it exits.
class StopSchedulerBeforeTelemetryTestsExit : public ::testing::Environment {
 public:
  static std::atomic<bool>& schedulerMade() {
    static std::atomic<bool> made{false};
    return made;
  }
  void TearDown() override {
    if (schedulerMade().load(std::memory_order_acquire)) TaskScheduler::shutdown();
  }
};
inline const bool kTelemetryTestsStopTheScheduler = [] {
  ::testing::AddGlobalTestEnvironment(new StopSchedulerBeforeTelemetryTestsExit);
  return true;
}();

// Makes the scheduler (flags loaded first, as it requires) with its
// profile frame update off. A new scheduler's step thread starts with the
// update on and may be flipping a frame already: a step flips under the
// scheduler's lock, which a locked getter takes too, so once the getter
// returns no flip is left in flight and none follows.
inline void keepSchedulerFramesOut() {
  Flag::setFlagsLoaded();
  StopSchedulerBeforeTelemetryTestsExit::schedulerMade().store(true, std::memory_order_release);
  TaskScheduler::setProfilerFrameUpdate(false);
  (void)TaskScheduler::getLastStepTimeMs();
}

// The telemetry module's own creators (taken once per process).
inline const Telemetry::TelemetryFactorySlots& telemetryModuleCreators() {
  return Http::testing::moduleCreators();
}

class ProfileTelemetryTest : public ::testing::Test {
 protected:
  ProfileTelemetryTest()
      : overrideNow_(DFFlag::DebugOverrideProfileFrameTimeNow, true),
        global_(DFInt::PerfDataGlobalThrottleHundredthsPercent, 10000),
        hive_(DFInt::PerfDataOnHiveGlobalThrottleHundredthsPercent, 10000) {
    // Every filter needs a name to match, an empty list matching any.
    Analytics::setPlaceId(1818);
    Analytics::setAppVersion("2.650.1");
    Analytics::setLocation("DE");
    ProfileTelemetryService::installCreator();
    PerfSampling::resetForTest();
    // Draw 5 for the throttles, 5000 for the summary mode: sampled in.
    PerfSampling::setDrawsForTest(5, 5000);
  }
  ~ProfileTelemetryTest() override {
    handle_.reset();
    PerfSampling::setDrawsForTest(std::nullopt, std::nullopt);
    PerfSampling::resetForTest();
  }

  // A new service (the previous one of this fixture goes first), its
  // session initialised at clock time `now_`.
  ProfileTelemetryService& makeService() {
    handle_.reset();
    handle_ = ProfileTelemetry::get();
    service_ = dynamic_cast<ProfileTelemetryService*>(handle_.get());
    EXPECT_NE(service_, nullptr);
    service_->frameClock()->setOverrideNow(now_);
    service_->initializeSession();
    return *service_;
  }

  // One frame `seconds` after the previous one, through the frame update.
  void frame(double seconds = 1.0 / 60.0) {
    now_ += seconds;
    service_->frameClock()->setOverrideNow(now_);
    frameUpdate();
    // The worker takes each ready record before the next frame, as it does
    // between two real frames.
    EXPECT_TRUE(waitFor([&] {
      return !service_->getPerfData()->isState(ProfileTelemetryDataBase::kReady) &&
             !service_->getSessionTracking()->isState(ProfileTelemetryDataBase::kReady);
    }));
  }
  void frames(int count, double seconds = 1.0 / 60.0) {
    for (int i = 0; i < count; ++i) frame(seconds);
  }

  // Frames come from the test alone, not from a running task scheduler
  // (made first: it loads the flags).
  const bool schedulerFramesOut_ = (keepSchedulerFramesOut(), true);
  FLog::testing::ScopedFlag overrideNow_;
  FLog::testing::ScopedInt global_;
  FLog::testing::ScopedInt hive_;
  std::shared_ptr<Log::testing::RecordingFactory> factory_ =
      Log::testing::RecordingFactory::install();
  SubsystemHandle<ProfileTelemetry> handle_;
  ProfileTelemetryService* service_ = nullptr;
  double now_ = 1000.0;
};

}  // namespace ZVT::Profiler::testing
