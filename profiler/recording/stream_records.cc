/*
 * Turns finished profiler frames and counter samples into the chunks of a streamed capture. A
 * frame's raw thread entries and label bytes become data chunks in the caller's payload, while its
 * records go into the segment writer held by the stream context. Both paths share one segment
 * state, which hands out chunk ids and stream frame numbers. A reset and the start blocks come
 * first; then the first frame or sample to find no writer opens a segment, and a full segment is
 * closed and its writer moved into the payload. The final blocks close whatever is still open.
 */
#include "profiler/recording/stream_records.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/capture_writer.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"
#include "profiler/core/labels.h"
#include "profiler/recording/capture_tables.h"
#include "profiler/recording/frame_stats.h"
#include "profiler/recording/recording.h"
#include "profiler/recording/stream_context.h"
#include "profiler/recording/stream_seams.h"

#include <ctime>

#include "base/flags/fast_flags.h"

// Read for each prepared frame, but it can only matter for one that starts a segment, because the
// full-label decision returns false once a segment has frames.
ZVT_FFLAG(MicroProfilerStreamFullLabelBufferEverySegment, false)

namespace ZVT::Profiler::Recording {

// Positions count bytes ever written, so p and q can far exceed the ring size s. The table range
// is the frame's own labels, while the data range is what gets stored and in full-label mode
// reaches back as far as the ring allows. With s = 1600, p = 4000, q = 5000, full labels and zero
// copy, the window is 1500, so data starts at 3500 and the table at 4000. Without full labels both
// start at 4000.
MicroProfileStreamLabelWindow MicroProfileStreamComputeLabelWindow(uint64_t p, uint64_t q,
                                                                   uint64_t s, bool fullLabelMode,
                                                                   bool zeroCopy) {
  // Position 0 means "no label yet"; a frame that starts there but has
  // labels begins at the first byte.
  if (p == 0 && q != 0) p = 1;
  // Zero copy leaves the bytes in the live ring, where the oldest ones are overwritten first, so a
  // full window gives up the oldest sixteenth.
  const uint64_t window = fullLabelMode && zeroCopy ? s - s / 16 : s;
  // The oldest position still taken as readable. While the ring has not yet filled past the window
  // this is 1, the first valid position.
  const uint64_t oldest = window < q ? q - window : 1;
  MicroProfileStreamLabelWindow w{};
  // With no ring or no labels the data start is 0 and the test below comes out false: q = 0 leaves
  // nothing to write, and s = 0 cannot hold q bytes.
  if (s != 0 && q != 0) {
    w.tableStart = p < oldest ? oldest : p;
    w.dataStart = fullLabelMode || p < oldest ? oldest : p;
  } else {
    w.tableStart = p;
    w.dataStart = 0;
  }
  w.bytes = q > w.dataStart ? q - w.dataStart : 0;
  w.writeData = w.dataStart < q && s >= w.bytes;
  return w;
}

// Without copyInto the chunk refers straight to the caller's memory, which must then stay
// unchanged for as long as the chunk is used. With it the bytes are first copied into pool blocks
// and the chunk refers to the copy. An empty range succeeds and adds nothing. A failure partway
// leaves the pieces already added in the chunk.
bool MicroProfileStreamAppendToChunk(QDMX::DataChunk& chunk, const void* data, uint64_t length,
                                     MicroProfileStreamPayloadBlocks* copyInto) {
  if (length == 0) return true;
  if (copyInto == nullptr) {
    // A reference holds at most 32 bits of length; longer ranges go in
    // pieces.
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, 0x40000000u));
      if (!chunk.AddDataReference(bytes, n)) return false;
      bytes += n;
      length -= n;
    }
    return true;
  }
  if (copyInto->pool == nullptr) return false;
  const MicroProfileStreamAppendResult copied = copyInto->pool->append(*copyInto, data, length);
  if (copied.block == nullptr) return false;
  const MicroProfileStreamBlock* block = copied.block;
  uint32_t offset = copied.offset;
  uint64_t left = copied.length;
  // The copy may run over several linked blocks. Only the first is entered at an offset; the later
  // ones are read from their base, so the offset drops to 0 after one pass.
  while (left > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kStreamBlockBytes - offset));
    if (block == nullptr || !chunk.AddDataReference(block->base + offset, n)) return false;
    left -= n;
    block = block->next;
    offset = 0;
  }
  return true;
}

