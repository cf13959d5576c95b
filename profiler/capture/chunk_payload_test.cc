/*
 * Checks how a container hands out chunk payloads: ranges decoded from stored bytes, ranges from
 * appended pieces and from a caller's memory, records found by reference, and whole containers
 * listed as pieces or served as a memory context. PayloadBytes makes the data, PayloadStored its
 * stored form, PayloadStorage places that in a buffer and a file, and PayloadStoredChunk adds the
 * record pointing at it. PayloadRange then reads it back for comparison. Many checks compare
 * pointers as well as bytes, because whether a read copies is part of the behaviour tested. The
 * tests that read encoded payloads call LibKZ::Initialize first.
 */
#include "profiler/capture/container_context.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/data/hex_base64.h"
#include "platform/files/temp_folder_test_util.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/data_context_mem_chunks.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand for the address sanitizer build. A return of 0 means that the pair of hooks was
// not installed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                          size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace QDMX {
namespace {

// The same size and seed give the same bytes, so a test can make the expected data again instead
// of keeping a copy. With seed 0, byte 4098 is 1366 * 2 = 2732, cut to 172 by the cast: the step
// becomes 2 at index 4096.
std::vector<uint8_t> PayloadBytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(n);
  // Compressible, but not trivially: runs of a counter with a varying step.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + (i / 3) * ((i >> 12) + 1));
  return bytes;
}

std::vector<uint8_t> PayloadLz4Frame(const std::vector<uint8_t>& bytes) {
  // The bound is taken with the same null preferences as the compression, so the whole frame fits
  // in one call. With these defaults the frame does not record its decoded size; a reader has only
  // the chunk header's word for it.
  std::vector<uint8_t> frame(LZ4F_compressFrameBound(bytes.size(), nullptr));
  const size_t n =
      LZ4F_compressFrame(frame.data(), frame.size(), bytes.data(), bytes.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(n));
  frame.resize(n);
  return frame;
}

