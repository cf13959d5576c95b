/*
 * Takes requests from callers and carries each one from send to a single completion, whether it
 * ends by an abort, a local answer or a retry. A request is claimed, registered in allRequests_
 * under the client mutex, queued by host and kind, and then left to the network thread, which is
 * woken for it. The state changes go through setState, which keeps the queues and counters in
 * step. Callbacks and loggers run with the mutex released, so code after such a call must expect
 * the registry to have changed. Shutdown runs in a fixed order: abort held requests, wait for the
 * rest, stop the threads, then drop what they used.
 */
#include "net/http/client/http_client.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "base/data/file_system.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/directories.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "analytics/download_bandwidth_tracker.h"
#include "base/tasks/thread_pool.h"
#include "net/cache/asset_refetch_list.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_redirect_cache.h"
#include "net/cache/ws_client.h"
#include "net/http/request/context_headers.h"
#include "net/http/client/http_client_entry.h"
#include "net/http/transport/http_client_handler.h"
#include "net/http/stats/http_network_probe.h"
#include "net/http/request/http_retry_manager.h"
#include "net/http/request/url_trust.h"

// The boolean flags of this group are tested below together with Flag::areFlagsLoaded(), so until
// the flags are loaded they count as off.
ZVT_FINT(HttpCurlMaxCachedHandlesPerHost, 16)
ZVT_FINT(HttpClientDestroyMs, 1000)
ZVT_FINT(HttpClientHandlerFixed, 4)
ZVT_DFINT(HttpServiceMaxWebStreamClients, 4)
ZVT_DFINT(HttpClientMaxInternalIndefiniteRequests, 0)
ZVT_DFINT(HttpServiceMaxInternalWebStreamClients, 4)
ZVT_DFINT(HttpDownloadEpisodeInMs, 3000)
ZVT_DFSTRING(HttpDownloadBandwidthCacheFileName, "httpBandwidthRecords")
ZVT_DFFLAG(EarlyOutOnHttpRequestSendDuringShutdown, false)
ZVT_DFFLAG(HttpClientDontSendDisableSignal, false)
ZVT_DFFLAG(DontReportAccumulatedStatsInHttpClientDestroy, false)
ZVT_FFLAG(NetworkGovernor, false)
ZVT_FFLAG(UseConnectivityV2HttpRecoveryBridge, false)
ZVT_FFLAG(FlushHttpConnectionsOnNetworkChangeWithoutValidation, false)
ZVT_DFLOG(HttpTraceNew, 0, 3)
ZVT_DFLOG(NetworkAudit, 0, 3)

namespace ZVT {

namespace {

// The methods a request may use, compared in full and case-sensitively.
constexpr const char* kKnownMethods[] = {"GET",      "POST",    "HEAD",  "CONNECT", "PUT",
                                         "DELETE",   "OPTIONS", "TRACE", "COPY",    "LOCK",
                                         "PROPFIND", "UNLOCK",  "PATCH", "PURGE"};

// The comparison is exact, so "GET" passes while "get" does not. sendImpl still registers a
// request with an unknown method and then aborts it, so that its callback is answered in the
// ordinary way.
bool isKnownMethod(const std::string& method) {
  for (const char* known : kKnownMethods)
    if (method == known) return true;
  return false;
}

// The pool thread running one of this process's client tasks.
thread_local bool t_onHandlerThread = false;

// Takes the request for a send. A request already in the client (queued,
// held, running, waiting for its retry, or completing) is not touched: its
// earlier send goes on, and this one is answered at once, once, with a
// response of its own that does not become the request's.
bool claimForSend(const std::shared_ptr<HttpRequest>& request, HttpCompletionCallback& callback) {
  // The exchange tests and takes the claim in one step, so of two threads sending the same request
  // only one sees false. The claim is given back when setState reaches Complete, or in the early
  // exit of sendImpl.
  if (!request->inClient.exchange(true, std::memory_order_acq_rel)) return true;
  FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                  "[DFLog::HttpTraceError] HttpRequest(%p) sent again before it completed "
                  "(state=%u): refused, url:\"%s\"",
                  static_cast<void*>(request.get()), request->getState(),
                  request->getLogUrl().c_str());
  // The callback runs on the sender's own thread before the send returns. It gets a fresh response
  // because the earlier send may still be writing the one it registered.
  if (callback) {
    const auto response = std::make_shared<HttpResponse>(request.get());
    response->error = HttpError::TooManyOutstandingRequests;
    response->appendError("the request was sent again before its earlier send completed");
    response->finish(std::string_view());
    callback(response->error, *response);
  }
  return false;
}

// The running client for a new WebSocket: the socket's reference counts
// as one of the service's until the socket lets go of it.
std::shared_ptr<WsClientHost> acquireRunningClient() {
  SubsystemHandle<HttpClient> handle = HttpClient::get();
  // The raw pointer is read before the handle is moved into the deleter below, since a moved-from
  // handle can no longer be relied on to give it.
  HttpClient* const client = handle.get();
  if (client == nullptr) return nullptr;
  // The deleter frees nothing: it exists to own the handle, so the service's reference is dropped
  // when the last copy of this pointer goes.
  return std::shared_ptr<WsClientHost>(client, [handle = std::move(handle)](WsClientHost*) {});
}

// The comma expression registers the provider while the program's statics are initialized and
// yields true. Nobody reads the variable, hence the maybe_unused mark.
[[maybe_unused]] const bool runningClientProvided =
    (WsClientHost::setProvider(&acquireRunningClient), true);

}  // namespace

// --- Session data ------------------------------------------------------------------

std::string HttpSessionDataProvider::get() const {
  // Returns a copy made under the guard, so a caller keeps a consistent text even when set
  // replaces it right afterwards.
  TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
  return text_;
}

void HttpSessionDataProvider::set(std::string text) {
  TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
  text_ = std::move(text);
}

// --- Construction and destroy ------------------------------------------------------

struct HttpClient::BandwidthReports {
  // Shared by the client and the callbacks of the bandwidth tracker. The callbacks hold this block
  // and not the client, so one that fires late still finds a living mutex and sees the null
  // pointer that destroy left.
  TVQ::Mutex mutex{"BandwidthReportsGuard"};
  HttpClientStats* statistics = nullptr;  // null once the client shuts down
};

// Builds the collaborators but starts neither the network thread nor the handler pool: the first
// comes with a queued or held send, the second with the first posted task. Without a transport
// factory transport_ is left as it was, and its users here test it for null.
HttpClient::HttpClient(ZvtStorage::StorageInterface* cacheStore)
    : Subsystem<HttpClient, false>("HttpClient"),
      cacheResult_(std::make_unique<HttpCache::CacheResult>(*this)),
      refetchList_(std::make_unique<HttpCache::AssetRefetchList>(
          [this](bool pending) { statistics_.countRefetchLookup(pending); })),
      cacheStore_(cacheStore),
      statistics_([this] { return getRequestObserver(); }),
      probeSink_(std::make_shared<HttpProbeRecordSink>(&statistics_)),
      sessionData_(std::make_shared<HttpSessionDataProvider>()) {
  // The factory gets the client while it is still being built: the socket client, retry manager,
  // cache writer and cookie jar are set only below, so a transport must not reach for them in its
  // constructor.
  if (const HttpTransportFactory factory = getHttpTransportFactory()) transport_ = factory(*this);
  wsClient_ = std::make_unique<WsClient>(this);
  retryManager_ = std::make_unique<HttpRetryManager>(
      [this](const std::shared_ptr<HttpRequest>& request) { resend(request); });
  cacheWriter_ = std::make_shared<HttpCache::HttpCacheAsyncWriter>(this);
  cookieJar_ = CookieJar::get();
  bandwidthReports_ = std::make_shared<BandwidthReports>();
  bandwidthReports_->statistics = &statistics_;
}

