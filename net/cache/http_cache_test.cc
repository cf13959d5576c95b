// The HTTP cache over a real file store: keys, freshness, the client's serve
// and store steps, forced eviction and the redirect cache. The entry record
// and the writer have their own tests (cache_entry_test.cc,
// http_cache_async_writer_test.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/date_time.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_result.h"
#include "net/cache/cache_test_util.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_front.h"
#include "net/cache/http_cache_key.h"
#include "net/cache/http_redirect_cache.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/requests_test_util.h"
#include "platform/process/child_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/file_cache.h"
#include "storage/zvt_storage.h"

namespace ZVT::HttpCache {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Buffer = ReadOnlySharedBuffer::Ptr;

constexpr int64_t kStart = 1700000000;
std::atomic<int64_t> gNow{kStart};
int64_t testClock() { return gNow.load(); }

using TestRequest = ::ZVT::Http::testing::BlankRequest;

Buffer bytes(std::string text) { return ReadOnlySharedBuffer::fromString(std::move(text)); }
std::string text(const Buffer& buffer) {
  return std::string(ReadOnlySharedBuffer::toStringView(buffer));
}

std::shared_ptr<TestRequest> makeGet(const std::string& url, int32_t policy = 1) {
  auto request = std::make_shared<TestRequest>();
  request->setUrl(url);
  request->setCachePolicy(policy);
  return request;
}

// A response as the transport leaves it: no error, a status, headers, body.
HttpResponse makeResponse(HttpRequest& request, int32_t status, const std::string& headers,
                          const std::string& body) {
  HttpResponse response(&request);
  response.error = HttpError::OK;
  response.status = status;
  response.headerBlock = bytes(headers);
  response.body = bytes(body);
  return response;
}

class HttpCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    gNow = kStart;
    front_.setClockForTesting(&testClock);
  }

  // The number of entries in the store, read back from its folders.
  uint32_t stored() { return static_cast<uint32_t>(store_.keys().size()); }

  test::TempFolder folder_{"zvt-httpcache"};
  ZvtStorage::FileCache store_{folder_.child("store"), "temp", true, true};
  testing::TestCacheClient client_{folder_.path(), &store_};
  HttpCacheFront front_{&client_, &store_};
};

const std::string kUrl = "https://cdn.example.com/asset/1";
const std::string kFresh = "Cache-Control: max-age=100\r\nContent-Type: text/plain\r\n";

TEST(HttpCacheKeyTest, FieldsComeFromTheRequestAndEveryOneSeparatesEntries) {
  auto request = makeGet("https://a.example.com/x");
  request->setHeader("Accept", "image/png");
  request->setHeader("thumbnail-moderation-access-key", "k1");
  request->setHeader("AssetType", "Image");
  request->setCacheCategory(12);
  const HttpCacheKey key = HttpCacheKey::forRequest(*request, "https://b.example.com/y");
  EXPECT_EQ(key.url, "https://b.example.com/y");
  EXPECT_EQ(key.assetType, "Image");
  EXPECT_EQ(key.accept, "image/png");
  EXPECT_EQ(key.moderationAccessKey, "k1");
  EXPECT_EQ(key.category, 12u);
  EXPECT_EQ(storageKeyFor(key).getCategory(), ZvtStorage::StorageCategory::LocalAvatar);

  const HttpCacheKey base{"ab", "c", "", "", 0};
  const std::vector<HttpCacheKey> others = {
      {"a", "bc", "", "", 0},  // the same bytes, split elsewhere
      {"abc", "", "", "", 0}, {"ab", "", "c", "", 0},
      {"ab", "", "", "c", 0}, {"ab", "c", "x", "", 0},
  };
  for (const HttpCacheKey& other : others) {
    EXPECT_NE(cacheFileName(base), cacheFileName(other));
    EXPECT_FALSE(storageKeyFor(base) == storageKeyFor(other));
  }
  // The category travels with the key; it is no part of the name.
  HttpCacheKey http = base;
  http.category = 10;
  EXPECT_EQ(cacheFileName(base), cacheFileName(http));
  EXPECT_TRUE(storageKeyFor(base) == storageKeyFor(http));
  EXPECT_EQ(base.effectiveCategory(), 10u);
  EXPECT_EQ(storageKeyFor(base).getCategory(), ZvtStorage::StorageCategory::HTTP);
}

