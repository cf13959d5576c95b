// Component trees on ComponentManager: creating and then deleting one tree
// of 10,000 components against ten trees of 1,000 each (the same 10,000
// registrations in both, each tree a root whose dependents fan out four to a
// node). The work per component should not grow with the tree, so the one
// large tree should cost what the ten small ones cost together.
//
// The callbacks do nothing but return true: what is measured is the
// manager's own bookkeeping (validation, the creation queue, the deletion
// order and its two passes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/components/component_manager.h"

namespace {

using namespace ZVT::Component;

constexpr ClassId kTreesBenchClass = 0xBE7C;
constexpr size_t kTreesBenchComponents = 10000;
constexpr size_t kTreesBenchFanOut = 4;

class TreesBenchRegistration : public IComponentRegistration {
 public:
  explicit TreesBenchRegistration(size_t index)
      : IComponentRegistration(kTreesBenchClass), index_(index) {}
  std::string name() const override { return "Component" + std::to_string(index_); }
  uint64_t typeHash() const override { return std::hash<size_t>()(index_); }
  bool equals(const IComponentRegistration& other) const override {
    return static_cast<const TreesBenchRegistration&>(other).index_ == index_;
  }

 private:
  size_t index_;
};

struct TreesBenchData : IComponentData {};

// A manager holding `trees` trees that share kTreesBenchComponents
// components equally: in each tree, component i (counted from the tree's
// root) depends on component (i - 1) / kTreesBenchFanOut.
class TreesBenchFixture {
 public:
  explicit TreesBenchFixture(size_t trees) {
    manager_.registerCreateFunction(
        kTreesBenchClass,
        [](const ComponentId&, IComponentData*, const ComponentId*, size_t) { return true; });
    manager_.registerShutdownFunction(kTreesBenchClass,
                                      [](const ComponentId&, IComponentData*) { return true; });
    manager_.registerDeleteFunction(kTreesBenchClass,
                                    [](const ComponentId&, IComponentData*) { return true; });
    const size_t perTree = kTreesBenchComponents / trees;
    std::vector<RegistrationHandle> handles(kTreesBenchComponents);
    for (size_t i = 0; i < kTreesBenchComponents; ++i)
      handles[i] =
          manager_.getOrCreateRegistrationHandle(std::make_unique<TreesBenchRegistration>(i));
    for (size_t tree = 0; tree < trees; ++tree) {
      const size_t first = tree * perTree;
      roots_.push_back(handles[first]);
      for (size_t i = 0; i < perTree; ++i) {
        std::vector<RegistrationHandle> dependencies;
        if (i > 0) dependencies.push_back(handles[first + (i - 1) / kTreesBenchFanOut]);
        std::unique_ptr<IComponentData> data = std::make_unique<TreesBenchData>();
        manager_.registerComponent(handles[first + i], dependencies, data, std::nullopt);
      }
    }
  }
  ~TreesBenchFixture() { manager_.deregisterClassId(kTreesBenchClass); }

  // Creates and deletes every tree; false when the manager refused one.
  bool createAndDeleteAll() {
    for (RegistrationHandle root : roots_) {
      if (manager_.createComponentTree({root, 0, false}).code != kCreateTreeSuccess) return false;
    }
    for (RegistrationHandle root : roots_) {
      if (manager_.deleteComponentTree({root, 0, false}).code != kDeleteTreeSuccess) return false;
    }
    return true;
  }

 private:
  ComponentManager manager_;
  std::vector<RegistrationHandle> roots_;
};

void runTreesBench(benchmark::State& state, size_t trees) {
  TreesBenchFixture fixture(trees);
  for (auto _ : state) {
    if (!fixture.createAndDeleteAll()) {
      state.SkipWithError("the manager refused a tree");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTreesBenchComponents));
}

void BM_ComponentTreeOneLarge(benchmark::State& state) { runTreesBench(state, 1); }
void BM_ComponentTreeTenSmall(benchmark::State& state) { runTreesBench(state, 10); }

}  // namespace

BENCHMARK(BM_ComponentTreeOneLarge)
    ->Name("ComponentTree10k/one_tree")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComponentTreeTenSmall)
    ->Name("ComponentTree10k/ref_ten_trees")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
