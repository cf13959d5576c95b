// The component registry's manager state and its answers to
// ComponentManager's callbacks (create, shutdown, delete) for the registry's
// class id. Included by the registry and its tests only.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "engine/components/component_manager.h"
#include "engine/components/core_component_manager.h"
#include "engine/components/tasks.h"

namespace ZVT::Component::detail {

// The manager's state. Ordering and keyed trees are ComponentManager's; the
// registry keeps the descriptions it took over and the created instances,
// and answers ComponentManager's callbacks for its class id.
class CoreComponentManagerImpl {
 public:
  explicit CoreComponentManagerImpl(CoreComponentManager* owner) : owner_(owner) {
    manager_.registerCreateFunction(
        classId_,
        [this](const ComponentId& id, IComponentData* data, const ComponentId* dependencies,
               size_t count) { return onCreate(id, data, dependencies, count); });
    manager_.registerDeleteFunction(classId_, [this](const ComponentId& id, IComponentData* data) {
      return onDelete(id, data);
    });
    manager_.registerShutdownFunction(
        classId_,
        [this](const ComponentId& id, IComponentData* data) { return onShutdown(id, data); });
  }
  virtual ~CoreComponentManagerImpl() { manager_.deregisterClassId(classId_); }

  void takeOver(std::vector<ComponentDescription> descriptions,
                TVQ::HashMap<TypeId, uint32_t> indexOf) {
    TVQ::UniqueLock<TVQ::Mutex> lock(registryMutex_);
    if (registered_)
      ZVT::crash(CrashType::HardAssert, "Component registration can only be done once.");
    registered_ = true;
    descriptions_ = std::move(descriptions);
    indexOf_ = std::move(indexOf);
  }

  std::optional<ComponentDescription> findDescription(TypeId typeId) {
    auto it = indexOf_.find(typeId);
    if (it == indexOf_.end()) return std::nullopt;
    return descriptions_[it->value];
  }

  // The name that messages show for a type id.
  std::string typeName(TypeId typeId) {
    if (typeId == 0) return "Singleton";
    if (typeId == proxyTypeId()) return "CoreComponentManagerProxy";
    auto it = indexOf_.find(typeId);
    if (it == indexOf_.end()) return "UnknownComponent";
    return descriptions_[it->value].name;
  }

  // ComponentManager's create callback for one component of a tree.
  bool onCreate(const ComponentId& id, IComponentData* data, const ComponentId* dependencies,
                size_t count) {
    TVQ::UniqueLock<TVQ::Mutex> lock(callbacksMutex_);
    auto* core = static_cast<CoreComponentData*>(data);
    ComponentDescription& description = core->description;
    const ComponentProperties& properties = description.properties();
    if (CreationFrame* frame = topCreationFrame()) frame->created.emplace(description.typeId);

    const TypeId root = currentCreationRoot();
    if (checkExpectedAncestors_ && !properties.expectedAncestorIsRoot &&
        properties.expectedAncestor != 0 && properties.expectedAncestor != root) {
      ZVT::crash(
          CrashType::HardAssert,
          fmt::format("Component {} was expected to be created as part of the {} component "
                      "subtree but was created as part of the {} subtree.",
                      description.name, typeName(properties.expectedAncestor), typeName(root))
              .c_str());
    }
    if (properties.injected) return true;

    const ComponentKey key = makeComponentKey(*id.registration, id.key);
    StorageEntry* entry = storage_.add(key, std::make_unique<StorageEntry>());

    // The dependencies come in the order they were registered in.
    for (size_t i = 0; i < properties.dependencies.size() && i < count; ++i) {
      const ComponentDependency& dependency = properties.dependencies[i];
      if (dependency.optional) continue;
      const ComponentId& resolved = dependencies[i];
      if (resolved.registration == nullptr ||
          storage_.find(makeComponentKey(*resolved.registration, resolved.key)) == nullptr) {
        FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
                 "[FLog::ComponentManager] Component {} not created because it takes a required "
                 "dependency on component {} that wasn't created.",
                 description.name, dependencyName(dependency));
        entry->created = false;
        return true;
      }
    }
    if (!properties.enabled || (properties.skip && properties.skip())) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
               "[FLog::ComponentManager] Component {} not created", description.name);
      entry->created = false;
      return true;
    }
    if (properties.lazy) {
      entry->lazyFactory = [core, entry] { createInstance(*core, *entry, true); };
      entry->lazyMutex = std::make_unique<TVQ::Mutex>("LazyCreateMutex");
      return true;
    }
    // A component's own create code runs without the callbacks lock: it may
    // fetch its dependencies.
    lock.unlock();
    createInstance(*core, *entry, false);
    return true;
  }

  bool onShutdown(const ComponentId& id, IComponentData* data) {
    return runAsyncOperation(
        id, data, [](AsyncComponent& c) { c.shutdown(); }, false);
  }

  bool onDelete(const ComponentId& id, IComponentData* data) {
    return runAsyncOperation(
        id, data, [](AsyncComponent& c) { c.destroy(); }, true);
  }

  ComponentStorage& storage() { return storage_; }
  ComponentManager& manager() { return manager_; }
  CoreComponentManager* owner() { return owner_; }

 private:
  std::string dependencyName(const ComponentDependency& dependency) {
    // Messages show the dependency type's run-time type name.
    return dependency.type != nullptr ? std::string(dependency.type->name())
                                      : typeName(dependency.typeId);
  }

  static void createInstance(CoreComponentData& data, StorageEntry& entry, bool lazily) {
    ComponentDescription& description = data.description;
    const ComponentProperties& properties = description.properties();
    std::unique_ptr<IComponent> instance = properties.create ? properties.create() : nullptr;
    if (instance == nullptr) {
      ZVT::crash(CrashType::HardAssert,
                 fmt::format("Component {} must return a valid pointer from its create function.",
                             description.name)
                     .c_str());
    }
    if (lazily) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
               "[FLog::ComponentManager] Component {} created lazily", description.name);
    }
    instance->name = description.name;
    entry.instance = std::move(instance);
    entry.created = true;
  }

  // Shutdown and delete: the instance's own code runs without the callbacks
  // lock; on a task, taking the registry's locks may park it, so the task
  // may yield without bound meanwhile.
  template <class Operation>
  bool runAsyncOperation(const ComponentId& id, IComponentData* data, Operation operation,
                         bool erase) {
    std::optional<Tasks::ScopedAllowUnboundedYield> allow;
    if (Tasks::isTask()) allow.emplace(true);
    auto* core = static_cast<CoreComponentData*>(data);
    const ComponentKey key = makeComponentKey(*id.registration, id.key);
    AsyncComponent* instance = nullptr;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(callbacksMutex_);
      if (core->description.async) instance = dynamic_cast<AsyncComponent*>(storage_.find(key));
    }
    if (instance != nullptr) operation(*instance);
    if (erase) storage_.erase(key);
    return instance != nullptr;
  }

  TVQ::Mutex callbacksMutex_{"CoreComponentManagerCallbacks"};
  TVQ::Mutex registryMutex_{"CoreComponentManager"};
  ComponentManager manager_;
  CoreComponentManager* owner_;
  TypeId classId_ = registryClassId();
  bool registered_ = false;
  bool checkExpectedAncestors_ = true;
  std::vector<ComponentDescription> descriptions_;
  TVQ::HashMap<TypeId, uint32_t> indexOf_;
  ComponentStorage storage_;
};

}  // namespace ZVT::Component::detail
