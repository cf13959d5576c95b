// The capture container's writing and loading against what a user would do
// with the same bytes by hand:
//   CaptureWrite/ours_raw: a 256 MiB container of 64 KiB chunks written
//     whole through the file stage, encoding 0, compact, with its index
//     (the mode-0 export), against ref_write: one open and write() of the
//     same file's bytes into the same folder (and ref_write_per_chunk, the
//     same in one write() per chunk, as an exporter that writes each chunk
//     as it comes does; the file stage gathers them into 1 MiB writes);
//   CaptureWrite/ours_lz4: the same chunks with encoding 2, streamed (the
//     mode-1 export), against ref_lz4f_write: one LZ4F_compressFrame per
//     chunk, each frame write()n as it comes;
//   CaptureLoad/ours_{index,scan}_file and ours_index_proxy: a container of
//     100k chunks opened from its file by the index path, by walking its
//     chunks, and by the index through a caching proxy, against ref_read:
//     reading the whole file with read().
// Every file is in the page cache (written just before), and none is synced,
// so the pairs compare the work around the copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_capture_util.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_writer.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/data_context_caching_proxy.h"
#include "profiler/capture/stream_processor.h"

namespace {

constexpr size_t kWriteBytes = size_t{256} << 20;
constexpr uint32_t kWriteChunk = 64 << 10;
constexpr uint32_t kLoadChunks = 100000;
constexpr uint32_t kLoadChunkBytes = 512;

// The benchmark's own folder, removed at exit.
const std::string& Folder() { return zvt_bench::captureBenchFolder("zvt-capture-bench"); }

const std::string& CaptureBytes() {
  static const std::string bytes = zvt_bench::captureLikeBytes(kWriteBytes);
  return bytes;
}

// The 256 MiB in 64 KiB chunks, referring to the bytes without copying
// them; chunk 1 is the file header.
std::unique_ptr<QDMX::ContainerContext> WriteContainer() {
  LibKZ::Initialize();
  auto container = std::make_unique<QDMX::ContainerContext>();
  const std::string& bytes = CaptureBytes();
  uint32_t id = 1;
  for (size_t at = 0; at < bytes.size(); at += kWriteChunk, ++id) {
    QDMX::ChunkHeader* header = container->CreateChunk(id, true);
    if (header == nullptr) std::abort();
    QDMX::DataChunk& chunk = container->chunks.back();
    header->kind = 2050;
    if (id == 1) QDMX::ContainerContext::InitFileHeader(chunk, 0);
    if (!chunk.AddDataReference(bytes.data() + at, kWriteChunk)) std::abort();
  }
  if (!container->RebuildChunkIdMap()) std::abort();
  return container;
}

void WriteAll(int descriptor, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(descriptor, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) std::abort();
  std::string out(static_cast<size_t>(std::filesystem::file_size(path)), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(descriptor, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(descriptor);
  return out;
}

void WriteOurs(benchmark::State& state, uint8_t encoding, bool streamed, const char* name) {
  const std::unique_ptr<QDMX::ContainerContext> container = WriteContainer();
  const std::string path = Folder() + "/" + name;
  for (auto _ : state) {
    QDMX::StreamProcessorFile file;
    if (!file.Open(path) || !container->Write(&file, encoding, streamed, true, true, nullptr))
      std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteBytes));
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

void CaptureWrite_ours_raw(benchmark::State& state) { WriteOurs(state, 0, false, "ours_raw"); }
BENCHMARK(CaptureWrite_ours_raw)->Name("CaptureWrite/ours_raw")->Unit(benchmark::kMillisecond);

// The same file's bytes, made once by our writer.
const std::string& ModelBytes() {
  static const std::string bytes = [] {
    const std::string model = Folder() + "/model_raw";
    const std::unique_ptr<QDMX::ContainerContext> container = WriteContainer();
    QDMX::StreamProcessorFile file;
    if (!file.Open(model) || !container->Write(&file, 0, false, true, true, nullptr)) std::abort();
    return ReadAll(model);
  }();
  return bytes;
}

// Written by hand into a new file in `piece`-byte write()s (0: one).
void WriteByHand(benchmark::State& state, const char* name, size_t piece) {
  const std::string& bytes = ModelBytes();
  const std::string path = Folder() + "/" + name;
  for (auto _ : state) {
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) std::abort();
    const size_t step = piece != 0 ? piece : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += step)
      WriteAll(descriptor, bytes.data() + at, std::min(step, bytes.size() - at));
    if (::close(descriptor) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteBytes));
}

void CaptureWrite_ref_write(benchmark::State& state) { WriteByHand(state, "ref_write", 0); }
BENCHMARK(CaptureWrite_ref_write)->Name("CaptureWrite/ref_write")->Unit(benchmark::kMillisecond);

// One write() per chunk, header and payload together: what a stock stream
// buffer hands the kernel, since it passes every write of 1 KiB or more
// straight through. The gap to ref_write is the kernel's cost per call.
void CaptureWrite_ref_write_per_chunk(benchmark::State& state) {
  WriteByHand(state, "ref_write_per_chunk", kWriteChunk + QDMX::kBinaryHeaderSize);
}
BENCHMARK(CaptureWrite_ref_write_per_chunk)
    ->Name("CaptureWrite/ref_write_per_chunk")
    ->Unit(benchmark::kMillisecond);

void CaptureWrite_ours_lz4(benchmark::State& state) { WriteOurs(state, 2, true, "ours_lz4"); }
BENCHMARK(CaptureWrite_ours_lz4)->Name("CaptureWrite/ours_lz4")->Unit(benchmark::kMillisecond);

// One LZ4 frame per chunk with default preferences, each written as it is
// made: what a user compressing chunk by chunk into a file writes.
void CaptureWrite_ref_lz4f_write(benchmark::State& state) {
  const std::string& bytes = CaptureBytes();
  const std::string path = Folder() + "/ref_lz4";
  std::vector<char> frame(LZ4F_compressFrameBound(kWriteChunk, nullptr));
  size_t total = 0;
  for (auto _ : state) {
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) std::abort();
    total = 0;
    for (size_t at = 0; at < bytes.size(); at += kWriteChunk) {
      const size_t n =
          LZ4F_compressFrame(frame.data(), frame.size(), bytes.data() + at, kWriteChunk, nullptr);
      if (LZ4F_isError(n)) std::abort();
      WriteAll(descriptor, frame.data(), n);
      total += n;
    }
    if (::close(descriptor) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteBytes));
  state.counters["file_bytes"] = static_cast<double>(total);
}
BENCHMARK(CaptureWrite_ref_lz4f_write)
    ->Name("CaptureWrite/ref_lz4f_write")
    ->Unit(benchmark::kMillisecond);

