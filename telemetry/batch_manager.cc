/*
 * Gathers telemetry reports into batches, posts them over HTTP and follows each request until it
 * completes, is repeated or is given up. Ephemeral counters, stats and legacy events fill generic
 * batches that a flush timer empties, while records, metric events and points fill one telemetry
 * batch that is cut by size, age, immediate send, changed rollout flags or shutdown. Posted
 * requests have a record in a locked map, which the completion takes out and a retry puts back
 * under a cloned request. Timers and completions look the manager up through tryGet, so they do
 * nothing to one that is gone. Shutdown first refuses new reports, then flushes, then waits.
 */
#include "telemetry/batch_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "analytics/telemetry_information.h"
#include "base/flags/flog.h"
#include "base/runtime/arena.h"
#include "base/runtime/global_state.h"
#include "base/runtime/memory.h"
#include "base/runtime/random.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "base/tasks/profiler.h"
#include "telemetry/counters.h"
#include "telemetry/ephemeral_telemetry.h"
#include "telemetry/event_ingest.h"
#include "telemetry/signals_ingest_encoding.h"
#include "telemetry/stats.h"
#include "telemetry/telemetry_common.h"
#include "telemetry/telemetry_router.h"

// Timer intervals are in milliseconds and are divided by 1000.0 where the timers are created, so
// 30000 means 30 seconds. The two byte thresholds are handed to cutIfOverSize, events first and
// the whole request second.
ZVT_FLOG(TelemetryBatchManager, 6, 3)
ZVT_DFINT(ZorvatTelemetryBatchedReporterTimerIntervalMs, 30000)
ZVT_DFINT(TelemetryBatchSignalTimerIntervalMs, 30000)
ZVT_DFINT(TelemetryBatchRequestByteSizeThreshold, 4000000)
ZVT_DFINT(TelemetryBatchEventByteSizeThreshold, 1000000)
ZVT_DFFLAG(TelemetryAdditionalProfilerScopes, false)
ZVT_FFLAG(ZvtTelemetryEnableHttpRetries, false)
ZVT_DFINT(ZvtTelemetryMaxRetryAttempts, 2)
ZVT_DFINT(ZvtTelemetryMaxConcurrentRetriedRequests, 1)
ZVT_DFINT(ZvtTelemetryBaseRetryTimeMs, 500)
ZVT_DFINT(ZvtTelemetryBaseMultiplier, 2)
ZVT_DFINT(ZvtTelemetryBaseRetryRandomOffsetRangeMs, 25)
ZVT_DFINT(ZvtTelemetryMaxBackoffTimeMs, 5000)
ZVT_DFINT(ZvtTelemetryMaxElapsedTimeMs, 30000)
ZVT_FFLAG(TelemetryRetryOnDnsResolve, false)
ZVT_FFLAG(TelemetryRetryOnConnectFail, false)
ZVT_FFLAG(BatchedReporterSetTimeout, false)
ZVT_DFINT(BatchedReporterTimeoutValue, 3000)
ZVT_DFINT(ZorvatTelemetryHttpMetricsThrottleHundredthsPercent, 10000)

namespace ZVT::Telemetry {

namespace {

using FLog::LogSeverity;

// The values the retry machinery uses while the flags are not loaded.
constexpr int32_t kDefaultMaxRetryAttempts = 2;
// Each of these constants repeats the default of its flag above. Change both together, or retries
// will follow other limits before the flags load than after.
constexpr int32_t kDefaultMaxConcurrentRetries = 1;
constexpr uint32_t kDefaultBaseRetryTimeMs = 500;
constexpr uint32_t kDefaultMultiplier = 2;
constexpr uint32_t kDefaultOffsetRangeMs = 25;
constexpr uint32_t kDefaultMaxBackoffMs = 5000;
constexpr uint32_t kDefaultMaxElapsedMs = 30000;

// How many completions without a record are remembered at most; older ones
// are forgotten first (their requests were never registered late).
constexpr size_t kUnregisteredMemory = 64;

uint32_t registered(const char* name) { return Memory::registerCategory(name, 0); }
// The static inside the function registers the category at the first call and keeps the index, so
// it works whatever order static objects are initialized in.
uint32_t batchReportCategory() {
  static const uint32_t index = registered("telemetry/batch_report");
  return index;
}
uint32_t batchSendCategory() {
  static const uint32_t index = registered("telemetry/batch_send");
  return index;
}
uint32_t tryCutCategory() {
  static const uint32_t index = registered("telemetry/v2_try_cut_and_send");
  return index;
}
uint32_t httpCallbackCategory() {
  static const uint32_t index = registered("telemetry/http_callback");
  return index;
}
// Calls the four functions during static initialization, so that the categories exist before the
// first report. Only the side effect matters; nothing reads the variable.
[[maybe_unused]] const bool g_categoriesRegistered = [] {
  for (auto category :
       {batchReportCategory, batchSendCategory, tryCutCategory, httpCallbackCategory})
    category();
  return true;
}();

// A profiler scope of group "Telemetry", opened only while the flags are
// loaded and the additional scopes are asked for.
class ManagerScope {
 public:
  // While the flag is off or not loaded, scope_ stays as its default constructor left it and no
  // profiler scope is entered.
  explicit ManagerScope(MicroProfileTimerToken token) {
    if (isLoadedFlagOn(DFFlag::TelemetryAdditionalProfilerScopes))
      Profiler::Scope::enter(&scope_, token, -1, 0, false);
  }
  // The profiler is given the address of scope_, so a copy would be a different object from the
  // one that was entered.
  ManagerScope(const ManagerScope&) = delete;
  ManagerScope& operator=(const ManagerScope&) = delete;

