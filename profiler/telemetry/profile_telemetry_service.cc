#include "profiler/telemetry/profile_telemetry_service.h"

#include <algorithm>

#include "analytics/memory_profiling.h"
#include "base/runtime/memory.h"
#include "profiler/telemetry/frame_statistics.h"
#include "profiler/telemetry/frame_time_store.h"
#include "profiler/telemetry/session_tracking.h"

namespace ZVT::Profiler {

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

uint32_t serviceMemoryCategory() {
  static const uint32_t index = Memory::registerCategory("telemetry", 0);
  return index;
}

ProfileTelemetry* makeService() { return new ProfileTelemetryService(); }

struct ServiceCreatorInstaller {
  ServiceCreatorInstaller() { ProfileTelemetryService::installCreator(); }
};
const ServiceCreatorInstaller kServiceCreatorInstaller;

// A wait of the worker: bounded, so that a lost wake-up costs at most this.
constexpr uint64_t kWorkerWaitMicros = 100000;

}  // namespace

void ProfileTelemetryService::installCreator() { ProfileTelemetry::setCreator(&makeService); }

SubsystemHandle<ProfileTelemetry> ProfileTelemetryService::tryGetService(
    ProfileTelemetryService** service) {
  SubsystemHandle<ProfileTelemetry> handle = ProfileTelemetry::tryGet();
  *service = handle ? dynamic_cast<ProfileTelemetryService*>(handle.get()) : nullptr;
  return handle;
}

ProfileTelemetryService::ProfileTelemetryService() : frameTime_(ProfileFrameTime::get()) {
  ProfileFrameTime::registerCompositeTimers();
  memoryProfiling_ = Memory::MemoryProfiling::get();
  SystemUtil::initProcessStatistics(&processStatistics_);
  data_.push_back(std::make_unique<ProfileTelemetryDataPerfData>());
  data_.push_back(std::make_unique<ProfileTelemetryDataSessionTracking>());
}

ProfileTelemetryService::~ProfileTelemetryService() {
  stop_.store(1, std::memory_order_release);
  wake_.store(1, std::memory_order_release);
  if (workerCondition_) workerCondition_->notifyAll();
  if (worker_.joinable()) worker_.join();
  for (Signals::Connection& connection : listeners_) connection.disconnect();
  playSession_.reset();
}

void ProfileTelemetryService::startWorker() {
  // Connected at the head: an emission runs the builder, then the
  // frame-time report, then the allocator timing.
  std::weak_ptr<Memory::MemoryProfiling> memory = memoryProfiling_;
  listeners_[0] = statisticsSignal_.connect([memory](ProfileTelemetryRecord* record) {
    if (std::shared_ptr<Memory::MemoryProfiling> held = memory.lock())
      held->reportAllocatorTiming(*record);
  });
  listeners_[1] =
      statisticsSignal_.connect([](ProfileTelemetryRecord* record) { ProfileFrameTime::report(*record); });
  listeners_[2] = statisticsSignal_.connect([this](ProfileTelemetryRecord* record) {
    buildFrameStatistics(*record, snapshot_, graphicsLock_);
  });
  workerCondition_ = std::make_unique<TVQ::Condition>("ProfileTelemetry::WorkerCondition");
  worker_ = TVQ::Thread(kWorkerName, [this] { workerLoop(); }, kWorkerStackSize);
}

void ProfileTelemetryService::workerLoop() {
  while (stop_.load(std::memory_order_acquire) == 0) {
    while (wake_.exchange(0, std::memory_order_acq_rel) == 0) {
      workerCondition_->waitFor(kWorkerWaitMicros, [this] {
        return wake_.load(std::memory_order_acquire) != 0;
      });
    }
    for (const auto& data : data_) data->send(sendSignal_, serviceLock_);
    sendPasses_.fetch_add(1, std::memory_order_acq_rel);
    TVQ::this_thread::yield();
  }
}

void ProfileTelemetryService::onFrame() {
  const Memory::CategoryScope category(serviceMemoryCategory());
  if (frameTime_) frameTime_->update();
  // Each instance starts its own worker, so that a service made again
  // after an earlier one went still sends.
  bool expected = false;
  if (workerStarted_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    startWorker();
  bool ready = false;
  for (const auto& data : data_) ready = data->collect(statisticsSignal_, serviceLock_) || ready;
  if (ready) {
    wake_.store(1, std::memory_order_release);
    if (workerCondition_) workerCondition_->notifyOne();
  }
}

void ProfileTelemetryService::initializeSession() {
  if (frameTime_) frameTime_->start();
  for (const auto& data : data_) data->start();
}

void ProfileTelemetryService::onPlaySessionStart() {
  for (const auto& data : data_) {
    Lock lock(serviceLock_);
    data->onPlaySessionStart();
  }
  if (!playSession_) playSession_ = std::make_unique<PlaySession>();
}

void ProfileTelemetryService::onPlaySessionEnd() {
  playSession_.reset();
  for (const auto& data : data_) {
    Lock lock(serviceLock_);
    data->onPlaySessionEnd();
  }
}

void ProfileTelemetryService::onAppSessionStart() {
  for (const auto& data : data_) {
    Lock lock(serviceLock_);
    data->onAppSessionStart();
  }
}

void ProfileTelemetryService::onAppSessionEnd() {
  for (const auto& data : data_) {
    Lock lock(serviceLock_);
    data->onAppSessionEnd();
  }
}

std::optional<double> ProfileTelemetryService::getStatValue(std::string_view name) {
  Lock lock(statsLock_);
  const auto found = stats_.find(name);
  if (found == stats_.end()) return std::nullopt;
  return found->second;
}

void ProfileTelemetryService::setStatValue(std::string_view name, bool keepInitial, double value) {
  Lock lock(statsLock_);
  if (keepInitial && stats_.find(name) == stats_.end())
    stats_.insert_or_assign("initial_" + std::string(name), value);
  stats_.insert_or_assign(std::string(name), value);
}

void ProfileTelemetryService::copyStatValues(StatisticsMap& target) {
  Lock lock(statsLock_);
  if (target.empty()) {
    target = stats_;
    return;
  }
  for (auto& [name, value] : target) {
    const auto found = stats_.find(name);
    if (found != stats_.end()) value = found->second;
  }
}

void ProfileTelemetryService::setGraphicsQualityLevel(int32_t level) {
  for (const auto& data : data_) data->setGraphicsQualityLevel(level);
  qualityFraction_.store(
      level > 0 ? static_cast<float>(std::min(level, 21) - 1) / 20.0f : 0.0f,
      std::memory_order_relaxed);
}

void ProfileTelemetryService::setFarthestInFrustum(float distance) {
  for (const auto& data : data_) data->setFarthestInFrustum(distance);
}

void ProfileTelemetryService::onHeartbeat(double seconds) {
  const uint32_t count = frameTime_ ? frameTime_->getForegroundCount() : 0;
  // A heartbeat interval that spans a foregrounding measures the background.
  if (foregroundCountSeen_.exchange(count, std::memory_order_acq_rel) != count) seconds = 0;
  for (const auto& data : data_) data->recordHeartbeat(seconds);
}

void ProfileTelemetryService::clearHeartbeat() {
  for (const auto& data : data_) data->clearHeartbeat();
}

GraphicsSnapshot& ProfileTelemetryService::getGraphicsSnapshot(GraphicsSnapshot& out) {
  Lock lock(graphicsLock_);
  out = snapshot_;
  return out;
}

void ProfileTelemetryService::disconnectListener(Signals::Connection& connection) {
  Lock lock(serviceLock_);
  connection.disconnect();
}

}  // namespace ZVT::Profiler
