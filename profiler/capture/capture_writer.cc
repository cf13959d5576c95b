/*
 * Keeps a profiling capture as a fixed table of chunks in one container, either as a rolling
 * history of frames or as a restartable stream. Payload bytes go into data chunks, and key-value
 * stores hold references built from a chunk id and an offset in 8-byte units, so ids, the chunk id
 * map and the attached stores must change together. The rolling writer splits its frames into a
 * previous and a current half, counted by frameCounter and the two half counts. EndFrame counts a
 * frame and renews the ids, RotateHalves then retires the older half, and Publish hands the result
 * to readers.
 */
#include "profiler/capture/capture_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "profiler/capture/container_library.h"

namespace LibKZ {

// 56 bytes: readers do not interpret it, it only tells a person what opens
// the file.
const char kCaptureBanner[] = "[[ Open with LibKZ :: https://kz.zorvat.example/open/ ]]";
// sizeof counts the terminating NUL, so one is taken off; BeginCapture appends the same length,
// without the NUL.
static_assert(sizeof(kCaptureBanner) - 1 == 56);

// Sizes the counter store's arrays from the number of frames in a half: n is brought into
// 1..limit, halved rounding up, and raised to at least 2, then each unit takes 3 words on top of a
// fixed 4. For n = 5 half is 3 and the result 13; n = 0 or 1 gives 10. The result is cut to 16
// bits, so limit must not exceed 43686, where the result is 65533.
uint16_t CounterStoreArrayWords(uint32_t n, uint32_t limit) {
  if (n == 0) n = 1;
  if (n > limit) n = limit;
  uint32_t half = n / 2 + n % 2;
  if (half < 2) half = 2;
  return static_cast<uint16_t>(half * 3 + 4);
}

namespace {

constexpr QDMX::KVStoreParams Params(uint8_t top, uint8_t second, uint16_t block, uint16_t array) {
  QDMX::KVStoreParams p;
  p.topBits = top;
  p.secondBits = second;
  p.blockWords = block;
  p.arrayWords = array;
  p.reserved = 0;
  return p;
}

// Gives 0 when the slot has no chunk or header, so callers can compare ids without checking first.
// A labelCoveredChunkId of 0 relies on the same convention to mean that no store is covered.
uint32_t ChunkId(const WriterSlot& slot) {
  return slot.chunk && slot.chunk->header ? slot.chunk->header->chunkId : 0;
}

void SetHeaderKind(WriterSlot& slot, uint16_t kind) {
  if (slot.chunk && slot.chunk->header) slot.chunk->header->kind = kind;
}

// Bytes 12..15 of the header: the progress sequence or the highest frame a
// store holds.
void SetHeaderHighWord(WriterSlot& slot, uint32_t value) {
  if (!slot.chunk || !slot.chunk->header) return;
  QDMX::ChunkHeader& h = *slot.chunk->header;
  // The low 32 bits of kindData are kept and just the upper half is replaced: with value 7,
  // 0x0000000100000005 becomes 0x0000000700000005.
  h.kindData = (h.kindData & 0xFFFFFFFFull) | (uint64_t{value} << 32);
}

}  // namespace

// ---------------------------------------------------------------------------
// CaptureWriterBase

CaptureWriterBase::CaptureWriterBase() = default;
CaptureWriterBase::~CaptureWriterBase() = default;

// Call this after ids have been changed or chunks swapped, as both alter which chunk an id leads
// to.
void CaptureWriterBase::RebuildMap() {
  if (container) container->RebuildChunkIdMap();
}

// chunkIdCounter holds the last id handed out, hence the increment before use. A slot without a
// chunk uses up no id.
void CaptureWriterBase::AssignNextId(WriterSlot& slot) {
  if (slot.chunk && slot.chunk->header) slot.chunk->header->chunkId = ++chunkIdCounter;
}

void CaptureWriterBase::ClearSlot(WriterSlot& slot, bool force) {
  if (container && slot.chunk) container->ClearData(*slot.chunk, force);
}

// Brings a store back in step with its slot's chunk, in a fixed order: optional clearing, dropping
// the cache, attaching, then optional initialising. With both flags false the chunk's contents
// stay and the store just attaches again, which is what a new id or a swapped chunk calls for.
// With both true the store starts out empty using storeConfig, which must then be set.
bool CaptureWriterBase::RenewStore(WriterSlot& slot, bool clear, bool initialise) {
  if (!container || !slot.chunk || !slot.store) return false;
  if (clear) container->ClearData(*slot.chunk, false);
  slot.store->ResetCache();
  if (!slot.store->Attach(slot.chunk, 0)) return false;
  return !initialise || slot.store->InitializeChunk(slot.storeConfig);
}

// Builds the container and its chunks in three passes: create the chunks, bind them to slots, then
// open the stores on them. It does nothing once initialised is set; a later restart goes through
// ResetRecordTable. A chunk that can't be created leaves its slot with a null chunk, which the
// other methods check for.
void CaptureWriterBase::InitRecordTable(RecordTableEntry* table, uint32_t count, uint32_t firstId) {
  if (initialised || !table) return;
  Initialize();
  container = std::make_unique<QDMX::ContainerContext>();
  // One below firstId, because ids are handed out by incrementing first: firstId = 1 starts the
  // counter at 0 and the first chunk gets id 1.
  chunkIdCounter = firstId - 1;
  for (uint32_t i = 0; i < count; ++i) {
    WriterSlot& slot = *table[i].slot;
    // The first pass notes just an index. Pointers into chunks are taken in the second pass, when
    // the collection has stopped growing.
    slot.chunk = nullptr;
    slot.recordIndex = UINT32_MAX;
    // Keeps every index below UINT32_MAX, the value that marks a slot without a chunk.
    if (container->chunks.size() > 0xFFFFFFFEull) continue;
    const uint32_t index = static_cast<uint32_t>(container->chunks.size());
    // The counter moves on after success alone, so a failed creation leaves no gap in the ids.
    if (!container->CreateChunk(chunkIdCounter + 1, true)) continue;
    ++chunkIdCounter;
    slot.recordIndex = index;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WriterSlot& slot = *table[i].slot;
    // Also skips slots whose creation failed, since their UINT32_MAX index lies beyond any chunk.
    if (slot.recordIndex >= container->chunks.size()) continue;
    QDMX::DataChunk& chunk = container->chunks[slot.recordIndex];
    if (!chunk.header) continue;
    slot.chunk = &chunk;
    chunk.header->kind = table[i].kind;
    chunk.header->flags = table[i].subKind;
  }
  container->RebuildChunkIdMap();
  for (uint32_t i = 0; i < count; ++i) {
    WriterSlot& slot = *table[i].slot;
    // Stores are opened last because they need the bound chunk, and RenewStore then clears and
    // initialises it.
    if (table[i].kind != kKindStore || !slot.chunk) continue;
    slot.store = std::make_unique<QDMX::KVStore>(container.get(), slot.chunk);
    RenewStore(slot, true, true);
  }
  initialised = true;
}

// Restarts a capture on the existing chunks and stores rather than building new ones. Ids are
// dealt out again from firstId in table order, and the current table, store and record chunk are
// dropped because they belong to the previous run.
void CaptureWriterBase::ResetRecordTable(RecordTableEntry* table, uint32_t count,
                                         uint32_t firstId) {
  if (!initialised || !container || !table) return;
  chunkIdCounter = firstId - 1;
  currentTable = nullptr;
  currentTableWords = 0;
  currentStore = nullptr;
  currentRecordChunk = nullptr;
  builder.Clear();
  for (uint32_t i = 0; i < count; ++i) {
    WriterSlot& slot = *table[i].slot;
    if (!slot.chunk) continue;
    slot.chunk->ResetForReuse();
    if (!slot.chunk->MakeOwnedHeader()) {
      // Without a header the slot can't be used, so it is unbound; RenewStore below then returns
      // false for it and no id is spent.
      slot.chunk = nullptr;
      continue;
    }
    slot.chunk->writable = true;
    slot.chunk->header->chunkId = ++chunkIdCounter;
    slot.chunk->header->kind = table[i].kind;
    slot.chunk->header->flags = table[i].subKind;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WriterSlot& slot = *table[i].slot;
    if (slot.store) RenewStore(slot, true, true);
  }
  container->RebuildChunkIdMap();
}

// Selects the key that later PutRecord calls write under and discards value words gathered for the
// previous key. The count is limited to 8, while at most two words are copied from the key.
void CaptureWriterBase::SetCurrentKey(const RecordKey& key) {
  keyCount = std::min<uint32_t>(key.count, 8);
  std::memcpy(keyWords, key.words, sizeof(uint32_t) * std::min<uint32_t>(keyCount, 2));
  keyHash = QDMX::HashKeyWords(keyWords, keyCount);
  keyType = key.type;
  valueCount = 0;
  valueAppend = false;
}

// Stores a record in two steps: its bytes go into currentRecordChunk, and the reference to them is
// set as the value of the current key in currentStore. SetCurrentKey must have run first, as a key
// count of 0 is refused. If SetValue fails, the appended bytes remain in the chunk.
bool CaptureWriterBase::PutRecord(const Record24& record) {
  if (!container || !currentStore || !currentRecordChunk || !currentRecordChunk->header ||
      keyCount == 0)
    return false;
  // The reference's words must fit the store's 30-bit values (an offset / 8
  // always does).
  if (!FitsValueWords(&currentRecordChunk->header->chunkId, 1)) return false;
  // The reference has the chunk id in its upper 32 bits and the offset divided by 8 in its lower
  // 32; 0 means that the append failed.
  const uint64_t reference =
      container->AppendRecord(*currentRecordChunk, &record, sizeof record, false, false);
  if (reference == 0) return false;
  const uint32_t words[2] = {static_cast<uint32_t>(reference & 0xFFFFFFFFu),
                             static_cast<uint32_t>(reference >> 32)};
  if (!valueAppend) {
    valueWords[0] = words[0];
    valueWords[1] = words[1];
    valueCount = 2;
  } else {
    // In append mode each reference adds two words, so the 8-word value has room for four
    // references and further ones are not added.
    for (uint32_t i = 0; i < 2 && valueCount < 8; ++i) valueWords[valueCount++] = words[i];
  }
  return currentStore->SetValue(keyWords, keyCount, &keyHash, valueWords, valueCount,
                                QDMX::KVStore::kAdd, nullptr);
}

// Writes up to two byte ranges back to back, then a LabelSegment telling where the stream range
// starting at begin can be found. Either range may be empty, but not both, and a null pointer is
// accepted just with length 0.
bool CaptureWriterBase::AddData(uint64_t begin, const void* bytes, uint32_t length,
                                const void* bytes2, uint32_t length2) {
  if (!container || !currentStore || !currentRecordChunk || !currentRecordChunk->header)
    return false;
  if ((!bytes && length != 0) || (!bytes2 && length2 != 0)) return false;
  const uint64_t total = uint64_t{length} + length2;
  // The sum is made in 64 bits so that two large lengths can't wrap; the last test refuses a range
  // whose end would pass the top of the 64-bit stream position.
  if (total == 0 || total > 0xFFFFFFFFu || begin + total < begin) return false;
  QDMX::DataChunk& chunk = *currentRecordChunk;
  if (!container->AlignTo(chunk, 8)) return false;
  // Read after aligning and before appending, so it is the start of the new data. trimBase is
  // added because offsets also count bytes already trimmed from the front. With trimBase 0 and a
  // decodedSize of 20 aligned up to 24, wordOffset becomes 3.
  const uint64_t offset = uint64_t{chunk.trimBase} + chunk.header->decodedSize;
  if (offset > 0xFFFFFFFFu) return false;
  if (length && !container->AppendData(chunk, bytes, length)) return false;
  if (length2 && !container->AppendData(chunk, bytes2, length2)) return false;
  SetCurrentKey(RecordKey::Capture(kTypeLabelSegments));
  LabelSegment segment;
  segment.begin = begin;
  segment.end = begin + total;
  segment.wordOffset = static_cast<uint32_t>(offset / 8);
  segment.chunkId = chunk.header->chunkId;
  return PutRecord(segment);
}

// ---------------------------------------------------------------------------
// CaptureWriter

CaptureWriter::CaptureWriter(const CaptureWriterSettings& settings)
    : halfSize(settings.halfSize),
      autoPublish(settings.autoPublish),
      rotation(settings.rotation),
      ringMargin(settings.ringMargin),
      frameStoreConfig(Params(11, 0, 10, 16)),
      counterStoreConfig(
          Params(10, 3, 12, CounterStoreArrayWords(settings.halfSize, kMaxHalfSize))),
      captureStoreConfig(Params(9, 0, 12, 16)),
      metadataStoreConfig(Params(10, 4, 10, 132)) {
  // Row i describes slot i, so the rows must follow the slot numbering. RotateHalves also needs
  // each previous-half slot to sit directly before its current-half partner.
  static constexpr struct {
    uint16_t kind;
    uint8_t subKind;
  } kTable[kSlotCount] = {
      {QDMX::FileHeader, 0}, {kKindLiveProgress, 0}, {kKindData, 0},  {kKindData, 0},
      {kKindData, 0},        {kKindData, 0},         {kKindData, 0},  {kKindData, 0},
      {kKindStore, 3},       {kKindStore, 3},        {kKindStore, 5}, {kKindStore, 5},
      {kKindStore, 1},       {kKindStore, 2},        {kKindData, 0},  {QDMX::Index, 0},
  };
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    // The table and the storeConfig pointers below refer to members of this same object, so it
    // must stay at one address while in use.
    recordTable[i].slot = &slots[i];
    recordTable[i].kind = kTable[i].kind;
    recordTable[i].subKind = kTable[i].subKind;
  }
  slots[kFrameStorePrev].storeConfig = &frameStoreConfig;
  slots[kFrameStoreCur].storeConfig = &frameStoreConfig;
  slots[kCounterStorePrev].storeConfig = &counterStoreConfig;
  slots[kCounterStoreCur].storeConfig = &counterStoreConfig;
  slots[kCaptureStore].storeConfig = &captureStoreConfig;
  slots[kMetadataStore].storeConfig = &metadataStoreConfig;
}

