/*
 * Carries capture payloads from the threads that fill them to one writer thread, and from there
 * into a file or memory output. Work passes through a queue under the context's guard; the thread
 * takes items in order, writes them, returns their parts to the free stacks, and ends on a finish
 * item or on the first failure. Starting a writer joins the previous one, and joining needs a
 * finish item or a failure to have happened, since an empty queue only makes the thread wait.
 * Finalizing either publishes the file, hands over memory chunks or renames the file; whatever
 * fails in the thread ends in one stop routine that drops the output and sets Idle.
 */
#include "profiler/recording/stream_writer.h"

#include <mutex>
#include <utility>

#include "base/data/file_system.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/thread_names.h"
#include "profiler/capture/capture_export.h"
#include "profiler/capture/capture_writer.h"
#include "profiler/capture/container_format.h"
#include "profiler/recording/capture_counters.h"
#include "profiler/recording/stream_context.h"
#include "profiler/recording/stream_seams.h"

ZVT_DFFLAG(MicroProfilerStreamFlushEachContainer, false)
ZVT_DECLARE_FFLAG(MicroProfilerExperimentalHttpApi)

namespace ZVT::Profiler::Recording {

// Defined here because the header only forward-declares the capture writer, and destroying the
// unique_ptr needs the complete type.
MicroProfileStreamPayload::MicroProfileStreamPayload() = default;
MicroProfileStreamPayload::~MicroProfileStreamPayload() = default;

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

constexpr uint32_t kStreamMemoryChunkBytes = 0x800000;  // 8 MiB

std::mutex gWriterHookMutex;
std::function<void()> gWriterHook;  // under gWriterHookMutex

// The hook is copied under the mutex and called outside it, so a hook that blocks does not keep
// another thread from replacing it.
void runWriterHook() {
  std::function<void()> hook;
  {
    const std::lock_guard<std::mutex> lock(gWriterHookMutex);
    hook = gWriterHook;
  }
  if (hook) hook();
}

MicroProfileStreamContext& ctx() { return MicroProfileStreamGetContext(); }

uint8_t activeKind(const MicroProfileStreamContext& c) { return c.active.kind.load(); }
bool activeMemory(const MicroProfileStreamContext& c) { return c.active.memory.load() != 0; }
bool activeCountersOnly(const MicroProfileStreamContext& c) {
  return c.active.countersOnly.load() != 0;
}

// The file wins when both outputs exist; null when neither does.
QDMX::IStreamProcessor* outputProcessor(MicroProfileStreamContext& c) {
  if (c.fileOutput) return c.fileOutput.get();
  return c.memoryOutput.get();
}

// The output's size after a write, and its growth reported once.
void updateByteCount(MicroProfileStreamContext& c, QDMX::IStreamProcessor& output) {
  const uint64_t bytes = output.GetOutputSize();
  c.bytesWritten.store(bytes);
  // The exchange returns the previous total, so only growth is reported: totals of 100 and then
  // 250 report 100 and then 150. An unchanged or smaller total reports nothing but still becomes
  // the new baseline.
  const uint64_t before = c.bytesReported.exchange(bytes);
  if (bytes > before)
    MicroProfileCaptureTelemetryAddBytes(activeKind(c), activeMemory(c), activeCountersOnly(c),
                                         bytes - before);
}

bool writeContainer(MicroProfileStreamContext& c, QDMX::ContainerContext& container) {
  QDMX::IStreamProcessor* output = outputProcessor(c);
  bool result = false;
  if (c.streamingWriter && output) {
    // With the flush flag on, a failed flush counts as a failed write and so stops the stream.
    result = c.streamingWriter->WriteChunks(container);
    if (result && DFFlag::MicroProfilerStreamFlushEachContainer.get())
      result = output->Flush(false);
  }
  if (output == nullptr) return false;
  updateByteCount(c, *output);
  // Zero or less means no limit. The product is 64-bit because 4096 MB is already 4294967296
  // bytes, one more than 32 bits hold. The container that crosses the limit is written whole and
  // still succeeds; only the flag is raised.
  const int32_t limitMB = MicroProfileStreamGetMaxSizeMB();
  if (result && limitMB > 0 &&
      c.bytesWritten.load() >= static_cast<uint64_t>(limitMB) * (uint64_t{1} << 20))
    c.sizeLimitReached.store(1);
  return result;
}

// Both fields change under one lock, so a waiter cannot see the state as known with an outdated
// ready value.
void reportWriterState(MicroProfileStreamContext& c, bool ready) {
  {
    const Lock lock(c.guard);
    c.writerKnown = 1;
    c.writerReady = ready ? 1 : 0;
  }
  c.workerState.notifyAll();
}

// The size is read after End and before the objects go. The streaming writer is dropped first
// because it was begun on a raw pointer to the output. Having no output is fine here, as after a
// finalize that already dropped it.
void closeOutput(MicroProfileStreamContext& c) {
  if (QDMX::IStreamProcessor* output = outputProcessor(c)) {
    output->End(false);
    updateByteCount(c, *output);
  }
  c.streamingWriter.reset();
  c.fileOutput.reset();
  c.memoryOutput.reset();
}

// The finish path exchanges the same flag, so a stream is counted as finished or as failed,
// whichever comes first, and not as both.
void countFailureOnce(MicroProfileStreamContext& c) {
  if (c.endReported.exchange(1) == 0)
    MicroProfileCaptureTelemetryCountFailure(activeKind(c), activeMemory(c), activeCountersOnly(c));
}

void writerMain(int mode) {
  setCurrentThreadName("KzStreamWriter");
  MicroProfileStreamContext& c = ctx();
  if (mode == kStreamWriterOpensOutput && !MicroProfileStreamOpenOutput()) {
    // The failure is handled before the state is reported, so a thread woken by the report finds
    // the output already dropped.
    MicroProfileStreamFail("writer initialization failed");
    reportWriterState(c, false);
    return;
  }
  reportWriterState(c, true);
  for (;;) {
    runWriterHook();
    MicroProfileStreamWorkItem item;
    {
      Lock lock(c.guard);
      // Waits without a time limit. The lock ends with this block, so producers can queue more
      // while the item is being written.
      c.workReady.waitUntilLocked(lock, TVQ::getInfiniteDeadline(),
                                  [&] { return !c.queue.empty(); });
      item = std::move(c.queue.front());
      c.queue.pop_front();
    }
    switch (item.kind) {
      case kStreamWorkWrite:
        // A write item without a payload is passed over. After a failed write the payload is
        // destroyed with its item instead of being recycled, and later items stay queued until the
        // queued work is released.
        if (item.payload && !MicroProfileStreamWritePayload(*item.payload)) {
          MicroProfileStreamFail("writing prepared capture blocks failed");
          return;
        }
        MicroProfileStreamRecyclePayload(std::move(item.payload));
        break;
      case kStreamWorkEndSynchronousPhase:
        // Being an ordinary queue item, this takes effect only after every payload queued ahead of
        // it has been written.
        if (c.zeroCopy.load() == 0) c.pool.leaveSynchronousPhase();
        break;
      case kStreamWorkFinish:
        if (item.payload) {
          if (!MicroProfileStreamWritePayload(*item.payload)) {
            MicroProfileStreamFail("writing final capture blocks failed");
            return;
          }
          MicroProfileStreamRecyclePayload(std::move(item.payload));
        }
        if (MicroProfileStreamFinalizeOutput()) {
          if (c.endReported.exchange(1) == 0)
            MicroProfileCaptureTelemetryCountFinish(activeKind(c), activeMemory(c),
                                                    activeCountersOnly(c), c.bytesWritten.load());
          // Idle comes last, so a thread that sees it finds the output finalized and the finish
          // counted.
          MicroProfileStreamSetState(c, MicroProfileStreamState::Idle);
        } else {
          MicroProfileStreamFail("finalizing output failed");
        }
        return;
      default:
        break;
    }
  }
}

}  // namespace

