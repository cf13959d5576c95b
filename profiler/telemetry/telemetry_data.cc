/*
 * Carries frame measurements from the frame thread to the telemetry backends. `collect` moves a
 * data object from idle to busy, samples the frame into the digests, builds a record for the
 * statistics listeners to fill and marks it ready. `send`, on the worker, adds memory figures,
 * lets the send listeners write, sends the event if the record asks for it, and sets the object
 * idle again. That state is the hand-over between the threads, so each path that leaves idle must
 * end in ready or idle, or sampling stops for good.
 */
#include "profiler/telemetry/telemetry_data.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>

#include "analytics/client_session_tracker.h"
#include "analytics/memory_profiling.h"
#include "analytics/memory_telemetry.h"
#include "analytics/page_fault_rates.h"
#include "analytics/telemetry_information.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/rollout.h"
#include "base/flags/flog.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/context_info.h"
#include "base/runtime/date_time.h"
#include "base/runtime/string_util.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "profiler/core/profiler_state.h"
#include "profiler/telemetry/data_collectors.h"
#include "profiler/telemetry/perf_sampling.h"
#include "profiler/telemetry/perf_stats.h"
#include "profiler/telemetry/profile_telemetry_service.h"

ZVT_FLOG(ProfileTelemetry, 6, 6)
ZVT_DFINT(PerfFilterReportIntervalMs, 3000)
ZVT_DFINT(PerfFilterSummaryReportIntervalMs, 15000)
ZVT_FFLAG(ProfileTelemetryPerfDataSkipIdleAlloc, false)
ZVT_DFFLAG(EnablePerfPlaytestId, false)
ZVT_DFFLAG(GraphicsOptimizationModeMVPExposureEnrollment, false)
ZVT_DFFLAG(EnableFdTracking, false)
ZVT_DECLARE_DFFLAG(RenderingPerfTelemetryImprovements)

namespace ZVT::Profiler {

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points> kPerfDataEvent{
    {"perfdata", "ProfileTelemetryScope", nullptr}};
const Telemetry::CounterConfig kPerfDataCounter{{"PerfDataCounter", "default", nullptr}};

// The event counter of the performance report and the play session it
// counts for: touched only by the worker threads, but a re-created
// service's worker may overlap its predecessor's last pass.
struct EventCounterState {
  std::mutex mutex;
  std::string playSessionId;
  uint64_t counter = 0;
};

// Allocated once and never deleted, so a worker still in its last pass during process exit finds
// it intact.
EventCounterState& eventCounterState() {
  static auto* state = new EventCounterState;
  return *state;
}

// Callers keep the token in a function static, so the gather flag is read only the first time each
// of them runs.
MicroProfileTimerToken telemetryToken(const char* name) {
  return ProfileFrameTime::getTrackedToken("telem", name,
                                           DFFlag::EnablePerfDataGatherTelemetry2.get(), -1);
}

// With the defaults, a draw of 1 gives 3000 ms and any other value 15000 ms.
int32_t reportIntervalMs(int32_t sampledIn) {
  return sampledIn == 1 ? DFInt::PerfFilterReportIntervalMs.get()
                        : DFInt::PerfFilterSummaryReportIntervalMs.get();
}

// One byte per field, lowest first: send now, period complete, timers, session record. A session
// record made with 1, 1, 0, 1 gives 0x01000101. Send listeners test the low byte to learn whether
// the report will go out, so the order must stay.
uint32_t recordFlags(const ProfileTelemetryRecord& r) {
  return uint32_t{r.sendNow} | uint32_t{r.periodComplete} << 8 | uint32_t{r.includeTimers} << 16 |
         uint32_t{r.sessionRecord} << 24;
}

}  // namespace

// --- Scheduler block ----------------------------------------------------------

SchedulerStatisticsBlock::SchedulerStatisticsBlock() {
  for (auto& digest : digests) digest = std::make_unique<Digest>(-1, 100);
}

void SchedulerStatisticsBlock::reset() {
  for (auto& digest : digests) digest->reset();
}

// --- Base ---------------------------------------------------------------------

ProfileTelemetryDataBase::ProfileTelemetryDataBase()
    : frameTime_(ProfileFrameTime::get()),
      quality_(-1, 100),
      farthestDigest_(-1, 100),
      fps_(-1, 100),
      frameTimeMs_(-1, 100),
      jitter1_(-1, 100),
      jitter10_(-1, 100) {}

ProfileTelemetryDataBase::~ProfileTelemetryDataBase() = default;

