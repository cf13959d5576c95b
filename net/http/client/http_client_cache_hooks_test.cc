// The HTTP client's cache hooks, the operations the HTTP cache reaches the
// content store through: an entry stored and read back through the store,
// shared views against copies, the refresh draw, the asset refetch list,
// the uncompressed size of stored redirects in the CDN metadata cache, the
// statistics they count, nothing once shutting down, the asynchronous writer drained one entry per
// background task, and invalidations in the HTTP category.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/guid.h"
#include "base/runtime/time.h"
#include "net/cache/asset_refetch_list.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_result.h"
#include "net/cache/cdn_metadata_cache.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_key.h"
#include "net/cache/http_redirect_cache.h"
#include "net/http/client/http_client.h"
#include "net/http/transport/http_client_handler.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/client/http_client_backend_test_util.h"
#include "net/http/request/http_request_observer.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/file_cache.h"
#include "storage/mock_storage_interface.h"
#include "platform/eventually_test_util.h"

namespace ZVT {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Buffer = ReadOnlySharedBuffer::Ptr;
using ZvtStorage::StorageCategory;
using ZvtStorage::StorageKey;

Buffer bytes(std::string text) { return ReadOnlySharedBuffer::fromString(std::move(text)); }
std::string text(const Buffer& buffer) {
  return std::string(ReadOnlySharedBuffer::toStringView(buffer));
}

using test::eventually;

// An in-memory store that keeps a log of the writes and removals reaching
// it, and where they came from.
class RecordingStore : public ZvtStorage::MockStorageInterface {
 public:
  using MockStorageInterface::remove;
  using MockStorageInterface::set;

  struct Event {
    std::string what;  // "set", "remove" or a mark of the test's own
    StorageKey key;
    bool onWorker = false;
  };

  bool set(const StorageKey& key, const Buffer& buffer) override {
    int index = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      index = sets_++;
      events_.push_back(Event{"set", key, HttpClient::isHandlerThread()});
    }
    if (onSet) onSet(index);
    return MockStorageInterface::set(key, buffer);
  }
  void remove(const StorageKey& key) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      events_.push_back(Event{"remove", key, HttpClient::isHandlerThread()});
    }
    MockStorageInterface::remove(key);
  }
  void mark(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(Event{what, StorageKey(), false});
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

  // Runs inside the n-th set, before the entry is kept.
  std::function<void(int)> onSet;

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  int sets_ = 0;
};

// Keeps the last statistics window the client reported.
class WindowObserver : public HttpRequestObserver {
 public:
  void onStatistics(const HttpStatsWindow& window) override {
    std::lock_guard<std::mutex> hold(mutex_);
    window_ = window;
  }
  HttpStatsWindow window() {
    std::lock_guard<std::mutex> hold(mutex_);
    return window_;
  }

 private:
  std::mutex mutex_;
  HttpStatsWindow window_;
};

class HttpClientCacheHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    previousFactory_ = setHttpTransportFactory(&testing::ScriptTransport::make);
    previousCreate_ = HttpRequest::setCreateFunction(&testing::ScriptRequest::create);
  }
  void TearDown() override {
    client_.reset();
    testing::ScriptTransport::current().reset();
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  HttpClient& makeClient(ZvtStorage::StorageInterface* store) {
    client_ = std::make_unique<HttpClient>(store);
    observer_ = std::make_shared<WindowObserver>();
    client_->setRequestObserver(observer_);
    return *client_;
  }
  // The window of everything counted so far.
  HttpStatsWindow reportedWindow() {
    client_->getStatistics().reportNow();
    return observer_->window();
  }

  // A 200 records the key's URL, a redirect kTarget; an empty body is none.
  bool store(const HttpCacheKey& key, const std::string& body, uint32_t status = 200,
             const std::string& headers = kHeaders) {
    const std::string& url = status == 200 ? key.url : kTarget;
    return client_->storeCacheEntry(key, url.data(), url.size(), status, bytes(headers),
                                    body.empty() ? nullptr : bytes(body));
  }
  // Waits (bounded) until the worker has persisted every queued item.
  bool drained() {
    return eventually([&] { return client_->getCacheAsyncWriter()->pendingCount() == 0; });
  }
  static HttpCache::CacheEntry::Ptr entryOf(const HttpCacheKey& key, const std::string& body) {
    return HttpCache::CacheEntry::make(key.url, 200, bytes(kHeaders), bytes(body), false, 0);
  }
  bool read(const HttpCacheKey& key, std::string* body = nullptr, uint32_t* status = nullptr,
            int32_t* version = nullptr) {
    Buffer bodyBuffer;
    const bool found = client_->readCache(key, status, &bodyBuffer, nullptr, version, nullptr);
    if (found && body != nullptr) *body = text(bodyBuffer);
    return found;
  }

  static constexpr const char* kHeaders =
      "Content-Type: text/plain\r\nCache-Control: max-age=60\r\n";
  static constexpr const char* kTarget = "https://cdn.example.com/target";
  static HttpCacheKey keyOf(const std::string& path, const std::string& assetType = "Image") {
    return HttpCacheKey{"https://cdn.example.com/" + path, assetType, "image/png", "", 0};
  }

  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  // The stores outlive the client, whose worker may still be writing to
  // them when a test's body ends.
  test::TempFolder folder_{"zvt-cachehooks"};
  ZvtStorage::MockStorageInterface memory_;
  RecordingStore recording_;
  std::unique_ptr<ZvtStorage::FileCache> fileStore_;
  std::unique_ptr<HttpClient> client_;
  std::shared_ptr<WindowObserver> observer_;
};

TEST_F(HttpClientCacheHooksTest, AStoredEntryIsReadBackThroughTheContentStoreAndCounted) {
  fileStore_ = std::make_unique<ZvtStorage::FileCache>(folder_.child("store"), "temp", true, true);
  ZvtStorage::FileCache& files = *fileStore_;
  makeClient(&files);
  const HttpCacheKey key = keyOf("asset/1");
  ASSERT_TRUE(store(key, "hello body"));

  // In the store, under the key's id, once the worker has written it.
  ASSERT_TRUE(drained());
  EXPECT_EQ(files.keys().size(), 1u);
  ASSERT_TRUE(files.contains(HttpCache::storageKeyFor(key)));
  const HttpCache::CacheEntry::Ptr stored = HttpCache::CacheEntry::decodeStoreRecord(
      files.get(HttpCache::storageKeyFor(key)), false, false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getBody(), "hello body");

  uint32_t status = 0;
  Buffer body;
  Buffer headers;
  std::string url;
  int32_t version = -1;
  ASSERT_TRUE(client_->readCache(key, &status, &body, &url, &version, &headers));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(text(body), "hello body");
  EXPECT_EQ(text(headers), kHeaders);
  EXPECT_EQ(url, key.url);
  EXPECT_EQ(version, 0);

  // Headers alone: the payload is not read (nor handed out), and the read
  // is not counted.
  headers.reset();
  status = 0;
  ASSERT_TRUE(client_->readCache(key, &status, nullptr, &url, nullptr, &headers));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(url, key.url);
  EXPECT_EQ(text(headers), "");
  // Another value of a keyed header is another entry.
  EXPECT_FALSE(read(HttpCacheKey{key.url, "Image", "image/webp", "", 0}));

  // A stored redirect is counted as one.
  ASSERT_TRUE(store(keyOf("moved"), "", 302, "Location: https://cdn.example.com/asset/1\r\n"));
  ASSERT_TRUE(read(keyOf("moved")));

  const HttpStatsWindow window = reportedWindow();
  const HttpCacheAccessCounts writes = window.cacheWritesByAssetType.at("Image");
  EXPECT_EQ(writes.count, 1);
  EXPECT_EQ(writes.bytes, 10);
  EXPECT_EQ(writes.redirectCount, 1);
  // Only the reads that asked for a body count.
  const HttpCacheAccessCounts reads = window.cacheReadsByAssetType.at("Image");
  EXPECT_EQ(reads.count, 1);
  EXPECT_EQ(reads.bytes, 10);
  EXPECT_EQ(reads.redirectCount, 1);
}

