/*
 * Checks container loading through the index path and through the scan, over buffer, file and
 * caching-proxy storage. Written turns chunk specs into bytes, which a test may damage, shorten or
 * replace before a ContainerContext loads them; Ids and payload comparisons then show which chunks
 * were found. The reload tests keep one container alive, replace or grow the data under it, and
 * call Refresh to load it again. The storage and its bytes must outlive the container, since
 * loaded headers can point straight into them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_loader.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/container_writer.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/data_context_caching_proxy.h"
#include "profiler/capture/stream_processor.h"

namespace QDMX {
namespace {

using namespace QDMX::io_test;

class ContainerLoaderTest : public ::testing::Test {
 protected:
  // gtest calls SetUp before each test, so within one process this initialization runs many times
  // and must tolerate that.
  void SetUp() override { LibKZ::Initialize(); }
};

// The same n and seed give the same bytes on every run, so a test can rebuild a payload instead of
// keeping it. Each 300 bytes hold 150 of the repeating run "klmno" and then 150 pseudo-random
// ones, giving an encoder both compressible and hardly compressible input.
std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition, so the sequence does not depend on the
    // platform. The seed also advances on the patterned bytes, where its value is not used.
    seed = seed * 1664525 + 1013904223;
    // For i = 0 to 4 this gives k, l, m, n, o; from i = 150 to 299 it takes the top 8 bits of the
    // seed. Since 300 is a multiple of 5, every patterned run starts again at k.
    out[i] = static_cast<char>(i % 300 < 150 ? 'k' + i % 5 : seed >> 24);
  }
  return out;
}

// The byte offsets patched below rest on these sizes. In the compact binary layout the 21-byte
// banner at 32 is padded to 24, so the second header starts at 56 and its payload at 88; 40,000 is
// a multiple of 8, so the third header follows at 40,088 and its payload at 40,120.
const std::vector<ChunkSpec> kThree = {{FileHeader, 1, 0, "banner of the capture"},
                                       {2050, 2, 0, Noise(40000, 7)},
                                       {1050, 3, 0, Noise(20000, 8)}};

std::string Written(const std::vector<ChunkSpec>& specs, const WriteOptions& options) {
  ContainerContext container;
  AddChunks(container, specs);
  return WriteContainer(container, options);
}

// Ids come in chunk-list order, which after a load is file order. Pass withIndex = false to
// compare with the chunks a test wrote, because the index chunk has an id of its own that no spec
// names.
std::vector<uint32_t> Ids(ContainerContext& container, bool withIndex = true) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < container.chunks.size(); ++i) {
    const DataChunk& chunk = container.chunks[i];
    if (chunk.header == nullptr) continue;
    if (!withIndex && chunk.header->kind == Index) continue;
    ids.push_back(chunk.header->chunkId);
  }
  return ids;
}

// One input and its expected result. useIndex true with byIndex false describes a fallback: the
// index path was tried, failed as a whole, and the scan supplied the chunks.
struct LoadCase {
  const char* name;
  // A function rather than a string, so that each case patches its own copy and the shared source
  // bytes stay as written.
  std::function<std::string()> bytes;
  bool useIndex;
  // Expected: the index path taken, the chunk ids (index included), the
  // valid flag.
  bool byIndex;
  std::vector<uint32_t> ids;
  // Valid speaks of the file header's compatibility, not of completeness: a cut container whose
  // first chunk is sound still expects true.
  bool valid;
};

// The binary cases patch fixed offsets: a header is 32 bytes, an index entry is a 32-byte header
// and an 8-byte position, and the index payload with its padding and 24-byte footer fills the last
// 512 bytes.
TEST_F(ContainerLoaderTest, LoadsEveryFormAndRejectsWhatBreaksTheRules) {
  const std::string modeZero = Written(kThree, {0, false, true, true, nullptr});
  const std::string text = Written(kThree, {3, true, false, true, nullptr});
  const std::vector<LoadCase> cases = {
      {"mode 0 by the index", [&] { return modeZero; }, true, true, {1, 2, 3, 4}, true},
      {"mode 0 by the scan", [&] { return modeZero; }, false, false, {1, 2, 3, 4}, true},
      {"one byte appended: the footer is not last, the scan reads it all",
       [&] { return modeZero + "x"; },
       true,
       false,
       {1, 2, 3, 4},
       true},
      {"cut in the middle of the third chunk: the first two",
       [&] { return modeZero.substr(0, 32 + 24 + 32 + 40000 + 32 + 10000); },
       true,
       false,
       {1, 2},
       true},
      {"text form by the index", [&] { return text; }, true, true, {1, 2, 3, 4}, true},
      {"bare text form by the index, positions lowered by 4",
       [&] { return text.substr(4); },
       true,
       true,
       {1, 2, 3, 4},
       true},
      {"bare text form by the scan",
       [&] { return text.substr(4); },
       false,
       false,
       {1, 2, 3, 4},
       true},
      {"first four bytes not zero",
       [&] { return "WXYZ" + modeZero.substr(4); },
       true,
       true,
       {1, 2, 3, 4},
       true},
      {"major version 2 is not valid",
       [&] {
         std::string b = modeZero;
         // The major version is the top byte of the 64-bit kindData at offset 8, so in
         // little-endian order it is byte 15. The scan registers the first chunk before it checks
         // compatibility, which is why id 1 still appears in the result.
         b[15] = 2;
         return b;
       },
       false,
       false,
       {1},
       false},
      {"minor version 7 is valid",
       [&] {
         std::string b = modeZero;
         // Byte 18 is the header's flags field, which the first chunk uses as its minor version.
         // It is recorded but takes no part in the validity checks of the load.
         b[18] = 7;
         return b;
       },
       false,
       false,
       {1, 2, 3, 4},
       true},
      {"another producer is not valid",
       [&] {
         std::string b = modeZero;
         // Byte 8 is the lowest byte of the producer id, the 56 bits below the major version;
         // flipping one bit is enough for a mismatch.
         b[8] ^= 1;
         return b;
       },
       false,
       false,
       {1},
       false},
      {"\"<!--\" and then not \"A0BF\" is not a container",
       [&] { return "<!--ABCD" + text.substr(8); },
       true,
       false,
       {},
       false},
      {"fewer than 8 bytes", [&] { return modeZero.substr(0, 7); }, true, false, {}, false},
      {"a lower-case footer signature is no footer: the scan reads it",
       [&] {
         std::string b = text;
         // Lowering the case of the last 32 characters spoils the footer for both paths. The scan
         // needs that same footer to learn the size of the index chunk, so it drops chunk 4 as
         // damaged and keeps the three before it.
         for (size_t i = b.size() - 32; i < b.size(); ++i) b[i] = static_cast<char>(tolower(b[i]));
         return b;
       },
       true,
       false,
       {1, 2, 3},
       true},
      {"an encoding of 4 ends the scan",
       [&] {
         std::string b = modeZero;
         // The second header starts at 32 + 24 = 56 and its encoding is byte 19. The scan gives
         // the damaged record back and still succeeds, so the container stays valid with one
         // chunk.
         b[32 + 24 + 19] = 4;
         return b;
       },
       false,
       false,
       {1},
       true},
      {"an index entry past the end fails the index path; the scan takes over",
       [&] {
         std::string b = modeZero;
         const size_t index = b.size() - 512;
         // This sets bits 32 to 38 of the position, putting it far beyond a container of about 60
         // KB. The scan never reads the entries, so it still finds all four chunks, the index
         // included.
         b[index + 40 + 32 + 4] = 0x7F;  // the second entry's position
         return b;
       },
       true,
       false,
       {1, 2, 3, 4},
       true},
      {"an index entry whose stored size passes the index fails the index path",
       [&] {
         std::string b = modeZero;
         const size_t index = b.size() - 512;
         // Three bytes of 0xEE make the size 15,658,734, while only 20,000 bytes lie between this
         // payload and the index header. The decoded size gets the same value because a raw
         // chunk's two sizes must agree.
         std::memset(&b[index + 80 + 28], 0xEE, 3);  // the third entry's stored size
         std::memset(&b[index + 80 + 24], 0xEE, 3);  // and its decoded size
         return b;
       },
       true,
       false,
       {1, 2, 3, 4},
       true},
      {"an index payload that is not a multiple of 40 fails the index path",
       [&] {
         std::string b = modeZero;
         const size_t footer = b.size() - 24;
         // Three entries take 120 bytes, so 119 is one short of a whole number of entries. The
         // footer and the header are changed together: for a raw index both paths compare the two
         // lengths, and a difference would make the scan reject chunk 4 as well.
         b[footer] = 119;  // S
         const size_t header = b.size() - 512 - 32;
         b[header + 24] = 119;  // decoded size
         return b;
       },
       true,
       false,
       {1, 2, 3, 4},
       true},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The string is a local that outlives both the buffer and the container declared after it.
    const std::string bytes = c.bytes();
    DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ContainerContext container(&buffer, c.useIndex);
    // A failed index path frees its entries and the scan never fills them, so a nonzero length
    // proves that the index path supplied the chunks.
    EXPECT_EQ(container.indexEntries.length != 0, c.byIndex);
    EXPECT_EQ(Ids(container), c.ids);
    EXPECT_EQ(container.fileInfo.valid, c.valid);
    if (!c.valid || c.ids.size() < 2) continue;
    // Whatever path found them, the payloads are the ones written.
    for (const ChunkSpec& spec : kThree) {
      DataChunk* chunk = container.LookupChunk(spec.id);
      // A cut case has no third chunk; the id list above has already checked that this absence is
      // expected.
      if (chunk == nullptr) continue;
      EXPECT_EQ(Payload(container, *chunk), spec.data) << "chunk " << spec.id;
    }
  }
}

// The bare form lacks the leading "<!--", so each position is 4 lower, but padding is still
// counted in HTML-form coordinates. For example, 28 stored bytes at 64 end at 92 and are padded to
// 96; the same payload at 60 ends at 88 and is padded to 92, not left at 88.
TEST_F(ContainerLoaderTest, BareFormPositionsAreTheHtmlFormsLessFour) {
  const std::string text = Written(kThree, {1, false, false, true, nullptr});
  DataContextSingleBuffer html(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ContainerContext byHtml(&html, true);
  const std::string bareBytes = text.substr(4);
  DataContextSingleBuffer bare(reinterpret_cast<const uint8_t*>(bareBytes.data()),
                               bareBytes.size());
  // The index inside these bytes still holds the HTML form's positions; the loader subtracts 4
  // from each entry.
  ContainerContext byBare(&bare, true);
  ASSERT_EQ(byHtml.chunks.size(), 4u);
  ASSERT_EQ(byBare.chunks.size(), 4u);
  // The first header is 64 characters in the HTML form and 60 here.
  EXPECT_EQ(byBare.chunks[0].payloadPosition, 60u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(byBare.chunks[i].payloadPosition + 4, byHtml.chunks[i].payloadPosition);
  EXPECT_EQ(LoadedChunks(byBare), LoadedChunks(byHtml));
}

TEST_F(ContainerLoaderTest, TheScanFindsAStreamedFooterAtTheSecond512Bytes) {
  // A raw chunk of 600 bytes in the streamed layout: its footer ends 1,024
  // bytes after its payload starts.
  ContainerContext container;
  // With a 24-byte footer the 600 bytes need 624, more than one step of 512, so the padded payload
  // takes two.
  AddChunks(container, {{FileHeader, 1, 0, "h"}, {2050, 2, 0, std::string(600, 's')}});
  StreamProcessorChunkedMemory memory(65536);
  memory.SetIgnoreChainedCalls(true);
  memory.Begin(false);
  uint32_t stored = 0;
  ASSERT_TRUE(WriteHeader(&memory, *container.chunks[0].header, true));
  // One payload byte and seven zeros, as the compact layout pads to 8: the scan looks for the
  // second header at 32 + 8 = 40.
  ASSERT_TRUE(memory.Process("h\0\0\0\0\0\0\0", 8));
  ASSERT_TRUE(WriteChunkStreamedWithOwnChain(&memory, container.chunks[1], true, &stored));
  const std::string bytes = OutputBytes(memory);
  // The first chunk takes 32 + 8 bytes, the second a 32-byte header and two steps of 512.
  ASSERT_EQ(bytes.size(), 40u + 32 + 1024);
  DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // No index was written, so the test goes straight to the scan. Its first try reads the footer
  // place at payload offset 488, finds only payload bytes there and moves on to offset 1,000.
  ContainerContext loaded(&buffer, false);
  ASSERT_EQ(Ids(loaded), (std::vector<uint32_t>{1, 2}));
  // For a streamed chunk the scan puts the footer's stored size into its own copy of the header;
  // the bytes in storage are left alone.
  EXPECT_EQ(loaded.chunks[1].header->storedSize, 600u);
  EXPECT_EQ(Payload(loaded, loaded.chunks[1]), std::string(600, 's'));
}

// Every form, layout, index and preamble, reloaded by both paths through
// the three kinds of storage.
TEST_F(ContainerLoaderTest, EveryCombinationRoundTripsThroughEveryStorage) {
  ZVT::test::TempFolder folder("qdmx-combinations");
  struct Form {
    const char* name;
    bool binary;
    bool bare;
  };
  const Form forms[] = {{"binary", true, false}, {"html", false, false}, {"bare", false, true}};
  int files = 0;
  for (const Form& form : forms) {
    // Binary containers are written with encodings 0 and 2, text ones with 1 and 3.
    for (uint8_t encoding : form.binary ? std::vector<uint8_t>{0, 2} : std::vector<uint8_t>{1, 3}) {
      for (bool streamed : {false, true}) {
        for (bool index : {false, true}) {
          for (bool preamble : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << form.name << " encoding " << int(encoding)
                         << (streamed ? " streamed" : " compact") << (index ? " index" : "")
                         << (preamble ? " preamble" : ""));
            ContainerContext container;
            AddChunks(container, kThree);
            const std::string path = folder.child("written-" + std::to_string(files++));
            StreamProcessorFile file;
            ASSERT_TRUE(file.Open(path));
            TextSpan page{"<html><script src=viewer.js></script></html>", 44};
            ASSERT_TRUE(container.Write(&file, encoding, streamed, form.binary, index,
                                        preamble ? &page : nullptr));
            EXPECT_EQ(FileMode(path), 0600u);
            std::string bytes = ReadFile(path);
            // The writer produces the HTML form; dropping its first four characters makes the bare
            // one.
            if (form.bare) bytes = bytes.substr(4);
            for (bool useIndex : {true, false}) {
              for (StorageKind storage :
                   {StorageKind::kBuffer, StorageKind::kFile, StorageKind::kProxy}) {
                SCOPED_TRACE(::testing::Message() << (useIndex ? "by index" : "by scan") << " over "
                                                  << StorageName(storage));
                LoadedContainer loaded(bytes, path + ".copy", storage, useIndex);
                ContainerContext& c = loaded.container();
                EXPECT_TRUE(c.fileInfo.valid);
                // The index path needs the index footer to be the last bytes of the data, so a
                // file with a preamble is expected to load through the scan even when it has an
                // index.
                EXPECT_EQ(c.indexEntries.length != 0, useIndex && index && !preamble);
                std::vector<LoadedChunk> expected;
                for (const ChunkSpec& spec : kThree)
                  expected.push_back({spec.id, spec.kind, spec.data});
                EXPECT_EQ(LoadedChunks(c), expected);
              }
            }
          }
        }
      }
    }
  }
  // 3 forms, 2 encodings each, and 2 choices each of layout, index and preamble: 3 * 2 * 2 * 2 * 2
  // = 48 files, each loaded 6 times. The count guards against a loop that silently skips
  // combinations.
  EXPECT_EQ(files, 48);
}

TEST_F(ContainerLoaderTest, ANewEncodingForALoadedContainerLeavesItsStorageAsItWas) {
  ZVT::test::TempFolder folder("qdmx-new-encoding");
  // The third chunk starts with a different encoding from the others, so SetEncoding meets a mixed
  // container.
  const std::vector<ChunkSpec> mixed = {{FileHeader, 1, 0, "banner of the capture"},
                                        {2050, 2, 0, Noise(40000, 7)},
                                        {1050, 3, 2, Noise(20000, 8)}};
  std::string bytes;
  {
    ContainerContext source;
    AddChunks(source, mixed);
    StreamProcessorChunkedMemory memory(65536);
    ASSERT_TRUE(source.Write(&memory, false, true, true, nullptr, nullptr));
    bytes = OutputBytes(memory);
  }
  std::vector<LoadedChunk> expected;
  for (const ChunkSpec& spec : mixed) expected.push_back({spec.id, spec.kind, spec.data});
  // The index chunk is skipped because its encoding is not under test. The file header's magic
  // must change with the encoding, since the form of a container is detected from its first 8
  // bytes; the comparison therefore checks both that text encodings have the text magic and that
  // the binary ones do not.
  const auto expectEncoding = [](ContainerContext& c, uint8_t encoding) {
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const ChunkHeader* header = c.chunks[i].header;
      if (header == nullptr || header->kind == Index) continue;
      SCOPED_TRACE(::testing::Message() << "chunk " << header->chunkId);
      EXPECT_EQ(header->encoding, encoding);
      if (header->kind == FileHeader) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(header->magic), 8) == "<!--A0BF",
                  encoding == Base64 || encoding == LZ4Base64);
      }
    }
  };

  int files = 0;
  for (uint8_t encoding : {uint8_t{Raw}, uint8_t{LZ4}, uint8_t{LZ4Base64}}) {
    for (bool useIndex : {true, false}) {
      for (StorageKind storage : {StorageKind::kBuffer, StorageKind::kFile, StorageKind::kProxy}) {
        SCOPED_TRACE(::testing::Message()
                     << "encoding " << int(encoding) << (useIndex ? " by index" : " by scan")
                     << " over " << StorageName(storage));
        // The caller's bytes under a buffer storage, and the file under the
        // others: neither may change.
        const std::string held = bytes;
        const std::string path = folder.child("capture-" + std::to_string(files++));
        // Declaration order matters: locals are destroyed in reverse, so the container goes before
        // the buffer it reads from.
        std::unique_ptr<DataContextSingleBuffer> buffer;
        std::unique_ptr<ContainerContext> overBuffer;
        std::unique_ptr<LoadedContainer> overFile;
        ContainerContext* c = nullptr;
        if (storage == StorageKind::kBuffer) {
          buffer = std::make_unique<DataContextSingleBuffer>(
              reinterpret_cast<const uint8_t*>(held.data()), held.size());
          overBuffer = std::make_unique<ContainerContext>(*buffer, useIndex);
          c = overBuffer.get();
        } else {
          overFile = std::make_unique<LoadedContainer>(bytes, path, storage, useIndex);
          c = &overFile->container();
        }
        ASSERT_TRUE(c->fileInfo.valid);

        c->SetEncoding(encoding);
        // Headers may lie in place in the caller's buffer, or in index entries that do, so writing
        // a new encoding through them without first taking a copy would show up here.
        EXPECT_TRUE(held == bytes);
        if (storage != StorageKind::kBuffer) {
          EXPECT_TRUE(ReadFile(path) == bytes);
        }
        expectEncoding(*c, encoding);
        EXPECT_EQ(LoadedChunks(*c), expected);
        // Dropping what was read in must not make the chunks decode their
        // old stored bytes as the new encoding.
        c->ReleaseReadOnlyPayloads();
        EXPECT_EQ(LoadedChunks(*c), expected);

        // Written out again with the chunks' own encodings: the new one.
        StreamProcessorChunkedMemory again(65536);
        // The form has to suit the chunks' encoding: LZ4Base64 needs a text container, the other
        // two a binary one.
        const bool binary = encoding != LZ4Base64;
        ASSERT_TRUE(c->Write(&again, false, binary, true, nullptr, nullptr));
        EXPECT_TRUE(held == bytes);
        const std::string rewritten = OutputBytes(again);
        DataContextSingleBuffer back(reinterpret_cast<const uint8_t*>(rewritten.data()),
                                     rewritten.size());
        ContainerContext reloaded(back, true);
        EXPECT_TRUE(reloaded.fileInfo.valid);
        expectEncoding(reloaded, encoding);
        EXPECT_EQ(LoadedChunks(reloaded), expected);
      }
    }
  }
}

// Trimming changes the chunk's header as well as its payload, and a loaded header can point into
// the caller's buffer. The comparison with the untouched copy catches a write to either.
TEST_F(ContainerLoaderTest, TrimmingALoadedChunkLeavesTheCallersBytesAsTheyWere) {
  const std::string payload = Noise(40000, 7);
  const std::string bytes = Written({{FileHeader, 1, 0, "banner"}, {2050, 2, 0, payload}}, {});
  for (bool useIndex : {true, false}) {
    SCOPED_TRACE(useIndex ? "by index" : "by scan");
    const std::string held = bytes;
    DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(held.data()), held.size());
    ContainerContext c(buffer, useIndex);
    DataChunk* chunk = c.LookupChunk(2);
    ASSERT_NE(chunk, nullptr);
    ASSERT_TRUE(c.EnsureDecoded(*chunk, nullptr));
    c.TrimFront(*chunk, 1000);
    EXPECT_TRUE(held == bytes);
    EXPECT_EQ(chunk->trimBase, 1000u);
    // 40,000 bytes less the 1,000 trimmed from the front; the trim base records how far the start
    // has moved.
    EXPECT_EQ(chunk->header->decodedSize, 39000u);
    EXPECT_TRUE(Payload(c, *chunk) == payload.substr(1000));
  }
}

// A pointer obtained while the lock is held must stay readable until ReleaseLock, even though the
// proxy has only four pages and later reads compete for them.
TEST_F(ContainerLoaderTest, PinnedProxyPagesKeepTheirBytesThroughEvictions) {
  ZVT::test::TempFolder folder("qdmx-pinned");
  const std::string bytes = Written(kThree, {0, false, true, true, nullptr});
  LoadedContainer loaded(bytes, folder.child("pinned"), StorageKind::kProxy, true, 4);
  ContainerContext& c = loaded.container();
  ASSERT_TRUE(c.fileInfo.valid);
  DataChunk* second = c.LookupChunk(2);
  DataChunk* third = c.LookupChunk(3);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  const std::string& data = kThree[1].data;
  ASSERT_TRUE(c.AcquireLock());
  uint32_t available = 0;
  const uint8_t* pinned = c.GetRange(*second, 100, 200, &available);
  ASSERT_NE(pinned, nullptr);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(pinned), 200), data.substr(100, 200));
  // Every other page of both chunks passes through the four pages.
  for (int round = 0; round < 3; ++round) {
    // Starting at 16,384 keeps these reads well away from the pinned bytes 100 to 299, so they do
    // not renew that page by touching it. A round makes 6 reads here and 5 in the third chunk.
    for (uint32_t at = 16384; at + 100 <= data.size(); at += 4096) {
      const uint8_t* p = c.GetRange(*second, at, 100, &available);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 100), data.substr(at, 100));
    }
    for (uint32_t at = 0; at + 100 <= kThree[2].data.size(); at += 4096) {
      const uint8_t* p = c.GetRange(*third, at, 100, &available);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 100), kThree[2].data.substr(at, 100));
    }
  }
  // The old pointer is compared again after 33 reads elsewhere; a reused page would now show other
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pinned), 200), data.substr(100, 200));
  EXPECT_TRUE(c.ReleaseLock());
}

// A storage over a buffer that the test replaces, recording the chunks
// reported as changed.
class SwappableBuffer : public DataContextSingleBuffer {
 public:
  // Earlier buffers stay alive: headers loaded from them point into them
  // until the next load.
  void Set(const std::string& bytes) {
    versions_.push_back(bytes);
    // The pointer must come from the stored copy, not from the argument, which may be a temporary
    // that dies after the call.
    SetBuffer(reinterpret_cast<const uint8_t*>(versions_.back().data()), versions_.back().size());
  }
  // Load calls this for a chunk that still exists but differs, not for one that vanished.
  void OnChunkMismatch(uint32_t chunkId, uint32_t storedSize) override {
    mismatches.push_back(chunkId);
    (void)storedSize;
  }
  // Counted because Refresh invalidates the cache when it finds that the first chunk id has
  // changed.
  void InvalidateCache() override { ++invalidations; }
  std::vector<uint32_t> mismatches;
  int invalidations = 0;

 private:
  // A deque, because push_back leaves its existing elements where they are. A vector could move
  // the strings as it grows, and a short string carries its characters inside itself, so old
  // pointers would dangle.
  std::deque<std::string> versions_;
};

TEST_F(ContainerLoaderTest, AReloadKeepsUnchangedPayloadsAndReportsChangedAndVanishedIds) {
  SwappableBuffer storage;
  storage.Set(Written(kThree, {0, false, true, false, nullptr}));
  ContainerContext container(&storage, false);
  ASSERT_EQ(Ids(container), (std::vector<uint32_t>{1, 2, 3}));
  // Chunk 1's payload read into memory, so that it has one to keep.
  container.chunks[0].loadMode = DataChunk::kLoadAlways;
  uint32_t available = 0;
  ASSERT_NE(container.GetRange(container.chunks[0], 0, 21, &available), nullptr);
  ASSERT_FALSE(container.chunks[0].decoded.empty());
  // The address is kept, not the content: a reload that moves the payload over preserves it, while
  // decoding again would normally give another.
  const uint8_t* kept = container.chunks[0].decoded[0].data;

  // Chunk 2 grows, chunk 3 vanishes, chunk 5 appears.
  std::vector<ChunkSpec> next = {kThree[0], {2050, 2, 0, Noise(40001, 9)}, {2050, 5, 0, "new"}};
  // Load recognizes a change by decoded size and trim base, so chunk 2 is made one byte longer,
  // 40,001 instead of 40,000.
  storage.Set(Written(next, {0, false, true, false, nullptr}));
  const uint32_t* changed = nullptr;
  uint32_t count = 0;
  // Starts as true so that the false expected below must have been set by Refresh.
  bool fileChanged = true;
  ASSERT_TRUE(container.Refresh(changed, count, fileChanged));
  EXPECT_FALSE(fileChanged);
  ASSERT_EQ(count, 2u);
  // The ids follow the old chunk order, and the new chunk 5 is not among them. The pointer refers
  // to the container's own list, so it is read before the next Refresh.
  EXPECT_EQ(std::vector<uint32_t>(changed, changed + count), (std::vector<uint32_t>{2, 3}));
  // Chunk 3 is missing here because it has no new record to be mismatched with.
  EXPECT_EQ(storage.mismatches, std::vector<uint32_t>{2});
  EXPECT_EQ(Ids(container), (std::vector<uint32_t>{1, 2, 5}));
  ASSERT_FALSE(container.chunks[0].decoded.empty());
  EXPECT_EQ(container.chunks[0].decoded[0].data, kept);
  EXPECT_EQ(Payload(container, *container.LookupChunk(2)), next[1].data);

  // Another container in the same storage: a new first chunk id, nothing
  // reported, everything read from storage dropped.
  storage.Set(Written({{FileHeader, 11, 0, "other"}, {2050, 12, 0, "x"}},
                      {0, false, true, false, nullptr}));
  // The first chunk id goes from 1 to 11, which marks the whole file as changed; Load then lists
  // no single ids, as none of the old chunks can be relied on.
  ASSERT_TRUE(container.Refresh(changed, count, fileChanged));
  EXPECT_TRUE(fileChanged);
  EXPECT_EQ(count, 0u);
  EXPECT_GE(storage.invalidations, 1);
  EXPECT_EQ(Ids(container), (std::vector<uint32_t>{11, 12}));
}

TEST_F(ContainerLoaderTest, AReloadThatStopsEarlyLeavesNoStaleChunks) {
  SwappableBuffer storage;
  storage.Set(Written(kThree, {0, false, true, true, nullptr}));
  ContainerContext container(&storage, true);
  ASSERT_EQ(container.chunks.size(), 4u);
  for (const char* what : {"short", "not a container"}) {
    SCOPED_TRACE(what);
    // The two inputs stop the load at different points: 3 bytes are too few to detect a form, and
    // 64 bytes of z are long enough but match none.
    storage.Set(std::string(what) == "short" ? std::string("A0B") : std::string(64, 'z'));
    const uint32_t* changed = nullptr;
    uint32_t count = 0;
    bool fileChanged = false;
    // Refresh still returns true, since finding no container is a result and not a failure; the
    // caller learns of it from the change flag and the empty chunk list.
    ASSERT_TRUE(container.Refresh(changed, count, fileChanged));
    EXPECT_EQ(container.chunks.size(), 0u);
    EXPECT_EQ(container.LookupChunk(2), nullptr);
    EXPECT_FALSE(container.fileInfo.valid);
    // Loaded again once it is a container again.
    storage.Set(Written(kThree, {0, false, true, true, nullptr}));
    // With no chunks left, the load counts as a first one and tries the index path again, although
    // the stored index id was reset to 0.
    ASSERT_TRUE(container.Refresh(changed, count, fileChanged));
    ASSERT_EQ(container.chunks.size(), 4u);
    EXPECT_EQ(Payload(container, *container.LookupChunk(3)), kThree[2].data);
  }
}

TEST_F(ContainerLoaderTest, AGrowingStreamedFileReportsExactlyTheNewChunksAfterEachWrite) {
  ZVT::test::TempFolder folder("qdmx-growing");
  const std::string path = folder.child("capture.qdmx");
  StreamProcessorFile file;
  ASSERT_TRUE(file.Open(path));
  StreamingWriter writer;
  ASSERT_TRUE(writer.Begin(&file, 2, true));
  ContainerContext live;
  // Declared before the reader, so that it is destroyed after the container that uses it.
  DataContextFile storage;
  std::unique_ptr<ContainerContext> reader;
  std::set<uint32_t> seen;
  // The batches include an empty payload (chunk 5) and one much larger than a 512-byte step (chunk
  // 3), so the scan must get past both to reach what follows.
  const std::vector<std::vector<ChunkSpec>> batches = {
      {{FileHeader, 1, 0, "stream banner"}, {2070, 2, 0, Noise(5000, 1)}},
      {{2080, 3, 0, Noise(70000, 2)}},
      {{2080, 4, 0, Noise(300, 3)}, {2080, 5, 0, ""}, {2080, 6, 0, Noise(9000, 4)}},
  };
  for (const auto& batch : batches) {
    AddChunks(live, batch);
    ASSERT_TRUE(writer.WriteChunks(live));
    // Without the flush, written bytes could still wait in the writer and the reader would see an
    // older file.
    ASSERT_TRUE(file.Flush(false));
    // A reader that opens the file as it is now.
    ASSERT_TRUE(storage.Open(path));
    bool fileChanged = false;
    if (reader == nullptr) {
      // The index is asked for, but a file still being written has none, so this load falls back
      // to the scan and later ones go straight to it.
      reader = std::make_unique<ContainerContext>(&storage, true);
    } else {
      const uint32_t* changed = nullptr;
      uint32_t count = 0;
      ASSERT_TRUE(reader->Refresh(changed, count, fileChanged));
      // Chunks that were merely added are not changes; a nonzero count would mean an earlier chunk
      // was read differently this time.
      EXPECT_EQ(count, 0u);
      EXPECT_FALSE(fileChanged);
    }
    std::set<uint32_t> now;
    for (uint32_t id : Ids(*reader)) now.insert(id);
    std::set<uint32_t> added;
    for (uint32_t id : now)
      if (!seen.count(id)) added.insert(id);
    std::set<uint32_t> expected;
    for (const ChunkSpec& spec : batch) expected.insert(spec.id);
    EXPECT_EQ(added, expected);
    for (const ChunkSpec& spec : batch)
      EXPECT_EQ(Payload(*reader, *reader->LookupChunk(spec.id)), spec.data);
    // The baseline for the next batch: the difference from it must be exactly the ids just
    // written.
    seen = now;
    EXPECT_TRUE(reader->fileInfo.valid);
    // Older chunks are still there and whole.
    while (!live.chunks.empty()) live.chunks.pop_back();
  }
  TextSpan page{"<p>viewer</p>", 13};
  ASSERT_TRUE(writer.Finish(&page));
  EXPECT_EQ(FileMode(path), 0600u);
  ASSERT_TRUE(storage.Open(path));
  const uint32_t* changed = nullptr;
  uint32_t count = 0;
  bool fileChanged = false;
  ASSERT_TRUE(reader->Refresh(changed, count, fileChanged));
  EXPECT_EQ(Ids(*reader, false), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // The index takes the next free id after the six chunks. The scan finds it, since the previous
  // load had no index id and the index path is therefore skipped.
  ASSERT_NE(reader->LookupChunk(7), nullptr);
  EXPECT_EQ(reader->LookupChunk(7)->header->kind, Index);
}

// A truncated file: the library keeps the chunks before the cut, and the
// dump tool lists them, says why it stopped and exits 1.
TEST_F(ContainerLoaderTest, ATruncatedFileLoadsTheChunksBeforeTheCutAndTheDumpExitsOne) {
  namespace pt = ZVT::platform::testing;
  ZVT::test::TempFolder folder("qdmx-truncated");
  const std::string whole = Written(kThree, {2, true, true, true, nullptr});
  const std::string path = folder.child("whole.qdmx");
  WriteFile(path, whole);
  // The test runs the built tool, so it must exist at this place under the build directory.
  const std::string dump = std::string(ZVT_BINARY_DIR) + "/tools/qdmxdump/qdmxdump";

  const auto good = pt::runProgram({dump, path}, "", 30000);
  EXPECT_EQ(good.exitCode, 0) << good.errors;
  EXPECT_NE(good.output.find("form binary"), std::string::npos) << good.output;
  // The space after the number keeps "id=1 " from matching an id such as 10.
  for (const char* id : {"id=1 ", "id=2 ", "id=3 ", "id=4 "})
    EXPECT_NE(good.output.find(id), std::string::npos) << good.output;
  const auto payload = pt::runProgram({dump, path, "--payload", "2"}, "", 30000);
  EXPECT_EQ(payload.exitCode, 0) << payload.errors;
  EXPECT_EQ(payload.output, kThree[1].data);

  // Cut inside the third chunk.
  DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
  // Loaded whole first to learn where the third payload starts, as encoded and padded sizes are
  // not known in advance.
  ContainerContext full(&buffer, true);
  ASSERT_EQ(full.chunks.size(), 4u);
  // The third header survives with 100 payload bytes after it. That is too little for even the
  // first 512-byte step, so the scan drops the chunk.
  const std::string cut = whole.substr(0, full.chunks[2].payloadPosition + 100);
  const std::string cutPath = folder.child("cut.qdmx");
  WriteFile(cutPath, cut);
  LoadedContainer loaded(cut, cutPath + ".copy", StorageKind::kFile, true);
  EXPECT_EQ(Ids(loaded.container()), (std::vector<uint32_t>{1, 2}));
  // The container is still valid, as its file header is sound; completeness fails because the last
  // chunk is no index and does not end where the data ends.
  EXPECT_FALSE(IsContainerComplete(loaded.container()));

  const auto truncated = pt::runProgram({dump, cutPath}, "", 30000);
  EXPECT_EQ(truncated.exitCode, 1);
  EXPECT_NE(truncated.output.find("id=1 "), std::string::npos) << truncated.output;
  EXPECT_NE(truncated.output.find("id=2 "), std::string::npos) << truncated.output;
  // The cut chunk must not be listed, although its header is whole in the file.
  EXPECT_EQ(truncated.output.find("id=3 "), std::string::npos) << truncated.output;
  EXPECT_NE(truncated.errors.find("truncated"), std::string::npos) << truncated.errors;

  const std::string notOne = folder.child("not.qdmx");
  // The first four characters match the text form and the next four do not, so the form check must
  // look at all eight.
  WriteFile(notOne, "<!--ABCDnothing");
  const auto invalid = pt::runProgram({dump, notOne}, "", 30000);
  EXPECT_EQ(invalid.exitCode, 1);
  EXPECT_NE(invalid.errors.find("not a container"), std::string::npos) << invalid.errors;
}

}  // namespace
}  // namespace QDMX
