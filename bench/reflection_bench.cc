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
//   NameIntern: N new texts (the argument) interned into an empty table, as
//     the start-up statics intern theirs: a fresh ZVT::NameFactory against a
//     fresh mutex-held set (no reserve: a user's set grows as it fills).
//   DenseFind: ZVT::DenseHashMap::find of present keys in random order,
//     against absl::flat_hash_map: pointer keys (the class and named pointer
//     maps, keyed by interned names) and text keys (the by-text maps), N
//     keys (the argument).
//   EnumItemByName: EnumDescriptor::lookupItemByName over NormalId's face
//     names (texts held elsewhere, as a parser holds its input), against a
//     std::unordered_map<std::string_view, int> of the same names: what a
//     user keeps an enum's names in.
//   ClassIsA: whether an object is of a class or derives from it, over a
//     tree four deep below the root with a sibling at each level, objects of
//     all seven classes in random order: ClassDescriptor::isA of the class's
//     descriptor (the numbering alone) and of its name (a by-text lookup
//     first), against dynamic_cast over the same tree of C++ classes.
//   MemberIsMemberOf: MemberDescriptor::isMemberOf of an object, for a member
//     of the third level, against the dynamic_cast to that level that a user
//     writes before touching the member.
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
#include <unordered_map>
#include <vector>

#include "engine/reflection/class_descriptor.h"
#include "engine/reflection/class_registry.h"
#include "engine/reflection/dense_hash_map.h"
#include "engine/reflection/engine_types.h"
#include "engine/reflection/name.h"
#include "engine/reflection/normal_id.h"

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

std::vector<std::string> benchInternTexts(size_t n) {
  std::vector<std::string> texts;
  const auto& stems = benchNameTexts();
  for (size_t i = 0; i < n; ++i) texts.push_back(stems[i % stems.size()] + "#" + std::to_string(i));
  return texts;
}

