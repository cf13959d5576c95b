/*
 * Checks the capture descriptor records by building them, storing them and reading them back. The
 * first two tests look only at key words and at the packing of values. The fixture's tests give a
 * sink a data chunk for table blobs and a store for keys and words, then call the writers. Word
 * lists come back through the store, while tables are read from their blobs and also decoded by
 * flatc against the schema, so the writer is not judged by its own reader alone. The profiler
 * state is shared by the whole process, so expectations are taken from that state wherever other
 * code may have added to it.
 */
#include "profiler/recording/capture_tables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"

namespace ZVT::Profiler::Recording {
namespace {

TEST(CaptureTableKeys, KeysCarryTheTypeInTheTopByteAndTheStoresWordHash) {
  struct Case {
    uint32_t type, id, word;
  };
  // Capture-wide types give 0x7F000000 | type. The others carry type and id: timer 2687 is 0xA7F,
  // hence 0x0F000A7F. The frame id 0x1000005 is past 24 bits and keeps only its low part, giving
  // 0x20000005, the same key as frame 5.
  const Case cases[] = {
      {LibKZ::kTypeTickScale, 0, 0x7F000001u},      {LibKZ::kTypeCounterIds, 0, 0x7F00000Au},
      {LibKZ::kTypeCounter, 4, 0x0B000004u},        {LibKZ::kTypeGroupCount, 0, 0x7F00000Cu},
      {LibKZ::kTypeGroup, 1, 0x0D000001u},          {LibKZ::kTypeTimer, 2687, 0x0F000A7Fu},
      {LibKZ::kTypeThread, 9, 0x11000009u},         {LibKZ::kTypeGpuThread, 0, 0x7F000012u},
      {LibKZ::kTypeLastFrame, 0, 0x7F00001Fu},      {LibKZ::kTypeFrame, 0x1000005u, 0x20000005u},
      {LibKZ::kTypeCounterSamples, 1, 0x32000001u}, {LibKZ::kTypeFrameValues, 0, 0x7F000033u},
      {LibKZ::kTypeFrameTimes, 0, 0x7F000034u},
  };
  for (const Case& c : cases) {
    const CaptureKey key = MicroProfileCaptureKey(c.type, c.id);
    EXPECT_EQ(key.count, 1u) << c.type;
    EXPECT_EQ(key.words[0], c.word) << c.type;
    EXPECT_EQ(key.type, c.type);
    // FNV-1a over the word as a whole, not its bytes.
    EXPECT_EQ(key.hash, (0x811C9DC5u ^ c.word) * 16777619u) << c.type;
    // Lookups hand the store the hash kept in the key, so it has to equal what the store's own
    // function computes for that word.
    EXPECT_EQ(key.hash, QDMX::HashKeyWord(c.word));
  }
}

TEST(CaptureTableValues, PackingKeepsSixtyBitsOrTheDoubleLessFourMantissaBits) {
  // The second value splits as 2^30 + 5: the low 30 bits give 5 and the next 30 give 1. There is
  // no begin() between the packs, so the count of 3 each time also shows that packing starts the
  // buffer over.
  const std::pair<uint64_t, std::vector<uint32_t>> integers[] = {
      {0, {7, 0, 0}},
      {(uint64_t{1} << 30) + 5, {7, 5, 1}},
      {~uint64_t{0}, {7, 0x3FFFFFFF, 0x3FFFFFFF}},  // bits 60-63 are lost
  };
  CaptureValueBuffer buffer;
  for (const auto& [value, words] : integers) {
    buffer.packU64(7, value);
    ASSERT_EQ(buffer.count, 3u) << value;
    EXPECT_EQ(std::vector<uint32_t>(buffer.words, buffer.words + 3), words) << value;
  }
  // The low four bits of 1234.5 are zero, so they are set here on purpose. Packing drops them
  // again, and the decoded value must be exactly 1234.5 rather than the slightly larger double
  // that went in.
  const uint64_t bits = std::bit_cast<uint64_t>(1234.5) | 0xF;
  buffer.packDouble(9, std::bit_cast<double>(bits));
  ASSERT_EQ(buffer.count, 3u);
  EXPECT_EQ(buffer.words[0], 9u);
  EXPECT_EQ(LibKZ::DecodeF64Words(buffer.words[1], buffer.words[2]), 1234.5);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_LT(buffer.words[i], 1u << 30);

  // Beyond eight words the rest is dropped; a nested append keeps what the
  // outer one collected.
  buffer.begin();
  // Of the words 100 to 110, the first eight (100 to 107) stay and the last three are ignored
  // without an error.
  for (uint32_t i = 0; i < 11; ++i) buffer.append(100 + i);
  EXPECT_EQ(buffer.count, 8u);
  EXPECT_EQ(buffer.words[7], 107u);
  buffer.begin();
  buffer.append(1);
  // With the flag set, the pack adds to the buffer instead of emptying it: the outer 1 stays,
  // followed by frame 2, low word 3 and high word 0. Without the flag the result would be 2, 3, 0.
  // The flag has to be cleared afterwards, or later begin() calls would empty nothing.
  buffer.nested = true;
  buffer.packU64(2, 3);
  buffer.nested = false;
  EXPECT_EQ(std::vector<uint32_t>(buffer.words, buffer.words + buffer.count),
            (std::vector<uint32_t>{1, 2, 3, 0}));
}

// A container with a data chunk and a metadata store, as a capture writer
// has them.
class CaptureTablesTest : public ::testing::Test {
 protected:
  // Both chunks get their kinds and the id map is rebuilt before the store is created on the
  // second one. The sink is filled last, as it only points at what the fixture owns.
  void SetUp() override {
    ASSERT_NE(container_.CreateChunk(1, true), nullptr);
    ASSERT_NE(container_.CreateChunk(2, true), nullptr);
    container_.chunks[0].header->kind = LibKZ::kKindData;
    container_.chunks[1].header->kind = LibKZ::kKindStore;
    container_.chunks[1].header->flags = LibKZ::kSlotMetadata;
    ASSERT_TRUE(container_.RebuildChunkIdMap());
    store_ = std::make_unique<QDMX::KVStore>(&container_, &container_.chunks[1]);
    ASSERT_TRUE(store_->InitializeChunk(nullptr));
    sink_.container = &container_;
    sink_.data = &container_.chunks[0];
    sink_.store = store_.get();
  }

