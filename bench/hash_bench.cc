// The hash layer against its references.
//
// Blake3: both sides hash the same 1 GiB file, which lives under /dev/shm
// (its pages never leave memory: a warm page cache nothing evicts) and is
// read through once before any timing.
// - Ours (each compression path) is timed from opening the file to the
//   digest: ZVT::readWholeFile with the mapping flag on maps it, the
//   hasher reads the mapping (faulting its pages in), and dropping the
//   buffer unmaps it.
// - The reference is Debian's b3sum on one thread, which maps a file of
//   that size the same way. It is timed from posix_spawn to its exit, less
//   the median time b3sum takes on an empty file (process start, loading,
//   exit), measured apart before the runs and shown as a counter.
// Debian ships no BLAKE3 C library to call in-process, only b3sum.
// Md5, Sha1, HmacSha1: 256 MiB through a Hash / Hmac handle against the same
// digest by direct OpenSSL EVP calls (EVP_Digest*, EVP_MAC for HMAC).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/data/blake3.h"
#include "base/data/hash.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/read_whole_file.h"
#include "bench/bench_process_util.h"

namespace {

using ZVT::Crypto::Blake3Backend;

constexpr size_t kBlake3Bytes = size_t{1} << 30;
constexpr size_t kDigestBytes = size_t{256} << 20;

// Pseudo-random bytes, made once; every benchmark reads a prefix.
const std::vector<uint8_t>& buffer() {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kBlake3Bytes);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < d.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (size_t j = 0; j < 8; ++j) d[i + j] = static_cast<uint8_t>(state >> (8 * j));
    }
    return d;
  }();
  return data;
}

// A file under /dev/shm, removed at exit.
struct ShmFile {
  std::string path;
  bool ok = false;
  ShmFile(const char* name, size_t bytes) {
    path = "/dev/shm/zvt-hash-bench-" + std::to_string(getpid()) + "-" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    ok = std::fwrite(buffer().data(), 1, bytes, f) == bytes;
    ok = (std::fclose(f) == 0) && ok;
  }
  ~ShmFile() { std::remove(path.c_str()); }
};

// The 1 GiB file both sides hash, read through once so that every page is
// in the cache before the first timed run.
const ShmFile& blake3File() {
  static ShmFile file("1g", kBlake3Bytes);
  static const bool warm = [] {
    const int descriptor = file.ok ? ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::vector<char> chunk(size_t{1} << 20);
    size_t total = 0;
    for (ssize_t n; descriptor >= 0 && (n = ::read(descriptor, chunk.data(), chunk.size())) > 0;)
      total += static_cast<size_t>(n);
    if (descriptor >= 0) ::close(descriptor);
    return total == kBlake3Bytes;
  }();
  file.ok = file.ok && warm;
  return file;
}

void blake3Ours(benchmark::State& state, Blake3Backend backend) {
  const ShmFile& file = blake3File();
  if (!file.ok) {
    state.SkipWithError("cannot write the file under /dev/shm");
    return;
  }
  // Files of a page or more are then mapped, as b3sum maps them.
  Flag::setFlagsLoaded();
  FFlag::EnableMmapForFileReading.word = 1;
  const Blake3Backend previous = ZVT::Crypto::blake3SetBackend(backend);
  if (ZVT::Crypto::blake3CurrentBackend() != backend) {
    ZVT::Crypto::blake3SetBackend(previous);
    state.SkipWithError("path not supported here");
    return;
  }
  // Timed by hand like the reference, so that the two pair up.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ZVT::ReadOnlySharedBuffer::Ptr bytes = ZVT::readWholeFile(file.path, 0);
    if (!bytes || bytes->size() != kBlake3Bytes) {
      state.SkipWithError("cannot read the file");
      break;
    }
    ZVT::Crypto::Blake3Hasher hasher;
    hasher.update(bytes->data(), bytes->size());
    uint8_t out[32];
    hasher.finalize(out, sizeof(out));
    benchmark::DoNotOptimize(out);
    bytes.reset();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ZVT::Crypto::blake3SetBackend(previous);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlake3Bytes));
}