// Nothing by default; the session tracking object overrides it.
void ProfileTelemetryDataBase::addAggregates(GraphicsSnapshot&) {}

// The time of the clock's last update, not a fresh reading, so values taken within one frame
// agree. Without a clock it is 0.
double ProfileTelemetryDataBase::currentFrameTime() const {
  return frameTime_ ? frameTime_->getLastUpdateTime() : 0;
}

// The start flag is released last, so a thread that reads it with acquire also sees the new window
// and the empty digests.
void ProfileTelemetryDataBase::start() {
  windowStart_.store(currentFrameTime(), std::memory_order_release);
  reset();
  started_.store(1, std::memory_order_release);
}

// Leaves the window start alone; `start` and `restartWindow` set that.
void ProfileTelemetryDataBase::reset() {
  frameCounter_.store(-1, std::memory_order_release);
  quality_.reset();
  farthestDigest_.reset();
  fps_.reset();
  frameTimeMs_.reset();
  jitter1_.reset();
  jitter10_.reset();
  scheduler_.reset();
}

// Succeeds only from idle. While a record waits for the worker or is being sent this returns
// false, and the caller skips the frame instead of blocking.
bool ProfileTelemetryDataBase::tryBegin() {
  uint8_t expected = kIdle;
  return state_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel);
}

double ProfileTelemetryDataBase::getWindowElapsed() const {
  return currentFrameTime() - getWindowStart();
}

double ProfileTelemetryDataBase::restartWindow() {
  const double start = currentFrameTime();
  windowStart_.store(start, std::memory_order_release);
  return start;
}

// Call it only while holding the busy state: assigning `record_` frees the previous record, which
// the worker may use in the ready state. The returned pointer stays owned by this object.
ProfileTelemetryRecord* ProfileTelemetryDataBase::makeRecord(int32_t sampledIn, uint8_t sendNow,
                                                             uint8_t periodComplete,
                                                             uint8_t includeTimers,
                                                             uint8_t sessionRecord) {
  auto made = std::make_unique<ProfileTelemetryRecord>();
  made->owner = this;
  made->sampledIn = sampledIn;
  made->sendNow = sendNow;
  made->periodComplete = periodComplete;
  made->includeTimers = includeTimers;
  made->sessionRecord = sessionRecord;
  record_ = std::move(made);
  return record_.get();
}

ProfileTelemetrySendContext ProfileTelemetryDataBase::sendContext(IDataCollector* collector) const {
  ProfileTelemetrySendContext context;
  context.data = const_cast<ProfileTelemetryDataBase*>(this);
  context.collector = collector;
  // Without a record the context keeps its default draw and flags.
  if (record_) {
    context.sampledIn = record_->sampledIn;
    context.flags = recordFlags(*record_);
  }
  return context;
}

void ProfileTelemetryDataBase::collectMemory(ProfileTelemetryRecord& r) {
  // The memory figures are gathered at send time, so this cost falls on the worker and not on the
  // frame.
  if (std::shared_ptr<Memory::MemoryProfiling> memory = Memory::MemoryProfiling::get()) {
    memory->reportMemoryTelemetry(r, MicroProfileIsVisible() || MicroProfileIsEnabled());
    Memory::collectFrameMemoryMetrics(r);
  }
}

ProfileTelemetryRecord* ProfileTelemetryDataBase::beginSend() {
  // The state stays ready for the whole send, which keeps `tryBegin` failing on the frame thread
  // until the sender sets idle.
  if (!isState(kReady)) return nullptr;
  ProfileTelemetryRecord* r = record();
  if (r == nullptr) {
    // A ready state without a record would never be left otherwise, and no frame would be sampled
    // again.
    setState(kIdle);
    return nullptr;
  }
  collectMemory(*r);
  return r;
}

// On failure the record is already dropped and the state idle, so a caller that gets null only has
// to return.
std::shared_ptr<Telemetry::IZorvatTelemetryEvent> ProfileTelemetryDataBase::createEventOrDrop(
    const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>& config) {
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
      Telemetry::ZorvatTelemetryFactory::create(config);
  if (!event) {
    FLOG_FMT(FLog::ProfileTelemetry, 3,
             "[FLog::ProfileTelemetry] Failed to create PerfData event, this is expected in unit "
             "tests but not in full builds of the client");
    dropRecord();
    setState(kIdle);
  }
  return event;
}

