// ZVT::HttpClientStats: the HTTP client's statistics store, a member of the
// client.
//
// Every finished request is fed in as an HttpRequestStatsRecord; the store
// classifies it by service, by asset type and by whether it was external,
// served from the cache or retried, and counts it twice: in the window,
// which is handed to the client's request observer and restarted about once
// a minute (DFIntHttpSendStatsEveryXSeconds), and in running totals that
// live as long as the client. Cache accesses, queue lengths, bandwidth
// tracker events and the connection records of connection tracking land in
// the same store. A few single events (slow name lookups, URLs with dot
// segments, ...) go straight on to the observer.
//
// One lock ("HttpClientStatsGuard") guards every field; it is a leaf lock.
// The observer is always called after it is released, on the caller's
// thread; connection events never call the observer at all, so that they
// neither block on nor re-enter the transfer library they come from.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "net/http/stats/http_cache_cleanup_stats.h"
#include "net/http/request/http_request_observer.h"

ZVT_DECLARE_DFINT(HttpSendStatsEveryXSeconds)

namespace ZVT {

struct HttpCacheKey;
class HttpRequest;
class HttpResponseImpl;

// One connection of the transfer library as connection tracking sees it at
// CONNECT; at DISCONNECT the same record carries the connection's byte
// counts. Version codes: 10, 11, 20, 30, 31, or 0 when unknown.
struct HttpConnectionRecord {
  int64_t connectionId = 0;
  std::string host;
  std::string remoteIp;
  int32_t remotePort = 0;
  bool isIpv6 = false;
  bool hasProxy = false;
  // 0 the FTS host, 1 the content-delivery host, 2 anything else.
  uint8_t trafficClass = 2;
  int32_t httpVersion = 0;
  std::string proxyHost;
  int32_t proxyPort = 0;
  uint8_t proxyHttpVersion = 0;
  // "ngtcp2", "quiche" or "none".
  std::string quicBackend = "none";
  bool hasHttp2Session = false;
  bool hasHttp3Connection = false;
  bool hasQuicConnection = false;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
};

// What the window keeps of a closed connection.
struct HttpClosedConnectionRecord {
  HttpClosedConnectionRecord() = default;
  explicit HttpClosedConnectionRecord(const HttpConnectionRecord& open)
      : connectionId(open.connectionId),
        host(open.host),
        remoteIp(open.remoteIp),
        remotePort(open.remotePort),
        isIpv6(open.isIpv6),
        hasProxy(open.hasProxy),
        trafficClass(open.trafficClass),
        proxyHttpVersion(open.proxyHttpVersion),
        httpVersion(open.httpVersion),
        bytesSent(open.bytesSent),
        bytesReceived(open.bytesReceived) {}