HttpClient::~HttpClient() {
  // Returns at once when destroy was already called explicitly, so both ways of ending the client
  // lead to the same releases below.
  destroy();
  // Late pool tasks may still touch the retry manager; they are gone with
  // the handler, which destroy dropped.
  retryManager_.reset();
  // The published pointer is cleared before the pool goes, so that a later reader of it finds null
  // and not a destroyed pool.
  threadPoolPointer_.store(nullptr);
  threadPool_.reset();
}

void HttpClient::beginShutdown() {
  // The exchange lets one caller through, so the signal fires at most once. The shutdown mark is
  // set even when the flag below suppresses the signal.
  if (shuttingDown_.exchange(true)) return;
  if (Flag::areFlagsLoaded() && DFFlag::HttpClientDontSendDisableSignal) return;
  shutdownSignal_();
}

// Ends the client in phases: report and signal, abort what is held, give the rest a limited time,
// abort what is left, stop the network thread, clear the registry, and join the remaining threads.
// Only the first call does the work; a second one returns without waiting for the first to finish.
void HttpClient::destroy() {
  const double t0 = Time::now();
  if (destroyBegun_.exchange(true)) return;
  FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                  "[DFLog::HttpTraceLight] HttpClient destroy begin");
  // Decided once, so that the flush here and the final report at the end follow the same answer
  // even if the flag changes in between.
  const bool reportAtDestroy =
      !(Flag::areFlagsLoaded() && DFFlag::DontReportAccumulatedStatsInHttpClientDestroy);
  if (reportAtDestroy) flushReports();
  beginShutdown();

  std::vector<std::shared_ptr<HttpRequest>> toAbort;
  std::map<TimerKey, TVQ::function<void()>> droppedTimers;
  {
    Lock lock(mutex_);
    // The timers are swapped out and destroyed after the lock is released, because destroying a
    // closure also destroys what it captured, and that code must not run under the client mutex.
    droppedTimers.swap(timers_);
    cacheCleanup_.token.reset();
    // The requests are copied out first: abort takes the mutex itself and erases from
    // heldRequests_, which would break a loop over that map. Held requests get no grace time, as
    // they have not been queued.
    for (const auto& [address, entry] : heldRequests_) toAbort.push_back(entry->request);
  }
  droppedTimers.clear();
  for (const auto& request : toAbort) abort(request);
  toAbort.clear();

  // The others get FIntHttpClientDestroyMs to finish; the deadline is on
  // the monotonic clock so that a clock change cannot stretch it.
  const int32_t limitMs = FInt::HttpClientDestroyMs.get();
  // The limit is in milliseconds and the clock in microseconds: 1000 ms gives a deadline 1000000
  // us from now. Zero expires at once, and a negative limit waits until every request is done.
  const uint64_t deadline =
      limitMs < 0 ? TVQ::getInfiniteDeadline()
                  : TVQ::getMonotonicTimeMicros() + static_cast<uint64_t>(limitMs) * 1000;
  bool waited = true;
  {
    Lock lock(mutex_);
    // Abort and local completion take the entry out of allRequests_ and signal requestDone_ at
    // their end, so the condition is tested again after each of them.
    waited = requestDone_.waitUntilLocked(lock, deadline, [this] { return allRequests_.empty(); });
  }
  if (!waited) {
    {
      Lock lock(mutex_);
      // Taken as a snapshot under the lock for the same reason as above: every abort erases from
      // the map being read here.
      for (const auto& [address, entry] : allRequests_) toAbort.push_back(entry->request);
    }
    for (const auto& request : toAbort) abort(request);
    toAbort.clear();
    retryManager_->clear();
  }

  std::shared_ptr<DownloadBandwidthTracker> tracker;
  {
    Lock lock(mutex_);
    // Only the pointer is copied under the mutex. The tracker is stopped outside it, so that a
    // callback it may be running is never waited for with the client locked.
    tracker = bandwidthTracker_;
  }
  if (tracker) tracker->stopTimer();
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(bandwidthReports_->mutex);
    // Taking the block's mutex waits for a callback that is recording right now; any later one
    // finds null and reports nothing.
    bandwidthReports_->statistics = nullptr;
  }
  stopWorker();
  // No pass runs any more: the sockets let go of their connections while
  // the transport is still there.
  wsClient_->closeAll();
  cacheResult_->redirectCache().clear(false);
  requestCompleted_.disconnectAll();
  setTracer(nullptr);

  // Both are moved out under the mutex and released after it. Joining the pool with the mutex held
  // would hang on a task that is itself waiting for the mutex.
  std::shared_ptr<HttpClientHandler> handler;
  std::shared_ptr<HttpCache::HttpCacheAsyncWriter> writer;
  {
    Lock lock(mutex_);
    allRequests_.clear();
    heldRequests_.clear();
    abortedRequests_.clear();
    queuedRequestsCacheChecks_.clear();
    queuedRequests_.clear();
    queuedIndefiniteRequests_.clear();
    completedRequests_.clear();
    pausedRequests_.clear();
    hosts_.clear();
    std::fill(std::begin(runningByKind_), std::end(runningByKind_), 0);
    completions_.clear();
    delayedCompletions_.clear();
    timers_.clear();
    writer = std::move(cacheWriter_);
    // Set together with the emptied registry, so whoever holds the mutex sees both or neither.
    // From here on getTransport gives null.
    destroyed_.store(true);
    handler = std::move(handler_);
  }
  // A pass sees the shutdown before its next file.
  joinCacheCleanupThread();
  // Joins the pool's workers; queued tasks are dropped unrun, which loses
  // nothing: every request was completed above. Cache writes still queued
  // go with the writer: the cache only loses answers it may fetch again.
  handler.reset();
  // Released after the handler, when no pool task is running any more.
  writer.reset();
  // Records the probe hook still holds are dropped: the last window goes now.
  probeSink_->detach();
  // The forced report of destroy, once every request is complete: the
  // window then holds the requests destroy aborted and the connections it
  // found open.
  if (reportAtDestroy) statistics_.reportNow();
  FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                  "[DFLog::HttpTraceLight] HttpClient destroy end (time:%.2fms)",
                  (Time::now() - t0) * 1000.0);
}

// Having no running client counts as shut down, so callers need no separate test for a missing
// service. isDestroyedStatic follows the same rule, while isWorkerStarted answers false in that
// case.
bool HttpClient::isShutdown() {
  const SubsystemHandle<HttpClient> client = tryGet();
  return !client || client->isShuttingDown();
}

bool HttpClient::isDestroyedStatic() {
  const SubsystemHandle<HttpClient> client = tryGet();
  return !client || client->isDestroyed();
}

bool HttpClient::isWorkerStarted() {
  const SubsystemHandle<HttpClient> client = tryGet();
  return client && client->workerStarted_.load();
}

// Counts held requests too, since sendImpl registers them here as well. A request being completed
// has already left the map and is not counted.
size_t HttpClient::getActiveRequestCount() {
  Lock lock(mutex_);
  return allRequests_.size();
}

