// A loaded capture's export against what a user would do with the same
// bytes by hand:
//   KzExport/ours_mode0: a 256 MiB capture (markers around 64 KiB data
//     chunks), opened as a session over its bytes in memory, exported with
//     ExportSession in mode 0 (binary, raw, compact, with its index) into
//     a new file through the file stage, against
//   KzExport/ref_write: one open and write() of the exported file's bytes
//     into a new file in the same folder.
// Every file is in the page cache (written just before) and none is
// synced, so the pair compares the work around the copy; the folder is made
// under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_capture_util.h"
#include "profiler/capture/capture_export.h"
#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/libkz.h"
#include "profiler/capture/stream_processor.h"

namespace {

constexpr size_t kCaptureBytes = size_t{256} << 20;
constexpr uint32_t kChunkBytes = 64 << 10;

const std::string& Folder() { return zvt_bench::captureBenchFolder("zvt-kz-export-bench"); }

const std::string& Payload() {
  static const std::string bytes = zvt_bench::captureLikeBytes(kCaptureBytes);
  return bytes;
}

// The capture in the compact binary form: file header, capture and record
// markers around the data chunks.
const std::string& CaptureFile() {
  static const std::string bytes = [] {
    LibKZ::Initialize();
    QDMX::ContainerContext container;
    uint32_t id = 1;
    auto add = [&](uint16_t kind) -> QDMX::DataChunk& {
      QDMX::ChunkHeader* header = container.CreateChunk(id++, true);
      if (header == nullptr) std::abort();
      header->kind = kind;
      return container.chunks.back();
    };
    QDMX::ContainerContext::InitFileHeader(add(QDMX::FileHeader), 0);
    add(LibKZ::kKindCaptureBegin);
    add(LibKZ::kKindRecordBegin);
    const std::string& payload = Payload();
    for (size_t at = 0; at < payload.size(); at += kChunkBytes) {
      if (!add(LibKZ::kKindData).AddDataReference(payload.data() + at, kChunkBytes)) std::abort();
    }
    add(LibKZ::kKindRecordEnd);
    add(LibKZ::kKindCaptureEnd);
    if (!container.RebuildChunkIdMap()) std::abort();
    QDMX::StreamProcessorChunkedMemory memory(1 << 20);
    if (!container.Write(&memory, QDMX::Raw, false, true, true, nullptr)) std::abort();
    const std::vector<uint8_t> all = memory.GetChunkList();
    if (all.empty()) std::abort();
    return std::string(all.begin(), all.end());
  }();
  return bytes;
}

void KzExport_ours_mode0(benchmark::State& state) {
  const std::string& bytes = CaptureFile();
  KzSession* session =
      KzCreateIndexedSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (session == nullptr || !KzIsContainerValid(session)) std::abort();
  const std::string path = Folder() + "/ours_mode0";
  for (auto _ : state) {
    QDMX::StreamProcessorFile file;
    if (!file.Open(path) || !LibKZ::ExportSession(session, 0, &file)) std::abort();
  }
  KzDestroySession(session);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(KzExport_ours_mode0)->Name("KzExport/ours_mode0")->Unit(benchmark::kMillisecond);

// The exported file's bytes, made once by the export.
const std::string& ExportedBytes() {
  static const std::string bytes = [] {
    const std::string& capture = CaptureFile();
    KzSession* session =
        KzCreateIndexedSessionFromBuffer(capture.data(), static_cast<uint32_t>(capture.size()));
    QDMX::StreamProcessorChunkedMemory memory(1 << 20);
    if (session == nullptr || !LibKZ::ExportSession(session, 0, &memory)) std::abort();
    KzDestroySession(session);
    const std::vector<uint8_t> all = memory.GetChunkList();
    return std::string(all.begin(), all.end());
  }();
  return bytes;
}

void KzExport_ref_write(benchmark::State& state) {
  const std::string& bytes = ExportedBytes();
  const std::string path = Folder() + "/ref_write";
  for (auto _ : state) {
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(descriptor, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    if (::close(descriptor) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(KzExport_ref_write)->Name("KzExport/ref_write")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