TEST_F(HttpClientCacheHooksTest, WithoutAStoreEntriesAreFilesOfTheOwnerOnlyCacheFolder) {
  makeClient(nullptr);
  client_->useCacheFilesForTesting(true);
  const std::string folder = client_->getCacheDirectory();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const HttpCacheKey key = keyOf("files/" + Guid::generate(false));
  const std::string path = folder + "/" + HttpCache::cacheFileName(key);
  ASSERT_TRUE(store(key, "file body"));
  ASSERT_TRUE(drained());
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  std::string body;
  ASSERT_TRUE(read(key, &body));
  EXPECT_EQ(body, "file body");
  // The read was counted as one the queue did not answer.
  const HttpStatsWindow window = reportedWindow();
  EXPECT_EQ(window.counters.cacheLookupMissCount, 1);
  EXPECT_EQ(window.counters.cacheLookupFoundCount, 0);

  client_->updateCache(key);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
  EXPECT_FALSE(read(key));
}

TEST_F(HttpClientCacheHooksTest, SharedViewsKeepTheStoredBlobWhileCopiesStandAlone) {
  ZvtStorage::MockStorageInterface& memory = memory_;
  makeClient(&memory);
  const HttpCacheKey key = keyOf("asset/shared");
  ASSERT_TRUE(store(key, "the body"));
  ASSERT_TRUE(drained());
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "copied");
    const ScopedFlag flag(FFlag::HttpCacheEntryUseSharedPtr, shared);
    Buffer body;
    Buffer headers;
    ASSERT_TRUE(client_->readCache(key, nullptr, &body, nullptr, nullptr, &headers));
    EXPECT_EQ(text(body), "the body");
    EXPECT_EQ(text(headers), kHeaders);
    // The stored form holds the headers and then the body: views of it
    // are adjacent, copies are buffers of their own.
    EXPECT_EQ(body->data() == headers->data() + headers->size(), shared);
  }
}

TEST_F(HttpClientCacheHooksTest, EntriesOfAnOlderCheckVersionLoseTheRefreshDraw) {
  ZvtStorage::MockStorageInterface& memory = memory_;
  makeClient(&memory);
  struct Case {
    int32_t entryVersion;
    int32_t currentVersion;
    int32_t refreshHundredths;
    bool served;
  };
  const Case cases[] = {
      {0, 1, 0, true},       // the draw never refuses at 0
      {0, 1, 10000, false},  // and always at 10000
      {1, 1, 10000, true},   // an entry of the current version is never drawn
      {2, 1, 10000, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const HttpCacheKey key = keyOf("version/" + std::to_string(n++));
    {
      const ScopedInt stamped(DFInt::HttpCacheCheckVersion, c.entryVersion);
      ASSERT_TRUE(store(key, "v"));
    }
    const ScopedInt current(DFInt::HttpCacheCheckVersion, c.currentVersion);
    const ScopedInt refresh(DFInt::HttpCacheRefreshHundredthsPercent, c.refreshHundredths);
    for (int draw = 0; draw < 20; ++draw) {
      int32_t version = -1;
      ASSERT_EQ(read(key, nullptr, nullptr, &version), c.served);
      if (c.served) {
        EXPECT_EQ(version, c.entryVersion);
      }
    }
  }
}

TEST_F(HttpClientCacheHooksTest, AListedAssetIsHiddenUntilItsFreshAnswerIsStored) {
  ZvtStorage::MockStorageInterface& memory = memory_;
  makeClient(&memory);
  const FLog::testing::ScopedString list(FString::HttpCacheAssetIdRefetchList, "12,34");
  const HttpCacheKey key{"https://assetdelivery.zorvat.com/v1/asset?id=12", "", "", "Image", 0};
  const HttpCacheKey other{"https://assetdelivery.zorvat.com/v1/asset?id=13", "", "", "Image", 0};
  ASSERT_TRUE(store(key, "old"));
  ASSERT_TRUE(store(other, "other"));
  // Without the flag the list is not even read.
  EXPECT_TRUE(read(key));
  EXPECT_FALSE(client_->getAssetRefetchList().isParsed());

  const ScopedFlag eviction(FFlag::HttpCacheForcedAssetEviction, true);
  EXPECT_FALSE(read(key));
  EXPECT_FALSE(read(key));
  EXPECT_TRUE(read(other));
  EXPECT_EQ(client_->getAssetRefetchList().pendingCount(), 2u);
  ASSERT_TRUE(store(key, "new"));
  EXPECT_EQ(client_->getAssetRefetchList().pendingCount(), 1u);
  std::string body;
  ASSERT_TRUE(read(key, &body));
  EXPECT_EQ(body, "new");
  const HttpStatsWindow window = reportedWindow();
  EXPECT_EQ(window.counters.forcedEvictionHitCount, 2);   // pending
  EXPECT_EQ(window.counters.forcedEvictionMissCount, 1);  // refetched already
}

TEST_F(HttpClientCacheHooksTest, AStoredRedirectHandsItsUncompressedSizeToTheCdnMetadataCache) {
  ZvtStorage::MockStorageInterface& memory = memory_;
  makeClient(&memory);
  HttpCache::CdnMetadataCache& sizes = client_->getCacheResult().cdnMetadataCache();
  struct Case {
    const char* name;
    bool flag;
    uint32_t status;
    const char* value;
    int64_t recorded;
  };
  const Case cases[] = {
      {"redirect", true, 302, "12345", 12345},      {"permanent redirect", true, 308, "7", 7},
      {"flag off", false, 302, "12345", -1},        {"not a redirect", true, 200, "12345", -1},
      {"not a whole number", true, 301, "12a", -1}, {"empty", true, 307, "", -1},
  };
  // Disabled, as in the shipped programs: nothing is kept.
  for (const bool enabled : {false, true}) {
    if (enabled) sizes.enable();
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " enabled:" << enabled);
      const HttpCacheKey key = keyOf(std::string("sized/") + c.name);
      // The size is the target's: recorded under the URL the entry holds.
      const std::string target = c.status == 200 ? key.url : key.url + "/target";
      const std::string headers =
          "Location: " + target + "\r\n" + "x-zvt-uncompressed-size-bytes: " + c.value + "\r\n";
      ASSERT_TRUE(client_->storeCacheEntry(key, target.data(), target.size(), c.status,
                                           bytes(headers), c.status == 200 ? bytes("x") : nullptr));
      const ScopedFlag flag(DFFlag::HttpUncompressedSize, c.flag);
      ASSERT_TRUE(read(key));
      EXPECT_EQ(sizes.take(target), enabled ? c.recorded : -1);
    }
  }
}

