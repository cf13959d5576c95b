// The profiler's side of the capture descriptor records: what its timer
// groups, timers, counters, thread logs and frames look like inside a LibKZ
// capture. Both capture writers (the live capture and the recording stream)
// describe the raw log words they reference with these records, so that a
// reader needs nothing but the container to name every entry.
//
// Tables are built with the capture library's builder and stored as blobs
// in the writer's descriptor chunk; word values go straight into the
// writer's key-value store. Keys are the library's record keys: one word,
// (type << 24) | (id & 0xFFFFFF) for a per-item record and 0x7F000000 | type
// for a capture-wide value, with the store's word FNV-1a computed once.
#pragma once

#include <cstdint>
#include <string_view>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/kv_store.h"

namespace ZVT::Profiler::Recording {

// The key that accompanies each store call.
using CaptureKey = LibKZ::RecordKey;
// One thread's share of a frame: its serial, how many log entries, where
// they lie ((chunk id << 32) | byte offset / 8, 0 for none).
using CaptureThreadBlock = LibKZ::ThreadSegment;

// The key of record `type`: per item (id taken modulo 2^24) for the types
// that have one record per item, else the capture-wide key.
inline CaptureKey MicroProfileCaptureKey(uint32_t type, uint32_t id = 0) {
  return LibKZ::IsIdKeyedType(type) ? CaptureKey::Id(type, id) : CaptureKey::Capture(type);
}

// The value words of one store call. Words keep 30 bits: the store marks
// its own list references with both top bits set, so a wider word would be
// read back as something else. Words past the eighth are dropped.
struct CaptureValueBuffer {
  static constexpr uint32_t kCapacity = QDMX::kKVMaxWords;  // 8 words
  static constexpr uint32_t kMask = 0x3FFFFFFFu;

  uint32_t words[kCapacity] = {};
  uint32_t count = 0;
  // Set while an append runs, so that an append made from inside another
  // keeps the words already collected.
  bool nested = false;

  // Empties the buffer unless an append is in progress.
  void begin() {
    if (!nested) count = 0;
  }
  void append(uint32_t word) {
    if (count < kCapacity) words[count++] = word;
  }
  // [frame, v & mask, (v >> 30) & mask]: the low 60 bits of v.
  void packU64(uint32_t frame, uint64_t value);
  // [frame, (b >> 4) & mask, (b >> 34) & mask] of the double's bits b: the
  // four lowest mantissa bits are lost.
  void packDouble(uint32_t frame, double value);
};

// Where one writer's records go: the container, the data chunk that takes
// the table blobs, the selected key-value store, and the writer's builder
// and value buffer (kept between records: cleared, not freed). Used by one
// thread at a time, under the profiler mutex.
struct CaptureTableSink {
  QDMX::ContainerContext* container = nullptr;
  QDMX::DataChunk* data = nullptr;
  QDMX::KVStore* store = nullptr;
  LibKZ::FbBuilder builder;
  CaptureValueBuffer values;