// Maps an ever-growing position onto the ring and splits the range at the wrap. With a ring of
// 1000, start 2900 and length 300, it adds 100 bytes from offset 900 and then 200 from offset 0. A
// range that does not wrap makes the second append empty, which succeeds. A range longer than the
// ring is refused, since its start would already be overwritten.
bool MicroProfileStreamAppendRing(QDMX::DataChunk& chunk, const uint8_t* ring, uint64_t ringBytes,
                                  uint64_t start, uint64_t length,
                                  MicroProfileStreamPayloadBlocks* copyInto) {
  if (length == 0) return true;
  if (ring == nullptr || ringBytes == 0 || length > ringBytes) return false;
  const uint64_t at = start % ringBytes;
  const uint64_t first = std::min(ringBytes - at, length);
  if (!MicroProfileStreamAppendToChunk(chunk, ring + at, first, copyInto)) return false;
  return MicroProfileStreamAppendToChunk(chunk, ring, length - first, copyInto);
}

// Handles one wrap: with capacity 100, begin 90 and end 10 give 10 + 10 = 20 entries. Equal
// positions mean no entries, never a full lap. An out-of-range position counts as 0 here, while
// appending the same range fails.
uint32_t MicroProfileStreamFrameEntryCount(const MicroProfileThreadLog& log, uint32_t begin,
                                           uint32_t end) {
  const uint32_t capacity = log.capacity;
  if (begin >= capacity || end >= capacity) return 0;
  return end >= begin ? end - begin : capacity - begin + end;
}

// Must cover what the append steps copy, because the pool is reserved from this figure before
// anything is appended. Log entries take 8 bytes each, and label bytes count only when the window
// will be written.
uint64_t MicroProfileStreamRequestedBytes(const ZVT::Profiler::Core::FrameRecord& frame,
                                          const ZVT::Profiler::Core::FrameRecord& next,
                                          MicroProfileThreadLog* const* logs,
                                          const MicroProfileStreamLabelWindow& labels) {
  uint64_t bytes = 0;
  for (uint32_t slot = 0; slot < ZVT::Profiler::Core::kFrameLogSlots; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    bytes += uint64_t{MicroProfileStreamFrameEntryCount(*log, frame.logPositions[slot],
                                                        next.logPositions[slot])} *
             8;
  }
  if (labels.writeData) bytes += labels.bytes;
  return bytes;
}

// Adds one log's entries, in up to two pieces when the range wraps. The location holds the chunk
// id in its high 32 bits and the offset in 8-byte words in its low 32 bits. It is taken before the
// appends, so it points at the first entry. An empty range succeeds with count and location both
// 0.
bool MicroProfileStreamAppendThreadEntries(QDMX::DataChunk& chunk, const MicroProfileThreadLog& log,
                                           uint32_t begin, uint32_t end,
                                           MicroProfileStreamPayloadBlocks* copyInto,
                                           uint32_t* count, uint64_t* location) {
  *count = 0;
  *location = 0;
  const uint32_t capacity = log.capacity;
  if (begin >= capacity || end >= capacity || chunk.header == nullptr) return false;
  MicroProfileRange ranges[2];
  const uint32_t n = MicroProfileSplitRange(end, begin, ranges, capacity);
  if (n == 0) return true;
  // The acquire load makes whatever was written before the buffer pointer was published visible to
  // this thread.
  const uint64_t* ring = log.buffer.load(std::memory_order_acquire);
  if (ring == nullptr) return false;
  *location = (uint64_t{chunk.header->chunkId} << 32) | (chunk.header->decodedSize / 8);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t entries = ranges[i].end - ranges[i].begin;
    if (!MicroProfileStreamAppendToChunk(chunk, ring + ranges[i].begin, uint64_t{entries} * 8,
                                         copyInto))
      return false;
    *count += entries;
  }
  return true;
}

// Ranges are kept oldest first, so only the front needs checking. With a ring of 1000 and a newest
// end of 2500, ranges ending at or below 1500 go, while one ending at 1501 stays even though its
// start is overwritten.
void MicroProfileStreamDropOverwrittenLabelRanges(std::deque<MicroProfileStreamLabelRange>& ranges,
                                                  uint64_t ringSize) {
  if (ranges.empty()) return;
  const uint64_t newest = ranges.back().end;
  const uint64_t overwritten = newest > ringSize ? newest - ringSize : 0;
  while (!ranges.empty() && ranges.front().end <= overwritten) ranges.pop_front();
}