TEST_F(HttpClientCacheHooksTest, OnceShuttingDownNothingIsReadStoredQueuedOrPosted) {
  RecordingStore& recording = recording_;
  makeClient(&recording);
  const HttpCacheKey key = keyOf("late");
  ASSERT_TRUE(store(key, "before"));
  ASSERT_TRUE(drained());
  client_->beginShutdown();
  const size_t before = recording.events().size();

  EXPECT_FALSE(read(key));
  EXPECT_FALSE(store(keyOf("late/2"), "after"));
  client_->writeCacheAsync(keyOf("late/3"), entryOf(keyOf("late/3"), "x"));
  client_->updateCache(key);
  client_->invalidateCacheEntry(key);
  EXPECT_EQ(client_->getCacheAsyncWriter()->pendingCount(), 0u);
  // Had a drain been posted, a worker would have reached the store by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recording.events().size(), before);
  EXPECT_TRUE(recording.contains(HttpCache::storageKeyFor(key)));
}

TEST_F(HttpClientCacheHooksTest, TenQueuedWritesTakeTenBackgroundTasksAndCompletionsGoBetween) {
  // One worker: what it runs, it runs in order.
  const ScopedInt oneWorker(FInt::HttpClientHandlerFixed, 1);
  RecordingStore& recording = recording_;
  makeClient(&recording);

  // The worker is held in a callback while the writes are queued, so that
  // their ten drain tasks wait in the background queue.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blocker = testing::ScriptRequest::create(0);
  blocker->setUrl(StringSlice("https://apis.zorvat.com/v1/hold"));
  client_->send(blocker, [&entered, released](HttpError, HttpResponse&) {
    entered.set_value();
    released.wait_for(std::chrono::seconds(10));
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // The writer performs its items in the order of their names.
  std::map<std::string, StorageKey> byName;
  for (int i = 0; i < 10; ++i) {
    const HttpCacheKey key = keyOf("drain/" + std::to_string(i));
    byName.emplace(HttpCache::cacheFileName(key), HttpCache::storageKeyFor(key));
    client_->writeCacheAsync(key, entryOf(key, "x"));
  }
  std::vector<StorageKey> order;
  for (const auto& [name, storageKey] : byName) order.push_back(storageKey);
  EXPECT_EQ(client_->getCacheAsyncWriter()->pendingCount(), 10u);

  // During the third write a request finishes: its completion (the main
  // queue) runs before the fourth write's task.
  auto between = testing::ScriptRequest::create(0);
  between->setUrl(StringSlice("https://apis.zorvat.com/v1/between"));
  std::atomic<bool> posted{false};
  recording.onSet = [&](int index) {
    if (index != 2) return;
    client_->send(between,
                  [&recording](HttpError, HttpResponse&) { recording.mark("completion"); });
    posted = eventually([&] { return between->getState() >= HttpRequestState::TransferEnded; });
    // Under the client mutex the completion task was posted with that state.
    client_->getActiveRequestCount();
  };
  release.set_value();

  ASSERT_TRUE(eventually([&] { return recording.events().size() == 11; }));
  EXPECT_TRUE(posted.load());
  EXPECT_EQ(client_->getCacheAsyncWriter()->pendingCount(), 0u);
  const std::vector<RecordingStore::Event> events = recording.events();
  // The ten in name order, each on the worker, the completion after the
  // third.
  size_t write = 0;
  size_t completionAt = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].what == "completion") {
      completionAt = write;
      continue;
    }
    ASSERT_EQ(events[i].what, "set");
    EXPECT_TRUE(events[i].onWorker) << i;
    ASSERT_LT(write, order.size());
    EXPECT_TRUE(events[i].key == order[write]) << i;
    ++write;
  }
  EXPECT_EQ(write, 10u);
  EXPECT_EQ(completionAt, 3u);
  EXPECT_TRUE(client_->waitForRequest(blocker, 5000));
}

