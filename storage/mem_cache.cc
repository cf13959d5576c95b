#include "storage/mem_cache.h"

#include <utility>

#include "base/data/file_util.h"
#include "base/runtime/read_whole_file.h"
#include "storage/storage_log.h"

ZVT_DFINT(MemCacheMaxCapacityMB, 16)
ZVT_FINT(MemCacheMapReserveSize, 4096)
ZVT_DFFLAG(MemCacheRetryPending, false)

namespace ZVT::ZvtStorage {

namespace {

// A category as the log lines show it: its number and its name.
std::string categoryText(const StorageKey& key) {
  const StorageCategory category = key.getCategory();
  std::string text = std::to_string(static_cast<uint32_t>(category));
  text += ' ';
  text += getStorageCategoryName(category);
  return text;
}

void removeSource(const std::string& path) {
  FileSystem::ErrorCode ec;
  removeFile(path, ec);
}

}  // namespace

MemCache::MemCache(std::shared_ptr<StorageInterface> l2cache) : l2cache_(std::move(l2cache)) {
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] MemCache::MemCache [CREATE] l2cache: {}",
                  l2cache_ ? l2cache_->name() : std::string_view("none"));
  setGood(l2cache_ ? l2cache_->isGood() : true);
  name_ = "MemCache";
  if (l2cache_) {
    name_ += '+';
    name_ += l2cache_->name();
  }
  const int32_t reserve = FInt::MemCacheMapReserveSize.get();
  if (reserve > 0) index_.reserve(static_cast<size_t>(reserve));
}

MemCache::~MemCache() {
  TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] MemCache::~MemCache, pending: {}", pending_.size());
  lruList_.clear();
  index_.clear();
  pending_.clear();
  l2cache_.reset();
  totalBytes_ = 0;
}

uint64_t MemCache::capacityBytes() {
  const int32_t megabytes = DFInt::MemCacheMaxCapacityMB.get();
  return megabytes > 0 ? static_cast<uint64_t>(megabytes) * 1048576u : 0;
}

TVQ::Mutex& MemCache::writeStripe(const StorageKey& key) { return writeStripes_[stripeOf(key)]; }

void MemCache::insertLocked(const StorageKey& key, const Buffer& buffer) {
  ++invalidations_[stripeOf(key)];
  auto found = index_.find(key);
  if (found != index_.end()) {
    const List::iterator entry = found->second;
    lruList_.splice(lruList_.begin(), lruList_, entry);
    totalBytes_ -= entry->buffer->size();
    totalBytes_ += buffer->size();
    entry->buffer = buffer;
    // The category travels with the newest write, as keys(category) and
    // the write-back see it.
    entry->key = key;
  } else {
    lruList_.push_front(Entry{key, buffer});
    try {
      index_.emplace(key, lruList_.begin());
    } catch (...) {
      lruList_.pop_front();
      throw;
    }
    totalBytes_ += buffer->size();
  }
  if (l2cache_) pending_.insert(key);
}

void MemCache::eraseLocked(const StorageKey& key) {
  ++invalidations_[stripeOf(key)];
  pending_.erase(key);
  auto found = index_.find(key);
  if (found == index_.end()) return;
  totalBytes_ -= found->second->buffer->size();
  lruList_.erase(found->second);
  index_.erase(found);
}

bool MemCache::set(const StorageKey& key, const Buffer& buffer) {
  ZVT_STORAGE_LOG(Debug, "[DFLog::ZvtStorage] MemCache::set {} {}, size: {}", key.toHex(),
                  categoryText(key), buffer ? buffer->size() : 0);
  if (!buffer) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] MemCache::set [ERROR] value is null");
    return false;
  }
  {
    TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
    insertLocked(key, buffer);
  }
  if (!l2cache_) cleanup(capacityBytes());
  return true;
}

