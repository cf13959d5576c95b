// The hash layer against its references.
//
// Blake3: 1 GiB in memory through our hasher on each compression path,
// against Debian's b3sum with one thread on the same bytes in a file under
// /dev/shm, started with posix_spawn and timed by hand from spawn to exit
// (so its time includes process start-up and mapping the file).
// Md5, Sha1, HmacSha1: 256 MiB through a Hash / Hmac handle against the same
// digest by direct OpenSSL EVP calls (EVP_Digest*, EVP_MAC for HMAC).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/data/blake3.h"
#include "base/data/hash.h"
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

void blake3Ours(benchmark::State& state, Blake3Backend backend) {
  const auto& data = buffer();
  const Blake3Backend previous = ZVT::Crypto::blake3SetBackend(backend);
  if (ZVT::Crypto::blake3CurrentBackend() != backend) {
    ZVT::Crypto::blake3SetBackend(previous);
    state.SkipWithError("path not supported here");
    return;
  }
  // Timed by hand like the reference, so that the two pair up.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ZVT::Crypto::Blake3Hasher hasher;
    hasher.update(data.data(), kBlake3Bytes);
    uint8_t out[32];
    hasher.finalize(out, sizeof(out));
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ZVT::Crypto::blake3SetBackend(previous);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlake3Bytes));
}

void Blake3_ours(benchmark::State& state) { blake3Ours(state, ZVT::Crypto::blake3BestBackend()); }
void Blake3_sse41(benchmark::State& state) { blake3Ours(state, Blake3Backend::kSse41); }
void Blake3_portable(benchmark::State& state) { blake3Ours(state, Blake3Backend::kPortable); }

// The 1 GiB file for b3sum, removed at exit.
struct ShmFile {
  std::string path = "/dev/shm/zvt-hash-bench-" + std::to_string(getpid());
  bool ok = false;
  ShmFile() {
    const auto& data = buffer();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    ok = std::fwrite(data.data(), 1, kBlake3Bytes, f) == kBlake3Bytes;
    ok = (std::fclose(f) == 0) && ok;
  }
  ~ShmFile() { std::remove(path.c_str()); }
};

void Blake3_ref_b3sum(benchmark::State& state) {
  static ShmFile file;
  if (!file.ok) {
    state.SkipWithError("cannot write the file under /dev/shm");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid =
        zvt_bench::spawn({"/usr/bin/b3sum", "--num-threads", "1", "--no-names", file.path});
    if (pid < 0) {
      state.SkipWithError("cannot start b3sum");
      break;
    }
    const int status = zvt_bench::waitFor(pid);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("b3sum failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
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
