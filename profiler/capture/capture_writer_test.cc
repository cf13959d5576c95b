/*
 * Drives both capture writers through whole captures and checks the result by reading it back
 * through containers and stores, rather than trusting the writers' own fields alone.
 * ProfilerDriver plays the profiler for the live writer: it references log words, files the
 * frame's table, ends the frame and offers a rotation, in that order. ReadLabels, HeldFrames and
 * StoreChunk are the reading side and work on the writer's own container as well as on a loaded
 * copy. Chunk ids matter throughout, because a renewed chunk gets a new id, and the tests compare
 * ids to tell whether a renewal took place.
 */
#include "profiler/capture/capture_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/kv_store.h"

namespace LibKZ {
namespace {

using QDMX::DataChunk;

uint32_t IdOf(const WriterSlot& slot) { return slot.chunk->header->chunkId; }
// The upper half of kindData. The stream tests read the record's sequence number from it, in the
// progress chunk and the frame store.
uint32_t HighWord(const WriterSlot& slot) {
  return static_cast<uint32_t>(slot.chunk->header->kindData >> 32);
}

// The 8 parameter bytes a store chunk carries (their offset is the u32 at
// header byte 8).
QDMX::KVStoreParams StoredParams(QDMX::ContainerContext& container, DataChunk& chunk) {
  QDMX::KVStoreParams params{};
  // The parameters are read from the chunk's data and not from the writer's configuration, so a
  // test sees what was really written.
  const uint32_t at = static_cast<uint32_t>(chunk.header->kindData & 0xFFFFFFFFu);
  container.ReadChunkData(chunk, at, sizeof params, &params, sizeof params);
  return params;
}

// What the profiler does with the live writer each frame: its threads' log
// entries enter the current half by reference, the frame's table goes into
// the current frame store, then the frame ends and, every N frames, the
// halves rotate.
class ProfilerDriver {
 public:
  explicit ProfilerDriver(CaptureWriter& writer) : writer_(writer) {}

  // Adds one complete frame. With the defaults it appends 2 threads * 4 entries * 8 bytes = 64 log
  // bytes, the figure the trimming test counts in. With no entries a thread's segment is still
  // listed, but its location stays 0 and nothing is appended; with no threads the frame has a
  // table and no logs.
  void Frame(std::vector<uint32_t> threads = {1, 2}, uint32_t entries = 4) {
    // EndFrame advances frameCounter, so the frame being built has the number after it.
    const uint32_t n = writer_.frameCounter + 1;
    WriterSlot& logs = writer_.SlotAt(CaptureWriter::kThreadDataCur);
    std::vector<ThreadSegment> segments;
    for (uint32_t thread : threads) {
      ThreadSegment segment{thread, entries, 0, 0};
      if (entries) {
        std::vector<uint64_t>& words = logs_.emplace_back(entries, (uint64_t{n} << 8) | thread);
        // Taken before the append, since it is the place where the words will start. The second
        // thread of the first frame starts at byte 32, so the low half of its location is word 4.
        const uint32_t offset = logs.chunk->trimBase + logs.chunk->header->decodedSize;
        EXPECT_TRUE(logs.chunk->AddDataReference(words.data(), entries * 8));
        segment.location = (uint64_t{IdOf(logs)} << 32) | (offset / 8);
      }
      segments.push_back(segment);
    }
    FrameFields fields;
    fields.frameNumber = n;
    fields.profilerFrame = 1000 + n;
    fields.cpuTickBegin = 100 * n;
    fields.cpuTickEnd = 100 * (n + 1);
    fields.threads = segments.data();
    fields.threadCount = static_cast<uint32_t>(segments.size());
    BuildFrame(writer_.Builder(), fields);
    WriterSlot& store = writer_.SlotAt(CaptureWriter::kFrameStoreCur);
    EXPECT_TRUE(StoreTable(*writer_.Container(),
                           *writer_.SlotAt(CaptureWriter::kFrameBlobsCur).chunk, *store.store,
                           RecordKey::Id(kTypeFrame, n), writer_.Builder()));
    // The table is filed before the frame ends and the rotation comes last, so that a full half
    // moves away together with its last frame. Metadata is written in between, when EndFrame asks
    // for it.
    const bool more = writer_.EndFrame(n == 1, true);
    writer_.framesStarted = true;
    if (more) WriteMetadata(threads);
    writer_.RotateHalves();
  }

  // Files a Thread table for each thread under a key of its own, and adds the thread's id to a
  // single list under a capture-wide key. The list tells a reader which ids exist; the tables are
  // then found by id.
  void WriteMetadata(const std::vector<uint32_t>& threads) {
    WriterSlot& store = writer_.SlotAt(CaptureWriter::kMetadataStore);
    DataChunk& blobs = *writer_.SlotAt(CaptureWriter::kMetadataBlobs).chunk;
    for (uint32_t thread : threads) {
      BuildThread(writer_.Builder(), {thread, "worker " + std::to_string(thread), 4096, 0});
      EXPECT_TRUE(StoreTable(*writer_.Container(), blobs, *store.store,
                             RecordKey::Id(kTypeThread, thread), writer_.Builder()));
      EXPECT_TRUE(AppendElement(*store.store, RecordKey::Capture(kTypeThreadIds), &thread, 1));
    }
  }

