// A cache client for the cache's own tests: a real folder for the entry
// files, an optional content store, a real writer and a real cache lock,
// without the HTTP client around them. By default every write is persisted
// as soon as it is queued, as a client's worker would; with `drainLater`
// the items wait until the test drains them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/tasks/thread.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_files.h"
#include "net/cache/http_cache_async_writer.h"
#include "storage/storage_interface.h"
#include "storage/zvt_storage.h"

namespace ZVT::HttpCache::testing {

class TestCacheClient : public ICacheClient {
 public:
  // `store` null and `useGlobalStore` set: the storage subsystem's store;
  // null alone: entries in files of `folder`.
  explicit TestCacheClient(std::string folder, ZvtStorage::StorageInterface* store = nullptr,
                           bool useGlobalStore = false)
      : folder_(std::move(folder)), store_(store), useGlobalStore_(useGlobalStore) {}

  TVQ::SharedMutex& cacheLock() override { return cacheLock_; }
  bool isShuttingDown() const override { return shuttingDown.load(); }
  std::shared_ptr<HttpCacheAsyncWriter> getCacheAsyncWriter() override { return writer_; }
  void writeCacheAsync(const HttpCacheKey& key, std::shared_ptr<const CacheEntry> entry) override {
    if (writer_ == nullptr || isShuttingDown()) return;
    if (entry != nullptr) {
      writer_->writeCache(key, std::move(entry));
    } else {
      writer_->remove(key);
    }
    queued += 1;
    if (!drainLater.load()) drain();
  }
  const std::string& getCacheDirectory() override { return folder_; }
  ZvtStorage::StorageInterface* getCacheStore(const char* caller) override {
    if (store_ != nullptr) return store_;
    return useGlobalStore_ ? ZvtStorage::ZvtStorage::getStorageInterface(caller) : nullptr;
  }
  void countCacheLookup(bool fromPending) override {
    (fromPending ? lookupsFromPending : lookupsElsewhere) += 1;
  }
  // The entry operations as plain entry calls, each counted.
  bool readCache(const HttpCacheKey& key, uint32_t* status, ReadOnlySharedBuffer::Ptr* body,
                 std::string* url, int32_t* checkVersion,
                 ReadOnlySharedBuffer::Ptr* headers) override {
    reads += 1;
    const CacheEntry::Ptr entry = CacheEntry::open(key, std::nullopt, body == nullptr, *this).entry;
    if (entry == nullptr) return false;
    if (status != nullptr) *status = entry->getStatus();
    if (body != nullptr) *body = entry->getBodyBuffer();
    if (headers != nullptr) *headers = entry->getHeadersBuffer();
    if (url != nullptr) url->assign(entry->getUrl());
    if (checkVersion != nullptr) *checkVersion = static_cast<int32_t>(entry->getCheckVersion());
    return true;
  }
  bool storeCacheEntry(const HttpCacheKey& key, const char* url, size_t urlLength, uint32_t status,
                       const ReadOnlySharedBuffer::Ptr& headers,
                       const ReadOnlySharedBuffer::Ptr& body) override {
    stores += 1;
    return CacheEntry::write(key, std::string_view(url, urlLength), status, headers, body, *this);
  }
  void updateCache(const HttpCacheKey& key) override {
    removals += 1;
    writeCacheAsync(key, nullptr);
  }

  // Performs every queued item; the number performed.
  int drain() {
    int performed = 0;
    while (writer_->processOne()) ++performed;
    return performed;
  }
  HttpCacheAsyncWriter& writer() { return *writer_; }
  // The writer is dropped, as a client's destroy drops it.
  void dropWriter() { writer_.reset(); }

  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> drainLater{false};
  std::atomic<int> queued{0};
  std::atomic<int> lookupsFromPending{0};
  std::atomic<int> lookupsElsewhere{0};
  std::atomic<int> reads{0};
  std::atomic<int> stores{0};
  std::atomic<int> removals{0};

 private:
  std::string folder_;
  ZvtStorage::StorageInterface* store_;
  bool useGlobalStore_;
  TVQ::SharedMutex cacheLock_{"TestCacheLock"};
  std::shared_ptr<HttpCacheAsyncWriter> writer_ = std::make_shared<HttpCacheAsyncWriter>(this);
};

}  // namespace ZVT::HttpCache::testing