  int64_t connectionId = 0;
  std::string host;
  std::string remoteIp;
  int32_t remotePort = 0;
  bool isIpv6 = false;
  bool hasProxy = false;
  uint8_t trafficClass = 2;
  uint8_t proxyHttpVersion = 0;
  int32_t httpVersion = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
};

// Closed connections are summed per kind of connection, not per host.
struct HttpConnectionBytesKey {
  uint8_t trafficClass = 0;
  int32_t httpVersion = 0;
  bool isIpv6 = false;
  bool hasProxy = false;
  friend bool operator==(const HttpConnectionBytesKey&, const HttpConnectionBytesKey&) = default;
};

struct HttpConnectionBytesKeyHash {
  size_t operator()(const HttpConnectionBytesKey& key) const {
    return std::hash<uint64_t>()(
        (static_cast<uint64_t>(key.trafficClass) << 40) ^
        (static_cast<uint64_t>(static_cast<uint32_t>(key.httpVersion)) << 2) ^
        (key.isIpv6 ? 2u : 0u) ^ (key.hasProxy ? 1u : 0u));
  }
};

struct HttpConnectionBytes {
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
};

struct HttpAssetTraffic {
  int64_t count = 0;
  int64_t bytes = 0;
  int64_t redirects = 0;
};

struct HttpCacheAccessCounts {
  int64_t count = 0;
  int64_t bytes = 0;
  int64_t redirectCount = 0;
  int64_t redirectBytes = 0;
};

// The counters that the window and the totals both keep. "Internal" is a
// request without the external mark; "failed" is neither succeeded nor
// aborted.
struct HttpStatsCounters {
  double successLatencyMs = 0;
  double failureLatencyMs = 0;
  double abortedLatencyMs = 0;
  double simulatedDelayMs = 0;
  int32_t successCount = 0;
  int32_t failureCount = 0;
  int32_t successTimedCount = 0;
  int32_t failureTimedCount = 0;
  int32_t abortedCount = 0;
  int32_t staleQueuedFailureCount = 0;
  int32_t persistenceSuccessCount = 0;
  int32_t persistenceFailureCount = 0;
  int32_t failure503Count = 0;
  int32_t failure429Count = 0;
  int32_t cdnFailure429Count = 0;
  int32_t cdnFailure503Count = 0;
  int32_t cdnFailureCount = 0;
  int32_t retriedSuccessCount = 0;
  int32_t retriedFailureCount = 0;
  int32_t retriedFailure503Count = 0;
  int32_t retriedFailure429Count = 0;
  int32_t retryAllowedCount = 0;
  int32_t successAfter503Count = 0;
  int32_t successAfter429Count = 0;
  int32_t extraEventCount = 0;
  int32_t marketplaceSuccessCount = 0;
  int32_t marketplaceFailureCount = 0;
  int32_t simulatedDelayCount = 0;
  int32_t forcedEvictionHitCount = 0;
  int32_t forcedEvictionMissCount = 0;
  int32_t internalNetworkSuccessCount = 0;
  int32_t internalNetworkRedirects = 0;
  int32_t retriedCount = 0;
  int32_t internalFailureCount = 0;
  int32_t internalExceptionCount = 0;
  int32_t internalAbortedCount = 0;
  int32_t internalCacheSuccessCount = 0;
  int32_t internalCachedRedirectFollows = 0;
  int32_t externalSuccessCount = 0;
  int32_t externalRedirects = 0;
  int32_t externalFailureCount = 0;
  int32_t externalExceptionCount = 0;
  int32_t externalAbortedCount = 0;
  int32_t internalGrantsSuccessCount = 0;
  int32_t internalGrantsFailureCount = 0;
  int32_t externalGrantsSuccessCount = 0;
  int32_t externalGrantsFailureCount = 0;
  int32_t revalidationRequestedCount = 0;
  int32_t revalidatedCount = 0;
  int32_t cacheLookupFoundCount = 0;
  int32_t cacheLookupMissCount = 0;
};

// The transport's cookie-store figures of one request, when it kept them.
struct HttpCookieStoreMetrics {
  bool recorded = false;
  bool sticky = false;
  std::array<uint8_t, 16> values{};
};

// One finished request, as the completion dispatch fills it and the
// observer receives it inside the window.
struct HttpRequestStatsRecord {
  double transferSeconds = 0;
  double totalTimeMs = 0;
  std::string url;  // the request's log form
  int64_t responseBytes = 0;
  int64_t requestBytes = 0;
  bool bodyCompressed = false;
  std::string failureBody;
  std::string errorText;
  std::string errorDetails;
  bool succeeded = false;
  // The exception status (FIntHttpInfluxClientExceptionStatusCode) for a
  // transport error.
  int32_t status = 0;
  std::string remoteAddress;
  std::string attemptedAddresses;
  std::string finalUrl;
  std::string networkType;
  std::string cdnProvider;
  std::string edge;
  std::string region;
  std::string machineId;
  std::string origin;
  std::string method;
  std::string assetType;
  int64_t cacheEntryStamp = 0;
  int32_t kind = 0;  // 23: a telemetry upload
  double firstByteSeconds = 0;
  double dnsSeconds = 0;
  double serverSeconds = 0;
  double queueSeconds = 0;
  double retryWaitSeconds = 0;
  int32_t redirectCount = 0;
  int32_t cachedRedirectFollows = 0;
  int32_t redirectCacheHits = 0;
  int32_t cachedRedirectHops = 0;
  int32_t minCacheCheckVersion = -1;  // -1: no cache entry involved
  int32_t cachePolicy = 0;
  bool retryAllowed = false;
  int32_t previousStatus = 0;
  bool fromCache = false;
  bool localAnswer = false;
  bool staleInQueue = false;
  bool delayedBySimulation = false;
  int32_t connectionReuse = -1;
  int32_t tlsVersion = 0;
  std::string_view httpVersionUsedName;  // static text
  std::string_view httpVersionRequestedName;
  int32_t error = 0;  // HttpError
  std::string transportErrorText;
  int64_t firstKindQueuePosition = -1;
  bool transportMark = false;
  double waitSinceHandoffSeconds = 0;
  HttpCookieStoreMetrics cookieStoreMetrics;
  double callbackSeconds = 0;
  double msSinceNetworkChange = 0;
  bool hasNetworkChange = false;
  int32_t probeAnnotation = 0;
  bool hasProbeAnnotation = false;
  bool external = false;
  bool hasGrantsToken = false;
  bool revalidationRequested = false;
  bool revalidated = false;
  bool simulatedDelay = false;
  bool simulatedDelayFlag = false;
  double simulatedDelayMs = 0;
  float priority = 0;
  int64_t bodySize = 0;
  bool hasStreamingCallback = false;
  int64_t requestValue1 = 0;
  bool hasRangeHeader = false;
  bool invalidRangeMark = false;
  int32_t streamingMode = 0;
  uint64_t requestValue2 = 0;
};

// How one qualifying request spent its time in the client.
struct HttpThroughputSample {
  int64_t firstQueuePosition = -1;
  int64_t firstKindQueuePosition = -1;
  // Running counts seen at the request's start: all tracked, indefinite,
  // on its host, then two the client does not keep yet (-1).
  std::array<int64_t, 5> queueCounters{-1, -1, -1, -1, -1};
  double queueSeconds = 0;       // firstStartTime - firstQueuedTime
  double transferSeconds = 0;    // endTime - startTime
  double completingSeconds = 0;  // completingTime - endTime
  double sinceSendSeconds = 0;   // now - sentTime
  bool reusedConnection = false;
  bool zeroPriority = false;
  int32_t httpVersionUsed = 0;
  int32_t httpVersionRequested = 0;
};

enum class HttpServiceClass : int32_t { Persistence = 0, Marketplace = 1, Other = 2 };

// Maps keyed by asset class ("Image", ..., "Misc", "None", "None_cdnRequest").
template <typename T>
using HttpAssetClassMap = std::map<std::string, T, std::less<>>;

// The statistics since the last report. An empty window has every number
// 0, every container empty and startTime 0 (not yet started).
// The WebSocket connections of a window, as their sockets reported them
// (net/cache/web_socket.h).
struct HttpWebSocketCounts {
  // Attempts that ended: opened, or closed without opening.
  int32_t connectAttempts = 0;
  int32_t opened = 0;
  // Of the attempts that never opened, those whose upgrade was started.
  int32_t failedAfterUpgrade = 0;
  int32_t devOriginatedAttempts = 0;
  // Milliseconds from connecting to Open, summed over the opened ones.
  double openMsTotal = 0;
  // Sessions (Open to Closed) that ended, and those that ended by a
  // failure.
  int32_t sessions = 0;
  int32_t failedSessions = 0;
  double sessionMsTotal = 0;
};

struct HttpStatsWindow {
  double startTime = 0;
  std::vector<HttpRequestStatsRecord> requests;
  std::vector<HttpConnectionRecord> openedConnections;
  std::vector<HttpClosedConnectionRecord> closedConnections;
  std::unordered_map<HttpConnectionBytesKey, HttpConnectionBytes, HttpConnectionBytesKeyHash>
      connectionBytes;
  std::vector<HttpThroughputSample> throughputSamples;
  std::map<std::string, int32_t, std::less<>> locallyThrottledByKey;
  int32_t locallyThrottledCount = 0;
  std::map<std::string, int32_t, std::less<>> locallyThrottledByKey2;
  int32_t cacheableAttempts = 0;
  int32_t cachedRedirectHops = 0;
  HttpAssetClassMap<HttpCacheAccessCounts> cacheWritesByAssetType;
  HttpAssetClassMap<HttpCacheAccessCounts> cacheReadsByAssetType;
  HttpAssetClassMap<HttpAssetTraffic> uncachedByAssetType;
  HttpAssetClassMap<HttpAssetTraffic> networkByAssetType;
  HttpAssetClassMap<HttpAssetTraffic> cacheHitsByAssetType;
  HttpAssetClassMap<HttpAssetTraffic> cachedRedirectsByAssetType;
  HttpStatsCounters counters;
  std::map<std::string, int32_t, std::less<>> checkVersionCounts;
  int32_t attempts = 0;
  uint64_t responseBytes = 0;
  uint64_t networkResponseBytes = 0;
  uint64_t maxDelayedQueueLength = 0;
  // Per content-delivery provider, for kinds 0, 1 and 2.
  std::array<std::unordered_map<std::string, uint64_t>, 3> invalidRangeCounts;
  bool hasBandwidthEstimate = false;
  bool bandwidthTrackerFailed = false;
  std::string bandwidthTrackerError;
  int32_t bandwidthTrackerValue1 = 0;
  int32_t bandwidthTrackerValue2 = 0;
  std::string bandwidthTrackerDetail;
  int32_t bandwidthQueries = 0;
  // Stale records the bandwidth tracker's cache load dropped.
  int32_t bandwidthRecordsDropped = 0;
  // The last published bandwidth (Mbit/s) and the bytes behind it.
  double bandwidthEstimate = 0;
  uint64_t bandwidthEstimateBytes = 0;
  double bandwidthSessionSeconds = 0;
  std::array<uint64_t, 6> outcomeCounts{};
  // Slots of one outcome kind per asset class.
  static constexpr size_t kOutcomeSlots = 8;
  std::array<HttpAssetClassMap<std::array<uint64_t, kOutcomeSlots>>, 3> outcomesByAssetType;
  uint64_t uploadBytes = 0;
  uint64_t telemetryUploadBytes = 0;
  HttpWebSocketCounts webSockets;
};

class HttpClientStats {
 public:
  // Gives the client's current request observer (empty when none); the
  // store asks it at each report, so a replaced observer takes effect at
  // once.
  using ObserverSource = TVQ::function<std::shared_ptr<HttpRequestObserver>()>;
  // Seconds of a monotonic clock; Time::now unless a test gives its own.
  using Clock = double (*)();

