/*
 * Checks the bytes that container writes produce and that those bytes load back, for
 * whole-container writes, single streamed chunks and the streaming writer. Containers are built
 * from short chunk lists and written to memory; the result is compared with fixed bytes, reloaded
 * through a ContainerContext, or saved for a Python program that reads and writes the format
 * independently. In the other direction, that program writes containers which the loader must
 * read. The Python tests need python3 on the machine, and one of them also needs sh, base64 and
 * lz4.
 */
#include "profiler/capture/container_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/stream_processor.h"

namespace QDMX {
namespace {

using namespace QDMX::io_test;

// Bytes written as hexadecimal pairs; spaces are ignored.
std::string Hex(const std::string& text) {
  // Two digits make one byte, so the digits left after the spaces are dropped must be even in
  // number: "0D00 0000" gives four bytes.
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  std::string out(compact.size() / 2, '\0');
  HexDecode(compact.data(), compact.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// These eight bytes sit at offset 8 of a file header chunk's header, after four zero bytes and the
// magic. The other chunk headers expected below have zeros in their first 16 bytes.
const std::string kFileHeaderWord = "0803 0301 3FA8 C501";  // producer id, major 1
// The last 16 bytes of a footer. Binary cases pass it through Hex; text cases append these 32
// characters as they are, so the upper case matters.
const std::string kSignature = "718C507D3ABD436AA31CB7A52BB5E424";

// The two-chunk container of the mode-0 export: 13 and 16 bytes.
void BuildTwoChunks(ContainerContext& container) {
  // The two sizes cover both padding cases: 13 bytes need three fill bytes to reach a multiple of
  // eight, 16 bytes need none.
  AddChunks(container,
            {{FileHeader, 1, 0, std::string(13, 'a')}, {2050, 2, 0, std::string(16, 'b')}});
}

// One raw chunk of `size` bytes written alone in the streamed layout.
std::string StreamedRawChunk(uint32_t size, bool binary) {
  // The chunk has encoding 0, so its own chain is pass-through and the stored length reported back
  // must equal `size`. Any other length gives "<failed>", which then fails the size and byte
  // checks of the golden case.
  ContainerContext container;
  AddChunks(container, {{2050, 7, 0, std::string(size, 'x')}});
  StreamProcessorChunkedMemory memory(65536);
  // The memory is both the end of the chunk's chain and the direct target of the header, fill and
  // footer. Ignoring chained calls leaves the explicit Begin(false) and End(false) here in charge
  // of it, so the end of the chain does not close it before the footer is written.
  memory.SetIgnoreChainedCalls(true);
  memory.Begin(false);
  uint32_t stored = 0;
  if (!WriteChunkStreamedWithOwnChain(&memory, container.chunks[0], binary, &stored) ||
      stored != size)
    return "<failed>";
  memory.End(false);
  return OutputBytes(memory);
}

// Runs a streaming writer that gets no chunks, which leaves just the index in the output. There is
// no Begin or End on the memory here because the writer drives its output itself.
std::string FinishEmpty(uint8_t encoding, bool binary) {
  StreamProcessorChunkedMemory memory(65536);
  StreamingWriter writer;
  if (!writer.Begin(&memory, encoding, binary) || !writer.Finish(nullptr)) return "<failed>";
  return OutputBytes(memory);
}

// One expected output: `produce` runs when the case is reached, and `at` lists the positions worth
// checking, so long outputs need not be spelled out in full.
struct GoldenCase {
  const char* name;
  std::function<std::string()> produce;
  size_t size;
  // Expected bytes at a position.
  std::vector<std::pair<size_t, std::string>> at;
};

class ContainerWriterTest : public ::testing::Test {
 protected:
  // Runs before every test and not once for the suite, so a process that runs several tests calls
  // Initialize several times.
  void SetUp() override { LibKZ::Initialize(); }
};

// The streamed cases turn on P, the length of payload, fill and footer together. The footer takes
// 24 bytes in binary and 48 characters in text. With S = 488, 488 + 24 is exactly 512 and no fill
// is left; S = 489 goes one past that, so P becomes 1024 with 1024 - 24 - 489 = 511 fill bytes. In
// text the step comes earlier: 465 + 48 = 513 already needs 1024. The footer holds S and then P,
// both little-endian, so 465 appears as D1010000.
TEST_F(ContainerWriterTest, GoldenBytes) {
  const GoldenCase cases[] = {
      {"mode 0 export of chunks of 13 and 16 bytes",
       [] {
         // The first chunk takes 32 + 13 + 3 = 48 bytes and the second 32 + 16 = 48, so the index
         // header starts at 96 and its entries at 128. An entry is 40 bytes: a copy of the chunk's
         // header and the 8-byte position of its payload, here 0x20 = 32 and 0x50 = 80. The index
         // closes with 408 fill bytes and the footer: 80 + 408 + 24 = 512.
         ContainerContext container;
         BuildTwoChunks(container);
         return WriteContainer(container, {0, false, true, true, nullptr});
       },
       640,
       {{0, Hex("00000000 41304246" + kFileHeaderWord + "0100 01 00 01000000 0D000000 0D000000")},
        {32, std::string(13, 'a') + std::string(3, '\0')},
        {48, Hex("0000000000000000 0000000000000000 0208 00 00 02000000 10000000 10000000")},
        {80, std::string(16, 'b')},
        // The index: streamed, its own id, 80 bytes of entries at 128.
        {96, Hex("0000000000000000 0000000000000000 0904 00 00 03000000 50000000 FFFFFFFF")},
        {128, Hex("00000000 41304246" + kFileHeaderWord +
                  "0100 01 00 01000000 0D000000 0D000000 2000000000000000")},
        {168, Hex("0000000000000000 0000000000000000 0208 00 00 02000000 10000000 10000000"
                  "5000000000000000")},
        {208, std::string(408, '\0')},
        {616, Hex("50000000 00020000" + kSignature)}}},
      {"index of three entries holds 120 bytes",
       [] {
         // Each one-byte payload is filled to eight, so a chunk takes 32 + 8 = 40 bytes and the
         // index header lands at 120. Its decoded size counts the entries alone, 3 * 40 = 120 =
         // 0x78, without fill or footer.
         ContainerContext container;
         AddChunks(container, {{FileHeader, 1, 0, "x"}, {2050, 2, 0, "y"}, {2050, 3, 0, "z"}});
         return WriteContainer(container, {0, false, true, true, nullptr});
       },
       3 * 40 + 512 + 32,
       {{120, Hex("0000000000000000 0000000000000000 0904 00 00 04000000 78000000 FFFFFFFF")},
        {152 + 120, std::string(512 - 24 - 120, '\0')}}},
      {"binary preamble after the index, its id after the index's",
       [] {
         // In binary the preamble is a chunk of its own. The index takes id 3, the preamble id 4,
         // and its header carries the real length 6 in both size fields. No fill follows the text,
         // so the output ends at 640 + 32 + 6 = 678.
         ContainerContext container;
         BuildTwoChunks(container);
         return WriteContainer(container, {0, false, true, true, "<html>"});
       },
       640 + 32 + 6,
       {{640, Hex("0000000000000000 0000000000000000 0704 00 00 04000000 06000000 06000000")},
        {672, "<html>"}}},
      {"streamed chunk with S = 0: P = 512, 488 fill bytes",
       [] { return StreamedRawChunk(0, true); },
       32 + 512,
       {{0, Hex("0000000000000000 0000000000000000 0208 00 00 07000000 00000000 FFFFFFFF")},
        {32, std::string(488, '\0')},
        {520, Hex("00000000 00020000" + kSignature)}}},
      {"streamed chunk with S = 488 fills nothing",
       [] { return StreamedRawChunk(488, true); },
       32 + 512,
       {{32 + 488, Hex("E8010000 00020000" + kSignature)}}},
      {"streamed chunk with S = 489: P = 1024",
       [] { return StreamedRawChunk(489, true); },
       32 + 1024,
       {{32 + 489, std::string(511, '\0')}, {32 + 1000, Hex("E9010000 00040000" + kSignature)}}},
      {"text streamed chunk with S = 465: P = 1024",
       [] { return StreamedRawChunk(465, false); },
       64 + 1024,
       {{0, std::string(32, '0') + "0208" + "0000" + "07000000" + "D1010000" + "FFFFFFFF"},
        {64 + 465, std::string(1024 - 48 - 465, '.')},
        {64 + 1024 - 48, "D101000000040000" + kSignature}}},
      {"Finish with no chunk, binary: index id 0, P = 512, 488 fill",
       [] { return FinishEmpty(0, true); },
       32 + 512,
       {{0, Hex("0000000000000000 0000000000000000 0904 00 00 00000000 00000000 FFFFFFFF")},
        {32, std::string(488, '\0')},
        {520, Hex("00000000 00020000" + kSignature)}}},
      {"Finish with no chunk, text: encoding 0, 464 fill characters",
       [] { return FinishEmpty(3, false); },
       64 + 512,
       {{0, std::string(32, '0') + "0904" + "0000" + "00000000" + "00000000" + "FFFFFFFF"},
        {64, std::string(464, '.')},
        {64 + 464, "0000000000020000" + kSignature}}},
      {"text write: raw 5 bytes are followed by three dots, a file header keeps its magic",
       [] {
         ContainerContext container;
         AddChunks(container, {{FileHeader, 1, 1, ""}, {2050, 2, 0, "hello"}});
         // The write asks for encoding 1, but a pinned chunk keeps its own encoding 0. Without the
         // pin the payload would be Base64 and not the literal "hello" that is expected.
         container.chunks[1].encodingPinned = true;
         return WriteContainer(container, {1, false, false, false, nullptr});
       },
       64 + 64 + 8,
       {{0, "<!--A0BF00000000080303013FA8C5010100010001000000000000000000000000"},
        {64, "0000000000000000000000000000000002080000020000000500000005000000"},
        {128, "hello..."}}},
      {"text preamble closes the comment",
       [] {
         ContainerContext container;
         AddChunks(container, {{FileHeader, 1, 1, ""}});
         std::string bytes = WriteContainer(container, {1, true, false, true, "<p>"});
         // Only the tail matters here: the "-->" that closes the "<!--" opened by the file header,
         // and then the page text. Unlike the binary form, no chunk header stands between them.
         return bytes.substr(bytes.size() - 6);
       },
       6,
       {{0, "-->"}, {3, "<p>"}}},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.produce();
    // A wrong size does not stop the case, so the byte comparisons below still run and show where
    // the output differs.
    EXPECT_EQ(bytes.size(), c.size);
    for (const auto& [position, expected] : c.at) {
      // substr throws when the position lies past the end, so the range is checked first. As a
      // fatal assertion it also ends the whole test, and later cases do not run.
      ASSERT_LE(position + expected.size(), bytes.size()) << "at " << position;
      EXPECT_EQ(bytes.substr(position, expected.size()), expected) << "at " << position;
    }
  }
}

// Compares the export with one made by the Python writer from the same chunks, byte for byte. This
// catches a misreading of the format that our own writer and loader might share.
TEST_F(ContainerWriterTest, ModeZeroExportEqualsTheIndependentWriter) {
  ZVT::test::TempFolder folder("qdmx-writer");
  ContainerContext container;
  BuildTwoChunks(container);
  const std::string ours = WriteContainer(container, {0, false, true, true, nullptr});
  // The same two chunks, described to the python writer.
  std::string a, b;
  // The payloads go into the JSON as hexadecimal text: 61 is 'a' and 62 is 'b', matching
  // BuildTwoChunks.
  for (int i = 0; i < 13; ++i) a += "61";
  for (int i = 0; i < 16; ++i) b += "62";
  const std::string description =
      R"({"form":"binary","layout":"compact","index":true,"chunks":[{"kind":1,"id":1,"data":")" +
      a + R"("},{"kind":2050,"id":2,"data":")" + b + R"("}]})";
  const std::string path = folder.child("theirs.qdmx");
  const auto run = ZVT::platform::testing::runProgram({"python3", PythonReader(), "write", path},
                                                      description, 30000);
  // Stops here when python3 is missing or the script fails, so the report shows the program's own
  // error text and not a mismatch of files.
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(ReadFile(path), ours);
}