 private:
  Profiler::Scope scope_;
};

// The token is static, so each place that uses the macro looks it up once. The macro declares two
// fixed names and can therefore appear only once per block.
#define ZVT_MANAGER_SCOPE(name)                                                              \
  static const MicroProfileTimerToken zvt_scope_token = TelemetryProfilerScope::token(name); \
  ManagerScope zvt_scope(zvt_scope_token)

template <class... Args>
void logManager(uint8_t severity, fmt::format_string<Args...> format, Args&&... args) {
  FLOG_FMT(FLog::TelemetryBatchManager, severity, format, std::forward<Args>(args)...);
}

// Runs `work`, logging what it throws at Warning with `message` (a "{}"
// text that receives the exception's message).
template <class F>
void guarded(const char* message, F&& work) {
  // An exception ends here instead of reaching the reporting code or the timer that called.
  // Whatever `work` had left to do after the throw is skipped, so state it changed before that
  // stays changed.
  try {
    work();
  } catch (const std::exception& error) {
    // A null or empty what() is replaced, so the log line still has a text in its place.
    const char* what = error.what();
    FLOG_FMT(FLog::TelemetryBatchManager, LogSeverity::Warning, fmt::runtime(message),
             (what != nullptr && what[0] != '\0') ? what : "Unknown exception");
  } catch (...) {
    FLOG_FMT(FLog::TelemetryBatchManager, LogSeverity::Warning, fmt::runtime(message),
             "Unknown exception");
  }
}

// Both hold absolute times in milliseconds on the clock of nowMs, with 0 for no limit. The first
// belongs to one thread; the second applies to all threads and is therefore atomic.
thread_local double t_waitDeadlineMs = 0;
std::atomic<double> g_waitCutMs{0};

double nowMs() { return Time::now() * 1000.0; }

// Milliseconds a wait of at most `budgetMs` may last on this thread: the
// budget, cut at the thread's deadline and the process's cut. 0 when
// nothing is left.
int32_t boundedWaitMs(int32_t budgetMs) {
  // A negative budget counts as 0. With a budget of 3000 and a deadline 1200 ms ahead the result
  // is 1200; once the deadline has passed, the difference is negative and the result is 0.
  double left = static_cast<double>(std::max(budgetMs, 0));
  const double deadline = effectiveTelemetryWaitDeadline();
  if (deadline > 0) left = std::min(left, deadline - nowMs());
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

// A double truncated to 32 unsigned bits, saturating instead of the
// undefined conversion of a value out of range.
uint32_t truncateToUInt32(double value) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also gives
  // 0.
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

uint32_t retryParameter(const FInt::Value& flag, uint32_t compiled) {
  return Flag::areFlagsLoaded() ? static_cast<uint32_t>(flag.get()) : compiled;
}

// The throttle goes in as the address of the flag's value and is shared with the duration stat
// below. The error counter is configured with a null pointer in its place.
const CounterConfig kResponseCounterConfig = {
    {"zvttelemetry_http_responsecount", "default",
     &DFInt::ZorvatTelemetryHttpMetricsThrottleHundredthsPercent.value}};
const CounterConfig kErrorCounterConfig = {{"zvttelemetry_http_errorcount", "default", nullptr}};
const StatConfig kSendDurationConfig = {
    {"zvttelemetry_http_send_duration", "default",
     &DFInt::ZorvatTelemetryHttpMetricsThrottleHundredthsPercent.value}};

// The completion of a request posted by the manager: its record goes.
void erasePendingOfRunning(const std::shared_ptr<HttpRequest>& request) {
  // A request can complete after the manager has gone. The handle is empty then, and there is no
  // record left to erase.
  if (BatchManagerHandle manager = BatchManager::tryGet()) manager->erasePendingRequest(request);
}

}  // namespace

// The returned views refer to string literals and stay valid for good. A type that is not listed
// gets a label of its own, so its metrics are still sent.
std::string_view batchTypeLabel(int32_t batchType) {
  switch (batchType) {
    case kTelemetryBatchType:
      return "batch";
    case kEventIngestBatchType:
      return "eventingest_batch";
    default:
      return "unknown_batch";
  }
}

// Changes the limit for the calling thread only. Passing 0 lifts it, because the readers take only
// a value above 0 as a deadline.
void setTelemetryWaitDeadline(double deadlineMs) { t_waitDeadlineMs = deadlineMs; }
double getTelemetryWaitDeadline() { return t_waitDeadlineMs; }

// A negative time is stored as 0, which lifts the cut.
void setTelemetryWaitCut(double deadlineMs) { g_waitCutMs.store(std::max(deadlineMs, 0.0)); }

// Gives the earlier of the two limits. An unset limit is 0 and must be left out before the minimum
// is taken, or it would always win: thread 5000 and cut 3000 give 3000, thread 0 and cut 3000 give
// 3000, thread 5000 and cut 0 give 5000.
double effectiveTelemetryWaitDeadline() {
  const double cut = g_waitCutMs.load();
  if (cut <= 0) return t_waitDeadlineMs;
  return t_waitDeadlineMs > 0 ? std::min(t_waitDeadlineMs, cut) : cut;
}

// The largest int32 stands for "no cut", so a caller can take the minimum with its own limit
// without a special case. A cut that has been reached gives 0.
int32_t telemetryWaitCutLeftMs() {
  const double cut = g_waitCutMs.load();
  if (cut <= 0) return std::numeric_limits<int32_t>::max();
  const double left = cut - nowMs();
  // Held to the int32 maximum before the cast, since converting a double out of range is
  // undefined.
  return left > 0 ? static_cast<int32_t>(std::min(left, 2147483647.0)) : 0;
}

// Returns true only if the request completed within the wait. The process's cut is looked at here
// but the thread's deadline is not, so callers must already have worked it into `waitMs`, as
// registerAndPost and waitForPendingRequests do.
bool waitForTelemetryRequest(HttpRequest& request, int32_t waitMs) {
  const double until = nowMs() + std::max(waitMs, 0);
  // In slices, so that a cut set meanwhile ends the wait too.
  for (;;) {
    // Worked out afresh in each round from a fixed end time, so slices that overrun do not add up,
    // and a cut set during the previous slice counts at once.
    const double left = std::min<double>(until - nowMs(), telemetryWaitCutLeftMs());
    if (left <= 0) return false;
    // A remainder below one millisecond would truncate to 0; it is raised to 1 so that the request
    // is still given a real wait.
    const auto slice =
        std::max(static_cast<int32_t>(std::min<double>(left, kTelemetryWaitCutCheckMs)), 1);
    // The start is noted to tell a slice that ran out from a wait that came straight back. For a
    // slice of 40 ms, an unsuccessful return in under 20 ms ends the loop, which would otherwise
    // spin until the time was up.
    const double started = nowMs();
    if (request.wait(slice)) return true;
    // Back at once without completing: there is no client to wait on.
    if (nowMs() - started < slice / 2.0) return false;
  }
}

// --- Pending requests ----------------------------------------------------------------

bool PendingRequest::sameRequest(const std::shared_ptr<HttpRequest>& other) const {
  // Compares ownership, not addresses. This needs no lock on the weak pointer and stays right
  // after the request has expired, when a new request could have been placed at the same address.
  return !request.owner_before(other) && !other.owner_before(request);
}

// The record was built with placement new in arena memory, so destruction and release are two
// steps. Size and alignment must match those used in makePendingRequest, and plain delete must not
// be used.
void PendingRequestDeleter::operator()(PendingRequest* record) const {
  if (record == nullptr) return;
  record->~PendingRequest();
  TVQ::Arena::getDefaultArena()->deallocate(record, sizeof(PendingRequest),
                                            alignof(PendingRequest));
}

PendingRequestPtr makePendingRequest(const std::shared_ptr<HttpRequest>& request) {
  void* block =
      TVQ::Arena::getDefaultArena()->allocate(sizeof(PendingRequest), alignof(PendingRequest));
  auto* record = new (block) PendingRequest();
  // The record refers to the request weakly, so being registered does not keep a request alive.
  record->request = request;
  return PendingRequestPtr(record);
}

// --- Generic batches -------------------------------------------------------------------

template <class T>
void GenericBatch<T>::append(T element, TelemetryCompletion callback) {
  // The element and its callback go in under one lock, and buildRequest takes both out under the
  // same lock. A callback therefore always travels with the request that carries its element.
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  elements_.push_back(std::move(element));
  connectCompletion(signal_, std::move(callback));
}

template <class T>
void GenericBatch<T>::setName(std::string name) {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  name_ = std::move(name);
}

// Returns a copy, because the name may be replaced as soon as the lock is released.
template <class T>
std::string GenericBatch<T>::name() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  return name_;
}

template <class T>
size_t GenericBatch<T>::size() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  return elements_.size();
}

// Takes only the callbacks and leaves the elements where they are. Whoever calls this has to serve
// the signal, since the batch no longer can.
template <class T>
BatchCompletionSignal GenericBatch<T>::takeSignal() {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  return std::move(signal_);
}

template <class T>
PreparedRequest GenericBatch<T>::buildRequest(RequestCompletion completion) {
  std::vector<T> elements;
  BatchCompletionSignal signal;
  std::string name;
  {
    // The batch is emptied under the lock but the request is built after it is released, so
    // reports can go on arriving during the encoding and callbacks served below do not run under
    // the lock.
    TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
    // An empty batch gives a result without a request, which sendBatch takes as nothing to do.
    if (elements_.empty()) return {};
    elements = std::move(elements_);
    // A moved-from vector is valid but its contents are unspecified, so it is cleared before new
    // elements are appended.
    elements_.clear();
    signal = std::move(signal_);
    // Copied, not moved: the batch keeps its name for the elements that come next.
    name = name_;
  }
  // The signal is passed by copy, so it is still at hand here if no request comes back.
  PreparedRequest prepared =
      GenericBatchSender<T>::build(name, std::move(elements), std::move(completion), signal);
  // Elements that make no request never complete: their producers hear now.
  if (!prepared.request) BatchManager::serveCallbacks(signal, kTelemetryFailed);
  return prepared;
}

