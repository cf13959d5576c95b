// The HTTP cache over a real file store: keys, the cache front end's
// serve, revalidate and store steps by policy through its client's entry
// operations, the asset refetch list, the redirect cache and the CDN
// metadata cache. The entry record and the writer have their own tests
// (cache_entry_test.cc, http_cache_async_writer_test.cc).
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
#include "net/cache/cache_test_util.h"
#include "net/cache/http_cache_async_writer.h"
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

using TestRequest = ::ZVT::Http::testing::BlankRequest;

Buffer bytes(std::string text) { return ReadOnlySharedBuffer::fromString(std::move(text)); }
// Copies the bytes out, so the result does not depend on the buffer's lifetime. The tests also
// call it on the cached body of a record that found nothing, and expect an empty string.
std::string text(const Buffer& buffer) {
  return std::string(ReadOnlySharedBuffer::toStringView(buffer));
}

// Under the default policy 1 both a stored 200 and a stored redirect are served, so a test that
// names no policy gets an ordinary cached lookup.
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

// Gives each test a file store in a folder of its own, with the client and the cache front end
// built on it. The redirect cache is cleared before and after each test, since a redirect recorded
// by one test could otherwise answer a lookup of the same URL in the next.
class HttpCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    result_.redirectCache().clear(true);
  }
  void TearDown() override { result_.redirectCache().clear(true); }

  // The number of entries in the store, read back from its folders.
  uint32_t stored() { return static_cast<uint32_t>(store_.keys().size()); }

  // The order of these members matters: the store lives in the folder, the client holds the
  // store's address and the front end is built on the client. Destruction runs the other way, so
  // each goes before what it uses.
  test::TempFolder folder_{"zvt-httpcache"};
  ZvtStorage::FileCache store_{folder_.child("store"), "temp", true, true};
  testing::TestCacheClient client_{folder_.path(), &store_};
  CacheResult result_{client_};
};

const std::string kUrl = "https://cdn.example.com/asset/1";
// Has a lifetime but no Last-Modified, so an entry stored with these headers can be served but
// gives a revalidation nothing to send.
const std::string kFresh = "Cache-Control: max-age=100\r\nContent-Type: text/plain\r\n";

// The request's own URL and the one passed to forRequest differ on purpose: the key must take the
// argument, as it has to after a redirect. The second half checks that a change in any of the four
// strings gives another name.
TEST(HttpCacheKeyTest, FieldsComeFromTheRequestAndEveryOneSeparatesEntries) {
  auto request = makeGet("https://a.example.com/x");
  request->setHeader("Accept", "image/png");
  // Set in lower case while forRequest asks for the capitalised name, so this passes only if
  // header names are matched without regard to case.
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

  // The digest of this key runs over "ab", zero, "c", zero, zero, zero. The first of the others
  // gives "a", zero, "bc", zero, zero, zero: the same letters, but the zero bytes fall elsewhere,
  // so the names differ.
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
  // The base key has category 0, which storageKeyFor reads as 10. Both keys therefore end in the
  // same storage key, although as structs they compare unequal.
  http.category = 10;
  EXPECT_EQ(cacheFileName(base), cacheFileName(http));
  EXPECT_TRUE(storageKeyFor(base) == storageKeyFor(http));
  EXPECT_EQ(base.effectiveCategory(), 10u);
  EXPECT_EQ(storageKeyFor(base).getCategory(), ZvtStorage::StorageCategory::HTTP);
}

TEST_F(HttpCacheTest, EntryRoundTripsThroughTheFileStore) {
  // A value other than 0, so that the check version read back from the entry below cannot match
  // merely because the field was left at zero.
  ScopedInt version(DFInt::HttpCacheCheckVersion, 7);
  const HttpCacheKey key{kUrl, "", "", "", 0};
  const std::string body(100000, 'b');
  ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kFresh), bytes(body), client_));
  // A real file of the store, named by the key's id.
  const std::string path = store_.getFilePath(storageKeyFor(key));
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
  // The record is the plain sum of its parts: 31 bytes of URL, 54 of headers and 100000 of body,
  // plus the fixed overhead. Compressing or padding the body would break this equality.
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

  // With the third argument true only the head is wanted: the status is there, but the body buffer
  // reads as empty although 100000 bytes are stored.
  const CacheEntry::Ptr head = CacheEntry::open(key, std::nullopt, true, client_).entry;
  ASSERT_TRUE(head);
  EXPECT_EQ(head->getStatus(), 200u);
  EXPECT_EQ(text(head->getBodyBuffer()), "");
  EXPECT_FALSE(
      CacheEntry::open(HttpCacheKey{kUrl + "?other", "", "", "", 0}, std::nullopt, false, client_)
          .entry);

  // A stored redirect keeps its target as its URL, and is opened by it.
  ASSERT_TRUE(CacheEntry::write(key, "https://cdn.example.com/t", 302, nullptr, nullptr, client_));
  // Written under the same key as the 200 above, so it takes that entry's place. No expected URL
  // is passed, because the stored one is the redirect's target and not the URL of the key.
  const CacheEntry::Ptr redirect = CacheEntry::open(key, std::nullopt, false, client_).entry;
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->getUrl(), "https://cdn.example.com/t");
  EXPECT_EQ(redirect->getBody(), "");
}