// The id counter moves on only when the chunk was created, so a failure uses up no id. The
// sequence goes in the high half of kindData; callers that need the whole field overwrite it
// afterwards.
QDMX::DataChunk* MicroProfileStreamNewChunk(QDMX::ContainerContext& container,
                                            uint32_t& nextChunkId, uint16_t kind, uint8_t flags,
                                            uint32_t sequence) {
  QDMX::ChunkHeader* header = container.CreateChunk(nextChunkId, true);
  if (header == nullptr) return nullptr;
  ++nextChunkId;
  header->kind = kind;
  header->flags = flags;
  header->kindData = uint64_t{sequence} << 32;
  return &container.chunks.back();
}

// Assigning a fresh object returns all counters, thread entries and label ranges to their
// defaults, the next chunk id included, so start blocks have to be written after a reset.
void MicroProfileStreamSegment::reset(std::string platformInformation, uint32_t recordingStart) {
  *this = MicroProfileStreamSegment{};
  platformInfo = std::move(platformInformation);
  recordingStartFrame = recordingStart;
}

// The segment writer has already claimed a run of ids, so the header takes the one after its last
// and the data chunks follow. If the writer ended at 20, the header is 21 and the next chunk is
// 22. The thread table and label ranges are left alone, because they carry over from segment to
// segment.
bool MicroProfileStreamOpenSegment(QDMX::ContainerContext& container,
                                   MicroProfileStreamSegment& segment, uint32_t writerLastChunkId,
                                   uint32_t streamFrame, uint32_t profilerFrame, uint64_t tick) {
  uint32_t headerId = writerLastChunkId + 1;
  QDMX::DataChunk* header =
      MicroProfileStreamNewChunk(container, headerId, LibKZ::kKindRecordBegin, 0);
  if (header == nullptr) return false;
  const uint64_t frames = (uint64_t{profilerFrame} << 32) | streamFrame;
  // The magic field of this chunk carries a word instead: the profiler's frame number in the high
  // half and the stream's in the low half.
  std::memcpy(header->header->magic, &frames, sizeof frames);
  header->header->kindData = tick;
  segment.nextChunkId = headerId;
  segment.segmentFirstFrame = streamFrame;
  segment.segmentTick = tick;
  segment.lastContextEntry = 0;
  segment.contextPending = false;
  segment.tagMask = 0;
  segment.segmentThreads.clear();
  // Makes the generation stored in the thread entries stale, so that a thread is listed again on
  // its first use in this segment.
  ++segment.generation;
  return true;
}

// Returns true when the segment is full. Afterwards streamFrame names the next frame to be
// written, so the last written one is streamFrame - 1, which the closing code relies on.
bool MicroProfileStreamAdvanceFrame(MicroProfileStreamSegment& segment, uint32_t profilerFrame,
                                    uint64_t tags, uint64_t tick) {
  segment.segmentTick = tick;
  segment.tagMask |= tags;
  ++segment.streamFrame;
  segment.lastProfilerFrame = profilerFrame;
  segment.frameWritten = true;
  ++segment.framesInSegment;
  return segment.framesInSegment >= MicroProfileStreamSegment::kFramesPerSegment;
}

// Zeroing the count makes the next frame a segment's first, and the remembered profiler frame
// feeds the full-label decision made for it.
void MicroProfileStreamSegmentClosed(MicroProfileStreamSegment& segment, uint32_t profilerFrame) {
  segment.framesInSegment = 0;
  segment.lastClosedSegmentEnd = profilerFrame;
  segment.segmentClosed = true;
}

// Frames after a segment's first never use full labels; they store only their own range.
bool MicroProfileStreamFullLabelMode(const MicroProfileStreamSegment& segment,
                                     uint32_t profilerFrame, bool everySegment) {
  if (segment.framesInSegment != 0) return false;
  return MicroProfileStreamNeedsFullLabels(everySegment, segment.segmentClosed,
                                           segment.lastClosedSegmentEnd, profilerFrame);
}

// Does nothing while the log serial is unchanged. Otherwise it refreshes the entries of the
// present logs and removes none, so a thread whose log has gone can still be described when the
// segment closes.
void MicroProfileStreamUpdateThreadTable(MicroProfileStreamSegment& segment,
                                         MicroProfileThreadLog* const* logs, uint32_t serialCount) {
  if (serialCount == segment.threadLogSerialSeen) return;
  for (uint32_t slot = 0; slot < ZVT::Profiler::Core::kFrameLogSlots; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    MicroProfileStreamThreadEntry& entry = segment.threads[log->serial];
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    entry.name.assign(log->name, strnlen(log->name, sizeof log->name));
    entry.ringCapacity = log->capacity;
    entry.gpuLog = log->isGpuLog != 0;
  }
  segment.threadLogSerialSeen = serialCount;
}