template <>
PreparedRequest GenericBatchSender<EventIngestBatchEvent>::build(
    const std::string& name, std::vector<EventIngestBatchEvent> elements,
    RequestCompletion completion, BatchCompletionSignal signal) {
  std::shared_ptr<HttpRequest> request =
      makeLegacyEventBatchRequest(name, std::move(elements), std::move(completion), signal);
  // Returning nothing is enough: buildRequest sees the missing request and tells the producers
  // that it failed.
  if (!request) return {};
  PreparedRequest prepared;
  // The completion is made from the request, so this has to come before the request is moved into
  // the result.
  prepared.completion = legacyEventBatchCompletion(request, std::move(signal));
  prepared.request = std::move(request);
  return prepared;
}

// The member templates are defined in this source file, so other files can link only against the
// element types instantiated here. A new type needs its own line.
template class GenericBatch<EphemeralStatBatchEvent>;
template class GenericBatch<EventIngestBatchEvent>;

// --- Life ----------------------------------------------------------------------------

BatchManager::BatchManager()
    : Subsystem("BatchManager"),
      telemetryBatch_(std::make_unique<TelemetryBatch>()),
      ephemeralCounters_(std::make_shared<EphemeralCounterBatch>()),
      ephemeralStats_(std::make_shared<GenericBatch<EphemeralStatBatchEvent>>()) {
  telemetryBatch_->ensureRolloutFlags();
}

// Both timers are cancelled before anything else, each under its own lock, so that no tick is left
// scheduled for this manager. Then the callbacks still held by the batches are served.
BatchManager::~BatchManager() {
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(flushTimerLock_);
    if (flushTimer_.isSet()) flushTimer_.cancel();
  }
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(signalTimerLock_);
    if (signalTimer_.isSet()) signalTimer_.cancel();
  }
  // What was never sent: its producers hear that it failed.
  serveCallbacks(telemetryBatch_->takeBatchSignal(), kTelemetryFailed);
  serveCallbacks(telemetryBatch_->takeEventIngestSignal(), kTelemetryFailed);
  TVQ::UniqueLock<TVQ::Mutex> hold(eventIngestLock_);
  // The ephemeral counter and stat batches are not visited, because their reports carry no
  // callback and nobody waits for them.
  for (auto& entry : eventIngest_) serveCallbacks(entry.value->takeSignal(), kTelemetryFailed);
}

// --- Reports -------------------------------------------------------------------------

void BatchManager::reportEphemeralCounter(std::string_view name, int32_t increment,
                                          int32_t sendType) {
  Memory::CategoryScope category(batchReportCategory());
  // A dropped counter needs no answer, as this report takes no callback.
  if (isTelemetryDisabled() || isShuttingDown()) return;
  guarded("[FLog::TelemetryBatchManager] Exception reporting batch [{}]", [&] {
    ephemeralCounters_->add(name, increment);
    // A batched report only makes sure that the timers run. The other send types post the whole
    // batch now, including what was reported earlier, and kSendImmediateWait also waits for the
    // answer.
    if (sendType == kSendBatched)
      startTimers();
    else
      sendBatch(*ephemeralCounters_, sendType == kSendImmediateWait);
  });
}

void BatchManager::reportEphemeralStat(EphemeralStatBatchEvent event, int32_t sendType) {
  Memory::CategoryScope category(batchReportCategory());
  if (isTelemetryDisabled() || isShuttingDown()) return;
  guarded("[FLog::TelemetryBatchManager] Exception reporting batch [{}]", [&] {
    // Stats have no producer waiting, so an empty completion fills the place of the callback.
    ephemeralStats_->append(std::move(event), TelemetryCompletion());
    if (sendType == kSendBatched)
      startTimers();
    else
      sendBatch(*ephemeralStats_, sendType == kSendImmediateWait);
  });
}

void BatchManager::reportToEventIngest(EventIngestBatchEvent event, int32_t sendType,
                                       TelemetryCompletion callback) {
  ZVT_MANAGER_SCOPE("BatchManager::reportToEventIngest(legacy)");
  Memory::CategoryScope category(batchReportCategory());
  if (isTelemetryDisabled() || isShuttingDown()) {
    // Dropped: a producer waiting for its callback would wait in vain.
    if (callback) callback(kTelemetryFailed);
    return;
  }
  guarded("[FLog::TelemetryBatchManager] Exception reporting event [{}]", [&] {
    std::shared_ptr<GenericBatch<EventIngestBatchEvent>> batch;
    {
      // Legacy events are kept in one batch per target, made at the first event for that target
      // and reused afterwards. This lock covers the lookup in the map; the batch guards its
      // contents with its own.
      TVQ::UniqueLock<TVQ::Mutex> hold(eventIngestLock_);
      std::shared_ptr<GenericBatch<EventIngestBatchEvent>>& slot = eventIngest_[event.target];
      if (!slot) slot = std::make_shared<GenericBatch<EventIngestBatchEvent>>();
      // The shared copy keeps the batch alive and usable once the map's lock is released.
      batch = slot;
    }
    // Has to come before the append, which moves the event and its target away.
    batch->setName(event.target);
    batch->append(std::move(event), std::move(callback));
    telemetryBatch_->countLegacyEventIngest();
    if (sendType == kSendBatched)
      startTimers();
    else
      sendBatch(*batch, sendType == kSendImmediateWait);
  });
}

void BatchManager::reportToEventIngest(const eventstream::eventingest::EventsParquet& record,
                                       int32_t sendType, TelemetryCompletion callback) {
  ZVT_MANAGER_SCOPE("BatchManager::reportToEventIngest(proto)");
  Memory::CategoryScope category(batchReportCategory());
  if (isTelemetryDisabled() || isShuttingDown()) {
    if (callback) callback(kTelemetryFailed);
    return;
  }
  guarded("[FLog::TelemetryBatchManager] Exception reporting EventIngest Event [{}]", [&] {
    // The record joins the shared telemetry batch, not a batch per target, and its callback is
    // held there until the batch is cut.
    telemetryBatch_->addEventIngestRecord(record, std::move(callback));
    // The send type only chooses the reason for the cut. A batched record leads to a cut if a size
    // threshold is passed; for the other send types the batch goes out now with all it holds.
    tryCutAndSendBatch(
        {sendType != kSendBatched ? BatchCutReason::SendTypeImmediate : BatchCutReason::BatchSize,
         Time::nowUnixMilliseconds()});
  });
}

void BatchManager::reportToBatch(std::shared_ptr<V2EventBase> event, int32_t sendType,
                                 TelemetryCompletion callback) {
  ZVT_MANAGER_SCOPE("BatchManager::reportToBatch(event)");
  Memory::CategoryScope category(batchReportCategory());
  if (isTelemetryDisabled() || isShuttingDown()) {
    if (callback) callback(kTelemetryFailed);
    return;
  }
  guarded("[FLog::TelemetryBatchManager] Exception reporting V2 Counter/Stat [{}]", [&] {
    // A null event has nothing to send, so its producer is told at once, before anything is read
    // from the event.
    if (event == nullptr) {
      if (callback) callback(kTelemetryFailed);
      return;
    }
    // The stamp is read while the event is still owned here, as adding it below moves it away.
    const int64_t stamp = event->getRolloutFlagsTimestamp();
    // What was gathered under other rollout flags goes out before this event is added. With a
    // batch stamped 100 and an event stamped 200, the old contents are cut first; in the opposite
    // order the event would leave with them. An event whose stamp is 0 or less asks for no such
    // cut.
    if (stamp > 0 && stamp != telemetryBatch_->rolloutFlagsTimestamp())
      tryCutAndSendBatch({BatchCutReason::UpdatedRolloutFlags, Time::nowUnixMilliseconds()});
    telemetryBatch_->addMetricEvent(std::move(event), std::move(callback));
    tryCutAndSendBatch(
        {sendType != kSendBatched ? BatchCutReason::SendTypeImmediate : BatchCutReason::BatchSize,
         Time::nowUnixMilliseconds()});
  });
}

