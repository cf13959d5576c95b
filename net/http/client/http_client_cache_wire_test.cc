// The client's request cycle around its cache, against nginx serving real
// files (with Last-Modified and ETag), a 302, a 301 and a 404: which
// requests reach the server (counted in its access log), what the caller
// is handed, and what is left in the cache's file store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "net/cache/asset_delivery_url.h"
#include "net/cache/asset_refetch_list.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_result.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_redirect_cache.h"
#include "net/http/client/http_client.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_request_observer.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/transport/routed_request_test_util.h"
#include "net/http/transport/zvt_curl.h"
#include "platform/eventually_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/file_cache.h"
#include "testsupport/peers.h"

namespace ZVT::cachewire {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using FLog::testing::ScopedString;
using Http::testing::NginxOptions;
using Http::testing::NginxPeer;

// What the caller's callback was handed.
struct Answer {
  std::mutex mutex;
  int calls = 0;
  HttpError error = HttpError::Unknown;
  int32_t status = -1;
  std::string body;
  std::string headers;
  bool fromCache = false;
  bool revalidated = false;
  int32_t redirects = 0;
  int32_t cachedRedirectHops = 0;
  int32_t cacheHits = 0;
};

class StatisticsWindow : public HttpRequestObserver {
 public:
  void onStatistics(const HttpStatsWindow& window) override {
    std::lock_guard<std::mutex> hold(mutex_);
    reads_ = 0;
    for (const auto& [assetClass, counts] : window.cacheReadsByAssetType)
      reads_ += counts.count + counts.redirectCount;
  }
  int64_t reads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  int64_t reads_ = 0;
};

// nginx with the files and answers of these tests. Its log lines end with
// the request's If-Modified-Since.
NginxOptions cacheOptions() {
  NginxOptions options;
  options.logIfModifiedSince = true;
  options.serverText =
      "location = /moved { return 302 /a.txt; }\n"
      "location = /perm { return 301 /b.txt; }\n"
      "location = /old { return 302 /b.txt; }\n"
      "location = /sentinel { return 204; }\n";
  return options;
}

class HttpClientCacheWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    previousFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    previousCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
    ASSERT_TRUE(nginx_.ok());
    for (const char* name : {"a.txt", "b.txt", "c.txt", "asset"})
      ASSERT_TRUE(nginx_.writeFile(name, std::string("the file ") + name));
    client_ = std::make_unique<HttpClient>(&store_);
    client_->setRequestObserver(statistics_);
    client_->getCacheResult().redirectCache().clear(true);
  }
  void TearDown() override {
    client_.reset();
    HttpCache::setAssetDeliveryPrefixForTesting("");
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  std::shared_ptr<HttpRequest> get(const std::string& path, int32_t policy) {
    auto made = std::make_shared<testing::RoutedRequest>(0, nullptr);
    made->setUrl(StringSlice(nginx_.url(path)));
    made->setMethod(StringSlice("GET"));
    made->setCachePolicy(policy);
    return made;
  }

  // Sends and waits (bounded) for the callback.
  std::shared_ptr<Answer> run(const std::shared_ptr<HttpRequest>& request) {
    auto answer = std::make_shared<Answer>();
    client_->send(request, [answer](HttpError error, HttpResponse& response) {
      std::lock_guard<std::mutex> hold(answer->mutex);
      ++answer->calls;
      answer->error = error;
      answer->status = response.status;
      answer->body = std::string(response.getBody());
      answer->headers = std::string(response.getHeaders());
      answer->fromCache = response.fromCache;
      answer->revalidated = response.revalidated;
      answer->redirects = response.getRedirectCount();
      answer->cacheHits = response.redirectCacheHits;
      if (auto* impl = dynamic_cast<HttpResponseImpl*>(&response))
        answer->cachedRedirectHops = impl->cachedRedirectHops;
    });
    EXPECT_TRUE(client_->waitForRequest(request, 8000)) << request->getUrl();
    EXPECT_EQ(answer->calls, 1) << request->getUrl();
    return answer;
  }
  std::shared_ptr<Answer> run(const std::string& path, int32_t policy) {
    return run(get(path, policy));
  }

  // The access log's lines, once every request before this call is in it:
  // a request of its own (policy 0) goes last and is waited for (bounded).
  // The sentinels' own lines are left out.
  std::vector<std::string> logLines() {
    const std::string sentinel = " /sentinel?" + std::to_string(++sentinels_) + " ";
    run(sentinel.substr(1, sentinel.size() - 2), 0);
    std::vector<std::string> lines;
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::istringstream text(nginx_.accessLog());
      lines.clear();
      for (std::string line; std::getline(text, line);) {
        if (line.find(sentinel) != std::string::npos) seen = true;
        if (line.find(" /sentinel?") == std::string::npos) lines.push_back(line);
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen) << sentinel;
    return lines;
  }
  // The requests nginx answered for `target` so far.
  int hits(const std::string& target) {
    int count = 0;
    for (const std::string& line : logLines())
      if (line.find(" GET " + target + " ") != std::string::npos) ++count;
    return count;
  }
  // The If-Modified-Since of nginx's last request for `target` ("-": none).
  std::string lastIfModifiedSince(const std::string& target) {
    std::string value;
    for (const std::string& line : logLines()) {
      if (line.find(" GET " + target + " ") == std::string::npos) continue;
      const size_t open = line.find('"');
      value = line.substr(open + 1, line.rfind('"') - open - 1);
    }
    return value;
  }
  int64_t cacheReads() {
    client_->getStatistics().reportNow();
    return statistics_->reads();
  }
  HttpCacheKey keyOf(const std::string& path) const {
    return HttpCacheKey{nginx_.url(path), "", "", "", 0};
  }
  // Every queued write and removal has reached the store (bounded wait).
  bool drained() {
    return test::eventually([&] {
      const auto writer = client_->getCacheAsyncWriter();
      return writer == nullptr || writer->pendingCount() == 0;
    });
  }
  bool storedEntry(const std::string& path) {
    return HttpCache::CacheEntry::open(keyOf(path), std::nullopt, true, *client_).entry != nullptr;
  }

  NginxPeer nginx_{cacheOptions()};
  test::TempFolder folder_{"zvt-cache-wire"};
  ZvtStorage::FileCache store_{folder_.child("store"), "temp", true, true};
  std::shared_ptr<StatisticsWindow> statistics_ = std::make_shared<StatisticsWindow>();
  std::unique_ptr<HttpClient> client_;

 private:
  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  int sentinels_ = 0;
};

