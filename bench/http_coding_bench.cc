// Request body coding against the libraries called directly.
//
// GzipCompress: a JSON-like body (telemetry-style records: repeated keys,
// varying numbers) of 1 KiB, 64 KiB and 1 MiB gzip-coded into a new string
// by ZVT::Http::gzipCompress, against zlib's compress2 at the same default
// level into a new string of compressBound's size, cut to the result: what a
// user calls for a one-shot body. compress2 writes the zlib wrapper (Adler-32)
// where ours writes gzip's (CRC-32); a second reference, deflateInit2 with
// the gzip wrapper into a deflateBound-sized string, shows that difference.
//
// ZstdCompress: the same bodies through ZVT::Zstd::compress at level 3 with
// one worker into a compressBound-sized buffer, against ZSTD_compressCCtx
// on a context made and freed for the call (as ours does) over the C
// library's heap; a second reference reuses one context for every call,
// which ours by its one-call form does not.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>

#include "bench/bench_random.h"
#include "net/http/request/gzip.h"
#include "net/http/request/zstd.h"

namespace {

const std::string& body(size_t size) {
  static const std::string text = [] {
    zvt_bench::Random random{0x9E3779B97F4A7C15ull};
    const char* const events[] = {"ClientStats", "PlaceJoin", "AssetFetch", "Heartbeat"};
    std::string out;
    while (out.size() < (size_t{1} << 20)) {
      const uint64_t r = random.next();
      out += "{\"event\":\"";
      out += events[r % 4];
      out += "\",\"session\":" + std::to_string(r >> 40) +
             ",\"fps\":" + std::to_string((r >> 20) % 240) +
             ",\"ping\":" + std::to_string((r >> 8) % 500) + ",\"ok\":true},";
    }
    return out;
  }();
  static std::string sized[3];
  const int slot = size <= 1024 ? 0 : size <= 65536 ? 1 : 2;
  if (sized[slot].empty()) sized[slot] = text.substr(0, size);
  return sized[slot];
}

void setBytes(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_GzipOurs(benchmark::State& state) {
  const std::string& in = body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    const int32_t rc = ZVT::Http::gzipCompress(in.data(), in.size(), out);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, in.size());
}

void BM_GzipRefCompress2(benchmark::State& state) {
  const std::string& in = body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out(compressBound(in.size()), '\0');
    uLongf size = out.size();
    const int rc =
        compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(in.data()), in.size(), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, in.size());
}

void BM_GzipRefDeflateGzip(benchmark::State& state) {
  const std::string& in = body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, in.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, in.size());
}

void BM_ZstdOurs(benchmark::State& state) {
  const std::string& in = body(static_cast<size_t>(state.range(0)));
  std::string out(ZVT::Zstd::compressBound(in.size()), '\0');
  for (auto _ : state) {
    const ZVT::Zstd::Result result =
        ZVT::Zstd::compress(out.data(), out.size(), in.data(), in.size(), 3, 1);
    benchmark::DoNotOptimize(result.value);
  }
  setBytes(state, in.size());
}

void BM_ZstdRefCompressCCtx(benchmark::State& state) {
  const std::string& in = body(static_cast<size_t>(state.range(0)));
  std::string out(ZSTD_compressBound(in.size()), '\0');
  for (auto _ : state) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    const size_t size = ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), 3);
    ZSTD_freeCCtx(cctx);
    benchmark::DoNotOptimize(size);
  }
  setBytes(state, in.size());
}

void BM_ZstdRefReusedCCtx(benchmark::State& state) {
  const std::string& in = body(static_cast<size_t>(state.range(0)));
  std::string out(ZSTD_compressBound(in.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (auto _ : state) {
    const size_t size = ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), 3);
    benchmark::DoNotOptimize(size);
  }
  ZSTD_freeCCtx(cctx);
  setBytes(state, in.size());
}

}  // namespace

#define ZVT_SIZES ->Arg(1024)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_GzipOurs)->Name("GzipCompress/ours") ZVT_SIZES;
BENCHMARK(BM_GzipRefCompress2)->Name("GzipCompress/ref_compress2") ZVT_SIZES;
BENCHMARK(BM_GzipRefDeflateGzip)->Name("GzipCompress/ref_deflate_gzip") ZVT_SIZES;
BENCHMARK(BM_ZstdOurs)->Name("ZstdCompress/ours") ZVT_SIZES;
BENCHMARK(BM_ZstdRefCompressCCtx)->Name("ZstdCompress/ref_ZSTD_compressCCtx") ZVT_SIZES;
BENCHMARK(BM_ZstdRefReusedCCtx)->Name("ZstdCompress/ref_reused_cctx") ZVT_SIZES;

BENCHMARK_MAIN();