void BatchManager::reportToBatch(V2Point point, int32_t sendType, TelemetryCompletion callback) {
  ZVT_MANAGER_SCOPE("BatchManager::reportToBatch(point)");
  Memory::CategoryScope category(batchReportCategory());
  if (isTelemetryDisabled() || isShuttingDown()) {
    if (callback) callback(kTelemetryFailed);
    return;
  }
  guarded("[FLog::TelemetryBatchManager] Exception reporting V2 Point [{}]", [&] {
    // Points are added without a comparison of rollout stamps, so from here the batch is cut only
    // for its size or for an immediate send.
    telemetryBatch_->addPoint(std::move(point), std::move(callback));
    tryCutAndSendBatch(
        {sendType != kSendBatched ? BatchCutReason::SendTypeImmediate : BatchCutReason::BatchSize,
         Time::nowUnixMilliseconds()});
  });
}

// --- Cutting the telemetry batch -------------------------------------------------------

void BatchManager::tryCutAndSendBatch(BatchCutRequest request) {
  // If the reason holds, the contents of the live batch move into a local one, which is then
  // posted. The live batch stays in place and goes on taking reports. `timeUnixMs` is the caller's
  // time and is used both for the age test and for sending.
  ZVT_MANAGER_SCOPE("BatchManager::tryCutAndSendBatch");
  Memory::CategoryScope category(tryCutCategory());
  if (isTelemetryDisabled()) return;
  if (telemetryBatch_->requestByteSize() == 0) {
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut unsuccessful - "
               "batch is empty");
    return;
  }
  TelemetryBatch& live = *telemetryBatch_;
  // Made before the reason is examined, because each kind of cut needs a batch to move the
  // contents into. It stays unused and is freed on return when nothing is cut.
  auto cut = std::make_unique<TelemetryBatch>();
  bool didCut = false;
  switch (request.reason) {
    case BatchCutReason::BatchSize:
      // The two limits are 1000000 bytes for events and 4000000 for the request unless the flags
      // say otherwise. The log shows the sizes of the cut batch after success and those of the
      // live batch after refusal.
      didCut = TelemetryBatch::cutIfOverSize(live, *cut,
                                             DFInt::TelemetryBatchEventByteSizeThreshold.get(),
                                             DFInt::TelemetryBatchRequestByteSizeThreshold.get());
      if (didCut)
        logManager(LogSeverity::Debug,
                   "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut success - batch "
                   "event size: {}, batch request size: {}",
                   cut->eventByteSize(), cut->requestByteSize());
      else
        logManager(LogSeverity::Verbose,
                   "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut unsuccessful - "
                   "batch event size: {}, batch request size: {}",
                   live.eventByteSize(), live.requestByteSize());
      break;
    case BatchCutReason::TimeSinceLastCut:
      // The last argument is the moment one interval before the request's time: at 100000 with the
      // default interval of 30000 it is 70000.
      didCut = TelemetryBatch::cutIfDue(
          live, *cut, request.timeUnixMs - DFInt::TelemetryBatchSignalTimerIntervalMs.get());
      if (didCut) {
        logManager(LogSeverity::Debug,
                   "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut success - time "
                   "since last cut:{}Ms",
                   request.timeUnixMs - cut->createdAt());
      } else {
        logManager(LogSeverity::Verbose,
                   "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut unsuccessful - "
                   "time since last cut:{}Ms",
                   request.timeUnixMs - live.createdAt());
        // The batch is still young: the signal timer keeps ticking for it.
        restartSignalTimer();
      }
      break;
    case BatchCutReason::SendTypeImmediate:
      // No size or age is tested, so a batch with a single small report goes out as well.
      TelemetryBatch::cutInto(live, *cut);
      didCut = true;
      logManager(LogSeverity::Debug,
                 "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut success - "
                 "SendTypeImmediate");
      break;
    case BatchCutReason::ShuttingDown:
      // The state is checked again, so this reason cannot empty the batch of a running manager.
      // The shutdown method itself gets its cut through flushAllBatches, which asks for
      // SendTypeImmediate.
      if (isShuttingDown()) {
        TelemetryBatch::cutInto(live, *cut);
        didCut = true;
        logManager(LogSeverity::Debug,
                   "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut success - "
                   "ShuttingDown");
      } else {
        logManager(LogSeverity::Debug,
                   "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut unsuccessful - "
                   "not actually shutting down)");
      }
      break;
    case BatchCutReason::UpdatedRolloutFlags:
      didCut = TelemetryBatch::cutIfRolloutFlagsChanged(live, *cut);
      if (didCut)
        logManager(LogSeverity::Debug,
                   "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut success - "
                   "UpdatedRolloutFlags");
      else
        logManager(LogSeverity::Debug,
                   "[FLog::TelemetryBatchManager] [tryCutAndSendBatch] Batch cut unsuccessful - "
                   "rollout flag timestamps were the same");
      break;
  }
  if (!didCut) return;

  // The signal timer starts over after a cut for whatever reason, which gives the live batch a
  // full interval before it is next looked at for its age.
  restartSignalTimer();
  cut->ensureRolloutFlags();
  // One cut can make several requests. The main one is returned and the others come through the
  // lambda; all are registered, so a shutdown waits for them too. One may have completed before it
  // is registered, a case addPendingRequest deals with.
  std::shared_ptr<HttpRequest> posted = sendTelemetryBatch(
      *cut, &erasePendingOfRunning, request.timeUnixMs,
      [this](const std::shared_ptr<HttpRequest>& additional) { addPendingRequest(additional); });
  if (posted) addPendingRequest(posted);
  // A signal that no request took would never be served.
  serveCallbacks(cut->takeBatchSignal(), kTelemetryFailed);
  serveCallbacks(cut->takeEventIngestSignal(), kTelemetryFailed);
}

// --- Sending ----------------------------------------------------------------------------

void BatchManager::registerAndPost(PreparedRequest prepared, bool wait) {
  // A reference into `prepared`, which lives until the end of this method. Moving its completion
  // out below does not touch the request.
  const std::shared_ptr<HttpRequest>& request = prepared.request;
  // Registered before it is sent, so that a fast completion finds the record it has to erase.
  addPendingRequest(request);
  // A sender that posted its request itself keeps its own completion.
  if (request->getState() == HttpRequestState::New) {
    // The HTTP client retries a request only under the time-out switch; the
    // manager's own retries are the rule otherwise.
    if (!isLoadedFlagOn(FFlag::BatchedReporterSetTimeout)) request->setRetry(false);
    // Without a completion of its own, a request gets one that only removes its record. The lambda
    // holds a copy of the shared pointer and so keeps the request alive until it completes.
    if (prepared.completion)
      request->send(std::move(prepared.completion));
    else
      request->send([request](HttpError, HttpResponse&) { erasePendingOfRunning(request); });
  }
  if (!wait) return;
  // The flag's 3000 ms are cut down to what the thread's deadline and the process's cut still
  // allow; with nothing left the wait is skipped. The result of the wait is not used: a slow
  // request runs on and stays registered.
  const int32_t waitMs = boundedWaitMs(DFInt::BatchedReporterTimeoutValue.get());
  if (waitMs > 0) waitForTelemetryRequest(*request, waitMs);
}