// The stores refer to the container's chunks: they go first.
CaptureWriter::~CaptureWriter() {
  for (WriterSlot& slot : slots) slot.store.reset();
}

// Starts the capture once; later calls return at the first line. halfSize is brought into
// 1..kMaxHalfSize before the stores are created, because InitRecordTable initialises the counter
// store from the arrayWords computed here.
void CaptureWriter::BeginCapture(uint32_t firstId) {
  if (initialised) return;
  readerContext = std::make_unique<QDMX::DataContextMemChunks>();
  if (halfSize == 0) halfSize = 1;
  if (halfSize > kMaxHalfSize) halfSize = kMaxHalfSize;
  counterStoreConfig.arrayWords = CounterStoreArrayWords(halfSize, kMaxHalfSize);
  InitRecordTable(recordTable, kSlotCount, firstId);
  if (!container) return;
  if (QDMX::DataChunk* header = slots[kFileHeader].chunk) {
    QDMX::ContainerContext::InitFileHeader(*header, QDMX::Raw);
    header->header->encoding = QDMX::Raw;
    container->AppendData(*header, kCaptureBanner, sizeof(kCaptureBanner) - 1);
    header->encodingPinned = true;
  }
  for (uint32_t s : {kThreadDataPrev, kThreadDataCur})
    if (slots[s].chunk) slots[s].chunk->writable = false;
  // The previous half holds no frames yet, so its stores are labelled as plain data. RotateHalves
  // later swaps in chunks that carry the store kind.
  SetHeaderKind(slots[kFrameStorePrev], kKindData);
  SetHeaderKind(slots[kCounterStorePrev], kKindData);
  RebuildMap();
}

