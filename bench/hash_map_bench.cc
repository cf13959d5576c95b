// TVQ::HashMap with 1M 64-bit keys and values against absl::flat_hash_map
// and std::unordered_map:
//   HashInsert: build a map of 1M keys from empty (no reserve: growth counts);
//   HashHit:    1M lookups of present keys, in random order;
//   HashMiss:   1M lookups of absent keys;
//   HashChurn:  1M erase + insert pairs at a constant size of 1M.
// Every iteration does the whole 1M operations; items/s is per operation.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/runtime/hash_map.h"

namespace {

constexpr size_t kKeys = 1 << 20;

// Distinct random keys: the first kKeys are inserted, the next kKeys are
// the absent keys of the miss and churn runs.
const std::vector<uint64_t>& keys() {
  static const std::vector<uint64_t> k = [] {
    std::mt19937_64 rng(20240601);
    std::vector<uint64_t> v(2 * kKeys);
    for (auto& x : v) x = rng();
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    while (v.size() < 2 * kKeys) v.push_back(rng() | 1);  // never reached in practice
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  }();
  return k;
}

// Present keys in another random order than their insertion.
const std::vector<uint64_t>& lookupOrder() {
  static const std::vector<uint64_t> k = [] {
    std::vector<uint64_t> v(keys().begin(), keys().begin() + kKeys);
    std::mt19937_64 rng(7);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  }();
  return k;
}

struct Zvt {
  using Map = TVQ::HashMap<uint64_t, uint64_t>;
  static void insert(Map& m, uint64_t k, uint64_t v) { m.emplace(k, v); }
  static uint64_t lookup(const Map& m, uint64_t k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->value;
  }
  static void erase(Map& m, uint64_t k) { m.erase(k); }
};

struct Absl {
  using Map = absl::flat_hash_map<uint64_t, uint64_t>;
  static void insert(Map& m, uint64_t k, uint64_t v) { m.emplace(k, v); }
  static uint64_t lookup(const Map& m, uint64_t k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  static void erase(Map& m, uint64_t k) { m.erase(k); }
};

struct Std {
  using Map = std::unordered_map<uint64_t, uint64_t>;
  static void insert(Map& m, uint64_t k, uint64_t v) { m.emplace(k, v); }
  static uint64_t lookup(const Map& m, uint64_t k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  static void erase(Map& m, uint64_t k) { m.erase(k); }
};

template <class Impl>
typename Impl::Map filled() {
  typename Impl::Map m;
  const auto& k = keys();
  for (size_t i = 0; i < kKeys; ++i) Impl::insert(m, k[i], i);
  return m;
}

template <class Impl>
void insertBench(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    typename Impl::Map m;
    for (size_t i = 0; i < kKeys; ++i) Impl::insert(m, k[i], i);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

template <class Impl>
void hitBench(benchmark::State& state) {
  const auto m = filled<Impl>();
  const auto& order = lookupOrder();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t key : order) sum += Impl::lookup(m, key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

template <class Impl>
void missBench(benchmark::State& state) {
  const auto m = filled<Impl>();
  const auto& k = keys();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = kKeys; i < 2 * kKeys; ++i) sum += Impl::lookup(m, k[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

// Each iteration replaces the whole population, one erase and one insert
// at a time, so the map stays at 1M entries.
template <class Impl>
void churnBench(benchmark::State& state) {
  auto m = filled<Impl>();
  const auto& k = keys();
  size_t out = 0;  // start of the present half of the ring of 2M keys
  for (auto _ : state) {
    for (size_t i = 0; i < kKeys; ++i) {
      Impl::erase(m, k[(out + i) % (2 * kKeys)]);
      Impl::insert(m, k[(out + i + kKeys) % (2 * kKeys)], i);
    }
    out = (out + kKeys) % (2 * kKeys);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

#define ZVT_HASH_BENCH(group, fn)                                                    \
  BENCHMARK(fn<Zvt>)->Name(group "/zvt")->Unit(benchmark::kMillisecond);             \
  BENCHMARK(fn<Absl>)->Name(group "/ref_absl")->Unit(benchmark::kMillisecond);       \
  BENCHMARK(fn<Std>)->Name(group "/ref_std")->Unit(benchmark::kMillisecond);

ZVT_HASH_BENCH("HashInsert", insertBench)
ZVT_HASH_BENCH("HashHit", hitBench)
ZVT_HASH_BENCH("HashMiss", missBench)
ZVT_HASH_BENCH("HashChurn", churnBench)

}  // namespace

BENCHMARK_MAIN();