TEST_F(HttpCacheTest, EntryRoundTripsThroughTheFileStore) {
  ScopedInt version(DFInt::HttpCacheCheckVersion, 7);
  const HttpCacheKey key{kUrl, "", "", "", 0};
  const std::string body(100000, 'b');
  ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kFresh), bytes(body), client_));
  // A real file of the store, named by the key's id.
  const std::string path = store_.getFilePath(storageKeyFor(key));
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
  EXPECT_EQ(std::filesystem::file_size(path),
            CacheEntry::kRecordOverhead + kUrl.size() + kFresh.size() + body.size());

  const CacheEntry::Ptr entry = CacheEntry::open(key, kUrl, false, client_).entry;
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->getStatus(), 200u);
  EXPECT_EQ(entry->getUrl(), kUrl);
  EXPECT_EQ(entry->getHeaders(), kFresh);
  EXPECT_EQ(entry->getBody(), body);
  EXPECT_EQ(text(entry->getBodyBuffer()), body);
  EXPECT_EQ(entry->getCheckVersion(), 7u);

  const CacheEntry::Ptr head = CacheEntry::open(key, std::nullopt, true, client_).entry;
  ASSERT_TRUE(head);
  EXPECT_EQ(head->getStatus(), 200u);
  EXPECT_EQ(text(head->getBodyBuffer()), "");
  EXPECT_FALSE(
      CacheEntry::open(HttpCacheKey{kUrl + "?other", "", "", "", 0}, std::nullopt, false, client_)
          .entry);
}

TEST(CacheEntryFreshnessTest, LifetimeFromTheHeaders) {
  const int64_t now = kStart;
  const std::string date = "Date: " + Time::formatHttpDate(now - 10) + "\r\n";
  const std::string expires = "Expires: " + Time::formatHttpDate(now + 50) + "\r\n";
  struct Case {
    std::string headers;
    int64_t freshUntil;
  };
  const std::vector<Case> cases = {
      {"Cache-Control: max-age=60\r\n", now + 60},
      {"Cache-Control: public, MAX-AGE=60, must-revalidate\r\n", now + 60},
      {"Cache-Control: max-age=\"30\"\r\n", now + 30},
      {"Cache-Control: max-age=60\r\nAge: 20\r\n", now + 40},
      {"Cache-Control: max-age=60\r\nAge: 60\r\n", 0},
      {"Cache-Control: max-age=60\r\nCache-Control: max-age=10\r\n", now + 10},
      {"Cache-Control: max-age=60, max-age=oops\r\n", 0},
      {"Cache-Control: max-age=0\r\n", 0},
      {"Cache-Control: max-age=60, no-store\r\n", 0},
      {"Cache-Control: no-cache, max-age=60\r\n", 0},
      {"Cache-Control: no-cache=\"Set-Cookie\", max-age=60\r\n", 0},
      {"Cache-Control: max-age=99999999999999999999\r\n", now + (int64_t{1} << 31)},
      // Expires counts from Date; max-age wins over it.
      {date + expires, now + 60},
      {expires, now + 50},
      {expires + "Cache-Control: max-age=5\r\n", now + 5},
      {"Expires: 0\r\n", 0},
      {"Expires: " + Time::formatHttpDate(now - 1) + "\r\n", 0},
      {"Content-Type: text/plain\r\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(CacheResult::freshUntilFromHeaders(c.headers, now), c.freshUntil);
  }
}

TEST_F(HttpCacheTest, AStoredResponseIsServedWithTheKeyHandedOn) {
  auto first = makeGet(kUrl);
  HttpResponse answer = makeResponse(*first, 200, kFresh, "hello");
  ASSERT_TRUE(CacheResult::updateCache(front_, *first, answer, kUrl));
  EXPECT_EQ(stored(), 1u);

  auto second = makeGet(kUrl);
  std::vector<HttpCacheKey> keys;
  second->setCacheKeyCallback([&keys](const HttpCacheKey& key) { keys.push_back(key); });
  HttpResponse record(second.get());
  gNow = kStart + 99;
  ASSERT_TRUE(CacheResult::prepare(front_, *second, record, kUrl));
  EXPECT_TRUE(record.fromCache);
  EXPECT_EQ(record.status, 200);
  EXPECT_EQ(record.reasonPhrase, "OK");
  EXPECT_EQ(record.getHeaders(), kFresh);
  EXPECT_EQ(record.getBody(), "hello");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].url, kUrl);

  // A newer answer replaces it.
  HttpResponse renewed = makeResponse(*second, 200, kFresh, "hello again");
  ASSERT_TRUE(CacheResult::updateCache(front_, *second, renewed, kUrl));
  HttpResponse again(second.get());
  ASSERT_TRUE(CacheResult::prepare(front_, *second, again, kUrl));
  EXPECT_EQ(again.getBody(), "hello again");
  EXPECT_EQ(stored(), 1u);

  // With the flag, the record holds the stored bytes themselves.
  ScopedFlag share(FFlag::HttpCacheEntryUseSharedPtr, true);
  HttpResponse shared(second.get());
  ASSERT_TRUE(CacheResult::prepare(front_, *second, shared, kUrl));
  EXPECT_EQ(shared.getBody(), "hello again");
}