// Exposes the newest part of a ring buffer through the label data chunk and records which stream
// positions it covers. An unchanged ring keeps its chunk, and segments are written again just when
// the capture store has been renewed since. A ring that has never been written to is accepted and
// yields no segments.
bool CaptureWriter::AddRingBufferData(const void* ringStart, uint32_t capacity,
                                      uint64_t writePosition) {
  WriterSlot& store = slots[kCaptureStore];
  WriterSlot& blobs = slots[kCaptureBlobs];
  WriterSlot& ring = slots[kLabelData];
  if (!initialised || !container || !store.chunk || !store.store || !blobs.chunk || !ring.chunk)
    return false;
  if (writePosition > 0 && (!ringStart || capacity == 0)) return false;

  const bool same = ringValid && ringStart == ringPointer && capacity == ringCapacity &&
                    writePosition == ringPosition;
  if (!same) {
    // The store already has segments for the earlier ring contents, so the chunk they refer to
    // can't be replaced until RenewChunkIds has restarted the store.
    if (ChunkId(store) == labelCoveredChunkId) return false;
    container->ClearData(*ring.chunk, true);
    pendingCount = 0;
    // A renumbering in RenewChunkIds has already given this chunk a fresh id; it is used once
    // instead of drawing another.
    if (idAssigned)
      idAssigned = false;
    else
      AssignNextId(ring);

    if (writePosition > 0) {
      // The margin is a sixteenth of the ring, rounded up, and leaves out the oldest bytes, which
      // a continuing producer overwrites first.
      const uint32_t margin = ringMargin ? capacity / 16 + (capacity % 16 != 0) : 0;
      if (margin < capacity) {
        const uint64_t kept = std::min<uint64_t>(capacity - margin, writePosition);
        // head is where the oldest kept byte lies, and the kept bytes split in two where they
        // wrap. With capacity 1600, a margin of 100 and writePosition 2000, kept is 1500, head
        // 500, first 1100 and second 400.
        const uint32_t head = static_cast<uint32_t>((writePosition - kept) % capacity);
        const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(kept, capacity - head));
        const uint32_t second = static_cast<uint32_t>(kept - first);
        const auto* base = static_cast<const uint8_t*>(ringStart);
        // The second part must begin on an 8-byte boundary because wordOffset counts in units of
        // 8. In the example 1100 % 8 is 4, so 4 zero bytes are added and it starts at 1104, which
        // is word 138.
        const uint32_t pad = second > 0 ? (8 - first % 8) % 8 : 0;
        bool ok = !(pad > 0 && first > 0xFFFFFFF8u);
        ok = ok && ring.chunk->AddDataReference(base + head, first);
        if (ok && pad > 0) ok = ring.chunk->AddDataReference(QDMX::ZeroBlock(), pad);
        if (ok && second > 0) ok = ring.chunk->AddDataReference(base, second);
        if (!ok) {
          container->ClearData(*ring.chunk, true);
          RebuildMap();
          return false;
        }
        const uint64_t oldest = writePosition - kept;
        pending[0] = {oldest, oldest + first, 0};
        pendingCount = 1;
        if (second > 0) {
          // The padding moves the chunk offset but not the stream positions: the example gives
          // 500..1600 at offset 0 and 1600..2000 at 1104.
          pending[1] = {oldest + first, writePosition, first + pad};
          pendingCount = 2;
        }
      }
    }
    ringPointer = ringStart;
    ringCapacity = capacity;
    ringPosition = writePosition;
    ringValid = true;
    RebuildMap();
  }

  if (pendingCount == 0 || ChunkId(store) == labelCoveredChunkId) return true;
  // PutRecord works on the current store and chunk, so these are borrowed and put back below, also
  // after a failure. The current key is not put back, so a caller must set its own again before
  // its next PutRecord.
  QDMX::KVStore* savedStore = currentStore;
  QDMX::DataChunk* savedChunk = currentRecordChunk;
  currentStore = store.store.get();
  currentRecordChunk = blobs.chunk;
  SetCurrentKey(RecordKey::Capture(kTypeLabelSegments));
  bool ok = true;
  for (uint32_t i = 0; i < pendingCount && ok; ++i) {
    LabelSegment segment;
    segment.begin = pending[i].begin;
    segment.end = pending[i].end;
    segment.wordOffset = pending[i].offset / 8;
    segment.chunkId = ChunkId(ring);
    ok = PutRecord(segment);
  }
  currentStore = savedStore;
  currentRecordChunk = savedChunk;
  if (!ok) return false;
  // Set after all segments are in, so that a repeated call with the same ring adds no duplicates.
  labelCoveredChunkId = ChunkId(store);
  return true;
}

