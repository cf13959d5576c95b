/*
 * Serialises chunks as header, stored payload and fill, in one of two layouts. The compact layout
 * needs the stored size up front, so an encoded payload is first built in memory; the streamed
 * layout sends a placeholder size, pipes the payload through an encoding chain into the output and
 * puts the real size in a footer. Whole containers go to a stream processor or a byte buffer,
 * while StreamingWriter takes chunks from several containers between Begin and Finish. The stream
 * paths collect index entries as chunks go out, so the index follows the chunks and a preamble
 * comes last.
 */
#include "profiler/capture/container_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "profiler/capture/container_context.h"

namespace QDMX {

namespace {

// Sizes are tested with >= against this, so an accepted size is at most 4294967295 and the later
// casts to uint32_t lose nothing.
constexpr uint64_t kWriteLimit4GiB = uint64_t{1} << 32;
// The compact layout encodes a chunk into memory pieces of this size first,
// because its header must carry the stored size.
constexpr uint32_t kEncodePiece = 65536;

Form WriteForm(bool binary) { return binary ? Form::kBinary : Form::kHtmlComment; }
uint32_t WriteHeaderLength(bool binary) { return binary ? kBinaryHeaderSize : kTextHeaderSize; }

// Tells a text file header from a binary one by its first eight magic bytes. Writes that keep the
// chunks' own encodings use it to choose the form.
bool HasTextMagic(const ChunkHeader& header) {
  return std::memcmp(header.magic, "<!--A0BF", 8) == 0;
}

// Adding 7 and clearing the low three bits gives the next multiple of 8: 13 becomes 20 and then
// 16, while 16 becomes 23 and then 16 again.
uint64_t RoundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Gives `length` bytes of `segments` to `stage`, in order, zero-fill pieces
// from the shared zero block. Chained: the stage is begun first and its
// chained End decides. Running out of segments, or a piece with bytes and
// no memory, fails.
bool WriteSegments(IStreamProcessor* stage, const SegmentQueue& segments, uint64_t length,
                   bool chained) {
  if (stage == nullptr) return false;
  if (chained) stage->Begin(true);
  uint64_t left = length;
  for (size_t i = 0; i < segments.size() && left > 0; ++i) {
    const DataSegment& segment = segments[i];
    // The minimum is taken in 64 bits because `left` may exceed 32; the result is no larger than
    // the segment's own 32-bit length, so the cast is exact.
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(segment.length, left));
    if (take == 0) continue;
    if (segment.zeroFill) {
      // A zero-fill segment has no bytes of its own and may be longer than the shared block, so it
      // goes out in pieces no larger than that block.
      for (uint32_t done = 0; done < take;) {
        const uint32_t piece = std::min(take - done, kZeroBlockSize);
        if (!stage->Process(ZeroBlock(), piece)) return false;
        done += piece;
      }
    } else {
      if (segment.data == nullptr || !stage->Process(segment.data, take)) return false;
    }
    left -= take;
  }
  // The length has been promised by a header or is the payload size, so a shortfall is an error. A
  // chained stage is then left without its End.
  if (left != 0) return false;
  return chained ? stage->End(true) : true;
}

// The buffer is sized for the text footer and serves both forms; FooterLength decides how many of
// its bytes are sent.
bool WriteFooterTo(IStreamProcessor* output, uint32_t storedSize, uint32_t paddedSize,
                   bool binary) {
  uint8_t footer[kTextFooterSize] = {};
  const Form form = WriteForm(binary);
  WriteFooter(storedSize, paddedSize, form, footer);
  return output->Process(footer, FooterLength(form));
}

// A header stands in for the chunk's own during one write: a loaded
// chunk's header may lie in storage that is never written to, and a
// re-encoded write must leave the chunk as it was. Restores the chunk's
// header and cached encoding when it ends.
class HeaderStandIn {
 public:
  // The chunk must have a header, and must outlive this object. headerOwned is cleared because the
  // header now points at a member, which the chunk must not free. Swapping the cached encoding out
  // leaves the chunk's queue empty, which forces a fresh encoding under the new header.
  HeaderStandIn(DataChunk& chunk, bool setAsideEncoding)
      : chunk_(chunk),
        saved_(chunk.header),
        savedOwned_(chunk.headerOwned),
        setAside_(setAsideEncoding) {
    copy_ = *chunk.header;
    chunk.header = &copy_;
    chunk.headerOwned = false;
    if (setAside_) std::swap(encoded_, chunk.encoded);
  }
  ~HeaderStandIn() {
    chunk_.header = saved_;
    chunk_.headerOwned = savedOwned_;
    if (setAside_) std::swap(encoded_, chunk_.encoded);
  }
  // Copying is forbidden because the chunk's header points at copy_ inside this very object, and
  // two destructors would both restore the chunk.
  HeaderStandIn(const HeaderStandIn&) = delete;
  HeaderStandIn& operator=(const HeaderStandIn&) = delete;

