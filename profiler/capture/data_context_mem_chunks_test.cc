/*
 * Checks reads over block lists whose bytes are known at every offset. The tests compare the
 * returned pointer as well as the bytes: a pointer into a block shows that nothing was copied, one
 * equal to ScratchData that the read was gathered. The index, the cursor and the spans are
 * observed through the context's accessors. Each test builds its own context, so the tests do not
 * depend on one another.
 */
#include "profiler/capture/data_context_mem_chunks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace QDMX {
namespace {

// Blocks of the given sizes cut from one pattern, so that the concatenation
// is known: byte i of the source is i % 251.
struct Blocks {
  // The pointers lead into `storage`, so a Blocks object must outlive the reads of the context
  // that uses it.
  explicit Blocks(const std::vector<uint32_t>& sizes) : sizes(sizes) {
    uint64_t total = 0;
    for (uint32_t size : sizes) total += size;
    bytes.resize(total);
    // Values repeat only after 251 bytes, so a read that is off by less than that shows a wrong
    // byte.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 251);
    // Each block in its own allocation, as other code's blocks would be.
    uint64_t at = 0;
    for (uint32_t size : sizes) {
      storage.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + size));
      at += size;
    }
    // An empty block goes in as null, so lists with zero sizes also test null blocks.
    for (auto& block : storage) pointers.push_back(block.empty() ? nullptr : block.data());
  }
  std::vector<uint32_t> sizes;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> storage;
  std::vector<const uint8_t*> pointers;
};

TEST(MemChunksContextTest, ReadsInsideABlockPointIntoItAndReadsAcrossBlocksAreGathered) {
  Blocks blocks({10, 0, 5});
  // Until BuildOffsetIndex runs, the step is 0 and lookups binary-search; both ways must give the
  // same answers.
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with the offset index" : "binary search");
    DataContextMemChunks context;
    ASSERT_TRUE(context.SetChunks(blocks.pointers.data(), blocks.sizes.data(), 3));
    if (indexed) context.BuildOffsetIndex();
    EXPECT_EQ(context.GetSize(), 15u);
    struct Case {
      uint64_t offset;
      uint32_t len;
      int block;  // the block pointed into, -1 when gathered, -2 on failure
      uint32_t available;
    };
    // The blocks start at 0, 10 and 10. 9+3 takes one byte of block 0 and two of block 2; 10+5
    // points into block 2 although the empty block 1 starts there too. 15+0 passes the range
    // check, but no block holds offset 15; 16+0 already fails the range check.
    const Case cases[] = {
        {9, 3, -1, 3},  {10, 5, 2, 5},  {0, 10, 0, 10},  {3, 2, 0, 7},   {14, 1, 2, 1},
        {15, 0, -2, 0}, {14, 2, -2, 0}, {0, 15, -1, 15}, {16, 0, -2, 0}, {UINT64_MAX, 1, -2, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
      // No case expects this value, so a failed call that left `available` alone would show.
      uint32_t available = 777;
      const uint8_t* p = context.GetPointer(c.offset, c.len, &available);
      EXPECT_EQ(available, c.available);
      if (c.block == -2) {
        EXPECT_EQ(p, nullptr);
        continue;
      }
      ASSERT_NE(p, nullptr);
      if (c.block >= 0) {
        EXPECT_EQ(p, blocks.pointers[size_t(c.block)] + (c.offset - (c.block == 2 ? 10 : 0)));
      } else {
        EXPECT_EQ(p, context.ScratchData(0));
      }
      EXPECT_EQ(std::memcmp(p, blocks.bytes.data() + c.offset, c.len), 0);
      std::vector<uint8_t> copy(c.len + 1);
      EXPECT_EQ(context.Read(c.offset, c.len, copy.data(), uint32_t(copy.size())), c.len);
      EXPECT_EQ(std::memcmp(copy.data(), blocks.bytes.data() + c.offset, c.len), 0);
    }
    uint8_t small[2];
    // Three bytes do not fit into two: the read is refused, not shortened.
    EXPECT_EQ(context.Read(9, 3, small, sizeof(small)), 0u);
    EXPECT_EQ(context.Read(9, 1, nullptr, 1), 0u);
  }
}

