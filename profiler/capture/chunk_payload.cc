// Reading a chunk's payload: byte ranges, records and whole payloads, from
// the pieces in memory, straight from the storage, or read in and decoded on
// demand; and the container listed as pieces for a zero-copy view.
#include "profiler/capture/container_context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "profiler/capture/container_writer.h"
#include "profiler/capture/data_context_mem_chunks.h"
#include "profiler/capture/stream_processor.h"

namespace QDMX {
namespace {

// One LZ4 sequence turns a token, a two-byte offset and n extra length
// bytes into at most 19 + 255 n bytes of output; literals copy one to one.
// So no LZ4 frame of S stored bytes decodes to more than 255 S bytes.
constexpr uint64_t kPayloadLZ4MaxExpansion = 255;

// The most bytes `storedSize` stored bytes of `encoding` can decode to.
uint64_t payloadLargestDecodedSize(uint8_t encoding, uint64_t storedSize) {
  // Base64: four characters per three bytes; a tail of 2 or 3 characters
  // gives 1 or 2 bytes, which the floor of 3/4 covers.
  const uint64_t base64 = storedSize / 4 * 3 + (storedSize % 4) * 3 / 4;
  switch (encoding) {
    case Raw:
      return storedSize;
    // Ten characters give 6 bytes for the two whole groups and 2 * 3 / 4 = 1 for the tail, so 7.
    case Base64:
      return base64;
    case LZ4:
      return storedSize * kPayloadLZ4MaxExpansion;
    // The Base64 layer comes off first and its result is what LZ4 expands: ten characters give at
    // most 7 * 255 = 1785 bytes.
    case LZ4Base64:
      return base64 * kPayloadLZ4MaxExpansion;
    // A zero bound makes LoadPayload refuse an encoding not listed here, because it has already
    // ruled out a decoded size of zero.
    default:
      return 0;
  }
}

// An owned buffer from malloc, freed unless released.
struct PayloadBuffer {
  // malloc(0) may return null, so one byte is asked for instead and a null `data` always means
  // that the allocation failed.
  explicit PayloadBuffer(size_t n) : data(static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n))) {}
  ~PayloadBuffer() { std::free(data); }
  // Leaves null behind, which the destructor can pass to free without effect.
  uint8_t* release() { return std::exchange(data, nullptr); }
  uint8_t* data;
};

}  // namespace

// Returns the buffer of the current slot with room for `length` bytes, or null if it can't grow.
// The bytes stay valid until the slot is used again: another call in the same slot may overwrite
// them or move the buffer.
uint8_t* ContainerContext::ScratchFor(uint32_t length) {
  DataSegment& buffer = scratch[CurrentBufferSlot()];
  // Scratch buffers only grow.
  if (buffer.allocationSize < length && !buffer.Resize(length)) return nullptr;
  return buffer.data;
}

// Checks the range against the chunk, then lets Locate find the bytes. `offset` counts from the
// untrimmed start, so with a trimBase of 100 offset 140 is payload byte 40. An empty range, or one
// that leaves the payload, yields null with `*available` at 0.
const uint8_t* ContainerContext::GetRange(DataChunk& chunk, uint32_t offset, uint32_t length,
                                          uint32_t* available) {
  if (available != nullptr) *available = 0;
  const uint8_t* result = nullptr;
  uint32_t readable = 0;
  if (chunk.header != nullptr && length != 0 && offset >= chunk.trimBase) {
    const uint32_t relative = offset - chunk.trimBase;
    // Added in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass the bounds check.
    const uint64_t end = uint64_t{relative} + length;
    if (end <= chunk.header->decodedSize) {
      result = Locate(chunk, relative, length, &readable);
      // Never more than the rest of the payload.
      readable = std::min<uint64_t>(readable, chunk.header->decodedSize - relative);
    }
  }
  // Done on failure too, and after Locate, which may still have to pick a scratch slot. ReadRecord
  // relies on this when it renews the lock between its two reads.
  ClearFreshLocks();
  if (result == nullptr) return nullptr;
  if (available != nullptr) *available = readable;
  return result;
}

