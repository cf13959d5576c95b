/*
 * Exercises HttpClientStats: how one request record turns into counters, how single events gather
 * in a time window, and when that window goes to an observer. A fixture gives each test a fresh
 * store, a recording observer and a clock that the test moves by hand. Tests feed in records and
 * then look in up to three places: copyWindow() for the current window, the getTotal calls for
 * sums that outlive a report, and the observer for what was handed over. A report empties the
 * window, so window values must be read before reportNow() or before a record that passes the
 * interval.
 */
#include "net/http/stats/http_client_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/url.h"
#include "net/cache/http_cache_key.h"
#include "net/http/request/http_error.h"
#include "net/http/request/base_url_test_util.h"

// Tests below read one of these flags and override the others for a scope, so they are declared
// here to be reachable through the DFInt and FInt namespaces.
ZVT_DECLARE_DFINT(HttpConnTrackPointsHundredthsPercent)
ZVT_DECLARE_DFINT(HttpConnXferPointsHundredthsPercent)
ZVT_DECLARE_DFINT(HttpClientExternalTlsPeerVerificationFailHundrethsPercentage)
ZVT_DECLARE_FINT(HttpInfluxClientExceptionStatusCode)

namespace ZVT {
namespace {

using FLog::testing::ScopedInt;

// One URL for each host class the store tells apart. The slow lookup test shows them as Platform,
// Cdn and External, and the CDN one also changes how cache accesses without an asset type are
// named.
constexpr char kPlatformUrl[] = "https://apis.zorvat.com/v1/thing";
constexpr char kCdnUrl[] = "https://c3.zvtcdn.com/hash/abc";
constexpr char kOutsideUrl[] = "https://example.org/page";

// The store's clock, moved by hand.
double gClock = 100.0;
// Passed as a plain function pointer, so it can capture nothing and has to read a global. Every
// store in this test program that is given it sees the same time.
double testClock() { return gClock; }

struct SlowDnsCall {
  std::string url;
  int32_t threshold;
  std::string hostClass;
  double ms;
};

// Keeps a copy of each call instead of acting on it. The copies matter for windows, because the
// store starts a new window after a report while the test still wants to read the old one.
class RecordingObserver : public HttpRequestObserver {
 public:
  void onStatistics(const HttpStatsWindow& window) override { windows.push_back(window); }
  void onSlowDns(const std::string& url, int32_t thresholdMs, const std::string& hostClass,
                 double lookupMs) override {
    slowDns.push_back({url, thresholdMs, hostClass, lookupMs});
  }
  void onCacheCleanup(const HttpCacheCleanupStats& stats) override { cleanups.push_back(stats); }
  void onExternalTlsFailure(const std::string& host) override { tlsFailures.push_back(host); }
  void onLocallyThrottled(const std::string& url, const std::string& text,
                          const std::string& key) override {
    // The three strings are joined with bars, so an empty text shows up as two bars in a row, as
    // in "url||key".
    throttled.push_back(url + "|" + text + "|" + key);
  }
  void onSocketBufferResult(bool success, const std::string& option, int32_t value,
                            int32_t error) override {
    // Flattens the call into one string that a test can compare whole: false, "SO_RCVBUF", 65536
    // and 1 become "SO_RCVBUF failed 65536 1".
    socketBuffers.push_back(option + (success ? " ok " : " failed ") + std::to_string(value) + " " +
                            std::to_string(error));
  }

  std::vector<HttpStatsWindow> windows;
  std::vector<SlowDnsCall> slowDns;
  std::vector<HttpCacheCleanupStats> cleanups;
  std::vector<std::string> tlsFailures;
  std::vector<std::string> throttled;
  std::vector<std::string> socketBuffers;
};

// The store gets a callback that returns observer_ rather than the observer itself, so it asks the
// fixture for the observer when it has something to report.
class HttpClientStatsTest : public ::testing::Test {
 protected:
  HttpClientStatsTest()
      : observer_(std::make_shared<RecordingObserver>()),
        stats_([this] { return observer_; }, &testClock) {
    // The clock is a global and keeps the value the previous test left, so it is put back before
    // the test body records anything. The store is built earlier, in the initialiser list, when
    // the clock may still hold that old value.
    gClock = 100.0;
    ClientSessionTracker::setMetricStorage(session_);
  }
  // The tracker is reached through static calls and outlives the fixture. Taking the storage away
  // here keeps one test's session values from being seen by the next.
  ~HttpClientStatsTest() override { ClientSessionTracker::setMetricStorage(nullptr); }

  // A plain success from the network: 10 ms, 1000 bytes and cache policy 1. Tests change single
  // fields of it, so their expected numbers depend on these defaults.
  static HttpRequestStatsRecord success(std::string url = kPlatformUrl) {
    HttpRequestStatsRecord record;
    // The copy into url must come before the move below, which may leave the parameter empty.
    record.url = url;
    record.finalUrl = std::move(url);
    record.succeeded = true;
    record.status = 200;
    record.errorText = "No error";
    record.totalTimeMs = 10;
    record.responseBytes = 1000;
    record.cachePolicy = 1;
    return record;
  }
  // A request that ended in an error and got no HTTP answer. The store counts such records as
  // exceptions, or as aborts for HttpError::Aborted, and not under the internal or external
  // failure counters.
  static HttpRequestStatsRecord transportFailure(std::string url, HttpError error) {
    HttpRequestStatsRecord record;
    record.url = url;
    record.finalUrl = std::move(url);
    record.succeeded = false;
    record.error = static_cast<int32_t>(error);
    // The status is read from the flag and not written as a number, so these records keep matching
    // the store's idea of an exception if the flag's value changes.
    record.status = FInt::HttpInfluxClientExceptionStatusCode.get();
    record.totalTimeMs = 30;
    return record;
  }
  // A request that was answered with a failing status. Leaving error at its default is what sets
  // it apart from transportFailure(): the store counts it as a failure and not as an exception.
  // Its 20 ms are used in the latency sums.
  static HttpRequestStatsRecord statusFailure(std::string url, int32_t status) {
    HttpRequestStatsRecord record;
    record.url = url;
    record.finalUrl = std::move(url);
    record.status = status;
    record.totalTimeMs = 20;
    return record;
  }

