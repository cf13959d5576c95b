// One capture container held in memory: an ordered list of chunk records,
// each with its 32-byte header and its payload as a list of data segments,
// over an optional data context from which payloads are read on demand.
//
// Producers create chunks, append bytes, records and references to their
// own memory, and trim ring-buffer chunks from the front; readers find
// chunks by id and ask for byte ranges, records or whole payloads. Nothing
// here raises or logs: failures come back as false, null or 0.
//
// A container is used by one thread at a time. Its lock levels (the lock
// base of the data contexts) only keep read pointers valid: the lock depth
// picks one of nine scratch buffers, so that a pointer from one level stays
// valid while deeper reads run.
//
// Every header, size and position of a loaded chunk is outside input: each
// is checked in 64 bits before a byte is touched or memory is allocated for
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "profiler/capture/block_queue.h"
#include "profiler/capture/container_format.h"
#include "profiler/capture/data_context.h"

namespace QDMX {

class IStreamProcessor;
class DataContextMemChunks;
struct TextSpan;

// One piece of a payload. The same record serves as a growable owned byte
// buffer (Resize). Moving a segment moves its ownership; destroying an owned
// segment frees its buffer.
struct DataSegment {
  // First byte of the piece; null only for an empty piece. A piece that
  // refers to caller memory is never written through.
  uint8_t* data = nullptr;
  // Bytes of the payload held by this piece.
  uint32_t length = 0;
  // Room of the piece: kAppendPiece for appended pieces, `length` for
  // references.
  uint32_t capacity = 0;
  // Size of the allocation behind an owned buffer; 0 for a piece that does
  // not head an allocation of its own.
  uint32_t allocationSize = 0;
  // The piece reads as `length` zero bytes whatever `data` points to.
  bool zeroFill = false;
  // Destroying the piece frees `data`.
  bool owned = false;

  DataSegment() = default;
  DataSegment(const DataSegment&) = delete;
  DataSegment& operator=(const DataSegment&) = delete;
  DataSegment(DataSegment&& other) noexcept;
  DataSegment& operator=(DataSegment&& other) noexcept;
  ~DataSegment() { Free(); }

  // Frees an owned buffer and zeroes every field.
  void Free();
  // Makes the buffer `n` bytes long: keeps it when its allocation holds n
  // bytes, else frees an owned buffer and allocates n bytes (contents
  // undefined), owned. False (nothing changed) when the memory cannot be
  // had.
  bool Resize(uint32_t n);
};

// Appending carves its pieces of this size from one allocation per call.
inline constexpr uint32_t kAppendPiece = 32768;
// A block of the key/value store's layout (AppendBlockAligned).
inline constexpr uint32_t kAlignedBlock = 16384;
// Stored payloads are read from storage in pieces of at most this size.
inline constexpr uint32_t kReadPiece = 32768;
// Zero-fill reads up to this length are served from one shared block.
inline constexpr uint32_t kZeroBlockSize = 65536;

using SegmentQueue = BlockQueue<DataSegment, 170>;

// The shared block of kZeroBlockSize zero bytes.
const uint8_t* ZeroBlock();

// One chunk of a container.
struct DataChunk {
  // How a read-only payload is reached.
  enum LoadMode : uint32_t {
    kLoadNormal = 0,      // raw payloads straight from storage, encoded ones decoded
    kLoadDirectOnly = 1,  // straight from storage only when its pointers are stable
    kLoadAlways = 2,      // always read into memory
  };

  // Created for writing: appending is allowed and the payload is in memory.
  bool writable = false;
  // Left out of writing, of the index and of most walks.
  bool excluded = false;
  // The writers leave this chunk's encoding as it is.
  bool encodingPinned = false;
  // The decoded payload was read in on demand and may be dropped again.
  bool loaded = false;
  // The payload consists of references to caller memory.
  bool referenceMode = false;
  uint32_t loadMode = kLoadNormal;
  // Null for a record not in use.
  ChunkHeader* header = nullptr;
  // The record allocated the header and frees it; otherwise it lies in
  // memory owned elsewhere (the loaded index entries or the storage).
  bool headerOwned = false;
  // The decoded payload, in order.
  SegmentQueue decoded;
  // A cached stored (encoded) form, filled while writing, cleared by every
  // change.
  SegmentQueue encoded;
  // Position of the first stored payload byte in the storage.
  uint64_t payloadPosition = 0;
  // Payload bytes already dropped from the front. Offsets given to reads
  // count from the untrimmed start: the first held byte has this offset.
  uint32_t trimBase = 0;

