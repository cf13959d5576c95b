// The statistics of the real client (transfer engine, worker pool, cache)
// against servers on 127.0.0.1, seen through a request observer installed
// with setRequestObserver, as an embedding application would.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/http/client/http_client.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/request/base_url_test_util.h"
#include "testsupport/peers.h"
#include "net/http/transport/zvt_curl.h"
#include "net/http/transport/routed_request_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/file_cache.h"

// Drives HttpClient with real transfers and compares the statistics it hands to an observer with
// what each request is known to have done. The fixture installs the curl transport and request
// factories, creates the client on first use and owns the list that redirects host names to local
// peers. A test adds its routes, makes requests with request(), sends them with run() or send(),
// and then either forces a window or polls the observer until one arrives. A cache store has to be
// passed to client() before anything else touches the client, and routes have to exist before the
// requests that need them are made.
ZVT_DECLARE_DFINT(SlowDnsPlatformRequestThresholdMs)
ZVT_DECLARE_DFINT(SlowDnsCdnRequestThresholdMs)
ZVT_DECLARE_DFINT(SlowDnsExternalRequestThresholdMs)
ZVT_DECLARE_FINT(HttpInfluxClientExceptionStatusCode)

namespace ZVT {
namespace {

using FLog::testing::ScopedInt;
using Http::testing::NginxOptions;
using Http::testing::NginxPeer;
using Http::testing::ScriptedAnswer;
using Http::testing::ScriptedPeer;

// Called on the client's threads: everything under one mutex.
class TestObserver : public HttpRequestObserver {
 public:
  void onStatistics(const HttpStatsWindow& window) override {
    std::lock_guard<std::mutex> hold(mutex_);
    windows_.push_back(window);
  }
  void onSlowDns(const std::string& url, int32_t thresholdMs, const std::string& hostClass,
                 double lookupMs) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // One string per report, in the order URL, host class, threshold. The lookup time is left out
    // because it differs from run to run and the test compares whole strings.
    slowDns_.push_back(url + " " + hostClass + " " + std::to_string(thresholdMs));
    (void)lookupMs;
  }
  std::vector<HttpStatsWindow> windows() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Returns a copy, so a test can walk it without the mutex while the client goes on appending.
    return windows_;
  }
  std::vector<std::string> slowDns() {
    std::lock_guard<std::mutex> hold(mutex_);
    return slowDns_;
  }

 private:
  std::mutex mutex_;
  std::vector<HttpStatsWindow> windows_;
  std::vector<std::string> slowDns_;
};

using testing::RoutedRequest;

// What the completion callback saw. Shared between the test and the callback, so it outlives
// whichever lets go first; the initial values stay in place if the callback never ran.
struct Outcome {
  std::mutex mutex;
  HttpError error = HttpError::Unknown;
  int32_t status = -1;
  size_t bodyBytes = 0;
};

class HttpClientStatsWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    // Both setters return the value they replace. It is kept because the setting outlives the
    // fixture and TearDown has to put it back for later tests.
    previousFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    previousCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
    observer_ = std::make_shared<TestObserver>();
  }
  void TearDown() override {
    // The client goes first: requests were given the raw routes_ pointer, so the list may be freed
    // only once the client can no longer run them.
    client_.reset();
    if (routes_ != nullptr) curlLibrary().slist_free_all(routes_);
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  // cacheStore counts only on the call that creates the client; later calls ignore it. Since
  // send() calls this with the default, a test that wants a cache must call client(&store) before
  // its first request.
  HttpClient& client(ZvtStorage::StorageInterface* cacheStore = nullptr) {
    if (!client_) {
      client_ = std::make_unique<HttpClient>(cacheStore);
      client_->setRequestObserver(observer_);
    }
    return *client_;
  }

  // Before the first request: connections for host:port go to the peer.
  void route(const std::string& host, int port, int peerPort) {
    const std::string entry =
        host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(peerPort);
    // slist_append returns null on failure and leaves the old list intact, so routes_ is replaced
    // only after the check; otherwise the old list would be lost and never freed.
    curl_slist* grown = curlLibrary().slist_append(routes_, entry.c_str());
    ASSERT_NE(grown, nullptr);
    routes_ = grown;
  }

  // Hands over the list head as it is now. A request made while the list is still null does not
  // see routes added afterwards.
  std::shared_ptr<HttpRequest> request(const std::string& url) {
    auto made = std::make_shared<RoutedRequest>(0, routes_);
    made->setUrl(StringSlice(url));
    return made;
  }

  // Returns without waiting for the transfer. The callback copies the error, status and body size
  // under the mutex, so the response itself need not be kept.
  std::shared_ptr<Outcome> send(const std::shared_ptr<HttpRequest>& req) {
    auto outcome = std::make_shared<Outcome>();
    client().send(req, [outcome](HttpError error, HttpResponse& response) {
      std::lock_guard<std::mutex> hold(outcome->mutex);
      outcome->error = error;
      outcome->status = response.status;
      outcome->bodyBytes = response.getBody().size();
    });
    return outcome;
  }

  // A timeout is recorded as a test failure but does not stop the test; the outcome returned then
  // may still hold its initial values.
  std::shared_ptr<Outcome> run(const std::shared_ptr<HttpRequest>& req, int timeoutMs = 8000) {
    auto outcome = send(req);
    EXPECT_TRUE(client().waitForRequest(req, timeoutMs)) << req->getUrl();
    return outcome;
  }

  // The window a forced report hands over now.
  HttpStatsWindow forcedWindow() {
    // Expects exactly one more window as soon as reportNow() returns, so the observer must have
    // been called by then and no other window may arrive in between.
    const size_t before = observer_->windows().size();
    client().getStatistics().reportNow();
    const std::vector<HttpStatsWindow> windows = observer_->windows();
    EXPECT_EQ(windows.size(), before + 1);
    // The size check above does not end the function, so the empty case is handled here before
    // back(), which needs at least one element.
    return windows.empty() ? HttpStatsWindow{} : windows.back();
  }

  Http::testing::ScopedBaseUrl baseUrl_;
  // Shared with the client, so windows can still be read after the client has been destroyed.
  std::shared_ptr<TestObserver> observer_;
  std::unique_ptr<HttpClient> client_;

 private:
  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  // Null until the first route(); owned by the fixture and freed in TearDown.
  curl_slist* routes_ = nullptr;
};

// Gives the first record with this URL, or null. The pointer leads into window and is valid only
// as long as that window is.
const HttpRequestStatsRecord* recordFor(const HttpStatsWindow& window, const std::string& url) {
  for (const HttpRequestStatsRecord& record : window.requests)
    if (record.url == url) return &record;
  return nullptr;
}

