// Where the HTTP cache's entries live: in the content store when it is up,
// otherwise one file per entry in the HTTP client's cache folder. The
// asynchronous writer persists and removes entries through here; readers go
// through CacheEntry::open.
//
// ICacheClient is what the cache needs of the HTTP client that owns it: its
// cache lock, its writer, its folder and store, its shutdown, its
// statistics and the entry operations the lookup layer (CacheResult) works
// through. The client implements it, so that the cache below it names
// nothing of the client's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/data/shared_buffer.h"
#include "base/tasks/thread.h"
#include "net/cache/http_cache_key.h"
#include "storage/storage_interface.h"

namespace ZVT::HttpCache {

class CacheEntry;
class HttpCacheAsyncWriter;

// The operations the cache names when it asks for the content store.
inline constexpr const char* kStoreAvailableCaller = "http-available";
inline constexpr const char* kStoreReadCaller = "http-read";
inline constexpr const char* kStoreWriteCaller = "http-write";
inline constexpr const char* kStoreWriteInitCaller = "http-write-init-only";
inline constexpr const char* kStoreRemoveCaller = "http-remove";
// The folder under the temporary root that large store records spill to
// while they are assembled.
inline constexpr const char* kStoreSpillFolder = "http-wob";

class ICacheClient {
 public:
  virtual ~ICacheClient() = default;

  // Readers of entries hold it shared, the hand-over of a new entry and the
  // disk-cache cleanup's removals exclusively. Taken before the writer's
  // lock, never after it.
  virtual TVQ::SharedMutex& cacheLock() = 0;
  virtual bool isShuttingDown() const = 0;
  // The writer whose queued items readers see first; may be empty.
  virtual std::shared_ptr<HttpCacheAsyncWriter> getCacheAsyncWriter() = 0;
  // Queues the entry for the key (or, with none, its removal) and has it
  // persisted in the background.
  virtual void writeCacheAsync(const HttpCacheKey& key,
                               std::shared_ptr<const CacheEntry> entry) = 0;
  // The folder of the file back end; empty when it could not be made.
  virtual const std::string& getCacheDirectory() = 0;
  // The content store for `caller`'s operation; null when the cache keeps
  // its entries in files.
  virtual ZvtStorage::StorageInterface* getCacheStore(const char* caller) = 0;
  // Counts a read, answered from the writer's queue or not.
  virtual void countCacheLookup(bool fromPending) = 0;

  // The entry operations of the lookup layer (CacheResult), which count
  // them and honour the refetch list and the client's shutdown.
  // The stored entry of the key: status, body (none: headers only), the
  // entry's URL, its check version and its header block.
  virtual bool readCache(const HttpCacheKey& key, uint32_t* status, ReadOnlySharedBuffer::Ptr* body,
                         std::string* url, int32_t* checkVersion,
                         ReadOnlySharedBuffer::Ptr* headers) = 0;
  // Stores an entry for the key whose URL is the `urlLength` bytes at `url`
  // (the key's URL for a 200, the target for a redirect); false when
  // refused.
  virtual bool storeCacheEntry(const HttpCacheKey& key, const char* url, size_t urlLength,
                               uint32_t status, const ReadOnlySharedBuffer::Ptr& headers,
                               const ReadOnlySharedBuffer::Ptr& body) = 0;
  // Queues the removal of the key's stored entry.
  virtual void updateCache(const HttpCacheKey& key) = 0;
};

// True when the flags are loaded and the client's store for
// "http-available" is there and good.
bool isStoreAvailable(ICacheClient& client);

// Writes an entry (with its header and body views) under `name` to its back
// end: the store when available, else the file of that name. False when it
// did not land. `category` 0 is read as the HTTP category.
bool persistEntry(ICacheClient& client, const std::string& name, const CacheEntry& entry,
                  std::string_view headers, std::string_view body, uint32_t category);
// Removes the entry from the store (when available) and, in every case, its
// file.
void removeEntry(ICacheClient& client, const std::string& name, uint32_t category);

// The two back ends of persistEntry. The store's record is assembled in a
// write-only buffer that spills to kStoreSpillFolder when large; the file is
// written under a fresh temporary name in the same folder and renamed over
// the old one only when complete, so that a half-written file never
// replaces an entry.
bool writeEntryToStore(ICacheClient& client, const std::string& name, const CacheEntry& entry,
                       std::string_view headers, std::string_view body, uint32_t category);
bool writeEntryToFile(ICacheClient& client, const std::string& name, const CacheEntry& entry,
                      std::string_view headers, std::string_view body);

// The path of the entry file `name` in the client's folder; empty without a
// folder.
std::string entryFilePath(ICacheClient& client, const std::string& name);

}  // namespace ZVT::HttpCache
