// Synthetic captures for the reading side's tests, benchmarks and tools:
// a container holding one capture with one record, built chunk by chunk as
// the record format lays it out (markers, a data chunk with the tables,
// thread-log words and label bytes, and the four record stores in the slot
// order 3, 5, 1, 2), written in the compact binary form.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/kv_store.h"

namespace LibKZ::testcap {

// Log entry words as the profiler writes them.
inline constexpr uint64_t kTick48 = (uint64_t{1} << 48) - 1;
// The top three bits hold the entry type, here 1, the next thirteen the timer and the low 48 the
// tick. Enter(2, 5) is 0x2002000000000005. Wider arguments wrap instead of spilling into a
// neighbouring field, so timer 8193 is written as timer 1.
inline uint64_t Enter(uint32_t timer, uint64_t tick) {
  return uint64_t{1} << 61 | uint64_t{timer & 0x1FFF} << 48 | (tick & kTick48);
}
// Same layout as Enter with type 0, so the top three bits stay clear and Leave(0, 0) is an
// all-zero word.
inline uint64_t Leave(uint32_t timer, uint64_t tick) {
  return uint64_t{timer & 0x1FFF} << 48 | (tick & kTick48);
}
// Type 3. Bits 48 to 60 stay zero, and an address keeps only its low 48 bits.
inline uint64_t LabelAt(uint64_t address) { return uint64_t{3} << 61 | (address & kTick48); }
// Type 5, with the label itself in the low 48 bits, which leaves room for at most six bytes.
inline uint64_t LabelLiteral(uint64_t bits) { return uint64_t{5} << 61 | (bits & kTick48); }
// Type 6, with the string flag in bit 60, units in bits 58 and 59 and the extended type in bits 50
// to 57. Extended(1, 2, true) is 0xD804000000000000. Units of 4 wrap to 0, and Extended(0, 3,
// true) equals kContinuation, so that combination can't serve as an ordinary header.
inline uint64_t Extended(uint32_t type, uint32_t units, bool stringFollows) {
  return uint64_t{6} << 61 | uint64_t{stringFollows} << 60 | uint64_t{units & 3} << 58 |
         uint64_t{type & 0xFF} << 50;
}
// The word that fills payload words: a continuation word.
inline constexpr uint64_t kContinuation = uint64_t{6} << 61 | uint64_t{1} << 60 | uint64_t{3} << 58;

struct Named {
  uint32_t id = 0;
  std::string name;
  uint32_t parentId = 0;  // groups: unused; timers: group id; counters: parent
};

// Build writes the tree links and the level exactly as given and derives none of them, so the
// caller has to keep them consistent with each other.
struct Counter {
  uint32_t id = 0;
  std::string name;
  uint32_t parentId = 0;
  uint32_t siblingId = 0;
  uint32_t firstChildId = 0;
  uint8_t level = 0;
};

// One thread's run of log words within a frame. `entries` may be empty; the block still gets a
// segment, with a count of 0.
struct Block {
  uint32_t threadId = 0;
  std::vector<uint64_t> entries;
  bool blanked = false;
};

// A frame's number comes from its position in Spec::frames, not from a field here. The order of
// `blocks` becomes the order of the frame's thread segments.
struct Frame {
  uint32_t profilerFrame = 0;
  uint64_t cpuBegin = 0, cpuEnd = 0, gpuBegin = 0, gpuEnd = 0;
  uint8_t markA = 0;
  std::vector<Block> blocks;
};

struct Spec {
  std::vector<Named> groups;   // ids 1..n in order
  std::vector<Named> timers;   // parentId: the group
  std::vector<Named> threads;  // parentId unused
  std::vector<Counter> counters;
  // 0 means no GPU thread: the scalar is then left out of the metadata store rather than written
  // as 0.
  uint32_t gpuThreadId = 0;
  std::vector<Frame> frames;  // numbered from 1
  // The label ring's bytes from address `labelBase` on.
  uint64_t labelBase = 0;
  // When empty, no label segment is written and `labelBase` has no effect.
  std::string labelBytes;
  // Thread-log words in a data chunk of their own, which table reads never
  // load whole.
  bool separateLogChunk = false;
};

namespace detail {

// Build holds the returned pointers while it adds further chunks, so it relies on `chunks` not
// moving its elements as it grows.
inline QDMX::DataChunk* AddChunk(QDMX::ContainerContext& container, uint32_t& nextId,
                                 uint16_t kind) {
  QDMX::ChunkHeader* header = container.CreateChunk(nextId++, true);
  if (header == nullptr) return nullptr;
  header->kind = kind;
  return &container.chunks.back();
}

}  // namespace detail

// The container bytes of `spec`; empty when any step fails.
inline std::vector<uint8_t> Build(const Spec& spec) {
  using QDMX::DataChunk;
  // The file header carries the library's defaults.
  Initialize();
  QDMX::ContainerContext container;
  // Ids follow creation order: file header 1, capture begin 2, record begin 3, data 4. A separate
  // log chunk takes 5 and moves the stores and end markers up by one.
  uint32_t nextId = 1;
  DataChunk* file = detail::AddChunk(container, nextId, QDMX::FileHeader);
  if (file == nullptr) return {};
  QDMX::ContainerContext::InitFileHeader(*file, 0);
  detail::AddChunk(container, nextId, kKindCaptureBegin);
  DataChunk* record = detail::AddChunk(container, nextId, kKindRecordBegin);
  DataChunk* data = detail::AddChunk(container, nextId, kKindData);
  DataChunk* log = spec.separateLogChunk ? detail::AddChunk(container, nextId, kKindData) : data;
  if (record == nullptr || data == nullptr || log == nullptr) return {};
  const uint32_t frameCount = static_cast<uint32_t>(spec.frames.size());
  const uint32_t firstProfiler = frameCount ? spec.frames[0].profilerFrame : 0;
  // The first word is the first frame's number, always 1 here, in little-endian bytes. The second
  // word and kindData come from the first frame, or are 0 without frames.
  std::memcpy(record->header->magic, "\1\0\0\0", 4);
  std::memcpy(record->header->magic + 4, &firstProfiler, 4);
  record->header->kindData = frameCount ? spec.frames[0].cpuBegin : 0;

  const uint8_t slots[4] = {kSlotFrames, kSlotCounters, kSlotCapture, kSlotMetadata};
  // Both arrays are indexed by slot number, not by position in `slots`, so a slot added there must
  // be below 7.
  DataChunk* stores[7] = {};
  // Declared after `container`, so the stores, which point to it, are destroyed first.
  std::vector<std::unique_ptr<QDMX::KVStore>> owned;
  QDMX::KVStore* store[7] = {};
  for (uint8_t slot : slots) {
    stores[slot] = detail::AddChunk(container, nextId, kKindStore);
    if (stores[slot] == nullptr) return {};
    stores[slot]->header->flags = slot;
  }
  for (uint8_t slot : slots) {
    owned.push_back(std::make_unique<QDMX::KVStore>(&container, stores[slot]));
    store[slot] = owned.back().get();
    // The highest frame is or-ed into kindData only after this call, which keeps the low word it
    // leaves there.
    if (!store[slot]->InitializeChunk(nullptr)) return {};
  }
  // The low word holds the store's parameter offset; the high word the
  // highest frame the store holds.
  stores[kSlotFrames]->header->kindData |= uint64_t{frameCount} << 32;

  FbBuilder builder;
  // `&=` doesn't short-circuit: after a failed step the later ones still run, and the result is
  // tested once, before writing.
  bool ok = true;
  for (size_t i = 0; i < spec.groups.size(); ++i) {
    BuildGroup(builder, {spec.groups[i].id, spec.groups[i].name, 0, 0});
    ok &= StoreTable(container, *data, *store[kSlotMetadata],
                     RecordKey::Id(kTypeGroup, spec.groups[i].id), builder);
  }
  // Groups get a count and no id list, unlike timers, threads and counters; that is why their ids
  // must run from 1 without gaps.
  ok &= StoreScalar(*store[kSlotMetadata], RecordKey::Capture(kTypeGroupCount),
                    static_cast<uint32_t>(spec.groups.size()));
  for (const Named& timer : spec.timers) {
    BuildTimer(builder, {timer.id, timer.name, timer.parentId, 0, 0});
    ok &= StoreTable(container, *data, *store[kSlotMetadata], RecordKey::Id(kTypeTimer, timer.id),
                     builder);
    ok &= AppendElement(*store[kSlotMetadata], RecordKey::Capture(kTypeTimerIds), &timer.id, 1);
  }
  for (const Named& thread : spec.threads) {
    BuildThread(builder, {thread.id, thread.name, 1024,
                          static_cast<uint8_t>(thread.id == spec.gpuThreadId)});
    ok &= StoreTable(container, *data, *store[kSlotMetadata], RecordKey::Id(kTypeThread, thread.id),
                     builder);
    ok &= AppendElement(*store[kSlotMetadata], RecordKey::Capture(kTypeThreadIds), &thread.id, 1);
  }
  if (spec.gpuThreadId != 0) {
    ok &= StoreScalar(*store[kSlotMetadata], RecordKey::Capture(kTypeGpuThread), spec.gpuThreadId);
  }
  for (const Counter& counter : spec.counters) {
    BuildCounter(builder, {counter.id, counter.name, counter.parentId, counter.siblingId,
                           counter.firstChildId, counter.level});
    ok &= StoreTable(container, *data, *store[kSlotMetadata],
                     RecordKey::Id(kTypeCounter, counter.id), builder);
    ok &= AppendElement(*store[kSlotMetadata], RecordKey::Capture(kTypeCounterIds), &counter.id, 1);
  }
  if (!spec.labelBytes.empty()) {
    // Align before reading the offset: the segment stores it in 8-byte words, so an unaligned
    // offset would be rounded down. A size of 100 becomes 104, which is word 13.
    ok &= container.AlignTo(*data, 8);
    const uint32_t offset = data->header->decodedSize;
    ok &= container.AppendData(*data, spec.labelBytes.data(),
                               static_cast<uint32_t>(spec.labelBytes.size()));
    const LabelSegment segment{spec.labelBase, spec.labelBase + spec.labelBytes.size(), offset / 8,
                               data->header->chunkId};
    const uint64_t reference =
        container.AppendRecord(*data, &segment, sizeof segment, false, false);
    // List elements are made of 32-bit words, so the 64-bit reference is split, low half first.
    const uint32_t words[2] = {static_cast<uint32_t>(reference & 0xFFFFFFFFu),
                               static_cast<uint32_t>(reference >> 32)};
    // A reference of 0 means the append failed; `&&` then keeps it out of the list.
    ok &= reference != 0 &&
          AppendElement(*store[kSlotCapture], RecordKey::Capture(kTypeLabelSegments), words, 2);
  }
  for (uint32_t f = 0; f < frameCount; ++f) {
    const Frame& frame = spec.frames[f];
    std::vector<ThreadSegment> segments;
    for (const Block& block : frame.blocks) {
      ThreadSegment segment;
      segment.threadId = block.threadId;
      // Counts words, not events, so payload and continuation words are included.
      segment.entryCount = static_cast<uint32_t>(block.entries.size());
      segment.reserved = block.blanked ? 1 : 0;
      if (!block.entries.empty()) {
        ok &= container.AlignTo(*log, 8);
        const uint32_t offset = log->header->decodedSize;
        ok &= container.AppendData(*log, block.entries.data(),
                                   static_cast<uint32_t>(block.entries.size() * 8));
        // Chunk id in the high half, word offset in the low half: byte offset 24 in chunk 4 gives
        // 0x0000000400000003.
        segment.location = uint64_t{log->header->chunkId} << 32 | offset / 8;
      }
      segments.push_back(segment);
    }
    FrameFields fields;
    fields.frameNumber = f + 1;
    fields.profilerFrame = frame.profilerFrame;
    fields.cpuTickBegin = frame.cpuBegin;
    fields.cpuTickEnd = frame.cpuEnd;
    fields.gpuTickBegin = frame.gpuBegin;
    fields.gpuTickEnd = frame.gpuEnd;
    fields.markA = frame.markA;
    // Points into `segments`, so it is taken only after the last push_back, and the vector must
    // live until BuildFrame has run.
    fields.threads = segments.data();
    fields.threadCount = static_cast<uint32_t>(segments.size());
    BuildFrame(builder, fields);
    ok &= StoreTable(container, *data, *store[kSlotFrames], RecordKey::Id(kTypeFrame, f + 1),
                     builder);
  }
  // A record without frames gets neither scalar; three frames give 1 and 3.
  if (frameCount != 0) {
    ok &= StoreScalar(*store[kSlotCapture], RecordKey::Capture(kTypeFirstFrame), 1);
    ok &= StoreScalar(*store[kSlotCapture], RecordKey::Capture(kTypeLastFrame), frameCount);
  }
  DataChunk* recordEnd = detail::AddChunk(container, nextId, kKindRecordEnd);
  if (recordEnd == nullptr) return {};
  // Frames are numbered from 1, so the count is also the last frame's number.
  std::memcpy(recordEnd->header->magic, &frameCount, 4);
  detail::AddChunk(container, nextId, kKindCaptureEnd);
  if (!ok || !container.RebuildChunkIdMap()) return {};
  return container.WriteToBuffer(true);
}

}  // namespace LibKZ::testcap