// The text goes in without a terminating zero, so the stored size is exactly the number of Base64
// characters.
std::vector<uint8_t> PayloadBase64Text(const std::vector<uint8_t>& bytes) {
  const std::string text = ZVT::Crypto::base64Encode(bytes.data(), bytes.size());
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The stored form of `bytes` in `encoding`, made with liblz4 and the base
// library's Base64, not with the container's own stages.
std::vector<uint8_t> PayloadStored(uint8_t encoding, const std::vector<uint8_t>& bytes) {
  switch (encoding) {
    case Base64:
      return PayloadBase64Text(bytes);
    case LZ4:
      return PayloadLz4Frame(bytes);
    // Compression comes first and Base64 around it, so a reader has to undo Base64 before it can
    // see the LZ4 frame.
    case LZ4Base64:
      return PayloadBase64Text(PayloadLz4Frame(bytes));
    // Raw lands here: its stored form is the payload itself.
    default:
      return bytes;
  }
}

// The largest single allocation made while `watching` is set (under the
// address sanitizer, which every test build uses; 0 elsewhere).
std::atomic<bool> payloadWatchingAllocations{false};
// Shared by the hook and PayloadLargestAllocation. Atomic because the hook runs on whichever
// thread allocates.
std::atomic<size_t> payloadLargestAllocation{0};

// Runs inside the allocator, so it touches only the two atomics and must not allocate itself.
void PayloadNoteAllocation(const volatile void*, size_t size) {
  if (!payloadWatchingAllocations.load(std::memory_order_relaxed)) return;
  size_t seen = payloadLargestAllocation.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends either when this size is recorded or when
  // another thread has recorded one at least as large.
  while (size > seen && !payloadLargestAllocation.compare_exchange_weak(seen, size)) {
  }
}
// Hooks are installed in pairs; frees do not matter to the measurement.
void PayloadNoteFree(const volatile void*) {}

// Measures for as long as the object lives. The state is global, so two of these alive at once
// would reset and stop each other.
class PayloadLargestAllocation {
 public:
  PayloadLargestAllocation() {
#if defined(__SANITIZE_ADDRESS__)
    // A static, so that the hooks are installed once per process although an object is made for
    // each case. They stay installed afterwards, and the flag alone decides whether they record
    // anything.
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(PayloadNoteAllocation, PayloadNoteFree) != 0;
    (void)installed;
#endif
    // Cleared before the flag is set, so that the maximum of an earlier object does not carry
    // over.
    payloadLargestAllocation = 0;
    payloadWatchingAllocations = true;
  }
  ~PayloadLargestAllocation() { payloadWatchingAllocations = false; }
  size_t Bytes() const { return payloadLargestAllocation.load(); }
};

// Bytes in a storage: the stored payload at position 40 between junk that
// is not a container, in memory and in a real file.
struct PayloadStorage {
  // Not zero, so a read that ignored the record's position would return junk and fail the
  // comparison.
  static constexpr uint64_t kPosition = 40;

  explicit PayloadStorage(const std::vector<uint8_t>& stored) {
    bytes.assign(kPosition, 'J');
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    bytes.insert(bytes.end(), 8, 'J');
    // Called only once `bytes` is complete: the buffer context serves pointers into this vector,
    // and a later insert could move its memory.
    buffer.SetBuffer(bytes.data(), bytes.size());
    const std::string path = folder.child("payload.bin");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before it is opened for reading below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_TRUE(file.Open(path));
  }

  // Declared first and so destroyed last: the folder outlives `file`, which has a file inside it
  // open.
  ZVT::test::TempFolder folder{"qdmx-payload"};
  std::vector<uint8_t> bytes;
  DataContextSingleBuffer buffer;
  DataContextFile file;
};

// A read-only chunk record whose stored payload lies in `container`'s storage.
DataChunk& PayloadStoredChunk(ContainerContext& container, uint8_t encoding, uint32_t decodedSize,
                              uint32_t storedSize, uint64_t position = PayloadStorage::kPosition,
                              uint32_t id = 3) {
  DataChunk* chunk = container.chunks.emplace_back();
  // The new header is all zero, so just the fields that matter to reading are filled in below.
  EXPECT_TRUE(chunk->MakeOwnedHeader());
  chunk->header->chunkId = id;
  chunk->header->kind = 2080;
  chunk->header->encoding = encoding;
  chunk->header->decodedSize = decodedSize;
  chunk->header->storedSize = storedSize;
  // This position and the stored size are what tie the record to the bytes in the storage; no
  // payload is held in memory yet.
  chunk->payloadPosition = position;
  // The record was added directly to the list and not through CreateChunk, so the id map has to be
  // brought up to date here.
  EXPECT_TRUE(container.RebuildChunkIdMap());
  return *chunk;
}

// Returns a copy, because the pointer from GetRange may lie in a scratch buffer that the next
// gathered read overwrites. A refused range comes back as an empty vector, which then differs from
// the expected bytes.
std::vector<uint8_t> PayloadRange(ContainerContext& container, DataChunk& chunk, uint32_t offset,
                                  uint32_t length) {
  uint32_t available = 0;
  const uint8_t* bytes = container.GetRange(chunk, offset, length, &available);
  if (bytes == nullptr) return {};
  EXPECT_GE(available, length);
  return std::vector<uint8_t>(bytes, bytes + length);
}

TEST(ChunkPayloadTest, StoredPayloadsOfEveryEncodingAreReadOnDemand) {
  LibKZ::Initialize();
  const std::vector<uint8_t> payload = PayloadBytes(100000);
  for (uint8_t encoding = 0; encoding <= kLastEncoding; ++encoding) {
    const std::vector<uint8_t> stored = PayloadStored(encoding, payload);
    PayloadStorage storage(stored);
    // Each encoding is read through both contexts, as the buffer can give out lasting pointers and
    // the file is the case without them.
    for (IDataContext* source :
         {static_cast<IDataContext*>(&storage.buffer), static_cast<IDataContext*>(&storage.file)}) {
      SCOPED_TRACE(testing::Message() << "encoding " << int{encoding} << ", "
                                      << (source == &storage.file ? "file" : "buffer"));
      ContainerContext container(source);
      ASSERT_TRUE(container.chunks.empty());  // the junk is no container
      DataChunk& chunk = PayloadStoredChunk(container, encoding, payload.size(),
                                            static_cast<uint32_t>(stored.size()));
      EXPECT_EQ(PayloadRange(container, chunk, 0, 100000), payload);
      // A short range from the middle, read after the whole payload: an encoded chunk must answer
      // it from the piece decoded by the first read.
      EXPECT_EQ(PayloadRange(container, chunk, 50000, 10),
                std::vector<uint8_t>(payload.begin() + 50000, payload.begin() + 50010));
      std::vector<uint8_t> copy(70000);
      // 30,000 + 70,000 is exactly 100,000, so this copy ends on the last payload byte.
      ASSERT_TRUE(container.ReadChunkData(chunk, 30000, 70000, copy.data(), copy.size()));
      EXPECT_EQ(copy, std::vector<uint8_t>(payload.begin() + 30000, payload.end()));
      // A raw payload is served straight from the storage; an encoded one
      // is decoded once into one piece of its own.
      EXPECT_EQ(chunk.decoded.size(), encoding == Raw ? 0u : 1u);
      if (encoding == Raw && source == &storage.buffer) {
        uint32_t available = 0;
        // Payload offset 5 is byte 45 of the storage. Getting that very address shows that nothing
        // was copied.
        EXPECT_EQ(container.GetRange(chunk, 5, 10, &available),
                  storage.bytes.data() + PayloadStorage::kPosition + 5);
        // Eight junk bytes follow the payload in the buffer, so the count must stop at 99,995 and
        // not run on into them.
        EXPECT_EQ(available, 100000u - 5);  // no further than the payload
      }
    }
  }
}

// The sizes in a header are claims that the stored bytes may not bear out. Each case here must be
// refused, and without first allocating a buffer of the claimed size.
TEST(ChunkPayloadTest, DecodingAllocatesOnlyWhatTheStoredBytesCanHold) {
  LibKZ::Initialize();
  const std::vector<uint8_t> payload = PayloadBytes(1000);
  const std::vector<uint8_t> lz4 = PayloadLz4Frame(payload);
  const std::vector<uint8_t> base64 = PayloadBase64Text(payload);
  const uint32_t lz4Size = static_cast<uint32_t>(lz4.size());
  const uint32_t base64Size = static_cast<uint32_t>(base64.size());
  struct Case {
    const char* what;
    uint8_t encoding;
    const std::vector<uint8_t>* stored;
    uint32_t decodedSize;
    uint32_t storedSize;
  };
  // Four Base64 characters carry at most three bytes: 1,336 characters hold up to 1,002, so a
  // claim of 1,003 can be refused from the sizes alone. The LZ4 frame holds 1,000 bytes, and the
  // decoded size has to match that exactly, so 999 and 1,001 both fail.
  const Case cases[] = {
      {"an LZ4 frame claiming 2 GiB", LZ4, &lz4, kMaxDecodedSize, lz4Size},
      {"Base64 text claiming 2 GiB", Base64, &base64, kMaxDecodedSize, base64Size},
      {"LZ4 in Base64 claiming 2 GiB", LZ4Base64, &base64, kMaxDecodedSize, base64Size},
      {"Base64 text claiming one byte more than it can hold", Base64, &base64,
       base64Size / 4 * 3 + 1, base64Size},
      {"a raw payload past the end of the storage", Raw, &payload, kMaxDecodedSize,
       kMaxDecodedSize},
      {"stored bytes past the end of the storage", LZ4, &lz4, 1000, 0x7FFFFFFF},
      {"a stored size still unknown", LZ4, &lz4, 1000, kStreamedSize},
      {"one decoded byte fewer than the frame holds", LZ4, &lz4, 999, lz4Size},
      {"one decoded byte more than the frame holds", LZ4, &lz4, 1001, lz4Size},
      {"a decoded size over the largest payload", LZ4, &lz4, kMaxDecodedSize + 1, lz4Size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PayloadStorage storage(*c.stored);
    ContainerContext container(&storage.file);
    DataChunk& chunk = PayloadStoredChunk(container, c.encoding, c.decodedSize, c.storedSize);
    // Read in whole, as a raw payload is when it cannot be served in place.
    chunk.loadMode = DataChunk::kLoadAlways;
    // Created after the storage, the container and the record, so that their own allocations are
    // not counted.
    PayloadLargestAllocation largest;
    EXPECT_EQ(container.GetRange(chunk, 0, 16, nullptr), nullptr);
    // A failed read must not leave a partly filled piece behind, or a later read would take the
    // chunk for decoded.
    EXPECT_TRUE(chunk.decoded.empty());
    // Starts as true, so the check below proves that EnsureDecoded writes false when it fails.
    bool loaded = true;
    EXPECT_FALSE(container.EnsureDecoded(chunk, &loaded));
    EXPECT_FALSE(loaded);
#if defined(__SANITIZE_ADDRESS__)
    // One MiB leaves room for working buffers of the decoders and is still far below the largest
    // sizes claimed in the table.
    EXPECT_LT(largest.Bytes(), size_t{1} << 20);
#endif
  }
}

TEST(ChunkPayloadTest, RangesInsideOneAppendNeedNoCopyAndRangesAcrossAppendsAreGathered) {
  ContainerContext container;
  container.CreateChunk(1, true);
  DataChunk& chunk = container.chunks.back();
  std::vector<uint8_t> payload = PayloadBytes(100000);
  // 100,000 bytes need four pieces of 32,768 in one allocation of 131,072; the last piece holds
  // 1,696 bytes.
  ASSERT_TRUE(container.AppendData(chunk, payload.data(), 100000));
  const std::vector<uint8_t> more = PayloadBytes(50000, 9);
  // The last piece has room for 31,072 more bytes. The other 18,928 go into a new allocation,
  // which starts at payload offset 131,072.
  ASSERT_TRUE(container.AppendData(chunk, more.data(), 50000));
  payload.insert(payload.end(), more.begin(), more.end());

  // Across the first 32 KiB boundary, inside the first allocation.
  uint32_t available = 0;
  // The range lies in two pieces, but they are neighbours in one allocation, so a pointer into the
  // first one covers it.
  const uint8_t* across = container.GetRange(chunk, 32768 - 50, 100, &available);
  EXPECT_EQ(across, chunk.decoded[0].data + 32768 - 50);
  EXPECT_GE(available, 100u);

  // From the first call's last piece into the second call's allocation:
  // the second call filled that piece to 32 KiB first, then started a new
  // allocation at 131,072.
  const uint8_t* gathered = container.GetRange(chunk, 131072 - 50, 100, &available);
  // The two allocations need not be adjacent in memory, so the bytes are put together in scratch
  // slot 0, and only the 100 gathered bytes are available.
  EXPECT_EQ(gathered, container.scratch[0].data);
  EXPECT_EQ(available, 100u);
  EXPECT_EQ(std::vector<uint8_t>(gathered, gathered + 100),
            std::vector<uint8_t>(payload.begin() + 131072 - 50, payload.begin() + 131072 + 50));
  // Ranges around the seams: 32767 crosses the first piece boundary, 98304 starts the first call's
  // last piece, 131071 crosses the allocations, and 149990 + 10 ends exactly at the end of the
  // data.
  for (uint32_t offset : {0u, 32767u, 98303u, 98304u, 131071u, 149990u})
    EXPECT_EQ(PayloadRange(container, chunk, offset, 10),
              std::vector<uint8_t>(payload.begin() + offset, payload.begin() + offset + 10));
  EXPECT_EQ(PayloadRange(container, chunk, 0, 150000), payload);
  EXPECT_EQ(container.GetRange(chunk, 149991, 10, nullptr), nullptr);  // past the end
  // An empty range gives null and must also reset `available`, which still holds 100 from the
  // gathered read.
  EXPECT_EQ(container.GetRange(chunk, 0, 0, &available), nullptr);
  EXPECT_EQ(available, 0u);
}

TEST(ChunkPayloadTest, RangesAcrossReferencesAndZeroedPieces) {
  std::vector<uint8_t> ring = PayloadBytes(300000, 4);
  ContainerContext container;
  // Not writable, because MarkRangeZero and TrimFront leave writable chunks alone.
  container.CreateChunk(1, false);
  DataChunk& chunk = container.chunks.back();
  // Two references side by side in memory, then one apart, then a large one.
  ASSERT_TRUE(chunk.AddDataReference(ring.data(), 1000));
  ASSERT_TRUE(chunk.AddDataReference(ring.data() + 1000, 1000));
  ASSERT_TRUE(chunk.AddDataReference(ring.data() + 3000, 1000));
  ASSERT_TRUE(chunk.AddDataReference(ring.data() + 200000, 100000));
  // What the chunk should read as: ring bytes 0 to 1999, 3000 to 3999 and 200000 onwards, at
  // payload offsets 0, 2000 and 3000.
  std::vector<uint8_t> logical(ring.begin(), ring.begin() + 2000);
  logical.insert(logical.end(), ring.begin() + 3000, ring.begin() + 4000);
  logical.insert(logical.end(), ring.begin() + 200000, ring.end());

  uint32_t available = 0;
  // The range crosses from the first reference to the second. They touch in memory, so it is
  // served in place, and 2,000 - 990 = 1,010 bytes are available across both.
  EXPECT_EQ(container.GetRange(chunk, 990, 20, &available), ring.data() + 990);
  EXPECT_EQ(available, 1010u);
  // At offset 2000 the memory jumps to ring byte 3000, so this range has to be gathered.
  const uint8_t* gathered = container.GetRange(chunk, 1990, 20, &available);
  EXPECT_EQ(gathered, container.scratch[0].data);
  EXPECT_EQ(std::vector<uint8_t>(gathered, gathered + 20),
            std::vector<uint8_t>(logical.begin() + 1990, logical.begin() + 2010));

  // The large reference is zeroed: short reads share one zero block, long
  // ones get a zeroed scratch buffer, and a read across into it is gathered
  // with zeros.
  container.MarkRangeZero(chunk, 3000, 1);
  const uint8_t* zeros = container.GetRange(chunk, 3000, 1000, &available);
  EXPECT_EQ(zeros, ZeroBlock());
  EXPECT_EQ(available, 65536u);
  // 70,000 bytes are more than the shared block's 65,536, so the scratch buffer is used.
  zeros = container.GetRange(chunk, 3000, 70000, &available);
  EXPECT_EQ(zeros, container.scratch[0].data);
  EXPECT_EQ(available, 70000u);
  EXPECT_EQ(std::vector<uint8_t>(zeros, zeros + 70000), std::vector<uint8_t>(70000, 0));
  // Ten bytes from the end of the third reference, then ten zeros from the start of the zeroed
  // one.
  std::vector<uint8_t> expected(logical.begin() + 2990, logical.begin() + 3000);
  expected.insert(expected.end(), 10, 0);
  EXPECT_EQ(PayloadRange(container, chunk, 2990, 20), expected);
  EXPECT_EQ(ring[200000], PayloadBytes(300000, 4)[200000]);  // the caller's bytes are untouched

  // Offsets count from the untrimmed start.
  container.TrimFront(chunk, 1500);
  EXPECT_EQ(container.GetRange(chunk, 1499, 1, nullptr), nullptr);
  EXPECT_EQ(PayloadRange(container, chunk, 1500, 10),
            std::vector<uint8_t>(logical.begin() + 1500, logical.begin() + 1510));
  std::vector<uint8_t> none;
  // The trim base of 1,500 plus the 101,500 bytes left gives 103,000, the same end as before the
  // trim.
  const uint32_t end = chunk.trimBase + chunk.header->decodedSize;
  // An empty read is accepted at the end itself, but one past it or below the trim base it is
  // refused like any other bad offset.
  EXPECT_TRUE(container.ReadChunkData(chunk, end, 0, nullptr, 0));
  EXPECT_FALSE(container.ReadChunkData(chunk, end + 1, 0, nullptr, 0));
  EXPECT_FALSE(container.ReadChunkData(chunk, 1499, 0, nullptr, 0));
  uint8_t small[4];
  // Eight bytes lie within the chunk, but the destination takes only four.
  EXPECT_FALSE(container.ReadChunkData(chunk, 1500, 8, small, sizeof(small)));
}

TEST(ChunkPayloadTest, AFreshLockLevelGivesAGatheredRangeABufferOfItsOwn) {
  std::vector<uint8_t> ring = PayloadBytes(4000, 2);
  ContainerContext container;
  container.CreateChunk(1, false);
  DataChunk& chunk = container.chunks.back();
  ASSERT_TRUE(chunk.AddDataReference(ring.data(), 1000));
  ASSERT_TRUE(chunk.AddDataReference(ring.data() + 2000, 1000));

  ASSERT_TRUE(container.AcquireLock());
  // Offsets 990 to 1009 span two references that are apart in memory, so a buffer is needed. The
  // lock level just taken gives it slot 1.
  const uint8_t* held = container.GetRange(chunk, 990, 20, nullptr);
  EXPECT_EQ(held, container.scratch[1].data);
  // Without a new level the next gathered read uses slot 0 and leaves the
  // first one's bytes alone.
  const uint8_t* next = container.GetRange(chunk, 980, 30, nullptr);
  EXPECT_EQ(next, container.scratch[0].data);
  EXPECT_EQ(held[0], ring[990]);
  // Payload offset 1009 is byte 9 of the second reference, which starts at ring byte 2000.
  EXPECT_EQ(held[19], ring[2009]);
  // Inside a transient read a fresh level is not spent.
  ASSERT_TRUE(container.AcquireLock());
  container.BeginTransientRead();
  EXPECT_EQ(container.GetRange(chunk, 990, 20, nullptr), container.scratch[0].data);
  container.EndTransientRead();
  // The second level was left unspent by the transient read, so this first ordinary gathered read
  // takes its slot.
  EXPECT_EQ(container.GetRange(chunk, 990, 20, nullptr), container.scratch[2].data);
  // One release for each of the two successful acquires.
  container.ReleaseLock();
  container.ReleaseLock();
}

TEST(ChunkPayloadTest, RecordsAreReadBackByTheirReferences) {
  ContainerContext container;
  container.CreateChunk(4, true);
  DataChunk& chunk = container.chunks.back();
  // A null source appends zeros, which places the next record just before the end of the first
  // 32,768-byte piece.
  ASSERT_TRUE(container.AppendData(chunk, nullptr, 32000));
  // A record whose length word lies in one allocation and whose bytes cross
  // into the next one's.
  const std::vector<uint8_t> crossing = PayloadBytes(5000, 1);
  // The length word goes to 32,000 and the bytes to 32,008, so 760 of them fit in the first
  // allocation and 4,240 go to the next. The reference's low half is 32,008 / 8 = 4001.
  const uint64_t first = container.AppendRecord(chunk, crossing.data(), 5000, true, false);
  const uint64_t second = container.AppendRecord(chunk, "name", 4, true, true);
  // A record with a u32 length word before it.
  ASSERT_TRUE(container.AlignTo(chunk, 8));
  const uint32_t wordOffset = chunk.header->decodedSize;
  const uint32_t word = 3;
  ASSERT_TRUE(container.AppendData(chunk, &word, 4));
  ASSERT_TRUE(container.AppendData(chunk, "xyz", 3));
  // Built by hand, since this reference names the offset of the length word itself and not that of
  // the bytes after it. The chunk id fills the upper half, as in AppendRecord.
  const uint64_t third = (uint64_t{4} << 32) | (wordOffset / 8);
  // CreateChunk emptied the id map, and a reference names its chunk by id.
  ASSERT_TRUE(container.RebuildChunkIdMap());

  // A length of 0 asks for the stored length word to be read. It is set back to 0 before later
  // reads because the call fills it in.
  uint32_t length = 0, available = 0;
  const uint8_t* bytes = container.ReadRecord(first, 0, &length, &available);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, 5000u);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5000), crossing);
  length = 0;
  bytes = container.ReadRecord(second, 0, &length, &available);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, 5u);  // with its terminator
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes)), "name");
  length = 0;
  // The 1 selects the form with a u32 length word at the reference and the bytes right behind it;
  // 0 is the form whose word comes before the reference.
  bytes = container.ReadRecord(third, 1, &length, &available);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 3), "xyz");
  // A length given is taken as it stands.
  length = 2;
  bytes = container.ReadRecord(second, 0, &length, nullptr);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 2), "na");

  // Under a fresh level, a record gathered after its word still gets the
  // level's own buffer.
  ASSERT_TRUE(container.AcquireLock());
  length = 0;
  bytes = container.ReadRecord(first, 0, &length, nullptr);
  // Reading the length word first must not use up the fresh level, or the record would end up in
  // slot 0.
  EXPECT_EQ(bytes, container.scratch[1].data);
  container.ReleaseLock();

  // AppendRecord returns 0 when it fails, so 0 has to read back as no record. The next check names
  // a chunk id that does not exist.
  EXPECT_EQ(container.ReadRecord(0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(container.ReadRecord(uint64_t{99} << 32 | 1, 0, nullptr, nullptr), nullptr);
  // A word that claims more than the chunk holds.
  length = 0;
  // Read in form 0, the length word starts at 37,016, where the text "name" lies. Taken as a
  // number, those bytes far exceed the 37,031 held by the chunk.
  EXPECT_EQ(container.ReadRecord(uint64_t{4} << 32 | (wordOffset / 8), 0, &length, nullptr),
            nullptr);
}

TEST(ChunkPayloadTest, LoadModesAndTheDropFlagDecideWhatIsReadIntoMemory) {
  const std::vector<uint8_t> payload = PayloadBytes(5000);
  PayloadStorage storage(payload);
  // `readIn` says whether a first read is expected to leave the payload in memory instead of
  // serving it from the context.
  struct Case {
    bool file;
    uint32_t loadMode;
    bool drop;
    bool readIn;
  };
  const Case cases[] = {
      {false, DataChunk::kLoadNormal, false, false},
      {false, DataChunk::kLoadDirectOnly, false, false},  // the buffer's pointers are stable
      {false, DataChunk::kLoadAlways, false, true},
      {false, DataChunk::kLoadNormal, true, false},  // no dropping over stable pointers
      {true, DataChunk::kLoadNormal, false, false},
      {true, DataChunk::kLoadDirectOnly, false, true},
      {true, DataChunk::kLoadNormal, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.file ? "file" : "buffer") << ", mode " << c.loadMode
                                    << (c.drop ? ", dropping" : ""));
    ContainerContext container(c.file ? static_cast<IDataContext*>(&storage.file)
                                      : static_cast<IDataContext*>(&storage.buffer));
    container.SetDropLoadedPayloads(c.drop);
    DataChunk& chunk = PayloadStoredChunk(container, Raw, 5000, 5000);
    chunk.loadMode = c.loadMode;
    EXPECT_EQ(PayloadRange(container, chunk, 100, 50),
              std::vector<uint8_t>(payload.begin() + 100, payload.begin() + 150));
    EXPECT_EQ(chunk.decoded.size(), c.readIn ? 1u : 0u);
    // The flag marks payloads that may be dropped again. It is compared with the container's own
    // setting, since the request in `c.drop` has no effect over the buffer.
    EXPECT_EQ(chunk.loaded, c.readIn && container.dropLoadedPayloads);
    // Frees only what was read in while dropping was on; a payload loaded for its load mode alone
    // stays.
    container.ReleaseLoadedPayloads();
    EXPECT_EQ(chunk.decoded.size(), c.readIn && !c.drop ? 1u : 0u);
    // This one frees the loaded payload whether or not dropping was requested. The storage still
    // has the bytes, so they can be read again.
    container.DropLoadedPayloads();
    EXPECT_TRUE(chunk.decoded.empty());
  }
}

