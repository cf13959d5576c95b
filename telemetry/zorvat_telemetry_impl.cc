/*
 * Decides for each telemetry object whether it may leave the process, and turns the ones that pass
 * into batch-manager reports. Counters, stats and points share one path: a sampling or throttle
 * check, conversion to a V2 object, an optional outbox record, then reportToBatch on the manager
 * from openManager(). Event ingest instead passes the manager and a backup function on to the free
 * function sendEventIngest, and ephemeral objects skip both the checks and the backup. An early
 * exit completes the callback on the spot with kTelemetryThrottled or kTelemetryFailed; otherwise
 * the callback moves on with the object.
 */
#include "telemetry/zorvat_telemetry_impl.h"

#include <new>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/random.h"
#include "base/runtime/time.h"
#include "base/tasks/profiler.h"
#include "analytics/influx_points_text.h"
#include "telemetry/counters.h"
#include "telemetry/event_ingest.h"
#include "telemetry/events.h"
#include "telemetry/point_attributes.h"
#include "telemetry/reliability_counters.h"
#include "telemetry/stats.h"
#include "telemetry/telemetry_common.h"
#include "telemetry/v2_events.h"

// Off by default, so sends store no outbox records until this flag is on and the flags are loaded.
ZVT_FFLAG(TelemetryStorageEnableWritingToDisk, false)
ZVT_DECLARE_DFFLAG(DebugPerfMode)
ZVT_FFLAG(SendRolloutFlagsUpdatedSignalToTelemetry, false)
ZVT_DECLARE_DFSTRING(PerfPlaytestId)

namespace ZVT::Telemetry {

namespace {

// The operation's timer, entered only while the flags are loaded and DFFlag
// TelemetryAdditionalProfilerScopes is on; left on every way out.
class RouterScope {
 public:
  explicit RouterScope(MicroProfileTimerToken token) {
    // The loaded check comes before the flag read, so a scope is not entered on a value from
    // before loading. A zero token skips the profiler altogether.
    if (token != 0 && Flag::areFlagsLoaded() && DFFlag::TelemetryAdditionalProfilerScopes.get())
      Profiler::Scope::enter(&scope_, token, Profiler::getTick(), 0, false);
  }
  // A copy would hold a second Profiler::Scope for a single enter.
  RouterScope(const RouterScope&) = delete;
  RouterScope& operator=(const RouterScope&) = delete;

 private:
  Profiler::Scope scope_;
};

// Callers keep the token in a function-local static, so the lookup by name runs once per operation
// and not on every send.
MicroProfileTimerToken routerToken(const char* name) {
  return Profiler::getToken("Telemetry", name, -1, 255);
}

// A completion may be empty, so it is tested before the call. It runs synchronously on the sending
// thread, before the send method returns.
void complete(TelemetryCompletion& callback, int result) {
  if (callback) callback(result);
}

void setString(Attributes& attributes, std::string_view key, std::string_view value) {
  // The length travels with the pointer because a string_view need not end in a null character.
  attributes.setString(key.data(), key.size(), value);
}

// `kind` uses the numbering of telemetryKindName (0 counter, 1 stat), not the backend values
// Counter and Stat.
void logThrottledMetric(const std::string& name, int32_t kind, double rate) {
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] Throttled telemetry '{}' ({}, sample_rate={})", name,
           telemetryKindName(kind), rate);
}

}  // namespace

uint32_t eventSerializeCategory() {
  // A function-local static registers the category on the first call, so a caller in another
  // file's static initialisation still gets a valid index, whichever runs first.
  static const uint32_t index = Memory::registerCategory("telemetry/event_serialize", 0);
  return index;
}
uint32_t eventObjectCategory() {
  static const uint32_t index = Memory::registerCategory("telemetry/event_object", 0);
  return index;
}

namespace {
// Both are registered at static initialisation, before the first send.
[[maybe_unused]] const bool g_categoriesRegistered =
    (eventSerializeCategory(), eventObjectCategory(), true);
}  // namespace

// --- Sampling decisions ------------------------------------------------------------