TEST_F(HttpClientStatsWireTest, TwoHundredKeepAliveGetsMakeOneWindowAndTheTotalsStay) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  const std::string page(1000, 'p');
  ASSERT_TRUE(nginx.writeFile("page.txt", page));

  // Request i: every tenth a missing file, the others split between
  // "Image", an unknown asset type and none.
  struct Expected {
    int64_t count = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, Expected> byClass;
  int32_t successes = 0, failures = 0;
  uint64_t successBytes = 0;
  for (int i = 0; i < 200; ++i) {
    // i = 0, 10, ..., 190 gives 20 missing files and 180 successes. Each missing URL carries its
    // i, so a single record can be found by URL later.
    const bool missing = i % 10 == 0;
    auto req = request(nginx.url(missing ? "/missing-" + std::to_string(i) : "/page.txt"));
    std::string assetClass = "None";
    // 40 requests have i % 5 == 1 and 40 have i % 5 == 2. The other 120, the 20 missing files
    // among them, send no asset type and are expected under "None".
    if (!missing && i % 5 == 1) {
      req->setHeader("AssetType", "Image");
      assetClass = "Image";
    } else if (!missing && i % 5 == 2) {
      req->setHeader("AssetType", "SomethingNew");
      // An asset type the client does not know is tallied under "Misc", not under its own name.
      assetClass = "Misc";
    }
    auto outcome = run(req);
    std::lock_guard<std::mutex> hold(outcome->mutex);
    ASSERT_EQ(outcome->error, HttpError::OK);
    ASSERT_EQ(outcome->status, missing ? 404 : 200);
    byClass[assetClass].count += 1;
    // The class totals include the bodies of the 404 answers, whereas successBytes leaves them
    // out; the window is checked against both sums.
    byClass[assetClass].bytes += static_cast<int64_t>(outcome->bodyBytes);
    if (missing) {
      ++failures;
    } else {
      ++successes;
      successBytes += outcome->bodyBytes;
    }
  }
  // 180 pages of 1000 bytes make 180000, which shows that the bodies arrived whole before the sum
  // is used as an expectation.
  ASSERT_EQ(successBytes, 180u * page.size());

  // Kept alive: nginx served all of them on one connection.
  std::istringstream log(nginx.accessLog(200));
  std::string line, firstConnection;
  int lines = 0;
  while (std::getline(log, line)) {
    // The text before the first space of a log line identifies the connection.
    const std::string connection = line.substr(0, line.find(' '));
    if (lines++ == 0) firstConnection = connection;
    EXPECT_EQ(connection, firstConnection) << line;
  }
  EXPECT_EQ(lines, 200);

  const HttpStatsWindow w = forcedWindow();
  ASSERT_EQ(w.requests.size(), 200u);
  EXPECT_EQ(w.counters.successCount, successes);
  EXPECT_EQ(w.counters.successTimedCount, successes);
  EXPECT_EQ(w.counters.internalNetworkSuccessCount, successes);
  // The 404s ended with HttpError::OK, yet they count as failures: the transfer worked, but the
  // status decides.
  EXPECT_EQ(w.counters.failureCount, failures);
  EXPECT_EQ(w.counters.failureTimedCount, failures);
  EXPECT_EQ(w.counters.internalFailureCount, failures);
  EXPECT_EQ(w.counters.abortedCount, 0);
  EXPECT_GT(w.counters.successLatencyMs, 0.0);
  EXPECT_EQ(w.responseBytes, successBytes);
  EXPECT_EQ(w.networkResponseBytes, successBytes);
  EXPECT_EQ(w.attempts, 200);
  EXPECT_EQ(w.cacheableAttempts, 0);
  ASSERT_EQ(w.uncachedByAssetType.size(), byClass.size());
  for (const auto& [assetClass, expected] : byClass) {
    ASSERT_EQ(w.uncachedByAssetType.count(assetClass), 1u) << assetClass;
    EXPECT_EQ(w.uncachedByAssetType.at(assetClass).count, expected.count) << assetClass;
    EXPECT_EQ(w.uncachedByAssetType.at(assetClass).bytes, expected.bytes) << assetClass;
  }
  const std::map<std::string, int32_t, std::less<>> versions{{"HttpCacheCheckVersion_-1", 200}};
  EXPECT_EQ(w.checkVersionCounts, versions);
  // The downloads made the bandwidth tracker, whose network identity was
  // found (this machine has an address beside loopback).
  EXPECT_FALSE(w.bandwidthTrackerFailed) << w.bandwidthTrackerError;
  // One connection: every request after the first reused it.
  ASSERT_EQ(w.throughputSamples.size(), 200u);
  // reusedConnection adds 0 or 1, so 200 samples on one connection give 199.
  int reused = 0;
  for (const HttpThroughputSample& sample : w.throughputSamples) reused += sample.reusedConnection;
  EXPECT_EQ(reused, 199);

  const HttpRequestStatsRecord* first = recordFor(w, nginx.url("/missing-0"));
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->succeeded);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(first->errorText, "Not Found");
  EXPECT_EQ(first->method, "GET");
  EXPECT_EQ(first->finalUrl, nginx.url("/missing-0"));
  EXPECT_EQ(first->remoteAddress, "127.0.0.1");
  EXPECT_FALSE(first->failureBody.empty());
  EXPECT_EQ(first->httpVersionUsedName, "1.1");

  // The totals outlive the window; the next window starts empty.
  const HttpStatsCounters totals = client().getStatistics().getTotals();
  EXPECT_EQ(totals.successCount, successes);
  EXPECT_EQ(totals.failureCount, failures);
  EXPECT_EQ(client().getStatistics().getCheckVersionTotals(), versions);
  EXPECT_EQ(client().getStatistics().getTotalResponseBytes(), successBytes);
  EXPECT_EQ(client().getStatistics().getTotalAttempts(), 200);
  // The forced report has taken the 200 records, so the current window is empty while the totals
  // above still show 180 successes and 20 failures.
  const HttpStatsWindow next = client().getStatistics().copyWindow();
  EXPECT_TRUE(next.requests.empty());
  EXPECT_EQ(next.counters.successCount, 0);
}

