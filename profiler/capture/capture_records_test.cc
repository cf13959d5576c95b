/*
 * Exercises the capture record format from its key words up to whole tables stored in a container.
 * The first tests need no container: they compare keys, number encodings and the builder with
 * fixed results. The fixture then supplies one data chunk and one store chunk, and its tests build
 * a table in the shared builder, store it under a key and read it back through the store's
 * reference. Tables are judged twice, by the C++ getters and by flatc with the schema, so a wrong
 * slot that writer and getter share still shows. The last tests damage finished buffers and offer
 * values too wide to store.
 */
#include "profiler/capture/capture_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/kv_store.h"

namespace LibKZ {
namespace {

std::string RecordsSchema() {
  return std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/capture_records.fbs";
}

// Compares the words of each key form with literals, then the hash kept in the key with one
// computed afresh from those literals. Slot lookups by type and by flags byte follow.
TEST(CaptureRecordKeys, WordsHashesAndSlotsFollowTheKeyScheme) {
  struct Case {
    const char* name;
    RecordKey key;
    std::vector<uint32_t> words;
    uint32_t hash;  // 0: not fixed by the case
  };
  // The frame case shows the id mask: 0x1234567 & 0xFFFFFF is 0x234567, and type 32 is 0x20 in the
  // top byte, giving 0x20234567. Type 200 does not fit the id key form, so its key takes two
  // words, 0x7F000000 + 0xC8 and the id.
  const Case cases[] = {
      {"counter id list", RecordKey::Capture(kTypeCounterIds), {0x7F00000Au}, 0xD60C6CDDu},
      {"label segments", RecordKey::Capture(kTypeLabelSegments), {0x7F00002Au}, 0xF60C9F3Du},
      {"group 5", RecordKey::Id(kTypeGroup, 5), {0x0D000005u}, 0},
      {"frame id keeps 24 bits", RecordKey::Id(kTypeFrame, 0x1234567), {0x20234567u}, 0},
      {"For picks the id key", RecordKey::For(kTypeTimer, 3), {0x0F000003u}, 0},
      {"For picks the capture key", RecordKey::For(kTypeFirstFrame, 3), {0x7F00001Eu}, 0},
      {"long key", RecordKey::For(200, 9), {0x7F0000C8u, 9u}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.key.count, c.words.size());
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(c.key.words[i], c.words[i]);
    // This only shows that the key and HashKeyWords agree with each other. The two literal hashes
    // in the cases pin the hash function itself, because a change to it would move both sides of
    // this comparison together.
    EXPECT_EQ(c.key.hash, QDMX::HashKeyWords(c.words.data(), c.key.count));
    if (c.hash) {
      EXPECT_EQ(c.key.hash, c.hash);
    }
  }

  // Type 99 is not in RecordType and must fall back to the default slot 0.
  const std::pair<uint32_t, uint8_t> slots[] = {
      {kTypeTickScale, 1},  {kTypeCaptureText, 1},    {kTypeLabelSegments, 1},
      {kTypeFrameTimes, 1}, {kTypeCounterIds, 2},     {kTypeGpuThread, 2},
      {kTypeFrame, 3},      {kTypeCounterSamples, 5}, {99, 0}};
  for (const auto& [type, slot] : slots) EXPECT_EQ(RecordSlotOfType(type), slot) << type;
  // 6 is the last flags value that names a slot, and 7 is the first that reads as 0. The int cast
  // in the message prints the flag as a number, since a uint8_t would be streamed as a character.
  const std::pair<uint8_t, uint8_t> flags[] = {{0, 0}, {3, 3}, {6, 6}, {7, 0}, {255, 0}};
  for (const auto& [flag, slot] : flags) EXPECT_EQ(RecordSlotFromFlags(flag), slot) << int(flag);
}

TEST(CaptureRecordValues, WideNumbersKeepSixtyBitsAndFloatsLoseFourMantissaBits) {
  // The pairs are input and expected result. 2^60 is the first value lost: shifted down by 30 it
  // is 2^30, which the 30-bit mask clears, so it decodes to 0. In the last pair bit 63 is dropped
  // the same way and only the 5 remains.
  const std::pair<uint64_t, uint64_t> integers[] = {
      {0, 0},
      {1, 1},
      {(uint64_t{1} << 60) - 1, (uint64_t{1} << 60) - 1},
      {uint64_t{1} << 60, 0},
      {(uint64_t{1} << 63) | 5, 5},
  };
  for (const auto& [in, out] : integers) {
    uint32_t w[2];
    EncodeU64Words(in, w);
    EXPECT_LT(w[0], 1u << 30);
    EXPECT_LT(w[1], 1u << 30);
    EXPECT_EQ(DecodeU64Words(w[0], w[1]), out) << in;
  }
  // 3.25 has zeros in its four lowest mantissa bits, so setting them makes a different double that
  // must decode to exactly 3.25.
  const uint64_t lowBits = std::bit_cast<uint64_t>(3.25) | 0xF;
  const std::pair<double, double> floats[] = {
      {1.0, 1.0},
      {-0.5, -0.5},
      {0.0, 0.0},
      {std::bit_cast<double>(lowBits), 3.25},
      {1e300, std::bit_cast<double>(std::bit_cast<uint64_t>(1e300) & ~uint64_t{0xF})},
  };
  for (const auto& [in, out] : floats) {
    uint32_t w[2];
    EncodeF64Words(in, w);
    // Compared as bits, because == on doubles would accept -0.0 for 0.0. The sign is bit 63, the
    // top one of the 60 bits kept, and the -0.5 case covers it.
    EXPECT_EQ(std::bit_cast<uint64_t>(DecodeF64Words(w[0], w[1])), std::bit_cast<uint64_t>(out))
        << in;
  }
  EXPECT_EQ(FrameLabelBegin(0, 0), 0u);
  EXPECT_EQ(FrameLabelBegin(0, 5), 1u);
  EXPECT_EQ(FrameLabelBegin(7, 9), 7u);
}

TEST(CaptureRecordBuilder, TheAllocatorKeepsBothEndsAndTheBuilderGrowsPastItsFirstBuffer) {
  PmzFbAllocatorImpl allocator;
  // A request for 0 bytes must still give a pointer that can be freed.
  uint8_t* zero = allocator.allocate(0);
  ASSERT_NE(zero, nullptr);
  allocator.deallocate(zero, 0);

  // A flatbuffers builder writes its data from the end of the buffer downward and keeps scratch
  // data at the front, so growing must keep each part at its own end. Here 3 bytes are in use at
  // the back and 4 at the front: "BAK" moves from offset 13 of 16 to offset 61 of 64, while "FRON"
  // stays at 0. After the call the old block is gone, and only the new one is freed, with its new
  // size.
  uint8_t* old = allocator.allocate(16);
  std::memset(old, '.', 16);
  std::memcpy(old, "FRON", 4);
  std::memcpy(old + 13, "BAK", 3);
  uint8_t* grown = allocator.reallocate_downward(old, 16, 64, 3, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(grown), 4), "FRON");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(grown) + 61, 3), "BAK");
  allocator.deallocate(grown, 64);

  FbBuilder builder;
  // A name of 5000 characters cannot fit the initial 1,024 bytes, so the builder has to go through
  // the allocator's reallocation at least once; the size assertion below confirms it.
  const std::string longName(5000, 'n');
  BuildCounter(builder, {7, longName, 1, 2, 3, 4});
  ASSERT_GT(builder.Size(), FbBuilder::kInitialSize);
  uint32_t prefix = 0;
  std::memcpy(&prefix, builder.Data(), 4);
  // The prefix counts the bytes after itself, so the whole buffer is 4 bytes longer than the
  // prefix says.
  ASSERT_EQ(prefix + 4, builder.Size());
  // Where a blob would lie: 8-aligned.
  std::vector<uint64_t> blob(builder.Size() / 8 + 1);
  std::memcpy(blob.data(), builder.Data(), builder.Size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
  // The getter takes the address just past the prefix and looks back 4 bytes for it, so the prefix
  // must lie directly before the pointer passed in.
  const CounterTable* counter = GetCounterTable(bytes + 4, prefix);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->name()->str(), longName);
  EXPECT_EQ(counter->level(), 4);
}