bool HttpClient::isWorkerThread() const {
  return workerId_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// The mark belongs to the thread and not to one client: it is true inside a task posted through
// postTask, whichever client posted it.
bool HttpClient::isHandlerThread() { return t_onHandlerThread; }

// --- Registry, queues and counters (client mutex held) ---------------------------------

HttpClient::Entry* HttpClient::findEntry(HttpRequest* request) {
  // The pointer is good only while the mutex is held, or while the caller owns a copy of the
  // shared entry. Null means the request was never sent or has already left for its completion.
  const auto found = allRequests_.find(request);
  return found != allRequests_.end() ? found->second.get() : nullptr;
}

// The cache check comes first, so even an indefinite request waits in that queue until its check
// is done. Only after that do host and kind choose the queue. The answer depends on cacheCheck as
// it is now, which is why an entry remembers the queue it was really put in.
HttpClient::Queue& HttpClient::queueFor(Entry& entry) {
  if (entry.request->cacheCheck) return queuedRequestsCacheChecks_;
  if (entry.isIndefinite()) return queuedIndefiniteRequests_;
  return queuedRequests_[{entry.countedHost, entry.request->getKind()}];
}

// Indefinite requests share one set of counters instead of one per host. Callers rely on
// countedHost staying the same between a raise and the matching lowering.
HttpClient::HostCounters& HttpClient::hostCountersFor(Entry& entry) {
  if (entry.isIndefinite()) return indefiniteCounters_;
  return hosts_[entry.countedHost];
}

void HttpClient::trackHost(Entry& entry) {
  if (entry.isIndefinite() || entry.hostTracked) return;
  entry.hostTracked = true;
  // The host is classified only when its record is new; later requests to the same host reuse the
  // stored result. hostTracked saves the lookup for an entry already seen, and resend clears it
  // because the host may differ.
  const auto [position, added] = hosts_.try_emplace(entry.countedHost);
  if (added)
    position->second.contentDelivery = Http::isFtsHost(StringSlice(entry.countedHost)) ||
                                       Http::isContentDeliveryHost(StringSlice(entry.countedHost));
}

void HttpClient::removeFromQueue(Entry& entry) {
  // A null queue means the entry is in none, and its position must not be used then. Clearing the
  // pointer after the erase makes a second call harmless.
  if (entry.queue == nullptr) return;
  entry.queue->erase(entry.position);
  entry.queue = nullptr;
}

// Undoes exactly what setState raised for TransferRunning. With two transfers on a host, the first
// to end leaves running at 1 and hostsWithRunning_ alone; the second brings it to 0 and lowers
// hostsWithRunning_ by one.
void HttpClient::leaveRunning(Entry& entry) {
  HostCounters& counters = hostCountersFor(entry);
  --counters.running;
  if (!entry.isIndefinite()) {
    if (counters.running == 0) --hostsWithRunning_;
    --runningTracked_;
  }
  const uint32_t kind = entry.request->getKind();
  // Kinds beyond the array are skipped here and in setState alike, so the two stay balanced.
  if (kind < std::size(runningByKind_)) --runningByKind_[kind];
}

// Moves an entry between states and keeps the queues and totals in step, with the client mutex
// held. The old state tells what has to be given back, so a state written past this function would
// leave the counters wrong. Setting the state it already has changes nothing.
void HttpClient::setState(Entry& entry, uint32_t state) {
  HttpRequest& request = *entry.request;
  const uint32_t old = request.getState();
  if (state == old) return;
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] HttpRequest(#%u %p) oldState=%u, newState=%u", request.id,
                    static_cast<void*>(&request), old, state);

  const auto leaveQueued = [&] {
    removeFromQueue(entry);
    request.cacheCheck = false;
    --queuedTotal_;
    --hostCountersFor(entry).queued;
    // Uses the key stored when the entry was queued and not the request's present priority, which
    // may have changed since. Otherwise this count could be lowered without having been raised.
    if (entry.key.priority == 0.0f) --zeroPriorityQueued_;
  };

  switch (state) {
    case HttpRequestState::Queued: {
      if (old == HttpRequestState::New && entry.held) {
        heldRequests_.erase(&request);
        entry.held = false;
      }
      // The key is fixed for as long as the entry stays in the queue, and the id keeps requests of
      // equal priority apart.
      entry.key = QueueKey{request.getPriority(), request.id};
      Queue& queue = queueFor(entry);
      entry.position = queue.emplace(entry.key, &request).first;
      entry.queue = &queue;
      HostCounters& counters = hostCountersFor(entry);
      // A negative value means not recorded yet, so a retry keeps the position of the first
      // queueing. It is read before the total is raised: with three requests waiting the newcomer
      // gets position 3, the number ahead of it.
      if (request.firstQueuePosition < 0) {
        request.firstQueuePosition = queuedTotal_;
        request.firstKindQueuePosition = counters.queued;
      }
      ++queuedTotal_;
      ++counters.queued;
      if (entry.key.priority == 0.0f) ++zeroPriorityQueued_;
      break;
    }
    case HttpRequestState::TransferRunning: {
      // Expects an entry that comes from a queue, since the queued totals are lowered without a
      // test.
      leaveQueued();
      HostCounters& counters = hostCountersFor(entry);
      if (!entry.isIndefinite()) {
        ++runningTracked_;
        // Tested before the raise below, so a host is counted once, when its first transfer
        // starts. leaveRunning tests after its lowering to mirror this.
        if (counters.running == 0) ++hostsWithRunning_;
      }
      ++counters.running;
      const uint32_t kind = request.getKind();
      if (kind < std::size(runningByKind_)) ++runningByKind_[kind];
      break;
    }
    case HttpRequestState::TransferEnded: {
      entry.key = QueueKey{request.getPriority(), request.id};
      // A paused request is kept apart from those that are ready to be completed, and both are
      // ordered by the key renewed just above.
      Queue& queue = request.paused ? pausedRequests_ : completedRequests_;
      entry.position = queue.emplace(entry.key, &request).first;
      entry.queue = &queue;
      if (old == HttpRequestState::TransferRunning) leaveRunning(entry);
      break;
    }
    case HttpRequestState::WaitingForRetry:
      if (old == HttpRequestState::TransferEnded) removeFromQueue(entry);
      break;
    case HttpRequestState::Completing:
    case HttpRequestState::Complete:
      // A request that was never queued passes through the queue and straight out again. That
      // releases a held entry and records its first positions, while the totals end where they
      // began: 5 waiting becomes 6 and then 5. A step from Completing to Complete matches no
      // branch, so nothing is given back twice.
      if (old == HttpRequestState::New) {
        setState(entry, HttpRequestState::Queued);
        leaveQueued();
      } else if (old == HttpRequestState::Queued) {
        leaveQueued();
      } else if (old == HttpRequestState::TransferRunning) {
        leaveRunning(entry);
      } else if (old == HttpRequestState::TransferEnded) {
        removeFromQueue(entry);
      }
      break;
    default:
      break;
  }
  request.setState(state);
  // Comes last: from here the request may be sent again. The release pairs with the exchange in
  // claimForSend, so the next sender sees everything this send wrote.
  if (state == HttpRequestState::Complete) request.inClient.store(false, std::memory_order_release);
}

// The caller must own a shared copy of the entry. During a shutdown the entry is aborted right
// after it is queued, which erases it from the registry and releases the mutex for a while.
void HttpClient::queueRequest(Entry& entry, Lock& lock) {
  setState(entry, HttpRequestState::Queued);
  if (isShuttingDown()) abortLocked(entry.request.get(), lock, HttpError::Aborted);
}

void HttpClient::wakeWorkerLocked() {
  // A network thread in its pass sees the flag before it would wait; only
  // one that waits (or is about to) needs the transport's wake-up, and one
  // per wait is enough.
  wakeRequested_ = true;
  if (!waiting_) return;
  // Lowered by the caller that wakes, so ten sends during one wait cause a single wake-up; the
  // other nine only leave wakeRequested_ set.
  waiting_ = false;
  if (transport_) transport_->wakeup();
  wake_.notifyAll();
}

void HttpClient::notifyWake() { wake_.notifyAll(); }