  // Reads the list under a capture-wide key and returns an empty vector when the key is absent. It
  // suits one-word values only: `count` counts values, not words, so wider values would be cut
  // short.
  std::vector<uint32_t> list(uint32_t type) {
    const CaptureKey key = MicroProfileCaptureKey(type);
    uint32_t width = 0, count = 0;
    const uint32_t* words = store_->GetAllValues(key.words, key.count, &key.hash, &width, &count);
    if (words == nullptr) return {};
    EXPECT_EQ(width, 1u);
    return std::vector<uint32_t>(words, words + count);
  }
  // Expects exactly one value, which also catches a value that was added to a list where it should
  // have been replaced. An absent key yields ~0u, so the caller's comparison fails without reading
  // an empty vector.
  uint32_t scalar(uint32_t type) {
    const std::vector<uint32_t> values = list(type);
    EXPECT_EQ(values.size(), 1u) << type;
    return values.empty() ? ~0u : values[0];
  }
  // The stored blob with its size prefix.
  std::string blob(const CaptureKey& key) {
    uint32_t size = 0;
    const uint8_t* root = LibKZ::ReadTableBlob(container_, *store_, key, &size);
    if (root == nullptr) return {};
    // `root` lies just past the four-byte size word and `size` leaves that word out. Stepping back
    // four bytes restores the prefix that flatc is told to expect.
    return std::string(reinterpret_cast<const char*>(root) - 4, size + 4);
  }
  // The schema compiler's reading of the blob under `key`, as sorted JSON
  // with every field.
  std::string decoded(const CaptureKey& key, const std::string& rootType) {
    const std::string bytes = blob(key);
    // Failures come back as text in place of the JSON, so the caller's comparison fails and prints
    // the reason.
    if (bytes.empty()) return "no blob";
    // flatc names its output after the input, so this name decides where the JSON is found below.
    // A later call for the same root type overwrites both files.
    const std::string file = folder_.child(rootType + ".bin");
    QDMX::io_test::WriteFile(file, bytes);
    const std::string schema =
        std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/capture_records.fbs";
    // --defaults-json prints fields the table leaves out, so expected strings can list every
    // field. --raw-binary accepts a blob without a file identifier.
    const auto run = ZVT::platform::testing::runProgram(
        {"flatc", "--json", "--strict-json", "--defaults-json", "--raw-binary", "--size-prefixed",
         "--root-type", "LibKZ.Records." + rootType, "-o", folder_.path(), schema, "--", file},
        "", 30000);
    if (run.exitCode != 0) return "flatc failed: " + run.errors + run.output;
    // Sorting the keys makes the text independent of the field order in the schema, so the tests
    // can compare whole strings with the fields in alphabetical order.
    const auto canon = ZVT::platform::testing::runProgram(
        {"python3", "-c",
         "import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))",
         folder_.child(rootType + ".json")},
        "", 30000);
    if (canon.exitCode != 0) return "json failed: " + canon.errors;
    std::string text = canon.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  ZVT::test::TempFolder folder_;
  QDMX::ContainerContext container_;
  // Built on `container_`, so it is declared after it and destroyed before it.
  std::unique_ptr<QDMX::KVStore> store_;
  CaptureTableSink sink_;
};

TEST_F(CaptureTablesTest, TheDescriptorSetOfTheProfilersStateDecodesWithTheSchemaCompiler) {
  // The fourth argument is what differs between the groups: 0 for TablesCpu and 1 for TablesGpu,
  // which reappears as isGpu in the group records.
  const MicroProfileTimerToken alpha = MicroProfileGetToken("TablesCpu", "Alpha", 0x123456, 0, 0);
  const MicroProfileTimerToken draw = MicroProfileGetToken("TablesGpu", "Draw", 0xABCDEF, 1, 0);
  const MicroProfileTimerToken user =
      MicroProfileGetToken("TablesCpu", "$UserToken_TablesTest", 0x111111, 0, 0);
  MicroProfileSetTimerUserFlag(draw, 2);
  // Asking for the leaf's path creates the two counters above it as well, so they only need to be
  // found afterwards.
  const int32_t leaf = MicroProfileGetCounterToken("tables_test/node/leaf");
  const int32_t node = MicroProfileFindCounterToken("tables_test/node");
  const int32_t root = MicroProfileFindCounterToken("tables_test");

  // The descriptor writer needs this lock held by its caller. Keeping it to the end of the test
  // also means that the state compared below is the state that was written.
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileThreadLog* worker = MicroProfileCreateThreadLog("TablesWorker", 0);
  ASSERT_NE(worker, nullptr);
  const MicroProfileThreadLog* gpu = MicroProfileGetGpuLog();
  ASSERT_TRUE(MicroProfileWriteCaptureDescriptors(sink_, CaptureThreadOrder::kSerial, 3, 40,
                                                  "platform: tables"));

  const MicroProfileState& state = *MicroProfileGetState();
  EXPECT_EQ(scalar(LibKZ::kTypeGroupCount), state.groupCount);
  // Record ids are the profiler's indices plus one, so index 0 becomes id 1 and 0 is left to mean
  // none, as in a counter without a parent.
  const uint32_t alphaGroup = state.timers[Core::tokenTimerIndex(alpha)].groupIndex + 1;
  const uint32_t drawGroup = state.timers[Core::tokenTimerIndex(draw)].groupIndex + 1;
  EXPECT_EQ(decoded(MicroProfileCaptureKey(LibKZ::kTypeGroup, alphaGroup), "Group"),
            "{\"color\": " + std::to_string(state.groups[alphaGroup - 1].colour) + ", \"id\": " +
                std::to_string(alphaGroup) + ", \"isGpu\": 0, \"name\": \"TablesCpu\"}");
  EXPECT_EQ(decoded(MicroProfileCaptureKey(LibKZ::kTypeGroup, drawGroup), "Group"),
            "{\"color\": " + std::to_string(state.groups[drawGroup - 1].colour) + ", \"id\": " +
                std::to_string(drawGroup) + ", \"isGpu\": 1, \"name\": \"TablesGpu\"}");

  const uint32_t alphaId = Core::tokenTimerIndex(alpha) + 1;
  const uint32_t drawId = Core::tokenTimerIndex(draw) + 1;
  // Colours appear in decimal: 0x123456 is 1193046, and 0xABCDEF below is 11259375.
  EXPECT_EQ(decoded(MicroProfileCaptureKey(LibKZ::kTypeTimer, alphaId), "Timer"),
            "{\"color\": 1193046, \"flags\": 0, \"groupId\": " + std::to_string(alphaGroup) +
                ", \"id\": " + std::to_string(alphaId) + ", \"name\": \"Alpha\"}");
  EXPECT_EQ(decoded(MicroProfileCaptureKey(LibKZ::kTypeTimer, drawId), "Timer"),
            "{\"color\": 11259375, \"flags\": 2, \"groupId\": " + std::to_string(drawGroup) +
                ", \"id\": " + std::to_string(drawId) + ", \"name\": \"Draw\"}");
  const std::vector<uint32_t> timers = list(LibKZ::kTypeTimerIds);
  const uint32_t userId = Core::tokenTimerIndex(user) + 1;
  EXPECT_NE(std::find(timers.begin(), timers.end(), alphaId), timers.end());
  EXPECT_EQ(std::find(timers.begin(), timers.end(), userId), timers.end())
      << "a placeholder describes no timer";
  EXPECT_TRUE(blob(MicroProfileCaptureKey(LibKZ::kTypeTimer, userId)).empty());
  // This holds while the process has exactly one placeholder timer. Registering another
  // "$UserToken_" timer anywhere in this test program would make the difference 2.
  EXPECT_EQ(timers.size() + 1, state.timerCount) << "every other timer, in index order";
  EXPECT_TRUE(std::is_sorted(timers.begin(), timers.end()));

  const auto id = [](int32_t token) { return std::to_string(token + 1); };
  // The three path parts have levels 0, 1 and 2. The leaf has neither child nor sibling, so both
  // ids are 0.
  EXPECT_EQ(decoded(MicroProfileCaptureKey(LibKZ::kTypeCounter, leaf + 1), "Counter"),
            "{\"firstChildId\": 0, \"id\": " + id(leaf) +
                ", \"level\": 2, \"name\": \"leaf\", \"parentId\": " + id(node) +
                ", \"siblingId\": 0}");
  const std::string rootJson =
      decoded(MicroProfileCaptureKey(LibKZ::kTypeCounter, root + 1), "Counter");
  // siblingId is left out of the comparison, since it depends on which other top-level counters
  // the process has registered. It sorts last, so the rest can be matched as one piece.
  EXPECT_NE(rootJson.find("\"firstChildId\": " + id(node) + ", \"id\": " + id(root) +
                          ", \"level\": 0, \"name\": \"tables_test\", \"parentId\": 0"),
            std::string::npos)
      << rootJson;
  EXPECT_EQ(list(LibKZ::kTypeCounterIds).size(), Core::counterState().count.load());

  EXPECT_EQ(decoded(MicroProfileCaptureKey(LibKZ::kTypeThread, worker->serial), "Thread"),
            "{\"id\": " + std::to_string(worker->serial) + ", \"isGpu\": 0, \"logCapacity\": " +
                std::to_string(worker->capacity) + ", \"name\": \"TablesWorker\"}");
  EXPECT_EQ(decoded(MicroProfileCaptureKey(LibKZ::kTypeThread, gpu->serial), "Thread"),
            "{\"id\": " + std::to_string(gpu->serial) + ", \"isGpu\": 1, \"logCapacity\": " +
                std::to_string(gpu->capacity) + ", \"name\": \"GPU\"}");
  EXPECT_EQ(scalar(LibKZ::kTypeGpuThread), gpu->serial);
  const std::vector<uint32_t> threads = list(LibKZ::kTypeThreadIds);
  EXPECT_TRUE(std::is_sorted(threads.begin(), threads.end())) << "the stream's serial order";
  EXPECT_NE(std::find(threads.begin(), threads.end(), worker->serial), threads.end());

  EXPECT_EQ(scalar(LibKZ::kTypeFirstFrame), 3u);
  EXPECT_EQ(scalar(LibKZ::kTypeLastFrame), 40u);
  // The tick rates: a bare blob of two floats (no size word).
  uint64_t reference = 0;
  // The helper blob() expects a size word, which this blob lacks, so the test follows the
  // reference itself. The high 32 bits name the chunk and the low 32 bits hold the offset in units
  // of eight bytes: a low half of 5 means byte 40.
  ASSERT_TRUE(
      LibKZ::FindBlobReference(*store_, MicroProfileCaptureKey(LibKZ::kTypeTickScale), &reference));
  EXPECT_EQ(reference >> 32, container_.chunks[0].header->chunkId);
  float ms[2];
  ASSERT_TRUE(container_.ReadChunkData(container_.chunks[0],
                                       static_cast<uint32_t>(reference & 0xFFFFFFFFu) * 8,
                                       sizeof ms, ms, sizeof ms));
  EXPECT_FLOAT_EQ(ms[0], static_cast<float>(1000.0 / MicroProfileTicksPerSecondCpu()));
  // 1000 ms divided by 10^9 ticks is 1e-6 ms per tick.
  EXPECT_FLOAT_EQ(ms[1], 1e-6f) << "10^9 GPU ticks a second without a host rate";
  EXPECT_EQ(decoded(MicroProfileCaptureKey(LibKZ::kTypeCaptureText), "CaptureText"),
            "{\"text\": \"platform: tables\"}");
}

TEST_F(CaptureTablesTest, FrameRecordsDecodeWithTheirThreadBlocksAndLeaveZerosOut) {
  // The location is only stored here, so it needs no real entries behind it: (3 << 32) | 40 is the
  // 12884901928 in the expected JSON.
  const CaptureThreadBlock blocks[] = {
      {5, 12, (uint64_t{3} << 32) | 40, 0},
      {6, 0, 0, 0},  // a thread without entries in the frame keeps its block
  };
  struct Case {
    const char* name;
    CaptureFrameFields fields;
    bool withBlocks;
    std::string json;
  };
  const std::string blockJson =
      "[{\"entryCount\": 12, \"location\": 12884901928, \"reserved\": 0, \"threadId\": 5}, "
      "{\"entryCount\": 0, \"location\": 0, \"reserved\": 0, \"threadId\": 6}]";
  // A label range that starts at 0 but is not empty is written with begin 1, while an empty one
  // gives 0. In the second case the key keeps only 24 bits of the frame number, but the table
  // holds all of it, 16777218.
  const Case cases[] = {
      {"every field",
       {17, 300, 1000, 2000, 55, 66, LibKZ::FrameLabelBegin(0, 90), 90, 1, 1},
       true,
       "{\"cpuTickBegin\": 1000, \"cpuTickEnd\": 2000, \"frameNumber\": 17, \"gpuTickBegin\": "
       "55, \"gpuTickEnd\": 66, \"labelBegin\": 1, \"labelEnd\": 90, \"markA\": 1, \"markB\": 1, "
       "\"profilerFrame\": 300, \"threads\": " +
           blockJson + "}"},
      {"zeros and no labels",
       {0x1000002u, 0, 1000, 0, 0, 0, LibKZ::FrameLabelBegin(0, 0), 0, 0, 0},
       false,
       "{\"cpuTickBegin\": 1000, \"cpuTickEnd\": 0, \"frameNumber\": 16777218, \"gpuTickBegin\": "
       "0, \"gpuTickEnd\": 0, \"labelBegin\": 0, \"labelEnd\": 0, \"markA\": 0, \"markB\": 0, "
       "\"profilerFrame\": 0, \"threads\": []}"},
  };
  // Both records go through the same sink, so the second also shows that nothing of the first is
  // left in the builder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MicroProfileWriteFrameRecord(sink_, c.fields, c.withBlocks ? blocks : nullptr,
                                             c.withBlocks ? 2 : 0));
    const CaptureKey key = MicroProfileCaptureKey(LibKZ::kTypeFrame, c.fields.captureFrame);
    EXPECT_EQ(key.words[0], 0x20000000u | (c.fields.captureFrame & 0xFFFFFFu));
    EXPECT_EQ(decoded(key, "Frame"), c.json);
    // The library's own reader takes it too, and finds the zero fields
    // absent from the table.
    uint32_t size = 0;
    const uint8_t* root = LibKZ::ReadTableBlob(container_, *store_, key, &size);
    const LibKZ::FrameTable* table = LibKZ::GetFrameTable(root, size);
    ASSERT_NE(table, nullptr);
    // Even without blocks the table must hold an empty vector: threads() is dereferenced here with
    // no null check.
    EXPECT_EQ(table->threads()->size(), c.withBlocks ? 2u : 0u);
    const auto* raw = reinterpret_cast<const flatbuffers::Table*>(table);
    // The JSON cannot show this, because flatc prints an absent field and a stored zero alike.
    // CheckField tells whether the field is really in the table.
    EXPECT_EQ(raw->CheckField(LibKZ::FrameTable::kCpuTickEnd), c.fields.nextStartTick != 0);
    EXPECT_EQ(raw->CheckField(LibKZ::FrameTable::kMarkA), c.fields.resumed != 0);
  }
}

