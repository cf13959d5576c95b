// The HTTP cache over a real file store: keys, the stored entry form and its
// damage checks, freshness, the cache front end's serve, revalidate and
// store steps by policy, the asynchronous writer, the asset refetch list,
// the redirect cache and the CDN metadata cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/date_time.h"
#include "net/cache/asset_refetch_list.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_result.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_front.h"
#include "net/cache/http_cache_key.h"
#include "net/cache/cdn_metadata_cache.h"
#include "net/cache/http_redirect_cache.h"
#include "base/data/json_document.h"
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

// The client's cache operations over a front: the entries themselves, with
// every call recorded.
class EntryOwner : public CacheOwner {
 public:
  explicit EntryOwner(HttpCacheFront& front) : front_(front) {}

  bool readCache(const HttpCacheKey& key, uint32_t* status, Buffer* body, std::string* url,
                 int32_t* checkVersion, Buffer* headers) override {
    ++reads;
    const std::optional<CacheEntry> entry = CacheEntry::open(key, body == nullptr, front_);
    if (!entry) return false;
    if (status != nullptr) *status = entry->getStatus();
    if (body != nullptr) *body = entry->getBodyBuffer();
    if (headers != nullptr) *headers = entry->getHeadersBuffer();
    if (url != nullptr) *url = entry->getUrl();
    if (checkVersion != nullptr) *checkVersion = entry->getCheckVersion();
    return true;
  }
  bool storeCacheEntry(const HttpCacheKey& key, std::string_view url, uint32_t status,
                       const Buffer& headers, const Buffer& body) override {
    ++stores;
    return CacheEntry::write(key, url, status, headers, body, front_);
  }
  void updateCache(const HttpCacheKey& key) override {
    ++removals;
    front_.remove(key.storageKey());
  }

  int reads = 0;
  int stores = 0;
  int removals = 0;

 private:
  HttpCacheFront& front_;
};

class HttpCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    gNow = kStart;
    front_.setClockForTesting(&testClock);
    result_.redirectCache().clear(true);
  }
  void TearDown() override { result_.redirectCache().clear(true); }

  // The number of entries in the store, read back from its folders.
  uint32_t stored() { return static_cast<uint32_t>(store_.keys().size()); }

  test::TempFolder folder_{"zvt-httpcache"};
  ZvtStorage::FileCache store_{folder_.child("store"), "temp", true, true};
  HttpCacheFront front_{nullptr, &store_};
  EntryOwner owner_{front_};
  CacheResult result_{owner_};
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

  // A stored redirect keeps its target as its URL; an empty body is kept.
  ASSERT_TRUE(CacheEntry::write(key, "https://cdn.example.com/t", 302, nullptr, nullptr, front_));
  EXPECT_EQ(CacheEntry::open(key, false, front_)->getUrl(), "https://cdn.example.com/t");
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