// A container with one data chunk and one store, as a record writer fills
// them.
class RecordStoreTest : public ::testing::Test {
 protected:
  // The order matters: the chunk pointers are taken once both chunks exist, and the store is
  // created and initialized only after the kinds and flags are set and the id map is rebuilt. A
  // failed ASSERT here makes gtest skip the test body, so tests may rely on these pointers.
  void SetUp() override {
    ASSERT_NE(container_.CreateChunk(1, true), nullptr);
    ASSERT_NE(container_.CreateChunk(2, true), nullptr);
    data_ = &container_.chunks[0];
    data_->header->kind = kKindData;
    storeChunk_ = &container_.chunks[1];
    storeChunk_->header->kind = kKindStore;
    storeChunk_->header->flags = kSlotMetadata;
    ASSERT_TRUE(container_.RebuildChunkIdMap());
    store_ = std::make_unique<QDMX::KVStore>(&container_, storeChunk_);
    ASSERT_TRUE(store_->InitializeChunk(nullptr));
  }

  // Stores whatever table builder_ holds at the moment, so a Build function must have run just
  // before. A failed ASSERT leaves only this helper; the calling test is marked as failed but goes
  // on.
  void Store(const RecordKey& key) {
    ASSERT_TRUE(StoreTable(container_, *data_, *store_, key, builder_));
  }

