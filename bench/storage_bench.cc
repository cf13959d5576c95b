// The content store's hot paths against what a user would write instead:
// key derivation against libsodium's generic hash, the file store's set and
// get against raw open, write and rename, and its statistics reload against
// `du -s` of the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_process_util.h"
#include "storage/file_cache.h"
#include "storage/storage_key.h"

namespace {

using ZVT::ZvtStorage::FileCache;
using ZVT::ZvtStorage::StorageCategory;
using ZVT::ZvtStorage::StorageKey;

// Times key derivation, blob writes and reads at three sizes, and a statistics reload, each beside
// a hand-written equivalent. Inputs are made outside the timed loops by keyTexts, payload and two
// function-static fixtures: a small store whose 64 keys the set and get benchmarks share, and a
// large tree that both reload benchmarks walk. The get benchmarks write their blobs first, so they
// don't depend on the set benchmarks having run. A failed operation in a timed file loop ends that
// benchmark with an error.
constexpr size_t kKeyLength = 50;

std::vector<std::string> keyTexts() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) {
    std::string key = "https://assets.example.test/asset/" + std::to_string(i * 7919) + "?v=";
    // This pads and never cuts: the prefix has 34 characters, the largest number (1023 * 7919 =
    // 8101137) has 7 and "?v=" has 3, which makes 44 at most. The differing digits therefore
    // survive in each key.
    key.resize(kKeyLength, 'k');
    keys.push_back(key);
  }
  return keys;
}

void KeyDerive_ours(benchmark::State& state) {
  const std::vector<std::string> keys = keyTexts();
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division, and relies on keyTexts returning 1,024 keys:
    // index 1024 becomes 0.
    StorageKey key(keys[i++ & 1023], StorageCategory::HTTP);
    benchmark::DoNotOptimize(key);
  }
}

// The same 16-byte id over the same bytes (key text, then the suffix) with
// libsodium's generic hash, BLAKE2b.
void KeyDerive_ref_sodium(benchmark::State& state) {
  // A return of 1 means the library was already initialised, so just a negative value is a
  // failure.
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  const std::vector<std::string> keys = keyTexts();
  const std::string_view suffix = StorageKey::kIdSuffix;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = keys[i++ & 1023];
    unsigned char id[16];
    crypto_generichash_state hash;
    // A null key of length 0 selects the unkeyed hash. The output length is mixed into BLAKE2b's
    // starting state, so it has to be 16 here as well as in the final call.
    crypto_generichash_init(&hash, nullptr, 0, sizeof(id));
    crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size());
    crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(suffix.data()),
                              suffix.size());
    crypto_generichash_final(&hash, id, sizeof(id));
    benchmark::DoNotOptimize(id);
  }
}

BENCHMARK(KeyDerive_ours)->Name("KeyDerive/ours");
BENCHMARK(KeyDerive_ref_sodium)->Name("KeyDerive/ref_sodium");

// --- File store: set and get -------------------------------------------------

// One store over a fresh root for the whole program, with 64 keys in turn.
struct SetGetFixture {
  // Declared first, because cache and rawRoot are built from it in declaration order.
  std::string root = zvt_bench::memoryFolder("zvt-storage-bench");
  FileCache cache{root + "/store", "temp", true, false};
  std::string rawRoot = root + "/raw";
  std::vector<StorageKey> keys;

  SetGetFixture() {
    mkdir(rawRoot.c_str(), 0700);
    // The 256 folders 00 to ff must exist beforehand, since neither open nor rename creates one.
    // Three characters hold two hex digits and the terminator.
    for (int i = 0; i < 256; ++i) {
      char name[3];
      std::snprintf(name, sizeof(name), "%02x", i);
      mkdir((rawRoot + "/" + name).c_str(), 0700);
    }
    for (int i = 0; i < 64; ++i)
      keys.emplace_back("bench-key-" + std::to_string(i), StorageCategory::HTTP);
  }
  ~SetGetFixture() { zvt_bench::removeFolder(root); }

  // An id whose hex starts with "ab" goes to rawRoot/ab/ followed by the full hex. The folders are
  // named in lowercase, so this relies on toHex giving lowercase digits.
  std::string rawPath(const StorageKey& key) const {
    const std::string hex = key.toHex();
    return rawRoot + "/" + hex.substr(0, 2) + "/" + hex;
  }
};

SetGetFixture& fixture() {
  static SetGetFixture instance;
  return instance;
}