// Runs six requests one after another, each ending differently, then checks each record and the
// counters they add up to. The order matters where two records share a URL.
TEST_F(HttpClientStatsWireTest, RecordsOfFailuresAbortsRetriesCacheHitsAndExternalRequests) {
  NginxOptions options;
  // The max-age keeps the stored answer fresh long enough for the second request to be served from
  // the cache.
  options.serverText = "location = /cached.txt { add_header Cache-Control \"max-age=100\"; }";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("cached.txt", "cached body"));
  ASSERT_TRUE(nginx.writeFile("page.txt", "outside page"));
  ScriptedPeer retrying(
      {ScriptedAnswer(503).header("Retry-After", "1"), ScriptedAnswer(200, "second")});
  // The answer is held back for five seconds, so the abort below falls in the middle of the
  // transfer.
  ScriptedPeer slow({ScriptedAnswer(200, "late").delay(5000)});
  ASSERT_TRUE(retrying.ok()) << retrying.output();
  ASSERT_TRUE(slow.ok()) << slow.output();
  route("apis.zorvat.com", 80, retrying.port());
  route("www.zorvat.com", 80, slow.port());
  test::TempFolder folder{"zvt-stats-cache"};
  ZvtStorage::FileCache store{folder.child("store"), "temp", true, true};
  client(&store);

  // A label longer than DNS allows: the lookup fails at once, offline.
  const std::string cdnUrl = "http://" + std::string(70, 'a') + ".zvtcdn.com/asset";
  run(request(cdnUrl));

  const std::string slowUrl = "http://www.zorvat.com/slow";
  auto aborted = request(slowUrl);
  send(aborted);
  const double deadline = Time::now() + 5;
  // Waits until the transfer is running, so that the abort hits an active request and not a queued
  // one. The deadline keeps a stuck request from hanging the test.
  while (aborted->getState() != HttpRequestState::TransferRunning && Time::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  client().abort(aborted);
  ASSERT_TRUE(client().waitForRequest(aborted, 5000));

  const std::string retriedUrl = "http://apis.zorvat.com/v1/items";
  run(request(retriedUrl), 10000);

  const std::string cachedUrl = nginx.url("/cached.txt");
  auto stored = request(cachedUrl);
  stored->setCachePolicy(1);
  run(stored);
  const auto writer = client().getCacheAsyncWriter();
  ASSERT_TRUE(writer);
  const double drainDeadline = Time::now() + 5;
  // The cache is written asynchronously, so run() can return before the body is stored. Without
  // this wait the next request could miss the cache and go to the network.
  while (writer->pendingCount() != 0 && Time::now() < drainDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto hit = request(cachedUrl);
  hit->setCachePolicy(1);
  run(hit);

  const std::string externalUrl = nginx.url("/page.txt");
  auto external = request(externalUrl);
  // The flag makes the request external, not the host: the same nginx served the cached file as an
  // internal request.
  external->setExternal(true);
  external->setGrantsToken("grants-token");
  run(external);

  const HttpStatsWindow w = forcedWindow();
  // The retried request leaves one record, not one per attempt, so six requests give six records.
  ASSERT_EQ(w.requests.size(), 6u);
  // Requests that end without an HTTP answer, here the failed lookup and the abort, carry this
  // flag's value as their status.
  const int32_t exceptionStatus = FInt::HttpInfluxClientExceptionStatusCode.get();
  struct Case {
    const char* label;
    std::string url;
    size_t nth;  // of the records of that URL
    HttpError error;
    int32_t status;
    bool succeeded, fromCache, external, grants, retried;
  } cases[] = {
      {"cdn lookup failure", cdnUrl, 0, HttpError::DnsResolve, exceptionStatus, false, false, false,
       false, false},
      {"abort", slowUrl, 0, HttpError::Aborted, exceptionStatus, false, false, false, false, false},
      {"retried", retriedUrl, 0, HttpError::OK, 200, true, false, false, false, true},
      {"stored", cachedUrl, 0, HttpError::OK, 200, true, false, false, false, false},
      {"from cache", cachedUrl, 1, HttpError::OK, 200, true, true, false, false, false},
      {"external with grants token", externalUrl, 0, HttpError::OK, 200, true, false, true, true,
       false},
  };
  for (const Case& c : cases) {
    std::vector<const HttpRequestStatsRecord*> matching;
    for (const HttpRequestStatsRecord& record : w.requests)
      if (record.url == c.url) matching.push_back(&record);
    ASSERT_GT(matching.size(), c.nth) << c.label;
    const HttpRequestStatsRecord& r = *matching[c.nth];
    EXPECT_EQ(r.error, static_cast<int32_t>(c.error)) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.succeeded, c.succeeded) << c.label;
    EXPECT_EQ(r.fromCache, c.fromCache) << c.label;
    EXPECT_EQ(r.external, c.external) << c.label;
    EXPECT_EQ(r.hasGrantsToken, c.grants) << c.label;
    // Retry-After asks for one second, so half a second separates the retried request from those
    // that never waited.
    EXPECT_EQ(r.retryWaitSeconds > 0.5, c.retried) << c.label << " " << r.retryWaitSeconds;
    if (c.retried) {
      EXPECT_EQ(r.previousStatus, 503) << c.label;
    }
    if (!c.succeeded) {
      EXPECT_FALSE(r.errorText.empty()) << c.label;
    }
  }

  // The six requests split into 4 successes (retried, stored, from cache, external), 1 failure and
  // 1 abort. Of the successes, 2 are internal over the network, 1 is from the cache and 1 is
  // external. The failed lookup counts as an exception, so internalFailureCount stays 0. The
  // member pointer lets one loop check every row and name the counter that is wrong.
  struct Count {
    const char* name;
    int32_t HttpStatsCounters::*member;
    int32_t expected;
  } counts[] = {
      {"successCount", &HttpStatsCounters::successCount, 4},
      {"failureCount", &HttpStatsCounters::failureCount, 1},
      {"abortedCount", &HttpStatsCounters::abortedCount, 1},
      {"internalAbortedCount", &HttpStatsCounters::internalAbortedCount, 1},
      {"cdnFailureCount", &HttpStatsCounters::cdnFailureCount, 1},
      {"internalExceptionCount", &HttpStatsCounters::internalExceptionCount, 1},
      {"internalFailureCount", &HttpStatsCounters::internalFailureCount, 0},
      {"retriedSuccessCount", &HttpStatsCounters::retriedSuccessCount, 1},
      {"retriedCount", &HttpStatsCounters::retriedCount, 1},
      {"successAfter503Count", &HttpStatsCounters::successAfter503Count, 1},
      {"internalNetworkSuccessCount", &HttpStatsCounters::internalNetworkSuccessCount, 2},
      {"internalCacheSuccessCount", &HttpStatsCounters::internalCacheSuccessCount, 1},
      {"externalSuccessCount", &HttpStatsCounters::externalSuccessCount, 1},
      {"externalGrantsSuccessCount", &HttpStatsCounters::externalGrantsSuccessCount, 1},
      {"retryAllowedCount", &HttpStatsCounters::retryAllowedCount, 6},
  };
  for (const Count& c : counts) EXPECT_EQ(w.counters.*c.member, c.expected) << c.name;
  // The hit's bytes count as response bytes, not as network bytes.
  EXPECT_EQ(w.responseBytes - w.networkResponseBytes, std::string("cached body").size());
}

