/*
 * Drives the stream's record functions with hand-made rings, thread logs and frame records,
 * without a running profiler. Expected bytes and chunk ids are worked out in each test and
 * compared with what the container reads back. Data goes from a ring through an append function
 * into a chunk, either copied into blocks reserved from a pool or referred to in place, so rings
 * and logs must outlive the reads. Chunks made directly by the record functions are looked up by
 * id after the container's id map is rebuilt. The segment tests share one order: reset, set or
 * open the segment, fill the thread table, then append frames.
 */
#include "profiler/recording/stream_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/capture_writer.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"
#include "profiler/capture/container_library.h"

namespace ZVT::Profiler::Recording {
namespace {

// Each row gives p, q, s and the window they must yield. The oldest intact byte is at q - s, so p
// = 100, q = 5000, s = 1000 starts at 4000. In full mode 4500, 5000, 1600 starts at 3400 when
// copied, and at 3500 in zero-copy, 1600 / 16 = 100 bytes later. Positions count from 1 once there
// is a ring with labels, which is why 0 to 50 gives 49 bytes.
TEST(StreamRecords, LabelWindow) {
  struct Case {
    const char* what;
    uint64_t p, q, s;
    bool full, zeroCopy;
    // In full mode tableStart and dataStart part: the frame's own labels still begin at 4500 while
    // the written bytes reach back to 3400. Without a ring bytes can be 50 and writeData still
    // false, so callers must go by writeData.
    MicroProfileStreamLabelWindow expected;
  } cases[] = {
      {"no ring, no labels", 0, 0, 0, false, false, {0, 0, 0, false}},
      {"no ring, labels", 0, 50, 0, false, false, {1, 0, 50, false}},
      {"first label byte", 0, 50, 1000, false, false, {1, 1, 49, true}},
      {"inside the ring", 100, 300, 1000, false, false, {100, 100, 200, true}},
      {"no new labels", 300, 300, 1000, false, false, {300, 300, 0, false}},
      {"full: the intact ring", 100, 300, 1000, true, false, {100, 1, 299, true}},
      {"start overwritten", 100, 5000, 1000, false, false, {4000, 4000, 1000, true}},
      {"full, copied", 4500, 5000, 1600, true, false, {4500, 3400, 1600, true}},
      {"full, zero-copy leaves a sixteenth",
       4500,
       5000,
       1600,
       true,
       true,
       {4500, 3500, 1500, true}},
      {"zero-copy outside full mode", 4500, 5000, 1600, false, true, {4500, 4500, 500, true}},
  };
  for (const Case& c : cases) {
    const MicroProfileStreamLabelWindow w =
        MicroProfileStreamComputeLabelWindow(c.p, c.q, c.s, c.full, c.zeroCopy);
    // The row's text is added to each failure, since the loop's line number alone does not tell
    // which case failed.
    EXPECT_EQ(w.tableStart, c.expected.tableStart) << c.what;
    EXPECT_EQ(w.dataStart, c.expected.dataStart) << c.what;
    EXPECT_EQ(w.bytes, c.expected.bytes) << c.what;
    EXPECT_EQ(w.writeData, c.expected.writeData) << c.what;
  }
}

// Reads a chunk's whole decoded content. An empty chunk gives an empty vector without a read. The
// check is an EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
// function that returns one.
std::vector<uint8_t> chunkBytes(QDMX::ContainerContext& container, QDMX::DataChunk& chunk) {
  std::vector<uint8_t> out(chunk.header->decodedSize);
  if (!out.empty()) {
    EXPECT_TRUE(container.ReadChunkData(chunk, 0, static_cast<uint32_t>(out.size()), out.data(),
                                        static_cast<uint32_t>(out.size())));
  }
  return out;
}

// A range that wraps the ring's end, appended by copy and by reference;
// then the threads overwrite the ring: the copy keeps the frame's bytes,
// the reference shows the new ones.
TEST(StreamRecords, RingRangesByCopyAndByReference) {
  // The pool gets this counter's address, so the counter is declared first and is destroyed after
  // the pool.
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(
      pool.initialise({4 * kStreamBlockBytes, 4 * kStreamBlockBytes, 4 * kStreamBlockBytes, 4, 0}));
  std::vector<uint8_t> ring(200'000);
  // The first term repeats every 256 bytes; the second shifts the pattern by one every 512. Bytes
  // 65,536 apart therefore differ by 128, so a piece of that size put in the wrong place would not
  // compare equal.
  for (size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  // 750,000 modulo the ring's 200,000 is 150,000. The three full laps show that the running
  // position is reduced to a ring offset.
  const uint64_t start = 3 * ring.size() + 150'000;  // running position
  const uint64_t length = 120'000;                   // 50,000 to the end, 70,000 from 0
  std::vector<uint8_t> expected(ring.begin() + 150'000, ring.end());
  expected.insert(expected.end(), ring.begin(), ring.begin() + 70'000);

  QDMX::ContainerContext container;
  uint32_t nextId = 1;
  QDMX::DataChunk* copied =
      MicroProfileStreamNewChunk(container, nextId, LibKZ::kKindData, kStreamThreadDataFlags);
  QDMX::DataChunk* referred =
      MicroProfileStreamNewChunk(container, nextId, LibKZ::kKindData, kStreamLabelDataFlags);
  ASSERT_NE(copied, nullptr);
  ASSERT_NE(referred, nullptr);
  EXPECT_EQ(nextId, 3u);
  MicroProfileStreamPayloadBlocks blocks;
  // Reserves just the 120,000 bytes of the range. Both pieces of the wrapped range are drawn from
  // this one reservation.
  ASSERT_TRUE(pool.reserve(length, blocks, 0));
  // The last argument picks the mode: the blocks for a copy, null for a reference to the ring
  // itself. Both chunks take the same range, so they must read alike until the ring changes.
  ASSERT_TRUE(
      MicroProfileStreamAppendRing(*copied, ring.data(), ring.size(), start, length, &blocks));
  ASSERT_TRUE(
      MicroProfileStreamAppendRing(*referred, ring.data(), ring.size(), start, length, nullptr));
  // MicroProfileStreamNewChunk leaves the id map to its caller, so it is rebuilt once after both
  // chunks are filled.
  ASSERT_TRUE(container.RebuildChunkIdMap());
  EXPECT_EQ(copied->header->flags, kStreamThreadDataFlags);
  EXPECT_EQ(referred->header->flags, kStreamLabelDataFlags);
  EXPECT_EQ(chunkBytes(container, *copied), expected);
  EXPECT_EQ(chunkBytes(container, *referred), expected);

  // One value over the whole ring makes the two modes differ: a chunk that refers to the ring
  // reads 0xAB throughout.
  std::memset(ring.data(), 0xAB, ring.size());
  EXPECT_EQ(chunkBytes(container, *copied), expected);
  EXPECT_EQ(chunkBytes(container, *referred), std::vector<uint8_t>(length, 0xAB));

  // Beyond the reservation nothing is copied; beyond the ring nothing is
  // taken.
  EXPECT_FALSE(
      MicroProfileStreamAppendToChunk(*copied, ring.data(), blocks.reservedBytes, &blocks));
  // 200,001 bytes from a ring of 200,000 would take its first byte twice.
  EXPECT_FALSE(MicroProfileStreamAppendRing(*referred, ring.data(), ring.size(), 0, ring.size() + 1,
                                            nullptr));
  // The refused copy added nothing: the chunk still has the 120,000 bytes of the first append.
  EXPECT_EQ(copied->header->decodedSize, length);
}

// A log of 16 entries whose ring the test holds.
struct SmallLog {
  // Entry i holds 0x1000 + i, so an entry read back tells the ring index it came from.
  uint64_t ring[16];
  MicroProfileThreadLog log{};
  SmallLog() {
    for (uint64_t i = 0; i < 16; ++i) ring[i] = 0x1000 + i;
    // The log points into this same object, so a SmallLog must stay where it was built and outlive
    // every chunk that refers to its entries.
    log.buffer.store(ring);
    log.capacity = 16;
  }
};

// Positions are ring indexes from 0 to 15. From 13 to 2 takes three entries to the ring's end and
// two from its start. Equal positions mean no entries, so a frame can show at most 15 of the 16: a
// full lap looks like an idle thread.
TEST(StreamRecords, ThreadEntriesOfAFrame) {
  struct Case {
    uint32_t begin, end;
    bool ok;
    std::vector<uint64_t> entries;
  } cases[] = {
      {3, 9, true, {0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008}},
      {13, 2, true, {0x100D, 0x100E, 0x100F, 0x1000, 0x1001}},
      {0, 15, true, {}},  // filled below
      {5, 5, true, {}},
      {16, 2, false, {}},  // a position the ring does not hold
      {2, 40, false, {}},
  };
  for (uint64_t i = 0; i < 15; ++i) cases[2].entries.push_back(0x1000 + i);

  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise({kStreamBlockBytes, kStreamBlockBytes, kStreamBlockBytes, 4, 0}));
  // Both modes must give the same counts, locations and bytes. Each pass has its own log and
  // container, and all rows append to one chunk, so later rows start at a nonzero offset.
  for (bool copy : {false, true}) {
    SmallLog small;
    QDMX::ContainerContext container;
    // An id other than 1 shows that the upper half of the location comes from the chunk.
    uint32_t nextId = 5;
    QDMX::DataChunk* chunk =
        MicroProfileStreamNewChunk(container, nextId, LibKZ::kKindData, kStreamThreadDataFlags);
    ASSERT_NE(chunk, nullptr);
    MicroProfileStreamPayloadBlocks blocks;
    ASSERT_TRUE(pool.reserve(kStreamBlockBytes, blocks, 0));
    std::vector<uint64_t> all;
    for (const Case& c : cases) {
      // The location names where the entries begin, so the size is taken before the append.
      const uint32_t before = chunk->header->decodedSize;
      // Both outputs start at 99, so a row that appends nothing passes only if the function writes
      // zeros, also when it returns false.
      uint32_t count = 99;
      uint64_t location = 99;
      EXPECT_EQ(MicroProfileStreamAppendThreadEntries(*chunk, small.log, c.begin, c.end,
                                                      copy ? &blocks : nullptr, &count, &location),
                c.ok)
          << c.begin << " " << c.end;
      EXPECT_EQ(count, c.entries.size());
      EXPECT_EQ(MicroProfileStreamFrameEntryCount(small.log, c.begin, c.end), c.entries.size());
      // The offset is in entries, not bytes. The second row follows six entries, 48 bytes, so its
      // location is 5 << 32 | 6; the third follows eleven and gets 5 << 32 | 11.
      EXPECT_EQ(location, c.entries.empty() ? 0 : (uint64_t{5} << 32) | (before / 8));
      all.insert(all.end(), c.entries.begin(), c.entries.end());
    }
    ASSERT_TRUE(container.RebuildChunkIdMap());
    const std::vector<uint8_t> bytes = chunkBytes(container, *chunk);
    // The two refused rows leave nothing behind: 6 + 5 + 15 entries make 208 bytes.
    ASSERT_EQ(bytes.size(), all.size() * 8);
    EXPECT_EQ(std::memcmp(bytes.data(), all.data(), bytes.size()), 0);
  }
}

TEST(StreamRecords, RequestedBytesOfAFrame) {
  SmallLog a, b;
  MicroProfileThreadLog* logs[ZVT::Profiler::Core::kFrameLogSlots] = {};
  logs[0] = &a.log;
  logs[7] = &b.log;
  ZVT::Profiler::Core::FrameRecord frame{}, next{};
  frame.logPositions[0] = 3;
  next.logPositions[0] = 9;  // 6 entries
  // Positions 14, 15 and 0 are three entries; a plain difference of 1 - 14 would be wrong for a
  // range that wraps.
  frame.logPositions[7] = 14;
  next.logPositions[7] = 1;  // 3 entries, wrapping
  // logs[9] is null, so the positions alone must not add bytes or lead to a read through the
  // pointer.
  frame.logPositions[9] = 1;
  next.logPositions[9] = 8;  // a free slot: not counted
  const MicroProfileStreamLabelWindow labels =
      MicroProfileStreamComputeLabelWindow(100, 300, 1000, false, false);
  // 9 entries of 8 bytes are 72, and the label window from 100 to 300 adds 200: 272 bytes.
  EXPECT_EQ(MicroProfileStreamRequestedBytes(frame, next, logs, labels), 9 * 8 + 200u);
  // With p equal to q the window writes no data, so only the 72 bytes of entries remain.
  const MicroProfileStreamLabelWindow none =
      MicroProfileStreamComputeLabelWindow(300, 300, 1000, false, false);
  EXPECT_EQ(MicroProfileStreamRequestedBytes(frame, next, logs, none), 9 * 8u);
}

// The limit is the newest end less the ring's size, and ranges ending at or below it go. Ends 400,
// 1400, 2300 with a ring of 1000 give 1300: 400 goes, 1400 stays. With a newest end of 900 the
// unsigned difference would wrap, yet both ranges must stay.
TEST(StreamRecords, OverwrittenLabelRangesAreDropped) {
  struct Case {
    uint64_t ringSize;
    std::vector<uint64_t> ends;
    size_t kept;
  } cases[] = {
      {1000, {}, 0},
      {1000, {400, 900}, 2},             // nothing overwritten yet
      {1000, {400, 1400, 2300}, 2},      // 400 is overwritten, 1400 is not
      {1000, {1300, 1301, 2300}, 2},     // a range ending exactly at the limit goes
      {1000, {100, 200, 300, 5000}, 1},  // only the newest is intact
      {0, {100, 200}, 0},                // no ring: nothing is readable
  };
  for (const Case& c : cases) {
    std::deque<MicroProfileStreamLabelRange> ranges;
    // Ranges follow each other without gaps, each starting where the last ended, as frames write
    // them. Running positions start at 1.
    uint64_t start = 1;
    for (uint64_t end : c.ends) {
      ranges.push_back({start, end, uint64_t{ranges.size() + 1} << 32});
      start = end;
    }
    MicroProfileStreamDropOverwrittenLabelRanges(ranges, c.ringSize);
    // The count must hold before the loop below indexes the deque, hence ASSERT.
    ASSERT_EQ(ranges.size(), c.kept) << c.ringSize << " " << c.ends.size();
    // Ranges are dropped from the front, so the survivors are the last `kept` ends in their old
    // order.
    for (size_t i = 0; i < c.kept; ++i)
      EXPECT_EQ(ranges[i].end, c.ends[c.ends.size() - c.kept + i]);
  }
}

// A frame follows the last closed segment when its number is that segment's end plus 1: 301 after
// 300 does, 305 does not. The last row shows that the option has no effect once the segment holds
// frames.
TEST(StreamRecords, FullLabelModeAtASegmentsFirstFrame) {
  struct Case {
    uint32_t framesInSegment;
    bool segmentClosed;
    uint32_t lastClosedEnd, profilerFrame;
    bool everySegment, full;
  } cases[] = {
      {0, false, 0, 10, false, true},     // the stream's first segment
      {0, true, 300, 301, false, false},  // follows the last segment
      {0, true, 300, 305, false, true},   // frames were skipped
      {0, true, 300, 301, true, true},    // asked for at every segment
      {5, false, 0, 10, true, false},     // not the segment's first frame
  };
  for (const Case& c : cases) {
    MicroProfileStreamSegment segment;
    segment.framesInSegment = c.framesInSegment;
    segment.segmentClosed = c.segmentClosed;
    segment.lastClosedSegmentEnd = c.lastClosedEnd;
    EXPECT_EQ(MicroProfileStreamFullLabelMode(segment, c.profilerFrame, c.everySegment), c.full)
        << c.framesInSegment << " " << c.profilerFrame;
  }
}

TEST(StreamRecords, ThreadTableAndSegmentThreads) {
  SmallLog a, b;
  a.log.serial = 4;
  std::strcpy(a.log.name, "Main");
  b.log.serial = 9;
  b.log.isGpuLog = 1;
  std::strcpy(b.log.name, "GPU");
  MicroProfileThreadLog* logs[ZVT::Profiler::Core::kFrameLogSlots] = {};
  // The slots 2 and 40 differ from the serials 4 and 9, so a table keyed by slot instead of serial
  // would fail below.
  logs[2] = &a.log;
  logs[40] = &b.log;

  MicroProfileStreamSegment segment;
  segment.streamFrame = 77;
  // Leaves a thread and a frame number of an earlier stream in the segment; reset must remove
  // both.
  segment.threads[1].name = "left over";
  segment.reset("Linux x86_64", 1234);
  EXPECT_EQ(segment.streamFrame, 1u);
  EXPECT_EQ(segment.nextChunkId, 1u);
  // This start value differs from the count of 10 passed next, so the first update reads the logs.
  EXPECT_EQ(segment.threadLogSerialSeen, 0xFFFFFFFFu);
  EXPECT_EQ(segment.recordingStartFrame, 1234u);
  EXPECT_EQ(segment.platformInfo, "Linux x86_64");
  EXPECT_TRUE(segment.threads.empty());

  MicroProfileStreamUpdateThreadTable(segment, logs, 10);
  // Checked before the lookups, because operator[] on the map would itself add an entry for a
  // missing serial.
  ASSERT_EQ(segment.threads.size(), 2u);
  EXPECT_EQ(segment.threads[4].name, "Main");
  EXPECT_EQ(segment.threads[4].ringCapacity, 16u);
  EXPECT_EQ(segment.threads[9].gpuLog, 1);
  // The same count: the table is not read again.
  std::strcpy(a.log.name, "Renamed");
  MicroProfileStreamUpdateThreadTable(segment, logs, 10);
  EXPECT_EQ(segment.threads[4].name, "Main");
  // Only a changed count makes the table read the logs again; it then replaces the entry of a
  // serial it already has.
  MicroProfileStreamUpdateThreadTable(segment, logs, 11);
  EXPECT_EQ(segment.threads[4].name, "Renamed");

  // New table entries carry lastGeneration 0, so the first segment's generation must be 1 to
  // differ from it.
  segment.generation = 1;
  EXPECT_TRUE(MicroProfileStreamNoteSegmentThread(segment, 4));
  EXPECT_TRUE(MicroProfileStreamNoteSegmentThread(segment, 9));
  EXPECT_TRUE(MicroProfileStreamNoteSegmentThread(segment, 4));
  EXPECT_FALSE(MicroProfileStreamNoteSegmentThread(segment, 5));
  // Serial 4 was noted twice but is listed once, and the unknown serial 5 was not added.
  EXPECT_EQ(segment.segmentThreads, (std::vector<uint32_t>{4, 9}));
  // A new segment needs both steps: a new generation, so that threads can be named again, and an
  // empty list.
  segment.generation = 2;
  segment.segmentThreads.clear();
  EXPECT_TRUE(MicroProfileStreamNoteSegmentThread(segment, 9));
  EXPECT_EQ(segment.segmentThreads, (std::vector<uint32_t>{9}));
}

// Three logs, one idle this frame, one whose range wraps; the chunk holds
// the entries in slot order and each thread has its block.
TEST(StreamRecords, FrameThreadData) {
  SmallLog a, idle, c;
  a.log.serial = 1;
  idle.log.serial = 2;
  c.log.serial = 3;
  // Gives this log values of its own, so the chunk's bytes show which log each entry came from.
  for (uint64_t i = 0; i < 16; ++i) c.ring[i] = 0x3000 + i;
  MicroProfileThreadLog* logs[ZVT::Profiler::Core::kFrameLogSlots] = {};
  logs[0] = &a.log;
  logs[1] = &idle.log;
  logs[5] = &c.log;
  ZVT::Profiler::Core::FrameRecord frame{}, next{};
  frame.logPositions[0] = 2;
  next.logPositions[0] = 5;
  frame.logPositions[1] = next.logPositions[1] = 7;
  frame.logPositions[5] = 14;
  next.logPositions[5] = 1;

  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  ASSERT_TRUE(pool.initialise({kStreamBlockBytes, kStreamBlockBytes, kStreamBlockBytes, 4, 0}));
  MicroProfileStreamPayloadBlocks blocks;
  // The empty label window asks for no label bytes, so the request is 3 + 0 + 3 entries, 48 bytes,
  // and one block holds them.
  ASSERT_TRUE(pool.reserve(MicroProfileStreamRequestedBytes(frame, next, logs, {}), blocks, 0));
  EXPECT_EQ(blocks.blockCount, 1u);

  QDMX::ContainerContext container;
  MicroProfileStreamSegment segment;
  segment.reset("", 0);
  // Set after reset, which puts the chunk id and the stream frame back to 1.
  segment.nextChunkId = 3;
  segment.streamFrame = 42;
  segment.generation = 1;
  // The table must know the serials before the frame is appended, or the append fails as it does
  // for the stranger below.
  MicroProfileStreamUpdateThreadTable(segment, logs, 3);
  ASSERT_TRUE(
      MicroProfileStreamAppendFrameThreadData(container, segment, frame, next, logs, &blocks));
  ASSERT_TRUE(container.RebuildChunkIdMap());
  QDMX::DataChunk* chunk = container.LookupChunk(3);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->header->flags, kStreamThreadDataFlags);
  // The sequence lies in header bytes 12 to 15, which are the upper half of the 64-bit kindData.
  EXPECT_EQ(chunk->header->kindData >> 32, 42u);
  const std::vector<uint64_t> expected = {0x1002, 0x1003, 0x1004, 0x300E, 0x300F, 0x3000};
  const std::vector<uint8_t> bytes = chunkBytes(container, *chunk);
  ASSERT_EQ(bytes.size(), expected.size() * 8);
  EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), bytes.size()), 0);
  EXPECT_EQ(blocks.bytesWritten, expected.size() * 8);

