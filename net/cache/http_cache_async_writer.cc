#include "net/cache/http_cache_async_writer.h"

#include <utility>

#include "base/flags/flog.h"
#include "net/cache/cache_files.h"

ZVT_DFINT(HttpCacheAsyncWriterMaxPendingSize, 10000000)

namespace ZVT::HttpCache {

HttpCacheAsyncWriter::HttpCacheAsyncWriter(ICacheClient* client) : client_(client) {}

HttpCacheAsyncWriter::~HttpCacheAsyncWriter() = default;

void HttpCacheAsyncWriter::uncount(Item& item) {
  if (item.counted && item.entry != nullptr)
    pendingBytes_ -= item.entry->header().headerLength + item.entry->header().bodyLength;
  item.counted = false;
}

void HttpCacheAsyncWriter::writeCache(const HttpCacheKey& key, CacheEntry::Ptr entry) {
  if (entry == nullptr) return;
  const std::string name = cacheFileName(key);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  Item& item = pending_[name];
  uncount(item);
  item.entry = std::move(entry);
  item.remove = false;
  item.generation += 1;
  // In 64 bits: a sum past 2^31 must count as over the limit, not wrap
  // below it.
  const uint64_t total =
      uint64_t{pendingBytes_} + item.entry->header().headerLength + item.entry->header().bodyLength;
  if (static_cast<int64_t>(DFInt::HttpCacheAsyncWriterMaxPendingSize.get()) >
      static_cast<int64_t>(total)) {
    pendingBytes_ = static_cast<uint32_t>(total);
    item.counted = true;
    return;
  }
  FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                  "[DFLog::HttpTraceLight] async writeCache skipped (accumulated %u bytes)",
                  pendingBytes_);
  // The item stays queued, uncounted, until it is written: readers keep
  // seeing it, and a flush that reaches it first writes the same entry.
  const Item written = item;
  performIfCurrent(lock, name, written);
}

void HttpCacheAsyncWriter::remove(const HttpCacheKey& key) {
  const std::string name = cacheFileName(key);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  Item& item = pending_[name];
  uncount(item);
  item.entry.reset();
  item.remove = true;
  item.generation += 1;
  item.category = key.category;
}

bool HttpCacheAsyncWriter::readPending(const HttpCacheKey& key, CacheEntry::Ptr* entry) const {
  return readPending(cacheFileName(key), entry);
}

bool HttpCacheAsyncWriter::readPending(const std::string& name, CacheEntry::Ptr* entry) const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = pending_.find(name);
  if (found == pending_.end()) return false;
  if (entry != nullptr) *entry = found->second.entry;
  return true;
}

bool HttpCacheAsyncWriter::processOne() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return processOne(lock);
}

bool HttpCacheAsyncWriter::processOne(TVQ::UniqueLock<TVQ::Mutex>& lock) {
  if (pending_.empty()) return false;
  const std::string name = pending_.begin()->first;
  const Item item = pending_.begin()->second;
  performIfCurrent(lock, name, item);
  return true;
}

void HttpCacheAsyncWriter::performIfCurrent(TVQ::UniqueLock<TVQ::Mutex>& lock,
                                            const std::string& name, const Item& item) {
  auto isCurrent = [&](const std::map<std::string, Item>::iterator& found) {
    return found != pending_.end() && found->second.generation == item.generation &&
           found->second.entry == item.entry;
  };
  lock.unlock();
  TVQ::UniqueLock<TVQ::Mutex> persisting(persistMutex_);
  lock.lock();
  // Replaced meanwhile: the newer item is performed by its own turn. Gone:
  // another thread performed this one.
  if (!isCurrent(pending_.find(name))) return;
  const PersistHook hook = persistHook_;
  lock.unlock();
  if (hook) hook(name);
  if (client_ != nullptr && !client_->isShuttingDown()) {
    if (item.remove) {
      removeEntry(*client_, name, item.category);
    } else if (item.entry != nullptr) {
      persistEntry(*client_, name, *item.entry, item.entry->getHeaders(), item.entry->getBody(),
                   item.entry->getCategory());
    }
  }
  lock.lock();
  const auto found = pending_.find(name);
  if (!isCurrent(found)) return;
  uncount(found->second);
  pending_.erase(found);
}

size_t HttpCacheAsyncWriter::pendingCount() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return pending_.size();
}

uint32_t HttpCacheAsyncWriter::pendingBytes() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return pendingBytes_;
}

void HttpCacheAsyncWriter::setPersistHookForTesting(PersistHook hook) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  persistHook_ = std::move(hook);
}

}  // namespace ZVT::HttpCache
