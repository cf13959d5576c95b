/*
 * Keeps frame digests that span a whole play session and turns them into a stored aggregate. On
 * the frame thread `collect` claims the idle state, samples, and once the update interval has
 * passed builds a record, lets the statistics listeners fill it and marks it ready. `send` then
 * writes that record into an event, hands the event's fields to the session metric and returns the
 * object to idle. The phase decides whether frames count at all; the state decides which side may
 * touch the record.
 */
#include "profiler/telemetry/session_tracking.h"

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/influx_points_text.h"
#include "base/flags/flog.h"
#include "base/flags/telemetry_factory.h"
#include "profiler/telemetry/data_collectors.h"
#include "profiler/telemetry/profile_telemetry_service.h"

ZVT_DFINT(SessionTrackingPerfAggregateUpdateIntervalMs, 10000)
ZVT_DFINT(SessionReportSuccessPointsThrottleHundredthsPercent, 100)
ZVT_DFINT(SessionReportAppSuccessPointsThrottleHundredthsPercent, 0)

namespace ZVT::Profiler {

namespace {

const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points> kAggregateEvent{
    {"perfdata", "ProfileTelemetryScope", nullptr}};

constexpr int kPercents[] = {10, 25, 50, 75, 90};

}  // namespace

// Clearing the digests here, and not after each report, is what makes every aggregate cover the
// session so far.
void ProfileTelemetryDataSessionTracking::onPlaySessionStart() {
  phase_.store(kPlaySession, std::memory_order_release);
  reset();
}

void ProfileTelemetryDataSessionTracking::onPlaySessionEnd() {
  // An end notice clears only its own phase: if an app session has started meanwhile, the exchange
  // fails and that phase stays.
  uint8_t expected = kPlaySession;
  phase_.compare_exchange_strong(expected, kNoSession, std::memory_order_acq_rel);
}

void ProfileTelemetryDataSessionTracking::onAppSessionStart() {
  phase_.store(kAppSession, std::memory_order_release);
}

void ProfileTelemetryDataSessionTracking::onAppSessionEnd() {
  uint8_t expected = kAppSession;
  phase_.compare_exchange_strong(expected, kNoSession, std::memory_order_acq_rel);
}

bool ProfileTelemetryDataSessionTracking::isSuccessSampled() {
  return Analytics::InfluxDb::isSampledIn(
      DFInt::SessionReportSuccessPointsThrottleHundredthsPercent.get());
}

bool ProfileTelemetryDataSessionTracking::isAppSuccessSampled() {
  return Analytics::InfluxDb::isSampledIn(
      DFInt::SessionReportAppSuccessPointsThrottleHundredthsPercent.get());
}

void ProfileTelemetryDataSessionTracking::addAggregates(GraphicsSnapshot& snapshot) {
  // The lists are appended to below, so a snapshot used again has to be emptied first.
  snapshot.qualityPercentiles.clear();
  snapshot.fpsPercentiles.clear();
  for (const int p : kPercents)
    snapshot.qualityPercentiles.push_back(qualityDigest().getPercentile(p));
  for (const int p : kPercents) snapshot.fpsPercentiles.push_back(fpsDigest().getPercentile(p));
  snapshot.minFps = fpsDigest().getMin();
  snapshot.meanFps = fpsDigest().getMean();
}

bool ProfileTelemetryDataSessionTracking::collect(StatisticsSignal& statistics,
                                                  TVQ::Mutex& serviceLock) {
  if (phase() != kPlaySession) return false;
  static const MicroProfileTimerToken token = ProfileFrameTime::getTrackedToken(
      "telem", "sessionTracking_v2", DFFlag::EnablePerfDataGatherTelemetry2.get(), -1);
  const ProfileFrameTimeScope scope(token, true);
  // Fails while an earlier record is unfinished; that frame is then not sampled.
  if (!tryBegin()) return false;
  sampleFrame();
  // Whole milliseconds and a strict comparison: at the default of 10000, 10000.9 ms truncates to
  // 10000 and waits, 10001 ms reports.
  const auto elapsedMs = static_cast<int64_t>((currentFrameTime() - getWindowStart()) * 1000.0);
  if (elapsedMs <= DFInt::SessionTrackingPerfAggregateUpdateIntervalMs.get() ||
      !ProfileTelemetry::tryGet()) {
    setState(kIdle);
    return false;
  }
  ProfileTelemetryRecord* r = makeRecord(0, 1, 1, 0, 1);
  r->options.memoryReport = 1;
  r->options.memoryTracking = 1;
  // Only the window restarts; the digests keep their samples.
  restartWindow();
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(serviceLock);
    statistics(r);
  }
  setState(kReady);
  return true;
}

void ProfileTelemetryDataSessionTracking::send(SendSignal& sendSignal, TVQ::Mutex& serviceLock) {
  static const MicroProfileTimerToken token = ProfileFrameTime::getTrackedToken(
      "telem", "sessionTracking_ph2", DFFlag::EnablePerfDataGatherTelemetry2.get(), -1);
  const ProfileFrameTimeScope scope(token, true);
  ProfileTelemetryRecord* r = beginSend();
  if (r == nullptr) return;
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event = createEventOrDrop(kAggregateEvent);
  if (!event) return;
  ZorvatTelemetryEventCollector collector(event);
  ProfileTelemetrySendContext context = sendContext(&collector);
  raiseSendSignal(sendSignal, serviceLock, context);
  writeRecord(*r, collector);
  // The 0 makes the aggregate carry the "summary" field, and `true` keeps the "initial_"
  // statistics in it.
  if (ProfileTelemetryService* owner = service()) writeSystemFields(*owner, collector, 0, true);

  // While the storage is pending the aggregate is dropped, not queued; a later one still includes
  // its frames.
  std::shared_ptr<IClientSessionMetricStorage> storage = ClientSessionTracker::getMetricStorage();
  if (storage && storage->getLoadState() != IClientSessionMetricStorage::LoadState::Pending &&
      ClientSessionTracker::kPerfAggregate) {
    ClientSessionTracker::setValue(ClientSessionTracker::kPerfAggregate,
                                   ClientSessionMapFieldContainer::fromFields(
                                       std::shared_ptr<Telemetry::IFieldsContainer>(event)),
                                   false);
  }
  // The record goes before the state turns idle, because from then on `collect` may make a new
  // one.
  dropRecord();
  setState(kIdle);
}

}  // namespace ZVT::Profiler