// Finds a range that GetRange has already checked; `offset` is relative to the trimmed start and
// `length` is not zero. Appended chunks are indexed by division, other pieces are walked in order,
// and a read-only chunk without pieces goes to ReadOnDemand.
const uint8_t* ContainerContext::Locate(DataChunk& chunk, uint32_t offset, uint32_t length,
                                        uint32_t* available) {
  SegmentQueue& pieces = chunk.decoded;
  if (chunk.writable && !chunk.referenceMode) {
    // Appended pieces are full kAppendPiece pieces except the last.
    const size_t first = offset / kAppendPiece;
    const uint32_t inside = offset % kAppendPiece;
    // The piece of the last byte, not of the end: a range that stops exactly at a piece boundary
    // stays in one piece. With pieces of 100 bytes, offset 250 and length 50 end at byte 299,
    // still in piece 2.
    const size_t last = (uint64_t{offset} + length - 1) / kAppendPiece;
    if (last >= pieces.size()) return nullptr;
    if (first != last) return Gather(chunk, first, inside, length, available);
    DataSegment& piece = pieces[first];
    if (piece.data == nullptr || uint64_t{inside} + length > piece.length) return nullptr;
    *available = piece.length - inside;
    return piece.data + inside;
  }
  // LoadPayload adds a piece before ReadOnDemand calls back into Locate, so the second pass skips
  // this branch and the recursion ends.
  if (!chunk.writable && pieces.empty()) return ReadOnDemand(chunk, offset, length, available);

  uint64_t start = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    DataSegment& piece = pieces[i];
    // For pieces of 10 and 20 bytes, offset 15 skips the first, leaving `inside` at 5 and
    // `remaining` at 15. Pieces of length zero are passed over the same way.
    if (offset >= start + piece.length) {
      start += piece.length;
      continue;
    }
    const uint32_t inside = static_cast<uint32_t>(offset - start);
    const uint32_t remaining = piece.length - inside;
    if (remaining < length) return Gather(chunk, i, inside, length, available);
    if (piece.zeroFill) {
      // A zero piece has no bytes of its own. Short ranges share the constant zero block, so
      // `available` may not promise more than that block holds; longer ones are built in scratch.
      if (length <= kZeroBlockSize) {
        *available = std::min(remaining, kZeroBlockSize);
        return ZeroBlock();
      }
      uint8_t* zeros = ScratchFor(length);
      if (zeros == nullptr) return nullptr;
      std::memset(zeros, 0, length);
      *available = length;
      return zeros;
    }
    if (piece.data == nullptr) return nullptr;
    *available = remaining;
    return piece.data + inside;
  }
  return nullptr;
}

// Serves a range that runs over the end of piece `first`: in place if the pieces adjoin in memory,
// otherwise copied together in scratch.
const uint8_t* ContainerContext::Gather(DataChunk& chunk, size_t first, uint32_t offsetInFirst,
                                        uint32_t length, uint32_t* available) {
  SegmentQueue& pieces = chunk.decoded;
  const DataSegment& head = pieces[first];
  if (!head.zeroFill && head.data != nullptr) {
    // Pieces carved from one allocation follow each other in memory: a
    // range across them needs no copy. Every piece but the last of the run
    // must be full, so that its room ends where its bytes do.
    uint64_t covered = head.length - offsetInFirst;
    size_t i = first;
    while (covered < length && i + 1 < pieces.size()) {
      const DataSegment& previous = pieces[i];
      const DataSegment& next = pieces[i + 1];
      // A nonzero allocationSize marks a piece that starts an allocation of its own. Even if its
      // address happened to follow the previous piece, the two must not be read as one run.
      if (next.zeroFill || next.allocationSize != 0 || next.data == nullptr ||
          previous.length != previous.capacity || next.data != previous.data + previous.capacity)
        break;
      covered += next.length;
      ++i;
    }
    if (covered >= length) {
      *available = static_cast<uint32_t>(std::min<uint64_t>(covered, 0xFFFFFFFFu));
      return head.data + offsetInFirst;
    }
  }

  uint8_t* out = ScratchFor(length);
  if (out == nullptr) return nullptr;
  uint32_t done = 0;
  uint32_t skip = offsetInFirst;
  // With pieces of 10 and 20 bytes, a start of 7 and a length of 8, the first round copies 3 bytes
  // and the second 5.
  for (size_t i = first; i < pieces.size() && done < length; ++i) {
    const DataSegment& piece = pieces[i];
    if (skip > piece.length) return nullptr;
    const uint32_t take = std::min(piece.length - skip, length - done);
    if (take > 0) {
      if (piece.zeroFill)
        std::memset(out + done, 0, take);
      else if (piece.data == nullptr)
        return nullptr;
      else
        std::memcpy(out + done, piece.data + skip, take);
    }
    done += take;
    // The offset applies to the first piece; the following ones are read from their beginning.
    skip = 0;
  }
  // The pieces ended before the range did. The scratch bytes past `done` are stale, so nothing is
  // returned.
  if (done < length) return nullptr;
  *available = length;
  return out;
}

