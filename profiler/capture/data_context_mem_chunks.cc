/*
 * Reads byte ranges out of separate memory blocks as if they were one run of bytes. Setting or
 * appending blocks fills a table of running block starts, and chunk registration records which
 * blocks hold a payload. A read checks its range, takes a first block from the offset index, a
 * binary search, the cursor or the chunk's span, and leaves the rest to LocateRange. Any change of
 * the list switches the index off, so BuildOffsetIndex belongs after the last one.
 */
#include "profiler/capture/data_context_mem_chunks.h"

#include <cstring>

namespace QDMX {

namespace {

// A block list is sound when both arrays are there, no block of non-zero
// size is null and the sizes add up within 64 bits. `sum` receives the sum.
bool memChunksValidList(const uint8_t* const* blocks, const uint32_t* sizes, uint32_t count,
                        uint64_t* sum) {
  if (blocks == nullptr || sizes == nullptr) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (blocks[i] == nullptr && sizes[i] != 0) return false;
    if (UINT64_MAX - total < sizes[i]) return false;
    total += sizes[i];
  }
  *sum = total;
  return true;
}

void memChunksSetAvailable(uint32_t* available, uint64_t count) {
  if (available != nullptr) *available = count > UINT32_MAX ? UINT32_MAX : uint32_t(count);
}

}  // namespace

bool DataContextMemChunks::SetChunks(const uint8_t* const* blocks, const uint32_t* sizes,
                                     uint32_t count) {
  uint64_t sum = 0;
  if (count > 0 && !memChunksValidList(blocks, sizes, count, &sum)) return false;
  // The new start table is built aside and swapped in later: if its allocation throws, the old
  // list is still whole.
  std::vector<uint64_t> starts;
  try {
    starts.resize(count);
  } catch (const std::exception&) {
    return false;
  }
  uint64_t running = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Sizes 10, 0, 5 give starts 0, 10, 10, so an empty block shares its start with the block
    // after it.
    starts[i] = running;
    running += sizes[i];
  }
  blocks_ = count > 0 ? blocks : nullptr;
  blockSizes_ = count > 0 ? sizes : nullptr;
  // Borrowed arrays cannot grow, so this flag makes AddChunks refuse. A count of 0 drops it and
  // allows appending again.
  externalArrays_ = count > 0;
  blockCount_ = count;
  ownedBlocks_.clear();
  ownedSizes_.clear();
  // The index, the spans and the cursor hold block numbers of the old list, so they go with it.
  offsetIndex_.clear();
  indexStep_ = 0;
  chunkSpans_.Clear();
  blockStarts_.swap(starts);
  totalSize_ = sum;
  cursor_ = 0;
  return true;
}

void DataContextMemChunks::Clear() { SetChunks(nullptr, nullptr, 0); }

bool DataContextMemChunks::AddChunks(const uint8_t* const* blocks, const uint32_t* sizes,
                                     uint32_t count) {
  if (count == 0) return true;
  uint64_t sum = 0;
  if (blocks == nullptr || sizes == nullptr || externalArrays_ ||
      !memChunksValidList(blocks, sizes, count, &sum))
    return false;
  if (UINT64_MAX - totalSize_ < sum || UINT32_MAX - blockCount_ < count) return false;
  try {
    ownedBlocks_.reserve(size_t(blockCount_) + count);
    ownedSizes_.reserve(size_t(blockCount_) + count);
    blockStarts_.reserve(size_t(blockCount_) + count);
  } catch (const std::exception&) {
    return false;
  }
  // With the room reserved, nothing below can fail.
  for (uint32_t i = 0; i < count; ++i) {
    ownedBlocks_.push_back(blocks[i]);
    ownedSizes_.push_back(sizes[i]);
    blockStarts_.push_back(totalSize_);
    totalSize_ += sizes[i];
  }
  blockCount_ += count;
  // Reserving may have moved the vectors' storage, so both pointers are taken afresh.
  blocks_ = ownedBlocks_.data();
  blockSizes_ = ownedSizes_.data();
  // Lookups binary-search until the index is built again.
  indexStep_ = 0;
  return true;
}

bool DataContextMemChunks::AddDataChunk(uint32_t chunkId, const uint8_t* const* pieces,
                                        const uint32_t* sizes, uint32_t count) {
  uint64_t sum = 0;
  if (pieces == nullptr || sizes == nullptr || count == 0 ||
      !memChunksValidList(pieces, sizes, count, &sum))
    return false;
  // The first piece is the header: pieces of 32, 5, 6, 7 and 5 bytes give a payload of 55 - 32 =
  // 23.
  const uint64_t payload = sum - sizes[0];
  if (payload > UINT32_MAX) return false;
  if (UINT64_MAX - totalSize_ < sum) return false;
  // Taken before AddChunks, which moves totalSize_ on.
  const uint64_t payloadOffset = totalSize_ + sizes[0];
  if (!AddChunks(pieces, sizes, count)) return false;
  Register(chunkId, payloadOffset, uint32_t(payload), count);
  return true;
}

