// The store's layers in front of the back ends: a hit in the memory first
// level, on one thread and on eight, against the map under a reader-writer
// lock a user would put in front of a store instead; and the timing
// decorator over that hit against the bare hit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/mem_cache.h"
#include "storage/storage_key.h"
#include "storage/telemetry_cache.h"

namespace {

using ZVT::ReadOnlySharedBuffer;
using ZVT::ZvtStorage::MemCache;
using ZVT::ZvtStorage::StorageCategory;
using ZVT::ZvtStorage::StorageInterface;
using ZVT::ZvtStorage::StorageKey;
using ZVT::ZvtStorage::TelemetryCache;

// 4,096 blobs of 1 KiB: 4 MiB, inside the default 16 MiB capacity, so
// every read is a hit.
constexpr uint32_t kKeys = 4096;
constexpr size_t kBlobBytes = 1024;

const std::vector<StorageKey>& keys() {
  static const std::vector<StorageKey> all = [] {
    std::vector<StorageKey> k;
    for (uint32_t i = 0; i < kKeys; ++i)
      k.emplace_back("https://assets.example.test/asset/" + std::to_string(i),
                     StorageCategory::HTTP);
    return k;
  }();
  return all;
}

// Each thread walks its own pseudo-random sequence of keys.
struct KeyWalk {
  explicit KeyWalk(int thread) : state(0x9e3779b97f4a7c15ull * (thread + 1)) {}
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state) & (kKeys - 1);
  }
  uint64_t state;
};

// --- Ours ------------------------------------------------------------------------

std::shared_ptr<MemCache> filledMemCache() {
  auto cache = std::make_shared<MemCache>(nullptr);
  for (const StorageKey& key : keys())
    cache->set(key, ReadOnlySharedBuffer::fromString(std::string(kBlobBytes, 'b')));
  return cache;
}

StorageInterface& sharedMemCache() {
  static const std::shared_ptr<MemCache> cache = filledMemCache();
  return *cache;
}

StorageInterface& sharedTimedMemCache() {
  static const std::shared_ptr<TelemetryCache> timed =
      std::make_shared<TelemetryCache>(filledMemCache(), nullptr);
  return *timed;
}

void hitLoop(benchmark::State& state, StorageInterface& store) {
  const std::vector<StorageKey>& k = keys();
  KeyWalk walk(state.thread_index());
  for (auto _ : state) {
    StorageInterface::Buffer hit = store.get(k[walk.next()]);
    benchmark::DoNotOptimize(hit);
  }
}

void MemCacheHit_ours(benchmark::State& state) { hitLoop(state, sharedMemCache()); }

void TelemetryHit_ours(benchmark::State& state) { hitLoop(state, sharedTimedMemCache()); }

// The bare memory-cache hit, the decorator's floor.
void TelemetryHit_ref_memcache(benchmark::State& state) { hitLoop(state, sharedMemCache()); }

// --- What a user writes instead ---------------------------------------------------

struct RawKey {
  uint64_t a, b;
  bool operator==(const RawKey& o) const { return a == o.a && b == o.b; }
};
struct RawKeyHash {
  size_t operator()(const RawKey& k) const { return static_cast<size_t>(k.a); }
};
using Blob = std::shared_ptr<const std::string>;

std::vector<RawKey> rawKeys() {
  std::vector<RawKey> raw;
  for (const StorageKey& key : keys()) raw.push_back({key.firstWord(), key.secondWord()});
  return raw;
}

// A map of shared blobs under a reader-writer lock: a hit is a shared lock,
// one lookup and a reference copy.
struct SharedMap {
  SharedMap() {
    map.reserve(kKeys);
    for (const RawKey& k : rawKeys())
      map.emplace(k, std::make_shared<std::string>(kBlobBytes, 'b'));
  }
  Blob get(const RawKey& k) {
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto found = map.find(k);
    return found == map.end() ? nullptr : found->second;
  }
  std::shared_mutex mutex;
  std::unordered_map<RawKey, Blob, RawKeyHash> map;
};

// The same with least-recently-used order kept as the first level keeps it:
// a shared lookup, then the exclusive lock to move the entry to the front.
struct SharedLruMap {
  SharedLruMap() {
    index.reserve(kKeys);
    for (const RawKey& k : rawKeys()) {
      order.push_front({k, std::make_shared<std::string>(kBlobBytes, 'b')});
      index.emplace(k, order.begin());
    }
  }
  Blob get(const RawKey& k) {
    {
      std::shared_lock<std::shared_mutex> lock(mutex);
      if (index.find(k) == index.end()) return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(mutex);
    auto found = index.find(k);
    if (found == index.end()) return nullptr;
    order.splice(order.begin(), order, found->second);
    return found->second->second;
  }
  std::shared_mutex mutex;
  std::list<std::pair<RawKey, Blob>> order;
  std::unordered_map<RawKey, std::list<std::pair<RawKey, Blob>>::iterator, RawKeyHash> index;
};

template <typename Map>
void rawHitLoop(benchmark::State& state, Map& map) {
  static const std::vector<RawKey> raw = rawKeys();
  KeyWalk walk(state.thread_index());
  for (auto _ : state) {
    Blob hit = map.get(raw[walk.next()]);
    benchmark::DoNotOptimize(hit);
  }
}

void MemCacheHit_ref_shared_map(benchmark::State& state) {
  static SharedMap map;
  rawHitLoop(state, map);
}

void MemCacheHit_ref_shared_lru_map(benchmark::State& state) {
  static SharedLruMap map;
  rawHitLoop(state, map);
}

}  // namespace

BENCHMARK(MemCacheHit_ours)->Name("MemCacheHit/ours")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MemCacheHit_ref_shared_map)
    ->Name("MemCacheHit/ref_shared_map")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(MemCacheHit_ref_shared_lru_map)
    ->Name("MemCacheHit/ref_shared_lru_map")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(TelemetryHit_ours)->Name("TelemetryHit/ours")->UseRealTime();
BENCHMARK(TelemetryHit_ref_memcache)->Name("TelemetryHit/ref_memcache")->UseRealTime();

BENCHMARK_MAIN();