MicroProfileStreamPayloadPool& MicroProfileStreamPool() { return ctx().pool; }

void MicroProfileStreamSetWriterHookForTest(std::function<void()> hook) {
  const std::lock_guard<std::mutex> lock(gWriterHookMutex);
  gWriterHook = std::move(hook);
}

std::unique_ptr<MicroProfileStreamPayload> MicroProfileStreamTakePayload() {
  MicroProfileStreamContext& c = ctx();
  {
    const Lock lock(c.guard);
    if (!c.freePayloads.empty()) {
      std::unique_ptr<MicroProfileStreamPayload> payload = std::move(c.freePayloads.back());
      c.freePayloads.pop_back();
      return payload;
    }
  }
  // Allocated after the guard is released, so other threads do not wait for it.
  return std::make_unique<MicroProfileStreamPayload>();
}

void MicroProfileStreamRecyclePayload(std::unique_ptr<MicroProfileStreamPayload> payload) {
  if (!payload) return;
  std::unique_ptr<LibKZ::StreamCaptureWriter> writer = std::move(payload->captureWriter);
  // The chunks refer to the pool's blocks: they go before the blocks do.
  payload->container.chunks.clear();
  // The id map is rebuilt from the now empty list, so it keeps no entry for a destroyed chunk when
  // the payload is reused.
  payload->container.RebuildChunkIdMap();
  payload->blocks.release();
  MicroProfileStreamContext& c = ctx();
  // Taken only for the two pushes; the blocks above went back under the pool's own lock, which is
  // not nested in this one.
  const Lock lock(c.guard);
  if (writer) c.freeWriters.push_back(std::move(writer));
  c.freePayloads.push_back(std::move(payload));
}

