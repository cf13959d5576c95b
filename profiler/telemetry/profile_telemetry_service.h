// ZVT::Profiler::ProfileTelemetryService: the profile telemetry service, the
// form of ZVT::Profiler::ProfileTelemetry (analytics/profile_telemetry.h)
// that this library installs as its creator at static initialisation.
//
// It owns the two data objects (performance report, session aggregates),
// lets them sample every frame on the frame thread (`onFrame`, which the
// profiler's frame update runs while the service exists) and sends their
// finished reports from its own worker thread "ProfileTelemetry::worker".
// It receives the session state machine's notices, keeps the device
// statistics that other code sets and reads by name, and has two signals:
// the send signal (listeners add fields to a report being built) and the
// statistics signal (listeners fill each finished record, on the frame
// thread).
//
// Each service instance starts its own worker at its first frame, so a
// service made again after an earlier one went still sends.
//
// Locks: "ProfileTelemGuard" around every signal invocation and each data
// object's session hook; "ExtraStatsGuard" for the device statistics;
// "GfxQualityFpsGuard" for the graphics snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/profile_telemetry.h"
#include "base/runtime/signal.h"
#include "base/runtime/string_name_table.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/system_util.h"
#include "base/runtime/tvq_lock.h"
#include "profiler/telemetry/telemetry_data.h"

namespace ZVT::Memory {
class MemoryProfiling;
}

namespace ZVT::Profiler {

class ProfileTelemetryService : public ProfileTelemetry {
 public:
  // Device statistics by name (doubles in the slots' values), 64 slots and
  // the empty text as its empty key at first.
  using StatisticsMap = TVQ::StringTable;

  static constexpr size_t kWorkerStackSize = 1u << 20;
  static constexpr const char* kWorkerName = "ProfileTelemetry::worker";

  ProfileTelemetryService();
  ~ProfileTelemetryService() override;

  // The running service, when the installed creator made it (null
  // otherwise). A counted handle: the caller keeps it while it uses it.
  static SubsystemHandle<ProfileTelemetry> tryGetService(ProfileTelemetryService** service);
  // Installs this class as the face's creator (done at static
  // initialisation; tests that put the least form back call it again).
  static void installCreator();

  // Session notices of the state machine (recorded by the face as well).
  void initializeSession() override;
  void onPlaySessionStart() override;
  void onPlaySessionEnd() override;
  void onAppSessionStart() override;
  void onAppSessionEnd() override;

  void onFrame() override;

  std::optional<double> getStatValue(std::string_view name) override;
  void setStatValue(std::string_view name, double value) override {
    setStatValue(name, false, value);
  }
  // With `keepInitial`, a name not yet known is stored under "initial_" +
  // name as well.
  void setStatValue(std::string_view name, bool keepInitial, double value);
  // An empty target becomes a copy; otherwise only its keys are refreshed.
  void copyStatValues(StatisticsMap& target);
  // Every device statistic, under its lock (the report's system fields).
  template <class F>
  void forEachStatValue(F&& f) {
    TVQ::UniqueLock<TVQ::Mutex> lock(statsLock_);
    for (uint64_t i = stats_.firstUsed(); i < stats_.slotCount(); i = stats_.nextUsed(i + 1))
      f(std::string_view(stats_.slotAt(i).key), stats_.slotAt(i).as<double>());
  }

  void setGraphicsQualityLevel(int32_t level);
  float getGraphicsQualityFraction() const {
    return qualityFraction_.load(std::memory_order_relaxed);
  }
  void setFarthestInFrustum(float distance);
  void onHeartbeat(double seconds);
  void clearHeartbeat();

  ProfileTelemetryDataBase* getPerfData() const { return data_.front().get(); }
  ProfileTelemetryDataBase* getSessionTracking() const { return data_.back().get(); }
  GraphicsSnapshot& getGraphicsSnapshot(GraphicsSnapshot& out);
  void disconnectListener(Signals::Connection& connection);
  SendSignal& getSendSignal() { return sendSignal_; }
  StatisticsSignal& getStatisticsSignal() { return statisticsSignal_; }
  // The graphics snapshot and its lock, as the statistics builder writes it.
  GraphicsSnapshot& graphicsSnapshot() { return snapshot_; }
  TVQ::Mutex& graphicsLock() { return graphicsLock_; }

  // The process statistics, advanced by each report's system fields.
  SystemUtil::ProcessStatistics& processStatistics() { return processStatistics_; }
  ProfileFrameTime* frameClock() const { return frameTime_.get(); }
  // The worker runs (it started at the first frame).
  bool hasWorker() const { return workerStarted_.load(std::memory_order_acquire); }
  // Completed send passes of the worker.
  uint64_t sendPasses() const { return sendPasses_.load(std::memory_order_acquire); }

 private:
  void startWorker();
  // Stops and joins the worker (a last send pass runs first); nothing
  // without one. The service's end and the process's exit call it.
  void stopWorker();
  // Stops and joins the worker; the running list's lock is held and the
  // service is off the list.
  void joinWorkerLocked();
  // The process's exit handler: every worker still running.
  static void stopAllWorkers();
  void workerLoop();
  static void* workerEntry(void* self);

  std::shared_ptr<Memory::MemoryProfiling> memoryProfiling_;
  SendSignal sendSignal_;
  StatisticsSignal statisticsSignal_;
  SystemUtil::ProcessStatistics processStatistics_{};
  TVQ::Mutex statsLock_{"ExtraStatsGuard"};
  StatisticsMap stats_{64, ""};  // under statsLock_
  std::vector<std::unique_ptr<ProfileTelemetryDataBase>> data_;
  SubsystemHandle<ProfileFrameTime> frameTime_;
  TVQ::Mutex graphicsLock_{"GfxQualityFpsGuard"};
  GraphicsSnapshot snapshot_;  // under graphicsLock_
  TVQ::Mutex serviceLock_{"ProfileTelemGuard"};
  std::atomic<float> qualityFraction_{0};
  std::atomic<uint32_t> foregroundCountSeen_{0};
  uint64_t worker_ = 0;  // the OS thread, 0 when none
  std::unique_ptr<TVQ::Condition> workerCondition_;
  std::atomic<bool> workerStarted_{false};
  std::atomic<uint8_t> wake_{0};
  std::atomic<uint8_t> stop_{0};
  std::atomic<uint64_t> sendPasses_{0};
  Signals::Connection listeners_[3];
  struct PlaySession {};
  std::unique_ptr<PlaySession> playSession_;
};

}  // namespace ZVT::Profiler