// Lists a thread once per segment by comparing generations instead of searching the list. A serial
// not yet in the thread table is an error, so the table has to be updated first.
bool MicroProfileStreamNoteSegmentThread(MicroProfileStreamSegment& segment, uint32_t serial) {
  const auto it = segment.threads.find(serial);
  if (it == segment.threads.end()) return false;
  if (it->second.lastGeneration != segment.generation) {
    it->second.lastGeneration = segment.generation;
    segment.segmentThreads.push_back(serial);
  }
  return true;
}

// Puts all logs of the frame into one chunk and leaves one block per log in frameThreadBlocks for
// the frame record to pick up. Logs with no entries in this frame still get a block, with a count
// of 0.
bool MicroProfileStreamAppendFrameThreadData(QDMX::ContainerContext& container,
                                             MicroProfileStreamSegment& segment,
                                             const ZVT::Profiler::Core::FrameRecord& frame,
                                             const ZVT::Profiler::Core::FrameRecord& next,
                                             MicroProfileThreadLog* const* logs,
                                             MicroProfileStreamPayloadBlocks* copyInto) {
  QDMX::DataChunk* chunk =
      MicroProfileStreamNewChunk(container, segment.nextChunkId, LibKZ::kKindData,
                                 kStreamThreadDataFlags, segment.streamFrame);
  if (chunk == nullptr) return false;
  segment.frameThreadBlocks.clear();
  for (uint32_t slot = 0; slot < ZVT::Profiler::Core::kFrameLogSlots; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    if (!MicroProfileStreamNoteSegmentThread(segment, log->serial)) return false;
    LibKZ::ThreadSegment block;
    block.threadId = log->serial;
    if (!MicroProfileStreamAppendThreadEntries(*chunk, *log, frame.logPositions[slot],
                                               next.logPositions[slot], copyInto, &block.entryCount,
                                               &block.location))
      return false;
    segment.frameThreadBlocks.push_back(block);
  }
  return true;
}

// The label bytes get a chunk of their own, so the noted location has a word offset of 0 and only
// the chunk id in its high half. The range stays listed after this segment closes, which lets
// later segments refer back to these bytes.
bool MicroProfileStreamAppendLabelData(QDMX::ContainerContext& container,
                                       MicroProfileStreamSegment& segment, const uint8_t* ring,
                                       uint64_t ringSize,
                                       const MicroProfileStreamLabelWindow& window,
                                       MicroProfileStreamPayloadBlocks* copyInto) {
  if (!window.writeData) return true;
  QDMX::DataChunk* chunk = MicroProfileStreamNewChunk(
      container, segment.nextChunkId, LibKZ::kKindData, kStreamLabelDataFlags, segment.streamFrame);
  if (chunk == nullptr || !MicroProfileStreamAppendRing(*chunk, ring, ringSize, window.dataStart,
                                                        window.bytes, copyInto))
    return false;
  segment.labelRanges.push_back(
      {window.dataStart, window.dataStart + window.bytes, uint64_t{chunk->header->chunkId} << 32});
  return true;
}

// Writes the file header with its banner and then the capture-begin chunk. Both take ids from the
// counter that the segments go on using.
bool MicroProfileStreamWriteStartBlocks(QDMX::ContainerContext& container, uint32_t& nextChunkId) {
  QDMX::DataChunk* file = MicroProfileStreamNewChunk(container, nextChunkId, QDMX::FileHeader, 0);
  if (file == nullptr) return false;
  QDMX::ContainerContext::InitFileHeader(*file, QDMX::Raw);
  file->header->encoding = QDMX::Raw;
  if (!container.AppendData(*file, LibKZ::kCaptureBanner,
                            static_cast<uint32_t>(std::strlen(LibKZ::kCaptureBanner))))
    return false;
  file->encodingPinned = true;
  QDMX::DataChunk* begin =
      MicroProfileStreamNewChunk(container, nextChunkId, LibKZ::kKindCaptureBegin, 0);
  if (begin == nullptr) return false;
  const uint64_t streamMode = 2;
  std::memcpy(begin->header->magic, &streamMode, sizeof streamMode);
  return container.RebuildChunkIdMap();
}