std::unique_ptr<LibKZ::StreamCaptureWriter> MicroProfileStreamTakeCaptureWriter() {
  MicroProfileStreamContext& c = ctx();
  {
    const Lock lock(c.guard);
    if (!c.freeWriters.empty()) {
      // Handed out in the state it was recycled in; nothing is reset here.
      std::unique_ptr<LibKZ::StreamCaptureWriter> writer = std::move(c.freeWriters.back());
      c.freeWriters.pop_back();
      return writer;
    }
  }
  return std::make_unique<LibKZ::StreamCaptureWriter>(MicroProfileStreamSegment::kFramesPerSegment);
}

void MicroProfileStreamEnqueue(int32_t kind, std::unique_ptr<MicroProfileStreamPayload> payload) {
  MicroProfileStreamContext& c = ctx();
  {
    const Lock lock(c.guard);
    c.queue.push_back({kind, std::move(payload)});
  }
  c.workReady.notifyOne();
}

// A payload the writer has already popped is in none of these containers, so join the writer
// before calling this.
void MicroProfileStreamReleaseQueuedWork() {
  MicroProfileStreamContext& c = ctx();
  std::deque<MicroProfileStreamWorkItem> queue;
  std::vector<std::unique_ptr<MicroProfileStreamPayload>> payloads;
  std::vector<std::unique_ptr<LibKZ::StreamCaptureWriter>> writers;
  {
    const Lock lock(c.guard);
    queue.swap(c.queue);
    payloads.swap(c.freePayloads);
    writers.swap(c.freeWriters);
  }
  // Destroyed outside the lock: their blocks go back through the pool's.
  queue.clear();
  payloads.clear();
  writers.clear();
  // Comes after the clears, which still return blocks to the pool.
  c.pool.reset();
}