  DataChunk() = default;
  DataChunk(const DataChunk&) = delete;
  DataChunk& operator=(const DataChunk&) = delete;
  ~DataChunk() { Release(); }

  // Adds caller memory as one more payload piece, without copying; the
  // caller keeps it alive until the chunk is written or cleared. Needs an
  // owned header; a chunk not in reference mode must be empty. False for
  // null data with a non-zero length and when a size would pass 32 bits.
  bool AddDataReference(const void* data, uint32_t length);
  // Frees an owned header and every segment of both queues.
  void Release();
  // Clears the flags, load mode, payload position and trim base and frees
  // both queues, keeping an owned header buffer for reuse (a header owned
  // elsewhere is dropped).
  void ResetForReuse();
  // Gives the record an owned header of 32 zero bytes (reusing one it owns).
  // False when the memory cannot be had.
  bool MakeOwnedHeader();
  // Makes the record's header its own before it is changed: a header that
  // lies in the loaded index or in the storage (which may be the caller's
  // read-only bytes) is copied into an owned one, and the storage keeps its
  // bytes. False (nothing changed) when there is no header or the memory
  // cannot be had.
  bool OwnHeader();
  // Frees every decoded segment.
  void FreeDecoded() { decoded.clear(); }
  // Exchanges everything the two records hold (header, payload, flags), so
  // that each position of the container carries the other's chunk. Callers
  // rebuild the chunk-id map.
  void SwapWith(DataChunk& other) noexcept;
};

using ChunkQueue = BlockQueue<DataChunk, 28>;

// What loading learned from the first chunk.
struct FileInfo {
  // All four checks hold: the container is compatible.
  bool valid = false;
  bool magicFound = false;
  // The first chunk is a file header (kind 1).
  bool firstIsFileHeader = false;
  bool majorVersionMatches = false;
  bool producerIdMatches = false;
  uint16_t firstKind = 0;
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  uint64_t producerId = 0;  // 56 bits

  // Recomputes the three comparison flags from the raw fields and the
  // container defaults.
  void UpdateChecks();
  // Whether all four checks hold.
  bool IsCompatible() const;
};

// Taken at the start of a reload, one per chunk.
struct ReloadSnapshotEntry {
  uint32_t chunkId = 0;
  uint32_t storedSize = 0;
  uint32_t decodedSize = 0;
  uint32_t trimBase = 0;
};

class ContainerContext : public ILockable {
 public:
  // An empty container without storage.
  ContainerContext();
  // Over `storage` (also the lock parent, so locking the container locks
  // the storage first), loaded at once; `useIndex` lets loading take the
  // index path. Defined with the loading.
  ContainerContext(IDataContext* storage, bool useIndex);
  explicit ContainerContext(IDataContext* storage);
  explicit ContainerContext(DataContextSingleBuffer& storage, bool useIndex = false);
  ~ContainerContext() override;

  // The process-wide defaults every file header carries (container_library).
  static void SetContainerDefaults(uint64_t producerId, uint8_t majorVersion, uint8_t minorVersion);

  // --- Chunks ---

