// The telemetry router: the process-wide service through which every
// telemetry object leaves the process. It throttles and samples, counts
// allow-listed names in the reliability counters, backs objects up to the
// outbox, converts counters and stats into V2 metric events and events
// into points or event-ingest records, and reports them to the batch
// manager. It takes no lock of its own; the batch manager serialises its
// state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "base/runtime/arena.h"
#include "telemetry/batch_manager.h"
#include "telemetry/outbox_storage.h"
#include "telemetry/telemetry_router.h"

ZVT_DECLARE_FFLAG(TelemetryStorageEnableWritingToDisk)
ZVT_DECLARE_DFFLAG(DebugPerfMode)
ZVT_DECLARE_FFLAG(SendRolloutFlagsUpdatedSignalToTelemetry)

namespace ZVT::Telemetry {

class ZorvatTelemetryCommon;

// The router's memory categories, registered at static initialisation:
// "telemetry/event_serialize" (building event-ingest records) and
// "telemetry/event_object" (building metric events and points).
uint32_t eventSerializeCategory();
uint32_t eventObjectCategory();

// --- Sampling decisions ------------------------------------------------------------
// Each kind of sampling draws once per process, on first need, and keeps its
// draw: a given throttle gives the same decision for the whole process.

// The event-ingest draw, in 0..9999.
uint32_t eventIngestDraw();
// The metric-sampling draw, in [0, 1).
double metricSamplingDraw();

// Event ingest: 10000 passes without drawing; otherwise throttled when the
// draw is at least the throttle (so 0 drops every event).
bool isEventIngestThrottled(int32_t throttle);
// Points: passes when the points draw is below the throttle.
bool isPointsThrottled(int32_t throttle);
// The sample rate of a counter (backend 4) or stat (8) when metric sampling
// applies (flags loaded and FFlag ZorvatTelemetryMetricSampling on).
std::optional<double> metricSampleRate(const ZorvatTelemetryCommon& object, uint32_t backend);
// True when the draw is below the rate or the rate is exactly 1.0.
bool passesMetricSampling(double rate, double draw);

// "Counter", "Stat", "Point", "Event" for kinds 0 to 3, else "Unknown".
const char* telemetryKindName(int32_t kind);
// The name a point of the event gets: the event's name, prefixed with
// "kestrum-" while the flags are loaded, DFFlag DebugPerfMode is on and
// DFString PerfPlaytestId is not empty.
std::string pointNameFor(std::string_view eventName);

// --- Disk backup ---------------------------------------------------------------------

// Flags loaded and FFlag TelemetryStorageEnableWritingToDisk on.
bool isDiskBackupEnabled();

// --- The router -----------------------------------------------------------------------

class ZorvatTelemetryImpl final : public IZorvatTelemetryImpl {
 public:
  // Allocates the outbox and acquires the batch manager (creating it).
  ZorvatTelemetryImpl();
  // Releases the batch manager, then the outbox.
  ~ZorvatTelemetryImpl() override;
  ZorvatTelemetryImpl(const ZorvatTelemetryImpl&) = delete;
  ZorvatTelemetryImpl& operator=(const ZorvatTelemetryImpl&) = delete;

  void sendEventIngest(ZorvatTelemetryEvent& event, TelemetryCompletion callback) override;
  void sendEphemeralCounter(ZorvatTelemetryEphemeralCounter& counter) override;
  void sendEphemeralStat(ZorvatTelemetryStat& stat) override;
  void sendCounter(ZorvatTelemetryCounter& counter, TelemetryCompletion callback) override;
  void sendStat(ZorvatTelemetryStat& stat, TelemetryCompletion callback) override;
  void sendPoint(ZorvatTelemetryEvent& event, TelemetryCompletion callback) override;
  // Backend 1: the event-ingest decision; 2: not passing the points
  // sample; any other backend: false.
  bool isThrottled(IZorvatTelemetryCommon& object, uint32_t backend) override;
  // The batch manager bounds its own wait; the time-out is not used.
  void shutdown(int64_t timeoutMs) override;
  void flush(bool waitForPending) override;
  void onFlagsLoaded() override;
  void onDynamicFlagsUpdated() override;

  std::string_view diagnosticName() const { return name_; }
  IStorage* storage() const { return storage_.get(); }
  BatchManager* batchManager() const { return batchManager_.get(); }

  // Stores an empty record under `key`; logs `failureFormat` (one "{}" for
  // the key) when nothing was stored. Does nothing unless disk backup is on.
  void backUp(std::string_view key, const char* failureFormat) const;

 private:
  // Hands the outbox back to the arena it came from.
  struct StorageDeleter {
    TVQ::Arena* arena;
    void operator()(IStorage* storage) const;
  };
  using StoragePtr = std::unique_ptr<IStorage, StorageDeleter>;
  static StoragePtr makeStorage();

  // The manager for a send. A send reaches the router only through a
  // counted reference, so the router is live: when the module's end shut
  // the manager down while another thread kept the router (and so a new
  // start-up may have found this router), the manager takes reports again,
  // as a new router's would. The last release's destroy ends it for good.
  BatchManager* openManager();

  std::string_view name_ = "ZorvatTelemetryImpl";
  StoragePtr storage_;
  BatchManagerHandle batchManager_;
};

}  // namespace ZVT::Telemetry