TEST(ChunkPayloadTest, EnsureDecodedReadsAStoredPayloadInOnce) {
  LibKZ::Initialize();
  const std::vector<uint8_t> payload = PayloadBytes(70000);
  // Raw is included because GetRange can serve it without loading, whereas EnsureDecoded has to
  // bring it into memory as one piece.
  for (uint8_t encoding : {uint8_t{Raw}, uint8_t{LZ4}}) {
    const std::vector<uint8_t> stored = PayloadStored(encoding, payload);
    PayloadStorage storage(stored);
    ContainerContext container(&storage.file);
    DataChunk& chunk = PayloadStoredChunk(container, encoding, 70000, stored.size());
    bool loaded = false;
    ASSERT_TRUE(container.EnsureDecoded(chunk, &loaded));
    EXPECT_TRUE(loaded);
    ASSERT_EQ(chunk.decoded.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(chunk.decoded[0].data, chunk.decoded[0].data + 70000), payload);
    // Success with `loaded` false tells a caller that the payload was there before this call.
    ASSERT_TRUE(container.EnsureDecoded(chunk, &loaded));  // resident already
    EXPECT_FALSE(loaded);
    EXPECT_EQ(chunk.decoded.size(), 1u);
    container.ReleaseReadOnlyPayloads();
    EXPECT_TRUE(chunk.decoded.empty());
  }
  // A new chunk has nothing to decode and no storage to read from, which counts as success.
  ContainerContext container;
  container.CreateChunk(1, true);
  bool loaded = true;
  EXPECT_TRUE(container.EnsureDecoded(container.chunks.back(), &loaded));
  EXPECT_FALSE(loaded);
}

