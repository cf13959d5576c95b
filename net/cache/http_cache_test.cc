// The HTTP cache over a real file store: keys, the stored entry form and its
// damage checks, freshness, the client's serve and store steps, the
// asynchronous writer, forced eviction and the redirect cache.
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
  HttpCacheFront front_{nullptr, &store_};
};

const std::string kUrl = "https://cdn.example.com/asset/1";
const std::string kFresh = "Cache-Control: max-age=100\r\nContent-Type: text/plain\r\n";

TEST(HttpCacheKeyTest, FieldsComeFromTheRequestAndEveryOneSeparatesEntries) {
  auto request = makeGet("https://a.example.com/x");
  request->setHeader("Accept", "image/png");
  request->setHeader("Accept-Language", "de");
  request->setHeader("AssetType", "Image");
  request->setCacheCategory(12);
  const HttpCacheKey key = HttpCacheKey::forRequest(*request, "https://b.example.com/y");
  EXPECT_EQ(key.url, "https://b.example.com/y");
  EXPECT_EQ(key.accept, "image/png");
  EXPECT_EQ(key.acceptLanguage, "de");
  EXPECT_EQ(key.assetType, "Image");
  EXPECT_EQ(key.category, 12u);
  EXPECT_EQ(key.storageKey().getCategory(), ZvtStorage::StorageCategory::LocalAvatar);

  const HttpCacheKey base{"ab", "c", "", "", 0};
  const std::vector<HttpCacheKey> others = {
      {"a", "bc", "", "", 0},  // the same text without the lengths
      {"ab", "", "c", "", 0},
      {"ab", "", "", "c", 0},
      {"ab", "c", "x", "", 0},
  };
  for (const HttpCacheKey& other : others) EXPECT_FALSE(base.storageKey() == other.storageKey());
  // The category travels with the key; it is no part of the id.
  HttpCacheKey http = base;
  http.category = 10;
  EXPECT_TRUE(base.storageKey() == http.storageKey());
  EXPECT_EQ(base.effectiveCategory(), 10u);
  EXPECT_EQ(base.storageKey().getCategory(), ZvtStorage::StorageCategory::HTTP);
}

TEST_F(HttpCacheTest, EntryRoundTripsThroughTheFileStore) {
  ScopedInt version(DFInt::HttpCacheCheckVersion, 7);
  const HttpCacheKey key{kUrl, "", "", "", 0};
  const std::string body(100000, 'b');
  ASSERT_TRUE(CacheEntry::write(key, {}, 200, bytes(kFresh), bytes(body), front_));
  // A real file, named by the key's id.
  const std::string path = store_.getFilePath(key.storageKey());
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
  EXPECT_EQ(std::filesystem::file_size(path),
            CacheEntry::kHeadSize + kUrl.size() + kFresh.size() + body.size());

  const std::optional<CacheEntry> entry = CacheEntry::open(key, false, front_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->getStatus(), 200u);
  EXPECT_EQ(entry->getUrl(), kUrl);
  EXPECT_EQ(entry->getHeaders(), kFresh);
  EXPECT_EQ(entry->getBody(), body);
  EXPECT_EQ(text(entry->getBodyBuffer()), body);
  EXPECT_EQ(entry->getCheckVersion(), 7);
  EXPECT_EQ(entry->getStoredAt(), kStart);
  EXPECT_EQ(entry->getFreshUntil(), kStart + 100);
  EXPECT_TRUE(entry->isFresh(kStart + 99));
  EXPECT_FALSE(entry->isFresh(kStart + 100));

  const std::optional<CacheEntry> head = CacheEntry::open(key, true, front_);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->getHeaders(), kFresh);
  EXPECT_FALSE(head->hasBody());
  EXPECT_EQ(head->getBodySize(), body.size());
  EXPECT_EQ(text(head->getBodyBuffer()), "");

  // Raw bytes stand in for a missing body buffer; an empty body is kept.
  ASSERT_TRUE(CacheEntry::write(key, "raw", 404, nullptr, nullptr, front_));
  EXPECT_EQ(CacheEntry::open(key, false, front_)->getBody(), "raw");
  ASSERT_TRUE(CacheEntry::write(key, {}, 204, bytes(kFresh), nullptr, front_));
  EXPECT_EQ(CacheEntry::open(key, false, front_)->getBody(), "");
  EXPECT_FALSE(CacheEntry::open(HttpCacheKey{kUrl + "?other", "", "", "", 0}, false, front_));
}