TEST_F(HttpCacheTest, AStoredAnswerIsServedByPolicyWhateverItsAge) {
  auto first = makeGet(kUrl);
  // No lifetime at all: the policy alone decides.
  HttpResponse answer = makeResponse(*first, 200, "Content-Type: text/plain\r\n", "hello");
  result_.updateCache(*first, answer, kUrl);
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(owner_.stores, 1);

  struct Case {
    int32_t policy;
    bool served;
    int keys;  // calls of the key callback
  };
  const std::vector<Case> cases = {{0, false, 0}, {1, true, 1},  {2, true, 1}, {3, true, 1},
                                   {4, false, 1}, {5, false, 1}, {6, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    auto request = makeGet(kUrl, c.policy);
    std::vector<HttpCacheKey> keys;
    request->setCacheKeyCallback([&keys](const HttpCacheKey& key) { keys.push_back(key); });
    HttpResponseImpl record(request.get());
    gNow = kStart + 86400;
    EXPECT_EQ(result_.prepare(*request, record, kUrl), c.served);
    EXPECT_EQ(record.fromCache, c.served);
    ASSERT_EQ(keys.size(), static_cast<size_t>(c.keys));
    if (c.keys != 0) {
      EXPECT_EQ(keys[0].url, kUrl);
    }
    if (!c.served) continue;
    EXPECT_EQ(record.status, 200);
    EXPECT_EQ(record.reasonPhrase, "OK");
    EXPECT_EQ(record.getBody(), "hello");
    EXPECT_EQ(record.getEffectiveUrl(), "");
    EXPECT_EQ(record.redirectCacheHits, 0);  // no redirect-cache answer
    EXPECT_EQ(record.getUrlChain(), std::vector<std::string>{kUrl});
    EXPECT_EQ(record.minCacheCheckVersion, 0);
  }

  // A served answer is not stored again; a new one from the network is.
  auto again = makeGet(kUrl);
  HttpResponseImpl served(again.get());
  ASSERT_TRUE(result_.prepare(*again, served, kUrl));
  result_.updateCache(*again, served, kUrl);
  EXPECT_EQ(owner_.stores, 1);
  HttpResponse renewed = makeResponse(*again, 200, kFresh, "hello again");
  result_.updateCache(*again, renewed, kUrl);
  EXPECT_EQ(owner_.stores, 2);
  HttpResponseImpl fresh(again.get());
  ASSERT_TRUE(result_.prepare(*again, fresh, kUrl));
  EXPECT_EQ(fresh.getBody(), "hello again");
  EXPECT_EQ(stored(), 1u);

  // A key with no entry is marked absent: the next lookup reads nothing.
  auto missing = makeGet(kUrl + "/none");
  HttpResponseImpl none(missing.get());
  const int reads = owner_.reads;
  EXPECT_FALSE(result_.prepare(*missing, none, missing->getUrl()));
  EXPECT_FALSE(result_.prepare(*missing, none, missing->getUrl()));
  EXPECT_EQ(owner_.reads, reads + 1);
  EXPECT_EQ(none.status, -1);
}

TEST_F(HttpCacheTest, RevalidationArmsIfModifiedSinceOnlyForAStored200WithABody) {
  const std::string modified = "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n";
  struct Case {
    const char* what;
    uint32_t status;
    std::string headers;
    std::string body;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"200 with Last-Modified", 200, modified, "body", true},
      {"200 without", 200, kFresh, "body", false},
      {"200 with an empty body", 200, modified, "", false},
      {"302", 302, modified, "", false},
      {"nothing stored", 0, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.clear();
    auto request = makeGet(kUrl, 5);
    request->setHeader("If-Modified-Since", "stale");
    const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
    if (c.status != 0) {
      ASSERT_TRUE(CacheEntry::write(key, {}, c.status, bytes(c.headers), bytes(c.body), front_));
    }
    HttpResponseImpl record(request.get());
    EXPECT_FALSE(result_.prepare(*request, record, kUrl));
    EXPECT_EQ(record.revalidationRequested, c.armed);
    EXPECT_EQ(request->getHeader("If-Modified-Since"),
              c.armed ? "Wed, 21 Oct 2015 07:28:00 GMT" : "stale");
    EXPECT_EQ(record.cachedStatus, static_cast<int32_t>(c.status));
    EXPECT_EQ(text(record.cachedBody), c.body);
    EXPECT_EQ(record.minCacheCheckVersion, c.status != 0 ? 0 : -1);
  }

  // Redirected to a URL with nothing stored, the request drops the
  // validator armed for the first one and goes out plain.
  store_.clear();
  auto request = makeGet(kUrl, 5);
  ASSERT_TRUE(CacheEntry::write(HttpCacheKey::forRequest(*request, kUrl), {}, 200, bytes(modified),
                                bytes("body"), front_));
  HttpResponseImpl record(request.get());
  result_.prepare(*request, record, kUrl);
  ASSERT_TRUE(record.revalidationRequested);
  result_.prepare(*request, record, kUrl + "/target");
  EXPECT_FALSE(record.revalidationRequested);
  EXPECT_FALSE(request->hasHeader("If-Modified-Since"));
}

TEST_F(HttpCacheTest, RedirectsAreRecordedStoredOnceAndServedByPolicy) {
  ScopedInt forever(FInt::HttpCacheRedirectsTimeoutMs, 0);
  const std::string target = "https://cdn.example.com/target";
  auto request = makeGet(kUrl, 1);
  HttpResponse moved = makeResponse(*request, 302, "Location: x\r\nzorvat-assettypeid: 4\r\n", "");
  moved.setEffectiveUrl(target);
  result_.updateCache(*request, moved, kUrl);
  result_.updateCache(*request, moved, kUrl);
  EXPECT_EQ(owner_.stores, 1);  // the same redirect twice is stored once
  const std::optional<CacheEntry> entry =
      CacheEntry::open(HttpCacheKey::forRequest(*request, kUrl), false, front_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->getStatus(), 302u);
  EXPECT_EQ(entry->getUrl(), target);
  EXPECT_EQ(entry->getHeaders(), "zorvat-assettypeid: 4\r\n");
  moved.setEffectiveUrl(target + "2");
  result_.updateCache(*request, moved, kUrl);
  EXPECT_EQ(owner_.stores, 2);  // a new location is

  // A network redirect's record is served under any policy.
  auto any = makeGet(kUrl, 2);
  HttpResponseImpl record(any.get());
  ASSERT_TRUE(result_.prepare(*any, record, kUrl));
  EXPECT_EQ(record.status, 302);
  EXPECT_EQ(record.getEffectiveUrl(), target + "2");
  EXPECT_EQ(record.assetTypeId, 4);
  EXPECT_EQ(record.cachedRedirectHops, 0);
  EXPECT_EQ(record.redirectCacheHits, 1);
  EXPECT_EQ(owner_.reads, 0);

  // A stored 301 with no record: policy 2 is not served, but remembers it;
  // policy 1 is then served from that memory as a 302.
  result_.redirectCache().clear(true);
  const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
  ASSERT_TRUE(
      CacheEntry::write(key, target, 301, bytes("zorvat-assettypeid: 9\r\n"), bytes(""), front_));
  HttpResponseImpl skipped(any.get());
  EXPECT_FALSE(result_.prepare(*any, skipped, kUrl));
  EXPECT_EQ(skipped.status, -1);
  EXPECT_EQ(skipped.getEffectiveUrl(), "");
  EXPECT_EQ(owner_.reads, 1);
  RedirectRecord remembered;
  ASSERT_TRUE(result_.redirectCache().get(key, &remembered));
  EXPECT_EQ(remembered, (RedirectRecord{target, 0, 9, false}));
  HttpResponseImpl again(any.get());
  EXPECT_FALSE(result_.prepare(*any, again, kUrl));  // still not for policy 2

  auto one = makeGet(kUrl, 1);
  HttpResponseImpl servedRecord(one.get());
  ASSERT_TRUE(result_.prepare(*one, servedRecord, kUrl));
  EXPECT_EQ(servedRecord.status, 302);
  EXPECT_EQ(servedRecord.getEffectiveUrl(), target);
  EXPECT_EQ(servedRecord.assetTypeId, 9);
  EXPECT_EQ(servedRecord.cachedRedirectHops, 1);
  EXPECT_EQ(servedRecord.redirectCacheHits, 1);
  EXPECT_EQ(owner_.reads, 1);  // from memory

  // Read from the stored entry under policy 1: the stored status, and the
  // URL to refresh in the background.
  result_.redirectCache().clear(true);
  HttpResponseImpl fromEntry(one.get());
  ASSERT_TRUE(result_.prepare(*one, fromEntry, kUrl));
  EXPECT_EQ(fromEntry.status, 301);
  EXPECT_EQ(fromEntry.getEffectiveUrl(), target);
  EXPECT_EQ(fromEntry.cachedRedirectTargets, std::vector<std::string>{kUrl});
  EXPECT_EQ(fromEntry.cachedRedirectHops, 1);
  EXPECT_EQ(fromEntry.redirectCacheHits, 0);
  EXPECT_EQ(owner_.reads, 2);
}

TEST_F(HttpCacheTest, ErrorAnswersRemoveTheStoredEntryUnderPolicy4Only) {
  struct Case {
    int32_t policy;
    int32_t status;
    HttpError error;
    bool removed;
  };
  const std::vector<Case> cases = {
      {4, 404, HttpError::OK, true},      {1, 404, HttpError::OK, false},
      {4, 500, HttpError::OK, true},      {2, 404, HttpError::OK, false},
      {4, -1, HttpError::Timedout, true}, {1, -1, HttpError::Timedout, false},
      {6, 404, HttpError::OK, false},     {4, 304, HttpError::OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.policy << " " << c.status);
    auto request = makeGet(kUrl, c.policy);
    const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
    ASSERT_TRUE(CacheEntry::write(key, {}, 200, bytes(kFresh), bytes("kept"), front_));
    result_.redirectCache().set(key, "https://t", 0, 0);
    HttpResponse answer = makeResponse(*request, c.status, "", "gone");
    answer.error = c.error;
    result_.updateCache(*request, answer, kUrl);
    EXPECT_EQ(CacheEntry::open(key, false, front_).has_value(), !c.removed);
    // A status answer forgets the redirect whatever the policy (but 6).
    EXPECT_EQ(result_.redirectCache().get(key, nullptr), c.status <= 0 || c.policy == 6);
    store_.clear();
  }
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
    result_.updateCache(*request, answer, kUrl);
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(owner_.stores, 0);
    // Nor is such a request ever served from an entry that is there.
    if (!CacheResult::isCacheableRequest(*request) || request->getCachePolicy() == 0) {
      const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
      ASSERT_TRUE(CacheEntry::write(key, {}, 200, bytes(kFresh), bytes("x"), front_));
      HttpResponseImpl record(request.get());
      EXPECT_FALSE(result_.prepare(*request, record, kUrl));
      EXPECT_EQ(owner_.reads, 0);
      store_.clear();
    }
  }

  // Vary on the key's own headers (and on the encoding) is fine, and the
  // key keeps the variants apart.
  auto english = makeGet(kUrl);
  english->setHeader("Accept-Language", "en");
  HttpResponse answer =
      makeResponse(*english, 200, kFresh + "Vary: Accept-Language, accept-encoding\r\n", "hello");
  result_.updateCache(*english, answer, kUrl);
  auto french = makeGet(kUrl);
  french->setHeader("Accept-Language", "fr");
  HttpResponseImpl frenchRecord(french.get());
  EXPECT_FALSE(result_.prepare(*french, frenchRecord, kUrl));
  HttpResponseImpl englishRecord(english.get());
  EXPECT_TRUE(result_.prepare(*english, englishRecord, kUrl));
}

