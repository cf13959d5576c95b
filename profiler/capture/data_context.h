// Data contexts: the random-access byte sources under a capture container.
//
// A container never touches files or memory itself: it asks its data context
// for the size of the source, for pointers to byte ranges, for copies of byte
// ranges and, where the context keeps a chunk table of its own, for ranges
// addressed by chunk id. Three plain sources live here (one caller-owned
// buffer, a file, a host's read callbacks), with the lock base that keeps
// returned pointers valid and the chunk-id table that the memory-block and
// caching contexts share.
//
// Lock levels are a pointer-lifetime protocol, not mutual exclusion: a
// context, and whatever is stacked on it, is used by one thread at a time.
// The first pointer request after a level is taken is served from that
// level's scratch buffer (or, in the caching proxy, pins that level's page)
// and stays valid until the level is released; every other pointer into a
// scratch buffer stays valid only until the next request that uses slot 0.
// Reads inside a transient read always use slot 0 and leave the caller's
// fresh level unspent.
//
// Nothing here raises or logs: pointer requests fail with null and an
// available count of 0, copies with 0 or a short count. Every size and
// position is checked in 64 bits against the source before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "profiler/capture/file_stream.h"

namespace QDMX {

// The lock base shared by data contexts and containers.
class ILockable {
 public:
  // Lock levels nest this deep; one more AcquireLock is refused.
  static constexpr uint32_t kMaxLockDepth = 8;
  // One scratch buffer per buffer slot: slot 0 and one per lock level.
  static constexpr uint32_t kBufferSlots = kMaxLockDepth + 1;

  ILockable() = default;
  ILockable(const ILockable&) = delete;
  ILockable& operator=(const ILockable&) = delete;
  virtual ~ILockable() = default;

  // Hook called after AcquireLock raised the depth.
  virtual void Lock() {}
  // Hook called before ReleaseLock lowers the depth; GetLockDepth() still
  // names the level being released.
  virtual void Unlock() {}

  // Takes one level here and on every lockable up the parent chain (the
  // parent first). Refused, with nothing changed anywhere, when this
  // lockable or one up its chain already holds kMaxLockDepth levels, so
  // that a release never gives back a level that a parent did not take.
  bool AcquireLock();
  // Gives one level back here and then up the parent chain, stopping at
  // the first lockable that holds none. False when this one holds none.
  bool ReleaseLock();
  // Transient reads nest; the parent chain counts them too.
  void BeginTransientRead();
  void EndTransientRead();

  // The buffer slot of a pointer request made now: the lock depth when a
  // fresh level is unspent and no transient read is open, else 0.
  uint32_t CurrentBufferSlot() const;
  // Spends the fresh levels: walking up the parent chain, clears the fresh
  // flag of each lockable outside a transient read, stopping at the first
  // one inside one.
  void ClearFreshLocks();
  // What every pointer request begins with: the slot, then the clearing.
  uint32_t BeginPointerRequest();

  ILockable* GetParent() const { return parent_; }
  uint32_t GetLockDepth() const { return lockDepth_; }
  bool IsLockFresh() const { return lockFresh_; }
  uint32_t GetTransientCount() const { return transientCount_; }

 protected:
  // The lockable locked before this one and unlocked after it (not owned).
  void SetParent(ILockable* parent) { parent_ = parent; }

 private:
  ILockable* parent_ = nullptr;
  uint32_t lockDepth_ = 0;
  bool lockFresh_ = false;
  uint32_t transientCount_ = 0;
};

// A lock level held for a scope; Held() says whether it was granted.
class ScopedLockLevel {
 public:
  explicit ScopedLockLevel(ILockable& lockable)
      : lockable_(lockable), held_(lockable.AcquireLock()) {}
  ~ScopedLockLevel() {
    if (held_) lockable_.ReleaseLock();
  }
  ScopedLockLevel(const ScopedLockLevel&) = delete;
  ScopedLockLevel& operator=(const ScopedLockLevel&) = delete;
  bool Held() const { return held_; }

 private:
  ILockable& lockable_;
  bool held_;
};

// A transient read for a scope.
class ScopedTransientRead {
 public:
  explicit ScopedTransientRead(ILockable& lockable) : lockable_(lockable) {
    lockable_.BeginTransientRead();
  }
  ~ScopedTransientRead() { lockable_.EndTransientRead(); }
  ScopedTransientRead(const ScopedTransientRead&) = delete;
  ScopedTransientRead& operator=(const ScopedTransientRead&) = delete;