// A container of a file header (13 bytes), a chunk of 40,000 appended bytes,
// a zeroed reference chunk, an excluded chunk and a chunk whose payload is not
// in memory.
struct PayloadMemoryContainer {
  // The three byte vectors below have initializers of their own, so they are filled before this
  // body uses them.
  PayloadMemoryContainer() {
    LibKZ::Initialize();
    container.CreateChunk(1, true);
    DataChunk& file = container.chunks.back();
    ContainerContext::InitFileHeader(file, Raw);
    EXPECT_TRUE(container.AppendData(file, header.data(), 13));
    container.CreateChunk(2, true)->kind = 2080;
    EXPECT_TRUE(container.AppendData(container.chunks.back(), data.data(), 40000));
    container.CreateChunk(3, false)->kind = 1050;
    DataChunk& zeroed = container.chunks.back();
    EXPECT_TRUE(zeroed.AddDataReference(ring.data(), 70000));
    // Zeroes the whole 70,000-byte reference, so none of the ring's values may show up in what the
    // tests read.
    container.MarkRangeZero(zeroed, 0, 1);
    container.CreateChunk(4, true)->kind = 2080;
    container.chunks.back().excluded = true;
    EXPECT_TRUE(container.AppendData(container.chunks.back(), "left out", 8));
    // The header claims 64 bytes while no piece backs them, which is what makes this chunk
    // impossible to serve from memory.
    container.CreateChunk(5, false)->decodedSize = 64;  // nothing held
    EXPECT_TRUE(container.RebuildChunkIdMap());
  }
  std::vector<uint8_t> header = PayloadBytes(13, 1);
  std::vector<uint8_t> data = PayloadBytes(40000, 2);
  // Chunk 3 points into this vector without copying. It is declared before the container and so
  // destroyed after it.
  std::vector<uint8_t> ring = PayloadBytes(70000, 3);
  ContainerContext container;
};