  ChunkHeader& header() { return copy_; }

 private:
  DataChunk& chunk_;
  ChunkHeader* saved_;
  bool savedOwned_;
  bool setAside_;
  ChunkHeader copy_{};
  SegmentQueue encoded_;
};

// Stamps the stand-in header as the writers re-encode a chunk: a header of
// the file-header class becomes a file header for `encoding`; the encoding
// becomes `encoding` (0 for an empty payload) unless it is pinned.
void ReEncodeHeader(DataChunk& chunk, uint8_t encoding) {
  // A pinned chunk keeps its encoding whatever the write asks for. Otherwise asking for LZ4 with
  // decodedSize 0 gives encoding 0, and with decodedSize 10 gives LZ4.
  if (IsFileHeaderClass(chunk.header->kind))
    ContainerContext::StampFileHeader(*chunk.header, encoding);
  if (!chunk.encodingPinned) chunk.header->encoding = chunk.header->decodedSize != 0 ? encoding : 0;
}

// Encodes `chunk`'s decoded payload with its own encoding into its encoded
// segments (65,536-byte pieces) and stores the length as its stored size.
bool EncodeIntoSegments(DataChunk& chunk) {
  // The memory ignores chained calls, so the chain's own Begin and End don't open or close it; the
  // unchained Begin and End here do. The decoded payload must already be in memory.
  StreamProcessorChunkedMemory memory(kEncodePiece);
  memory.SetIgnoreChainedCalls(true);
  memory.Begin(false);
  std::unique_ptr<IStreamProcessor> chain = MakeEncodingChain(chunk.header->encoding, &memory);
  if (chain == nullptr) return false;
  if (!WriteSegments(chain.get(), chunk.decoded, chunk.header->decodedSize, true)) return false;
  if (!memory.End(false)) return false;
  const uint64_t size = chain->GetOutputSize();
  if (size >= kWriteLimit4GiB) return false;
  // The segments are built in a local queue and moved into the chunk only at the end, so a failure
  // leaves the chunk's cached encoding and stored size as they were.
  SegmentQueue encoded;
  uint64_t held = 0;
  for (const auto& piece : memory.Chunks()) {
    if (piece.used == 0) continue;
    DataSegment* segment = encoded.emplace_back();
    if (segment == nullptr || !segment->Resize(piece.used)) return false;
    std::memcpy(segment->data, piece.data.get(), piece.used);
    held += piece.used;
  }
  // The bytes copied out must add up to what the chain says it produced; a mismatch would put a
  // wrong stored size in the header.
  if (held != size) return false;
  chunk.encoded = std::move(encoded);
  chunk.header->storedSize = static_cast<uint32_t>(size);
  return true;
}

}  // namespace

// Returns the stage to feed, or null for an unknown encoding. Raw gets a pass-through stage so
// that callers can treat each encoding alike, including asking the stage for its output size.
std::unique_ptr<IStreamProcessor> MakeEncodingChain(uint8_t encoding, IStreamProcessor* output) {
  switch (encoding) {
    case Raw:
      return std::make_unique<PassThroughProcessor>(output);
    case Base64:
      return std::make_unique<Base64Processor>(Base64Processor::kEncode, output);
    case LZ4:
      return std::make_unique<LZ4Processor>(LZ4Processor::kCompress, output);
    // Data runs through LZ4 first and then base64 into the output. The base64 stage is released
    // from its unique_ptr, so SetOwnsNext must hand it to the LZ4 stage or it would leak.
    case LZ4Base64: {
      auto base64 = std::make_unique<Base64Processor>(Base64Processor::kEncode, output);
      auto lz4 = std::make_unique<LZ4Processor>(LZ4Processor::kCompress, base64.release());
      lz4->SetOwnsNext(true);
      return lz4;
    }
    default:
      return nullptr;
  }
}

// Builds the reverse of the encoding chain, ending in `buffer` instead of another stage. The
// caller keeps the buffer alive while the chain is in use; a chunk without a header or with an
// unknown encoding gives null.
std::unique_ptr<IStreamProcessor> MakeDecodingChain(const DataChunk& chunk, uint8_t* buffer,
                                                    uint32_t capacity) {
  if (chunk.header == nullptr) return nullptr;
  switch (chunk.header->encoding) {
    case Raw: {
      auto stage = std::make_unique<PassThroughProcessor>(nullptr);
      stage->SetOutputBuffer(buffer, capacity);
      return stage;
    }
    case Base64: {
      auto stage = std::make_unique<Base64Processor>(Base64Processor::kDecode, nullptr);
      stage->SetOutputBuffer(buffer, capacity);
      return stage;
    }
    case LZ4: {
      auto stage = std::make_unique<LZ4Processor>(LZ4Processor::kDecompress, nullptr);
      stage->SetOutputBuffer(buffer, capacity);
      return stage;
    }
    // Decoding undoes the stages in reverse, so base64 is the stage returned and LZ4, which it
    // owns, is the one that holds the output buffer.
    case LZ4Base64: {
      auto lz4 = std::make_unique<LZ4Processor>(LZ4Processor::kDecompress, nullptr);
      lz4->SetOutputBuffer(buffer, capacity);
      auto base64 = std::make_unique<Base64Processor>(Base64Processor::kDecode, lz4.release());
      base64->SetOwnsNext(true);
      return base64;
    }
    default:
      return nullptr;
  }
}