bool MicroProfileStreamWriteEndOfCapture(QDMX::ContainerContext& container, uint32_t& nextChunkId) {
  if (MicroProfileStreamNewChunk(container, nextChunkId, LibKZ::kKindCaptureEnd, 0) == nullptr)
    return false;
  return container.RebuildChunkIdMap();
}

// ---- the process-wide stream's frames and segments

namespace {

using SW = LibKZ::StreamCaptureWriter;

MicroProfileStreamContext& streamCtx() { return MicroProfileStreamGetContext(); }

// The sink of one of the segment writer's sections: its store and the data
// chunk its blobs go to. The sinks are the context's, so that their
// builders keep their memory from frame to frame.
CaptureTableSink& sectionSink(MicroProfileStreamContext& c, uint32_t which, SW& writer,
                              uint32_t storeSlot, uint32_t dataSlot) {
  CaptureTableSink& sink = c.sinks[which];
  sink.container = writer.Container();
  sink.data = writer.SlotAt(dataSlot).chunk;
  sink.store = writer.SlotAt(storeSlot).store.get();
  return sink;
}
// Frames and their blobs; counter samples; capture-wide values; tables.
CaptureTableSink& frameSink(MicroProfileStreamContext& c, SW& w) {
  return sectionSink(c, 0, w, SW::kFrameStore, SW::kRecordBlobs);
}
CaptureTableSink& counterSink(MicroProfileStreamContext& c, SW& w) {
  return sectionSink(c, 1, w, SW::kCounterStore, SW::kRecordBlobs);
}
CaptureTableSink& captureSink(MicroProfileStreamContext& c, SW& w) {
  return sectionSink(c, 2, w, SW::kCaptureStore, SW::kData1);
}
CaptureTableSink& tableSink(MicroProfileStreamContext& c, SW& w) {
  return sectionSink(c, 3, w, SW::kMetadataStore, SW::kData3);
}

const uint8_t* labelRing() {
  return reinterpret_cast<const uint8_t*>(MicroProfileGetLabelBufferBase());
}
// A size of 0 stands for no label buffer and makes the label window write no data.
uint64_t labelRingSize() {
  return MicroProfileLabelBufferExists() ? MicroProfileLabelBufferBytes() : 0;
}

// The header chunk goes into the payload, while the writer keeps its own container. The context
// takes the writer only after both steps succeed, so a failure here leaves no segment open.
bool openSegmentInto(MicroProfileStreamContext& c, MicroProfileStreamPayload& payload,
                     uint32_t profilerFrame, uint64_t tick) {
  MicroProfileStreamSegment& seg = c.segment;
  std::unique_ptr<SW> writer = MicroProfileStreamTakeCaptureWriter();
  writer->Begin(seg.nextChunkId, seg.streamFrame);
  if (writer->Container() == nullptr) return false;
  if (!MicroProfileStreamOpenSegment(payload.container, seg, writer->chunkIdCounter,
                                     seg.streamFrame, profilerFrame, tick))
    return false;
  c.segmentWriter = std::move(writer);
  return true;
}

// Remembers the frame it wrote, so that later steps do not write a second entry for it.
bool writeContextEntry(MicroProfileStreamContext& c, uint32_t frame, uint64_t context,
                       uint64_t seconds) {
  CaptureTableSink& sink = captureSink(c, *c.segmentWriter);
  if (!MicroProfileWriteFrameValues(sink, frame, context, static_cast<int64_t>(seconds)))
    return false;
  c.segment.lastContextEntry = frame;
  return true;
}

// Stores context values only around changes. If frames 1 to 4 have context A and frame 5 has B,
// nothing is written until frame 5, which writes entries for 4 and 5. Another change at 6 writes
// only 6, since 5 is already stored. The latest frame stays pending until a change or the
// segment's close.
bool recordContext(MicroProfileStreamContext& c) {
  MicroProfileStreamSegment& seg = c.segment;
  const uint64_t context = streamSeamCaptureContextId();
  const uint64_t seconds = static_cast<uint64_t>(std::time(nullptr));
  if (seg.contextPending && context != seg.pendingContext.context) {
    if (seg.pendingContext.streamFrame != seg.lastContextEntry &&
        !writeContextEntry(c, seg.pendingContext.streamFrame, seg.pendingContext.context,
                           seg.pendingContext.wallSeconds))
      return false;
    if (!writeContextEntry(c, seg.streamFrame, context, seconds)) return false;
  }
  seg.pendingContext = {seg.streamFrame, context, seconds};
  seg.contextPending = true;
  return true;
}

// Counts the frame into the segment and closes the segment at its 256th.
bool appendFrame(MicroProfileStreamContext& c, MicroProfileStreamPayload& payload,
                 uint32_t profilerFrame, uint64_t tick) {
  // Has to run before the advance, while streamFrame still names the current frame.
  if (!recordContext(c)) return false;
  const bool full =
      MicroProfileStreamAdvanceFrame(c.segment, profilerFrame, c.tagMask.load(), tick);
  // Publishes the number of the frame just finished; a thread that reads it with acquire order
  // also sees the writes made before it.
  c.framesWritten.store(c.segment.streamFrame - 1, std::memory_order_release);
  if (!full) return true;
  if (!MicroProfileStreamCloseSegment(payload, false)) return false;
  MicroProfileStreamSegmentClosed(c.segment, profilerFrame);
  return true;
}

// Sorting gives the records and the id list ascending order, whatever order the threads appeared
// in.
bool writeThreadRecords(MicroProfileStreamSegment& seg, CaptureTableSink& sink) {
  std::sort(seg.segmentThreads.begin(), seg.segmentThreads.end());
  for (const uint32_t serial : seg.segmentThreads) {
    const auto it = seg.threads.find(serial);
    if (it == seg.threads.end()) return false;
    const MicroProfileStreamThreadEntry& entry = it->second;
    LibKZ::BuildThread(sink.builder, {.id = serial,
                                      .name = entry.name,
                                      .logCapacity = entry.ringCapacity,
                                      .isGpu = entry.gpuLog});
    if (!sink.storeTable(MicroProfileCaptureKey(LibKZ::kTypeThread, serial)) ||
        !sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeThreadIds), serial, false))
      return false;
    if (entry.gpuLog != 0 &&
        !sink.storeWord(MicroProfileCaptureKey(LibKZ::kTypeGpuThread), serial, true))
      return false;
  }
  return true;
}

}  // namespace

