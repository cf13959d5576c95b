/*
 * Turns the profiler's live state into stored capture records: frames, thread logs, groups,
 * timers, counters, threads and capture-wide values. Tables are built in the sink's one shared
 * builder and small word lists in its one shared value buffer, so each must be stored before the
 * next is begun. A frame's log entries go into a thread data chunk first, because the frame table
 * records where in that chunk they lie. Descriptors are read from the global profiler state and
 * filed under ids that start at 1. Writers stop at the first failure and return false, leaving
 * whatever was stored before it in place.
 */
#include "profiler/recording/capture_tables.h"

#include <algorithm>
#include <cstring>

#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"

namespace ZVT::Profiler::Recording {

using Core::kFrameLogSlots;

// Lays out an entry as three words: the frame, then the two words of the encoded value.
void CaptureValueBuffer::packU64(uint32_t frame, uint64_t value) {
  begin();
  // Remembers whether this call set the flag, so that a caller already holding `nested` still
  // finds it set on return.
  const bool outer = !nested;
  nested = true;
  uint32_t wide[2];
  LibKZ::EncodeU64Words(value, wide);
  append(frame);
  append(wide[0]);
  append(wide[1]);
  if (outer) nested = false;
}

void CaptureValueBuffer::packDouble(uint32_t frame, double value) {
  begin();
  const bool outer = !nested;
  nested = true;
  uint32_t wide[2];
  LibKZ::EncodeF64Words(value, wide);
  append(frame);
  append(wide[0]);
  append(wide[1]);
  if (outer) nested = false;
}

// Stores whatever the builder currently holds, so the table must be finished before this is called
// and the builder left alone in between.
bool CaptureTableSink::storeTable(const CaptureKey& key) {
  if (container == nullptr || data == nullptr || store == nullptr) return false;
  return LibKZ::StoreTable(*container, *data, *store, key, builder);
}

// Stores the words packed so far. An empty list counts as a failure, not as a store with nothing
// to do. With `replace` the value overwrites what the key holds; without it the value is added
// under the key, which is how one key comes to hold a list of ids.
bool CaptureTableSink::storeValues(const CaptureKey& key, bool replace) {
  if (store == nullptr || values.count == 0 || !LibKZ::FitsValueWords(values.words, values.count))
    return false;
  return store->SetValue(key.words, key.count, &key.hash, values.words, values.count,
                         replace ? QDMX::KVStore::kReplace : QDMX::KVStore::kAdd, nullptr);
}

bool CaptureTableSink::storeWord(const CaptureKey& key, uint32_t word, bool replace) {
  values.begin();
  values.append(word);
  return storeValues(key, replace);
}

CaptureTickRates MicroProfileCaptureTickRates() {
  // Kept once computed: the rates do not change while the process runs.
  static const double cpu = static_cast<double>(MicroProfileTicksPerSecondCpu());
  // Unlike the CPU rate, this one is read on every call, so a GPU rate that is not positive at
  // first can still be picked up later. Until then 1e9 ticks per second stands in, which gives
  // 0.000001 ms per tick and avoids dividing by zero.
  const double gpu = static_cast<double>(MicroProfileTicksPerSecondGpu());
  return {static_cast<float>(1000.0 / cpu), static_cast<float>(1000.0 / (gpu > 0 ? gpu : 1e9))};
}

flatbuffers::Offset<flatbuffers::Vector<const CaptureThreadBlock*>>
MicroProfileCreateThreadBlockVector(flatbuffers::FlatBufferBuilder& fbb,
                                    const CaptureThreadBlock* blocks, uint32_t count) {
  // Gives the builder a valid address even when there are no blocks; the length passed is then 0,
  // so this element is never written.
  static const CaptureThreadBlock kNone{};
  return fbb.CreateVectorOfStructs(blocks != nullptr ? blocks : &kNone,
                                   blocks != nullptr ? count : 0);
}

// The block vector must be complete before this call, since FlatBuffers does not allow a vector to
// be built while a table is open. Fields are added from the widest to the narrowest to keep
// padding low, and a field equal to its default of 0 is normally left out of the table.
flatbuffers::Offset<flatbuffers::Table> MicroProfileCreateFrameTable(
    flatbuffers::FlatBufferBuilder& fbb, const CaptureFrameFields& fields,
    flatbuffers::Offset<flatbuffers::Vector<const CaptureThreadBlock*>> blocks) {
  using T = LibKZ::FrameTable;
  const auto start = fbb.StartTable();
  fbb.AddElement<uint64_t>(T::kLabelEnd, fields.labelEnd, 0);
  fbb.AddElement<uint64_t>(T::kLabelBegin, fields.labelBegin, 0);
  fbb.AddElement<uint64_t>(T::kGpuTickEnd, fields.nextGpuTick, 0);
  fbb.AddElement<uint64_t>(T::kGpuTickBegin, fields.gpuTick, 0);
  fbb.AddElement<uint64_t>(T::kCpuTickEnd, fields.nextStartTick, 0);
  fbb.AddElement<uint64_t>(T::kCpuTickBegin, fields.startTick, 0);
  if (!blocks.IsNull()) fbb.AddOffset(T::kThreads, blocks);
  fbb.AddElement<uint32_t>(T::kProfilerFrame, fields.serial, 0);
  fbb.AddElement<uint32_t>(T::kFrameNumber, fields.captureFrame, 0);
  fbb.AddElement<uint8_t>(T::kMarkB, fields.incomplete, 0);
  fbb.AddElement<uint8_t>(T::kMarkA, fields.resumed, 0);
  return flatbuffers::Offset<flatbuffers::Table>(fbb.EndTable(start));
}

bool MicroProfileWriteFrameRecord(CaptureTableSink& sink, const CaptureFrameFields& fields,
                                  const CaptureThreadBlock* blocks, uint32_t count) {
  sink.builder.Clear();
  auto& fbb = sink.builder.fbb();
  const auto vector = MicroProfileCreateThreadBlockVector(fbb, blocks, count);
  sink.builder.FinishSizePrefixed(MicroProfileCreateFrameTable(fbb, fields, vector).o);
  return sink.storeTable(MicroProfileCaptureKey(LibKZ::kTypeFrame, fields.captureFrame));
}

// Appends one frame's entries from each thread log to the chunk and describes them in `blocks`.
// Returns the number of blocks filled, or -1 on failure, when the blocks may be partly filled and
// must not be used.
int32_t MicroProfileAppendFrameThreadBlocks(QDMX::DataChunk& threadData, uint32_t frame,
                                            CaptureThreadBlock (&blocks)[128]) {
  static_assert(kFrameLogSlots == 128);
  if (threadData.header == nullptr) return -1;
  const Core::FrameState& frames = Core::MicroProfileFrames();
  const Core::FrameRecord& from = frames.frames[frame % Core::kMaxFrames];
  // A frame's range ends where the next frame's begins, so the next frame's record must already be
  // filled in. The modulo wraps the last record's successor to record 0.
  const Core::FrameRecord& to = frames.frames[(frame + 1) % Core::kMaxFrames];
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  int32_t count = 0;
  for (uint32_t slot = 0; slot < kFrameLogSlots; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    // Blocks are packed without gaps, so a block's index is not its slot; `threadId` ties it to
    // its log. A log with no entries in this frame still gets a block, with its count and location
    // left at 0.
    CaptureThreadBlock& block = blocks[count++];
    block = {};
    block.threadId = log->serial;
    const uint64_t* ring = log->buffer.load(std::memory_order_acquire);
    const uint32_t capacity = log->capacity;
    if (ring == nullptr || capacity == 0) continue;
    const uint32_t begin = from.logPositions[slot] % capacity;
    const uint32_t end = to.logPositions[slot] % capacity;
    if (begin == end) continue;
    // A range that wraps is two segments, the second right after the first
    // inside the chunk: the block's entries stay contiguous.
    const uint32_t first = (end > begin ? end : capacity) - begin;
    const uint32_t second = end > begin ? 0 : end;
    // Read before the references are added, because it marks where this block's entries will
    // start.
    const uint64_t offset = threadData.header->decodedSize;
    if (offset % 8 != 0) return -1;
    block.entryCount = first + second;
    // The chunk id fills the high 32 bits and the offset, counted in 8-byte entries, the low ones.
    // Chunk 2 at byte 4096 gives (2 << 32) | 512. This is why an offset that is not a multiple of
    // 8 is refused above.
    block.location = (uint64_t{threadData.header->chunkId} << 32) | (offset / 8);
    if (!threadData.AddDataReference(ring + begin, first * 8) ||
        (second != 0 && !threadData.AddDataReference(ring, second * 8)))
      return -1;
  }
  return count;
}

bool MicroProfileWriteFrame(CaptureTableSink& sink, QDMX::DataChunk& threadData,
                            uint32_t captureFrame, uint32_t frame) {
  CaptureThreadBlock blocks[kFrameLogSlots];
  // Must come before the frame record, which carries the locations assigned here.
  const int32_t count = MicroProfileAppendFrameThreadBlocks(threadData, frame, blocks);
  if (count < 0) return false;
  const Core::FrameState& frames = Core::MicroProfileFrames();
  const Core::FrameRecord& from = frames.frames[frame % Core::kMaxFrames];
  const Core::FrameRecord& to = frames.frames[(frame + 1) % Core::kMaxFrames];
  const CaptureFrameFields fields{
      .captureFrame = captureFrame,
      .serial = from.serial,
      .startTick = from.startTick,
      .nextStartTick = to.startTick,
      .gpuTick = from.gpuTick,
      .nextGpuTick = to.gpuTick,
      .labelBegin = LibKZ::FrameLabelBegin(from.labelPosition, to.labelPosition),
      .labelEnd = to.labelPosition,
      .resumed = from.resumed,
      .incomplete = from.incomplete,
  };
  return MicroProfileWriteFrameRecord(sink, fields, blocks, static_cast<uint32_t>(count));
}

// Adds one entry to each of two lists, both led by the capture frame so that they can be matched
// up. The second is not attempted if the first fails.
bool MicroProfileWriteFrameValues(CaptureTableSink& sink, uint32_t captureFrame,
                                  uint64_t contextIdentifier, int64_t wallSeconds) {
  sink.values.packU64(captureFrame, contextIdentifier);
  // Added rather than replaced, since all frames share this one key.
  if (!sink.storeValues(MicroProfileCaptureKey(LibKZ::kTypeFrameValues), false)) return false;
  sink.values.packU64(captureFrame, static_cast<uint64_t>(wallSeconds));
  return sink.storeValues(MicroProfileCaptureKey(LibKZ::kTypeFrameTimes), false);
}

namespace {

std::string_view nameOf(const char* name, uint32_t length) {
  return name != nullptr ? std::string_view(name, length) : std::string_view();
}

bool writeGroups(CaptureTableSink& sink, const MicroProfileState& state) {
  for (uint32_t g = 0; g < state.groupCount; ++g) {
    const Core::GroupInfo& group = state.groups[g];
    LibKZ::BuildGroup(sink.builder, {.id = g + 1,
                                     .name = nameOf(group.name, group.nameLength),
                                     .color = group.colour,
                                     .isGpu = static_cast<uint8_t>(group.type == Core::kGpu)});
    if (!sink.storeTable(MicroProfileCaptureKey(LibKZ::kTypeGroup, g + 1))) return false;
  }
  // Written after all the group records, and replaced so that a later call can raise the count.
  return sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeGroupCount), state.groupCount, true);
}

