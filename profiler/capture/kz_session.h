// The reading side of the capture library: a KzSession over one capture
// container. A session opens the container over a data context, finds its
// captures (2070/2071 markers) and records (2080/2081 markers), lets the
// caller select one record and builds the key/value readers through which
// the getters find the records of the selection. A refresh follows a
// container that is still growing.
//
// The flat functions are declared in libkz.h; this header holds the types
// behind the opaque handles, for the files of this library that fill them
// in (data model, labels, queries, iterators) and their tests.
//
// A session is used by one thread at a time. Every loaded byte is outside
// input: tables are verified before use in both the plain and the indexed
// forms, and every position and size is checked in 64 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/kv_store_reader_proxy.h"
#include "profiler/capture/libkz.h"

// The reference-counted array of u32 words in which a session hands out
// lists. Scan arrays hold 4-word capture and record entries.
struct KzArray {
  int32_t refCount = 1;
  std::vector<uint32_t> words;
  uint32_t wordsPerElement = 1;
  uint32_t count = 0;
  // 1 when the array holds a found value.
  uint8_t valid = 0;
  // The element being decoded by the entry getters.
  uint32_t cursor = 0;
};

namespace LibKZ {

// A set of chunk ids: a hash set of every member and a byte map that
// mirrors the members inside [base, base + map size), so that membership of
// an id near the container's lowest id is one byte lookup.
class KzIdSet {
 public:
  bool Contains(uint32_t id) const;
  bool Add(uint32_t id);
  void Clear();
  void MoveWindow(uint32_t base);
  void ResizeMap(uint32_t bytes);
  size_t Size() const { return members_.size(); }
  uint32_t Base() const { return base_; }
  uint32_t MapSize() const { return static_cast<uint32_t>(map_.size()); }

 private:
  bool InWindow(uint32_t id) const {
    return id >= base_ && static_cast<uint64_t>(id) - base_ < map_.size();
  }
  std::unordered_set<uint32_t> members_;
  std::vector<uint8_t> map_;
  uint32_t base_ = 0;
};

// One reader of a record slot and the highest frame number it holds
// (0xFFFFFFFF for the slots read as one store).
struct ReaderEntry {
  std::unique_ptr<QDMX::KVStoreReaderProxy> reader;
  uint32_t highestFrame = 0;
};

struct TableCacheEntry {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint8_t valid = 0;
};

struct ArrayCacheEntry {
  KzArray* array = nullptr;
  uint8_t valid = 0;
};

struct ScalarCacheEntry {
  uint32_t value = 0;
  uint8_t valid = 0;
};

struct LabelRange {
  uint64_t key = 0;  // page + 1; 0 for an empty entry
  uint32_t low = 0;
  uint32_t high = 0;
};

// The sorted segments of the selected record and their range cache.
struct LabelIndex {
  std::vector<LabelSegment> segments;
  std::vector<uint64_t> maxEnd;
  LabelRange ranges[256];
  bool built = false;
  bool stale = true;
};

// The fixed records the information getters return.
struct CaptureInfo {
  uint64_t firstTick = 0;
  uint64_t lastTick = 0;
  uint8_t mode = 0;
  uint8_t zero8 = 0;
  uint16_t zero16 = 0;
  uint32_t zero32 = 0;
};
static_assert(sizeof(CaptureInfo) == 24);

struct RecordInfo {
  uint64_t beginTick = 0;
  uint64_t endTick = 0;
  uint32_t firstFrame = 0;
  uint32_t endFrame = 0;
  uint32_t beginProfilerFrame = 0;
  uint32_t endProfilerFrame = 0;
};
static_assert(sizeof(RecordInfo) == 32);

// The 16-byte entry of the entry getters: {u32 key, u32 zero, 64-bit value}.
struct ArrayEntry {
  uint32_t key = 0;
  uint32_t zero = 0;
  uint64_t bits = 0;
};
static_assert(sizeof(ArrayEntry) == 16);

// The key being looked up, filled before every lookup.
struct LookupState {
  uint32_t key[8] = {};
  uint32_t keyCount = 0;
  uint32_t hash = 0;
  uint32_t type = 0;
  uint32_t slot = 0;
  uint32_t frameHint = 0;
};

}  // namespace LibKZ

