/*
 * Exercises containers built in memory, without storage: appending, references, trimming,
 * zero-marking, clearing, the id map, header stamping and teardown. A test makes chunks through
 * ChunkTestNew or the three-piece ChunkTestRing, runs an operation, then compares the header sizes
 * and the piece list with values worked out by hand. Payloads are flattened by ChunkTestPieces
 * straight from the pieces, so a fault in the container's read methods cannot hide one in the code
 * that builds them. Tests that depend on the process-wide container defaults call
 * LibKZ::Initialize first. The ownership tests rely on the address sanitizer to catch leaks and
 * double frees.
 */
#include "profiler/capture/container_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "profiler/capture/container_library.h"

namespace QDMX {
namespace {

// The `i >> 8` term keeps neighbouring 256-byte blocks apart: `i * 7` alone repeats every 256
// bytes, whereas here byte 0 is `seed` and byte 256 is `seed + 1`. A copy taken from the wrong
// block therefore shows up in a comparison.
std::vector<uint8_t> ChunkTestBytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// The decoded payload of a chunk, straight from its pieces.
std::vector<uint8_t> ChunkTestPieces(const DataChunk& chunk) {
  std::vector<uint8_t> out;
  for (const DataSegment& piece : chunk.decoded) {
    // The flag is tested before the data because a zero-fill piece reads as zeros even while
    // `data` still points at other bytes.
    if (piece.zeroFill)
      out.insert(out.end(), piece.length, 0);
    else
      out.insert(out.end(), piece.data, piece.data + piece.length);
  }
  return out;
}

// Returns the record just appended. The reference stays usable while further chunks are added,
// because records do not move. Creating a chunk clears the id map, so a test that looks chunks up
// must rebuild it afterwards. The check is an EXPECT because ASSERT cannot be used in a function
// that returns a value.
DataChunk& ChunkTestNew(ContainerContext& container, uint32_t id, bool writable = true) {
  EXPECT_NE(container.CreateChunk(id, writable), nullptr);
  return container.chunks.back();
}

TEST(ContainerChunksTest, AppendCarvesPiecesFromOneAllocationAndFillsTheLastPieceFirst) {
  ContainerContext container;
  DataChunk& chunk = ChunkTestNew(container, 1);
  const std::vector<uint8_t> first = ChunkTestBytes(40000);
  // 40,000 bytes need two pieces of 32,768: the first is filled and the second takes the remaining
  // 7,232, with its capacity still a whole piece.
  ASSERT_TRUE(container.AppendData(chunk, first.data(), 40000));
  ASSERT_EQ(chunk.decoded.size(), 2u);
  const DataSegment& head = chunk.decoded[0];
  const DataSegment& tail = chunk.decoded[1];
  EXPECT_EQ(head.length, 32768u);
  EXPECT_EQ(tail.length, 7232u);
  EXPECT_EQ(head.capacity, 32768u);
  EXPECT_EQ(tail.capacity, 32768u);
  // One allocation of 65,536 bytes, freed through its first piece.
  EXPECT_TRUE(head.owned);
  EXPECT_EQ(head.allocationSize, 65536u);
  // The second piece points into the middle of the shared allocation. Were it marked owned, its
  // destructor would free an address that was never returned by an allocation.
  EXPECT_FALSE(tail.owned);
  EXPECT_EQ(tail.allocationSize, 0u);
  EXPECT_EQ(tail.data, head.data + 32768);

  const std::vector<uint8_t> second = ChunkTestBytes(100, 3);
  ASSERT_TRUE(container.AppendData(chunk, second.data(), 100));
  // The 100 bytes fit in the 25,536 bytes left in the second piece, so no piece is added and its
  // length becomes 7,232 + 100.
  ASSERT_EQ(chunk.decoded.size(), 2u);
  EXPECT_EQ(chunk.decoded[1].length, 7332u);
  EXPECT_EQ(chunk.header->decodedSize, 40100u);
  EXPECT_EQ(chunk.header->storedSize, 40100u);
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ChunkTestPieces(chunk), expected);