// The binary form sends the struct's memory as it lies, so the layout of ChunkHeader is part of
// the file format. The text form is rendered into a fixed-size buffer first.
bool WriteHeader(IStreamProcessor* output, const ChunkHeader& header, bool binary) {
  if (binary) return output->Process(&header, kBinaryHeaderSize);
  char text[kTextHeaderSize] = {};
  WriteTextHeader(header, Form::kHtmlComment, false, text);
  return output->Process(text, kTextHeaderSize);
}

// `chain` must end in `output`. Since output can't be rewound to patch the header, the size is
// learnt from the chain after the payload has passed and is reported in the footer and through
// `storedSize`.
bool WriteChunkStreamed(IStreamProcessor* output, IStreamProcessor* chain, DataChunk& chunk,
                        bool binary, uint32_t* storedSize) {
  if (output == nullptr || chain == nullptr || chunk.header == nullptr ||
      chunk.header->encoding > kLastEncoding)
    return false;
  // The placeholder size goes into a copy, so the chunk's header keeps its own stored size.
  ChunkHeader streamed = *chunk.header;
  streamed.storedSize = kStreamedSize;
  if (!WriteHeader(output, streamed, binary)) return false;
  if (!WriteSegments(chain, chunk.decoded, chunk.header->decodedSize, true)) return false;
  const uint64_t stored = chain->GetOutputSize();
  if (stored >= kWriteLimit4GiB) return false;
  const Form form = WriteForm(binary);
  uint32_t padded = 0;
  if (!PaddedSize(stored, form, &padded)) return false;
  const uint32_t s = static_cast<uint32_t>(stored);
  // The fill sits between payload and footer and brings the record to the padded length that the
  // footer also states.
  if (!WriteFill(output, form, StreamedFillLength(s, padded, form))) return false;
  if (!WriteFooterTo(output, s, padded, binary)) return false;
  if (storedSize != nullptr) *storedSize = s;
  return true;
}

// Uses a chain made for this one chunk, for encodings no shared chain covers. A missing header
// picks encoding 0 here and is then refused by WriteChunkStreamed.
bool WriteChunkStreamedWithOwnChain(IStreamProcessor* output, DataChunk& chunk, bool binary,
                                    uint32_t* storedSize) {
  const uint8_t encoding = chunk.header != nullptr ? chunk.header->encoding : 0;
  std::unique_ptr<IStreamProcessor> chain = MakeEncodingChain(encoding, output);
  if (chain == nullptr) return false;
  return WriteChunkStreamed(output, chain.get(), chunk, binary, storedSize);
}

// --- Whole writes -----------------------------------------------------------