// One stored answer is looked up under each policy from 0 to 6, and then the same URL is stored
// again. client_.stores counts the writes handed to the client, while stored() counts the entries
// in the folder; the test needs both to tell a replaced entry from an added one.
TEST_F(HttpCacheTest, AStoredAnswerIsServedByPolicyWhateverItsAge) {
  auto first = makeGet(kUrl);
  // No lifetime at all: the policy alone decides.
  HttpResponse answer = makeResponse(*first, 200, "Content-Type: text/plain\r\n", "hello");
  result_.updateCache(*first, answer, kUrl);
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(client_.stores, 1);

  struct Case {
    int32_t policy;
    bool served;
    int keys;  // calls of the key callback
  };
  // Three outcomes are told apart. Policy 0 never gets as far as making a key, so the callback
  // stays silent; policies 4 and 5 make the key but leave the answer to the network; the others
  // make the key and serve the entry.
  const std::vector<Case> cases = {{0, false, 0}, {1, true, 1},  {2, true, 1}, {3, true, 1},
                                   {4, false, 1}, {5, false, 1}, {6, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    auto request = makeGet(kUrl, c.policy);
    std::vector<HttpCacheKey> keys;
    request->setCacheKeyCallback([&keys](const HttpCacheKey& key) { keys.push_back(key); });
    HttpResponseImpl record(request.get());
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
    // The effective URL stays empty because no redirect was followed; the chain holds just the URL
    // that was asked for.
    EXPECT_EQ(record.getEffectiveUrl(), "");
    EXPECT_EQ(record.redirectCacheHits, 0);  // no redirect-cache answer
    EXPECT_EQ(record.getUrlChain(), std::vector<std::string>{kUrl});
    // 0 shows that an entry was read, as a record for which none was found keeps -1.
    EXPECT_EQ(record.minCacheCheckVersion, 0);
  }

  // A served answer is not stored again; a new one from the network is.
  auto again = makeGet(kUrl);
  HttpResponseImpl served(again.get());
  ASSERT_TRUE(result_.prepare(*again, served, kUrl));
  // prepare has set fromCache on this record, and that mark is what makes updateCache leave it
  // alone. Without it each hit would write the entry back to the store.
  result_.updateCache(*again, served, kUrl);
  EXPECT_EQ(client_.stores, 1);
  HttpResponse renewed = makeResponse(*again, 200, kFresh, "hello again");
  result_.updateCache(*again, renewed, kUrl);
  EXPECT_EQ(client_.stores, 2);
  HttpResponseImpl fresh(again.get());
  ASSERT_TRUE(result_.prepare(*again, fresh, kUrl));
  EXPECT_EQ(fresh.getBody(), "hello again");
  // Two writes, yet one entry: the renewed answer has the same key as the first and so replaces
  // it.
  EXPECT_EQ(stored(), 1u);

  // A key with no entry is marked absent: the next lookup reads nothing.
  auto missing = makeGet(kUrl + "/none");
  HttpResponseImpl none(missing.get());
  // The count so far is kept as a base, since the lookups above have already read from the client.
  // Two lookups of the missing key may add just one read to it.
  const int reads = client_.reads;
  EXPECT_FALSE(result_.prepare(*missing, none, missing->getUrl()));
  EXPECT_FALSE(result_.prepare(*missing, none, missing->getUrl()));
  EXPECT_EQ(client_.reads, reads + 1);
  EXPECT_EQ(none.status, -1);
}

// For each stored entry, a lookup under policy 5 must go to the network, and the record must show
// what was found and whether the request was made conditional. Having an entry is not enough for
// that: it must be a 200 with a body and a Last-Modified value.
TEST_F(HttpCacheTest, RevalidationArmsIfModifiedSinceOnlyForAStored200WithABody) {
  const std::string modified = "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n";
  struct Case {
    const char* what;
    uint32_t status;
    std::string headers;
    std::string body;
    bool written;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"200 with Last-Modified", 200, modified, "body", true, true},
      {"200 without", 200, kFresh, "body", true, false},
      // Never written: a 200 needs a body.
      {"200 with an empty body", 200, modified, "", false, false},
      {"302", 302, modified, "", true, false},
      {"nothing stored", 0, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one URL, so an entry left by the case before would be found by this one.
    store_.clear();
    auto request = makeGet(kUrl, 5);
    // A validator set by the caller. Its value afterwards tells the two outcomes apart: arming
    // replaces it with the entry's Last-Modified, while a lookup that arms nothing leaves "stale"
    // in place.
    request->setHeader("If-Modified-Since", "stale");
    const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
    if (c.status != 0) {
      const std::string url = c.status == 200 ? key.url : kUrl + "/target";
      // The result of the write is part of the case: the 200 with an empty body must be refused
      // here, and the lookup below then behaves as if nothing were stored.
      ASSERT_EQ(CacheEntry::write(key, url, c.status, bytes(c.headers), bytes(c.body), client_),
                c.written);
    }
    HttpResponseImpl record(request.get());
    EXPECT_FALSE(result_.prepare(*request, record, kUrl));
    EXPECT_EQ(record.revalidationRequested, c.armed);
    EXPECT_EQ(request->getHeader("If-Modified-Since"),
              c.armed ? "Wed, 21 Oct 2015 07:28:00 GMT" : "stale");
    // What was found is reported even when nothing is armed. The 200 without Last-Modified leaves
    // status 200, the body "body" and version 0 in the record, though the request goes out
    // unconditionally; with no entry the three fields read 0, empty and -1.
    EXPECT_EQ(record.cachedStatus, c.written ? static_cast<int32_t>(c.status) : 0);
    EXPECT_EQ(text(record.cachedBody), c.written ? c.body : "");
    EXPECT_EQ(record.minCacheCheckVersion, c.written ? 0 : -1);
  }

  // Redirected to a URL with nothing stored, the request drops the
  // validator armed for the first one and goes out plain.
  store_.clear();
  // A new request without a validator of its own, so that any If-Modified-Since on it comes from
  // prepare.
  auto request = makeGet(kUrl, 5);
  ASSERT_TRUE(CacheEntry::write(HttpCacheKey::forRequest(*request, kUrl), kUrl, 200,
                                bytes(modified), bytes("body"), client_));
  HttpResponseImpl record(request.get());
  result_.prepare(*request, record, kUrl);
  ASSERT_TRUE(record.revalidationRequested);
  // The same request and record go through a second lookup, as they do when a redirect is
  // followed. The validator describes the first URL's body; sent to the target, it could bring a
  // 304 for content the cache does not hold.
  result_.prepare(*request, record, kUrl + "/target");
  EXPECT_FALSE(record.revalidationRequested);
  EXPECT_FALSE(request->hasHeader("If-Modified-Since"));
}

// Follows one redirect through its three sources: the record made from a network answer, the
// stored entry, and the record made from reading that entry. The counts of client reads and
// redirect cache hits tell which one answered.
TEST_F(HttpCacheTest, RedirectsAreRecordedStoredOnceAndServedByPolicy) {
  // A timeout of 0 turns expiry off, so the recorded redirect cannot vanish between the steps.
  ScopedInt forever(FInt::HttpCacheRedirectsTimeoutMs, 0);
  const std::string target = "https://cdn.example.com/target";
  auto request = makeGet(kUrl, 1);
  // The Location value is deliberately not the target. The entry below must take its URL from the
  // effective URL set on the response, and of these two headers it keeps only the asset type.
  HttpResponse moved = makeResponse(*request, 302, "Location: x\r\nzorvat-assettypeid: 4\r\n", "");
  moved.setEffectiveUrl(target);
  result_.updateCache(*request, moved, kUrl);
  result_.updateCache(*request, moved, kUrl);
  // The second call finds the location and the asset type it already has on record, so there is
  // nothing new to write.
  EXPECT_EQ(client_.stores, 1);  // the same redirect twice is stored once
  const CacheEntry::Ptr entry =
      CacheEntry::open(HttpCacheKey::forRequest(*request, kUrl), std::nullopt, false, client_)
          .entry;
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->getStatus(), 302u);
  EXPECT_EQ(entry->getUrl(), target);
  EXPECT_EQ(entry->getHeaders(), "zorvat-assettypeid: 4\r\n");
  moved.setEffectiveUrl(target + "2");
  result_.updateCache(*request, moved, kUrl);
  EXPECT_EQ(client_.stores, 2);  // a new location is

  // A network redirect's record is served under any policy.
  auto any = makeGet(kUrl, 2);
  HttpResponseImpl record(any.get());
  ASSERT_TRUE(result_.prepare(*any, record, kUrl));
  EXPECT_EQ(record.status, 302);
  EXPECT_EQ(record.getEffectiveUrl(), target + "2");
  EXPECT_EQ(record.assetTypeId, 4);
  // 0 hops marks a redirect that came from the network in the first place; one that came out of a
  // stored entry counts 1, as further down.
  EXPECT_EQ(record.cachedRedirectHops, 0);
  EXPECT_EQ(record.redirectCacheHits, 1);
  // Opening the entry directly, as above, does not count as a read of the client, so 0 shows that
  // prepare answered from the redirect record alone.
  EXPECT_EQ(client_.reads, 0);

  // A stored 301 with no record: policy 2 is not served, but remembers it;
  // policy 1 is then served from that memory as a 302.
  result_.redirectCache().clear(true);
  const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
  // Written past updateCache, so the redirect cache, just cleared, knows nothing of it and the
  // next lookup has to go to the store.
  ASSERT_TRUE(
      CacheEntry::write(key, target, 301, bytes("zorvat-assettypeid: 9\r\n"), bytes(""), client_));
  HttpResponseImpl skipped(any.get());
  // Policy 2 turns the stored redirect down after reading it: the record stays as it was, with
  // status -1 and no effective URL, but the one read is not wasted, since its result is
  // remembered.
  EXPECT_FALSE(result_.prepare(*any, skipped, kUrl));
  EXPECT_EQ(skipped.status, -1);
  EXPECT_EQ(skipped.getEffectiveUrl(), "");
  EXPECT_EQ(client_.reads, 1);
  RedirectRecord remembered;
  ASSERT_TRUE(result_.redirectCache().get(key, &remembered));
  // The fields are the location, the time of recording, the asset type and the empty marker. Time
  // 0 marks a redirect taken from a stored entry; such a record does not expire, and policy 2 goes
  // on refusing it.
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
  EXPECT_EQ(client_.reads, 1);  // from memory

  // Read from the stored entry under policy 1: the stored status, and the
  // URL to refresh in the background.
  result_.redirectCache().clear(true);
  HttpResponseImpl fromEntry(one.get());
  ASSERT_TRUE(result_.prepare(*one, fromEntry, kUrl));
  EXPECT_EQ(fromEntry.status, 301);
  EXPECT_EQ(fromEntry.getEffectiveUrl(), target);
  // Holds the URL that was asked for, not the one the redirect leads to.
  EXPECT_EQ(fromEntry.cachedRedirectTargets, std::vector<std::string>{kUrl});
  EXPECT_EQ(fromEntry.cachedRedirectHops, 1);
  // No redirect cache hit and a second client read: this time the answer came from the stored
  // entry, which is why the status is the stored 301 and not the 302 given from memory.
  EXPECT_EQ(fromEntry.redirectCacheHits, 0);
  EXPECT_EQ(client_.reads, 2);
}

