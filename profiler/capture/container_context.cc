/*
 * Keeps a list of chunk records, each with a header and a queue of payload pieces, and builds,
 * edits and trims those payloads in memory. A chunk is filled either by appending, which copies
 * into fixed-size pieces, or by references to memory that the caller keeps alive; `writable` and
 * `referenceMode` decide which operations accept it. Changes to a payload also update the sizes in
 * the header where needed and drop the cached stored form in `encoded`. CreateChunk empties the id
 * map, so RebuildChunkIdMap has to run before chunks are looked up by id.
 */
#include "profiler/capture/container_context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "profiler/capture/container_library.h"

namespace QDMX {

// ---------------------------------------------------------------------------
// DataSegment

DataSegment::DataSegment(DataSegment&& other) noexcept
    : data(other.data),
      length(other.length),
      capacity(other.capacity),
      allocationSize(other.allocationSize),
      zeroFill(other.zeroFill),
      owned(other.owned) {
  // The source gives up its pointer and its ownership; otherwise both segments would free the same
  // buffer.
  other.data = nullptr;
  other.length = other.capacity = other.allocationSize = 0;
  other.zeroFill = other.owned = false;
}

DataSegment& DataSegment::operator=(DataSegment&& other) noexcept {
  // Without this test, assigning a segment to itself would free its buffer and then keep nothing
  // of it.
  if (this != &other) {
    Free();
    data = other.data;
    length = other.length;
    capacity = other.capacity;
    allocationSize = other.allocationSize;
    zeroFill = other.zeroFill;
    owned = other.owned;
    other.data = nullptr;
    other.length = other.capacity = other.allocationSize = 0;
    other.zeroFill = other.owned = false;
  }
  return *this;
}

void DataSegment::Free() {
  // A segment that does not own its data points into a caller's memory or into the middle of an
  // allocation headed by another piece; freeing either would be an error.
  if (owned) std::free(data);
  data = nullptr;
  length = capacity = allocationSize = 0;
  zeroFill = owned = false;
}

// Sets the length without keeping the contents when a new buffer is needed. A buffer of 100 bytes
// resized to 60 stays in place with `allocationSize` still 100, so growing back to 100 allocates
// nothing. A reference has an `allocationSize` of 0, so any larger size gives it a buffer of its
// own.
bool DataSegment::Resize(uint32_t n) {
  if ((data != nullptr || n == 0) && allocationSize >= n) {
    length = capacity = n;
    zeroFill = false;
    return true;
  }
  // Allocate first, so that a failure leaves the buffer as it was.
  auto* fresh = static_cast<uint8_t*>(std::malloc(n));
  if (fresh == nullptr) return false;
  Free();
  data = fresh;
  length = capacity = allocationSize = n;
  owned = true;
  return true;
}

const uint8_t* ZeroBlock() {
  // Static, so pointers to it stay valid for the whole run and any number of readers can share it.
  // A reader may use at most kZeroBlockSize bytes.
  static const uint8_t zeros[kZeroBlockSize] = {};
  return zeros;
}

// ---------------------------------------------------------------------------
// DataChunk

bool DataChunk::AddDataReference(const void* bytes, uint32_t length) {
  // The sizes are written to the header below, so it has to belong to this chunk and not to the
  // loaded index.
  if (header == nullptr || !headerOwned) return false;
  if (length == 0) return true;
  if (bytes == nullptr) return false;
  // References may follow only references: a chunk that already holds other data, or whose header
  // claims some, is refused.
  if (!referenceMode && (header->decodedSize != 0 || header->storedSize != 0 || !decoded.empty()))
    return false;
  // Summed in 64 bits, since two 32-bit sizes could wrap around and pass the check.
  if (uint64_t{header->decodedSize} + length > kMaxDecodedSize ||
      uint64_t{header->storedSize} + length > kMaxDecodedSize)
    return false;
  DataSegment piece;
  // The const is dropped only to fit the field. The piece is not owned, and zeroing or trimming it
  // changes the record, not the caller's bytes.
  piece.data = const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes));
  piece.length = piece.capacity = length;
  // Queued before the header is touched, so a failure leaves sizes and mode as they were.
  if (decoded.push_back(std::move(piece)) == nullptr) return false;
  encoded.clear();
  referenceMode = true;
  header->decodedSize += length;
  header->storedSize += length;
  return true;
}

