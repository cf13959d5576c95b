// The telemetry data objects of the profile telemetry service. Each samples
// every frame on the frame thread (`collect`), decides there when a report
// is due and hands its statistics record to the service's worker, which
// builds and sends the report (`send`). The state byte hands the record
// over: collect works only from idle (0 -> 1 busy -> 2 ready), send only
// from ready, and send always returns to idle, so the two threads never
// touch one record at once.
//
// ProfileTelemetryDataPerfData sends the performance report: the event
// "perfdata" to EventIngest and Points, the counter "PerfDataCounter" and,
// with the TelemetryV2 backend, the stats of perf_stats.h. The session
// aggregates are session_tracking.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "analytics/profile_telemetry_record.h"
#include "base/data/tdigest.h"
#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/signal.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/profiler.h"

ZVT_DECLARE_FLOG(ProfileTelemetry)
ZVT_DECLARE_DFFLAG(EnablePerfDataGatherTelemetry2)
ZVT_DECLARE_DFINT(PerfFilterReportIntervalMs)
ZVT_DECLARE_DFINT(PerfFilterSummaryReportIntervalMs)
ZVT_DECLARE_FFLAG(ProfileTelemetryPerfDataSkipIdleAlloc)
ZVT_DECLARE_DFFLAG(EnablePerfPlaytestId)
ZVT_DECLARE_DFSTRING(PerfPlaytestId)
ZVT_DECLARE_DFFLAG(GraphicsOptimizationModeMVPExposureEnrollment)
ZVT_DECLARE_FFLAG(FasterPreciseTime)
ZVT_DECLARE_DFFLAG(EnableFdTracking)

namespace ZVT::Profiler {

class ProfileTelemetryDataBase;
class ProfileTelemetryService;

using Digest = ThreadSafeTDigest;

// What the send signal's listeners receive while a report is built.
struct ProfileTelemetrySendContext {
  ProfileTelemetryDataBase* data = nullptr;
  IDataCollector* collector = nullptr;
  int32_t sampledIn = 0;
  // Send-now, period-complete, include-timers and session-record, one byte
  // each from the lowest.
  uint32_t flags = 0;
};

using StatisticsSignal = Signal<ProfileTelemetryRecord*>;
using SendSignal = Signal<ProfileTelemetrySendContext*>;

// The service's graphics snapshot: the last session aggregates.
struct GraphicsSnapshot {
  std::vector<double> fpsPercentiles;      // p10, p25, p50, p75, p90
  std::vector<double> qualityPercentiles;  // the same percents
  double minFps = 0;
  double meanFps = 0;
};

// The task scheduler's figures of one data object (frame_statistics.h).
struct SchedulerStatisticsBlock {
  static constexpr int kWords = 756;
  static constexpr int kDigests = 43;
  int32_t workerCount = 0;
  uint64_t previousMicros = 0;  // 0 before the first sample
  uint64_t previous[kWords] = {};
  std::unique_ptr<Digest> digests[kDigests];

  SchedulerStatisticsBlock();
  void reset();
};

class ProfileTelemetryDataBase {
 public:
  static constexpr uint8_t kIdle = 0;
  static constexpr uint8_t kBusy = 1;
  static constexpr uint8_t kReady = 2;

  ProfileTelemetryDataBase();
  virtual ~ProfileTelemetryDataBase();
  ProfileTelemetryDataBase(const ProfileTelemetryDataBase&) = delete;
  ProfileTelemetryDataBase& operator=(const ProfileTelemetryDataBase&) = delete;

  virtual void onPlaySessionStart() = 0;
  virtual void onPlaySessionEnd() = 0;
  virtual void onAppSessionStart() = 0;
  virtual void onAppSessionEnd() = 0;
  // On the frame thread: samples the frame; true when a record is ready.
  virtual bool collect(StatisticsSignal& statistics, TVQ::Mutex& serviceLock) = 0;
  // On the worker thread: builds and sends a ready record.
  virtual void send(SendSignal& sendSignal, TVQ::Mutex& serviceLock) = 0;
  // Writes the session aggregates into the snapshot (only the session
  // object has any).
  virtual void addAggregates(GraphicsSnapshot& snapshot);

  // Window start = the current frame time, statistics reset, started.
  void start();
  // Frame counter -1; the six digests and the scheduler digests emptied.
  void reset();
  // Per-frame sampling (frame_statistics.cc).
  void sampleFrame();
  // A heartbeat `seconds` after the previous one; and whether the last one
  // is recent enough to stand for the frame rate.
  void recordHeartbeat(double seconds);
  bool isHeartbeatFresh() const;
  void clearHeartbeat() { heartbeatValid_.store(0, std::memory_order_relaxed); }

  bool tryBegin();
  void setState(uint8_t state) { state_.store(state, std::memory_order_release); }
  bool isState(uint8_t state) const { return state_.load(std::memory_order_acquire) == state; }
  uint8_t state() const { return state_.load(std::memory_order_acquire); }
  double getWindowElapsed() const;
  double restartWindow();
  double getWindowStart() const { return windowStart_.load(std::memory_order_acquire); }
  bool isStarted() const { return started_.load(std::memory_order_acquire) != 0; }

