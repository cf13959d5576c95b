#include "profiler/telemetry/profile_telemetry_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "analytics/memory_profiling.h"
#include "base/runtime/memory.h"
#include "base/tasks/thread.h"
#include "base/runtime/thread_names.h"
#include "platform/openssl_library.h"
#include "platform/os_thread.h"
#include "profiler/telemetry/frame_statistics.h"
#include "profiler/telemetry/frame_time_store.h"
#include "profiler/telemetry/perf_sampling.h"
#include "profiler/telemetry/session_tracking.h"

namespace ZVT::Profiler {

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

// The process's one "telemetry" memory category, shared with analytics.
uint32_t serviceMemoryCategory() { return Memory::telemetryCategory(); }

ProfileTelemetry* makeService() { return new ProfileTelemetryService(); }

struct ServiceCreatorInstaller {
  ServiceCreatorInstaller() { ProfileTelemetryService::installCreator(); }
};
const ServiceCreatorInstaller kServiceCreatorInstaller;

// A wait of the worker: bounded, so that a lost wake-up costs at most this.
constexpr uint64_t kWorkerWaitMicros = 100000;

// The services whose workers run. A service that something keeps to the
// end of the process still has its worker when the process exits: the
// exit handler stops them before static objects (the log sinks among them)
// go.
struct RunningServices {
  std::mutex mutex;
  std::vector<ProfileTelemetryService*> services;  // under mutex
};

RunningServices& runningServices() {
  static auto* running = new RunningServices;
  return *running;
}

void addRunningService(ProfileTelemetryService* service, void (*atExit)()) {
  static std::once_flag registered;
  std::call_once(registered, [atExit] { std::atexit(atExit); });
  RunningServices& running = runningServices();
  std::lock_guard<std::mutex> lock(running.mutex);
  running.services.push_back(service);
}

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
  for (const auto& data : data_) data->setService(this);
}

ProfileTelemetryService::~ProfileTelemetryService() {
  stopWorker();
  for (Signals::Connection& connection : listeners_) connection.disconnect();
  playSession_.reset();
}

void ProfileTelemetryService::stopWorker() {
  // Whoever takes the service off the running list joins its worker, under
  // the list's lock: the service's end and the exit handler may meet.
  RunningServices& running = runningServices();
  std::lock_guard<std::mutex> lock(running.mutex);
  const auto found = std::find(running.services.begin(), running.services.end(), this);
  if (found == running.services.end()) return;
  running.services.erase(found);
  joinWorkerLocked();
}

void ProfileTelemetryService::joinWorkerLocked() {
  stop_.store(1, std::memory_order_release);
  wake_.store(1, std::memory_order_release);
  if (workerCondition_) workerCondition_->notifyAll();
  if (worker_ != 0) platform::joinThread(worker_);
  worker_ = 0;
}

void ProfileTelemetryService::stopAllWorkers() {
  RunningServices& running = runningServices();
  std::lock_guard<std::mutex> lock(running.mutex);
  while (!running.services.empty()) {
    ProfileTelemetryService* service = running.services.back();
    running.services.pop_back();
    service->joinWorkerLocked();
  }
}

void ProfileTelemetryService::startWorker() {
  // Connected at the head: an emission runs the builder, then the
  // frame-time report, then the allocator timing.
  std::weak_ptr<Memory::MemoryProfiling> memory = memoryProfiling_;
  listeners_[0] = statisticsSignal_.connect([memory](ProfileTelemetryRecord* record) {
    if (std::shared_ptr<Memory::MemoryProfiling> held = memory.lock())
      held->reportAllocatorTiming(*record);
  });
  listeners_[1] = statisticsSignal_.connect(
      [](ProfileTelemetryRecord* record) { ProfileFrameTime::report(*record); });
  listeners_[2] = statisticsSignal_.connect([this](ProfileTelemetryRecord* record) {
    buildFrameStatistics(*record, snapshot_, graphicsLock_);
  });
  workerCondition_ = std::make_unique<TVQ::Condition>("ProfileTelemetry::WorkerCondition");
  if (platform::startThread(kWorkerStackSize, &ProfileTelemetryService::workerEntry, this,
                            &worker_) != 0) {
    std::fprintf(stderr, "TVQ PANIC: %s\n", "cannot start ProfileTelemetry::worker");
    std::abort();
  }
  addRunningService(this, &ProfileTelemetryService::stopAllWorkers);
}