TEST_F(HttpClientCacheWireTest, Policy1IsAnsweredOnceByNginxThenFromTheStoredEntry) {
  const auto first = run("/a.txt", 1);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->fromCache);
  EXPECT_EQ(first->body, "the file a.txt");
  EXPECT_TRUE(storedEntry("/a.txt"));
  const int64_t readsBefore = cacheReads();

  const auto second = run("/a.txt", 1);
  EXPECT_EQ(second->error, HttpError::OK);
  EXPECT_EQ(second->status, 200);
  EXPECT_TRUE(second->fromCache);
  EXPECT_EQ(second->body, first->body);
  EXPECT_EQ(second->headers, first->headers);
  EXPECT_EQ(second->cacheHits, 0);  // a stored answer, no redirect-cache one
  EXPECT_EQ(cacheReads(), readsBefore + 1);
  EXPECT_EQ(hits("/a.txt"), 1);

  // Policy 6 never goes to the network: unanswered, it completes as it is.
  const auto never = run("/c.txt", 6);
  EXPECT_EQ(never->status, -1);
  EXPECT_FALSE(storedEntry("/c.txt"));
  // Served from the entry all the same, and nothing stored under it.
  const auto stored = run("/a.txt", 6);
  EXPECT_TRUE(stored->fromCache);
  EXPECT_EQ(stored->body, "the file a.txt");
  EXPECT_EQ(hits("/c.txt"), 0);
  EXPECT_EQ(hits("/a.txt"), 1);
}

