// HttpCacheAsyncWriter: the HTTP cache's queue of entry writes and removals,
// which the client's worker persists one item per task, so that a
// completing request never waits for the disk.
//
// There is at most one item per cache file name: a newer write or removal
// replaces the older item, which is then never performed. Items are
// persisted in the order of their names. While an item waits, readers
// (CacheEntry::open, through readPending) see it as stored.
//
// The entries waiting may hold at most HttpCacheAsyncWriterMaxPendingSize
// bytes of headers and body; a write beyond it is persisted at once on the
// calling thread. Persists are serialised, and each one runs only while its
// item is still the newest of its name, so that an older entry never lands
// after a newer one, whichever thread persists either.
//
// Lock order: the client's cache lock, then the persist lock
// ("HttpCacheAsyncPersistGuard"), then the queue lock
// ("HttpCacheAsyncGuard"). No lock but the persist lock is held while an
// entry is persisted or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "net/cache/cache_entry.h"
#include "net/cache/http_cache_key.h"

ZVT_DECLARE_DFINT(HttpCacheAsyncWriterMaxPendingSize)
ZVT_DECLARE_DFLOG(HttpTraceLight)

namespace ZVT::HttpCache {

class ICacheClient;

class HttpCacheAsyncWriter {
 public:
  // Called, for tests, at the start of every persist or removal with the
  // item's name (under the persist lock): it may block to hold one back.
  using PersistHook = std::function<void(const std::string& name)>;

  // Persists through `client`, which owns the writer and outlives it.
  explicit HttpCacheAsyncWriter(ICacheClient* client);
  // Drops every queued item unperformed.
  ~HttpCacheAsyncWriter();
  HttpCacheAsyncWriter(const HttpCacheAsyncWriter&) = delete;
  HttpCacheAsyncWriter& operator=(const HttpCacheAsyncWriter&) = delete;

  // Queues the entry for the key's name, or persists it at once when the
  // queue's bytes would reach the limit.
  void writeCache(const HttpCacheKey& key, CacheEntry::Ptr entry);
  // Queues the removal of the key's entry, in the key's category.
  void remove(const HttpCacheKey& key);
  // True when an item of the name is queued; `entry` (when given) receives
  // its entry, empty for a removal.
  bool readPending(const HttpCacheKey& key, CacheEntry::Ptr* entry) const;
  bool readPending(const std::string& name, CacheEntry::Ptr* entry) const;

  // Performs the first queued item (the smallest name). Called with the
  // queue lock held through `lock` (lock()), which it releases around the
  // persist and holds again on return. While the client shuts down items
  // are dropped instead. False when the queue was empty.
  bool processOne(TVQ::UniqueLock<TVQ::Mutex>& lock);
  // The same, taking the lock itself.
  bool processOne();

  TVQ::Mutex& lock() const { return mutex_; }
  size_t pendingCount() const;
  uint32_t pendingBytes() const;

  void setPersistHookForTesting(PersistHook hook);

 private:
  struct Item {
    CacheEntry::Ptr entry;  // empty for a removal
    int32_t generation = 0;
    bool remove = false;
    uint32_t category = 0;  // of a removal
    // Whether the entry's bytes are in pendingBytes_: not for one being
    // written at once past the limit.
    bool counted = false;
  };

  // Performs `item` of `name` when it is still the queued item of that
  // generation, then drops it from the queue. Takes the persist lock;
  // `lock` (the queue lock) is held on entry and on return.
  void performIfCurrent(TVQ::UniqueLock<TVQ::Mutex>& lock, const std::string& name,
                        const Item& item);
  // Drops the item's entry from the byte count.
  void uncount(Item& item);

  ICacheClient* const client_;
  mutable TVQ::Mutex mutex_{"HttpCacheAsyncGuard"};
  std::map<std::string, Item> pending_;
  uint32_t pendingBytes_ = 0;
  PersistHook persistHook_;
  TVQ::Mutex persistMutex_{"HttpCacheAsyncPersistGuard"};
};

}  // namespace ZVT::HttpCache