void BatchManager::sendBatch(IBatchSender& batch, bool wait) {
  ZVT_MANAGER_SCOPE("BatchManager::sendBatch");
  Memory::CategoryScope category(batchSendCategory());
  // The completion passed in only erases the pending record, so requests built with it are not
  // retried.
  PreparedRequest prepared = batch.buildRequest(&erasePendingOfRunning);
  if (!prepared.request) return;
  registerAndPost(std::move(prepared), wait);
}

// Covers the ephemeral and the legacy event batches. The telemetry batch has its own cuts and is
// not touched here; flushAllBatches deals with both.
void BatchManager::sendAllBatches(bool wait) {
  ZVT_MANAGER_SCOPE("BatchManager::sendAllBatches");
  Memory::CategoryScope category(batchSendCategory());
  sendBatch(*ephemeralCounters_, wait);
  sendBatch(*ephemeralStats_, wait);
  std::vector<std::shared_ptr<GenericBatch<EventIngestBatchEvent>>> batches;
  {
    // The batches are copied out as shared pointers, so the lock is not held while requests are
    // encoded, posted or waited for.
    TVQ::UniqueLock<TVQ::Mutex> hold(eventIngestLock_);
    batches.reserve(eventIngest_.size());
    for (auto& entry : eventIngest_) batches.push_back(entry.value);
  }
  for (const auto& batch : batches) sendBatch(*batch, wait);
  // The flush timer fires once, so each round of sending has to arm the next.
  restartFlushTimer();
}

void BatchManager::flushAllBatches() {
  ZVT_MANAGER_SCOPE("BatchManager::flushAllBatches");
  logManager(LogSeverity::Debug, "[FLog::TelemetryBatchManager] Flushing all telemetry batches");
  // Posts without waiting. When everything must also arrive, waitForPendingRequests follows, as in
  // shutdown.
  sendAllBatches(false);
  tryCutAndSendBatch({BatchCutReason::SendTypeImmediate, Time::nowUnixMilliseconds()});
}

void BatchManager::waitForPendingRequests() {
  // One deadline covers all the requests together. With a limit of 1000 ms, a first request that
  // takes 700 leaves 300 for the next.
  double deadline = nowMs() + DFInt::InfluxPointReporterShutdownTimeoutMs.get();
  const double bound = effectiveTelemetryWaitDeadline();
  if (bound > 0) deadline = std::min(deadline, bound);
  TVQ::UniqueLock<TVQ::Mutex> hold(pendingLock_);
  // Each round takes one record off the map and starts again at begin(), so no iterator is kept
  // across the unlocked part and the loop moves on even when a completion erases nothing.
  while (!pending_.empty()) {
    auto first = pending_.begin();
    // Copied out before the erase, which destroys the record.
    std::weak_ptr<HttpRequest> weak;
    if (first->value) weak = first->value->request;
    pending_.erase(first);
    // The wait can be long, and a retry timer that fires meanwhile needs this lock to ask whether
    // its clone is still registered.
    hold.unlock();
    if (std::shared_ptr<HttpRequest> request = weak.lock()) {
      // A retry not yet posted cannot be waited for; its timer sees it was
      // given up and serves its callbacks.
      if (request->getState() != HttpRequestState::New) {
        const double left = deadline - nowMs();
        if (left > 0) {
          request->setPriorityZero();
          // A request that misses the deadline is aborted, not left to run.
          if (!waitForTelemetryRequest(*request, static_cast<int32_t>(left))) request->abort();
        } else {
          // Left running it could outlive the manager and keep its producers
          // waiting: it ends now with Aborted.
          request->abort();
        }
      }
    }
    hold.lock();
  }
}

void BatchManager::shutdown() {
  // The exchange lets only the first caller go on. The flag is set before the flush, so new
  // reports are already refused, and timers restarted during the flush are cancelled without being
  // armed again.
  if (shuttingDown_.exchange(true)) return;
  guarded("[FLog::TelemetryBatchManager] Exception shutdown [{}]", [&] {
    flushAllBatches();
    waitForPendingRequests();
  });
}

void BatchManager::reopen() {
  if (!isShuttingDown()) return;
  // The shutdown cancelled both timers; the first batched report starts
  // them again, as it would in a new manager.
  timersStarted_.store(false, std::memory_order_release);
  // Cleared last, after timersStarted_, so that a report let in from here on can arm the timers.
  shuttingDown_.store(false, std::memory_order_release);
  logManager(LogSeverity::Debug,
             "[FLog::TelemetryBatchManager] Reopened after shutdown for a live router");
}

// --- Timers -----------------------------------------------------------------------------

void BatchManager::startTimers() {
  // Leaves before timersStarted_ is set, so a report that comes after the flags have loaded still
  // gets to start the timers.
  if (!Flag::areFlagsLoaded()) return;
  // When several threads report at once, only the one that finds false arms the timers.
  if (timersStarted_.exchange(true)) return;
  restartFlushTimer();
  restartSignalTimer();
  telemetryBatch_->ensureRolloutFlags();
}

void BatchManager::restartFlushTimer() {
  if (!Flag::areFlagsLoaded()) return;
  // Cancelling and creating happen under one lock, so two restarts at the same time cannot leave
  // two timers running. During a shutdown the old timer is cancelled and no new one is made.
  TVQ::UniqueLock<TVQ::Mutex> hold(flushTimerLock_);
  if (flushTimer_.isSet()) flushTimer_.cancel();
  flushTimer_ = Timer();
  if (isShuttingDown()) return;
  // The callback captures nothing and reaches the manager through a static method, so a tick after
  // the manager's end has no dangling pointer to follow.
  flushTimer_ =
      Timer::createOneShot([](Timer&) { onFlushTimer(); },
                           DFInt::ZorvatTelemetryBatchedReporterTimerIntervalMs.get() / 1000.0);
}

// Works like restartFlushTimer, with its own lock. This timer also fires once; it is armed again
// after a cut, or when the batch was found too young to cut.
void BatchManager::restartSignalTimer() {
  if (!Flag::areFlagsLoaded()) return;
  TVQ::UniqueLock<TVQ::Mutex> hold(signalTimerLock_);
  if (signalTimer_.isSet()) signalTimer_.cancel();
  signalTimer_ = Timer();
  if (isShuttingDown()) return;
  signalTimer_ = Timer::createOneShot([](Timer&) { onSignalTimer(); },
                                      DFInt::TelemetryBatchSignalTimerIntervalMs.get() / 1000.0);
}

void BatchManager::onFlushTimer() {
  guarded("[FLog::TelemetryBatchManager] Exception sending buffer [{}]", [] {
    // The handle lasts for the whole send. The next tick is armed at the end of sendAllBatches.
    if (BatchManagerHandle manager = tryGet()) manager->sendAllBatches(false);
  });
}

void BatchManager::onSignalTimer() {
  guarded("[FLog::TelemetryBatchManager] Exception sending buffer [{}]", [] {
    if (BatchManagerHandle manager = tryGet())
      manager->tryCutAndSendBatch({BatchCutReason::TimeSinceLastCut, Time::nowUnixMilliseconds()});
  });
}

// --- Registry ---------------------------------------------------------------------------

void BatchManager::rememberUnregisteredLocked(const std::shared_ptr<HttpRequest>& request) {
  // The caller must hold pendingLock_. Notes a completion that found no record, so that
  // addPendingRequest can recognize the request if it is registered afterwards. A null request can
  // never be matched and is left out.
  if (!request) return;
  // Nobody holds an expired request, so it cannot be registered later and need not be remembered.
  std::erase_if(completedUnregistered_,
                [](const std::weak_ptr<HttpRequest>& weak) { return weak.expired(); });
  // At 64 entries the oldest is dropped before the new one is added, so the list does not grow
  // past that.
  if (completedUnregistered_.size() >= kUnregisteredMemory)
    completedUnregistered_.erase(completedUnregistered_.begin());
  completedUnregistered_.push_back(request);
}

