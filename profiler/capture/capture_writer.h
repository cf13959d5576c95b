// The capture writers: a profiler capture kept as a container in memory.
//
// Both writers own a fixed set of chunks created once (one slot each, from a
// record table of kind and sub-kind), key/value stores over the 1070 chunks,
// and a flatbuffers builder for the tables. Values enter as capture records
// (blobs in data chunks, referenced from the stores under typed keys); bulk
// data (thread logs, the label ring) is referenced in place, never copied.
//
// CaptureWriter is the live capture: the latest frames in two halves of N
// frames each, published on demand into a DataContextMemChunks so that a
// reader can open the capture while it grows. StreamCaptureWriter writes one
// record of a streamed capture and is renewed for every record.
//
// Neither takes a lock: their users serialise every call on one writer.
// Failures are a false result or a silent return; nothing is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/data_context_mem_chunks.h"
#include "profiler/capture/kv_store.h"

namespace LibKZ {

// One chunk of a writer.
struct WriterSlot {
  uint32_t recordIndex = 0;
  QDMX::DataChunk* chunk = nullptr;
  // Only for slots of kind 1070.
  std::unique_ptr<QDMX::KVStore> store;
  // Null: the store's default parameters.
  const QDMX::KVStoreParams* storeConfig = nullptr;
};

// One entry of a record table: the slot and what its chunk header carries.
struct RecordTableEntry {
  WriterSlot* slot = nullptr;
  uint16_t kind = 0;
  uint8_t subKind = 0;
};

// The 24-byte record PutRecord files (a label segment, in this library).
using Record24 = LabelSegment;

class CaptureWriterBase {
 public:
  CaptureWriterBase();
  virtual ~CaptureWriterBase();
  CaptureWriterBase(const CaptureWriterBase&) = delete;
  CaptureWriterBase& operator=(const CaptureWriterBase&) = delete;

  // One-time set-up of the chunks; nothing when already initialised.
  void InitRecordTable(RecordTableEntry* table, uint32_t count, uint32_t firstId);
  // Renews every chunk of an initialised writer for a new capture.
  void ResetRecordTable(RecordTableEntry* table, uint32_t count, uint32_t firstId);
  // Appends the record to the current record chunk (8-aligned) and adds its
  // reference as one more element of the current key's list in the current
  // store.
  bool PutRecord(const Record24& record);
  // Copies one or two byte runs into the current record chunk and files a
  // label segment [begin, begin + total) for them.
  bool AddData(uint64_t begin, const void* bytes, uint32_t length, const void* bytes2 = nullptr,
               uint32_t length2 = 0);

  // The key PutRecord files under.
  void SetCurrentKey(const RecordKey& key);
  void SetCurrentTarget(QDMX::KVStore* store, QDMX::DataChunk* chunk) {
    currentStore = store;
    currentRecordChunk = chunk;
  }

  QDMX::ContainerContext* Container() { return container.get(); }
  bool Initialised() const { return initialised; }
  FbBuilder& Builder() { return builder; }

  // --- Fields ---

  std::unique_ptr<QDMX::ContainerContext> container;
  bool initialised = false;
  uint32_t chunkIdCounter = 0;
  // The current key.
  uint32_t keyWords[8] = {};
  uint32_t keyCount = 0;
  uint32_t keyHash = 0;
  uint32_t keyType = 0;
  // The value PutRecord stores.
  uint32_t valueWords[8] = {};
  uint32_t valueCount = 0;
  bool valueAppend = false;
  FbBuilder builder;
  // The value last looked up under the current key.
  const uint32_t* currentTable = nullptr;
  uint32_t currentTableWords = 0;
  QDMX::KVStore* currentStore = nullptr;
  QDMX::DataChunk* currentRecordChunk = nullptr;

 protected:
  // Gives a slot's chunk the next id.
  void AssignNextId(WriterSlot& slot);
  // Clears the slot's chunk, resets its store, rebinds it and initialises it
  // with the slot's configuration.
  bool RenewStore(WriterSlot& slot, bool clear, bool initialise);
  void ClearSlot(WriterSlot& slot, bool force);
  void RebuildMap();
};

// Settings of the live writer, as its owner reads them.
struct CaptureWriterSettings {
  // Frames per half; 0 counts as 1, more than 512 as 512.
  uint32_t halfSize = 256;
  bool ringMargin = false;
  bool autoPublish = false;
  bool rotation = true;
};

class CaptureWriter : public CaptureWriterBase {
 public:
  enum Slot : uint32_t {
    kFileHeader = 0,
    kProgress = 1,
    kCaptureBlobs = 2,
    kMetadataBlobs = 3,
    kThreadDataPrev = 4,
    kThreadDataCur = 5,
    kFrameBlobsPrev = 6,
    kFrameBlobsCur = 7,
    kFrameStorePrev = 8,
    kFrameStoreCur = 9,
    kCounterStorePrev = 10,
    kCounterStoreCur = 11,
    kCaptureStore = 12,
    kMetadataStore = 13,
    kLabelData = 14,
    kIndex = 15,
    kSlotCount = 16,
  };
  static constexpr uint32_t kMaxHalfSize = 512;
  // Chunk ids that run this far above the file header's are renumbered.
  static constexpr uint32_t kRenumberWindow = 0x8000;