  double getAverageFps() { return fps_.getMean(); }
  double getMinFps() { return fps_.getMin(); }
  double getAverageFrameTime() { return frameTimeMs_.getMean(); }
  double getMaxFrameTime() { return frameTimeMs_.getMax(); }

  void setGraphicsQualityLevel(int32_t level) {
    qualityLevel_.store(level, std::memory_order_relaxed);
  }
  void setFarthestInFrustum(float distance) {
    farthest_.store(distance, std::memory_order_relaxed);
  }
  int32_t frameCounter() const { return frameCounter_.load(std::memory_order_acquire); }

  ProfileTelemetryRecord* record() const { return record_.get(); }

  // The service that owns the object and runs its sends (null for an
  // object made alone). The worker reaches its service through this, never
  // through a counted handle: the worker must not hold the last reference
  // of the service that joins it.
  void setService(ProfileTelemetryService* service) { service_ = service; }
  ProfileTelemetryService* service() const { return service_; }

  // The digests, as the statistics builder reads them.
  Digest& qualityDigest() { return quality_; }
  Digest& farthestDigest() { return farthestDigest_; }
  Digest& fpsDigest() { return fps_; }
  Digest& frameTimeDigest() { return frameTimeMs_; }
  Digest& jitter1Digest() { return jitter1_; }
  Digest& jitter10Digest() { return jitter10_; }
  SchedulerStatisticsBlock& scheduler() { return scheduler_; }

 protected:
  // A new record with these indicators replaces (and destroys) the current.
  ProfileTelemetryRecord* makeRecord(int32_t sampledIn, uint8_t sendNow, uint8_t periodComplete,
                                     uint8_t includeTimers, uint8_t sessionRecord);
  void dropRecord() { record_.reset(); }
  // The frame clock's current frame time (seconds).
  double currentFrameTime() const;
  // The context of the send signal for the current record.
  ProfileTelemetrySendContext sendContext(IDataCollector* collector) const;
  // The memory report and the frame memory metrics into the record.
  void collectMemory(ProfileTelemetryRecord& record);
  // The first steps of every send: the ready record with its memory
  // figures collected; null (and the object idle) when there is none or
  // the object is not ready.
  ProfileTelemetryRecord* beginSend();
  // The report's event; without one (no telemetry creators installed) the
  // record is dropped, the object goes idle and the reason is logged.
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> createEventOrDrop(
      const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>& config);
  // Raises the send signal with `context` under the service's lock.
  static void raiseSendSignal(SendSignal& sendSignal, TVQ::Mutex& serviceLock,
                              ProfileTelemetrySendContext& context);
  // The record's lists into the collector, in list order.
  static void writeRecord(const ProfileTelemetryRecord& record, IDataCollector& collector);

  SubsystemHandle<ProfileFrameTime> frameTime_;

 private:
  ProfileTelemetryService* service_ = nullptr;
  std::unique_ptr<ProfileTelemetryRecord> record_;
  std::atomic<uint8_t> state_{kIdle};
  // Atomic: `start` and `reset` run on the session state machine's thread
  // too, while the frame thread samples.
  std::atomic<double> windowStart_{0};
  std::atomic<uint8_t> started_{0};
  std::atomic<uint8_t> heartbeatValid_{0};
  std::atomic<int32_t> frameCounter_{-1};
  std::atomic<int32_t> qualityLevel_{-1};
  std::atomic<float> farthest_{-1.0f};
  Digest quality_;
  Digest farthestDigest_;
  Digest fps_;
  std::atomic<double> heartbeatTime_{0};
  Digest frameTimeMs_;
  double lastTen_[10] = {};
  Digest jitter1_;
  Digest jitter10_;
  SchedulerStatisticsBlock scheduler_;
};

class ProfileTelemetryDataPerfData final : public ProfileTelemetryDataBase {
 public:
  void onPlaySessionStart() override {}
  void onPlaySessionEnd() override {}
  void onAppSessionStart() override {}
  void onAppSessionEnd() override {}
  bool collect(StatisticsSignal& statistics, TVQ::Mutex& serviceLock) override;
  void send(SendSignal& sendSignal, TVQ::Mutex& serviceLock) override;
};

// The report's system fields (CPU use, rollout flags, descriptors, device
// statistics, ...) into the collector, for a record with `sampledIn` and
// `sessionRecord`.
void writeSystemFields(ProfileTelemetryService& service, IDataCollector& collector,
                       int32_t sampledIn, bool sessionRecord);

// The performance report's event counter: the next value for the play
// session `playSessionId` (0 after the id changed).
uint64_t nextPerfDataEventCounter(const std::string& playSessionId);

// A point-field value as the report writes it: digits followed by one "i"
// or "u" lose the letter.
std::string_view stripPointFieldTypeSuffix(std::string_view value);

}  // namespace ZVT::Profiler