// When a container already holds an index chunk, the written index takes over its id, so links to
// that id stay good. With two such chunks there is no single id to take and the write fails.
TEST_F(ContainerWriterTest, AnExistingIndexChunkLendsItsIdAndTwoCannotBeWritten) {
  ContainerContext container;
  AddChunks(container, {{FileHeader, 1, 0, "x"}, {Index, 9, 0, ""}, {2050, 2, 0, "y"}});
  const std::string bytes = WriteContainer(container, {0, false, true, true, nullptr});
  // `loaded` is built on `buffer`, and `buffer` on the memory of `bytes`. Declaring them in this
  // order destroys them in reverse, so neither outlives what it was built from.
  DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ContainerContext loaded(&buffer, true);
  ASSERT_TRUE(loaded.fileInfo.valid);
  EXPECT_EQ(loaded.indexChunkId, 9u);
  // Two data chunks and the written index. The empty index chunk in the source is replaced by the
  // new index and does not add a fourth chunk.
  ASSERT_EQ(loaded.chunks.size(), 3u);

  AddChunks(container, {{Index, 10, 0, ""}});
  // Starts as true so that the false checked below must come from the write. The next write then
  // has to turn it back to true.
  bool ok = true;
  WriteContainer(container, {0, false, true, true, nullptr}, &ok);
  EXPECT_FALSE(ok);
  // Without an index, index chunks are left out and the write succeeds.
  WriteContainer(container, {0, false, true, false, nullptr}, &ok);
  EXPECT_TRUE(ok);
}

