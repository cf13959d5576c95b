// TVQ::StringTable (the profile telemetry's named statistics) with 100,000
// short keys ("stat0" to "stat99999") against absl::flat_hash_map<
// std::string, uint64_t>:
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

constexpr size_t kStringTableKeys = 100000;

std::vector<std::string> keysWithPrefix(const char* prefix) {
  std::vector<std::string> keys;
  keys.reserve(kStringTableKeys);
  for (size_t i = 0; i < kStringTableKeys; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

const std::vector<std::string>& presentKeys() {
  static const std::vector<std::string> keys = keysWithPrefix("stat");
  return keys;
}

// The present keys in the order of the lookups.
const std::vector<std::string>& lookupOrder() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> v = presentKeys();
    std::mt19937_64 rng(20261227);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  }();
  return keys;
}

const std::vector<std::string>& absentKeys() {
  static const std::vector<std::string> keys = keysWithPrefix("miss");
  return keys;
}

struct Zvt {
  TVQ::StringTable table{0, ""};
  Zvt() {
    uint64_t value = 1;
    for (const std::string& key : presentKeys())
      table.getOrInsert(std::string(key))->value = value++;
  }
  uint64_t find(const std::string& key) const {
    const TVQ::StringTable::Slot* slot = table.find(key);
    return slot != nullptr ? slot->value : 0;
  }
};

struct Absl {
  absl::flat_hash_map<std::string, uint64_t> map;
  Absl() {
    uint64_t value = 1;
    for (const std::string& key : presentKeys()) map[key] = value++;
  }
  uint64_t find(const std::string& key) const {
    const auto it = map.find(key);
    return it != map.end() ? it->second : 0;
  }
};

template <class Table>
void StringTableLookup(benchmark::State& state) {
  const Table table;
  const std::vector<std::string>& keys = lookupOrder();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& key : keys) sum += table.find(key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

template <class Table>
void StringTableMiss(benchmark::State& state) {
  const Table table;
  const std::vector<std::string>& keys = absentKeys();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& key : keys) sum += table.find(key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

BENCHMARK(StringTableLookup<Zvt>)->Name("StringTableLookup/zvt");
BENCHMARK(StringTableLookup<Absl>)->Name("StringTableLookup/ref_absl");
BENCHMARK(StringTableMiss<Zvt>)->Name("StringTableMiss/zvt");
BENCHMARK(StringTableMiss<Absl>)->Name("StringTableMiss/ref_absl");

}  // namespace

BENCHMARK_MAIN();