TEST(AssetUrlTest, AssetDeliveryUrlsAndTheirIds) {
  EXPECT_EQ(kAssetDeliveryPrefix.size(), 32u);
  const std::vector<std::pair<std::string, bool>> delivery = {
      {"https://assetdelivery.zorvat.com/v1/asset?id=1", true},
      {"https://assetdelivery.zorvat.com", true},
      {"https://assetdelivery.zorvat.co", false},
      {"https://AssetDelivery.zorvat.com/v1/asset?id=1", false},
      {"http://assetdelivery.zorvat.com/v1/asset?id=1", false},
  };
  for (const auto& [url, expected] : delivery) EXPECT_EQ(isAssetDeliveryUrl(url), expected) << url;
  const std::vector<std::pair<std::string, uint64_t>> ids = {
      {"https://a/x?id=123&x=1", 123},
      {"https://a/x?a=1&id=77", 77},
      {"https://a/x?id=abc", 0},
      {"https://a/x?id=5&id=6", 5},
      {"https://a/x", 0},
      {"?id", 0},
      {"https://a/x?id=18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [url, expected] : ids) EXPECT_EQ(getAssetIdFromUrl(url), expected) << url;
  setAssetDeliveryPrefixForTesting("http://127.0.0.1:1");
  EXPECT_TRUE(isAssetDeliveryUrl("http://127.0.0.1:1/asset?id=1"));
  EXPECT_FALSE(isAssetDeliveryUrl("https://assetdelivery.zorvat.com/v1/asset?id=1"));
  setAssetDeliveryPrefixForTesting("");
  EXPECT_TRUE(isAssetDeliveryUrl("https://assetdelivery.zorvat.com/v1/asset?id=1"));
}

TEST(AssetRefetchListTest, ListedIdsArePendingUntilRefetchedOnce) {
  Flag::setFlagsLoaded();
  const std::string asset = "https://assetdelivery.zorvat.com/v1/asset";
  struct Case {
    const char* list;
    std::vector<uint64_t> pending;  // among 12 and 34
  };
  const std::vector<Case> cases = {
      {"12,34", {12, 34}},
      {"34,12,34", {12, 34}},
      {"12", {12}},
      {"12,abc", {}},
      {"12,", {}},
      {",12", {12}},
      {"12,,34", {12, 34}},
      {"", {}},
      {"99999999999999999999,34", {34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    FLog::testing::ScopedString list(FString::HttpCacheAssetIdRefetchList, c.list);
    std::vector<bool> counted;
    AssetRefetchList refetch([&counted](bool pending) { counted.push_back(pending); });
    for (const uint64_t id : {uint64_t{12}, uint64_t{34}}) {
      const HttpCacheKey key{asset + "?id=" + std::to_string(id), "", "", "", 0};
      const bool listed = std::find(c.pending.begin(), c.pending.end(), id) != c.pending.end();
      counted.clear();
      EXPECT_EQ(refetch.shouldRefetch(key), listed) << id;
      EXPECT_EQ(refetch.shouldRefetch(key), listed) << id;  // until refetched
      // Another URL of the same id, outside asset delivery, is not forced.
      EXPECT_FALSE(refetch.shouldRefetch(HttpCacheKey{"https://a/x?id=12", "", "", "", 0}));
      refetch.markRefetched(key);
      const bool othersPending = refetch.pendingCount() != 0;
      EXPECT_FALSE(refetch.shouldRefetch(key)) << id;
      // Counted while listed and while others are still pending: twice
      // pending, then once refetched.
      std::vector<bool> expected;
      if (listed) expected = {true, true};
      if (listed && othersPending) expected.push_back(false);
      EXPECT_EQ(counted, expected) << id;
    }
    EXPECT_TRUE(refetch.isParsed());
    EXPECT_EQ(refetch.pendingCount(), 0u);
  }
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
        EntryOwner owner(front);
        CacheResult result(owner);
        const HttpCacheKey key{kUrl, "", "", "", 0};
        // (ctest runs each test alone, before anything has loaded them.)
        if (!Flag::areFlagsLoaded()) {
          if (CacheEntry::write(key, {}, 200, bytes(kFresh), bytes("early"), front)) return 1;
          if (CacheEntry::open(key, false, front)) return 2;
        }
        Flag::setFlagsLoaded();
        auto request = makeGet(kUrl);
        HttpResponse answer = makeResponse(*request, 200, kFresh, "kept");
        result.updateCache(*request, answer, kUrl);
        if (owner.stores != 1) return 3;
        ZvtStorage::StorageInterface* store = ZvtStorage::ZvtStorage::getStorageInterface("test");
        if (store == nullptr || !store->contains(key.storageKey())) return 4;
        HttpResponseImpl record(request.get());
        if (!result.prepare(*request, record, kUrl)) return 5;
        if (record.getBody() != "kept") return 6;
        front.remove(key.storageKey());
        if (store->contains(key.storageKey())) return 7;
        ZvtStorage::ZvtStorage::shutdown();
        return 0;
      }),
      120000));
  EXPECT_EQ(failed, 0);
}