  // Null data appends zeros, into the room left and a new allocation.
  ASSERT_TRUE(container.AppendData(chunk, nullptr, 30000));
  // The second piece has 32,768 - 7,332 = 25,436 bytes of room; the other 4,564 zeros go into a
  // third piece.
  EXPECT_EQ(chunk.decoded.size(), 3u);
  expected.insert(expected.end(), 30000, 0);
  EXPECT_EQ(ChunkTestPieces(chunk), expected);
}

TEST(ContainerChunksTest, AppendRefusesWhatItCannotHoldAndLeavesTheChunkAsItWas) {
  ContainerContext container;
  const uint8_t bytes[16] = {1, 2, 3};

  DataChunk& readOnly = ChunkTestNew(container, 1, /*writable=*/false);
  EXPECT_FALSE(container.AppendData(readOnly, bytes, 16));

  // A chunk of references takes no copies; one of copies takes no references.
  DataChunk& references = ChunkTestNew(container, 2);
  ASSERT_TRUE(references.AddDataReference(bytes, 16));
  EXPECT_FALSE(container.AppendData(references, bytes, 4));
  EXPECT_EQ(references.header->decodedSize, 16u);
  DataChunk& copies = ChunkTestNew(container, 3);
  ASSERT_TRUE(container.AppendData(copies, bytes, 16));
  EXPECT_FALSE(copies.AddDataReference(bytes, 4));
  EXPECT_EQ(copies.header->decodedSize, 16u);

  // A chunk never grows past the largest payload a reader accepts.
  DataChunk& full = ChunkTestNew(container, 4);
  // Only the header's size is raised, so the limit is reached without holding that much payload.
  // Sixteen more bytes would end 8 past the maximum.
  full.header->decodedSize = kMaxDecodedSize - 8;
  EXPECT_FALSE(container.AppendData(full, bytes, 16));
  EXPECT_EQ(full.header->decodedSize, kMaxDecodedSize - 8);
  EXPECT_TRUE(full.decoded.empty());
  EXPECT_EQ(container.AppendRecord(full, bytes, 16, true, false), 0u);
  uint32_t offset = 0;
  EXPECT_FALSE(container.AppendBlockAligned(full, bytes, 16, &offset, true));
  // Record and block appends may add padding or a length word before the value. The unchanged size
  // shows that a refused call leaves none of these behind.
  EXPECT_EQ(full.header->decodedSize, kMaxDecodedSize - 8);

  // A zero length succeeds without change; so does a reference of none.
  EXPECT_TRUE(container.AppendData(copies, nullptr, 0));
  EXPECT_TRUE(copies.AddDataReference(nullptr, 0));
  EXPECT_FALSE(references.AddDataReference(nullptr, 4));
  // A record of no bytes is refused with the failure value 0, even with a length word and
  // terminator requested, although a plain append of no bytes succeeds.
  EXPECT_EQ(container.AppendRecord(copies, bytes, 0, true, true), 0u);
}

TEST(ContainerChunksTest, RecordsAreAlignedToEightWithTheirLengthWordAndTerminator) {
  ContainerContext container;
  DataChunk& chunk = ChunkTestNew(container, 9);
  ASSERT_TRUE(container.AppendData(chunk, "abc", 3));
  // After the 3 bytes of "abc" come 5 zeros up to offset 8, then the 8-byte length word, so the
  // data starts at offset 16. The reference stores that as 16 / 8 = 2 below the chunk id.
  const uint64_t reference = container.AppendRecord(chunk, "hello", 5, true, true);
  EXPECT_EQ(reference, (uint64_t{9} << 32) | 2);  // offset 16 / 8
  // The length word holds 6, not 5: it counts the terminator along with the text. The total is 3 +
  // 5 + 8 + 6 = 22 bytes.
  const std::vector<uint8_t> expected = {'a', 'b', 'c', 0, 0, 0,   0,   0,   6,   0,   0,
                                         0,   0,   0,   0, 0, 'h', 'e', 'l', 'l', 'o', 0};
  EXPECT_EQ(ChunkTestPieces(chunk), expected);
  EXPECT_EQ(chunk.header->decodedSize, 22u);

  // Without word or terminator the record starts at the next multiple of 8.
  EXPECT_EQ(container.AppendRecord(chunk, "xy", 2, false, false), (uint64_t{9} << 32) | 3);
  EXPECT_EQ(chunk.header->decodedSize, 26u);
}

TEST(ContainerChunksTest, BlockAlignedValuesNeverCrossABlockUnlessLongerThanOne) {
  struct Case {
    uint32_t before;  // payload bytes already there
    uint32_t length;
    bool align8;
    uint32_t offset;  // where the value lands
  };
  // A value that ends exactly on a boundary does not cross it: 16,000 + 384 = 16,384. With
  // `align8`, alignment comes before the room is measured: 16,283 becomes 16,288, which leaves 96
  // bytes, too few for 100, so the value moves on to 16,384.
  const Case cases[] = {
      {16300, 100, false, 16384},  // 84 bytes of padding
      {0, 100, false, 0},          // an empty chunk pads nothing
      {16384, 100, false, 16384},  // at a boundary already
      {16000, 384, false, 16000},  // fits exactly
      {100, 20000, false, 16384},  // longer than the room: starts a block
      {0, 20000, false, 0},        // longer than a block, from a boundary
      {16283, 100, true, 16384},   // aligned to 16,288 first, then padded
      {13, 8, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.length);
    ContainerContext container;
    DataChunk& chunk = ChunkTestNew(container, 1);
    ASSERT_TRUE(container.AppendData(chunk, nullptr, c.before));
    const std::vector<uint8_t> value = ChunkTestBytes(c.length, 5);
    // Starts at a value no case expects, so a call that succeeds without storing the offset still
    // fails the comparison.
    uint32_t offset = 0xFFFFFFFF;
    ASSERT_TRUE(container.AppendBlockAligned(chunk, value.data(), c.length, &offset, c.align8));
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(chunk.header->decodedSize, c.offset + c.length);
    const std::vector<uint8_t> payload = ChunkTestPieces(chunk);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), payload.begin() + c.offset));
    // The bytes between the old end and the value must be zero padding. Where no padding is needed
    // the range is empty and the check holds trivially.
    EXPECT_TRUE(std::all_of(payload.begin() + c.before, payload.begin() + c.offset,
                            [](uint8_t b) { return b == 0; }));
  }
}