 private:
  CaptureWriter& writer_;
  // Owns the log words that the thread data chunk refers to. They have to outlive the reads
  // through that chunk, so the driver must live as long as the test still looks at the logs.
  std::deque<std::vector<uint64_t>> logs_;
};

TEST(CaptureWriterSetup, HalfSizeAndCapacityClampAndSizeTheCounterStore) {
  struct Case {
    uint32_t n;
    uint32_t clamped;
    uint16_t arrayWords;
  };
  // The size is max(ceil(n / 2), 2) * 3 + 4 after clamping. For 5 that is 3 * 3 + 4 = 13, and for
  // 600, clamped to 512, it is 256 * 3 + 4 = 772. 0 and 1 both meet the lower bound of 2 and give
  // 10.
  for (const Case& c : {Case{0, 1, 10}, Case{1, 1, 10}, Case{5, 5, 13}, Case{256, 256, 388},
                        Case{512, 512, 772}, Case{600, 512, 772}}) {
    SCOPED_TRACE(c.n);
    CaptureWriterSettings settings;
    settings.halfSize = c.n;
    CaptureWriter writer(settings);
    writer.BeginCapture(1);
    EXPECT_EQ(writer.halfSize, c.clamped);
    EXPECT_EQ(writer.GetCounterStoreSize(), c.arrayWords);
    for (uint32_t s : {CaptureWriter::kCounterStorePrev, CaptureWriter::kCounterStoreCur})
      EXPECT_EQ(StoredParams(*writer.Container(), *writer.SlotAt(s).chunk).arrayWords,
                c.arrayWords);
  }
  // The stream writer clamps at 256 instead of 512, so a capacity of 1000 gives 128 * 3 + 4 = 388,
  // the same as 256.
  const std::pair<uint32_t, uint16_t> capacities[] = {{0, 10}, {1, 10}, {256, 388}, {1000, 388}};
  for (const auto& [capacity, words] : capacities) {
    StreamCaptureWriter stream(capacity);
    stream.Begin(1, 1);
    EXPECT_EQ(
        StoredParams(*stream.Container(), *stream.SlotAt(StreamCaptureWriter::kCounterStore).chunk)
            .arrayWords,
        words)
        << capacity;
  }
}

TEST(CaptureWriterSetup, BeginCaptureLaysOutSixteenChunksOnce) {
  CaptureWriter writer;
  writer.BeginCapture(40);
  QDMX::ContainerContext& container = *writer.Container();
  ASSERT_EQ(container.chunks.size(), 16u);
  // Pairs of kind and sub-kind in slot order. Slots 8 and 10, the previous half's stores, start
  // out with kind 1050 and not 1070, although the loop below expects them to own a store object
  // like the other stores.
  const std::pair<uint16_t, uint8_t> expected[16] = {
      {1, 0},    {2050, 0}, {1050, 0}, {1050, 0}, {1050, 0}, {1050, 0}, {1050, 0}, {1050, 0},
      {1050, 3}, {1070, 3}, {1050, 5}, {1070, 5}, {1070, 1}, {1070, 2}, {1050, 0}, {1033, 0}};
  for (uint32_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    WriterSlot& slot = writer.SlotAt(i);
    ASSERT_EQ(slot.chunk, &container.chunks[i]);
    EXPECT_EQ(IdOf(slot), 40 + i);
    EXPECT_EQ(slot.chunk->header->kind, expected[i].first);
    if (i > 0) {
      EXPECT_EQ(slot.chunk->header->flags, expected[i].second);
    }
    EXPECT_EQ(slot.store != nullptr, i >= 8 && i <= 13);
    // Slots 4 and 5 are the thread data chunks, which take their bytes by reference.
    EXPECT_EQ(slot.chunk->writable, i != 4 && i != 5);
  }
  EXPECT_EQ(QDMX::io_test::Payload(container, *writer.SlotAt(0).chunk),
            std::string(kCaptureBanner));
  EXPECT_EQ(std::strlen(kCaptureBanner), 56u);
  EXPECT_TRUE(writer.SlotAt(0).chunk->encodingPinned);
  const auto params = StoredParams(container, *writer.SlotAt(CaptureWriter::kMetadataStore).chunk);
  EXPECT_EQ(params.arrayWords, 132);
  // The counter holds the last id given out, 40 + 15, and not the next free one.
  EXPECT_EQ(writer.chunkIdCounter, 55u);

  // The set-up happens once: a second BeginCapture on the same writer leaves the ids where they
  // were, whatever first id it is given.
  writer.BeginCapture(900);
  EXPECT_EQ(IdOf(writer.SlotAt(0)), 40u);
  EXPECT_EQ(writer.Container()->chunks.size(), 16u);
}

// The label segments the capture-wide store lists, and the ring bytes they
// stand for as the container holds them.
struct HeldLabels {
  std::vector<LabelSegment> segments;
  std::string bytes;  // the segments' bytes, in order
};

// Follows the same path as a reader: from the list under the label key to each 24-byte record, and
// from the record to the bytes it covers. A list of the wrong shape gives an empty result, and an
// unreadable record ends the walk with what was gathered so far, so callers check the number of
// segments first.
HeldLabels ReadLabels(QDMX::ContainerContext& container, QDMX::IKVStoreReader& store) {
  HeldLabels held;
  const RecordKey key = RecordKey::Capture(kTypeLabelSegments);
  uint32_t wordsPer = 0, count = 0;
  const uint32_t* refs = store.GetAllValues(key.words, 1, &key.hash, &wordsPer, &count);
  if (!refs || wordsPer != 2) return held;
  // The list is copied before the container is read again, so that the loop does not depend on the
  // store's pointer staying valid.
  const std::vector<uint32_t> words(refs, refs + 2 * count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = sizeof(LabelSegment), available = 0;
    // A reference takes two words in the store, the low one first.
    const uint8_t* at = container.ReadRecord((uint64_t{words[2 * i + 1]} << 32) | words[2 * i], 0,
                                             &length, &available);
    if (!at || available < sizeof(LabelSegment)) return held;
    LabelSegment segment;
    std::memcpy(&segment, at, sizeof segment);
    held.segments.push_back(segment);
    DataChunk* chunk = container.LookupChunk(segment.chunkId);
    // Such a segment stays in the list but adds no bytes, so the comparison of the bytes fails
    // where the count alone would pass.
    if (!chunk || segment.end < segment.begin) continue;
    std::string bytes(segment.end - segment.begin, '\0');
    // The text put in on failure keeps a failed read from looking like a run of zero bytes.
    if (!bytes.empty() && !container.ReadChunkData(
                              *chunk, segment.wordOffset * 8, static_cast<uint32_t>(bytes.size()),
                              bytes.data(), static_cast<uint32_t>(bytes.size())))
      bytes = "<unreadable>";
    held.bytes += bytes;
  }
  return held;
}

// The ring's bytes from address `from` to `to`.
std::string RingText(const std::string& ring, uint64_t from, uint64_t to) {
  std::string out;
  // Addresses keep running past the end of the ring, so each is reduced to an index: in a ring of
  // 64, address 100 is byte 36.
  for (uint64_t a = from; a < to; ++a) out += ring[a % ring.size()];
  return out;
}

TEST(CaptureWriterLabels, TheRingEntersAsOneOrTwoPiecesWhoseSegmentsMeet) {
  struct Case {
    const char* name;
    uint32_t capacity;
    uint64_t position;
    bool margin;
    std::vector<std::pair<uint64_t, uint64_t>> segments;
  };
  // The oldest byte held is at position - capacity, or at 0 while the ring is not yet full, and
  // the pieces split at the last multiple of the capacity. For 64 and 100 that gives 36 and 64.
  // With the margin the start moves up by 7: 250 - 100 + 7 = 157, with the split at 200. An empty
  // ring is accepted but files no segment.
  const Case cases[] = {
      {"not yet full", 64, 40, false, {{0, 40}}},
      {"wrapped", 64, 100, false, {{36, 64}, {64, 100}}},
      {"wrapped at a multiple of 8", 64, 72, false, {{8, 64}, {64, 72}}},
      {"margin keeps the oldest 7 back", 100, 250, true, {{157, 200}, {200, 250}}},
      {"empty ring", 64, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ring(c.capacity, '\0');
    // The pattern repeats after 53 bytes, which shares no factor with 64 or 100, so a piece taken
    // from the wrong offset gives different text.
    for (uint32_t i = 0; i < c.capacity; ++i) ring[i] = static_cast<char>('A' + i % 53);
    CaptureWriterSettings settings;
    settings.ringMargin = c.margin;
    CaptureWriter writer(settings);
    writer.BeginCapture(1);
    ASSERT_TRUE(writer.AddRingBufferData(ring.data(), c.capacity, c.position));
    WriterSlot& store = writer.SlotAt(CaptureWriter::kCaptureStore);
    HeldLabels held = ReadLabels(*writer.Container(), *store.store);
    ASSERT_EQ(held.segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(held.segments[i].begin, c.segments[i].first);
      EXPECT_EQ(held.segments[i].end, c.segments[i].second);
      EXPECT_EQ(held.segments[i].chunkId, IdOf(writer.SlotAt(CaptureWriter::kLabelData)));
      EXPECT_EQ(held.segments[i].wordOffset * 8 % 8, 0u);
    }
    if (!c.segments.empty()) {
      // Comparing one run from the first begin to the last end also proves that the pieces leave
      // no gap and do not overlap.
      EXPECT_EQ(held.bytes, RingText(ring, c.segments.front().first, c.segments.back().second));
    }
    // Nothing of the ring is copied: the label chunk refers to it.
    EXPECT_TRUE(writer.SlotAt(CaptureWriter::kLabelData).chunk->referenceMode || c.position == 0);

    // The same state again files nothing new.
    ASSERT_TRUE(writer.AddRingBufferData(ring.data(), c.capacity, c.position));
    EXPECT_EQ(ReadLabels(*writer.Container(), *store.store).segments.size(), c.segments.size());
  }
  CaptureWriter writer;
  writer.BeginCapture(1);
  EXPECT_FALSE(writer.AddRingBufferData(nullptr, 64, 10));
  EXPECT_FALSE(CaptureWriter().AddRingBufferData("x", 1, 1)) << "not begun";
}

// Frames found in the loaded container's frame stores (kind 1070, slot 3).
std::set<uint32_t> HeldFrames(QDMX::ContainerContext& container, uint32_t upTo) {
  // A set, so it shows which frames were found but not how often, should both halves hold the same
  // one.
  std::set<uint32_t> frames;
  for (DataChunk& chunk : container.chunks) {
    if (!chunk.header || chunk.header->kind != kKindStore ||
        RecordSlotFromFlags(chunk.header->flags) != kSlotFrames)
      continue;
    // A new store object is attached to the chunk, so nothing the writer keeps in memory can help
    // the lookup.
    QDMX::KVStore store(&container, &chunk);
    store.Attach(&chunk, 0);
    // Each number is tried in each frame store, since a frame may be in either half. It counts
    // just when the table's own fields match the key; 1000 + n is the value ProfilerDriver writes.
    for (uint32_t n = 1; n <= upTo; ++n) {
      uint32_t size = 0;
      const uint8_t* root = ReadTableBlob(container, store, RecordKey::Id(kTypeFrame, n), &size);
      const FrameTable* frame = root ? GetFrameTable(root, size) : nullptr;
      if (frame && frame->frameNumber() == n && frame->profilerFrame() == 1000 + n)
        frames.insert(n);
    }
  }
  return frames;
}

// The one store of a slot in the loaded container.
DataChunk* StoreChunk(QDMX::ContainerContext& container, uint8_t slot) {
  // Gives the last match, or null when there is none. That suits the capture and metadata slots,
  // which have one store each; the frame slot can have two, which is why HeldFrames walks the
  // chunks itself.
  DataChunk* found = nullptr;
  for (DataChunk& chunk : container.chunks)
    if (chunk.header && chunk.header->kind == kKindStore && chunk.header->flags == slot)
      found = &chunk;
  return found;
}

TEST(CaptureWriterFrames, TwoHalvesHoldTheLatestNToTwoNFramesAndTheReaderSeesThemThreeWays) {
  constexpr uint32_t kN = 4;
  CaptureWriterSettings settings;
  settings.halfSize = kN;
  CaptureWriter writer(settings);
  writer.BeginCapture(1);
  ProfilerDriver profiler(writer);
  for (uint32_t i = 0; i < 2 * kN + 3; ++i) {
    profiler.Frame();
    EXPECT_LE(writer.GetBlockCount(), 2 * kN);
    // Until the first N frames are in, fewer than N can be held. From then on a rotation drops one
    // half while a full one remains, so the count stays between N and 2N.
    if (i + 1 >= kN) {
      EXPECT_GE(writer.GetBlockCount(), kN);
    }
  }
  // Rotations took place after frames 4 and 8, so the previous half holds 5 to 8 and the current
  // one 9 to 11: seven frames, the first held 5, the first of the current half 9.
  EXPECT_EQ(writer.GetBlockCount(), kN + 3);
  EXPECT_EQ(writer.GetHeldFirstBlock(), kN + 1);
  EXPECT_EQ(writer.GetCurrentFirstBlock(), 2 * kN + 1);
  EXPECT_EQ(writer.LookupFrame(1), nullptr) << "the oldest half's tables are gone";
  ASSERT_NE(writer.LookupFrame(kN + 1), nullptr);

  std::string ring(96, '\0');
  for (size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<char>('a' + i % 26);
  // The position is 328, so the ring holds addresses 232 up to 328 and the wrap lies at 288. The
  // segments are [232, 288) and [288, 328).
  const uint64_t position = 96 * 3 + 40;  // wrapped
  ASSERT_TRUE(writer.AddRingBufferData(ring.data(), 96, position));
  writer.MarkDirty();
  EXPECT_TRUE(writer.HasChanged());
  writer.Publish();
  QDMX::DataContextMemChunks& published = *writer.ReaderContext();
  ASSERT_GT(published.GetSize(), 0u);
  std::string bytes(published.GetSize(), '\0');
  ASSERT_EQ(published.Read(0, static_cast<uint32_t>(bytes.size()), bytes.data(),
                           static_cast<uint32_t>(bytes.size())),
            bytes.size());

  const ZVT::test::TempFolder folder("kz-writer");
  // The same checks run on each way of opening the capture, so a difference between them points at
  // the way of reading and not at the writer.
  auto check = [&](QDMX::ContainerContext& container) {
    EXPECT_EQ(HeldFrames(container, 2 * kN + 3), (std::set<uint32_t>{5, 6, 7, 8, 9, 10, 11}));
    DataChunk* capture = StoreChunk(container, kSlotCapture);
    ASSERT_NE(capture, nullptr);
    QDMX::KVStore store(&container, capture);
    store.Attach(capture, 0);
    const HeldLabels held = ReadLabels(container, store);
    ASSERT_EQ(held.segments.size(), 2u);
    EXPECT_EQ(held.segments[0].end, held.segments[1].begin);
    EXPECT_EQ(held.segments[0].end % 96, 0u) << "they meet at the wrap";
    EXPECT_EQ(held.segments[0].begin, position - 96);
    EXPECT_EQ(held.segments[1].end, position);
    EXPECT_EQ(held.bytes, RingText(ring, position - 96, position));
    DataChunk* metadata = StoreChunk(container, kSlotMetadata);
    ASSERT_NE(metadata, nullptr);
    QDMX::KVStore meta(&container, metadata);
    meta.Attach(metadata, 0);
    uint32_t size = 0;
    // The Thread table was filed when frame 1 ended. The metadata store is not part of the halves,
    // so the table is still there although frame 1 itself has been dropped.
    const uint8_t* root = ReadTableBlob(container, meta, RecordKey::Id(kTypeThread, 2), &size);
    const ThreadTable* thread = root ? GetThreadTable(root, size) : nullptr;
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->name()->str(), "worker 2");
  };
  // The chunks have to be found both with the index chunk and by walking the container, since a
  // reader may use either.
  for (bool useIndex : {false, true}) {
    SCOPED_TRACE(useIndex ? "direct, by index" : "direct, by scan");
    QDMX::ContainerContext direct(&published, useIndex);
    check(direct);
  }
  for (auto storage : {QDMX::io_test::StorageKind::kFile, QDMX::io_test::StorageKind::kProxy}) {
    SCOPED_TRACE(QDMX::io_test::StorageName(storage));
    QDMX::io_test::LoadedContainer loaded(bytes, folder.child("copy.qdmx"), storage, false, 4);
    check(loaded.container());
  }
}

TEST(CaptureWriterFrames, InvalidateBlanksTheLogsOfEndedThreadsOnce) {
  CaptureWriterSettings settings;
  settings.halfSize = 4;
  CaptureWriter writer(settings);
  writer.BeginCapture(1);
  ProfilerDriver profiler(writer);
  // Three frames do not fill a half of four, so nothing has rotated and the logs are still in the
  // current half's chunk.
  for (int i = 0; i < 3; ++i) profiler.Frame({1, 2}, 2);
  QDMX::ContainerContext& container = *writer.Container();
  DataChunk& logs = *writer.SlotAt(CaptureWriter::kThreadDataCur).chunk;
  // Reads the second entry of a thread's segment: the low half of the location is a word index, so
  // times 8 gives its byte, and 8 more skips the first entry. A thread that the frame does not
  // list gives a word of all ones, which no expectation here matches.
  auto entry = [&](uint32_t frame, uint32_t thread) {
    const FrameTable* table = writer.LookupFrame(frame);
    for (const ThreadSegment* segment : *table->threads()) {
      if (segment->threadId != thread) continue;
      uint64_t word = 0;
      container.ReadChunkData(logs, static_cast<uint32_t>(segment->location & 0xFFFFFFFFu) * 8 + 8,
                              8, &word, 8);
      return std::make_pair(word, segment->Blanked());
    }
    return std::make_pair(~uint64_t{0}, false);
  };
  ASSERT_EQ(entry(2, 2), std::make_pair((uint64_t{2} << 8) | 2, false));

  // Thread 2 has now ended, since it is missing from the live set, while its segments are still
  // listed in the held frames.
  writer.liveThreads = {1};
  const uint32_t store8 = IdOf(writer.SlotAt(CaptureWriter::kFrameStorePrev));
  const uint32_t store9 = IdOf(writer.SlotAt(CaptureWriter::kFrameStoreCur));
  writer.Invalidate(true);
  EXPECT_TRUE(writer.HasChanged());
  for (uint32_t frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(entry(frame, 1), std::make_pair((uint64_t{frame} << 8) | 1, false));
    // The segment stays in the frame's table; its log entry reads as zero and the segment is
    // flagged as blanked. Thread 1 keeps its words.
    EXPECT_EQ(entry(frame, 2), std::make_pair(uint64_t{0}, true));
  }
  const uint32_t renewed8 = IdOf(writer.SlotAt(CaptureWriter::kFrameStorePrev));
  const uint32_t renewed9 = IdOf(writer.SlotAt(CaptureWriter::kFrameStoreCur));
  // Both frame stores get a new id, the previous half's too, although it holds no frames yet.
  EXPECT_NE(renewed8, store8);
  EXPECT_NE(renewed9, store9);

  // Cleared so that HasChanged speaks for the second call alone. That call finds the segments
  // already flagged, so it reports no change and leaves the store's id as it was.
  writer.ClearChanged();
  writer.Invalidate(true);
  EXPECT_FALSE(writer.HasChanged()) << "a segment is blanked once";
  EXPECT_EQ(IdOf(writer.SlotAt(CaptureWriter::kFrameStoreCur)), renewed9);
}

TEST(CaptureWriterFrames, SelectBlocksPicksTheLatestFramesAndTrimsTheLogsBeforeThem) {
  struct Case {
    const char* name;
    uint32_t frames;
    uint32_t maxFrames;
    uint32_t minProfilerFrame;
    uint32_t count, first, last;
    uint32_t prevBytes, curBytes;  // log bytes left in the previous and current half
  };
  // N = 4, two threads of 4 entries a frame: 64 log bytes per frame. After 6
  // frames the previous half holds 1-4, the current half 5-6.
  const Case cases[] = {
      {"no maximum", 6, 0, 0, 0, 0, 0, 256, 128},
      {"everything held", 6, 100, 0, 4, 3, 6, 256, 128},
      {"the last two", 6, 2, 0, 2, 5, 6, 0, 128},
      {"the last one", 6, 1, 0, 1, 6, 6, 0, 64},
      {"old profiler frames skipped", 6, 100, 1005, 2, 5, 6, 0, 128},
      {"inside the previous half", 6, 100, 1004, 3, 4, 6, 64, 128},
      {"nothing new enough", 6, 100, 5000, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureWriterSettings settings;
    settings.halfSize = 4;
    CaptureWriter writer(settings);
    writer.BeginCapture(1);
    ProfilerDriver profiler(writer);
    for (uint32_t i = 0; i < c.frames; ++i) profiler.Frame();
    // The byte counts in the table hold only if the rotation after frame 4 has happened, so this
    // is checked first.
    ASSERT_EQ(writer.previousHalfCount, 4u);
    writer.SelectBlocks(c.maxFrames, c.minProfilerFrame);
    EXPECT_EQ(writer.selectionCount, c.count);
    EXPECT_EQ(writer.selectionFirst, c.first);
    EXPECT_EQ(writer.selectionLast, c.last);
    EXPECT_EQ(writer.SlotAt(CaptureWriter::kThreadDataPrev).chunk->header->decodedSize,
              c.prevBytes);
    EXPECT_EQ(writer.SlotAt(CaptureWriter::kThreadDataCur).chunk->header->decodedSize, c.curBytes);
  }
}

TEST(CaptureWriterFrames, ChunkIdsThatRunFarAboveTheHeaderRestartJustAboveIt) {
  CaptureWriterSettings settings;
  settings.halfSize = 64;
  CaptureWriter writer(settings);
  writer.BeginCapture(1);
  ProfilerDriver profiler(writer);
  const uint32_t header = IdOf(writer.SlotAt(CaptureWriter::kFileHeader));
  uint32_t frames = 0;
  bool renumbered = false;
  // The bound ends the loop if the ids should fail to restart. Frames without threads are enough
  // here, because ending and rotating frames uses up ids even when no log is written.
  while (!renumbered && frames < 20000) {
    const uint32_t before = writer.chunkIdCounter;
    profiler.Frame({}, 0);
    ++frames;
    // Ids otherwise count upwards, so a counter lower than before the frame shows the restart.
    renumbered = writer.chunkIdCounter < before;
    if (!renumbered) {
      // The restart is tied to a rotation, so the ids may run past the window until the next
      // multiple of 64 frames. With the header at 1, a rotation that starts from a counter above 1
      // + 32768 + 16 = 32785 must have renumbered.
      EXPECT_FALSE(frames % 64 == 0 && before > header + CaptureWriter::kRenumberWindow + 16);
    }
  }
  ASSERT_TRUE(renumbered);
  EXPECT_EQ(frames % 64, 0u);
  const uint32_t newHeader = IdOf(writer.SlotAt(CaptureWriter::kFileHeader));
  // The header takes the id after its old one, so even the lowest new id differs from the header's
  // earlier id. Progress, label data and index follow directly.
  EXPECT_EQ(newHeader, header + 1);
  EXPECT_EQ(IdOf(writer.SlotAt(CaptureWriter::kProgress)), header + 2);
  EXPECT_EQ(IdOf(writer.SlotAt(CaptureWriter::kLabelData)), header + 3);
  EXPECT_EQ(IdOf(writer.SlotAt(CaptureWriter::kIndex)), header + 4);
  EXPECT_LT(writer.chunkIdCounter, header + 16);
  // No two chunks share an id, and the held frames still read.
  std::set<uint32_t> ids;
  for (uint32_t i = 0; i < CaptureWriter::kSlotCount; ++i) ids.insert(IdOf(writer.SlotAt(i)));
  EXPECT_EQ(ids.size(), CaptureWriter::kSlotCount);
  // The newest frame was stored before the restart, so its reference has to lead to its blob under
  // the new ids as well.
  EXPECT_NE(writer.LookupFrame(frames), nullptr);
  // A label ring recorded after the renumbering lands in the id it set.
  const char ring[] = "0123456789abcdef";
  // Filing the ring must not give the label chunk another id, or the order set by the restart
  // would be lost.
  ASSERT_TRUE(writer.AddRingBufferData(ring, 16, 10));
  EXPECT_EQ(IdOf(writer.SlotAt(CaptureWriter::kLabelData)), header + 3);
}

TEST(CaptureWriterFrames, ADiscardedFrameDropsBothHalvesAndARingChangeWaitsForTheNextFrame) {
  CaptureWriterSettings settings;
  settings.halfSize = 4;
  settings.autoPublish = true;
  CaptureWriter writer(settings);
  writer.BeginCapture(1);
  ProfilerDriver profiler(writer);
  // Five frames leave four in the previous half and one in the current, so the discard has
  // something to drop in both.
  for (int i = 0; i < 5; ++i) profiler.Frame();
  ASSERT_EQ(writer.GetBlockCount(), 5u);
  const uint32_t logsBefore = IdOf(writer.SlotAt(CaptureWriter::kThreadDataCur));

  // A ring change is filed once per capture-wide store: a second change
  // before the store is renewed is refused, the unchanged state is not.
  const char ring[] = "abcdefghijklmnop";
  ASSERT_TRUE(writer.AddRingBufferData(ring, 16, 8));
  EXPECT_FALSE(writer.AddRingBufferData(ring, 16, 12));
  EXPECT_TRUE(writer.AddRingBufferData(ring, 16, 8));

  // The discard empties both halves, not just the frame that is ending.
  EXPECT_FALSE(writer.EndFrameDiscard(false));
  EXPECT_EQ(writer.GetBlockCount(), 0u);
  // The discarded frame still uses up its number: five frames were kept before it, and the counter
  // goes on to 6.
  EXPECT_EQ(writer.frameCounter, 6u);
  for (uint32_t s : {CaptureWriter::kThreadDataPrev, CaptureWriter::kThreadDataCur,
                     CaptureWriter::kFrameBlobsPrev, CaptureWriter::kFrameBlobsCur})
    EXPECT_EQ(writer.SlotAt(s).chunk->header->decodedSize, 0u) << s;
  EXPECT_NE(IdOf(writer.SlotAt(CaptureWriter::kThreadDataCur)), logsBefore);
  EXPECT_EQ(writer.LookupFrame(5), nullptr);
  // The renewed capture-wide store takes the ring again.
  EXPECT_TRUE(writer.AddRingBufferData(ring, 16, 12));

  // Publication happens on MarkDirty with auto-publish, and only when dirty.
  EXPECT_EQ(writer.ReaderContext()->GetSize(), 0u);
  // With autoPublish set, marking the writer dirty exports the capture without a call to Publish.
  writer.MarkDirty();
  const uint64_t published = writer.ReaderContext()->GetSize();
  EXPECT_GT(published, 0u);
  // This frame is not followed by MarkDirty, so the Publish below leaves the exported capture at
  // its old size although a frame was added.
  profiler.Frame();
  writer.Publish();
  EXPECT_EQ(writer.ReaderContext()->GetSize(), published) << "not dirty: nothing re-exported";
}

TEST(StreamWriter, BeginLaysOutTheRecordAndRenewsItForTheNext) {
  StreamCaptureWriter writer(256);
  writer.Begin(10, 5);
  QDMX::ContainerContext& container = *writer.Container();
  ASSERT_EQ(container.chunks.size(), 10u);
  const std::pair<uint16_t, uint8_t> expected[10] = {{2050, 0}, {1050, 0}, {1050, 0}, {1050, 0},
                                                     {1070, 3}, {1070, 5}, {1070, 1}, {1070, 2},
                                                     {2081, 0}, {2071, 0}};
  // The configurations of slots 4 to 7 in that order, hence the index i - 4 below. The second is
  // the counter store's, whose 388 follows from the capacity of 256.
  const QDMX::KVStoreParams configs[4] = {
      {11, 0, 10, 16, 0}, {10, 3, 12, 388, 0}, {9, 0, 12, 16, 0}, {10, 4, 10, 132, 0}};
  for (uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    WriterSlot& slot = writer.SlotAt(i);
    EXPECT_EQ(IdOf(slot), 10 + i);
    EXPECT_EQ(slot.chunk->header->kind, expected[i].first);
    EXPECT_EQ(slot.chunk->header->flags, expected[i].second);
    // The chunk that ends the whole capture is laid out with each record but marked as excluded;
    // the other nine are not.
    EXPECT_EQ(slot.chunk->excluded, i == StreamCaptureWriter::kCaptureEnd);
    if (i >= 4 && i <= 7) {
      const QDMX::KVStoreParams stored = StoredParams(container, *slot.chunk);
      EXPECT_EQ(std::memcmp(&stored, &configs[i - 4], sizeof stored), 0);
    }
  }
  // Begin sets the sequence to one less than the first number, so NextSequence has to be called
  // before a record carries it: 5 after the first call, 6 after the second.
  EXPECT_EQ(writer.sequence, 4u);
  writer.NextSequence();
  writer.NextSequence();
  EXPECT_EQ(HighWord(writer.SlotAt(StreamCaptureWriter::kProgress)), 6u);
  EXPECT_EQ(HighWord(writer.SlotAt(StreamCaptureWriter::kFrameStore)), 6u);

  // A record filed into the capture store, then a second Begin: every chunk
  // is renewed and the store is empty again.
  WriterSlot& store = writer.SlotAt(StreamCaptureWriter::kCaptureStore);
  // AddData needs a store and a chunk to work on. The copied text and the record that describes it
  // both go into this chunk, and the record's reference goes into the store.
  writer.SetCurrentTarget(store.store.get(),
                          writer.SlotAt(StreamCaptureWriter::kRecordBlobs).chunk);
  const char first[] = "label one";
  const char second[] = "|two";
  // No key is set here, because AddData files under the label key itself. The lengths leave out
  // the terminating zeros: 9 + 4 = 13 bytes, so the segment is [500, 513).
  ASSERT_TRUE(writer.AddData(500, first, 9, second, 4));
  HeldLabels held = ReadLabels(container, *store.store);
  ASSERT_EQ(held.segments.size(), 1u);
  EXPECT_EQ(held.segments[0].begin, 500u);
  EXPECT_EQ(held.segments[0].end, 513u);
  EXPECT_EQ(held.bytes, "label one|two");

  // Set by hand, so that the zero expected after Begin shows that Begin resets it.
  writer.frameCount = 3;
  writer.Begin(100, 1);
  EXPECT_EQ(IdOf(writer.SlotAt(0)), 100u);
  EXPECT_EQ(IdOf(writer.SlotAt(9)), 109u);
  EXPECT_TRUE(writer.SlotAt(9).chunk->excluded);
  EXPECT_EQ(writer.frameCount, 0u);
  EXPECT_EQ(writer.sequence, 0u);
  EXPECT_TRUE(ReadLabels(*writer.Container(), *store.store).segments.empty());
  EXPECT_EQ(HighWord(writer.SlotAt(StreamCaptureWriter::kProgress)), 0u);
}

TEST(StreamWriter, PutRecordAndAddDataRefuseWhatTheyCannotFile) {
  StreamCaptureWriter writer(16);
  // The fields are begin, end, wordOffset and chunkId, in that order, which is why the second
  // record's 8 is read back as its chunk id below.
  const LabelSegment record{1, 2, 3, 4};
  EXPECT_FALSE(writer.PutRecord(record)) << "no container";
  writer.Begin(1, 1);
  EXPECT_FALSE(writer.PutRecord(record)) << "no current store";
  WriterSlot& store = writer.SlotAt(StreamCaptureWriter::kCaptureStore);
  writer.SetCurrentTarget(store.store.get(),
                          writer.SlotAt(StreamCaptureWriter::kRecordBlobs).chunk);
  const char text[] = "abc";
  struct Case {
    const char* name;
    uint64_t begin;
    const void* a;
    uint32_t aLength;
    const void* b;
    uint32_t bLength;
  };
  // A null run is refused when its length is not zero. The lengths 0xFFFFFFFF + 1 make 2^32, which
  // does not fit 32 bits, and UINT64_MAX - 1 + 3 wraps around 64 bits. The text has four bytes in
  // memory, so the oversized length has to be refused before a byte is copied.
  for (const Case& c :
       {Case{"null bytes", 0, nullptr, 3, nullptr, 0},
        Case{"null second bytes", 0, text, 3, nullptr, 1}, Case{"nothing", 0, text, 0, text, 0},
        Case{"total past 32 bits", 0, text, 0xFFFFFFFFu, text, 1},
        Case{"end past 64 bits", UINT64_MAX - 1, text, 3, nullptr, 0}}) {
    EXPECT_FALSE(writer.AddData(c.begin, c.a, c.aLength, c.b, c.bLength)) << c.name;
  }
  EXPECT_TRUE(ReadLabels(*writer.Container(), *store.store).segments.empty());
  // Records add up as one list under the current key.
  writer.SetCurrentKey(RecordKey::Capture(kTypeLabelSegments));
  // A chunk id above 30 bits cannot be referenced from a store.
  StreamCaptureWriter high(16);
  // The first id is chosen so that the record chunk, two slots further on, gets exactly
  // 0x40000000, the smallest id that needs 31 bits.
  high.Begin(0x40000000u - StreamCaptureWriter::kRecordBlobs, 1);
  high.SetCurrentTarget(high.SlotAt(StreamCaptureWriter::kCaptureStore).store.get(),
                        high.SlotAt(StreamCaptureWriter::kRecordBlobs).chunk);
  high.SetCurrentKey(RecordKey::Capture(kTypeLabelSegments));
  EXPECT_FALSE(high.PutRecord(record));
  // A refused record leaves no bytes behind, so the chunk holds nothing that the store does not
  // refer to.
  EXPECT_EQ(high.SlotAt(StreamCaptureWriter::kRecordBlobs).chunk->header->decodedSize, 0u);
  // The two records form one list under the current key, in the order in which they were put.
  ASSERT_TRUE(writer.PutRecord(record));
  ASSERT_TRUE(writer.PutRecord(LabelSegment{5, 6, 7, 8}));
  const HeldLabels held = ReadLabels(*writer.Container(), *store.store);
  ASSERT_EQ(held.segments.size(), 2u);
  EXPECT_EQ(held.segments[0].begin, 1u);
  EXPECT_EQ(held.segments[1].chunkId, 8u);
}

}  // namespace
}  // namespace LibKZ