void MicroProfileStreamStartWriter(int mode) {
  MicroProfileStreamContext& c = ctx();
  // Assigning to a std::thread that is still joinable terminates the process, so the old thread is
  // joined first.
  MicroProfileStreamJoinWriter();
  {
    const Lock lock(c.guard);
    // Cleared before the thread starts: otherwise a waiter could take the previous writer's answer
    // for the new one's, or the reset could erase the new report.
    c.writerKnown = 0;
    c.writerReady = 0;
  }
  c.writer = std::thread(writerMain, mode);
  c.writerExists.store(true);
}

// A thread that has already returned is still joinable, so this is needed after a finish or a
// failure too; until then the writer counts as existing.
bool MicroProfileStreamJoinWriter() {
  MicroProfileStreamContext& c = ctx();
  if (!c.writer.joinable()) return false;
  c.writer.join();
  c.writerExists.store(false);
  return true;
}

bool MicroProfileStreamHasWriterThread() { return ctx().writerExists.load(); }

bool MicroProfileStreamWaitWriterReady(uint32_t timeoutMs) {
  MicroProfileStreamContext& c = ctx();
  Lock lock(c.guard);
  // Milliseconds to microseconds, widened first so that a large time-out does not overflow: 250
  // becomes 250000.
  const uint64_t deadline = TVQ::getMonotonicTimeMicros() + uint64_t{timeoutMs} * 1000;
  c.workerState.waitUntilLocked(lock, deadline, [&] { return c.writerKnown != 0; });
  return c.writerKnown != 0 && c.writerReady != 0;
}

bool MicroProfileStreamWriterReady() {
  MicroProfileStreamContext& c = ctx();
  const Lock lock(c.guard);
  return c.writerKnown != 0 && c.writerReady != 0;
}

// On failure the half-opened objects stay in the context; the caller drops them through the stop
// routine.
bool MicroProfileStreamOpenOutput() {
  MicroProfileStreamContext& c = ctx();
  c.streamingWriter = std::make_unique<QDMX::StreamingWriter>();
  bool begun = false;
  if (activeMemory(c)) {
    // The other kind is dropped so that the output lookup, which prefers a file, cannot pick one
    // left from before.
    c.fileOutput.reset();
    c.memoryOutput = std::make_unique<QDMX::StreamProcessorChunkedMemory>(kStreamMemoryChunkBytes);
    begun = c.streamingWriter->Begin(c.memoryOutput.get(), QDMX::LZ4, true);
  } else {
    c.memoryOutput.reset();
    c.fileOutput = std::make_unique<QDMX::StreamProcessorFile>();
    // Created 0600, never through a link at the name; a missing folder or a
    // link there fails the open.
    if (!c.fileOutput->Open(MicroProfileStreamGetPath())) return false;
    begun = LibKZ::BeginStreamingWrite(*c.streamingWriter, c.fileOutput.get());
  }
  if (!begun) return false;
  c.openedReported.store(1);
  if (c.startReported.exchange(1) == 0)
    MicroProfileCaptureTelemetryCountStart(activeKind(c), activeMemory(c), activeCountersOnly(c));
  return true;
}

// A payload with neither chunks nor a capture writer's container writes nothing and succeeds.
bool MicroProfileStreamWritePayload(MicroProfileStreamPayload& payload) {
  MicroProfileStreamContext& c = ctx();
  if (!payload.container.chunks.empty() && !writeContainer(c, payload.container)) return false;
  if (payload.captureWriter && payload.captureWriter->Container() != nullptr &&
      !writeContainer(c, *payload.captureWriter->Container()))
    return false;
  return true;
}