// Chooses between pointing into the storage and loading the whole payload. Encoded payloads must
// be loaded, since their stored bytes are not the ones asked for; raw ones are loaded when
// dropping is on outside a transient read, or when the chunk's load mode demands it.
const uint8_t* ContainerContext::ReadOnDemand(DataChunk& chunk, uint32_t offset, uint32_t length,
                                              uint32_t* available) {
  if (dataContext == nullptr) return nullptr;
  const bool encoded = chunk.header->encoding != Raw;
  bool load;
  if (dropLoadedPayloads && GetTransientCount() == 0)
    load = true;
  else if (chunk.loadMode == DataChunk::kLoadAlways)
    load = true;
  else if (chunk.loadMode == DataChunk::kLoadDirectOnly && !dataContext->HasStablePointers())
    load = true;
  else
    load = encoded;

  if (!load) {
    if (dataContext->PrefersChunkReads())
      return dataContext->GetChunkPointer(chunk.header->chunkId, offset, length, available);
    const uint64_t position = chunk.payloadPosition + offset;
    // A sum smaller than its first term has wrapped around 64 bits.
    if (position < chunk.payloadPosition) return nullptr;
    return dataContext->GetPointer(position, length, available);
  }
  if (!LoadPayload(chunk)) return nullptr;
  // Marks the payload as one that ReleaseLoadedPayloads may free again; with dropping off it
  // stays.
  chunk.loaded = dropLoadedPayloads;
  return Locate(chunk, offset, length, available);
}