// Called for each queued or held send. A joinable worker_ means the thread was started already, so
// only the first call creates it.
void HttpClient::startWorkerLocked() {
  workerStop_ = false;
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { workerThread(); });
    workerStarted_.store(true);
  }
}

void HttpClient::postTask(Task task, bool background) {
  // Called with the client mutex held.
  if (!handler_) {
    // A negative setting is raised to 0 before the cast, which would otherwise turn -1 into more
    // than four billion threads.
    const int32_t fixed = std::max<int32_t>(0, FInt::HttpClientHandlerFixed.get());
    handler_ = std::make_shared<HttpClientHandler>(static_cast<uint32_t>(fixed));
  }
  handler_->post(
      [task = std::move(task)] {
        // The earlier value is put back and not simply set to false, so a task run inside another
        // task does not clear the mark of the outer one.
        const bool previous = std::exchange(t_onHandlerThread, true);
        task();
        t_onHandlerThread = previous;
      },
      background);
}

void HttpClient::notifyLogger(const HttpRequest& request, int32_t phase) {
  const std::shared_ptr<HttpLogger> logger = getHttpLogger();
  if (!logger) return;
  // Phase 0 is announced by sendImpl, which has tested the URL already. Phase 1 comes at
  // completion, when a redirect may have changed the current URL, so it is tested again here.
  if (phase == 1 && request.isUrlExternal(request.getCurrentUrl())) return;
  logger->log(request.getLogUrl(), phase, request);
}

// --- Send ------------------------------------------------------------------------------

void HttpClient::send(const std::shared_ptr<HttpRequest>& request,
                      HttpCompletionCallback callback) {
  sendImpl(request, std::move(callback), false);
}

void HttpClient::sendWhenIdle(const std::shared_ptr<HttpRequest>& request,
                              HttpCompletionCallback callback) {
  sendImpl(request, std::move(callback), true);
}

// The common path of every send: claim, normalize the request, then register, queue and wake under
// the mutex. submit passes claimed as true because it took the claim itself. A held request is
// registered but stays out of the queues.
void HttpClient::sendImpl(const std::shared_ptr<HttpRequest>& request,
                          HttpCompletionCallback callback, bool held, bool claimed) {
  const Memory::CategoryScope category(httpClientMemoryCategory());
  if (!claimed && !claimForSend(request, callback)) return;
  if (isShuttingDown() && Flag::areFlagsLoaded() &&
      DFFlag::EarlyOutOnHttpRequestSendDuringShutdown) {
    FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                    "[DFLog::HttpTraceLight] Attempting to call HttpClient::send() during global "
                    "destruction");
    // Not registered, so not kept.
    request->inClient.store(false, std::memory_order_release);
    // Not registered, but still answered: a caller waiting for its callback
    // must not wait forever.
    if (callback) {
      // The claim was given back first, so this callback may send the same request again.
      const auto response = std::make_shared<HttpResponseImpl>(request.get());
      response->error = HttpError::Aborted;
      response->finish();
      callback(HttpError::Aborted, *response);
    }
    return;
  }
  if (cookieJar_ && cookieJar_->bridgeEnabled()) setUpCookieJarBridge();

  auto entry = std::make_shared<Entry>();
  entry->request = request;
  std::string logUrl;
  {
    Lock lock(mutex_);
    // Done before the host is read: a request sent a second time may still carry the address its
    // last redirect led to, and would be counted under the wrong host.
    request->resetCurrentUrl();
    logUrl = request->getLogUrl();
    entry->countedHost = request->getCurrentHost();
  }
  request->sentTime = Time::now();
  entry->response = std::make_shared<HttpResponseImpl>(request.get());
  HttpResponseImpl& response = *entry->response;

  // Only a GET without a body keeps a cache policy, and 3 becomes 2 for it. A POST is set to 0
  // even when its body is empty, so cacheCheck below is false and it skips the cache-check queue.
  if (request->hasBody()) {
    request->setCachePolicy(0);
  } else if (request->getMethod() == "GET") {
    if (request->getCachePolicy() == 3) request->setCachePolicy(2);
  } else {
    request->setCachePolicy(0);
  }

  const std::string currentUrl = request->getCurrentUrl();
  if (!request->isUrlExternal(currentUrl)) {
    // Only URLs that are not external are stamped, so the session text is not handed over for any
    // other. The text is a temporary copy, and its slice is good only until the end of this
    // statement.
    Http::stampRequest(*request, StringSlice(currentUrl), StringSlice(sessionData_->get()),
                       getStatsReporter().get());
    if (!request->isExternal() && !request->hasWebSocketMark()) notifyLogger(*request, 0);
  }

  const bool methodKnown = isKnownMethod(request->getMethod());
  if (!methodKnown)
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] Unknown http method: \"%s\" url:\"%s\" external:%d",
                    request->getMethod().c_str(), logUrl.c_str(), request->isExternal() ? 1 : 0);

  // Stored before the entry is registered: once it is in allRequests_, another thread may abort it
  // and needs the callback.
  response.callback = std::move(callback);
  request->cacheCheck = request->getCachePolicy() != 0;

  Lock lock(mutex_);
  // Asked before the counter is raised, so the cleanup is judged by the number of requests sent
  // before this one.
  scheduleCacheCleanupLocked();
  request->id = requestCounter_++;
  // A request sent again after an abort starts this send unaborted.
  request->aborted = false;
  request->abortRequested = false;
  request->staleQueued = false;
  if (channelOn(DFLog::TrackHttpRequest))
    FLog::logPrintf(DFLog::TrackHttpRequest.value, DFLog::TrackHttpRequest.name,
                    "[DFLog::TrackHttpRequest] [httptrack] add req:%p to allRequests",
                    static_cast<void*>(request.get()));
  allRequests_[request.get()] = entry;

  // Refused only after registration, because abortLocked completes nothing but registered
  // requests. The caller thus gets its callback with Aborted like after any other abort.
  if (!methodKnown || isShuttingDown()) {
    abortLocked(request.get(), lock, HttpError::Aborted);
    return;
  }
  trackHost(*entry);
  // A held request stays in state New and in both maps until it is queued or completed.
  if (held) {
    entry->held = true;
    heldRequests_[request.get()] = entry;
  } else {
    queueRequest(*entry, lock);
  }
  startWorkerLocked();
  wakeWorkerLocked();
  lock.unlock();
  // Written after the unlock from the URL text copied earlier, since the network thread may
  // already be moving the request on. The local shared entry keeps the object alive even if the
  // request is complete by now.
  logRequest(*entry, logUrl);
}

void HttpClient::logRequest(const Entry& entry, const std::string& logUrl) {
  if (!channelOn(DFLog::HttpTraceLight)) return;
  const HttpRequest& request = *entry.request;
  const char* destroyedMark = isDestroyed() ? " HttpClient::destroyed:1" : "";
  const std::string retryPart =
      request.retryAttempt > 0 ? " retryAttempt:" + std::to_string(request.retryAttempt) : "";
  const char* challenged = request.wasQvcChallenged ? " wasQvcChallenged" : "";
  if (request.getMethod() == "GET") {
    FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                    "[DFLog::HttpTraceLight] HttpRequest(#%u %p) %s url:\"%s\" cachePolicy:%d%s "
                    "external:%d retry:%d%s%s",
                    request.id, static_cast<const void*>(&request), request.getMethod().c_str(),
                    logUrl.c_str(), request.getCachePolicy(), destroyedMark,
                    request.isExternal() ? 1 : 0, request.getRetry() ? 1 : 0, retryPart.c_str(),
                    challenged);
  } else {
    FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                    "[DFLog::HttpTraceLight] HttpRequest(#%u %p) %s url:\"%s\" postSize:%zu "
                    "cachePolicy:%d%s external:%d retry:%d%s%s",
                    request.id, static_cast<const void*>(&request), request.getMethod().c_str(),
                    logUrl.c_str(), request.getBody().size(), request.getCachePolicy(),
                    destroyedMark, request.isExternal() ? 1 : 0, request.getRetry() ? 1 : 0,
                    retryPart.c_str(), challenged);
  }
}