bool writeTimers(CaptureTableSink& sink, const MicroProfileState& state) {
  for (uint32_t t = 0; t < state.timerCount; ++t) {
    const Core::TimerInfo& timer = state.timers[t];
    // Placeholders stand for names a label gives later: they describe no
    // timer of their own.
    if (timer.placeholder != 0) continue;
    // Ids come from the table index, so skipped placeholders leave gaps: if the second of three
    // timers is a placeholder, ids 1 and 3 are written. The id list stored below tells which ones
    // exist. The mask keeps the low 24 bits of the colour, so 0xFF336699 becomes 0x336699.
    LibKZ::BuildTimer(sink.builder, {.id = t + 1,
                                     .name = nameOf(timer.name, timer.nameLength),
                                     .groupId = timer.groupIndex + 1,
                                     .color = timer.colour & 0xFFFFFFu,
                                     .flags = timer.userMark});
    if (!sink.storeTable(MicroProfileCaptureKey(LibKZ::kTypeTimer, t + 1)) ||
        !sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeTimerIds), t + 1, false))
      return false;
  }
  return true;
}

bool writeCounters(CaptureTableSink& sink) {
  const Core::CounterState& counters = Core::counterState();
  // Read once, so counters registered while the loop runs are left out.
  const uint32_t count = counters.count.load(std::memory_order_acquire);
  for (uint32_t c = 0; c < count; ++c) {
    const Core::CounterInfo& counter = counters.counters[c];
    LibKZ::BuildCounter(
        sink.builder,
        {.id = c + 1,
         .name = counter.name != nullptr ? std::string_view(counter.name, std::strlen(counter.name))
                                         : std::string_view(),
         .parentId = static_cast<uint32_t>(counter.parent + 1),
         .siblingId = static_cast<uint32_t>(counter.nextSibling + 1),
         .firstChildId = static_cast<uint32_t>(counter.firstChild + 1),
         .level = counter.depth});
    if (!sink.storeTable(MicroProfileCaptureKey(LibKZ::kTypeCounter, c + 1)) ||
        !sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeCounterIds), c + 1, false))
      return false;
  }
  return true;
}