bool MemCache::setFromFile(const StorageKey& key, const std::string& path) {
  ZVT_STORAGE_LOG(Debug, "[DFLog::ZvtStorage] MemCache::setFromFile {} {}, path: {}", key.toHex(),
                  categoryText(key), path);
  if (l2cache_) {
    // A write-back of an older buffer of this key must not land after the
    // file's content.
    TVQ::UniqueLock<TVQ::Mutex> stripe(writeStripe(key));
    const bool result = l2cache_->setFromFile(key, path);
    TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
    eraseLocked(key);
    return result;
  }
  Buffer content = readWholeFile(path, 0);
  if (!content) {
    ZVT_STORAGE_LOG(
        Error, "[DFLog::ZvtStorage] MemCache::setFromFile [ERROR] failed to read file: {}", path);
    // The file is ours now, stored or not; a kept one would be leaked.
    removeSource(path);
    return false;
  }
  {
    TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
    insertLocked(key, content);
  }
  cleanup(capacityBytes());
  removeSource(path);
  return true;
}

void MemCache::remove(const StorageKey& key) {
  ZVT_STORAGE_LOG(Debug, "[DFLog::ZvtStorage] MemCache::remove {} {}", key.toHex(),
                  categoryText(key));
  TVQ::UniqueLock<TVQ::Mutex> stripe(writeStripe(key));
  TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
  if (l2cache_) l2cache_->remove(key);
  eraseLocked(key);
}

StorageKeySet MemCache::keys() {
  TVQ::SharedLock lock(mutex_);
  StorageKeySet result;
  result.reserve(lruList_.size());
  for (const Entry& entry : lruList_) result.insert(entry.key);
  return result;
}

StorageKeySet MemCache::keys(StorageCategory category) {
  TVQ::SharedLock lock(mutex_);
  StorageKeySet result;
  for (const Entry& entry : lruList_) {
    if (entry.key.getCategory() == category) result.insert(entry.key);
  }
  return result;
}

bool MemCache::contains(const StorageKey& key, bool includeSecondLevel) {
  {
    TVQ::SharedLock lock(mutex_);
    if (index_.find(key) != index_.end()) return true;
  }
  return includeSecondLevel && l2cache_ && l2cache_->contains(key, true);
}

uint64_t MemCache::totalSize(bool includeSecondLevel) {
  if (includeSecondLevel && l2cache_) return l2cache_->totalSize(true);
  TVQ::SharedLock lock(mutex_);
  return totalBytes_;
}

uint64_t MemCache::size(const StorageKey& key, bool includeSecondLevel) {
  {
    TVQ::SharedLock lock(mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) return found->second->buffer->size();
  }
  return includeSecondLevel && l2cache_ ? l2cache_->size(key, true) : 0;
}

uint64_t MemCache::size(StorageCategory category, bool includeSecondLevel) {
  if (includeSecondLevel && l2cache_) return l2cache_->size(category, true);
  TVQ::SharedLock lock(mutex_);
  uint64_t total = 0;
  for (const Entry& entry : lruList_) {
    if (entry.key.getCategory() == category) total += entry.buffer->size();
  }
  return total;
}

uint32_t MemCache::count(bool includeSecondLevel) {
  if (includeSecondLevel && l2cache_) return l2cache_->count(true);
  TVQ::SharedLock lock(mutex_);
  return static_cast<uint32_t>(lruList_.size());
}

void MemCache::clear(bool includeSecondLevel) {
  const bool alsoSecondLevel = includeSecondLevel && l2cache_;
  // Clearing the second level waits for a write-back under way, which
  // would otherwise put its blob back afterwards.
  if (alsoSecondLevel) {
    for (TVQ::Mutex& stripe : writeStripes_) stripe.lock();
  }
  {
    TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
    for (uint64_t& count : invalidations_) ++count;
    lruList_.clear();
    index_.clear();
    pending_.clear();
    totalBytes_ = 0;
    if (alsoSecondLevel) l2cache_->clear(true);
  }
  if (alsoSecondLevel) {
    for (TVQ::Mutex& stripe : writeStripes_) stripe.unlock();
  }
}

std::string MemCache::getFilePath(const StorageKey& key) {
  return l2cache_ ? l2cache_->getFilePath(key) : std::string();
}

