// The reflection layer's lookups against what a user would write instead.
//
//   NameDeclare: ZVT::Name::declare of names already declared (the start-up
//     statics' case: every unit declares the names it uses), cycling over
//     1024 texts, against an absl::flat_hash_set<std::string> behind a
//     std::mutex (find, insert when missing). 1 and 8 threads on one table,
//     real time: the figure per thread count shows how each scales under its
//     one lock.
//   NameLookup: ZVT::Name::lookup of the same texts, against a find under the
//     same std::mutex.
//   DenseFind: ZVT::DenseHashMap::find of present keys in random order,
//     against absl::flat_hash_map: pointer keys (the class and named pointer
//     maps, keyed by interned names) and text keys (the by-text maps), N
//     keys (the argument).
//
// Every iteration does kBatch (or N) operations; items/s is per operation.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/string_view.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reflection/dense_hash_map.h"
#include "engine/reflection/name.h"

namespace {

constexpr size_t kNameTexts = 1024;
constexpr size_t kBatch = 1024;

// Texts like the reflection's own: class, member and enum names.
const std::vector<std::string>& benchNameTexts() {
  static const std::vector<std::string> texts = [] {
    static const char* const kStems[] = {"Position", "CFrame",       "Color3uint8", "Transparency",
                                         "NormalId", "Vector3int16", "Anchored",    "Size"};
    std::vector<std::string> v;
    for (size_t i = 0; i < kNameTexts; ++i)
      v.push_back(std::string(kStems[i % 8]) + "_" + std::to_string(i * 2654435761u % 100000));
    return v;
  }();
  return texts;
}

// Each thread walks the texts from its own offset, so that threads do not
// ask for the same text at the same moment.
size_t benchStart(const benchmark::State& state) {
  return static_cast<size_t>(state.thread_index()) * 131 % kNameTexts;
}

// ---- NameDeclare / NameLookup ---------------------------------------------

void declareAll() {
  for (const std::string& t : benchNameTexts()) ZVT::Name::declare(t);
}

void NameDeclareZvt(benchmark::State& state) {
  declareAll();
  const auto& texts = benchNameTexts();
  size_t i = benchStart(state);
  for (auto _ : state) {
    for (size_t k = 0; k < kBatch; ++k) {
      benchmark::DoNotOptimize(&ZVT::Name::declare(texts[i].c_str()));
      i = (i + 1) % kNameTexts;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void NameLookupZvt(benchmark::State& state) {
  declareAll();
  const auto& texts = benchNameTexts();
  size_t i = benchStart(state);
  for (auto _ : state) {
    for (size_t k = 0; k < kBatch; ++k) {
      benchmark::DoNotOptimize(&ZVT::Name::lookup(texts[i].c_str()));
      i = (i + 1) % kNameTexts;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The reference: a set of owned strings under one std::mutex, searched by a
// view (no copy of the text for a present one).
struct BenchRefNameSet {
  std::mutex mutex;
  absl::flat_hash_set<std::string> set;

  const std::string* declare(const char* text) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = set.find(absl::string_view(text));
    if (it == set.end()) it = set.insert(std::string(text)).first;
    return &*it;
  }
  const std::string* lookup(const char* text) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = set.find(absl::string_view(text));
    return it == set.end() ? nullptr : &*it;
  }
};

BenchRefNameSet& benchRefNames() {
  static BenchRefNameSet* names = [] {
    auto* n = new BenchRefNameSet;
    for (const std::string& t : benchNameTexts()) n->declare(t.c_str());
    return n;
  }();
  return *names;
}

void NameDeclareRefAbsl(benchmark::State& state) {
  BenchRefNameSet& names = benchRefNames();
  const auto& texts = benchNameTexts();
  size_t i = benchStart(state);
  for (auto _ : state) {
    for (size_t k = 0; k < kBatch; ++k) {
      benchmark::DoNotOptimize(names.declare(texts[i].c_str()));
      i = (i + 1) % kNameTexts;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void NameLookupRefAbsl(benchmark::State& state) {
  BenchRefNameSet& names = benchRefNames();
  const auto& texts = benchNameTexts();
  size_t i = benchStart(state);
  for (auto _ : state) {
    for (size_t k = 0; k < kBatch; ++k) {
      benchmark::DoNotOptimize(names.lookup(texts[i].c_str()));
      i = (i + 1) % kNameTexts;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

BENCHMARK(NameDeclareZvt)->Name("NameDeclare/zvt")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(NameDeclareRefAbsl)->Name("NameDeclare/ref_absl")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(NameLookupZvt)->Name("NameLookup/zvt")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(NameLookupRefAbsl)->Name("NameLookup/ref_absl")->Threads(1)->Threads(8)->UseRealTime();

// ---- DenseFind ------------------------------------------------------------

// N distinct heap addresses, as interned names are, and their lookup order.
struct BenchPointerKeys {
  std::vector<std::unique_ptr<std::string>> owners;
  std::vector<const std::string*> keys;
  std::vector<const std::string*> order;
};

BenchPointerKeys benchPointerKeys(size_t n) {
  BenchPointerKeys k;
  for (size_t i = 0; i < n; ++i) {
    k.owners.push_back(std::make_unique<std::string>("name" + std::to_string(i)));
    k.keys.push_back(k.owners.back().get());
  }
  k.order = k.keys;
  std::shuffle(k.order.begin(), k.order.end(), std::mt19937(133));
  return k;
}

void DenseFindPointerZvt(benchmark::State& state) {
  const BenchPointerKeys k = benchPointerKeys(static_cast<size_t>(state.range(0)));
  ZVT::DenseHashMap<const std::string*, uint32_t> map;
  for (size_t i = 0; i < k.keys.size(); ++i) map.findOrInsert(k.keys[i]) = static_cast<uint32_t>(i);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const std::string* key : k.order) sum += map.find(key)->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.order.size()));
}

void DenseFindPointerRefAbsl(benchmark::State& state) {
  const BenchPointerKeys k = benchPointerKeys(static_cast<size_t>(state.range(0)));
  absl::flat_hash_map<const std::string*, uint32_t> map;
  for (size_t i = 0; i < k.keys.size(); ++i) map[k.keys[i]] = static_cast<uint32_t>(i);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const std::string* key : k.order) sum += map.find(key)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.order.size()));
}

// Texts of the lengths of class and member names, searched by views of
// copies elsewhere: the bytes are compared, not the addresses.
struct BenchTextKeys {
  std::vector<std::string> owned;
  std::vector<std::string> probes;
  std::vector<size_t> order;
};

BenchTextKeys benchTextKeys(size_t n) {
  BenchTextKeys k;
  const auto& stems = benchNameTexts();
  for (size_t i = 0; i < n; ++i)
    k.owned.push_back(stems[i % stems.size()] + "." + std::to_string(i));
  k.probes = k.owned;
  for (size_t i = 0; i < n; ++i) k.order.push_back(i);
  std::shuffle(k.order.begin(), k.order.end(), std::mt19937(134));
  return k;
}

void DenseFindTextZvt(benchmark::State& state) {
  const BenchTextKeys k = benchTextKeys(static_cast<size_t>(state.range(0)));
  ZVT::DenseHashMap<std::string_view, uint32_t> map;
  for (size_t i = 0; i < k.owned.size(); ++i)
    map.findOrInsert(k.owned[i]) = static_cast<uint32_t>(i);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i : k.order) sum += map.find(k.probes[i])->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.order.size()));
}

void DenseFindTextRefAbsl(benchmark::State& state) {
  const BenchTextKeys k = benchTextKeys(static_cast<size_t>(state.range(0)));
  absl::flat_hash_map<absl::string_view, uint32_t> map;
  for (size_t i = 0; i < k.owned.size(); ++i)
    map[absl::string_view(k.owned[i])] = static_cast<uint32_t>(i);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i : k.order) sum += map.find(absl::string_view(k.probes[i]))->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.order.size()));
}

BENCHMARK(DenseFindPointerZvt)->Name("DenseFind/zvt")->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(DenseFindPointerRefAbsl)->Name("DenseFind/ref_absl")->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(DenseFindTextZvt)->Name("DenseFindText/zvt")->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(DenseFindTextRefAbsl)->Name("DenseFindText/ref_absl")->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