bool writeThreads(CaptureTableSink& sink, CaptureThreadOrder order) {
  // Sorting works on this local copy of the pointers, so the profiler's slot order is left
  // untouched.
  MicroProfileThreadLog* logs[kFrameLogSlots];
  uint32_t count = 0;
  MicroProfileThreadLog* const* slots = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kFrameLogSlots; ++slot) {
    if (slots[slot] != nullptr) logs[count++] = slots[slot];
  }
  if (order == CaptureThreadOrder::kSerial) {
    std::sort(logs, logs + count,
              [](const MicroProfileThreadLog* a, const MicroProfileThreadLog* b) {
                return a->serial < b->serial;
              });
  }
  for (uint32_t i = 0; i < count; ++i) {
    const MicroProfileThreadLog& log = *logs[i];
    LibKZ::BuildThread(sink.builder,
                       {.id = log.serial,
                        .name = std::string_view(log.name, strnlen(log.name, sizeof log.name)),
                        .logCapacity = log.capacity,
                        .isGpu = static_cast<uint8_t>(log.isGpuLog != 0)});
    if (!sink.storeTable(MicroProfileCaptureKey(LibKZ::kTypeThread, log.serial)) ||
        !sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeThreadIds), log.serial, false))
      return false;
    // A single value, not a list: with several GPU logs, the last one in the chosen order is kept.
    if (log.isGpuLog != 0 &&
        !sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeGpuThread), log.serial, true))
      return false;
  }
  return true;
}

}  // namespace