namespace {

// One chunk of a whole write into `output`; `index` is the write's index
// record (null without an index), which receives the chunk's entry.
// `standIn`: the chunk's header is a stand-in of this write, which may be
// changed in place.
bool WriteOneChunk(ContainerContext& container, IStreamProcessor* output, DataChunk& chunk,
                   DataChunk* index, bool streamChunks, bool binary, bool standIn) {
  bool loaded = false;
  if (!container.EnsureDecoded(chunk, &loaded)) return false;
  // Frees the payload on each way out, but only when this call loaded it. If the caller had
  // already decoded the chunk, it stays in memory for the caller to release.
  struct FreeAfter {
    DataChunk& chunk;
    bool loaded;
    ~FreeAfter() {
      if (loaded) chunk.FreeDecoded();
    }
  } freeAfter{chunk, loaded};

  const bool isIndex = &chunk == index;
  // The index doesn't list itself.
  const bool entryDue = index != nullptr && !isIndex;
  const uint64_t headerLength = WriteHeaderLength(binary);
  const uint64_t sizeSoFar = output->GetOutputSize();
  if (sizeSoFar > std::numeric_limits<uint64_t>::max() - headerLength) return false;
  // An entry points at the payload, not at the header, so the header length is added to the bytes
  // sent so far. This has to be computed before anything of the chunk goes out.
  const uint64_t entryPosition = sizeSoFar + headerLength;
  const bool encoded = chunk.header->encoding != Raw;

  // A raw chunk has a known size and needs no streaming. The index is streamed even when it is
  // raw, whatever `streamChunks` says.
  if ((streamChunks && encoded) || isIndex) {
    uint32_t stored = 0;
    if (!WriteChunkStreamedWithOwnChain(output, chunk, binary, &stored)) return false;
    if (entryDue) {
      // The entry needs the real stored size, which the streamed header lacks and the chunk's own
      // header may not match.
      ChunkHeader entry = *chunk.header;
      entry.storedSize = stored;
      if (!container.AddIndexEntry(*index, entry, entryPosition)) return false;
    }
  } else {
    if (encoded) {
      if (chunk.encoded.empty() && (!(standIn || chunk.OwnHeader()) || !EncodeIntoSegments(chunk)))
        return false;
    } else if (chunk.header->storedSize != chunk.header->decodedSize) {
      // For raw data the stored and decoded sizes must agree, and correcting a header needs one
      // that may be written to.
      if (!standIn && !chunk.OwnHeader()) return false;
      chunk.header->storedSize = chunk.header->decodedSize;
    }
    if (entryDue && !container.AddIndexEntry(*index, *chunk.header, entryPosition)) return false;
    const uint32_t stored = chunk.header->storedSize;
    bool ok = WriteHeader(output, *chunk.header, binary) &&
              WriteSegments(output, encoded ? chunk.encoded : chunk.decoded, stored, false) &&
              WriteFill(output, WriteForm(binary), CompactFillLength(stored));
    if (encoded) chunk.encoded.clear();
    if (!ok) return false;
  }
  // Under limit32 the total is checked after the chunk has been sent: 4294967295 bytes pass and
  // 4294967296 fail.
  return !container.limit32 || output->GetOutputSize() < kWriteLimit4GiB;
}

// The preamble's length rule: a null text has length 0, a text at most
// kMaxPreambleLength bytes.
bool PreambleAcceptable(const TextSpan* preamble) {
  if (preamble == nullptr) return true;
  if (preamble->data == nullptr) return preamble->length == 0;
  return preamble->length <= kMaxPreambleLength;
}

// The text form sends a three-byte mark and leaves `header` unused. Neither form adds fill or a
// footer, which works because nothing follows the preamble.
bool WritePreamble(IStreamProcessor* output, const TextSpan& preamble, bool binary,
                   const ChunkHeader& header) {
  if (binary) {
    if (!output->Process(&header, kBinaryHeaderSize)) return false;
  } else if (!output->Process(kTextPreambleMark, 3)) {
    return false;
  }
  return output->Process(preamble.data, preamble.length);
}

}  // namespace

// Passes the address of its own parameter, which lives until the call returns. A non-null encoding
// asks for re-encoding; null lets each chunk keep its own.
bool ContainerContext::Write(IStreamProcessor* output, uint8_t encoding, bool streamChunks,
                             bool binary, bool writeIndex, const TextSpan* preamble) {
  if (encoding > kLastEncoding) return false;
  return Write(output, streamChunks, binary, writeIndex, preamble, &encoding);
}