// --- Abort and re-send -------------------------------------------------------------------

void HttpClient::abort(const std::shared_ptr<HttpRequest>& request) {
  const Memory::CategoryScope category(httpClientMemoryCategory());
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] HttpRequest(#%u %p) abort, state=%u", request->id,
                    static_cast<void*>(request.get()), request->getState());
  // A quick exit without the mutex. A request that completes just after this test is no problem,
  // as abortLocked then finds no entry for it.
  if (request->getState() == HttpRequestState::Complete) return;
  Lock lock(mutex_);
  // Marked before abortLocked changes the state, because afterwards nothing would tell that the
  // request had been waiting for a retry.
  if (request->getState() == HttpRequestState::WaitingForRetry) request->abortRequested = true;
  abortLocked(request.get(), lock, HttpError::Aborted);
}

// Takes and returns with the mutex held, but releases it in between for the detach and for the
// callbacks. Whatever a caller read before must be looked up again. It does nothing for a request
// that is not registered.
void HttpClient::abortLocked(HttpRequest* address, Lock& lock, HttpError code) {
  const auto found = allRequests_.find(address);
  if (found == allRequests_.end()) return;
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] HttpRequest(#%u %p) abort", address->id,
                    static_cast<void*>(address));
  // A copy of the shared pointer, since the erase below drops the registry's own reference while
  // the entry is still being worked on.
  const std::shared_ptr<Entry> entry = found->second;
  if (entry->busy) {
    // The network thread is writing the response: it completes the abort
    // as soon as it takes the mutex back.
    entry->abortPending = true;
    entry->pendingAbortCode = code;
    return;
  }
  if (channelOn(DFLog::TrackHttpRequest))
    FLog::logPrintf(DFLog::TrackHttpRequest.value, DFLog::TrackHttpRequest.name,
                    "[DFLog::TrackHttpRequest] [httptrack] remove req:%p from allRequests",
                    static_cast<void*>(address));
  // The erase decides who completes the request: a second abort or a local answer arriving during
  // the unlocked parts below finds no entry and gives up.
  allRequests_.erase(found);
  // Read before the state changes, because the detach needs to know whether a transfer was under
  // way.
  const bool wasRunning = address->getState() == HttpRequestState::TransferRunning;
  setState(*entry, HttpRequestState::Completing);
  if (entry->held) {
    heldRequests_.erase(address);
    entry->held = false;
  }
  HttpRequest& request = *entry->request;
  detachTransferLocked(request, wasRunning, lock);
  HttpResponseImpl& response = *entry->response;
  // Written only after the detach, when no callback of the transfer can still be filling this
  // response.
  response.error = code;
  request.aborted = true;
  response.finish();
  logResponse(*entry, response.getBody().size(), request.getCurrentLogUrl());

  // The logger and the completion run outside the mutex, so that they can call into the client,
  // which takes the mutex itself.
  lock.unlock();
  notifyLogger(request, 1);
  dispatchCompletion(request, response);
  lock.lock();
  // Only now does the network thread release the transfer's handle: the
  // release records the transfer's timings into the request, which the
  // completion above read without the mutex.
  abortedRequests_.push_back(entry);
  wakeWorkerLocked();
  // Comes after the completion was dispatched, and the waiters are woken after that, so a thread
  // that sees Complete knows the dispatch is behind it.
  setState(*entry, HttpRequestState::Complete);
  requestDone_.notifyAll();
}

void HttpClient::detachTransferLocked(HttpRequest& request, bool wasRunning, Lock& lock) {
  // The network thread runs no library call while it is here, and a
  // transfer that is not running has ended or not begun.
  if (!wasRunning || isWorkerThread()) return;
  // Without the mutex: the detach waits for a callback of the transfer
  // that runs, and those must never wait for the client.
  lock.unlock();
  // Other threads can take the mutex during this gap. Both callers have already erased the entry,
  // so none of them can complete the request a second time.
  request.detachTransfer();
  lock.lock();
}

// Closes a stretch in which the network thread worked on the entry without the mutex. What others
// asked for meanwhile is carried out now, an abort before an answer. True means the entry is still
// registered and the caller may go on with it; after false it must leave the request alone.
bool HttpClient::endUnlocked(Entry& entry, Lock& lock) {
  entry.busy = false;
  if (entry.abortPending) {
    entry.abortPending = false;
    entry.pendingAnswer.reset();
    abortLocked(entry.request.get(), lock, entry.pendingAbortCode);
    return false;
  }
  if (entry.pendingAnswer) {
    std::unique_ptr<LocalResponse> answer = std::move(entry.pendingAnswer);
    completeWithResponseLocked(entry.request.get(), lock, std::move(*answer));
    return false;
  }
  // Compares the entry and not only the request, because the same request may have been completed
  // and sent again with a new entry.
  return findEntry(entry.request.get()) == &entry;
}

bool HttpClient::completeWithResponse(const std::shared_ptr<HttpRequest>& request,
                                      LocalResponse response) {
  const Memory::CategoryScope category(httpClientMemoryCategory());
  Lock lock(mutex_);
  return completeWithResponseLocked(request.get(), lock, std::move(response));
}

// Completes a registered request with an answer made locally, in the same order as abortLocked:
// erase, change state, detach, write the response, and run the callbacks unlocked. False means the
// request is not in the client.
bool HttpClient::completeWithResponseLocked(HttpRequest* address, Lock& lock,
                                            LocalResponse&& answer) {
  const auto found = allRequests_.find(address);
  if (found == allRequests_.end()) return false;
  const std::shared_ptr<Entry> entry = found->second;
  if (entry->busy) {
    // The network thread is writing the response: it completes the request
    // with this one as soon as it takes the mutex back.
    if (!entry->abortPending)
      entry->pendingAnswer = std::make_unique<LocalResponse>(std::move(answer));
    // True says that the request was found, not that it is complete: a busy entry is finished
    // later by endUnlocked, and an abort already pending goes first and drops the answer.
    return true;
  }
  if (channelOn(DFLog::TrackHttpRequest))
    FLog::logPrintf(DFLog::TrackHttpRequest.value, DFLog::TrackHttpRequest.name,
                    "[DFLog::TrackHttpRequest] [httptrack] remove req:%p from allRequests",
                    static_cast<void*>(address));
  allRequests_.erase(found);
  HttpRequest& request = *entry->request;
  // A request waiting in the retry queue is let go there too.
  if (request.getState() == HttpRequestState::WaitingForRetry) request.abortRequested = true;
  const bool wasRunning = request.getState() == HttpRequestState::TransferRunning;
  setState(*entry, HttpRequestState::Completing);
  if (entry->held) {
    heldRequests_.erase(address);
    entry->held = false;
  }
  detachTransferLocked(request, wasRunning, lock);
  // Its transfer, when it has one, is released by the network thread.
  abortedRequests_.push_back(entry);
  HttpResponseImpl& response = *entry->response;
  // Drops whatever a transfer had already written, so that half a received answer does not mix
  // with this one. The error is set to OK whatever the status is: an answer with 404 arrives as OK
  // with status 404.
  response.reset();
  response.error = HttpError::OK;
  response.status = answer.status;
  response.reasonPhrase.assign(Http::statusReasonText(answer.status));
  response.headerBlock = ReadOnlySharedBuffer::fromString(std::move(answer.headers));
  response.body = ReadOnlySharedBuffer::fromString(std::move(answer.body));
  if (!answer.errorText.empty()) response.appendError(answer.errorText);
  response.localAnswer = true;
  response.finish();
  logResponse(*entry, response.getBody().size(), request.getCurrentLogUrl());

  lock.unlock();
  notifyLogger(request, 1);
  dispatchCompletion(request, response);
  lock.lock();
  wakeWorkerLocked();
  setState(*entry, HttpRequestState::Complete);
  requestDone_.notifyAll();
  return true;
}