void BatchManager::addPendingRequest(const std::shared_ptr<HttpRequest>& request) {
  // Allocated before the lock is taken, to keep the locked part short. If the request turns out to
  // be complete already, the record is freed on return.
  PendingRequestPtr record = makePendingRequest(request);
  TVQ::UniqueLock<TVQ::Mutex> hold(pendingLock_);
  // Looks for a completion that came before the registration, comparing ownership as sameRequest
  // does. An entry is used up by the match.
  for (auto it = completedUnregistered_.begin(); it != completedUnregistered_.end(); ++it) {
    if (!it->owner_before(request) && !request.owner_before(*it)) {
      // Completed before it got here: a record now would stay forever.
      completedUnregistered_.erase(it);
      return;
    }
  }
  // The map is keyed by the record's own address, not by the request. That is why each lookup by
  // request has to walk the map.
  PendingRequest* key = record.get();
  pending_.emplace(key, std::move(record));
}

// Takes the record out of the map and makes the caller its owner. When none is found a new one is
// returned, so httpCallback can read the attempt count without a null check.
PendingRequestPtr BatchManager::getPendingRequest(const std::shared_ptr<HttpRequest>& request) {
  if (!request)
    logManager(LogSeverity::Warning,
               "[FLog::TelemetryBatchManager] BatchManager::getPendingRequest - http request is "
               "null");
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(pendingLock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!it->value) {
        logManager(LogSeverity::Warning,
                   "[FLog::TelemetryBatchManager] BatchManager::getPendingRequest - "
                   "pendingRequest is null");
        continue;
      }
      if (!it->value->sameRequest(request)) continue;
      // Moved out before the erase, which would otherwise destroy the record along with its entry.
      PendingRequestPtr found = std::move(it->value);
      pending_.erase(it);
      hold.unlock();
      logManager(LogSeverity::Debug,
                 "[FLog::TelemetryBatchManager] BatchManager::getPendingRequest - request found "
                 "in pendingRequests");
      return found;
    }
    // Noted under the same lock as the search, so a registration that runs right afterwards cannot
    // miss that the request is already complete.
    rememberUnregisteredLocked(request);
  }
  logManager(LogSeverity::Warning,
             "[FLog::TelemetryBatchManager] BatchManager::getPendingRequest - request not found "
             "in pendingRequests, creating new PendingRequest");
  return makePendingRequest(request);
}

void BatchManager::erasePendingRequest(const std::shared_ptr<HttpRequest>& request) {
  // During a shutdown waitForPendingRequests takes the records off the map itself.
  if (isShuttingDown()) {
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] BatchManager::erasePendingRequest called after "
               "shutdown, ignoring");
    return;
  }
  // Declared outside the locked block, so that the record is destroyed after the lock is released.
  PendingRequestPtr found;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(pendingLock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!it->value) {
        logManager(LogSeverity::Warning,
                   "[FLog::TelemetryBatchManager] BatchManager::erasePendingRequest - "
                   "pendingRequest is null");
        continue;
      }
      if (!it->value->sameRequest(request)) continue;
      found = std::move(it->value);
      pending_.erase(it);
      break;
    }
    if (!found) rememberUnregisteredLocked(request);
  }
  if (found)
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] BatchManager::erasePendingRequest found and erased "
               "pending requests container");
  else
    logManager(LogSeverity::Warning,
               "[FLog::TelemetryBatchManager] BatchManager::erasePendingRequest pending request "
               "not found and potentially already erased");
}

// During a shutdown a retry timer asks this to learn whether its clone was given up. Records
// without a pointer are passed over.
bool BatchManager::hasPendingRequest(const std::shared_ptr<HttpRequest>& request) const {
  TVQ::UniqueLock<TVQ::Mutex> hold(pendingLock_);
  for (const auto& entry : pending_)
    if (entry.value && entry.value->sameRequest(request)) return true;
  return false;
}

size_t BatchManager::getPendingRequestsCount() const {
  logManager(LogSeverity::Debug,
             "[FLog::TelemetryBatchManager] [ZvtTelemetryEnablePendingRequestsContainer] get "
             "count using new pending requests container");
  TVQ::UniqueLock<TVQ::Mutex> hold(pendingLock_);
  // Retries still waiting for their timer are counted too, since retryRequest registers the clone
  // before it schedules it.
  return pending_.size();
}

// --- Completion -------------------------------------------------------------------------

void BatchManager::httpCallback(HttpError error, HttpResponse& response,
                                const std::shared_ptr<HttpRequest>& request, int32_t batchType,
                                BatchCompletionSignal signal) {
  // The record comes out of the map first. Then the producers are told, unless a retry follows,
  // the metrics are sent, and last the retry is scheduled with the same signal.
  ZVT_MANAGER_SCOPE("BatchManager::httpCallback(cb)");
  Memory::CategoryScope category(httpCallbackCategory());
  logManager(LogSeverity::Debug,
             "[FLog::TelemetryBatchManager] BatchManager::httpCallback called with err: {} ({}), "
             "status code: {}",
             static_cast<int32_t>(error), toString(error), response.status);
  // Read once, so that all the decisions below agree even if the flag changes meanwhile.
  const bool retries = isLoadedFlagOn(FFlag::ZvtTelemetryEnableHttpRetries);
  PendingRequestPtr record;
  bool retry = false;
  bool shuttingDown = true;
  {
    // Only a running manager: a completion never makes one.
    BatchManagerHandle manager = tryGet();
    shuttingDown = !manager || manager->isShuttingDown();
    if (retries && !shuttingDown) {
      record = manager->getPendingRequest(request);
      retry = shouldRetryRequest(error, response.status, record->retryAttempt, manager.get());
      // An attempt count above 0 means that this completion belongs to a retry, which took a slot
      // in retryRequest.
      if (record->retryAttempt > 0) manager->freeRetrySlot();
    } else if (manager) {
      manager->erasePendingRequest(request);
    }
  }
  // If a retry follows, the signal stays unserved and travels with it, so the producers do not
  // hear about the failure in between.
  if (!(retries && retry)) reportSendResultToUserCallbacks(error, signal);
  // Counting sends telemetry through the router; a router that is gone is
  // not made again for it.
  TelemetryRouterHandle router;
  if (!shuttingDown) router = IZorvatTelemetryImpl::tryGet();
  if (!shuttingDown && router) {
    // Read here because the record is moved away when the retry is scheduled. Without retries
    // there is no record and the attempt is 0.
    const int32_t attempt = retries && record ? record->retryAttempt : 0;
    // The label refers to a string literal, so it outlives the temporary URL it was chosen from.
    const std::string_view label = getEndpointName(request ? request->getUrl() : std::string());
    reportHttpResultCounter(error, response.status, batchType, attempt, label);
    if (request) reportHttpSendDuration(*request, batchType, label);
  } else {
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] BatchManager::httpCallback - returning early due to "
               "shutdown in progress");
  }
  if (retries && retry) {
    // The earlier handle was given back, so the manager may have gone since. The producers then
    // hear that the request failed instead of waiting for a retry that will not come.
    BatchManagerHandle manager = shuttingDown ? BatchManagerHandle() : tryGet();
    if (manager) {
      logManager(LogSeverity::Debug,
                 "[FLog::TelemetryBatchManager] BatchManager::httpCallback - retrying request");
      manager->retryRequest(std::move(record), batchType, std::move(signal));
    } else {
      serveCallbacks(signal, kTelemetryFailed);
    }
  }
}