bool ContainerContext::Write(IStreamProcessor* output, bool streamChunks, bool binary,
                             bool writeIndex, const TextSpan* preamble, const uint8_t* encoding) {
  if (output == nullptr || !PreambleAcceptable(preamble)) return false;
  if (encoding != nullptr && *encoding > kLastEncoding) return false;

  // Ids and the existing index and preamble chunks.
  bool anyId = false;
  uint32_t highest = 0;
  DataChunk* oldIndex = nullptr;
  DataChunk* oldPreamble = nullptr;
  // Ids matter only when the write may need a new one for the index or the preamble. A second
  // index or preamble that isn't excluded makes the write fail, since it would be unclear which
  // one to replace.
  if (writeIndex || preamble != nullptr) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      DataChunk& chunk = chunks[i];
      if (chunk.header == nullptr) continue;
      highest = anyId ? std::max(highest, chunk.header->chunkId) : chunk.header->chunkId;
      anyId = true;
      // This test comes after the id has been counted, so a new id can't collide with that of an
      // excluded chunk.
      if (chunk.excluded) continue;
      if (writeIndex && chunk.header->kind == Index) {
        if (oldIndex != nullptr) return false;
        oldIndex = &chunk;
      }
      if (preamble != nullptr && chunk.header->kind == Preamble) {
        if (oldPreamble != nullptr) return false;
        oldPreamble = &chunk;
      }
    }
  }

  // The index is collected in a local chunk, so the container's own chunk list doesn't change.
  DataChunk indexRecord;
  DataChunk* index = nullptr;
  if (writeIndex) {
    indexRecord.writable = true;
    if (!indexRecord.MakeOwnedHeader()) return false;
    ChunkHeader& header = *indexRecord.header;
    if (oldIndex != nullptr) {
      // An existing index passes on its header, and so its id; kind, encoding and sizes are set
      // anew below.
      header = *oldIndex->header;
    } else {
      if (anyId && highest == 0xFFFFFFFF) return false;
      // New ids follow the highest in use: with chunks 3, 9 and 5 the index gets 10, and a new
      // binary preamble then gets 11. An empty container starts at 0.
      header.chunkId = anyId ? highest + 1 : 0;
    }
    header.kind = Index;
    header.encoding =
        encoding != nullptr ? *encoding : (encodingChosen ? chosenEncoding : uint8_t{Raw});
    header.decodedSize = header.storedSize = 0;
    index = &indexRecord;
    // Counts the index's id too, so that a new preamble lands above it.
    if (!anyId || header.chunkId > highest) highest = header.chunkId;
    anyId = true;
  }

  // With compact chunks and no index or preamble the total can be estimated up front, so an
  // oversized write is refused before the output has begun.
  if (limit32 && !writeIndex && preamble == nullptr && !streamChunks) {
    const uint64_t total = TotalSize(binary);
    if (total >= kWriteLimit4GiB) return false;
  }

  // The chains that feed this output begin and end once per chunk; ignoring those chained calls
  // keeps the output open from this Begin to the End at the bottom.
  output->SetIgnoreChainedCalls(true);
  output->Begin(false);

  for (size_t i = 0; i < chunks.size(); ++i) {
    DataChunk& chunk = chunks[i];
    // An old index isn't copied, because its entries hold positions from an earlier layout.
    if (chunk.header == nullptr || chunk.excluded || chunk.header->kind == Index) continue;
    if (chunk.header->kind == Preamble && (preamble != nullptr || encoding != nullptr)) continue;
    if (encoding == nullptr) {
      // When chunks keep their encodings, a file header overrides the caller's form for itself and
      // for what follows, the index and preamble included.
      if (IsFileHeaderClass(chunk.header->kind)) binary = !HasTextMagic(*chunk.header);
      if (!WriteOneChunk(*this, output, chunk, index, streamChunks, binary, false)) return false;
      continue;
    }
    // Re-encoded for this write: the payload in memory, a stand-in header
    // and the cached encoding set aside, all given back afterwards.
    bool loaded = false;
    if (!EnsureDecoded(chunk, &loaded)) return false;
    bool ok;
    {
      HeaderStandIn standIn(chunk, true);
      ReEncodeHeader(chunk, *encoding);
      ok = WriteOneChunk(*this, output, chunk, index, streamChunks, binary, true);
    }
    if (loaded) chunk.FreeDecoded();
    if (!ok) return false;
  }

  if (index != nullptr) {
    // An index without entries has an empty payload, which the writers
    // always give encoding 0.
    if (index->header->decodedSize == 0) index->header->encoding = Raw;
    if (!WriteOneChunk(*this, output, *index, index, true, binary, true)) return false;
  }

  if (preamble != nullptr) {
    ChunkHeader header{};
    if (binary) {
      if (oldPreamble != nullptr) {
        // The first 24 bytes come from the old preamble's header and the rest stay zero; kind,
        // encoding and sizes are then overwritten.
        std::memcpy(&header, oldPreamble->header, 24);
      } else {
        if (anyId && highest == 0xFFFFFFFF) return false;
        header.chunkId = anyId ? highest + 1 : 0;
      }
      header.kind = Preamble;
      header.encoding = Raw;
      header.decodedSize = header.storedSize = preamble->length;
    }
    if (!WritePreamble(output, *preamble, binary, header)) return false;
    if (limit32 && output->GetOutputSize() >= kWriteLimit4GiB) return false;
  }
  return output->End(false);
}

// Each entry adds a header copy and an 8-byte position to the index payload, which grows its
// decodedSize. Entries for index chunks are refused, as are positions past 4 GiB under limit32.
bool ContainerContext::AddIndexEntry(DataChunk& index, const ChunkHeader& header,
                                     uint64_t payloadOffset) {
  if (index.header == nullptr || header.kind == Index) return false;
  if (limit32 && payloadOffset >= kWriteLimit4GiB) return false;
  // The entry's 32 header bytes start at a multiple of 8 (the layout of a
  // record without length word or terminator), then its position.
  return AlignTo(index, 8) && AppendData(index, &header, sizeof header) &&
         AppendData(index, &payloadOffset, sizeof payloadOffset);
}

// Sizes the compact layout, so encoded chunks must already have their final stored size. A 13-byte
// payload counts as the header plus 16. The result is 0 both for nothing to write and for
// overflow.
uint64_t ContainerContext::TotalSize(bool binary) {
  const uint64_t headerLength = WriteHeaderLength(binary);
  uint64_t total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const DataChunk& chunk = chunks[i];
    if (chunk.header == nullptr || chunk.excluded) continue;
    const uint64_t payload =
        chunk.header->encoding != Raw ? chunk.header->storedSize : chunk.header->decodedSize;
    const uint64_t add = headerLength + RoundUp8(payload);
    if (total > std::numeric_limits<uint64_t>::max() - add) return 0;
    total += add;
  }
  return total;
}