std::atomic<int64_t> gNowMs{1700000000000};
int64_t testMilliseconds() { return gNowMs.load(); }

// The service with its clock on the test's, back on the wall clock after.
class RedirectCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cache_);
    cache_->clear(true);
    cache_->setClockForTesting(&testMilliseconds);
  }
  void TearDown() override {
    cache_->clear(true);
    cache_->setClockForTesting(nullptr);
  }
  SubsystemHandle<HttpRedirectCache> cache_ = HttpRedirectCache::get();
};

TEST_F(RedirectCacheTest, TheKeyTextSeparatesTheFourTextsAndLeavesTheCategoryOut) {
  EXPECT_EQ(cache_.getName(), "HttpRedirectCache");
  EXPECT_EQ(HttpRedirectCache::makeKey("u", "a", "c", "m"), std::string("u\0a\0c\0m", 7));
  const HttpCacheKey key{"https://a.example.com/x", "image/png", "de", "1", 0};
  EXPECT_EQ(HttpRedirectCache::makeKey(key),
            HttpRedirectCache::makeKey(key.url, key.assetType, key.accept, key.acceptLanguage));
  ASSERT_FALSE(cache_->set(key, "", 0, 0));  // a new record starts empty: nothing changed
  ASSERT_TRUE(cache_->set(key, "https://cdn.example.com/t", 0, 0));
  HttpCacheKey otherCategory = key;
  otherCategory.category = 12;
  RedirectRecord record;
  EXPECT_TRUE(cache_->get(otherCategory, &record));
  // ".../x" of AssetType "1" and ".../x1" of none are two keys.
  EXPECT_FALSE(cache_->get(key.url + "1", "", key.accept, key.acceptLanguage, &record));
  EXPECT_NE(HttpRedirectCache::makeKey("https://a/x", "1", "", ""),
            HttpRedirectCache::makeKey("https://a/x1", "", "", ""));
}