  // Appends a record with a zeroed owned header carrying `chunkId` and
  // returns the header, or null when the container holds 0xFFFFFFFF chunks
  // or memory ran out. Clears the chunk-id map: callers rebuild it when done.
  ChunkHeader* CreateChunk(uint32_t chunkId, bool writable);
  // Registers every record with a header under its id (an id seen twice
  // keeps its first record) and builds the dense table. False for an empty
  // container or one of more than 0xFFFFFFFF chunks.
  bool RebuildChunkIdMap();
  DataChunk* LookupChunk(uint32_t chunkId);
  // Stamps a record's header as a file header for `encoding`: kind 1, the
  // form bytes ("<!--A0BF" for 1 and 3), the producer word and the minor
  // version. The header of a loaded chunk is made the record's own first
  // (left as it was when that fails).
  static void InitFileHeader(DataChunk& chunk, uint8_t encoding);
  // The same stamp on a header the caller holds, in place.
  static void StampFileHeader(ChunkHeader& header, uint8_t encoding);
  // Records the chosen encoding and applies it to every non-excluded chunk
  // but the index (file-header-class kinds are re-stamped for it). A loaded
  // chunk that changes its encoding no longer matches its stored bytes: its
  // payload is read in first and kept in memory from then on (the chunk
  // becomes writable, in reference mode, so nothing is appended to it), and
  // its header becomes its own. A loaded chunk whose payload cannot be read
  // keeps its encoding.
  void SetEncoding(uint8_t encoding);
  void SetTableCaching(bool enable) { tableCaching = enable; }
  bool GetTableCaching() const { return tableCaching; }

  // --- Appending (a writable chunk with a header, unless said otherwise) ---

  // Appends `length` bytes (zeros when `data` is null). False in reference
  // mode, when the size would pass 32 bits or memory ran out (the chunk is
  // then as it was).
  bool AppendData(DataChunk& chunk, const void* data, uint32_t length);
  // Appends zero bytes until `decodedSize` is a multiple of `n`.
  bool AlignTo(DataChunk& chunk, uint32_t n);
  // Appends an 8-aligned record, optionally after a u64 length word and
  // followed by a zero byte; returns (chunkId << 32) | (offset / 8), 0 on
  // failure.
  uint64_t AppendRecord(DataChunk& chunk, const void* data, uint32_t length, bool lengthWord,
                        bool terminator);
  // Appends `length` bytes so that they do not cross a kAlignedBlock
  // boundary unless they are longer than a block; `offset` receives where
  // they start.
  bool AppendBlockAligned(DataChunk& chunk, const void* data, uint32_t length, uint32_t* offset,
                          bool align8);
  // Overwrites `length` payload bytes at `offset` of a writable chunk
  // (not in reference mode) in place. False when the range passes the
  // payload.
  bool OverwriteData(DataChunk& chunk, uint32_t offset, const void* data, uint32_t length);
  // For a read-only chunk: flags every reference piece that overlaps
  // [offset, offset + length) zero-fill, so that it is never read again.
  void MarkRangeZero(DataChunk& chunk, uint32_t offset, uint32_t length);
  // For a read-only chunk: drops the whole pieces below `newBase` from the
  // front and shortens the one across it.
  void TrimFront(DataChunk& chunk, uint32_t newBase);
  // Sizes and trim base to 0 (and, for ClearData, the payload freed), for a
  // writable chunk or with `force`; only for an owned header.
  void ClearData(DataChunk& chunk, bool force);
  void ResetSizes(DataChunk& chunk, bool force);

  // --- Payload access (offsets count from the untrimmed start) ---

  // A pointer to `length` decoded bytes at `offset`; `available` receives
  // how many bytes are readable there. Null when the chunk has no header,
  // `length` is 0, `offset` lies before the trim base or the range passes
  // the payload.
  const uint8_t* GetRange(DataChunk& chunk, uint32_t offset, uint32_t length, uint32_t* available);
  // Copies the range into `destination`.
  bool ReadChunkData(DataChunk& chunk, uint32_t offset, uint32_t length, void* destination,
                     uint32_t capacity);
  // A record by its reference; mode 1 reads a u32 length word at the
  // offset, any other mode the u64 AppendRecord writes before it.
  const uint8_t* ReadRecord(uint64_t reference, uint32_t mode, uint32_t* length,
                            uint32_t* available);
  // Makes the decoded payload resident; `loaded` tells whether it had to be
  // read in.
  bool EnsureDecoded(DataChunk& chunk, bool* loaded);
  void ReleaseReadOnlyPayloads();
  void ReleaseLoadedPayloads();
  void DropLoadedPayloads();
  void SetDropLoadedPayloads(bool enable);

