// A data context stacked on a slow one (a file, a host's callbacks) that
// answers chunk-addressed pointer requests from a fixed pool of equal cache
// pages, evicting the least recently used page that nobody holds. The page
// handed out by the first request after a lock level is taken is pinned
// until that level is released. Absolute reads bypass the cache and go to
// the inner context, under its own lock state. Requests larger than the
// whole pool bypass it too, rather than thrashing it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "profiler/capture/data_context.h"

namespace QDMX {

// Where a registered chunk's stored payload lies in the inner context.
struct ChunkLocation {
  uint64_t offset = 0;
  uint32_t size = 0;
};

// A page in the cache. Page key: (chunk id << 32) | (offset in the chunk /
// page size).
struct CachedPage {
  // Bit n (1..8): pinned at lock level n.
  static constexpr uint32_t kPinnedMask = 0x1FE;
  // Belongs to the multi-page request in progress: not to be evicted by it.
  static constexpr uint32_t kInRequest = 0x80000000u;

  uint64_t key = 0;
  uint32_t cacheSlot = 0;
  std::list<uint64_t>::iterator lruPosition;
  uint32_t flags = 0;
};

class DataContextCachingProxy : public IDataContext {
 public:
  // The page size the capture session uses.
  static constexpr uint32_t kDefaultPageSize = 16384;

  // A proxy over `inner` (not owned until SetOwnsInner). A page size or
  // count of 0 is taken as 1; the pool is kept within 4 GiB by taking
  // fewer pages.
  DataContextCachingProxy(IDataContext* inner, uint32_t pageSize, uint32_t pageCount);
  ~DataContextCachingProxy() override;

  // When set, the destructor destroys the inner context.
  void SetOwnsInner(bool owns);
  bool OwnsInner() const { return ownedInner_ != nullptr; }
  IDataContext* GetInner() const { return inner_; }

  void Unlock() override;
  const uint8_t* GetChunkPointer(uint32_t chunkId, uint32_t offset, uint32_t len,
                                 uint32_t* available) override;
  uint32_t ReadChunk(uint32_t chunkId, uint32_t offset, uint32_t len, void* dst,
                     uint32_t dstCapacity) override;
  uint32_t Read(uint64_t offset, uint32_t len, void* dst, uint32_t dstCapacity) override;
  const uint8_t* GetPointer(uint64_t offset, uint32_t len, uint32_t* available) override;
  const uint8_t* GetPointerSequential(uint64_t offset, uint32_t len, uint32_t* available) override;
  void ResetSequentialCursor() override;
  void ReserveChunkIds(uint32_t count) override { chunkLocations_.Reserve(count); }
  void RegisterChunk(uint32_t chunkId, uint64_t offset, uint32_t storedSize) override;
  void ClearChunkIds() override { chunkLocations_.Clear(); }
  void BuildOffsetIndex() override { chunkLocations_.BuildDense(); }
  void RefreshSize() override;
  void InvalidateCache() override;
  void OnChunkMismatch(uint32_t chunkId, uint32_t storedSize) override;
  uint64_t GetSize() const override;
  bool HasStablePointers() const override { return false; }
  bool HasStableHeaderPointers() const override { return false; }
  bool PrefersChunkReads() const override { return true; }
  bool HasCheapRandomAccess() const override { return true; }

  uint32_t PageSize() const { return pageSize_; }
  uint32_t PageCount() const { return pageCount_; }
  // What tests look at.
  size_t CachedPageCount() const { return pages_.size(); }
  const CachedPage* FindPage(uint32_t chunkId, uint32_t pageIndex) const;
  // Cached page keys, most recently used first.
  std::vector<uint64_t> LruKeys() const { return {lru_.begin(), lru_.end()}; }
  static uint64_t PageKey(uint32_t chunkId, uint32_t pageIndex) {
    return (uint64_t(chunkId) << 32) | pageIndex;
  }

 private:
  CachedPage* LoadPage(const ChunkLocation& location, uint64_t key, uint32_t pageIndex);
  void DropPage(std::unordered_map<uint64_t, CachedPage>::iterator it);

  IDataContext* inner_ = nullptr;
  std::unique_ptr<IDataContext> ownedInner_;
  ChunkIdMap<ChunkLocation> chunkLocations_;
  std::vector<uint8_t> cache_;
  std::unordered_map<uint64_t, CachedPage> pages_;
  std::list<uint64_t> lru_;
  ScratchBuffers scratch_;
  std::vector<uint64_t> pinnedKeys_[kBufferSlots];
  std::vector<CachedPage*> requestPages_;
  std::vector<uint32_t> freeSlots_;
  // Slots below it were handed out since the cache was last emptied.
  uint32_t nextSlot_ = 0;
  uint32_t pageSize_ = 1;
  uint32_t pageCount_ = 1;
};

}  // namespace QDMX