bool BatchManager::shouldRetryRequest(HttpError error, int32_t status, int32_t attempt,
                                      const BatchManager* manager) {
  logManager(LogSeverity::Debug,
             "[FLog::TelemetryBatchManager] BatchManager::shouldRetryRequest - err: {}, status: "
             "{}, currentRetryAttempt: {}",
             static_cast<int32_t>(error), status, attempt);
  // HttpError::OK means that a response arrived, and its status decides. With any other error the
  // status is not looked at.
  const bool retryable =
      error == HttpError::OK ? isRetryableHttpStatus(status) : isRetryableHttpError(error);
  // The limits are asked last, so their log lines appear only for requests that could otherwise be
  // retried.
  return retryable && manager != nullptr && manager->canRequestBeQueued(attempt);
}

// Failures to resolve or connect are retried only when their own flags are loaded and on. The four
// below them are retried without a flag, and errors not listed are final.
bool BatchManager::isRetryableHttpError(HttpError error) {
  switch (error) {
    case HttpError::DnsResolve:
      return isLoadedFlagOn(FFlag::TelemetryRetryOnDnsResolve);
    case HttpError::ConnectFail:
      return isLoadedFlagOn(FFlag::TelemetryRetryOnConnectFail);
    case HttpError::Timedout:
    case HttpError::NetFail:
    case HttpError::SslConnectFail:
    case HttpError::TlsVerificationFail:
      return true;
    default:
      return false;
  }
}

// Of the 4xx codes only 408 and 429 count, as they can pass with time. The list of 5xx codes is
// closed too: 501, for example, is final.
bool BatchManager::isRetryableHttpStatus(int32_t status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// Only looks at the limits and takes nothing; retryRequest is what raises the count of concurrent
// retries.
bool BatchManager::canRequestBeQueued(int32_t attempt) const {
  const bool loaded = Flag::areFlagsLoaded();
  const int32_t maxAttempts =
      loaded ? DFInt::ZvtTelemetryMaxRetryAttempts.get() : kDefaultMaxRetryAttempts;
  const int32_t maxConcurrent =
      loaded ? DFInt::ZvtTelemetryMaxConcurrentRetriedRequests.get() : kDefaultMaxConcurrentRetries;
  if (concurrentRetries_.load() >= maxConcurrent) {
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] BatchManager::canRequestBeQueued - Max concurrent "
               "retries reached ({}). Not retrying request.",
               maxConcurrent);
    return false;
  }
  // `attempt` counts the retries already scheduled for the request and is 0 after the first send.
  // With a limit of 2, this test passes 0 and 1 and refuses 2.
  if (attempt >= maxAttempts) {
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] BatchManager::canRequestBeQueued - Max retry "
               "attempts reached ({}). Not retrying request.",
               maxAttempts);
    return false;
  }
  return true;
}

// Gives back the slot that retryRequest took, once the retry has completed. A count of 0 is logged
// and left as it is.
void BatchManager::freeRetrySlot() {
  const int32_t count = concurrentRetries_.load();
  if (count >= 1) {
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] BatchManager::freeRetrySlot - "
               "concurrentRetriesCount before decrement: {}",
               count);
    concurrentRetries_.fetch_sub(1);
  } else if (count == 0) {
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] BatchManager::freeRetrySlot - "
               "concurrentRetriesCount is already 0, cannot decrement");
  } else {
    logManager(LogSeverity::Info,
               "[FLog::TelemetryBatchManager] BatchManager::freeRetrySlot - "
               "concurrentRetriesCount is negative");
  }
}

void BatchManager::retryRequest(PendingRequestPtr record, int32_t batchType,
                                BatchCompletionSignal signal) {
  logManager(LogSeverity::Debug, "[FLog::TelemetryBatchManager] BatchManager::retryRequest called");
  // A retry that stops here would leave its producers waiting: they hear 2.
  if (!record) {
    logManager(LogSeverity::Warning,
               "[FLog::TelemetryBatchManager] BatchManager::retryRequest - pendingRequest is "
               "null, cannot retry");
    serveCallbacks(signal, kTelemetryFailed);
    return;
  }
  if (isShuttingDown()) {
    logManager(LogSeverity::Debug,
               "[FLog::TelemetryBatchManager] BatchManager::retryRequest - shutting down, not "
               "retrying request");
    serveCallbacks(signal, kTelemetryFailed);
    return;
  }
  std::shared_ptr<HttpRequest> original = record->request.lock();
  std::shared_ptr<HttpRequest> clone = original ? original->clone() : nullptr;
  if (!clone) {
    logManager(LogSeverity::Info,
               "[FLog::TelemetryBatchManager] BatchManager::retryRequest - httpRequest is null, "
               "cannot retry");
    serveCallbacks(signal, kTelemetryFailed);
    return;
  }
  // The clone is allowed the HTTP client's own retries exactly as the
  // request it repeats (a clone would otherwise take the default).
  clone->setRetry(original->getRetry());
  // Taken only after all the early returns above, so none of them has a slot to give back.
  concurrentRetries_.fetch_add(1);
  // Also raises the attempt count and the waiting time spent in the record, so it must be called
  // once per retry.
  const uint32_t delay = computeRetryDelayMs(*record);
  // The same record carries on with the clone, which is how the attempt count and the time spent
  // survive from one try to the next.
  record->request = clone;
  {
    // Entered directly, because addPendingRequest would make a new record and lose those counts.
    // It happens before the timer is created, so onRetryTimer can find the clone.
    TVQ::UniqueLock<TVQ::Mutex> hold(pendingLock_);
    PendingRequest* key = record.get();
    pending_.emplace(key, std::move(record));
  }
  const double seconds = delay * 0.001;
  logManager(LogSeverity::Debug,
             "[FLog::TelemetryBatchManager] BatchManager::retryRequest - Scheduling retry in {} "
             "seconds",
             seconds);
  // The timer's handle is not kept, so nobody can cancel it; onRetryTimer checks for itself
  // whether to go on. Until it fires, the lambda keeps the clone and the signal alive.
  Timer::createOneShot(
      [clone, batchType, signal](Timer&) { onRetryTimer(clone, batchType, signal); }, seconds);
}

void BatchManager::onRetryTimer(const std::shared_ptr<HttpRequest>& clone, int32_t batchType,
                                const BatchCompletionSignal& signal) {
  Memory::CategoryScope category(httpCallbackCategory());
  BatchManagerHandle manager = tryGet();
  // Gone, or given up by a shutdown that could not wait for it: the clone
  // is not posted and its producers hear 2.
  if (!manager || (manager->isShuttingDown() && !manager->hasPendingRequest(clone))) {
    serveCallbacks(signal, kTelemetryFailed);
    return;
  }
  // Given back before the request is posted: sending does not need the manager, and httpCallback
  // gets a handle of its own.
  manager.reset();
  logManager(LogSeverity::Debug,
             "[FLog::TelemetryBatchManager] BatchManager::retryRequest - Retrying request.");
  // The clone ends in httpCallback like the request it repeats, with the same signal, and its
  // outcome is judged there anew.
  clone->send([clone, batchType, signal](HttpError error, HttpResponse& response) {
    httpCallback(error, response, clone, batchType, signal);
  });
}