TEST_F(HttpCacheTest, DamagedEntriesReadAsAbsentAndLeaveTheStore) {
  const HttpCacheKey key{kUrl, "", "", "", 0};
  const std::string good =
      text(CacheEntry::serialize(kUrl, 200, kFresh, "the body", kStart, kStart + 100, 0));
  struct Case {
    const char* name;
    std::string blob;
    bool headersOnlyReadable;  // the damage lies in the body alone
  };
  std::string bodyFlip = good;
  bodyFlip.back() ^= 1;
  std::string headerFlip = good;
  headerFlip[CacheEntry::kHeadSize + kUrl.size() + 3] ^= 1;
  std::string magic = good;
  magic[0] = 'X';
  std::string statusFlip = good;
  statusFlip[4] ^= 1;
  const std::vector<Case> cases = {
      {"body byte", bodyFlip, true},
      {"header byte", headerFlip, false},
      {"magic", magic, false},
      {"status", statusFlip, false},
      {"truncated body", good.substr(0, good.size() - 1), true},
      {"trailing byte", good + "x", true},
      {"truncated head", good.substr(0, 20), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.set(key.storageKey(), bytes(c.blob)));
    EXPECT_EQ(CacheEntry::open(key, true, front_).has_value(), c.headersOnlyReadable);
    EXPECT_FALSE(CacheEntry::open(key, false, front_));
    EXPECT_FALSE(store_.contains(key.storageKey()));
  }
  ASSERT_TRUE(store_.set(key.storageKey(), bytes(good)));
  EXPECT_EQ(CacheEntry::open(key, false, front_)->getBody(), "the body");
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
    EXPECT_EQ(CacheEntry::freshUntilFromHeaders(c.headers, now), c.freshUntil);
  }
}

TEST_F(HttpCacheTest, AStoredResponseIsServedWhileFreshWithTheKeyHandedOn) {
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
  EXPECT_EQ(record.cacheEntryStamp, static_cast<uint64_t>(kStart));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].url, kUrl);

  // Stale: left to the network, whose fresh answer replaces it.
  gNow = kStart + 100;
  HttpResponse stale(second.get());
  EXPECT_FALSE(CacheResult::prepare(front_, *second, stale, kUrl));
  EXPECT_FALSE(stale.fromCache);
  EXPECT_EQ(stale.status, -1);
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
      ASSERT_TRUE(CacheEntry::write(key, {}, 200, bytes(kFresh), bytes("x"), front_));
      HttpResponse record(request.get());
      EXPECT_FALSE(CacheResult::prepare(front_, *request, record, kUrl));
      store_.clear();
    }
  }

  // Vary on the key's own headers (and on the encoding) is fine, and the
  // key keeps the variants apart.
  auto english = makeGet(kUrl);
  english->setHeader("Accept-Language", "en");
  HttpResponse answer =
      makeResponse(*english, 200, kFresh + "Vary: Accept-Language, accept-encoding\r\n", "hello");
  ASSERT_TRUE(CacheResult::updateCache(front_, *english, answer, kUrl));
  auto french = makeGet(kUrl);
  french->setHeader("Accept-Language", "fr");
  HttpResponse frenchRecord(french.get());
  EXPECT_FALSE(CacheResult::prepare(front_, *french, frenchRecord, kUrl));
  HttpResponse englishRecord(english.get());
  EXPECT_TRUE(CacheResult::prepare(front_, *english, englishRecord, kUrl));
}

TEST_F(HttpCacheTest, AForcedEvictionMarkHoldsUntilANewEntryIsWritten) {
  const HttpCacheKey key{kUrl, "", "", "", 10};
  auto request = makeGet(kUrl);
  ASSERT_TRUE(CacheEntry::write(key, {}, 200, bytes(kFresh), bytes("old"), front_));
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

  ASSERT_TRUE(CacheEntry::write(key, {}, 200, bytes(kFresh), bytes("new"), front_));
  EXPECT_FALSE(front_.evictionTracker().isMarked(key));
  ASSERT_TRUE(CacheResult::prepare(front_, *request, record, kUrl));
  EXPECT_EQ(record.getBody(), "new");

  // The asynchronous writer clears it as well, once the entry is stored.
  auto writer = std::make_shared<HttpCacheAsyncWriter>(front_);
  front_.setAsyncWriter(writer);
  front_.evictionTracker().mark(key);
  writer->writeCache(key,
                     CacheEntry::serialize(kUrl, 200, kFresh, "queued", kStart, kStart + 100, 0));
  EXPECT_TRUE(front_.evictionTracker().isMarked(key));
  EXPECT_TRUE(writer->processOne());
  EXPECT_FALSE(front_.evictionTracker().isMarked(key));
}