 private:
  ILockable& lockable_;
};

// The nine scratch buffers, one per buffer slot. A buffer grows to the
// length asked for and never shrinks, so a steady reader allocates once per
// slot.
class ScratchBuffers {
 public:
  // Slot `slot`'s buffer, at least `length` bytes long; null when the slot
  // is out of range or the memory cannot be had. The pointer stays valid
  // until the same slot is grown again.
  uint8_t* Grow(uint32_t slot, size_t length);
  // The slot's buffer as it stands (null while it is empty).
  const uint8_t* Data(uint32_t slot) const;
  size_t Size(uint32_t slot) const;

 private:
  std::vector<uint8_t> buffers_[ILockable::kBufferSlots];
};

// The random-access byte source under a container. Each operation's default
// is what implementations inherit unless they say otherwise.
class IDataContext : public ILockable {
 public:
  // A pointer to bytes [offset, offset+len) of a registered chunk's stored
  // payload; `available`, when given, receives the bytes readable from the
  // pointer: at least len on success, 0 on failure. Default: null.
  virtual const uint8_t* GetChunkPointer(uint32_t chunkId, uint32_t offset, uint32_t len,
                                         uint32_t* available);
  // Copies those bytes to `dst`: len on success, 0 or a short count on
  // failure. Default: 0.
  virtual uint32_t ReadChunk(uint32_t chunkId, uint32_t offset, uint32_t len, void* dst,
                             uint32_t dstCapacity);
  // Copies bytes [offset, offset+len) of the source: 0 when dstCapacity <
  // len, dst is null or the range leaves the source.
  virtual uint32_t Read(uint64_t offset, uint32_t len, void* dst, uint32_t dstCapacity) = 0;
  // A pointer to bytes [offset, offset+len); how long it stays valid is the
  // lock protocol's (above).
  virtual const uint8_t* GetPointer(uint64_t offset, uint32_t len, uint32_t* available) = 0;
  // As GetPointer, for a caller that walks the source forwards.
  virtual const uint8_t* GetPointerSequential(uint64_t offset, uint32_t len, uint32_t* available);
  // Forgets the forward-walk position.
  virtual void ResetSequentialCursor() {}
  // Makes room for `count` chunk ids.
  virtual void ReserveChunkIds(uint32_t count) { (void)count; }
  // Records that the chunk's stored payload lies at [offset,
  // offset+storedSize) of the source.
  virtual void RegisterChunk(uint32_t chunkId, uint64_t offset, uint32_t storedSize) {
    (void)chunkId, (void)offset, (void)storedSize;
  }
  // Keeps its place among the operations; does nothing and is never called.
  virtual void Reserved() {}
  // Forgets every registered chunk.
  virtual void ClearChunkIds() {}
  // Called once all chunks are registered: builds the lookup tables.
  virtual void BuildOffsetIndex() {}
  // The source may have grown: re-reads its size.
  virtual void RefreshSize() {}
  // The container's contents were replaced: drops cached data.
  virtual void InvalidateCache() {}
  // A chunk seen before came back with different bytes: drops what is
  // cached for it.
  virtual void OnChunkMismatch(uint32_t chunkId, uint32_t storedSize) {
    (void)chunkId, (void)storedSize;
  }
  // The size of the source in bytes.
  virtual uint64_t GetSize() const = 0;
  // Every pointer returned stays valid until the context is destroyed.
  virtual bool HasStablePointers() const = 0;
  // Pointers to chunk headers may be kept for the container's life.
  virtual bool HasStableHeaderPointers() const = 0;
  // Chunk payloads are read by chunk id rather than by absolute offset.
  virtual bool PrefersChunkReads() const = 0;
  // Small random reads are cheap; when false, readers fetch larger batches.
  virtual bool HasCheapRandomAccess() const = 0;
};

// One caller-owned buffer, which the caller keeps alive. Pointers go
// straight into it.
class DataContextSingleBuffer : public IDataContext {
 public:
  DataContextSingleBuffer() = default;
  DataContextSingleBuffer(const uint8_t* data, uint64_t size) { SetBuffer(data, size); }