void Blake3_ours(benchmark::State& state) { blake3Ours(state, ZVT::Crypto::blake3BestBackend()); }
void Blake3_avx2(benchmark::State& state) { blake3Ours(state, Blake3Backend::kAvx2); }
void Blake3_sse41(benchmark::State& state) { blake3Ours(state, Blake3Backend::kSse41); }
void Blake3_portable(benchmark::State& state) { blake3Ours(state, Blake3Backend::kPortable); }

double timeB3sum(const std::string& path) {
  return zvt_bench::timeRun({"/usr/bin/b3sum", "--num-threads", "1", "--no-names", path});
}

void Blake3_ref_b3sum(benchmark::State& state) {
  const ShmFile& file = blake3File();
  static const ShmFile empty("empty", 0);
  if (!file.ok || !empty.ok) {
    state.SkipWithError("cannot write the files under /dev/shm");
    return;
  }
  // b3sum's own start and exit, the median of several runs on no bytes.
  std::vector<double> starts;
  for (int i = 0; i < 11; ++i) starts.push_back(timeB3sum(empty.path));
  std::sort(starts.begin(), starts.end());
  const double processStart = starts[starts.size() / 2];
  if (starts.front() < 0) {
    state.SkipWithError("cannot run b3sum");
    return;
  }
  for (auto _ : state) {
    const double seconds = timeB3sum(file.path);
    if (seconds < 0) {
      state.SkipWithError("b3sum failed");
      break;
    }
    state.SetIterationTime(std::max(seconds - processStart, 0.0));
  }
  state.counters["process_start_ms"] = processStart * 1e3;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlake3Bytes));
}

template <void (*Create)(ZVT::Crypto::Hash&)>
void digestOurs(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    ZVT::Crypto::Hash hash;
    Create(hash);
    hash.update(data.data(), kDigestBytes);
    uint8_t out[20];
    benchmark::DoNotOptimize(hash.finalize(out, sizeof(out)));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDigestBytes));
}

void digestEvp(benchmark::State& state, const char* name) {
  const auto& data = buffer();
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), kDigestBytes);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDigestBytes));
}

void Md5_ours(benchmark::State& state) { digestOurs<&ZVT::Crypto::Hash::createMd5>(state); }
void Md5_ref_evp(benchmark::State& state) { digestEvp(state, "MD5"); }
void Sha1_ours(benchmark::State& state) { digestOurs<&ZVT::Crypto::Hash::createSha1>(state); }
void Sha1_ref_evp(benchmark::State& state) { digestEvp(state, "SHA1"); }

const char kHmacKey[] = "a key of some thirty-two bytes..";

void HmacSha1_ours(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    ZVT::Crypto::Hmac hmac;
    ZVT::Crypto::Hmac::createSha1(hmac);
    hmac.setKey(kHmacKey, sizeof(kHmacKey) - 1);
    hmac.update(data.data(), kDigestBytes);
    uint8_t out[20];
    benchmark::DoNotOptimize(hmac.finalize(out, sizeof(out)));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDigestBytes));
}

void HmacSha1_ref_evp(benchmark::State& state) {
  const auto& data = buffer();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digestName[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kHmacKey), sizeof(kHmacKey) - 1,
                 params);
    EVP_MAC_update(ctx, data.data(), kDigestBytes);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    EVP_MAC_final(ctx, out, &length, sizeof(out));
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDigestBytes));
}

}  // namespace

BENCHMARK(Blake3_ours)->Name("Blake3/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Blake3_avx2)->Name("Blake3/avx2")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Blake3_sse41)->Name("Blake3/sse41")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Blake3_portable)->Name("Blake3/portable")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Blake3_ref_b3sum)
    ->Name("Blake3/ref_b3sum")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Md5_ours)->Name("Md5/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Md5_ref_evp)->Name("Md5/ref_evp")->Unit(benchmark::kMillisecond);
BENCHMARK(Sha1_ours)->Name("Sha1/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Sha1_ref_evp)->Name("Sha1/ref_evp")->Unit(benchmark::kMillisecond);
BENCHMARK(HmacSha1_ours)->Name("HmacSha1/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(HmacSha1_ref_evp)->Name("HmacSha1/ref_evp")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