// A read-only chunk of three references of 10, 20 and 30 bytes.
struct ChunkTestRing {
  ChunkTestRing() {
    container.CreateChunk(7, /*writable=*/false);
    chunk = &container.chunks.back();
    chunk->header->kind = TrimmableData;
    chunk->header->kindData = 0xABCD000000000000ull;
    const uint32_t lengths[] = {10, 20, 30};
    // The references start at 0, 14 and 38 in `ring`, and the last one ends at 68, inside its 80
    // bytes. Their logical offsets are 0, 10 and 30.
    size_t at = 0;
    for (uint32_t length : lengths) {
      EXPECT_TRUE(chunk->AddDataReference(ring.data() + at, length));
      // Apart in memory: the pieces are separate references.
      at += length + 4;
    }
  }
  // Declared before `container` so that it is destroyed after it: the chunk refers to these bytes
  // without copying them. Members are also initialized before the constructor body runs, so both
  // are ready there.
  std::vector<uint8_t> ring = ChunkTestBytes(80, 1);
  ContainerContext container;
  DataChunk* chunk = nullptr;
};

TEST(ContainerChunksTest, TrimFrontDropsWholePiecesBelowTheNewBaseAndShortensTheOneAcrossIt) {
  struct Case {
    uint32_t newBase;
    std::vector<uint32_t> lengths;  // the pieces left
    uint32_t trimBase;
  };
  // For base 15 the first piece (10 bytes) is dropped and 5 bytes are cut from the second, leaving
  // 15 and 30. For base 31 the first two pieces go and the third loses one byte.
  const Case cases[] = {
      {15, {15, 30}, 15},  // inside the second piece: it is shortened, not dropped
      {10, {20, 30}, 10},  // at the end of the first piece
      {30, {30}, 30},       {31, {29}, 31}, {5, {5, 20, 30}, 5},
      {60, {}, 60},         {100, {}, 60},  // no further than the bytes held
      {0, {10, 20, 30}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "new base " << c.newBase);
    ChunkTestRing t;
    t.container.TrimFront(*t.chunk, c.newBase);
    std::vector<uint32_t> lengths;
    for (const DataSegment& piece : t.chunk->decoded) lengths.push_back(piece.length);
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(t.chunk->trimBase, c.trimBase);
    EXPECT_EQ(t.chunk->header->decodedSize, 60 - c.trimBase);
    EXPECT_EQ(t.chunk->header->storedSize, 60 - c.trimBase);
    // The trim base is the u32 at byte 8; the producer's bytes 12 to 15 stay.
    EXPECT_EQ(t.chunk->header->kindData, 0xABCD000000000000ull | c.trimBase);
    // What is left is the tail of the logical payload.
    std::vector<uint8_t> logical;
    // Joins the three referenced ranges and skips the 4-byte gaps, so a trim that moved a piece's
    // start wrongly would bring gap bytes into the comparison.
    logical.insert(logical.end(), t.ring.begin(), t.ring.begin() + 10);
    logical.insert(logical.end(), t.ring.begin() + 14, t.ring.begin() + 34);
    logical.insert(logical.end(), t.ring.begin() + 38, t.ring.begin() + 68);
    EXPECT_EQ(ChunkTestPieces(*t.chunk),
              std::vector<uint8_t>(logical.begin() + c.trimBase, logical.end()));
  }

  // Trimming a second time counts from the untrimmed start.
  ChunkTestRing t;
  t.container.TrimFront(*t.chunk, 15);
  t.container.TrimFront(*t.chunk, 12);  // below the trim base: nothing
  EXPECT_EQ(t.chunk->trimBase, 15u);
  // The base moves by 35 - 15 = 20 bytes: the 15-byte remainder of the second piece is dropped and
  // 5 bytes come off the third, leaving 25.
  t.container.TrimFront(*t.chunk, 35);
  EXPECT_EQ(t.chunk->trimBase, 35u);
  ASSERT_EQ(t.chunk->decoded.size(), 1u);
  EXPECT_EQ(t.chunk->decoded[0].length, 25u);
}

