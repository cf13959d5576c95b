// The process-wide service between the telemetry router and the HTTP client.
// It keeps one batch per kind of telemetry (the telemetry batch, the
// ephemeral counter and stat batches, one legacy event-ingest batch per
// target), decides when the telemetry batch is cut, has each batch encoded
// and posted by its sender, keeps the registry of requests in flight and
// drives two one-shot timers (flush and signal). Completion handling, result
// telemetry and jittered retries live here too.
//
// Lifetime: the router holds a handle for its whole life; the manager is
// destroyed at the last release. Timer and completion callbacks only ever
// take an existing manager (tryGet): they never create one. With none alive
// a completion is handled as during shutdown (producers served, nothing
// counted or retried), the flush and signal timers do nothing, and a
// scheduled retry gives its callbacks 2 instead of posting. Destruction
// cancels both timers and gives every callback still waiting in a batch 2.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/unique_function.h"
#include "base/tasks/timers.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "telemetry/telemetry_batch.h"

ZVT_DECLARE_FLOG(TelemetryBatchManager)
ZVT_DECLARE_DFINT(ZorvatTelemetryBatchedReporterTimerIntervalMs)
ZVT_DECLARE_DFINT(TelemetryBatchSignalTimerIntervalMs)
ZVT_DECLARE_DFINT(TelemetryBatchRequestByteSizeThreshold)
ZVT_DECLARE_DFINT(TelemetryBatchEventByteSizeThreshold)
ZVT_DECLARE_DFFLAG(TelemetryAdditionalProfilerScopes)
ZVT_DECLARE_FFLAG(ZvtTelemetryEnableHttpRetries)
ZVT_DECLARE_DFINT(ZvtTelemetryMaxRetryAttempts)
ZVT_DECLARE_DFINT(ZvtTelemetryMaxConcurrentRetriedRequests)
ZVT_DECLARE_DFINT(ZvtTelemetryBaseRetryTimeMs)
ZVT_DECLARE_DFINT(ZvtTelemetryBaseMultiplier)
ZVT_DECLARE_DFINT(ZvtTelemetryBaseRetryRandomOffsetRangeMs)
ZVT_DECLARE_DFINT(ZvtTelemetryMaxBackoffTimeMs)
ZVT_DECLARE_DFINT(ZvtTelemetryMaxElapsedTimeMs)
ZVT_DECLARE_FFLAG(TelemetryRetryOnDnsResolve)
ZVT_DECLARE_FFLAG(TelemetryRetryOnConnectFail)
ZVT_DECLARE_FFLAG(BatchedReporterSetTimeout)
ZVT_DECLARE_DFINT(BatchedReporterTimeoutValue)
ZVT_DECLARE_DFINT(ZorvatTelemetryHttpMetricsThrottleHundredthsPercent)

