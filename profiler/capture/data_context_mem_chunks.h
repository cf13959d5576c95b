// A data context over an ordered list of memory blocks that other code owns:
// the source is the blocks' concatenation. The capture writer serves its
// live container through it (one header piece and the payload pieces per
// chunk, registered by chunk id); a captured chunk list is read through it
// as one source. Blocks are never copied: a read inside one block returns a
// pointer into it, a read across blocks is gathered into a scratch buffer.
//
// An offset index of 1025 points turns finding the block of an offset into
// one division and a short forward scan; chunk spans that cover ten blocks
// or more are binary-searched between their first and last block.
#pragma once

#include <cstdint>
#include <vector>

#include "profiler/capture/data_context.h"

namespace QDMX {

// Where a registered chunk's stored payload lies.
struct ChunkSpan {
  uint64_t offset = 0;      // absolute start of the payload
  uint32_t size = 0;        // stored size
  uint32_t firstBlock = 0;  // the block holding the first byte
  uint32_t lastBlock = 0;   // the block holding the last byte
  // The span covers ten blocks or more: lookups binary-search between the
  // first and the last block instead of scanning.
  bool searchBlocks = false;
};

class DataContextMemChunks : public IDataContext {
 public:
  // Index points of the offset index, less one.
  static constexpr uint32_t kIndexIntervals = 1024;

  DataContextMemChunks() = default;
  ~DataContextMemChunks() override = default;

  // Replaces the whole list by the caller's arrays, which the caller keeps
  // alive and unchanged. False, with nothing changed, for a list with a
  // null block of non-zero size or sizes whose sum overflows.
  bool SetChunks(const uint8_t* const* blocks, const uint32_t* sizes, uint32_t count);
  // Appends blocks: the arrays are copied, the blocks are not. Refused
  // after SetChunks with caller arrays (until Clear).
  bool AddChunks(const uint8_t* const* blocks, const uint32_t* sizes, uint32_t count);
  // Appends one container chunk, given as its header piece followed by its
  // payload pieces, and registers the payload under `chunkId`.
  bool AddDataChunk(uint32_t chunkId, const uint8_t* const* pieces, const uint32_t* sizes,
                    uint32_t count);
  // No blocks.
  void Clear();

  const uint8_t* GetChunkPointer(uint32_t chunkId, uint32_t offset, uint32_t len,
                                 uint32_t* available) override;
  uint32_t ReadChunk(uint32_t chunkId, uint32_t offset, uint32_t len, void* dst,
                     uint32_t dstCapacity) override;
  uint32_t Read(uint64_t offset, uint32_t len, void* dst, uint32_t dstCapacity) override;
  const uint8_t* GetPointer(uint64_t offset, uint32_t len, uint32_t* available) override;
  const uint8_t* GetPointerSequential(uint64_t offset, uint32_t len, uint32_t* available) override;
  void ResetSequentialCursor() override { cursor_ = 0; }
  void ReserveChunkIds(uint32_t count) override { chunkSpans_.Reserve(count); }
  void RegisterChunk(uint32_t chunkId, uint64_t offset, uint32_t storedSize) override;
  void ClearChunkIds() override { chunkSpans_.Clear(); }
  void BuildOffsetIndex() override;
  uint64_t GetSize() const override { return totalSize_; }
  bool HasStablePointers() const override { return false; }
  bool HasStableHeaderPointers() const override { return true; }
  bool PrefersChunkReads() const override { return true; }
  bool HasCheapRandomAccess() const override { return true; }

  // What tests look at.
  uint32_t BlockCount() const { return blockCount_; }
  uint64_t IndexStep() const { return indexStep_; }
  const std::vector<uint32_t>& OffsetIndex() const { return offsetIndex_; }
  uint32_t Cursor() const { return cursor_; }
  const ChunkSpan* FindSpan(uint32_t chunkId) const { return chunkSpans_.Find(chunkId); }
  // The block from which a lookup of `offset` starts scanning.
  uint32_t FirstCandidateBlock(uint64_t offset) const;
  const uint8_t* ScratchData(uint32_t slot) const { return scratch_.Data(slot); }

 private:
  // Registers a span; `pieces` is the piece count of AddDataChunk, 0 for a
  // plain registration.
  void Register(uint32_t chunkId, uint64_t offset, uint32_t size, uint32_t pieces);
  // The last block in [first, last] whose start is at most `offset`.
  uint32_t SearchBlock(uint64_t offset, uint32_t first, uint32_t last) const;
  // The common reader: finds `len` bytes at `offset` among blocks [first,
  // last]; a pointer into a block, a gathered scratch buffer, or, with a
  // copy target, the target. `endBlock` receives the block the read ended
  // in.
  const uint8_t* LocateRange(uint64_t offset, uint32_t len, uint32_t* available, bool search,
                             uint32_t first, uint32_t last, uint32_t* endBlock, uint8_t* target);

  std::vector<const uint8_t*> ownedBlocks_;
  std::vector<uint32_t> ownedSizes_;
  const uint8_t* const* blocks_ = nullptr;
  const uint32_t* blockSizes_ = nullptr;
  bool externalArrays_ = false;
  uint32_t blockCount_ = 0;
  uint64_t totalSize_ = 0;
  ScratchBuffers scratch_;
  std::vector<uint64_t> blockStarts_;
  ChunkIdMap<ChunkSpan> chunkSpans_;
  std::vector<uint32_t> offsetIndex_;
  uint64_t indexStep_ = 0;
  uint32_t cursor_ = 0;
};

}  // namespace QDMX