TEST(ContainerChunksTest, TrimFrontShortensAnOwnedPieceInPlaceAndLeavesWritableChunksAlone) {
  ContainerContext container;
  DataChunk& writable = ChunkTestNew(container, 1);
  ASSERT_TRUE(container.AppendData(writable, nullptr, 100));
  container.TrimFront(writable, 50);
  EXPECT_EQ(writable.trimBase, 0u);
  EXPECT_EQ(writable.header->decodedSize, 100u);

  // A payload read in whole is one owned piece: its kept bytes move down
  // and the buffer is still freed by its first byte (ASan checks the free).
  DataChunk& loaded = ChunkTestNew(container, 2, /*writable=*/false);
  const std::vector<uint8_t> bytes = ChunkTestBytes(64);
  DataSegment whole;
  ASSERT_TRUE(whole.Resize(64));
  std::memcpy(whole.data, bytes.data(), 64);
  // Moving the segment hands its buffer to the queue, so the local one no longer frees it when the
  // test ends.
  loaded.decoded.push_back(std::move(whole));
  // Pushing a piece straight into the queue bypasses the size accounting, so both header sizes
  // must be set by hand to match the 64 bytes held.
  loaded.header->decodedSize = loaded.header->storedSize = 64;
  container.TrimFront(loaded, 24);
  EXPECT_EQ(loaded.trimBase, 24u);
  EXPECT_EQ(ChunkTestPieces(loaded), std::vector<uint8_t>(bytes.begin() + 24, bytes.end()));
}

