// The capture stream's frame preparation of its data, per frame, against
// what a user would write to keep a frame's entries past the rings:
//   StreamFramePrepare/ours_copy: the frame's label window and requested
//     bytes, a pool reservation, the thread-data chunk with each thread's
//     entry range and block and the label chunk with the frame's label
//     bytes, copied into the pool's 64 KiB blocks and referred to by the
//     chunks (split at each ring's end), the chunk-id map rebuilt, and the
//     payload recycled as the writer does after writing (its chunk records
//     destroyed, its blocks given back), so that its container serves the
//     next frame;
//   StreamFramePrepare/ours_zero_copy: the same chunks referring to the
//     rings in place, without the pool;
//   StreamFramePrepare/ref_memcpy: a memcpy of the same ranges (split at
//     each ring's end) into one buffer kept across frames.
// 16 threads with rings of 8,192 entries log 1,000 entries each a frame,
// with 2,000 label bytes into a 64 KiB label ring; positions run on from
// frame to frame, so ranges wrap. bytes/s counts the frame's bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/thread_log.h"
#include "profiler/recording/stream_pool.h"
#include "profiler/recording/stream_records.h"

namespace {

using namespace ZVT::Profiler::Recording;

constexpr uint32_t kThreads = 16;
constexpr uint64_t kRingEntries = 8192;
constexpr uint64_t kEntriesPerFrame = 1000;
constexpr uint64_t kLabelRing = 65536;
constexpr uint64_t kLabelsPerFrame = 2000;
constexpr uint64_t kFrameBytes = kThreads * kEntriesPerFrame * 8 + kLabelsPerFrame;

struct Rings {
  std::vector<std::vector<uint64_t>> threads;
  std::vector<uint8_t> labels;
  uint64_t frame = 0;

  Rings() : threads(kThreads, std::vector<uint64_t>(kRingEntries)), labels(kLabelRing) {
    for (uint32_t t = 0; t < kThreads; ++t)
      for (uint64_t i = 0; i < kRingEntries; ++i) threads[t][i] = (uint64_t{t} << 56) | i;
    for (uint64_t i = 0; i < kLabelRing; ++i) labels[i] = static_cast<uint8_t>(i);
  }
  uint64_t entryStart() const { return frame * kEntriesPerFrame; }
  uint64_t labelStart() const { return frame * kLabelsPerFrame; }
};

// The profiler's side of the same rings: one log per thread and the two
// frame records around the frame.
struct Logs {
  std::vector<MicroProfileThreadLog> logs;
  MicroProfileThreadLog* slots[ZVT::Profiler::Core::kFrameLogSlots] = {};
  ZVT::Profiler::Core::FrameRecord frame{}, next{};

  explicit Logs(Rings& rings) : logs(kThreads) {
    for (uint32_t t = 0; t < kThreads; ++t) {
      logs[t].buffer.store(rings.threads[t].data());
      logs[t].capacity = kRingEntries;
      logs[t].serial = t + 1;
      slots[t] = &logs[t];
    }
  }
  void at(const Rings& rings) {
    for (uint32_t t = 0; t < kThreads; ++t) {
      frame.logPositions[t] = static_cast<uint32_t>(rings.entryStart() % kRingEntries);
      next.logPositions[t] =
          static_cast<uint32_t>((rings.entryStart() + kEntriesPerFrame) % kRingEntries);
    }
  }
};

void prepare(benchmark::State& state, bool copy) {
  Rings rings;
  Logs logs(rings);
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  if (!pool.initialise(MicroProfileStreamPoolConfig{})) {
    state.SkipWithError("pool");
    return;
  }
  MicroProfileStreamSegment segment;
  segment.reset("", 0);
  MicroProfileStreamUpdateThreadTable(segment, logs.slots, kThreads);
  QDMX::ContainerContext container;
  MicroProfileStreamPayloadBlocks blocks;
  for (auto _ : state) {
    logs.at(rings);
    const uint64_t q = rings.labelStart() + kLabelsPerFrame;
    const MicroProfileStreamLabelWindow window =
        MicroProfileStreamComputeLabelWindow(rings.labelStart(), q, kLabelRing, false, !copy);
    if (copy &&
        !pool.reserve(MicroProfileStreamRequestedBytes(logs.frame, logs.next, logs.slots, window),
                      blocks, 0)) {
      state.SkipWithError("reserve");
      break;
    }
    segment.nextChunkId = 1;
    const bool ok =
        MicroProfileStreamAppendFrameThreadData(container, segment, logs.frame, logs.next,
                                                logs.slots, copy ? &blocks : nullptr) &&
        MicroProfileStreamAppendLabelData(container, segment, rings.labels.data(), kLabelRing,
                                          window, copy ? &blocks : nullptr) &&
        container.RebuildChunkIdMap();
    if (!ok) {
      state.SkipWithError("append");
      break;
    }
    benchmark::DoNotOptimize(segment.frameThreadBlocks.data());
    // The writer's recycling of the payload.
    container.chunks.clear();
    container.RebuildChunkIdMap();
    segment.labelRanges.clear();
    blocks.release();
    ++rings.frame;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void copyRing(uint8_t*& out, const uint8_t* ring, uint64_t ringBytes, uint64_t start,
              uint64_t length) {
  const uint64_t at = start % ringBytes;
  const uint64_t first = std::min(ringBytes - at, length);
  std::memcpy(out, ring + at, first);
  std::memcpy(out + first, ring, length - first);
  out += length;
}

void StreamFramePrepare_ref_memcpy(benchmark::State& state) {
  Rings rings;
  std::vector<uint8_t> buffer(kFrameBytes);
  for (auto _ : state) {
    uint8_t* out = buffer.data();
    for (uint32_t t = 0; t < kThreads; ++t) {
      copyRing(out, reinterpret_cast<const uint8_t*>(rings.threads[t].data()), kRingEntries * 8,
               rings.entryStart() * 8, kEntriesPerFrame * 8);
    }
    copyRing(out, rings.labels.data(), kLabelRing, rings.labelStart(), kLabelsPerFrame);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    ++rings.frame;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void StreamFramePrepare_ours_copy(benchmark::State& state) { prepare(state, true); }
void StreamFramePrepare_ours_zero_copy(benchmark::State& state) { prepare(state, false); }

BENCHMARK(StreamFramePrepare_ours_copy)->Name("StreamFramePrepare/ours_copy");
BENCHMARK(StreamFramePrepare_ours_zero_copy)->Name("StreamFramePrepare/ours_zero_copy");
BENCHMARK(StreamFramePrepare_ref_memcpy)->Name("StreamFramePrepare/ref_memcpy");

}  // namespace

BENCHMARK_MAIN();