uint32_t eventIngestDraw() {
  // The remainder puts the draw in 0..9999: a raw value of 1234567 gives 4567. Static
  // initialisation runs once even when several threads make their first send together.
  static const uint32_t draw = Random::getGlobalUInt32() % 10000u;
  return draw;
}

// Counters and stats share this draw. With a draw of 0.3, every metric with a rate of 0.5 is sent
// for the life of the process and every one with a rate of 0.2 is dropped.
double metricSamplingDraw() {
  static const double draw = Random().nextDouble();
  return draw;
}

bool isEventIngestThrottled(int32_t throttle) {
  if (throttle == 10000) return false;
  // The draw is widened to a signed type so that a negative throttle stays negative: with throttle
  // -1 the test is draw >= -1, which throttles. With a draw of 2500, throttle 2500 is throttled
  // and 2501 passes.
  return static_cast<int64_t>(eventIngestDraw()) >= throttle;
}

// The points draw is separate from eventIngestDraw(), so one throttle can pass an event to points
// and stop it for event ingest, or the other way round.
bool isPointsThrottled(int32_t throttle) { return !Analytics::InfluxDb::isSampledIn(throttle); }

std::optional<double> metricSampleRate(const ZorvatTelemetryCommon& object, uint32_t backend) {
  // No value means that sampling does not apply, and callers then send with a rate of 1.0. That
  // differs from a rate of 0.0, which drops the object.
  if (!isLoadedFlagOn(FFlag::ZorvatTelemetryMetricSampling)) return std::nullopt;
  return clampSampleRate(object.getSampleRate(backend));
}

// The comparison is strict, so a rate of 0 drops even a draw of 0.0, and a rate of 0.25 passes a
// draw of 0.2 but not one of 0.25.
bool passesMetricSampling(double rate, double draw) { return draw < rate || rate == 1.0; }

const char* telemetryKindName(int32_t kind) {
  switch (kind) {
    case 0:
      return "Counter";
    case 1:
      return "Stat";
    case 2:
      return "Point";
    case 3:
      return "Event";
    default:
      return "Unknown";
  }
}

std::string pointNameFor(std::string_view eventName) {
  // Until the flags are loaded the event's name is used unchanged, whatever the flag and the
  // playtest string hold.
  if (Flag::areFlagsLoaded() && DFFlag::DebugPerfMode.get() && !DFString::PerfPlaytestId.empty())
    return "kestrum-" + std::string(eventName);
  return std::string(eventName);
}

// --- Disk backup ---------------------------------------------------------------------

bool isDiskBackupEnabled() { return isLoadedFlagOn(FFlag::TelemetryStorageEnableWritingToDisk); }

// --- The router -----------------------------------------------------------------------

void ZorvatTelemetryImpl::StorageDeleter::operator()(IStorage* storage) const {
  if (storage == nullptr) return;
  // Without an arena the object is treated as an ordinary heap object.
  if (arena == nullptr) {
    delete storage;
    return;
  }
  // makeStorage built the object with placement new in an arena block, so its destructor is called
  // by hand before the block goes back.
  storage->~IStorage();
  // Size and alignment are those of Storage, not IStorage, to match the allocate call in
  // makeStorage.
  arena->deallocate(storage, sizeof(Storage), alignof(Storage));
}

ZorvatTelemetryImpl::StoragePtr ZorvatTelemetryImpl::makeStorage() {
  // Storage is expected to be a single 8-byte word; a change to its size or alignment stops the
  // build here.
  static_assert(sizeof(Storage) == 8 && alignof(Storage) == 8);
  // The arena is remembered in the deleter, so the block returns to the arena it came from even if
  // the default arena is a different one by then.
  TVQ::Arena* arena = TVQ::Arena::getDefaultArena();
  // The arena's allocate panics ("TVQ PANIC") rather than return null.
  void* block = arena->allocate(sizeof(Storage), alignof(Storage));
  return StoragePtr(new (block) Storage(), StorageDeleter{arena});
}