MicroProfileStreamSegment& MicroProfileStreamSegmentState() { return streamCtx().segment; }

// An open segment is dropped here, not closed, so its records are lost unless the final blocks
// were put first.
void MicroProfileStreamResetSegments(std::string platformInformation, uint32_t recordingStart) {
  MicroProfileStreamContext& c = streamCtx();
  c.segment.reset(std::move(platformInformation), recordingStart);
  c.segmentWriter.reset();
  c.framesWritten.store(0);
  c.lastRequestedBytes = 0;
}

bool MicroProfileStreamPutStartBlocks(MicroProfileStreamPayload& payload) {
  return MicroProfileStreamWriteStartBlocks(payload.container, streamCtx().segment.nextChunkId);
}

// The frame's end positions and end ticks come from the following frame record, so that record
// must already be filled in. Space is reserved before any segment or chunk is touched, so a failed
// reservation uses up no ids or frame numbers and has its own return value.
int MicroProfileStreamPrepareFrame(MicroProfileStreamPayload& payload, uint32_t index, bool copy,
                                   bool sampleAll, int64_t waitMs) {
  MicroProfileStreamContext& c = streamCtx();
  MicroProfileStreamSegment& seg = c.segment;
  const Core::FrameState& frames = Core::MicroProfileFrames();
  const Core::FrameRecord& frame = frames.frames[index % Core::kMaxFrames];
  const Core::FrameRecord& next = frames.frames[(index + 1) % Core::kMaxFrames];
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  // Read once, so that the window size and the choice between copying and referring to the rings
  // agree within the frame.
  const bool zeroCopy = c.zeroCopy.load() != 0;

  const uint64_t ringSize = labelRingSize();
  const bool fullLabels = MicroProfileStreamFullLabelMode(
      seg, frame.serial, FFlag::MicroProfilerStreamFullLabelBufferEverySegment.get());
  const MicroProfileStreamLabelWindow window = MicroProfileStreamComputeLabelWindow(
      frame.labelPosition, next.labelPosition, ringSize, fullLabels, zeroCopy);
  const uint64_t requested = MicroProfileStreamRequestedBytes(frame, next, logs, window);
  c.lastRequestedBytes = requested;

  MicroProfileStreamPayloadBlocks* copyInto = nullptr;
  if (!zeroCopy) {
    // The whole ring may exceed the retained limit: a full-label frame
    // may grow into transient blocks.
    if (fullLabels) c.pool.enterSynchronousPhase();
    const bool reserved = !copy || c.pool.reserve(requested, payload.blocks, waitMs);
    // Left before the result is checked, so a failed reservation does not keep the pool in this
    // phase.
    if (fullLabels) c.pool.leaveSynchronousPhase();
    if (!reserved) return kStreamPrepareReserveFailed;
    if (copy) copyInto = &payload.blocks;
  }

  if (!c.segmentWriter && !openSegmentInto(c, payload, frame.serial, frame.startTick))
    return kStreamPrepareFailed;
  // Comes after the segment is opened and before the entries are appended, since noting a thread
  // fails when its serial is not in the table.
  MicroProfileStreamUpdateThreadTable(seg, logs, MicroProfileThreadLogSerial());
  // The full window about to be stored takes the place of the earlier ranges, so the label table
  // no longer needs chunks from before this segment.
  if (fullLabels) seg.labelRanges.clear();
  if (!MicroProfileStreamAppendFrameThreadData(payload.container, seg, frame, next, logs, copyInto))
    return kStreamPrepareFailed;
  if (!MicroProfileStreamAppendLabelData(payload.container, seg, labelRing(), ringSize, window,
                                         copyInto))
    return kStreamPrepareFailed;
  payload.container.RebuildChunkIdMap();
  SW& writer = *c.segmentWriter;
  writer.NextSequence();

  CaptureTableSink& frameTables = frameSink(c, writer);
  // The label range uses the table start, not the data start, so in full-label mode the frame
  // still claims only its own labels.
  const CaptureFrameFields fields{
      .captureFrame = seg.streamFrame,
      .serial = frame.serial,
      .startTick = frame.startTick,
      .nextStartTick = next.startTick,
      .gpuTick = frame.gpuTick,
      .nextGpuTick = next.gpuTick,
      .labelBegin = window.tableStart,
      .labelEnd = next.labelPosition,
      .resumed = frame.resumed,
      .incomplete = frame.incomplete,
  };
  if (!MicroProfileWriteFrameRecord(frameTables, fields, seg.frameThreadBlocks.data(),
                                    static_cast<uint32_t>(seg.frameThreadBlocks.size())))
    return kStreamPrepareFailed;

  CaptureTableSink& counters = counterSink(c, writer);
  if (!MicroProfileWriteFrameStatValues(counters, seg.streamFrame, frame, next.startTick, false,
                                        seg.sampleFreeMemory))
    return kStreamPrepareFailed;
  if (sampleAll && !MicroProfileWriteCounterValues(counters, seg.streamFrame, false, false,
                                                   seg.sampleFreeMemory))
    return kStreamPrepareFailed;

  seg.lastFrameIndex = index % Core::kMaxFrames;
  // Comes last because it moves streamFrame on and may close the segment. The next frame's start
  // tick serves as this frame's end.
  if (!appendFrame(c, payload, frame.serial, next.startTick)) return kStreamPrepareFailed;
  return kStreamPrepareDone;
}