// `index` must be one of this container's chunks, be writable and have an id no other chunk uses.
// These checks finish before the first change, so a refused index is left as it was.
bool ContainerContext::BuildIndexInMemory(DataChunk& index) {
  if (!index.writable || index.header == nullptr) return false;
  bool member = false;
  for (size_t i = 0; i < chunks.size(); ++i) {
    DataChunk& chunk = chunks[i];
    if (&chunk == &index) {
      member = true;
    } else if (chunk.header != nullptr && chunk.header->chunkId == index.header->chunkId) {
      return false;
    }
  }
  if (!member) return false;
  index.header->kind = Index;
  index.header->encoding = Raw;
  ClearData(index, false);
  index.encoded.clear();

  uint64_t running = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    DataChunk& chunk = chunks[i];
    if (&chunk == &index || chunk.header == nullptr || chunk.excluded ||
        chunk.header->kind == Index)
      continue;
    // A chunk with a known payload position keeps it; for others the position is worked out as if
    // the chunks were written compactly in binary. With header size H and a first payload of 13
    // bytes, the first position is H and the next is 2H + 16.
    const uint64_t position =
        chunk.payloadPosition != 0 ? chunk.payloadPosition : running + kBinaryHeaderSize;
    if (limit32 && position >= kWriteLimit4GiB) return false;
    if (!AddIndexEntry(index, *chunk.header, position)) return false;
    const uint64_t payload =
        chunk.header->encoding != Raw ? chunk.header->storedSize : chunk.header->decodedSize;
    running += kBinaryHeaderSize + RoundUp8(payload);
    if (limit32 && running >= kWriteLimit4GiB) return false;
  }
  // This is a length in bytes, not a number of entries, and must be read now because the appends
  // below enlarge decodedSize. Filler and footer become part of the payload, which ends up exactly
  // `padded` bytes long.
  const uint32_t entries = index.header->decodedSize;
  uint32_t padded = 0;
  if (!PaddedSize(entries, Form::kBinary, &padded)) return false;
  if (!AppendData(index, nullptr, padded - kBinaryFooterSize - entries)) return false;
  uint8_t footer[kBinaryFooterSize] = {};
  WriteFooter(entries, padded, Form::kBinary, footer);
  if (!AppendData(index, footer, sizeof footer)) return false;

  // The new index becomes the one in use. Other index chunks stay in the list but are excluded,
  // since a write that finds two active ones fails.
  index.excluded = false;
  for (size_t i = 0; i < chunks.size(); ++i) {
    DataChunk& chunk = chunks[i];
    if (&chunk != &index && chunk.header != nullptr && chunk.header->kind == Index)
      chunk.excluded = true;
  }
  indexChunkId = index.header->chunkId;
  return true;
}

// Loads the payloads that still need encoding and then encodes them. Chunks loaded here are
// recorded even if a later one fails, so the caller must pass the list to DropEncodings in either
// case.
bool ContainerContext::EncodeAll(std::vector<DataChunk*>& loadedChunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    DataChunk& chunk = chunks[i];
    if (chunk.header == nullptr || chunk.excluded || chunk.header->encoding == Raw ||
        chunk.header->kind == Index || !chunk.encoded.empty())
      continue;
    bool loaded = false;
    if (!EnsureDecoded(chunk, &loaded)) return false;
    if (loaded) loadedChunks.push_back(&chunk);
  }
  return EncodeChunks();
}

// Expects the payloads to be in memory already. Empty payloads are skipped, and encodings made
// before a failure stay cached.
bool ContainerContext::EncodeChunks() {
  for (size_t i = 0; i < chunks.size(); ++i) {
    DataChunk& chunk = chunks[i];
    if (chunk.header == nullptr || chunk.excluded || chunk.header->encoding == Raw ||
        chunk.header->kind == Index || !chunk.encoded.empty() || chunk.header->decodedSize == 0)
      continue;
    if (!chunk.OwnHeader() || !EncodeIntoSegments(chunk)) return false;
  }
  return true;
}

// Clears each chunk's cached encoding, not just those EncodeAll made. Emptying the list keeps a
// second call from freeing the same chunks again.
void ContainerContext::DropEncodings(std::vector<DataChunk*>& loadedChunks) {
  for (size_t i = 0; i < chunks.size(); ++i) chunks[i].encoded.clear();
  for (DataChunk* chunk : loadedChunks) chunk->FreeDecoded();
  loadedChunks.clear();
}

