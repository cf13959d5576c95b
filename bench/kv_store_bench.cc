// The capture's key/value store (a hash table inside a chunk being written)
// against absl::flat_hash_map<uint64_t, uint32_t>, with 1M keys:
//   KVSet: build the table of N keys from empty (the store: a fresh chunk
//          with its top table; the map: no reserve, growth counts);
//   KVGet: N lookups of present keys, in another random order;
//   KVAdd: a list of N values appended under one key, then read back whole.
// A key is 61 random bits: two key words (30 bits and a marker, 31 bits) for the store, one u64 for
// the map; values are the 30-bit insertion index. "…/default" uses the
// store's default parameters (65,536 buckets, about 16 keys each),
// "…/sized" 2^18 buckets (about 4 keys each, one record block).
// Every iteration does the whole N operations; items/s is per operation.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/capture/kv_store.h"

namespace {

constexpr size_t kKeys = 1 << 20;

const std::vector<uint64_t>& keys() {
  static const std::vector<uint64_t> k = [] {
    std::mt19937_64 rng(20261220);
    std::vector<uint64_t> v(kKeys);
    for (auto& x : v) x = rng() & ((uint64_t{1} << 61) - 1);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    while (v.size() < kKeys) v.push_back(v.back() + 1);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  }();
  return k;
}

std::vector<uint64_t> lookupOrder() {
  std::vector<uint64_t> v = keys();
  std::mt19937_64 rng(7);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

struct Store {
  QDMX::ContainerContext container;
  QDMX::DataChunk* chunk = nullptr;
  std::unique_ptr<QDMX::KVStore> store;

  explicit Store(const QDMX::KVStoreParams& params) {
    container.CreateChunk(1, true)->kind = 2070;
    container.RebuildChunkIdMap();
    chunk = container.LookupChunk(1);
    store = std::make_unique<QDMX::KVStore>(&container, chunk);
    store->InitializeChunk(&params);
  }
  void set(uint64_t key, uint32_t value) {
    const uint32_t words[2] = {static_cast<uint32_t>(key & 0x3FFFFFFF) | 1u << 30,
                               static_cast<uint32_t>(key >> 30)};
    store->SetValue(words, 2, nullptr, &value, 1, QDMX::KVStore::kAdd, nullptr);
  }
  uint32_t get(uint64_t key) {
    const uint32_t words[2] = {static_cast<uint32_t>(key & 0x3FFFFFFF) | 1u << 30,
                               static_cast<uint32_t>(key >> 30)};
    uint32_t value[8] = {};
    store->GetValue(words, 2, nullptr, value, nullptr, nullptr);
    return value[0];
  }
};

const QDMX::KVStoreParams kDefault{8, 8, 32, 16, 0};
const QDMX::KVStoreParams kSized{10, 8, 32, 16, 0};

using Map = absl::flat_hash_map<uint64_t, uint32_t>;

void KVSetStore(benchmark::State& state, const QDMX::KVStoreParams& params) {
  const auto& k = keys();
  for (auto _ : state) {
    Store s(params);
    for (size_t i = 0; i < kKeys; ++i) s.set(k[i], static_cast<uint32_t>(i));
    benchmark::DoNotOptimize(s.chunk->header->decodedSize);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void KVSetMap(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    Map m;
    for (size_t i = 0; i < kKeys; ++i) m.emplace(k[i], static_cast<uint32_t>(i));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void KVGetStore(benchmark::State& state, const QDMX::KVStoreParams& params) {
  const auto& k = keys();
  Store s(params);
  for (size_t i = 0; i < kKeys; ++i) s.set(k[i], static_cast<uint32_t>(i));
  const auto order = lookupOrder();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t key : order) sum += s.get(key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void KVGetMap(benchmark::State& state) {
  const auto& k = keys();
  Map m;
  for (size_t i = 0; i < kKeys; ++i) m.emplace(k[i], static_cast<uint32_t>(i));
  const auto order = lookupOrder();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t key : order) {
      auto it = m.find(key);
      sum += it == m.end() ? 0 : it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

// One key's list of N values: the store's array blocks against a vector
// under the key in the map.
void KVAddStore(benchmark::State& state) {
  for (auto _ : state) {
    Store s(kDefault);
    const uint32_t key = 77;
    for (uint32_t i = 0; i < kKeys; ++i)
      s.store->SetValue(&key, 1, nullptr, &i, 1, QDMX::KVStore::kAdd, nullptr);
    uint32_t words = 0, count = 0;
    benchmark::DoNotOptimize(s.store->GetAllValues(&key, 1, nullptr, &words, &count));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void KVAddMap(benchmark::State& state) {
  for (auto _ : state) {
    absl::flat_hash_map<uint64_t, std::vector<uint32_t>> m;
    for (uint32_t i = 0; i < kKeys; ++i) m[77].push_back(i);
    std::vector<uint32_t> copy = m[77];
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

BENCHMARK_CAPTURE(KVSetStore, default, kDefault)
    ->Name("KVSet/default")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KVSetStore, sized, kSized)->Name("KVSet/sized")->Unit(benchmark::kMillisecond);
BENCHMARK(KVSetMap)->Name("KVSet/ref_absl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KVGetStore, default, kDefault)
    ->Name("KVGet/default")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KVGetStore, sized, kSized)->Name("KVGet/sized")->Unit(benchmark::kMillisecond);
BENCHMARK(KVGetMap)->Name("KVGet/ref_absl")->Unit(benchmark::kMillisecond);
BENCHMARK(KVAddStore)->Name("KVAdd/store")->Unit(benchmark::kMillisecond);
BENCHMARK(KVAddMap)->Name("KVAdd/ref_absl")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