std::vector<uint8_t> payload(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The cast keeps the low byte, so the data starts 7, 138, 13 (269 - 256). As 131 is odd, 256
  // different values pass before the pattern repeats.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

void FileCacheSet_ours(benchmark::State& state) {
  SetGetFixture& f = fixture();
  const std::vector<uint8_t> bytes = payload(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    if (!f.cache.set(f.keys[i++ & 63], bytes.data(), static_cast<uint32_t>(bytes.size()))) {
      state.SkipWithError("set failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A temporary file written whole, then renamed over the blob's name. Each
// write has a temporary name of its own, as concurrent writers need.
void FileCacheSet_ref_raw(benchmark::State& state) {
  SetGetFixture& f = fixture();
  const std::vector<uint8_t> bytes = payload(static_cast<size_t>(state.range(0)));
  // Static, so that the numbering goes on across sizes and repeated calls of this function; O_EXCL
  // refuses a name that already exists.
  static uint64_t serial = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string temporary = f.rawRoot + "/tmp-" + std::to_string(++serial) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The chain stops at the first failure, so the rename runs after a full write and a successful
    // close, and a short write counts as failed. Both names lie under rawRoot, which lets rename
    // replace the old blob in one step.
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        close(fd) != 0 || rename(temporary.c_str(), f.rawPath(f.keys[i++ & 63]).c_str()) != 0) {
      state.SkipWithError("raw write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void FileCacheGet_ours(benchmark::State& state) {
  SetGetFixture& f = fixture();
  const std::vector<uint8_t> bytes = payload(static_cast<size_t>(state.range(0)));
  // Results are not checked here; a blob that is missing or has another size fails the test in the
  // timed loop.
  for (const StorageKey& key : f.keys)
    f.cache.set(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
  size_t i = 0;
  for (auto _ : state) {
    auto buffer = f.cache.get(f.keys[i++ & 63]);
    if (!buffer || buffer->size() != bytes.size()) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(buffer->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The blob's file read whole into a string sized from fstat.
void FileCacheGet_ref_raw(benchmark::State& state) {
  SetGetFixture& f = fixture();
  const std::vector<uint8_t> bytes = payload(static_cast<size_t>(state.range(0)));
  for (const StorageKey& key : f.keys) {
    FILE* out = std::fopen(f.rawPath(key).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  size_t i = 0;
  for (auto _ : state) {
    const int fd = open(f.rawPath(f.keys[i++ & 63]).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
      state.SkipWithError("raw open failed");
      break;
    }
    std::string content(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    // A read may return less than asked for, so it is repeated until the string is full. End of
    // file or an error leaves done short, which the check after the loop catches.
    while (done < content.size()) {
      const ssize_t n = read(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != bytes.size()) {
      state.SkipWithError("raw read failed");
      break;
    }
    benchmark::DoNotOptimize(content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20); }

BENCHMARK(FileCacheSet_ours)->Name("FileCacheSet/ours")->Apply(sizes);
BENCHMARK(FileCacheSet_ref_raw)->Name("FileCacheSet/ref_raw")->Apply(sizes);
BENCHMARK(FileCacheGet_ours)->Name("FileCacheGet/ours")->Apply(sizes);
BENCHMARK(FileCacheGet_ref_raw)->Name("FileCacheGet/ref_raw")->Apply(sizes);

// --- File store: statistics reload over 100,000 files -----------------------

constexpr int kReloadFiles = 100000;

// A store of 100,000 small blobs, spread over its 256 folders as the store
// spreads them; made once per program.
struct ReloadFixture {
  std::string root = zvt_bench::makeTempFolder("zvt-storage-reload");
  std::string store = root + "/store";
  std::string empty = root + "/empty";
  bool ok = true;

  ReloadFixture() {
    mkdir(empty.c_str(), 0700);
    FileCache cache(store, "temp", true, false);
    const std::vector<uint8_t> bytes = payload(300);
    for (int i = 0; i < kReloadFiles && ok; ++i) {
      const StorageKey key("reload-" + std::to_string(i), StorageCategory::HTTP);
      // Sizes run from 100 to 299 bytes and then start over (i = 199 gives 299, i = 200 gives
      // 100), so they stay within the 300-byte payload. A failed set ends the loop through ok,
      // which both benchmarks test.
      ok = cache.set(key, bytes.data(), static_cast<uint32_t>(100 + i % 200));
    }
  }
  ~ReloadFixture() { zvt_bench::removeFolder(root); }
};

ReloadFixture& reloadFixture() {
  static ReloadFixture instance;
  return instance;
}

void ReloadStats_ours(benchmark::State& state) {
  ReloadFixture& f = reloadFixture();
  if (!f.ok) {
    state.SkipWithError("could not fill the store");
    return;
  }
  FileCache cache(f.store, "temp", true, false);
  for (auto _ : state) {
    cache.reloadStats(true, true, false, false);
    // A reload that missed files, or added to the previous iteration's count, would fail here.
    if (cache.count(false) != static_cast<uint32_t>(kReloadFiles)) {
      state.SkipWithError("wrong count");
      break;
    }
  }
}

// Callers take a negative result as a failed run.
double timeDu(const std::string& path) { return zvt_bench::timeRun({"/usr/bin/du", "-s", path}); }

// du's walk of the same tree, less its own start and exit (the median of
// several runs over an empty folder).
void ReloadStats_ref_du(benchmark::State& state) {
  ReloadFixture& f = reloadFixture();
  if (!f.ok) {
    state.SkipWithError("could not fill the store");
    return;
  }
  std::vector<double> starts;
  for (int i = 0; i < 11; ++i) starts.push_back(timeDu(f.empty));
  std::sort(starts.begin(), starts.end());
  // After the ascending sort a failed run's negative time comes first, so this one test covers the
  // 11 runs. The median is then at index 5.
  if (starts.front() < 0) {
    state.SkipWithError("cannot run du");
    return;
  }
  const double processStart = starts[starts.size() / 2];
  for (auto _ : state) {
    const double seconds = timeDu(f.store);
    if (seconds < 0) {
      state.SkipWithError("du failed");
      break;
    }
    // With a start cost of 0.002 s, a run of 0.120 s is recorded as 0.118 s. The floor of 0 keeps
    // timing noise from giving a negative time.
    state.SetIterationTime(std::max(seconds - processStart, 0.0));
  }
  state.counters["process_start_ms"] = processStart * 1e3;
}

BENCHMARK(ReloadStats_ours)->Name("ReloadStats/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
// Manual time makes the benchmark use the values from SetIterationTime instead of its own clock.
BENCHMARK(ReloadStats_ref_du)
    ->Name("ReloadStats/ref_du")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
