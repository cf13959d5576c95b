// ZVT::HttpClient: the process-wide HTTP client service. Every request of
// the system enters through send; the client numbers it, files it in a
// queue and lets its own network thread ("HttpClient") start it within the
// parallel limits, drive the transport, handle the finished transfer
// (redirects, CSRF retries, throttling) and post the completion to its
// worker pool, which asks the retry manager, runs the caller's callback and
// marks the request complete.
//
// The client owns its transport (made by the installed transport factory,
// see net/http/transport/http_transport.h), its worker pool, its retry manager, its
// back-pressure throttling, its statistics and its disk cache's front end
// (CacheResult) and asynchronous writer (net/cache): a request with a cache policy is first
// checked against the cache on the network thread, and served from it
// without a transfer when a fresh answer is stored; a reusable answer is
// stored when the request completes, and a background task writes it out.
//
// It is a lazily created service (Subsystem<HttpClient, false>): static
// forms act on the running client and answer neutrally when none runs.
// Tests may also construct one directly (with a content store of their
// own); nothing of it depends on being the registered instance.
//
// Locks: the client mutex ("NonRestartingGuard") guards the registry, the
// queues, the counters, the timers and the worker's life. It is released
// while the transport performs or waits, while requests start their
// transfers, while the cache is read or written, and around every callback,
// log hook and statistics report. The network thread holds it for the rest
// of its pass. An abort that comes while the network thread works on that
// request without the mutex is completed as soon as it takes it back, so
// that no callback sees a response still being written.
//
// Destroy (also run by the destructor) aborts held requests, waits at most
// FIntHttpClientDestroyMs for the others, aborts what is left (each request
// gets its callback exactly once), stops the network thread and the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/signal.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/data/shared_buffer.h"
#include "base/tasks/function.h"
#include "net/cache/cache_files.h"
#include "net/cache/cache_result.h"
#include "net/cache/cookie_jar.h"
#include "net/cache/ws_client.h"
#include "net/http/client/http_cache_cleanup.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/http_stats_reporter.h"
#include "net/http/transport/http_transport.h"
#include "net/http/request/throttling.h"

ZVT_DECLARE_FINT(HttpCurlMaxCachedHandlesPerHost)
ZVT_DECLARE_FINT(HttpClientDestroyMs)
ZVT_DECLARE_FINT(HttpClientHandlerFixed)
ZVT_DECLARE_DFINT(HttpServiceMaxWebStreamClients)
ZVT_DECLARE_DFINT(HttpClientMaxInternalIndefiniteRequests)
ZVT_DECLARE_DFINT(HttpServiceMaxInternalWebStreamClients)
ZVT_DECLARE_DFINT(HttpStaleQueuedRequestsTimeoutInSec)
ZVT_DECLARE_DFINT(HttpStreamingIndefiniteRequestActivityTimeoutInMSec)
ZVT_DECLARE_DFINT(HttpClientWorkerMaxSleepMs)
ZVT_DECLARE_DFINT(HttpDownloadEpisodeInMs)
ZVT_DECLARE_DFSTRING(HttpDownloadBandwidthCacheFileName)
ZVT_DECLARE_FFLAG(DeferHttpNetworkChange)
ZVT_DECLARE_FFLAG(NetworkGovernor)
ZVT_DECLARE_FFLAG(UseConnectivityV2HttpRecoveryBridge)
ZVT_DECLARE_FFLAG(FlushHttpConnectionsOnNetworkChangeWithoutValidation)
ZVT_DECLARE_DFFLAG(HttpClientDetectInvalidRangeResponse)
ZVT_DECLARE_DFFLAG(HttpClientSkipRetryForStreamingRequests)
ZVT_DECLARE_DFFLAG(FixHttpStreamingCallbackUseAfterFree)
ZVT_DECLARE_DFFLAG(EarlyOutOnHttpRequestSendDuringShutdown)
ZVT_DECLARE_DFFLAG(DontReportAccumulatedStatsInHttpClientDestroy)
ZVT_DECLARE_DFLOG(HttpTraceNew)
ZVT_DECLARE_DFLOG(NetworkAudit)

namespace ZVT {

class DownloadBandwidthTracker;
class HttpClientHandler;
class HttpProbeRecordSink;
class HttpRetryManager;
class ThreadPool;
class WsClient;
struct HttpCacheKey;

namespace HttpCache {
class AssetRefetchList;
class CacheEntry;
class CacheResult;
class HttpCacheAsyncWriter;
}  // namespace HttpCache

namespace ZvtStorage {
class StorageInterface;
}  // namespace ZvtStorage

// The session tag that requests to the maker carry as "zvt-session-data"
// while no universe id is set.
class HttpSessionDataProvider {
 public:
  std::string get() const;
  void set(std::string text);