// Expects streamFrame to be one past the last frame written: with a first frame of 257 and
// streamFrame at 513, last is 512 and the count is 256. On success the writer belongs to the
// payload and the context holds none, so the next frame opens a new segment. On failure the writer
// stays in the context.
bool MicroProfileStreamCloseSegment(MicroProfileStreamPayload& payload, bool final) {
  MicroProfileStreamContext& c = streamCtx();
  MicroProfileStreamSegment& seg = c.segment;
  if (!c.segmentWriter) return false;
  SW& writer = *c.segmentWriter;
  const uint32_t first = seg.segmentFirstFrame;
  const uint32_t last = seg.streamFrame - 1;
  writer.firstFrame = first;
  writer.lastFrame = last;
  writer.frameCount = last - first + 1;

  CaptureTableSink& tables = tableSink(c, writer);
  if (!MicroProfileWriteGroupRecords(tables) || !MicroProfileWriteTimerRecords(tables) ||
      !MicroProfileWriteCounterRecords(tables) || !writeThreadRecords(seg, tables))
    return false;

  CaptureTableSink& info = captureSink(c, writer);
  if (!info.storeWord(MicroProfileCaptureKey(LibKZ::kTypeFirstFrame), first, true) ||
      !info.storeWord(MicroProfileCaptureKey(LibKZ::kTypeLastFrame), last, true))
    return false;
  const CaptureTickRates rates = MicroProfileCaptureTickRates();
  if (!LibKZ::StoreBlob(*info.container, *info.data, *info.store,
                        MicroProfileCaptureKey(LibKZ::kTypeTickScale), &rates, sizeof rates))
    return false;
  LibKZ::BuildCaptureText(info.builder, {.text = seg.platformInfo});
  if (!info.storeTable(MicroProfileCaptureKey(LibKZ::kTypeCaptureText))) return false;
  // Writes the context of the segment's last frame, unless a change on that frame has already
  // stored it.
  if (seg.contextPending && seg.pendingContext.streamFrame != seg.lastContextEntry &&
      !writeContextEntry(c, seg.pendingContext.streamFrame, seg.pendingContext.context,
                         seg.pendingContext.wallSeconds))
    return false;

  // Done before the table is written, so that ranges wholly overwritten in the ring are not
  // listed. Ranges from earlier segments may remain, with locations that name those segments'
  // chunks.
  MicroProfileStreamDropOverwrittenLabelRanges(seg.labelRanges, labelRingSize());
  writer.SetCurrentTarget(info.store, info.data);
  for (const MicroProfileStreamLabelRange& range : seg.labelRanges) {
    writer.SetCurrentKey(LibKZ::RecordKey::Capture(LibKZ::kTypeLabelSegments));
    LibKZ::LabelSegment record;
    record.begin = range.start;
    record.end = range.end;
    record.wordOffset = static_cast<uint32_t>(range.location & 0xFFFFFFFFu);
    record.chunkId = static_cast<uint32_t>(range.location >> 32);
    if (!writer.PutRecord(record)) return false;
  }

  QDMX::DataChunk* end = writer.SlotAt(SW::kRecordEnd).chunk;
  if (end == nullptr || end->header == nullptr) return false;
  // The low 32 bits of the tags gathered over the segment go in the high half, the last stream
  // frame in the low half.
  const uint64_t endWord = (uint64_t{c.segment.tagMask & 0xFFFFFFFFu} << 32) | last;
  std::memcpy(end->header->magic, &endWord, sizeof endWord);
  end->header->kindData = seg.segmentTick;
  if (final) {
    // The writer already holds a capture-end chunk; clearing the flag includes it, so the final
    // segment needs no separate one.
    if (QDMX::DataChunk* captureEnd = writer.SlotAt(SW::kCaptureEnd).chunk)
      captureEnd->excluded = false;
  }
  writer.Container()->RebuildChunkIdMap();
  payload.captureWriter = std::move(c.segmentWriter);
  seg.segmentThreads.clear();
  return true;
}