// The entry and the redirect record are forgotten by different rules, so each case sets up both
// and checks them separately.
TEST_F(HttpCacheTest, ErrorAnswersRemoveTheStoredEntryUnderPolicy4Only) {
  struct Case {
    int32_t policy;
    int32_t status;
    HttpError error;
    bool removed;
  };
  // The policy decides about the entry, the status about the redirect. A 404 under policy 1 keeps
  // the entry but forgets the redirect; a timeout under policy 4, with status -1, removes the
  // entry but keeps the redirect. Even a 304 removes the entry under policy 4, and policy 6 leaves
  // both alone.
  const std::vector<Case> cases = {
      {4, 404, HttpError::OK, true},      {1, 404, HttpError::OK, false},
      {4, 500, HttpError::OK, true},      {2, 404, HttpError::OK, false},
      {4, -1, HttpError::Timedout, true}, {1, -1, HttpError::Timedout, false},
      {6, 404, HttpError::OK, false},     {4, 304, HttpError::OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.policy << " " << c.status);
    auto request = makeGet(kUrl, c.policy);
    const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
    ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kFresh), bytes("kept"), client_));
    result_.redirectCache().set(key, "https://t", 0, 0);
    HttpResponse answer = makeResponse(*request, c.status, "", "gone");
    answer.error = c.error;
    result_.updateCache(*request, answer, kUrl);
    // Carries out whatever is still queued on the client, so that the check below sees the removal
    // and not an entry waiting to be removed.
    client_.drain();
    EXPECT_EQ(CacheEntry::open(key, std::nullopt, false, client_).entry != nullptr, !c.removed);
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
  // Each case spoils one thing in an exchange that would otherwise be stored: a GET under policy
  // 1, answered with a 200, a lifetime and a body. A refusal can then be put down to that one
  // change.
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
         // The lifetime is left in beside no-store to show that it does not outweigh it.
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
    // Runs after both objects are built and before the cache sees them, so a case may change
    // either one.
    c.setUp(*request, answer);
    result_.updateCache(*request, answer, kUrl);
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(client_.stores, 0);
    // Nor is such a request ever served from an entry that is there.
    if (!CacheResult::isCacheableRequest(*request) || request->getCachePolicy() == 0) {
      // The entry is written directly, past the checks of updateCache, so that there is something
      // prepare could serve. The read count staying at 0 shows that the request is turned away
      // before any lookup.
      const HttpCacheKey key = HttpCacheKey::forRequest(*request, kUrl);
      ASSERT_TRUE(CacheEntry::write(key, kUrl, 200, bytes(kFresh), bytes("x"), client_));
      HttpResponseImpl record(request.get());
      EXPECT_FALSE(result_.prepare(*request, record, kUrl));
      EXPECT_EQ(client_.reads, 0);
      // The next case again expects an empty store.
      store_.clear();
    }
  }

  // Vary on the key's own headers (and on the encoding) is fine, and the
  // key keeps the variants apart.
  auto english = makeGet(kUrl);
  // Vary names this header, whose value is part of the key: "en" and "fr" give two names, so the
  // French request misses and the English one finds its entry. The encoding is accepted in Vary
  // although the key does not hold it.
  english->setHeader("Thumbnail-Moderation-Access-Key", "en");
  HttpResponse answer =
      makeResponse(*english, 200,
                   kFresh + "Vary: Thumbnail-Moderation-Access-Key, accept-encoding\r\n", "hello");
  result_.updateCache(*english, answer, kUrl);
  auto french = makeGet(kUrl);
  french->setHeader("Thumbnail-Moderation-Access-Key", "fr");
  HttpResponseImpl frenchRecord(french.get());
  EXPECT_FALSE(result_.prepare(*french, frenchRecord, kUrl));
  HttpResponseImpl englishRecord(english.get());
  EXPECT_TRUE(result_.prepare(*english, englishRecord, kUrl));
}