  static constexpr std::string_view kCheckVersionPrefix = "HttpCacheCheckVersion_";

  explicit HttpClientStats(ObserverSource observers = {}, Clock clock = nullptr);
  ~HttpClientStats();
  HttpClientStats(const HttpClientStats&) = delete;
  HttpClientStats& operator=(const HttpClientStats&) = delete;

  // --- Requests ----------------------------------------------------------------

  // The completion dispatch's steps before the caller's callback: the
  // throughput sample of a qualifying request, the request counts, the TLS
  // failure of an external request, and `record` filled from the request
  // and its response (taken now: the callback may take the body). False,
  // with nothing done, for a request without statistics; otherwise the
  // dispatch sets callbackSeconds and passes the record to recordRequest.
  bool beginRequestRecord(HttpRequest& request, const HttpResponseImpl& response,
                          HttpRequestStatsRecord& record);
  // Counts a finished request, keeps its record in the window and reports
  // the window when it is due.
  void recordRequest(const HttpRequestStatsRecord& record);
  void recordRequest(HttpRequestStatsRecord&& record);
  void recordThroughputSample(const HttpThroughputSample& sample);
  void recordRequestCounts(int32_t attempts, int32_t cacheable, int32_t cachedHops);
  // A read (isWrite false) or a store of the cache entry of `key`.
  void recordCacheAccess(bool isWrite, const HttpCacheKey& key, uint64_t bytes, bool isRedirect);
  void recordCacheAccess(bool isWrite, std::string_view url, std::string_view assetType,
                         uint64_t bytes, bool isRedirect);
  void countCacheLookup(bool found);
  // Kinds other than 0, 1 and 2 are ignored.
  void recordInvalidRange(int32_t kind, std::string_view provider);
  void recordDelayedQueueLength(uint64_t length);
  // A lookup of an asset on the refetch list: still pending, or fetched
  // again already.
  void countRefetchLookup(bool pending);
  // The bandwidth tracker's published value: Mbit/s over `totalBytes`.
  void recordBandwidthEstimate(uint64_t totalBytes, double mbps);
  void addDroppedBandwidthRecords(int32_t count);
  void countBandwidthQuery();
  // The network identity's failure when the tracker was made: the system
  // call, its result, the errno and the failure text.
  void recordBandwidthTrackerError(std::string_view syscall, int32_t returnValue,
                                   int32_t errnoValue, std::string_view errorData);
  void markBandwidthTrackerFailed();
  void countExtraEvent();
  // kind 0..2 and a slot below HttpStatsWindow::kOutcomeSlots; others are
  // ignored.
  void recordOutcome(int32_t kind, bool primary, int32_t slot, std::string_view assetType,
                     uint64_t bytes);
  void recordAssetEvent(std::string_view assetType, int32_t type);
  uint64_t getTotalResponseBytes() const;
  uint64_t getTotalNetworkResponseBytes() const;

