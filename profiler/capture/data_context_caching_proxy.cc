/*
 * Turns a chunk id and offset into page keys and serves them from one byte array cut into equal
 * slots. A chunk must be registered first; GetChunkPointer then looks each page up in pages_,
 * calls LoadPage on a miss, and answers with a pointer into the slot or with a gathered copy in a
 * scratch buffer. pages_ and lru_ hold the same keys and change together. Each slot below
 * nextSlot_ either backs a cached page or waits in freeSlots_. Page flags tie requests to locking:
 * GetChunkPointer sets a level's bit, Unlock clears it, and eviction skips a page with any bit
 * set.
 */
#include "profiler/capture/data_context_caching_proxy.h"

#include <cstring>

namespace QDMX {

namespace {

void cachingProxySetAvailable(uint32_t* available, uint32_t count) {
  if (available != nullptr) *available = count;
}

// Slot offsets are 32-bit: the pool stays within 4 GiB.
constexpr uint64_t kCachingProxyPoolLimit = uint64_t(1) << 32;

}  // namespace

DataContextCachingProxy::DataContextCachingProxy(IDataContext* inner, uint32_t pageSize,
                                                 uint32_t pageCount)
    : inner_(inner), pageSize_(pageSize == 0 ? 1 : pageSize) {
  uint64_t count = pageCount == 0 ? 1 : pageCount;
  // Both factors are below 2^32, so the 64-bit product cannot wrap.
  if (count * pageSize_ > kCachingProxyPoolLimit) count = kCachingProxyPoolLimit / pageSize_;
  try {
    cache_.assign(size_t(count * pageSize_), 0);
    pages_.max_load_factor(1.0f);
    pages_.reserve(size_t(count));
    // Cached pages and free slots never pass the page count, so giving a
    // slot back never allocates.
    freeSlots_.reserve(size_t(count));
    pageCount_ = uint32_t(count);
  } catch (const std::exception&) {
    // Without a pool every request is larger than the cache and goes
    // straight to the inner context.
    cache_.clear();
    pageCount_ = 0;
  }
}

DataContextCachingProxy::~DataContextCachingProxy() = default;

// Giving up ownership only releases the smart pointer; inner_ stays set and the proxy goes on
// using it.
void DataContextCachingProxy::SetOwnsInner(bool owns) {
  if (owns && !ownedInner_) ownedInner_.reset(inner_);
  if (!owns && ownedInner_) (void)ownedInner_.release();
}

const CachedPage* DataContextCachingProxy::FindPage(uint32_t chunkId, uint32_t pageIndex) const {
  auto it = pages_.find(PageKey(chunkId, pageIndex));
  return it == pages_.end() ? nullptr : &it->second;
}

// The depth read here must still count the level being released, because GetChunkPointer filed the
// pins under it. Pins are kept as keys, not pointers: invalidation or a mismatch may already have
// dropped the page, and then the lookup just finds nothing.
void DataContextCachingProxy::Unlock() {
  const uint32_t level = GetLockDepth();
  if (level == 0 || level >= kBufferSlots) return;
  for (uint64_t key : pinnedKeys_[level]) {
    auto it = pages_.find(key);
    if (it != pages_.end()) it->second.flags &= ~(uint32_t(1) << level);
  }
  pinnedKeys_[level].clear();
}

// The list node goes first, since its position is stored in the map entry erased next. The slot is
// not given back here: the caller must reuse it or push it to freeSlots_.
void DataContextCachingProxy::DropPage(std::unordered_map<uint64_t, CachedPage>::iterator it) {
  lru_.erase(it->second.lruPosition);
  pages_.erase(it);
}

// Returns null if no slot can be had or the read falls short. The caller must have checked that
// the key is not cached.
CachedPage* DataContextCachingProxy::LoadPage(const ChunkLocation& location, uint64_t key,
                                              uint32_t pageIndex) {
  uint32_t slot = 0;
  bool reclaimed = false;  // the slot came from the free list or an eviction
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    reclaimed = true;
  } else if (nextSlot_ < pageCount_) {
    slot = nextSlot_;
  } else {
    // The least recently used page that nobody holds.
    auto victim = pages_.end();
    for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
      auto page = pages_.find(*it);
      if (page != pages_.end() && page->second.flags == 0) {
        victim = page;
        break;
      }
    }
    if (victim == pages_.end()) return nullptr;  // every page is held
    slot = victim->second.cacheSlot;
    DropPage(victim);
    reclaimed = true;
  }
  // A never-used slot needs no giving back, as nextSlot_ advances only on success. An evicted page
  // is not restored; only its slot is kept.
  auto fail = [&]() -> CachedPage* {
    if (reclaimed) freeSlots_.push_back(slot);
    return nullptr;
  };
  const uint64_t pageOffset = uint64_t(pageIndex) * pageSize_;
  if (pageOffset >= location.size || UINT64_MAX - location.offset < pageOffset) return fail();
  const uint64_t rest = location.size - pageOffset;
  // The last page of a chunk may be short: with 16384-byte pages, a chunk of 163963 bytes leaves
  // 123 for page 10. The rest of the slot keeps old bytes, so callers must stop at the chunk's
  // end.
  const uint32_t n = rest < pageSize_ ? uint32_t(rest) : pageSize_;
  uint8_t* bytes = cache_.data() + uint64_t(slot) * pageSize_;
  if (inner_ == nullptr || inner_->Read(location.offset + pageOffset, n, bytes, n) != n)
    return fail();
  try {
    lru_.push_front(key);
  } catch (const std::exception&) {
    return fail();
  }
  CachedPage page;
  page.key = key;
  page.cacheSlot = slot;
  page.lruPosition = lru_.begin();
  try {
    // Map entries do not move when others are inserted, so this pointer stays good while a request
    // loads further pages.
    CachedPage* cached = &pages_.emplace(key, page).first->second;
    if (!reclaimed) ++nextSlot_;
    return cached;
  } catch (const std::exception&) {
    lru_.pop_front();
    return fail();
  }
}

