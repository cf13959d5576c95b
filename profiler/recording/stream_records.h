// What the capture stream writes into a payload's container: the start
// blocks, the bytes of each frame (thread-log entry ranges and label bytes,
// copied into the payload pool's blocks or referred to in place) and the
// end of a capture that closed no segment. The frame and segment tables go
// through the capture writer of the open segment.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/thread_log.h"
#include "profiler/recording/stream_pool.h"

namespace QDMX {
class ContainerContext;
struct DataChunk;
}  // namespace QDMX

namespace ZVT::Profiler::Recording {

// Chunk flags of the frame data chunks (kind 1050).
constexpr uint8_t kStreamThreadDataFlags = 0x28;
constexpr uint8_t kStreamLabelDataFlags = 0x32;

// A range of the label ring's running byte count that a segment wrote, and
// where: chunk id << 32, offset 0. Written as these 24 bytes.
struct MicroProfileStreamLabelRange {
  uint64_t start;
  uint64_t end;
  uint64_t location;
};
static_assert(sizeof(MicroProfileStreamLabelRange) == 24);

// Which label bytes a frame takes. p and q are this and the next frame's
// positions in the ring's running byte count, s the ring's size (0 for no
// ring).
struct MicroProfileStreamLabelWindow {
  uint64_t tableStart;  // where the frame's labels begin, for its frame record
  uint64_t dataStart;   // the first byte written with the frame
  uint64_t bytes;       // q - dataStart, 0 when negative
  bool writeData;       // dataStart < q and the bytes fit in the ring
};

// In full label mode (a segment's first frame, when the option is on or
// the frames are not contiguous) the frame takes the whole ring that is
// still intact, less a sixteenth in zero-copy streams, where the threads go
// on writing into what the chunk refers to.
MicroProfileStreamLabelWindow MicroProfileStreamComputeLabelWindow(uint64_t p, uint64_t q,
                                                                   uint64_t s, bool fullLabelMode,
                                                                   bool zeroCopy);

// Appends `length` bytes to `chunk`. With `copyInto` they are copied into
// the payload's pool blocks and the chunk refers to each copied piece (at
// most 65,536 bytes each); without it the chunk refers to `data` itself,
// which must then stay intact until the payload is written. False when a
// copy does not fit in the reservation or a reference is refused.
bool MicroProfileStreamAppendToChunk(QDMX::DataChunk& chunk, const void* data, uint64_t length,
                                     MicroProfileStreamPayloadBlocks* copyInto);

// Appends `length` bytes of a ring of `ringBytes` bytes starting at running
// position `start`: first up to the ring's end, then from its beginning.
// False when length passes the ring or an append fails.
bool MicroProfileStreamAppendRing(QDMX::DataChunk& chunk, const uint8_t* ring, uint64_t ringBytes,
                                  uint64_t start, uint64_t length,
                                  MicroProfileStreamPayloadBlocks* copyInto);

// Entries a log wrote from position `begin` to `end` of its ring (wrapping
// at its capacity); 0 for positions the ring does not hold, as after a
// resize.
uint32_t MicroProfileStreamFrameEntryCount(const MicroProfileThreadLog& log, uint32_t begin,
                                           uint32_t end);

// The bytes a frame's data needs: every used log slot's entries between
// this frame's and the next frame's positions, x 8, plus the label bytes
// when they are written.
uint64_t MicroProfileStreamRequestedBytes(const ZVT::Profiler::Core::FrameRecord& frame,
                                          const ZVT::Profiler::Core::FrameRecord& next,
                                          MicroProfileThreadLog* const* logs,
                                          const MicroProfileStreamLabelWindow& labels);

// Appends a log's entries between `begin` and `end` to the thread-data
// chunk as at most two linear ranges of its ring. `count` receives the
// entries, `location` chunk id << 32 | (the chunk's decoded size / 8) taken
// before them (0 when there are none). False for positions the ring does
// not hold or a failed append.
bool MicroProfileStreamAppendThreadEntries(QDMX::DataChunk& chunk, const MicroProfileThreadLog& log,
                                           uint32_t begin, uint32_t end,
                                           MicroProfileStreamPayloadBlocks* copyInto,
                                           uint32_t* count, uint64_t* location);

// At a segment's close: drops from the front the ranges whose bytes the
// label ring has overwritten since (their end at most the newest range's
// end less the ring's size), so that only readable bytes are recorded.
void MicroProfileStreamDropOverwrittenLabelRanges(std::deque<MicroProfileStreamLabelRange>& ranges,
                                                  uint64_t ringSize);

// A new writable chunk of `kind` and `flags` with the next chunk id (which
// then grows by 1) and `sequence` in its header's sequence word (bytes 12
// to 15); null when the container refuses it. Callers rebuild the chunk-id
// map when done.
QDMX::DataChunk* MicroProfileStreamNewChunk(QDMX::ContainerContext& container,
                                            uint32_t& nextChunkId, uint16_t kind, uint8_t flags,
                                            uint32_t sequence = 0);

// What the stream knows of a thread log, by its serial.
struct MicroProfileStreamThreadEntry {
  std::string name;
  uint32_t ringCapacity = 0;  // entries
  uint8_t gpuLog = 0;
  uint64_t lastGeneration = 0;  // the last segment that named it
};

// The stream's segment state: frames are numbered from 1 for the stream,
// segments of up to 256 frames carry the tables that name what they hold.
struct MicroProfileStreamSegment {
  static constexpr uint32_t kFramesPerSegment = 256;

