// The component registry's manager state and its answers to
// ComponentManager's callbacks (create, shutdown, delete) for the registry's
// class id. Included by the registry and its tests only.
#pragma once

#include <fmt/format.h>

#include <atomic>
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

  // Takes over the registrations, registers each with ComponentManager,
  // creates the root-level components and injects the proxy.
  void takeOver(std::vector<ComponentDescription> descriptions,
                TVQ::HashMap<TypeId, uint32_t> indexOf) {
    std::vector<TypeId> rootLevel;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(registryMutex_);
      if (registered_)
        ZVT::crash(CrashType::HardAssert, "Component registration can only be done once.");
      registered_ = true;
      descriptions_ = std::move(descriptions);
      indexOf_ = std::move(indexOf);
      for (ComponentDescription& description : descriptions_) {
        const ComponentProperties& properties = description.properties();
        if (properties.expectedAncestorIsRoot)
          expectedSubtrees_[0].push_back({description.typeId, description.name});
        else if (properties.expectedAncestor != 0)
          expectedSubtrees_[properties.expectedAncestor].push_back(
              {description.typeId, description.name});
        std::vector<RegistrationHandle> dependencies;
        for (const ComponentDependency& dependency : properties.dependencies) {
          if (dependency.typeId == proxyTypeId()) {
            dependencies.push_back(registerType(proxyTypeId()));
            continue;
          }
          if (!indexOf_.contains(dependency.typeId)) {
            ZVT::crash(CrashType::HardAssert,
                       fmt::format("Component {} has not been registered.",
                                   dependency.type != nullptr ? dependency.type->name()
                                                              : "UnknownComponent")
                           .c_str());
          }
          dependencies.push_back(registerType(dependency.typeId));
        }
        if (properties.injected)
          injected_.emplace(description.typeId);
        else if (!properties.keyType)
          rootLevel.push_back(description.typeId);
        std::unique_ptr<IComponentData> data = std::make_unique<CoreComponentData>(description);
        ComponentResult result = manager_.registerComponent(registerType(description.typeId),
                                                            dependencies, data, properties.keyType);
        if (result.code != kRegisterSuccess)
          ZVT::crash(CrashType::HardAssert, result.message.c_str());
      }
    }
    ComponentDescription proxy;
    proxy.name = "CoreComponentManagerProxy";
    proxy.typeId = proxyTypeId();
    proxy.propertiesFactory = [] {
      ComponentProperties p;
      p.injected = true;
      return p;
    };
    std::unique_ptr<IComponentData> proxyData = std::make_unique<CoreComponentData>(proxy);
    ComponentResult proxyResult =
        manager_.registerComponent(registerType(proxyTypeId()), {}, proxyData, std::nullopt);
    if (proxyResult.code != kRegisterSuccess)
      ZVT::crash(CrashType::HardAssert, proxyResult.message.c_str());

    pushCreationFrame();
    for (TypeId type : rootLevel) {
      // A root-level component that depends on an earlier one was created
      // with that one's tree already: creating its own tree again would fail.
      if (storage_.get(ComponentKey::of(type)) != nullptr) continue;
      ComponentResult result = manager_.createComponentTree(ComponentHandle{registerType(type)});
      if (result.code != kCreateTreeSuccess)
        ZVT::crash(CrashType::HardAssert, result.message.c_str());
    }
    checkSubtree(0);
    popCreationFrame();

    if (!proxyInjected_) {
      proxyInjected_ = true;
      inject(proxyTypeId(), std::nullopt, std::make_unique<CoreComponentManagerProxy>(owner_));
    }
    if (checkExpectedAncestors_) {
      for (const auto& subtree : expectedSubtrees_) {
        if (subtree.key == 0 || subtree.key == proxyTypeId()) continue;
        if (injected_.contains(subtree.key)) continue;
        if (!indexOf_.contains(subtree.key))
          ZVT::crash(CrashType::HardAssert, "Injected registration not found.");
        ZVT::crash(CrashType::HardAssert,
                   fmt::format("Class '{}' cannot be used for property expectedAncestorComponent. "
                               "The specified class must be the root of the component tree.",
                               typeName(subtree.key))
                       .c_str());
      }
    }
  }

  // ComponentManager's handle for the registration of `type`.
  RegistrationHandle registerType(TypeId type) {
    std::string ancestor;
    if (auto it = indexOf_.find(type); it != indexOf_.end()) {
      const ComponentProperties& p = descriptions_[it->value].properties();
      ancestor = p.expectedAncestorIsRoot  ? "Singleton"
                 : p.expectedAncestor != 0 ? typeName(p.expectedAncestor)
                                           : "";
    }
    return manager_.getOrCreateRegistrationHandle(
        std::make_unique<CoreComponentRegistration>(type, typeName(type), ancestor));
  }

  // Creates the tree that `root` (with the creation key `key`) roots, with
  // `root` as this routine's creation root meanwhile.
  ComponentResult createTree(TypeId root, std::optional<ComponentKeyHandle> key) {
    ComponentHandle handle{registerType(root), key.value_or(0), key.has_value()};
    const TypeId previous = exchangeCreationRoot(root);
    pushCreationFrame();
    ComponentResult result = manager_.createComponentTree(handle);
    if (result.code == kCreateTreeSuccess) checkSubtree(root);
    popCreationFrame();
    exchangeCreationRoot(previous);
    return result;
  }

  IComponent* fetch(TypeId type, std::optional<ComponentKeyHandle> key) {
    const ComponentKey storageKey = key ? ComponentKey::of(type, *key) : ComponentKey::of(type);
    return ComponentStorage::createLazily(storage_.get(storageKey));
  }

  void inject(TypeId type, std::optional<ComponentKeyHandle> key,
              std::unique_ptr<IComponent> instance) {
    auto entry = std::make_unique<StorageEntry>();
    entry->instance = std::move(instance);
    entry->created = true;
    storage_.add(key ? ComponentKey::of(type, *key) : ComponentKey::of(type), std::move(entry));
    ComponentResult result = createTree(type, key);
    if (result.code != kCreateTreeSuccess)
      ZVT::crash(CrashType::HardAssert, result.message.c_str());
  }

  // Every component that expects the subtree of `root` must have been
  // created in the top frame.
  void checkSubtree(TypeId root) {
    TVQ::UniqueLock<TVQ::Mutex> lock(registryMutex_);
    if (!checkExpectedAncestors_) return;
    auto it = expectedSubtrees_.find(root);
    if (it == expectedSubtrees_.end()) return;
    CreationFrame* frame = topCreationFrame();
    for (const ExpectedComponent& expected : it->value) {
      if (frame != nullptr && frame->created.contains(expected.typeId)) continue;
      ZVT::crash(CrashType::HardAssert,
                 fmt::format("Component {} was expected to be created as part of the {} component "
                             "subtree but wasn't.",
                             expected.name, typeName(root))
                     .c_str());
    }
  }

  void setExpectedAncestorCheck(bool on) { checkExpectedAncestors_ = on; }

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

  struct ExpectedComponent {
    TypeId typeId;
    std::string name;
  };

  TVQ::Mutex callbacksMutex_{"CoreComponentManagerCallbacks"};
  TVQ::Mutex registryMutex_{"CoreComponentManager"};
  ComponentManager manager_;
  CoreComponentManager* owner_;
  TypeId classId_ = registryClassId();
  bool registered_ = false;
  std::atomic<bool> checkExpectedAncestors_{true};
  std::vector<ComponentDescription> descriptions_;
  TVQ::HashMap<TypeId, uint32_t> indexOf_;
  ComponentStorage storage_;
  bool proxyInjected_ = false;
  TVQ::HashMap<TypeId, std::vector<ExpectedComponent>> expectedSubtrees_;
  TVQ::HashSet<TypeId> injected_;
};

}  // namespace ZVT::Component::detail