const uint8_t* DataContextCachingProxy::GetChunkPointer(uint32_t chunkId, uint32_t offset,
                                                        uint32_t len, uint32_t* available) {
  const uint32_t slot = BeginPointerRequest();
  cachingProxySetAvailable(available, 0);
  const ChunkLocation* location = chunkLocations_.Find(chunkId);
  // Checking the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow, as with offset UINT32_MAX - 5 and length 10.
  if (len == 0 || location == nullptr || offset > location->size || location->size - offset < len)
    return nullptr;
  const uint32_t firstPage = offset / pageSize_;
  // With 16384-byte pages, offset 16380 and length 100 end at byte 16479, so pages 0 and 1 are
  // spanned.
  const uint32_t lastPage = uint32_t((uint64_t(offset) + len - 1) / pageSize_);
  const uint32_t spanned = lastPage - firstPage + 1;
  if (spanned > pageCount_) {
    uint8_t* buffer = scratch_.Grow(slot, len);
    if (buffer == nullptr || ReadChunk(chunkId, offset, len, buffer, len) != len) return nullptr;
    cachingProxySetAvailable(available, len);
    return buffer;
  }
  const bool several = spanned > 1;
  requestPages_.clear();
  try {
    // With room reserved, the push_back below cannot throw while earlier pages carry the request
    // mark.
    requestPages_.reserve(spanned);
  } catch (const std::exception&) {
    return nullptr;
  }
  // Copies of the location: loading pages may not move it, but the request
  // should not depend on that.
  const ChunkLocation where = *location;
  bool loaded = true;
  for (uint32_t p = firstPage; p <= lastPage; ++p) {
    const uint64_t key = PageKey(chunkId, p);
    CachedPage* page = nullptr;
    auto it = pages_.find(key);
    if (it != pages_.end()) {
      page = &it->second;
      // Splicing relinks the node without allocating, and lruPosition stays valid.
      lru_.splice(lru_.begin(), lru_, page->lruPosition);
    } else {
      page = LoadPage(where, key, p);
      if (page == nullptr) {
        loaded = false;
        break;
      }
    }
    requestPages_.push_back(page);
    // Without the mark, loading a later page could evict an earlier one of this request. If three
    // of four pages are pinned, a request for two uncached pages loads the first, finds no victim
    // for the second and fails.
    if (several) page->flags |= CachedPage::kInRequest;
  }
  const uint8_t* result = nullptr;
  if (loaded && !several) {
    CachedPage* page = requestPages_.front();
    bool pinned = slot == 0;
    if (slot != 0) {
      try {
        // The key is recorded before the bit is set; if recording throws, no bit is left that
        // Unlock could not find.
        pinnedKeys_[slot].push_back(page->key);
        page->flags |= uint32_t(1) << slot;
        pinned = true;
      } catch (const std::exception&) {
        // A page that cannot be pinned cannot be handed out as held.
      }
    }
    if (pinned) {
      const uint32_t inPage = offset % pageSize_;
      const uint32_t toChunkEnd = where.size - offset;
      const uint32_t toPageEnd = pageSize_ - inPage;
      // May exceed len: 20 bytes into a last page holding 123, 103 are available.
      cachingProxySetAvailable(available, toChunkEnd < toPageEnd ? toChunkEnd : toPageEnd);
      result = cache_.data() + uint64_t(page->cacheSlot) * pageSize_ + inPage;
    }
  } else if (loaded) {
    // Neighbouring pages may sit in distant slots, so they are copied together. For offset 16380
    // and length 100, 4 bytes come from page 0 and 96 from page 1. The copy needs no pins.
    uint8_t* buffer = scratch_.Grow(slot, len);
    if (buffer != nullptr) {
      uint32_t copied = 0;
      uint32_t inPage = offset % pageSize_;
      for (CachedPage* page : requestPages_) {
        const uint32_t room = pageSize_ - inPage;
        const uint32_t take = len - copied < room ? len - copied : room;
        std::memcpy(buffer + copied, cache_.data() + uint64_t(page->cacheSlot) * pageSize_ + inPage,
                    take);
        copied += take;
        inPage = 0;
      }
      cachingProxySetAvailable(available, len);
      result = buffer;
    }
  }
  // Runs after a failed load too, or the marked pages could never be evicted.
  if (several) {
    for (CachedPage* page : requestPages_) page->flags &= ~CachedPage::kInRequest;
  }
  requestPages_.clear();
  return result;
}