void ProfileTelemetryDataBase::raiseSendSignal(SendSignal& sendSignal, TVQ::Mutex& serviceLock,
                                               ProfileTelemetrySendContext& context) {
  // The signal itself tests for listeners (atomically: a listener may
  // connect from another thread meanwhile).
  const TVQ::UniqueLock<TVQ::Mutex> lock(serviceLock);
  sendSignal(&context);
}

void ProfileTelemetryDataBase::writeRecord(const ProfileTelemetryRecord& r, IDataCollector& c) {
  for (const auto& v : r.doubles()) c.writeDouble(v.name, v.value);
  for (const auto& v : r.unsignedValues()) c.writeUInt64(v.name, v.value);
  for (const auto& v : r.signedValues()) c.writeInt64(v.name, v.value);
  for (const auto& v : r.texts()) c.writeText(v.name, v.value);
}

// --- Performance report -------------------------------------------------------

bool ProfileTelemetryDataPerfData::collect(StatisticsSignal& statistics, TVQ::Mutex& serviceLock) {
  static const MicroProfileTimerToken token = telemetryToken("perfdata_v2");
  const ProfileFrameTimeScope scope(token, true);
  // From here on every exit has to give the state back.
  if (!tryBegin()) return false;
  sampleFrame();
  if (!ProfileTelemetry::tryGet()) {
    setState(kIdle);
    return false;
  }
  const int32_t sampledIn = PerfSampling::sampledInDraw();
  // A record is made for each sampled frame, not only at the end of a period, so the statistics
  // listeners run each time. `sendNow` and `periodComplete` start at 0 and are raised below.
  ProfileTelemetryRecord* r = makeRecord(sampledIn, 0, 0, 1, 0);
  const auto elapsedMs = static_cast<int64_t>((currentFrameTime() - getWindowStart()) * 1000.0);
  // The limit depends on this frame's draw. With 4000 ms elapsed, a draw of 1 completes the period
  // (over 3000), while a draw of 0 goes on until more than 15000 ms have passed.
  if (elapsedMs > reportIntervalMs(sampledIn)) {
    r->periodComplete = 1;
    // The window restarts even if no backend is chosen, so the next chance comes a full interval
    // later.
    restartWindow();
    r->sendNow = PerfSampling::anyBackend(FFlag::PerfDataOnTelemetryV2.get()) ? 1 : 0;
  }
  // The memory report runs for every report; a report to be sent also
  // tracks memory in detail, so that it carries the OS figures.
  r->options.memoryReport = 1;
  r->options.memoryTracking = r->sendNow;
  {
    // Listeners fill the record while the state is still busy, so the worker cannot pick up a
    // half-filled one.
    Lock lock(serviceLock);
    statistics(r);
  }
  setState(kReady);
  return true;
}