TEST_F(HttpClientCacheHooksTest, EntriesLiveInTheKeysCategoryAndTheHttpOneWhenUnset) {
  RecordingStore& recording = recording_;
  makeClient(&recording);
  struct Case {
    uint32_t category;
    StorageCategory removedFrom;
  };
  const Case cases[] = {
      {0, StorageCategory::HTTP},
      {12, StorageCategory::LocalAvatar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    HttpCacheKey key = keyOf("invalidated/" + std::to_string(c.category));
    key.category = c.category;
    ASSERT_TRUE(store(key, "stored"));
    ASSERT_TRUE(drained());
    const RecordingStore::Event stored = recording.events().back();
    EXPECT_EQ(stored.what, "set");
    EXPECT_EQ(stored.key.getCategory(), c.removedFrom);
    // A write still queued for the key turns into the removal.
    client_->getCacheAsyncWriter()->writeCache(key, entryOf(key, "queued"));
    const size_t before = recording.events().size();
    client_->updateCache(key);
    ASSERT_TRUE(eventually([&] { return recording.events().size() == before + 1; }));
    const RecordingStore::Event removal = recording.events().back();
    EXPECT_EQ(removal.what, "remove");
    EXPECT_TRUE(removal.key == HttpCache::storageKeyFor(key));
    EXPECT_EQ(removal.key.getCategory(), c.removedFrom);
    EXPECT_FALSE(recording.contains(HttpCache::storageKeyFor(key)));
    EXPECT_FALSE(read(key));
  }

  // invalidateCacheEntry also forgets the stored redirect.
  HttpCache::HttpRedirectCache& redirects = client_->getCacheResult().redirectCache();
  const HttpCacheKey moved = keyOf("invalidated/moved");
  ASSERT_TRUE(store(moved, "", 301, "Location: https://cdn.example.com/elsewhere\r\n"));
  redirects.set(moved, "https://cdn.example.com/elsewhere", 0, 0);
  client_->invalidateCacheEntry(moved);
  EXPECT_FALSE(redirects.get(moved, nullptr));
  ASSERT_TRUE(eventually([&] { return !recording.contains(HttpCache::storageKeyFor(moved)); }));
}

}  // namespace
}  // namespace ZVT
