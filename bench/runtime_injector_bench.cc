// The runtime injector against what a user would write without it:
//   InjectorGet:      `get` of a built binding (1,024 bindings, ids in a
//                     fixed shuffled order) on 1 and 8 threads, against a
//                     std::shared_mutex over a std::unordered_map<uint64_t,
//                     void*> of the same objects; the injector's fast path
//                     takes no lock.
//   InjectorValidate: constructing and validating N bindings with hashed
//                     ids (each depending on up to three earlier ones) and
//                     destroying
//                     the scope, against copying the same records into a
//                     std::unordered_map and a recursive depth-first search
//                     with colours in another one.
//   InjectorCreateAll: createAll of N chained bindings (each depends on the
//                     one before), against calling the same factories in a
//                     plain loop; construction and destruction are outside
//                     the timing in both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/components/runtime_injector.h"

namespace {

using RI = ZVT::RuntimeInjector;

RI::Factory makeIntFactory(int value) {
  return [value](RI::ResolvedDependencies, RI::DeclaredDependencies) {
    RI::Instance instance;
    instance.handle = RI::InstanceHandle::own(new int(value));
    return instance;
  };
}

RI::BindingDescriptor describe(uint64_t id, std::vector<RI::Dependency> deps) {
  RI::BindingDescriptor descriptor;
  descriptor.name = "Binding" + std::to_string(1000000 + id);
  descriptor.id = id;
  descriptor.infoProvider = [deps, id] {
    RI::BindingInfo info;
    info.factory = makeIntFactory(static_cast<int>(id));
    info.dependencies.append(deps.begin(), deps.end());
    return info;
  };
  return descriptor;
}

// --- get of a built binding ---------------------------------------------------

constexpr uint64_t kGetBindings = 1024;

const std::vector<uint64_t>& getOrder() {
  static const std::vector<uint64_t> order = [] {
    std::vector<uint64_t> v(kGetBindings);
    for (uint64_t i = 0; i < kGetBindings; ++i) v[i] = i + 1;
    std::shuffle(v.begin(), v.end(), std::mt19937_64(53));
    return v;
  }();
  return order;
}

RI& builtInjector() {
  static RI* injector = [] {
    static RI::ScopeDescriptor descriptor;
    descriptor.name = "Bench";
    for (uint64_t id = 1; id <= kGetBindings; ++id) descriptor.bindings.push_back(describe(id, {}));
    auto* made = new RI(descriptor, TVQ::Vector<RI::ExternalBinding>(), RI::FailureMode::Fatal);
    made->createAll({}, {});
    return made;
  }();
  return *injector;
}

struct LockedMap {
  std::shared_mutex mutex;
  std::unordered_map<uint64_t, void*> objects;
};

LockedMap& lockedMap() {
  static LockedMap* map = [] {
    auto* made = new LockedMap();
    for (uint64_t id = 1; id <= kGetBindings; ++id) made->objects[id] = builtInjector().get(id);
    return made;
  }();
  return *map;
}

void InjectorGet_zvt(benchmark::State& state) {
  RI& injector = builtInjector();
  const std::vector<uint64_t>& order = getOrder();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(injector.get(order[i++ & (kGetBindings - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}

void InjectorGet_ref(benchmark::State& state) {
  LockedMap& map = lockedMap();
  const std::vector<uint64_t>& order = getOrder();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    void* found = nullptr;
    {
      std::shared_lock<std::shared_mutex> lock(map.mutex);
      auto it = map.objects.find(order[i++ & (kGetBindings - 1)]);
      if (it != map.objects.end()) found = it->second;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

// --- construction and validation --------------------------------------------

// A binding's id as scopes make them, a 64-bit hash (of a type name, say):
// no pattern a map could profit from.
uint64_t hashedId(uint64_t index) {
  uint64_t z = index + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// N bindings; binding i depends on up to three earlier ones.
RI::ScopeDescriptor& validationScope(size_t n) {
  static std::unordered_map<size_t, std::unique_ptr<RI::ScopeDescriptor>> scopes;
  auto& slot = scopes[n];
  if (!slot) {
    slot = std::make_unique<RI::ScopeDescriptor>();
    slot->name = "Validate";
    std::mt19937_64 rng(n);
    for (uint64_t index = 1; index <= n; ++index) {
      std::vector<RI::Dependency> deps;
      for (int k = 0; k < 3 && index > 1; ++k)
        deps.push_back({hashedId(1 + rng() % (index - 1)), nullptr, false, false});
      slot->bindings.push_back(describe(hashedId(index), std::move(deps)));
    }
    // The infos are produced once per descriptor; the runs measure the scope.
    RI warm(*slot, TVQ::Vector<RI::ExternalBinding>(), RI::FailureMode::Fatal);
  }
  return *slot;
}

void InjectorValidate_zvt(benchmark::State& state) {
  RI::ScopeDescriptor& descriptor = validationScope(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RI injector(descriptor, TVQ::Vector<RI::ExternalBinding>(), RI::FailureMode::Fatal);
    benchmark::DoNotOptimize(injector.error().size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

struct RefNode {
  std::string name;
  std::vector<uint64_t> dependencies;
  std::function<void*()> factory;
};
using RefGraph = std::unordered_map<uint64_t, RefNode>;

// Grey 1, black 2; false on a cycle or a missing dependency.
bool refVisit(const RefGraph& graph, uint64_t id, std::unordered_map<uint64_t, uint8_t>& colour) {
  colour[id] = 1;
  for (uint64_t dep : graph.at(id).dependencies) {
    if (dep == id || graph.find(dep) == graph.end()) return false;
    auto it = colour.find(dep);
    if (it != colour.end()) {
      if (it->second == 1) return false;
      continue;
    }
    if (!refVisit(graph, dep, colour)) return false;
  }
  colour[id] = 2;
  return true;
}

void InjectorValidate_ref(benchmark::State& state) {
  RI::ScopeDescriptor& descriptor = validationScope(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RefGraph graph;
    graph.reserve(descriptor.bindings.size());
    for (const RI::BindingDescriptor& d : descriptor.bindings) {
      RefNode node;
      node.name = d.name;
      for (const RI::Dependency& dep : d.cachedInfo->dependencies)
        node.dependencies.push_back(dep.id);
      const int value = static_cast<int>(d.id);
      node.factory = [value]() -> void* { return new int(value); };
      graph.emplace(d.id, std::move(node));
    }
    std::unordered_map<uint64_t, uint8_t> colour;
    colour.reserve(graph.size());
    bool ok = true;
    for (const RI::BindingDescriptor& d : descriptor.bindings) {
      if (colour.find(d.id) != colour.end()) continue;
      if (!refVisit(graph, d.id, colour)) {
        ok = false;
        break;
      }
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// --- createAll of a chain -----------------------------------------------------

RI::ScopeDescriptor& chainScope(size_t n) {
  static std::unordered_map<size_t, std::unique_ptr<RI::ScopeDescriptor>> scopes;
  auto& slot = scopes[n];
  if (!slot) {
    slot = std::make_unique<RI::ScopeDescriptor>();
    slot->name = "Chain";
    for (uint64_t id = 1; id <= n; ++id) {
      std::vector<RI::Dependency> deps;
      if (id > 1) deps.push_back({id - 1, nullptr, false, false});
      slot->bindings.push_back(describe(id, std::move(deps)));
    }
    RI warm(*slot, TVQ::Vector<RI::ExternalBinding>(), RI::FailureMode::Fatal);
  }
  return *slot;
}

void InjectorCreateAll_zvt(benchmark::State& state) {
  RI::ScopeDescriptor& descriptor = chainScope(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto injector = std::make_unique<RI>(descriptor, TVQ::Vector<RI::ExternalBinding>(),
                                         RI::FailureMode::Fatal);
    state.ResumeTiming();
    injector->createAll({}, {});
    state.PauseTiming();
    injector.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void InjectorCreateAll_ref(benchmark::State& state) {
  RI::ScopeDescriptor& descriptor = chainScope(static_cast<size_t>(state.range(0)));
  std::vector<RI::InstanceHandle> objects;
  objects.reserve(descriptor.bindings.size());
  for (auto _ : state) {
    for (const RI::BindingDescriptor& d : descriptor.bindings) {
      const RI::BindingInfo& info = *d.cachedInfo;
      void* previous = objects.empty() ? nullptr : objects.back().object();
      RI::Instance instance = info.factory(
          RI::ResolvedDependencies(&previous, info.dependencies.size()),
          RI::DeclaredDependencies(info.dependencies.data(), info.dependencies.size()));
      objects.push_back(std::move(instance.handle));
    }
    state.PauseTiming();
    while (!objects.empty()) objects.pop_back();  // newest first, as a teardown
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(InjectorGet_zvt)->Name("InjectorGet/zvt")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(InjectorGet_ref)
    ->Name("InjectorGet/ref_shared_mutex_map")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(InjectorValidate_zvt)
    ->Name("InjectorValidate/zvt")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(InjectorValidate_ref)
    ->Name("InjectorValidate/ref_recursive_dfs")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(InjectorCreateAll_zvt)
    ->Name("InjectorCreateAll/zvt")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(InjectorCreateAll_ref)
    ->Name("InjectorCreateAll/ref_plain_loop")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