TEST(ContainerChunksTest, MarkRangeZeroFlagsTheReferencesItOverlaps) {
  struct Case {
    uint32_t offset;
    uint32_t length;
    std::vector<bool> zeroFill;
  };
  // One overlapping byte flags a whole piece: [9, 11) touches the last byte of the first and the
  // first byte of the second. The end is exclusive, so [10, 30) flags just the second. In the last
  // case the end would wrap to 16 in 32 bits; it must not be taken for a range at the front.
  const Case cases[] = {
      {0, 1, {true, false, false}},
      {9, 2, {true, true, false}},
      {10, 20, {false, true, false}},
      {29, 100, {false, true, true}},
      {0, 0, {false, false, false}},
      {60, 5, {false, false, false}},
      {0xFFFFFFF0, 0x20, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    ChunkTestRing t;
    t.container.MarkRangeZero(*t.chunk, c.offset, c.length);
    std::vector<bool> flags;
    for (const DataSegment& piece : t.chunk->decoded) flags.push_back(piece.zeroFill);
    EXPECT_EQ(flags, c.zeroFill);
  }
  // Offsets count from the untrimmed start: after trimming 15 bytes the
  // range [0, 16) reaches only the first byte left.
  ChunkTestRing t;
  t.container.TrimFront(*t.chunk, 15);
  // The range [0, 15) lies wholly in the trimmed part, while the first held piece covers [15, 30).
  t.container.MarkRangeZero(*t.chunk, 0, 15);
  EXPECT_FALSE(t.chunk->decoded[0].zeroFill);
  t.container.MarkRangeZero(*t.chunk, 0, 16);
  EXPECT_TRUE(t.chunk->decoded[0].zeroFill);
  EXPECT_FALSE(t.chunk->decoded[1].zeroFill);
}

TEST(ContainerChunksTest, ClearingNeedsAWritableChunkOrForceAndAnOwnedHeader) {
  ContainerContext container;
  DataChunk& chunk = ChunkTestNew(container, 1);
  chunk.header->kindData = 0x1111111122222222ull;
  ASSERT_TRUE(container.AppendData(chunk, nullptr, 100));
  container.ResetSizes(chunk, false);
  EXPECT_EQ(chunk.header->decodedSize, 0u);
  // The low half of this field holds the trim base and is zeroed with the sizes; the upper half
  // belongs to the producer and must survive.
  EXPECT_EQ(chunk.header->kindData, 0x1111111100000000ull);
  EXPECT_EQ(chunk.decoded.size(), 1u);  // the pieces stay
  container.ClearData(chunk, false);
  EXPECT_TRUE(chunk.decoded.empty());

  ChunkTestRing t;
  t.container.TrimFront(*t.chunk, 15);
  t.container.ClearData(*t.chunk, false);  // read-only: nothing
  EXPECT_EQ(t.chunk->trimBase, 15u);
  t.container.ClearData(*t.chunk, true);
  EXPECT_EQ(t.chunk->trimBase, 0u);
  EXPECT_TRUE(t.chunk->decoded.empty());
  EXPECT_FALSE(t.chunk->referenceMode);
  // A cleared chunk of references takes copies again only when writable;
  // it takes references again.
  EXPECT_TRUE(t.chunk->AddDataReference(t.ring.data(), 8));

  // A header that lies in memory owned elsewhere is never written.
  ChunkHeader foreign{};
  foreign.decodedSize = 5;
  DataChunk borrowed;
  // The record is writable and the clear below is forced, so the header's foreign ownership is the
  // one thing left to stop the write.
  borrowed.writable = true;
  borrowed.header = &foreign;
  container.ClearData(borrowed, true);
  EXPECT_EQ(foreign.decodedSize, 5u);
  EXPECT_FALSE(borrowed.AddDataReference(&foreign, 4));
  // Release forgets a header it does not own instead of freeing it; here that header is a local
  // variable.
  borrowed.Release();
  EXPECT_EQ(borrowed.header, nullptr);
}

TEST(ContainerChunksTest, CreateChunkClearsTheIdMapUntilItIsRebuilt) {
  ContainerContext container;
  EXPECT_FALSE(container.RebuildChunkIdMap());  // nothing to map
  DataChunk& first = ChunkTestNew(container, 5);
  DataChunk& far = ChunkTestNew(container, 70000);
  ASSERT_TRUE(container.RebuildChunkIdMap());
  EXPECT_EQ(container.LookupChunk(5), &first);
  EXPECT_EQ(container.LookupChunk(70000), &far);
  EXPECT_EQ(container.LookupChunk(6), nullptr);

  ChunkTestNew(container, 6);
  // Even ids that were mapped before are not found now: a lookup between creating a chunk and
  // rebuilding the map returns null.
  EXPECT_EQ(container.LookupChunk(5), nullptr);
  EXPECT_EQ(container.LookupChunk(6), nullptr);
  // An id seen twice keeps its first record.
  ChunkTestNew(container, 5);
  ASSERT_TRUE(container.RebuildChunkIdMap());
  EXPECT_EQ(container.LookupChunk(5), &first);
  // The records were created in the order 5, 70000, 6, 5, so id 6 is at position 2 and the second
  // 5, at position 3, stays unreachable by id.
  EXPECT_EQ(container.LookupChunk(6), &container.chunks[2]);
}

// The id map and callers keep raw pointers to records and headers, so a list that moved its
// records while growing would leave them dangling.
TEST(ContainerChunksTest, RecordsKeepTheirAddressesWhileTheListGrows) {
  ContainerContext container;
  std::vector<const DataChunk*> records;
  std::vector<const ChunkHeader*> headers;
  for (uint32_t id = 0; id < 1000; ++id) {
    headers.push_back(container.CreateChunk(id, true));
    records.push_back(&container.chunks.back());
  }
  ASSERT_TRUE(container.RebuildChunkIdMap());
  for (uint32_t id = 0; id < 1000; ++id) {
    EXPECT_EQ(&container.chunks[id], records[id]);
    EXPECT_EQ(container.LookupChunk(id), records[id]);
    EXPECT_EQ(container.chunks[id].header, headers[id]);
    EXPECT_EQ(headers[id]->chunkId, id);
  }
}

TEST(ContainerChunksTest, FileHeadersCarryTheDefaultsAndTheFormOfTheEncoding) {
  LibKZ::Initialize();
  struct Case {
    uint8_t encoding;
    const char* magic;
  };
  // Two of the expected strings begin with zero bytes, so they are compared with memcmp over 8
  // bytes; a string comparison would stop at the first byte.
  const Case cases[] = {
      {Raw, "\0\0\0\0A0BF"}, {Base64, "<!--A0BF"}, {LZ4, "\0\0\0\0A0BF"}, {LZ4Base64, "<!--A0BF"}};
  for (const Case& c : cases) {
    ContainerContext container;
    DataChunk& chunk = ChunkTestNew(container, 1);
    // Starts from another kind so that the later check proves the stamp replaces it.
    chunk.header->kind = 77;
    ContainerContext::InitFileHeader(chunk, c.encoding);
    uint8_t bytes[32];
    std::memcpy(bytes, chunk.header, 32);
    EXPECT_EQ(std::memcmp(bytes, c.magic, 8), 0);
    const uint8_t producer[8] = {0x08, 0x03, 0x03, 0x01, 0x3F, 0xA8, 0xC5, 0x01};
    EXPECT_EQ(std::memcmp(bytes + 8, producer, 8), 0);
    EXPECT_EQ(chunk.header->kind, FileHeader);
    EXPECT_EQ(chunk.header->flags, 1u);
  }
}

TEST(ContainerChunksTest, SetEncodingStampsEveryChunkButPinnedEmptyAndIndexChunks) {
  LibKZ::Initialize();
  ContainerContext container;
  DataChunk& file = ChunkTestNew(container, 1);
  file.header->kind = 40;  // of the file-header class
  ASSERT_TRUE(container.AppendData(file, "x", 1));
  DataChunk& data = ChunkTestNew(container, 2);
  data.header->kind = 2080;
  ASSERT_TRUE(container.AppendData(data, "abc", 3));
  DataChunk& empty = ChunkTestNew(container, 3);
  // This chunk never receives a payload. It starts as LZ4 and must end as Raw, not as the
  // requested encoding, since there is nothing to encode.
  empty.header->kind = 2080;
  empty.header->encoding = LZ4;
  DataChunk& pinned = ChunkTestNew(container, 4);
  pinned.header->kind = 2080;
  pinned.encodingPinned = true;
  ASSERT_TRUE(container.AppendData(pinned, "abc", 3));
  DataChunk& index = ChunkTestNew(container, 5);
  index.header->kind = Index;
  // LZ4 differs both from the Raw of a zeroed header and from the LZ4Base64 requested below, so
  // either a reset or a re-stamp of this chunk would be noticed. The excluded chunk uses the same
  // value.
  index.header->encoding = LZ4;
  DataChunk& excluded = ChunkTestNew(container, 6);
  excluded.header->kind = 2080;
  excluded.excluded = true;
  excluded.header->encoding = LZ4;
  ASSERT_TRUE(container.AppendData(excluded, "abc", 3));

  container.SetEncoding(LZ4Base64);
  EXPECT_TRUE(container.encodingChosen);
  EXPECT_EQ(container.chosenEncoding, LZ4Base64);
  EXPECT_EQ(file.header->kind, FileHeader);
  EXPECT_EQ(std::memcmp(file.header->magic, "<!--A0BF", 8), 0);
  EXPECT_EQ(file.header->encoding, LZ4Base64);
  EXPECT_EQ(data.header->encoding, LZ4Base64);
  EXPECT_EQ(empty.header->encoding, Raw);
  EXPECT_EQ(pinned.header->encoding, Raw);
  EXPECT_EQ(index.header->encoding, LZ4);
  EXPECT_EQ(excluded.header->encoding, LZ4);
}

TEST(ContainerChunksTest, FileInfoIsCompatibleOnlyWithTheDefaultsProducerAndMajorVersion) {
  LibKZ::Initialize();
  struct Case {
    uint16_t kind;
    uint8_t major;
    uint8_t minor;
    uint64_t producer;
    bool compatible;
  };
  // The minor version may differ, as the second case shows with 7. Each incompatible case changes
  // one field of the first: the major version, the producer or the kind.
  const Case cases[] = {
      {1, 1, 1, kProducerId, true},  {1, 1, 7, kProducerId, true},
      {1, 2, 1, kProducerId, false}, {1, 1, 1, kProducerId + 1, false},
      {2, 1, 1, kProducerId, false},
  };
  for (const Case& c : cases) {
    FileInfo info;
    info.magicFound = true;
    info.firstKind = c.kind;
    info.majorVersion = c.major;
    info.minorVersion = c.minor;
    info.producerId = c.producer;
    info.UpdateChecks();
    EXPECT_EQ(info.IsCompatible(), c.compatible);
    // UpdateChecks is not called again: IsCompatible must look at the flag itself and not at a
    // result kept from before.
    info.magicFound = false;
    EXPECT_FALSE(info.IsCompatible());
  }
}

TEST(ContainerChunksTest, DestroyingAContainerFreesWhatItOwnsAndNothingElse) {
  // Run under the address sanitizer: a leak or a double free fails it.
  std::vector<uint8_t> caller = ChunkTestBytes(256);
  // Lives outside the block, so it is still valid when the container is destroyed and must not be
  // freed by it.
  ChunkHeader entries[2] = {};
  {
    ContainerContext container;
    DataChunk& owned = ChunkTestNew(container, 1);
    ASSERT_TRUE(container.AppendData(owned, nullptr, 100000));
    DataChunk& references = ChunkTestNew(container, 2, false);
    ASSERT_TRUE(references.AddDataReference(caller.data(), 256));
    // Headers that point into memory the container does not own.
    DataChunk* indexed = container.chunks.emplace_back();
    indexed->header = &entries[0];
    // The spare list, index buffer and a scratch slot are filled as they would be after loading
    // and reading, so the destructor has something to free in each.
    DataChunk* spare = container.spareChunks.emplace_back();
    ASSERT_TRUE(spare->MakeOwnedHeader());
    ASSERT_TRUE(container.indexEntries.Resize(400));
    ASSERT_TRUE(container.scratch[3].Resize(1000));
    container.changedChunkIds.assign(10, 1);
    container.reloadSnapshot.resize(10);
    ASSERT_TRUE(container.RebuildChunkIdMap());
    // A record reset for reuse keeps its owned header and drops a borrowed one.
    indexed->ResetForReuse();
    EXPECT_EQ(indexed->header, nullptr);
    ChunkHeader* kept = owned.header;
    owned.ResetForReuse();
    EXPECT_EQ(owned.header, kept);
    EXPECT_TRUE(owned.decoded.empty());
    EXPECT_FALSE(owned.writable);
    // Releasing frees the header and both queues.
    references.encoded.push_back(DataSegment());
    ASSERT_TRUE(references.encoded.back().Resize(64));
    references.Release();
    EXPECT_EQ(references.header, nullptr);
    EXPECT_FALSE(references.headerOwned);
    EXPECT_TRUE(references.decoded.empty());
    EXPECT_TRUE(references.encoded.empty());
  }
  // Reading the caller's buffer after the container is gone shows that its bytes are unchanged,
  // and the sanitizer would report the access if the references had freed it.
  EXPECT_EQ(caller[5], ChunkTestBytes(256)[5]);
}

TEST(ContainerChunksTest, ABufferRecordGrowsOnlyWhenItMustAndFreesOnlyWhatItOwns) {
  DataSegment buffer;
  ASSERT_TRUE(buffer.Resize(100));
  uint8_t* first = buffer.data;
  EXPECT_TRUE(buffer.owned);
  // Shrinking changes the length but keeps the allocation size at 100, so a later growth up to 100
  // bytes could reuse the same buffer.
  ASSERT_TRUE(buffer.Resize(40));  // kept: the allocation holds 40
  EXPECT_EQ(buffer.data, first);
  EXPECT_EQ(buffer.length, 40u);
  EXPECT_EQ(buffer.allocationSize, 100u);
  ASSERT_TRUE(buffer.Resize(1000));
  EXPECT_EQ(buffer.allocationSize, 1000u);
  DataSegment moved = std::move(buffer);
  // The source is read after the move on purpose: it must be left null, or both segments would
  // free the same buffer.
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_TRUE(moved.owned);

  // A borrowed buffer is replaced, never freed.
  uint8_t borrowed[8];
  DataSegment view;
  view.data = borrowed;
  // With `owned` false and `allocationSize` 0 the view has no allocation to reuse, so Resize has
  // to allocate. Freeing the old pointer would hit an array on the stack.
  view.length = view.capacity = 8;
  ASSERT_TRUE(view.Resize(16));
  EXPECT_NE(view.data, borrowed);
  EXPECT_TRUE(view.owned);
}

}  // namespace
}  // namespace QDMX