// Members are initialised in declaration order, so the outbox exists before the manager is
// acquired.
ZorvatTelemetryImpl::ZorvatTelemetryImpl()
    : storage_(makeStorage()), batchManager_(BatchManager::get()) {
  // The previous router's end shut its manager down; when a completion on
  // another thread still held that manager, this router gets the same one,
  // which would otherwise drop everything handed to it until it is gone.
  if (BatchManager* manager = batchManager_.get()) manager->reopen();
}

// Only the sends go through here. shutdown(), flush() and onDynamicFlagsUpdated() use the handle
// directly, so they do not reopen a manager that was shut down. The result can be null, and each
// caller has to check it.
BatchManager* ZorvatTelemetryImpl::openManager() {
  BatchManager* manager = batchManager_.get();
  if (manager != nullptr) manager->reopen();
  return manager;
}

ZorvatTelemetryImpl::~ZorvatTelemetryImpl() {
  // This is also the order of implicit destruction, which runs in reverse of declaration; the
  // resets keep it even if the members are reordered.
  batchManager_.reset();
  storage_.reset();
}

void ZorvatTelemetryImpl::backUp(std::string_view key, const char* failureFormat) const {
  if (!isDiskBackupEnabled() || storage_ == nullptr) return;
  // The record has a key but no data. A failure is only logged, so the send goes on. fmt::runtime
  // skips the compile-time format check, so the caller must make sure that the text fits one
  // argument.
  if (!storage_->storeRecord(key, nullptr, 0))
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug, fmt::runtime(failureFormat), key);
}

// The manager is looked up before any backup, so without one the event fails and no record is
// stored. The counter, stat and point sends back up first.
void ZorvatTelemetryImpl::sendEventIngest(ZorvatTelemetryEvent& event,
                                          TelemetryCompletion callback) {
  static const MicroProfileTimerToken token = routerToken("Impl::sendEventIngest");
  RouterScope scope(token);
  const int32_t throttle = event.getThrottling(EventIngest);
  if (isEventIngestThrottled(throttle)) {
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
             "[FLog::ZorvatTelemetry] sendEventIngest throttled event '{}' (EventIngest, "
             "throttle={})",
             event.name(), throttle);
    complete(callback, kTelemetryThrottled);
    return;
  }
  BatchManager* manager = openManager();
  if (manager == nullptr) {
    complete(callback, kTelemetryFailed);
    return;
  }
  // Entered after the early exits, and in force for the rest of the method, including the call
  // that builds the record.
  Memory::CategoryScope category(eventSerializeCategory());
  EventIngestBackup backup;
  if (isDiskBackupEnabled() && storage_ != nullptr) {
    IStorage* storage = storage_.get();
    // The function holds a plain pointer to an outbox the router owns, so it must not be called
    // after the router is destroyed.
    backup = [storage](std::string_view name) {
      return storage->storeRecord(name, nullptr, 0).has_value();
    };
  }
  // The qualifier is needed: the unqualified name would find this member function instead of the
  // free one.
  Telemetry::sendEventIngest(event, std::move(callback), *manager, backup);
}

// There is no callback, so without a manager the counter is dropped silently.
void ZorvatTelemetryImpl::sendEphemeralCounter(ZorvatTelemetryEphemeralCounter& counter) {
  if (BatchManager* manager = openManager())
    manager->reportEphemeralCounter(counter.name(), counter.value, counter.getSendType());
}

// Unlike sendStat, this reports a stat that has no value. Without a manager nothing is reported
// and the caller is not told.
void ZorvatTelemetryImpl::sendEphemeralStat(ZorvatTelemetryStat& stat) {
  BatchManager* manager = openManager();
  if (manager == nullptr) return;
  // A stat without a value counts as 0.
  const double value = stat.getValueKind() == ZorvatTelemetryStat::kNoValue ? 0.0 : stat.getValue();
  // The event gets its own copy of the name, so it does not depend on the stat staying alive.
  manager->reportEphemeralStat(EphemeralStatBatchEvent{std::string(stat.name()), value},
                               stat.getSendType());
}