// Most refusals are paired with a near-identical write that succeeds, which shows that the one
// changed condition causes the refusal and not something else in the setup.
TEST_F(ContainerWriterTest, WritesThatBreakALimitAreRefused) {
  struct Case {
    const char* name;
    std::function<bool()> write;
    bool expected;
  };
  // Builds a new container and output for each call, so a refused write cannot affect a later
  // case.
  auto write = [](std::vector<ChunkSpec> specs, WriteOptions options, const TextSpan* preamble) {
    ContainerContext container;
    AddChunks(container, specs);
    StreamProcessorChunkedMemory memory(65536);
    return container.Write(&memory, options.encoding, options.streamChunks, options.binary,
                           options.index, preamble);
  };
  const std::vector<ChunkSpec> two = {{FileHeader, 1, 0, "x"}, {2050, 2, 0, "y"}};
  // The highest 32-bit id leaves no larger one for a chunk that the write itself adds; counting on
  // would wrap to 0.
  const std::vector<ChunkSpec> lastId = {{FileHeader, 1, 0, "x"}, {2050, 0xFFFFFFFF, 0, "y"}};
  // Breaks the TextSpan rule that a null pointer goes with length 0. `empty` below keeps to it and
  // must be accepted.
  const TextSpan nullWithLength{nullptr, 5};
  const TextSpan empty{nullptr, 0};
  const TextSpan page{"<p>", 3};
  const Case cases[] = {
      {"a null preamble of 5 bytes", [&] { return write(two, {}, &nullWithLength); }, false},
      {"an empty preamble", [&] { return write(two, {}, &empty); }, true},
      {"encoding 4",
       [&] {
         return write(two, {4, false, true, true, nullptr}, nullptr);
       },
       false},
      {"an index after id 0xFFFFFFFF",
       [&] {
         return write(lastId, {0, false, true, true, nullptr}, nullptr);
       },
       false},
      {"no index after id 0xFFFFFFFF",
       [&] {
         // The id itself is allowed. Without an index or a preamble, the write needs no further
         // id.
         return write(lastId, {0, false, true, false, nullptr}, nullptr);
       },
       true},
      {"a binary preamble after id 0xFFFFFFFF",
       [&] {
         // A binary preamble is written as a chunk and needs an id, so it meets the same limit as
         // the index.
         return write(lastId, {0, false, true, false, nullptr}, &page);
       },
       false},
      {"two preamble chunks with a preamble",
       [&] {
         // Preamble chunks already in the container matter only when the write is given a
         // preamble: these two make it fail, while the next case writes the same container without
         // one and succeeds.
         return write({{FileHeader, 1, 0, "x"}, {Preamble, 2, 0, "a"}, {Preamble, 3, 0, "b"}},
                      {0, false, true, false, nullptr}, &page);
       },
       false},
      {"two preamble chunks without one",
       [&] {
         return write({{FileHeader, 1, 0, "x"}, {Preamble, 2, 0, "a"}, {Preamble, 3, 0, "b"}},
                      {0, false, true, false, nullptr}, nullptr);
       },
       true},
      {"an index entry at 4 GiB under the 32-bit limit",
       [&] {
         ContainerContext container;
         AddChunks(container, {{Index, 1, 0, ""}, {2050, 2, 0, "y"}});
         container.limit32 = true;
         // 4 GiB is 0x100000000, the first position that does not fit in 32 bits. The shift is
         // done on a uint64_t because shifting a 32-bit int by 32 is undefined.
         return container.AddIndexEntry(container.chunks[0], *container.chunks[1].header,
                                        uint64_t{1} << 32);
       },
       false},
      {"an index entry at 4 GiB without it",
       [&] {
         ContainerContext container;
         AddChunks(container, {{Index, 1, 0, ""}, {2050, 2, 0, "y"}});
         // The same entry and position as in the case above. Only `limit32` differs, and 64-bit
         // positions are accepted without it.
         return container.AddIndexEntry(container.chunks[0], *container.chunks[1].header,
                                        uint64_t{1} << 32);
       },
       true},
      {"an index entry for an index chunk",
       [&] {
         // An index does not list index chunks. The position 32 is an ordinary one, so the kind of
         // the second chunk is what causes the refusal.
         ContainerContext container;
         AddChunks(container, {{Index, 1, 0, ""}, {Index, 2, 0, ""}});
         return container.AddIndexEntry(container.chunks[0], *container.chunks[1].header, 32);
       },
       false},
      {"a streaming writer of encoding 4",
       [&] {
         StreamProcessorChunkedMemory memory(65536);
         StreamingWriter writer;
         return writer.Begin(&memory, 4, true);
       },
       false},
      {"chunks or a finish before Begin",
       [&] {
         ContainerContext container;
         AddChunks(container, two);
         StreamingWriter writer;
         // Finish runs only if WriteChunks has returned false, so a false result proves that both
         // calls were refused.
         return writer.WriteChunks(container) || writer.Finish(nullptr);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.expected);
  }
}

// A write changes chunk headers in place while it re-encodes, so a source container must come out
// of it unchanged. One container goes through all eight writes; anything left behind by one round
// would also reach the next.
TEST_F(ContainerWriterTest, AReEncodingWriteGivesEveryChunkItsHeaderAndEncodingBack) {
  ContainerContext container;
  AddChunks(container, {{FileHeader, 1, 0, std::string(100, 'h')},
                        {2050, 2, 0, std::string(70000, 'p')},
                        {2050, 3, 2, "pinned-looking but not pinned"}});
  // Holds copies of the headers and not pointers, since the write works on the very headers the
  // chunks point to.
  std::vector<ChunkHeader> before;
  for (size_t i = 0; i < container.chunks.size(); ++i)
    before.push_back(*container.chunks[i].header);
  // Even encodings are written in the binary form and odd ones in the text form, each both compact
  // and streamed: four encodings times two layouts.
  for (uint8_t encoding = 0; encoding <= 3; ++encoding) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "encoding " << int(encoding) << " streamed " << streamed);
      bool ok = false;
      const std::string bytes =
          WriteContainer(container, {encoding, streamed, encoding % 2 == 0, true, nullptr}, &ok);
      ASSERT_TRUE(ok);
      for (size_t i = 0; i < container.chunks.size(); ++i) {
        // Compares the whole header, so a stored size or encoding left over from the write shows
        // up as well as a changed id.
        EXPECT_EQ(std::memcmp(container.chunks[i].header, &before[i], sizeof(ChunkHeader)), 0);
        // The encoded payload made for the write must not stay cached on the chunk, where a later
        // write in another encoding could pick it up.
        EXPECT_TRUE(container.chunks[i].encoded.empty());
      }
      DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ContainerContext loaded(&buffer, true);
      EXPECT_TRUE(loaded.fileInfo.valid);
      // A LoadedChunk lists id, kind and payload, while the ChunkSpec lists above begin with kind
      // and then id. The index that was written is not among the loaded chunks listed.
      const std::vector<LoadedChunk> expected = {{1, FileHeader, std::string(100, 'h')},
                                                 {2, 2050, std::string(70000, 'p')},
                                                 {3, 2050, "pinned-looking but not pinned"}};
      EXPECT_EQ(LoadedChunks(loaded), expected);
    }
  }
}