// Reads the whole payload into one new buffer, decoding if needed, and adds it to the chunk as a
// single owned piece. On a failure before that last step the chunk is unchanged and PayloadBuffer
// frees the memory. Callers make sure that the chunk has no pieces yet.
bool ContainerContext::LoadPayload(DataChunk& chunk) {
  if (dataContext == nullptr || chunk.header == nullptr) return false;
  const ChunkHeader& header = *chunk.header;
  const uint32_t decodedSize = header.decodedSize;
  if (decodedSize == 0 || decodedSize > kMaxDecodedSize || header.encoding > kLastEncoding)
    return false;
  // The stored bytes come from outside: they must lie inside the storage,
  // and they must be able to decode to `decodedSize` bytes at all, before
  // that much memory is asked for.
  const uint64_t storedSize = header.encoding == Raw ? uint64_t{decodedSize} : header.storedSize;
  // kStreamedSize stands in place of a byte count, so an encoded payload marked with it has no
  // known end to read to. A raw one is accepted, as its decoded size gives the count.
  if (header.encoding != Raw && header.storedSize == kStreamedSize) return false;
  if (header.encoding == Raw && header.storedSize != kStreamedSize &&
      header.storedSize != decodedSize)
    return false;
  const uint64_t sourceSize = dataContext->GetSize();
  // The position is compared first, so that the subtraction can't wrap below zero.
  if (chunk.payloadPosition > sourceSize || sourceSize - chunk.payloadPosition < storedSize)
    return false;
  if (decodedSize > payloadLargestDecodedSize(header.encoding, storedSize)) return false;

  PayloadBuffer buffer(decodedSize);
  if (buffer.data == nullptr) return false;
  if (header.encoding != Raw) {
    std::unique_ptr<IStreamProcessor> chain = MakeDecodingChain(chunk, buffer.data, decodedSize);
    if (chain == nullptr) return false;
    chain->Begin(true);
    uint64_t done = 0;
    while (done < storedSize) {
      const uint32_t piece =
          static_cast<uint32_t>(std::min<uint64_t>(storedSize - done, kReadPiece));
      ScopedTransientRead transient(*this);
      uint32_t got = 0;
      const uint8_t* bytes = dataContext->GetPointer(chunk.payloadPosition + done, piece, &got);
      if (bytes == nullptr || got == 0) return false;
      // The storage may offer more or fewer bytes than asked. Taking the smaller count keeps
      // `done` from passing storedSize, and a short piece just costs another round.
      const uint32_t take = std::min(piece, got);
      if (!chain->Process(bytes, take)) return false;
      done += take;
    }
    // A stream that ends cleanly but yields fewer bytes is refused as well, since the rest of the
    // buffer would be uninitialized.
    if (!chain->End(true) || chain->GetOutputSize() != decodedSize) return false;
  } else {
    uint32_t done = 0;
    while (done < decodedSize) {
      const uint32_t piece = std::min(decodedSize - done, kReadPiece);
      ScopedTransientRead transient(*this);
      if (dataContext->Read(chunk.payloadPosition + done, piece, buffer.data + done, piece) !=
          piece)
        return false;
      done += piece;
    }
  }
  DataSegment whole;
  whole.data = buffer.data;
  whole.length = whole.capacity = whole.allocationSize = decodedSize;
  whole.owned = true;
  // The segment owns the memory from here on; without the release it would be freed twice.
  buffer.release();
  return chunk.decoded.push_back(std::move(whole)) != nullptr;
}

// Copies a range into the caller's memory. Raw read-only payloads without pieces go straight from
// the storage to `destination`; all others pass through GetRange. After a false return the
// destination's contents are not to be relied on.
bool ContainerContext::ReadChunkData(DataChunk& chunk, uint32_t offset, uint32_t length,
                                     void* destination, uint32_t capacity) {
  if (capacity < length || (destination == nullptr && length != 0) || chunk.header == nullptr)
    return false;
  ScopedTransientRead transient(*this);
  const ChunkHeader& header = *chunk.header;
  // An empty range is valid up to and including the end of the payload. GetRange would refuse it,
  // so it is settled here.
  if (length == 0) return offset >= chunk.trimBase && offset - chunk.trimBase <= header.decodedSize;
  if (chunk.writable || header.encoding != Raw || !chunk.decoded.empty()) {
    uint32_t available = 0;
    const uint8_t* bytes = GetRange(chunk, offset, length, &available);
    if (bytes == nullptr || available < length) return false;
    std::memcpy(destination, bytes, length);
    return true;
  }
  // This path bypasses GetRange and so repeats its trim and bounds checks.
  if (offset < chunk.trimBase || dataContext == nullptr) return false;
  const uint32_t relative = offset - chunk.trimBase;
  if (uint64_t{relative} + length > header.decodedSize) return false;
  uint32_t got;
  if (dataContext->PrefersChunkReads()) {
    got = dataContext->ReadChunk(header.chunkId, relative, length, destination, capacity);
  } else {
    const uint64_t position = chunk.payloadPosition + relative;
    if (position < chunk.payloadPosition) return false;
    got = dataContext->Read(position, length, destination, capacity);
  }
  return got == length;
}