TEST_F(HttpCacheTest, OnlyReusableResponsesOfCacheableRequestsAreStored) {
  struct Case {
    const char* name;
    void (*setUp)(TestRequest& request, HttpResponse& response);
  };
  const std::vector<Case> refused = {
      {"policy 0", [](TestRequest& r, HttpResponse&) { r.setCachePolicy(0); }},
      {"POST", [](TestRequest& r, HttpResponse&) { r.setMethodPost(); }},
      {"body", [](TestRequest& r, HttpResponse&) { r.setPostData(std::string("x"), false); }},
      {"Range", [](TestRequest& r, HttpResponse&) { r.setHeader("Range", "bytes=0-1"); }},
      {"Authorization",
       [](TestRequest& r, HttpResponse&) { r.setHeader("Authorization", "Basic eDp5"); }},
      {"bearer", [](TestRequest& r, HttpResponse&) { r.setBearerToken("token"); }},
      {"grants", [](TestRequest& r, HttpResponse&) { r.setGrantsToken("token"); }},
      {"encoded body", [](TestRequest& r, HttpResponse&) { r.disableContentDecoding(); }},
      {"404", [](TestRequest&, HttpResponse& a) { a.status = 404; }},
      {"206", [](TestRequest&, HttpResponse& a) { a.status = 206; }},
      {"transfer error", [](TestRequest&, HttpResponse& a) { a.error = HttpError::Timedout; }},
      {"served from cache", [](TestRequest&, HttpResponse& a) { a.fromCache = true; }},
      {"local answer", [](TestRequest&, HttpResponse& a) { a.localAnswer = true; }},
      {"no lifetime",
       [](TestRequest&, HttpResponse& a) { a.headerBlock = bytes("Content-Type: x\r\n"); }},
      {"no-store",
       [](TestRequest&, HttpResponse& a) {
         a.headerBlock = bytes("Cache-Control: max-age=100, no-store\r\n");
       }},
      {"Set-Cookie",
       [](TestRequest&, HttpResponse& a) {
         a.headerBlock = bytes(kFresh + "Set-Cookie: a=b\r\n");
       }},
      {"Vary: Cookie",
       [](TestRequest&, HttpResponse& a) { a.headerBlock = bytes(kFresh + "Vary: Cookie\r\n"); }},
      {"Vary: *",
       [](TestRequest&, HttpResponse& a) { a.headerBlock = bytes(kFresh + "Vary: *\r\n"); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto request = makeGet(kUrl);
    HttpResponse answer = makeResponse(*request, 200, kFresh, "body");
    c.setUp(*request, answer);
    EXPECT_FALSE(CacheResult::updateCache(front_, *request, answer, kUrl));
    EXPECT_EQ(stored(), 0u);
    // Nor is such a request ever served from an entry that is there.
    if (!CacheResult::isCacheableRequest(*request)) {
      const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
      ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kFresh), bytes("x"), client_));
      HttpResponse record(request.get());
      EXPECT_FALSE(CacheResult::prepare(front_, *request, record, kUrl));
      store_.clear();
    }
  }

  // Vary on the key's own headers (and on the encoding) is fine, and the
  // key keeps the variants apart.
  auto english = makeGet(kUrl);
  english->setHeader("Thumbnail-Moderation-Access-Key", "en");
  HttpResponse answer =
      makeResponse(*english, 200,
                   kFresh + "Vary: Thumbnail-Moderation-Access-Key, accept-encoding\r\n", "hello");
  ASSERT_TRUE(CacheResult::updateCache(front_, *english, answer, kUrl));
  auto french = makeGet(kUrl);
  french->setHeader("Thumbnail-Moderation-Access-Key", "fr");
  HttpResponse frenchRecord(french.get());
  EXPECT_FALSE(CacheResult::prepare(front_, *french, frenchRecord, kUrl));
  HttpResponse englishRecord(english.get());
  EXPECT_TRUE(CacheResult::prepare(front_, *english, englishRecord, kUrl));
}

