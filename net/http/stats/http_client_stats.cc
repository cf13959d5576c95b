/*
 * Counts finished HTTP requests, cache accesses, connections and single events, in a window that
 * is reported periodically and, for part of the figures, in totals that outlive it. A request is
 * flattened into a record, classified without the lock, then counted and stored under mutex_.
 * Asset-class and check-version tallies are kept beside the window in compact form and merged into
 * its maps when a window is reported or copied. A report swaps the window and tallies for empty
 * ones under the lock. Observers are called after the lock is released, so they may call back into
 * this class.
 */
#include "net/http/stats/http_client_stats.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "analytics/client_session_tracker.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/global_state.h"
#include "base/runtime/network_monitor.h"
#include "base/runtime/random.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "net/cache/http_cache_key.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/url_trust.h"

// The two Points flags count in hundredths of a percent and default to 0, which samples no
// connection until they are raised. The report interval is in seconds, the slow-DNS thresholds in
// milliseconds.
ZVT_DFINT(HttpSendStatsEveryXSeconds, 60)
ZVT_DFINT(HttpConnTrackPointsHundredthsPercent, 0)
ZVT_DFINT(HttpConnXferPointsHundredthsPercent, 0)
ZVT_DFINT(HttpClientExternalTlsPeerVerificationFailHundrethsPercentage, 0)
ZVT_DFINT(SlowDnsPlatformRequestThresholdMs, 50)
ZVT_DFINT(SlowDnsCdnRequestThresholdMs, 100)
ZVT_DFINT(SlowDnsExternalRequestThresholdMs, 500)
ZVT_FINT(HttpInfluxClientExceptionStatusCode, 0)
ZVT_DFINT(SendHttpBodyOnFailureMaxBytes, 128)

namespace ZVT {

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

constexpr std::string_view kMisc = "Misc";
constexpr std::string_view kNone = "None";
constexpr std::string_view kNoneCdn = "None_cdnRequest";
// The value of a record's kind whose uploaded bytes are also added to the telemetry share.
constexpr int32_t kTelemetryUploadKind = 23;

// The position in this table is the asset class: it also indexes assetTallies_. The first fifteen
// names are matched against a request's asset type, the last three are fallbacks. A new name has
// to go before kMisc, with kKnownAssetTypes, the three fallback indexes and kAssetClassCount moved
// along, or tallies would be reported under the wrong name.
constexpr std::string_view kAssetClassNames[HttpClientStats::kAssetClassCount] = {
    "Image",
    "Video",
    "TexturePack",
    "Audio",
    "Mesh",
    "Animation",
    "SolidModel",
    "Lua",
    "Model",
    "FontFamily",
    "FontFile",
    "MeshHiddenSurfaceRemoval",
    "LocalizationTableManifest",
    "LocalizationTableTranslation",
    "Place",
    kMisc,
    kNone,
    kNoneCdn,
};
// Positions 0 to 14 are known types, 15 to 17 the fallbacks, 18 names in all.
constexpr size_t kKnownAssetTypes = 15;
constexpr size_t kMiscIndex = 15;
constexpr size_t kNoneIndex = 16;
constexpr size_t kNoneCdnIndex = 17;

// Finds or creates the entry for a key. The lookup works on the view itself, so a string is built
// just for a key that is not there yet; this needs a map with a transparent comparator. A new
// entry is value-initialised, so counters in it start at 0 and callers can add at once.
template <typename Map>
typename Map::mapped_type& entryFor(Map& map, std::string_view key) {
  const auto found = map.find(key);
  if (found != map.end()) return found->second;
  return map.try_emplace(std::string(key)).first->second;
}

// "HttpCacheCheckVersion_" and the version, in a buffer of the caller's.
struct CheckVersionKey {
  // The prefix takes 22 characters and an int32_t at most 11 (-2147483648), so 48 leaves room and
  // to_chars cannot run out of space.
  char text[48];
  size_t length = 0;

