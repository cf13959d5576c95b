// Unpacking the client download: our in-process unpack (libzip, every
// entry made under folder descriptors) against Debian's `unzip -o -q` run
// as a user would run it. The archive, about 300 MB in 400 files, half text
// that deflates well and half noise that does not, in nested folders, is
// made once by `zip -r` in the build folder (beside the benchmark programs,
// gone with the build) and kept there for later runs, never under /tmp. Both sides unpack
// into a fresh folder in memory, removed between iterations outside the
// timing, so the disk's write-back blurs neither.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_process_util.h"
#include "platform/archive/zip_extract.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 400;
constexpr size_t kFileBytes = 750 * 1024;
const std::string kArchive = zvt_bench::buildPath("bench/unzip-bench-data/client-300mb.zip");

// Text that deflates about as well as a bundle's resources do.
std::string textBytes(uint64_t seed, size_t size) {
  static const char* const words[] = {"player", "texture", "script", "bundle",   "value",
                                      "return", "local",   "end",    "function", "0.5",
                                      "\n",     "  ",      "=",      "(",        ")"};
  std::string text;
  text.reserve(size + 16);
  uint64_t x = seed * 2654435761u + 1;
  while (text.size() < size) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    text += words[(x >> 33) % 15];
    text += ' ';
  }
  text.resize(size);
  return text;
}

std::string noiseBytes(uint64_t seed, size_t size) {
  std::string bytes(size, '\0');
  uint64_t x = seed + 0x9e3779b97f4a7c15u;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&bytes[i], &x, 8);
  }
  return bytes;
}

// The archive's path, made on first use; empty when it cannot be made.
const std::string& archive() {
  static const std::string path = [] {
    std::error_code ec;
    if (fs::exists(kArchive, ec)) return kArchive;
    const fs::path folder = fs::path(kArchive).parent_path();
    fs::create_directories(folder, ec);
    const fs::path source = folder / "source";
    fs::remove_all(source, ec);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = source / "Player.app" / "Contents" /
                            ("group" + std::to_string(i % 12)) / ("sub" + std::to_string(i % 5)) /
                            ("file" + std::to_string(i));
      fs::create_directories(file.parent_path(), ec);
      std::ofstream out(file, std::ios::binary);
      out << (i % 2 ? noiseBytes(i, kFileBytes) : textBytes(i, kFileBytes));
      if (!out) return std::string();
    }
    const std::string partial = kArchive + ".part";
    fs::remove(partial, ec);
    const pid_t pid =
        zvt_bench::spawn({"/bin/sh", "-c", "cd \"$1\" && exec zip -q -r \"$2\" Player.app", "sh",
                          source.string(), partial});
    const int status = pid < 0 ? -1 : zvt_bench::waitFor(pid);
    fs::remove_all(source, ec);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string();
    fs::rename(partial, kArchive, ec);
    return ec ? std::string() : kArchive;
  }();
  return path;
}

template <typename Unpack>
void run(benchmark::State& state, Unpack unpack) {
  if (archive().empty()) {
    state.SkipWithError("cannot make the archive with zip");
    return;
  }
  const std::string base = zvt_bench::memoryFolder("zvt-unzip-bench");
  int round = 0;
  for (auto _ : state) {
    const std::string out = base + "/" + std::to_string(++round);
    fs::create_directory(out);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = unpack(out);
    const auto end = std::chrono::steady_clock::now();
    zvt_bench::removeFolder(out);
    if (!ok) {
      state.SkipWithError("the unpack failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  zvt_bench::removeFolder(base);
  std::error_code ec;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(archive(), ec)));
}

void Unzip_ours(benchmark::State& state) {
  run(state, [](const std::string& out) {
    const ZVT::platform::ZipExtractResult result = ZVT::platform::extractZip(archive(), out);
    if (!result.ok()) std::fprintf(stderr, "%s\n", result.message.c_str());
    return result.ok();
  });
}

void Unzip_ref_unzip(benchmark::State& state) {
  run(state, [](const std::string& out) {
    return zvt_bench::timeRun({"/usr/bin/unzip", "-o", "-q", archive(), "-d", out}) >= 0;
  });
}

}  // namespace

BENCHMARK(Unzip_ours)
    ->Name("Unzip/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Unzip_ref_unzip)
    ->Name("Unzip/ref_unzip")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