std::vector<uint8_t> PayloadConcatenated(const uint8_t* const* pointers, const uint32_t* sizes,
                                         uint32_t count) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), pointers[i], pointers[i] + sizes[i]);
  return out;
}

TEST(ChunkPayloadTest, GetAllDataChunksListsTheCompactLayoutOfTheChunksHeldInMemory) {
  {
    ContainerContext container;
    container.CreateChunk(1, true);
    ASSERT_TRUE(container.AppendData(container.chunks.back(), "thirteen byte", 13));
    const uint8_t** pointers = nullptr;
    uint32_t* sizes = nullptr;
    uint32_t count = 0;
    container.GetAllDataChunks(pointers, sizes, count);
    ASSERT_EQ(count, 3u);
    // A 32-byte header, the 13 bytes, and 3 zeros that fill the payload up to 16.
    EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + 3), (std::vector<uint32_t>{32, 13, 3}));
    EXPECT_EQ(pointers[0], reinterpret_cast<const uint8_t*>(container.chunks[0].header));
    EXPECT_EQ(std::memcmp(pointers[1], "thirteen byte", 13), 0);
    EXPECT_EQ(std::vector<uint8_t>(pointers[2], pointers[2] + 3), std::vector<uint8_t>(3, 0));
  }

  PayloadMemoryContainer m;
  const uint8_t** pointers = nullptr;
  uint32_t* sizes = nullptr;
  uint32_t count = 0;
  m.container.GetAllDataChunks(pointers, sizes, count);
  // Header, 13 bytes, 3 of fill; header, two pieces; header, two zero pieces.
  ASSERT_EQ(count, 9u);
  // 40,000 splits at the 32,768-byte append piece, 70,000 zeros at the 65,536-byte zero block.
  // Both are multiples of 16, so neither gets a fill entry, and chunks 4 and 5 do not appear.
  EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + count),
            (std::vector<uint32_t>{32, 13, 3, 32, 32768, 7232, 32, 65536, 4464}));
  std::vector<uint8_t> expected;
  auto addChunk = [&](const DataChunk& chunk, const std::vector<uint8_t>& payload) {
    const auto* header = reinterpret_cast<const uint8_t*>(chunk.header);
    expected.insert(expected.end(), header, header + 32);
    expected.insert(expected.end(), payload.begin(), payload.end());
    expected.insert(expected.end(), CompactFillLength(payload.size()), 0);
  };
  // Only the joined bytes are compared here; how they are split was checked above.
  addChunk(m.container.chunks[0], m.header);
  addChunk(m.container.chunks[1], m.data);
  addChunk(m.container.chunks[2], std::vector<uint8_t>(70000, 0));
  EXPECT_EQ(PayloadConcatenated(pointers, sizes, count), expected);
}