// Runs both ids against each list: an id on the list must be refetched until it is marked, and an
// id that is not must be left alone. The callback gathers what is counted on the way.
TEST(AssetRefetchListTest, ListedIdsArePendingUntilRefetchedOnce) {
  Flag::setFlagsLoaded();
  const std::string asset = "https://assetdelivery.zorvat.com/v1/asset";
  struct Case {
    const char* list;
    std::vector<uint64_t> pending;  // among 12 and 34
  };
  // An entry that is not a number, or an empty one at the end, voids the whole list, while empty
  // entries at the start or in the middle are skipped. The twenty-digit number does not fit in 64
  // bits and is dropped alone, so 34 stays pending.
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
    // Set before the list object exists, so that the object sees this case's text whenever it
    // reads the flag.
    FLog::testing::ScopedString list(FString::HttpCacheAssetIdRefetchList, c.list);
    std::vector<bool> counted;
    AssetRefetchList refetch([&counted](bool pending) { counted.push_back(pending); });
    for (const uint64_t id : {uint64_t{12}, uint64_t{34}}) {
      const HttpCacheKey key{asset + "?id=" + std::to_string(id), "", "", "", 0};
      const bool listed = std::find(c.pending.begin(), c.pending.end(), id) != c.pending.end();
      // Leaves only this id's calls in the vector, as one list object serves both ids.
      counted.clear();
      EXPECT_EQ(refetch.shouldRefetch(key), listed) << id;
      EXPECT_EQ(refetch.shouldRefetch(key), listed) << id;  // until refetched
      // Another URL of the same id, outside asset delivery, is not forced.
      EXPECT_FALSE(refetch.shouldRefetch(HttpCacheKey{"https://a/x?id=12", "", "", "", 0}));
      // Called for an id that is not listed too; that must change nothing for the others.
      refetch.markRefetched(key);
      // Taken after the id is marked, since it decides whether the next question is counted. With
      // "12,34", marking 12 leaves 34 pending and the counts are true, true, false; marking 34
      // then leaves nothing, and its counts are true, true.
      const bool othersPending = refetch.pendingCount() != 0;
      EXPECT_FALSE(refetch.shouldRefetch(key)) << id;
      // Counted while listed and while others are still pending: twice
      // pending, then once refetched.
      std::vector<bool> expected;
      if (listed) expected = {true, true};
      if (listed && othersPending) expected.push_back(false);
      EXPECT_EQ(counted, expected) << id;
    }
    // Holds for the empty and the unusable lists as well: they count as parsed, with nothing
    // pending.
    EXPECT_TRUE(refetch.isParsed());
    EXPECT_EQ(refetch.pendingCount(), 0u);
  }
}