void ZorvatTelemetryImpl::sendCounter(ZorvatTelemetryCounter& counter,
                                      TelemetryCompletion callback) {
  static const MicroProfileTimerToken token = routerToken("Impl::sendCounter");
  RouterScope scope(token);
  Memory::CategoryScope category(eventObjectCategory());
  const std::optional<double> rate = metricSampleRate(counter, Counter);
  // Without a rate the counter goes straight on and the process draw is not consulted.
  if (rate.has_value() && !passesMetricSampling(*rate, metricSamplingDraw())) {
    logThrottledMetric(counter.name(), 0, *rate);
    complete(callback, kTelemetryThrottled);
    return;
  }
  const Attributes attributes(static_cast<const IFieldsContainer&>(counter));
  // The event carries the rate it was sampled at, or 1.0 when sampling does not apply.
  auto event = std::make_shared<V2CounterEvent>(counter.name(), attributes, counter.getValue(),
                                                rate.value_or(1.0));
  // Comes before the manager lookup, so the outbox is tried even when the send then fails for want
  // of a manager.
  backUp(counter.name(), "[FLog::ZorvatTelemetry] failed to back up counter '{}' to disk");
  BatchManager* manager = openManager();
  if (manager == nullptr) {
    complete(callback, kTelemetryFailed);
    return;
  }
  // The callback is moved only here, after the last early exit that still needs it.
  manager->reportToBatch(std::move(event), counter.getSendType(), std::move(callback));
}

void ZorvatTelemetryImpl::sendStat(ZorvatTelemetryStat& stat, TelemetryCompletion callback) {
  static const MicroProfileTimerToken token = routerToken("Impl::sendStat");
  RouterScope scope(token);
  Memory::CategoryScope category(eventObjectCategory());
  // Tested before sampling, so a stat without a value completes with kTelemetryFailed even at a
  // rate that would have throttled it.
  if (stat.getValueKind() == ZorvatTelemetryStat::kNoValue) {
    // The stat itself never hands one over; a stat without a value has
    // nothing to report.
    complete(callback, kTelemetryFailed);
    return;
  }
  const std::optional<double> rate = metricSampleRate(stat, Stat);
  if (rate.has_value() && !passesMetricSampling(*rate, metricSamplingDraw())) {
    logThrottledMetric(stat.name(), 1, *rate);
    complete(callback, kTelemetryThrottled);
    return;
  }
  const Attributes attributes(static_cast<const IFieldsContainer&>(stat));
  std::shared_ptr<V2EventBase> event;
  // Bucket counts are passed on only when the stat is a histogram and has them. A histogram with
  // null bucket counts is sent by its value alone, like a plain stat.
  if (stat.getValueKind() == ZorvatTelemetryStat::kHistogram && stat.getBucketCounts() != nullptr)
    event = std::make_shared<V2HistogramEvent>(stat.name(), attributes, stat.getValue(),
                                               stat.getBucketCounts(), rate.value_or(1.0));
  else
    event = std::make_shared<V2HistogramEvent>(stat.name(), attributes, stat.getValue(),
                                               rate.value_or(1.0));
  backUp(stat.name(), "[FLog::ZorvatTelemetry] failed to back up stat '{}' to disk");
  BatchManager* manager = openManager();
  if (manager == nullptr) {
    complete(callback, kTelemetryFailed);
    return;
  }
  manager->reportToBatch(std::move(event), stat.getSendType(), std::move(callback));
}