TEST_F(HttpCacheTest, AForcedEvictionMarkHoldsUntilANewEntryIsWritten) {
  const HttpCacheKey key{kUrl, "", "", "", 10};
  auto request = makeGet(kUrl);
  request->setCacheCategory(10);
  HttpResponse old = makeResponse(*request, 200, kFresh, "old");
  ASSERT_TRUE(CacheResult::updateCache(front_, *request, old, kUrl));
  {
    // Off: marks are not kept.
    ScopedFlag off(FFlag::HttpCacheForcedAssetEviction, false);
    front_.evictionTracker().mark(key);
  }
  ScopedFlag on(FFlag::HttpCacheForcedAssetEviction, true);
  EXPECT_FALSE(front_.evictionTracker().isMarked(key));
  front_.evictionTracker().mark(key);
  EXPECT_TRUE(front_.evictionTracker().isMarked(key));
  HttpResponse record(request.get());
  EXPECT_FALSE(CacheResult::prepare(front_, *request, record, kUrl));

  HttpResponse fresh = makeResponse(*request, 200, kFresh, "new");
  ASSERT_TRUE(CacheResult::updateCache(front_, *request, fresh, kUrl));
  EXPECT_FALSE(front_.evictionTracker().isMarked(key));
  ASSERT_TRUE(CacheResult::prepare(front_, *request, record, kUrl));
  EXPECT_EQ(record.getBody(), "new");
}

TEST_F(HttpCacheTest, WithAWriterUpdateCacheOnlyQueues) {
  client_.drainLater = true;
  auto request = makeGet(kUrl + "/queued");
  HttpResponse answer = makeResponse(*request, 200, kFresh, "later");
  const uint32_t before = stored();
  ASSERT_TRUE(CacheResult::updateCache(front_, *request, answer, request->getUrl()));
  EXPECT_EQ(stored(), before);
  // Served from the queue before it is stored.
  HttpResponse record(request.get());
  ASSERT_TRUE(CacheResult::prepare(front_, *request, record, request->getUrl()));
  EXPECT_EQ(record.getBody(), "later");
  EXPECT_EQ(client_.drain(), 1);
  EXPECT_EQ(stored(), before + 1);
}