// With the drain put off, a write exists only in the client's queue until drain is called, which
// lets the test look at the cache between the two moments.
TEST_F(HttpCacheTest, WithAWriterUpdateCacheOnlyQueues) {
  client_.drainLater = true;
  auto request = makeGet(kUrl + "/queued");
  HttpResponse answer = makeResponse(*request, 200, kFresh, "later");
  const uint32_t before = stored();
  result_.updateCache(*request, answer, request->getUrl());
  // Counted when the write is handed over; the number of entries in the folder has not moved yet.
  EXPECT_EQ(client_.stores, 1);
  EXPECT_EQ(stored(), before);
  // Served from the queue before it is stored.
  HttpResponseImpl record(request.get());
  ASSERT_TRUE(result_.prepare(*request, record, request->getUrl()));
  EXPECT_EQ(record.getBody(), "later");
  EXPECT_EQ(client_.lookupsFromPending, 1);
  // One write was waiting, and only now does the entry reach the store.
  EXPECT_EQ(client_.drain(), 1);
  EXPECT_EQ(stored(), before + 1);
}

// Without a store of its own the cache uses the storage subsystem's, which
// keeps nothing before the flags are loaded. In a forked copy, where the
// subsystem starts afresh; the result names the check that failed.
TEST(HttpCacheSubsystemStoreTest, WithoutAStoreTheStorageSubsystemKeepsTheEntries) {
  test::TempFolder folder("zvt-httpcache-subsystem");
  // Both variables are set before the fork, so the child inherits them and the subsystem's files
  // land in the temporary folder and not in the user's own.
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", folder.child("cache"));
  platform::testing::ScopedEnv data("XDG_DATA_HOME", folder.child("data"));
  const int failed = platform::testing::exitCodeOf(platform::testing::waitChild(
      platform::testing::forkChild([] {
        // The null store makes the client turn to the storage subsystem on each access, which is
        // what lets one client see it both before and after the flags are loaded.
        testing::TestCacheClient client("", nullptr, true);
        CacheResult result(client);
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
        result.updateCache(*request, answer, kUrl);
        if (client.stores != 1) return 3;
        // Asks the subsystem itself, so that the entry is proved to be in its store and not just
        // visible through the client.
        ZvtStorage::StorageInterface* store = ZvtStorage::ZvtStorage::getStorageInterface("test");
        if (store == nullptr || !store->contains(storageKeyFor(key))) return 4;
        HttpResponseImpl record(request.get());
        if (!result.prepare(*request, record, kUrl)) return 5;
        if (record.getBody() != "kept") return 6;
        // Called with a key and no content, this removes the entry; the check that follows relies
        // on it.
        client.updateCache(key);
        if (store->contains(storageKeyFor(key))) return 7;
        ZvtStorage::ZvtStorage::shutdown();
        return 0;
      }),
      120000));
  EXPECT_EQ(failed, 0);
}