TEST_F(RedirectCacheTest, SetAndMarkEmptyTellWhetherTheRecordChanged) {
  const HttpCacheKey key{"https://a.example.com/r", "", "", "", 0};
  struct Step {
    const char* what;
    std::function<bool()> run;
    bool answer;
    RedirectRecord after;
  };
  HttpRedirectCache& cache = *cache_;
  const std::vector<Step> steps = {
      {"new location",
       [&] { return cache.set(key, "https://t/1", 0, 5); },
       true,
       {"https://t/1", 5, 0, false}},
      {"same location and type",
       [&] { return cache.set(key, "https://t/1", 0, 9); },
       false,
       {"https://t/1", 9, 0, false}},
      {"new asset type",
       [&] { return cache.set(key, "https://t/1", 4, 9); },
       true,
       {"https://t/1", 9, 4, false}},
      {"new location again",
       [&] { return cache.set(key, "https://t/2", 4, 0); },
       true,
       {"https://t/2", 0, 4, false}},
      {"marked empty", [&] { return cache.markEmpty(key); }, true, {"", 0, 0, true}},
      {"marked empty twice", [&] { return cache.markEmpty(key); }, false, {"", 0, 0, true}},
      {"a marker given a location",
       [&] { return cache.set(key, "https://t/3", 0, 0); },
       true,
       {"https://t/3", 0, 0, false}},
  };
  ScopedInt forever(FInt::HttpCacheRedirectsTimeoutMs, 0);
  for (const Step& step : steps) {
    EXPECT_EQ(step.run(), step.answer) << step.what;
    RedirectRecord record;
    ASSERT_TRUE(cache.get(key, &record)) << step.what;
    EXPECT_EQ(record, step.after) << step.what;
  }
  cache.remove(key);
  EXPECT_FALSE(cache.get(key, nullptr));
  // A fresh key made a marker reports the change.
  EXPECT_TRUE(cache.markEmpty(key));
}