TEST_F(HttpClientCacheWireTest, Policy5RevalidatesWithIfModifiedSinceAndA304KeepsTheStoredBody) {
  const auto first = run("/b.txt", 1);
  ASSERT_EQ(first->status, 200);
  const std::string lastModified(Http::findHeaderValue(first->headers, "Last-Modified"));
  const std::string etag(Http::findHeaderValue(first->headers, "ETag"));
  ASSERT_FALSE(lastModified.empty());
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(lastIfModifiedSince("/b.txt"), "-");
  ASSERT_TRUE(drained());
  const int writes = static_cast<int>(
      std::filesystem::file_size(store_.getFilePath(HttpCache::storageKeyFor(keyOf("/b.txt")))));

  const auto revalidated = run("/b.txt", 5);
  EXPECT_EQ(revalidated->error, HttpError::OK);
  EXPECT_EQ(revalidated->status, 200);
  EXPECT_EQ(revalidated->body, "the file b.txt");
  EXPECT_TRUE(revalidated->revalidated);
  EXPECT_TRUE(revalidated->fromCache);
  // The stored headers, with the 304's written over them.
  EXPECT_EQ(Http::findHeaderValue(revalidated->headers, "Last-Modified"), lastModified);
  EXPECT_EQ(Http::findHeaderValue(revalidated->headers, "ETag"), etag);
  EXPECT_EQ(Http::findHeaderValue(revalidated->headers, "Content-Type"), "text/plain");
  EXPECT_EQ(hits("/b.txt"), 2);
  EXPECT_EQ(lastIfModifiedSince("/b.txt"), lastModified);
  std::string revalidation;
  for (const std::string& line : logLines())
    if (line.find(" GET /b.txt ") != std::string::npos) revalidation = line;
  EXPECT_NE(revalidation.find(" 304 GET /b.txt "), std::string::npos) << revalidation;
  // The merged answer is not stored again.
  ASSERT_TRUE(drained());
  EXPECT_EQ(
      std::filesystem::file_size(store_.getFilePath(HttpCache::storageKeyFor(keyOf("/b.txt")))),
      static_cast<uintmax_t>(writes));

  // A changed file is answered whole, and replaces the entry.
  ASSERT_TRUE(nginx_.writeFile("b.txt", "the new b.txt"));
  std::filesystem::last_write_time(
      nginx_.root() + "/b.txt",
      std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  const auto changed = run("/b.txt", 5);
  EXPECT_EQ(changed->status, 200);
  EXPECT_FALSE(changed->revalidated);
  EXPECT_EQ(changed->body, "the new b.txt");
  EXPECT_EQ(run("/b.txt", 1)->body, "the new b.txt");
  EXPECT_EQ(hits("/b.txt"), 3);
}

TEST_F(HttpClientCacheWireTest, ARevalidationRedirectedElsewhereIsNotAnsweredWithTheFirstBody) {
  // /old was once a file with b.txt's date; nginx now redirects it there.
  const auto current = run("/b.txt", 0);
  const std::string lastModified(Http::findHeaderValue(current->headers, "Last-Modified"));
  ASSERT_FALSE(lastModified.empty());
  const std::string old = nginx_.url("/old");
  ASSERT_TRUE(client_->storeCacheEntry(
      keyOf("/old"), old.data(), old.size(), 200,
      ReadOnlySharedBuffer::fromString("Last-Modified: " + lastModified + "\r\n"),
      ReadOnlySharedBuffer::fromString("the old file")));

  const auto answer = run("/old", 5);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "the file b.txt");
  EXPECT_FALSE(answer->revalidated);
  EXPECT_EQ(answer->redirects, 1);
  // /old was asked with its validator, /b.txt plainly.
  EXPECT_EQ(lastIfModifiedSince("/old"), lastModified);
  EXPECT_EQ(lastIfModifiedSince("/b.txt"), "-");
}

TEST_F(HttpClientCacheWireTest, StoredRedirectsAreFollowedWithoutNginxAsThePolicyAllows) {
  // A 302 to a file: both stored by the first request.
  const auto first = run("/moved", 1);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "the file a.txt");
  EXPECT_EQ(first->redirects, 1);
  EXPECT_TRUE(storedEntry("/moved"));
  const auto again = run("/moved", 1);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "the file a.txt");
  EXPECT_TRUE(again->fromCache);
  EXPECT_EQ(again->redirects, 1);
  EXPECT_EQ(again->cachedRedirectHops, 1);
  // The answer came from the cache alone; nginx sees the stored redirect's
  // background refresh after it (policy 4, no redirect followed).
  EXPECT_TRUE(test::eventually([&] { return hits("/moved") == 2; }, 5.0, 20));
  EXPECT_EQ(hits("/a.txt"), 1);

  // A stored 301 is not served under policy 2: the request goes to nginx
  // (the target's answer is served from the cache); policy 1 is then
  // served from the redirect remembered on the way.
  const auto stored = run("/perm", 1);
  EXPECT_EQ(stored->body, "the file b.txt");
  EXPECT_EQ(hits("/perm"), 1);
  const auto skipped = run("/perm", 2);
  EXPECT_EQ(skipped->status, 200);
  EXPECT_EQ(skipped->body, "the file b.txt");
  EXPECT_EQ(hits("/perm"), 2);
  const auto remembered = run("/perm", 1);
  EXPECT_EQ(remembered->status, 200);
  EXPECT_EQ(remembered->body, "the file b.txt");
  EXPECT_TRUE(remembered->fromCache);
  EXPECT_EQ(remembered->cachedRedirectHops, 1);
  // Again only the background refresh of the stored redirect after it.
  EXPECT_TRUE(test::eventually([&] { return hits("/perm") == 3; }, 5.0, 20));
  EXPECT_EQ(hits("/b.txt"), 1);
  // With the refresh's record in memory (no expiry), policy 1 is answered
  // from it: no entry read, no refresh.
  const ScopedInt forever(FInt::HttpCacheRedirectsTimeoutMs, 0);
  HttpCache::RedirectRecord record;
  ASSERT_TRUE(test::eventually([&] {
    return client_->getCacheResult().redirectCache().get(keyOf("/perm"), &record) &&
           record.recordedAtMs != 0;
  }));
  EXPECT_EQ(record.location, nginx_.url("/b.txt"));
  const auto fromMemory = run("/perm", 1);
  EXPECT_EQ(fromMemory->body, "the file b.txt");
  EXPECT_TRUE(fromMemory->fromCache);
  EXPECT_EQ(fromMemory->cachedRedirectHops, 0);
  EXPECT_EQ(fromMemory->cacheHits, 1);
  EXPECT_EQ(hits("/perm"), 3);
}

