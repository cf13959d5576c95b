// TVQ::StringTable (the profile telemetry's named statistics) with N short
// keys ("stat0", "stat1", ...; N = 1,000 and 100,000, the argument) against
// absl::flat_hash_map<std::string, uint64_t>:
//   StringTableLookup: every key looked up once, in a random order, its
//   value added to a sum;
//   StringTableMiss:   as many lookups of absent keys ("miss0", ...).
// Both tables are built once, outside the timing, as their callers build
// them: ours by the indexing rule (grow at three quarters, then
// insertOrFind), absl by operator[]. Items/s is per lookup.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/string_name_table.h"

namespace {

std::vector<std::string> keysWithPrefix(const char* prefix, size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

// The present keys in the order of the lookups.
std::vector<std::string> lookupOrder(size_t n) {
  std::vector<std::string> v = keysWithPrefix("stat", n);
  std::mt19937_64 rng(20261227);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

struct Zvt {
  TVQ::StringTable table{0, ""};
  explicit Zvt(size_t n) {
    uint64_t value = 1;
    for (const std::string& key : keysWithPrefix("stat", n))
      table.getOrInsert(std::string(key))->value = value++;
  }
  uint64_t find(const std::string& key) const {
    const TVQ::StringTable::Slot* slot = table.find(key);
    return slot != nullptr ? slot->value : 0;
  }
};

struct Absl {
  absl::flat_hash_map<std::string, uint64_t> map;
  explicit Absl(size_t n) {
    uint64_t value = 1;
    for (const std::string& key : keysWithPrefix("stat", n)) map[key] = value++;
  }
  uint64_t find(const std::string& key) const {
    const auto it = map.find(key);
    return it != map.end() ? it->second : 0;
  }
};

template <class Table>
void StringTableLookup(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const Table table(n);
  const std::vector<std::string> keys = lookupOrder(n);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& key : keys) sum += table.find(key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

template <class Table>
void StringTableMiss(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const Table table(n);
  const std::vector<std::string> keys = keysWithPrefix("miss", n);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& key : keys) sum += table.find(key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

#define ZVT_STRING_TABLE_SIZES ->Arg(1000)->Arg(100000)
BENCHMARK(StringTableLookup<Zvt>)->Name("StringTableLookup/zvt") ZVT_STRING_TABLE_SIZES;
BENCHMARK(StringTableLookup<Absl>)->Name("StringTableLookup/ref_absl") ZVT_STRING_TABLE_SIZES;
BENCHMARK(StringTableMiss<Zvt>)->Name("StringTableMiss/zvt") ZVT_STRING_TABLE_SIZES;
BENCHMARK(StringTableMiss<Absl>)->Name("StringTableMiss/ref_absl") ZVT_STRING_TABLE_SIZES;

}  // namespace

BENCHMARK_MAIN();