// The delay is base times multiplier to the power of the attempts so far, moved by a random offset
// that grows alike, then held to the cap and to the time left. With the defaults the first retry
// waits 475 to 525 ms, and attempt count 1 gives 950 to 1050 ms.
uint32_t BatchManager::computeRetryDelayMs(PendingRequest& record) {
  const uint32_t base = retryParameter(DFInt::ZvtTelemetryBaseRetryTimeMs, kDefaultBaseRetryTimeMs);
  const uint32_t multiplier = retryParameter(DFInt::ZvtTelemetryBaseMultiplier, kDefaultMultiplier);
  const uint32_t range =
      retryParameter(DFInt::ZvtTelemetryBaseRetryRandomOffsetRangeMs, kDefaultOffsetRangeMs);
  const uint32_t cap = retryParameter(DFInt::ZvtTelemetryMaxBackoffTimeMs, kDefaultMaxBackoffMs);
  const uint32_t budget = retryParameter(DFInt::ZvtTelemetryMaxElapsedTimeMs, kDefaultMaxElapsedMs);
  const uint32_t attempts = retryParameter(DFInt::ZvtTelemetryMaxRetryAttempts,
                                           static_cast<uint32_t>(kDefaultMaxRetryAttempts));
  // The limit applied below keeps the time spent within the budget, so this is reached only if the
  // budget has become smaller since. Setting the attempts to their maximum makes
  // canRequestBeQueued refuse any further retry.
  if (record.backoffSpent > budget) {
    record.retryAttempt = static_cast<int32_t>(attempts);
    return 0;
  }
  const double factor = std::pow(static_cast<double>(multiplier), record.retryAttempt);
  const uint32_t jitter = truncateToUInt32(range * factor);
  const uint32_t draw = Random::getGlobalUInt32();
  // With a jitter of 25 the draw is reduced to 0 to 50, and subtracting 25 gives -25 to 25. The
  // divisor is odd even if it wraps around, so it is never 0.
  uint32_t delay = truncateToUInt32(base * factor) + draw % (2u * jitter + 1u) - jitter;
  if (delay >= cap) delay = cap;
  // Added in 64 bits, so the sum cannot wrap around. With 28000 spent, a delay of 5000 and a
  // budget of 30000, the delay becomes 2000.
  if (static_cast<uint64_t>(record.backoffSpent) + delay > budget)
    delay = budget - record.backoffSpent;
  // Counts only the time spent waiting between tries, not the time the requests took.
  record.backoffSpent += delay;
  record.retryAttempt += 1;
  return delay;
}

void BatchManager::serveCallbacks(const BatchCompletionSignal& signal, int32_t result) {
  // A null signal is allowed and means that nobody is waiting.
  if (!signal || signal->empty()) return;
  (*signal)(result);
  // Once served the signal is emptied, so serving it again does nothing and a callback hears one
  // result. Callers rely on this when they serve a signal that a request may already have served.
  signal->disconnectAll();
}

void BatchManager::reportSendResultToUserCallbacks(HttpError error, BatchCompletionSignal& signal) {
  logManager(LogSeverity::Debug,
             "[FLog::TelemetryBatchManager] BatchManager::reportSendResultToUserCallbacks called "
             "with err: {} - {}",
             static_cast<int32_t>(error), toString(error));
  // Only the transport error decides here; the HTTP status is not passed in.
  serveCallbacks(signal, error == HttpError::OK ? kTelemetrySent : kTelemetryFailed);
}

void BatchManager::reportHttpResultCounter(HttpError error, int32_t status, int32_t batchType,
                                           int32_t attempt, std::string_view endpoint) {
  const std::string_view label = batchTypeLabel(batchType);
  // Either a status or an error code is meaningful, never both, so each case has its own counter
  // and field.
  if (error == HttpError::OK) {
    ZorvatTelemetryCounter counter(kResponseCounterConfig);
    counter.addField("status_code", static_cast<int64_t>(status));
    counter.addField("batch_type", label);
    counter.addField("retry_attempt", static_cast<uint64_t>(attempt));
    counter.addField("endpoint", endpoint);
    counter.send();
  } else {
    ZorvatTelemetryCounter counter(kErrorCounterConfig);
    counter.addField("error_code", static_cast<uint64_t>(static_cast<int32_t>(error)));
    counter.addField("batch_type", label);
    counter.addField("retry_attempt", static_cast<uint64_t>(attempt));
    counter.addField("endpoint", endpoint);
    counter.send();
  }
}

void BatchManager::reportHttpSendDuration(const HttpRequest& request, int32_t batchType,
                                          std::string_view endpoint) {
  ZorvatTelemetryStat stat(kSendDurationConfig);
  stat.addField("batch_type", batchTypeLabel(batchType));
  stat.addField("endpoint", endpoint);
  // Needs both times to be set, so it may be called only for a completed request, as httpCallback
  // does.
  stat.setValue(request.endTime - request.startTime);
  stat.send();
}

// Reduces URLs to a small fixed set of labels for the metrics. Whatever does not match, including
// the empty text used when there is no request, falls under the last one.
std::string_view BatchManager::getEndpointName(std::string_view url) {
  if (url.find("/events/optimized") != std::string_view::npos) return "events_optimized";
  if (url.find("/events/single") != std::string_view::npos) return "events_single";
  return "escv2";
}

// --- Utilities ---------------------------------------------------------------------------

std::vector<std::string> splitAndTrim(std::string_view text, char delimiter) {
  // Empty parts between delimiters are kept, but a delimiter at the end adds none: "a, b,,c" gives
  // "a", "b", "" and "c", while "a," gives just "a". An empty text gives no parts.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(std::string_view(ZVT::trim(text.substr(start, end - start), " ")));
    start = end + 1;
  }
  return parts;
}

// Reads a line of the form measurement,tags fields. From "cpu,host=a,zone=b load=3" with the
// prefix "x." it makes a point named "x.cpu" with the tags host and zone and the field load.
V2Point convertInfluxLineToV2Point(std::string_view line, std::string_view prefix) {
  const size_t comma = line.find(',');
  const std::string_view measurement = line.substr(0, comma);
  std::string_view tagText;
  std::string_view fieldText;
  if (comma != std::string_view::npos) {
    const size_t blank = line.find(' ', comma + 1);
    tagText = line.substr(
        comma + 1, blank == std::string_view::npos ? std::string_view::npos : blank - comma - 1);
    if (blank != std::string_view::npos) fieldText = line.substr(blank + 1);
  }
  auto addParts = [](Attributes& attributes, std::string_view text) {
    for (const std::string& part : splitAndTrim(text, ',')) {
      const size_t equals = part.find('=');
      // A part without an equals sign is skipped. The split is at the first one, so "a=b=c" gives
      // the key "a" and the value "b=c". Values are stored as text, numbers included.
      if (equals == std::string::npos) continue;
      attributes.setString(part.data(), equals, std::string_view(part).substr(equals + 1));
    }
  };
  Attributes fields;
  Attributes tags;
  addParts(tags, tagText);
  addParts(fields, fieldText);
  static constexpr std::string_view kSource = "RESERVED_DATA_SOURCE";
  fields.setString(kSource.data(), kSource.size(), "v2_adapter");
  std::string name(prefix);
  name.append(measurement);
  return V2Point(std::move(name), std::move(fields), std::move(tags));
}

void addDefaultV2Attributes(Attributes& attributes, std::string_view keyPrefix) {
  // Read once, at the first call, and kept for the life of the process; a later change of the
  // channel is not seen here.
  static const std::string channel = GlobalState::getChannel();
  auto add = [&](std::string_view key, std::string_view value) {
    // The prefix goes directly before each key with nothing in between, so "x_" gives "x_osname".
    std::string full(keyPrefix);
    full.append(key);
    attributes.setString(full.data(), full.size(), value);
  };
  add("application", "Vantry");
  add("osname", cachedOsName());
  add("app_version", Analytics::getAppVersion());
  add("channel", channel);
}

std::string joinWithCommas(const std::vector<std::string>& strings) {
  Memory::CategoryScope category(telemetryCategory());
  // Commas inside the strings are dropped, so those in the result are separators only: "a,b" and
  // "c" give "ab,c". An empty string keeps its place, so "a", "" and "c" give "a,,c".
  std::string joined;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) joined.push_back(',');
    for (char c : strings[i])
      if (c != ',') joined.push_back(c);
  }
  return joined;
}

}  // namespace ZVT::Telemetry
