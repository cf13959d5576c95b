// The local storage's flush of 2,000 items (keys of 12 bytes, values of 48):
//   LocalStorageFlush/zvt_plain: flushBlocking with the plain serialisation
//                 (the items copied, then written by the compact writer) and
//                 the file replaced through an owner-only temporary, its
//                 completion handed to a background task;
//   LocalStorageFlush/zvt_arena: the same with the arena serialisation, on a
//                 thread of 1 MiB started for the flush;
//   LocalStorageFlush/ref_rapidjson: what a user writes: the same items
//                 through stock rapidjson's Writer<StringBuffer> into a
//                 string, written to a temporary file and renamed over the
//                 file.
// And a session metric file (every registered session key set to 48 bytes):
//   SessionFlush/zvt_plain: a blocking flush of the file form;
//   SessionFlush/zvt_mapped: a blocking flush of the mapped form, the JSON
//                 copied into the file's shared mapping.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "analytics/client_session_tracker.h"
#include "analytics/local_storage.h"
#include "analytics/mem_prof_storage.h"
#include "base/flags/flags_loaded.h"

namespace {

constexpr int kItems = 2000;

std::string keyOf(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "metric-%05d", i);
  return key;
}

std::string valueOf(int i) {
  std::string value = "value " + std::to_string(i) + " \"quoted\" ";
  value.resize(48, 'v');
  return value;
}

const std::string& benchFolder() {
  static const std::string folder = [] {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "zvt-local-storage-flush-bench";
    std::filesystem::create_directories(path);
    return path.string();
  }();
  return folder;
}

std::shared_ptr<const ZVT::LocalStorage::ItemMap> benchDefaults() {
  static const auto defaults = [] {
    auto map = std::make_shared<ZVT::LocalStorage::ItemMap>();
    for (int i = 0; i < kItems; ++i) map->emplace(keyOf(i), "");
    return map;
  }();
  return defaults;
}

class BenchStore : public ZVT::LocalStorage {
 public:
  std::shared_ptr<const ItemMap> getDefaults() override { return benchDefaults(); }
  std::string getFilePath() override { return benchFolder() + "/zvt.json"; }
};

// Stored as the flag bank stores them.
void setArenaFlag(bool on) {
  std::atomic_ref<uint64_t>(DFFlag::LocalStorageArenaOptimization.word)
      .store(on ? 1 : 0, std::memory_order_relaxed);
}

void flushStore(benchmark::State& state, bool arena) {
  Flag::setFlagsLoaded();
  setArenaFlag(arena);
  auto store = std::make_shared<BenchStore>();
  for (int i = 0; i < kItems; ++i) store->setItem(keyOf(i), valueOf(i));
  for (auto _ : state) {
    if (store->flushBlocking() != ZVT::LocalStorage::FlushResult::Written) {
      state.SkipWithError("the flush failed");
      break;
    }
  }
  setArenaFlag(false);
}

void BM_FlushPlain(benchmark::State& state) { flushStore(state, false); }
void BM_FlushArena(benchmark::State& state) { flushStore(state, true); }

void BM_FlushRefRapidjson(benchmark::State& state) {
  std::unordered_map<std::string, std::string> items;
  for (int i = 0; i < kItems; ++i) items.emplace(keyOf(i), valueOf(i));
  const std::string path = benchFolder() + "/ref.json";
  const std::string temporary = path + ".tmp";
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [key, value] : items) {
      writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    const std::string text(buffer.GetString(), buffer.GetSize());
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
        std::fclose(out) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
      state.SkipWithError("the reference write failed");
      break;
    }
  }
}

void flushSession(benchmark::State& state, bool mapped) {
  std::atomic_ref<int32_t>(FInt::MmapForMemProfStorageThrottle.value)
      .store(mapped ? 10000 : 0, std::memory_order_relaxed);
  ZVT::MemProfStorage::resetMappedFileDecisionForTest();
  const std::string path = benchFolder() + (mapped ? "/session-mapped.json" : "/session.json");
  auto storage = ZVT::MemProfStorage::createWithPath(path);
  storage->loadBlocking();
  int i = 0;
  for (const auto& [key, value] : *ZVT::getEmptySessionMetrics())
    storage->setItem(key, valueOf(i++));
  for (auto _ : state) {
    if (storage->flushBlocking() != ZVT::LocalStorage::FlushResult::Written) {
      state.SkipWithError("the flush failed");
      break;
    }
  }
  storage.reset();
  ZVT::MemProfStorage::resetMappedFileDecisionForTest();
}

void BM_SessionFlushPlain(benchmark::State& state) { flushSession(state, false); }
void BM_SessionFlushMapped(benchmark::State& state) { flushSession(state, true); }

}  // namespace

BENCHMARK(BM_SessionFlushPlain)->Name("SessionFlush/zvt_plain")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionFlushMapped)->Name("SessionFlush/zvt_mapped")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushPlain)->Name("LocalStorageFlush/zvt_plain")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushArena)->Name("LocalStorageFlush/zvt_arena")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushRefRapidjson)
    ->Name("LocalStorageFlush/ref_rapidjson")
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