TEST_F(CaptureTablesTest, FrameValuesAddTheContextAndTheWallClockPerFrame) {
  // The first context needs both words: 0x12345678ABC becomes 0x05678ABC and 0x48D. The time
  // 1,700,000,000 is above 2^30 too and splits into 626258176 and 1. The last context has all 64
  // bits set and loses the top four.
  const std::pair<uint64_t, int64_t> frames[] = {
      {0x12345678ABCull, 1'700'000'000}, {0, 1'700'000'001}, {~0ull, 1'700'000'002}};
  uint32_t frame = 20;
  for (const auto& [context, seconds] : frames)
    ASSERT_TRUE(MicroProfileWriteFrameValues(sink_, frame++, context, seconds));
  for (const uint32_t type : {LibKZ::kTypeFrameValues, LibKZ::kTypeFrameTimes}) {
    SCOPED_TRACE(type);
    const CaptureKey key = MicroProfileCaptureKey(type);
    uint32_t width = 0, count = 0;
    const uint32_t* words = store_->GetAllValues(key.words, key.count, &key.hash, &width, &count);
    ASSERT_NE(words, nullptr);
    ASSERT_EQ(width, 3u);
    ASSERT_EQ(count, 3u) << "one added value per frame";
    for (uint32_t i = 0; i < count; ++i) {
      // Each value is three words, the frame and then the low and high halves, so value i starts
      // at word 3 * i.
      const uint32_t* w = words + i * 3;
      EXPECT_EQ(w[0], 20 + i);
      const uint64_t expected = type == LibKZ::kTypeFrameValues
                                    ? frames[i].first & ((uint64_t{1} << 60) - 1)
                                    : static_cast<uint64_t>(frames[i].second);
      EXPECT_EQ(LibKZ::DecodeU64Words(w[1], w[2]), expected);
    }
  }
}

// A thread's entries enter the frame records by reference: each frame's
// block counts its entries and points at them inside the thread-data
// chunk, whole and in order even where the frame wraps the ring; a log
// without entries in the frame keeps a block of zeros.
TEST_F(CaptureTablesTest, FrameBlocksReferenceEachLogsEntriesInPlaceAcrossTheRingsEnd) {
  // Eight frames make 24,000 entries, more than the ring holds, so it must wrap. As 16,384 is not
  // a multiple of 3000, the ring's end can fall inside a frame: counting from zero, frame 5 covers
  // entries 15,000 to 17,999.
  constexpr uint32_t kPerFrame = 3000;  // entries; a MINI ring holds 16,384
  constexpr uint32_t kFrames = 8;
  ASSERT_NE(container_.CreateChunk(3, true), nullptr);
  QDMX::DataChunk& threadData = container_.chunks.back();
  threadData.header->kind = LibKZ::kKindData;
  ASSERT_TRUE(container_.RebuildChunkIdMap());

  const MicroProfileTimerToken token = MicroProfileGetToken("TablesWrap", "Scope", -1, 0, 0);
  const uint64_t bit = Core::tokenGroupMask(token);
  // The group is switched on and a frame flipped before the thread starts, so that its scopes are
  // recorded from the first frame.
  MicroProfileGetState()->customGroupMask.fetch_or(bit);
  MicroProfileFlipBody();
  std::thread thread([&] {
    MicroProfileRegisterThread("TablesWrap", Core::kThreadLogMini);
    MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
    ASSERT_EQ(log->capacity, 16384u);
    std::vector<uint32_t> ringFrames;
    int64_t at = static_cast<int64_t>(MicroProfileTick());
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
      // Each scope leaves two entries, an enter and a leave, so 1500 scopes fill the 3000 of a
      // frame. The ticks are made up, ten apart, and so do not depend on how fast the loop runs.
      for (uint32_t i = 0; i < kPerFrame / 2; ++i, at += 10) {
        MicroProfileEnter(token, at);
        MicroProfileLeave(token, at, at + 5);
      }
      // The flip moves the current index on by one, so the closed frame is one step back. Adding
      // kMaxFrames before subtracting keeps the unsigned sum from dropping below zero: index 0
      // gives kMaxFrames - 1.
      MicroProfileFlipBody();
      // The frame just closed: the one before the frame being recorded.
      ringFrames.push_back((MicroProfileGetCurrentFrameIndex() + Core::kMaxFrames - 1) %
                           Core::kMaxFrames);
    }
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    const MicroProfileThreadLog* gpu = MicroProfileGetGpuLog();
    bool sawWrap = false;
    for (uint32_t f = 1; f < kFrames; ++f) {  // the first frame holds the set-up's entries too
      SCOPED_TRACE("frame " + std::to_string(f));
      const uint32_t ringFrame = ringFrames[f];
      // Capture numbers 101 to 107 give each frame its own key, while the last argument says which
      // ring frame is read.
      ASSERT_TRUE(MicroProfileWriteFrame(sink_, threadData, 100 + f, ringFrame));
      uint32_t size = 0;
      const uint8_t* root = LibKZ::ReadTableBlob(
          container_, *store_, MicroProfileCaptureKey(LibKZ::kTypeFrame, 100 + f), &size);
      const LibKZ::FrameTable* table = LibKZ::GetFrameTable(root, size);
      ASSERT_NE(table, nullptr);
      const Core::FrameRecord& record = MicroProfileGetFrame(ringFrame);
      EXPECT_EQ(table->frameNumber(), 100 + f);
      EXPECT_EQ(table->profilerFrame(), record.serial);
      EXPECT_EQ(table->cpuTickBegin(), record.startTick);
      EXPECT_EQ(table->cpuTickEnd(), MicroProfileGetFrame(ringFrame + 1).startTick);
      bool sawMine = false, sawGpu = false;
      for (const CaptureThreadBlock* block : *table->threads()) {
        if (block->threadId == gpu->serial) {
          sawGpu = true;
          EXPECT_EQ(block->entryCount, 0u);
          EXPECT_EQ(block->location, 0u);
        }
        // Other threads of the process may have logs too, and nothing is expected of their blocks.
        if (block->threadId != log->serial) continue;
        sawMine = true;
        ASSERT_EQ(block->entryCount, kPerFrame);
        EXPECT_EQ(block->location >> 32, threadData.header->chunkId);
        // The recorded position is reduced to an index into the ring. From index 15,000, for
        // example, 1384 entries reach the ring's end and the other 1616 continue at index 0.
        const uint32_t begin = record.logPositions[log->slot] % log->capacity;
        sawWrap |= begin + kPerFrame > log->capacity;
        std::vector<uint64_t> stored(kPerFrame);
        // One read covers all 3000 entries of eight bytes each, so it succeeds only if the two
        // segments of a wrapped frame lie back to back in the chunk.
        ASSERT_TRUE(container_.ReadChunkData(
            threadData, static_cast<uint32_t>(block->location & 0xFFFFFFFFu) * 8, kPerFrame * 8,
            stored.data(), kPerFrame * 8));
        // By now the earliest entries have been overwritten by later ones. Both sides show the
        // ring as it is at this moment, so the comparison checks position and order, not what the
        // frame first recorded.
        const uint64_t* ring = log->buffer.load();
        for (uint32_t i = 0; i < kPerFrame; ++i) {
          ASSERT_EQ(stored[i], ring[(begin + i) % log->capacity]) << "entry " << i;
        }
      }
      EXPECT_TRUE(sawMine);
      EXPECT_TRUE(sawGpu);
    }
    // Guards the test itself: if the sizes change so that no frame wraps, the two-segment case
    // would go untried and everything above would still pass.
    EXPECT_TRUE(sawWrap) << "no frame crossed the ring's end";
    // Comes last because the log's serial, slot and buffer are read up to this point.
    MicroProfileUnregisterThread();
  });
  thread.join();
  // Clears the group's bit once the thread has ended, and the flip after it starts a new frame
  // with the changed mask.
  MicroProfileGetState()->customGroupMask.fetch_and(~bit);
  MicroProfileFlipBody();
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