  // Reports the window when DFIntHttpSendStatsEveryXSeconds have passed
  // since it started (the first call only starts it).
  void reportIfDue() { report(false); }
  // Whether reportIfDue may have something to do at `at` (a test without
  // the store's lock, for the network thread's every pass).
  bool mayReportAt(double at) const {
    const double start = windowStart_.load(std::memory_order_relaxed);
    return start == 0 || at > start + DFInt::HttpSendStatsEveryXSeconds.get();
  }
  // Reports the window now, empty or not: at the client's destroy and on a
  // network change, so that no window is lost.
  void reportNow() { report(true); }

  // The asset class of a request or cache entry: one of the known asset
  // types itself, "Misc" for any other text; without one, "None_cdnRequest"
  // when `cdnCheck` is set and `url` holds the content-delivery domain,
  // else "None". The view is of static text.
  static std::string_view classifyAssetType(std::string_view assetType, std::string_view url = {},
                                            bool cdnCheck = false);
  // The asset classes by index: the known asset types, then "Misc", "None"
  // and "None_cdnRequest".
  static constexpr size_t kAssetClassCount = 18;
  static std::string_view assetClassName(size_t index);
  static size_t classifyAssetTypeIndex(std::string_view assetType, std::string_view url = {},
                                       bool cdnCheck = false);
  // Persistence or marketplace when the URL's path is exactly that word.
  static HttpServiceClass classifyService(std::string_view url);