void DataChunk::Release() {
  // A header that is not owned lies inside the index entries and is freed with them.
  if (headerOwned) std::free(header);
  header = nullptr;
  headerOwned = false;
  decoded.clear();
  encoded.clear();
}

void DataChunk::ResetForReuse() {
  writable = excluded = encodingPinned = loaded = referenceMode = false;
  loadMode = kLoadNormal;
  payloadPosition = 0;
  trimBase = 0;
  decoded.clear();
  encoded.clear();
  // An owned header is kept so that MakeOwnedHeader can use it again without allocating. A
  // borrowed one is forgotten, as the entries it points into may not last as long as this record.
  if (!headerOwned) header = nullptr;
}

// The header pointer and `headerOwned` have to move together; swapping one alone would make a
// record free memory that it does not own.
void DataChunk::SwapWith(DataChunk& other) noexcept {
  if (this == &other) return;
  std::swap(writable, other.writable);
  std::swap(excluded, other.excluded);
  std::swap(encodingPinned, other.encodingPinned);
  std::swap(loaded, other.loaded);
  std::swap(referenceMode, other.referenceMode);
  std::swap(loadMode, other.loadMode);
  std::swap(header, other.header);
  std::swap(headerOwned, other.headerOwned);
  decoded.swap(other.decoded);
  encoded.swap(other.encoded);
  std::swap(payloadPosition, other.payloadPosition);
  std::swap(trimBase, other.trimBase);
}

// Gives the chunk a zeroed header. An owned one is wiped in place, while a borrowed one is
// replaced and its bytes stay untouched. Use OwnHeader when the values must survive.
bool DataChunk::MakeOwnedHeader() {
  if (!headerOwned || header == nullptr) {
    auto* fresh = static_cast<ChunkHeader*>(std::malloc(sizeof(ChunkHeader)));
    if (fresh == nullptr) return false;
    header = fresh;
    headerOwned = true;
  }
  std::memset(header, 0, sizeof(ChunkHeader));
  return true;
}

bool DataChunk::OwnHeader() {
  if (header == nullptr) return false;
  if (headerOwned) return true;
  // Copied first, because MakeOwnedHeader replaces the pointer and zeroes what it then points to.
  const ChunkHeader copy = *header;
  if (!MakeOwnedHeader()) return false;
  *header = copy;
  return true;
}

// ---------------------------------------------------------------------------
// FileInfo

void FileInfo::UpdateChecks() {
  // Compares with the defaults in force now. The results are stored, so they have to be worked out
  // again when the defaults or the fields read here change.
  const ContainerDefaults defaults = GetContainerDefaults();
  firstIsFileHeader = firstKind == FileHeader;
  majorVersionMatches = majorVersion == defaults.majorVersion;
  producerIdMatches = producerId == defaults.producerId;
}

bool FileInfo::IsCompatible() const {
  // Relies on the flags set by UpdateChecks. The minor version takes no part, so files that differ
  // only in it are compatible.
  return magicFound && firstIsFileHeader && majorVersionMatches && producerIdMatches;
}

// ---------------------------------------------------------------------------
// ContainerContext: construction and chunks

ContainerContext::ContainerContext() = default;

ContainerContext::~ContainerContext() {
  pieces.clear();
  pieces.shrink_to_fit();
  pieceSizes.clear();
  pieceSizes.shrink_to_fit();
  for (DataSegment& buffer : scratch) buffer.Free();
  changedChunkIds.clear();
  changedChunkIds.shrink_to_fit();
  reloadSnapshot.clear();
  reloadSnapshot.shrink_to_fit();
  // The map holds pointers to the records, so it is emptied before they go.
  chunkIdMap.Clear();
  // Each record frees its owned header and the owned buffers of both of its
  // segment queues; headers that point into the index entries are not owned.
  chunks.clear();
  spareChunks.clear();
  // Freed after the records, whose borrowed headers point into it.
  indexEntries.Free();
}

void ContainerContext::SetContainerDefaults(uint64_t producerId, uint8_t majorVersion,
                                            uint8_t minorVersion) {
  ::QDMX::SetContainerDefaults(producerId, majorVersion, minorVersion);
}