// Without a store of its own the front uses the storage subsystem's, which
// keeps nothing before the flags are loaded. In a forked copy, where the
// subsystem starts afresh; the result names the check that failed.
TEST(HttpCacheFrontTest, WithoutAStoreTheStorageSubsystemKeepsTheEntries) {
  test::TempFolder folder("zvt-httpcache-subsystem");
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", folder.child("cache"));
  platform::testing::ScopedEnv data("XDG_DATA_HOME", folder.child("data"));
  const int failed = platform::testing::exitCodeOf(platform::testing::waitChild(
      platform::testing::forkChild([] {
        testing::TestCacheClient client("", nullptr, true);
        HttpCacheFront front(&client);
        const HttpCacheKey key{kUrl, "", "", "", 0};
        // (ctest runs each test alone, before anything has loaded them.)
        if (!Flag::areFlagsLoaded()) {
          // Handed over, but kept neither by the store, which is not up
          // yet, nor in a folder.
          if (!CacheEntry::write(key, kUrl, 200, bytes(kFresh), bytes("early"), client)) return 1;
          if (CacheEntry::open(key, std::nullopt, false, client).entry) return 2;
        }
        Flag::setFlagsLoaded();
        auto request = makeGet(kUrl);
        HttpResponse answer = makeResponse(*request, 200, kFresh, "kept");
        if (!CacheResult::updateCache(front, *request, answer, kUrl)) return 3;
        ZvtStorage::StorageInterface* store = ZvtStorage::ZvtStorage::getStorageInterface("test");
        if (store == nullptr || !store->contains(storageKeyFor(key))) return 4;
        HttpResponse record(request.get());
        if (!CacheResult::prepare(front, *request, record, kUrl)) return 5;
        if (record.getBody() != "kept") return 6;
        front.remove(storageKeyFor(key));
        if (store->contains(storageKeyFor(key))) return 7;
        ZvtStorage::ZvtStorage::shutdown();
        return 0;
      }),
      120000));
  EXPECT_EQ(failed, 0);
}

TEST(HttpRedirectCacheTest, TargetsAndSizesAreKeptBoundedAndClearable) {
  SubsystemHandle<HttpRedirectCache> cache = HttpRedirectCache::get();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache.getName(), "HttpRedirectCache");
  EXPECT_EQ(HttpRedirectCache::get().get(), cache.get());

  const HttpCacheKey key{"https://a.example.com/r", "", "", "", 0};
  cache->add(key, "https://cdn.example.com/t");
  EXPECT_EQ(cache->find(key), "https://cdn.example.com/t");
  HttpCacheKey other = key;
  other.accept = "image/png";
  EXPECT_FALSE(cache->find(other));
  cache->remove(key);
  EXPECT_FALSE(cache->find(key));

  for (size_t i = 0; i < HttpRedirectCache::kMaxEntries; ++i)
    cache->add(HttpCacheKey{"https://a.example.com/" + std::to_string(i), "", "", "", 0}, "t");
  EXPECT_EQ(cache->size(), HttpRedirectCache::kMaxEntries);
  cache->add(key, "https://cdn.example.com/u");
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->find(key), "https://cdn.example.com/u");
  cache->clear(16);
  EXPECT_EQ(cache->size(), 0u);

  cache->recordUncompressedSize("https://cdn.example.com/t", 1234);
  cache->recordUncompressedSize("https://cdn.example.com/n", -1);
  EXPECT_EQ(cache->getUncompressedSize("https://cdn.example.com/t"), 1234);
  EXPECT_FALSE(cache->getUncompressedSize("https://cdn.example.com/n"));
}

}  // namespace
}  // namespace ZVT::HttpCache
