/*
 * Exercises the session getters on synthetic captures, from decoded values through to cache
 * lifetime. Most tests build the capture as a string, open a session on it, and compare what the
 * getters return with the values known to be in the capture. The cache test works on a real file
 * instead, because it has to replace the capture under an open session. Some tests also look at
 * session fields such as the lookup, the slot readers and the table cache, so they depend on the
 * internal layout as well as on the public calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_session_test_util.h"

namespace LibKZ::kz_test {
namespace {

// Hands on a pointer into the caller's string. Each test declares that string before the session,
// so the session is destroyed first.
SessionPtr OpenModelBytes(const std::string& bytes, bool indexed = false) {
  const auto size = static_cast<uint32_t>(bytes.size());
  return SessionPtr(indexed ? KzCreateIndexedSessionFromBuffer(bytes.data(), size)
                            : KzCreateSessionFromBuffer(bytes.data(), size));
}

// The getter's table, verified with the size it reported (the getter runs
// first: argument order is unspecified).
template <typename Table, typename Verify>
const Table* ReadVerified(KzSession* s, const void* root, Verify verify) {
  return verify(root, KzGetLastSize(s));
}

std::vector<uint32_t> ArrayWords(const KzArray* a) {
  // A null array gives an empty vector, so a comparison fails cleanly instead of crashing.
  return a ? std::vector<uint32_t>(a->words.begin(), a->words.end()) : std::vector<uint32_t>{};
}

TEST(KzDataModel, MetadataTablesDecodeToTheValuesWritten) {
  const std::string bytes = StandardCapture();
  SessionPtr s = OpenModelBytes(bytes);
  KzSession* k = s.get();

  const auto* group = ReadVerified<GroupTable>(k, KzGetGroup(k, 2), GetGroupTable);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->id(), 2u);
  EXPECT_EQ(group->name()->str(), "Gpu");
  EXPECT_EQ(group->isGpu(), 1u);
  // Group 0 is refused before any lookup, and the size left by group 2 must not survive it.
  EXPECT_EQ(KzGetGroup(k, 0), nullptr);
  EXPECT_EQ(KzGetLastSize(k), 0u);

  EXPECT_EQ(TimerName(k, 1), "Frame");
  EXPECT_EQ(TimerName(k, 3), "FrameSync");
  // The capture has three timers, so id 4 shows what a missing one looks like through the helper.
  EXPECT_EQ(TimerName(k, 4), "<none>");
  const auto* counter = ReadVerified<CounterTable>(k, KzGetCounter(k, 2), GetCounterTable);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->name()->str(), "heap");
  EXPECT_EQ(counter->parentId(), 1u);
  const auto* thread = ReadVerified<ThreadTable>(k, KzGetThread(k, 3), GetThreadTable);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->name()->str(), "gpu");
  EXPECT_EQ(thread->logCapacity(), 4096u);
  const auto* text = ReadVerified<CaptureTextTable>(k, KzGetCaptureText(k), GetCaptureTextTable);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text()->str(), "synthetic");

  // Tick info is two raw floats, hence the size of 8 and the direct cast without a verifier.
  const auto* tick = static_cast<const float*>(KzGetTickInfo(k));
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(KzGetLastSize(k), 8u);
  EXPECT_EQ(tick[0], 0.5f);
  EXPECT_EQ(tick[1], 0.25f);
}

// Frames live in two slot-3 stores (up to frame 6 and up to 9); the store
// is chosen by the frame number, and a frame above every store's highest
// looks in the last one.
TEST(KzDataModel, FramesComeFromTheStoreOfTheirNumber) {
  const std::string bytes = StandardCapture();
  SessionPtr s = OpenModelBytes(bytes);
  for (uint32_t f = 5; f <= 9; ++f) {
    SCOPED_TRACE(f);
    const auto* frame = ReadVerified<FrameTable>(s.get(), KzGetFrame(s.get(), f), GetFrameTable);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->frameNumber(), f);
    EXPECT_EQ(frame->profilerFrame(), 100 + f);
    EXPECT_EQ(frame->cpuTickBegin(), 1000 + f * 10);
  }
  // Frame 4 is looked up in the first store and frame 10 in the last; neither holds it, so
  // choosing a store does not imply a hit.
  EXPECT_EQ(KzGetFrame(s.get(), 4), nullptr);
  EXPECT_EQ(KzGetFrame(s.get(), 10), nullptr);
  // Sets the request by hand to test the choice of store alone, without a read.
  s->lookup.slot = kSlotFrames;
  s->lookup.frameHint = 1000;
  EXPECT_EQ(ChooseStore(*s), s->slotReaders[kSlotFrames][1].reader.get());
  // A store's highest frame is inclusive: 6 still belongs to the store that ends at 6.
  s->lookup.frameHint = 6;
  EXPECT_EQ(ChooseStore(*s), s->slotReaders[kSlotFrames][0].reader.get());
}

TEST(KzDataModel, ListsAndScalars) {
  const std::string bytes = StandardCapture();
  SessionPtr s = OpenModelBytes(bytes);
  KzSession* k = s.get();
  struct ListCase {
    const char* name;
    KzArray* array;
    uint32_t width;
    std::vector<uint32_t> firstElement;
    uint32_t count;
  };
  // Expected words for frame 5, made with the encoders. 5 << 40 does not fit one 30-bit word, so
  // it checks that both halves are stored.
  uint32_t v5[2];
  EncodeU64Words(uint64_t{5} << 40, v5);
  uint32_t t5[2];
  EncodeU64Words(1700000005u, t5);
  uint32_t one[2];
  EncodeF64Words(1.0, one);
  // All six getters run while this table is built, and each result carries a reference that the
  // loop releases at its end.
  const ListCase lists[] = {
      {"timer ids", KzGetTimerIds(k), 1, {1}, 3},
      {"counter ids", KzGetCounterIds(k), 1, {1}, 2},
      {"thread ids", KzGetThreadIds(k), 1, {1}, 2},
      {"counter samples", KzGetCounterSamples(k, 1), 3, {5, one[0], one[1]}, 3},
      {"frame values", KzGetFrameValues(k), 3, {5, v5[0], v5[1]}, 5},
      {"frame times", KzGetFrameTimes(k), 3, {5, t5[0], t5[1]}, 5},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.array, nullptr);
    EXPECT_EQ(c.array->valid, 1u);
    EXPECT_EQ(c.array->wordsPerElement, c.width);
    EXPECT_EQ(KzGetArrayCount(c.array), c.count);
    const std::vector<uint32_t> w = ArrayWords(c.array);
    // Compares the first element alone: one word for id lists, and key plus two value words for
    // samples and frame series.
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + c.width), c.firstElement);
    KzReleaseArray(c.array);
  }
  // A missing list is an empty, invalid array, not null.
  ArrayPtr missing(KzGetCounterSamples(k, 9));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->valid, 0u);
  EXPECT_EQ(missing->count, 0u);
  ArrayPtr segments(KzGetLabelSegments(k));
  ASSERT_NE(segments, nullptr);
  EXPECT_EQ(segments->count, 0u);

  EXPECT_EQ(KzGetGroupCount(k), 2u);
  EXPECT_EQ(KzGetGpuThreadId(k), 3u);
  EXPECT_EQ(KzGetFirstFrame(k), 5u);
  EXPECT_EQ(KzGetLastFrame(k), 9u);
  EXPECT_EQ(KzGetCounterCount(k), 2u);

  // The newest of the three samples of counter 1, read without fetching the list.
  const auto* last = static_cast<const ArrayEntry*>(KzGetLastCounterSample(k, 1));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->key, 8u);
  double value;
  // Copies the bits into a double, since `bits` is an integer field and a pointer cast would break
  // the aliasing rules.
  std::memcpy(&value, &last->bits, 8);
  EXPECT_EQ(value, 4.0);

  // A scalar stored as two words reads as 0.
  const std::string twoWords = StandardCapture("Physics", 2);
  SessionPtr s2 = OpenModelBytes(twoWords);
  // Exercises the one-word rule of LookupScalarRecord: a value of the wrong width counts as
  // absent.
  EXPECT_EQ(KzGetGroupCount(s2.get()), 0u);
}

TEST(KzDataModel, EntryGettersDecodeWideNumbers) {
  const std::string bytes = StandardCapture();
  SessionPtr s = OpenModelBytes(bytes);
  ArrayPtr values(KzGetFrameValues(s.get()));
  // Index 4 is the fifth and last of frames 5 to 9, so its key is 9 and its value 9 << 40.
  const auto* e = static_cast<const ArrayEntry*>(KzGetArrayU64Entry(s.get(), values.get(), 4));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KzGetLastSize(s.get()), 16u);
  EXPECT_EQ(e->key, 9u);
  EXPECT_EQ(e->zero, 0u);
  EXPECT_EQ(e->bits, uint64_t{9} << 40);
  // 5 equals the element count, the first index that must be refused.
  EXPECT_EQ(KzGetArrayU64Entry(s.get(), values.get(), 5), nullptr);

  ArrayPtr samples(KzGetCounterSamples(s.get(), 1));
  const auto* f = static_cast<const ArrayEntry*>(KzGetLastArrayF64Entry(s.get(), samples.get()));
  ASSERT_NE(f, nullptr);
  double d;
  std::memcpy(&d, &f->bits, 8);
  EXPECT_EQ(d, 4.0);
  // One-word elements decode as all-zero entries.
  ArrayPtr ids(KzGetTimerIds(s.get()));
  // The result is an entry and not null because the index is valid; just its contents are zero, as
  // the width is 1 and not 3.
  const auto* z = static_cast<const ArrayEntry*>(KzGetArrayF64Entry(s.get(), ids.get(), 0));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->key, 0u);
  EXPECT_EQ(z->bits, 0u);
}

// Builds a three-word array around the given keys, with the same value words in each element, so a
// hit is identified by its key. It relies on NewArray to deliver the array already marked valid,
// which KzFindArrayF64Entry requires.
KzArray* KeyedModelArray(const std::vector<uint32_t>& keys) {
  KzArray* a = NewArray(3);
  for (uint32_t k : keys) a->words.insert(a->words.end(), {k, 0, 0x3FF});
  a->count = static_cast<uint32_t>(keys.size());
  return a;
}

// Interpolated search by first word: equal first and last keys over several
// elements used to divide by zero, and the start index's product was taken
// in 32 bits.
TEST(KzDataModel, FindArrayF64EntryByKey) {
  const std::string bytes = StandardCapture();
  SessionPtr s = OpenModelBytes(bytes);
  std::vector<uint32_t> many(70000);
  // Keys 0, 3, 6 up to 209997. For the last key the interpolation multiplies 209997 by 69999,
  // about 14.7 billion and well past 32 bits.
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = i * 3;
  const struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t key;
    bool found;
  } cases[] = {
      {"middle", {5, 10, 20}, 10, true},    {"between", {5, 10, 20}, 7, false},
      {"below", {5, 10, 20}, 4, false},     {"above", {5, 10, 20}, 21, false},
      {"first", {5, 10, 20}, 5, true},      {"last", {5, 10, 20}, 20, true},
      {"single hit", {8}, 8, true},         {"single miss", {8}, 9, false},
      {"equal keys", {7, 7, 7}, 7, true},   {"equal keys miss", {7, 7, 7}, 8, false},
      {"wide product", many, 209997, true}, {"wide product miss", many, 209998, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayPtr a(KeyedModelArray(c.keys));
    const auto* e = static_cast<const ArrayEntry*>(KzFindArrayF64Entry(s.get(), a.get(), c.key));
    EXPECT_EQ(e != nullptr, c.found);
    if (e != nullptr) {
      EXPECT_EQ(e->key, c.key);
      // Decoded as a double's top bits, the words {0, 0x3FF} become 0x3FF << 34.
      EXPECT_EQ(e->bits, uint64_t{0x3FF} << 34);
    }
  }
  ArrayPtr empty(KeyedModelArray({}));
  EXPECT_EQ(KzFindArrayF64Entry(s.get(), empty.get(), 0), nullptr);
  EXPECT_EQ(KzFindArrayF64Entry(s.get(), nullptr, 0), nullptr);
}

TEST(KzDataModel, TableCacheKeepsPointersUntilTheirChunkChanges) {
  // The process id keeps test runs that happen at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kz_data_model_cache_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "capture.kz").string();
  QDMX::io_test::WriteFile(path, StandardCapture("Physics"));
  SessionPtr s(KzCreateSessionFromFile(path.c_str(), 0));
  // Turns on the table, array and scalar caches of the session but leaves the container's own
  // table caching off.
  KzConfigureCaches(s.get(), false, true, true, true);
  std::vector<std::vector<uint32_t>> changes;
  // Stores one list of chunk ids per callback, so both the number of calls and their contents can
  // be checked.
  KzSetChangeCallback(
      s.get(),
      [](void* u, const uint32_t* ids, uint64_t n) {
        static_cast<std::vector<std::vector<uint32_t>>*>(u)->emplace_back(ids, ids + n);
      },
      &changes);
  const void* first = KzGetTimer(s.get(), 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(KzGetTimer(s.get(), 2), first);
  // Map 9 is the timer map; two reads of the same id leave one entry.
  EXPECT_EQ(s->tableCache[9].size(), 1u);
  ArrayPtr ids(KzGetTimerIds(s.get()));
  ArrayPtr again(KzGetTimerIds(s.get()));
  EXPECT_EQ(ids.get(), again.get());
  // One reference belongs to the cache, and one each to `ids` and `again`.
  EXPECT_EQ(ids->refCount, 3);

  // A refresh that changes nothing keeps the cache.
  EXPECT_TRUE(KzRefreshSession(s.get()));
  // The callback runs even if nothing changed, with an empty id list: one call, no ids.
  EXPECT_EQ(changes, std::vector<std::vector<uint32_t>>{{}});
  EXPECT_EQ(KzGetTimer(s.get(), 2), first);

  // A new version of the data chunk that holds the timer empties the
  // metadata half and reports it.
  QDMX::io_test::WriteFile(path, StandardCapture("PhysicsAndCollisionsOfEverything"));
  EXPECT_TRUE(KzRefreshSession(s.get()));
  ASSERT_EQ(changes.size(), 2u);
  // The second call names chunk 1, the one that holds the timer.
  EXPECT_EQ(changes[1], std::vector<uint32_t>{1});
  EXPECT_EQ(TimerName(s.get(), 2), "PhysicsAndCollisionsOfEverything");
  // The caller's array outlives the cache's reference.
  KzClearCaches(s.get());
  // What remains are the references of `ids` and `again`; the contents stay readable.
  EXPECT_EQ(ids->refCount, 2);
  EXPECT_EQ(ids->count, 3u);
  KzConfigureCaches(s.get(), false, false, false, false);
  // Turning off the table cache also shrinks the chunk-id sets' maps.
  EXPECT_EQ(s->cachedChunkIds[0].MapSize(), 0u);
  // The session ends before its file is removed, and before `changes`, which the callback points
  // to, goes out of scope.
  s.reset();
  std::filesystem::remove_all(dir);
}

// A blob under a table's key that is no valid table: the getter gives null
// in the plain and the indexed forms alike.
TEST(KzDataModel, CorruptedTablesReadAsMissingInEverySession) {
  CaptureBuilder c;
  c.Marker(kKindCaptureBegin, 1);
  c.Marker(kKindRecordBegin, 1, 1, 1);
  QDMX::DataChunk& data = c.Data();
  QDMX::KVStore& meta = c.Store(kSlotMetadata);
  FbBuilder b;
  BuildTimerTable(b, 1, "Sound", 1);
  // Timer 1 is stored intact as a control: if it reads, the nulls for the other ids come from
  // their damaged bytes and not from a capture that failed to open.
  c.Table(meta, data, RecordKey::Id(kTypeTimer, 1), b);
  // A root offset far past the buffer.
  std::vector<uint8_t> bad(b.Data(), b.Data() + b.Size());
  const uint32_t hugeRoot = 0x7FFFFFF0u;
  // Bytes 0 to 3 are the size prefix, so the root offset lies at 4.
  std::memcpy(bad.data() + 4, &hugeRoot, 4);
  c.Blob(meta, data, RecordKey::Id(kTypeTimer, 2), bad.data(), static_cast<uint32_t>(bad.size()));
  // A size prefix that cuts the table short: its fields reach past it.
  std::vector<uint8_t> cut(b.Data(), b.Data() + b.Size());
  // The prefix does not count its own 4 bytes, so b.Size() - 4 is the true value, and 12 less
  // hides the end of the table. The blob itself keeps its full length.
  const uint32_t shorter = b.Size() - 4 - 12;
  std::memcpy(cut.data(), &shorter, 4);
  c.Blob(meta, data, RecordKey::Id(kTypeTimer, 3), cut.data(), static_cast<uint32_t>(cut.size()));
  // A size prefix of 4 followed by a root offset of 0: long enough to read, but with no room for a
  // table.
  const uint32_t tiny[2] = {4, 0};
  c.Blob(meta, data, RecordKey::Id(kTypeTimer, 4), tiny, sizeof(tiny));
  c.Marker(kKindRecordEnd, 1, 1, 2);
  const std::string bytes = c.Bytes(true);
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "plain");
    SessionPtr s = OpenModelBytes(bytes, indexed);
    EXPECT_EQ(TimerName(s.get(), 1), "Sound");
    for (uint32_t id : {2u, 3u, 4u}) {
      EXPECT_EQ(KzGetTimer(s.get(), id), nullptr) << id;
      // A rejected table must also reset the size, or a caller would pair null with the length of
      // an earlier record.
      EXPECT_EQ(KzGetLastSize(s.get()), 0u);
    }
  }
}

TEST(KzDataModel, NullSessionsAndArrays) {
  EXPECT_EQ(KzGetGroup(nullptr, 1), nullptr);
  EXPECT_EQ(KzGetTimerIds(nullptr), nullptr);
  EXPECT_EQ(KzGetGroupCount(nullptr), 0u);
  EXPECT_EQ(KzGetCounterCount(nullptr), 0u);
  EXPECT_EQ(KzGetLastCounterSample(nullptr, 1), nullptr);
  EXPECT_EQ(KzGetArrayU64Entry(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(KzGetLastArrayF64Entry(nullptr, nullptr), nullptr);
  // These two calls return nothing, so the check is that they come back at all.
  KzConfigureCaches(nullptr, true, true, true, true);
  KzClearCaches(nullptr);
}

}  // namespace
}  // namespace LibKZ::kz_test