ChunkHeader* ContainerContext::CreateChunk(uint32_t chunkId, bool writable) {
  // Cleared up front, so the map is empty even when the creation fails.
  chunkIdMap.Clear();
  if (chunks.size() >= 0xFFFFFFFFu) return nullptr;
  DataChunk* chunk = chunks.emplace_back();
  if (chunk == nullptr) return nullptr;
  if (!chunk->MakeOwnedHeader()) {
    // Takes the half-made record out again, so a failure leaves no chunk without a header in the
    // list.
    chunks.pop_back();
    return nullptr;
  }
  chunk->header->chunkId = chunkId;
  chunk->writable = writable;
  return chunk->header;
}

bool ContainerContext::RebuildChunkIdMap() {
  // The map stores the addresses of the records, so it has to be rebuilt whenever the list
  // changes.
  chunkIdMap.InvalidateDense();
  chunkIdMap.Clear();
  if (chunks.empty() || chunks.size() > 0xFFFFFFFFu) return false;
  chunkIdMap.Reserve(chunks.size());
  for (DataChunk& chunk : chunks) {
    if (chunk.header == nullptr) continue;
    if (chunkIdMap.Insert(chunk.header->chunkId, &chunk) == nullptr) {
      // An empty map is left rather than a partial one, in which some chunks would silently be
      // missing.
      chunkIdMap.Clear();
      return false;
    }
  }
  chunkIdMap.BuildDense();
  return true;
}

DataChunk* ContainerContext::LookupChunk(uint32_t chunkId) {
  // Finds only what the last rebuild put in; null means that the id is not in the map.
  DataChunk** entry = chunkIdMap.Find(chunkId);
  return entry == nullptr ? nullptr : *entry;
}

void ContainerContext::InitFileHeader(DataChunk& chunk, uint8_t encoding) {
  // A loaded header is copied before it is stamped, so the index entries keep their bytes. If that
  // copy cannot be made, nothing changes.
  if (chunk.header == nullptr || !chunk.OwnHeader()) return;
  StampFileHeader(*chunk.header, encoding);
}

void ContainerContext::StampFileHeader(ChunkHeader& header, uint8_t encoding) {
  const ContainerDefaults defaults = GetContainerDefaults();
  header.kind = FileHeader;
  // The encodings whose stored form is text get the magic in its HTML comment form, the others in
  // its binary form.
  const bool text = encoding == Base64 || encoding == LZ4Base64;
  WriteFormMagic(text ? Form::kHtmlComment : Form::kBinary, header.magic);
  header.kindData = ProducerWord(defaults.producerId, defaults.majorVersion);
  header.flags = defaults.minorVersion;
}

void ContainerContext::SetEncoding(uint8_t encoding) {
  chosenEncoding = encoding;
  encodingChosen = true;
  for (DataChunk& chunk : chunks) {
    if (chunk.excluded || chunk.header == nullptr || chunk.header->kind == Index) continue;
    // Done before the check for a pinned encoding: the magic follows the container's encoding even
    // if this chunk's own payload keeps its own.
    if (IsFileHeaderClass(chunk.header->kind)) InitFileHeader(chunk, encoding);
    if (chunk.encodingPinned) continue;
    // An empty payload has nothing to encode and is marked Raw whatever was chosen.
    const uint8_t wanted = chunk.header->decodedSize != 0 ? encoding : uint8_t{Raw};
    if (chunk.header->encoding == wanted) continue;
    if (!chunk.writable) {
      // The stored bytes keep the old encoding: the payload is decoded from
      // them now, while the header still says how, and stays in memory.
      if (!EnsureDecoded(chunk, nullptr)) continue;
      // No longer marked as droppable: once the header names the new encoding, the stored bytes
      // could not be decoded a second time.
      chunk.loaded = false;
      // Held like a chunk of references: read and written out from memory,
      // whatever the sizes of its pieces, and not appended to.
      chunk.writable = true;
      chunk.referenceMode = true;
    }
    if (!chunk.OwnHeader()) continue;
    // A cached stored form of the old encoding is stale now.
    chunk.encoded.clear();
    // Only the choice is recorded here; the payload itself stays decoded.
    chunk.header->encoding = wanted;
  }
}