  ASSERT_EQ(segment.frameThreadBlocks.size(), 3u);
  // The idle thread still gets a block, with count and location 0. Serial 3 starts after the three
  // entries of serial 1, hence the offset 3 in chunk 3.
  const struct {
    uint32_t serial, count;
    uint64_t location;
  } want[] = {{1, 3, uint64_t{3} << 32}, {2, 0, 0}, {3, 3, (uint64_t{3} << 32) | 3}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segment.frameThreadBlocks[i].threadId, want[i].serial) << i;
    EXPECT_EQ(segment.frameThreadBlocks[i].entryCount, want[i].count) << i;
    EXPECT_EQ(segment.frameThreadBlocks[i].location, want[i].location) << i;
  }
  // The idle thread is named in the segment too, as its block refers to it by serial.
  EXPECT_EQ(segment.segmentThreads, (std::vector<uint32_t>{1, 2, 3}));

  // A log the thread table has not seen fails the frame.
  SmallLog stranger;
  stranger.log.serial = 8;
  // Slot 9's positions are 0 in both records, so the frame fails for the unknown serial alone,
  // without an entry to append.
  logs[9] = &stranger.log;
  EXPECT_FALSE(
      MicroProfileStreamAppendFrameThreadData(container, segment, frame, next, logs, nullptr));
}