// Follows one writer through its whole life: a second Begin and a repeated chunk are refused, yet
// the writer stays usable and the finished container still loads.
TEST_F(ContainerWriterTest, StreamingWriterWritesEachIdOnceAndNeverIndexOrPreambleChunks) {
  StreamProcessorChunkedMemory memory(65536);
  StreamingWriter writer;
  ASSERT_TRUE(writer.Begin(&memory, 2, true));
  EXPECT_FALSE(writer.Begin(&memory, 2, true));  // already active
  ContainerContext container;
  // The preamble and index chunks have higher ids than the data chunks on purpose: they must be
  // skipped, and their ids must not count towards the id of the final index.
  AddChunks(container, {{FileHeader, 1, 0, "head"},
                        {Preamble, 5, 0, "page"},
                        {Index, 6, 0, ""},
                        {2050, 2, 0, std::string(1000, 'q')}});
  ASSERT_TRUE(writer.WriteChunks(container));
  EXPECT_EQ(writer.WrittenIds(), (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(writer.WriteChunks(container));  // chunk 1 again
  // Succeeds although the call before it failed. A refused chunk id leaves the writer active, with
  // the chunks written so far intact.
  ASSERT_TRUE(writer.Finish(nullptr));
  EXPECT_FALSE(writer.IsActive());

  const std::string bytes = OutputBytes(memory);
  DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ContainerContext loaded(&buffer, true);
  ASSERT_TRUE(loaded.fileInfo.valid);
  // The ids written are 1 and 2, so the index gets 3. Had the skipped chunks 5 and 6 been counted,
  // it would get 7.
  EXPECT_EQ(loaded.indexChunkId, 3u);  // highest written id plus 1
  const std::vector<LoadedChunk> expected = {{1, FileHeader, "head"},
                                             {2, 2050, std::string(1000, 'q')}};
  EXPECT_EQ(LoadedChunks(loaded), expected);
  // Written with the writer's encoding, in the streamed layout.
  ASSERT_NE(loaded.LookupChunk(2), nullptr);
  EXPECT_EQ(loaded.LookupChunk(2)->header->encoding, 2);
}

// An index can also be built as an ordinary chunk in memory before the write. The file then has
// the same layout as an exported one and must load through its index in the same way.
TEST_F(ContainerWriterTest, WriteToBufferWithAnIndexBuiltInMemoryLoadsByTheIndex) {
  ContainerContext container;
  AddChunks(container, {{FileHeader, 1, 0, std::string(13, 'a')},
                        {2050, 2, 0, std::string(16, 'b')},
                        {Index, 3, 0, ""}});
  ASSERT_TRUE(container.BuildIndexInMemory(container.chunks[2]));
  // The chunk's payload already includes everything up to the footer: 80 bytes of entries, 408 of
  // fill and 24 of footer.
  EXPECT_EQ(container.chunks[2].header->decodedSize, 512u);
  const std::vector<uint8_t> buffer = container.WriteToBuffer(true);
  // The same bytes as the mode-0 export but for the index header's stored
  // size, which counts the fill and the footer here.
  ASSERT_EQ(buffer.size(), 640u);
  // The comparison needs a container without an index chunk, because `container` now holds the one
  // built in memory.
  ContainerContext fresh;
  BuildTwoChunks(fresh);
  std::string exported = WriteContainer(fresh, {0, false, true, true, nullptr});
  std::string ours(buffer.begin(), buffer.end());
  EXPECT_EQ(ours.substr(0, 96), exported.substr(0, 96));
  EXPECT_EQ(ours.substr(128), exported.substr(128));
  // Offset 24 of a header holds the decoded size and then the stored size. Both are 512 here,
  // while the streamed index of the export has 80 and the unknown size FFFFFFFF.
  EXPECT_EQ(ours.substr(96 + 24, 8), Hex("00020000 00020000"));

  DataContextSingleBuffer storage(buffer.data(), buffer.size());
  ContainerContext loaded(&storage, true);
  ASSERT_TRUE(loaded.fileInfo.valid);
  // A scan would find the same chunks, so comparing the chunks alone could not tell whether the
  // index was used.
  EXPECT_NE(loaded.indexEntries.length, 0u);  // the index path
  const std::vector<LoadedChunk> expected = {{1, FileHeader, std::string(13, 'a')},
                                             {2, 2050, std::string(16, 'b')}};
  EXPECT_EQ(LoadedChunks(loaded), expected);
}

// --- The independent reader and writer ---------------------------------------

struct PythonChunk {
  uint32_t id = 0;
  uint32_t kind = 0;
  uint32_t encoding = 0;
  uint32_t decodedSize = 0;
  uint32_t storedSize = 0;
  // The position of the payload in the file, kept in 64 bits like the loader's own
  // payloadPosition.
  uint64_t payload = 0;
};

// The chunk list of python's walk, parsed from its JSON line without a
// JSON library: each chunk object holds the same keys in the same order.
std::vector<PythonChunk> ParseWalk(const std::string& json) {
  std::vector<PythonChunk> out;
  // Finds the first `"key": ` at or after `from` and reads the digits behind it. The skip of key
  // length + 4 covers two quotes, a colon and a space: for "id" that is 6 characters. The space
  // must be there for the key to match.
  auto number = [&](size_t from, const char* key) -> uint64_t {
    const size_t at = json.find(std::string("\"") + key + "\": ", from);
    // A missing key gives all ones, a value unlike any id, kind or size expected in these tests,
    // so the comparison fails without an exception.
    if (at == std::string::npos) return ~uint64_t{0};
    return std::stoull(json.substr(at + std::strlen(key) + 4));
  };
  // A chunk object is recognised by "id" as its first key. Searching on from at + 1 moves past the
  // current object, and the loop ends when no further one is found.
  for (size_t at = json.find("{\"id\": "); at != std::string::npos;
       at = json.find("{\"id\": ", at + 1)) {
    PythonChunk c;
    c.id = static_cast<uint32_t>(number(at, "id"));
    c.kind = static_cast<uint32_t>(number(at, "kind"));
    c.encoding = static_cast<uint32_t>(number(at, "encoding"));
    c.decodedSize = static_cast<uint32_t>(number(at, "decodedSize"));
    c.storedSize = static_cast<uint32_t>(number(at, "storedSize"));
    c.payload = number(at, "payload");
    out.push_back(c);
  }
  return out;
}

// The same seed gives the same bytes on every run, so a failure can be repeated. In each block of
// 512 bytes the first 256 cycle through 'a' to 'g' and the rest is noise, which gives LZ4 both
// matches and literals to encode.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The noise is taken from
    // bits 16 to 23.
    seed = seed * 1103515245 + 12345;
    // Half compressible, half noise.
    out[i] = static_cast<char>(i % 512 < 256 ? 'a' + (i % 7) : (seed >> 16));
  }
  return out;
}