// ---------------------------------------------------------------------------
// Appending

namespace {

bool chunkAppendable(const DataChunk& chunk) {
  // Appending relies on pieces of kAppendPiece bytes, which references do not have.
  return chunk.writable && chunk.header != nullptr && !chunk.referenceMode;
}

// The u32 at header byte 8 (the trim base of a trimmable chunk).
void setTrimBaseWord(ChunkHeader& header, uint32_t value) {
  // Replaces the low half and keeps the high one: 0x1111111122222222 with a base of 1500 becomes
  // 0x11111111000005DC.
  header.kindData = (header.kindData & 0xFFFFFFFF00000000ull) | value;
}

}  // namespace

// Fills up the last piece, then puts the rest into one new allocation cut into pieces. Into an
// empty chunk, 70,000 bytes take an allocation of 98,304 with pieces of 32,768, 32,768 and 4,464.
// Null data appends zeros.
bool ContainerContext::AppendData(DataChunk& chunk, const void* data, uint32_t length) {
  if (!chunkAppendable(chunk)) return false;
  if (length == 0) return true;
  ChunkHeader& header = *chunk.header;
  // A chunk holds at most kMaxDecodedSize decoded bytes: a larger one could
  // never be read back.
  if (uint64_t{header.decodedSize} + length > kMaxDecodedSize) return false;

  DataSegment* last = nullptr;
  if (!chunk.decoded.empty()) {
    last = &chunk.decoded.back();
    // A last piece of another shape did not come from appending, and there is no telling whether
    // the bytes after it may be written.
    if (last->data == nullptr || last->zeroFill || last->capacity != kAppendPiece ||
        last->length > kAppendPiece)
      return false;
  }
  const uint32_t room = last != nullptr ? kAppendPiece - last->length : 0;
  const uint32_t intoLast = std::min(room, length);
  const uint32_t rest = length - intoLast;

  // Every allocation first: a failure leaves the chunk as it was.
  uint8_t* allocation = nullptr;
  size_t added = 0;
  if (rest > 0) {
    // Rounded up to whole pieces, so that the next append can continue in the last one. The 64-bit
    // sum cannot wrap.
    const uint64_t bytes = (uint64_t{rest} + kAppendPiece - 1) / kAppendPiece * kAppendPiece;
    allocation = static_cast<uint8_t*>(std::malloc(bytes));
    if (allocation == nullptr) return false;
    const size_t count = bytes / kAppendPiece;
    uint32_t left = rest;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t take = std::min(left, kAppendPiece);
      DataSegment piece;
      piece.data = allocation + i * kAppendPiece;
      piece.length = take;
      piece.capacity = kAppendPiece;
      // The first piece heads the allocation and frees it whole.
      piece.allocationSize = i == 0 ? static_cast<uint32_t>(bytes) : 0;
      piece.owned = i == 0;
      if (chunk.decoded.push_back(std::move(piece)) == nullptr) {
        // Whichever record holds the first piece frees the allocation: the
        // queue's when it went in, else `piece` itself.
        while (added > 0) {
          chunk.decoded.pop_back();
          --added;
        }
        return false;
      }
      ++added;
      left -= take;
    }
  }

  const auto* source = static_cast<const uint8_t*>(data);
  // `last` was taken before the new pieces were queued, so this depends on the queue not moving
  // its records when it grows.
  if (intoLast > 0) {
    if (source != nullptr)
      std::memcpy(last->data + last->length, source, intoLast);
    else
      std::memset(last->data + last->length, 0, intoLast);
    last->length += intoLast;
  }
  if (rest > 0) {
    if (source != nullptr)
      std::memcpy(allocation, source + intoLast, rest);
    else
      std::memset(allocation, 0, rest);
  }
  chunk.encoded.clear();
  header.decodedSize += length;
  // No encoded form exists yet, so the stored size simply follows the decoded one.
  header.storedSize = header.decodedSize;
  return true;
}

bool ContainerContext::AlignTo(DataChunk& chunk, uint32_t n) {
  if (n == 0 || !chunkAppendable(chunk)) return false;
  // The outer remainder turns a full step into none: for n = 8, a size of 13 gives 3 and a size of
  // 16 gives 0.
  const uint32_t pad = (n - chunk.header->decodedSize % n) % n;
  return AppendData(chunk, nullptr, pad);
}