TEST_F(HttpClientCacheWireTest, A404RemovesTheEntryUnderPolicy4AndKeepsItUnderPolicy1) {
  ASSERT_EQ(run("/c.txt", 1)->status, 200);
  ASSERT_EQ(run("/a.txt", 1)->status, 200);
  ASSERT_TRUE(storedEntry("/c.txt"));
  ASSERT_TRUE(storedEntry("/a.txt"));
  std::filesystem::remove(nginx_.root() + "/c.txt");
  std::filesystem::remove(nginx_.root() + "/a.txt");

  // Policy 4 never reads the entry: the 404 removes it.
  const auto removed = run("/c.txt", 4);
  EXPECT_EQ(removed->status, 404);
  ASSERT_TRUE(drained());
  EXPECT_FALSE(storedEntry("/c.txt"));
  EXPECT_EQ(run("/c.txt", 1)->status, 404);

  // Policy 1 reaches nginx only when the entry loses the refresh draw; its
  // 404 leaves the entry, which serves once the draw is off.
  {
    ScopedInt version(DFInt::HttpCacheCheckVersion, 5);
    ScopedInt refresh(DFInt::HttpCacheRefreshHundredthsPercent, 10000);
    EXPECT_EQ(run("/a.txt", 1)->status, 404);
  }
  ASSERT_TRUE(drained());
  EXPECT_TRUE(storedEntry("/a.txt"));
  const auto kept = run("/a.txt", 1);
  EXPECT_EQ(kept->status, 200);
  EXPECT_TRUE(kept->fromCache);
  EXPECT_EQ(kept->body, "the file a.txt");
  EXPECT_EQ(hits("/a.txt"), 2);
  EXPECT_EQ(hits("/c.txt"), 3);
}

TEST_F(HttpClientCacheWireTest, EntriesOfAnOlderCheckVersionAreFetchedAgainByTheDraw) {
  {
    ScopedInt stamped(DFInt::HttpCacheCheckVersion, 3);
    ASSERT_EQ(run("/a.txt", 1)->status, 200);
  }
  ScopedInt version(DFInt::HttpCacheCheckVersion, 5);
  struct Case {
    int32_t refresh;
    bool fromCache;
    int hits;
  };
  const std::vector<Case> cases = {{0, true, 1}, {10000, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refresh);
    ScopedInt refresh(DFInt::HttpCacheRefreshHundredthsPercent, c.refresh);
    const auto answer = run("/a.txt", 5);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "the file a.txt");
    EXPECT_EQ(answer->fromCache, c.fromCache);
    EXPECT_EQ(lastIfModifiedSince("/a.txt") != "-", c.fromCache);
    EXPECT_EQ(hits("/a.txt"), c.hits + 1);
  }
}

TEST_F(HttpClientCacheWireTest, AListedAssetIsFetchedOnceBeforeItsEntryServesAgain) {
  HttpCache::setAssetDeliveryPrefixForTesting(nginx_.url(""));
  for (const char* path : {"/asset?id=12", "/asset?id=56"}) ASSERT_EQ(run(path, 1)->status, 200);
  EXPECT_TRUE(run("/asset?id=12", 1)->fromCache);

  const ScopedString list(FString::HttpCacheAssetIdRefetchList, "12,34");
  const ScopedFlag eviction(FFlag::HttpCacheForcedAssetEviction, true);
  const auto refetched = run("/asset?id=12", 1);
  EXPECT_FALSE(refetched->fromCache);
  EXPECT_EQ(refetched->body, "the file asset");
  const auto after = run("/asset?id=12", 1);
  EXPECT_TRUE(after->fromCache);
  EXPECT_TRUE(run("/asset?id=56", 1)->fromCache);  // not listed
  EXPECT_EQ(hits("/asset?id=12"), 2);
  EXPECT_EQ(hits("/asset?id=56"), 1);
  EXPECT_EQ(client_->getAssetRefetchList().pendingCount(), 1u);  // 34
}

}  // namespace
}  // namespace ZVT::cachewire
