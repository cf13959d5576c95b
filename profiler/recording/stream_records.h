// What the capture stream writes into a payload's container: the start
// blocks, the bytes of each frame (thread-log entry ranges and label bytes,
// copied into the payload pool's blocks or referred to in place) and the
// end of a capture that closed no segment. The frame and segment tables go
// through the capture writer of the open segment.
#pragma once

#include <cstdint>
#include <deque>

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
// then grows by 1); null when the container refuses it. Callers rebuild the
// chunk-id map when done.
QDMX::DataChunk* MicroProfileStreamNewChunk(QDMX::ContainerContext& container,
                                            uint32_t& nextChunkId, uint16_t kind, uint8_t flags);

// The start blocks: the file header of encoding 0 carrying the banner,
// stored unencoded so that a person reads it in every encoding, then the
// capture-begin chunk (kind 2070) with 2, a stream, in its first word.
bool MicroProfileStreamWriteStartBlocks(QDMX::ContainerContext& container, uint32_t& nextChunkId);

// The end of a capture that has no open segment: a kind-2071 chunk.
bool MicroProfileStreamWriteEndOfCapture(QDMX::ContainerContext& container, uint32_t& nextChunkId);

}  // namespace ZVT::Profiler::Recording