TEST(ChunkPayloadTest, AMemoryContextServesTheContainerWithoutCopying) {
  PayloadMemoryContainer m;
  DataContextMemChunks memory;
  m.container.InitExternalDataContextWithDataChunks(memory);
  // The 13-byte payload counts as 16 because of its fill; the other two need none.
  const uint64_t total = (32 + 16) + (32 + 40000) + (32 + 70000);
  EXPECT_EQ(memory.GetSize(), total);
  // The context gets its layout without the piece list that GetAllDataChunks builds.
  EXPECT_TRUE(m.container.pieces.empty());

  // By chunk id, straight into the container's own pieces.
  uint32_t available = 0;
  EXPECT_EQ(memory.GetChunkPointer(2, 100, 50, &available),
            m.container.chunks[1].decoded[0].data + 100);
  std::vector<uint8_t> copy(40000);
  EXPECT_EQ(memory.ReadChunk(2, 0, 40000, copy.data(), copy.size()), 40000u);
  EXPECT_EQ(copy, m.data);
  EXPECT_EQ(memory.ReadChunk(4, 0, 8, copy.data(), copy.size()), 0u);  // excluded
  EXPECT_EQ(memory.ReadChunk(5, 0, 8, copy.data(), copy.size()), 0u);  // nothing held

  // The bytes are a container a loader reads back chunk for chunk.
  ContainerContext reader(&memory, false);
  EXPECT_TRUE(reader.fileInfo.valid);
  ASSERT_EQ(reader.chunks.size(), 3u);
  // The null entry stands for the zeroed chunk, whose expected bytes are zeros and not those of
  // the ring.
  const std::vector<uint8_t>* payloads[] = {&m.header, &m.data, nullptr};
  for (size_t i = 0; i < 3; ++i) {
    DataChunk& chunk = reader.chunks[i];
    EXPECT_EQ(chunk.header->chunkId, m.container.chunks[i].header->chunkId);
    const std::vector<uint8_t> zeros(70000, 0);
    const std::vector<uint8_t>& want = payloads[i] != nullptr ? *payloads[i] : zeros;
    EXPECT_EQ(PayloadRange(reader, chunk, 0, static_cast<uint32_t>(want.size())), want);
  }

  // A chunk whose pieces end early is left out; the others are served.
  m.container.chunks[1].decoded[1].data = nullptr;
  // The context is set up again because its layout was worked out before the piece was cleared.
  m.container.InitExternalDataContextWithDataChunks(memory);
  EXPECT_EQ(memory.GetSize(), (32 + 16) + (32 + 70000));
  EXPECT_EQ(memory.ReadChunk(2, 0, 8, copy.data(), copy.size()), 0u);
  EXPECT_EQ(memory.ReadChunk(3, 0, 8, copy.data(), copy.size()), 8u);
}

}  // namespace
}  // namespace QDMX
