// TVQ::HashMap with N 64-bit keys and values (N = 16K, 128K and 1M, the
// benchmark's argument) against absl::flat_hash_map and std::unordered_map:
//   HashInsert: build a map of N keys from empty (no reserve: growth counts);
//   HashHit:    N lookups of present keys, in random order;
//   HashMiss:   N lookups of absent keys;
//   HashChurn:  N erase + insert pairs at a constant size of N.
// The groups without a suffix use random keys; "…Sequential" uses 0, 1, 2 …
// (absent keys: the next N), "…Pointer" addresses 64 bytes apart from
// 0x7f0000000000 (absent keys: the next N addresses).
// Every iteration does the whole N operations; items/s is per operation.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/runtime/hash_map.h"

namespace {

constexpr size_t kMaxKeys = 1 << 20;

// Distinct random keys: the first N are inserted, the N from kMaxKeys on are
// the absent keys of the miss and churn runs.
const std::vector<uint64_t>& allKeys() {
  static const std::vector<uint64_t> k = [] {
    constexpr size_t kKeys = kMaxKeys;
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

enum class Keys { kRandom, kSequential, kPointer, kHighBitsOnly };

// The keys of a run with n keys: n present ones, then n absent ones.
std::vector<uint64_t> keysFor(size_t n, Keys kind = Keys::kRandom) {
  std::vector<uint64_t> v(2 * n);
  switch (kind) {
    case Keys::kRandom: {
      const auto& all = allKeys();
      std::copy(all.begin(), all.begin() + n, v.begin());
      std::copy(all.begin() + kMaxKeys, all.begin() + kMaxKeys + n, v.begin() + n);
      break;
    }
    case Keys::kSequential:
      for (size_t i = 0; i < 2 * n; ++i) v[i] = i;
      break;
    case Keys::kPointer:
      for (size_t i = 0; i < 2 * n; ++i) v[i] = 0x7f0000000000 + 64 * i;
      break;
    case Keys::kHighBitsOnly:
      for (size_t i = 0; i < 2 * n; ++i) v[i] = (i + 1) << 32;
      break;
  }
  return v;
}

// Present keys in another random order than their insertion.
std::vector<uint64_t> lookupOrder(const std::vector<uint64_t>& keys, size_t n) {
  std::vector<uint64_t> v(keys.begin(), keys.begin() + n);
  std::mt19937_64 rng(7);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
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
typename Impl::Map filled(const std::vector<uint64_t>& k, size_t n) {
  typename Impl::Map m;
  for (size_t i = 0; i < n; ++i) Impl::insert(m, k[i], i);
  return m;
}

template <class Impl, Keys kKind = Keys::kRandom>
void insertBench(benchmark::State& state) {
  const size_t keyCount = static_cast<size_t>(state.range(0));
  const auto k = keysFor(keyCount, kKind);
  for (auto _ : state) {
    typename Impl::Map m;
    for (size_t i = 0; i < keyCount; ++i) Impl::insert(m, k[i], i);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keyCount));
}

template <class Impl, Keys kKind = Keys::kRandom>
void hitBench(benchmark::State& state) {
  const size_t keyCount = static_cast<size_t>(state.range(0));
  const auto k = keysFor(keyCount, kKind);
  const auto m = filled<Impl>(k, keyCount);
  const auto order = lookupOrder(k, keyCount);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t key : order) sum += Impl::lookup(m, key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keyCount));
}

template <class Impl, Keys kKind = Keys::kRandom>
void missBench(benchmark::State& state) {
  const size_t keyCount = static_cast<size_t>(state.range(0));
  const auto k = keysFor(keyCount, kKind);
  const auto m = filled<Impl>(k, keyCount);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = keyCount; i < 2 * keyCount; ++i) sum += Impl::lookup(m, k[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keyCount));
}

// Each iteration replaces the whole population, one erase and one insert
// at a time, so the map stays at 1M entries.
template <class Impl>
void churnBench(benchmark::State& state) {
  const size_t keyCount = static_cast<size_t>(state.range(0));
  const auto k = keysFor(keyCount);
  auto m = filled<Impl>(k, keyCount);
  size_t out = 0;  // start of the present half of the ring of 2M keys
  for (auto _ : state) {
    for (size_t i = 0; i < keyCount; ++i) {
      Impl::erase(m, k[(out + i) % (2 * keyCount)]);
      Impl::insert(m, k[(out + i + keyCount) % (2 * keyCount)], i);
    }
    out = (out + keyCount) % (2 * keyCount);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keyCount));
}

#define ZVT_HASH_SIZES ->Arg(1 << 14)->Arg(1 << 17)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)
#define ZVT_HASH_BENCH(group, fn)                              \
  BENCHMARK(fn<Zvt>)->Name(group "/zvt") ZVT_HASH_SIZES;       \
  BENCHMARK(fn<Absl>)->Name(group "/ref_absl") ZVT_HASH_SIZES; \
  BENCHMARK(fn<Std>)->Name(group "/ref_std") ZVT_HASH_SIZES;

ZVT_HASH_BENCH("HashInsert", insertBench)
ZVT_HASH_BENCH("HashHit", hitBench)
ZVT_HASH_BENCH("HashMiss", missBench)
ZVT_HASH_BENCH("HashChurn", churnBench)

#define ZVT_HASH_KEYS_BENCH(group, fn, kind)                   \
  BENCHMARK(fn<Zvt, kind>)->Name(group "/zvt") ZVT_HASH_SIZES; \
  BENCHMARK(fn<Absl, kind>)->Name(group "/ref_absl") ZVT_HASH_SIZES;

ZVT_HASH_KEYS_BENCH("HashInsertSequential", insertBench, Keys::kSequential)
ZVT_HASH_KEYS_BENCH("HashHitSequential", hitBench, Keys::kSequential)
ZVT_HASH_KEYS_BENCH("HashMissSequential", missBench, Keys::kSequential)
ZVT_HASH_KEYS_BENCH("HashInsertPointer", insertBench, Keys::kPointer)
ZVT_HASH_KEYS_BENCH("HashHitPointer", hitBench, Keys::kPointer)
ZVT_HASH_KEYS_BENCH("HashMissPointer", missBench, Keys::kPointer)

// Keys that differ only above bit 31: the integer hash is the key's low 32
// bits, so they all hash alike and every operation walks the whole run of
// keys before it (quadratic). A known property of the hash, printed so that
// it stays visible; it has no goal, and runs at 4K keys only to stay quick.
#define ZVT_HASH_HIGH_BITS_BENCH(group, fn) \
  BENCHMARK(fn<Zvt, Keys::kHighBitsOnly>)   \
      ->Name(group "/zvt")                  \
      ->Arg(1 << 12)                        \
      ->Unit(benchmark::kMicrosecond);      \
  BENCHMARK(fn<Absl, Keys::kHighBitsOnly>)  \
      ->Name(group "/ref_absl")             \
      ->Arg(1 << 12)                        \
      ->Unit(benchmark::kMicrosecond);

ZVT_HASH_HIGH_BITS_BENCH("HashMapHighBitsOnlyInsert", insertBench)
ZVT_HASH_HIGH_BITS_BENCH("HashMapHighBitsOnlyHit", hitBench)
ZVT_HASH_HIGH_BITS_BENCH("HashMapHighBitsOnlyMiss", missBench)

}  // namespace

BENCHMARK_MAIN();