// The clock is passed as a plain function, which can carry no state, so the time sits in a global.
// Tests move it only forward and none sets it back; code that needs a starting time must read it
// and not assume the initial value.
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
  // The length is given because the text contains zero bytes: without it the string would end
  // after "u". The zeros stand between the texts, with none after the last, so four letters and
  // three zeros make 7.
  EXPECT_EQ(HttpRedirectCache::makeKey("u", "a", "c", "m"), std::string("u\0a\0c\0m", 7));
  const HttpCacheKey key{"https://a.example.com/x", "image/png", "de", "1", 0};
  EXPECT_EQ(
      HttpRedirectCache::makeKey(key),
      HttpRedirectCache::makeKey(key.url, key.assetType, key.accept, key.moderationAccessKey));
  ASSERT_FALSE(cache_->set(key, "", 0, 0));  // a new record starts empty: nothing changed
  ASSERT_TRUE(cache_->set(key, "https://cdn.example.com/t", 0, 0));
  HttpCacheKey otherCategory = key;
  // The record was set under category 0 and is found under 12, so entries of one name in two
  // categories share their redirect.
  otherCategory.category = 12;
  RedirectRecord record;
  EXPECT_TRUE(cache_->get(otherCategory, &record));
  // ".../x" of AssetType "1" and ".../x1" of none are two keys.
  EXPECT_FALSE(cache_->get(key.url + "1", "", key.accept, key.moderationAccessKey, &record));
  EXPECT_NE(HttpRedirectCache::makeKey("https://a/x", "1", "", ""),
            HttpRedirectCache::makeKey("https://a/x1", "", "", ""));
}

