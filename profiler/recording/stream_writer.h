// The capture stream's writer side: the work queue between the per-frame
// step and the thread "KzStreamWriter", the free lists of payloads and
// capture writers, the output (a streaming container writer over a file in
// the HTML-comment text form, or over 8 MiB memory chunks in the binary
// form), the size limit, the finish (viewer page, rename, publication) and
// the stop on a writer failure with its one log line.
//
// Two threads meet here: the frame-flip thread and the writer thread. The
// queue, the free stacks, the writer state, the names and the published
// result are only touched under "KzStreamGuard"; the output objects are
// used by one thread at a time (the starting thread before the writer runs
// in mode 1, the writer thread while it runs, the stopping thread after
// the join).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "profiler/capture/container_context.h"
#include "profiler/recording/stream_pool.h"

namespace LibKZ {
class StreamCaptureWriter;
}  // namespace LibKZ

namespace ZVT::Profiler::Recording {

// One frame's (or the start, a counter sample's, the end's) data on its
// way to the writer: its pool blocks, the chunks that refer to them, and
// the capture writer of a segment closed in this payload, written after
// the chunks. Reused, never shared by two queue items.
struct MicroProfileStreamPayload {
  MicroProfileStreamPayloadBlocks blocks;
  QDMX::ContainerContext container;
  std::unique_ptr<LibKZ::StreamCaptureWriter> captureWriter;

  MicroProfileStreamPayload();
  ~MicroProfileStreamPayload();
};

enum MicroProfileStreamWorkKind : int32_t {
  kStreamWorkWrite = 0,                // write the payload
  kStreamWorkEndSynchronousPhase = 1,  // the pool's synchronous phase is over
  kStreamWorkFinish = 2,               // write the payload if any, then finish
};

struct MicroProfileStreamWorkItem {
  int32_t kind = kStreamWorkWrite;
  std::unique_ptr<MicroProfileStreamPayload> payload;
};

// Writer thread modes.
constexpr int kStreamWriterOpensOutput = 0;  // the thread opens the output
constexpr int kStreamWriterOutputOpen = 1;   // the output is already open

// Payloads: taken from the free stack (or new), recycled after writing
// (capture writer detached onto its own free stack, chunks destroyed,
// blocks back to the pool).
std::unique_ptr<MicroProfileStreamPayload> MicroProfileStreamTakePayload();
void MicroProfileStreamRecyclePayload(std::unique_ptr<MicroProfileStreamPayload> payload);
// A segment's capture writer (one record of the streamed capture, 256
// frames) from the free stack, or a new one.
std::unique_ptr<LibKZ::StreamCaptureWriter> MicroProfileStreamTakeCaptureWriter();

// Queues an item and wakes the writer.
void MicroProfileStreamEnqueue(int32_t kind, std::unique_ptr<MicroProfileStreamPayload> payload);
// Destroys every queued item, the free payloads and the free capture
// writers, then resets the payload pool.
void MicroProfileStreamReleaseQueuedWork();
// Starts "KzStreamWriter" in `mode` (an earlier thread is joined before).
void MicroProfileStreamStartWriter(int mode);
// Joins the writer thread; false when none existed.
bool MicroProfileStreamJoinWriter();
bool MicroProfileStreamHasWriterThread();
// Waits up to `timeoutMs` for the writer to report its state; true when it
// reported ready, false on time-out or when it reported failure.
bool MicroProfileStreamWaitWriterReady(uint32_t timeoutMs);
bool MicroProfileStreamWriterReady();

// The output: opened on the writing path (file, created 0600 without
// following a link) or in memory; each payload's chunks, then its capture
// writer's chunks; finished with the viewer page (file) or without any
// text (memory), then renamed, published or handed over.
bool MicroProfileStreamOpenOutput();
bool MicroProfileStreamWritePayload(MicroProfileStreamPayload& payload);
bool MicroProfileStreamFinalizeOutput();
// Closes the output of a failed stream: stop line, aborted, pool closed,
// output ended and dropped, state Idle.
void MicroProfileStreamFail(const char* reason);
// The stop line, once per stream.
void MicroProfileStreamLogStop(const char* reason, uint64_t requestedBytes);

// The pool of the process-wide stream.
MicroProfileStreamPayloadPool& MicroProfileStreamPool();

// Test seam: called on the writer thread before each item it takes; a test
// blocks in it to stall the writer. Null (the default) for none.
void MicroProfileStreamSetWriterHookForTest(std::function<void()> hook);

}  // namespace ZVT::Profiler::Recording