TEST(MemChunksContextTest, BlockListsAreCheckedAndCallerArraysRefuseAppending) {
  Blocks blocks({4, 4});
  DataContextMemChunks context;
  ASSERT_TRUE(context.SetChunks(blocks.pointers.data(), blocks.sizes.data(), 2));
  // The context only borrows these arrays and cannot extend them; after Clear it appends to arrays
  // of its own.
  EXPECT_FALSE(context.AddChunks(blocks.pointers.data(), blocks.sizes.data(), 2));
  EXPECT_EQ(context.BlockCount(), 2u);
  context.Clear();
  EXPECT_EQ(context.GetSize(), 0u);
  ASSERT_TRUE(context.AddChunks(blocks.pointers.data(), blocks.sizes.data(), 2));
  ASSERT_TRUE(context.AddChunks(blocks.pointers.data(), blocks.sizes.data(), 1));
  EXPECT_EQ(context.GetSize(), 12u);
  EXPECT_EQ(context.BlockCount(), 3u);
  uint32_t available = 0;
  // The list is now block 0, block 1 and block 0 again, 4 bytes each, so offset 8 leads back to
  // the first block's memory.
  const uint8_t* p = context.GetPointer(8, 4, &available);
  EXPECT_EQ(p, blocks.pointers[0]);

  // A null block is accepted with size 0 only; a refused list changes nothing.
  const uint8_t* withNull[] = {blocks.pointers[0], nullptr};
  const uint32_t nullEmpty[] = {4, 0};
  const uint32_t nullFull[] = {4, 1};
  EXPECT_TRUE(context.AddChunks(withNull, nullEmpty, 2));
  EXPECT_FALSE(context.AddChunks(withNull, nullFull, 2));
  EXPECT_FALSE(context.SetChunks(withNull, nullFull, 2));
  EXPECT_EQ(context.GetSize(), 16u);
  EXPECT_EQ(context.BlockCount(), 5u);
  EXPECT_FALSE(context.AddChunks(nullptr, nullEmpty, 2));
  EXPECT_TRUE(context.AddChunks(nullptr, nullptr, 0));  // nothing to add
  // SetChunks may follow AddChunks and replaces the list, so the size falls from 16 to 4.
  EXPECT_TRUE(context.SetChunks(withNull, nullEmpty, 2));
  EXPECT_EQ(context.GetSize(), 4u);

  EXPECT_FALSE(context.HasStablePointers());
  EXPECT_TRUE(context.HasStableHeaderPointers());
  EXPECT_TRUE(context.PrefersChunkReads());
  EXPECT_TRUE(context.HasCheapRandomAccess());
}

TEST(MemChunksContextTest, TheOffsetIndexStartsEachLookupNearItsBlock) {
  // A million bytes in blocks of 1000: index points 977 bytes apart.
  std::vector<uint32_t> sizes(1000, 1000);
  Blocks blocks(sizes);
  DataContextMemChunks context;
  ASSERT_TRUE(context.SetChunks(blocks.pointers.data(), blocks.sizes.data(), 1000));
  EXPECT_EQ(context.IndexStep(), 0u);
  context.BuildOffsetIndex();
  EXPECT_EQ(context.IndexStep(), 977u);
  ASSERT_EQ(context.OffsetIndex().size(), 1025u);
  // Offset 999,999 starts from entry 1023, whose point 999,471 lies in
  // block 999.
  EXPECT_EQ(999999u / context.IndexStep(), 1023u);
  EXPECT_EQ(context.OffsetIndex()[1023], 999u);
  EXPECT_EQ(context.FirstCandidateBlock(999999), 999u);
  // Every entry names the block holding its point (the last block past
  // the end).
  for (uint32_t i = 0; i <= 1024; ++i) {
    const uint64_t point = uint64_t(i) * 977;
    // Only entry 1024 lies past the end, with its point at 1,000,448.
    EXPECT_EQ(context.OffsetIndex()[i], point >= 1000000 ? 999u : uint32_t(point / 1000)) << i;
  }
  // 976 and 977 lie on either side of an index point, and 500,999 is the last byte of block 500,
  // where 1 byte is available.
  for (uint64_t offset :
       {uint64_t(0), uint64_t(976), uint64_t(977), uint64_t(500999), uint64_t(999999)}) {
    uint32_t available = 0;
    const uint8_t* p = context.GetPointer(offset, 1, &available);
    ASSERT_NE(p, nullptr) << offset;
    EXPECT_EQ(p, blocks.pointers[offset / 1000] + offset % 1000);
    EXPECT_EQ(available, 1000 - offset % 1000);
  }
}