// Copies straight from the inner context and neither uses nor fills the cache.
uint32_t DataContextCachingProxy::ReadChunk(uint32_t chunkId, uint32_t offset, uint32_t len,
                                            void* dst, uint32_t dstCapacity) {
  if (dstCapacity < len || dst == nullptr || inner_ == nullptr) return 0;
  const ChunkLocation* location = chunkLocations_.Find(chunkId);
  if (location == nullptr || offset > location->size || location->size - offset < len ||
      UINT64_MAX - location->offset < offset)
    return 0;
  return inner_->Read(location->offset + offset, len, dst, dstCapacity);
}

uint32_t DataContextCachingProxy::Read(uint64_t offset, uint32_t len, void* dst,
                                       uint32_t dstCapacity) {
  return inner_ != nullptr ? inner_->Read(offset, len, dst, dstCapacity) : 0;
}

const uint8_t* DataContextCachingProxy::GetPointer(uint64_t offset, uint32_t len,
                                                   uint32_t* available) {
  if (inner_ != nullptr) return inner_->GetPointer(offset, len, available);
  cachingProxySetAvailable(available, 0);
  return nullptr;
}

const uint8_t* DataContextCachingProxy::GetPointerSequential(uint64_t offset, uint32_t len,
                                                             uint32_t* available) {
  if (inner_ != nullptr) return inner_->GetPointerSequential(offset, len, available);
  cachingProxySetAvailable(available, 0);
  return nullptr;
}

void DataContextCachingProxy::ResetSequentialCursor() {
  if (inner_ != nullptr) inner_->ResetSequentialCursor();
}

void DataContextCachingProxy::RefreshSize() {
  if (inner_ != nullptr) inner_->RefreshSize();
}

uint64_t DataContextCachingProxy::GetSize() const {
  return inner_ != nullptr ? inner_->GetSize() : 0;
}

void DataContextCachingProxy::RegisterChunk(uint32_t chunkId, uint64_t offset,
                                            uint32_t storedSize) {
  if (inner_ == nullptr) return;
  const uint64_t size = inner_->GetSize();
  // A chunk reaching past the current size is dropped silently, and later requests for its id fail
  // unless it is registered again within bounds.
  if (offset > size || size - offset < storedSize) return;
  ChunkLocation location;
  location.offset = offset;
  location.size = storedSize;
  chunkLocations_.Insert(chunkId, location);
}

// Pinned pages go too, so pointers into the pool no longer hold their bytes. Chunk locations stay.
void DataContextCachingProxy::InvalidateCache() {
  if (inner_ != nullptr) inner_->InvalidateCache();
  freeSlots_.clear();
  pages_.clear();
  lru_.clear();
  // Must be reset together with freeSlots_; a slot left in that list would be handed out twice.
  nextSlot_ = 0;
}

void DataContextCachingProxy::OnChunkMismatch(uint32_t chunkId, uint32_t storedSize) {
  if (inner_ != nullptr) inner_->OnChunkMismatch(chunkId, storedSize);
  // Zero would wrap in the subtraction below and walk a huge range of pages. A size of 16385 with
  // 16384-byte pages drops pages 0 and 1, pinned or not.
  if (storedSize == 0) return;
  const uint32_t lastPage = (storedSize - 1) / pageSize_;
  for (uint32_t p = 0; p <= lastPage; ++p) {
    auto it = pages_.find(PageKey(chunkId, p));
    if (it == pages_.end()) continue;
    // The slot is read before DropPage destroys the entry that holds it.
    freeSlots_.push_back(it->second.cacheSlot);
    DropPage(it);
  }
}

}  // namespace QDMX