TEST_F(RedirectCacheTest, TimestampedRecordsExpireByTheSettingAndStoredOnesNever) {
  const HttpCacheKey network{"https://a.example.com/n", "", "", "", 0};
  const HttpCacheKey stored{"https://a.example.com/s", "", "", "", 0};
  struct Case {
    int32_t timeoutMs;
    int64_t lookupAfterMs;
    bool kept;
  };
  const std::vector<Case> cases = {
      {-1, 0, false},        // lifetime -1 ms: gone at the first lookup
      {0, 0, true},          // no expiry
      {0, 86400000, true},   //
      {60000, 0, true},      //
      {60000, 60000, true},  // exactly its lifetime: still there
      {60000, 60001, false},
  };
  for (const Case& c : cases) {
    ScopedInt timeout(FInt::HttpCacheRedirectsTimeoutMs, c.timeoutMs);
    const int64_t recordedAt = gNowMs.load();
    cache_->set(network, "https://t/n", 0, recordedAt);
    cache_->set(stored, "https://t/s", 0, 0);
    gNowMs += c.lookupAfterMs;
    EXPECT_EQ(cache_->get(network, nullptr), c.kept) << c.timeoutMs << " " << c.lookupAfterMs;
    EXPECT_TRUE(cache_->get(stored, nullptr)) << c.timeoutMs << " " << c.lookupAfterMs;
    // An expired record was erased: a lookup with no expiry no longer finds it.
    ScopedInt forever(FInt::HttpCacheRedirectsTimeoutMs, 0);
    EXPECT_EQ(cache_->get(network, nullptr), c.kept);
    cache_->remove(network);
  }
}