// Closes a frame. With keep it joins the current half; without it the frames held so far are
// dropped too, though frame numbers keep rising. Run it before RotateHalves, which tests the new
// frameCounter and moves the store labelled here into the previous half.
bool CaptureWriter::EndFrame(bool more, bool keep) {
  ++frameCounter;
  bool renewHalves = false;
  if (keep) {
    ++currentHalfCount;
  } else {
    renewHalves = previousHalfCount + currentHalfCount > 0;
    previousHalfCount = 0;
    currentHalfCount = 0;
  }
  // Header chunks are renumbered just at a half boundary, and once the counter has run more than
  // kRenumberWindow past the file header's id.
  const bool renumber =
      halfSize != 0 && frameCounter % halfSize == 0 &&
      uint64_t{chunkIdCounter} > uint64_t{ChunkId(slots[kFileHeader])} + kRenumberWindow;
  SetHeaderKind(slots[kFrameStoreCur], kKindStore);
  SetHeaderHighWord(slots[kProgress], frameCounter);
  SetHeaderHighWord(slots[kFrameStoreCur], frameCounter);
  return RenewChunkIds(more, keep, renewHalves, renumber);
}

// Renews the ids without closing a frame, so the half boundary plays no part in the decision to
// renumber.
bool CaptureWriter::RenewChunkIds(bool more) {
  const bool renumber =
      uint64_t{chunkIdCounter} > uint64_t{ChunkId(slots[kFileHeader])} + kRenumberWindow;
  return RenewChunkIds(more, false, false, renumber);
}