  // Fills the record table, the store configurations, N and the flags; the
  // writer stays empty until BeginCapture.
  explicit CaptureWriter(const CaptureWriterSettings& settings = {});
  ~CaptureWriter() override;

  void BeginCapture(uint32_t firstId);
  void BeginNextCapture() { BeginCapture(chunkIdCounter + 1); }
  bool AddRingBufferData(const void* ringStart, uint32_t capacity, uint64_t writePosition);
  bool EndFrame(bool more, bool keep);
  bool EndFrameDiscard(bool more) { return EndFrame(more, false); }
  bool RenewChunkIds(bool more, bool renewSlot9, bool renewHalves, bool renumberHeaders);
  bool RenewChunkIds(bool more);
  void RotateHalves();
  void RotateHalvesEntry() { RotateHalves(); }
  void Invalidate(bool publish);
  void SelectBlocks(uint32_t maxFrames, uint32_t minProfilerFrame);
  void MarkDirty();
  void Publish();
  bool HasChanged() const { return changed; }
  void ClearChanged() { changed = false; }
  uint32_t GetBlockCount() const { return previousHalfCount + currentHalfCount; }
  uint32_t GetCurrentFirstBlock() const;
  uint32_t GetHeldFirstBlock() const;
  uint32_t GetCounterStoreSize();

  // The store and blob chunk that a frame's table lives in (previous or
  // current half).
  bool FrameInCurrentHalf(uint32_t frame) const;
  // The Frame table of a held frame, verified; null when missing.
  const FrameTable* LookupFrame(uint32_t frame);
  // Its blob: the pointer past the size prefix, the prefix's value and the
  // blob's reference.
  const uint8_t* LookupFrameBlob(uint32_t frame, uint32_t* size, uint64_t* reference);

  WriterSlot& SlotAt(uint32_t i) { return slots[i]; }
  QDMX::DataContextMemChunks* ReaderContext() { return readerContext.get(); }

  // --- Fields ---

  std::unique_ptr<QDMX::DataContextMemChunks> readerContext;
  std::unordered_set<uint32_t> liveThreads;
  uint32_t halfSize = 1;
  bool autoPublish = false;
  bool rotation = true;
  bool ringMargin = false;
  bool dirty = false;
  bool changed = false;
  bool framesStarted = false;
  uint32_t frameCounter = 0;
  uint32_t previousHalfCount = 0;
  uint32_t currentHalfCount = 0;
  uint32_t selectionCount = 0;
  uint32_t selectionFirst = 0;
  uint32_t selectionLast = 0;
  // Frames, counter samples (slots 10 and 11 share it), capture-wide values,
  // metadata.
  QDMX::KVStoreParams frameStoreConfig;
  QDMX::KVStoreParams counterStoreConfig;
  QDMX::KVStoreParams captureStoreConfig;
  QDMX::KVStoreParams metadataStoreConfig;
  WriterSlot slots[kSlotCount];
  RecordTableEntry recordTable[kSlotCount];
  // The last label-ring state.
  const void* ringPointer = nullptr;
  uint32_t ringCapacity = 0;
  uint64_t ringPosition = 0;
  bool ringValid = false;
  struct PendingSegment {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint32_t offset = 0;
  };
  PendingSegment pending[2];
  uint32_t pendingCount = 0;
  uint32_t labelCoveredChunkId = 0;
  bool idAssigned = false;
};

class StreamCaptureWriter : public CaptureWriterBase {
 public:
  enum Slot : uint32_t {
    kProgress = 0,
    kData1 = 1,
    kRecordBlobs = 2,
    kData3 = 3,
    kFrameStore = 4,
    kCounterStore = 5,
    kCaptureStore = 6,
    kMetadataStore = 7,
    kRecordEnd = 8,
    kCaptureEnd = 9,
    kSlotCount = 10,
  };
  static constexpr uint32_t kMaxCapacity = 256;

  explicit StreamCaptureWriter(uint32_t capacity);
  ~StreamCaptureWriter() override;

  void Begin(uint32_t firstId, uint32_t firstSequence);
  void NextSequence();

  WriterSlot& SlotAt(uint32_t i) { return slots[i]; }

  QDMX::KVStoreParams storeConfigs[4];
  WriterSlot slots[kSlotCount];
  RecordTableEntry recordTable[kSlotCount];
  uint32_t sequence = 0;
  uint32_t frameCount = 0;
  uint32_t firstFrame = 0;
  uint32_t lastFrame = 0;
};

// The counter-sample store's array size for a half (or capacity) of n: n
// clamped to 1..limit, then max(ceil(n / 2), 2) * 3 + 4.
uint16_t CounterStoreArrayWords(uint32_t n, uint32_t limit);

// The banner at the start of every live capture.
extern const char kCaptureBanner[];

}  // namespace LibKZ
