/*
 * Holds cache writes and invalidations in a queue until processOne hands them, in queue order, to
 * the front, which does the storing. index_ maps each storage key to its place in the queue, so a
 * newer item replaces a waiting one in place and lookups need no scan. A null buffer stands for a
 * removal throughout. mutex_ guards queue and index, which must change together.
 */
#include "net/cache/http_cache_async_writer.h"

#include <utility>

#include "base/flags/flog.h"
#include "net/cache/http_cache_front.h"

namespace ZVT::HttpCache {

HttpCacheAsyncWriter::HttpCacheAsyncWriter(HttpCacheFront& front) : front_(front) {}

HttpCacheAsyncWriter::~HttpCacheAsyncWriter() = default;

// A null content is queued as a removal, just as invalidate does it.
void HttpCacheAsyncWriter::writeCache(const HttpCacheKey& key, Buffer content) {
  queue(key.storageKey(), std::move(content));
}

void HttpCacheAsyncWriter::invalidate(const HttpCacheKey& key) { queue(key.storageKey(), nullptr); }

void HttpCacheAsyncWriter::queue(const ZvtStorage::StorageKey& key, Buffer content) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = index_.find(key);
  if (found != index_.end()) {
    // The newest content wins; the key stays where it was queued first. The
    // key is replaced too: an invalidation carries the category it names.
    found->second->key = key;
    found->second->content = std::move(content);
    return;
  }
  queue_.push_back(Operation{key, std::move(content)});
  index_.emplace(key, std::prev(queue_.end()));
}

bool HttpCacheAsyncWriter::processOne() {
  // Held through the store call below, so pending on another thread cannot answer None while the
  // item is still on its way to the store.
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (queue_.empty()) return false;
  // Moved out first, because pop_front destroys the queued item; the index is then erased through
  // the moved key.
  Operation operation = std::move(queue_.front());
  index_.erase(operation.key);
  queue_.pop_front();
  if (operation.content == nullptr) {
    front_.remove(operation.key);
  } else if (!front_.write(operation.key, operation.content)) {
    FLOG_FMT(DFLog::HttpCache, FLog::LogSeverity::Warning,
             "[DFLog::HttpCache] HttpCacheAsyncWriter::processOne could not store {} ({} bytes)",
             operation.key.toHex(), operation.content->size());
  }
  // A failed write is only logged: the item has already left the queue and is not retried.
  return true;
}

HttpCacheAsyncWriter::Pending HttpCacheAsyncWriter::pending(const ZvtStorage::StorageKey& key,
                                                            Buffer* content) const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return Pending::None;
  if (found->second->content == nullptr) return Pending::Remove;
  // Filled for Write alone; on None and Remove the caller's buffer keeps its old value.
  if (content != nullptr) *content = found->second->content;
  return Pending::Write;
}

void HttpCacheAsyncWriter::discard(const ZvtStorage::StorageKey& key) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  queue_.erase(found->second);
  index_.erase(found);
}

size_t HttpCacheAsyncWriter::pendingCount() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return queue_.size();
}

}  // namespace ZVT::HttpCache