 private:
  mutable TVQ::Mutex guard_{"SessionTagGuard"};
  std::string text_;
};

// How a request chain made by HttpClient::sendWithRetry is paced: the
// delay (seconds) before attempt n + 1 after the response of attempt n; a
// negative delay or NaN ends the chain.
class HttpRetrySchedule {
 public:
  using DelayFunction = TVQ::function<double(const HttpResponse&, uint32_t attempt)>;

  explicit HttpRetrySchedule(DelayFunction delay) : delay_(std::move(delay)) {}
  // delays[n] for attempt n after a transport error (other than Aborted),
  // a status of 500 or more, 408, or one of `codes`; -1 otherwise and once
  // the delays are used up.
  HttpRetrySchedule(std::vector<double> delays, std::vector<int32_t> codes);

  double delay(const HttpResponse& response, uint32_t attempt) const {
    return delay_(response, attempt);
  }
  const DelayFunction& function() const { return delay_; }

 private:
  DelayFunction delay_;
};

// What the request-completed signal carries about a finished request.
struct HttpCompletedRequestInfo {
  std::string method;
  int32_t status = -1;
  uint32_t kind = 0;
  double elapsedMs = 0;
  std::string url;  // log form
  std::string bodyPrefix;
};

class HttpClient final : public Subsystem<HttpClient, false>,
                         public HttpTransportHost,
                         public HttpCache::ICacheClient,
                         public WsClientHost {
 public:
  using Lock = TVQ::UniqueLock<TVQ::Mutex>;
  using Task = TVQ::function<void()>;
  using TimerCallback = TVQ::function<void(HttpClient&, const std::shared_ptr<void>&)>;
  using SetCookieHandler =
      TVQ::function<void(const std::vector<std::string>& values, const std::string& url)>;
  using RequestFactory = HttpRequest::RequestFactory;

  // Receives the network switches, cache sizes and stamping events.
  using StatsReporter = HttpStatsReporter;
  // Told when a request is handed to the client (phase 0) and when its
  // response is delivered (phase 1); the URL is the request's log form.
  class HttpLogger {
   public:
    virtual ~HttpLogger() = default;
    virtual void log(const std::string& url, int32_t phase, const HttpRequest& request) = 0;
  };
  // Kept for an embedding application that manages the user's own
  // certificate authorities; nothing in these programs installs one.
  class UserCertManager {
   public:
    virtual ~UserCertManager() = default;
  };
  // A tracer an embedding application may hand to the client, which owns
  // it and only ever destroys it (when replaced, or at destroy); nothing in
  // these programs installs one.
  class Tracer {
   public:
    virtual ~Tracer() = default;
  };
  // Makes the per-request trace hook of a sent request.
  class TraceHookFactory {
   public:
    virtual ~TraceHookFactory() = default;
    virtual std::unique_ptr<HttpRequest::TraceHook> create(const HttpRequest& request) = 0;
  };

  // Builds the members (the transport through the installed factory, when
  // one is; the cache's entries in `cacheStore`, or, when that is null, in
  // the storage subsystem's store, asked at each access); starts no thread:
  // the network thread starts on the first send.
  explicit HttpClient(ZvtStorage::StorageInterface* cacheStore = nullptr);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // --- Sending ----------------------------------------------------------------

  // Numbers and queues the request; the callback runs exactly once, on a
  // worker of the pool (or inside this call when the request is refused:
  // unknown method, client shutting down; a request already in the client,
  // sent before and not yet complete, with TooManyOutstandingRequests, its
  // earlier send going on untouched). The request must be owned by a
  // shared pointer.
  void send(const std::shared_ptr<HttpRequest>& request, HttpCompletionCallback callback);
  // The same, held back until every other request is held or paused.
  void sendWhenIdle(const std::shared_ptr<HttpRequest>& request, HttpCompletionCallback callback);
  // Completes the request now with Aborted (nothing when it is no longer in
  // the client). A request waiting for its retry is dropped from the retry
  // queue as well.
  void abort(const std::shared_ptr<HttpRequest>& request);
  // Queues a request again for its next attempt (the retry manager's
  // resender); nothing unless it is waiting for its retry.
  void resend(const std::shared_ptr<HttpRequest>& request);
  // A response made without a transfer: status, raw header block
  // ("name: value\r\n" lines), body, and a text for the error details.
  struct LocalResponse {
    int32_t status = 200;
    std::string headers;
    std::string body;
    std::string errorText;
  };
  // Completes the request now with that response and error OK, in whatever
  // state it is (a transfer it has is released by the network thread), as
  // abort does with Aborted: the callback runs once, on this thread (or on
  // the network thread's, when that works on the request at this moment,
  // as soon as it is done). The response counts as a local answer. False
  // when the request is not, or no longer, in the client.
  bool completeWithResponse(const std::shared_ptr<HttpRequest>& request, LocalResponse response);
  // Decides a request paused by a challenge: complete moves it on to its
  // callback; otherwise it is queued again, its response time-out longer
  // by the pause. Nothing for a request that is not paused (or aborted).
  void endPause(const std::shared_ptr<HttpRequest>& request, bool complete);
  // Asked, with the client mutex held, about a response that carries a
  // challenge; true pauses the request until endPause. Nothing installs one
  // in these programs; empty removes it.
  using ChallengeHandler = TVQ::function<bool(HttpRequest& request, HttpResponseImpl& response)>;
  void setChallengeHandler(ChallengeHandler handler);
  // Changes the priority and re-files a queued or ended request.
  void setPriority(const std::shared_ptr<HttpRequest>& request, float priority);
  // True once the request's callback has run; waits up to timeoutMs (below
  // 0: without limit; 0: not at all).
  bool waitForRequest(const std::shared_ptr<HttpRequest>& request, int32_t timeoutMs);

  // What a request's own send does on this client: a request in API-key
  // mode gets cache policy 0 and no redirects; the sender's memory
  // sub-category and the trace hook (unless noTraceHook) are taken; then
  // send.
  void submit(const std::shared_ptr<HttpRequest>& request, HttpCompletionCallback callback);

  // The request's own operations (HttpRequest::send, sendFuture, abort,
  // wait, resend, sendWithRetry), against the running client: submit makes
  // it when there is none; the others do nothing without one.
  static void sendRequest(const std::shared_ptr<HttpRequest>& request,
                          HttpCompletionCallback callback);
  // A future of the response; a request that is never completed leaves a
  // broken promise.
  static std::future<std::shared_ptr<HttpResponse>> sendFuture(
      const std::shared_ptr<HttpRequest>& request);
  static void abortRequest(const std::shared_ptr<HttpRequest>& request);
  static bool waitRequest(const std::shared_ptr<HttpRequest>& request, int32_t timeoutMs);
  static void resendRequest(const std::shared_ptr<HttpRequest>& request);
  static void endPauseRequest(const std::shared_ptr<HttpRequest>& request, bool complete);
  // One request per attempt from the factory (its own retries off), paced
  // by the schedule; the completion gets the last attempt's answer. When
  // the client is gone at a retry's time, the completion gets the last
  // answer (Aborted when there was none) instead of being dropped.
  static void sendWithRetry(RequestFactory factory, const HttpRetrySchedule& schedule,
                            HttpCompletionCallback completion, double argument);

  // --- Life cycle -------------------------------------------------------------

  // Runs once; see the file comment.
  void destroy();
  void beginShutdown();
  bool isShuttingDown() const override { return shuttingDown_.load(std::memory_order_acquire); }
  bool isDestroyed() const override { return destroyed_.load(std::memory_order_acquire); }
  // True without a running client.
  static bool isShutdown();
  static bool isDestroyedStatic();
  static bool isWorkerStarted();
  size_t getActiveRequestCount();
  // The calling thread is the network thread / one of the pool's workers.
  bool isWorkerThread() const;
  static bool isHandlerThread();
  Signal<>& getShutdownSignal() { return shutdownSignal_; }
  Signal<HttpCompletedRequestInfo>& getRequestCompletedSignal() { return requestCompleted_; }

  // --- Pool, timers, delays ---------------------------------------------------

  // The one-thread pool "HttpThreadPool" (join mode 3, no queue limit),
  // made on first use and kept until the client goes.
  ThreadPool* getThreadPool();
  // Runs the callback on the network thread after delayMs with (this
  // client, owner) while the owner still exists.
  void scheduleTimer(std::weak_ptr<void> owner, int32_t delayMs, TimerCallback callback);
  // The artificial round-trip delay of a request to the platform (0 for
  // others and while no delay is configured).
  int64_t getSimulatedDelayMs(HttpRequest& request);
  void setRoundTripDelays(int32_t perRoundTripMs, int32_t constantMs);

  // --- Network hooks and settings ---------------------------------------------

  // Store the change and wake the network thread, which flushes the
  // transport's connections on its next pass.
  void deferNetworkChange(HttpNetworkChangeReason reason);
  void notifyNetworkChange(HttpNetworkChangeReason reason) { deferNetworkChange(reason); }
  // actions bit 0: flush connections, bit 1: other; generations only rise.
  void deferConnectivityUpdate(HttpNetworkChangeReason reason, uint64_t generation,
                               uint32_t actions);
  bool isConnectivityUpdatePending();
  uint64_t getConnectivityGeneration(uint32_t actionBit);
  HttpNetworkChangeReason getPendingNetworkChange();
  // Network changes the network thread has acted on.
  uint64_t getNetworkSwitchCount() const { return networkSwitches_.load(); }
  // The measured download bandwidth in megabits per second; -1 while there
  // is none (no tracker yet, or nothing measured or loaded).
  double getDownloadBandwidth();
  // Whether the tracker's value for this network is in its cache file.
  bool isDownloadBandwidthStored();
  // Feeds a completed download to the tracker, made on the first one.
  // `restart` resets and drops the tracker first, so that measuring
  // starts anew. This form reports what the tracker publishes in the
  // statistics; the unreported one leaves them alone.
  void recordDownload(uint64_t bytes, bool restart, double seconds);
  void recordDownloadUnreported(uint64_t bytes, bool restart, double seconds);
  void setProxy(std::string host, uint16_t port);
  std::pair<std::string, uint16_t> getProxy() override;
  void setTraceHookFactory(std::shared_ptr<TraceHookFactory> factory);
  std::unique_ptr<HttpRequest::TraceHook> createTraceHook(const HttpRequest& request);
  // The window end of the throttling entry that matches the URL (0: none).
  double queryThrottle(std::string_view url);
  void setGovernorValue(uint64_t bytesPerSecond);
  std::shared_ptr<HttpSessionDataProvider> getSessionDataProvider() const { return sessionData_; }
  void updateLatency(int32_t clientPop, int32_t popDc);
  void recordBandwidth(uint8_t trafficClass, uint64_t sent, uint64_t received) override;
  // Adds the accumulated pairs to the sink (six sent, then six received).
  void flushBandwidth();
  void setBandwidthSink(std::shared_ptr<std::atomic<uint64_t>[]> sink);

  // --- Installed collaborators ---------------------------------------------------

  HttpClientStats& getStatistics() override { return statistics_; }
  // Also the WebSocket statistics' reporter.
  std::shared_ptr<HttpRequestObserver> getRequestObserver() override;
  void setRequestObserver(std::shared_ptr<HttpRequestObserver> observer);
  void setStatsReporter(std::shared_ptr<StatsReporter> reporter);
  std::shared_ptr<StatsReporter> getStatsReporter();
  void setHttpLogger(std::shared_ptr<HttpLogger> logger);
  std::shared_ptr<HttpLogger> getHttpLogger();
  void setUserCertManager(std::shared_ptr<UserCertManager> manager);
  std::shared_ptr<UserCertManager> getUserCertManager();
  // Replaces the tracer (empty removes it); the one replaced is destroyed
  // after the lock is released.
  void setTracer(std::unique_ptr<Tracer> tracer);
  bool hasTracer();
  void setSetCookieHandler(SetCookieHandler handler);
  BackPressureThrottling& getThrottling() { return throttling_; }
  HttpRetryManager& getRetryManager() { return *retryManager_; }
  void forcePermanentThrottle(std::string_view domain, std::string_view endpoint, int32_t status);
  void removePermanentThrottle(std::string_view domain, std::string_view endpoint);
  double getThrottledUntilExact(std::string_view url);
  void updateRetryOverrides();
  // The transport's open connections to the statistics.
  void flushReports();
  // The connections report, then the statistics window handed over now,
  // empty or not (what destroy does first unless
  // DFFlagDontReportAccumulatedStatsInHttpClientDestroy is on).
  void reportStatsNow();
  // reportStatsNow on the running client; nothing without one (never makes
  // one).
  static void reportStats();
  // The "http" folder of the cache root, computed once: the folder of the
  // cache's entry files (without a content store) and of the bandwidth
  // tracker's file.
  const std::string& getCacheDirectory() override;
  // Whether the running client's cache folder holds the file
  // ".cache-universe" (logged either way). Without a client there is no
  // folder to look in, and the answer is false.
  static bool hasCacheUniverseMarker();
  static constexpr const char* kCacheUniverseMarkerName = ".cache-universe";

  // --- Disk cache ---------------------------------------------------------------------

  // The cache front end of the request cycle, with the redirect and CDN
  // metadata caches and the cache lock, built with the client and kept for
  // its whole life.
  HttpCache::CacheResult& getCacheResult() { return *cacheResult_; }
  // The cache lock (CacheResult's): entry reads hold it shared; the
  // hand-over of a new entry and the disk-cache cleanup's removals hold it
  // exclusively.
  TVQ::SharedMutex& cacheLock() override;
  // The assets fetched once from the network before their entries serve.
  HttpCache::AssetRefetchList& getAssetRefetchList() { return *refetchList_; }
  // A copy of the asynchronous writer, taken under the client mutex; empty
  // once destroy has dropped it.
  std::shared_ptr<HttpCache::HttpCacheAsyncWriter> getCacheAsyncWriter() override;
  // Queues the entry for the key on the writer, or its removal when `entry`
  // is empty, and posts drainCacheWriter to the worker; a queued entry's
  // serialised size counts toward the disk-cache cleanup. Nothing once the
  // client is shutting down or without a writer.
  void writeCacheAsync(const HttpCacheKey& key,
                       std::shared_ptr<const HttpCache::CacheEntry> entry) override;
  // The stored entry of the key, for the HTTP cache: false once shutting
  // down, while the key's asset is on the refetch list (with
  // FFlagHttpCacheForcedAssetEviction), when none is stored or when an
  // entry older than DFIntHttpCacheCheckVersion loses the refresh draw.
  // Only the parts asked for (non-null) are handed out; the headers are
  // read alone when no body is wanted. A read with a body is counted.
  bool readCache(const HttpCacheKey& key, uint32_t* status, ReadOnlySharedBuffer::Ptr* body,
                 std::string* url, int32_t* checkVersion,
                 ReadOnlySharedBuffer::Ptr* headers) override;
  // Builds the entry of a response (CacheEntry::write) and queues it: the
  // entry records the `urlLength` bytes at `url` (the request URL of a 200,
  // the target of a redirect). False once shutting down or when the entry
  // is refused; a stored entry takes its asset off the refetch list and
  // counts the write.
  bool storeCacheEntry(const HttpCacheKey& key, const char* url, size_t urlLength, uint32_t status,
                       const ReadOnlySharedBuffer::Ptr& headerBuffer,
                       const ReadOnlySharedBuffer::Ptr& bodyBuffer) override;
  // Queues the removal of the key's entry (an unset category is the HTTP
  // one); invalidateCacheEntry also forgets the key's stored redirect.
  void updateCache(const HttpCacheKey& key) override;
  void invalidateCacheEntry(const HttpCacheKey& key);
  // The content store the cache keeps its entries in: the one given at
  // construction, else the storage subsystem's; none while the cache is set
  // to files (useCacheFilesForTesting).
  ZvtStorage::StorageInterface* getCacheStore(const char* caller) override;
  // Keeps the cache's entries in files of getCacheDirectory even when a
  // content store is up.
  void useCacheFilesForTesting(bool files) { cacheInFiles_.store(files); }
  void countCacheLookup(bool fromPending) override;
  HttpCacheCleanupState getCacheCleanupState();

  // --- Transport host -------------------------------------------------------------

  std::shared_ptr<HttpTransport> getTransport() override;
  // The back end has filled the response (status, reason, headers, body)
  // before it calls this.
  void onTransferDone(const std::shared_ptr<HttpRequest>& request, HttpError reason) override;
  void onStreamingData(HttpRequest& request, std::string data, bool isHeaderBlock) override;
  void notifyWake() override;
  bool replaceUrl(const std::string& url, std::string& replacement) override;
  void destroyAtExit() override { destroy(); }

  // --- WebSocket host (net/cache/ws_client.h) -------------------------------------

  WsClient& webSocketRegistry() override { return *wsClient_; }
  // Starts the network thread when it has not started yet; nothing once
  // destroy has begun.
  void wakeWorker() override;
  // postTask under the client mutex, on the foreground queue when
  // `priority`; nothing once destroy has dropped the pool.
  void postCallback(Task task, bool priority) override;
  // The transfer engine's extra poll descriptors and its lock (not owning
  // without the curl engine).
  void clearWaitSockets() override;
  void addWaitSocket(int fd, short events) override;
  TransportLock lockState() override;
  // The statistics store's WebSocket reporter: the window counts the
  // sockets' attempts and sessions, and the request observer hears every
  // notification. Empty while no observer is installed.
  std::shared_ptr<HttpRequestObserver> getWebSocketReporter() override {
    return statistics_.getWebSocketReporter();
  }
  // A client timer that does nothing: its pass is the wake-up.
  void wakeWorkerAfter(std::weak_ptr<void> owner, int32_t delayMs) override;

 private:
  struct QueueKey {
    float priority;
    uint32_t id;
    bool operator<(const QueueKey& other) const {
      if (priority != other.priority) return priority < other.priority;
      return id < other.id;
    }
  };
  using Queue = std::map<QueueKey, HttpRequest*>;
  struct Entry;
  struct HostCounters {
    int32_t queued = 0;
    int32_t running = 0;
    bool contentDelivery = false;
  };
  struct Completion {
    HttpError code;
    HttpRequest* request;
    uint32_t id;
  };
  struct DelayedCompletion {
    double due;
    HttpError code;
    HttpRequest* request;
    uint32_t id;
    bool operator>(const DelayedCompletion& other) const { return due > other.due; }
  };
  struct TimerKey {
    int64_t due;
    int64_t sequence;
    bool operator<(const TimerKey& other) const {
      return due != other.due ? due < other.due : sequence < other.sequence;
    }
  };

  // --- http_client.cc ---
  Entry* findEntry(HttpRequest* request);
  Queue& queueFor(Entry& entry);
  HostCounters& hostCountersFor(Entry& entry);
  void trackHost(Entry& entry);
  void setState(Entry& entry, uint32_t state);
  void leaveRunning(Entry& entry);
  void removeFromQueue(Entry& entry);
  void queueRequest(Entry& entry, Lock& lock);
  void abortLocked(HttpRequest* request, Lock& lock, HttpError code);
  // Before another thread than the network thread finishes the response of
  // a request whose transfer ran (`wasRunning`): stops the transfer, which
  // the network thread's library calls would otherwise still write into the
  // request and its response. Lets go of the mutex meanwhile: the entry
  // must be out of the registry already.
  void detachTransferLocked(HttpRequest& request, bool wasRunning, Lock& lock);
  bool completeWithResponseLocked(HttpRequest* request, Lock& lock, LocalResponse&& answer);
  // Back under the mutex after working on the entry without it (busy set
  // before): completes an abort that came meanwhile. False when the entry
  // is no longer the request's (aborted, completed).
  bool endUnlocked(Entry& entry, Lock& lock);
  void logRequest(const Entry& entry, const std::string& logUrl);
  void postTask(Task task, bool background);
  void startWorkerLocked();
  void wakeWorkerLocked();
  void notifyLogger(const HttpRequest& request, int32_t phase);
  // claimed: the caller has taken the request for the send already.
  void sendImpl(const std::shared_ptr<HttpRequest>& request, HttpCompletionCallback callback,
                bool held, bool claimed = false);

  // --- http_cache_cleanup.cc ---
  // Checked by send under the mutex before it numbers a request.
  void scheduleCacheCleanupLocked();
  // The scheduling timer's callback, on the network thread.
  void startCacheCleanupThread();
  // The cleanup thread's body and its pass.
  void runCacheCleanup();
  void runCacheCleanupPass(double startTime);
  void reportCacheDirectorySizes();
  void joinCacheCleanupThread();

  // --- http_client_loop.cc ---
  void scheduleTimerLocked(std::weak_ptr<void> owner, int32_t delayMs, TimerCallback callback);
  void workerThread();
  double passTime();
  void runDueTimers(Lock& lock, double& sleepSeconds);
  void checkRetryQueue();
  void releaseAbortedTransports(Lock& lock);
  void serveCacheChecks(Lock& lock);
  void serveCacheCheck(Entry& entry, Lock& lock);
  bool processCompletions(Lock& lock);
  void finishTransfer(HttpError code, Entry& entry);
  bool startQueuedRequests(Lock& lock);
  Entry* pickNextRequest();
  // A transfer start prepared under the mutex (the entry marked busy) and
  // made by runStarts without it.
  struct PendingStart {
    std::shared_ptr<Entry> entry;
    std::shared_ptr<HttpRequest> request;
    std::string url;
  };
  // With a batch, the transfer is only prepared into it.
  void startRequest(Entry& entry, Lock& lock, std::vector<PendingStart>* batch = nullptr);
  void prepareStart(Entry& entry, const std::string& url, std::vector<PendingStart>& starts);
  // Releases the mutex once for every start of the batch.
  void runStarts(std::vector<PendingStart>& starts, Lock& lock);
  void processNetworkChange(Lock& lock);
  // The WebSocket registry's pass, with the client mutex released around
  // it (the pass and the sockets call into the client): true when a socket
  // made progress.
  bool processWebSockets(Lock& lock, double& sleepSeconds);
  void onNetworkSwitch(HttpNetworkChangeReason reason);
  void stopWorker();
  int32_t perHostLimit() const;

  // --- http_client_completion.cc ---
  void handleResponse(Entry& entry, Lock& lock);
  bool retryWithCsrfToken(Entry& entry, Lock& lock);
  // Pauses a request whose response is a challenge the installed handler
  // takes on; true when paused.
  bool pauseForChallenge(Entry& entry);
  bool followRedirect(Entry& entry, Lock& lock);
  void takeRedirect(Entry& entry, const std::string& target, bool cached);
  static void fillRedirectTarget(const HttpRequest& request, HttpResponseImpl& response);
  // An external or WebSocket request may only be redirected outside.
  static bool mayRedirectTo(const HttpRequest& request, const std::string& target);
  void moveToUrl(Entry& entry, const std::string& url);
  void restartTransfer(Entry& entry, Lock& lock, const std::string& url);
  // Completes the requests that wait in completedRequests_, one after the
  // other (at most kCompletionsPerTask, then it posts itself again).
  void processCompletedRequest();
  // Mutex held on entry and on return (released meanwhile). False when no
  // request was waiting.
  bool completeNextRequest(Lock& lock);
  // Posts processCompletedRequest unless one is queued and not yet started.
  void postCompletionLocked();
  // `key` is the throttling entry that answered (domain and endpoint).
  void completeLocallyThrottled(HttpRequest* request, const std::string& key);
  bool prepareFromCache(HttpRequest& request, HttpResponseImpl& response, const std::string& url);
  void storeInCache(const HttpRequest& request, const HttpResponse& answer, const std::string& url);
  void postCacheDrainLocked();
  void drainCacheWriter();
  void sendCachedRedirectRefreshes(const HttpRequest& request, std::vector<std::string> urls);
  void checkRangeResponse(HttpRequest& request, HttpResponseImpl& response, bool resolve);
  // The Set-Cookie values of a completed request: to the cookie jar while
  // it is enabled, then to the Set-Cookie handler and the platform store.
  void checkForSetCookieHeaders(const std::vector<std::string>& values, const std::string& url,
                                HttpContext context);
  // Once per client, on the first send while the jar is enabled: the
  // jar's changes (and, once it is populated, what it holds) are stored in
  // the transfer library's cookie store, each cookie as its own line.
  void setUpCookieJarBridge();
  void logResponse(const Entry& entry, size_t bodySize, const std::string& currentUrl);
  void dispatchCompletion(HttpRequest& request, HttpResponseImpl& response);
  // id: the send the delivery was posted for.
  void deliverStreamingData(HttpRequest* request, uint32_t id);
  void processRetryQueue();

  // The cache front end comes first: it is built before everything that
  // may use it and outlives it.
  std::unique_ptr<HttpCache::CacheResult> cacheResult_;
  std::unique_ptr<HttpCache::AssetRefetchList> refetchList_;

  // Identity
  std::shared_ptr<HttpTransport> transport_;
  // The WebSocket registry: asked on every pass of the network thread.
  std::unique_ptr<WsClient> wsClient_;

  mutable TVQ::Mutex mutex_{"NonRestartingGuard"};
  TVQ::Condition wake_{"NonRestartingWake"};
  // Every request's wait: notified whenever one becomes Complete.
  TVQ::Condition requestDone_{"HttpReqWaitWake"};

  std::map<HttpRequest*, std::shared_ptr<Entry>> allRequests_;
  std::map<HttpRequest*, std::shared_ptr<Entry>> heldRequests_;
  std::vector<std::shared_ptr<Entry>> abortedRequests_;

  Queue queuedRequestsCacheChecks_;
  std::map<std::pair<std::string, uint32_t>, Queue> queuedRequests_;
  Queue queuedIndefiniteRequests_;
  Queue completedRequests_;
  Queue pausedRequests_;
  TVQ::Mutex challengeGuard_{"QvcChallengeGuard"};
  ChallengeHandler challengeHandler_;
  std::atomic<bool> hasChallengeHandler_{false};

  int32_t runningByKind_[37] = {};
  HostCounters indefiniteCounters_;
  int32_t hostsWithRunning_ = 0;
  std::map<std::string, HostCounters> hosts_;
  int32_t queuedTotal_ = 0;
  int32_t runningTracked_ = 0;
  int32_t zeroPriorityQueued_ = 0;
  uint32_t requestCounter_ = 0;

  Signal<HttpCompletedRequestInfo> requestCompleted_;
  Signal<> shutdownSignal_;

  std::atomic<uint64_t> governorValue_{0};
  std::atomic<bool> governorPending_{false};
  HttpNetworkChangeReason pendingNetworkChange_ = HttpNetworkChangeReason::None;
  bool connectivityUpdatePending_ = false;
  uint64_t connectivityGenerationFlush_ = 0;
  uint64_t connectivityGenerationOther_ = 0;
  std::atomic<uint64_t> networkSwitches_{0};

  std::unique_ptr<ThreadPool> threadPool_;
  std::atomic<ThreadPool*> threadPoolPointer_{nullptr};
  std::unique_ptr<HttpRetryManager> retryManager_;
  std::atomic<bool> retryProcessingPosted_{false};
  // Held under the client mutex.
  std::shared_ptr<HttpCache::HttpCacheAsyncWriter> cacheWriter_;
  ZvtStorage::StorageInterface* const cacheStore_;
  std::atomic<bool> cacheInFiles_{false};
  // Drain tasks that are running: only the one that raised it from 0 works.
  std::atomic<int32_t> drainInProgress_{0};

  HttpClientStats statistics_;
  // Where the network-probe hook posts the records it was handed; detached
  // by destroy.
  std::shared_ptr<HttpProbeRecordSink> probeSink_;

  std::atomic<uint64_t> bandwidthPairs_[12] = {};

  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> destroyBegun_{false};

  std::thread worker_;
  std::atomic<std::thread::id> workerId_{};
  bool workerStop_ = false;
  // Under the client mutex: a wake came since the network thread's pass
  // began; the network thread waits (in the transport's poll or on wake_).
  bool wakeRequested_ = false;
  bool waiting_ = false;
  // Under the client mutex: a processCompletedRequest task is queued and
  // has not yet begun.
  bool completionTaskQueued_ = false;
  static constexpr int32_t kCompletionsPerTask = 32;
  std::atomic<bool> workerStarted_{false};

  std::deque<Completion> completions_;
  std::vector<DelayedCompletion> delayedCompletions_;  // min-heap on due

  std::shared_ptr<HttpClientHandler> handler_;
  std::map<TimerKey, TVQ::function<void()>> timers_;

  std::shared_ptr<HttpSessionDataProvider> sessionData_;
  // Back-off windows the throttling recorded, kept until they can be told
  // to the request observer outside the client mutex (reportBackoffs).
  struct PendingBackoff {
    std::string domain;
    std::string path;
    int32_t status = 0;
    double seconds = 0;
    std::string endpoint;
    std::string kind;
    std::string source;
  };
  TVQ::Mutex backoffGuard_{"BackoffReportGuard"};
  std::vector<PendingBackoff> pendingBackoffs_;
  std::atomic<bool> backoffsPending_{false};
  void reportBackoffs();
  BackPressureThrottling throttling_{[this](const BackPressureThrottling::BackoffReport& report) {
    TVQ::UniqueLock<TVQ::Mutex> hold(backoffGuard_);
    pendingBackoffs_.push_back({std::string(report.domain), std::string(report.path), report.status,
                                report.seconds, std::string(report.endpoint),
                                std::string(report.kind), std::string(report.source)});
    backoffsPending_.store(true, std::memory_order_release);
  }};
  std::atomic<int32_t> latencyClientPop_{0};
  std::atomic<int32_t> latencyPopDc_{0};
  double passTime_ = 0;

  TVQ::Mutex setCookieGuard_{"SetCookieGuard"};
  SetCookieHandler setCookieHandler_;
  // Made last and released first: the bridge's slot is gone before the jar.
  SubsystemHandle<CookieJar> cookieJar_;
  Signals::ScopedConnection cookieJarConnection_;
  std::once_flag cookieJarBridgeOnce_;
  TVQ::Mutex statsReporterGuard_{"StatsReporterGuard"};
  std::shared_ptr<StatsReporter> statsReporter_;
  TVQ::Mutex loggerGuard_{"HttpLoggerGuard"};
  std::shared_ptr<HttpLogger> logger_;
  TVQ::Mutex userCertManagerGuard_{"UserCertMgrGuard"};
  std::shared_ptr<UserCertManager> userCertManager_;
  TVQ::Mutex tracerGuard_{"TracerHttpCGuard"};
  std::unique_ptr<Tracer> tracer_;
  TVQ::Mutex traceHookGuard_{"TraceHookFactoryGuard"};
  std::shared_ptr<TraceHookFactory> traceHookFactory_;
  // The observer and the bandwidth sink: read from the network thread
  // while it holds the client mutex and from transfer set-up without it.
  TVQ::Mutex installedGuard_{"HttpClientInstalledGuard"};
  std::shared_ptr<HttpRequestObserver> observer_;
  std::shared_ptr<std::atomic<uint64_t>[]> bandwidthSink_;

  // A leaf lock: nothing else is taken while it is held.
  TVQ::Mutex proxyGuard_{"HttpProxyGuard"};
  std::string proxyHost_;
  uint16_t proxyPort_ = 0;
  int32_t perRoundTripDelayMs_ = 0;
  int32_t constantDelayMs_ = 0;
  void feedBandwidthTracker(uint64_t bytes, bool restart, double seconds, bool report);
  // Made on the first recorded download.
  std::shared_ptr<DownloadBandwidthTracker> bandwidthTracker_;
  // Where the tracker's callbacks report: its background threads may
  // outlive the client, which cuts the link at shutdown.
  struct BandwidthReports;
  std::shared_ptr<BandwidthReports> bandwidthReports_;

  TVQ::OnceFlag cacheDirectoryOnce_{0};
  std::string cacheDirectory_;
  HttpCacheCleanupFields cacheCleanup_;
};

}  // namespace ZVT
