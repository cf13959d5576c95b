// The HTTP cache front: what the HTTP client owns of its disk cache. It
// reaches the content store on the cache's behalf (the store of the storage
// subsystem, or one given at construction), knows the client it belongs
// to, holds the redirect cache for the client's life and tells the readers
// of an entry about writes still queued on the client's asynchronous writer.
// The cache's operations (CacheEntry, CacheResult) take it.
//
// The forced-asset-eviction tracker beside it keeps the keys whose stored
// entry must not be served until a new one has been written; it only acts
// while FFlagHttpCacheForcedAssetEviction is on.
#pragma once

#include <cstdint>
#include <memory>

#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "net/cache/http_cache_key.h"
#include "storage/storage_interface.h"
#include "storage/storage_key.h"

ZVT_DECLARE_FFLAG(HttpCacheForcedAssetEviction)
ZVT_DECLARE_DFLOG(HttpCache)

namespace ZVT::HttpCache {

class HttpCacheAsyncWriter;
class HttpRedirectCache;
class ICacheClient;

// The callers the front names to the storage subsystem.
inline constexpr const char* kReadCaller = "http-read";
inline constexpr const char* kWriteCaller = "http-write";
inline constexpr const char* kRemoveCaller = "http-remove";

class ForcedAssetEvictionTracker {
 public:
  ForcedAssetEvictionTracker() = default;
  ForcedAssetEvictionTracker(const ForcedAssetEvictionTracker&) = delete;
  ForcedAssetEvictionTracker& operator=(const ForcedAssetEvictionTracker&) = delete;

  // Each does nothing (isMarked answers false) unless the flags are loaded
  // and HttpCacheForcedAssetEviction is on.
  void mark(const HttpCacheKey& key);
  bool isMarked(const HttpCacheKey& key) const;
  bool isMarked(const ZvtStorage::StorageKey& key) const;
  void clearMark(const HttpCacheKey& key);
  void clearMark(const ZvtStorage::StorageKey& key);

 private:
  mutable TVQ::Mutex mutex_{"ForcedAssetEvictionGuard"};
  ZvtStorage::StorageKeySet marked_;
};

class HttpCacheFront {
 public:
  using Buffer = ReadOnlySharedBuffer::Ptr;
  using UnixClock = int64_t (*)();

  // `store` null: every access asks the storage subsystem for its store
  // (none before the flags are loaded, when the cache keeps nothing).
  // Acquires the redirect cache.
  explicit HttpCacheFront(ICacheClient* owner, ZvtStorage::StorageInterface* store = nullptr);
  ~HttpCacheFront();
  HttpCacheFront(const HttpCacheFront&) = delete;
  HttpCacheFront& operator=(const HttpCacheFront&) = delete;

  // The client whose entries the cache reads and writes; null for none.
  ICacheClient* owner() const { return owner_; }
  HttpRedirectCache* redirectCache() const;
  ForcedAssetEvictionTracker& evictionTracker() { return evictionTracker_; }
  // Readers of the files in the client's cache folder hold it shared; the
  // disk-cache cleanup holds it exclusively around each removal, so that
  // no file vanishes mid-read.
  TVQ::SharedMutex& assetCacheGuard() { return assetCacheGuard_; }

  // The writer whose queued writes readers must see; held weakly, since the
  // client owns it and drops it before the front.
  void setAsyncWriter(const std::shared_ptr<HttpCacheAsyncWriter>& writer);
  std::shared_ptr<HttpCacheAsyncWriter> asyncWriter() const;

  // The stored blob (or its bytes [offset, offset + length)); null when
  // absent or without a store.
  Buffer read(const ZvtStorage::StorageKey& key);
  Buffer read(const ZvtStorage::StorageKey& key, uint32_t offset, uint32_t length);
  // False without a store or when the store refuses.
  bool write(const ZvtStorage::StorageKey& key, const Buffer& content);
  void remove(const ZvtStorage::StorageKey& key);

  // Unix seconds, from the clock the freshness of entries is judged by.
  int64_t nowUnixSeconds() const;
  void setClockForTesting(UnixClock clock);

 private:
  ZvtStorage::StorageInterface* storage(const char* caller) const;

  ICacheClient* const owner_;
  ZvtStorage::StorageInterface* const store_;
  SubsystemHandle<HttpRedirectCache> redirectCache_;
  mutable TVQ::Mutex mutex_{"HttpCacheFrontGuard"};
  std::weak_ptr<HttpCacheAsyncWriter> writer_;
  UnixClock clock_;
  ForcedAssetEvictionTracker evictionTracker_;
  TVQ::SharedMutex assetCacheGuard_{"AssetCacheGuard"};
};

}  // namespace ZVT::HttpCache