  // --- Connections and single events --------------------------------------------------

  // Connection tracking, on the transfer thread: these take only the
  // store's lock and never call the observer. Opened records are kept for
  // a DFIntHttpConnTrackPointsHundredthsPercent share of connections,
  // closed ones for DFIntHttpConnXferPointsHundredthsPercent; the bytes of
  // every closed connection are summed.
  void recordConnectionOpened(const HttpConnectionRecord& record);
  void recordConnectionClosed(const HttpClosedConnectionRecord& record);
  void recordConnectionClosed(const HttpConnectionRecord& record) {
    recordConnectionClosed(HttpClosedConnectionRecord(record));
  }
  void recordSocketBufferResult(bool success, const std::string& option, int32_t value,
                                int32_t error);
  // A name lookup of `seconds` for `url` (its log form); reported when it
  // took longer than the threshold of the URL's host class.
  void reportSlowDns(const std::string& url, double seconds);
  void reportExternalTlsFailure(const std::string& host);
  // A request was started with ".." as a path segment; `url` is its log
  // form, `external` the request's mark.
  void reportDotSegmentUrl(const std::string& url, bool external);
  // Fills the report fields of a cleanup pass's figures and hands them on.
  void reportCacheCleanup(HttpCacheCleanupStats& stats);
  void recordLocallyThrottled(const std::string& finalUrl, const std::string& key);