// Of blocks sharing a start the last one wins: with starts 0, 10, 10 offset 10 gives block 2, not
// the empty block 1.
uint32_t DataContextMemChunks::SearchBlock(uint64_t offset, uint32_t first, uint32_t last) const {
  // The last block in [first, last] whose start is <= offset; `first` when
  // there is none.
  uint32_t lo = first;
  uint32_t hi = last;
  while (lo < hi) {
    // Rounding up keeps mid above lo; with lo 0 and hi 1, rounding down would give mid 0 and loop
    // forever.
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    if (blockStarts_[mid] <= offset)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

void DataContextMemChunks::Register(uint32_t chunkId, uint64_t offset, uint32_t size,
                                    uint32_t pieces) {
  if (blockCount_ == 0) return;
  ChunkSpan span;
  span.offset = offset;
  span.size = size;
  if (pieces > 0 || size == 0) {
    // The pieces are the newest blocks, so no search is needed: 5 blocks and 5 pieces put the
    // payload in blocks 1 to 4. A header alone leaves both numbers at 0.
    if (pieces >= 2 && pieces <= blockCount_) {
      span.firstBlock = blockCount_ - pieces + 1;
      span.lastBlock = blockCount_ - 1;
    }
  } else {
    // A plain registration must lie inside the present list, so its blocks have to be added first.
    // The check also keeps offset + size - 1 from wrapping.
    if (offset >= totalSize_ || totalSize_ - offset < size) return;
    span.firstBlock = SearchBlock(offset, 0, blockCount_ - 1);
    span.lastBlock = SearchBlock(offset + size - 1, 0, blockCount_ - 1);
  }
  span.searchBlocks = span.lastBlock > span.firstBlock && span.lastBlock - span.firstBlock >= 9;
  chunkSpans_.Insert(chunkId, span);
}

void DataContextMemChunks::RegisterChunk(uint32_t chunkId, uint64_t offset, uint32_t storedSize) {
  Register(chunkId, offset, storedSize, 0);
}

void DataContextMemChunks::BuildOffsetIndex() {
  chunkSpans_.BuildDense();
  if (totalSize_ == 0 || blockCount_ == 0) return;
  if (offsetIndex_.size() <= kIndexIntervals) {
    try {
      offsetIndex_.resize(kIndexIntervals + 1);
    } catch (const std::exception&) {
      offsetIndex_.clear();
      indexStep_ = 0;
      return;  // lookups keep binary-searching
    }
  }
  // Rounded up so that 1024 steps reach the end: 1,000,000 bytes give 977. Rounding down would
  // leave a tail beyond the table, and a step of 0 for sources under 1024 bytes.
  indexStep_ = totalSize_ / kIndexIntervals + (totalSize_ % kIndexIntervals != 0 ? 1 : 0);
  uint32_t block = 0;
  for (uint32_t i = 0; i <= kIndexIntervals; ++i) {
    const uint64_t point =
        i != 0 && indexStep_ > UINT64_MAX / i ? UINT64_MAX : uint64_t(i) * indexStep_;
    // The points ascend, so `block` only moves forward and the table costs one pass over the
    // blocks. Stopping at a block that starts exactly at the point, even an empty one, is fine
    // because LocateRange scans forward from the entry.
    while (block + 1 < blockCount_ && blockStarts_[block] != point &&
           point - blockStarts_[block] >= blockSizes_[block])
      ++block;
    offsetIndex_[i] = block;
  }
}

uint32_t DataContextMemChunks::FirstCandidateBlock(uint64_t offset) const {
  if (blockCount_ == 0) return 0;
  if (indexStep_ != 0) {
    // Names the last point at or below the offset: 999,999 / 977 is entry 1023. An offset beyond
    // the table falls through to the search.
    const uint64_t entry = offset / indexStep_;
    if (entry < offsetIndex_.size()) return offsetIndex_[entry];
  }
  return SearchBlock(offset, 0, blockCount_ - 1);
}

const uint8_t* DataContextMemChunks::LocateRange(uint64_t offset, uint32_t len, uint32_t* available,
                                                 bool search, uint32_t first, uint32_t last,
                                                 uint32_t* endBlock, uint8_t* target) {
  uint32_t slot = 0;
  // Only pointer requests take a scratch slot; a read with a copy target leaves bytes gathered
  // earlier untouched.
  if (target == nullptr) slot = BeginPointerRequest();
  memChunksSetAvailable(available, 0);
  if (blockCount_ == 0) return nullptr;
  if (last >= blockCount_) last = blockCount_ - 1;
  if (search && first <= last) first = SearchBlock(offset, first, last);
  if (first > last) return nullptr;
  uint32_t i = first;
  for (; i <= last; ++i) {
    // The first test keeps the subtraction from wrapping. An empty block never passes the second,
    // so a request at the very end of the source fails even with `len` 0.
    if (blockStarts_[i] <= offset && offset - blockStarts_[i] < blockSizes_[i]) break;
  }
  if (i > last) return nullptr;
  const uint64_t inBlock = offset - blockStarts_[i];
  const uint64_t held = blockSizes_[i] - inBlock;
  if (held >= len) {
    if (endBlock != nullptr) *endBlock = i;
    if (target != nullptr) {
      if (len != 0) std::memcpy(target, blocks_[i] + inBlock, len);
      memChunksSetAvailable(available, len);
      return target;
    }
    // Reports all that the block still holds: 2 bytes at offset 3 of a 10-byte block report 7.
    memChunksSetAvailable(available, held);
    return blocks_[i] + inBlock;
  }
  uint8_t* destination = target != nullptr ? target : scratch_.Grow(slot, len);
  if (destination == nullptr) return nullptr;
  uint64_t gathered = 0;
  uint32_t copiedFrom = i;
  for (uint32_t b = i; b <= last && gathered < len; ++b) {
    const uint64_t from = b == i ? inBlock : 0;
    const uint64_t room = blockSizes_[b] - from;
    const uint64_t take = room < len - gathered ? room : len - gathered;
    // An empty block may be null, so it is skipped before memcpy. Reading 3 bytes at offset 9 over
    // sizes 10, 0, 5 takes 1 byte, none, then 2.
    if (take == 0) continue;
    std::memcpy(destination + gathered, blocks_[b] + from, take);
    gathered += take;
    copiedFrom = b;
  }
  if (gathered < len) return nullptr;
  memChunksSetAvailable(available, len);
  if (endBlock != nullptr) *endBlock = copiedFrom;
  return destination;
}

const uint8_t* DataContextMemChunks::GetPointer(uint64_t offset, uint32_t len,
                                                uint32_t* available) {
  if (blockCount_ == 0 || offset > totalSize_ || totalSize_ - offset < len) {
    memChunksSetAvailable(available, 0);
    ClearFreshLocks();
    return nullptr;
  }
  return LocateRange(offset, len, available, false, FirstCandidateBlock(offset), blockCount_ - 1,
                     nullptr, nullptr);
}

const uint8_t* DataContextMemChunks::GetPointerSequential(uint64_t offset, uint32_t len,
                                                          uint32_t* available) {
  if (blockCount_ == 0 || offset > totalSize_ || totalSize_ - offset < len) {
    memChunksSetAvailable(available, 0);
    ClearFreshLocks();
    return nullptr;
  }
  uint32_t first = FirstCandidateBlock(offset);
  // Going on from where the last forward read ended, unless the index
  // already starts further on.
  if (cursor_ < blockCount_ && offset >= blockStarts_[cursor_] && cursor_ > first) first = cursor_;
  uint32_t ended = cursor_;
  const uint8_t* result =
      LocateRange(offset, len, available, false, first, blockCount_ - 1, &ended, nullptr);
  // A failed read leaves the cursor alone; a successful one further back moves it back.
  if (result != nullptr) cursor_ = ended;
  return result;
}

uint32_t DataContextMemChunks::Read(uint64_t offset, uint32_t len, void* dst,
                                    uint32_t dstCapacity) {
  if (dstCapacity < len || dst == nullptr || blockCount_ == 0 || offset > totalSize_ ||
      totalSize_ - offset < len)
    return 0;
  uint32_t available = 0;
  const uint8_t* result = LocateRange(offset, len, &available, false, FirstCandidateBlock(offset),
                                      blockCount_ - 1, nullptr, static_cast<uint8_t*>(dst));
  return result != nullptr ? len : 0;
}

const uint8_t* DataContextMemChunks::GetChunkPointer(uint32_t chunkId, uint32_t offset,
                                                     uint32_t len, uint32_t* available) {
  const ChunkSpan* span = chunkSpans_.Find(chunkId);
  // The limit is the chunk's own size, so a request longer than the payload fails even where the
  // source goes on.
  if (span == nullptr || offset > span->size || span->size - offset < len ||
      UINT64_MAX - span->offset < offset) {
    memChunksSetAvailable(available, 0);
    ClearFreshLocks();
    return nullptr;
  }
  return LocateRange(span->offset + offset, len, available, span->searchBlocks, span->firstBlock,
                     span->lastBlock, nullptr, nullptr);
}

uint32_t DataContextMemChunks::ReadChunk(uint32_t chunkId, uint32_t offset, uint32_t len, void* dst,
                                         uint32_t dstCapacity) {
  if (dstCapacity < len || dst == nullptr) return 0;
  const ChunkSpan* span = chunkSpans_.Find(chunkId);
  if (span == nullptr || offset > span->size || span->size - offset < len ||
      UINT64_MAX - span->offset < offset)
    return 0;
  uint32_t available = 0;
  const uint8_t* result =
      LocateRange(span->offset + offset, len, &available, span->searchBlocks, span->firstBlock,
                  span->lastBlock, nullptr, static_cast<uint8_t*>(dst));
  return result != nullptr ? len : 0;
}

}  // namespace QDMX