void HttpClient::resend(const std::shared_ptr<HttpRequest>& request) {
  Lock lock(mutex_);
  Entry* entry = findEntry(request.get());
  // Not waiting for a retry (aborted while it waited, running, complete):
  // nothing changes. The response may be a caller's already, and an abort
  // may be writing it.
  if (entry == nullptr || request->getState() != HttpRequestState::WaitingForRetry) return;
  // The response object registered at the send is reused, so the traces of the failed attempt have
  // to go before the next one writes to it.
  if (HttpResponseImpl* response = entry->response.get()) {
    response->reset();
    response->urlChain.clear();
  }
  request->urlIsExternal = request->isUrlExternal(request->getUrl());
  // The re-queue that ends a challenge's pause is no retry.
  if (!request->resumedFromPause) {
    // Adds the time spent waiting: a wait begun at 100.0 s and ended at 102.5 s adds 2.5 s. The
    // attempt number goes from 0 to 1 with the first retry.
    request->totalRetryWait += Time::now() - request->retryWaitTime;
    ++request->retryAttempt;
  }
  request->resumedFromPause = false;
  // With the check off, queueFor puts the retry straight into an indefinite or a host queue.
  request->cacheCheck = false;
  request->resetCurrentUrl();
  // Changing the host is allowed here because a request waiting for its retry holds no queued or
  // running count; those of the old host were given back earlier.
  entry->countedHost = request->getCurrentHost();
  entry->hostTracked = false;
  trackHost(*entry);
  const std::string logUrl = request->getLogUrl();
  // A shared copy, because queueRequest erases the entry during a shutdown and the raw pointer
  // above would then dangle before the log line.
  const std::shared_ptr<Entry> keep = allRequests_[request.get()];
  queueRequest(*keep, lock);
  wakeWorkerLocked();
  lock.unlock();
  logRequest(*keep, logUrl);
}

// --- The request's own operations against the running client ------------------------------

void HttpClient::submit(const std::shared_ptr<HttpRequest>& request,
                        HttpCompletionCallback callback) {
  // Taken before anything below writes into a request that may still be
  // in the client (its trace hook is the earlier send's).
  if (!claimForSend(request, callback)) return;
  // A request that needs the key neither uses the cache nor follows a redirect, whatever the
  // caller had set.
  if (request->getRequireApiKey()) {
    request->setCachePolicy(0);
    request->setMaxRedirects(0);
  }
  request->senderSubCategory = Memory::getCurrentSubCategory();
  if (!request->noTraceHook) {
    // The hook is made and told of the send before registration, so it sees the request while no
    // other thread of the client works on it.
    request->traceHook = createTraceHook(*request);
    if (request->traceHook) request->traceHook->onSend(*request);
  }
  // Passed as already claimed: a second claim would find the mark set above and refuse this very
  // send.
  sendImpl(request, std::move(callback), false, true);
}

void HttpClient::sendRequest(const std::shared_ptr<HttpRequest>& request,
                             HttpCompletionCallback callback) {
  get()->submit(request, std::move(callback));
}

std::future<std::shared_ptr<HttpResponse>> HttpClient::sendFuture(
    const std::shared_ptr<HttpRequest>& request) {
  // The callback and this function share the promise, since the callback may outlive the call. A
  // refused send also fulfils it, with a response that carries the error, so the future does not
  // hang.
  auto promise = std::make_shared<std::promise<std::shared_ptr<HttpResponse>>>();
  std::future<std::shared_ptr<HttpResponse>> future = promise->get_future();
  sendRequest(request, [promise](HttpError, HttpResponse& response) {
    promise->set_value(response.shared_from_this());
  });
  return future;
}

void HttpClient::abortRequest(const std::shared_ptr<HttpRequest>& request) {
  if (const SubsystemHandle<HttpClient> client = tryGet()) client->abort(request);
}

bool HttpClient::waitRequest(const std::shared_ptr<HttpRequest>& request, int32_t timeoutMs) {
  // Tested before the service is asked for, so a completed request gives true even when no client
  // runs any more. For any other request a missing client gives false at once, without waiting.
  if (request->getState() == HttpRequestState::Complete) return true;
  const SubsystemHandle<HttpClient> client = tryGet();
  return client && client->waitForRequest(request, timeoutMs);
}

void HttpClient::resendRequest(const std::shared_ptr<HttpRequest>& request) {
  if (const SubsystemHandle<HttpClient> client = tryGet()) client->resend(request);
}

void HttpClient::endPauseRequest(const std::shared_ptr<HttpRequest>& request, bool complete) {
  if (const SubsystemHandle<HttpClient> client = tryGet()) client->endPause(request, complete);
}

// --- Network hooks and settings --------------------------------------------------------------

void HttpClient::deferNetworkChange(HttpNetworkChangeReason reason) {
  if (channelOn(DFLog::HttpTraceNew)) {
    const std::string_view name = toString(reason);
    FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                    "[DFLog::HttpTraceNew] deferring network change to worker thread, reason: %.*s "
                    "(called from non-worker thread)",
                    static_cast<int>(name.size()), name.data());
  }
  Lock lock(mutex_);
  // There is one slot, so of several changes arriving before the network thread looks, the last
  // reason is the one it finds.
  pendingNetworkChange_ = reason;
  wakeWorkerLocked();
}

void HttpClient::deferConnectivityUpdate(HttpNetworkChangeReason reason, uint64_t generation,
                                         uint32_t actions) {
  // The actions are a bit mask: bit 1 carries the flush and bit 2 the other action, and each has
  // its own generation. Without a bit set there is nothing to wake the thread for.
  if (actions == 0) return;
  if (reason != HttpNetworkChangeReason::ConnectivitySignal) {
    deferNetworkChange(reason);
    return;
  }
  if (channelOn(DFLog::HttpTraceNew)) {
    const std::string_view name = toString(reason);
    FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                    "[DFLog::HttpTraceNew] deferring connectivity update to worker thread, reason: "
                    "%.*s, generation: %llu, actions: %u",
                    static_cast<int>(name.size()), name.data(),
                    static_cast<unsigned long long>(generation), actions);
  }
  Lock lock(mutex_);
  // Without a running network thread the update is dropped and not kept for later.
  if (!worker_.joinable() || workerStop_) return;
  // Generations only move forward: with 7 stored, an update of generation 5 or a repeated 7 leaves
  // it alone. The generation is recorded even when the flags below keep the flush from being
  // requested.
  if ((actions & 1u) != 0 && generation > connectivityGenerationFlush_) {
    connectivityGenerationFlush_ = generation;
    if (Flag::areFlagsLoaded() && FFlag::UseConnectivityV2HttpRecoveryBridge &&
        FFlag::FlushHttpConnectionsOnNetworkChangeWithoutValidation)
      pendingNetworkChange_ = HttpNetworkChangeReason::ConnectivitySignal;
  }
  if ((actions & 2u) != 0 && generation > connectivityGenerationOther_)
    connectivityGenerationOther_ = generation;
  connectivityUpdatePending_ = true;
  wakeWorkerLocked();
}