uint64_t ContainerContext::AppendRecord(DataChunk& chunk, const void* data, uint32_t length,
                                        bool lengthWord, bool terminator) {
  if (length == 0 || !chunkAppendable(chunk)) return 0;
  const uint64_t size = chunk.header->decodedSize;
  const uint64_t aligned = (size + 7) / 8 * 8;
  // For 5 bytes with word and terminator in a chunk of 13: the word goes to 16, the bytes to 24,
  // the terminator to 29, and the end is 30. Checking this first means that a record too large
  // adds not even padding.
  const uint64_t end = aligned + (lengthWord ? 8 : 0) + length + (terminator ? 1 : 0);
  if (end > kMaxDecodedSize) return 0;
  if (!AlignTo(chunk, 8)) return 0;
  if (lengthWord) {
    // The stored length counts the terminator, so "name" is recorded as 5.
    const uint64_t word = uint64_t{length} + (terminator ? 1 : 0);
    if (!AppendData(chunk, &word, sizeof(word))) return 0;
  }
  // Taken after the word, whose 8 bytes keep the alignment, so dividing by 8 in the returned
  // reference loses nothing.
  const uint32_t offset = chunk.header->decodedSize;
  if (!AppendData(chunk, data, length)) return 0;
  if (terminator && !AppendData(chunk, nullptr, 1)) return 0;
  return (uint64_t{chunk.header->chunkId} << 32) | (offset / 8);
}

bool ContainerContext::AppendBlockAligned(DataChunk& chunk, const void* data, uint32_t length,
                                          uint32_t* offset, bool align8) {
  if (!chunkAppendable(chunk)) return false;
  uint64_t size = chunk.header->decodedSize;
  if (align8) size = (size + 7) / 8 * 8;
  const uint64_t inBlock = size % kAlignedBlock;
  // An empty chunk starts a fresh block. At a later block boundary the room counts as 0, which
  // leads to no padding either.
  const uint64_t room = size == 0 ? kAlignedBlock : (inBlock == 0 ? 0 : kAlignedBlock - inBlock);
  // Data that does not fit in what is left of the block starts at the next one: with 100 bytes
  // left, 300 bytes are preceded by 100 zeros, while 50 go in directly.
  const uint64_t pad = room < length && room < kAlignedBlock ? room : 0;
  // Checked whole before anything is appended.
  if (size + pad + length > kMaxDecodedSize) return false;
  if (align8 && !AlignTo(chunk, 8)) return false;
  if (pad > 0 && !AppendData(chunk, nullptr, static_cast<uint32_t>(pad))) return false;
  const uint32_t start = chunk.header->decodedSize;
  if (!AppendData(chunk, data, length)) return false;
  if (offset != nullptr) *offset = start;
  return true;
}

void ContainerContext::MarkRangeZero(DataChunk& chunk, uint32_t offset, uint32_t length) {
  if (chunk.writable || length == 0 || chunk.decoded.empty()) return;
  const uint64_t end = uint64_t{offset} + length;
  // Offsets count from the untrimmed start, so a range that ends at or below the trim base has
  // nothing left to zero.
  if (end > 0xFFFFFFFFull || end <= chunk.trimBase) return;
  uint64_t position = chunk.trimBase;
  bool changed = false;
  for (DataSegment& piece : chunk.decoded) {
    const uint64_t pieceEnd = position + piece.length;
    // Any overlap zeroes the whole piece. Owned pieces are passed over; only references can be
    // marked.
    if (!piece.owned && pieceEnd > offset && position < end) {
      piece.zeroFill = true;
      changed = true;
    }
    position = pieceEnd;
    if (position >= end) break;
  }
  if (changed) chunk.encoded.clear();
}

