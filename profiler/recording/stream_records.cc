#include "profiler/recording/stream_records.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/capture_writer.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"

namespace ZVT::Profiler::Recording {

MicroProfileStreamLabelWindow MicroProfileStreamComputeLabelWindow(uint64_t p, uint64_t q,
                                                                   uint64_t s, bool fullLabelMode,
                                                                   bool zeroCopy) {
  // Position 0 means "no label yet"; a frame that starts there but has
  // labels begins at the first byte.
  if (p == 0 && q != 0) p = 1;
  const uint64_t window = fullLabelMode && zeroCopy ? s - s / 16 : s;
  const uint64_t oldest = window < q ? q - window : 1;
  MicroProfileStreamLabelWindow w{};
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
  while (left > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kStreamBlockBytes - offset));
    if (block == nullptr || !chunk.AddDataReference(block->base + offset, n)) return false;
    left -= n;
    block = block->next;
    offset = 0;
  }
  return true;
}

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

uint32_t MicroProfileStreamFrameEntryCount(const MicroProfileThreadLog& log, uint32_t begin,
                                           uint32_t end) {
  const uint32_t capacity = log.capacity;
  if (begin >= capacity || end >= capacity) return 0;
  return end >= begin ? end - begin : capacity - begin + end;
}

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

void MicroProfileStreamDropOverwrittenLabelRanges(std::deque<MicroProfileStreamLabelRange>& ranges,
                                                  uint64_t ringSize) {
  if (ranges.empty()) return;
  const uint64_t newest = ranges.back().end;
  const uint64_t overwritten = newest > ringSize ? newest - ringSize : 0;
  while (!ranges.empty() && ranges.front().end <= overwritten) ranges.pop_front();
}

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

void MicroProfileStreamSegment::reset(std::string platformInformation, uint32_t recordingStart) {
  *this = MicroProfileStreamSegment{};
  platformInfo = std::move(platformInformation);
  recordingStartFrame = recordingStart;
}

bool MicroProfileStreamOpenSegment(QDMX::ContainerContext& container,
                                   MicroProfileStreamSegment& segment, uint32_t writerLastChunkId,
                                   uint32_t streamFrame, uint32_t profilerFrame, uint64_t tick) {
  uint32_t headerId = writerLastChunkId + 1;
  QDMX::DataChunk* header =
      MicroProfileStreamNewChunk(container, headerId, LibKZ::kKindRecordBegin, 0);
  if (header == nullptr) return false;
  const uint64_t frames = (uint64_t{profilerFrame} << 32) | streamFrame;
  std::memcpy(header->header->magic, &frames, sizeof frames);
  header->header->kindData = tick;
  segment.nextChunkId = headerId;
  segment.segmentFirstFrame = streamFrame;
  segment.segmentTick = tick;
  segment.lastContextEntry = 0;
  segment.contextPending = false;
  segment.tagMask = 0;
  segment.segmentThreads.clear();
  ++segment.generation;
  return true;
}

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

void MicroProfileStreamSegmentClosed(MicroProfileStreamSegment& segment, uint32_t profilerFrame) {
  segment.framesInSegment = 0;
  segment.lastClosedSegmentEnd = profilerFrame;
  segment.segmentClosed = true;
}

bool MicroProfileStreamFullLabelMode(const MicroProfileStreamSegment& segment,
                                     uint32_t profilerFrame, bool everySegment) {
  if (segment.framesInSegment != 0) return false;
  return everySegment || !segment.segmentClosed ||
         profilerFrame != segment.lastClosedSegmentEnd + 1;
}

void MicroProfileStreamUpdateThreadTable(MicroProfileStreamSegment& segment,
                                         MicroProfileThreadLog* const* logs, uint32_t serialCount) {
  if (serialCount == segment.threadLogSerialSeen) return;
  for (uint32_t slot = 0; slot < ZVT::Profiler::Core::kFrameLogSlots; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    MicroProfileStreamThreadEntry& entry = segment.threads[log->serial];
    entry.name.assign(log->name, strnlen(log->name, sizeof log->name));
    entry.ringCapacity = log->capacity;
    entry.gpuLog = log->isGpuLog != 0;
  }
  segment.threadLogSerialSeen = serialCount;
}

bool MicroProfileStreamNoteSegmentThread(MicroProfileStreamSegment& segment, uint32_t serial) {
  const auto it = segment.threads.find(serial);
  if (it == segment.threads.end()) return false;
  if (it->second.lastGeneration != segment.generation) {
    it->second.lastGeneration = segment.generation;
    segment.segmentThreads.push_back(serial);
  }
  return true;
}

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

}  // namespace ZVT::Profiler::Recording