std::vector<uint8_t> ContainerContext::WriteToBuffer(bool binary) {
  std::vector<DataChunk*> loadedChunks;
  std::vector<uint8_t> out;
  // The work sits in a lambda so that each early return still reaches the DropEncodings below.
  const bool ok = [&] {
    bool formDecided = false;
    DataChunk* index = nullptr;
    bool anyEncoded = false;
    for (size_t i = 0; i < chunks.size(); ++i) {
      DataChunk& chunk = chunks[i];
      if (chunk.header == nullptr || chunk.excluded) continue;
      // Only the first file header decides the form here, and it overrides the argument.
      if (!formDecided && IsFileHeaderClass(chunk.header->kind)) {
        binary = !HasTextMagic(*chunk.header);
        formDecided = true;
      }
      if (chunk.header->kind == Index) {
        if (index != nullptr) return false;
        index = &chunk;
      } else if (chunk.header->encoding != Raw) {
        anyEncoded = true;
      }
    }
    // An index in the container is written as it stands and not rebuilt, so it is accepted only
    // where its positions can hold: raw, in binary form, with no other chunk to encode.
    if (index != nullptr &&
        (!index->writable || index->header->encoding != Raw || !binary || anyEncoded))
      return false;
    // Encoding comes before the total, because TotalSize relies on the stored sizes it sets.
    if (!EncodeAll(loadedChunks)) return false;
    const uint64_t total = TotalSize(binary);
    if (total == 0 || (limit32 && total >= kWriteLimit4GiB)) return false;
    // Keeps the 64-bit total within what size_t can hold, so resize doesn't get a truncated length
    // where size_t is narrower.
    if (total > std::numeric_limits<size_t>::max() / 2) return false;
    out.resize(total);
    const Form form = WriteForm(binary);
    const uint8_t fill = FillByte(form);
    uint64_t at = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      DataChunk& chunk = chunks[i];
      if (chunk.header == nullptr || chunk.excluded) continue;
      const bool encoded = chunk.header->encoding != Raw;
      const uint32_t stored = encoded ? chunk.header->storedSize : chunk.header->decodedSize;
      const uint64_t headerLength = WriteHeaderLength(binary);
      // Checks the room for header, payload and fill together before any of them is copied into
      // the buffer.
      if (total - at < headerLength + RoundUp8(stored)) return false;
      if (binary) {
        std::memcpy(out.data() + at, chunk.header, kBinaryHeaderSize);
      } else {
        WriteTextHeader(*chunk.header, Form::kHtmlComment, false,
                        reinterpret_cast<char*>(out.data() + at));
      }
      at += headerLength;
      // Encoded or in-memory payloads are copied from their segments. A raw chunk still in storage
      // is read straight into the output, without loading it into the chunk first.
      if (encoded || chunk.writable || !chunk.decoded.empty()) {
        const SegmentQueue& segments = encoded ? chunk.encoded : chunk.decoded;
        uint32_t left = stored;
        for (size_t s = 0; s < segments.size() && left > 0; ++s) {
          const DataSegment& segment = segments[s];
          const uint32_t take = std::min(segment.length, left);
          if (segment.zeroFill) {
            std::memset(out.data() + at, 0, take);
          } else {
            if (segment.data == nullptr) return false;
            std::memcpy(out.data() + at, segment.data, take);
          }
          at += take;
          left -= take;
        }
        if (left != 0) return false;
      } else {
        if (!ReadChunkData(chunk, chunk.trimBase, stored, out.data() + at, stored)) return false;
        at += stored;
      }
      const uint32_t fillLength = CompactFillLength(stored);
      std::memset(out.data() + at, fill, fillLength);
      at += fillLength;
    }
    // Positions and the computed total come from separate sums, so they must meet exactly at the
    // end.
    return at == out.size();
  }();
  DropEncodings(loadedChunks);
  if (!ok) return {};
  return out;
}

// --- Streaming --------------------------------------------------------------

StreamingWriter::StreamingWriter()
    : index_(std::make_unique<DataChunk>()), limits_(std::make_unique<ContainerContext>()) {}

StreamingWriter::~StreamingWriter() = default;

// Refuses to start while a stream is open. One chain is built and reused for chunks in the chosen
// encoding. active_ is set last, so a failed Begin leaves the writer inactive, and the clearing
// lets it be reused after Finish.
bool StreamingWriter::Begin(IStreamProcessor* output, uint8_t encoding, bool binary) {
  if (active_ || encoding > kLastEncoding || output == nullptr) return false;
  output_ = output;
  encoding_ = encoding;
  binary_ = binary;
  chain_ = MakeEncodingChain(encoding, output);
  if (chain_ == nullptr) {
    output_ = nullptr;
    return false;
  }
  output->SetIgnoreChainedCalls(true);
  output->Begin(false);
  writtenIds_.clear();
  written_.clear();
  highestId_ = 0;
  anyWritten_ = false;
  index_ = std::make_unique<DataChunk>();
  index_->writable = true;
  if (!index_->MakeOwnedHeader()) return false;
  // This id is provisional; Finish replaces it once the highest written id is known.
  index_->header->chunkId = 1;
  index_->header->kind = Index;
  index_->header->encoding = encoding;
  active_ = true;
  return true;
}