  uint32_t nextChunkId = 1;
  uint32_t streamFrame = 1;
  uint32_t lastProfilerFrame = 0;
  uint32_t lastFrameIndex = 0;
  uint32_t recordingStartFrame = 0;
  uint32_t lastClosedSegmentEnd = 0;  // profiler frame number
  uint32_t threadLogSerialSeen = 0xFFFFFFFF;
  uint32_t segmentFirstFrame = 0;
  uint64_t segmentTick = 0;
  uint32_t lastContextEntry = 0;
  bool frameWritten = false;
  bool segmentClosed = false;
  bool contextPending = false;
  bool sampleFreeMemory = true;
  struct {
    uint32_t streamFrame;
    uint64_t context;
    uint64_t wallSeconds;
  } pendingContext{};
  std::string platformInfo;
  uint64_t tagMask = 0;
  std::unordered_map<uint32_t, MicroProfileStreamThreadEntry> threads;
  uint64_t generation = 0;
  std::vector<uint32_t> segmentThreads;  // each serial once per segment
  std::deque<MicroProfileStreamLabelRange> labelRanges;
  std::vector<LibKZ::ThreadSegment> frameThreadBlocks;  // of the frame being built
  uint32_t framesInSegment = 0;

  // The state of a new stream; the first frame fills the thread table.
  void reset(std::string platformInformation, uint32_t recordingStart);
};

// Opens a segment at stream frame f, profiler frame n, tick t, after the
// segment's capture writer began its capture at the segment's next chunk id
// and took ids up to `writerLastChunkId`: the id after those is the segment
// header chunk (kind 2080, n << 32 | f and t in its first two words) in the
// payload's container, and the segment goes on from the one after it.
bool MicroProfileStreamOpenSegment(QDMX::ContainerContext& container,
                                   MicroProfileStreamSegment& segment, uint32_t writerLastChunkId,
                                   uint32_t streamFrame, uint32_t profilerFrame, uint64_t tick);

// Counts a frame into the open segment (profiler frame n, its tags, the
// next frame's start tick). True when the segment now holds 256 frames and
// is to be closed.
bool MicroProfileStreamAdvanceFrame(MicroProfileStreamSegment& segment, uint32_t profilerFrame,
                                    uint64_t tags, uint64_t tick);

// After a segment closed at profiler frame n: the next frame opens a new one.
void MicroProfileStreamSegmentClosed(MicroProfileStreamSegment& segment, uint32_t profilerFrame);

// Whether a segment's first frame writes the whole intact label ring: when
// the option asks for it, before any segment closed, or when the frames
// do not follow the last closed segment. Later frames of a segment never do.
bool MicroProfileStreamFullLabelMode(const MicroProfileStreamSegment& segment,
                                     uint32_t profilerFrame, bool everySegment);

// When the count of logs ever created moved since the last look, records
// the name, capacity and GPU flag of every used slot's log by its serial.
void MicroProfileStreamUpdateThreadTable(MicroProfileStreamSegment& segment,
                                         MicroProfileThreadLog* const* logs, uint32_t serialCount);

// Names the thread in the open segment (once per segment). False for a
// serial the thread table does not hold: the frame cannot be read without
// its thread.
bool MicroProfileStreamNoteSegmentThread(MicroProfileStreamSegment& segment, uint32_t serial);

// The frame's thread-data chunk (kind 1050, flags 0x28, sequence = stream
// frame): for each used log slot in slot order, its entries between this
// frame's and the next frame's positions, and a thread block {serial,
// count, location} in the segment's frame thread blocks, also for a thread
// that logged nothing. False for a thread missing from the thread table or
// a failed append.
bool MicroProfileStreamAppendFrameThreadData(QDMX::ContainerContext& container,
                                             MicroProfileStreamSegment& segment,
                                             const ZVT::Profiler::Core::FrameRecord& frame,
                                             const ZVT::Profiler::Core::FrameRecord& next,
                                             MicroProfileThreadLog* const* logs,
                                             MicroProfileStreamPayloadBlocks* copyInto);

// The frame's label chunk (kind 1050, flags 0x32, sequence = stream frame)
// with the ring bytes of `window`, and its range added to the segment's.
// Nothing when the window writes no data.
bool MicroProfileStreamAppendLabelData(QDMX::ContainerContext& container,
                                       MicroProfileStreamSegment& segment, const uint8_t* ring,
                                       uint64_t ringSize,
                                       const MicroProfileStreamLabelWindow& window,
                                       MicroProfileStreamPayloadBlocks* copyInto);

// The start blocks: the file header of encoding 0 carrying the banner,
// stored unencoded so that a person reads it in every encoding, then the
// capture-begin chunk (kind 2070) with 2, a stream, in its first word.
bool MicroProfileStreamWriteStartBlocks(QDMX::ContainerContext& container, uint32_t& nextChunkId);

// The end of a capture that has no open segment: a kind-2071 chunk.
bool MicroProfileStreamWriteEndOfCapture(QDMX::ContainerContext& container, uint32_t& nextChunkId);

// ---- the process-wide stream's frames and segments (stream_control.cc's
// context; under the profiler mutex, on the frame-flip thread)

struct MicroProfileStreamPayload;

enum MicroProfileStreamPrepareResult : int {
  kStreamPrepareDone = 0,
  kStreamPrepareReserveFailed = 1,  // the payload pool had no room in time
  kStreamPrepareFailed = 2,
};

// Fills `payload` with the frame at ring index `index` (and its successor
// for the frame's end): its thread-data and label chunks, its frame record
// and counter samples in the open segment's capture writer (opening one
// when none is open, closing it at 256 frames). `copy` copies the data into
// the pool (waiting at most `waitMs`, below 0 the pool's time-out), else it
// is referred to in place; `sampleAll` samples every counter, not only
// the frame statistics.
int MicroProfileStreamPrepareFrame(MicroProfileStreamPayload& payload, uint32_t index, bool copy,
                                   bool sampleAll, int64_t waitMs);
// Closes the open segment into `payload`: its tables, capture-wide values
// and label ranges, and its capture writer moved into the payload.
bool MicroProfileStreamCloseSegment(MicroProfileStreamPayload& payload, bool final);
// The start blocks of the stream into `payload`.
bool MicroProfileStreamPutStartBlocks(MicroProfileStreamPayload& payload);
// The final blocks: the open segment closed with final set, or the end of a
// capture that has no open segment.
bool MicroProfileStreamPutFinalBlocks(MicroProfileStreamPayload& payload);
// One counter sample of a counters-only stream (once per profiler frame).
bool MicroProfileStreamPutCounterSample(MicroProfileStreamPayload& payload);
// Resets the segment state for a new stream.
void MicroProfileStreamResetSegments(std::string platformInformation, uint32_t recordingStart);
// The stream's segment state (for its queries and tests).
MicroProfileStreamSegment& MicroProfileStreamSegmentState();

}  // namespace ZVT::Profiler::Recording