namespace ZVT::Telemetry {

// Send types as the manager reads them: 0 batched; 1 immediate; 2 immediate,
// and the caller of an ephemeral or legacy event-ingest report waits for the
// request (at most BatchedReporterTimeoutValue ms, or the caller's deadline).
enum SendType : int32_t { kSendBatched = 0, kSendImmediate = 1, kSendImmediateWait = 2 };

// Batch types of a request, carried to its completion.
enum BatchType : int32_t { kTelemetryBatchType = 0, kEventIngestBatchType = 1 };
// "batch", "eventingest_batch", else "unknown_batch".
std::string_view batchTypeLabel(int32_t batchType);

enum class BatchCutReason : int32_t {
  BatchSize = 0,
  TimeSinceLastCut = 1,
  SendTypeImmediate = 2,
  ShuttingDown = 3,
  UpdatedRolloutFlags = 4,
};

struct BatchCutRequest {
  BatchCutReason reason = BatchCutReason::BatchSize;
  int64_t timeUnixMs = 0;
};

// Given the request a sender built: the manager's own completion step.
using RequestCompletion = TVQ::function<void(const std::shared_ptr<HttpRequest>&)>;

// The HTTP client's request kind of every telemetry request.
inline constexpr uint32_t kTelemetryRequestKind = 23;

// A request a batch sender built but did not post, with the completion it is
// to be posted with. The manager registers the request as pending first and
// only then posts it, so that its completion always finds its record.
struct PreparedRequest {
  std::shared_ptr<HttpRequest> request;
  HttpCompletionCallback completion;
};

// A batch that can encode itself into a request.
class IBatchSender {
 public:
  virtual ~IBatchSender() = default;
  // Moves the batch's contents into a request (not posted); a null request
  // when there was nothing to send. The ephemeral senders' completion calls
  // `completion` with the request; the legacy event-ingest sender's calls
  // BatchManager::httpCallback, which removes the request's record itself.
  virtual PreparedRequest buildRequest(RequestCompletion completion) = 0;
  // Answers 0 in every batch kind.
  virtual int32_t unusedQuery() const { return 0; }
};

struct EphemeralStatBatchEvent {
  std::string name;
  double value = 0;
};

struct EventIngestBatchEvent {
  std::string body;    // the legacy serialised event
  std::string target;  // the key of its batch
};

// The element kinds' senders: `build` turns the elements taken out of a
// batch into a prepared request (null request when nothing is to be sent).
// The ephemeral stat sender lives in ephemeral_telemetry.cc, the legacy
// event-ingest sender (over makeLegacyEventBatchRequest) in batch_manager.cc.
template <class T>
struct GenericBatchSender {
  static PreparedRequest build(const std::string& name, std::vector<T> elements,
                               RequestCompletion completion, BatchCompletionSignal signal);
};

template <>
PreparedRequest GenericBatchSender<EphemeralStatBatchEvent>::build(
    const std::string& name, std::vector<EphemeralStatBatchEvent> elements,
    RequestCompletion completion, BatchCompletionSignal signal);
template <>
PreparedRequest GenericBatchSender<EventIngestBatchEvent>::build(
    const std::string& name, std::vector<EventIngestBatchEvent> elements,
    RequestCompletion completion, BatchCompletionSignal signal);

template <class T>
class GenericBatch final : public IBatchSender,
                           public std::enable_shared_from_this<GenericBatch<T>> {
 public:
  GenericBatch() = default;
  // Appends under the batch's lock and connects `callback` when not empty.
  void append(T element, TelemetryCompletion callback);
  void setName(std::string name);
  std::string name() const;
  size_t size() const;
  // Moves the elements and the completion signal out under the lock and
  // builds outside it. A sender that makes no request from them (telemetry
  // disabled, a refused target) leaves the signal unserved: its callbacks
  // then receive 2 here.
  PreparedRequest buildRequest(RequestCompletion completion) override;
  // Takes the completion signal out (for callbacks left at destruction).
  BatchCompletionSignal takeSignal();

 private:
  std::string name_;
  std::vector<T> elements_;
  mutable TVQ::Mutex lock_{"BatchSendGuard"};
  BatchCompletionSignal signal_;
};

// One request in flight. Two records (or a record and a request) are the
// same request when their pointers share one owner.
struct PendingRequest {
  std::weak_ptr<HttpRequest> request;
  int32_t retryAttempt = 0;
  uint32_t backoffSpent = 0;
  bool sameRequest(const std::shared_ptr<HttpRequest>& other) const;
};
// Allocated on and freed through the default arena.
struct PendingRequestDeleter {
  void operator()(PendingRequest* record) const;
};
using PendingRequestPtr = std::unique_ptr<PendingRequest, PendingRequestDeleter>;
PendingRequestPtr makePendingRequest(const std::shared_ptr<HttpRequest>& request);

class EphemeralCounterBatch;

class BatchManager : public Subsystem<BatchManager, true> {
 public:
  BatchManager();
  ~BatchManager();
  BatchManager(const BatchManager&) = delete;
  BatchManager& operator=(const BatchManager&) = delete;

  // Reports (any producer thread). Nothing happens while telemetry is
  // disabled or the manager shuts down; exceptions are logged, never thrown.
  void reportEphemeralCounter(std::string_view name, int32_t increment, int32_t sendType);
  void reportEphemeralStat(EphemeralStatBatchEvent event, int32_t sendType);
  void reportToEventIngest(EventIngestBatchEvent event, int32_t sendType,
                           TelemetryCompletion callback);
  void reportToEventIngest(const eventstream::eventingest::EventsParquet& record, int32_t sendType,
                           TelemetryCompletion callback);
  void reportToBatch(std::shared_ptr<V2EventBase> event, int32_t sendType,
                     TelemetryCompletion callback);
  void reportToBatch(V2Point point, int32_t sendType, TelemetryCompletion callback);

  void tryCutAndSendBatch(BatchCutRequest request);
  void sendBatch(IBatchSender& batch, bool wait);
  void sendAllBatches(bool wait);
  void flushAllBatches();
  void waitForPendingRequests();
  void shutdown();
  // Takes reports again after a shutdown, as a manager made now would: for
  // the router that gets this manager because a completion on another
  // thread still held it when the previous router ended, and for a send to
  // a router that outlived the module's end. Nothing when the manager is
  // not shut down.
  void reopen();
  void startTimers();
  void restartFlushTimer();
  void restartSignalTimer();

  // The registry of requests in flight ("PRBatchMGuard").
  void addPendingRequest(const std::shared_ptr<HttpRequest>& request);
  PendingRequestPtr getPendingRequest(const std::shared_ptr<HttpRequest>& request);
  void erasePendingRequest(const std::shared_ptr<HttpRequest>& request);
  size_t getPendingRequestsCount() const;
  bool isShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

  // Completion of a telemetry-batch or legacy event-ingest request; runs on
  // the HTTP client's thread. Static: it takes the manager itself (tryGet).
  static void httpCallback(HttpError error, HttpResponse& response,
                           const std::shared_ptr<HttpRequest>& request, int32_t batchType,
                           BatchCompletionSignal signal);