TEST(StreamRecords, LabelDataOfAFrame) {
  std::vector<uint8_t> ring(1000);
  for (size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<uint8_t>(i % 251);
  QDMX::ContainerContext container;
  MicroProfileStreamSegment segment;
  segment.reset("", 0);
  segment.nextChunkId = 12;
  segment.streamFrame = 300;
  // Running positions 2,900 to 3,300: 100 bytes to the ring's end, 300 from
  // its start.
  const MicroProfileStreamLabelWindow window =
      MicroProfileStreamComputeLabelWindow(2900, 3300, ring.size(), false, false);
  ASSERT_TRUE(window.writeData);
  ASSERT_TRUE(MicroProfileStreamAppendLabelData(container, segment, ring.data(), ring.size(),
                                                window, nullptr));
  // A frame without new labels adds no chunk.
  ASSERT_TRUE(MicroProfileStreamAppendLabelData(
      container, segment, ring.data(), ring.size(),
      MicroProfileStreamComputeLabelWindow(3300, 3300, ring.size(), false, false), nullptr));
  ASSERT_TRUE(container.RebuildChunkIdMap());
  // The id moved by one for two calls: a window without data takes no chunk id.
  EXPECT_EQ(segment.nextChunkId, 13u);
  QDMX::DataChunk* chunk = container.LookupChunk(12);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->header->kind, LibKZ::kKindData);
  EXPECT_EQ(chunk->header->flags, kStreamLabelDataFlags);
  EXPECT_EQ(chunk->header->kindData >> 32, 300u);
  // Running position 2,900 is offset 900 in a ring of 1000, so the chunk holds the last 100 bytes
  // and then the first 300.
  std::vector<uint8_t> expected(ring.begin() + 900, ring.end());
  expected.insert(expected.end(), ring.begin(), ring.begin() + 300);
  EXPECT_EQ(chunkBytes(container, *chunk), expected);
  // The frame without labels added no range either. The one range keeps running positions, not
  // ring offsets, so it can later be compared with newer ends.
  ASSERT_EQ(segment.labelRanges.size(), 1u);
  EXPECT_EQ(segment.labelRanges[0].start, 2900u);
  EXPECT_EQ(segment.labelRanges[0].end, 3300u);
  EXPECT_EQ(segment.labelRanges[0].location, uint64_t{12} << 32);
}