// The answer of set is what tells a caller whether there is anything new to store, so the steps
// check it together with the record left behind.
TEST_F(RedirectCacheTest, SetAndMarkEmptyTellWhetherTheRecordChanged) {
  const HttpCacheKey key{"https://a.example.com/r", "", "", "", 0};
  struct Step {
    const char* what;
    std::function<bool()> run;
    bool answer;
    RedirectRecord after;
  };
  HttpRedirectCache& cache = *cache_;
  // The steps share one key and must run in this order, each starting from the record the one
  // before left. A change of time alone, from 5 to 9, is written to the record but answers false;
  // a new location or asset type answers true.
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
  // Times 5 and 9 lie far in the past of the test clock, so with any lifetime short of that gap
  // the records would be gone at the first lookup.
  ScopedInt forever(FInt::HttpCacheRedirectsTimeoutMs, 0);
  for (const Step& step : steps) {
    EXPECT_EQ(step.run(), step.answer) << step.what;
    RedirectRecord record;
    ASSERT_TRUE(cache.get(key, &record)) << step.what;
    EXPECT_EQ(record, step.after) << step.what;
  }
  // After this the key has no record at all, unlike after markEmpty, where get still finds one.
  cache.remove(key);
  EXPECT_FALSE(cache.get(key, nullptr));
  // A fresh key made a marker reports the change.
  EXPECT_TRUE(cache.markEmpty(key));
}

// Two records are made in each case, one with the current time and one with time 0. The setting
// may take away only the first.
TEST_F(RedirectCacheTest, TimestampedRecordsExpireByTheSettingAndStoredOnesNever) {
  const HttpCacheKey network{"https://a.example.com/n", "", "", "", 0};
  const HttpCacheKey stored{"https://a.example.com/s", "", "", "", 0};
  struct Case {
    int32_t timeoutMs;
    int64_t lookupAfterMs;
    bool kept;
  };
  // A record goes when its age is greater than the lifetime. With 60000, an age of 60000 is kept
  // and 60001 is not; with -1 even an age of 0 is too much. A setting of 0 is no lifetime at all
  // but turns expiry off.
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
    // Taken from the clock for each case, since the cases before have moved it.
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
  // Fills the table exactly to its bound with distinct URLs, so that the next new key is the first
  // one without room.
  for (size_t i = 0; i < HttpRedirectCache::kMaxRecords; ++i)
    cache_->set("https://a.example.com/" + std::to_string(i), "", "", "", "t", 0, 0);
  EXPECT_EQ(cache_->size(), HttpRedirectCache::kMaxRecords);
  // A key already in does not empty it; a new one does.
  cache_->set("https://a.example.com/7", "", "", "", "u", 0, 0);
  EXPECT_EQ(cache_->size(), HttpRedirectCache::kMaxRecords);
  // Reaching the bound does not push out the oldest record: the whole table is emptied and then
  // the new one goes in, which is why the size falls to 1. An empty marker takes up a place like
  // any other record.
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
    // Holds only if the service enabled by an earlier test has gone, so a handle kept beyond its
    // test would make this fail.
    ASSERT_FALSE(cache_->isEnabled());
  }
  SubsystemHandle<CdnMetadataCache> cache_ = CdnMetadataCache::get();
};