TEST_F(RedirectCacheTest, TheTableKeepsItsBoundAndClearStartsOver) {
  ScopedInt forever(FInt::HttpCacheRedirectsTimeoutMs, 0);
  for (size_t i = 0; i < HttpRedirectCache::kMaxRecords; ++i)
    cache_->set("https://a.example.com/" + std::to_string(i), "", "", "", "t", 0, 0);
  EXPECT_EQ(cache_->size(), HttpRedirectCache::kMaxRecords);
  // A key already in does not empty it; a new one does.
  cache_->set("https://a.example.com/7", "", "", "", "u", 0, 0);
  EXPECT_EQ(cache_->size(), HttpRedirectCache::kMaxRecords);
  cache_->markEmpty("https://a.example.com/new", "", "", "");
  EXPECT_EQ(cache_->size(), 1u);
  EXPECT_TRUE(cache_->get("https://a.example.com/new", "", "", "", nullptr));
  cache_->clear(false);
  EXPECT_EQ(cache_->size(), 0u);
}

// The CDN metadata cache, enabled for the test: a service of its own that
// goes when the test's handle is released.
class CdnMetadataCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    ASSERT_TRUE(cache_);
    ASSERT_FALSE(cache_->isEnabled());
  }
  SubsystemHandle<CdnMetadataCache> cache_ = CdnMetadataCache::get();
};

TEST_F(CdnMetadataCacheTest, ADisabledCacheFindsNothingAndDropsPuts) {
  EXPECT_EQ(cache_.getName(), "CdnMetadataCache");
  cache_->put("https://cdn.example.com/a", 5);
  cache_->putIfValid("https://cdn.example.com/a", 5);
  cache_->putFromHeaders("https://cdn.example.com/a", "x-zvt-uncompressed-size-bytes: 5\r\n");
  EXPECT_EQ(cache_->size(), 0u);
  EXPECT_EQ(cache_->take("https://cdn.example.com/a"), -1);
  std::string headers = "Accept: */*\r\n";
  cache_->appendRequestHeader("https://cdn.example.com/a", headers);
  EXPECT_EQ(headers, "Accept: */*\r\n");
}