void ProfileTelemetryDataPerfData::send(SendSignal& sendSignal, TVQ::Mutex& serviceLock) {
  static const MicroProfileTimerToken token = telemetryToken("perfdata_v2_sendphase");
  const ProfileFrameTimeScope scope(token, true);
  ProfileTelemetryRecord* r = beginSend();
  if (r == nullptr) return;

  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event;
  std::shared_ptr<ZorvatTelemetryEventCollector> eventCollector;
  IDataCollector* collector = &discardingCollector();
  // An event that will not be sent is skipped only when the flags are loaded and the skip flag is
  // on. Listeners then write to the discarding collector, so they always get a valid one.
  if (!(Flag::areFlagsLoaded() && FFlag::ProfileTelemetryPerfDataSkipIdleAlloc.get() &&
        r->sendNow == 0)) {
    event = createEventOrDrop(kPerfDataEvent);
    if (!event) return;
    eventCollector = std::make_shared<ZorvatTelemetryEventCollector>(event);
    collector = eventCollector.get();
  }

  ProfileTelemetrySendContext context = sendContext(collector);
  // Runs for unsent records too; a listener that only wants real reports has to look at the flags.
  raiseSendSignal(sendSignal, serviceLock, context);
  // Placed before the early return so that the rates advance on unsent passes as well.
  Memory::updatePageFaultRates();
  // This exit does not reset the digests: their samples carry over from record to record until a
  // report is really sent.
  if (r->sendNow == 0 || !event) {
    dropRecord();
    setState(kIdle);
    return;
  }

  writeRecord(*r, *collector);
  if (ProfileTelemetryService* owner = service())
    writeSystemFields(*owner, *collector, r->sampledIn, false);
  const uint32_t backends = PerfSampling::backendChoice();

  event->addUserIdField();
  event->addUniverseIdField();
  event->addPlaceIdField("");
  event->addPlaySessionIdField();
  collector->writeText("device", SystemUtil::getDeviceModel());
  collector->writeDouble("sessionDuration", Analytics::getSecondsSinceStart());
  collector->writeText("clientTimestamp", Time::toIso8601(Time::nowUnixMilliseconds()));
  // The interval that applied to this record's draw, so a reader can tell 3 s reports from 15 s
  // ones.
  collector->writeInt32("interval", reportIntervalMs(r->sampledIn));

  if (SubsystemHandle<Analytics::TelemetryInformation> info =
          Analytics::TelemetryInformation::tryGet()) {
    for (const auto& [key, value] : info->getPointTags()) collector->writeText(key, value);
    for (const auto& [key, value] : info->getPointFields())
      collector->writeText(key, stripPointFieldTypeSuffix(value));
  }

  // Taken only on the way to a real send, so dropped records leave no gaps in the numbering.
  // Context entry 6 supplies the play session id.
  collector->writeUInt64("eventCounter",
                         nextPerfDataEventCounter(ContextInfoManager::getContextInfo(6)));

  if (std::shared_ptr<Telemetry::IZorvatTelemetryCounter> counter =
          Telemetry::ZorvatTelemetryFactory::create(kPerfDataCounter)) {
    counter->send();
  } else {
    // A missing counter is only logged; the event below is still sent.
    FLOG_FMT(FLog::ProfileTelemetry, 3,
             "[FLog::ProfileTelemetry] Failed to create PerfData Counter, this is expected in unit "
             "tests but not in full builds of the client");
  }

  {
    static const MicroProfileTimerToken sendToken = telemetryToken("send");
    const ProfileFrameTimeScope sendScope(sendToken, true);
    FLOG_FMT(FLog::ProfileTelemetry, 5,
             "[FLog::ProfileTelemetry] Sending PerfData to EventIngest via ZorvatTelemetryEvent");
    // The callbacks capture nothing, so they stay valid if a result arrives after this method has
    // returned.
    event->setEventIngestCallback([](int result) {
      if (result == 0)
        FLOG_FMT(FLog::ProfileTelemetry, 6,
                 "[FLog::ProfileTelemetry] Successfully sent PerfData to EventIngest");
      else
        FLOG_FMT(FLog::ProfileTelemetry, 3,
                 "[FLog::ProfileTelemetry] Failed to send PerfData to EventIngest: {}", result);
    });
    event->sendEventIngest();
    // Needs both the backend bit chosen for this report and the flag, which may have changed since
    // the record was made.
    if ((backends & PerfSampling::kTelemetryV2) != 0 && FFlag::PerfDataOnTelemetryV2.get()) {
      FLOG_FMT(
          FLog::ProfileTelemetry, 5,
          "[FLog::ProfileTelemetry] Sending PerfData Stats to using ZorvatTelemetryEventCollector "
          "data");
      sendPerfDataStats(*event);
    }
    FLOG_FMT(FLog::ProfileTelemetry, 5,
             "[FLog::ProfileTelemetry] Sending PerfData to Elasticsearch via ZorvatTelemetryEvent");
    event->setPointsCallback([](int result) {
      if (result == 0)
        FLOG_FMT(FLog::ProfileTelemetry, 6,
                 "[FLog::ProfileTelemetry] Successfully sent PerfData to Points");
      else
        FLOG_FMT(FLog::ProfileTelemetry, 3,
                 "[FLog::ProfileTelemetry] Failed to send PerfData to Points: {}", result);
    });
    event->sendPoint();
  }
  // Digests and record are cleared before the state turns idle, because the frame thread may start
  // sampling right after that.
  reset();
  dropRecord();
  setState(kIdle);
}

// --- Shared report parts ------------------------------------------------------