void ZorvatTelemetryImpl::sendPoint(ZorvatTelemetryEvent& event, TelemetryCompletion callback) {
  static const MicroProfileTimerToken token = routerToken("Impl::sendPoint");
  RouterScope scope(token);
  // Read once for both the decision and the attributes below, so the two agree.
  const int32_t throttle = event.getThrottling(Points);
  if (isPointsThrottled(throttle)) {
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
             "[FLog::ZorvatTelemetry] sendPoint throttled event '{}' (Points, throttle={})",
             event.name(), event.getThrottling(Points));
    complete(callback, kTelemetryThrottled);
    return;
  }

  Attributes pointAttributes = makePointAttributes(
      event.name(), Attributes(static_cast<const IFieldsContainer&>(event)), {}, throttle);
  setString(pointAttributes, "RESERVED_DATA_SOURCE", "v2_point");

  // Comes after the throttle check, so a throttled event does not reach the reliability counters.
  // The cheap tests run before the name lookup.
  if (Flag::areFlagsLoaded() && !event.name().empty() && isReliabilityCounted(event.name())) {
    // The function writes into pointAttributes by reference, so this has to happen before the
    // V2Point is built from them.
    addReliabilityCounters(
        event.name(), Points,
        [&pointAttributes](const std::string& persistedGuid, uint64_t persistedCount,
                           const std::string& sessionGuid, uint64_t sessionCount) {
          addReliabilityAttributesToPoint(pointAttributes, persistedGuid, persistedCount,
                                          sessionGuid, sessionCount);
        });
  }

  Attributes commonAttributes = makeCommonAttributes(event.getPointType());
  // Only the backup key and the point itself use this name; the attributes and reliability
  // counters above use the event's unprefixed name.
  const std::string name = pointNameFor(event.name());

  // Entered later than in sendCounter and sendStat, so the attributes built above fall outside
  // this category.
  Memory::CategoryScope category(eventObjectCategory());
  backUp(name, "[FLog::ZorvatTelemetry] failed to back up point '{}' to disk");
  BatchManager* manager = openManager();
  if (manager == nullptr) {
    complete(callback, kTelemetryFailed);
    return;
  }
  manager->reportToBatch(V2Point(name, pointAttributes, commonAttributes), event.getSendType(),
                         std::move(callback));
}

// Uses the same helpers as the sends, so the answers agree, but nothing is sent, logged or
// completed. Counters and stats get false here although metric sampling may still drop them.
// `backend` must be a single value: EventIngest | Points matches neither case and gives false.
bool ZorvatTelemetryImpl::isThrottled(IZorvatTelemetryCommon& object, uint32_t backend) {
  switch (backend) {
    case EventIngest:
      return isEventIngestThrottled(object.getThrottling(EventIngest));
    case Points:
      return isPointsThrottled(object.getThrottling(Points));
    default:
      return false;
  }
}

void ZorvatTelemetryImpl::shutdown(int64_t timeoutMs) {
  (void)timeoutMs;
  // The handle is kept, so a later send through this router can reopen the manager.
  if (BatchManager* manager = batchManager_.get()) manager->shutdown();
}

void ZorvatTelemetryImpl::flush(bool waitForPending) {
  BatchManager* manager = batchManager_.get();
  if (manager == nullptr) return;
  // The batches are flushed before the wait, so that the wait also covers the requests this flush
  // starts.
  manager->flushAllBatches();
  if (waitForPending) manager->waitForPendingRequests();
}

void ZorvatTelemetryImpl::onFlagsLoaded() {
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] ZorvatTelemetryImpl::onFlagsLoaded() invoked");
  // Reads the flag directly, without the loaded check in isDiskBackupEnabled(), because this is
  // the notification that the flags are loaded.
  if (!FFlag::TelemetryStorageEnableWritingToDisk.get() || storage_ == nullptr) return;
  // Records read back are not resent: nothing could be stored in them yet.
  if (!storage_->retrieveRecords())
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
             "[FLog::ZorvatTelemetry] ZorvatTelemetryImpl::onFlagsLoaded() failed to retrieve "
             "records from disk-outbox storage");
}

void ZorvatTelemetryImpl::onDynamicFlagsUpdated() {
  if (!isLoadedFlagOn(FFlag::SendRolloutFlagsUpdatedSignalToTelemetry)) return;
  if (BatchManager* manager = batchManager_.get()) {
    // Asks for the current batch to be cut with the reason and the time in Unix milliseconds, so
    // the flag change is marked by a batch boundary.
    manager->tryCutAndSendBatch(
        BatchCutRequest{BatchCutReason::UpdatedRolloutFlags, Time::nowUnixMilliseconds()});
    return;
  }
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Error,
           "[FLog::ZorvatTelemetry] onDynamicFlagsUpdated called but Batch Manager is not "
           "initialized");
}

}  // namespace ZVT::Telemetry