bool HttpClient::isConnectivityUpdatePending() {
  Lock lock(mutex_);
  return connectivityUpdatePending_;
}

uint64_t HttpClient::getConnectivityGeneration(uint32_t actionBit) {
  Lock lock(mutex_);
  // Takes an index and not the mask used above: 0 gives the flush generation, any other value the
  // second one.
  return actionBit == 0 ? connectivityGenerationFlush_ : connectivityGenerationOther_;
}

HttpNetworkChangeReason HttpClient::getPendingNetworkChange() {
  Lock lock(mutex_);
  return pendingNetworkChange_;
}

double HttpClient::getDownloadBandwidth() {
  std::shared_ptr<DownloadBandwidthTracker> tracker;
  {
    Lock lock(mutex_);
    tracker = bandwidthTracker_;
  }
  // The query is counted even when no tracker exists yet and the answer is -1.
  statistics_.countBandwidthQuery();
  return tracker ? tracker->getBandwidth() : -1.0;
}

bool HttpClient::isDownloadBandwidthStored() {
  std::shared_ptr<DownloadBandwidthTracker> tracker;
  {
    Lock lock(mutex_);
    tracker = bandwidthTracker_;
  }
  return tracker && tracker->isRecordStored();
}

void HttpClient::recordDownload(uint64_t bytes, bool restart, double seconds) {
  feedBandwidthTracker(bytes, restart, seconds, true);
}

void HttpClient::recordDownloadUnreported(uint64_t bytes, bool restart, double seconds) {
  feedBandwidthTracker(bytes, restart, seconds, false);
}

// Adds a download to the tracker and makes one first when there is none or a restart asks for it.
// The report argument matters only when a tracker is made: one that already exists keeps the
// callbacks it was created with.
void HttpClient::feedBandwidthTracker(uint64_t bytes, bool restart, double seconds, bool report) {
  std::shared_ptr<DownloadBandwidthTracker> dropped;
  std::shared_ptr<DownloadBandwidthTracker> tracker;
  {
    Lock lock(mutex_);
    if (restart) dropped = std::move(bandwidthTracker_);
    tracker = bandwidthTracker_;
  }
  // The dropped tracker may still tick or load: reset stops its timer and
  // waits for what runs.
  if (dropped) dropped->reset();
  if (!tracker) {
    // Made outside the client mutex: the network identity asks the system.
    // The unreported form's callbacks have nowhere to report.
    std::shared_ptr<BandwidthReports> reports = report ? bandwidthReports_ : nullptr;
    NetworkIdentity::NetworkAddressError error;
    // The callbacks capture the shared block and never the client. The episode length is turned
    // from milliseconds into seconds, so 3000 becomes 3.0.
    std::shared_ptr<DownloadBandwidthTracker> made = DownloadBandwidthTracker::create(
        "http", getCacheDirectory(), DFString::HttpDownloadBandwidthCacheFileName.value(), &error,
        [reports](uint64_t totalBytes, double mbps) {
          if (!reports) return;
          TVQ::UniqueLock<TVQ::Mutex> hold(reports->mutex);
          if (reports->statistics != nullptr)
            reports->statistics->recordBandwidthEstimate(totalBytes, mbps);
        },
        DFInt::HttpDownloadEpisodeInMs.get() * 0.001,
        [reports](int32_t droppedRecords) {
          if (!reports) return;
          TVQ::UniqueLock<TVQ::Mutex> hold(reports->mutex);
          if (reports->statistics != nullptr)
            reports->statistics->addDroppedBandwidthRecords(droppedRecords);
        });
    // An empty call name means that there was no failure. A failure is recorded for the unreported
    // form too.
    if (!error.syscall.empty())
      statistics_.recordBandwidthTrackerError(error.syscall, error.returnValue, error.errnoValue,
                                              error.errorData);
    Lock lock(mutex_);
    // Of two first downloads at once, the first tracker installed wins.
    if (!bandwidthTracker_) bandwidthTracker_ = std::move(made);
    // When another thread installed its tracker first, that one is used. The spare is destroyed
    // after the mutex is released, because it was declared before the lock.
    tracker = bandwidthTracker_;
  }
  tracker->addBytes(bytes, seconds);
}

void HttpClient::setProxy(std::string host, uint16_t port) {
  Lock lock(proxyGuard_);
  proxyHost_ = std::move(host);
  proxyPort_ = port;
}

std::pair<std::string, uint16_t> HttpClient::getProxy() {
  // Asked by every transfer's set-up on the network thread: a guard of its
  // own keeps that off the client mutex the workers contend for.
  Lock lock(proxyGuard_);
  // Host and port are copied under one guard, so a caller never gets the host of one setting with
  // the port of another.
  return {proxyHost_, proxyPort_};
}

void HttpClient::setTraceHookFactory(std::shared_ptr<TraceHookFactory> factory) {
  TVQ::UniqueLock<TVQ::Mutex> hold(traceHookGuard_);
  traceHookFactory_ = std::move(factory);
}

std::unique_ptr<HttpRequest::TraceHook> HttpClient::createTraceHook(const HttpRequest& request) {
  TVQ::UniqueLock<TVQ::Mutex> hold(traceHookGuard_);
  // Without a factory the request simply has no hook. The factory works with the guard held, so
  // replacing it waits until the hook is made.
  return traceHookFactory_ ? traceHookFactory_->create(request) : nullptr;
}

double HttpClient::queryThrottle(std::string_view url) {
  return throttling_.getThrottledUntil(url);
}

void HttpClient::setGovernorValue(uint64_t bytesPerSecond) {
  if (!(Flag::areFlagsLoaded() && FFlag::NetworkGovernor)) return;
  // The value is stored before the pending mark, so a thread that sees the mark also finds the new
  // value.
  governorValue_.store(bytesPerSecond);
  governorPending_.store(true);
}

void HttpClient::updateLatency(int32_t clientPop, int32_t popDc) {
  FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                  "[DFLog::HttpTraceLight] Updated http latency clientPop: %d, popDc %d", clientPop,
                  popDc);
  latencyClientPop_.exchange(clientPop);
  latencyPopDc_.exchange(popDc);
}

void HttpClient::recordBandwidth(uint8_t trafficClass, uint64_t sent, uint64_t received) {
  // Sent bytes fill slots 0 to 5 and received bytes slots 6 to 11: class 2 uses slots 2 and 8. A
  // class of 6 or more would run into the wrong half or past the end, so it is ignored.
  if (trafficClass >= 6) return;
  bandwidthPairs_[trafficClass].fetch_add(sent, std::memory_order_relaxed);
  bandwidthPairs_[trafficClass + 6].fetch_add(received, std::memory_order_relaxed);
}

void HttpClient::flushBandwidth() {
  std::shared_ptr<std::atomic<uint64_t>[]> sink;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(installedGuard_);
    sink = bandwidthSink_;
  }
  for (int i = 0; i < 6; ++i) {
    // The exchange takes the count and zeroes it in one step, so bytes added meanwhile wait for
    // the next flush and none are counted twice.
    const uint64_t sent = bandwidthPairs_[i].exchange(0, std::memory_order_relaxed);
    const uint64_t received = bandwidthPairs_[i + 6].exchange(0, std::memory_order_relaxed);
    // Without a sink the counts taken above are dropped, so a sink installed later starts from
    // that moment. A sink must have room for all 12 slots.
    if (!sink) continue;
    if (sent != 0) sink[i].fetch_add(sent, std::memory_order_relaxed);
    if (received != 0) sink[i + 6].fetch_add(received, std::memory_order_relaxed);
  }
}