  // Retry machinery.
  static bool shouldRetryRequest(HttpError error, int32_t status, int32_t attempt,
                                 const BatchManager* manager);
  static bool isRetryableHttpError(HttpError error);
  static bool isRetryableHttpStatus(int32_t status);
  bool canRequestBeQueued(int32_t attempt) const;
  void freeRetrySlot();
  void retryRequest(PendingRequestPtr record, int32_t batchType, BatchCompletionSignal signal);
  static uint32_t computeRetryDelayMs(PendingRequest& record);
  static void reportSendResultToUserCallbacks(HttpError error, BatchCompletionSignal& signal);
  static void reportHttpResultCounter(HttpError error, int32_t status, int32_t batchType,
                                      int32_t attempt, std::string_view endpoint);
  static void reportHttpSendDuration(const HttpRequest& request, int32_t batchType,
                                     std::string_view endpoint);
  static std::string_view getEndpointName(std::string_view url);
  int32_t concurrentRetries() const { return concurrentRetries_.load(); }

  // For tests: the live telemetry batch's counts.
  uint64_t telemetryBatchRequestBytes() const { return telemetryBatch_->requestByteSize(); }
  // Whether the request has a record in the registry (a lookup only).
  bool hasPendingRequest(const std::shared_ptr<HttpRequest>& request) const;

  // Calls every callback connected to the signal with `result` and
  // disconnects them (nothing for a null or empty signal).
  static void serveCallbacks(const BatchCompletionSignal& signal, int32_t result);

 private:
  static void onFlushTimer();
  static void onSignalTimer();
  static void onRetryTimer(const std::shared_ptr<HttpRequest>& clone, int32_t batchType,
                           const BatchCompletionSignal& signal);
  // Posts one prepared request after registering it; waits with `wait`.
  void registerAndPost(PreparedRequest prepared, bool wait);
  // Remembers a completion that found no record (the request may be
  // registered right after it was posted, by a sender that posts itself).
  void rememberUnregisteredLocked(const std::shared_ptr<HttpRequest>& request);

  TVQ::HashMap<PendingRequest*, PendingRequestPtr> pending_;
  mutable TVQ::Mutex pendingLock_{"PRBatchMGuard"};
  std::atomic<int32_t> concurrentRetries_{0};
  std::unique_ptr<TelemetryBatch> telemetryBatch_;
  std::shared_ptr<EphemeralCounterBatch> ephemeralCounters_;
  std::shared_ptr<GenericBatch<EphemeralStatBatchEvent>> ephemeralStats_;
  TVQ::HashMap<std::string, std::shared_ptr<GenericBatch<EventIngestBatchEvent>>> eventIngest_;
  mutable TVQ::Mutex eventIngestLock_{"BatchEventIngestMapGuard"};
  Timer flushTimer_;
  TVQ::Mutex flushTimerLock_{"FTBatchMGuard"};
  Timer signalTimer_;
  TVQ::Mutex signalTimerLock_{"SignalTimerGuard"};
  std::atomic<bool> timersStarted_{false};
  std::atomic<bool> shuttingDown_{false};
  // Requests whose completion came before their registration (under
  // pendingLock_); addPendingRequest then registers nothing for them.
  std::vector<std::weak_ptr<HttpRequest>> completedUnregistered_;
};

using BatchManagerHandle = SubsystemHandle<BatchManager>;

// Sets a deadline (steady-clock milliseconds, as ZVT::Time's monotonic
// clock) that bounds every wait of the calling thread in the manager (the
// shutdown wait and a waiting sendBatch); 0 clears it.
void setTelemetryWaitDeadline(double deadlineMs);
double getTelemetryWaitDeadline();

// Cuts every blocking telemetry wait of the process at `deadlineMs` (the
// clock of setTelemetryWaitDeadline), whatever each thread's own deadline,
// the waits already in progress included; 0 lifts the cut. For a process
// that is ending: what it still sends goes out, and nothing waits for it
// past the cut.
void setTelemetryWaitCut(double deadlineMs);
// The calling thread's deadline, cut at the process's; 0 when neither is
// set.
double effectiveTelemetryWaitDeadline();
// Milliseconds left before the process's cut: 0 once it has passed,
// INT32_MAX without one.
int32_t telemetryWaitCutLeftMs();
// How long a wait in progress parks at most before it looks at the cut
// again.
inline constexpr int32_t kTelemetryWaitCutCheckMs = 50;
// Waits for `request` for at most `waitMs`, cut at the process's cut: true
// when it completed.
bool waitForTelemetryRequest(HttpRequest& request, int32_t waitMs);

// Utilities beside the manager.
// measurement,tag=value,... field=value,... into a point named prefix +
// measurement; parts without '=' are skipped.
V2Point convertInfluxLineToV2Point(std::string_view line, std::string_view prefix);
// Parts up to each delimiter (no empty last part after a trailing one),
// blanks (0x20 only) trimmed at both ends.
std::vector<std::string> splitAndTrim(std::string_view text, char delimiter);
// prefix + "application", "osname", "app_version", "channel".
void addDefaultV2Attributes(Attributes& attributes, std::string_view keyPrefix);
// Every ',' removed from each string, then joined with ','.
std::string joinWithCommas(const std::vector<std::string>& strings);

}  // namespace ZVT::Telemetry