// The end of the capture is written in one of two ways: inside the last segment when that has
// frames, or as a chunk of its own when no segment with frames is open.
bool MicroProfileStreamPutFinalBlocks(MicroProfileStreamPayload& payload) {
  MicroProfileStreamContext& c = streamCtx();
  MicroProfileStreamSegment& seg = c.segment;
  if (c.segmentWriter) {
    if (seg.framesInSegment != 0) return MicroProfileStreamCloseSegment(payload, true);
    // A segment opened by a frame that then failed: its header went with
    // that frame's payload, so nothing of it is written.
    c.segmentWriter.reset();
    seg.segmentThreads.clear();
  }
  return MicroProfileStreamWriteEndOfCapture(payload.container, seg.nextChunkId);
}

// A sample takes a stream frame number and counts towards the segment's limit like a frame, but
// adds no thread entries, labels or frame record. It may also open or close a segment.
bool MicroProfileStreamPutCounterSample(MicroProfileStreamPayload& payload) {
  MicroProfileStreamContext& c = streamCtx();
  MicroProfileStreamSegment& seg = c.segment;
  const uint32_t profilerFrame = Core::MicroProfileFrames().flipSerial;
  if (!c.segmentWriter && !openSegmentInto(c, payload, profilerFrame, MicroProfileTick()))
    return false;
  payload.container.RebuildChunkIdMap();
  SW& writer = *c.segmentWriter;
  writer.NextSequence();
  CaptureTableSink& counters = counterSink(c, writer);
  if (!MicroProfileWriteCounterValues(counters, seg.streamFrame, true, false, seg.sampleFreeMemory))
    return false;
  return appendFrame(c, payload, profilerFrame, MicroProfileTick());
}

}  // namespace ZVT::Profiler::Recording