  // The stored blob with its size prefix, as it lies in the data chunk.
  std::string StoredBlob(const RecordKey& key) {
    uint32_t size = 0;
    // The root pointer lies past the size prefix, hence the step back of 4 bytes and the 4 added
    // to the length. A key that cannot be read gives an empty string.
    const uint8_t* root = ReadTableBlob(container_, *store_, key, &size);
    if (!root) return {};
    return std::string(reinterpret_cast<const char*>(root) - 4, size + 4);
  }

  // store_ is built with the address of container_ and is declared after it, so it is destroyed
  // first. The two chunk pointers are borrowed from the container and own nothing.
  QDMX::ContainerContext container_;
  QDMX::DataChunk* data_ = nullptr;
  QDMX::DataChunk* storeChunk_ = nullptr;
  std::unique_ptr<QDMX::KVStore> store_;
  FbBuilder builder_;
};

// The schema compiler's reading of a blob, as canonical JSON (sorted keys,
// every field, defaults included).
std::string DecodeWithFlatc(const std::string& blob, const std::string& rootType,
                            const ZVT::test::TempFolder& folder) {
  // flatc names its output after the input file, so rootType.bin becomes rootType.json in the same
  // folder. When either program fails, the error text is returned in place of the JSON; it cannot
  // equal an expected value, so the caller's comparison prints it.
  const std::string file = folder.child(rootType + ".bin");
  QDMX::io_test::WriteFile(file, blob);
  // The tables carry no file identifier, which flatc accepts only with --raw-binary, and
  // --size-prefixed makes it skip the leading length. --strict-json quotes the field names,
  // without which Python's json module could not parse the result.
  const auto run = ZVT::platform::testing::runProgram(
      {"flatc", "--json", "--strict-json", "--defaults-json", "--raw-binary", "--size-prefixed",
       "--root-type", "LibKZ.Records." + rootType, "-o", folder.path(), RecordsSchema(), "--",
       file},
      "", 30000);
  if (run.exitCode != 0) return "flatc failed: " + run.errors + run.output;
  const auto canon = ZVT::platform::testing::runProgram(
      {"python3", "-c",
       "import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))",
       folder.child(rootType + ".json")},
      "", 30000);
  if (canon.exitCode != 0) return "json failed: " + canon.errors;
  // Python's print ends the text with a newline, which the expected strings do not have.
  std::string text = canon.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(RecordStoreTest, EveryTableReadsBackThroughItsGetterAndDecodesWithTheSchemaCompiler) {
  // The first location names chunk 9 and word offset 40, that is byte 320. As one number it is 9 *
  // 2^32 + 40 = 38654705704, the value expected in the JSON below.
  const ThreadSegment segments[] = {
      {3, 12, (uint64_t{9} << 32) | 40, 0},
      {4, 0, 0, 0},  // a thread without entries in the frame is still listed
  };
  // One row per table: build fills the shared builder_, check reads the stored blob through the
  // getter, and json is what flatc must print for the same bytes.
  struct Case {
    const char* rootType;
    RecordKey key;
    std::function<void()> build;
    std::function<bool(const void*, uint32_t)> check;
    const char* json;
  };
  const Case cases[] = {
      {"CaptureText", RecordKey::Capture(kTypeCaptureText),
       [&] { BuildCaptureText(builder_, {"host: test rig"}); },
       [](const void* r, uint32_t n) {
         const auto* t = GetCaptureTextTable(r, n);
         return t && t->text() && t->text()->str() == "host: test rig";
       },
       R"({"text": "host: test rig"})"},
      {"Group", RecordKey::Id(kTypeGroup, 2),
       [&] {
         // JSON shows numbers in decimal, so the color 0xFF00AA11 appears there as 4278233617.
         BuildGroup(builder_, {2, "Physics", 0xFF00AA11u, 1});
       },
       [](const void* r, uint32_t n) {
         const auto* t = GetGroupTable(r, n);
         return t && t->id() == 2 && t->name()->str() == "Physics" && t->color() == 0xFF00AA11u &&
                t->isGpu() == 1;
       },
       R"({"color": 4278233617, "id": 2, "isGpu": 1, "name": "Physics"})"},
      {"Timer", RecordKey::Id(kTypeTimer, 17),
       [&] {
         BuildTimer(builder_, {17, "Frame/Update", 2, 0x123456u, 0x81});
       },
       [](const void* r, uint32_t n) {
         const auto* t = GetTimerTable(r, n);
         return t && t->id() == 17 && t->name()->str() == "Frame/Update" && t->groupId() == 2 &&
                t->color() == 0x123456u && t->flags() == 0x81;
       },
       R"({"color": 1193046, "flags": 129, "groupId": 2, "id": 17, "name": "Frame/Update"})"},
      {"Counter", RecordKey::Id(kTypeCounter, 4),
       [&] {
         // The first child id is 0, the field's default. The getter gives 0 whether or not the
         // field is present in the table, and --defaults-json makes flatc print it in both cases.
         BuildCounter(builder_, {4, "heap", 1, 5, 0, 1});
       },
       [](const void* r, uint32_t n) {
         const auto* t = GetCounterTable(r, n);
         return t && t->id() == 4 && t->name()->str() == "heap" && t->parentId() == 1 &&
                t->siblingId() == 5 && t->firstChildId() == 0 && t->level() == 1;
       },
       R"({"firstChildId": 0, "id": 4, "level": 1, "name": "heap", "parentId": 1, "siblingId": 5})"},
      {"Thread", RecordKey::Id(kTypeThread, 3),
       [&] {
         BuildThread(builder_, {3, "Render", 65536, 0});
       },
       [](const void* r, uint32_t n) {
         const auto* t = GetThreadTable(r, n);
         return t && t->id() == 3 && t->name()->str() == "Render" && t->logCapacity() == 65536 &&
                t->isGpu() == 0;
       },
       R"({"id": 3, "isGpu": 0, "logCapacity": 65536, "name": "Render"})"},
      {"Frame", RecordKey::Id(kTypeFrame, 6),
       [&] {
         FrameFields f;
         f.frameNumber = 6;
         f.profilerFrame = 1006;
         // Both ticks need more than 32 bits, so a field cut to 32 would show. They lie 0x1000
         // apart, 4096 in the decimal JSON.
         f.cpuTickBegin = 0x123456789ABull;
         f.cpuTickEnd = 0x123456799ABull;
         f.gpuTickBegin = 77;
         f.gpuTickEnd = 88;
         // FrameLabelBegin turns a begin of 0 with a nonzero end into 1. BuildFrame stores what it
         // is given, so the conversion has to happen here, and the check expects 1.
         f.labelBegin = FrameLabelBegin(0, 300);
         f.labelEnd = 300;
         f.markA = 1;
         f.threads = segments;
         f.threadCount = 2;
         BuildFrame(builder_, f);
       },
       [&](const void* r, uint32_t n) {
         const auto* t = GetFrameTable(r, n);
         // A table without the vector field gives a null pointer here even when it verifies, so
         // the pointer is tested before the size and the elements.
         if (!t || !t->threads() || t->threads()->size() != 2) return false;
         const ThreadSegment* s = t->threads()->Get(0);
         return t->frameNumber() == 6 && t->profilerFrame() == 1006 &&
                t->cpuTickBegin() == 0x123456789ABull && t->cpuTickEnd() == 0x123456799ABull &&
                t->gpuTickBegin() == 77 && t->gpuTickEnd() == 88 && t->labelBegin() == 1 &&
                t->labelEnd() == 300 && t->markA() == 1 && t->markB() == 0 && s->threadId == 3 &&
                s->entryCount == 12 && s->location == segments[0].location &&
                t->threads()->Get(1)->entryCount == 0;
       },
       R"({"cpuTickBegin": 1250999896491, "cpuTickEnd": 1250999900587, "frameNumber": 6, )"
       R"("gpuTickBegin": 77, "gpuTickEnd": 88, "labelBegin": 1, "labelEnd": 300, "markA": 1, )"
       R"("markB": 0, "profilerFrame": 1006, "threads": [{"entryCount": 12, "location": )"
       R"(38654705704, "reserved": 0, "threadId": 3}, {"entryCount": 0, "location": 0, )"
       R"("reserved": 0, "threadId": 4}]})"},
  };
  // The tables are all stored before the first is read. Each build clears the one shared builder,
  // so the reads below prove that the store holds its own copies and that later blobs leave
  // earlier ones intact.
  for (const Case& c : cases) {
    c.build();
    Store(c.key);
  }
  const ZVT::test::TempFolder folder("kz-records");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rootType);
    uint32_t size = 0;
    const uint8_t* root = ReadTableBlob(container_, *store_, c.key, &size);
    ASSERT_NE(root, nullptr);
    // The prefix, not the root, is what lies 8-aligned; the getters refuse a buffer placed
    // otherwise.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(root - 4) % 8, 0u) << "blobs start 8-aligned";
    EXPECT_TRUE(c.check(root, size));
    EXPECT_EQ(DecodeWithFlatc(StoredBlob(c.key), c.rootType, folder), c.json);
  }
}