// Checks that records are neither lost nor reported twice: two requests go out with the network
// change, the third with the client's destruction.
TEST_F(HttpClientStatsWireTest, ANetworkChangeAndTheDestroyEachHandOverTheWindowOnce) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("page.txt", "page"));
  for (int i = 0; i < 2; ++i) run(request(nginx.url("/page.txt")));
  client().deferNetworkChange(HttpNetworkChangeReason::RakNetDisconnect);
  const double deadline = Time::now() + 5;
  // The change is deferred, so the window may arrive after the call has returned.
  while (observer_->windows().empty() && Time::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(observer_->windows().size(), 1u);
  EXPECT_EQ(observer_->windows()[0].requests.size(), 2u);

  run(request(nginx.url("/page.txt")));
  // Destroying the client hands over what is left. From here the test reads observer_ directly,
  // because client() would create a new client.
  client_.reset();
  const std::vector<HttpStatsWindow> windows = observer_->windows();
  ASSERT_EQ(windows.size(), 2u);
  ASSERT_EQ(windows[1].requests.size(), 1u);
  EXPECT_EQ(windows[1].counters.successCount, 1);
}

// Sends one request per host class with opposite thresholds, so a single comparison shows both
// that the platform lookup is reported and that the CDN lookup is not.
TEST_F(HttpClientStatsWireTest, ALookupAboveItsHostClassThresholdIsReportedAfterTheTransfer) {
  // Every lookup takes some time: with the platform's threshold at 0 its
  // request is reported, the CDN's with a threshold no lookup reaches not.
  const ScopedInt platform(DFInt::SlowDnsPlatformRequestThresholdMs, 0);
  const ScopedInt cdn(DFInt::SlowDnsCdnRequestThresholdMs, 100000);
  const ScopedInt external(DFInt::SlowDnsExternalRequestThresholdMs, 100000);
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("page.txt", "page"));
  route("apis.zorvat.com", 80, nginx.port());
  route("c0.zvtcdn.com", 80, nginx.port());
  auto platformRequest = request("http://apis.zorvat.com/page.txt");
  auto cdnRequest = request("http://c0.zvtcdn.com/page.txt");
  EXPECT_EQ(run(platformRequest)->status, 200);
  EXPECT_EQ(run(cdnRequest)->status, 200);
  // With a threshold of 0 the report depends on a measured time above 0, so this is checked first.
  ASSERT_GT(platformRequest->transferTimings[0], 0.0);
  EXPECT_EQ(observer_->slowDns(),
            std::vector<std::string>{"http://apis.zorvat.com/page.txt Platform 0"});
}

}  // namespace
}  // namespace ZVT
