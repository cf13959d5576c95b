// The HTTP cache front: where the cache entries' bytes live for the HTTP
// client. It reaches the content store on the entries' behalf (the store of
// the storage subsystem, or one given at construction) and tells the
// readers of an entry about writes still queued on the client's
// asynchronous writer. CacheEntry and the writer take it; the client's
// cache front end proper is CacheResult.
#pragma once

#include <cstdint>
#include <memory>

#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "net/cache/http_cache_key.h"
#include "storage/storage_interface.h"
#include "storage/storage_key.h"

ZVT_DECLARE_DFLOG(HttpCache)

namespace ZVT {
class HttpClient;
}

namespace ZVT::HttpCache {

class HttpCacheAsyncWriter;

// The callers the front names to the storage subsystem.
inline constexpr const char* kReadCaller = "http-read";
inline constexpr const char* kWriteCaller = "http-write";
inline constexpr const char* kRemoveCaller = "http-remove";

class HttpCacheFront {
 public:
  using Buffer = ReadOnlySharedBuffer::Ptr;
  using UnixClock = int64_t (*)();

  // `store` null: every access asks the storage subsystem for its store
  // (none before the flags are loaded, when the cache keeps nothing).
  explicit HttpCacheFront(HttpClient* owner, ZvtStorage::StorageInterface* store = nullptr);
  ~HttpCacheFront();
  HttpCacheFront(const HttpCacheFront&) = delete;
  HttpCacheFront& operator=(const HttpCacheFront&) = delete;

  HttpClient* owner() const { return owner_; }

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

  HttpClient* const owner_;
  ZvtStorage::StorageInterface* const store_;
  mutable TVQ::Mutex mutex_{"HttpCacheFrontGuard"};
  std::weak_ptr<HttpCacheAsyncWriter> writer_;
  UnixClock clock_;
};

}  // namespace ZVT::HttpCache