// The upper half of `reference` is the chunk id, the lower half an offset in units of 8 bytes:
// 0x0000000300000005 is byte 40 of chunk 3. In mode 1 a 4-byte length word stands at that offset,
// before the record; otherwise the word lies in the 8 bytes ahead of the offset. A nonzero
// `*length` is taken as given and the word is not read.
const uint8_t* ContainerContext::ReadRecord(uint64_t reference, uint32_t mode, uint32_t* length,
                                            uint32_t* available) {
  if (available != nullptr) *available = 0;
  if (reference == 0) return nullptr;
  DataChunk* chunk = LookupChunk(static_cast<uint32_t>(reference >> 32));
  if (chunk == nullptr) return nullptr;
  const uint64_t byteOffset = (reference & 0xFFFFFFFFu) * 8;
  // Byte offsets are 32 bits wide, so the lower half may be at most 0x1FFFFFFF.
  if (byteOffset > 0xFFFFFFFFu) return nullptr;
  const uint32_t offset = static_cast<uint32_t>(byteOffset);
  // Whether the caller's fresh lock level would be spent on the length word.
  const bool freshAtEntry = GetTransientCount() == 0 && IsLockFresh() && GetLockDepth() > 0;
  const uint32_t wordSize = mode == 1 ? 4 : 8;

  uint32_t recordLength = length != nullptr ? *length : 0;
  if (recordLength == 0) {
    uint32_t spanAvailable = 0;
    const uint8_t* span;
    if (mode == 1) {
      span = GetRange(*chunk, offset, 4, &spanAvailable);
    } else {
      if (offset < uint64_t{chunk->trimBase} + 8) return nullptr;
      span = GetRange(*chunk, offset - 8, 8, &spanAvailable);
    }
    if (span == nullptr || spanAvailable < wordSize) return nullptr;
    uint32_t word;
    std::memcpy(&word, span, sizeof(word));
    recordLength = word;
    if (length != nullptr) *length = recordLength;
    // Often the span already reaches over the record: with 64 bytes available in mode 1, 60 follow
    // the word, enough for a record of 48. Empty records always return here.
    if (spanAvailable - wordSize >= recordLength) {
      if (available != nullptr) *available = spanAvailable - wordSize;
      return span + wordSize;
    }
    // The word's read spent the fresh level: take it anew, so that the
    // record gets a buffer slot of its own.
    if (freshAtEntry) {
      ReleaseLock();
      AcquireLock();
    }
  }
  if (mode == 1) {
    if (uint64_t{recordLength} + 4 > 0xFFFFFFFFu) return nullptr;
    uint32_t got = 0;
    // Reads the word along with the record and then steps over it, so `got` also has to lose those
    // 4 bytes.
    const uint8_t* bytes = GetRange(*chunk, offset, recordLength + 4, &got);
    if (bytes == nullptr) return nullptr;
    if (available != nullptr) *available = got - 4;
    return bytes + 4;
  }
  return GetRange(*chunk, offset, recordLength, available);
}

bool ContainerContext::EnsureDecoded(DataChunk& chunk, bool* loaded) {
  if (loaded != nullptr) *loaded = false;
  if (chunk.header == nullptr) return false;
  if (chunk.writable) return true;
  // LoadPayload refuses a decoded size of zero, so an empty payload has to count as decoded here.
  if (chunk.header->decodedSize == 0 || !chunk.decoded.empty()) return true;
  if (!LoadPayload(chunk)) return false;
  if (loaded != nullptr) *loaded = true;
  return true;
}

// Pointers handed out into these pieces are invalid afterwards. Writable chunks are skipped
// because their pieces may be the sole copy of the data.
void ContainerContext::ReleaseReadOnlyPayloads() {
  for (DataChunk& chunk : chunks) {
    if (chunk.writable) continue;
    chunk.FreeDecoded();
    chunk.loaded = false;
  }
}

// Frees what ReadOnDemand loaded while dropping was on. Payloads loaded through EnsureDecoded are
// not marked there and stay.
void ContainerContext::ReleaseLoadedPayloads() {
  for (DataChunk& chunk : chunks) {
    if (chunk.loaded) chunk.FreeDecoded();
    chunk.loaded = false;
  }
}

void ContainerContext::DropLoadedPayloads() {
  ReleaseReadOnlyPayloads();
  ReleaseLoadedPayloads();
  if (dataContext != nullptr) dataContext->InvalidateCache();
}

void ContainerContext::SetDropLoadedPayloads(bool enable) {
  // Dropping stays off when the storage has stable pointers. The test is made at this call, so it
  // reflects the storage attached now.
  dropLoadedPayloads = enable && !(dataContext != nullptr && dataContext->HasStablePointers());
}