// Gives the changed chunks new ids and restarts the stores whose contents are finished. The result
// is more or renumberHeaders and is returned even when nothing could be renewed; when work is
// done, it also decides whether the metadata chunks start afresh.
bool CaptureWriter::RenewChunkIds(bool more, bool renewSlot9, bool renewHalves,
                                  bool renumberHeaders) {
  const bool result = more || renumberHeaders;
  if (!framesStarted || !initialised || !container) return result;
  if (renewHalves) {
    for (uint32_t s : {kThreadDataPrev, kFrameBlobsPrev, kThreadDataCur, kFrameBlobsCur})
      ClearSlot(slots[s], true);
    for (uint32_t s :
         {kThreadDataPrev, kFrameBlobsPrev, kFrameStorePrev, kThreadDataCur, kFrameBlobsCur})
      AssignNextId(slots[s]);
  }
  if (renewSlot9) AssignNextId(slots[kFrameStoreCur]);
  AssignNextId(slots[kCounterStoreCur]);
  if (renumberHeaders) {
    // Moves the file header up by one and places the other three directly after it, then sets the
    // counter back. If the header had id 1, the four get 2 to 5 and the next chunk gets 6, however
    // high the counter had run.
    const uint32_t i = ChunkId(slots[kFileHeader]);
    auto setId = [&](uint32_t s, uint32_t id) {
      if (slots[s].chunk && slots[s].chunk->header) slots[s].chunk->header->chunkId = id;
    };
    setId(kFileHeader, i + 1);
    setId(kProgress, i + 2);
    setId(kLabelData, i + 3);
    idAssigned = true;
    setId(kIndex, i + 4);
    chunkIdCounter = i + 4;
  }
  // The blobs can be dropped because the capture store that refers to them is emptied below as
  // well.
  ClearSlot(slots[kCaptureBlobs], true);
  AssignNextId(slots[kCaptureBlobs]);
  AssignNextId(slots[kCaptureStore]);
  if (result) {
    ClearSlot(slots[kMetadataBlobs], true);
    AssignNextId(slots[kMetadataBlobs]);
    AssignNextId(slots[kMetadataStore]);
  }
  RebuildMap();
  RenewStore(slots[kCaptureStore], true, true);
  // The emptied store has no label segments, so the next AddRingBufferData call must write them
  // again, even for an unchanged ring.
  labelCoveredChunkId = 0;
  // The counter store keeps its contents across frames and is just attached again under its new
  // id.
  RenewStore(slots[kCounterStoreCur], false, false);
  if (renewHalves) {
    RenewStore(slots[kFrameStorePrev], true, true);
    RenewStore(slots[kFrameStoreCur], true, true);
  } else if (renewSlot9) {
    RenewStore(slots[kFrameStoreCur], false, false);
  }
  if (result) RenewStore(slots[kMetadataStore], true, true);
  return result;
}

