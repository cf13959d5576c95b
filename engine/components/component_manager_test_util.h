// A component manager with one component class whose callbacks record each
// call, named registrations, value keys and the key types Doc -> Tab.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/components/component_manager.h"

namespace ZVT::Component::testing {

// A rendezvous of a callback's thread and the test's, every wait bounded:
// the callback says it has entered and waits until the test lets it go.
struct Rendezvous {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  // On the callback's thread.
  void enterAndWait() {
    entered.set_value();
    EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // On the test's thread: true once the callback has entered.
  bool waitEntered() {
    return entered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  // Lets the callback go on; a second call does nothing (a scope's end
  // lets it go after a failed assertion).
  void letGo() {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
};

inline constexpr ClassId kTestClass = 0xC1A55;
inline constexpr ClassId kOtherClass = 0xC1A56;
inline constexpr KeyTypeId kDocKey = 10;
inline constexpr KeyTypeId kTabKey = 11;

class NamedRegistration : public IComponentRegistration {
 public:
  NamedRegistration(std::string name, ClassId classId, std::vector<ClassId> dependencyClasses = {},
                    bool* destroyed = nullptr)
      : IComponentRegistration(classId, std::move(dependencyClasses)),
        name_(std::move(name)),
        destroyed_(destroyed) {}
  ~NamedRegistration() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  std::string name() const override { return name_; }
  uint64_t typeHash() const override { return std::hash<std::string>()(name_); }
  bool equals(const IComponentRegistration& other) const override {
    const auto* named = dynamic_cast<const NamedRegistration*>(&other);
    return named != nullptr && named->name_ == name_;
  }

 private:
  std::string name_;
  bool* destroyed_;
};

class ValueKey : public IComponentCreationKey {
 public:
  ValueKey(KeyTypeId type, std::string value, IComponentCreationKey* parent = nullptr)
      : IComponentCreationKey(type, parent), value_(std::move(value)) {}
  std::string text() const override { return value_; }
  uint64_t hash() const override { return std::hash<std::string>()(value_); }
  bool equals(const IComponentCreationKey& other) const override {
    const auto* key = dynamic_cast<const ValueKey*>(&other);
    return key != nullptr && key->value_ == value_;
  }

 private:
  std::string value_;
};

class TestData : public IComponentData {
 public:
  explicit TestData(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~TestData() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

 private:
  bool* destroyed_;
};

// One recorded callback: "create:", "shutdown:" or "delete:" and the
// component's display name.
class RecordingManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    manager = std::make_unique<ComponentManager>();
    registerClass(kTestClass);
    manager->registerKeyedType(kDocKey, "Doc", 0, false);
    manager->registerKeyedType(kTabKey, "Tab", kDocKey, true);
  }

  // Removes what the test left so that the manager's destructor passes.
  void TearDown() override {
    if (manager == nullptr) return;
    // A class goes whole only from a complete graph: register what is still
    // a placeholder (refusals of the registered ones change nothing).
    for (RegistrationHandle handle : registrations) add(handle);
    manager->deregisterClassId(kTestClass);
    manager->deregisterClassId(kOtherClass);
    for (RegistrationHandle handle : registrations) manager->deregisterComponent(handle);
    // Children before parents.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) deleteKey(*it);
    manager.reset();
  }

  void registerClass(ClassId classId) {
    manager->registerCreateFunction(
        classId, [this](const ComponentId& id, IComponentData*, const ComponentId*, size_t) {
          calls.push_back("create:" + getComponentDisplayName(id));
          return !refuseCreate(id);
        });
    manager->registerShutdownFunction(classId, [this](const ComponentId& id, IComponentData*) {
      calls.push_back("shutdown:" + getComponentDisplayName(id));
      return true;
    });
    manager->registerDeleteFunction(classId, [this](const ComponentId& id, IComponentData*) {
      calls.push_back("delete:" + getComponentDisplayName(id));
      return true;
    });
  }

  RegistrationHandle handle(const std::string& name, ClassId classId = kTestClass,
                            std::vector<ClassId> dependencyClasses = {}) {
    const RegistrationHandle h = manager->getOrCreateRegistrationHandle(
        std::make_unique<NamedRegistration>(name, classId, std::move(dependencyClasses)));
    if (std::find(registrations.begin(), registrations.end(), h) == registrations.end())
      registrations.push_back(h);
    return h;
  }

  ComponentResult add(RegistrationHandle registration,
                      const std::vector<RegistrationHandle>& dependencies = {},
                      std::optional<KeyTypeId> keyType = std::nullopt) {
    std::unique_ptr<IComponentData> data = std::make_unique<TestData>();
    return manager->registerComponent(registration, dependencies, data, keyType);
  }

  // A key held by the manager; a new key is entered into its parent's
  // children, as the keys' builder does.
  ComponentKeyHandle key(KeyTypeId type, const std::string& value,
                         std::optional<ComponentKeyHandle> parent = std::nullopt) {
    IComponentCreationKey* parentKey = parent ? manager->getKey(*parent) : nullptr;
    auto made = std::make_unique<ValueKey>(type, value, parentKey);
    IComponentCreationKey* raw = made.get();
    const ComponentKeyHandle h = manager->getOrCreateKeyHandle(std::move(made));
    if (manager->getKey(h) == raw) {
      if (parentKey != nullptr) parentKey->children.push_back(raw);
      keys.push_back(h);
    }
    return h;
  }

  ComponentResult deleteKey(ComponentKeyHandle h) {
    IComponentCreationKey* k = manager->getKey(h);
    IComponentCreationKey* parentKey = k != nullptr ? k->parent : nullptr;
    ComponentResult result = manager->deleteKey(h);
    if (result.code == kDeleteKeySuccess && parentKey != nullptr)
      std::erase(parentKey->children, k);
    return result;
  }

  static ComponentHandle global(RegistrationHandle registration) {
    return {registration, 0, false};
  }
  static ComponentHandle keyed(RegistrationHandle registration, ComponentKeyHandle k) {
    return {registration, k, true};
  }

  std::unique_ptr<ComponentManager> manager;
  std::vector<std::string> calls;
  std::function<bool(const ComponentId&)> refuseCreate = [](const ComponentId&) { return false; };
  std::vector<RegistrationHandle> registrations;
  std::vector<ComponentKeyHandle> keys;
};

}  // namespace ZVT::Component::testing