TEST(MemChunksContextTest, AnIndexOverEmptyBlocksStillFindsEveryByte) {
  // Empty blocks at index points must not hide the block that holds a byte.
  std::vector<uint32_t> sizes;
  // Two empty blocks lie between neighbouring filled ones. The 1197 bytes give a step of 2, and an
  // entry may name an empty block, as entry 0 does; the scan in LocateRange then walks on to the
  // filled one.
  for (int i = 0; i < 300; ++i) {
    sizes.push_back(0);
    sizes.push_back(uint32_t(1 + i % 7));
    sizes.push_back(0);
  }
  Blocks blocks(sizes);
  DataContextMemChunks context;
  ASSERT_TRUE(
      context.AddChunks(blocks.pointers.data(), blocks.sizes.data(), uint32_t(sizes.size())));
  context.BuildOffsetIndex();
  for (uint64_t offset = 0; offset < blocks.bytes.size(); ++offset) {
    uint8_t byte = 0;
    ASSERT_EQ(context.Read(offset, 1, &byte, 1), 1u) << offset;
    ASSERT_EQ(byte, blocks.bytes[offset]) << offset;
  }
}

TEST(MemChunksContextTest, DataChunksRegisterTheirPayloadPieces) {
  // Chunk 7: a header and four payload pieces; chunk 8: a header alone.
  const std::string header7(32, 'H');
  const std::string a = "alpha", b = "bravo!", c = "charlie", d = "delta";
  const uint8_t* pieces7[] = {
      reinterpret_cast<const uint8_t*>(header7.data()), reinterpret_cast<const uint8_t*>(a.data()),
      reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(c.data()),
      reinterpret_cast<const uint8_t*>(d.data())};
  const uint32_t sizes7[] = {32, 5, 6, 7, 5};
  const std::string header8(32, 'h');
  const uint8_t* pieces8[] = {reinterpret_cast<const uint8_t*>(header8.data())};
  const uint32_t sizes8[] = {32};
  DataContextMemChunks context;
  context.ReserveChunkIds(2);
  // The header takes offsets 0 to 31 and the payload 32 to 54, so chunk 8's header starts at 55.
  ASSERT_TRUE(context.AddDataChunk(7, pieces7, sizes7, 5));
  ASSERT_TRUE(context.AddDataChunk(8, pieces8, sizes8, 1));
  context.BuildOffsetIndex();
  const ChunkSpan* span7 = context.FindSpan(7);
  ASSERT_NE(span7, nullptr);
  EXPECT_EQ(span7->offset, 32u);
  EXPECT_EQ(span7->size, 23u);
  EXPECT_EQ(span7->firstBlock, 1u);
  EXPECT_EQ(span7->lastBlock, 4u);
  EXPECT_FALSE(span7->searchBlocks);
  const ChunkSpan* span8 = context.FindSpan(8);
  ASSERT_NE(span8, nullptr);
  EXPECT_EQ(span8->size, 0u);
  EXPECT_EQ(span8->offset, 32u + 23u + 32u);

  uint32_t available = 0;
  // Payload offset 5 is absolute offset 37, where the third piece starts, and that piece is
  // exactly 6 bytes long.
  const uint8_t* p = context.GetChunkPointer(7, 5, 6, &available);
  EXPECT_EQ(p, pieces7[2]);
  EXPECT_EQ(available, 6u);
  p = context.GetChunkPointer(7, 3, 12, &available);
  ASSERT_NE(p, nullptr);
  // Two bytes of `a`, all six of `b` and four of `c`.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 12), "habravo!char");
  EXPECT_EQ(available, 12u);
  char copy[32] = {};
  ASSERT_EQ(context.ReadChunk(7, 0, 23, copy, sizeof(copy)), 23u);
  EXPECT_EQ(std::string(copy, 23), a + b + c + d);
  // Out of the chunk's range, or of an unknown chunk: nothing, and never a
  // byte of the next header.
  EXPECT_EQ(context.GetChunkPointer(7, 20, 4, &available), nullptr);
  // 20 + 4 is one more than the payload's 23 bytes, although the source goes on with the next
  // header.
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(context.GetChunkPointer(7, 24, 0, &available), nullptr);
  EXPECT_EQ(context.ReadChunk(7, 0, 24, copy, sizeof(copy)), 0u);
  // The offset is compared with the size before any subtraction, so a huge offset cannot wrap into
  // range.
  EXPECT_EQ(context.ReadChunk(7, UINT32_MAX, 1, copy, sizeof(copy)), 0u);
  EXPECT_EQ(context.ReadChunk(9, 0, 1, copy, sizeof(copy)), 0u);
  EXPECT_EQ(context.ReadChunk(7, 0, 23, copy, 22), 0u);
  EXPECT_EQ(context.ReadChunk(7, 0, 23, nullptr, 32), 0u);

  // Registering a range past the end records nothing; an id seen before
  // keeps its first span.
  context.RegisterChunk(20, 80, 100);
  EXPECT_EQ(context.FindSpan(20), nullptr);
  context.RegisterChunk(7, 0, 4);
  EXPECT_EQ(context.FindSpan(7)->offset, 32u);
  // Bytes 30 to 39 begin inside header 7 and end in the third piece, which starts at 37. A plain
  // registration searches for its blocks, so it may begin in the middle of one.
  context.RegisterChunk(21, 30, 10);
  const ChunkSpan* span21 = context.FindSpan(21);
  ASSERT_NE(span21, nullptr);
  EXPECT_EQ(span21->firstBlock, 0u);
  EXPECT_EQ(span21->lastBlock, 2u);
  p = context.GetChunkPointer(21, 0, 10, &available);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 10), "HHalphabra");
  context.ClearChunkIds();
  EXPECT_EQ(context.FindSpan(7), nullptr);
}

