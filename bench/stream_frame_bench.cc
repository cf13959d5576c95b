// The capture stream's frame preparation of its data, per frame, against
// what a user would write to keep a frame's entries past the rings:
//   StreamFramePrepare/ours_copy: a pool reservation for the frame, a
//     container with the thread-data chunk and the label chunk, each
//     thread's entry range and the frame's label bytes copied into the
//     pool's 64 KiB blocks and referred to by the chunks (split at each
//     ring's end), the chunk-id map rebuilt, and the payload recycled as
//     the writer does after writing (its chunk records destroyed, its
//     blocks given back), so that its container serves the next frame;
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

#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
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

void prepare(benchmark::State& state, bool copy) {
  Rings rings;
  std::atomic<uint32_t> memory{0};
  MicroProfileStreamPayloadPool pool(&memory);
  if (!pool.initialise(MicroProfileStreamPoolConfig{})) {
    state.SkipWithError("pool");
    return;
  }
  QDMX::ContainerContext container;
  MicroProfileStreamPayloadBlocks blocks;
  for (auto _ : state) {
    if (copy && !pool.reserve(kFrameBytes, blocks, 0)) {
      state.SkipWithError("reserve");
      break;
    }
    uint32_t nextId = 1;
    QDMX::DataChunk* threadData =
        MicroProfileStreamNewChunk(container, nextId, LibKZ::kKindData, kStreamThreadDataFlags);
    bool ok = threadData != nullptr;
    for (uint32_t t = 0; ok && t < kThreads; ++t) {
      ok = MicroProfileStreamAppendRing(
          *threadData, reinterpret_cast<const uint8_t*>(rings.threads[t].data()), kRingEntries * 8,
          rings.entryStart() * 8, kEntriesPerFrame * 8, copy ? &blocks : nullptr);
    }
    QDMX::DataChunk* labelData =
        ok ? MicroProfileStreamNewChunk(container, nextId, LibKZ::kKindData, kStreamLabelDataFlags)
           : nullptr;
    ok = labelData != nullptr &&
         MicroProfileStreamAppendRing(*labelData, rings.labels.data(), kLabelRing,
                                      rings.labelStart(), kLabelsPerFrame,
                                      copy ? &blocks : nullptr) &&
         container.RebuildChunkIdMap();
    if (!ok) {
      state.SkipWithError("append");
      break;
    }
    benchmark::DoNotOptimize(threadData->header->decodedSize);
    container.chunks.clear();
    container.RebuildChunkIdMap();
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