TEST_F(CdnMetadataCacheTest, RecordsAreKeyedByTheUrlBeforeItsQuery) {
  cache_->enable();
  ASSERT_TRUE(cache_->isEnabled());
  EXPECT_EQ(CdnMetadataCache::hashUrl(""), 0u);
  EXPECT_EQ(CdnMetadataCache::hashUrl("?a=1"), 0u);
  EXPECT_EQ(CdnMetadataCache::hashUrl("https://c/a?x=1"), TVQ::StringHash()("https://c/a"));
  EXPECT_EQ(CdnMetadataCache::hashUrl("https://c/a"), TVQ::StringHash()("https://c/a"));

  struct Case {
    const char* what;
    std::function<void(CdnMetadataCache&)> put;
    int64_t taken;  // of "https://cdn.example.com/a?v=2"
  };
  const std::vector<Case> cases = {
      {"put", [](CdnMetadataCache& c) { c.put("https://cdn.example.com/a?v=1", 7); }, 7},
      {"negative", [](CdnMetadataCache& c) { c.putIfValid("https://cdn.example.com/a", -2); }, -1},
      {"valid", [](CdnMetadataCache& c) { c.putIfValid("https://cdn.example.com/a", 0); }, 0},
      {"header",
       [](CdnMetadataCache& c) {
         c.putFromHeaders("https://cdn.example.com/a",
                          "A: b\r\nX-Zvt-Uncompressed-Size-Bytes: 123\r\n");
       },
       123},
      {"header not a number",
       [](CdnMetadataCache& c) {
         c.putFromHeaders("https://cdn.example.com/a", "x-zvt-uncompressed-size-bytes: 1x\r\n");
       },
       -1},
      {"metadata abc",
       [](CdnMetadataCache& c) {
         const json::Document doc(
             R"({"location":"https://cdn.example.com/a","assetMetadatas":[)"
             R"({"metadataType":2,"value":"9"},{"metadataType":1,"value":5},)"
             R"({"metadataType":1,"value":"abc"},{"metadataType":1,"value":"8"}]})");
         c.putFromAssetMetadata(doc);
       },
       0},
      {"metadata number",
       [](CdnMetadataCache& c) {
         const json::Document doc(R"({"location":"https://cdn.example.com/a?q","assetMetadatas":[)"
                                  R"({"metadataType":1,"value":"4096"}]})");
         c.putFromAssetMetadata(doc);
       },
       4096},
      {"metadata without location",
       [](CdnMetadataCache& c) {
         const json::Document doc(R"({"assetMetadatas":[{"metadataType":1,"value":"1"}]})");
         c.putFromAssetMetadata(doc);
       },
       -1},
  };
  for (const Case& c : cases) {
    c.put(*cache_);
    EXPECT_EQ(cache_->take("https://cdn.example.com/a?v=2"), c.taken) << c.what;
    // Taken is consumed.
    EXPECT_EQ(cache_->take("https://cdn.example.com/a"), -1) << c.what;
  }

  cache_->put("https://cdn.example.com/b", 11);
  {
    ScopedFlag keep(DFFlag::HttpUncompressedSizeKeepEntry, true);
    std::string headers;
    cache_->appendRequestHeader("https://cdn.example.com/b", headers);
    EXPECT_EQ(headers, "x-zvt-uncompressed-size-bytes: 11\r\n");
  }
  uint64_t value = 0;
  EXPECT_TRUE(cache_->lookup("https://cdn.example.com/b", &value, false));
  EXPECT_EQ(value, 11u);
  EXPECT_EQ(cache_->take("https://cdn.example.com/b"), 11);
  EXPECT_FALSE(cache_->lookup("https://cdn.example.com/b", &value, false));
}

TEST_F(CdnMetadataCacheTest, AFullTableKeepsTheNewestSoftLimitPuts) {
  ScopedInt hard(DFInt::CdnMetadataCacheHardLimit, 4);
  ScopedInt soft(DFInt::CdnMetadataCacheSoftLimit, 2);
  cache_->enable();
  for (int i = 0; i < 4; ++i) cache_->put("https://cdn.example.com/" + std::to_string(i), i);
  EXPECT_EQ(cache_->size(), 4u);
  cache_->put("https://cdn.example.com/4", 4);
  EXPECT_EQ(cache_->size(), 3u);
  const std::vector<std::pair<int, bool>> kept = {
      {0, false}, {1, false}, {2, true}, {3, true}, {4, true}};
  for (const auto& [i, present] : kept)
    EXPECT_EQ(cache_->lookup("https://cdn.example.com/" + std::to_string(i), nullptr, false),
              present)
        << i;
  // A put of a URL already in refreshes its age.
  cache_->put("https://cdn.example.com/3", 3);  // refreshed: newer than 4 now
  cache_->put("https://cdn.example.com/5", 5);  // 4 records
  cache_->put("https://cdn.example.com/6", 6);  // evicts all but 3 and 5 first
  for (const auto& [i, present] :
       std::vector<std::pair<int, bool>>{{2, false}, {3, true}, {4, false}, {5, true}, {6, true}})
    EXPECT_EQ(cache_->lookup("https://cdn.example.com/" + std::to_string(i), nullptr, false),
              present)
        << i;
}

}  // namespace
}  // namespace ZVT::HttpCache
