// The component registry's fetch against what a user would write without
// it:
//   CoreFetch: `CoreComponentManager::fetch` by type id of created
//              components (1,024 types, ids in a fixed shuffled order),
//              against a std::unordered_map<uint64_t, IComponent*> of the
//              same instances under a std::mutex.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/components/core_component_manager.h"

namespace {

using ZVT::Component::ComponentDescription;
using ZVT::Component::ComponentEntryPoint;
using ZVT::Component::ComponentProperties;
using ZVT::Component::CoreComponentManager;
using ZVT::Component::IComponent;
using ZVT::Component::TypeId;

constexpr size_t kCoreFetchTypes = 1024;

class CoreFetchComponent : public IComponent {};

// Type ids are addresses of static objects unique to a type; a static array
// gives as many distinct addresses.
char coreFetchTags[kCoreFetchTypes];

// Both sides run in a process with a second thread, as every process that
// shares components does: a single-threaded process lets glibc take its
// mutexes without atomic instructions, which no user of a lock would see.
void coreFetchSecondThread() {
  static std::thread idle([] {});
  static bool joined = (idle.join(), true);
  (void)joined;
}

TypeId coreFetchType(size_t i) { return reinterpret_cast<uintptr_t>(&coreFetchTags[i]); }

std::vector<TypeId> coreFetchOrder() {
  std::vector<TypeId> order;
  for (size_t i = 0; i < kCoreFetchTypes; ++i) order.push_back(coreFetchType(i));
  std::shuffle(order.begin(), order.end(), std::mt19937_64(54));
  return order;
}

void BM_CoreFetch(benchmark::State& state) {
  coreFetchSecondThread();
  ComponentEntryPoint entry;
  for (size_t i = 0; i < kCoreFetchTypes; ++i) {
    ComponentDescription description;
    description.name = "Component" + std::to_string(i);
    description.typeId = coreFetchType(i);
    ComponentProperties properties;
    properties.enabled = true;
    properties.create = []() -> std::unique_ptr<IComponent> {
      return std::make_unique<CoreFetchComponent>();
    };
    description.cachedProperties = std::move(properties);
    entry.registerComponent(std::move(description));
  }
  CoreComponentManager* manager = entry.createManager();
  const std::vector<TypeId> order = coreFetchOrder();
  for (auto _ : state) {
    for (TypeId type : order) benchmark::DoNotOptimize(manager->fetch(type));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * order.size()));
  entry.destroyManager();
}

void BM_CoreFetchRefMutexMap(benchmark::State& state) {
  coreFetchSecondThread();
  std::vector<std::unique_ptr<IComponent>> instances;
  std::unordered_map<uint64_t, IComponent*> map;
  std::mutex mutex;
  for (size_t i = 0; i < kCoreFetchTypes; ++i) {
    instances.push_back(std::make_unique<CoreFetchComponent>());
    map.emplace(coreFetchType(i), instances.back().get());
  }
  const std::vector<TypeId> order = coreFetchOrder();
  for (auto _ : state) {
    for (TypeId type : order) {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = map.find(type);
      benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * order.size()));
}

}  // namespace

BENCHMARK(BM_CoreFetch)->Name("CoreFetch/zvt")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreFetchRefMutexMap)->Name("CoreFetch/ref_mutex_map")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
