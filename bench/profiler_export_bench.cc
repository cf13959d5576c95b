// Costs of the profiler's capture exports on a 506-frame capture of about
// a million log entries (four threads, 256 nested scopes each a frame), in
// MB/s of the image written.
//
// The viewer pages are made from one raw image of that capture: the viewer
// page (data script of constructor calls) and the compressed page, which
// is held against zlib's compress2 at the default level and OpenSSL's
// EVP_EncodeBlock over the same image bytes, the way a user would compress
// and encode them by hand.
//
// The raw image is held against what a user would write to save the same
// frames without it: every entry of every thread and frame split into the
// same four std::vector streams (kinds, relative times, timer indexes and
// the per-pair counts), then joined into one std::vector of bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/raw_capture.h"
#include "profiler/export/viewer_page.h"

namespace {

using namespace ZVT::Profiler::Core;

constexpr int kThreads = 4;
constexpr int kScopesPerFrame = 256;  // 512 entries a thread and frame
constexpr uint32_t kFrames = 506;

struct Capture {
  MicroProfileThreadLog* logs[kThreads] = {};
};

// Fills four LARGE logs frame by frame from the benchmark's thread (it
// takes each log in turn as its own) and flips after each frame.
const Capture& capture() {
  static const Capture made = [] {
    Capture c;
    const MicroProfileTimerToken outer = MicroProfileGetToken("ExportBench", "Outer", -1, kCpu, 0);
    const MicroProfileTimerToken inner = MicroProfileGetToken("ExportBench", "Inner", -1, kCpu, 0);
    MicroProfileGetState()->customGroupMask.fetch_or(tokenGroupMask(outer));
    MicroProfileFlipBody();
    MicroProfileThreadLog* own = MicroProfileGetCurrentThreadLog();
    for (int t = 0; t < kThreads; ++t) {
      std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
      c.logs[t] =
          MicroProfileCreateThreadLog(("ExportBench" + std::to_string(t)).c_str(), kThreadLogLarge);
    }
    for (uint32_t frame = 0; frame < kFrames + 8; ++frame) {
      for (MicroProfileThreadLog* log : c.logs) {
        MicroProfileSetCurrentThreadLog(log);
        int64_t at = static_cast<int64_t>(MicroProfileTick());
        for (int s = 0; s < kScopesPerFrame / 2; ++s, at += 100) {
          MicroProfileEnter(outer, at);
          MicroProfileEnter(inner, at + 10);
          MicroProfileLeave(inner, at + 10, at + 60);
          MicroProfileLeave(outer, at, at + 90);
        }
      }
      MicroProfileSetCurrentThreadLog(own);
      MicroProfileFlipBody();
    }
    return c;
  }();
  return made;
}

void BM_RawImage(benchmark::State& state) {
  capture();
  size_t bytes = 0;
  for (auto _ : state) {
    MicroProfileDumpContext context;
    MicroProfileDumpRaw(&context, kFrames, nullptr, 0);
    bytes = context.size();
    benchmark::DoNotOptimize(context.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["image_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_RawImage)->Unit(benchmark::kMillisecond);

// The reference: the same frames, entries and streams, with std::vector.
void BM_RawImageReference(benchmark::State& state) {
  const Capture& c = capture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    const FrameState& frames = MicroProfileFrames();
    const uint32_t last = frames.lastProcessed.load();
    const uint32_t first = (last - kFrames) % kMaxFrames;
    const uint64_t reference = frames.frames[first].startTick;
    std::vector<uint8_t> kinds;
    std::vector<uint64_t> times;
    std::vector<uint16_t> indexes;
    std::vector<uint32_t> counts;
    for (uint32_t i = 0; i < kFrames; ++i) {
      const FrameRecord& from = frames.frames[(first + i) % kMaxFrames];
      const FrameRecord& to = frames.frames[(first + i + 1) % kMaxFrames];
      for (const MicroProfileThreadLog* log : c.logs) {
        const uint64_t* ring = log->buffer.load();
        uint32_t n = 0;
        for (uint32_t p = from.logPositions[log->slot]; p != to.logPositions[log->slot];
             p = (p + 1) % log->capacity, ++n) {
          const uint64_t entry = ring[p];
          kinds.push_back(static_cast<uint8_t>(entry >> 61));
          times.push_back(static_cast<uint64_t>(MicroProfileTickDelta48(reference, entry)));
          indexes.push_back(static_cast<uint16_t>(((entry >> 48) & 0x1FFF) - 1));
        }
        counts.push_back(n);
      }
    }
    std::vector<uint8_t> out;
    const auto join = [&out](const auto& v) {
      const auto* b = reinterpret_cast<const uint8_t*>(v.data());
      out.insert(out.end(), b, b + v.size() * sizeof(v[0]));
    };
    join(kinds);
    join(counts);
    join(times);
    join(counts);
    join(indexes);
    join(counts);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["image_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_RawImageReference)->Unit(benchmark::kMillisecond);

// One image of the capture, made once.
const std::string& image() {
  static const std::string made = [] {
    capture();
    MicroProfileDumpContext context;
    MicroProfileDumpRaw(&context, kFrames, nullptr, 0);
    return std::string(reinterpret_cast<const char*>(context.data()), context.size());
  }();
  return made;
}

void Append(void* handle, size_t size, const char* data) {
  static_cast<std::string*>(handle)->append(data, size);
}

void BM_ViewerPage(benchmark::State& state) {
  const std::string& raw = image();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  size_t pageBytes = 0;
  for (auto _ : state) {
    std::string page;
    MicroProfileWriteViewerPage(bytes, false, &Append, &page);
    pageBytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw.size() * state.iterations()));
  state.counters["page_MB"] = static_cast<double>(pageBytes) / 1e6;
}
BENCHMARK(BM_ViewerPage)->Name("ViewerPage/ours")->Unit(benchmark::kMillisecond);

void BM_CompressedPage(benchmark::State& state) {
  const std::string& raw = image();
  static const bool installed = MicroProfileSetAssetReader([](const char* path, std::string& out) {
    out = std::strcmp(path, kMicroProfileViewerAsset) == 0
              ? "function viewer() { return 'a small viewer script'; }\n"
              : std::string(64, ' ') + "var tools = 'a small tools script';\n" +
                    std::string(64, ' ');  // long enough to shrink
    return true;
  });
  benchmark::DoNotOptimize(installed);
  size_t pageBytes = 0;
  for (auto _ : state) {
    std::string page;
    if (!MicroProfileDumpCompressedViewerPage(reinterpret_cast<const uint8_t*>(raw.data()),
                                              raw.size(), {}, &Append, &page)) {
      state.SkipWithError("no compressed page");
      break;
    }
    pageBytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw.size() * state.iterations()));
  state.counters["page_MB"] = static_cast<double>(pageBytes) / 1e6;
}
BENCHMARK(BM_CompressedPage)->Name("CompressedPage/ours")->Unit(benchmark::kMillisecond);

// The reference: compress2 at the default level, then EVP_EncodeBlock.
void BM_CompressedPageReference(benchmark::State& state) {
  const std::string& raw = image();
  size_t textBytes = 0;
  for (auto _ : state) {
    uLongf length = compressBound(raw.size() - 8);
    std::string block(length + 8, '\0');
    if (compress2(reinterpret_cast<Bytef*>(block.data() + 8), &length,
                  reinterpret_cast<const Bytef*>(raw.data() + 8), raw.size() - 8,
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      state.SkipWithError("compress2 failed");
      break;
    }
    std::string text(4 * ((length + 8 + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(block.data()),
                                  static_cast<int>(length + 8));
    text.resize(static_cast<size_t>(n));
    textBytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw.size() * state.iterations()));
  state.counters["page_MB"] = static_cast<double>(textBytes) / 1e6;
}
BENCHMARK(BM_CompressedPageReference)
    ->Name("CompressedPage/ref_compress2_evp")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