// memcpy reads the word at any alignment. There is no bounds check: at + 4 must not exceed the
// string's size, and the same holds for PutU32.
uint32_t U32At(const std::string& b, uint32_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void PutU32(std::string& b, uint32_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A finished buffer, size prefix first, copied to an 8-aligned place as a
// blob lies in its chunk.
class AlignedBlob {
 public:
  // The 8 spare bytes leave room for a shift of 0 to 7. With the storage at an address of
  // remainder 3 the shift is 5; at remainder 0 the outer % 8 turns 8 into 0. The shift holds only
  // for this object's own storage, so the object is used where it was built.
  explicit AlignedBlob(const std::string& prefixed) : storage_(prefixed.size() + 8, '\0') {
    shift_ = (8 - reinterpret_cast<uintptr_t>(storage_.data()) % 8) % 8;
    std::memcpy(storage_.data() + shift_, prefixed.data(), prefixed.size());
  }
  const char* root() const { return storage_.data() + shift_ + 4; }
  uint32_t size() const { return U32At(storage_, static_cast<uint32_t>(shift_)); }

 private:
  std::string storage_;
  size_t shift_ = 0;
};

// Damage done to a finished buffer; positions count from the root offset,
// just past the size prefix. The getters must refuse every one.
struct Damage {
  const char* name;
  // May change the length of the body too, since the test writes a new size prefix afterwards.
  std::function<void(std::string& body)> apply;
};

TEST_F(RecordStoreTest, DamagedTablesFailTheVerifierAndTheirGettersGiveNull) {
  // Copies the bytes out, because the next Build call clears the builder they lie in.
  auto finished = [&] {
    return std::string(reinterpret_cast<const char*>(builder_.Data()), builder_.Size());
  };
  BuildGroup(builder_, {2, "Physics", 7, 0});
  const std::string group = finished();
  ThreadSegment segment{1, 2, 3, 0};
  FrameFields frameFields;
  frameFields.frameNumber = 1;
  frameFields.threads = &segment;
  frameFields.threadCount = 1;
  BuildFrame(builder_, frameFields);
  const std::string frame = finished();

  const AlignedBlob goodGroup(group);
  const GroupTable* groupTable = GetGroupTable(goodGroup.root(), goodGroup.size());
  ASSERT_NE(groupTable, nullptr);
  // A flatbuffers string pointer points at its length word, with the characters 4 bytes later. The
  // offset is counted from the root, so it also holds in any other buffer built from the same
  // fields.
  const uint32_t nameAt =
      static_cast<uint32_t>(reinterpret_cast<const char*>(groupTable->name()) - goodGroup.root());
  const AlignedBlob goodFrame(frame);
  const FrameTable* frameTable = GetFrameTable(goodFrame.root(), goodFrame.size());
  ASSERT_NE(frameTable, nullptr);
  const uint32_t threadsAt = static_cast<uint32_t>(
      reinterpret_cast<const char*>(frameTable->threads()) - goodFrame.root());

  auto setSize = [](std::string& body, uint32_t size) {
    body.resize(size);
    PutU32(body, 0, U32At(body, 0));  // keeps the root offset
  };
  // Each entry breaks one thing the verifier checks. The word at the root offset leads to the
  // table, whose first word is the distance to its vtable. For "Physics", 7 characters long, the
  // terminating zero is at nameAt + 4 + 7.
  const Damage groupDamage[] = {
      {"root past the end",
       [](std::string& b) { PutU32(b, 0, static_cast<uint32_t>(b.size()) + 4); }},
      {"root not aligned", [](std::string& b) { PutU32(b, 0, 2); }},
      {"vtable out of range", [](std::string& b) { PutU32(b, U32At(b, 0), 0x80000000u); }},
      {"string longer than the buffer", [&](std::string& b) { PutU32(b, nameAt, 0x7FFFFFF0u); }},
      {"string without its zero", [&](std::string& b) { b[nameAt + 4 + U32At(b, nameAt)] = 'x'; }},
      {"cut short", [&](std::string& b) { setSize(b, static_cast<uint32_t>(b.size()) - 8); }},
      {"smaller than a table", [&](std::string& b) { setSize(b, 4); }},
  };
  for (const Damage& d : groupDamage) {
    SCOPED_TRACE(d.name);
    // The old prefix is cut off and a new one is made from the damaged body's length. The prefix
    // therefore matches, and the refusal has to come from the contents.
    std::string body = group.substr(4);
    d.apply(body);
    std::string prefixed(4, '\0');
    PutU32(prefixed, 0, static_cast<uint32_t>(body.size()));
    const AlignedBlob damaged(prefixed + body);
    EXPECT_EQ(GetGroupTable(damaged.root(), damaged.size()), nullptr);
  }
  // A prefix that claims more than the getter is given.
  EXPECT_EQ(GetGroupTable(goodGroup.root(), goodGroup.size() - 8), nullptr);

  // A buffer that does not lie 8-aligned would have its 64-bit fields read
  // from misaligned addresses: refused, however well it verifies.
  std::string shifted(frame.size() + 12, '\0');
  // Finds the shift that puts the prefix at remainder 4: storage at remainder 0 gives 4, and at
  // remainder 6 gives 6, since 6 + 6 = 12. The root is then 8-aligned itself, which shows that the
  // position of the prefix decides. The bytes are those of the frame accepted above, so only their
  // place differs.
  const size_t fourOff = (12 - reinterpret_cast<uintptr_t>(shifted.data()) % 8) % 8;
  std::memcpy(shifted.data() + fourOff, frame.data(), frame.size());
  ASSERT_EQ(reinterpret_cast<uintptr_t>(shifted.data() + fourOff) % 8, 4u);
  EXPECT_EQ(GetFrameTable(shifted.data() + fourOff + 4, goodFrame.size()), nullptr);

  std::string longVector = frame;
  // This string still has its prefix, hence the 4 added to the offset. The claimed 0x10000000
  // elements of 24 bytes come to more than 6 billion bytes, a size that does not even fit 32 bits.
  PutU32(longVector, 4 + threadsAt, 0x10000000u);
  const AlignedBlob damagedFrame(longVector);
  EXPECT_EQ(GetFrameTable(damagedFrame.root(), damagedFrame.size()), nullptr);

  // Damage in place in the data chunk: the reader's path gives null too.
  const RecordKey key = RecordKey::Id(kTypeGroup, 2);
  // The same field values as the first group give the same layout, so nameAt is valid for the
  // stored copy as well.
  BuildGroup(builder_, {2, "Physics", 7, 0});
  Store(key);
  uint64_t reference = 0;
  ASSERT_TRUE(FindBlobReference(*store_, key, &reference));
  uint32_t size = 0;
  const uint8_t* root = ReadTableBlob(container_, *store_, key, &size);
  ASSERT_NE(GetGroupTable(root, size), nullptr);
  // The low half of the reference counts units of 8 bytes. A low half of 5, for example, means the
  // blob starts at byte 40, its root at 44 and the string's length word at 44 + nameAt.
  const uint32_t stringAt = static_cast<uint32_t>((reference & 0xFFFFFFFFu) * 8 + 4 + nameAt);
  const uint32_t huge = 0x7FFFFFF0u;
  ASSERT_TRUE(container_.OverwriteData(*data_, stringAt, &huge, 4));
  root = ReadTableBlob(container_, *store_, key, &size);
  // The blob is still found, because reading it does not verify the table. This separates a
  // missing blob from a refused one: the null below comes from the getter.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(GetGroupTable(root, size), nullptr);
}

TEST_F(RecordStoreTest, ScalarsReplaceAndListsGrowInWriteOrder) {
  const RecordKey groups = RecordKey::Capture(kTypeGroupCount);
  ASSERT_TRUE(StoreScalar(*store_, groups, 3));
  ASSERT_TRUE(StoreScalar(*store_, groups, 4));
  // An element has at most 8 words, so this buffer can take any single value.
  uint32_t values[8] = {};
  uint32_t wordsPer = 0, count = 0;
  ASSERT_TRUE(store_->GetValue(groups.words, 1, &groups.hash, values, &wordsPer, &count));
  EXPECT_EQ(values[0], 4u);
  EXPECT_EQ(count, 1u);

  const RecordKey ids = RecordKey::Capture(kTypeTimerIds);
  for (uint32_t id : {1u, 2u, 5u}) ASSERT_TRUE(AppendElement(*store_, ids, &id, 1));
  const uint32_t* all = store_->GetAllValues(ids.words, 1, &ids.hash, &wordsPer, &count);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(wordsPer, 1u);
  EXPECT_EQ(std::vector<uint32_t>(all, all + 3), (std::vector<uint32_t>{1, 2, 5}));

  // Words above 30 bits would be stored cut: they are refused.
  const uint32_t wide[2] = {1, 0x40000000u};
  // 0x40000000 is 2^30, one more than the largest word that fits, 0x3FFFFFFF.
  EXPECT_FALSE(StoreScalar(*store_, groups, 0x40000000u));
  EXPECT_FALSE(AppendElement(*store_, ids, wide, 2));
  // The chunk id is one word of a blob reference, so an id of 2^30 makes the reference too wide to
  // store. The map is rebuilt so that it matches the changed header.
  data_->header->chunkId = 0x40000000u;
  ASSERT_TRUE(container_.RebuildChunkIdMap());
  BuildGroup(builder_, {9, "g", 0, 0});
  EXPECT_FALSE(StoreTable(container_, *data_, *store_, RecordKey::Id(kTypeGroup, 9), builder_));
  // Refused writes must leave earlier values alone: the scalar is still 4 and the list still has
  // three elements.
  ASSERT_TRUE(store_->GetValue(groups.words, 1, &groups.hash, values, &wordsPer, &count));
  EXPECT_EQ(values[0], 4u);
  all = store_->GetAllValues(ids.words, 1, &ids.hash, &wordsPer, &count);
  EXPECT_EQ(count, 3u);

  // A 3-word sample element round-trips its f64 through the 30-bit words.
  const RecordKey samples = RecordKey::Id(kTypeCounterSamples, 4);
  // The layout is the frame number followed by the two words of the number, hence the encoding
  // into element + 1. The low mantissa bits of 1.0 are zero, so it comes back exactly.
  uint32_t element[3] = {9, 0, 0};
  EncodeF64Words(1.0, element + 1);
  ASSERT_TRUE(AppendElement(*store_, samples, element, 3));
  all = store_->GetAllValues(samples.words, 1, &samples.hash, &wordsPer, &count);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(wordsPer, 3u);
  EXPECT_EQ(all[0], 9u);
  EXPECT_EQ(DecodeF64Words(all[1], all[2]), 1.0);
}

}  // namespace
}  // namespace LibKZ
