#include "storage/mem_cache.h"

#include <algorithm>
#include <iterator>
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

void MemCache::placeAtFrontLocked(List::iterator entry) {
  const uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
  entry->placed = stamp;
  entry->used.store(stamp, std::memory_order_relaxed);
  if (entry != lruList_.begin()) lruList_.splice(lruList_.begin(), lruList_, entry);
}

void MemCache::touch(Slot& slot) {
  // Already the latest use of all: nothing to raise.
  if (slot.used.load(std::memory_order_relaxed) == clock_.load(std::memory_order_relaxed)) return;
  // Two readers of one entry may store out of order; either stamp is a use
  // after its placement, so the order between them is all that is lost.
  slot.used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void MemCache::addLocked(const StorageKey& key, const Buffer& buffer) {
  const uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto slot = index_.try_emplace(key, buffer, stamp).first;
  try {
    lruList_.emplace_front(key, slot->second.buffer, stamp, slot->second.used);
  } catch (...) {
    index_.erase(slot);
    throw;
  }
  slot->second.entry = lruList_.begin();
}

void MemCache::insertLocked(const StorageKey& key, const Buffer& buffer) {
  ++invalidations_[stripeOf(key)];
  auto found = index_.find(key);
  if (found != index_.end()) {
    const List::iterator entry = found->second.entry;
    placeAtFrontLocked(entry);
    totalBytes_ -= entry->buffer->size();
    totalBytes_ += buffer->size();
    entry->buffer = buffer;
    // The category travels with the newest write, as keys(category) and
    // the write-back see it.
    entry->key = key;
  } else {
    addLocked(key, buffer);
    totalBytes_ += buffer->size();
  }
  if (l2cache_) pending_.insert(key);
}

void MemCache::eraseLocked(const StorageKey& key) {
  ++invalidations_[stripeOf(key)];
  pending_.erase(key);
  auto found = index_.find(key);
  if (found == index_.end()) return;
  totalBytes_ -= found->second.buffer->size();
  lruList_.erase(found->second.entry);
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
    if (found != index_.end()) return found->second.buffer->size();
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
  uint64_t invalidationsBefore = 0;
  {
    // A hit is served under the shared lock: its recency is a stamp that
    // the next trim orders by, so it needs no exclusive lock to move.
    TVQ::SharedLock lock(mutex_);
    auto found = index_.find(key);
    ZVT_STORAGE_LOG(Debug, "[DFLog::ZvtStorage] MemCache::getInternal {} {}, foundInL1: {}",
                    key.toHex(), categoryText(key), found != index_.end());
    if (found != index_.end()) {
      touch(found->second);
      return found->second.buffer;
    }
    invalidationsBefore = invalidations_[stripeOf(key)];
  }
  if (!l2cache_) return nullptr;
  Buffer read = l2cache_->get(key);
  if (!read) return nullptr;
  TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
  auto found = index_.find(key);
  if (found != index_.end()) {
    placeAtFrontLocked(found->second.entry);
    return found->second.buffer;
  }
  // A write, removal or clear since the lookup may have made the second
  // level's content newer than this read: answered, but not kept, so that
  // memory never serves content that was replaced or removed.
  if (invalidations_[stripeOf(key)] != invalidationsBefore) return read;
  addLocked(key, read);
  totalBytes_ += read->size();
  return read;
}

void MemCache::settleLocked(std::vector<List::iterator>& entries) {
  if (entries.empty()) return;
  // Latest use first: each goes after every entry placed later than its
  // use, so one walk from the front places them all.
  std::sort(entries.begin(), entries.end(),
            [](List::iterator a, List::iterator b) { return a->used > b->used; });
  for (List::iterator entry : entries) entry->moving = true;
  auto position = lruList_.begin();
  for (List::iterator entry : entries) {
    const uint64_t used = entry->used.load(std::memory_order_relaxed);
    while (position != lruList_.end() && (position->moving || position->placed > used)) ++position;
    entry->placed = used;
    entry->moving = false;
    if (entry != position) lruList_.splice(position, lruList_, entry);
    position = std::next(entry);
  }
}

void MemCache::cleanup(uint64_t capacityBytes) {
  {
    TVQ::SharedLock lock(mutex_);
    if (capacityBytes == 0 || lruList_.empty() || totalBytes_ <= capacityBytes) return;
    ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] MemCache::cleanup, total size: {}, capacity: {}",
                    totalBytes_, capacityBytes);
  }
  TVQ::UniqueLock<TVQ::SharedMutex> lock(mutex_);
  // From the least recently used on: the list's back, ordered by placement,
  // merged with the entries met on the way that were used since they were
  // placed (a heap by last use), which are more recent than their place.
  auto usedLater = [](List::iterator a, List::iterator b) { return a->used > b->used; };
  std::vector<List::iterator> hitSincePlaced;  // a min-heap by last use
  std::vector<List::iterator> kept;            // hit since placed, staying
  std::vector<List::iterator> evicted;         // hit since placed, going
  auto cursor = lruList_.end();                // entries from here on were met
  while (totalBytes_ > capacityBytes) {
    while (cursor != lruList_.begin()) {
      auto previous = std::prev(cursor);
      if (previous->used.load(std::memory_order_relaxed) == previous->placed) break;
      hitSincePlaced.push_back(previous);
      std::push_heap(hitSincePlaced.begin(), hitSincePlaced.end(), usedLater);
      cursor = previous;
    }
    List::iterator victim;
    bool fromHeap = false;
    if (cursor != lruList_.begin()) {
      victim = std::prev(cursor);
      if (!hitSincePlaced.empty() &&
          hitSincePlaced.front()->used.load(std::memory_order_relaxed) < victim->placed)
        fromHeap = true;
    } else if (!hitSincePlaced.empty()) {
      fromHeap = true;
    } else {
      break;  // the front entry has been examined
    }
    if (fromHeap) {
      std::pop_heap(hitSincePlaced.begin(), hitSincePlaced.end(), usedLater);
      victim = hitSincePlaced.back();
      hitSincePlaced.pop_back();
    }
    if (pending_.find(victim->key) != pending_.end()) {
      ZVT_STORAGE_LOG(Verbose,
                      "[DFLog::ZvtStorage] MemCache::cleanup [IGNORE PENDING] {}, size: {}",
                      victim->key.toHex(), victim->buffer->size());
      if (fromHeap)
        kept.push_back(victim);
      else
        cursor = victim;
      continue;
    }
    ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] MemCache::cleanup [EVICT] {} {}, size: {}",
                    victim->key.toHex(), categoryText(victim->key), victim->buffer->size());
    totalBytes_ -= victim->buffer->size();
    // The cursor may stand on an entry of the heap: those go when the walk
    // is over. One from the back goes now; the cursor is past it. The
    // index's node goes with the list's entry, which refers into it.
    if (fromHeap) {
      evicted.push_back(victim);
    } else {
      const StorageKey key = victim->key;
      lruList_.erase(victim);
      index_.erase(key);
    }
  }
  for (List::iterator entry : evicted) {
    const StorageKey key = entry->key;
    lruList_.erase(entry);
    index_.erase(key);
  }
  kept.insert(kept.end(), hitSincePlaced.begin(), hitSincePlaced.end());
  settleLocked(kept);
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
          current = found->second.entry->key;
          buffer = found->second.buffer;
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