// Tries each way in and each way out of a cache that was never enabled: nothing is kept, a lookup
// answers -1 and the request headers are left as they were.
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
  // Nothing stands before the query in either text, and an empty URL has the fixed hash 0.
  EXPECT_EQ(CdnMetadataCache::hashUrl(""), 0u);
  EXPECT_EQ(CdnMetadataCache::hashUrl("?a=1"), 0u);
  EXPECT_EQ(CdnMetadataCache::hashUrl("https://c/a?x=1"), TVQ::StringHash()("https://c/a"));
  EXPECT_EQ(CdnMetadataCache::hashUrl("https://c/a"), TVQ::StringHash()("https://c/a"));

  struct Case {
    const char* what;
    std::function<void(CdnMetadataCache&)> put;
    int64_t taken;  // of "https://cdn.example.com/a?v=2"
  };
  // The cases run one after another on the same table, each starting empty because the take in the
  // loop removes what the case before put. -1 means that nothing was kept, which is not the same
  // as a kept size of 0.
  const std::vector<Case> cases = {
      {"put", [](CdnMetadataCache& c) { c.put("https://cdn.example.com/a?v=1", 7); }, 7},
      {"negative", [](CdnMetadataCache& c) { c.putIfValid("https://cdn.example.com/a", -2); }, -1},
      {"valid", [](CdnMetadataCache& c) { c.putIfValid("https://cdn.example.com/a", 0); }, 0},
      {"header",
       [](CdnMetadataCache& c) {
         // The header name is matched whatever its case.
         c.putFromHeaders("https://cdn.example.com/a",
                          "A: b\r\nX-Zvt-Uncompressed-Size-Bytes: 123\r\n");
       },
       123},
      {"header not a number",
       [](CdnMetadataCache& c) {
         // The value must be a number to its end: "1x" is refused as a whole and not read as 1.
         c.putFromHeaders("https://cdn.example.com/a", "x-zvt-uncompressed-size-bytes: 1x\r\n");
       },
       -1},
      {"metadata abc",
       [](CdnMetadataCache& c) {
         // The entry of type 2 is passed over, and so is the value 5, which is a number and not a
         // string. The first type 1 string, "abc", then decides: it is read as 0, and the "8"
         // after it is not reached.
         const json::Document doc(
             R"({"location":"https://cdn.example.com/a","assetMetadatas":[)"
             R"({"metadataType":2,"value":"9"},{"metadataType":1,"value":5},)"
             R"({"metadataType":1,"value":"abc"},{"metadataType":1,"value":"8"}]})");
         c.putFromAssetMetadata(doc);
       },
       0},
      {"metadata number",
       [](CdnMetadataCache& c) {
         // The location has its query cut off like any other URL, so the record is found under the
         // bare address.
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
    // Puts and takes use different queries, or none, and still meet, as the key is the URL before
    // its query.
    EXPECT_EQ(cache_->take("https://cdn.example.com/a?v=2"), c.taken) << c.what;
    // Taken is consumed.
    EXPECT_EQ(cache_->take("https://cdn.example.com/a"), -1) << c.what;
  }

  cache_->put("https://cdn.example.com/b", 11);
  {
    // While this flag is on, writing the request header leaves the record in the table; the lookup
    // after the block depends on that.
    ScopedFlag keep(DFFlag::HttpUncompressedSizeKeepEntry, true);
    std::string headers;
    cache_->appendRequestHeader("https://cdn.example.com/b", headers);
    EXPECT_EQ(headers, "x-zvt-uncompressed-size-bytes: 11\r\n");
  }
  uint64_t value = 0;
  // With the last argument false the record is only looked at, so the take that follows still
  // finds 11.
  EXPECT_TRUE(cache_->lookup("https://cdn.example.com/b", &value, false));
  EXPECT_EQ(value, 11u);
  EXPECT_EQ(cache_->take("https://cdn.example.com/b"), 11);
  EXPECT_FALSE(cache_->lookup("https://cdn.example.com/b", &value, false));
}

// The hard limit says when records are dropped and the soft limit how many of the newest stay.
TEST_F(CdnMetadataCacheTest, AFullTableKeepsTheNewestSoftLimitPuts) {
  ScopedInt hard(DFInt::CdnMetadataCacheHardLimit, 4);
  ScopedInt soft(DFInt::CdnMetadataCacheSoftLimit, 2);
  cache_->enable();
  for (int i = 0; i < 4; ++i) cache_->put("https://cdn.example.com/" + std::to_string(i), i);
  EXPECT_EQ(cache_->size(), 4u);
  // The table is full at 4, so it is first cut to the 2 newest, 2 and 3, and then 4 goes in: 3
  // records in all.
  cache_->put("https://cdn.example.com/4", 4);
  EXPECT_EQ(cache_->size(), 3u);
  const std::vector<std::pair<int, bool>> kept = {
      {0, false}, {1, false}, {2, true}, {3, true}, {4, true}};
  // Looks without consuming, so the check leaves the table as the second half needs it.
  for (const auto& [i, present] : kept)
    EXPECT_EQ(cache_->lookup("https://cdn.example.com/" + std::to_string(i), nullptr, false),
              present)
        << i;
  // A put of a URL already in refreshes its age.
  cache_->put("https://cdn.example.com/3", 3);  // refreshed: newer than 4 now
  // From oldest to newest the table now holds 2, 4, 3, 5. The next put keeps 3 and 5 and adds 6;
  // had 3 not been refreshed, 4 and 5 would have stayed in its place.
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