  explicit CheckVersionKey(int32_t version) {
    const std::string_view prefix = HttpClientStats::kCheckVersionPrefix;
    std::copy(prefix.begin(), prefix.end(), text);
    const auto written = std::to_chars(text + prefix.size(), text + sizeof(text), version);
    length = static_cast<size_t>(written.ptr - text);
  }
  // The text has no terminating null, so its length has to come from here. The view points into
  // this object and must not outlive it.
  std::string_view view() const { return {text, length}; }
};

// Draws against a "HundredthsPercent" flag; no draw for a share of 0.
bool sampled(int32_t hundredthsPercent) {
  // A flag of 250 accepts the draws 0 to 249 out of 10000, which is 2.5 percent; 10000 or more
  // accepts every draw.
  if (hundredthsPercent <= 0) return false;
  return Random::getGlobalUInt32() % 10000u < static_cast<uint32_t>(hundredthsPercent);
}

// A negative size would become a huge number when cast to unsigned and ruin the sums it is added
// to.
uint64_t nonNegative(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// The base domain is kept as ".example.test"; a host test needs it without
// its leading dot, or "www.example.test" would not lie inside it.
StringSlice baseDomainForHostTest() {
  const std::string& domain = GlobalState::getBaseDomain();
  StringSlice slice(domain);
  while (!slice.empty() && slice[0] == '.') slice.dropFront(1);
  // Empty when no base domain is set or it consists of dots; reportSlowDns then skips its platform
  // test.
  return slice;
}

}  // namespace

// What recordRequest works out before it takes the lock.
struct HttpClientStats::Classified {
  // The defaults are the answer for a request that matches no service, has no asset type and did
  // not fail at a CDN.
  HttpServiceClass service = HttpServiceClass::Other;
  size_t assetClass = kNoneIndex;
  bool contentDeliveryFailure = false;
};

HttpClientStats::HttpClientStats(ObserverSource observers, Clock clock)
    : observers_(std::move(observers)), clock_(clock) {}

HttpClientStats::~HttpClientStats() = default;

// Times taken in this unit come from here, so a clock passed to the constructor governs window
// starts, due tests and cleanup intervals alike; without one the system time is used.
double HttpClientStats::now() const { return clock_ != nullptr ? clock_() : Time::now(); }

// --- Classification ---------------------------------------------------------------

std::string_view HttpClientStats::assetClassName(size_t index) {
  // An index outside the table gives the Misc name and is not read past the end.
  return index < kAssetClassCount ? kAssetClassNames[index] : kMisc;
}

// A type that is given decides alone: one of the fifteen names gives its index, any other text
// Misc, even the text "None". The URL matters just for an empty type, and then only when the
// caller asks for the CDN check.
size_t HttpClientStats::classifyAssetTypeIndex(std::string_view assetType, std::string_view url,
                                               bool cdnCheck) {
  if (!assetType.empty()) {
    // Fifteen short names: a comparison of lengths rules out most at once.
    for (size_t i = 0; i < kKnownAssetTypes; ++i)
      if (kAssetClassNames[i] == assetType) return i;
    return kMiscIndex;
  }
  if (cdnCheck && !url.empty()) {
    const std::string domain = Http::getCdnBaseDomain();
    // The empty test is needed because searching for an empty text succeeds at position 0, which
    // would turn every request without a type into a CDN one.
    if (!domain.empty() && url.find(domain) != std::string_view::npos) return kNoneCdnIndex;
  }
  return kNoneIndex;
}

std::string_view HttpClientStats::classifyAssetType(std::string_view assetType,
                                                    std::string_view url, bool cdnCheck) {
  return kAssetClassNames[classifyAssetTypeIndex(assetType, url, cdnCheck)];
}

HttpServiceClass HttpClientStats::classifyService(std::string_view url) {
  // The path as ZVT::Url makes it: the text's own when it is written as Url
  // would normalise it, else parsed.
  std::string_view host;
  std::string_view path;
  if (Url::splitPlain(url, host, path)) {
    if (path == "/persistence") return HttpServiceClass::Persistence;
    if (path == "/marketplace") return HttpServiceClass::Marketplace;
    return HttpServiceClass::Other;
  }
  const Url parsed{StringSlice(url.data(), url.size())};
  if (parsed.hasPathPrefixCaseSensitive("persistence")) return HttpServiceClass::Persistence;
  if (parsed.hasPathPrefixCaseSensitive("marketplace")) return HttpServiceClass::Marketplace;
  return HttpServiceClass::Other;
}

// --- Requests ---------------------------------------------------------------------

bool HttpClientStats::beginRequestRecord(HttpRequest& request, const HttpResponseImpl& response,
                                         HttpRequestStatsRecord& record) {
  // A request that opts out leaves no trace: the attempt counts below are skipped as well, and the
  // record stays as it was.
  if (request.hasNoStatistics()) return false;
  const double at = now();
  const HttpError error = response.error;
  const int32_t cachePolicy = request.getCachePolicy();

  // Samples come from requests with a plain course: no error, cached redirect, local answer,
  // retry, challenge or web socket. Elsewhere the intervals below would contain waits that say
  // nothing about throughput.
  if (error == HttpError::OK && !request.usesPlatformHttpStack() &&
      response.cachedRedirectHops == 0 && cachePolicy != 6 && !response.localAnswer &&
      !request.aborted && !request.wasQvcChallenged && !request.staleQueued &&
      request.flagsLoadedAtCreation && request.retryAttempt == 0 && !request.isWebSocket()) {
    HttpThroughputSample sample;
    sample.firstQueuePosition = request.firstQueuePosition;
    sample.firstKindQueuePosition = request.firstKindQueuePosition;
    sample.queueSeconds = request.firstStartTime - request.firstQueuedTime;
    sample.transferSeconds = request.endTime - request.startTime;
    sample.completingSeconds = request.completingTime - request.endTime;
    sample.sinceSendSeconds = at - request.sentTime;
    // A connectionReuse of 0 is what counts as a reused connection here; the record further down
    // keeps the raw number.
    sample.reusedConnection = request.connectionReuse == 0;
    sample.zeroPriority = request.getPriority() == 0.0f;
    sample.httpVersionUsed = request.httpVersionUsed;
    sample.httpVersionRequested = request.httpVersionRequested;
    recordThroughputSample(sample);
  }

  // Each redirect and each policy retry is another attempt beside the first: 2 redirects and 1
  // retry make 4. These counts are added here and not in recordRequest, so calling this method
  // twice for one request counts its attempts twice.
  const int32_t attempts = response.redirectCount + request.policyRetries + 1;
  // With 4 attempts and 3 cached hops, policy 0 records 4, 0, 0 (nothing cacheable), policy 2
  // records 4, 1, 1 (one cacheable attempt and at most one hop), and the other policies record 4,
  // 4, 3.
  if (cachePolicy == 0)
    recordRequestCounts(attempts, 0, 0);
  else if (cachePolicy == 2)
    recordRequestCounts(attempts, 1, std::min(response.cachedRedirectHops, 1));
  else
    recordRequestCounts(attempts, attempts, response.cachedRedirectHops);
  if (request.isExternal() && error == HttpError::TlsVerificationFail)
    reportExternalTlsFailure(request.getHost());

  HttpRequestStatsRecord& r = record;
  r.transferSeconds = request.endTime - request.startTime;
  double totalSeconds = request.endTime - request.sentTime;
  // The time spent on the challenge is taken out of the total, but not while the pause is still
  // open on a request that was not aborted.
  if (request.wasQvcChallenged && (request.pauseEnded || request.aborted))
    totalSeconds -= request.challengeTime;
  r.totalTimeMs = totalSeconds * 1000.0;
  r.url = request.getLogUrl();
  const std::string_view body = response.getBody();
  r.responseBytes = static_cast<int64_t>(body.size());
  r.requestBytes = request.hasBody() ? static_cast<int64_t>(request.getBody().size()) : 0;
  r.bodyCompressed = request.isBodyCompressed();
  if (error != HttpError::OK) {
    r.succeeded = false;
    r.errorText = response.errorSummary;
    r.errorDetails = response.errorDetails;
    // A transport error has no HTTP status, so the flag's value takes its place.
    // countRequestLocked compares the status with the same flag to separate exceptions from HTTP
    // failures.
    r.status = FInt::HttpInfluxClientExceptionStatusCode.get();
    r.transportErrorText = request.errorText();
  } else if (response.status < 400 || response.status > 599) {
    // Everything outside 400 to 599 lands here, so a 304 is a success just like a 200.
    r.succeeded = true;
    r.errorText = "No error";
    r.status = response.status;
  } else {
    r.succeeded = false;
    r.errorText = response.reasonPhrase;
    if (response.localAnswer) r.errorDetails = response.errorDetails;
    r.status = response.status;
  }
  // At most this many bytes of a failed response are kept, 128 by default; a shorter body is kept
  // whole, and 0 or less keeps none.
  const int32_t bodyLimit = DFInt::SendHttpBodyOnFailureMaxBytes.get();
  if (!r.succeeded && bodyLimit > 0)
    r.failureBody.assign(body.substr(0, static_cast<size_t>(bodyLimit)));
  r.remoteAddress = response.remoteAddress;
  r.attemptedAddresses = response.attemptedAddresses;
  r.finalUrl.assign(response.getLastUrl());
  r.networkType = NetworkMonitor::getNetworkType();
  // After a transport error the five header fields keep what the record already held.
  if (error == HttpError::OK) {
    // The five in one pass over the response's header block.
    static constexpr std::string_view kNames[] = {"Zvt-Cdn-Provider", "x-zorvat-edge",
                                                  "x-zorvat-region", "zorvat-machine-id",
                                                  "X-Zvtl-Origin"};
    std::string_view values[std::size(kNames)];
    Http::findFirstHeaderValues(response.getHeaders(), kNames, values);
    // The values come back in the order of kNames, so these indexes and that list have to change
    // together.
    r.cdnProvider.assign(values[0]);
    r.edge.assign(values[1]);
    r.region.assign(values[2]);
    r.machineId.assign(values[3]);
    r.origin.assign(values[4]);
  }
  r.method = request.getMethod();
  r.assetType.assign(request.getHeader("AssetType"));
  r.cacheEntryStamp = static_cast<int64_t>(response.cacheEntryStamp);
  r.kind = static_cast<int32_t>(request.getKind());
  r.dnsSeconds = request.transferTimings[0];
  r.firstByteSeconds = request.transferTimings[5];
  r.serverSeconds = request.transferTimings[6];
  r.queueSeconds = request.firstStartTime - request.firstQueuedTime;
  r.retryWaitSeconds = request.totalRetryWait;
  r.redirectCount = response.redirectCount;
  r.cachedRedirectFollows = response.cachedRedirectFollows;
  r.redirectCacheHits = response.redirectCacheHits;
  r.cachedRedirectHops = response.cachedRedirectHops;
  r.minCacheCheckVersion = response.minCacheCheckVersion;
  r.cachePolicy = cachePolicy;
  r.retryAllowed = request.getRetry();
  r.previousStatus = request.previousStatus;
  r.fromCache = response.fromCache;
  r.localAnswer = response.localAnswer;
  r.staleInQueue = request.staleQueued;
  r.connectionReuse = request.connectionReuse;
  r.tlsVersion = request.tlsVersion;
  r.httpVersionUsedName = toString(static_cast<HttpVersionCode>(request.httpVersionUsed));
  r.httpVersionRequestedName = toString(static_cast<HttpVersionCode>(request.httpVersionRequested));
  r.error = static_cast<int32_t>(error);
  r.firstKindQueuePosition = request.firstKindQueuePosition;
  // An endTime of 0 means the request never got that far; subtracting it would report the clock's
  // whole reading as a wait.
  r.waitSinceHandoffSeconds = request.endTime != 0 ? at - request.endTime : 0.0;
  r.external = request.isExternal();
  r.hasGrantsToken = !request.getGrantsToken().empty();
  r.revalidationRequested = response.revalidationRequested;
  r.revalidated = response.revalidated;
  r.priority = request.getPriority();
  r.bodySize = request.bodySize;
  r.hasStreamingCallback = static_cast<bool>(request.getStreamingCallback());
  r.hasRangeHeader = request.hasHeader("Range");
  r.streamingMode = static_cast<int32_t>(request.getStreamingMode());
  return true;
}

// Copies the record into the window and leaves the caller's intact. The overload below moves it,
// which spares copying its many strings.
void HttpClientStats::recordRequest(const HttpRequestStatsRecord& record) {
  recordRequestImpl(record);
}

void HttpClientStats::recordRequest(HttpRequestStatsRecord&& record) {
  recordRequestImpl(std::move(record));
}

// Does the costly part first, without the lock: classification and, for some failures, parsing the
// final URL. The lock then covers the counting, the storing and the due test, and a report is
// started after it is released.
template <typename Record>
void HttpClientStats::recordRequestImpl(Record&& record) {
  const HttpRequestStatsRecord& r = record;
  Classified classes;
  classes.service = classifyService(r.url);
  classes.assetClass = classifyAssetTypeIndex(r.assetType);
  if (!r.succeeded && r.error != static_cast<int32_t>(HttpError::Aborted)) {
    const int32_t exceptionStatus = FInt::HttpInfluxClientExceptionStatusCode.get();
    // Statuses 424, 429, 502 and 503 qualify, and so does a host name that could not be resolved.
    // A 404 from a CDN host does not. The URL is parsed only after this test, which keeps that
    // cost away from the ordinary request.
    const bool qualifies =
        r.status == 424 || r.status == 429 || r.status == 502 || r.status == 503 ||
        (r.status == exceptionStatus && r.error == static_cast<int32_t>(HttpError::DnsResolve));
    if (qualifies && !r.finalUrl.empty())
      classes.contentDeliveryFailure =
          Http::isCdnUrl(Url(StringSlice(r.finalUrl.data(), r.finalUrl.size())));
  }
  // reportIfDue's test, made under the same lock: a report is rarely due.
  const double at = now();
  bool due = false;
  {
    Lock lock(mutex_);
    countRequestLocked(r, classes);
    // Stored after counting, because r refers to the same object as record: once an rvalue record
    // has been moved into the window, its strings can no longer be relied on.
    window_.requests.push_back(std::forward<Record>(record));
    // A startTime of 0 marks a window that has not begun; the first record begins it. windowStart_
    // repeats the value as an atomic, so the two have to be set together, with the lock held.
    if (window_.startTime == 0) {
      window_.startTime = at;
      windowStart_.store(at, std::memory_order_relaxed);
    } else
      due = at > window_.startTime + DFInt::HttpSendStatsEveryXSeconds.get();
  }
  // Outside the block, so the mutex is free again when the report takes it.
  if (due) reportIfDue();
}

// The caller must hold mutex_. Asking for a tally marks it as used even if 0 is added afterwards,
// so the class gets an entry in the reported map. Ask only for tallies that should appear there.
HttpAssetTraffic& HttpClientStats::tallyLocked(AssetMap map, size_t assetClass) {
  AssetTally& tally = assetTallies_[assetClass][map];
  tally.used = true;
  return tally.traffic;
}

// Adds one record to the window, the totals and the tallies; the caller must hold mutex_. Each
// record takes exactly one of three ways: succeeded, aborted or failed. An aborted request
// therefore never raises a failure counter.
void HttpClientStats::countRequestLocked(const HttpRequestStatsRecord& r,
                                         const Classified& classes) {
  const int32_t exceptionStatus = FInt::HttpInfluxClientExceptionStatusCode.get();
  const bool aborted = !r.succeeded && r.error == static_cast<int32_t>(HttpError::Aborted);
  const bool retried = r.retryWaitSeconds > 0;

  // The counters the window and the totals both keep.
  const auto count = [&](HttpStatsCounters& c) {
    if (r.succeeded) {
      // Requests delayed by simulation are left out of both the timed count and the latency sum,
      // so dividing the sum by successTimedCount, not by successCount, gives the mean.
      if (!r.delayedBySimulation) {
        c.successTimedCount += 1;
        c.successLatencyMs += r.totalTimeMs;
      }
      c.successCount += 1;
      if (classes.service == HttpServiceClass::Persistence) c.persistenceSuccessCount += 1;
      if (classes.service == HttpServiceClass::Marketplace) c.marketplaceSuccessCount += 1;
      if (retried) {
        c.retriedSuccessCount += 1;
        c.retriedCount += 1;
      }
      if (r.external) {
        c.externalSuccessCount += 1;
        if (r.hasGrantsToken) c.externalGrantsSuccessCount += 1;
      } else {
        if (r.fromCache)
          c.internalCacheSuccessCount += 1;
        else
          c.internalNetworkSuccessCount += 1;
        if (r.hasGrantsToken) c.internalGrantsSuccessCount += 1;
      }
      if (r.previousStatus == 429) c.successAfter429Count += 1;
      if (r.previousStatus == 503) c.successAfter503Count += 1;
    } else if (aborted) {
      c.abortedCount += 1;
      c.abortedLatencyMs += r.totalTimeMs;
      if (r.external)
        c.externalAbortedCount += 1;
      else
        c.internalAbortedCount += 1;
    } else {
      // Failures answered locally stay out of failureCount but pass through the counters below. A
      // local 429 raises failure429Count and not failureCount, so the former may be the larger
      // one.
      if (!r.localAnswer) {
        c.failureCount += 1;
        if (!r.delayedBySimulation) {
          c.failureTimedCount += 1;
          c.failureLatencyMs += r.totalTimeMs;
        }
      }
      if (classes.service == HttpServiceClass::Persistence) c.persistenceFailureCount += 1;
      if (classes.service == HttpServiceClass::Marketplace) c.marketplaceFailureCount += 1;
      if (r.status == 429) c.failure429Count += 1;
      if (r.status == 503) c.failure503Count += 1;
      // Set in recordRequestImpl. A 424 or 502 raises the general CDN counter alone; 503 and 429
      // also have counters of their own.
      if (classes.contentDeliveryFailure) {
        c.cdnFailureCount += 1;
        if (r.status == 503) c.cdnFailure503Count += 1;
        if (r.status == 429) c.cdnFailure429Count += 1;
      }
      if (retried) {
        c.retriedFailureCount += 1;
        c.retriedCount += 1;
        if (r.status == 429) c.retriedFailure429Count += 1;
        if (r.status == 503) c.retriedFailure503Count += 1;
      }
      if (r.staleInQueue) c.staleQueuedFailureCount += 1;
      // True when the status is the flag's value, which beginRequestRecord sets for transport
      // errors. Exceptions and HTTP failures are counted separately, each split into external and
      // internal.
      const bool exception = r.status == exceptionStatus;
      if (r.external) {
        if (exception)
          c.externalExceptionCount += 1;
        else
          c.externalFailureCount += 1;
        if (r.hasGrantsToken) c.externalGrantsFailureCount += 1;
      } else {
        if (exception)
          c.internalExceptionCount += 1;
        else
          c.internalFailureCount += 1;
        if (r.hasGrantsToken) c.internalGrantsFailureCount += 1;
      }
    }
    if (r.retryAllowed) c.retryAllowedCount += 1;
    if (r.external) {
      c.externalRedirects += r.redirectCount;
    } else {
      // Three redirects of which two were followed from the cache count as one network redirect
      // and two cached ones. This holds for each outcome, as it stands outside the three branches.
      c.internalNetworkRedirects += r.redirectCount - r.cachedRedirectFollows;
      c.internalCachedRedirectFollows += r.cachedRedirectFollows;
    }
  };
  // One lambda serves both sets, so the window and the totals cannot come to follow different
  // rules.
  count(window_.counters);
  count(totals_);

  // Body bytes of failed responses are not included here; what came from the cache is in the first
  // sum but not in the network one.
  if (r.succeeded) {
    const uint64_t bytes = nonNegative(r.responseBytes);
    window_.responseBytes += bytes;
    totalResponseBytes_ += bytes;
    if (!r.fromCache) {
      window_.networkResponseBytes += bytes;
      totalNetworkResponseBytes_ += bytes;
    }
  }

  // Window only from here, but for the check-version totals.
  if (r.revalidationRequested) window_.counters.revalidationRequestedCount += 1;
  if (r.revalidated) window_.counters.revalidatedCount += 1;

  const size_t assetClass = classes.assetClass;
  // The redirects are divided among three maps. With 5 redirects, 3 followed from the cache and 2
  // of those counted as cache hits, the cache-hit map gets 2, the cached-redirect map 3 - 2 = 1,
  // and the network or uncached map 5 - 3 = 2.
  tallyLocked(kCacheHits, assetClass).redirects += r.redirectCacheHits;
  tallyLocked(kCachedRedirects, assetClass).redirects +=
      r.cachedRedirectFollows - r.redirectCacheHits;
  // Redirects the transfer itself followed go to the class's network
  // traffic for a cached request, to its uncached traffic otherwise.
  tallyLocked(r.cachePolicy == 1 ? kNetwork : kUncached, assetClass).redirects +=
      r.redirectCount - r.cachedRedirectFollows;
  // The request itself goes to one map. The policy is tested before fromCache, so with policy -1
  // or 0 it is uncached whatever fromCache says.
  AssetMap chosen = kNetwork;
  if (r.cachePolicy == -1 || r.cachePolicy == 0)
    chosen = kUncached;
  else if (r.fromCache)
    chosen = kCacheHits;
  HttpAssetTraffic& traffic = tallyLocked(chosen, assetClass);
  traffic.count += 1;
  // Unlike the sums above, this includes the bytes of failed responses.
  traffic.bytes += r.responseBytes;

  // A version seen for the first time starts at 0. The first map is emptied by each report, the
  // second keeps counting.
  checkVersions_[r.minCacheCheckVersion] += 1;
  checkVersionTotals_[r.minCacheCheckVersion] += 1;

  if (r.simulatedDelay) {
    window_.counters.simulatedDelayCount += 1;
    window_.counters.simulatedDelayMs += r.simulatedDelayMs;
  }
  // Uploads count once the request has succeeded. Telemetry bytes are in both sums, so the second
  // is a part of the first and must not be added to it.
  if (r.succeeded) {
    const uint64_t uploaded = nonNegative(r.requestBytes);
    window_.uploadBytes += uploaded;
    if (r.kind == kTelemetryUploadKind) window_.telemetryUploadBytes += uploaded;
  }
}

void HttpClientStats::recordThroughputSample(const HttpThroughputSample& sample) {
  Lock lock(mutex_);
  window_.throughputSamples.push_back(sample);
}

void HttpClientStats::recordRequestCounts(int32_t attempts, int32_t cacheable, int32_t cachedHops) {
  Lock lock(mutex_);
  // Kept twice: the window's figure goes out with the next report, the total continues and is what
  // reportCacheCleanup measures its request count from.
  window_.attempts += attempts;
  totalAttempts_ += attempts;
  window_.cacheableAttempts += cacheable;
  window_.cachedRedirectHops += cachedHops;
}

void HttpClientStats::recordCacheAccess(bool isWrite, const HttpCacheKey& key, uint64_t bytes,
                                        bool isRedirect) {
  recordCacheAccess(isWrite, key.url, key.assetType, bytes, isRedirect);
}

void HttpClientStats::recordCacheAccess(bool isWrite, std::string_view url,
                                        std::string_view assetType, uint64_t bytes,
                                        bool isRedirect) {
  // Classified before the lock is taken, and with the CDN check on, so accesses without an asset
  // type are split between "None" and "None_cdnRequest".
  const std::string_view assetClass = classifyAssetType(assetType, url, true);
  // The counters are signed: a byte count above INT64_MAX is capped, where a plain cast could turn
  // it negative.
  const auto signedBytes = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
  Lock lock(mutex_);
  HttpCacheAccessCounts& counts = entryFor(
      isWrite ? window_.cacheWritesByAssetType : window_.cacheReadsByAssetType, assetClass);
  // Redirect entries have a count and a byte sum of their own, so they do not lower the average
  // size of cached content.
  if (isRedirect) {
    counts.redirectCount += 1;
    counts.redirectBytes += signedBytes;
  } else {
    counts.count += 1;
    counts.bytes += signedBytes;
  }
}

void HttpClientStats::countCacheLookup(bool found) {
  Lock lock(mutex_);
  if (found) {
    window_.counters.cacheLookupFoundCount += 1;
    totals_.cacheLookupFoundCount += 1;
  } else {
    window_.counters.cacheLookupMissCount += 1;
    totals_.cacheLookupMissCount += 1;
  }
}

void HttpClientStats::recordInvalidRange(int32_t kind, std::string_view provider) {
  // The kind is an index into three maps; other values are dropped before they can reach past the
  // array.
  if (kind < 0 || kind > 2) return;
  Lock lock(mutex_);
  auto& counts = window_.invalidRangeCounts[static_cast<size_t>(kind)];
  counts[std::string(provider)] += 1;
}

// Keeps the largest length seen, not a sum. The window's maximum starts afresh with each report,
// the member's lasts as long as this object.
void HttpClientStats::recordDelayedQueueLength(uint64_t length) {
  Lock lock(mutex_);
  window_.maxDelayedQueueLength = std::max(window_.maxDelayedQueueLength, length);
  maxDelayedQueueLength_ = std::max(maxDelayedQueueLength_, length);
}

void HttpClientStats::countRefetchLookup(bool pending) {
  Lock lock(mutex_);
  if (pending)
    window_.counters.forcedEvictionHitCount += 1;
  else
    window_.counters.forcedEvictionMissCount += 1;
}

void HttpClientStats::recordBandwidthEstimate(uint64_t totalBytes, double mbps) {
  // The session tracker has its own lock: asked before this one is taken.
  const bool inPlaySession = ClientSessionTracker::getValue(ClientSessionTracker::kInPlaySession);
  // The start time is asked for only during a session; outside one the 0.0 is never used, since
  // the last assignment below is skipped.
  const double sessionStart =
      inPlaySession
          ? ClientSessionTracker::getValue(ClientSessionTracker::kSessionStartTimeMonotonic)
          : 0.0;
  const double at = now();
  Lock lock(mutex_);
  // A later estimate in the same window replaces the earlier one, so a report carries the last.
  window_.hasBandwidthEstimate = true;
  window_.bandwidthEstimate = mbps;
  window_.bandwidthEstimateBytes = totalBytes;
  if (inPlaySession) window_.bandwidthSessionSeconds = at - sessionStart;
}

void HttpClientStats::addDroppedBandwidthRecords(int32_t count) {
  Lock lock(mutex_);
  window_.bandwidthRecordsDropped += count;
}

void HttpClientStats::countBandwidthQuery() {
  Lock lock(mutex_);
  window_.bandwidthQueries += 1;
}

// Keeps the last error of the window: each call overwrites the text and values of the one before.
void HttpClientStats::recordBandwidthTrackerError(std::string_view syscall, int32_t returnValue,
                                                  int32_t errnoValue, std::string_view errorData) {
  Lock lock(mutex_);
  window_.bandwidthTrackerFailed = true;
  window_.bandwidthTrackerError = std::string(syscall);
  window_.bandwidthTrackerValue1 = returnValue;
  window_.bandwidthTrackerValue2 = errnoValue;
  window_.bandwidthTrackerDetail = std::string(errorData);
}

// Sets the flag alone. Details of an error recorded earlier in the window remain as they are.
void HttpClientStats::markBandwidthTrackerFailed() {
  Lock lock(mutex_);
  window_.bandwidthTrackerFailed = true;
}

void HttpClientStats::countExtraEvent() {
  Lock lock(mutex_);
  window_.counters.extraEventCount += 1;
  totals_.extraEventCount += 1;
}

void HttpClientStats::recordOutcome(int32_t kind, bool primary, int32_t slot,
                                    std::string_view assetType, uint64_t bytes) {
  // An index outside the arrays would write past them.
  if (kind < 0 || kind > 2 || slot < 0 ||
      static_cast<size_t>(slot) >= HttpStatsWindow::kOutcomeSlots)
    return;
  const std::string_view assetClass = classifyAssetType(assetType);
  const auto index = static_cast<size_t>(slot);
  Lock lock(mutex_);
  // Six counters in a row: kinds 0 to 2 of primary outcomes at 0 to 2, the others at 3 to 5. Kind
  // 2 that is not primary goes to 3 + 2 = 5.
  window_.outcomeCounts[static_cast<size_t>((primary ? 0 : 3) + kind)] += 1;
  // Kind 2 has one map for counts and another for bytes. Kinds 0 and 1 share the first map, where
  // their bytes are not recorded.
  if (kind == 2) {
    entryFor(window_.outcomesByAssetType[1], assetClass)[index] += 1;
    entryFor(window_.outcomesByAssetType[2], assetClass)[index] += bytes;
  } else {
    entryFor(window_.outcomesByAssetType[0], assetClass)[index] += 1;
  }
}

// Adds a redirect to the class without a request or bytes: type 3 to the cache hits, type 2 to the
// cached redirects. Other types are ignored.
void HttpClientStats::recordAssetEvent(std::string_view assetType, int32_t type) {
  if (type != 2 && type != 3) return;
  const size_t assetClass = classifyAssetTypeIndex(assetType);
  Lock lock(mutex_);
  tallyLocked(type == 3 ? kCacheHits : kCachedRedirects, assetClass).redirects += 1;
}

uint64_t HttpClientStats::getTotalResponseBytes() const {
  Lock lock(mutex_);
  return totalResponseBytes_;
}

uint64_t HttpClientStats::getTotalNetworkResponseBytes() const {
  Lock lock(mutex_);
  return totalNetworkResponseBytes_;
}

// --- Reports ------------------------------------------------------------------------

void HttpClientStats::fillWindow(HttpStatsWindow& window, const AssetTallies& tallies,
                                 const VersionCounts& versions) {
  // Listed in the order of the AssetMap values, because the loop below uses one index for this
  // array and for the tallies. Reordering either alone would swap the reported maps.
  HttpAssetClassMap<HttpAssetTraffic>* maps[kAssetMapCount] = {
      &window.uncachedByAssetType, &window.networkByAssetType, &window.cacheHitsByAssetType,
      &window.cachedRedirectsByAssetType};
  for (size_t assetClass = 0; assetClass < kAssetClassCount; ++assetClass)
    for (size_t map = 0; map < kAssetMapCount; ++map) {
      const AssetTally& tally = tallies[assetClass][map];
      // Classes that were never touched get no entry, so the maps list just what occurred in the
      // window.
      if (!tally.used) continue;
      HttpAssetTraffic& entry = entryFor(*maps[map], kAssetClassNames[assetClass]);
      entry.count += tally.traffic.count;
      entry.bytes += tally.traffic.bytes;
      entry.redirects += tally.traffic.redirects;
    }
  for (const auto& [version, count] : versions)
    entryFor(window.checkVersionCounts, CheckVersionKey(version).view()) += count;
}

std::map<std::string, int32_t, std::less<>> HttpClientStats::versionTexts(
    const VersionCounts& versions) {
  std::map<std::string, int32_t, std::less<>> texts;
  // Different versions give different texts, so emplace never meets an existing key here. Version
  // 3 becomes "HttpCacheCheckVersion_3".
  for (const auto& [version, count] : versions)
    texts.emplace(std::string(CheckVersionKey(version).view()), count);
  return texts;
}

// Closes the window and hands it to the observer. Unless forced, the first call merely starts the
// window, and later ones do nothing until the interval has passed. The lock covers the swap and
// the session totals; merging the tallies and calling the observer follow without it, on data no
// other thread can reach.
void HttpClientStats::report(bool force) {
  HttpStatsWindow finished;
  // Zeroed on purpose: the swap below makes these the tallies of the next window.
  AssetTallies tallies{};
  VersionCounts versions;
  const double at = now();
  {
    Lock lock(mutex_);
    if (!force) {
      if (window_.startTime == 0) {
        window_.startTime = at;
        windowStart_.store(at, std::memory_order_relaxed);
        return;
      }
      // The test is repeated under the lock because several threads may have found the report due.
      // The first one moves startTime forward, and the others then return here. At exactly 60
      // seconds, the default interval, the window is not yet due.
      if (!(at > window_.startTime + DFInt::HttpSendStatsEveryXSeconds.get())) return;
    }
    std::swap(finished, window_);
    std::swap(tallies, assetTallies_);
    std::swap(versions, checkVersions_);
    // Set after the swap. Before it, the new time would leave with the finished window and the
    // next one would count as not begun.
    window_.startTime = at;
    windowStart_.store(at, std::memory_order_relaxed);
    // Read, add and store as one step: a concurrent report cannot lose the
    // other's bytes while this lock is held.
    const auto add = [](const ClientSessionTracker::KeyHandle<long long>& key, uint64_t bytes) {
      if (bytes == 0) return;
      // The amount is capped at the largest signed 64-bit value before the cast, so a huge count
      // cannot turn into a negative one.
      const long long sum = ClientSessionTracker::getValue(key) +
                            static_cast<long long>(std::min<uint64_t>(bytes, INT64_MAX));
      ClientSessionTracker::setValue(key, sum, false);
    };
    add(ClientSessionTracker::kHttpSuccessfulPostBodySizeAll, finished.uploadBytes);
    add(ClientSessionTracker::kHttpSuccessfulPostBodySizeTelemetry, finished.telemetryUploadBytes);
  }
  fillWindow(finished, tallies, versions);
  // The local shared_ptr keeps the observer alive for the call even if it is replaced meanwhile.
  // Without an observer the finished window is dropped, not kept for a later report.
  if (const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver())
    observer->onStatistics(finished);
}

// --- Connections and single events --------------------------------------------------

void HttpClientStats::recordConnectionOpened(const HttpConnectionRecord& record) {
  // Connections not drawn are not recorded at all, and the draw happens before the lock is taken.
  if (!sampled(DFInt::HttpConnTrackPointsHundredthsPercent.get())) return;
  Lock lock(mutex_);
  window_.openedConnections.push_back(record);
}

void HttpClientStats::recordConnectionClosed(const HttpClosedConnectionRecord& record) {
  const HttpConnectionBytesKey key{record.trafficClass, record.httpVersion, record.isIpv6,
                                   record.hasProxy};
  // The draw decides just about the detailed record. The byte sums below include every closed
  // connection, so they stay exact at any sampling share.
  const bool keep = sampled(DFInt::HttpConnXferPointsHundredthsPercent.get());
  Lock lock(mutex_);
  HttpConnectionBytes& bytes = window_.connectionBytes[key];
  bytes.bytesSent += record.bytesSent;
  bytes.bytesReceived += record.bytesReceived;
  if (keep) window_.closedConnections.push_back(record);
}

void HttpClientStats::recordSocketBufferResult(bool success, const std::string& option,
                                               int32_t value, int32_t error) {
  if (const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver())
    observer->onSocketBufferResult(success, option, value, error);
}

void HttpClientStats::reportSlowDns(const std::string& url, double seconds) {
  // The comparison with the smallest threshold below is a cheap first test that spares fast
  // lookups the URL parsing. The threshold of the host's own class decides at the end.
  const double ms = seconds * 1000.0;
  const int32_t platform = DFInt::SlowDnsPlatformRequestThresholdMs.get();
  const int32_t cdn = DFInt::SlowDnsCdnRequestThresholdMs.get();
  const int32_t external = DFInt::SlowDnsExternalRequestThresholdMs.get();
  // NaN compares false everywhere: it is never reported.
  if (!(ms >= std::min({platform, cdn, external}))) return;
  const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver();
  if (!observer) return;
  const Url parsed{StringSlice(url)};
  const StringSlice baseDomain = baseDomainForHostTest();
  const char* hostClass = "External";
  int32_t threshold = external;
  // The platform test comes first, so a host inside the base domain is "Platform" even if it is
  // also a CDN host.
  if (!baseDomain.empty() && parsed.isSubdomainOf(baseDomain)) {
    hostClass = "Platform";
    threshold = platform;
  } else if (Http::isCdnUrl(parsed)) {
    hostClass = "Cdn";
    threshold = cdn;
  }
  // With the default thresholds, a lookup of 120 ms is reported for a platform host (50) and a CDN
  // host (100) but not for an external one (500). Exactly the threshold is not slow.
  if (ms > threshold) observer->onSlowDns(url, threshold, hostClass, ms);
}

void HttpClientStats::reportExternalTlsFailure(const std::string& host) {
  if (DFInt::HttpClientExternalTlsPeerVerificationFailHundrethsPercentage.get() == 0) return;
  if (const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver())
    observer->onExternalTlsFailure(host);
}

void HttpClientStats::reportDotSegmentUrl(const std::string& url, bool external) {
  if (const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver())
    observer->onDotSegmentUrl(url, external);
}

void reportDotSegmentUrl(HttpClientStats& statistics, const std::string& url, bool external) {
  statistics.reportDotSegmentUrl(url, external);
}

void HttpClientStats::reportCacheCleanup(HttpCacheCleanupStats& stats) {
  const double at = now();
  {
    Lock lock(mutex_);
    stats.isFirstReport = lastCleanupReportAttempts_ == 0;
    // Must be computed before the mark moves on the next line: with 120 attempts now and 100 at
    // the last report this gives 20, after the move it would give 0.
    stats.requestsSinceLastReport = totalAttempts_ - lastCleanupReportAttempts_;
    lastCleanupReportAttempts_ = totalAttempts_;
    stats.msSinceLastReport = (at - lastCleanupReportTime_) * 1000.0;
    lastCleanupReportTime_ = at;
  }
  if (const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver())
    observer->onCacheCleanup(stats);
}

void HttpClientStats::recordLocallyThrottled(const std::string& finalUrl, const std::string& key) {
  {
    Lock lock(mutex_);
    // Counted for the next window, while the observer below learns of each case at once.
    window_.locallyThrottledCount += 1;
    entryFor(window_.locallyThrottledByKey, key) += 1;
    entryFor(window_.locallyThrottledByKey2, key) += 1;
  }
  if (const std::shared_ptr<HttpRequestObserver> observer = getRequestObserver())
    observer->onLocallyThrottled(finalUrl, std::string(), key);
}

// --- Reading ------------------------------------------------------------------------

HttpStatsCounters HttpClientStats::getTotals() const {
  Lock lock(mutex_);
  // Returns a copy made under the lock, so its counters belong together. Fields counted for the
  // window alone, such as revalidatedCount, keep their initial value here.
  return totals_;
}

std::map<std::string, int32_t, std::less<>> HttpClientStats::getCheckVersionTotals() const {
  Lock lock(mutex_);
  // Built from the running counts, so a report in between does not lower the figures.
  return versionTexts(checkVersionTotals_);
}

int32_t HttpClientStats::getTotalAttempts() const {
  Lock lock(mutex_);
  return totalAttempts_;
}

uint64_t HttpClientStats::getMaxDelayedQueueLength() const {
  Lock lock(mutex_);
  // The maximum over the life of this object; the one in the window starts again with each report.
  return maxDelayedQueueLength_;
}

// Shows the current window without ending it. The tallies have to be merged into the copy because
// window_ itself does not contain them. Here the merge runs under the lock, as it reads the live
// tallies, whereas report works on ones already swapped out.
HttpStatsWindow HttpClientStats::copyWindow() const {
  Lock lock(mutex_);
  HttpStatsWindow copy = window_;
  fillWindow(copy, assetTallies_, checkVersions_);
  return copy;
}

}  // namespace ZVT