// An id may appear once per stream, across all the containers given to it. It is recorded before
// the chunk is written, so a chunk that fails can't be sent again under the same id.
bool StreamingWriter::WriteOne(ContainerContext& container, DataChunk& chunk) {
  const uint32_t id = chunk.header->chunkId;
  if (!written_.insert(id).second) return false;
  writtenIds_.push_back(id);
  highestId_ = anyWritten_ ? std::max(highestId_, id) : id;
  anyWritten_ = true;

  bool loaded = false;
  if (!container.EnsureDecoded(chunk, &loaded)) return false;
  bool ok;
  {
    HeaderStandIn standIn(chunk, true);
    ReEncodeHeader(chunk, encoding_);
    ChunkHeader& header = standIn.header();
    // Must be read before the header goes out, so that the sum gives the payload's offset.
    const uint64_t position = output_->GetOutputSize() + WriteHeaderLength(binary_);
    uint32_t stored = 0;
    if (header.encoding != Raw) {
      // The shared chain fits only chunks in the stream's encoding; a pinned chunk with a
      // different one gets its own chain. Raw chunks take the compact layout below.
      ok = header.encoding == encoding_
               ? WriteChunkStreamed(output_, chain_.get(), chunk, binary_, &stored)
               : WriteChunkStreamedWithOwnChain(output_, chunk, binary_, &stored);
    } else {
      header.storedSize = stored = header.decodedSize;
      ok = WriteHeader(output_, header, binary_) &&
           WriteSegments(output_, chunk.decoded, stored, false) &&
           WriteFill(output_, WriteForm(binary_), CompactFillLength(stored));
    }
    if (ok) {
      ChunkHeader entry = header;
      entry.storedSize = stored;
      ok = limits_->AddIndexEntry(*index_, entry, position);
    }
  }
  if (loaded) chunk.FreeDecoded();
  return ok;
}

// May be called repeatedly, with different containers, between Begin and Finish. Index and
// preamble chunks are skipped because Finish writes its own. It stops at the first failure, with
// the earlier chunks already sent.
bool StreamingWriter::WriteChunks(ContainerContext& container) {
  if (!active_ || output_ == nullptr) return false;
  for (size_t i = 0; i < container.chunks.size(); ++i) {
    DataChunk& chunk = container.chunks[i];
    if (chunk.header == nullptr || chunk.excluded || chunk.header->kind == Preamble ||
        chunk.header->kind == Index)
      continue;
    if (!WriteOne(container, chunk)) return false;
  }
  return true;
}

bool StreamingWriter::Finish(const TextSpan* preamble) {
  if (!active_ || output_ == nullptr || !PreambleAcceptable(preamble)) return false;
  if (anyWritten_ && highestId_ == 0xFFFFFFFF) return false;
  ChunkHeader& header = *index_->header;
  // After chunks 4, 7 and 2 the index gets id 8 and a binary preamble gets 9; if nothing was
  // written the index gets 0. An id of 0xFFFFFFFF leaves no room above it.
  header.chunkId = anyWritten_ ? highestId_ + 1 : 0;
  header.kind = Index;
  if (header.decodedSize != 0) {
    header.encoding = encoding_;
    if (!WriteChunkStreamed(output_, chain_.get(), *index_, binary_, nullptr)) return false;
  } else {
    // An empty index is written raw, so the shared chain serves only if the stream itself is raw;
    // otherwise a separate pass-through chain is made.
    header.encoding = Raw;
    if (!(encoding_ == Raw ? WriteChunkStreamed(output_, chain_.get(), *index_, binary_, nullptr)
                           : WriteChunkStreamedWithOwnChain(output_, *index_, binary_, nullptr)))
      return false;
  }
  if (preamble != nullptr) {
    ChunkHeader preambleHeader{};
    if (binary_) {
      if (header.chunkId == 0xFFFFFFFF) return false;
      preambleHeader.kind = Preamble;
      preambleHeader.chunkId = header.chunkId + 1;
      preambleHeader.decodedSize = preambleHeader.storedSize = preamble->length;
    }
    if (!WritePreamble(output_, *preamble, binary_, preambleHeader)) return false;
  }
  const bool ended = output_->End(false);
  // The writer becomes inactive whatever End returned, so a new Begin is possible. The output
  // pointer is just forgotten, as the caller still owns the output.
  active_ = false;
  output_ = nullptr;
  chain_.reset();
  return ended;
}

}  // namespace QDMX