// Each form of our output is checked in two ways: the Python reader must see the same headers and
// payload positions as our loader, and standard command-line tools must decode the stored payloads
// to the original data.
TEST_F(ContainerWriterTest, TheIndependentReaderWalksOurFilesAndDebianToolsDecodeTheirPayloads) {
  namespace pt = ZVT::platform::testing;
  ZVT::test::TempFolder folder("qdmx-python");
  const std::vector<ChunkSpec> specs = {{FileHeader, 1, 0, "capture banner"},
                                        {2050, 2, 0, RandomBytes(70000, 1)},
                                        {1050, 3, 0, RandomBytes(3001, 2)}};
  struct Form {
    uint8_t encoding;
    bool binary;
    // Text form without its leading "<!--".
    bool bare;
    bool streamed;
  };
  const Form forms[] = {{0, true, false, false},  {2, true, false, true},  {2, true, false, false},
                        {1, false, false, false}, {3, false, false, true}, {3, false, true, true}};
  for (const Form& form : forms) {
    SCOPED_TRACE(::testing::Message() << "encoding " << int(form.encoding) << " binary "
                                      << form.binary << " bare " << form.bare);
    ContainerContext container;
    AddChunks(container, specs);
    std::string bytes =
        WriteContainer(container, {form.encoding, form.streamed, form.binary, true, nullptr});
    // Drops the four characters "<!--" from the front. Only text forms set `bare`, since a binary
    // container does not start with them.
    if (form.bare) bytes = bytes.substr(4);
    const std::string path = folder.child("ours.qdmx");
    WriteFile(path, bytes);
    DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ContainerContext loaded(&buffer, true);
    ASSERT_TRUE(loaded.fileInfo.valid);
    const std::string stored = folder.child("stored");
    // The folder is emptied for each form; otherwise payloads extracted for an earlier encoding
    // could be decoded in place of the current ones.
    std::filesystem::remove_all(stored);
    std::filesystem::create_directory(stored);
    for (const char* by : {"index", "scan"}) {
      SCOPED_TRACE(by);
      std::vector<std::string> argv = {"python3", PythonReader(), "walk", path, "--by", by};
      // Payloads are extracted in the scan pass alone, one file per chunk named by its id, which
      // the shell script below relies on.
      if (std::string(by) == "scan") argv.insert(argv.end(), {"--extract", stored});
      const auto walk = pt::runProgram(argv, "", 30000);
      ASSERT_EQ(walk.exitCode, 0) << walk.errors;
      const std::vector<PythonChunk> theirs = ParseWalk(walk.output);
      // Fatal because the loop below uses one index for both lists.
      ASSERT_EQ(theirs.size(), loaded.chunks.size()) << walk.output;
      for (size_t i = 0; i < theirs.size(); ++i) {
        const DataChunk& chunk = loaded.chunks[i];
        EXPECT_EQ(theirs[i].id, chunk.header->chunkId);
        EXPECT_EQ(theirs[i].kind, chunk.header->kind);
        EXPECT_EQ(theirs[i].encoding, chunk.header->encoding);
        EXPECT_EQ(theirs[i].storedSize, chunk.header->storedSize);
        EXPECT_EQ(theirs[i].decodedSize, chunk.header->decodedSize);
        EXPECT_EQ(theirs[i].payload, chunk.payloadPosition);
      }
    }
    // Each payload as stored, decoded by Debian's tools in one shell.
    std::string script = "cd \"$0\" || exit 1\n";
    for (const ChunkSpec& spec : specs) {
      DataChunk* chunk = loaded.LookupChunk(spec.id);
      ASSERT_NE(chunk, nullptr);
      const std::string id = std::to_string(spec.id);
      // Indexed by the chunk's encoding, 0 to 3, with stages in the reverse of the encoding order:
      // encoding 3 is LZ4 and then Base64, so Base64 is undone first.
      static const char* const kDecoders[] = {"cat", "base64 -d", "lz4 -d -c",
                                              "base64 -d | lz4 -d -c"};
      script += "cat " + id + " | " + kDecoders[chunk->header->encoding] + " > " + id +
                ".decoded || exit 1\n";
    }
    // The argument after the script becomes $0 in sh, so the folder path is passed as data and
    // needs no quoting inside the script text. A pipeline's status is that of its last command,
    // which is why the decoded files are compared as well.
    const auto decode = pt::runProgram({"sh", "-c", script, stored}, "", 30000);
    ASSERT_EQ(decode.exitCode, 0) << decode.errors;
    for (const ChunkSpec& spec : specs) {
      DataChunk* chunk = loaded.LookupChunk(spec.id);
      EXPECT_EQ(ReadFile(stored + "/" + std::to_string(spec.id) + ".decoded"), spec.data)
          << "chunk " << spec.id << " encoding " << int(chunk->header->encoding);
      // Our own decoder must reach the same bytes from the same container as the command-line
      // tools did.
      EXPECT_EQ(Payload(loaded, *chunk), spec.data);
    }
  }
}

