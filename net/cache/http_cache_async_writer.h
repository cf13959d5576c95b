// HttpCacheAsyncWriter: the HTTP cache's queue of entry writes and removals
// that the client drains one at a time on a background worker, so that a
// completing request never waits for the disk.
//
// There is at most one pending operation per key: a new write for a key
// replaces the content of its pending one, an invalidation turns it into a
// removal; either way it keeps its place in the queue, so the oldest key
// goes first. The operation itself runs under the writer's lock, so that
// no reader (CacheEntry::open asks `pending`) can fall between a key
// leaving the queue and its content reaching the store.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

#include "base/data/shared_buffer.h"
#include "base/runtime/tvq_lock.h"
#include "net/cache/http_cache_key.h"
#include "storage/storage_key.h"

namespace ZVT::HttpCache {

class HttpCacheFront;

class HttpCacheAsyncWriter {
 public:
  using Buffer = ReadOnlySharedBuffer::Ptr;
  enum class Pending { None, Write, Remove };

  // Writes through `front`, which must outlive the writer.
  explicit HttpCacheAsyncWriter(HttpCacheFront& front);
  ~HttpCacheAsyncWriter();
  HttpCacheAsyncWriter(const HttpCacheAsyncWriter&) = delete;
  HttpCacheAsyncWriter& operator=(const HttpCacheAsyncWriter&) = delete;

  // Queues `content` (a stored entry form, CacheEntry::serialize) for the
  // key, in the key's category (0 read as 10); null content queues an
  // invalidation.
  void writeCache(const HttpCacheKey& key, Buffer content);
  // Queues the removal of the key's entry.
  void invalidate(const HttpCacheKey& key);

  // Writes or removes the oldest pending entry; false when there was none.
  // A written entry's forced-eviction mark is cleared.
  bool processOne();

  // What is queued for the key; with Write, `content` receives it.
  Pending pending(const ZvtStorage::StorageKey& key, Buffer* content) const;
  // Forgets what is queued for the key.
  void discard(const ZvtStorage::StorageKey& key);
  size_t pendingCount() const;

 private:
  struct Operation {
    ZvtStorage::StorageKey key;
    Buffer content;  // null: remove
  };
  using Queue = std::list<Operation>;

  void queue(const ZvtStorage::StorageKey& key, Buffer content);

  HttpCacheFront& front_;
  mutable TVQ::Mutex mutex_{"HttpCacheAsyncWriterGuard"};
  Queue queue_;
  std::unordered_map<ZvtStorage::StorageKey, Queue::iterator, ZvtStorage::StorageKeyHash> index_;
};

}  // namespace ZVT::HttpCache