void ContainerContext::TrimFront(DataChunk& chunk, uint32_t newBase) {
  if (chunk.writable || chunk.header == nullptr) return;
  if (newBase <= chunk.trimBase || chunk.decoded.empty()) return;
  // The sizes and the trim base change in the header: a loaded chunk's
  // header becomes its own first, so that the storage keeps its bytes.
  if (!chunk.OwnHeader()) return;
  uint32_t toDrop = newBase - chunk.trimBase;
  // Counts what really goes, which is less than asked for when the chunk ends before the new base.
  uint32_t removed = 0;
  // Whole pieces that end at or below the new base go.
  while (toDrop > 0 && !chunk.decoded.empty() && chunk.decoded.front().length <= toDrop) {
    const uint32_t length = chunk.decoded.front().length;
    chunk.decoded.pop_front();
    toDrop -= length;
    removed += length;
  }
  // The piece across the new base keeps the bytes above it.
  if (toDrop > 0 && !chunk.decoded.empty()) {
    DataSegment& piece = chunk.decoded.front();
    if (piece.zeroFill) {
      piece.length -= toDrop;
      // The pointer can stay, as a zeroed piece is read as zeros and not from its data. The max
      // keeps the subtraction from wrapping below zero.
      piece.capacity = std::max(piece.capacity, toDrop) - toDrop;
    } else if (piece.owned) {
      // An owned buffer is freed by its first byte: move the kept bytes down.
      std::memmove(piece.data, piece.data + toDrop, piece.length - toDrop);
      piece.length -= toDrop;
    } else {
      // A reference just starts later in the caller's memory.
      piece.data += toDrop;
      piece.length -= toDrop;
      piece.capacity = std::max(piece.capacity, toDrop) - toDrop;
    }
    removed += toDrop;
  }
  if (removed == 0) return;
  ChunkHeader& header = *chunk.header;
  // Moves by the bytes removed, not straight to `newBase`: trimming 1,000 bytes at base 0 to 1500
  // empties the chunk and leaves the base at 1000.
  chunk.trimBase += removed;
  setTrimBaseWord(header, chunk.trimBase);
  header.decodedSize = header.decodedSize > removed ? header.decodedSize - removed : 0;
  // kStreamedSize marks a size that is not known yet, so it is kept and not counted down.
  if (header.storedSize != kStreamedSize)
    header.storedSize = header.storedSize > removed ? header.storedSize - removed : 0;
  chunk.encoded.clear();
}

bool ContainerContext::OverwriteData(DataChunk& chunk, uint32_t offset, const void* data,
                                     uint32_t length) {
  if (!chunk.writable || chunk.referenceMode || chunk.header == nullptr) return false;
  if (length == 0) return true;
  // The range must lie within the present data; overwriting does not extend a chunk.
  if (data == nullptr || uint64_t{offset} + length > chunk.header->decodedSize) return false;
  const auto* from = static_cast<const uint8_t*>(data);
  // Appended pieces are full kAppendPiece pieces except the last.
  while (length > 0) {
    // With full pieces before the last, the position follows by division: offset 40,000 is byte
    // 7,232 of piece 1.
    const size_t index = offset / kAppendPiece;
    const uint32_t inside = offset % kAppendPiece;
    if (index >= chunk.decoded.size()) return false;
    DataSegment& piece = chunk.decoded[index];
    if (piece.data == nullptr || piece.zeroFill || inside >= piece.length) return false;
    const uint32_t part = std::min(length, piece.length - inside);
    std::memcpy(piece.data + inside, from, part);
    from += part;
    offset += part;
    length -= part;
  }
  chunk.encoded.clear();
  return true;
}

void ContainerContext::ClearData(DataChunk& chunk, bool force) {
  if (!(chunk.writable || force) || chunk.header == nullptr || !chunk.headerOwned) return;
  // Empties the header's sizes first; the pieces are dropped separately because ResetSizes leaves
  // them in place.
  ResetSizes(chunk, force);
  chunk.decoded.clear();
  // The chunk counts as unfilled again, so it can take either appended data or references.
  chunk.referenceMode = false;
}

void ContainerContext::ResetSizes(DataChunk& chunk, bool force) {
  // `force` opens read-only chunks too, but a borrowed header is refused even then, since the
  // write would land in the index entries.
  if (!(chunk.writable || force) || chunk.header == nullptr || !chunk.headerOwned) return;
  ChunkHeader& header = *chunk.header;
  header.decodedSize = 0;
  header.storedSize = 0;
  // Only the low half of the word is cleared, so the header agrees with the trim base reset below.
  setTrimBaseWord(header, 0);
  chunk.trimBase = 0;
  chunk.encoded.clear();
}

}  // namespace QDMX