struct KzSession {
  KzSession() = default;
  KzSession(const KzSession&) = delete;
  KzSession& operator=(const KzSession&) = delete;
  ~KzSession();

  // The data context (possibly a caching proxy that owns the given one),
  // then the container over it; the container goes first.
  std::unique_ptr<QDMX::IDataContext> dataContext;
  std::unique_ptr<QDMX::ContainerContext> container;
  bool indexed = false;

  // Scan results.
  KzArray* captures = nullptr;
  std::vector<KzArray*> records;
  std::vector<uint32_t> recordCounts;

  // Selection.
  uint32_t selectedCapture = 0;
  uint32_t selectedRecord = 0;

  // Readers of the selection.
  std::vector<QDMX::DataChunk*> slotChunks[LibKZ::kRecordSlotCount];
  std::unique_ptr<QDMX::KVStoreReaderProxy> defaultReader;
  std::vector<LibKZ::ReaderEntry> slotReaders[LibKZ::kRecordSlotCount];
  uint32_t slotReadersInUse[LibKZ::kRecordSlotCount] = {};
  // Chunk ids the cached table values came from, per cache half.
  LibKZ::KzIdSet cachedChunkIds[2];
  // Slot chunk ids of the previous and the current reader build, per half.
  std::vector<uint32_t> previousSlotIds[2];
  std::vector<uint32_t> currentSlotIds[2];

  uint32_t lastProgressSequence = 0;

  KzChangeCallback changeCallback = nullptr;
  void* changeUser = nullptr;
  KzNotifyCallback notifyCallback = nullptr;
  void* notifyUser = nullptr;

  bool invalidated = false;
  bool fullReloadRequested = false;

  // Caches (all off on a new session).
  bool tableCacheOn = false;
  bool arrayCacheOn = false;
  bool scalarCacheOn = false;
  std::unordered_map<uint32_t, LibKZ::TableCacheEntry> tableCache[12];
  std::unordered_map<uint32_t, LibKZ::ArrayCacheEntry> arrayCache[14];
  LibKZ::ScalarCacheEntry scalarCache[4];

  // Labels.
  LibKZ::LabelIndex labelIndex;
  bool labelCacheOn = false;
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::string>> labelCache;
  std::string labelScratch;

  // Result buffers and the last size.
  LibKZ::LookupState lookup;
  LibKZ::CaptureInfo captureInfo;
  LibKZ::RecordInfo recordInfo;
  LibKZ::ArrayEntry entries[2];
  uint32_t lastSize = 0;
};

namespace LibKZ {

// What the getters of this library share (kz_session.cc, kz_data_model.cc).

// Refreshes the session when it is marked invalidated.
void RefreshIfStale(KzSession& session);
// Marks the label index stale, then calls the notify callback for a
// non-zero code.
void Notify(KzSession& session, uint32_t code);
// Fills the lookup state for a one-word key of `type` in `slot`.
void FillLookup(KzSession& session, uint32_t key, uint32_t type, uint32_t slot,
                uint32_t frameHint = 0);
// The store of the lookup's slot; null when the session has none.
QDMX::IKVStoreReader* ChooseStore(KzSession& session);
// Reads the lookup key's whole list into a new array (refCount 1).
KzArray* ReadList(KzSession& session);
// A new array of `wordsPerElement`-word elements (refCount 1, valid 1).
KzArray* NewArray(uint32_t wordsPerElement);
// Empties half h of the table or the array cache.
void EmptyTableHalf(KzSession& session, uint32_t half);
void EmptyArrayHalf(KzSession& session, uint32_t half);
// Empties every enabled cache and marks the scalars stale.
void ClearAllCaches(KzSession& session);
// The chunk at position `position` when it carries `chunkId` and `kind`.
QDMX::DataChunk* ChunkAt(KzSession& session, uint32_t position, uint32_t chunkId, uint16_t kind);
// Builds the readers of the selection.
bool BuildReaders(KzSession& session, bool force);
// Verifies a size-prefixed table of record type `type` (the bytes after
// the prefix, `size` long).
bool VerifyRecordTable(uint32_t type, const uint8_t* data, uint32_t size);
// Empties the label text cache (kz_labels.cc).
void ClearLabelTexts(KzSession& session);

}  // namespace LibKZ