  // The finished table in the builder, stored as a blob under `key`.
  bool storeTable(const CaptureKey& key);
  // The value buffer's words under `key`, replacing the key's value or
  // added to its list. False for a word wider than 30 bits.
  bool storeValues(const CaptureKey& key, bool replace);
  // One word under `key`.
  bool storeWord(const CaptureKey& key, uint32_t word, bool replace);
};

// Ticks per second of the CPU clock and of the GPU (10^9 unless a host
// installed a GPU tick rate), and the type-1 blob made of them: two f32,
// milliseconds per CPU tick, then per GPU tick.
struct CaptureTickRates {
  float msPerCpuTick;
  float msPerGpuTick;
};
CaptureTickRates MicroProfileCaptureTickRates();

// Writes `count` blocks as one vector of structs (8-aligned) and returns
// its offset.
flatbuffers::Offset<flatbuffers::Vector<const CaptureThreadBlock*>>
MicroProfileCreateThreadBlockVector(flatbuffers::FlatBufferBuilder& fbb,
                                    const CaptureThreadBlock* blocks, uint32_t count);

// A frame record's table (type 32). `labelBegin` is stored as given (see
// LibKZ::FrameLabelBegin for the value a writer passes).
struct CaptureFrameFields {
  uint32_t captureFrame = 0;
  uint32_t serial = 0;
  uint64_t startTick = 0;
  uint64_t nextStartTick = 0;
  uint64_t gpuTick = 0;
  uint64_t nextGpuTick = 0;
  uint64_t labelBegin = 0;
  uint64_t labelEnd = 0;
  uint8_t resumed = 0;
  uint8_t incomplete = 0;
};
flatbuffers::Offset<flatbuffers::Table> MicroProfileCreateFrameTable(
    flatbuffers::FlatBufferBuilder& fbb, const CaptureFrameFields& fields,
    flatbuffers::Offset<flatbuffers::Vector<const CaptureThreadBlock*>> blocks);

// Clears the sink's builder, builds the frame table with its blocks, and
// stores it under the frame's key.
bool MicroProfileWriteFrameRecord(CaptureTableSink& sink, const CaptureFrameFields& fields,
                                  const CaptureThreadBlock* blocks, uint32_t count);

// The blocks of ring frame `frame`: for each of the 128 log slots that holds
// a log, its entries from the frame's start position to the next frame's
// (two segments where the range wraps the ring) appended to `threadData`
// by reference, never copied, and one block with their count and the
// location of the first entry (count and location 0 for a log without
// entries in the frame). `threadData` is a chunk in reference mode whose
// payload so far is whole entries. Returns the number of blocks, or -1
// when a reference cannot be added. The caller holds the profiler mutex.
int32_t MicroProfileAppendFrameThreadBlocks(QDMX::DataChunk& threadData, uint32_t frame,
                                            CaptureThreadBlock (&blocks)[128]);

// The frame record (type 32) of ring frame `frame` as capture frame
// `captureFrame`: its ticks, label positions and flags with the next ring
// frame's as its end, and its thread blocks referenced in `threadData`.
bool MicroProfileWriteFrame(CaptureTableSink& sink, QDMX::DataChunk& threadData,
                            uint32_t captureFrame, uint32_t frame);

// The capture-wide values of one frame, each added to its list: [frame,
// capture context identifier] (type 51) and [frame, seconds since 1970]
// (type 52), both packed as 64-bit values.
bool MicroProfileWriteFrameValues(CaptureTableSink& sink, uint32_t captureFrame,
                                  uint64_t contextIdentifier, int64_t wallSeconds);

// The capture-wide information every update refreshes: the first and last
// capture frame numbers, the tick-rate blob and the capture text.
bool MicroProfileWriteCaptureInfo(CaptureTableSink& sink, uint32_t firstFrame, uint32_t lastFrame,
                                  std::string_view captureText);

// How the descriptor set orders the threads: the live writer by log slot,
// the stream by ascending serial.
enum class CaptureThreadOrder { kSlot, kSerial };

// The complete descriptor set of the profiler's current state, in order:
// every group record and the group count; every timer record (not the
// "$UserToken_" placeholders), each followed by its id in the timer list;
// every counter record and its id; every thread record, its serial and,
// for the GPU log, the GPU log's serial; the first and last capture frame
// numbers; the tick-rate blob; the capture text. The caller holds the
// profiler mutex. False at the first store that fails.
bool MicroProfileWriteCaptureDescriptors(CaptureTableSink& sink, CaptureThreadOrder order,
                                         uint32_t firstFrame, uint32_t lastFrame,
                                         std::string_view captureText);

// The parts of that set one by one, for a writer that keeps its threads
// itself: the group records and count, the timer records and list, the
// counter records and list. The caller holds the profiler mutex.
bool MicroProfileWriteGroupRecords(CaptureTableSink& sink);
bool MicroProfileWriteTimerRecords(CaptureTableSink& sink);
bool MicroProfileWriteCounterRecords(CaptureTableSink& sink);

}  // namespace ZVT::Profiler::Recording