// 600 frames from profiler frame 1000 on: segments of 256, 256 and 88,
// each opened with its header chunk after its writer's chunks, and only
// the frames that follow a closed segment without a gap skip the whole
// label ring.
TEST(StreamRecords, SegmentsOf256Frames) {
  QDMX::ContainerContext container;
  MicroProfileStreamSegment segment;
  segment.reset("", 1000);
  constexpr uint32_t kWriterChunks = 10;  // what a writer takes per capture, say
  std::vector<uint32_t> firstFrames, headerIds;
  uint32_t closes = 0;
  bool open = false;
  for (uint32_t i = 0; i < 600; ++i) {
    const uint32_t profilerFrame = 1000 + i;
    // Asked before the frame is counted in, because the answer depends on framesInSegment still
    // being 0. At i = 256 the frame is 1256 and the last segment ended at 1255, so the full ring
    // is not needed.
    const bool full = MicroProfileStreamFullLabelMode(segment, profilerFrame, false);
    EXPECT_EQ(full, i == 0) << i;
    if (!open) {
      // Stands in for a capture writer that took ten ids from the segment's next one: ids 1 to 10,
      // which leaves 11 for the header chunk.
      const uint32_t writerLast = segment.nextChunkId + kWriterChunks - 1;
      ASSERT_TRUE(MicroProfileStreamOpenSegment(container, segment, writerLast, segment.streamFrame,
                                                profilerFrame, 5000 + i));
      headerIds.push_back(writerLast + 1);
      firstFrames.push_back(segment.segmentFirstFrame);
      open = true;
    }
    // Returns true on the 256th frame of a segment, here at i = 255 and i = 511. The close is
    // reported with that same frame's number, which the next frame is compared with.
    if (MicroProfileStreamAdvanceFrame(segment, profilerFrame, uint64_t{1} << (i % 3), 6000 + i)) {
      MicroProfileStreamSegmentClosed(segment, profilerFrame);
      ++closes;
      open = false;
    }
  }
  EXPECT_EQ(closes, 2u);
  // The last segment stays open with 88 frames, so two closes go with three openings.
  EXPECT_EQ(segment.framesInSegment, 600u - 512u);
  // streamFrame is the number of the next frame, one past the 600 written, while lastProfilerFrame
  // is the last one counted.
  EXPECT_EQ(segment.streamFrame, 601u);
  EXPECT_EQ(segment.lastProfilerFrame, 1599u);
  EXPECT_EQ(segment.segmentTick, 6599u);
  // The tags 1, 2 and 4 take turns and are combined by OR into 7.
  EXPECT_EQ(segment.tagMask, 7u);
  // The generation grows by one with each opened segment, which lets a thread be named again in
  // each.
  EXPECT_EQ(segment.generation, 3u);
  EXPECT_EQ(firstFrames, (std::vector<uint32_t>{1, 257, 513}));
  ASSERT_TRUE(container.RebuildChunkIdMap());
  const uint32_t profilerFrames[] = {1000, 1256, 1512};
  for (size_t s = 0; s < headerIds.size(); ++s) {
    QDMX::DataChunk* header = container.LookupChunk(headerIds[s]);
    ASSERT_NE(header, nullptr) << s;
    EXPECT_EQ(header->header->kind, LibKZ::kKindRecordBegin);
    uint64_t frames = 0;
    // The header chunk's first word, n << 32 | f, lies where other chunks have their magic, so it
    // is copied out as one 64-bit value.
    std::memcpy(&frames, header->header->magic, sizeof frames);
    EXPECT_EQ(frames, (uint64_t{profilerFrames[s]} << 32) | firstFrames[s]) << s;
    // The tick is the one given at opening, 5000 + i, so 5000, 5256 and 5512 for the three
    // segments.
    EXPECT_EQ(header->header->kindData, 5000u + profilerFrames[s] - 1000) << s;
  }
  // Ids run on: each segment starts after the last one's header.
  EXPECT_EQ(headerIds, (std::vector<uint32_t>{11, 22, 33}));
  // A gap after a closed segment writes the whole ring again.
  MicroProfileStreamSegmentClosed(segment, 1599);
  // Frame 1600 comes right after 1599 and needs no full ring; 1602 leaves out two frames and does.
  EXPECT_FALSE(MicroProfileStreamFullLabelMode(segment, 1600, false));
  EXPECT_TRUE(MicroProfileStreamFullLabelMode(segment, 1602, false));
}