// The sink is checked before anything is written, so an unusable one leaves no partial set of
// descriptors.
bool MicroProfileWriteCaptureDescriptors(CaptureTableSink& sink, CaptureThreadOrder order,
                                         uint32_t firstFrame, uint32_t lastFrame,
                                         std::string_view captureText) {
  if (sink.container == nullptr || sink.data == nullptr || sink.store == nullptr) return false;
  const MicroProfileState& state = *MicroProfileGetState();
  if (!writeGroups(sink, state) || !writeTimers(sink, state) || !writeCounters(sink) ||
      !writeThreads(sink, order))
    return false;
  return MicroProfileWriteCaptureInfo(sink, firstFrame, lastFrame, captureText);
}

// Can also be called by itself: the frame range is stored with replace, so a later call overwrites
// the earlier range.
bool MicroProfileWriteCaptureInfo(CaptureTableSink& sink, uint32_t firstFrame, uint32_t lastFrame,
                                  std::string_view captureText) {
  if (sink.container == nullptr || sink.data == nullptr || sink.store == nullptr) return false;
  if (!sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeFirstFrame), firstFrame, true) ||
      !sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeLastFrame), lastFrame, true))
    return false;
  const CaptureTickRates rates = MicroProfileCaptureTickRates();
  // The struct is stored as raw bytes, so changing its fields or their order changes the stored
  // format.
  if (!LibKZ::StoreBlob(*sink.container, *sink.data, *sink.store,
                        MicroProfileCaptureKey(LibKZ::kTypeTickScale), &rates, sizeof rates))
    return false;
  LibKZ::BuildCaptureText(sink.builder, {.text = captureText});
  return sink.storeTable(MicroProfileCaptureKey(LibKZ::kTypeCaptureText));
}

bool MicroProfileWriteGroupRecords(CaptureTableSink& sink) {
  return writeGroups(sink, *MicroProfileGetState());
}

// Walks the whole timer table on each call, not just the timers added since the previous one.
bool MicroProfileWriteTimerRecords(CaptureTableSink& sink) {
  return writeTimers(sink, *MicroProfileGetState());
}

bool MicroProfileWriteCounterRecords(CaptureTableSink& sink) { return writeCounters(sink); }

}  // namespace ZVT::Profiler::Recording
