// The upload side's multipart body against its references, for a form of
// a few text fields and a 4 MiB minidump-like file (runs of zeros between
// pseudo-random stretches, so that it compresses about as well as a dump).
//
// MultipartGzip: the whole gzipped body read from the builder's stream,
// against zlib deflating the same plain body held in memory in one call
// sequence (the same level and window).
// MultipartPlain: the plain body read from the builder's stream (its
// boundary check reads the file once more), against reading the file with
// pread in the same 64 KiB pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crashreport/http_multipart_builder.h"

namespace {

constexpr size_t kFileBytes = size_t{4} << 20;

struct Fixture {
  std::string path;
  int fd = -1;
  Fixture() {
    char name[] = "/tmp/upload-bench-XXXXXX";
    fd = mkstemp(name);
    path = name;
    std::string data(kFileBytes, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < data.size(); i += 8) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // Every other 4 KiB page stays zero.
      if ((i / 4096) % 2 == 0) {
        for (size_t j = 0; j < 8 && i + j < data.size(); ++j)
          data[i + j] = static_cast<char>(state >> (8 * j) & 0x3F);
      }
    }
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  }
  ~Fixture() {
    close(fd);
    unlink(path.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void fill(crashpad::HTTPMultipartBuilder& builder) {
  builder.SetFormData("prod", "ZorvatVantry");
  builder.SetFormData("ver", "1.2.3.4");
  builder.SetFormData("guid", "0a1b2c3d-0000-4000-8000-00000000abcd");
  lseek(fixture().fd, 0, SEEK_SET);
  builder.SetFileAttachment("upload_file_minidump", "0a1b2c3d-0000-4000-8000-00000000abcd.dmp",
                            fixture().fd, "application/octet-stream");
}

size_t drain(crashpad::HTTPBodyStream* stream) {
  static uint8_t buffer[64 * 1024];
  size_t total = 0;
  for (ssize_t got; (got = stream->GetBytesBuffer(buffer, sizeof(buffer))) > 0;) total += got;
  return total;
}

void run(benchmark::State& state, bool gzip) {
  size_t bytes = 0;
  for (auto _ : state) {
    crashpad::HTTPMultipartBuilder builder;
    builder.SetGzipEnabled(gzip);
    fill(builder);
    auto stream = builder.GetBodyStream();
    bytes = drain(stream.get());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_GzipBuilder(benchmark::State& state) { run(state, true); }
void BM_PlainBuilder(benchmark::State& state) { run(state, false); }

std::string plainBody() {
  crashpad::HTTPMultipartBuilder builder;
  fill(builder);
  auto stream = builder.GetBodyStream();
  std::string body;
  crashpad::ReadWholeBodyStream(stream.get(), &body);
  return body;
}

void BM_GzipRefZlib(benchmark::State& state) {
  const std::string body = plainBody();
  std::vector<uint8_t> out(deflateBound(nullptr, body.size()) + 64);
  size_t bytes = 0;
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    bytes = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_PlainRefRead(benchmark::State& state) {
  static uint8_t buffer[64 * 1024];
  for (auto _ : state) {
    size_t done = 0;
    for (ssize_t got; (got = pread(fixture().fd, buffer, sizeof(buffer), done)) > 0;) done += got;
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_GzipBuilder)->Name("MultipartGzip/builder")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipRefZlib)->Name("MultipartGzip/ref_zlib")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBuilder)->Name("MultipartPlain/builder")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRefRead)->Name("MultipartPlain/ref_read")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