  // --- WebSockets --------------------------------------------------------------------

  // The reporter a new WebSocket of the client takes: it counts the
  // socket's attempts and sessions into the window and hands every
  // notification on to the observer, asked at each call. Empty while no
  // observer is installed: a socket made then reports nothing. It outlives
  // the store harmlessly (it does nothing once the store is gone).
  std::shared_ptr<HttpRequestObserver> getWebSocketReporter();
  void recordWebSocketConnectAttempt(const WebSocketConnectAttempt& attempt);
  void recordWebSocketSession(const WebSocketSession& session);

  std::shared_ptr<HttpRequestObserver> getRequestObserver() const {
    return observers_ ? observers_() : nullptr;
  }

  // --- Reading -----------------------------------------------------------------------

  HttpStatsCounters getTotals() const;
  std::map<std::string, int32_t, std::less<>> getCheckVersionTotals() const;
  int32_t getTotalAttempts() const;
  uint64_t getMaxDelayedQueueLength() const;
  // A copy of the window as it stands (diagnostics and tests).
  HttpStatsWindow copyWindow() const;

 private:
  struct Classified;
  // What a recorded request adds to the four request-traffic maps of its
  // asset class, kept by class index (and check versions by number) while
  // the window runs, and made into the window's maps when it is handed
  // over: a request then costs no lookups of text keys.
  enum AssetMap : size_t { kUncached, kNetwork, kCacheHits, kCachedRedirects, kAssetMapCount };
  struct AssetTally {
    HttpAssetTraffic traffic;
    bool used = false;
  };
  using AssetTallies = std::array<std::array<AssetTally, kAssetMapCount>, kAssetClassCount>;
  using VersionCounts = std::map<int32_t, int32_t>;

  void report(bool force);
  template <typename Record>
  void recordRequestImpl(Record&& record);
  void countRequestLocked(const HttpRequestStatsRecord& record, const Classified& classes);
  HttpAssetTraffic& tallyLocked(AssetMap map, size_t assetClass);
  // The window's maps from the tallies.
  static void fillWindow(HttpStatsWindow& window, const AssetTallies& tallies,
                         const VersionCounts& versions);
  static std::map<std::string, int32_t, std::less<>> versionTexts(const VersionCounts& versions);
  double now() const;

  class WebSocketReporter;

  ObserverSource observers_;
  Clock clock_;
  const std::shared_ptr<WebSocketReporter> webSocketReporter_;

  mutable TVQ::Mutex mutex_{"HttpClientStatsGuard"};
  HttpStatsWindow window_;
  // window_.startTime, readable without the lock.
  std::atomic<double> windowStart_{0};
  AssetTallies assetTallies_{};
  VersionCounts checkVersions_;
  HttpStatsCounters totals_;
  VersionCounts checkVersionTotals_;
  int32_t totalAttempts_ = 0;
  uint64_t totalResponseBytes_ = 0;
  uint64_t totalNetworkResponseBytes_ = 0;
  uint64_t maxDelayedQueueLength_ = 0;
  double lastCleanupReportTime_ = 0;
  int32_t lastCleanupReportAttempts_ = 0;
};

}  // namespace ZVT