// Acts when frameCounter is a multiple of halfSize: the previous half is discarded and the current
// one takes its place. With halfSize 4, frames 1 to 4 become the previous half at frame 4 and are
// dropped at frame 8. Call it once per frame, since a second call at the same count would discard
// the half just retired.
void CaptureWriter::RotateHalves() {
  if (!rotation || !initialised || !container || halfSize == 0 || frameCounter % halfSize != 0)
    return;
  previousHalfCount = 0;
  SetHeaderKind(slots[kFrameStorePrev], kKindData);
  SetHeaderHighWord(slots[kFrameStorePrev], frameCounter);
  ClearSlot(slots[kThreadDataPrev], true);
  ClearSlot(slots[kFrameBlobsPrev], true);
  // New ids go to the discarded chunks, which the swap turns into the current half. The retiring
  // chunks keep theirs, so references stored in them still resolve.
  for (uint32_t s : {kThreadDataPrev, kFrameBlobsPrev, kFrameStorePrev, kCounterStorePrev})
    AssignNextId(slots[s]);
  for (uint32_t s : {kThreadDataPrev, kFrameBlobsPrev, kFrameStorePrev, kCounterStorePrev}) {
    if (slots[s].chunk && slots[s + 1].chunk) slots[s].chunk->SwapWith(*slots[s + 1].chunk);
  }
  // previousHalfCount was set to 0 above, so the swap also leaves the current half empty.
  std::swap(previousHalfCount, currentHalfCount);
  RebuildMap();
  // The previous stores now sit on swapped chunks and attach with contents kept, while the current
  // ones are cleared and initialised.
  RenewStore(slots[kFrameStorePrev], false, false);
  RenewStore(slots[kCounterStorePrev], false, false);
  RenewStore(slots[kFrameStoreCur], true, true);
  RenewStore(slots[kCounterStoreCur], true, true);
  // The swap brought in a chunk that may be labelled as data. The frame store's label is left for
  // EndFrame to set when a frame is complete.
  SetHeaderKind(slots[kCounterStoreCur], kKindStore);
}

// True for frames above frameCounter - currentHalfCount, rearranged as a 64-bit sum so nothing
// goes below zero or wraps. With frameCounter 10 and two current frames, 9 and 10 pass and 8 does
// not. Numbers beyond frameCounter pass too.
bool CaptureWriter::FrameInCurrentHalf(uint32_t frame) const {
  return uint64_t{frame} + currentHalfCount >= uint64_t{frameCounter} + 1;
}

// With frameCounter 10 and two current frames this gives 9. An empty half gives the number after
// frameCounter, so a loop up to frameCounter runs zero times.
uint32_t CaptureWriter::GetCurrentFirstBlock() const {
  const uint64_t first = uint64_t{frameCounter} + 1;
  return first <= currentHalfCount ? 1 : static_cast<uint32_t>(first - currentHalfCount);
}

// Same reckoning over both halves: frameCounter 10 with 4 previous and 2 current frames gives 5.
uint32_t CaptureWriter::GetHeldFirstBlock() const {
  const uint64_t first = uint64_t{frameCounter} + 1;
  const uint64_t held = uint64_t{previousHalfCount} + currentHalfCount;
  if (first <= held) return 1;
  return static_cast<uint32_t>(std::min<uint64_t>(first - held, 0xFFFFFFFFu));
}

// Also limits halfSize and stores the new size in the configuration, so the answer agrees with
// what BeginCapture would use.
uint32_t CaptureWriter::GetCounterStoreSize() {
  if (halfSize == 0) halfSize = 1;
  if (halfSize > kMaxHalfSize) halfSize = kMaxHalfSize;
  counterStoreConfig.arrayWords = CounterStoreArrayWords(halfSize, kMaxHalfSize);
  return counterStoreConfig.arrayWords;
}

const FrameTable* CaptureWriter::LookupFrame(uint32_t frame) {
  uint32_t size = 0;
  const uint8_t* root = LookupFrameBlob(frame, &size, nullptr);
  return root ? GetFrameTable(root, size) : nullptr;
}

// Finds a frame's stored bytes by way of the store of the half it falls in. size must not be null
// and is written on success alone; reference is optional. A record with fewer bytes available than
// its stated length is treated as missing.
const uint8_t* CaptureWriter::LookupFrameBlob(uint32_t frame, uint32_t* size, uint64_t* reference) {
  if (!container) return nullptr;
  WriterSlot& slot = slots[FrameInCurrentHalf(frame) ? kFrameStoreCur : kFrameStorePrev];
  if (!slot.store) return nullptr;
  const RecordKey key = RecordKey::Id(kTypeFrame, frame);
  uint64_t ref = 0;
  if (!FindBlobReference(*slot.store, key, &ref)) return nullptr;
  uint32_t length = 0;
  uint32_t available = 0;
  const uint8_t* root = container->ReadRecord(ref, 1, &length, &available);
  if (!root || available < length) return nullptr;
  *size = length;
  if (reference) *reference = ref;
  return root;
}

