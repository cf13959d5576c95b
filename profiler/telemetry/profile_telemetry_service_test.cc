#include "profiler/telemetry/profile_telemetry_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "analytics/session_transition_fsm.h"
#include "base/runtime/context_info.h"
#include "base/tasks/tasks_test_util.h"
#include "profiler/telemetry/telemetry_test_util.h"

ZVT_DECLARE_DFFLAG(EnablePerfDataGatherTelemetry2)

namespace ZVT::Profiler::testing {
namespace {

using Log::testing::SentRecord;

class ProfileTelemetryServiceTest : public ProfileTelemetryTest {
 protected:
  FLog::testing::ScopedFlag gather_{DFFlag::EnablePerfDataGatherTelemetry2, true};

  std::vector<SentRecord> perfdata() { return factory_->sent("perfdata"); }
};

TEST_F(ProfileTelemetryServiceTest, FourSecondsAt60FpsSendOnePerfDataReport) {
  // A play session of its own (a new one on every run of the test): its
  // reports count from 0.
  static int run = 0;
  ContextInfoManager::getGlobal().set(6, "play-session-four-seconds-" + std::to_string(++run));
  ProfileTelemetryService& service = makeService();
  const MicroProfileTimerToken simulation =
      ProfileFrameTime::getTrackedToken("Jobs", "Simulation", true, -1);
  for (int i = 0; i < 240; ++i) {
    { const ProfileFrameTimeScope work(simulation); }
    frame();
  }
  ASSERT_TRUE(waitFor([&] { return !perfdata().empty(); })) << "no report after 4 s of frames";
  // Let a second report come if one were due: none is.
  ASSERT_TRUE(waitFor([&] { return service.sendPasses() >= 1; }));
  frames(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One event, sent to EventIngest and to Points.
  const std::vector<SentRecord> sent = perfdata();
  ASSERT_EQ(sent.size(), 2u);
  const SentRecord& report = sent.front();
  EXPECT_NEAR(report.get<double>("fps"), 60.0, 0.5);
  EXPECT_NEAR(report.get<double>("agg/fps_p50"), 60.0, 0.5);
  EXPECT_NEAR(report.get<double>("ms"), 1000.0 / 60.0, 0.1);
  EXPECT_NE(report.field("prof/total/physics"), nullptr);
  EXPECT_NE(report.field("prof/job_cpu_max"), nullptr);
  ASSERT_NE(report.field("prof/Jobs/Simulation"), nullptr) << "a tracked timer is reported";
  EXPECT_EQ(report.get<double>("prof/total/physics"), report.get<double>("prof/Jobs/Simulation"));
  EXPECT_EQ(report.get<uint64_t>("eventCounter"), 0u);
  EXPECT_EQ(report.get<int64_t>("interval"), 3000);
  for (const SentRecord& r : sent) EXPECT_EQ(r.get<uint64_t>("eventCounter"), 0u);
}

TEST_F(ProfileTelemetryServiceTest, BackgroundPeriodIsLeftOutOfTheFrameTime) {
  SubsystemHandle<SessionTransitionFSM> fsm = SessionTransitionFSM::get();
  ProfileTelemetryService& service = makeService();
  ProfileFrameTime* clock = service.frameClock();
  frames(10);
  EXPECT_NEAR(clock->getFrameTime(), 1.0 / 60.0, 1e-9);
  EXPECT_FALSE(clock->wasInterrupted());
  // 5 s in the background inside one frame interval.
  now_ += 0.004;
  clock->setOverrideNow(now_);
  fsm->onBackgrounded();
  now_ += 5.0;
  clock->setOverrideNow(now_);
  fsm->onForegrounded();
  frame(0.004);
  EXPECT_NEAR(clock->getFrameTime(), 0.008, 1e-9) << "the 5 s are taken out";
  EXPECT_TRUE(clock->wasInterrupted());
  frame();
  EXPECT_NEAR(clock->getFrameTime(), 1.0 / 60.0, 1e-9);
  EXPECT_FALSE(clock->wasInterrupted());
}

TEST_F(ProfileTelemetryServiceTest, ServiceMadeAgainStillSends) {
  makeService();
  frames(200);
  ASSERT_TRUE(waitFor([&] { return perfdata().size() >= 1; }));
  const size_t first = perfdata().size();
  // The first service goes; a new one in the same process has its worker.
  makeService();
  frames(200);
  EXPECT_TRUE(waitFor([&] { return perfdata().size() > first; }))
      << "the second service's report was lost";
  EXPECT_TRUE(service_->hasWorker());
}

TEST_F(ProfileTelemetryServiceTest, ServiceDestroyedBeforeAnyFrameHasNoWorker) {
  auto service = std::make_unique<ProfileTelemetryService>();
  service->initializeSession();
  EXPECT_FALSE(service->hasWorker());
  service.reset();
}

// A service that goes right after its first frame started the worker
// stops and joins it then and there, however early in its loop the worker
// is: no worker thread is left behind, none is waited on without end.
TEST_F(ProfileTelemetryServiceTest, ServiceDestroyedRightAfterItsWorkerStartedJoinsIt) {
  // The system keeps the first 15 characters of the worker's name.
  const std::string workerName = std::string(ProfileTelemetryService::kWorkerName).substr(0, 15);
  const auto workers = [&workerName] {
    const std::vector<std::string> names = ZVT::test::systemThreadNames();
    return std::count(names.begin(), names.end(), workerName);
  };
  // Services of earlier tests that something still keeps have theirs.
  const auto before = workers();
  for (int i = 0; i < 40; ++i) {
    auto service = std::make_unique<ProfileTelemetryService>();
    service->initializeSession();
    service->onFrame();
    ASSERT_TRUE(service->hasWorker()) << i;
    // Every other one goes while the worker may still be naming itself.
    if (i % 2 == 1) {
      ASSERT_TRUE(waitFor([&] { return workers() == before + 1; })) << i;
    }
    service.reset();
    // The system may list a joined thread a moment longer.
    ASSERT_TRUE(waitFor([&] { return workers() == before; }, std::chrono::seconds(2)))
        << "the worker of service " << i << " outlived it";
  }
}

TEST_F(ProfileTelemetryServiceTest, DeviceStatisticsKeepTheirInitialValueAndCopy) {
  ProfileTelemetryService& service = makeService();
  service.setStatValue("batteryLevel", true, 0.9);
  service.setStatValue("batteryLevel", true, 0.7);
  EXPECT_EQ(service.getStatValue("initial_batteryLevel"), 0.9);
  EXPECT_EQ(service.getStatValue("batteryLevel"), 0.7);
  EXPECT_EQ(service.getStatValue("thermalStatus"), std::nullopt);

  ProfileTelemetryService::StatisticsMap empty(64, "");
  service.copyStatValues(empty);
  EXPECT_EQ(empty.used(), 2u);
  ASSERT_NE(empty.find("initial_batteryLevel"), nullptr);
  EXPECT_EQ(empty.find("initial_batteryLevel")->as<double>(), 0.9);
  ProfileTelemetryService::StatisticsMap one(64, "");
  one.getOrInsert("batteryLevel")->set(0.0);
  service.copyStatValues(one);
  ASSERT_EQ(one.used(), 1u) << "no key is added";
  EXPECT_EQ(one.find("batteryLevel")->as<double>(), 0.7);
}

TEST_F(ProfileTelemetryServiceTest, GraphicsQualityFraction) {
  ProfileTelemetryService& service = makeService();
  const struct {
    int32_t level;
    float fraction;
  } cases[] = {{0, 0.0f}, {1, 0.0f}, {11, 0.5f}, {21, 1.0f}, {40, 1.0f}, {-3, 0.0f}};
  for (const auto& c : cases) {
    service.setGraphicsQualityLevel(c.level);
    EXPECT_FLOAT_EQ(service.getGraphicsQualityFraction(), c.fraction) << c.level;
  }
}

TEST_F(ProfileTelemetryServiceTest, SendSignalListenersAddFieldsToTheReport) {
  ProfileTelemetryService& service = makeService();
  Signals::Connection connection =
      service.getSendSignal().connect([](ProfileTelemetrySendContext* context) {
        if ((context->flags & 0xFF) != 0) context->collector->writeInt32("listener", -1);
      });
  frames(240);
  ASSERT_TRUE(waitFor([&] { return !perfdata().empty(); }));
  EXPECT_EQ(perfdata().front().get<int64_t>("listener"), -1);
  service.disconnectListener(connection);
}

}  // namespace
}  // namespace ZVT::Profiler::testing