  // Declared first, so the base URL is in place before the store is built and stays until the
  // store is gone.
  Http::testing::ScopedBaseUrl baseUrl_;
  // The session's values, fresh for every test.
  std::shared_ptr<InMemoryClientSessionMetricStorage> session_ =
      std::make_shared<InMemoryClientSessionMetricStorage>();
  // Must stay above stats_. Members are destroyed in reverse order, so the observer that the
  // store's callback returns is still alive while the store is being destroyed.
  std::shared_ptr<RecordingObserver> observer_;
  HttpClientStats stats_;
};

// --- Classification --------------------------------------------------------------------

TEST_F(HttpClientStatsTest, AssetTypesAreKnownNamesMiscOrNone) {
  // Asset names must match in case, so "image" becomes "Misc" while "Image" is kept. The URL
  // matters just when the type is empty: a CDN URL with the check on gives "None_cdnRequest", and
  // the same URL with the check off gives "None".
  struct Case {
    const char* assetType;
    const char* url;
    bool cdnCheck;
    const char* expected;
  } cases[] = {
      {"Image", "", false, "Image"},
      {"MeshHiddenSurfaceRemoval", "", false, "MeshHiddenSurfaceRemoval"},
      {"LocalizationTableTranslation", kCdnUrl, true, "LocalizationTableTranslation"},
      {"image", "", false, "Misc"},
      {"Unheard", "", false, "Misc"},
      {"", kCdnUrl, true, "None_cdnRequest"},
      {"", kCdnUrl, false, "None"},
      {"", kPlatformUrl, true, "None"},
      {"", "", true, "None"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HttpClientStats::classifyAssetType(c.assetType, c.url, c.cdnCheck), c.expected)
        << "'" << c.assetType << "' " << c.url << " " << c.cdnCheck;
}

// The whole path has to equal the service name once query and fragment are cut off. A longer path,
// a service name in the host or query, or a trailing slash gives Other, yet "//marketplace/."
// matches because the parser reduces it to the bare name first.
TEST_F(HttpClientStatsTest, ServiceIsTheExactPathCaseSensitive) {
  struct Case {
    const char* url;
    HttpServiceClass expected;
  } cases[] = {
      {"https://apis.zorvat.com/persistence", HttpServiceClass::Persistence},
      {"https://apis.zorvat.com/persistence?x=1", HttpServiceClass::Persistence},
      {"https://apis.zorvat.com/marketplace", HttpServiceClass::Marketplace},
      {"https://apis.zorvat.com/Persistence", HttpServiceClass::Other},
      {"https://apis.zorvat.com/persistence/v1/get", HttpServiceClass::Other},
      {"https://apis.zorvat.com/v1/marketplace", HttpServiceClass::Other},
      {"https://persistence.zorvat.com/", HttpServiceClass::Other},
      {"https://apis.zorvat.com/x?marketplace", HttpServiceClass::Other},
      {"https://apis.zorvat.com/persistence#part", HttpServiceClass::Persistence},
      // The path as the URL parser normalises it.
      {"https://apis.zorvat.com/./persistence", HttpServiceClass::Persistence},
      {"https://apis.zorvat.com//marketplace/.", HttpServiceClass::Marketplace},
      {"https://apis.zorvat.com/%70ersistence", HttpServiceClass::Persistence},
      {"https://apis.zorvat.com/persistence/", HttpServiceClass::Other},
      {"https://apis.zorvat.com/persistence/./x", HttpServiceClass::Other},
      {"apis.zorvat.com/persistence", HttpServiceClass::Persistence},
      {"https://apis.zorvat.com", HttpServiceClass::Other},
      {"", HttpServiceClass::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpClientStats::classifyService(c.url), c.expected) << c.url;
    // The shortcut for common URLs answers as the parsed URL does.
    const Url parsed{StringSlice(c.url)};
    // A second way to the same answer, taken from the parsed URL, so a change to the shortcut that
    // misses a normalisation rule shows up here. The table needs hasPathPrefixCaseSensitive() to
    // be false for "/persistence/v1/get", although its name suggests a mere prefix match.
    const HttpServiceClass parsedClass =
        parsed.hasPathPrefixCaseSensitive("persistence")   ? HttpServiceClass::Persistence
        : parsed.hasPathPrefixCaseSensitive("marketplace") ? HttpServiceClass::Marketplace
                                                           : HttpServiceClass::Other;
    EXPECT_EQ(HttpClientStats::classifyService(c.url), parsedClass) << c.url;
  }
}

// --- Request counters ------------------------------------------------------------------

// Every int32 counter with its name, so that a case can say which ones it
// moves and the test sees that all the others stay 0.
struct CounterField {
  // Pairs a counter's name with a pointer to the member, which lets one loop read any counter from
  // any HttpStatsCounters object and still name it in a failure message.
  const char* name;
  int32_t HttpStatsCounters::*member;
};
// Builds both halves from the same token, so a name cannot drift away from the member it stands
// for, and a misspelt counter does not compile.
#define ZVT_COUNTER(field) \
  CounterField { #field, &HttpStatsCounters::field }
const CounterField kCounterFields[] = {
    ZVT_COUNTER(successCount),
    ZVT_COUNTER(failureCount),
    ZVT_COUNTER(successTimedCount),
    ZVT_COUNTER(failureTimedCount),
    ZVT_COUNTER(abortedCount),
    ZVT_COUNTER(staleQueuedFailureCount),
    ZVT_COUNTER(persistenceSuccessCount),
    ZVT_COUNTER(persistenceFailureCount),
    ZVT_COUNTER(failure503Count),
    ZVT_COUNTER(failure429Count),
    ZVT_COUNTER(cdnFailure429Count),
    ZVT_COUNTER(cdnFailure503Count),
    ZVT_COUNTER(cdnFailureCount),
    ZVT_COUNTER(retriedSuccessCount),
    ZVT_COUNTER(retriedFailureCount),
    ZVT_COUNTER(retriedFailure503Count),
    ZVT_COUNTER(retriedFailure429Count),
    ZVT_COUNTER(retryAllowedCount),
    ZVT_COUNTER(successAfter503Count),
    ZVT_COUNTER(successAfter429Count),
    ZVT_COUNTER(extraEventCount),
    ZVT_COUNTER(marketplaceSuccessCount),
    ZVT_COUNTER(marketplaceFailureCount),
    ZVT_COUNTER(simulatedDelayCount),
    ZVT_COUNTER(forcedEvictionHitCount),
    ZVT_COUNTER(forcedEvictionMissCount),
    ZVT_COUNTER(internalNetworkSuccessCount),
    ZVT_COUNTER(internalNetworkRedirects),
    ZVT_COUNTER(retriedCount),
    ZVT_COUNTER(internalFailureCount),
    ZVT_COUNTER(internalExceptionCount),
    ZVT_COUNTER(internalAbortedCount),
    ZVT_COUNTER(internalCacheSuccessCount),
    ZVT_COUNTER(internalCachedRedirectFollows),
    ZVT_COUNTER(externalSuccessCount),
    ZVT_COUNTER(externalRedirects),
    ZVT_COUNTER(externalFailureCount),
    ZVT_COUNTER(externalExceptionCount),
    ZVT_COUNTER(externalAbortedCount),
    ZVT_COUNTER(internalGrantsSuccessCount),
    ZVT_COUNTER(internalGrantsFailureCount),
    ZVT_COUNTER(externalGrantsSuccessCount),
    ZVT_COUNTER(externalGrantsFailureCount),
    ZVT_COUNTER(revalidationRequestedCount),
    ZVT_COUNTER(revalidatedCount),
    ZVT_COUNTER(cacheLookupFoundCount),
    ZVT_COUNTER(cacheLookupMissCount),
};
#undef ZVT_COUNTER
// Catches a row lost or added by accident. It measures this table and not HttpStatsCounters, so a
// new int32 counter has to be added to the table by hand and the number raised with it.
static_assert(std::size(kCounterFields) == 47);

// Counters that a case leaves out are expected to be 0, which is how an unwanted increment is
// caught. Names in expected must be spelled as in the table, since the loop goes over the table's
// rows and looks each one up. The latency sums are doubles and are not covered here.
void expectCounters(const HttpStatsCounters& counters,
                    const std::vector<std::pair<const char*, int32_t>>& expected,
                    const std::string& label) {
  for (const CounterField& field : kCounterFields) {
    int32_t want = 0;
    for (const auto& [name, value] : expected)
      if (std::string_view(name) == field.name) want = value;
    EXPECT_EQ(counters.*field.member, want) << label << ": " << field.name;
  }
}

// Each case describes one record and the full set of counters it may move. Fields that a case
// doesn't set keep the helper's defaults, so the records are internal unless external is set.
TEST_F(HttpClientStatsTest, RecordsMoveExactlyTheirCounters) {
  struct Case {
    const char* label;
    HttpRequestStatsRecord record;
    std::vector<std::pair<const char*, int32_t>> counters;
  };
  std::vector<Case> cases;
  cases.push_back({"internal network success", success(), {}});
  cases.back().counters = {
      {"successCount", 1}, {"successTimedCount", 1}, {"internalNetworkSuccessCount", 1}};
  {
    // A lookup failure on a CDN host is a content-delivery failure.
    Case c{"cdn dns failure", transportFailure(kCdnUrl, HttpError::DnsResolve), {}};
    c.counters = {{"failureCount", 1},
                  {"failureTimedCount", 1},
                  {"cdnFailureCount", 1},
                  {"internalExceptionCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    // The same error as the case before on another host: cdnFailureCount stays at 0, so the error
    // alone isn't enough.
    Case c{"dns failure off the cdn", transportFailure(kPlatformUrl, HttpError::DnsResolve), {}};
    c.counters = {{"failureCount", 1}, {"failureTimedCount", 1}, {"internalExceptionCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    // The counterpart on the CDN host: a failed connection is still a failure and an exception,
    // but unlike a failed lookup it leaves cdnFailureCount alone.
    Case c{"cdn connect failure", transportFailure(kCdnUrl, HttpError::ConnectFail), {}};
    c.counters = {{"failureCount", 1}, {"failureTimedCount", 1}, {"internalExceptionCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"cdn 503, retried", statusFailure(kCdnUrl, 503), {}};
    // A wait above zero is what marks the record as retried. Together with status 503, the CDN
    // host and staleInQueue, this one record moves ten counters. retryAllowedCount is not among
    // them because retryAllowed is left unset.
    c.record.retryWaitSeconds = 1.5;
    c.record.staleInQueue = true;
    c.counters = {
        {"failureCount", 1},           {"failureTimedCount", 1},  {"failure503Count", 1},
        {"cdnFailureCount", 1},        {"cdnFailure503Count", 1}, {"retriedFailureCount", 1},
        {"retriedFailure503Count", 1}, {"retriedCount", 1},       {"staleQueuedFailureCount", 1},
        {"internalFailureCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    // An abort is never a failure nor a retry, but retryAllowed still counts.
    Case c{"abort", transportFailure(kPlatformUrl, HttpError::Aborted), {}};
    c.record.retryAllowed = true;
    // This wait would count as a retry on any other outcome. It is set here to show that the abort
    // takes precedence and that retriedCount stays 0.
    c.record.retryWaitSeconds = 2;
    c.counters = {{"abortedCount", 1}, {"internalAbortedCount", 1}, {"retryAllowedCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"retried success after 429", success(), {}};
    c.record.retryWaitSeconds = 0.5;
    // The status of the attempt before picks the counter: 429 moves successAfter429Count and
    // leaves successAfter503Count at 0.
    c.record.previousStatus = 429;
    c.record.retryAllowed = true;
    c.counters = {
        {"successCount", 1},        {"successTimedCount", 1}, {"internalNetworkSuccessCount", 1},
        {"retriedSuccessCount", 1}, {"retriedCount", 1},      {"retryAllowedCount", 1},
        {"successAfter429Count", 1}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"from cache, redirected", success(), {}};
    c.record.fromCache = true;
    // Of the 3 redirects 1 was followed from the cache, so 3 - 1 = 2 are left for
    // internalNetworkRedirects. The request itself goes to the cache success counter in place of
    // the network one.
    c.record.redirectCount = 3;
    c.record.cachedRedirectFollows = 1;
    c.counters = {{"successCount", 1},
                  {"successTimedCount", 1},
                  {"internalCacheSuccessCount", 1},
                  {"internalNetworkRedirects", 2},
                  {"internalCachedRedirectFollows", 1}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"external with grants token", success(kOutsideUrl), {}};
    // Moves the record from the internal to the external group of counters. Neither
    // internalNetworkSuccessCount nor internalNetworkRedirects may rise, and both redirects land
    // in externalRedirects.
    c.record.external = true;
    c.record.hasGrantsToken = true;
    c.record.redirectCount = 2;
    c.counters = {{"successCount", 1},
                  {"successTimedCount", 1},
                  {"externalSuccessCount", 1},
                  {"externalGrantsSuccessCount", 1},
                  {"externalRedirects", 2}};
    cases.push_back(std::move(c));
  }
  {
    // A 404 was answered, so it is an external failure and not an exception. There is no counter
    // of its own for this status, unlike 429 and 503.
    Case c{"external failure with grants token", statusFailure(kOutsideUrl, 404), {}};
    c.record.external = true;
    c.record.hasGrantsToken = true;
    c.counters = {{"failureCount", 1},
                  {"failureTimedCount", 1},
                  {"externalFailureCount", 1},
                  {"externalGrantsFailureCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"internal exception with grants token",
           transportFailure(kPlatformUrl, HttpError::Timedout),
           {}};
    // The grants counters know just success and failure, so a timeout moves the failure one even
    // though the group above files it as an exception.
    c.record.hasGrantsToken = true;
    c.counters = {{"failureCount", 1},
                  {"failureTimedCount", 1},
                  {"internalExceptionCount", 1},
                  {"internalGrantsFailureCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    // Answered by the throttling: no failure count, no latency.
    Case c{"local answer 429", statusFailure(kPlatformUrl, 429), {}};
    // The status still counts: failure429Count and internalFailureCount rise although failureCount
    // and failureTimedCount do not. The sum of the status counters can therefore be larger than
    // failureCount.
    c.record.localAnswer = true;
    c.counters = {{"failure429Count", 1}, {"internalFailureCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"persistence success held by the simulated delay",
           success("https://apis.zorvat.com/persistence"),
           {}};
    // The success is counted in full, but successTimedCount stays 0, so a request that was held
    // back on purpose isn't among the timed ones.
    c.record.delayedBySimulation = true;
    c.counters = {
        {"successCount", 1}, {"persistenceSuccessCount", 1}, {"internalNetworkSuccessCount", 1}};
    cases.push_back(std::move(c));
  }
  {
    // A 500 has no status counter, so the service counter is the one thing that sets it apart from
    // other internal failures.
    Case c{"marketplace 500", statusFailure("https://apis.zorvat.com/marketplace", 500), {}};
    c.counters = {{"failureCount", 1},
                  {"failureTimedCount", 1},
                  {"marketplaceFailureCount", 1},
                  {"internalFailureCount", 1}};
    cases.push_back(std::move(c));
  }

  for (const Case& c : cases) {
    // A new store for each case keeps the counters at zero beforehand, so the window and the
    // totals must both equal the expected list. The empty callback means that there is no
    // observer.
    HttpClientStats stats({}, &testClock);
    stats.recordRequest(c.record);
    const HttpStatsWindow window = stats.copyWindow();
    expectCounters(window.counters, c.counters, c.label);
    expectCounters(stats.getTotals(), c.counters, std::string(c.label) + " (totals)");
    ASSERT_EQ(window.requests.size(), 1u) << c.label;
    EXPECT_EQ(window.requests[0].url, c.record.url) << c.label;
  }
}

// Five outcomes are recorded into one window so that each sum has something it must leave out:
// failed requests give no response or upload bytes, and cached ones give no network bytes.
TEST_F(HttpClientStatsTest, LatenciesBytesAndUploadsFollowTheOutcome) {
  HttpRequestStatsRecord network = success();
  network.totalTimeMs = 12;
  network.responseBytes = 500;
  network.requestBytes = 40;
  HttpRequestStatsRecord cached = success();
  cached.fromCache = true;
  cached.responseBytes = 300;
  cached.totalTimeMs = 3;
  HttpRequestStatsRecord telemetry = success();
  // Records of kind 23 have their upload bytes counted a second time in telemetryUploadBytes,
  // besides the general sum.
  telemetry.kind = 23;
  telemetry.requestBytes = 60;
  telemetry.responseBytes = 0;
  telemetry.totalTimeMs = 5;
  HttpRequestStatsRecord failed = statusFailure(kPlatformUrl, 500);
  failed.requestBytes = 1000;  // not an upload that succeeded
  failed.responseBytes = 77;
  HttpRequestStatsRecord aborted = transportFailure(kPlatformUrl, HttpError::Aborted);
  aborted.totalTimeMs = 7;
  for (const HttpRequestStatsRecord* record : {&network, &cached, &telemetry, &failed, &aborted})
    stats_.recordRequest(*record);

  const HttpStatsWindow window = stats_.copyWindow();
  // 12 + 3 + 5 ms, so cached and telemetry requests count as well. The failure sum below is also
  // 20, but that comes from the single failed record's own 20 ms.
  EXPECT_DOUBLE_EQ(window.counters.successLatencyMs, 20);
  EXPECT_DOUBLE_EQ(window.counters.failureLatencyMs, 20);
  EXPECT_DOUBLE_EQ(window.counters.abortedLatencyMs, 7);
  // 500 from the network and 300 from the cache; the failed request's 77 bytes are left out. The
  // network sum on the next line drops the cached 300 too.
  EXPECT_EQ(window.responseBytes, 800u);
  EXPECT_EQ(window.networkResponseBytes, 500u);
  EXPECT_EQ(stats_.getTotalResponseBytes(), 800u);
  EXPECT_EQ(stats_.getTotalNetworkResponseBytes(), 500u);
  // 40 + 60. The failed request's 1000 bytes don't count, because the sum is of uploads that
  // succeeded.
  EXPECT_EQ(window.uploadBytes, 100u);
  EXPECT_EQ(window.telemetryUploadBytes, 60u);
}

// Requests are filed by cache policy and by whether the cache answered, and their redirects are
// filed apart from them. One record can therefore add its count to one map and its redirects to
// others.
TEST_F(HttpClientStatsTest, AssetTrafficRedirectsAndCheckVersions) {
  HttpRequestStatsRecord uncached = success();
  uncached.assetType = "Image";
  uncached.cachePolicy = 0;
  uncached.redirectCount = 2;
  uncached.responseBytes = 10;
  HttpRequestStatsRecord network = success();
  network.assetType = "Image";
  // The 3 redirects of this record are spread over three maps: 1 over the network, 1 among the
  // cache hits and 1 among the cached redirects, each under "Image".
  network.cachePolicy = 1;
  network.redirectCount = 3;
  network.cachedRedirectFollows = 2;
  network.redirectCacheHits = 1;
  network.responseBytes = 20;
  network.minCacheCheckVersion = 4;
  HttpRequestStatsRecord hit = success();
  hit.assetType = "image";  // not a known name
  hit.cachePolicy = 2;
  hit.fromCache = true;
  hit.redirectCount = 1;
  hit.responseBytes = 30;
  hit.minCacheCheckVersion = 4;
  HttpRequestStatsRecord none = success(kCdnUrl);  // no URL check for requests
  // Neither policy 0 nor -1 is cached, so this record goes to the uncached map just as the first
  // one does.
  none.cachePolicy = -1;
  none.responseBytes = 40;
  for (const HttpRequestStatsRecord* record : {&uncached, &network, &hit, &none})
    stats_.recordRequest(*record);

  const HttpStatsWindow w = stats_.copyWindow();
  // A missing key gives -1 in all three places, which keeps "no such entry" apart from an entry
  // whose values are 0.
  const auto traffic = [](const HttpAssetClassMap<HttpAssetTraffic>& map, const char* key) {
    const auto found = map.find(std::string_view(key));
    return found == map.end()
               ? std::tuple<int64_t, int64_t, int64_t>{-1, -1, -1}
               : std::tuple{found->second.count, found->second.bytes, found->second.redirects};
  };
  using T = std::tuple<int64_t, int64_t, int64_t>;
  EXPECT_EQ(traffic(w.uncachedByAssetType, "Image"), (T{1, 10, 2}));
  EXPECT_EQ(traffic(w.networkByAssetType, "Image"), (T{1, 20, 1}));
  // No "Image" request was answered from the cache. The entry exists because of a redirect alone,
  // hence count 0 and bytes 0.
  EXPECT_EQ(traffic(w.cacheHitsByAssetType, "Image"), (T{0, 0, 1}));
  EXPECT_EQ(traffic(w.cachedRedirectsByAssetType, "Image"), (T{0, 0, 1}));
  // Policy 2 is cached, not 1: its network redirects count as uncached.
  EXPECT_EQ(traffic(w.cacheHitsByAssetType, "Misc"), (T{1, 30, 0}));
  EXPECT_EQ(traffic(w.uncachedByAssetType, "Misc"), (T{0, 0, 1}));
  EXPECT_EQ(traffic(w.uncachedByAssetType, "None"), (T{1, 40, 0}));
  EXPECT_EQ(w.uncachedByAssetType.count("None_cdnRequest"), 0u);

  // The first and last records leave minCacheCheckVersion unset and are counted under -1; the
  // other two set it to 4. The version is counted for each request, whatever its policy or outcome
  // map.
  const std::map<std::string, int32_t, std::less<>> versions{{"HttpCacheCheckVersion_-1", 2},
                                                             {"HttpCacheCheckVersion_4", 2}};
  EXPECT_EQ(w.checkVersionCounts, versions);
  EXPECT_EQ(stats_.getCheckVersionTotals(), versions);
}

// The first argument chooses between writes and reads, the last marks a redirect. Unlike
// recordRequest(), this path checks the URL, so a CDN key without an asset type is filed as
// "None_cdnRequest".
TEST_F(HttpClientStatsTest, CacheAccessesClassifyWithTheUrlCheck) {
  HttpCacheKey key;
  key.url = kCdnUrl;
  stats_.recordCacheAccess(true, key, 100, false);
  // A redirect has its own count and bytes: after both writes count is 1 with 100 bytes, and
  // redirectCount is 1 with 7 bytes.
  stats_.recordCacheAccess(true, key, 7, true);
  // The same key with an asset type: the type now decides and the CDN URL no longer matters. The
  // reads add up to 50 + 60 = 110 bytes.
  key.assetType = "Mesh";
  stats_.recordCacheAccess(false, key, 50, false);
  stats_.recordCacheAccess(false, key, 60, false);
  stats_.countCacheLookup(true);
  stats_.countCacheLookup(false);
  stats_.countCacheLookup(false);

  const HttpStatsWindow w = stats_.copyWindow();
  ASSERT_EQ(w.cacheWritesByAssetType.count("None_cdnRequest"), 1u);
  const HttpCacheAccessCounts& written = w.cacheWritesByAssetType.at("None_cdnRequest");
  EXPECT_EQ(written.count, 1);
  EXPECT_EQ(written.bytes, 100);
  EXPECT_EQ(written.redirectCount, 1);
  EXPECT_EQ(written.redirectBytes, 7);
  ASSERT_EQ(w.cacheReadsByAssetType.count("Mesh"), 1u);
  EXPECT_EQ(w.cacheReadsByAssetType.at("Mesh").count, 2);
  EXPECT_EQ(w.cacheReadsByAssetType.at("Mesh").bytes, 110);
  EXPECT_EQ(w.counters.cacheLookupFoundCount, 1);
  EXPECT_EQ(w.counters.cacheLookupMissCount, 2);
  EXPECT_EQ(stats_.getTotals().cacheLookupMissCount, 2);
}

// These recorders index fixed arrays with numbers from the caller, so the test goes one past the
// end and one below the start and expects such calls to leave no trace.
TEST_F(HttpClientStatsTest, SmallRecordersIgnoreWhatIsOutOfRange) {
  stats_.recordInvalidRange(0, "provA");
  stats_.recordInvalidRange(2, "provA");
  stats_.recordInvalidRange(2, "provA");
  stats_.recordInvalidRange(3, "provA");
  stats_.recordInvalidRange(-1, "provA");
  stats_.recordDelayedQueueLength(5);
  // A shorter length after a longer one changes nothing, since the window and the totals keep the
  // maximum.
  stats_.recordDelayedQueueLength(3);
  stats_.countRefetchLookup(true);
  stats_.countRefetchLookup(false);
  // The 500 lands in slot 1 of the "Audio" entry for kind 2, while outcomeCounts rises by just 1
  // for the whole call.
  stats_.recordOutcome(2, false, 1, "Audio", 500);
  stats_.recordOutcome(0, true, 7, "Audio", 1);
  stats_.recordOutcome(3, true, 0, "Audio", 1);   // no such kind
  stats_.recordOutcome(1, true, 8, "Audio", 1);   // no such slot
  stats_.recordOutcome(1, true, -1, "Audio", 1);  // nor this one
  stats_.recordAssetEvent("Audio", 3);
  stats_.recordAssetEvent("Audio", 2);
  stats_.recordAssetEvent("Audio", 1);
  stats_.countExtraEvent();

  const HttpStatsWindow w = stats_.copyWindow();
  EXPECT_EQ(w.invalidRangeCounts[0].at("provA"), 1u);
  EXPECT_TRUE(w.invalidRangeCounts[1].empty());
  EXPECT_EQ(w.invalidRangeCounts[2].at("provA"), 2u);
  EXPECT_EQ(w.maxDelayedQueueLength, 5u);
  EXPECT_EQ(stats_.getMaxDelayedQueueLength(), 5u);
  EXPECT_EQ(w.counters.forcedEvictionHitCount, 1);
  EXPECT_EQ(w.counters.forcedEvictionMissCount, 1);
  EXPECT_EQ(stats_.getTotals().forcedEvictionHitCount, 0);  // window only
  // The failed outcome of kind 2 is at index 5 and the successful one of kind 0 at index 0. The
  // zeros between them also prove that the three rejected calls were not counted.
  EXPECT_EQ(w.outcomeCounts, (std::array<uint64_t, 6>{1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(w.outcomesByAssetType[1].at("Audio")[1], 1u);
  EXPECT_EQ(w.outcomesByAssetType[2].at("Audio")[1], 500u);
  EXPECT_EQ(w.outcomesByAssetType[0].at("Audio")[7], 1u);
  // Three asset events were recorded, yet each of these maps holds one redirect, so the event
  // number decides where an event goes.
  EXPECT_EQ(w.cacheHitsByAssetType.at("Audio").redirects, 1);
  EXPECT_EQ(w.cachedRedirectsByAssetType.at("Audio").redirects, 1);
  EXPECT_EQ(w.counters.extraEventCount, 1);
  EXPECT_EQ(stats_.getTotals().extraEventCount, 1);
}

// --- Reports -------------------------------------------------------------------------

TEST_F(HttpClientStatsTest, WindowIsReportedOnceItsIntervalHasPassed) {
  stats_.recordRequest(success());  // starts the window at 100
  gClock = 160.0;                   // not above 100 + 60
  stats_.recordRequest(success());
  EXPECT_TRUE(observer_->windows.empty());
  gClock = 160.5;
  stats_.recordRequest(success());
  ASSERT_EQ(observer_->windows.size(), 1u);
  EXPECT_EQ(observer_->windows[0].startTime, 100.0);
  // The record that sets off the report is counted first, so it belongs to the old window: three
  // requests are handed over and none is carried into the new one.
  EXPECT_EQ(observer_->windows[0].requests.size(), 3u);
  EXPECT_EQ(observer_->windows[0].counters.successCount, 3);

  // The new window began at the report.
  const HttpStatsWindow fresh = stats_.copyWindow();
  EXPECT_EQ(fresh.startTime, 160.5);
  EXPECT_TRUE(fresh.requests.empty());
  EXPECT_EQ(fresh.counters.successCount, 0);
  EXPECT_EQ(stats_.getTotals().successCount, 3);
}

TEST_F(HttpClientStatsTest, WithoutAnObserverReportsStillClearTheWindow) {
  HttpClientStats stats({}, &testClock);
  // With the interval cut to 10 s, the window that starts at 100 is due once the clock is above
  // 110, so the record at 111 sets off the report.
  const ScopedInt interval(DFInt::HttpSendStatsEveryXSeconds, 10);
  stats.recordRequest(success());
  gClock = 111.0;
  stats.recordRequest(success());
  // Clearing doesn't depend on anyone taking the window; without that, a store with no observer
  // would go on gathering requests.
  EXPECT_TRUE(stats.copyWindow().requests.empty());
  EXPECT_EQ(stats.getTotals().successCount, 2);
}

TEST_F(HttpClientStatsTest, ForcedReportHandsOverEvenAnUnstartedWindow) {
  stats_.reportNow();
  ASSERT_EQ(observer_->windows.size(), 1u);
  // A window takes its start time from its first record, so one that saw none still has 0.
  EXPECT_EQ(observer_->windows[0].startTime, 0.0);
  EXPECT_TRUE(observer_->windows[0].requests.empty());

  HttpRequestStatsRecord record = success();
  record.revalidated = true;
  record.simulatedDelay = true;
  record.simulatedDelayMs = 25;
  stats_.recordRequest(record);
  stats_.reportNow();
  ASSERT_EQ(observer_->windows.size(), 2u);
  EXPECT_EQ(observer_->windows[1].counters.revalidatedCount, 1);
  EXPECT_EQ(observer_->windows[1].counters.simulatedDelayCount, 1);
  EXPECT_DOUBLE_EQ(observer_->windows[1].counters.simulatedDelayMs, 25);
  // Those stay in the window; the totals keep the rest.
  const HttpStatsCounters totals = stats_.getTotals();
  EXPECT_EQ(totals.revalidatedCount, 0);
  EXPECT_EQ(totals.simulatedDelayCount, 0);
  EXPECT_EQ(totals.successCount, 1);
}

TEST_F(HttpClientStatsTest, ReportsAddUploadBytesToTheSession) {
  // A value from earlier in the session. The reports must add to it and not replace it: 1000 + 300
  // + 200 = 1500.
  ClientSessionTracker::setValue(ClientSessionTracker::kHttpSuccessfulPostBodySizeAll, 1000LL,
                                 false);
  HttpRequestStatsRecord upload = success();
  upload.requestBytes = 300;
  HttpRequestStatsRecord telemetry = success();
  telemetry.requestBytes = 200;
  telemetry.kind = 23;
  stats_.recordRequest(upload);
  stats_.recordRequest(telemetry);
  stats_.reportNow();
  EXPECT_EQ(ClientSessionTracker::getValue(ClientSessionTracker::kHttpSuccessfulPostBodySizeAll),
            1500);
  // No value was set for this key beforehand, so the telemetry upload's 200 bytes are the whole
  // sum. They are part of the 1500 above as well.
  EXPECT_EQ(
      ClientSessionTracker::getValue(ClientSessionTracker::kHttpSuccessfulPostBodySizeTelemetry),
      200);
  stats_.reportNow();  // an empty window adds nothing
  EXPECT_EQ(ClientSessionTracker::getValue(ClientSessionTracker::kHttpSuccessfulPostBodySizeAll),
            1500);
}

// The observer may call back into the store: it is never called under the
// store's lock. Another thread reads the store while the observer runs; a
// lock still held would keep it waiting past the bound.
class ReenteringObserver : public HttpRequestObserver {
 public:
  // Takes a reference to the pointer because the observer has to exist before the store that it
  // will read. The pointer must be set before the first callback.
  explicit ReenteringObserver(HttpClientStats*& stats) : stats_(stats) {}
  void onStatistics(const HttpStatsWindow& window) override {
    (void)window;
    free = readsFreely();
  }
  void onCacheCleanup(const HttpCacheCleanupStats& stats) override {
    (void)stats;
    // Combined with the earlier result, so a blocked read in onStatistics() isn't hidden by a
    // later good one. It also means that the statistics callback has to come first, as free starts
    // out false.
    free = free && readsFreely();
  }
  bool readsFreely() {
    // The launch policy is needed: a deferred task would run on no other thread, and wait_for()
    // would answer "deferred" and not "ready".
    auto reader = std::async(std::launch::async, [this] { return stats_->getTotalAttempts(); });
    return reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  bool free = false;

 private:
  HttpClientStats*& stats_;
};

TEST_F(HttpClientStatsTest, ObserverIsCalledOutsideTheLock) {
  // Declared before the observer and the store because both can reach it until they are destroyed.
  // It stays null until the store exists, and nothing is recorded before then.
  HttpClientStats* self = nullptr;
  auto observer = std::make_shared<ReenteringObserver>(self);
  HttpClientStats stats([observer] { return observer; }, &testClock);
  self = &stats;
  stats.recordRequest(success());
  stats.reportNow();
  HttpCacheCleanupStats cleanup;
  stats.reportCacheCleanup(cleanup);
  EXPECT_TRUE(observer->free);
}

TEST_F(HttpClientStatsTest, BandwidthEventsLandInTheWindow) {
  // This estimate also serves as the older one: the window keeps the latest, so its 4 bytes and
  // 1.5e6 are gone after the next call.
  stats_.recordBandwidthEstimate(4, 1.5e6);
  EXPECT_EQ(stats_.copyWindow().bandwidthSessionSeconds, 0.0);  // no play session

  ClientSessionTracker::setValue(ClientSessionTracker::kInPlaySession, true, false);
  // Session time is the clock minus this start: 130 - 40 = 90 seconds. It is worked out when an
  // estimate is recorded, so both session values and the clock must be set before that call.
  ClientSessionTracker::setValue(ClientSessionTracker::kSessionStartTimeMonotonic, 40.0, false);
  gClock = 130.0;
  stats_.recordBandwidthEstimate(5, 2.5e6);
  // Dropped records are added up, 1 + 2 = 3, whereas the estimate is overwritten.
  stats_.addDroppedBandwidthRecords(1);
  stats_.addDroppedBandwidthRecords(2);
  stats_.countBandwidthQuery();
  stats_.recordBandwidthTrackerError("getnameinfo", -11, 97,
                                     "(family=2,returnValue=-11,errno=97),");

  const HttpStatsWindow w = stats_.copyWindow();
  EXPECT_TRUE(w.hasBandwidthEstimate);
  EXPECT_EQ(w.bandwidthEstimate, 2.5e6);
  EXPECT_EQ(w.bandwidthEstimateBytes, 5u);
  EXPECT_DOUBLE_EQ(w.bandwidthSessionSeconds, 90.0);
  EXPECT_EQ(w.bandwidthRecordsDropped, 3);
  EXPECT_EQ(w.bandwidthQueries, 1);
  EXPECT_TRUE(w.bandwidthTrackerFailed);
  EXPECT_EQ(w.bandwidthTrackerError, "getnameinfo");
  EXPECT_EQ(w.bandwidthTrackerValue1, -11);
  EXPECT_EQ(w.bandwidthTrackerValue2, 97);
  EXPECT_EQ(w.bandwidthTrackerDetail, "(family=2,returnValue=-11,errno=97),");
}

TEST_F(HttpClientStatsTest, RequestCountsAndThroughputSamples) {
  // The arguments are attempts, cacheable attempts and cached redirect hops, each summed over the
  // calls: 3 + 1, 3 + 0 and 1 + 0.
  stats_.recordRequestCounts(3, 3, 1);
  stats_.recordRequestCounts(1, 0, 0);
  HttpThroughputSample sample;
  sample.firstQueuePosition = 4;
  sample.httpVersionUsed = 20;
  stats_.recordThroughputSample(sample);
  const HttpStatsWindow w = stats_.copyWindow();
  EXPECT_EQ(w.attempts, 4);
  EXPECT_EQ(w.cacheableAttempts, 3);
  EXPECT_EQ(w.cachedRedirectHops, 1);
  ASSERT_EQ(w.throughputSamples.size(), 1u);
  EXPECT_EQ(w.throughputSamples[0].firstQueuePosition, 4);
  stats_.reportNow();
  // The total keeps its 4 attempts through the report, while the new window starts again from 0.
  EXPECT_EQ(stats_.getTotalAttempts(), 4);
  EXPECT_EQ(stats_.copyWindow().attempts, 0);
}

// --- Connections and single events --------------------------------------------------

HttpConnectionRecord connection(int64_t id, std::string host, int32_t port, uint64_t sent,
                                uint64_t received) {
  HttpConnectionRecord record;
  record.connectionId = id;
  record.host = std::move(host);
  record.remoteIp = "127.0.0.1";
  record.remotePort = port;
  // Traffic class and HTTP version are part of the key under which closed connections are summed,
  // so the lookups below begin with {2, 11}. Changing either value here means changing those keys.
  record.trafficClass = 2;
  record.httpVersion = 11;
  record.bytesSent = sent;
  record.bytesReceived = received;
  return record;
}

TEST_F(HttpClientStatsTest, ClosedConnectionsAreSummedByKindAndSampledByFlag) {
  // The defaults (0) keep no records but still sum every closed connection;
  // host and port are not part of the sum's key.
  stats_.recordConnectionOpened(connection(1, "a.example", 80, 0, 0));
  stats_.recordConnectionClosed(connection(1, "a.example", 80, 100, 1000));
  stats_.recordConnectionClosed(connection(2, "b.example", 8080, 10, 20));
  // Identical in kind to the others except for IPv6, which is enough to give it a sum of its own.
  HttpConnectionRecord v6 = connection(3, "a.example", 80, 1, 2);
  v6.isIpv6 = true;
  stats_.recordConnectionClosed(v6);
  HttpStatsWindow w = stats_.copyWindow();
  EXPECT_TRUE(w.openedConnections.empty());
  EXPECT_TRUE(w.closedConnections.empty());
  ASSERT_EQ(w.connectionBytes.size(), 2u);
  // Two connections to different hosts and ports share this entry: 100 + 10 bytes sent and 1000 +
  // 20 received. The opened connection adds nothing.
  const HttpConnectionBytes& v4 = w.connectionBytes.at({2, 11, false, false});
  EXPECT_EQ(v4.bytesSent, 110u);
  EXPECT_EQ(v4.bytesReceived, 1020u);
  EXPECT_EQ(w.connectionBytes.at({2, 11, true, false}).bytesReceived, 2u);

  // The flags count hundredths of a percent, so 10000 is 100 percent and each record is kept. With
  // anything in between, the sizes checked below would depend on chance.
  const ScopedInt opened(DFInt::HttpConnTrackPointsHundredthsPercent, 10000);
  const ScopedInt closed(DFInt::HttpConnXferPointsHundredthsPercent, 10000);
  HttpConnectionRecord record = connection(7, "c.example", 443, 5, 6);
  record.proxyHttpVersion = 2;
  stats_.recordConnectionOpened(record);
  stats_.recordConnectionClosed(record);
  // Assigning to w replaces the map that v4 refers to, so v4 must not be read from here on.
  w = stats_.copyWindow();
  ASSERT_EQ(w.openedConnections.size(), 1u);
  EXPECT_EQ(w.openedConnections[0].host, "c.example");
  ASSERT_EQ(w.closedConnections.size(), 1u);
  EXPECT_EQ(w.closedConnections[0].connectionId, 7);
  EXPECT_EQ(w.closedConnections[0].remotePort, 443);
  EXPECT_EQ(w.closedConnections[0].proxyHttpVersion, 2);
  EXPECT_EQ(w.closedConnections[0].bytesReceived, 6u);
}

TEST_F(HttpClientStatsTest, SlowLookupsAreReportedAboveTheirHostClassThreshold) {
  // Lookups are given in seconds and thresholds in milliseconds. A lookup of 0.060 s is 60 ms,
  // which is above the Platform limit of 50 but not above the 100 for Cdn. Rows that aren't
  // reported leave the last two fields empty because they are not compared.
  struct Case {
    const char* url;
    double seconds;
    bool reported;
    const char* hostClass;
    int32_t threshold;
  } cases[] = {
      {kPlatformUrl, 0.060, true, "Platform", 50},
      {"https://zorvat.com/", 0.060, true, "Platform", 50},
      {kCdnUrl, 0.060, false, "", 0},
      {kCdnUrl, 0.150, true, "Cdn", 100},
      {kOutsideUrl, 0.150, false, "", 0},
      {kOutsideUrl, 0.600, true, "External", 500},
      {kPlatformUrl, 0.040, false, "", 0},
      {kPlatformUrl, 0.050, false, "", 0},  // not above the threshold
  };
  for (const Case& c : cases) {
    // All rows share the fixture's observer, so the calls of the previous row have to go before
    // the size check.
    observer_->slowDns.clear();
    stats_.reportSlowDns(c.url, c.seconds);
    if (!c.reported) {
      EXPECT_TRUE(observer_->slowDns.empty()) << c.url << " " << c.seconds;
      continue;
    }
    ASSERT_EQ(observer_->slowDns.size(), 1u) << c.url << " " << c.seconds;
    EXPECT_EQ(observer_->slowDns[0].url, c.url);
    EXPECT_EQ(observer_->slowDns[0].hostClass, c.hostClass);
    EXPECT_EQ(observer_->slowDns[0].threshold, c.threshold);
    EXPECT_DOUBLE_EQ(observer_->slowDns[0].ms, c.seconds * 1000);
  }
}

// The store fills in the time, the request count and the first-report mark in the caller's own
// struct, which is why the test can read them from it after the call.
TEST_F(HttpClientStatsTest, CacheCleanupReportsCarryTheTimeAndRequestsSinceTheLast) {
  gClock = 12.5;
  HttpCacheCleanupStats first;
  first.filesDeleted = 3;
  stats_.reportCacheCleanup(first);
  EXPECT_TRUE(first.isFirstReport);
  // Before any report the time is measured from 0, so a clock of 12.5 s gives 12500 ms. That is
  // why the clock is moved away from the fixture's 100.
  EXPECT_DOUBLE_EQ(first.msSinceLastReport, 12500.0);
  EXPECT_EQ(first.requestsSinceLastReport, 0);

  stats_.recordRequestCounts(7, 0, 0);
  gClock = 14.0;
  HttpCacheCleanupStats second;
  stats_.reportCacheCleanup(second);
  // No request had been counted at the first report, so this is still the
  // first that saw any.
  EXPECT_TRUE(second.isFirstReport);
  EXPECT_EQ(second.requestsSinceLastReport, 7);
  // Measured from the report before: 14.0 - 12.5 = 1.5 s.
  EXPECT_DOUBLE_EQ(second.msSinceLastReport, 1500.0);

  stats_.recordRequestCounts(2, 0, 0);
  HttpCacheCleanupStats third;
  stats_.reportCacheCleanup(third);
  EXPECT_FALSE(third.isFirstReport);
  // Just the requests counted after the second report, not all 9.
  EXPECT_EQ(third.requestsSinceLastReport, 2);
  ASSERT_EQ(observer_->cleanups.size(), 3u);
  EXPECT_EQ(observer_->cleanups[0].filesDeleted, 3);
}

TEST_F(HttpClientStatsTest, SingleEventsReachTheObserver) {
  stats_.reportExternalTlsFailure("bad.example");
  EXPECT_TRUE(observer_->tlsFailures.empty());  // the flag is 0 by default
  {
    // The test counts on 1, the smallest setting above zero, being enough to let the report
    // through.
    const ScopedInt on(DFInt::HttpClientExternalTlsPeerVerificationFailHundrethsPercentage, 1);
    stats_.reportExternalTlsFailure("bad.example");
  }
  // One entry and not two: the failure reported while the flag was 0 was dropped, not kept for
  // later.
  EXPECT_EQ(observer_->tlsFailures, std::vector<std::string>{"bad.example"});

  stats_.recordLocallyThrottled("https://apis.zorvat.com/x", "apis/x");
  stats_.recordLocallyThrottled("https://apis.zorvat.com/x", "apis/x");
  stats_.recordLocallyThrottled("https://apis.zorvat.com/y", "apis/y");
  // The observer is told of each throttled request, repeats included; grouping by key happens in
  // the window alone, where "apis/x" has 2 of the 3.
  EXPECT_EQ(observer_->throttled.size(), 3u);
  EXPECT_EQ(observer_->throttled[0], "https://apis.zorvat.com/x||apis/x");
  const HttpStatsWindow w = stats_.copyWindow();
  EXPECT_EQ(w.locallyThrottledCount, 3);
  EXPECT_EQ(w.locallyThrottledByKey.at("apis/x"), 2);
  // The same counts are kept in two maps, which must stay equal within a window.
  EXPECT_EQ(w.locallyThrottledByKey2, w.locallyThrottledByKey);

  stats_.recordSocketBufferResult(false, "SO_RCVBUF", 65536, 1);
  EXPECT_EQ(observer_->socketBuffers, std::vector<std::string>{"SO_RCVBUF failed 65536 1"});
}

TEST_F(HttpClientStatsTest, WithoutAnObserverEventsAreDropped) {
  // Built without a callback and without a clock, so each call below has to cope with having
  // nobody to report to.
  HttpClientStats stats;
  // 5 seconds is far above the External limit of 500 ms, so the call does get to the point where
  // it would need an observer.
  stats.reportSlowDns(kOutsideUrl, 5.0);
  stats.recordLocallyThrottled("https://apis.zorvat.com/x", "k");
  HttpCacheCleanupStats cleanup;
  stats.reportCacheCleanup(cleanup);
  stats.reportNow();
  EXPECT_EQ(stats.copyWindow().locallyThrottledCount, 0);  // reported and dropped
}

}  // namespace
}  // namespace ZVT