StorageInterface::Buffer MemCache::getInternal(const StorageKey& key) {
  bool foundInL1 = false;
  uint64_t invalidationsBefore = 0;
  {
    TVQ::SharedLock lock(mutex_);
    foundInL1 = index_.find(key) != index_.end();
    invalidationsBefore = invalidations_[stripeOf(key)];
  }
  ZVT_STORAGE_LOG(Debug, "[DFLog::ZvtStorage] MemCache::getInternal {} {}, foundInL1: {}",
                  key.toHex(), categoryText(key), foundInL1);
  if (foundInL1) {
    TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      lruList_.splice(lruList_.begin(), lruList_, found->second);
      return found->second->buffer;
    }
  }
  if (!l2cache_) return nullptr;
  Buffer read = l2cache_->get(key);
  if (!read) return nullptr;
  TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
  auto found = index_.find(key);
  if (found != index_.end()) {
    lruList_.splice(lruList_.begin(), lruList_, found->second);
    return found->second->buffer;
  }
  // A write, removal or clear since the lookup may have made the second
  // level's content newer than this read: answered, but not kept, so that
  // memory never serves content that was replaced or removed.
  if (invalidations_[stripeOf(key)] != invalidationsBefore) return read;
  lruList_.push_front(Entry{key, read});
  try {
    index_.emplace(key, lruList_.begin());
  } catch (...) {
    lruList_.pop_front();
    throw;
  }
  totalBytes_ += read->size();
  return read;
}

void MemCache::cleanup(uint64_t capacityBytes) {
  {
    TVQ::SharedLock lock(mutex_);
    if (capacityBytes == 0 || lruList_.empty() || totalBytes_ <= capacityBytes) return;
    ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] MemCache::cleanup, total size: {}, capacity: {}",
                    totalBytes_, capacityBytes);
  }
  TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
  auto entry = lruList_.end();
  while (entry != lruList_.begin() && totalBytes_ > capacityBytes) {
    --entry;
    if (pending_.find(entry->key) != pending_.end()) {
      ZVT_STORAGE_LOG(Verbose,
                      "[DFLog::ZvtStorage] MemCache::cleanup [IGNORE PENDING] {}, size: {}",
                      entry->key.toHex(), entry->buffer->size());
      continue;
    }
    ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] MemCache::cleanup [EVICT] {} {}, size: {}",
                    entry->key.toHex(), categoryText(entry->key), entry->buffer->size());
    totalBytes_ -= entry->buffer->size();
    index_.erase(entry->key);
    entry = lruList_.erase(entry);
  }
  if (totalBytes_ > capacityBytes)
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] MemCache::cleanup [FAILED] total size: {}, capacity: {}",
                    totalBytes_, capacityBytes);
}

void MemCache::processPendingWrites() {
  std::set<StorageKey> writes;
  {
    TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
    ZVT_STORAGE_LOG(Verbose,
                    "[DFLog::ZvtStorage] MemCache::processPendingWrites pending: {}, total count: "
                    "{}, total size: {:.3f} MiB",
                    pending_.size(), lruList_.size(), static_cast<double>(totalBytes_) / 1048576.0);
    writes.swap(pending_);
  }
  if (!writes.empty()) {
    ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] MemCache::processPendingWrites, pending: {}",
                    writes.size());
    for (const StorageKey& key : writes) {
      // Held across the write, so that a setFromFile, remove or clear of
      // this key either lands after it or makes it find the blob gone.
      TVQ::UniqueLock<TVQ::Mutex> stripe(writeStripe(key));
      StorageKey current = key;
      Buffer buffer;
      {
        TVQ::SharedLock lock(mutex_);
        auto found = index_.find(key);
        if (found != index_.end()) {
          current = found->second->key;
          buffer = found->second->buffer;
        }
      }
      if (!buffer) {
        ZVT_STORAGE_LOG(
            Warning,
            "[DFLog::ZvtStorage] MemCache::processPendingWrites [PENDING RECORD GONE] {} {}",
            key.toHex(), categoryText(key));
        continue;
      }
      if (l2cache_->set(current, buffer)) continue;
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] MemCache::processPendingWrites [L2 SET FAILED] {} {} {}",
                      current.toHex(), categoryText(current), buffer->size());
      if (flagOn(DFFlag::MemCacheRetryPending)) {
        TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
        // Only a blob still in memory can be written later.
        if (index_.find(key) != index_.end()) pending_.insert(key);
      }
    }
  }
  cleanup(capacityBytes());
}

size_t MemCache::pendingCount() {
  TVQ::SharedLock lock(mutex_);
  return pending_.size();
}

}  // namespace ZVT::ZvtStorage