  void SetBuffer(const uint8_t* data, uint64_t size);

  uint32_t Read(uint64_t offset, uint32_t len, void* dst, uint32_t dstCapacity) override;
  const uint8_t* GetPointer(uint64_t offset, uint32_t len, uint32_t* available) override;
  uint64_t GetSize() const override { return size_; }
  bool HasStablePointers() const override { return true; }
  bool HasStableHeaderPointers() const override { return true; }
  bool PrefersChunkReads() const override { return false; }
  bool HasCheapRandomAccess() const override { return true; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// A file, read through a file stream. Created empty (no file, size 0), then
// given a file by Open or AdoptStream.
class DataContextFile : public IDataContext {
 public:
  DataContextFile();
  ~DataContextFile() override;

  // Opens `path` for reading, replacing a file opened before. False when it
  // cannot be opened or its end cannot be found.
  bool Open(const std::string& path);
  // Takes over the open file of `other` (which is left with none) as a
  // source of `size` bytes, read from the start. False when `other` holds
  // no open file or the new file cannot be rewound.
  bool AdoptStream(FileStream& other, uint64_t size);
  bool IsOpen() const { return stream_.is_open(); }

  uint32_t Read(uint64_t offset, uint32_t len, void* dst, uint32_t dstCapacity) override;
  const uint8_t* GetPointer(uint64_t offset, uint32_t len, uint32_t* available) override;
  // A file that a writer is still appending to: takes its size as it is now
  // and reads afresh what the stream had buffered.
  void RefreshSize() override;
  // Drops the bytes the stream had read ahead.
  void InvalidateCache() override { positionKnown_ = false; }
  void OnChunkMismatch(uint32_t, uint32_t) override { positionKnown_ = false; }
  uint64_t GetSize() const override { return fileSize_; }
  bool HasStablePointers() const override { return false; }
  bool HasStableHeaderPointers() const override { return false; }
  bool PrefersChunkReads() const override { return false; }
  bool HasCheapRandomAccess() const override { return false; }

  // The slot's scratch buffer (for tests of the lock protocol).
  const uint8_t* ScratchData(uint32_t slot) const { return scratch_.Data(slot); }

 private:
  FileStream stream_;
  uint64_t fileSize_ = 0;
  // Where the stream stands after the last whole read, when it is known.
  uint64_t position_ = 0;
  bool positionKnown_ = false;
  ScratchBuffers scratch_;
};

// The host callback table of DataContextExternalIO. Every callback gets the
// user data given to Open.
struct ExternalIOCallbacks {
  // Opens the host source; non-zero means success.
  int (*open)(void* userData) = nullptr;
  void (*close)(void* userData) = nullptr;
  // The current size of the source in bytes.
  uint64_t (*getSize)(void* userData) = nullptr;
  // Copies up to len bytes to dst and returns the count. For absolute
  // reads chunkId is 0 and offset absolute; for chunk reads offset counts
  // from the chunk's start.
  uint32_t (*read)(void* userData, void* dst, uint32_t chunkId, uint64_t offset,
                   uint32_t len) = nullptr;
  // The host resolves chunk ids itself.
  bool supportsChunkReads = false;
};

// Fills `table` with callbacks that do nothing and return 0, and no chunk
// reads: a context opened with it never opens.
void InitDefaultExternalIOCallbacks(ExternalIOCallbacks& table);

// Reads through a host's callbacks. Created with the default table, given
// the host's by SetCallbacks, then opened once with the host's user data.
class DataContextExternalIO : public IDataContext {
 public:
  DataContextExternalIO();
  ~DataContextExternalIO() override;

  // Closes an opened source first, then takes the table's five fields.
  void SetCallbacks(const ExternalIOCallbacks& table);
  // Opens the host source with `userData`; false when a callback other
  // than the chunk-read flag is missing or the host's open fails.
  bool Open(void* userData);
  bool IsOpened() const { return opened_; }

  const uint8_t* GetChunkPointer(uint32_t chunkId, uint32_t offset, uint32_t len,
                                 uint32_t* available) override;
  uint32_t ReadChunk(uint32_t chunkId, uint32_t offset, uint32_t len, void* dst,
                     uint32_t dstCapacity) override;
  uint32_t Read(uint64_t offset, uint32_t len, void* dst, uint32_t dstCapacity) override;
  const uint8_t* GetPointer(uint64_t offset, uint32_t len, uint32_t* available) override;
  void RefreshSize() override;
  uint64_t GetSize() const override { return size_; }
  bool HasStablePointers() const override { return false; }
  bool HasStableHeaderPointers() const override { return false; }
  bool PrefersChunkReads() const override { return callbacks_.supportsChunkReads; }
  bool HasCheapRandomAccess() const override { return false; }

 private:
  bool opened_ = false;
  ExternalIOCallbacks callbacks_;
  void* userData_ = nullptr;
  uint64_t size_ = 0;
  ScratchBuffers scratch_;
};

// The default hash of chunk ids: the id itself.
struct ChunkIdHash {
  size_t operator()(uint32_t id) const noexcept { return id; }
};

// A table from chunk id to `Entry`: a hash map (load factor at most 1.0),
// plus a dense table for the ids within kDenseLimit of the smallest one,
// built once all ids are in. Registering an id that is present keeps the
// first entry. Pointers to entries stay valid until the entry's id is
// cleared.
template <typename Entry, typename Hash = ChunkIdHash>
class ChunkIdMap {
 public:
  static constexpr uint32_t kDenseLimit = 65536;

  ChunkIdMap() { map_.max_load_factor(1.0f); }

  // The entry of `id`, or null. While the dense table is valid, an id
  // within its range is answered by it alone.
  Entry* Find(uint32_t id) {
    if (!denseStale_) {
      const uint32_t index = id - denseBase_;
      if (id >= denseBase_ && index < dense_.size()) return dense_[index];
    }
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Entry* Find(uint32_t id) const { return const_cast<ChunkIdMap*>(this)->Find(id); }

  // Registers `entry` under `id` unless the id is present. The entry kept
  // under the id (the first one), or null when memory ran out.
  Entry* Insert(uint32_t id, const Entry& entry) {
    InvalidateDense();
    try {
      return &map_.try_emplace(id, entry).first->second;
    } catch (...) {
      return nullptr;
    }
  }

  // Stops the dense table from being used.
  void InvalidateDense() {
    if (denseStale_) return;
    const size_t slots = dense_.size();
    if (slots > 0 && slots / 4 >= map_.size()) {
      // Few ids in a large table: null their slots and keep the table.
      for (const auto& [id, entry] : map_) {
        const uint32_t index = id - denseBase_;
        if (id >= denseBase_ && index < slots) dense_[index] = nullptr;
      }
    } else {
      dense_.clear();
    }
    denseBase_ = 0;
    denseStale_ = true;
  }

  // Builds the dense table from the smallest registered id. Ids further
  // than kDenseLimit from it are found through the hash map.
  void BuildDense() {
    InvalidateDense();
    if (map_.empty()) return;
    uint32_t base = UINT32_MAX;
    for (const auto& [id, entry] : map_) base = id < base ? id : base;
    try {
      dense_.resize(kDenseLimit);
    } catch (...) {
      dense_.clear();
      return;  // the hash map alone answers
    }
    denseBase_ = base;
    denseStale_ = false;
    for (auto& [id, entry] : map_) {
      const uint32_t index = id - base;
      if (index < kDenseLimit) dense_[index] = &entry;
    }
  }

  // Room for `count` ids at load factor 1.0.
  void Reserve(size_t count) {
    try {
      map_.reserve(count);
    } catch (...) {
      // Growing on insertion instead.
    }
  }

  // Forgets every id.
  void Clear() {
    InvalidateDense();
    map_.clear();
  }

  size_t Size() const { return map_.size(); }
  bool Empty() const { return map_.empty(); }
  bool DenseValid() const { return !denseStale_; }
  uint32_t DenseBase() const { return denseBase_; }
  size_t DenseSlots() const { return dense_.size(); }
  size_t BucketCount() const { return map_.bucket_count(); }

  // Calls `visit(id, entry)` for every entry, in no particular order.
  template <typename Visit>
  void ForEach(Visit&& visit) {
    for (auto& [id, entry] : map_) visit(id, entry);
  }

 private:
  std::unordered_map<uint32_t, Entry, Hash> map_;
  std::vector<Entry*> dense_;
  bool denseStale_ = true;
  uint32_t denseBase_ = 0;
};

}  // namespace QDMX