// Returns false without stopping the stream; the caller does that.
bool MicroProfileStreamFinalizeOutput() {
  MicroProfileStreamContext& c = ctx();
  const bool publish = c.active.publish.load() != 0;
  // Set before the finish, so that the file is still open for the transfer below.
  if (c.fileOutput && publish) c.fileOutput->SetKeepOpen(true);
  QDMX::IStreamProcessor* output = outputProcessor(c);
  bool ok = true;
  if (c.streamingWriter) {
    const bool finished = c.memoryOutput && !c.fileOutput
                              ? c.streamingWriter->Finish(nullptr)
                              : LibKZ::FinishStreamingWrite(*c.streamingWriter);
    if (output != nullptr) {
      if (!finished) {
        output->End(false);
        ok = false;
      }
      updateByteCount(c, *output);
    } else {
      ok = false;
    }
  } else {
    if (output == nullptr) return false;
    output->End(false);
    updateByteCount(c, *output);
    // Without a streaming writer the output is ended, but the result still counts as a failure.
    ok = false;
  }
  c.streamingWriter.reset();
  if (!ok) {
    c.fileOutput.reset();
    c.memoryOutput.reset();
    return false;
  }
  std::string writing;
  std::string final;
  {
    const Lock lock(c.guard);
    writing = c.writingPath;
    final = c.finalPath;
  }
  if (publish) {
    // Publication transfers an open file, so a memory output cannot be published.
    if (!c.fileOutput) return false;
    auto context = std::make_unique<QDMX::DataContextFile>();
    const bool handed = c.fileOutput->TransferToDataContext(*context);
    c.fileOutput.reset();
    if (!handed) return false;
    // The file and both names are stored under one lock, so a reader gets them together. Nothing
    // is renamed on this path.
    const Lock lock(c.guard);
    c.published.dataContext = std::move(context);
    c.published.writingName = writing;
    c.published.finalName = final;
    return true;
  }
  if (c.memoryOutput) {
    MicroProfileStreamMemoryChunks chunks = c.memoryOutput->TakeChunks();
    c.memoryOutput.reset();
    // Asked before the chunks are moved away; an output without chunks is a failure.
    const bool any = !chunks.empty();
    const Lock lock(c.guard);
    c.published.memoryChunks = std::move(chunks);
    return any;
  }
  c.fileOutput.reset();
  // Equal names mean the file was written in its final place: there is nothing to rename, and the
  // HTTP capture can be announced.
  if (writing == final) {
    if (FFlag::MicroProfilerExperimentalHttpApi.get()) streamSeamSetHttpCaptureReady(true);
  } else {
    ZVT::FileSystem::ErrorCode error;
    ZVT::FileSystem::rename(writing, final, error);
    if (error) return false;
  }
  const Lock lock(c.guard);
  c.writingPath = c.finalPath;
  return true;
}

void MicroProfileStreamFail(const char* reason) {
  MicroProfileStreamContext& c = ctx();
  // Logged first, while the pool is still open and its figures describe the stream as it failed.
  MicroProfileStreamLogStop(reason, 0);
  if (FFlag::MicroProfilerExperimentalHttpApi.get()) {
    bool same;
    {
      const Lock lock(c.guard);
      same = c.writingPath == c.finalPath;
    }
    if (same) streamSeamSetHttpCaptureReady(false);
  }
  c.aborted.store(1);
  countFailureOnce(c);
  c.pool.close();
  closeOutput(c);
  MicroProfileStreamSetState(c, MicroProfileStreamState::Idle);
}

void MicroProfileStreamLogStop(const char* reason, uint64_t requestedBytes) {
  MicroProfileStreamContext& c = ctx();
  // The first reason wins; later calls for the same stream log nothing.
  if (c.stopLogged.exchange(1) != 0) return;
  const MicroProfileStreamPoolFigures figures = c.pool.figures();
  const std::string path = MicroProfileStreamGetPath();
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning,
           "[FLog::Output] MicroProfiler stream stopped: {} (requested_payload={} bytes, "
           "allocated_payload={} bytes, retained_limit={} bytes, hard_limit={} bytes, "
           "outstanding_frames={}, path='{}')",
           reason, requestedBytes, figures.allocatedBytes, figures.retainedLimitBytes,
           figures.hardLimitBytes, figures.outstandingPayloads, path);
}

}  // namespace ZVT::Profiler::Recording