// Imitates a capture that grows in batches and is then read through its index alone, so the
// positions and headers the writer collected along the way have to be right.
TEST_F(ContainerWriterTest, TheIndependentReaderWalksAStreamedCaptureByItsIndex) {
  namespace pt = ZVT::platform::testing;
  ZVT::test::TempFolder folder("qdmx-python");
  for (const bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary, encoding 2" : "text, encoding 3");
    StreamProcessorChunkedMemory memory(65536);
    StreamingWriter writer;
    ASSERT_TRUE(writer.Begin(&memory, binary ? 2 : 3, binary));
    // Each batch lives in its own container, which is gone before the next batch and before
    // Finish. The index therefore has to be collected while the chunks are being written.
    for (uint32_t batch = 0; batch < 3; ++batch) {
      ContainerContext container;
      // Each batch adds an odd id with data and an even id without: 1 and 2, 3 and 4, 5 and 6. The
      // payloads grow from 1000 to 21000 and 41000 bytes, and only the very first chunk is a file
      // header.
      AddChunks(container, {{batch == 0 ? uint16_t{FileHeader} : uint16_t{2080}, 2 * batch + 1, 0,
                             RandomBytes(1000 + 20000 * batch, batch)},
                            {2080, 2 * batch + 2, 0, ""}});
      ASSERT_TRUE(writer.WriteChunks(container));
    }
    ASSERT_TRUE(writer.Finish(nullptr));
    const std::string path = folder.child("streamed.qdmx");
    WriteFile(path, OutputBytes(memory));
    const auto walk =
        pt::runProgram({"python3", PythonReader(), "walk", path, "--by", "index"}, "", 30000);
    ASSERT_EQ(walk.exitCode, 0) << walk.errors;
    const std::vector<PythonChunk> theirs = ParseWalk(walk.output);
    // Six data chunks and the index, which the reader lists too. Its id is the highest written id
    // plus one, 6 + 1 = 7.
    ASSERT_EQ(theirs.size(), 7u) << walk.output;
    for (uint32_t i = 0; i < 6; ++i) {
      EXPECT_EQ(theirs[i].id, i + 1);
      // Empty payloads are written raw, the others with the writer's encoding.
      EXPECT_EQ(theirs[i].encoding, i % 2 == 1 ? 0u : (binary ? 2u : 3u));
    }
    EXPECT_EQ(theirs[6].id, 7u);
    EXPECT_EQ(theirs[6].kind, uint32_t{Index});
  }
}

