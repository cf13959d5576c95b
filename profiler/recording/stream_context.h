// The one capture stream context of the process, shared by the stream's
// control (stream_control.cc), writer (stream_writer.cc) and frame
// preparation (stream_records.cc). Nothing outside those files includes
// this: the rest of the profiler goes through stream_control.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "profiler/capture/capture_writer.h"
#include "profiler/capture/container_writer.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/stream_processor.h"
#include "profiler/recording/capture_tables.h"
#include "profiler/recording/stream_control.h"
#include "profiler/recording/stream_pool.h"
#include "profiler/recording/stream_records.h"
#include "profiler/recording/stream_writer.h"

namespace ZVT::Profiler::Recording {

// The segment writer: one record of the streamed capture, renewed at every
// segment, frames per record as the segment's.
using MicroProfileStreamCaptureWriter = LibKZ::StreamCaptureWriter;

// A start parameter: written by the start operations (pending), copied
// when recording begins (active). The queries read either without a lock.
struct MicroProfileStreamParams {
  std::atomic<uint8_t> policy{0};
  std::atomic<uint8_t> countersOnly{0};
  std::atomic<uint8_t> kind{0};
  std::atomic<uint8_t> memory{0};
  std::atomic<uint8_t> publish{0};
};

struct MicroProfileStreamContext {
  MicroProfileStreamContext();
  ~MicroProfileStreamContext();

  std::atomic<uint8_t> state{static_cast<uint8_t>(MicroProfileStreamState::Idle)};
  std::atomic<uint8_t> origin{0};  // pending only
  MicroProfileStreamParams pending;
  MicroProfileStreamParams active;

  // Under `guard`.
  std::string writingPath;
  std::string finalPath;

  // The capture-configuration snapshot of a channel stream.
  std::string configText;
  uint8_t configState = 0;

  std::atomic<uint8_t> aborted{0};
  std::atomic<uint8_t> failed{0};
  std::atomic<uint8_t> stopLogged{0};
  std::atomic<uint8_t> sizeLimitReached{0};
  std::atomic<uint32_t> tagMask{0};
  std::atomic<uint64_t> startTick{0};  // raw tick less the profiler's base; 0 before

  uint8_t initialCatchUpPending = 0;
  uint8_t flagsLoadedAtStart = 0;
  MicroProfileStreamPoolConfig poolConfig;
  uint32_t initialWaitTimeoutMs = 1000;

  // Writer state: under `guard`, broadcast on `workerState`.
  uint8_t writerKnown = 0;
  uint8_t writerReady = 0;

  // The profiler override.
  uint8_t overrideActive = 0;
  uint64_t savedEnableCommandCount = 0;
  uint8_t savedCollectNext = 0;

  std::atomic<uint32_t> zeroCopy{0};

  TVQ::Mutex guard{"KzStreamGuard"};
  TVQ::Condition workReady{"KzStreamWorkReady"};
  TVQ::Condition workerState{"KzStreamWorkerState"};

  // The writer's side; under `guard`.
  std::deque<MicroProfileStreamWorkItem> queue;
  std::vector<std::unique_ptr<MicroProfileStreamPayload>> freePayloads;
  std::vector<std::unique_ptr<MicroProfileStreamCaptureWriter>> freeWriters;
  // Started and joined by the frame-flip thread (or whoever stops) only.
  std::thread writer;
  std::atomic<bool> writerExists{false};

  // The output: one owner at a time (see stream_writer.h).
  std::unique_ptr<QDMX::StreamingWriter> streamingWriter;
  std::unique_ptr<QDMX::StreamProcessorFile> fileOutput;
  std::unique_ptr<QDMX::StreamProcessorChunkedMemory> memoryOutput;

  std::atomic<uint64_t> bytesWritten{0};
  std::atomic<uint64_t> bytesReported{0};
  std::atomic<uint8_t> openedReported{0};
  std::atomic<uint8_t> startReported{0};
  std::atomic<uint8_t> endReported{0};

  // The published result; under `guard`.
  MicroProfileStreamResult published;

  MicroProfileStreamPayloadPool pool;

  // The frames and segments: the frame-flip thread only (profiler mutex).
  MicroProfileStreamSegment segment;
  std::unique_ptr<MicroProfileStreamCaptureWriter> segmentWriter;
  // The segment writer's four section sinks (frames, counters, capture,
  // tables).
  CaptureTableSink sinks[4];
  // The bytes the last prepared frame asked for (for the stop line).
  uint64_t lastRequestedBytes = 0;
  // Frames written so far, for the queries of other threads.
  std::atomic<uint32_t> framesWritten{0};
};

// The context, made on first use; destroyed at exit (stopping a writer).
MicroProfileStreamContext& MicroProfileStreamGetContext();

inline MicroProfileStreamState MicroProfileStreamLoadState(const MicroProfileStreamContext& c) {
  return static_cast<MicroProfileStreamState>(c.state.load(std::memory_order_acquire));
}
inline void MicroProfileStreamSetState(MicroProfileStreamContext& c, MicroProfileStreamState s) {
  c.state.store(static_cast<uint8_t>(s), std::memory_order_release);
}

}  // namespace ZVT::Profiler::Recording