  // The container as pieces in the compact binary layout (each chunk's
  // header, decoded payload and fill); valid until the next call or the
  // container's destruction. Null, null and 0 on failure.
  void GetAllDataChunks(const uint8_t**& pointers, uint32_t*& sizes, uint32_t& count);
  // Makes `memory` serve the container's bytes without copying.
  void InitExternalDataContextWithDataChunks(DataContextMemChunks& memory);

  // --- Loading (container_loader.cc) ---

  void Load();
  bool Refresh(const uint32_t*& changedIds, uint32_t& changedCount, bool& fileChanged);

  // --- Writing (container_writer.cc) ---

  bool Write(IStreamProcessor* output, bool streamChunks, bool binary, bool writeIndex,
             const TextSpan* preamble, const uint8_t* encoding);
  bool Write(IStreamProcessor* output, uint8_t encoding, bool streamChunks, bool binary,
             bool writeIndex, const TextSpan* preamble);
  bool AddIndexEntry(DataChunk& index, const ChunkHeader& header, uint64_t payloadOffset);
  bool BuildIndexInMemory(DataChunk& index);
  uint64_t TotalSize(bool binary);
  std::vector<uint8_t> WriteToBuffer(bool binary);
  bool EncodeAll(std::vector<DataChunk*>& loadedChunks);
  bool EncodeChunks();
  void DropEncodings(std::vector<DataChunk*>& loadedChunks);

  // --- Fields ---

  // The storage; null for a container built in memory. Also the lock
  // parent.
  IDataContext* dataContext = nullptr;
  // The form found by loading.
  Form form = Form::kNone;
  bool MagicValid() const { return form != Form::kNone; }
  bool BareText() const { return form == Form::kBareText; }
  bool TextForm() const { return IsTextForm(form); }
  FileInfo fileInfo;
  // The loaded index payload, or a pointer into stable storage; headers of
  // chunks found through the index point into it.
  DataSegment indexEntries;
  // The chunks, in container order. A record never moves while it is here.
  ChunkQueue chunks;
  // The previous list during a reload.
  ChunkQueue spareChunks;
  ChunkIdMap<DataChunk*> chunkIdMap;
  std::vector<ReloadSnapshotEntry> reloadSnapshot;
  // The last reload found a different first chunk id.
  bool fileChanged = false;
  uint32_t firstChunkId = 0;
  uint32_t indexChunkId = 0;
  uint32_t lowestChunkId = 0;
  uint32_t highestChunkId = 0;
  // Readers of key/value tables may copy a whole read-only table.
  bool tableCaching = false;
  // Payloads read on demand are marked loaded (droppable).
  bool dropLoadedPayloads = false;
  // Writes fail when a size or position would not fit in 32 bits.
  bool limit32 = false;
  uint8_t chosenEncoding = 0;
  bool encodingChosen = false;
  // Loading may take the index path.
  bool useIndex = false;
  // Chunks that changed or vanished in the last reload.
  std::vector<uint32_t> changedChunkIds;
  // One per buffer slot, for reads that span segments.
  DataSegment scratch[kBufferSlots];
  // The output of GetAllDataChunks.
  std::vector<const uint8_t*> pieces;
  std::vector<uint32_t> pieceSizes;

 private:
  // A range located relative to the first held byte.
  const uint8_t* Locate(DataChunk& chunk, uint32_t offset, uint32_t length, uint32_t* available);
  const uint8_t* Gather(DataChunk& chunk, size_t first, uint32_t offsetInFirst, uint32_t length,
                        uint32_t* available);
  const uint8_t* ReadOnDemand(DataChunk& chunk, uint32_t offset, uint32_t length,
                              uint32_t* available);
  bool LoadPayload(DataChunk& chunk);
  uint8_t* ScratchFor(uint32_t length);
  // The walk behind GetAllDataChunks and InitExternalDataContextWithDataChunks.
  template <typename PerChunk>
  bool ListPieces(PerChunk&& perChunk);
};

}  // namespace QDMX