TEST_F(HttpCacheTest, TheAsyncWriterDrainsOneEntryPerCallOldestFirst) {
  auto writer = std::make_shared<HttpCacheAsyncWriter>(front_);
  front_.setAsyncWriter(writer);
  auto keyOf = [](int i) { return HttpCacheKey{kUrl + "/" + std::to_string(i), "", "", "", 0}; };
  auto contentOf = [](const HttpCacheKey& key, const std::string& body) {
    return CacheEntry::serialize(key.url, 200, kFresh, body, kStart, kStart + 100, 0);
  };
  for (int i = 0; i < 10; ++i) writer->writeCache(keyOf(i), contentOf(keyOf(i), "v1"));
  // A second write keeps the key's place and replaces its content.
  writer->writeCache(keyOf(0), contentOf(keyOf(0), "v2"));
  EXPECT_EQ(writer->pendingCount(), 10u);

  // Readers see queued content before it reaches the store.
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(CacheEntry::open(keyOf(0), false, front_)->getBody(), "v2");
  EXPECT_EQ(CacheEntry::open(keyOf(3), true, front_)->getHeaders(), kFresh);

  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(writer->processOne());
    EXPECT_EQ(stored(), static_cast<uint32_t>(i + 1));
    EXPECT_TRUE(store_.contains(keyOf(i).storageKey())) << i;
  }
  EXPECT_FALSE(writer->processOne());
  EXPECT_EQ(text(store_.get(keyOf(0).storageKey())), text(contentOf(keyOf(0), "v2")));

  // An invalidation hides the entry at once and removes it when drained,
  // under the category it names (0 read as 10).
  writer->invalidate(keyOf(4));
  EXPECT_EQ(writer->pending(keyOf(4).storageKey(), nullptr), HttpCacheAsyncWriter::Pending::Remove);
  EXPECT_FALSE(CacheEntry::open(keyOf(4), false, front_));
  EXPECT_TRUE(store_.contains(keyOf(4).storageKey()));
  ASSERT_TRUE(writer->processOne());
  EXPECT_FALSE(store_.contains(keyOf(4).storageKey()));

  // A null content is an invalidation; a write after it revives the key.
  writer->writeCache(keyOf(5), nullptr);
  writer->writeCache(keyOf(5), contentOf(keyOf(5), "back"));
  ASSERT_TRUE(writer->processOne());
  EXPECT_EQ(CacheEntry::open(keyOf(5), false, front_)->getBody(), "back");

  // A synchronous write drops the older queued one, which would otherwise
  // land on top of it.
  writer->writeCache(keyOf(6), contentOf(keyOf(6), "older"));
  ASSERT_TRUE(CacheEntry::write(keyOf(6), {}, 200, bytes(kFresh), bytes("newer"), front_));
  EXPECT_FALSE(writer->processOne());
  EXPECT_EQ(CacheEntry::open(keyOf(6), false, front_)->getBody(), "newer");

  // With a writer, updateCache only queues.
  auto request = makeGet(kUrl + "/queued");
  HttpResponse answer = makeResponse(*request, 200, kFresh, "later");
  const uint32_t before = stored();
  ASSERT_TRUE(CacheResult::updateCache(front_, *request, answer, request->getUrl()));
  EXPECT_EQ(stored(), before);
  ASSERT_TRUE(writer->processOne());
  EXPECT_EQ(stored(), before + 1);

  // The front holds the writer weakly: once the client drops it, readers go
  // to the store alone.
  writer.reset();
  EXPECT_EQ(front_.asyncWriter(), nullptr);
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
        HttpCacheFront front(nullptr);
        const HttpCacheKey key{kUrl, "", "", "", 0};
        // (ctest runs each test alone, before anything has loaded them.)
        if (!Flag::areFlagsLoaded()) {
          if (CacheEntry::write(key, {}, 200, bytes(kFresh), bytes("early"), front)) return 1;
          if (CacheEntry::open(key, false, front)) return 2;
        }
        Flag::setFlagsLoaded();
        auto request = makeGet(kUrl);
        HttpResponse answer = makeResponse(*request, 200, kFresh, "kept");
        if (!CacheResult::updateCache(front, *request, answer, kUrl)) return 3;
        ZvtStorage::StorageInterface* store = ZvtStorage::ZvtStorage::getStorageInterface("test");
        if (store == nullptr || !store->contains(key.storageKey())) return 4;
        HttpResponse record(request.get());
        if (!CacheResult::prepare(front, *request, record, kUrl)) return 5;
        if (record.getBody() != "kept") return 6;
        front.remove(key.storageKey());
        if (store->contains(key.storageKey())) return 7;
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