TEST(MemChunksContextTest, ChunksOverTenBlocksOrMoreAreBinarySearched) {
  std::vector<uint32_t> sizes(40, 3);
  Blocks blocks(sizes);
  DataContextMemChunks context;
  // The first block counts as the header, which leaves 39 payload blocks with 117 bytes.
  ASSERT_TRUE(context.AddDataChunk(1, blocks.pointers.data(), blocks.sizes.data(), 40));
  const ChunkSpan* span = context.FindSpan(1);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->firstBlock, 1u);
  EXPECT_EQ(span->lastBlock, 39u);
  EXPECT_TRUE(span->searchBlocks);
  for (uint32_t offset = 0; offset < span->size; ++offset) {
    uint32_t available = 0;
    const uint8_t* p = context.GetChunkPointer(1, offset, 1, &available);
    ASSERT_NE(p, nullptr) << offset;
    EXPECT_EQ(*p, blocks.bytes[3 + offset]) << offset;
    EXPECT_EQ(available, 3 - offset % 3);
  }
}

TEST(MemChunksContextTest, ASequentialWalkMovesTheCursorAndAReadBehindItStillWorks) {
  std::vector<uint32_t> sizes(50, 32);
  Blocks blocks(sizes);
  DataContextMemChunks context;
  ASSERT_TRUE(context.SetChunks(blocks.pointers.data(), blocks.sizes.data(), 50));
  uint32_t available = 0;
  for (uint32_t i = 0; i < 50; i += 2) {
    // Each read takes 32 bytes of block i and 8 of the next one, so it has to be gathered.
    const uint8_t* p = context.GetPointerSequential(uint64_t(i) * 32, 40, &available);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(std::memcmp(p, blocks.bytes.data() + i * 32, 40), 0) << i;
    EXPECT_EQ(context.Cursor(), i + 1) << i;  // the gathered read ended in the next block
  }
  // The cursor stands at block 49 by now. Offset 5 lies before that block's start, so the lookup
  // ignores the cursor, and the read sets it back to 0.
  const uint8_t* behind = context.GetPointerSequential(5, 10, &available);
  ASSERT_NE(behind, nullptr);
  EXPECT_EQ(behind, blocks.pointers[0] + 5);
  EXPECT_EQ(context.Cursor(), 0u);
  context.ResetSequentialCursor();
  EXPECT_EQ(context.Cursor(), 0u);
  // 50 * 32 is the size of the source, so no byte is left there.
  EXPECT_EQ(context.GetPointerSequential(50 * 32, 1, &available), nullptr);
}

TEST(MemChunksContextTest, AFreshLevelGathersIntoItsOwnBuffer) {
  Blocks blocks({8, 8, 8});
  DataContextMemChunks context;
  ASSERT_TRUE(context.SetChunks(blocks.pointers.data(), blocks.sizes.data(), 3));
  // After AcquireLock the first pointer request gathers into slot 1 and the next one into slot 0.
  ASSERT_TRUE(context.AcquireLock());
  uint32_t available = 0;
  const uint8_t* held = context.GetPointer(4, 8, &available);
  EXPECT_EQ(held, context.ScratchData(1));
  // Both reads cross a block border, with 4 bytes on each side, so both need a buffer. In a shared
  // one this call would overwrite the bytes behind `held`.
  const uint8_t* other = context.GetPointer(12, 8, &available);
  EXPECT_EQ(other, context.ScratchData(0));
  EXPECT_EQ(std::memcmp(held, blocks.bytes.data() + 4, 8), 0);
  context.ReleaseLock();
}

}  // namespace
}  // namespace QDMX