TEST(StreamRecords, StartAndEndBlocks) {
  LibKZ::Initialize();
  QDMX::ContainerContext container;
  uint32_t nextId = 1;
  ASSERT_TRUE(MicroProfileStreamWriteStartBlocks(container, nextId));
  ASSERT_TRUE(MicroProfileStreamWriteEndOfCapture(container, nextId));
  EXPECT_EQ(nextId, 4u);

  // The ids follow the order of writing. No rebuild of the id map is needed here, unlike after
  // MicroProfileStreamNewChunk.
  QDMX::DataChunk* file = container.LookupChunk(1);
  QDMX::DataChunk* begin = container.LookupChunk(2);
  QDMX::DataChunk* end = container.LookupChunk(3);
  ASSERT_TRUE(file && begin && end);
  EXPECT_EQ(file->header->kind, QDMX::FileHeader);
  const std::vector<uint8_t> banner = chunkBytes(container, *file);
  const std::string text(banner.begin(), banner.end());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("[[ Open with LibKZ :: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), " ]]");
  // The chunk's size must count the text alone, without a terminating zero.
  EXPECT_EQ(text.find('\0'), std::string::npos);

  EXPECT_EQ(begin->header->kind, LibKZ::kKindCaptureBegin);
  uint64_t mode = 0;
  // The mode is in the header's first word, so the chunk needs no data and its decoded size is 0.
  std::memcpy(&mode, begin->header->magic, sizeof mode);
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(begin->header->decodedSize, 0u);
  EXPECT_EQ(end->header->kind, LibKZ::kKindCaptureEnd);
  EXPECT_EQ(end->header->decodedSize, 0u);

  // In a compressed container the banner stays readable text while the
  // frames' data is compressed.
  static const uint8_t entries[64] = {1, 2, 3};
  QDMX::DataChunk* data =
      MicroProfileStreamNewChunk(container, nextId, LibKZ::kKindData, kStreamThreadDataFlags);
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(MicroProfileStreamAppendToChunk(*data, entries, sizeof entries, nullptr));
  // Set after the chunks exist: the data chunk's header changes to the new encoding, while the
  // file header keeps Raw.
  container.SetEncoding(QDMX::LZ4);
  EXPECT_EQ(file->header->encoding, QDMX::Raw);
  EXPECT_EQ(data->header->encoding, QDMX::LZ4);
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