// The reverse direction: the Python writer makes containers in each form, and our loader must find
// the same chunks both through the index and by scanning.
TEST_F(ContainerWriterTest, ContainersTheIndependentWriterMakesLoadToTheSameChunks) {
  ZVT::test::TempFolder folder("qdmx-python");
  const std::string first = RandomBytes(5000, 3);
  const std::string second = RandomBytes(40000, 4);
  // The Python writer takes payloads as hexadecimal text, two characters per byte.
  auto hex = [](const std::string& bytes) {
    std::string out(bytes.size() * 2, '\0');
    HexEncodeUpper(bytes.data(), bytes.size(), out.data());
    return out;
  };
  struct Case {
    const char* form;
    const char* layout;
    int encoding;
    bool index;
    bool preamble;
  };
  const Case cases[] = {
      {"binary", "compact", 0, true, false},  {"binary", "streamed", 2, true, false},
      {"binary", "compact", 2, false, false}, {"binary", "compact", 0, true, true},
      {"html", "compact", 1, true, false},    {"html", "streamed", 3, true, false},
      {"html", "streamed", 3, false, true},   {"bare", "compact", 1, true, false},
      {"bare", "streamed", 3, true, false},   {"bare", "streamed", 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.form << " " << c.layout << " encoding " << c.encoding
                                      << " index " << c.index << " preamble " << c.preamble);
    // The index and all three chunks use the case's encoding. The last chunk has an empty payload
    // and id 4, so the loader also meets an empty chunk and a gap in the ids.
    const std::string description =
        std::string(R"({"form":")") + c.form + R"(","layout":")" + c.layout + R"(","index":)" +
        (c.index ? "true" : "false") + R"(,"index_encoding":)" + std::to_string(c.encoding) +
        R"(,"preamble":)" + (c.preamble ? R"("<html><body>viewer</body></html>")" : "null") +
        R"(,"chunks":[{"kind":1,"id":1,"encoding":)" + std::to_string(c.encoding) + R"(,"data":")" +
        hex(first) + R"("},{"kind":2050,"id":2,"encoding":)" + std::to_string(c.encoding) +
        R"(,"data":")" + hex(second) + R"("},{"kind":1050,"id":4,"encoding":)" +
        std::to_string(c.encoding) + R"(,"data":""}]})";
    const std::string path = folder.child("theirs.qdmx");
    const auto run = ZVT::platform::testing::runProgram({"python3", PythonReader(), "write", path},
                                                        description, 30000);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const std::string bytes = ReadFile(path);
    // Both ways of loading must give the same chunks. Where the file has no usable index at its
    // end, the first pass checks that the loader falls back to scanning.
    for (bool useIndex : {true, false}) {
      SCOPED_TRACE(useIndex ? "index" : "scan");
      DataContextSingleBuffer buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ContainerContext loaded(&buffer, useIndex);
      EXPECT_TRUE(loaded.fileInfo.valid);
      const std::vector<LoadedChunk> expected = {
          {1, FileHeader, first}, {2, 2050, second}, {4, 1050, ""}};
      EXPECT_EQ(LoadedChunks(loaded), expected);
      // The index path is taken whenever the file ends with the index.
      EXPECT_EQ(loaded.indexEntries.length != 0, useIndex && c.index && !c.preamble);
    }
  }
}

}  // namespace
}  // namespace QDMX