void NameInternZvt(benchmark::State& state) {
  const std::vector<std::string> texts = benchInternTexts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ZVT::NameFactory factory;
    for (const std::string& t : texts) benchmark::DoNotOptimize(&factory.declare(t.c_str()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

void NameInternRefAbsl(benchmark::State& state) {
  const std::vector<std::string> texts = benchInternTexts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    BenchRefNameSet names;
    for (const std::string& t : texts) benchmark::DoNotOptimize(names.declare(t.c_str()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

BENCHMARK(NameInternZvt)->Name("NameIntern/zvt")->Arg(1024)->Arg(16384);
BENCHMARK(NameInternRefAbsl)->Name("NameIntern/ref_absl")->Arg(1024)->Arg(16384);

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

// ---- EnumItemByName ----------------------------------------------------------

// kBatch probes of the six face names in random order, each its own copy.
std::vector<std::string> benchFaceProbes() {
  static const char* const kFaces[] = {"Right", "Top", "Back", "Left", "Bottom", "Front"};
  std::vector<std::string> probes;
  std::mt19937 random(135);
  for (size_t i = 0; i < kBatch; ++i) probes.emplace_back(kFaces[random() % 6]);
  return probes;
}

void EnumItemByNameZvt(benchmark::State& state) {
  const auto& faces = ZVT::Reflection::EnumDesc<ZVT::NormalId>::instance();
  const std::vector<std::string> probes = benchFaceProbes();
  for (auto _ : state) {
    int sum = 0;
    for (const std::string& p : probes)
      sum += faces.lookupItemByName(p.data(), p.size())->getValue();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}

void EnumItemByNameRefUnorderedMap(benchmark::State& state) {
  const std::unordered_map<std::string_view, int> faces = {
      {"Right", 0}, {"Top", 1}, {"Back", 2}, {"Left", 3}, {"Bottom", 4}, {"Front", 5}};
  const std::vector<std::string> probes = benchFaceProbes();
  for (auto _ : state) {
    int sum = 0;
    for (const std::string& p : probes) sum += faces.find(std::string_view(p))->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}

BENCHMARK(EnumItemByNameZvt)->Name("EnumItemByName/zvt");
BENCHMARK(EnumItemByNameRefUnorderedMap)->Name("EnumItemByName/ref_unordered_map");

// ---- ClassIsA / MemberIsMemberOf ------------------------------------------

// The tree of both sides: Level1 below the root (the C++ side's base), each
// LevelN below LevelN-1, and a SideN beside each LevelN (below LevelN-1).
struct BenchLevel0 {
  virtual ~BenchLevel0() = default;
};
struct BenchLevel1 : BenchLevel0 {};
struct BenchLevel2 : BenchLevel1 {};
struct BenchLevel3 : BenchLevel2 {};
struct BenchLevel4 : BenchLevel3 {};
struct BenchSide2 : BenchLevel1 {};
struct BenchSide3 : BenchLevel2 {};
struct BenchSide4 : BenchLevel3 {};

constexpr size_t kBenchClasses = 7;

struct BenchClassTree {
  ZVT::Reflection::ClassMeta metas[kBenchClasses];
  std::unique_ptr<ZVT::Reflection::ClassDescriptor> classes[kBenchClasses];
  std::unique_ptr<ZVT::Reflection::MemberDescriptor> member;  // of Level3
  // Each object twice over: a described object and a C++ object of the
  // same class, in the same random order.
  std::vector<std::unique_ptr<ZVT::Reflection::DescribedBase>> described;
  std::vector<std::unique_ptr<BenchLevel0>> objects;
};

const BenchClassTree& benchClassTree() {
  static const BenchClassTree* tree = [] {
    auto* t = new BenchClassTree;
    static const char* const kNames[kBenchClasses] = {"BenchLevel1", "BenchLevel2", "BenchLevel3",
                                                      "BenchLevel4", "BenchSide2",  "BenchSide3",
                                                      "BenchSide4"};
    // Base of each class: the index into classes, or -1 for the root.
    static const int kBases[kBenchClasses] = {-1, 0, 1, 2, 0, 1, 2};
    for (size_t i = 0; i < kBenchClasses; ++i) {
      t->metas[i].name = kNames[i];
      t->metas[i].nameLength = std::char_traits<char>::length(kNames[i]);
      ZVT::Reflection::ClassDescriptor* base =
          kBases[i] < 0 ? &ZVT::Reflection::ClassDescriptor::getRoot()
                        : t->classes[static_cast<size_t>(kBases[i])].get();
      t->classes[i] = std::make_unique<ZVT::Reflection::ClassDescriptor>(t->metas[i], base);
      ZVT::Reflection::registerClassDescriptor(*t->classes[i]);
    }
    t->member = std::make_unique<ZVT::Reflection::MemberDescriptor>(
        *t->classes[2], "benchMember", nullptr, ZVT::Reflection::Descriptor::Attributes{}, 0);
    ZVT::Reflection::finalizeClassDescriptors();
    std::mt19937 random(4);
    for (size_t i = 0; i < kBatch; ++i) {
      const size_t c = random() % kBenchClasses;
      t->described.push_back(std::make_unique<ZVT::Reflection::DescribedBase>(t->classes[c].get()));
      switch (c) {
        case 0:
          t->objects.push_back(std::make_unique<BenchLevel1>());
          break;
        case 1:
          t->objects.push_back(std::make_unique<BenchLevel2>());
          break;
        case 2:
          t->objects.push_back(std::make_unique<BenchLevel3>());
          break;
        case 3:
          t->objects.push_back(std::make_unique<BenchLevel4>());
          break;
        case 4:
          t->objects.push_back(std::make_unique<BenchSide2>());
          break;
        case 5:
          t->objects.push_back(std::make_unique<BenchSide3>());
          break;
        default:
          t->objects.push_back(std::make_unique<BenchSide4>());
          break;
      }
    }
    return t;
  }();
  return *tree;
}

void ClassIsADescriptorZvt(benchmark::State& state) {
  const BenchClassTree& t = benchClassTree();
  const ZVT::Reflection::ClassDescriptor& target = *t.classes[2];
  for (auto _ : state) {
    uint32_t hits = 0;
    for (const auto& object : t.described) hits += object->getDescriptor()->isA(target);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.described.size()));
}

void ClassIsANameZvt(benchmark::State& state) {
  const BenchClassTree& t = benchClassTree();
  for (auto _ : state) {
    uint32_t hits = 0;
    for (const auto& object : t.described) hits += object->getDescriptor()->isA("BenchLevel3");
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.described.size()));
}

void ClassIsARefDynamicCast(benchmark::State& state) {
  const BenchClassTree& t = benchClassTree();
  for (auto _ : state) {
    uint32_t hits = 0;
    for (const auto& object : t.objects)
      hits += dynamic_cast<const BenchLevel3*>(object.get()) != nullptr;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.objects.size()));
}

void MemberIsMemberOfZvt(benchmark::State& state) {
  const BenchClassTree& t = benchClassTree();
  const ZVT::Reflection::MemberDescriptor& member = *t.member;
  for (auto _ : state) {
    uint32_t hits = 0;
    for (const auto& object : t.described) hits += member.isMemberOf(*object);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.described.size()));
}

BENCHMARK(ClassIsADescriptorZvt)->Name("ClassIsA/zvt");
BENCHMARK(ClassIsANameZvt)->Name("ClassIsA/zvt_by_name");
BENCHMARK(ClassIsARefDynamicCast)->Name("ClassIsA/ref_dynamic_cast");
BENCHMARK(MemberIsMemberOfZvt)->Name("MemberIsMemberOf/zvt");
BENCHMARK(ClassIsARefDynamicCast)->Name("MemberIsMemberOf/ref_dynamic_cast");

}  // namespace

BENCHMARK_MAIN();