void writeSystemFields(ProfileTelemetryService& service, IDataCollector& c, int32_t sampledIn,
                       bool sessionRecord) {
  // The performance report and the session aggregate share this one set of statistics, held by the
  // service, and each update advances it for both.
  SystemUtil::ProcessStatistics& stats = service.processStatistics();
  SystemUtil::updateProcessStatistics(&stats);
  c.writeDouble("cpu.usr", static_cast<double>(stats.userCpuPercent));
  c.writeDouble("cpu.sys", static_cast<double>(stats.systemCpuPercent));

  if (DFFlag::EnablePerfPlaytestId.get()) {
    const std::string playtest = DFString::PerfPlaytestId.value();
    if (!playtest.empty()) c.writeText("playtestid", playtest);
  }

  std::vector<std::string> variant, control, scheduled;
  FLog::getRolloutFlags(&variant, &control, &scheduled);
  if (!variant.empty()) c.writeText("RolloutFlagsInVariant", TVQ::joinStrings(variant, "|"));
  if (!control.empty()) c.writeText("RolloutFlagsInControl", TVQ::joinStrings(control, "|"));

  if (DFFlag::GraphicsOptimizationModeMVPExposureEnrollment.get() &&
      ClientSessionTracker::kClientEngineRenderingFRMQmrLayerTreatmentName) {
    c.writeText(ClientSessionTracker::kClientEngineRenderingFRMQmrLayerTreatmentName->name,
                ClientSessionTracker::getValue(
                    ClientSessionTracker::kClientEngineRenderingFRMQmrLayerTreatmentName));
  }

  if (FFlag::FasterPreciseTime.get()) {
    double ticksPerMicrosecond = 0;
    int64_t base = 0;
    bool valid = false;
    Time::getTimerInfo(&ticksPerMicrosecond, &base, &valid);
    c.writeDouble("preciseTimeFreqMHz", ticksPerMicrosecond);
    // The clock is the kernel's monotonic one: nothing is measured.
    c.writeDouble("preciseTimeMeasureMsec", 0.0);
    c.writeBool("preciseTimeFreqFromHardware", valid);
  }

  if (DFFlag::EnableFdTracking.get()) {
    // A static, so the largest count holds for the process and survives a service that is made
    // again.
    static std::atomic<int32_t> largestOpen{0};
    const auto started = std::chrono::steady_clock::now();
    const int64_t usage = SystemUtil::getFileDescriptorUsage();
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // Two numbers share the value: the open count in the low 32 bits, the limit in the high 32.
    // For example, (256 << 32) | 40 gives 40 open with a limit of 256.
    const auto open = static_cast<int32_t>(usage & 0xFFFFFFFF);
    const auto limit = static_cast<int32_t>(usage >> 32);
    int32_t seen = largestOpen.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this count is stored or a larger one
    // is found.
    while (open > seen && !largestOpen.compare_exchange_weak(seen, open)) {
    }
    c.writeInt32("fd_open", open);
    // After a successful exchange `seen` still holds the old maximum, hence the `max`. With 30
    // stored, 40 open reports 40, and 20 open reports 30.
    c.writeInt32("fd_max", std::max(open, seen));
    c.writeInt32("fd_limit", limit);
    c.writeDouble("fd_elapsed", elapsedMs);
  }

  // With the flag on, performance reports leave out the "initial_" copies; session records keep
  // them.
  const bool skipInitial = DFFlag::RenderingPerfTelemetryImprovements.get() && !sessionRecord;
  // The lambda runs under the service's statistics lock, so it should do no more than write
  // fields.
  service.forEachStatValue([&](std::string_view name, double value) {
    if (skipInitial && name.starts_with("initial_")) return;
    c.writeDouble(name, value);
  });

  // A draw of 0 marks the report as a summary; session aggregates pass 0 and are marked too.
  if (sampledIn == 0) c.writeCString("summary", "true");
}

// Only the latest id is remembered. Calls with ids a, a, b, a return 0, 1, 0, 0, so going back to
// an earlier session counts from 0 again.
uint64_t nextPerfDataEventCounter(const std::string& playSessionId) {
  EventCounterState& state = eventCounterState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (playSessionId != state.playSessionId) {
    state.playSessionId = playSessionId;
    state.counter = 0;
  }
  return state.counter++;
}

// Strips a trailing `i` or `u` from a plain whole number: "12i" becomes "12" and "7u" becomes "7".
// "wifi", "1.5i" and "-3i" come back unchanged because something other than a digit precedes the
// suffix. The result views the caller's text, which must outlive it.
std::string_view stripPointFieldTypeSuffix(std::string_view value) {
  // Keeps a lone "i" or "u" from turning into an empty text.
  if (value.size() < 2) return value;
  const char last = value.back();
  if (last != 'i' && last != 'u') return value;
  const std::string_view digits = value.substr(0, value.size() - 1);
  // The cast is needed because `std::isdigit` is undefined for negative values, which a plain
  // `char` can hold for non-ASCII bytes.
  for (const char ch : digits)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return value;
  return digits;
}

}  // namespace ZVT::Profiler