// Blanks the log entries of threads that are not in liveThreads across all held frames, and marks
// their segments in the stored frame blobs so that later passes skip them. Stores and ids are
// touched just when something was blanked.
void CaptureWriter::Invalidate(bool publish) {
  if (!framesStarted || !container || GetBlockCount() == 0) return;
  bool blanked = false;
  for (uint64_t n = GetHeldFirstBlock(); n <= frameCounter; ++n) {
    const uint32_t frame = static_cast<uint32_t>(n);
    const bool current = FrameInCurrentHalf(frame);
    uint32_t size = 0;
    uint64_t reference = 0;
    const uint8_t* root = LookupFrameBlob(frame, &size, &reference);
    const FrameTable* table = root ? GetFrameTable(root, size) : nullptr;
    if (!table || !table->threads()) continue;
    QDMX::DataChunk* logs = slots[current ? kThreadDataCur : kThreadDataPrev].chunk;
    QDMX::DataChunk* blobChunk = container->LookupChunk(static_cast<uint32_t>(reference >> 32));
    // The low half of the reference counts 8-byte units, and the record's bytes start 4 bytes in:
    // a low word of 10 puts the root at 84.
    const uint64_t rootOffset = (reference & 0xFFFFFFFFu) * 8 + 4;
    const auto* threads = table->threads();
    for (uint32_t i = 0; i < threads->size(); ++i) {
      const ThreadSegment* segment = threads->Get(i);
      if (liveThreads.count(segment->threadId) || segment->Blanked()) continue;
      const uint64_t entries = uint64_t{segment->entryCount} * 8;
      const uint64_t offset = (segment->location & 0xFFFFFFFFu) * 8;
      // The location names its chunk in the upper 32 bits. Entries are zeroed just when that is
      // still the half's log chunk, as the offset means nothing in another one.
      if (segment->entryCount != 0 && logs && logs->header &&
          (segment->location >> 32) == logs->header->chunkId && offset + entries <= 0xFFFFFFFFu)
        container->MarkRangeZero(*logs, static_cast<uint32_t>(offset),
                                 static_cast<uint32_t>(entries));
      // The segment's place in the stored blob: mark it blanked there.
      const uint64_t at = rootOffset + (reinterpret_cast<const uint8_t*>(segment) - root) +
                          offsetof(ThreadSegment, reserved);
      const uint8_t one = 1;
      if (blobChunk && at <= 0xFFFFFFFFu)
        container->OverwriteData(*blobChunk, static_cast<uint32_t>(at), &one, 1);
      blanked = true;
    }
  }
  if (!blanked) return;
  static const uint8_t kZeros[8] = {};
  uint32_t ignored = 0;
  if (slots[kFrameBlobsPrev].chunk)
    container->AppendBlockAligned(*slots[kFrameBlobsPrev].chunk, kZeros, 8, &ignored, true);
  // The frame stores get new ids but keep their contents. The blob and log chunks keep their ids,
  // because stored references and segment locations contain them.
  AssignNextId(slots[kFrameStorePrev]);
  if (slots[kFrameBlobsCur].chunk)
    container->AppendBlockAligned(*slots[kFrameBlobsCur].chunk, kZeros, 8, &ignored, true);
  AssignNextId(slots[kFrameStoreCur]);
  RebuildMap();
  RenewStore(slots[kFrameStorePrev], false, false);
  RenewStore(slots[kFrameStoreCur], false, false);
  if (publish) MarkDirty();
}