template <typename PerChunk>
bool ContainerContext::ListPieces(PerChunk&& perChunk) {
  constexpr size_t kMostPieces = 0xFFFFFFFEu;
  if (pieces.size() != pieceSizes.size() || pieces.size() > 0xFFFFFFFFu) return false;
  auto add = [&](const uint8_t* data, uint32_t size) {
    if (pieces.size() >= kMostPieces) return false;
    pieces.push_back(data);
    pieceSizes.push_back(size);
    return true;
  };
  for (DataChunk& chunk : chunks) {
    if (chunk.header == nullptr || chunk.excluded) continue;
    const size_t mark = pieces.size();
    auto takeOut = [&] {
      // `perChunk` may have emptied the lists already; resizing to `mark` would then add null
      // entries.
      if (pieces.size() > mark) {
        pieces.resize(mark);
        pieceSizes.resize(mark);
      }
    };
    if (!add(reinterpret_cast<const uint8_t*>(chunk.header), sizeof(ChunkHeader))) return false;
    uint32_t remaining = chunk.header->decodedSize;
    bool complete = true;
    for (const DataSegment& piece : chunk.decoded) {
      if (remaining == 0) break;
      const uint32_t take = std::min(piece.length, remaining);
      if (take == 0) continue;
      if (piece.zeroFill) {
        // A long run repeats the same block: with a block of 100 bytes, 250 zeros become entries
        // of 100, 100 and 50.
        for (uint32_t left = take; left > 0;) {
          const uint32_t part = std::min(left, kZeroBlockSize);
          if (!add(ZeroBlock(), part)) return false;
          left -= part;
        }
      } else if (piece.data == nullptr) {
        complete = false;
        break;
      } else if (!add(piece.data, take)) {
        return false;
      }
      remaining -= take;
    }
    // This also applies to a read-only chunk whose payload has not been loaded: it has no pieces,
    // so a nonzero size remains.
    if (!complete || remaining > 0) {
      // Its pieces end early: the chunk is left out.
      takeOut();
      continue;
    }
    const uint32_t fill = CompactFillLength(chunk.header->decodedSize);
    if (fill > 0 && !add(ZeroBlock(), fill)) return false;
    if (!perChunk(chunk.header->chunkId)) {
      takeOut();
      return false;
    }
  }
  return true;
}

// The arrays belong to this object and are reused by the next listing, and their entries point
// into the chunks. The caller must not free them, nor use them after the chunks change.
void ContainerContext::GetAllDataChunks(const uint8_t**& pointers, uint32_t*& sizes,
                                        uint32_t& count) {
  pieces.clear();
  pieceSizes.clear();
  if (ListPieces([](uint32_t) { return true; })) {
    pointers = pieces.data();
    sizes = pieceSizes.data();
    count = static_cast<uint32_t>(pieces.size());
    return;
  }
  pieces.clear();
  pieceSizes.clear();
  pointers = nullptr;
  sizes = nullptr;
  count = 0;
}

void ContainerContext::InitExternalDataContextWithDataChunks(DataContextMemChunks& memory) {
  memory.Clear();
  if (chunks.size() >= 0x100000000ull) return;
  memory.ReserveChunkIds(static_cast<uint32_t>(chunks.size()));
  pieces.clear();
  pieceSizes.clear();
  // Hands over one chunk at a time, so `pieces` holds just that chunk's entries when AddDataChunk
  // sees it.
  const bool listed = ListPieces([&](uint32_t chunkId) {
    const bool added = memory.AddDataChunk(chunkId, pieces.data(), pieceSizes.data(),
                                           static_cast<uint32_t>(pieces.size()));
    // The memory context copied the arrays: the lists start empty for the
    // next chunk.
    pieces.clear();
    pieceSizes.clear();
    return added;
  });
  pieces.clear();
  pieceSizes.clear();
  if (!listed) {
    // A partial set of chunks is not kept: the memory context ends up either complete or empty.
    memory.Clear();
    return;
  }
  memory.BuildOffsetIndex();
}

}  // namespace QDMX
