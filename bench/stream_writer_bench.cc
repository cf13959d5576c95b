// The capture stream writer's throughput into a file, against what a user
// would otherwise do with the same frames:
//   StreamWriter/ours: each frame's thread-log entries as a frame chunk
//     (kind 1050) referring to the entries, written by the streaming
//     container writer through the file stage in the HTML-comment text
//     form (each chunk LZ4-compressed, then Base64), exactly as the
//     "KzStreamWriter" thread writes a payload; every 256 frames the
//     capture is finished (index and viewer page) and the file begun again;
//   StreamWriter/ref_write: a raw write() of the same entries into a file
//     opened with open(), the file emptied again every 256 frames.
// A frame is 16 threads of 1,000 entries (128,000 bytes): scope enters and
// leaves with rising 48-bit ticks, as the logs hold them. bytes/s counts
// the frame's entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "profiler/capture/capture_export.h"
#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_writer.h"
#include "profiler/capture/stream_processor.h"

namespace {

constexpr uint32_t kWriterThreads = 16;
constexpr uint32_t kWriterEntries = 1000;
constexpr uint64_t kWriterFrameBytes = uint64_t{kWriterThreads} * kWriterEntries * 8;
constexpr uint32_t kFramesPerFile = 256;

std::string benchFile(const char* name) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/" + name + "-" +
         std::to_string(::getpid());
}

// Entries of the threads' scopes: (enter or leave, timer, tick), ticks
// rising by a few hundred from entry to entry.
std::vector<uint64_t> frameEntries(uint64_t frame) {
  std::vector<uint64_t> entries(uint64_t{kWriterThreads} * kWriterEntries);
  for (uint32_t t = 0; t < kWriterThreads; ++t) {
    uint64_t tick = frame * 4'000'000 + t * 1000;
    for (uint32_t i = 0; i < kWriterEntries; ++i) {
      tick += 200 + (i * 37 + t * 11) % 150;
      const uint64_t type = i % 2 == 0 ? 1 : 2;
      const uint64_t timer = 1 + (i / 2) % 24;
      entries[uint64_t{t} * kWriterEntries + i] =
          (type << 62) | (timer << 48) | (tick & ((uint64_t{1} << 48) - 1));
    }
  }
  return entries;
}

void StreamWriter_ours(benchmark::State& state) {
  LibKZ::Initialize();
  const std::string path = benchFile("zvt-stream-writer-bench");
  const std::vector<uint64_t> entries = frameEntries(7);
  QDMX::StreamProcessorFile file;
  auto writer = std::make_unique<QDMX::StreamingWriter>();
  auto begin = [&] {
    writer = std::make_unique<QDMX::StreamingWriter>();
    return file.Open(path) && LibKZ::BeginStreamingWrite(*writer, &file);
  };
  if (!begin()) {
    state.SkipWithError("open");
    return;
  }
  QDMX::ContainerContext container;
  uint32_t chunkId = 1;
  uint32_t frames = 0;
  for (auto _ : state) {
    QDMX::ChunkHeader* header = container.CreateChunk(chunkId++, true);
    if (header == nullptr) {
      state.SkipWithError("chunk");
      break;
    }
    header->kind = LibKZ::kKindData;
    header->flags = 0x28;
    QDMX::DataChunk& chunk = container.chunks.back();
    const bool ok = chunk.AddDataReference(entries.data(), kWriterFrameBytes) &&
                    container.RebuildChunkIdMap() && writer->WriteChunks(container);
    if (!ok) {
      state.SkipWithError("write");
      break;
    }
    container.chunks.clear();
    container.RebuildChunkIdMap();
    if (++frames == kFramesPerFile) {
      frames = 0;
      chunkId = 1;
      if (!LibKZ::FinishStreamingWrite(*writer) || !begin()) {
        state.SkipWithError("finish");
        break;
      }
    }
  }
  LibKZ::FinishStreamingWrite(*writer);
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriterFrameBytes));
}

void StreamWriter_ref_write(benchmark::State& state) {
  const std::string path = benchFile("zvt-stream-writer-ref");
  const std::vector<uint64_t> entries = frameEntries(7);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  uint32_t frames = 0;
  for (auto _ : state) {
    if (::write(fd, entries.data(), kWriterFrameBytes) != static_cast<ssize_t>(kWriterFrameBytes)) {
      state.SkipWithError("write");
      break;
    }
    if (++frames == kFramesPerFile) {
      frames = 0;
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        state.SkipWithError("truncate");
        break;
      }
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriterFrameBytes));
}

BENCHMARK(StreamWriter_ours)->Name("StreamWriter/ours");
BENCHMARK(StreamWriter_ref_write)->Name("StreamWriter/ref_write");

}  // namespace

BENCHMARK_MAIN();