// Selects the newest frames, at most halfSize and maxFrames of them, starting from the first whose
// profilerFrame reaches the minimum. With frameCounter 10 and a count of 3 the range is 8..10; if
// frame 8 is too old it becomes 9..10. This is not just a query: log data before the selection may
// be trimmed away.
void CaptureWriter::SelectBlocks(uint32_t maxFrames, uint32_t minProfilerFrame) {
  const uint32_t held = GetBlockCount();
  const uint32_t count = std::min({halfSize, held, maxFrames});
  if (count == 0) {
    selectionCount = selectionFirst = selectionLast = 0;
    return;
  }
  selectionLast = frameCounter;
  selectionFirst = static_cast<uint32_t>(std::max<int64_t>(1, int64_t{frameCounter} - count + 1));
  selectionCount = count;
  if (maxFrames == 0 || !container) return;

  uint64_t first = selectionFirst;
  const FrameTable* table = nullptr;
  // Frames without a readable table are passed over. If none qualifies, first ends one past
  // frameCounter, which the end of the method turns into an empty selection.
  for (; first <= frameCounter; ++first) {
    table = LookupFrame(static_cast<uint32_t>(first));
    if (table && table->profilerFrame() >= minProfilerFrame) break;
  }
  if (first == selectionFirst && maxFrames >= held && table &&
      table->profilerFrame() >= minProfilerFrame)
    return;

  // Drop the in-place log data that no kept frame refers to.
  QDMX::DataChunk* prev = slots[kThreadDataPrev].chunk;
  QDMX::DataChunk* cur = slots[kThreadDataCur].chunk;
  // Trimming takes an offset that counts bytes already trimmed, so trimBase plus the remaining
  // size is the chunk's end and drops everything in it.
  auto trimAll = [&](QDMX::DataChunk* chunk) {
    if (chunk && chunk->header)
      container->TrimFront(
          *chunk, static_cast<uint32_t>(std::min<uint64_t>(
                      uint64_t{chunk->trimBase} + chunk->header->decodedSize, 0xFFFFFFFFu)));
  };
  bool found = false;
  // Stops at the first selected frame with log entries, which decides the cut.
  for (uint64_t n = first; n <= frameCounter && !found; ++n) {
    const uint32_t frame = static_cast<uint32_t>(n);
    const FrameTable* t = LookupFrame(frame);
    if (!t || !t->threads()) continue;
    const bool current = FrameInCurrentHalf(frame);
    QDMX::DataChunk* logs = current ? cur : prev;
    uint64_t lowest = UINT64_MAX;
    for (const ThreadSegment* segment : *t->threads()) {
      if (segment->entryCount == 0) continue;
      found = true;
      if (logs && logs->header && (segment->location >> 32) == logs->header->chunkId)
        lowest = std::min<uint64_t>(lowest, (segment->location & 0xFFFFFFFFu) * 8);
    }
    if (!found) continue;
    // The lowest offset among the frame's threads: the others may start
    // before the first listed one.
    if (logs && lowest <= 0xFFFFFFFFu) container->TrimFront(*logs, static_cast<uint32_t>(lowest));
    // When the first needed entries are in the current half, nothing selected refers to the
    // previous half's log.
    if (current) trimAll(prev);
  }
  if (!found) {
    trimAll(prev);
    trimAll(cur);
  }
  if (first > frameCounter) {
    selectionCount = selectionFirst = selectionLast = 0;
    return;
  }
  selectionFirst = static_cast<uint32_t>(first);
  selectionLast = frameCounter;
  selectionCount = selectionLast - selectionFirst + 1;
}

void CaptureWriter::MarkDirty() {
  dirty = true;
  changed = true;
  if (autoPublish) Publish();
}

// Does nothing unless MarkDirty has run since the last publish. The index is built first so that
// the reader context receives chunks that include the up-to-date one.
void CaptureWriter::Publish() {
  if (!dirty || !container || !readerContext) return;
  dirty = false;
  if (QDMX::DataChunk* index = slots[kIndex].chunk) container->BuildIndexInMemory(*index);
  container->InitExternalDataContextWithDataChunks(*readerContext);
}

// ---------------------------------------------------------------------------
// StreamCaptureWriter

StreamCaptureWriter::StreamCaptureWriter(uint32_t capacity) {
  storeConfigs[0] = Params(11, 0, 10, 16);
  storeConfigs[1] = Params(10, 3, 12, CounterStoreArrayWords(capacity, kMaxCapacity));
  storeConfigs[2] = Params(9, 0, 12, 16);
  storeConfigs[3] = Params(10, 4, 10, 132);
  static constexpr struct {
    uint16_t kind;
    uint8_t subKind;
  } kTable[kSlotCount] = {
      {kKindLiveProgress, 0}, {kKindData, 0},       {kKindData, 0},  {kKindData, 0},
      {kKindStore, 3},        {kKindStore, 5},      {kKindStore, 1}, {kKindStore, 2},
      {kKindRecordEnd, 0},    {kKindCaptureEnd, 0},
  };
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    recordTable[i].slot = &slots[i];
    recordTable[i].kind = kTable[i].kind;
    recordTable[i].subKind = kTable[i].subKind;
  }
  for (uint32_t i = 0; i < 4; ++i) slots[kFrameStore + i].storeConfig = &storeConfigs[i];
}

StreamCaptureWriter::~StreamCaptureWriter() {
  for (WriterSlot& slot : slots) slot.store.reset();
}

// May be called again to start another stream: the first call creates the chunks, later ones reuse
// them.
void StreamCaptureWriter::Begin(uint32_t firstId, uint32_t firstSequence) {
  if (initialised)
    ResetRecordTable(recordTable, kSlotCount, firstId);
  else
    InitRecordTable(recordTable, kSlotCount, firstId);
  // One below the first number because NextSequence increments before writing: with firstSequence
  // 1, the first call writes 1.
  sequence = firstSequence - 1;
  frameCount = firstFrame = lastFrame = 0;
  if (slots[kCaptureEnd].chunk) slots[kCaptureEnd].chunk->excluded = true;
}

// Writes the same number to the progress chunk and the frame store, so the two headers agree.
void StreamCaptureWriter::NextSequence() {
  ++sequence;
  SetHeaderHighWord(slots[kProgress], sequence);
  SetHeaderHighWord(slots[kFrameStore], sequence);
}

}  // namespace LibKZ