void* ProfileTelemetryService::workerEntry(void* self) {
  // The system keeps 15 characters of the name; the registry the whole.
  setCurrentThreadName(kWorkerName);
  platform::setCurrentThreadSystemName(kWorkerName);
  static_cast<ProfileTelemetryService*>(self)->workerLoop();
  return nullptr;
}

void ProfileTelemetryService::workerLoop() {
  while (stop_.load(std::memory_order_acquire) == 0) {
    while (wake_.exchange(0, std::memory_order_acq_rel) == 0) {
      workerCondition_->waitFor(kWorkerWaitMicros,
                                [this] { return wake_.load(std::memory_order_acquire) != 0; });
    }
    for (const auto& data : data_) data->send(sendSignal_, serviceLock_);
    // A send may be the process's first use of OpenSSL (the batch
    // checksum), which leaves state on this thread that OpenSSL frees only
    // as the thread ends. A service kept to the process's end has its
    // worker joined by the exit handler, after OpenSSL's own exit cleanup
    // (registered at that first use, so run first) has stopped freeing it:
    // the state is let go after each pass instead, while OpenSSL runs.
    if (platform::isOpenSslLoaded()) platform::openSsl().OPENSSL_thread_stop();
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
  ProfileTelemetry::initializeSession();
  if (frameTime_) frameTime_->start();
  for (const auto& data : data_) data->start();
  // The process's sampling decision is made now, so that a session sampled
  // in measures its first report window too (the decision switches the
  // frame-time store on).
  PerfSampling::backendChoice();
}

void ProfileTelemetryService::onPlaySessionStart() {
  ProfileTelemetry::onPlaySessionStart();
  for (const auto& data : data_) {
    Lock lock(serviceLock_);
    data->onPlaySessionStart();
  }
  if (!playSession_) playSession_ = std::make_unique<PlaySession>();
}

void ProfileTelemetryService::onPlaySessionEnd() {
  ProfileTelemetry::onPlaySessionEnd();
  playSession_.reset();
  for (const auto& data : data_) {
    Lock lock(serviceLock_);
    data->onPlaySessionEnd();
  }
}

void ProfileTelemetryService::onAppSessionStart() {
  ProfileTelemetry::onAppSessionStart();
  for (const auto& data : data_) {
    Lock lock(serviceLock_);
    data->onAppSessionStart();
  }
}

void ProfileTelemetryService::onAppSessionEnd() {
  ProfileTelemetry::onAppSessionEnd();
  for (const auto& data : data_) {
    Lock lock(serviceLock_);
    data->onAppSessionEnd();
  }
}

std::optional<double> ProfileTelemetryService::getStatValue(std::string_view name) {
  Lock lock(statsLock_);
  const TVQ::StringTable::Slot* found = stats_.find(name);
  if (found == nullptr) return std::nullopt;
  return found->as<double>();
}

void ProfileTelemetryService::setStatValue(std::string_view name, bool keepInitial, double value) {
  Lock lock(statsLock_);
  if (keepInitial && stats_.find(name) == nullptr) {
    if (TVQ::StringTable::Slot* initial = stats_.getOrInsert("initial_" + std::string(name)))
      initial->set(value);
  }
  if (TVQ::StringTable::Slot* slot = stats_.getOrInsert(std::string(name))) slot->set(value);
}

void ProfileTelemetryService::copyStatValues(StatisticsMap& target) {
  Lock lock(statsLock_);
  if (target.used() == 0) {
    target = stats_;
    return;
  }
  for (uint64_t i = target.firstUsed(); i < target.slotCount(); i = target.nextUsed(i + 1)) {
    TVQ::StringTable::Slot& slot = target.slotAt(i);
    if (const TVQ::StringTable::Slot* found = stats_.find(slot.key)) slot.value = found->value;
  }
}

void ProfileTelemetryService::setGraphicsQualityLevel(int32_t level) {
  for (const auto& data : data_) data->setGraphicsQualityLevel(level);
  qualityFraction_.store(level > 0 ? static_cast<float>(std::min(level, 21) - 1) / 20.0f : 0.0f,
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