void HttpClient::setBandwidthSink(std::shared_ptr<std::atomic<uint64_t>[]> sink) {
  TVQ::UniqueLock<TVQ::Mutex> hold(installedGuard_);
  bandwidthSink_ = std::move(sink);
}

// --- Installed collaborators ---------------------------------------------------------------

std::shared_ptr<HttpRequestObserver> HttpClient::getRequestObserver() {
  TVQ::UniqueLock<TVQ::Mutex> hold(installedGuard_);
  // Returns an owning copy, so the caller can go on using the observer outside the guard even if
  // it is replaced meanwhile. The other getters of this group work the same way.
  return observer_;
}

void HttpClient::setRequestObserver(std::shared_ptr<HttpRequestObserver> observer) {
  TVQ::UniqueLock<TVQ::Mutex> hold(installedGuard_);
  observer_ = std::move(observer);
}

void HttpClient::setStatsReporter(std::shared_ptr<StatsReporter> reporter) {
  TVQ::UniqueLock<TVQ::Mutex> hold(statsReporterGuard_);
  statsReporter_ = std::move(reporter);
}

std::shared_ptr<HttpClient::StatsReporter> HttpClient::getStatsReporter() {
  TVQ::UniqueLock<TVQ::Mutex> hold(statsReporterGuard_);
  return statsReporter_;
}

void HttpClient::setHttpLogger(std::shared_ptr<HttpLogger> logger) {
  TVQ::UniqueLock<TVQ::Mutex> hold(loggerGuard_);
  logger_ = std::move(logger);
}

std::shared_ptr<HttpClient::HttpLogger> HttpClient::getHttpLogger() {
  TVQ::UniqueLock<TVQ::Mutex> hold(loggerGuard_);
  return logger_;
}

void HttpClient::setSetCookieHandler(SetCookieHandler handler) {
  TVQ::UniqueLock<TVQ::Mutex> hold(setCookieGuard_);
  setCookieHandler_ = std::move(handler);
}

void HttpClient::forcePermanentThrottle(std::string_view domain, std::string_view endpoint,
                                        int32_t status) {
  throttling_.forcePermanentAdd(domain, endpoint, status);
  reportBackoffs();
}

void HttpClient::reportBackoffs() {
  std::vector<PendingBackoff> reports;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(backoffGuard_);
    backoffsPending_.store(false, std::memory_order_relaxed);
    if (pendingBackoffs_.empty()) return;
    // The list is swapped out so that the observer runs without the guard and may cause new
    // backoffs, which then go into the emptied list. When no observer is installed, the reports
    // taken here are dropped.
    reports.swap(pendingBackoffs_);
  }
  const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver();
  if (!observer) return;
  for (const PendingBackoff& report : reports)
    observer->onBackoff(report.domain, report.path, report.status, report.seconds, report.endpoint,
                        report.kind, report.source);
}

void HttpClient::removePermanentThrottle(std::string_view domain, std::string_view endpoint) {
  throttling_.forcePermanentRemove(domain, endpoint);
}

double HttpClient::getThrottledUntilExact(std::string_view url) {
  return throttling_.getThrottledUntilExact(url);
}

void HttpClient::updateRetryOverrides() { retryManager_->updateOverrides(); }

void HttpClient::flushReports() {
  if (transport_) transport_->reportOpenConnections();
}

void HttpClient::reportStatsNow() {
  // Comes first, so that the connections still open are handed over before the statistics are
  // reported.
  flushReports();
  statistics_.reportNow();
}

void HttpClient::reportStats() {
  if (const SubsystemHandle<HttpClient> client = tryGet()) client->reportStatsNow();
}

bool HttpClient::hasCacheUniverseMarker() {
  std::string path;
  bool found = false;
  if (const SubsystemHandle<HttpClient> client = tryGet()) {
    const std::string& directory = client->getCacheDirectory();
    path = (FileSystem::Path(directory) / kCacheUniverseMarkerName).string();
    FileSystem::ErrorCode error;
    // The form with an error argument does not throw: a folder that cannot be read counts as
    // having no marker. An empty folder is ruled out first, because the path would then be the
    // bare name.
    found = !directory.empty() && FileSystem::exists(FileSystem::Path(path), error);
  } else {
    // No folder to look in: a bare name would be looked up in whatever the
    // working directory happens to be.
    path = kCacheUniverseMarkerName;
  }
  FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                  "[DFLog::HttpTraceLight] Cache universe marker '%s' %s", path.c_str(),
                  found ? "found" : "not found");
  return found;
}

void HttpClient::setUserCertManager(std::shared_ptr<UserCertManager> manager) {
  TVQ::UniqueLock<TVQ::Mutex> hold(userCertManagerGuard_);
  userCertManager_ = std::move(manager);
}

std::shared_ptr<HttpClient::UserCertManager> HttpClient::getUserCertManager() {
  TVQ::UniqueLock<TVQ::Mutex> hold(userCertManagerGuard_);
  return userCertManager_;
}

void HttpClient::setTracer(std::unique_ptr<Tracer> tracer) {
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(tracerGuard_);
    // After the swap the parameter holds the old tracer, which is released below. Passing null, as
    // destroy does, removes the tracer.
    tracer_.swap(tracer);
  }
  // The one replaced goes here, outside the guard: its destructor may take
  // locks of its own.
  tracer.reset();
}

bool HttpClient::hasTracer() {
  TVQ::UniqueLock<TVQ::Mutex> hold(tracerGuard_);
  return tracer_ != nullptr;
}

const std::string& HttpClient::getCacheDirectory() {
  // The failure is caught inside the call, so it counts as done and is not tried again: the text
  // then stays empty for this client's lifetime. As it is not written after that, the reference
  // returned below can be read without a lock.
  TVQ::callOnce(cacheDirectoryOnce_, [this] {
    // Made when missing, so that the cache's files and the disk-cache
    // cleanup have a folder; a folder that cannot be made leaves the text
    // empty (the failure is logged where it happened).
    try {
      cacheDirectory_ = FileSystem::getCacheDirectory(true, "http");
    } catch (const std::runtime_error&) {
      cacheDirectory_.clear();
    }
  });
  return cacheDirectory_;
}

std::shared_ptr<HttpTransport> HttpClient::getTransport() {
  // The pointer itself is kept after destroy and only no longer handed out. It can also be null
  // earlier, when no transport factory was installed.
  return isDestroyed() ? nullptr : transport_;
}

bool HttpClient::replaceUrl(const std::string&, std::string&) {
  // No URL mapper is installed in this system.
  return false;
}

// The request's own sending calls, carried out by the client.

void HttpRequest::send(HttpCompletionCallback callback) {
  // The request must already be owned by a shared_ptr, here and in the calls below:
  // shared_from_this throws for an object on the stack.
  HttpClient::sendRequest(shared_from_this(), std::move(callback));
}

std::future<std::shared_ptr<HttpResponse>> HttpRequest::sendFuture() {
  return HttpClient::sendFuture(shared_from_this());
}

void HttpRequest::abort() { HttpClient::abortRequest(shared_from_this()); }

bool HttpRequest::wait(int32_t timeoutMs) {
  return HttpClient::waitRequest(shared_from_this(), timeoutMs);
}

void HttpRequest::resend() { HttpClient::resendRequest(shared_from_this()); }

void HttpRequest::endPause(bool complete) {
  HttpClient::endPauseRequest(shared_from_this(), complete);
}

void HttpRequest::sendWithRetry(RequestFactory factory, const HttpRetrySchedule& schedule,
                                HttpCompletionCallback completion, double argument) {
  HttpClient::sendWithRetry(std::move(factory), schedule, std::move(completion), argument);
}

}  // namespace ZVT