// --- Loading ----------------------------------------------------------------

// A mode-0 file of 100k chunks of 512 bytes.
const std::string& LoadFile() {
  static const std::string path = [] {
    LibKZ::Initialize();
    const std::string& bytes = CaptureBytes();
    QDMX::ContainerContext container;
    for (uint32_t id = 1; id <= kLoadChunks; ++id) {
      QDMX::ChunkHeader* header = container.CreateChunk(id, true);
      if (header == nullptr) std::abort();
      QDMX::DataChunk& chunk = container.chunks.back();
      header->kind = 2050;
      if (id == 1) QDMX::ContainerContext::InitFileHeader(chunk, 0);
      if (!chunk.AddDataReference(bytes.data() + size_t{id} * kLoadChunkBytes, kLoadChunkBytes))
        std::abort();
    }
    if (!container.RebuildChunkIdMap()) std::abort();
    const std::string file = Folder() + "/load.qdmx";
    QDMX::StreamProcessorFile out;
    if (!out.Open(file) || !container.Write(&out, 0, false, true, true, nullptr)) std::abort();
    return file;
  }();
  return path;
}

void LoadOurs(benchmark::State& state, bool useIndex, bool proxy) {
  const std::string& path = LoadFile();
  const uint64_t size = std::filesystem::file_size(path);
  for (auto _ : state) {
    QDMX::DataContextFile file;
    if (!file.Open(path)) std::abort();
    std::unique_ptr<QDMX::DataContextCachingProxy> cache;
    QDMX::IDataContext* storage = &file;
    if (proxy) {
      cache = std::make_unique<QDMX::DataContextCachingProxy>(&file, 16384, 64);
      storage = cache.get();
    }
    QDMX::ContainerContext container(storage, useIndex);
    if (!container.fileInfo.valid || container.chunks.size() != kLoadChunks + 1) std::abort();
    benchmark::DoNotOptimize(container.chunks.back().payloadPosition);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void CaptureLoad_ours_index_file(benchmark::State& state) { LoadOurs(state, true, false); }
BENCHMARK(CaptureLoad_ours_index_file)
    ->Name("CaptureLoad/ours_index_file")
    ->Unit(benchmark::kMillisecond);

void CaptureLoad_ours_scan_file(benchmark::State& state) { LoadOurs(state, false, false); }
BENCHMARK(CaptureLoad_ours_scan_file)
    ->Name("CaptureLoad/ours_scan_file")
    ->Unit(benchmark::kMillisecond);

void CaptureLoad_ours_index_proxy(benchmark::State& state) { LoadOurs(state, true, true); }
BENCHMARK(CaptureLoad_ours_index_proxy)
    ->Name("CaptureLoad/ours_index_proxy")
    ->Unit(benchmark::kMillisecond);

void CaptureLoad_ref_read(benchmark::State& state) {
  const std::string& path = LoadFile();
  const uint64_t size = std::filesystem::file_size(path);
  for (auto _ : state) {
    const std::string bytes = ReadAll(path);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(CaptureLoad_ref_read)->Name("CaptureLoad/ref_read")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
